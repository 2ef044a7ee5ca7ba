// linkemu: a wide-area link between two network namespaces, for benchmarks
// on a kernel without netem.
//
//   linkemu --ns-a NS1 --ns-b NS2 [--addr-a 10.77.0.1] [--addr-b 10.77.0.2]
//           [--prefix 24] [--rtt-ms 40] [--rate-mbit 100] [--queue-kib N]
//           [--loss 0.0] [--seed N] [--dev NAME]
//
// It opens one TUN device inside each namespace (named by `ip netns add`,
// so found in /run/netns), gives each its address and brings it and the
// namespace's loopback up, and then relays every IP packet between the two.
// Each direction is one bottleneck: a packet waits in a bounded FIFO, holds
// the link for its size over the rate, and arrives half the round trip after
// it has been sent out whole. A packet that finds the FIFO full is dropped,
// as is a random share of them with --loss. The queue defaults to one
// bandwidth-delay product, which is what lets one TCP flow fill the link.
//
// It prints "linkemu: up" on standard output once both devices carry their
// addresses, runs until SIGINT or SIGTERM, and then prints what it counted
// and closes the devices (the kernel removes them with the last descriptor).

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxPacket = 65536;
// Packets read from one device before the other side and the timer get
// their turn, so that a flood one way cannot delay the other.
constexpr int kReadBurst = 64;

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct CSettings {
    std::string m_strNsA;
    std::string m_strNsB;
    std::string m_strAddrA = "10.77.0.1";
    std::string m_strAddrB = "10.77.0.2";
    std::string m_strDev = "wan0";
    int m_nPrefix = 24;
    double m_dRttMs = 40.0;
    double m_dRateMbit = 100.0;  // 0: no limit
    double m_dQueueKib = -1.0;   // below 0: one bandwidth-delay product
    double m_dLoss = 0.0;
    uint64_t m_nSeed = 1;
};

struct CPacket {
    int64_t m_nDueNs = 0;
    std::vector<uint8_t> m_data;
};

// One direction of the link.
class CDirection {
public:
    CDirection(const char* pszName, int nFromFd, int nToFd, const CSettings& settings,
               size_t nQueueBytes)
        : m_pszName(pszName),
          m_nFromFd(nFromFd),
          m_nToFd(nToFd),
          m_nDelayNs(static_cast<int64_t>(std::llround(settings.m_dRttMs * 1e6 / 2))),
          m_dNsPerByte(settings.m_dRateMbit > 0 ? 8e3 / settings.m_dRateMbit : 0.0),
          m_nQueueBytes(nQueueBytes),
          m_dLoss(settings.m_dLoss)
    {
    }

    // Reads what the kernel has queued on the device, up to a burst. Returns
    // false when the device failed.
    bool ReadBurst(std::mt19937_64& random)
    {
        uint8_t buffer[kMaxPacket];
        for (int i = 0; i < kReadBurst; ++i) {
            const ssize_t nRead = read(m_nFromFd, buffer, sizeof buffer);
            if (nRead < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    return true;
                }
                std::fprintf(stderr, "linkemu: read from %s side: %s\n", m_pszName,
                             std::strerror(errno));
                return false;
            }
            if (nRead == 0) {
                return true;
            }
            Offer(buffer, static_cast<size_t>(nRead), NowNs(), random);
        }
        return true;
    }

    // Writes every packet that is due. Returns false when the device failed.
    bool Deliver(int64_t nNowNs)
    {
        while (!m_queue.empty() && m_queue.front().m_nDueNs <= nNowNs) {
            const CPacket& packet = m_queue.front();
            // A TUN device takes a whole packet or none; one the receiving
            // kernel cannot take (its backlog full) is lost, as on a wire.
            if (write(m_nToFd, packet.m_data.data(), packet.m_data.size()) < 0 &&
                errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
                std::fprintf(stderr, "linkemu: write to the %s side's peer: %s\n", m_pszName,
                             std::strerror(errno));
                return false;
            }
            ++m_nSent;
            m_nSentBytes += packet.m_data.size();
            m_queue.pop_front();
        }
        return true;
    }

    // The time the next packet is due, or -1 when none waits.
    int64_t NextDueNs() const { return m_queue.empty() ? -1 : m_queue.front().m_nDueNs; }

    void PrintCounts() const
    {
        std::fprintf(stderr,
                     "linkemu: from %s: %llu packets (%llu bytes) delivered, %llu dropped by the "
                     "full queue, %llu lost at random, peak queue %zu bytes\n",
                     m_pszName, static_cast<unsigned long long>(m_nSent),
                     static_cast<unsigned long long>(m_nSentBytes),
                     static_cast<unsigned long long>(m_nDroppedFull),
                     static_cast<unsigned long long>(m_nDroppedLoss), m_nPeakQueueBytes);
    }

