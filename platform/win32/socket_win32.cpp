/*
 * Wraps Winsock TCP sockets behind CSocket and converts between CSocketAddress and the native
 * sockaddr forms. StartSockets must succeed before any other call here, and StopSockets ends that
 * use. A shared list of handles ended by Shutdown lets Accept, WaitWithinDeadline and
 * WaitAnyReadable, which poll in short slices, notice from another thread that their socket was
 * ended. Failed calls record the failing step and error code through Fail or SetFailure. Name
 * lookups that ask for either family prefer IPv4 results.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// Both families in one buffer; the length tells which.
int ToSockaddr(const CSocketAddress& address, sockaddr_storage& storage) {
    // Zeroing leaves the fields not set below, such as the IPv6 flow label, at zero; the returned
    // length is what bind and connect are given.
    storage = {};
    if (address.bIpv6) {
        auto& native = reinterpret_cast<sockaddr_in6&>(storage);
        native.sin6_family = AF_INET6;
        native.sin6_port = htons(address.nPort);
        std::memcpy(&native.sin6_addr, address.abIpv6, sizeof(address.abIpv6));
        native.sin6_scope_id = address.nScopeId;
        return sizeof(native);
    }
    auto& native = reinterpret_cast<sockaddr_in&>(storage);
    native.sin_family = AF_INET;
    native.sin_port = htons(address.nPort);
    native.sin_addr.s_addr = htonl(address.nAddress);
    return sizeof(native);
}

CSocketAddress FromSockaddr(const sockaddr_storage& storage) {
    CSocketAddress address;
    if (storage.ss_family == AF_INET6) {
        const auto& native = reinterpret_cast<const sockaddr_in6&>(storage);
        address.nPort = ntohs(native.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&native.sin6_addr)) {
            uint32_t nMapped;
            // The IPv4 part is the last four of the sixteen bytes.
            std::memcpy(&nMapped, native.sin6_addr.s6_addr + 12, sizeof(nMapped));
            address.nAddress = ntohl(nMapped);
            return address;
        }
        address.bIpv6 = true;
        std::memcpy(address.abIpv6, &native.sin6_addr, sizeof(address.abIpv6));
        address.nScopeId = native.sin6_scope_id;
        return address;
    }
    // Any family other than AF_INET6 is read as IPv4.
    const auto& native = reinterpret_cast<const sockaddr_in&>(storage);
    address.nAddress = ntohl(native.sin_addr.s_addr);
    address.nPort = ntohs(native.sin_port);
    return address;
}

SOCKET Native(intptr_t hSocket) { return static_cast<SOCKET>(hSocket); }

// A SOCKET is an unsigned handle value; ours keeps -1 for "none", which is
// what INVALID_SOCKET is in a signed type of the same width.
intptr_t Ours(SOCKET hSocket) { return static_cast<intptr_t>(hSocket); }

// TransmitFile sends at most 2^31 - 2 bytes per call; smaller pieces keep
// each call's wait within the send time-out's reach.
constexpr DWORD kTransmitChunk = 1u << 24;

// shutdown() of a listening socket changes nothing on Windows, and a blocked
// accept() only returns when the socket is closed, which the owner must do
// itself. Sockets ended by Shutdown are noted here: Accept waits in short
// slices and gives up once its socket is among them.
std::mutex g_shutDownMutex;
// Close removes a handle before closing it, so a later socket that the system gives the same
// handle value is not taken as shut down.
std::vector<SOCKET> g_shutDownSockets;

bool IsShutDown(SOCKET hSocket) {
    std::lock_guard<std::mutex> lock(g_shutDownMutex);
    return std::find(g_shutDownSockets.begin(), g_shutDownSockets.end(), hSocket) !=
           g_shutDownSockets.end();
}

void NoteShutDown(SOCKET hSocket, bool bShutDown) {
    std::lock_guard<std::mutex> lock(g_shutDownMutex);
    auto it = std::find(g_shutDownSockets.begin(), g_shutDownSockets.end(), hSocket);
    // Adding a handle twice or removing an absent one changes nothing.
    if (bShutDown && it == g_shutDownSockets.end()) {
        g_shutDownSockets.push_back(hSocket);
    } else if (!bShutDown && it != g_shutDownSockets.end()) {
        g_shutDownSockets.erase(it);
    }
}

// Longest single wait before a shutdown is noticed by Accept and WaitAnyReadable.
constexpr int kAcceptSliceMs = 50;

}  // namespace

int StartSockets() {
    WSADATA data {};
    // Returns 0 on success or the Winsock error code; each successful call needs its own
    // StopSockets.
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopSockets() { WSACleanup(); }

std::string CSocketAddress::GetAddressText() const {
    // Sized for the longest IPv6 text, which also holds any IPv4 text.
    wchar_t szText[INET6_ADDRSTRLEN] = {};
    if (bIpv6) {
        in6_addr native {};
        std::memcpy(&native, abIpv6, sizeof(abIpv6));
        if (InetNtopW(AF_INET6, &native, szText, INET6_ADDRSTRLEN) == nullptr) {
            return std::string();
        }
        return win32::FromWide(szText);
    }
    in_addr native {};
    native.s_addr = htonl(nAddress);
    if (InetNtopW(AF_INET, &native, szText, INET6_ADDRSTRLEN) == nullptr) {
        return std::string();
    }
    return win32::FromWide(szText);
}

bool ParseIpv4Address(const std::string& strText, uint32_t& nAddress) {
    in_addr native {};
    if (strText.find('\0') != std::string::npos ||
        InetPtonW(AF_INET, win32::ToWide(strText).c_str(), &native) != 1) {
        return false;
    }
    nAddress = ntohl(native.s_addr);
    return true;
}

namespace {

// Resolves strName (a literal when bNumericOnly) into the first address of
// the family asked for; AF_UNSPEC takes IPv4 first.
bool LookUp(const std::string& strName, int nFamily, bool bNumericOnly, CSocketAddress& address) {
    // Same null check as ParseIpv4Address; an empty name is refused before asking the resolver.
    if (strName.empty() || strName.find('\0') != std::string::npos) {
        return false;
    }
    ADDRINFOW hints {};
    hints.ai_family = nFamily;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes the system parse the text as an address and never query a name server.
    hints.ai_flags = bNumericOnly ? AI_NUMERICHOST : 0;
    ADDRINFOW* pResult = nullptr;
    if (GetAddrInfoW(win32::ToWide(strName).c_str(), nullptr, &hints, &pResult) != 0) {
        return false;
    }
    const ADDRINFOW* pChosen = nullptr;
    // The outer loop runs IPv4 first and the inner stops once a result is chosen, so an IPv6 entry
    // is taken only when no IPv4 one exists; the size check keeps the copy below within storage.
    for (const int nWanted : {AF_INET, AF_INET6}) {
        for (ADDRINFOW* p = pResult; p != nullptr && pChosen == nullptr; p = p->ai_next) {
            if (p->ai_family == nWanted && p->ai_addrlen <= sizeof(sockaddr_storage)) {
                pChosen = p;
            }
        }
    }
    if (pChosen != nullptr) {
        sockaddr_storage storage {};
        std::memcpy(&storage, pChosen->ai_addr, pChosen->ai_addrlen);
        // The lookup asks for no service, so its port is zero; the caller's port in address is
        // kept. On failure address is left untouched.
        const uint16_t nPort = address.nPort;
        address = FromSockaddr(storage);
        address.nPort = nPort;
    }
    FreeAddrInfoW(pResult);
    return pChosen != nullptr;
}

}  // namespace

bool ParseIpAddress(const std::string& strText, CSocketAddress& address) {
    uint32_t nAddress = 0;
    // Dotted IPv4 text wins; only text with a colon reaches the IPv6 parse below.
    if (ParseIpv4Address(strText, nAddress)) {
        address.bIpv6 = false;
        address.nAddress = nAddress;
        return true;
    }
    const bool bNumericOnly = true;
    // The bare address alone: some resolvers take "[::1]" or blanks too.
    return strText.find(':') != std::string::npos &&
           strText.find_first_of("[] \t") == std::string::npos &&
           LookUp(strText, AF_INET6, bNumericOnly, address);
}

bool ResolveHostName(const std::string& strName, uint32_t& nAddress) {
    CSocketAddress address;
    // Only IPv4 results are considered; a name with only IPv6 addresses fails.
    if (!LookUp(strName, AF_INET, false, address)) {
        return false;
    }
    nAddress = address.nAddress;
    return true;
}

bool ResolveHostAddress(const std::string& strName, CSocketAddress& address) {
    // Either family, IPv4 preferred when both exist; the port in address is kept.
    return LookUp(strName, AF_UNSPEC, false, address);
}

int GetTimeoutErrorCode() { return WSAETIMEDOUT; }

int GetRefusedErrorCode() { return WSAECONNREFUSED; }

CSocket::~CSocket() { Close(); }

// The source's handle becomes -1, so its destructor's Close leaves the moved socket open.
CSocket::CSocket(CSocket&& other) noexcept
    : m_hSocket(std::exchange(other.m_hSocket, -1)),
      m_nLastError(other.m_nLastError),
      m_pszFailedCall(other.m_pszFailedCall),
      m_strRole(std::move(other.m_strRole)),
      m_nTimeoutMs(other.m_nTimeoutMs),
      m_bDeadline(other.m_bDeadline),
      m_deadline(other.m_deadline),
      m_nProgressBytes(other.m_nProgressBytes),
      m_nProgressWindowMs(other.m_nProgressWindowMs),
      m_nMovedInWindow(other.m_nMovedInWindow) {}

CSocket& CSocket::operator=(CSocket&& other) noexcept {
    if (this != &other) {
        // Releases any socket this object held before taking over the other's.
        Close();
        m_hSocket = std::exchange(other.m_hSocket, -1);
        m_nLastError = other.m_nLastError;
        m_pszFailedCall = other.m_pszFailedCall;
        m_nTimeoutMs = other.m_nTimeoutMs;
        m_bDeadline = other.m_bDeadline;
        m_deadline = other.m_deadline;
        m_nProgressBytes = other.m_nProgressBytes;
        m_nProgressWindowMs = other.m_nProgressWindowMs;
        m_nMovedInWindow = other.m_nMovedInWindow;
    }
    return *this;
}

bool CSocket::Fail(const char* pszCall) {
    // Must follow the failing Winsock call directly, before another call replaces the thread's
    // last error.
    return SetFailure(pszCall, WSAGetLastError());
}

bool CSocket::CreatePair(CSocket& first, CSocket& second, int /*nBufferBytes*/) {
    first.Close();
    second.Close();
    // Both sockets end closed and the pair is reported as unsupported with WSAEOPNOTSUPP.
    first.SetFailure("create socket pair", WSAEOPNOTSUPP);
    return false;
}

