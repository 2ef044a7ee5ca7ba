/*
 * Reports this machine's identity from the operating system: the host name, cut and uncut, the
 * hardware addresses of its network adapters and the IPv4 addresses of its working adapters.
 * Adapters are taken in the system's interface-index order, so repeated calls list them the same
 * way. The hardware-address list puts working adapters first and the rest after. The IPv4 list
 * leaves out loopback and adapters that are not working. Every function returns an empty result
 * when its first system query fails.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/identity.h"

namespace platform {

namespace {

// Host names longer than this are cut to their first 15 characters by GetMachineName.
constexpr size_t kMaxComputerName = 15;

// Up and with a link: what an operator calls a working adapter.
bool IsWorking(unsigned nFlags) { return (nFlags & IFF_UP) != 0 && (nFlags & IFF_RUNNING) != 0; }

}  // namespace

std::string GetMachineName() {
    char szName[256] = {};
    // The buffer is zeroed and one byte is held back, so the name always ends in a terminator even
    // when gethostname fills the whole length it was given.
    if (gethostname(szName, sizeof(szName) - 1) != 0) {
        return std::string();
    }
    std::string strName = szName;
    if (strName.size() > kMaxComputerName) {
        strName.resize(kMaxComputerName);
    }
    return strName;
}

std::string GetHostName() {
    char szName[256] = {};
    if (gethostname(szName, sizeof(szName) - 1) != 0) {
        return std::string();
    }
    return szName;
}

std::vector<std::string> GetAdapterAddresses() {
    std::vector<std::string> addresses;
    struct if_nameindex* pInterfaces = if_nameindex();
    if (pInterfaces == nullptr) {
        return addresses;
    }
    std::vector<std::pair<unsigned, std::string>> interfaces;
    // The list ends at an entry with index 0 or no name.
    for (struct if_nameindex* p = pInterfaces; p->if_index != 0 && p->if_name != nullptr; ++p) {
        interfaces.emplace_back(p->if_index, p->if_name);
    }
    if_freenameindex(pInterfaces);
    // Pairs sort by index first, so the output follows the system's interface order.
    std::sort(interfaces.begin(), interfaces.end());

    int hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (hSocket < 0) {
        return addresses;
    }
    std::vector<std::string> down;
    for (const auto& [nIndex, strName] : interfaces) {
        struct ifreq request {};
        // ifr_name needs room for the terminator, so names of its full size or longer are skipped.
        // The request is zeroed, so the copy below needs no terminator of its own.
        if (strName.size() >= sizeof(request.ifr_name)) {
            continue;
        }
        std::memcpy(request.ifr_name, strName.c_str(), strName.size());
        // ifr_flags is a short, and is cast to unsigned short so that no sign bits spill into the
        // unsigned mask. A failed flags query counts as not working, and the adapter goes to the
        // second group.
        const bool bUp = ioctl(hSocket, SIOCGIFFLAGS, &request) == 0 && IsWorking(static_cast<unsigned short>(request.ifr_flags));
        if (ioctl(hSocket, SIOCGIFHWADDR, &request) != 0) {
            continue;
        }
        const unsigned char* pBytes =
            reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        char szText[13];
        // Six bytes become twelve upper-case hex digits, for example 00 1a 2b 3c 4d 5e becomes
        // "001A2B3C4D5E".
        std::snprintf(szText, sizeof(szText), "%02X%02X%02X%02X%02X%02X", pBytes[0], pBytes[1],
                      pBytes[2], pBytes[3], pBytes[4], pBytes[5]);
        (bUp ? addresses : down).emplace_back(szText);
    }
    close(hSocket);
    // Adapters that are not working follow the working ones, each group in index order.
    addresses.insert(addresses.end(), down.begin(), down.end());
    return addresses;
}

std::vector<uint32_t> GetAdapterIpv4Addresses() {
    std::vector<uint32_t> result;
    struct ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) {
        return result;
    }
    std::vector<std::pair<unsigned, uint32_t>> found;
    for (struct ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET ||
            !IsWorking(p->ifa_flags) || (p->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* pAddress = reinterpret_cast<const struct sockaddr_in*>(p->ifa_addr);
        found.emplace_back(if_nametoindex(p->ifa_name), ntohl(pAddress->sin_addr.s_addr));
    }
    freeifaddrs(pList);
    // The system's order of adapters; an adapter's own addresses as listed.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [nIndex, nAddress] : found) {
        result.push_back(nAddress);
    }
    return result;
}

}  // namespace platform