private:
    void Offer(const uint8_t* pData, size_t nSize, int64_t nNowNs, std::mt19937_64& random)
    {
        // What still waits for the link, in bytes: the time the link stays
        // busy at the rate. Without a rate nothing ever waits.
        const int64_t nBusyNs = std::max<int64_t>(0, m_nLinkFreeNs - nNowNs);
        const size_t nBacklog =
            m_dNsPerByte > 0 ? static_cast<size_t>(static_cast<double>(nBusyNs) / m_dNsPerByte) : 0;
        if (nBacklog + nSize > m_nQueueBytes && nBacklog > 0) {
            ++m_nDroppedFull;
            return;
        }
        if (m_dLoss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(random) < m_dLoss) {
            ++m_nDroppedLoss;
            return;
        }
        m_nPeakQueueBytes = std::max(m_nPeakQueueBytes, nBacklog + nSize);
        const int64_t nStartNs = std::max(nNowNs, m_nLinkFreeNs);
        const int64_t nSentNs =
            nStartNs + static_cast<int64_t>(std::llround(static_cast<double>(nSize) * m_dNsPerByte));
        m_nLinkFreeNs = nSentNs;
        // Every packet takes the same delay after the same FIFO, so the
        // queue stays ordered by due time.
        m_queue.push_back(CPacket{nSentNs + m_nDelayNs, std::vector<uint8_t>(pData, pData + nSize)});
    }

    const char* m_pszName;
    int m_nFromFd;
    int m_nToFd;
    int64_t m_nDelayNs;
    double m_dNsPerByte;
    size_t m_nQueueBytes;
    double m_dLoss;
    int64_t m_nLinkFreeNs = 0;
    std::deque<CPacket> m_queue;
    size_t m_nPeakQueueBytes = 0;
    uint64_t m_nSent = 0;
    uint64_t m_nSentBytes = 0;
    uint64_t m_nDroppedFull = 0;
    uint64_t m_nDroppedLoss = 0;
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: linkemu --ns-a NS --ns-b NS [--addr-a A] [--addr-b B] [--prefix 24]\n"
                 "               [--rtt-ms MS] [--rate-mbit MBIT] [--queue-kib KIB] [--loss P]\n"
                 "               [--seed N] [--dev NAME]\n");
    std::exit(2);
}

double ParseNumber(const char* pszOption, const char* pszValue, double dMin, double dMax)
{
    char* pEnd = nullptr;
    errno = 0;
    const double dValue = std::strtod(pszValue, &pEnd);
    if (errno != 0 || pEnd == pszValue || *pEnd != '\0' || !(dValue >= dMin && dValue <= dMax)) {
        std::fprintf(stderr, "linkemu: %s %s: not a number from %g to %g\n", pszOption, pszValue,
                     dMin, dMax);
        std::exit(2);
    }
    return dValue;
}