bool CSocket::Create(bool bIpv6) {
    // Closing first releases any earlier socket; WSA_FLAG_OVERLAPPED is needed for the overlapped
    // TransmitFile in SendFile.
    Close();
    const int nFamily = bIpv6 ? AF_INET6 : AF_INET;
    // Not inherited: a helper program started meanwhile must not keep a
    // connection (or a listening port) of ours alive.
    SOCKET hSocket = WSASocketW(nFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (hSocket == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 know no such flag.
        hSocket = WSASocketW(nFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (hSocket != INVALID_SOCKET) {
            // Clears inheritance after the fact, with the same effect the refused flag would have
            // had.
            SetHandleInformation(reinterpret_cast<HANDLE>(hSocket), HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (hSocket == INVALID_SOCKET) {
        return Fail("create socket");
    }
    m_hSocket = Ours(hSocket);
    return true;
}

bool CSocket::SetDualStack(bool bDualStack) {
    // IPV6_V6ONLY is the inverse, so dual stack means 0; the option must be set before Bind.
    DWORD nValue = bDualStack ? 0 : 1;
    if (setsockopt(Native(m_hSocket), IPPROTO_IPV6, IPV6_V6ONLY,
                   reinterpret_cast<const char*>(&nValue), sizeof(nValue)) != 0) {
        return Fail("set dual stack");
    }
    return true;
}

bool CSocket::SetReuseAddress() {
    // SO_REUSEADDR here would let another program bind the same port while
    // we listen on it; what Linux means by it (rebinding a port whose old
    // connections linger) Windows does by default. Exclusive use is the
    // safe equivalent.
    BOOL bValue = TRUE;
    if (setsockopt(Native(m_hSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&bValue), sizeof(bValue)) != 0) {
        return Fail("set address reuse");
    }
    return true;
}

bool CSocket::SetNoDelay() {
    BOOL bValue = TRUE;
    if (setsockopt(Native(m_hSocket), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&bValue), sizeof(bValue)) != 0) {
        return Fail("set no delay");
    }
    return true;
}

bool CSocket::SetTimeouts(int nMilliseconds) {
    // Zero or less becomes 0, which Winsock takes as no time-out in both directions; m_nTimeoutMs
    // is updated only when both options were set.
    DWORD dwTimeout = nMilliseconds > 0 ? static_cast<DWORD>(nMilliseconds) : 0;
    SOCKET hSocket = Native(m_hSocket);
    if (setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
                   sizeof(dwTimeout)) != 0 ||
        setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout),
                   sizeof(dwTimeout)) != 0) {
        return Fail("set time-outs");
    }
    m_nTimeoutMs = nMilliseconds;
    return true;
}

bool CSocket::Bind(const CSocketAddress& address) {
    sockaddr_storage native;
    const int nLength = ToSockaddr(address, native);
    if (bind(Native(m_hSocket), reinterpret_cast<sockaddr*>(&native), nLength) != 0) {
        return Fail("bind");
    }
    return true;
}

bool CSocket::Listen(int nBacklog) {
    if (listen(Native(m_hSocket), nBacklog) != 0) {
        return Fail("listen");
    }
    return true;
}

bool CSocket::Accept(CSocket& client, CSocketAddress& peer) {
    SOCKET hListener = Native(m_hSocket);
    for (;;) {
        // Checked before each slice, so after Shutdown in another thread this returns WSAESHUTDOWN
        // within about one slice.
        if (IsShutDown(hListener)) {
            SetFailure("accept", WSAESHUTDOWN);
            return false;
        }
        WSAPOLLFD waiter {};
        waiter.fd = hListener;
        waiter.events = POLLRDNORM;
        // Zero ready means no connection arrived within the slice, so the loop checks for shutdown
        // again.
        int nReady = WSAPoll(&waiter, 1, kAcceptSliceMs);
        if (nReady == SOCKET_ERROR) {
            return Fail("accept");
        }
        if (nReady > 0) {
            break;
        }
    }
    sockaddr_storage native {};
    int nLength = sizeof(native);
    SOCKET hClient = accept(hListener, reinterpret_cast<sockaddr*>(&native), &nLength);
    if (hClient == INVALID_SOCKET) {
        return Fail("accept");
    }
    // The accepted handle is kept out of child processes, as Create does for its own sockets.
    SetHandleInformation(reinterpret_cast<HANDLE>(hClient), HANDLE_FLAG_INHERIT, 0);
    // Any socket client held before is closed; peer is set only on success.
    client.Close();
    client.m_hSocket = Ours(hClient);
    peer = FromSockaddr(native);
    return true;
}

bool CSocket::Connect(const CSocketAddress& address, int nTimeoutMs) {
    sockaddr_storage native;
    const int nNativeLength = ToSockaddr(address, native);
    SOCKET hSocket = Native(m_hSocket);
    // Zero or negative means a plain blocking connect with no time limit of ours.
    if (nTimeoutMs <= 0) {
        if (connect(hSocket, reinterpret_cast<sockaddr*>(&native), nNativeLength) != 0) {
            return Fail("connect");
        }
        return true;
    }

    // Non-blocking only for the connect, so the wait below can be bounded.
    u_long nNonBlocking = 1;
    if (ioctlsocket(hSocket, FIONBIO, &nNonBlocking) != 0) {
        return Fail("connect");
    }
    bool bConnected =
        connect(hSocket, reinterpret_cast<sockaddr*>(&native), nNativeLength) == 0;
    int nError = bConnected ? 0 : WSAGetLastError();
    if (!bConnected && nError == WSAEWOULDBLOCK) {
        // A failed attempt shows in the exception set, not as writable;
        // select rather than WSAPoll, which older systems never wake for a
        // refused connection.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(hSocket, &writable);
        FD_SET(hSocket, &failed);
        timeval timeout {};
        // 2500 ms gives tv_sec 2 and tv_usec 500000.
        timeout.tv_sec = nTimeoutMs / 1000;
        timeout.tv_usec = (nTimeoutMs % 1000) * 1000;
        // The first argument is ignored by Winsock.
        int nReady = select(0, nullptr, &writable, &failed, &timeout);
        if (nReady == 0) {
            nError = WSAETIMEDOUT;
        } else if (nReady < 0) {
            nError = WSAGetLastError();
        } else {
            int nLength = sizeof(nError);
            nError = 0;
            // SO_ERROR holds the outcome of the pending connect; zero means it succeeded unless
            // the socket also showed in the exception set.
            if (getsockopt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError),
                           &nLength) != 0) {
                nError = WSAGetLastError();
            }
            if (nError == 0 && FD_ISSET(hSocket, &failed)) {
                nError = WSAECONNREFUSED;
            }
            bConnected = nError == 0;
        }
    }
    u_long nBlocking = 0;
    // Blocking mode is restored on every path, as Receive and SendAll rely on blocking calls
    // bounded by SO_RCVTIMEO and SO_SNDTIMEO.
    ioctlsocket(hSocket, FIONBIO, &nBlocking);
    if (!bConnected) {
        SetFailure("connect", nError);
        return false;
    }
    return true;
}

