#include "server/ftpserver/ftpserver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace {

constexpr size_t kMaxTraceMessage = 1023;

std::mutex g_traceMutex;

// One trace line: message, source line, source file, error code. The
// caller holds g_traceMutex and flushes.
void PrintTrace(const char* pszFile, int nLine, int nError, const std::string& strMessage) {
    std::string strText = strMessage.substr(0, kMaxTraceMessage);
    std::printf("%s (%d, %s, %08d)\n", strText.c_str(), nLine, pszFile, nError);
}

void WriteTrace(const char* pszFile, int nLine, int nError, const std::string& strMessage) {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    PrintTrace(pszFile, nLine, nError, strMessage);
    std::fflush(stdout);
}

// A start directory without its trailing separator; the root keeps its own.
std::string NormaliseStartDir(const std::string& strStartDir) {
    std::string strDir = strStartDir;
    bool bDriveRoot = strDir.size() == 3 && strDir[1] == ':' && strDir[2] == '\\';
    if (strDir.size() > 1 && !bDriveRoot && (strDir.back() == '\\' || strDir.back() == '/')) {
        strDir.pop_back();
    }
    return strDir;
}

}  // namespace

#define TRACE(nError, strMessage) \
    Trace(SourceFileName(__FILE__), __LINE__, (nError), (strMessage))

CFtpServer::CFtpServer() {
    m_settings.nTimeoutMs = kDefaultTimeoutMs;
    m_settings.nLoginTimeoutMs = kLoginTimeoutMs;
    m_settings.nLoginFailurePauseMs = kLoginFailurePauseMs;
}

CFtpServer::~CFtpServer() { Stop(); }

bool CFtpServer::Start(std::function<void()> onQuitRequest, bool bSingleSession,
                       const std::vector<CFileSyncServerUser>* pUsers, const std::string* pWelcome,
                       int nPort, const std::string& strStartDir) {
    Stop();
    m_settings.strStartDir = NormaliseStartDir(strStartDir);
    m_nPort = nPort;
    m_settings.bSingleSession = bSingleSession;
    m_bStopRequested = false;
    m_onQuitRequest = std::move(onQuitRequest);
    m_settings.strSystem = "<System>";
    m_settings.strWelcome = pWelcome != nullptr ? *pWelcome : std::string("<welcome message>");
    m_settings.strHelp = "<Help>";
    if (!platform::GetRealPath(m_settings.strStartDir, m_settings.strRealStartDir)) {
        m_settings.strRealStartDir.clear();
    }
    if (pUsers != nullptr) {
        m_settings.users = *pUsers;
    } else {
        m_settings.users.reset();
    }
    m_nMaxSessions = std::clamp(m_nMaxSessions, 1, kMaxSessions);
    m_nListenError = 0;

    // Listening comes first and lasts as long as the server: a start is
    // reported only once clients can connect, and a client that arrives
    // between two sessions waits in the queue instead of being refused.
    TRACE(0, "FTP Server started");
    int nError = platform::StartSockets();
    if (nError != 0) {
        TRACE(nError, "WSAStartup(...) failed");
        m_nListenError = nError;
        return false;
    }
    if (!CreateListenSocket()) {
        platform::StopSockets();
        TRACE(0, "*** FTP Server stopped ***");
        return false;
    }
    try {
        m_thread = std::thread(&CFtpServer::ServerThread, this);
    } catch (const std::system_error&) {
        // No listener may stay open: it would queue clients that no thread
        // ever greets.
        CloseListeners();
        platform::StopSockets();
        return false;
    }
    StartWatching();
    return true;
}

void CFtpServer::StartWatching() {
    if (!m_sessionsSink) {
        return;
    }
    m_bSessionsChanged = false;
    m_bWatchStopping = false;
    try {
        m_watcher = std::thread(&CFtpServer::WatchSessions, this);
    } catch (const std::system_error&) {
        // The sessions are served all the same; only nobody sees them.
    }
}

