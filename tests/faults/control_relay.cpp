/*
 * Relays one loopback client to the server on a thread of its own, and runs the test's action
 * between the server's answer to a chosen command and that answer reaching the client. Start takes
 * a free port and starts Run, which accepts one client, connects to the server and then serves
 * both sides in turn. Pass watches the client's whole lines for the command and calls onHeld at
 * most once, before it forwards the server bytes that answer it. The destructor's stop flag ends
 * Run within about kPollMs.
 */
#include "tests/faults/control_relay.h"

namespace {
constexpr uint32_t kLoopback = 0x7F000001;
// How often the relay looks whether it is to end.
constexpr int kPollMs = 20;
}  // namespace

CControlRelay::~CControlRelay() {
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CControlRelay::Start(int nServerPort, const std::string& strCommand,
                          std::function<void()> onHeld, const std::string& strAnswerText) {
    m_strAnswerText = strAnswerText;
    // Port 0 lets the system pick a free port, which GetLocalAddress reads back into address.
    platform::CSocketAddress address{kLoopback, 0};
    if (!m_listener.Create() || !m_listener.Bind(address) || !m_listener.Listen(1) ||
        !m_listener.GetLocalAddress(address)) {
        return false;
    }
    m_nPort = address.nPort;
    m_nServerPort = nServerPort;
    m_strCommand = strCommand;
    m_onHeld = std::move(onHeld);
    // The thread starts last, once every field Run and Pass read is set.
    m_thread = std::thread(&CControlRelay::Run, this);
    return true;
}

void CControlRelay::Run() {
    // Short waits let a stop flag set with no client yet end the thread.
    while (!m_bStop && m_listener.WaitReadable(kPollMs) == 0) {
    }
    platform::CSocketAddress peer;
    if (m_bStop || !m_listener.Accept(m_client, peer) || !m_server.Create() ||
        !m_server.Connect({kLoopback, static_cast<uint16_t>(m_nServerPort)}, 5000)) {
        return;
    }
    while (!m_bStop) {
        // The client is checked without waiting and the server with kPollMs, so one turn of the
        // loop waits at most once.
        if (m_client.WaitReadable(0) != 0 && !Pass(m_client, m_server, true)) {
            break;
        }
        const int nServerReady = m_server.WaitReadable(kPollMs);
        if (nServerReady != 0 && !Pass(m_server, m_client, false)) {
            break;
        }
    }
    // Each side sees the other's end as it would without the relay.
    m_client.Close();
    m_server.Close();
}

bool CControlRelay::Pass(platform::CSocket& from, platform::CSocket& to, bool bFromClient) {
    char buffer[4096];
    const int64_t nReceived = from.Receive(buffer, sizeof(buffer));
    // Zero means the side ended and a negative count is an error; either ends the relay.
    if (nReceived <= 0) {
        return false;
    }
    const std::string strBytes(buffer, static_cast<size_t>(nReceived));
    if (bFromClient) {
        // A client waits for each answer, so a line that begins a command
        // has its answer still to come.
        m_strClientLine += strBytes;
        size_t nEnd;
        // A partial line stays until its CRLF arrives: "MD5 /da" then "ta\r\n" makes one line.
        while ((nEnd = m_strClientLine.find("\r\n")) != std::string::npos) {
            if (!m_bHeld && m_strClientLine.compare(0, m_strCommand.size(), m_strCommand) == 0) {
                m_bAwaitingAnswer = true;
            }
            m_strClientLine.erase(0, nEnd + 2);
        }
    } else if (m_bAwaitingAnswer &&
               (m_strAnswerText.empty() || strBytes.find(m_strAnswerText) != std::string::npos)) {
        m_bAwaitingAnswer = false;
        m_onHeld();
        // Set only after onHeld returns, so HasHeld true means the test's action is done.
        m_bHeld = true;
    }
    return to.SendAll(strBytes.data(), strBytes.size());
}