int CSocket::WaitWithinDeadline(bool bForSending) {
    // The own limit counts from this call; with m_nTimeoutMs at 0 or less only the deadline
    // applies.
    const ULONGLONG nOwnEnd = GetTickCount64() + static_cast<ULONGLONG>(m_nTimeoutMs);
    for (;;) {
        const int nLeftMs = DeadlineLeftMs();
        // Returns 0 for a time-out, -1 for a poll error and 1 when the socket is ready.
        if (nLeftMs == 0 || (m_nTimeoutMs > 0 && GetTickCount64() >= nOwnEnd)) {
            SetFailure(bForSending ? "send" : "receive", GetTimeoutErrorCode());
            return 0;
        }
        // In slices, as in Accept: a socket that Shutdown ended may never
        // wake WSAPoll.
        WSAPOLLFD waiter {};
        waiter.fd = Native(m_hSocket);
        waiter.events = bForSending ? POLLWRNORM : POLLRDNORM;
        const int nReady = WSAPoll(&waiter, 1, std::min(nLeftMs, 100));
        if (nReady == SOCKET_ERROR) {
            Fail(bForSending ? "send" : "receive");
            return -1;
        }
        // After Shutdown it reports ready, so the caller's send or receive fails on the ended
        // socket instead of waiting on.
        if (nReady > 0 || IsShutDown(Native(m_hSocket))) {
            return 1;
        }
    }
}

