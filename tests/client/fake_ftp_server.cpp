#include "tests/client/fake_ftp_server.h"

#include <chrono>
#include <cstring>

#include <cstdio>

CFakeFtpServer::CFakeFtpServer(std::vector<std::string> vecScript)
    : m_vecScript(std::move(vecScript)) {
    // Port 0 lets the system choose a free port, which GetLocalAddress then reads back. If any
    // step fails, m_nPort stays 0 and no thread starts.
    platform::CSocketAddress address{0x7F000001, 0};
    if (m_listener.Create() && m_listener.Bind(address) && m_listener.Listen(1) &&
        m_listener.GetLocalAddress(address)) {
        m_nPort = address.nPort;
        m_thread = std::thread([this] { Serve(); });
    }
}

CFakeFtpServer::~CFakeFtpServer() {
    // The listener is shut down first so that a Serve still waiting in Accept can return. The
    // connection is shut under its mutex because Serve may be moving an accepted socket into it at
    // that moment.
    m_listener.Shutdown();
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_connection.Shutdown();
    }
    // The thread is not joinable when the constructor's setup failed.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::vector<std::string> CFakeFtpServer::Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecReceived;
}

std::string CFakeFtpServer::ReceivedData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strData;
}

bool CFakeFtpServer::StrangerData(std::string& strTaken) {
    std::lock_guard<std::mutex> lock(m_mutex);
    strTaken = m_strStrangerData;
    return m_bStrangerConnected;
}

bool CFakeFtpServer::SendScripted(const std::string& strText) {
    // The text up to its first marker goes as it is; then the marker's
    // action, then the rest the same way.
    const char* const apszMarkers[] = {kReceiveData, kSendSlowly, kSendData,
                                       kStranger,    kTrickle,    kTrickleData};
    // Finds the earliest marker of any kind. For "150 x\r\n<send-data>226 y\r\n", nMarker is 7, so
    // those 7 bytes go out first, then SendData(false) runs, then the rest.
    size_t nMarker = std::string::npos;
    std::string strMarker;
    for (const char* pszMarker : apszMarkers) {
        const size_t nAt = strText.find(pszMarker);
        if (nAt < nMarker) {
            nMarker = nAt;
            strMarker = pszMarker;
        }
    }
    // With no marker, nMarker is npos and substr takes the whole text.
    const std::string strBefore = strText.substr(0, nMarker);
    if (!strBefore.empty() && !m_connection.SendAll(strBefore.data(), strBefore.size())) {
        return false;
    }
    if (nMarker == std::string::npos) {
        return true;
    }
    const std::string strRest = strText.substr(nMarker + strMarker.size());
    // A trickle sends the rest as plain bytes, so later markers in it are not acted on.
    if (strMarker == kTrickle) {
        // The rest a byte at a time, for as long as the client listens.
        for (char c : strRest) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTrickleMs));
            if (!m_connection.SendAll(&c, 1)) {
                return false;
            }
        }
        return true;
    }
    if (strMarker == kReceiveData) {
        ReceiveData();
    } else if (strMarker == kSendSlowly) {
        SendSlowly();
    } else if (strMarker == kSendData) {
        SendData(false);
    } else if (strMarker == kTrickleData) {
        SendData(true);
    } else {
        ConnectAsStranger();
    }
    // Further markers in the rest are handled by this recursion. An empty rest sends nothing and
    // yields true.
    return SendScripted(strRest);
}

void CFakeFtpServer::SendData(bool bTrickle) {
    platform::CSocket data;
    // On any failure the helper returns silently, and the test sees only what the client got.
    if (!data.Create() || !data.SetTimeouts(10000) || !data.Connect(m_dataAddress, 10000)) {
        return;
    }
    if (!bTrickle) {
        data.SendAll(kData, std::strlen(kData));
        return;
    }
    for (int i = 0; i < kTrickleBytes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTrickleMs));
        if (!data.SendAll("t", 1)) {
            return;
        }
    }
}

void CFakeFtpServer::ConnectAsStranger() {
    platform::CSocket data;
    platform::CSocketAddress from{0x7F000002, 0};
    if (!data.Create() || !data.SetTimeouts(2000) || !data.Bind(from) ||
        !data.Connect(m_dataAddress, 2000)) {
        return;
    }
    // It offers a file of its own and takes whatever it is sent, until the
    // client closes the connection or a moment passes.
    data.SendAll(kStrangerData, std::strlen(kStrangerData));
    std::string strTaken;
    char buffer[4096];
    int64_t nReceived;
    // The 500 ms timeout ends the loop when the client neither closes nor sends.
    data.SetTimeouts(500);
    while ((nReceived = data.Receive(buffer, sizeof(buffer))) > 0) {
        strTaken.append(buffer, static_cast<size_t>(nReceived));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strStrangerData = strTaken;
    m_bStrangerConnected = true;
}

void CFakeFtpServer::ReceiveData() {
    platform::CSocket data;
    std::string strData;
    // If the connection fails, m_strData is still reset, to empty.
    if (data.Create() && data.SetTimeouts(10000) && data.Connect(m_dataAddress, 10000)) {
        char buffer[65536];
        int64_t nReceived;
        while ((nReceived = data.Receive(buffer, sizeof(buffer))) > 0) {
            strData.append(buffer, static_cast<size_t>(nReceived));
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strData = strData;
}

void CFakeFtpServer::SendSlowly() {
    platform::CSocket data;
    if (data.Create() && data.SetTimeouts(10000) && data.Connect(m_dataAddress, 10000)) {
        const std::string strBlock(64 * 1024, 'x');
        // The loop stops early once a send fails, for example after the client closed.
        for (int i = 0; i < kSlowBlocks && data.SendAll(strBlock.data(), strBlock.size()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void CFakeFtpServer::Serve() {
    platform::CSocketAddress peer;
    platform::CSocket connection;
    if (!m_listener.Accept(connection, peer)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_connection = std::move(connection);
    }
    size_t nNext = 0;
    std::string strPending;
    for (;;) {
        // Once the script runs out, the loop only reads and records lines until a receive returns
        // 0 or less.
        if (nNext < m_vecScript.size()) {
            const std::string& strText = m_vecScript[nNext++];
            if (strText == kClose) {
                std::lock_guard<std::mutex> lock(m_connectionMutex);
                m_connection.Close();
                return;
            }
            if (!SendScripted(strText)) {
                return;
            }
        }
        // The next command line.
        size_t nEnd;
        // Reads until a whole CR LF line is buffered. Bytes after that line stay in strPending for
        // the next round.
        while ((nEnd = strPending.find("\r\n")) == std::string::npos) {
            char buffer[512];
            int64_t nReceived = m_connection.Receive(buffer, sizeof(buffer));
            if (nReceived <= 0) {
                return;
            }
            strPending.append(buffer, static_cast<size_t>(nReceived));
        }
        const std::string strLine = strPending.substr(0, nEnd);
        strPending.erase(0, nEnd + 2);
        unsigned a, b, c, d, nHigh, nLow;
        // "PORT 127,0,0,1,4,1" gives address 0x7F000001 and port 4*256+1 = 1025.
        if (std::sscanf(strLine.c_str(), "PORT %u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &nHigh,
                        &nLow) == 6) {
            // The data address is set on this thread, where the marker helpers that read it also
            // run.
            m_dataAddress = {(a << 24) | (b << 16) | (c << 8) | d,
                             static_cast<uint16_t>(nHigh * 256 + nLow)};
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecReceived.push_back(strLine);
    }
}
