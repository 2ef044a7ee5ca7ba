/*
 * Implements the platform socket layer on POSIX, where starting and stopping sockets has nothing
 * to do. CSocketAddress keeps ports and IPv4 addresses in host order; ToSockaddr and FromSockaddr
 * convert at each system call, and FromSockaddr turns IPv4-mapped IPv6 peers back into plain IPv4.
 * CSocket owns one descriptor, which is -1 when none is open. Each failing operation records the
 * call name and error code through SetFailure or Fail. When a deadline is set, Receive and SendAll
 * make non-blocking calls and wait in WaitWithinDeadline, so no call runs past the deadline. Close
 * drops the descriptor, the time-out and the deadline together, so a reused object starts plain.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace platform {

namespace {

// Both families in one buffer; the length tells which.
socklen_t ToSockaddr(const CSocketAddress& address, sockaddr_storage& storage) {
    // Zeroing first leaves sin_zero, the flow info and the padding at zero. The returned length is
    // what bind and connect use to tell the families apart.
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
            std::memcpy(&nMapped, native.sin6_addr.s6_addr + 12, sizeof(nMapped));
            address.nAddress = ntohl(nMapped);
            return address;
        }
        address.bIpv6 = true;
        std::memcpy(address.abIpv6, &native.sin6_addr, sizeof(address.abIpv6));
        address.nScopeId = native.sin6_scope_id;
        return address;
    }
    const auto& native = reinterpret_cast<const sockaddr_in&>(storage);
    address.nAddress = ntohl(native.sin_addr.s_addr);
    address.nPort = ntohs(native.sin_port);
    return address;
}

// A send on a connection the peer has closed must fail, not kill the program.
constexpr int kSendFlags = MSG_NOSIGNAL;

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back for the calling thread
// while it runs, and one that a closed connection raised is taken off again.
class CSigpipeBlocker {
public:
    CSigpipeBlocker() {
        sigemptyset(&m_sigpipe);
        sigaddset(&m_sigpipe, SIGPIPE);
        // The previous mask is saved so that the destructor can restore exactly that mask.
        pthread_sigmask(SIG_BLOCK, &m_sigpipe, &m_previous);
    }
    ~CSigpipeBlocker() {
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE is taken off only when this object did the blocking. A zero-time sigtimedwait
        // consumes it before the mask is restored, which would otherwise deliver it. If SIGPIPE
        // was already blocked before, a pending one is left in place.
        if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&m_previous, SIGPIPE) == 0) {
            timespec noWait {};
            sigtimedwait(&m_sigpipe, nullptr, &noWait);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

private:
    sigset_t m_sigpipe;
    sigset_t m_previous;
};

}  // namespace

int StartSockets() { return 0; }
void StopSockets() {}

std::string CSocketAddress::GetAddressText() const {
    char szText[INET6_ADDRSTRLEN] = {};
    if (bIpv6) {
        inet_ntop(AF_INET6, abIpv6, szText, sizeof(szText));
        return szText;
    }
    in_addr native {};
    // nAddress is in host order, and inet_ntop wants network order.
    native.s_addr = htonl(nAddress);
    inet_ntop(AF_INET, &native, szText, sizeof(szText));
    return szText;
}

bool ParseIpv4Address(const std::string& strText, uint32_t& nAddress) {
    in_addr native {};
    // inet_pton accepts only the four-part dotted decimal form. The result is converted to host
    // order.
    if (inet_pton(AF_INET, strText.c_str(), &native) != 1) {
        return false;
    }
    nAddress = ntohl(native.s_addr);
    return true;
}

namespace {

// Resolves strName (a literal when bNumericOnly) into the first address of
// the family asked for; AF_UNSPEC takes IPv4 first.
bool LookUp(const std::string& strName, int nFamily, bool bNumericOnly, CSocketAddress& address) {
    // An embedded NUL would make c_str() end early and look up a shorter name.
    if (strName.empty() || strName.find('\0') != std::string::npos) {
        return false;
    }
    addrinfo hints {};
    hints.ai_family = nFamily;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = bNumericOnly ? AI_NUMERICHOST : 0;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(strName.c_str(), nullptr, &hints, &pResult) != 0) {
        return false;
    }
    const addrinfo* pChosen = nullptr;
    // The inner loop stops as soon as something is chosen, so the IPv6 pass runs only when the
    // list has no IPv4 entry. Entries too long for the storage are passed over.
    for (const int nWanted : {AF_INET, AF_INET6}) {
        for (addrinfo* p = pResult; p != nullptr && pChosen == nullptr; p = p->ai_next) {
            if (p->ai_family == nWanted && p->ai_addrlen <= sizeof(sockaddr_storage)) {
                pChosen = p;
            }
        }
    }
    if (pChosen != nullptr) {
        sockaddr_storage storage {};
        std::memcpy(&storage, pChosen->ai_addr, pChosen->ai_addrlen);
        // With no service given, the port from getaddrinfo is 0, so the caller's port is kept. If
        // nothing is chosen, address is left as it was.
        const uint16_t nPort = address.nPort;
        address = FromSockaddr(storage);
        address.nPort = nPort;
    }
    freeaddrinfo(pResult);
    return pChosen != nullptr;
}

}  // namespace

bool ParseIpAddress(const std::string& strText, CSocketAddress& address) {
    // getaddrinfo takes "1" or "0x7f.1" as IPv4 too; only the usual forms
    // count here.
    uint32_t nAddress = 0;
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
    // Only IPv4 answers are asked for. Of the result, only the address is used.
    if (!LookUp(strName, AF_INET, false, address)) {
        return false;
    }
    nAddress = address.nAddress;
    return true;
}

bool ResolveHostAddress(const std::string& strName, CSocketAddress& address) {
    return LookUp(strName, AF_UNSPEC, false, address);
}

// A receive or send that runs out its SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN, so that error
// is what callers test for a time-out.
int GetTimeoutErrorCode() { return EAGAIN; }

int GetRefusedErrorCode() { return ECONNREFUSED; }

CSocket::~CSocket() { Close(); }

// The source is left with -1, so its destructor does not close the moved descriptor.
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
        // The descriptor already held is closed before the other's is taken. The self-check keeps
        // x = std::move(x) from closing its own descriptor.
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
    return SetFailure(pszCall, errno);
}

bool CSocket::Create(bool bIpv6) {
    // Any descriptor already open is closed first, along with its time-out and deadline.
    Close();
    int hSocket = socket(bIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (hSocket < 0) {
        return Fail("create socket");
    }
    m_hSocket = hSocket;
    return true;
}

bool CSocket::CreatePair(CSocket& first, CSocket& second, int nBufferBytes) {
    first.Close();
    second.Close();
    int handles[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handles) != 0) {
        // Only first records the failure.
        first.Fail("create socket pair");
        return false;
    }
    // Every small send takes far more of the buffer than its bytes; where
    // the system lets us, the limit on buffers does not apply.
    for (int hSocket : handles) {
        // SO_SNDBUFFORCE goes past the system's maximum but needs privilege. Without it, SO_SNDBUF
        // applies, and the system caps it at its maximum. Either failure is ignored.
        if (setsockopt(hSocket, SOL_SOCKET, SO_SNDBUFFORCE, &nBufferBytes, sizeof(nBufferBytes)) !=
            0) {
            setsockopt(hSocket, SOL_SOCKET, SO_SNDBUF, &nBufferBytes, sizeof(nBufferBytes));
        }
    }
    first.m_hSocket = handles[0];
    second.m_hSocket = handles[1];
    return true;
}

bool CSocket::SetDualStack(bool bDualStack) {
    // IPV6_V6ONLY is the inverse: 0 lets an IPv6 socket also accept IPv4 through mapped addresses.
    // It must be set before Bind.
    int nValue = bDualStack ? 0 : 1;
    if (setsockopt(static_cast<int>(m_hSocket), IPPROTO_IPV6, IPV6_V6ONLY, &nValue,
                   sizeof(nValue)) != 0) {
        return Fail("set dual stack");
    }
    return true;
}

bool CSocket::SetReuseAddress() {
    int nValue = 1;
    if (setsockopt(static_cast<int>(m_hSocket), SOL_SOCKET, SO_REUSEADDR, &nValue,
                   sizeof(nValue)) != 0) {
        return Fail("set address reuse");
    }
    return true;
}

bool CSocket::SetNoDelay() {
    int nValue = 1;
    if (setsockopt(static_cast<int>(m_hSocket), IPPROTO_TCP, TCP_NODELAY, &nValue,
                   sizeof(nValue)) != 0) {
        return Fail("set no delay");
    }
    return true;
}

bool CSocket::SetTimeouts(int nMilliseconds) {
    timeval timeout {};
    // For example, 2500 ms gives 2 s and 500000 µs.
    timeout.tv_sec = nMilliseconds / 1000;
    timeout.tv_usec = (nMilliseconds % 1000) * 1000;
    int hSocket = static_cast<int>(m_hSocket);
    if (setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        return Fail("set time-outs");
    }
    // It is recorded only when both options took, because Connect and WaitWithinDeadline compare
    // against it.
    m_nTimeoutMs = nMilliseconds;
    return true;
}

bool CSocket::Bind(const CSocketAddress& address) {
    sockaddr_storage native;
    const socklen_t nLength = ToSockaddr(address, native);
    if (bind(static_cast<int>(m_hSocket), reinterpret_cast<sockaddr*>(&native), nLength) != 0) {
        return Fail("bind");
    }
    return true;
}

bool CSocket::Listen(int nBacklog) {
    if (listen(static_cast<int>(m_hSocket), nBacklog) != 0) {
        return Fail("listen");
    }
    return true;
}

bool CSocket::Accept(CSocket& client, CSocketAddress& peer) {
    sockaddr_storage native {};
    socklen_t nLength = sizeof(native);
    int hClient;
    do {
        hClient = accept4(static_cast<int>(m_hSocket), reinterpret_cast<sockaddr*>(&native),
                          &nLength, SOCK_CLOEXEC);
    } while (hClient < 0 && errno == EINTR);
    if (hClient < 0) {
        return Fail("accept");
    }
    client.Close();
    client.m_hSocket = hClient;
    peer = FromSockaddr(native);
    return true;
}

bool CSocket::Connect(const CSocketAddress& address, int nTimeoutMs) {
    sockaddr_storage native;
    const socklen_t nNativeLength = ToSockaddr(address, native);
    int hSocket = static_cast<int>(m_hSocket);
    // Zero or less means a plain connect, bounded only by the system's own limit.
    if (nTimeoutMs <= 0) {
        if (connect(hSocket, reinterpret_cast<sockaddr*>(&native), nNativeLength) != 0) {
            return Fail("connect");
        }
        return true;
    }

    // A send time-out of the same length bounds a blocking connect by itself
    // (the system ends it with EINPROGRESS), in one call instead of five. A
    // signal that breaks it off leaves the connection under way: that case
    // waits for it below.
    if (nTimeoutMs == m_nTimeoutMs) {
        if (connect(hSocket, reinterpret_cast<sockaddr*>(&native), nNativeLength) == 0) {
            return true;
        }
        if (errno != EINTR) {
            // EINPROGRESS here means that the send time-out ran out, so it is reported as a
            // time-out.
            SetFailure("connect", errno == EINPROGRESS ? GetTimeoutErrorCode() : errno);
            return false;
        }
    }
    // The original flags are kept so that they can be restored after the wait, on success and on
    // failure alike.
    int nFlags = fcntl(hSocket, F_GETFL);
    if (nFlags < 0 || fcntl(hSocket, F_SETFL, nFlags | O_NONBLOCK) != 0) {
        return Fail("connect");
    }
    bool bConnected =
        connect(hSocket, reinterpret_cast<sockaddr*>(&native), nNativeLength) == 0;
    int nError = bConnected ? 0 : errno;
    if (nError == EISCONN) {
        // A connect broken off by a signal above has finished meanwhile.
        bConnected = true;
        nError = 0;
    }
    if (!bConnected && (nError == EINPROGRESS || nError == EALREADY)) {
        pollfd waiter {hSocket, POLLOUT, 0};
        int nReady;
        do {
            nReady = poll(&waiter, 1, nTimeoutMs);
        } while (nReady < 0 && errno == EINTR);
        // For example, with nTimeoutMs 3000 and a peer that never answers, poll returns 0 after 3
        // s and the failure is recorded as a time-out.
        if (nReady == 0) {
            nError = GetTimeoutErrorCode();
        } else if (nReady < 0) {
            nError = errno;
        } else {
            socklen_t nLength = sizeof(nError);
            // A writable socket may still have failed to connect; SO_ERROR gives the outcome, 0
            // for success.
            if (getsockopt(hSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) {
                nError = errno;
            }
            bConnected = nError == 0;
        }
    }
    fcntl(hSocket, F_SETFL, nFlags);
    if (!bConnected) {
        SetFailure("connect", nError);
        return false;
    }
    return true;
}

// Returns 1 when the socket is ready, 0 when it timed out and -1 on a poll failure; both 0 and -1
// record the failure. The wait lasts for the shorter of the socket's own time-out and the
// deadline's remaining time. If the own time-out runs out first, that counts as a time-out, as a
// blocking call would. If the deadline's slice runs out, or a signal breaks the wait, the loop
// asks DeadlineLeftMs again. For example, with a 2000 ms time-out and 10000 ms left, an idle peer
// fails after 2000 ms. A time-out of 0 sets no limit of its own.
int CSocket::WaitWithinDeadline(bool bForSending) {
    for (;;) {
        const int nLeftMs = DeadlineLeftMs();
        if (nLeftMs == 0) {
            SetFailure(bForSending ? "send" : "receive", GetTimeoutErrorCode());
            return 0;
        }
        const bool bOwnFirst = m_nTimeoutMs > 0 && m_nTimeoutMs < nLeftMs;
        pollfd waiter {static_cast<int>(m_hSocket),
                       static_cast<short>(bForSending ? POLLOUT : POLLIN), 0};
        const int nReady = poll(&waiter, 1, bOwnFirst ? m_nTimeoutMs : nLeftMs);
        if (nReady > 0) {
            return 1;
        }
        if (nReady < 0 && errno != EINTR) {
            Fail(bForSending ? "send" : "receive");
            return -1;
        }
        if (nReady == 0 && bOwnFirst) {
            SetFailure(bForSending ? "send" : "receive", GetTimeoutErrorCode());
            return 0;
        }
    }
}

// Under a deadline every call takes only what is there now and waits in
// poll for the rest, so that no call blocks past the deadline; without one
// the calls block as the time-outs allow.
int64_t CSocket::Receive(void* pBuffer, size_t nCount) {
    const int nFlags = m_bDeadline ? MSG_DONTWAIT : 0;
    for (;;) {
        const ssize_t nReceived = recv(static_cast<int>(m_hSocket), pBuffer, nCount, nFlags);
        // 0 is the peer's orderly close and is returned as such; NoteMoved sees every count that
        // is not negative.
        if (nReceived >= 0) {
            NoteMoved(nReceived);
            return nReceived;
        }
        if (errno == EINTR) {
            continue;
        }
        // Without a deadline, EAGAIN here means that SO_RCVTIMEO ran out, and it is recorded as a
        // failure.
        if (!m_bDeadline || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            Fail("receive");
            return -1;
        }
        if (WaitWithinDeadline(false) <= 0) {
            return -1;
        }
    }
}

bool CSocket::SendAll(const void* pBuffer, size_t nCount) {
    const char* pNext = static_cast<const char*>(pBuffer);
    // MSG_NOSIGNAL is always set; MSG_DONTWAIT is added only under a deadline.
    const int nFlags = m_bDeadline ? kSendFlags | MSG_DONTWAIT : kSendFlags;
    while (nCount > 0) {
        ssize_t nSent = send(static_cast<int>(m_hSocket), pNext, nCount, nFlags);
        if (nSent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!m_bDeadline || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                return Fail("send");
            }
            if (WaitWithinDeadline(true) <= 0) {
                return false;
            }
            continue;
        }
        NoteMoved(nSent);
        // A partial send moves the pointer forward and sends the rest on the next turn.
        pNext += nSent;
        nCount -= static_cast<size_t>(nSent);
    }
    return true;
}

bool CSocket::SendFile(CFile& file, uint64_t nLength) {
    // The blocker lasts for the whole loop and is undone when the function returns.
    CSigpipeBlocker sigpipeBlocker;
    int hFile = static_cast<int>(file.GetNativeHandle());
    while (nLength > 0) {
        // Each call sends at most 1 GiB (1 << 30 bytes). With no offset given, sendfile moves the
        // file's own position forward, so each chunk picks up where the last one stopped.
        size_t nChunk = nLength > (1u << 30) ? (1u << 30) : static_cast<size_t>(nLength);
        ssize_t nSent = sendfile(static_cast<int>(m_hSocket), hFile, nullptr, nChunk);
        if (nSent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail("send file");
        }
        if (nSent == 0) {
            SetFailure("send file", EIO);  // the file is shorter than it was
            return false;
        }
        nLength -= static_cast<uint64_t>(nSent);
    }
    return true;
}

int CSocket::WaitReadable(int nTimeoutMs) {
    pollfd waiter {static_cast<int>(m_hSocket), POLLIN, 0};
    int nReady;
    do {
        nReady = poll(&waiter, 1, nTimeoutMs);
    } while (nReady < 0 && errno == EINTR);
    if (nReady < 0) {
        Fail("wait");
        return -1;
    }
    // Returns 1 when readable, 0 on time-out and -1 on failure.
    return nReady == 0 ? 0 : 1;
}

// Returns the index of the first socket that has any event, error and hang-up included, so a lower
// index wins when several are ready. Returns -1 on time-out and -2 on a poll failure; neither
// records a failure on any socket.
int CSocket::WaitAnyReadable(CSocket* const* ppSockets, size_t nCount, int nTimeoutMs) {
    std::vector<pollfd> waiters;
    for (size_t i = 0; i < nCount; ++i) {
        waiters.push_back({static_cast<int>(ppSockets[i]->m_hSocket), POLLIN, 0});
    }
    int nReady;
    do {
        nReady = poll(waiters.data(), waiters.size(), nTimeoutMs);
    } while (nReady < 0 && errno == EINTR);
    if (nReady < 0) {
        return -2;
    }
    for (size_t i = 0; i < nCount; ++i) {
        if (waiters[i].revents != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CSocket::IsClosedByPeer(int nWaitMs) {
    if (WaitReadable(nWaitMs) != 1) {
        return false;
    }
    char c;
    ssize_t nPeeked;
    do {
        // Peeking leaves pending data in place for the next Receive.
        nPeeked = recv(static_cast<int>(m_hSocket), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (nPeeked < 0 && errno == EINTR);
    if (nPeeked < 0) {
        // A pending error such as a reset counts as closed; a would-block does not.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    // Only an orderly close peeks 0 bytes; pending data means the peer is still there.
    return nPeeked == 0;
}

bool CSocket::GetLocalAddress(CSocketAddress& address) const {
    sockaddr_storage native {};
    socklen_t nLength = sizeof(native);
    if (getsockname(static_cast<int>(m_hSocket), reinterpret_cast<sockaddr*>(&native),
                    &nLength) != 0) {
        return false;
    }
    address = FromSockaddr(native);
    return true;
}

bool CSocket::GetPeerAddress(CSocketAddress& address) const {
    sockaddr_storage native {};
    socklen_t nLength = sizeof(native);
    if (getpeername(static_cast<int>(m_hSocket), reinterpret_cast<sockaddr*>(&native),
                    &nLength) != 0) {
        return false;
    }
    address = FromSockaddr(native);
    return true;
}

void CSocket::Shutdown() {
    if (m_hSocket >= 0) {
        shutdown(static_cast<int>(m_hSocket), SHUT_RDWR);
    }
}

void CSocket::ShutdownSending() {
    if (m_hSocket >= 0) {
        shutdown(static_cast<int>(m_hSocket), SHUT_WR);
    }
}

void CSocket::Abort() {
    if (m_hSocket >= 0) {
        // Linger on with a time of zero makes close drop unsent data and send a reset instead of a
        // normal close.
        linger reset{1, 0};
        setsockopt(static_cast<int>(m_hSocket), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        Close();
    }
}

void CSocket::Close() {
    if (m_hSocket >= 0) {
        close(static_cast<int>(std::exchange(m_hSocket, -1)));
    }
    // These are cleared even when no descriptor was open.
    m_nTimeoutMs = 0;
    m_bDeadline = false;
}

}  // namespace platform
