// A whole session with the server: the fuzzer's bytes are everything one
// client says on the command connection, followed by the end of its sending
// side. Each input is a session of the server's own (CFtpSession), run on
// this thread to its end over a connected pair of sockets, on a start
// directory of its own; the server's accept loop, which only hands each
// connection to a session, is left to the tests. A session that does not end
// is the fuzzer's time-out.
//
// The text "{DATA}" in the input stands for the PORT argument of a data peer
// that the target runs on loopback, "{EPRT}" for the same peer as EPRT's
// argument: it takes every data connection, sends a few bytes and reads
// what comes, so that RETR, STOR and LIST really move data. The replies are
// read as they come, as a client would: the port of each 227 or 229 reply
// (PASV, EPSV) gets one connection from the target's connectors, which then
// do the same. The time-outs are short, so a transfer that waits for what
// never comes ends soon.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "server/ftpserver/ftpsession.h"
#include "tests/server/inprocess_host.h"

namespace {

constexpr int kServerTimeoutMs = 300;
constexpr int kLoginLimitMs = 20000;
// Room for the whole of an input of the fuzzer's largest size, sent before
// the session starts.
constexpr int kReplyRoom = 64 * 1024 * 1024;

std::string g_strSandbox;
std::string g_strRoot;
// A connection that ends keeps its ports for a while (TIME_WAIT), and the
// system has fewer than 30,000 of them for the data connections to one
// address and port: at the fuzzer's pace one data peer would run out of
// them within seconds, so there are several, taken in turn.
constexpr int kDataPeers = 32;
std::vector<std::string> g_dataPorts;  // "127,0,0,1,h,l" of each peer
std::vector<int> g_dataPortNumbers;
std::string g_strDataPort;             // the peer of the current input
std::string g_strEprtArgument;         // the same as "|1|127.0.0.1|port|"
// The server's passive listeners take these ports.
constexpr uint16_t kFirstPassivePort = 40000;
constexpr int kPassivePorts = 4;

// The ports of the passive replies, waiting for a connector. Never
// destroyed: the connectors wait on them while the program exits.
constexpr int kPassiveConnectors = 8;
std::mutex& g_passiveMutex = *new std::mutex;
std::condition_variable& g_passiveWanted = *new std::condition_variable;
std::deque<uint16_t>& g_passivePorts = *new std::deque<uint16_t>;

void ConnectToPassivePort(uint16_t nPort) {
    {
        std::lock_guard<std::mutex> lock(g_passiveMutex);
        g_passivePorts.push_back(nPort);
    }
    g_passiveWanted.notify_one();
}

using CHost = CInProcessSessionHost;

CHost* g_pHost = nullptr;
CSessionSettings* g_pSettings = nullptr;

// A long queue: a session that makes one data connection after another
// must not find a peer's queue full (its connect would wait out the time-out)
// while the peer's thread waits for the processor.
int ListenOnLoopback(int& nPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        std::abort();
    }
    nPort = ntohs(address.sin_port);
    return fd;
}

// Ends a connection with a reset: an orderly end would keep its ports in
// TIME_WAIT for a minute, and at thousands of sessions a second the system
// runs out of them.
void CloseAbortively(int fd) {
    linger lingerOption{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    close(fd);
}

void WriteSysctl(const char* pszPath, const char* pszValue) {
    std::ofstream(pszPath) << pszValue;
}

// A network of the target's own, where the system allows it (root): only
// loopback, brought up, with every port for outgoing connections and ports
// in TIME_WAIT reused. Elsewhere the machine's network serves.
void EnterOwnNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &request);
    }
    if (fd >= 0) {
        close(fd);
    }
    WriteSysctl("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535");
    WriteSysctl("/proc/sys/net/ipv4/tcp_tw_reuse", "1");
}

void SetTimeouts(int fd, int nMs) {
    timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// What the far end of a data connection does: sends a few bytes for an
// upload, reads whatever comes, and ends the connection with a reset.
void ServeDataConnection(int fd) {
    static const std::string strUpload(1000, 'u');
    SetTimeouts(fd, 2000);
    (void)send(fd, strUpload.data(), strUpload.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0 || (n < 0 && errno == EINTR)) {
    }
    CloseAbortively(fd);
}

void RunDataPeer(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ServeDataConnection(fd);
        }
    }
}

// Makes one connection to each port that a passive reply names.
void RunPassiveConnector() {
    for (;;) {
        uint16_t nPort = 0;
        {
            std::unique_lock<std::mutex> lock(g_passiveMutex);
            g_passiveWanted.wait(lock, [] { return !g_passivePorts.empty(); });
            nPort = g_passivePorts.front();
            g_passivePorts.pop_front();
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(nPort);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SetTimeouts(fd, 200);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            continue;
        }
        ServeDataConnection(fd);
    }
}

// The port that a reply line of PASV ("227 ... (h1,h2,h3,h4,p1,p2)") or of
// EPSV ("229 ... (|||port|)") names, or 0.
uint16_t PassivePortOfReply(const std::string& strLine) {
    unsigned n[6] = {};
    size_t nAt = strLine.find('(');
    if (nAt == std::string::npos) {
        return 0;
    }
    if (strLine.compare(0, 4, "227 ") == 0 &&
        std::sscanf(strLine.c_str() + nAt, "(%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4],
                    &n[5]) == 6) {
        return static_cast<uint16_t>(n[4] * 256 + n[5]);
    }
    if (strLine.compare(0, 4, "229 ") == 0 && std::sscanf(strLine.c_str() + nAt, "(|||%u|)", &n[0]) == 1) {
        return static_cast<uint16_t>(n[0]);
    }
    return 0;
}