int64_t CSocket::Receive(void* pBuffer, size_t nCount) {
    if (m_bDeadline && WaitWithinDeadline(false) <= 0) {
        return -1;
    }
    // recv takes an int length, so one call asks for at most 2^30 bytes; a 3 GiB request reads up
    // to 1 GiB and returns that count. A return of 0 means the peer closed its side.
    int nChunk = nCount > (1u << 30) ? (1 << 30) : static_cast<int>(nCount);
    int nReceived = recv(Native(m_hSocket), static_cast<char*>(pBuffer), nChunk, 0);
    if (nReceived == SOCKET_ERROR) {
        Fail("receive");
        return -1;
    }
    NoteMoved(nReceived);
    return nReceived;
}

bool CSocket::SendAll(const void* pBuffer, size_t nCount) {
    const char* pNext = static_cast<const char*>(pBuffer);
    while (nCount > 0) {
        if (m_bDeadline && WaitWithinDeadline(true) <= 0) {
            return false;
        }
        int nChunk = nCount > (1u << 30) ? (1 << 30) : static_cast<int>(nCount);
        // send may take part of the chunk; the loop advances by what was sent until nothing is
        // left, each pass waiting on the deadline again when one is set.
        int nSent = send(Native(m_hSocket), pNext, nChunk, 0);
        if (nSent == SOCKET_ERROR) {
            return Fail("send");
        }
        NoteMoved(nSent);
        pNext += nSent;
        nCount -= static_cast<size_t>(nSent);
    }
    return true;
}

