#include "tests/faults/link_relay.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using CClock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;
// How often every wait looks whether the link has been cut.
constexpr int kSliceMs = 10;
// A connection to the server over loopback comes at once or not at all.
constexpr int kConnectMs = 5000;
// Longer than any transfer of the tests waits for its data connection.
constexpr auto kDataWaitLimit = std::chrono::seconds(60);
// A thread that has not noticed a cut by then waits in a send whose peer
// does not read; it is woken by a shutdown of its sockets.
constexpr auto kWakeAfter = std::chrono::milliseconds(200);
constexpr auto kCutLimit = std::chrono::seconds(10);
constexpr size_t kBufferBytes = 64 * 1024;

// The digits of a port in strText from nAt on, and where they end; false
// when there are none or they make no port.
bool ParsePort(const std::string& strText, size_t nAt, int& nPort, size_t& nEnd) {
    nPort = 0;
    nEnd = nAt;
    while (nEnd < strText.size() && strText[nEnd] >= '0' && strText[nEnd] <= '9' &&
           nPort <= 65535) {
        nPort = nPort * 10 + (strText[nEnd] - '0');
        ++nEnd;
    }
    return nEnd > nAt && nPort > 0 && nPort <= 65535;
}

// The port of "h1,h2,h3,h4,p1,p2" from nAt on, six bytes of which the last is
// followed by cEnd; where p1 begins (nPortAt) and where cEnd is (nEnd). 0
// when there are not six bytes there.
int ParseHostPort(const std::string& strText, size_t nAt, char cEnd, size_t& nPortAt,
                  size_t& nEnd) {
    int numbers[6] = {};
    for (int n = 0; n < 6; ++n) {
        size_t i = nAt;
        while (i < strText.size() && strText[i] >= '0' && strText[i] <= '9' && numbers[n] <= 255) {
            numbers[n] = numbers[n] * 10 + (strText[i] - '0');
            ++i;
        }
        if (i == nAt || numbers[n] > 255 || i >= strText.size() ||
            strText[i] != (n < 5 ? ',' : cEnd)) {
            return 0;
        }
        if (n == 4) {
            nPortAt = nAt;
        }
        nEnd = i;
        nAt = i + 1;
    }
    return numbers[4] * 256 + numbers[5];
}

}  // namespace

CLinkRelay::~CLinkRelay() {
    Cut();
    if (m_listenThread.joinable()) {
        m_listenThread.join();
    }
    std::list<std::unique_ptr<CLink>> links;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        links.swap(m_links);
    }
    for (const std::unique_ptr<CLink>& pLink : links) {
        if (pLink->thread.joinable()) {
            pLink->thread.join();
        }
    }
}

bool CLinkRelay::Start(int nServerPort) {
    platform::CSocketAddress address{kLoopback, 0};
    if (!m_listener.Create() || !m_listener.Bind(address) || !m_listener.Listen(16) ||
        !m_listener.GetLocalAddress(address)) {
        return false;
    }
    m_nPort = address.nPort;
    m_nServerPort = nServerPort;
    m_bListening = true;
    m_listenThread = std::thread(&CLinkRelay::Listen, this);
    return true;
}

std::string CLinkRelay::GetError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strError;
}

void CLinkRelay::SetError(const std::string& strError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_strError.empty()) {
        m_strError = strError;
    }
}

void CLinkRelay::Cut() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bCut = true;
    }
    const CClock::time_point start = CClock::now();
    for (;;) {
        const bool bWake = CClock::now() - start >= kWakeAfter;
        bool bAllDone = !m_bListening;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const std::unique_ptr<CLink>& pLink : m_links) {
                std::lock_guard<std::mutex> linkLock(pLink->mutex);
                if (pLink->bDone) {
                    continue;
                }
                bAllDone = false;
                if (bWake) {
                    // Behind the bytes that wait in a full send buffer, the
                    // end this queues never reaches the peer: the reset that
                    // the woken thread sends at once discards both.
                    pLink->client.Shutdown();
                    pLink->server.Shutdown();
                }
            }
        }
        if (bAllDone) {
            break;
        }
        if (CClock::now() - start >= kCutLimit) {
            SetError("a relayed connection did not end on the cut");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    ReapLinks();
}

void CLinkRelay::Listen() {
    while (!m_bCut) {
        const int nReady = m_listener.WaitReadable(kSliceMs);
        if (nReady < 0) {
            SetError("the relay's listener failed");
            break;
        }
        platform::CSocket accepted;
        platform::CSocketAddress peer;
        if (nReady == 0 || !m_listener.Accept(accepted, peer)) {
            continue;
        }
        auto pLink = std::make_unique<CLink>();
        pLink->bCommand = true;
        pLink->nConnectPort = m_nServerPort;
        pLink->client = std::move(accepted);
        AddLink(std::move(pLink));
    }
    // Connections that wait in the backlog are reset with it.
    m_listener.Abort();
    m_bListening = false;
}