// Reads the session's replies until it ends the connection, and has a
// connector answer each passive reply.
void ReadReplies(platform::CSocket* pClient) {
    std::string strPending;
    char buffer[65536];
    int64_t nRead;
    while ((nRead = pClient->Receive(buffer, sizeof(buffer))) > 0) {
        strPending.append(buffer, static_cast<size_t>(nRead));
        size_t nEnd;
        while ((nEnd = strPending.find('\n')) != std::string::npos) {
            const uint16_t nPort = PassivePortOfReply(strPending.substr(0, nEnd));
            if (nPort != 0) {
                ConnectToPassivePort(nPort);
            }
            strPending.erase(0, nEnd + 1);
        }
    }
}

// The tree the server serves, as at the start; put back every so often, as
// uploads and deletions change it.
void FillRoot() {
    std::error_code error;
    std::filesystem::remove_all(g_strRoot, error);
    std::filesystem::create_directories(g_strRoot + "/sub", error);
    std::ofstream(g_strRoot + "/a.txt") << "first file\r\n";
    std::ofstream(g_strRoot + "/b c.dat") << std::string(70000, 'b');
    std::ofstream(g_strRoot + "/sub/d.txt") << "below";
    std::ofstream(g_strRoot + "/.hidden") << "hidden";
    std::filesystem::create_symlink("/etc/passwd", g_strRoot + "/out", error);
}

void StartSessions() {
    EnterOwnNetwork();
    char szTemplate[] = "/dev/shm/tandrel-fuzz-session-XXXXXX";
    const char* pszDir = mkdtemp(szTemplate);
    if (pszDir == nullptr) {
        std::abort();
    }
    g_strSandbox = pszDir;
    g_strRoot = g_strSandbox + "/root";
    FillRoot();
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(g_strSandbox, error);
    });
    for (int i = 0; i < kDataPeers; ++i) {
        int nDataPort = 0;
        int dataListener = ListenOnLoopback(nDataPort);
        g_dataPorts.push_back("127,0,0,1," + std::to_string(nDataPort / 256) + "," +
                              std::to_string(nDataPort % 256));
        g_dataPortNumbers.push_back(nDataPort);
        std::thread(RunDataPeer, dataListener).detach();
    }

    for (int i = 0; i < kPassiveConnectors; ++i) {
        std::thread(RunPassiveConnector).detach();
    }
    g_pSettings = new CSessionSettings();
    g_pSettings->strWelcome = "fuzz";
    g_pSettings->strSystem = "<System>";
    g_pSettings->strHelp = "<Help>";
    g_pSettings->strStartDir = g_strRoot;
    if (!platform::GetRealPath(g_strRoot, g_pSettings->strRealStartDir)) {
        std::abort();
    }
    g_pSettings->users = std::vector<CFileSyncServerUser>{{"op", "pw"}, {"", ""}};
    g_pSettings->nTimeoutMs = kServerTimeoutMs;
    g_pSettings->nLoginTimeoutMs = kLoginLimitMs;
    g_pSettings->nLoginFailurePauseMs = 0;
    g_pSettings->passive.nFirstPort = kFirstPassivePort;
    g_pSettings->passive.nLastPort = kFirstPassivePort + kPassivePorts - 1;
    g_pHost = new CHost();
}

void ReplaceAll(std::string& strInput, const std::string& strToken, const std::string& strText) {
    for (size_t nAt = strInput.find(strToken); nAt != std::string::npos;
         nAt = strInput.find(strToken, nAt + strText.size())) {
        strInput.replace(nAt, strToken.size(), strText);
    }
}

std::string WithDataPort(const uint8_t* pData, size_t nSize) {
    std::string strInput(reinterpret_cast<const char*>(pData), nSize);
    ReplaceAll(strInput, "{DATA}", g_strDataPort);
    ReplaceAll(strInput, "{EPRT}", g_strEprtArgument);
    return strInput;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static unsigned s_nRuns = 0;
    if (g_pHost == nullptr) {
        StartSessions();
    }
    if (++s_nRuns % 512 == 0) {
        FillRoot();
    }
    g_strDataPort = g_dataPorts[s_nRuns % kDataPeers];
    g_strEprtArgument =
        "|1|127.0.0.1|" + std::to_string(g_dataPortNumbers[s_nRuns % kDataPeers]) + "|";
    const std::string strInput = WithDataPort(pData, nSize);

    platform::CSocket client;
    platform::CSocket control;
    if (!platform::CSocket::CreatePair(client, control, kReplyRoom) ||
        !client.SendAll(strInput.data(), strInput.size())) {
        std::fprintf(stderr, "no pair of sockets for the session\n");
        std::abort();
    }
    // The end of what the client says.
    client.ShutdownSending();
    // As a client on loopback would reach a server there.
    platform::CSocketAddress peer;
    peer.nAddress = INADDR_LOOPBACK;
    peer.nPort = 50000;
    platform::CSocketAddress local = peer;
    local.nPort = 21;
    std::thread replies(ReadReplies, &client);
    {
        CFtpSession session(*g_pSettings, *g_pHost, std::move(control), peer, &local);
        session.Run();
    }
    replies.join();
    return 0;
}