bool CSocket::SendFile(CFile& file, uint64_t nLength) {
    HANDLE hFile = reinterpret_cast<HANDLE>(file.GetNativeHandle());
    LARGE_INTEGER nZero {};
    LARGE_INTEGER nPosition {};
    LARGE_INTEGER nSize {};
    // Sending starts at the current file position, and the file's size bounds how much there is to
    // send.
    if (!SetFilePointerEx(hFile, nZero, &nPosition, FILE_CURRENT) ||
        !GetFileSizeEx(hFile, &nSize)) {
        SetFailure("send file", static_cast<int>(::GetLastError()));
        return false;
    }
    // TransmitFile sends what is there and reports success at the end of
    // the file; a file shorter than promised must fail, as everywhere.
    bool bShort = nPosition.QuadPart > nSize.QuadPart ||
                  static_cast<uint64_t>(nSize.QuadPart - nPosition.QuadPart) < nLength;
    if (bShort) {
        nLength = nPosition.QuadPart > nSize.QuadPart
                      ? 0
                      : static_cast<uint64_t>(nSize.QuadPart - nPosition.QuadPart);
    }
    // The socket was made for overlapped use; the send is waited for on an
    // event of its own, so that the send time-out still applies.
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hEvent == nullptr) {
        SetFailure("send file", static_cast<int>(::GetLastError()));
        return false;
    }
    DWORD dwTimeout = 0;
    int nOptionLength = sizeof(dwTimeout);
    // A send time-out of 0 means none, so the wait is unbounded.
    if (getsockopt(Native(m_hSocket), SOL_SOCKET, SO_SNDTIMEO,
                   reinterpret_cast<char*>(&dwTimeout), &nOptionLength) != 0 ||
        dwTimeout == 0) {
        dwTimeout = INFINITE;
    }
    bool bOk = true;
    while (nLength > 0) {
        // Pieces of kTransmitChunk, 16 MiB, each sent from an explicit file offset.
        DWORD nChunk = nLength > kTransmitChunk ? kTransmitChunk : static_cast<DWORD>(nLength);
        OVERLAPPED overlapped {};
        // The offset is split in two halves: position 0x100000010 gives Offset 0x10 and OffsetHigh
        // 1.
        overlapped.Offset = static_cast<DWORD>(nPosition.QuadPart & 0xFFFFFFFF);
        overlapped.OffsetHigh = static_cast<DWORD>(nPosition.QuadPart >> 32);
        overlapped.hEvent = hEvent;
        ResetEvent(hEvent);
        if (!TransmitFile(Native(m_hSocket), hFile, nChunk, 0, &overlapped, nullptr, 0)) {
            int nError = WSAGetLastError();
            if (nError != ERROR_IO_PENDING && nError != WSA_IO_PENDING) {
                SetFailure("send file", nError);
                bOk = false;
                break;
            }
            if (WaitForSingleObject(hEvent, dwTimeout) != WAIT_OBJECT_0) {
                // Cancels and then waits for the cancellation to finish, so the system no longer
                // writes to overlapped, a local of this pass, after the loop leaves.
                CancelIoEx(reinterpret_cast<HANDLE>(Native(m_hSocket)), &overlapped);
                DWORD nIgnored = 0;
                DWORD dwIgnored = 0;
                WSAGetOverlappedResult(Native(m_hSocket), &overlapped, &nIgnored, TRUE,
                                       &dwIgnored);
                SetFailure("send file", WSAETIMEDOUT);
                bOk = false;
                break;
            }
        }
        DWORD nSent = 0;
        DWORD dwFlags = 0;
        // Reached both after a finished wait and when TransmitFile completed at once.
        if (!WSAGetOverlappedResult(Native(m_hSocket), &overlapped, &nSent, FALSE, &dwFlags)) {
            SetFailure("send file", WSAGetLastError());
            bOk = false;
            break;
        }
        // No progress means the file ended early; stopping here keeps the loop from repeating
        // forever.
        if (nSent == 0) {
            SetFailure("send file", ERROR_HANDLE_EOF);
            bOk = false;
            break;
        }
        nPosition.QuadPart += nSent;
        nLength -= nSent;
    }
    CloseHandle(hEvent);
    // TransmitFile leaves the file position alone; the caller's file moves
    // on by what was sent, as a read would have moved it.
    SetFilePointerEx(hFile, nPosition, nullptr, FILE_BEGIN);
    // Reported only after the bytes there were have gone out and the position has moved past them.
    if (bOk && bShort) {
        SetFailure("send file", ERROR_HANDLE_EOF);
        bOk = false;
    }
    return bOk;
}

