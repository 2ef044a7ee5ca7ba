/*
 * Reads the machine's names and its network adapters' hardware and IPv4 addresses from the system.
 * Both adapter functions take a fresh copy of the system's adapter list from ReadAdapters and walk
 * its linked entries. Those entries point into that buffer and stay valid only while it lives.
 * Failures yield an empty string or list rather than an error.
 */
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/identity.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// Longest NetBIOS name kept; anything the system returns beyond it is cut off.
constexpr size_t kMaxComputerName = 15;

}  // namespace

std::string GetMachineName() {
    // The NetBIOS name, which the system itself keeps to 15 characters.
    wchar_t szName[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD nLength = MAX_COMPUTERNAME_LENGTH + 1;
    // On success nLength holds the characters written, without the terminating null.
    if (!GetComputerNameW(szName, &nLength)) {
        return std::string();
    }
    std::wstring strName(szName, nLength);
    if (strName.size() > kMaxComputerName) {
        strName.resize(kMaxComputerName);
    }
    return win32::FromWide(strName);
}

std::string GetHostName() {
    wchar_t szName[256] = {};
    DWORD nLength = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, szName, &nLength)) {
        return std::string();
    }
    return win32::FromWide(szName, static_cast<int>(nLength));
}

namespace {

// The system's list of adapters, in its order; empty when it cannot be read.
std::vector<unsigned char> ReadAdapters() {
    // On ERROR_BUFFER_OVERFLOW the call stores the size it needs in nSize, so the next attempt
    // resizes to fit; after four attempts the last result stands.
    ULONG nSize = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG nResult = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the call that sizes it and the one that
    // fills it.
    for (int nAttempt = 0; nAttempt < 4 && nResult == ERROR_BUFFER_OVERFLOW; ++nAttempt) {
        buffer.resize(nSize);
        nResult = GetAdaptersAddresses(
            AF_UNSPEC,
            GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                GAA_FLAG_INCLUDE_ALL_INTERFACES,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &nSize);
    }
    if (nResult != NO_ERROR || nSize == 0) {
        buffer.clear();
    }
    return buffer;
}

const IP_ADAPTER_ADDRESSES* FirstAdapter(const std::vector<unsigned char>& buffer) {
    return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

}  // namespace

std::vector<std::string> GetAdapterAddresses() {
    std::vector<std::string> addresses;
    std::vector<std::string> down;
    const std::vector<unsigned char> buffer = ReadAdapters();
    for (const IP_ADAPTER_ADDRESSES* p = FirstAdapter(buffer); p != nullptr; p = p->Next) {
        // Adapters that are up fill addresses and the rest fill down, which is appended at the
        // end, so working adapters come first while each group keeps the system's order.
        std::vector<std::string>& list = p->OperStatus == IfOperStatusUp ? addresses : down;
        if (p->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            // Loopback has no hardware address; it appears as twelve zeros.
            list.emplace_back("000000000000");
            continue;
        }
        if (p->PhysicalAddressLength != 6) {
            continue;
        }
        const unsigned char* pBytes = p->PhysicalAddress;
        char szText[13];
        // Twelve uppercase hex digits plus the null: bytes 00 1A 2B 3C 4D 5E give "001A2B3C4D5E".
        std::snprintf(szText, sizeof(szText), "%02X%02X%02X%02X%02X%02X", pBytes[0], pBytes[1],
                      pBytes[2], pBytes[3], pBytes[4], pBytes[5]);
        list.emplace_back(szText);
    }
    addresses.insert(addresses.end(), down.begin(), down.end());
    return addresses;
}

std::vector<uint32_t> GetAdapterIpv4Addresses() {
    std::vector<uint32_t> result;
    const std::vector<unsigned char> buffer = ReadAdapters();
    for (const IP_ADAPTER_ADDRESSES* p = FirstAdapter(buffer); p != nullptr; p = p->Next) {
        if (p->OperStatus != IfOperStatusUp || p->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            continue;
        }
        for (const IP_ADAPTER_UNICAST_ADDRESS* pAddress = p->FirstUnicastAddress; pAddress != nullptr;
             pAddress = pAddress->Next) {
            const SOCKADDR* pSocketAddress = pAddress->Address.lpSockaddr;
            if (pSocketAddress != nullptr && pSocketAddress->sa_family == AF_INET) {
                result.push_back(
                    ntohl(reinterpret_cast<const SOCKADDR_IN*>(pSocketAddress)->sin_addr.s_addr));
            }
        }
    }
    return result;
}

}  // namespace platform