bool CLinkRelay::AddLink(std::unique_ptr<CLink> pLink) {
    ReapLinks();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bCut) {
        // Taken a moment too late: reset, as a cut link would.
        pLink->client.Abort();
        pLink->listener.Abort();
        return false;
    }
    CLink& link = *pLink;
    m_links.push_back(std::move(pLink));
    link.thread = std::thread(&CLinkRelay::RunLink, this, std::ref(link));
    return true;
}

void CLinkRelay::ReapLinks() {
    std::list<std::unique_ptr<CLink>> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_links.begin(); it != m_links.end();) {
            bool bDone = false;
            {
                std::lock_guard<std::mutex> linkLock((*it)->mutex);
                bDone = (*it)->bDone;
            }
            if (bDone) {
                ended.push_back(std::move(*it));
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::unique_ptr<CLink>& pLink : ended) {
        pLink->thread.join();
    }
}

int CLinkRelay::AddDataLink(int nConnectPort, bool bActive) {
    auto pLink = std::make_unique<CLink>();
    pLink->nConnectPort = nConnectPort;
    pLink->bActive = bActive;
    platform::CSocketAddress address{kLoopback, 0};
    if (!pLink->listener.Create() || !pLink->listener.Bind(address) || !pLink->listener.Listen(1) ||
        !pLink->listener.GetLocalAddress(address)) {
        SetError("the relay cannot listen for a data connection");
        return 0;
    }
    return AddLink(std::move(pLink)) ? address.nPort : 0;
}