void CFtpServer::StopWatching() {
    if (!m_watcher.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        m_bWatchStopping = true;
    }
    m_watchWake.notify_all();
    m_watcher.join();
}

void CFtpServer::SessionChanged() {
    std::lock_guard<std::mutex> lock(m_watchMutex);
    if (!m_bSessionsChanged) {
        m_bSessionsChanged = true;
        m_watchWake.notify_one();
    }
}

// Sessions that begin or end wake the watcher at once; what a session does
// (its login, each command's start and end, its bytes) it looks at every
// kSessionsRefreshMs, comparing the sessions' change counts. The sink hears
// of changes at most that often, so a client's thousand MD5 lines cost the
// window a handful of refreshes; while data moves, the byte counts change
// without a word, and the sink hears each time.
void CFtpServer::WatchSessions() {
    uint64_t nSeen = 0;
    std::unique_lock<std::mutex> lock(m_watchMutex);
    for (;;) {
        m_watchWake.wait_for(lock, std::chrono::milliseconds(kSessionsRefreshMs),
                             [this] { return m_bWatchStopping || m_bSessionsChanged; });
        if (m_bWatchStopping) {
            return;
        }
        const bool bBeganOrEnded = m_bSessionsChanged;
        m_bSessionsChanged = false;
        lock.unlock();
        bool bMoving = false;
        const uint64_t nChanges = CountSessionChanges(bMoving);
        const bool bTell = bBeganOrEnded || bMoving || nChanges != nSeen;
        nSeen = nChanges;
        if (bTell) {
            m_sessionsSink();
        }
        lock.lock();
        if (bTell) {
            m_watchWake.wait_for(lock, std::chrono::milliseconds(kSessionsRefreshMs),
                                 [this] { return m_bWatchStopping; });
        }
    }
}

uint64_t CFtpServer::CountSessionChanges(bool& bMoving) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t nChanges = 0;
    bMoving = false;
    for (const CRunningSession& running : m_sessions) {
        if (!running.bEnded) {
            nChanges += running.pState->GetChangeCount();
            bMoving = bMoving || running.pState->IsMovingData();
        }
    }
    return nChanges;
}

std::vector<CSessionStatus> CFtpServer::GetSessions() {
    std::vector<CSessionStatus> sessions;
    // Under the lock a session is removed with: none goes while it is read.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const CRunningSession& running : m_sessions) {
        if (!running.bEnded) {
            sessions.push_back(running.pState->Read());
        }
    }
    return sessions;
}

void CFtpServer::Stop() {
    // Whoever watches hears nothing once the server stops.
    StopWatching();
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStopping = true;
            m_listenSocket.Shutdown();
            m_listenSocket6.Shutdown();
            for (CRunningSession& running : m_sessions) {
                running.pSession->ShutdownSockets();
            }
        }
        m_sessionEnded.notify_all();
        m_thread.join();
        m_listenSocket.Close();
        m_listenSocket6.Close();
        WriteTrace(SourceFileName(__FILE__), __LINE__, 0, "FTP Server stopped");
        m_bStopping = false;
    }
    m_settings.users.reset();
}

bool CFtpServer::IsStopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopping;
}

bool CFtpServer::OpenSocket(platform::CSocket& socket, bool bIpv6) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStopping) {
        return false;
    }
    return socket.Create(bIpv6);
}

bool CFtpServer::AdoptSocket(platform::CSocket& target, platform::CSocket&& source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStopping) {
        return false;
    }
    target = std::move(source);
    return true;
}

void CFtpServer::CloseSocket(platform::CSocket& socket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    socket.Close();
}

void CFtpServer::Trace(const char* pszFile, int nLine, int nError, const std::string& strMessage) {
    // Once Stop has begun, the thread is as good as ended: it says nothing more.
    if (!IsStopping()) {
        WriteTrace(pszFile, nLine, nError, strMessage);
    }
}