int CSocket::WaitReadable(int nTimeoutMs) {
    WSAPOLLFD waiter {};
    waiter.fd = Native(m_hSocket);
    waiter.events = POLLRDNORM;
    // Any negative time-out waits without limit. Returns 1 when readable, 0 on time-out, -1 on
    // error.
    int nReady = WSAPoll(&waiter, 1, nTimeoutMs < 0 ? -1 : nTimeoutMs);
    if (nReady == SOCKET_ERROR) {
        Fail("wait");
        return -1;
    }
    return nReady == 0 ? 0 : 1;
}

int CSocket::WaitAnyReadable(CSocket* const* ppSockets, size_t nCount, int nTimeoutMs) {
    // In slices, as in Accept: a listener that Shutdown ended never wakes
    // WSAPoll.
    std::vector<WSAPOLLFD> waiters(nCount);
    // A negative nTimeoutMs waits without end; otherwise 120 ms runs slices of 50, 50 and 20 ms
    // before -1 is returned.
    const ULONGLONG nEnd = GetTickCount64() + static_cast<ULONGLONG>(std::max(nTimeoutMs, 0));
    for (;;) {
        for (size_t i = 0; i < nCount; ++i) {
            if (IsShutDown(Native(ppSockets[i]->m_hSocket))) {
                // -2 stands for both a shut-down socket and a poll error; -1 only for a time-out.
                return -2;
            }
            waiters[i] = {};
            waiters[i].fd = Native(ppSockets[i]->m_hSocket);
            waiters[i].events = POLLRDNORM;
        }
        const ULONGLONG nNow = GetTickCount64();
        int nSliceMs = kAcceptSliceMs;
        if (nTimeoutMs >= 0) {
            nSliceMs = static_cast<int>(std::min<ULONGLONG>(kAcceptSliceMs, nEnd > nNow ? nEnd - nNow : 0));
        }
        const int nReady = WSAPoll(waiters.data(), static_cast<ULONG>(nCount), nSliceMs);
        if (nReady == SOCKET_ERROR) {
            return -2;
        }
        for (size_t i = 0; i < nCount && nReady > 0; ++i) {
            // The first socket with any event, including an error or hang-up, gives the index
            // returned.
            if (waiters[i].revents != 0) {
                return static_cast<int>(i);
            }
        }
        if (nTimeoutMs >= 0 && GetTickCount64() >= nEnd) {
            return -1;
        }
    }
}