void CLinkRelay::RunLink(CLink& link) {
    bool bOrderly = false;
    bool bConnected = false;
    if (!link.bCommand) {
        // The client's connection to the port named in the reply, or none.
        platform::CSocket accepted;
        platform::CSocketAddress peer;
        bool bAccepted = false;
        const CClock::time_point deadline = CClock::now() + kDataWaitLimit;
        while (!m_bCut && CClock::now() < deadline) {
            const int nReady = link.listener.WaitReadable(kSliceMs);
            if (nReady != 0) {
                bAccepted = nReady > 0 && link.listener.Accept(accepted, peer);
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(link.mutex);
            link.listener.Abort();
            (link.bActive ? link.server : link.client) = std::move(accepted);
        }
        bConnected = bAccepted;
        if (!bAccepted && m_bCut && !link.bActive) {
            // The client's connection was on its way when the link went
            // down: it reaches the server as a reset. Without it a server
            // that waits for the connection (and does not read its command
            // connection meanwhile) would learn of the cut only at the end
            // of its time-out.
            platform::CSocket late;
            if (late.Create() &&
                late.Connect({kLoopback, static_cast<uint16_t>(link.nConnectPort)}, kConnectMs)) {
                late.Abort();
            }
        }
    } else {
        bConnected = true;
    }
    if (bConnected && !m_bCut) {
        platform::CSocket& far = link.bActive ? link.client : link.server;
        {
            std::lock_guard<std::mutex> lock(link.mutex);
            bConnected = far.Create();
        }
        bConnected = bConnected &&
                     far.Connect({kLoopback, static_cast<uint16_t>(link.nConnectPort)}, kConnectMs);
        if (!bConnected && !m_bCut) {
            SetError("the relay cannot reach port " + std::to_string(link.nConnectPort));
        }
    }
    if (bConnected && !m_bCut) {
        // A link passes each write on as it comes; held back for the peer's
        // acknowledgement (Nagle), a reply that follows another would wait
        // for a delayed acknowledgement, some 40 ms, that the peers never
        // wait for between themselves.
        link.client.SetNoDelay();
        link.server.SetNoDelay();
        ++(link.bCommand ? m_nCommandConnections : m_nDataConnections);
        bOrderly = Pass(link);
    }
    std::lock_guard<std::mutex> lock(link.mutex);
    if (bOrderly) {
        link.client.Close();
        link.server.Close();
    } else {
        link.client.Abort();
        link.server.Abort();
    }
    link.bDone = true;
}

bool CLinkRelay::Pass(CLink& link) {
    std::vector<char> buffer(kBufferBytes);
    bool bClientSends = true;
    bool bServerSends = true;
    bool bServerFirst = false;
    while (bClientSends || bServerSends) {
        if (m_bCut) {
            return false;
        }
        // Each side is looked at first in turn, so that neither way starves.
        bServerFirst = !bServerFirst;
        platform::CSocket* ppWaiting[2];
        size_t nWaiting = 0;
        if (bServerFirst && bServerSends) {
            ppWaiting[nWaiting++] = &link.server;
        }
        if (bClientSends) {
            ppWaiting[nWaiting++] = &link.client;
        }
        if (!bServerFirst && bServerSends) {
            ppWaiting[nWaiting++] = &link.server;
        }
        const int nReady = platform::CSocket::WaitAnyReadable(ppWaiting, nWaiting, kSliceMs);
        if (nReady == -1) {
            continue;
        }
        if (nReady < 0) {
            return false;
        }
        platform::CSocket& from = *ppWaiting[nReady];
        const bool bFromServer = &from == &link.server;
        platform::CSocket& to = bFromServer ? link.client : link.server;
        const int64_t nReceived = from.Receive(buffer.data(), buffer.size());
        // Nothing passes after a cut, not even an end; a reset passes as a
        // reset.
        if (m_bCut || nReceived < 0) {
            return false;
        }
        std::string& strPending = bFromServer ? link.strReplyLine : link.strCommandLine;
        if (nReceived == 0) {
            if (link.bCommand && !strPending.empty() &&
                !to.SendAll(strPending.data(), strPending.size())) {
                return false;
            }
            to.ShutdownSending();
            (bFromServer ? bServerSends : bClientSends) = false;
            continue;
        }
        if (link.bCommand) {
            const std::string strLines =
                TakeLines(strPending, bFromServer, buffer.data(), static_cast<size_t>(nReceived));
            if (!strLines.empty() && !to.SendAll(strLines.data(), strLines.size())) {
                return false;
            }
        } else if (!to.SendAll(buffer.data(), static_cast<size_t>(nReceived))) {
            return false;
        }
    }
    return true;
}

std::string CLinkRelay::TakeLines(std::string& strPending, bool bFromServer, const char* pBytes,
                                  size_t nCount) {
    // A line may come in pieces; a port is rewritten only once its line is
    // whole.
    strPending.append(pBytes, nCount);
    std::string strOut;
    size_t nStart = 0;
    size_t nEnd;
    while ((nEnd = strPending.find('\n', nStart)) != std::string::npos) {
        const std::string strLine = strPending.substr(nStart, nEnd + 1 - nStart);
        strOut += bFromServer ? RewritePassiveReply(strLine) : RewriteActiveCommand(strLine);
        nStart = nEnd + 1;
    }
    strPending.erase(0, nStart);
    return strOut;
}

std::string CLinkRelay::RewritePassiveReply(const std::string& strLine) {
    if (strLine.rfind("229 ", 0) == 0) {
        // "(|||P|)"
        const size_t nOpen = strLine.find("(|||");
        int nPort = 0;
        size_t nEnd = 0;
        if (nOpen == std::string::npos || !ParsePort(strLine, nOpen + 4, nPort, nEnd) ||
            strLine.compare(nEnd, 2, "|)") != 0) {
            SetError("a 229 reply without a port: " + strLine);
            return strLine;
        }
        const int nOwnPort = AddDataLink(nPort, false);
        if (nOwnPort == 0) {
            return strLine;
        }
        return strLine.substr(0, nOpen + 4) + std::to_string(nOwnPort) + strLine.substr(nEnd);
    }
    if (strLine.rfind("227 ", 0) == 0) {
        // "(h1,h2,h3,h4,p1,p2)"
        const size_t nOpen = strLine.find('(');
        size_t nPortAt = 0;
        size_t nEnd = 0;
        const int nPort =
            nOpen == std::string::npos ? 0 : ParseHostPort(strLine, nOpen + 1, ')', nPortAt, nEnd);
        if (nPort == 0) {
            SetError("a 227 reply without a port: " + strLine);
            return strLine;
        }
        const int nOwnPort = AddDataLink(nPort, false);
        if (nOwnPort == 0) {
            return strLine;
        }
        return strLine.substr(0, nPortAt) + std::to_string(nOwnPort / 256) + "," +
               std::to_string(nOwnPort % 256) + strLine.substr(nEnd);
    }
    return strLine;
}

std::string CLinkRelay::RewriteActiveCommand(const std::string& strLine) {
    if (strLine.rfind("PORT ", 0) == 0) {
        size_t nPortAt = 0;
        size_t nEnd = 0;
        const int nPort = ParseHostPort(strLine, 5, '\r', nPortAt, nEnd);
        if (nPort == 0) {
            SetError("a PORT command without a port: " + strLine);
            return strLine;
        }
        const int nOwnPort = AddDataLink(nPort, true);
        if (nOwnPort == 0) {
            return strLine;
        }
        return strLine.substr(0, nPortAt) + std::to_string(nOwnPort / 256) + "," +
               std::to_string(nOwnPort % 256) + strLine.substr(nEnd);
    }
    if (strLine.rfind("EPRT ", 0) == 0) {
        // "|1|127.0.0.1|P|": the port between the last two delimiters.
        const size_t nLast = strLine.rfind('|');
        const size_t nBefore = nLast == std::string::npos || nLast == 0
                                   ? std::string::npos
                                   : strLine.rfind('|', nLast - 1);
        int nPort = 0;
        size_t nEnd = 0;
        if (nBefore == std::string::npos || !ParsePort(strLine, nBefore + 1, nPort, nEnd) ||
            nEnd != nLast) {
            SetError("an EPRT command without a port: " + strLine);
            return strLine;
        }
        const int nOwnPort = AddDataLink(nPort, true);
        if (nOwnPort == 0) {
            return strLine;
        }
        return strLine.substr(0, nBefore + 1) + std::to_string(nOwnPort) + strLine.substr(nLast);
    }
    return strLine;
}