void CFtpServer::TraceLines(const std::vector<CTraceLine>& vecLines) {
    if (IsStopping()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_traceMutex);
    for (const CTraceLine& line : vecLines) {
        PrintTrace(line.pszFile, line.nLine, line.nError, line.strMessage);
    }
    std::fflush(stdout);
}

void CFtpServer::LogLine(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(m_logMutex);
    if (m_logSink && !IsStopping()) {
        m_logSink(strLine);
    }
}

int CFtpServer::NextPassivePortOffset(int nCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int nOffset = m_nNextPassivePort % nCount;
    m_nNextPassivePort = (nOffset + 1) % nCount;
    return nOffset;
}

bool CFtpServer::LastDataAddress(platform::CSocketAddress& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    address = m_dataAddress;
    return m_bDataAddressSet;
}

void CFtpServer::RememberDataAddress(const platform::CSocketAddress& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataAddress = address;
    m_bDataAddressSet = true;
}

void CFtpServer::RequestStop() {
    m_bStopRequested = true;
    // Sessions of their own threads leave the server thread waiting for the
    // next client: it must hear that none is taken any more.
    if (m_nMaxSessions > 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listenSocket.Shutdown();
        m_listenSocket6.Shutdown();
    }
    m_sessionEnded.notify_all();
}

void CFtpServer::ServerThread() {
    platform::SetCurrentThreadIdlePriority();
    // Uploads cut short by a server that was killed leave their temporaries
    // behind; a new start is when those of the top folder are seen to.
    CFtpSession::RemoveStaleTemporaries(*this, m_settings.strStartDir);
    while (!m_bStopRequested && WaitForFreeSession()) {
        platform::CSocket client;
        platform::CSocketAddress peer;
        bool bAccepted = false;
        while (!m_bStopRequested && !(bAccepted = AcceptClient(client, peer))) {
            if (IsStopping()) {
                break;
            }
            // Retried at once, but without spinning on a lasting error (no
            // descriptors left, say).
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!bAccepted) {
            break;
        }
        // Made before the lock is taken: a session asks the server for what
        // sessions share.
        CSessionHost& host = *this;
        auto pState = std::make_shared<CSessionState>(peer.GetAddressText());
        auto pNewSession =
            std::make_unique<CFtpSession>(m_settings, host, std::move(client), peer, nullptr, pState);
        CFtpSession* pSession = pNewSession.get();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopping) {
                break;
            }
            m_sessions.push_back(
                CRunningSession{std::move(pNewSession), std::move(pState), {}, false});
        }
        SessionChanged();
        if (m_nMaxSessions == 1) {
            pSession->Run();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sessions.pop_back();
            }
            SessionChanged();
            continue;
        }
        CRunningSession& running = m_sessions.back();
        try {
            running.thread = std::thread([this, pSession, &running] {
                platform::SetCurrentThreadIdlePriority();
                pSession->Run();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    running.bEnded = true;
                }
                SessionChanged();
                m_sessionEnded.notify_all();
            });
        } catch (const std::system_error&) {
            // No thread to be had: this one is served here, as with one.
            pSession->Run();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                running.bEnded = true;
            }
            SessionChanged();
        }
    }
    // No client is taken any more: a listener that stayed open would still
    // queue them (a shut-down listener does on Windows). Sessions that still
    // run end by themselves, or when Stop shuts their sockets down.
    CloseListeners();
    JoinEndedSessions(true);
    platform::StopSockets();
    TRACE(0, "*** FTP Server stopped ***");
    // Here and nowhere else, so that the owner hears of the QUIT once, on
    // this thread, also when Stop has begun meanwhile (which waits for it).
    if (m_bStopRequested && m_onQuitRequest) {
        m_onQuitRequest();
    }
}

void CFtpServer::CloseListeners() {
    CloseSocket(m_listenSocket);
    CloseSocket(m_listenSocket6);
}