CSettings ParseArguments(int argc, char** argv)
{
    CSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string strOption = argv[i];
        if (i + 1 >= argc) {
            Usage();
        }
        const char* pszValue = argv[++i];
        if (strOption == "--ns-a") {
            settings.m_strNsA = pszValue;
        } else if (strOption == "--ns-b") {
            settings.m_strNsB = pszValue;
        } else if (strOption == "--addr-a") {
            settings.m_strAddrA = pszValue;
        } else if (strOption == "--addr-b") {
            settings.m_strAddrB = pszValue;
        } else if (strOption == "--dev") {
            settings.m_strDev = pszValue;
        } else if (strOption == "--prefix") {
            settings.m_nPrefix = static_cast<int>(ParseNumber("--prefix", pszValue, 1, 30));
        } else if (strOption == "--rtt-ms") {
            settings.m_dRttMs = ParseNumber("--rtt-ms", pszValue, 0, 60000);
        } else if (strOption == "--rate-mbit") {
            settings.m_dRateMbit = ParseNumber("--rate-mbit", pszValue, 0, 100000);
        } else if (strOption == "--queue-kib") {
            settings.m_dQueueKib = ParseNumber("--queue-kib", pszValue, 2, 16 * 1024 * 1024);
        } else if (strOption == "--loss") {
            settings.m_dLoss = ParseNumber("--loss", pszValue, 0, 1);
        } else if (strOption == "--seed") {
            settings.m_nSeed = static_cast<uint64_t>(ParseNumber("--seed", pszValue, 0, 1e15));
        } else {
            Usage();
        }
    }
    if (settings.m_strNsA.empty() || settings.m_strNsB.empty() ||
        settings.m_strDev.size() >= IFNAMSIZ) {
        Usage();
    }
    return settings;
}

bool SetInetAddress(sockaddr& target, const std::string& strAddress)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, strAddress.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    std::memcpy(&target, &address, sizeof address);
    return true;
}