bool CSocket::IsClosedByPeer(int nWaitMs) {
    // Not readable within nWaitMs counts as still open.
    if (WaitReadable(nWaitMs) != 1) {
        return false;
    }
    // Readable now, so the peek cannot block.
    char c;
    int nPeeked = recv(Native(m_hSocket), &c, 1, MSG_PEEK);
    if (nPeeked == SOCKET_ERROR) {
        int nError = WSAGetLastError();
        // Other errors, such as a reset connection, count as closed.
        return nError != WSAEWOULDBLOCK && nError != WSAETIMEDOUT;
    }
    // A peek of 0 bytes is the peer's orderly close; pending data means it is open and leaves that
    // data unread.
    return nPeeked == 0;
}

bool CSocket::GetLocalAddress(CSocketAddress& address) const {
    sockaddr_storage native {};
    int nLength = sizeof(native);
    // On failure address is left untouched.
    if (getsockname(Native(m_hSocket), reinterpret_cast<sockaddr*>(&native), &nLength) != 0) {
        return false;
    }
    address = FromSockaddr(native);
    return true;
}

bool CSocket::GetPeerAddress(CSocketAddress& address) const {
    sockaddr_storage native {};
    int nLength = sizeof(native);
    if (getpeername(Native(m_hSocket), reinterpret_cast<sockaddr*>(&native), &nLength) != 0) {
        return false;
    }
    address = FromSockaddr(native);
    return true;
}