bool CFtpServer::WaitForFreeSession() {
    JoinEndedSessions(false);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sessionEnded.wait(lock, [this] {
        if (m_bStopping || m_bStopRequested) {
            return true;
        }
        int nRunning = 0;
        for (const CRunningSession& running : m_sessions) {
            nRunning += running.bEnded ? 0 : 1;
        }
        return nRunning < m_nMaxSessions;
    });
    return !m_bStopping && !m_bStopRequested;
}

void CFtpServer::JoinEndedSessions(bool bAll) {
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (bAll) {
            m_sessionEnded.wait(lock, [this] {
                for (const CRunningSession& running : m_sessions) {
                    if (!running.bEnded) {
                        return false;
                    }
                }
                return true;
            });
        }
        auto ended = std::find_if(m_sessions.begin(), m_sessions.end(),
                                  [](const CRunningSession& running) { return running.bEnded; });
        if (ended == m_sessions.end()) {
            return;
        }
        std::thread thread = std::move(ended->thread);
        std::unique_ptr<CFtpSession> pSession = std::move(ended->pSession);
        m_sessions.erase(ended);
        lock.unlock();
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// One dual-stack socket takes IPv4 and IPv6 clients alike. Where the system
// cannot do that, IPv4 has a socket and IPv6 one beside it on the same port;
// where it has no IPv6 at all, IPv4 alone is served.
bool CFtpServer::CreateListenSocket() {
    // Created, bound and listening under the lock, as every socket that Stop
    // may shut down is.
    const char* pszFailure = nullptr;
    platform::CError error;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listenSocket.SetRole("listener");
        m_listenSocket6.SetRole("IPv6 listener");
        const uint16_t nPort = static_cast<uint16_t>(m_nPort & 0xFFFF);
        const bool bIpv6 = true;
        const bool bDualStack = !m_bSeparateListeners && m_listenSocket.Create(bIpv6) &&
                                m_listenSocket.SetDualStack(true);
        platform::CSocketAddress address;
        address.nPort = nPort;
        if (bDualStack) {
            address = platform::CSocketAddress::AnyIpv6(nPort);
        }
        auto listenOn = [](platform::CSocket& socket,
                           const platform::CSocketAddress& where) -> const char* {
            socket.SetReuseAddress();
            if (!socket.Bind(where)) {
                return "bind(...) failed";
            }
            if (!socket.Listen(kListenBacklog)) {
                return "listen(...) failed";
            }
            return nullptr;
        };
        if (!bDualStack && !m_listenSocket.Create()) {
            pszFailure = "socket(...) failed";
        } else {
            pszFailure = listenOn(m_listenSocket, address);
        }
        if (pszFailure != nullptr) {
            error = m_listenSocket.GetError();
            m_listenSocket.Close();
        } else if (!bDualStack && m_listenSocket6.Create(bIpv6)) {
            // On the port IPv4 got, which port 0 leaves to the system.
            platform::CSocketAddress bound;
            m_listenSocket.GetLocalAddress(bound);
            if (!m_listenSocket6.SetDualStack(false) ||
                listenOn(m_listenSocket6, platform::CSocketAddress::AnyIpv6(bound.nPort)) !=
                    nullptr) {
                error = m_listenSocket6.GetError();
                pszFailure = "bind(...) failed";
                // The start fails as a whole: an IPv4 listener left open
                // would take clients that nobody serves.
                m_listenSocket6.Close();
                m_listenSocket.Close();
            }
        }
    }
    if (pszFailure != nullptr) {
        TRACE(error.GetSystemCode(), std::string(pszFailure) + ": " + error.GetText());
        m_nListenError = error.GetSystemCode();
        return false;
    }
    return true;
}

bool CFtpServer::AcceptClient(platform::CSocket& client, platform::CSocketAddress& peer) {
    if (!m_listenSocket6.IsOpen()) {
        return m_listenSocket.Accept(client, peer);
    }
    platform::CSocket* listeners[] = {&m_listenSocket, &m_listenSocket6};
    const int nReady = platform::CSocket::WaitAnyReadable(listeners, 2, -1);
    return nReady >= 0 && listeners[nReady]->Accept(client, peer);
}