bool BringUp(int nSocket, const char* pszDevice)
{
    ifreq request{};
    std::strncpy(request.ifr_name, pszDevice, IFNAMSIZ - 1);
    if (ioctl(nSocket, SIOCGIFFLAGS, &request) < 0) {
        return false;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return ioctl(nSocket, SIOCSIFFLAGS, &request) == 0;
}

// Opens the TUN device inside the namespace NAME and configures it there. A
// device and a socket belong to the namespace their creator was in at the
// time, so this enters the namespace for the while and returns to ours; the
// device's descriptor stays ours wherever the device lives.
int OpenDeviceIn(const std::string& strNamespace, const CSettings& settings,
                 const std::string& strAddress, int nHomeFd)
{
    const std::string strPath = "/run/netns/" + strNamespace;
    const int nNsFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nNsFd < 0) {
        std::fprintf(stderr, "linkemu: %s: %s\n", strPath.c_str(), std::strerror(errno));
        return -1;
    }
    if (setns(nNsFd, CLONE_NEWNET) < 0) {
        std::fprintf(stderr, "linkemu: enter %s: %s\n", strNamespace.c_str(), std::strerror(errno));
        close(nNsFd);
        return -1;
    }
    close(nNsFd);

    int nDeviceFd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const char* pszStep = "/dev/net/tun";
    int nSocket = -1;
    if (nDeviceFd >= 0) {
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, settings.m_strDev.c_str(), IFNAMSIZ - 1);
        pszStep = "TUNSETIFF";
        if (ioctl(nDeviceFd, TUNSETIFF, &request) == 0) {
            pszStep = "socket";
            nSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
    }
    bool bDone = false;
    if (nSocket >= 0) {
        ifreq request{};
        std::strncpy(request.ifr_name, settings.m_strDev.c_str(), IFNAMSIZ - 1);
        const uint32_t nMask = settings.m_nPrefix == 0 ? 0 : ~0u << (32 - settings.m_nPrefix);
        in_addr mask{};
        mask.s_addr = htonl(nMask);
        pszStep = "address";
        if (SetInetAddress(request.ifr_addr, strAddress) &&
            ioctl(nSocket, SIOCSIFADDR, &request) == 0) {
            pszStep = "netmask";
            if (SetInetAddress(request.ifr_netmask, inet_ntoa(mask)) &&
                ioctl(nSocket, SIOCSIFNETMASK, &request) == 0) {
                pszStep = "up";
                // The namespace's own loopback too: servers there listen
                // on every address, and a fresh namespace has it down.
                bDone = BringUp(nSocket, settings.m_strDev.c_str()) && BringUp(nSocket, "lo");
            }
        }
        close(nSocket);
    }
    if (!bDone) {
        std::fprintf(stderr, "linkemu: device %s in %s (%s): %s\n", settings.m_strDev.c_str(),
                     strNamespace.c_str(), pszStep, std::strerror(errno));
        if (nDeviceFd >= 0) {
            close(nDeviceFd);
        }
        nDeviceFd = -1;
    }
    if (setns(nHomeFd, CLONE_NEWNET) < 0) {
        std::fprintf(stderr, "linkemu: return to our namespace: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return nDeviceFd;
}

void ArmTimer(int nTimerFd, int64_t nDueNs)
{
    itimerspec timer{};
    if (nDueNs >= 0) {
        // Zero would disarm the timer; a due time in the past fires at once.
        const int64_t nAt = std::max<int64_t>(nDueNs, 1);
        timer.it_value.tv_sec = nAt / 1000000000;
        timer.it_value.tv_nsec = nAt % 1000000000;
    }
    timerfd_settime(nTimerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    const CSettings settings = ParseArguments(argc, argv);

    // The packets' timing is the whole point: wake-ups should come when the
    // timer says, not up to the default 50 µs later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int nSignalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int nTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const int nHomeFd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (nSignalFd < 0 || nTimerFd < 0 || nHomeFd < 0) {
        std::perror("linkemu: setup");
        return 1;
    }

    const int nFdA = OpenDeviceIn(settings.m_strNsA, settings, settings.m_strAddrA, nHomeFd);
    const int nFdB = nFdA < 0 ? -1 : OpenDeviceIn(settings.m_strNsB, settings, settings.m_strAddrB, nHomeFd);
    if (nFdA < 0 || nFdB < 0) {
        return 1;
    }

    // One bandwidth-delay product, with room for a few full packets so that
    // a short round trip still queues a burst.
    const double dBdpBytes = settings.m_dRateMbit * 1e6 / 8 * settings.m_dRttMs / 1e3;
    const size_t nQueueBytes = settings.m_dQueueKib >= 0
                                   ? static_cast<size_t>(settings.m_dQueueKib * 1024)
                                   : static_cast<size_t>(std::max(dBdpBytes, 64.0 * 1024));
    std::mt19937_64 random(settings.m_nSeed);
    CDirection fromA("A", nFdA, nFdB, settings, nQueueBytes);
    CDirection fromB("B", nFdB, nFdA, settings, nQueueBytes);

    std::printf("linkemu: up: %s %s/%d <-> %s %s/%d, rtt %g ms, rate %g Mbit/s, queue %zu bytes, "
                "loss %g\n",
                settings.m_strNsA.c_str(), settings.m_strAddrA.c_str(), settings.m_nPrefix,
                settings.m_strNsB.c_str(), settings.m_strAddrB.c_str(), settings.m_nPrefix,
                settings.m_dRttMs, settings.m_dRateMbit, nQueueBytes, settings.m_dLoss);
    std::fflush(stdout);

    int nStatus = 0;
    pollfd fds[4] = {{nFdA, POLLIN, 0}, {nFdB, POLLIN, 0}, {nTimerFd, POLLIN, 0}, {nSignalFd, POLLIN, 0}};
    for (;;) {
        int64_t nDue = fromA.NextDueNs();
        const int64_t nDueB = fromB.NextDueNs();
        if (nDue < 0 || (nDueB >= 0 && nDueB < nDue)) {
            nDue = nDueB;
        }
        ArmTimer(nTimerFd, nDue);
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("linkemu: poll");
            nStatus = 1;
            break;
        }
        if (fds[3].revents != 0) {
            break;
        }
        if (fds[2].revents != 0) {
            uint64_t nExpired = 0;
            [[maybe_unused]] const ssize_t nRead = read(nTimerFd, &nExpired, sizeof nExpired);
        }
        if (((fds[0].revents & POLLIN) && !fromA.ReadBurst(random)) ||
            ((fds[1].revents & POLLIN) && !fromB.ReadBurst(random)) ||
            ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL))) {
            nStatus = 1;
            break;
        }
        const int64_t nNow = NowNs();
        if (!fromA.Deliver(nNow) || !fromB.Deliver(nNow)) {
            nStatus = 1;
            break;
        }
    }
    fromA.PrintCounts();
    fromB.PrintCounts();
    close(nFdA);
    close(nFdB);
    return nStatus;
}