void CSocket::Shutdown() {
    if (m_hSocket >= 0) {
        SOCKET hSocket = Native(m_hSocket);
        // Noted before the shutdown so that waits polling in slices see it on their next check.
        NoteShutDown(hSocket, true);
        shutdown(hSocket, SD_BOTH);
        // A receive already blocked in another thread is not woken by the
        // shutdown alone.
        CancelIoEx(reinterpret_cast<HANDLE>(hSocket), nullptr);
    }
}

void CSocket::ShutdownSending() {
    if (m_hSocket >= 0) {
        // Only our sending side ends; the peer sees end of data while receiving still works.
        shutdown(Native(m_hSocket), SD_SEND);
    }
}

void CSocket::Abort() {
    if (m_hSocket >= 0) {
        linger reset {};
        // Linger on with a zero time makes closesocket reset the connection and drop unsent data
        // instead of closing gracefully.
        reset.l_onoff = 1;
        reset.l_linger = 0;
        setsockopt(Native(m_hSocket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                   sizeof(reset));
        Close();
    }
}

void CSocket::Close() {
    if (m_hSocket >= 0) {
        SOCKET hSocket = Native(std::exchange(m_hSocket, -1));
        // Removed from the shutdown list before closesocket frees the handle value for reuse.
        NoteShutDown(hSocket, false);
        closesocket(hSocket);
    }
    // Time-out and deadline state reset on every call, even when no socket was open.
    m_nTimeoutMs = 0;
    m_bDeadline = false;
}

}  // namespace platform
