/*
 * A blocking FTP client for tests and helpers that run its data connections over loopback.
 * CFtpTestClient sends lines over its control socket, or over its TLS stream once StartTls has
 * succeeded, and ReadLine splits the received bytes into CR LF lines kept in a buffer across
 * calls. Transfer drives an active-mode exchange: it listens, sends PORT, issues the command, then
 * accepts the server's connection. PassiveTransfer sends PASV or EPSV, parses the port with
 * PassivePort, connects itself and can wrap the data connection in TLS. Failures show up as empty
 * strings or zero ports rather than exceptions.
 */
#include "tests/server/ftp_test_client.h"

#include <charconv>
#include <string_view>

namespace {
constexpr uint32_t kLoopback = 0x7F000001;
}

bool CFtpTestClient::Connect(int nPort) {
    return m_socket.Create() && m_socket.Connect({kLoopback, static_cast<uint16_t>(nPort)}, 5000);
}

bool CFtpTestClient::Connect(const std::string& strAddress, int nPort) {
    platform::CSocketAddress address;
    // Returns false when the text is not an IP address; the socket's IP family then follows the
    // parsed address.
    if (!platform::ParseIpAddress(strAddress, address)) {
        return false;
    }
    address.nPort = static_cast<uint16_t>(nPort);
    return m_socket.Create(address.bIpv6) && m_socket.Connect(address, 5000);
}

bool CFtpTestClient::SendRaw(const std::string& strText) {
    return m_tls.IsOpen() ? m_tls.SendAll(strText.data(), strText.size())
                          : m_socket.SendAll(strText.data(), strText.size());
}

std::string CFtpTestClient::StartTls(platform::CTlsContext& context, const std::string& strHost) {
    const std::string strReply = Command("AUTH TLS");
    // Only a 234 reply leads to the handshake; any other reply is returned as it came.
    if (strReply.compare(0, 3, "234") != 0) {
        return strReply;
    }
    m_socket.SetTimeouts(5000);
    // Returns an empty string on success, otherwise the TLS error text; the socket timeouts bound
    // the handshake.
    return m_tls.Connect(context, m_socket, strHost) ? std::string() : m_tls.GetError().GetText();
}

std::string CFtpTestClient::Command(const std::string& strLine) {
    SendRaw(strLine + "\r\n");
    return ReadLine();
}

std::string CFtpTestClient::ReadLine(int nTimeoutMs) {
    for (;;) {
        // Buffered bytes can already hold a full line from an earlier read, so the buffer is
        // checked before any wait.
        size_t nEnd = m_strBuffer.find("\r\n");
        if (nEnd != std::string::npos) {
            std::string strLine = m_strBuffer.substr(0, nEnd);
            m_strBuffer.erase(0, nEnd + 2);
            return strLine;
        }
        // Under TLS bytes may wait inside it, where the socket shows none.
        if (m_tls.IsOpen()) {
            // WaitReadable on the raw socket cannot see bytes TLS has already decrypted, so under
            // TLS the socket timeout bounds the Receive instead.
            m_socket.SetTimeouts(nTimeoutMs);
        } else if (m_socket.WaitReadable(nTimeoutMs) != 1) {
            return std::string();
        }
        char buffer[4096];
        int64_t nRead = m_tls.IsOpen() ? m_tls.Receive(buffer, sizeof(buffer))
                                       : m_socket.Receive(buffer, sizeof(buffer));
        // An empty string means timeout, close or error; a real empty line cannot be told apart
        // from these.
        if (nRead <= 0) {
            return std::string();
        }
        m_strBuffer.append(buffer, static_cast<size_t>(nRead));
    }
}

bool CFtpTestClient::IsClosedByServer(int nTimeoutMs) {
    // Unread buffered bytes mean the server still had output, so that counts as not closed.
    if (!m_strBuffer.empty()) {
        return false;
    }
    char c;
    if (m_tls.IsOpen()) {
        m_socket.SetTimeouts(nTimeoutMs);
        return m_tls.Receive(&c, 1) == 0;
    }
    // Only an orderly end of stream (a read of 0 after readiness) counts as closed; a timeout or
    // an error returns false.
    return m_socket.WaitReadable(nTimeoutMs) == 1 && m_socket.Receive(&c, 1) == 0;
}

int FindFreePort() {
    platform::CSocket probe;
    platform::CSocketAddress address{kLoopback, 0};
    // Binding port 0 lets the system choose a port, which GetLocalAddress then reports; -1 means
    // any of these steps failed.
    if (!probe.Create() || !probe.Bind(address) || !probe.GetLocalAddress(address)) {
        return -1;
    }
    return address.nPort;
}

bool HoldPort(platform::CSocket& holder, int nPort) {
    // Binds the port on the any-address and listens, so it stays taken while holder is kept.
    return holder.Create() && holder.Bind({0, static_cast<uint16_t>(nPort)}) && holder.Listen(1);
}

std::string TestBytes(size_t nSize) {
    std::string strData(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        // The i >> 9 term changes the pattern above each 512 bytes: byte 1 is 131, byte 513 is
        // (513 * 131) ^ 1, and both keep their low 8 bits.
        strData[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    return strData;
}

int ListenForData(platform::CSocket& listener) {
    platform::CSocketAddress address{kLoopback, 0};
    if (!listener.Create() || !listener.Bind(address) || !listener.Listen(1) ||
        !listener.GetLocalAddress(address)) {
        // Returns 0 on failure, a value callers test for.
        return 0;
    }
    return address.nPort;
}

std::string LoopbackPortCommand(int nPort) {
    // Splits the port into its high and low bytes: 1025 gives "PORT 127,0,0,1,4,1".
    return "PORT 127,0,0,1," + std::to_string(nPort / 256) + "," + std::to_string(nPort % 256);
}

std::string OpenDataConnection(CFtpTestClient& client, const std::string& strCommand,
                               platform::CSocket& data) {
    platform::CSocket listener;
    const int nPort = ListenForData(listener);
    // The command is sent without reading its reply, since the server connects to the listener
    // first; the 150 is read only after the accept.
    if (nPort == 0 || client.Command(LoopbackPortCommand(nPort)) != "200 Done" ||
        !client.SendRaw(strCommand + "\r\n") || listener.WaitReadable(5000) != 1) {
        return std::string();
    }
    platform::CSocketAddress peer;
    if (!listener.Accept(data, peer)) {
        return std::string();
    }
    return client.ReadLine();
}

CTransferResult Transfer(CFtpTestClient& client, const std::string& strCommand,
                         const std::string& strUpload) {
    CTransferResult result;
    platform::CSocket listener;
    const int nPort = ListenForData(listener);
    if (nPort == 0) {
        return result;
    }
    if (client.Command(LoopbackPortCommand(nPort)) != "200 Done") {
        return result;
    }
    client.SendRaw(strCommand + "\r\n");
    // The commands that send the client's bytes.
    const std::string strVerb = strCommand.substr(0, 4);
    // For these commands the first reply is read only after the data connection is accepted; for
    // the others a reply not starting with 150 ends the exchange before any wait.
    bool bIsStore = strVerb == "STOR" || strVerb == "PTCH" || strVerb == "BASE";
    if (!bIsStore) {
        result.strFirstReply = client.ReadLine();
        if (result.strFirstReply.compare(0, 3, "150") != 0) {
            return result;
        }
    }
    if (listener.WaitReadable(5000) == 1) {
        platform::CSocket data;
        platform::CSocketAddress peer;
        if (listener.Accept(data, peer)) {
            if (bIsStore) {
                result.strFirstReply = client.ReadLine();
                // Destroying data at the end of this block follows the upload, before the final
                // reply is read.
                data.SendAll(strUpload.data(), strUpload.size());
            } else {
                char buffer[65536];
                int64_t nRead;
                // Downloads read until the server ends the data connection.
                while ((nRead = data.Receive(buffer, sizeof(buffer))) > 0) {
                    result.strData.append(buffer, static_cast<size_t>(nRead));
                }
            }
        }
    } else if (bIsStore) {
        result.strFirstReply = client.ReadLine();
        return result;
    }
    result.strFinalReply = client.ReadLine();
    return result;
}

namespace {
// Reads nCount numbers parted by chSeparator that fill strText exactly.
bool ReadNumbers(std::string_view strText, char chSeparator, size_t nCount, int* pValues) {
    for (size_t i = 0; i < nCount; ++i) {
        if (i > 0) {
            // From the second number on, exactly one separator must come before each number;
            // "4,,1" fails here.
            if (strText.empty() || strText.front() != chSeparator) {
                return false;
            }
            strText.remove_prefix(1);
        }
        const char* pEnd = strText.data() + strText.size();
        const auto [pNext, error] = std::from_chars(strText.data(), pEnd, pValues[i]);
        // A number must start right away: an empty rest or a non-digit fails.
        if (error != std::errc() || pNext == strText.data()) {
            return false;
        }
        strText.remove_prefix(static_cast<size_t>(pNext - strText.data()));
    }
    // Bytes left after the last number fail the parse, so "1,2,3x" with nCount 3 is rejected.
    return strText.empty();
}
}  // namespace

// Parsed by hand, not with std::regex: the upload tests call this on several
// threads at once, and compiling a regex fills the standard library's shared
// character tables without a lock, which ThreadSanitizer reports as a race.
int PassivePort(const std::string& strReply) {
    constexpr std::string_view kPassive = "227 Entering Passive Mode (";
    constexpr std::string_view kExtended = "229 Entering Extended Passive Mode (|||";
    const std::string_view reply(strReply);
    int values[6] = {};
    if (reply.starts_with(kPassive) && reply.ends_with(").") &&
        ReadNumbers(reply.substr(kPassive.size(), reply.size() - kPassive.size() - 2), ',', 6, values)) {
        return values[4] * 256 + values[5];
    }
    if (reply.starts_with(kExtended) && reply.ends_with("|)") &&
        ReadNumbers(reply.substr(kExtended.size(), reply.size() - kExtended.size() - 2), ',', 1, values)) {
        return values[0];
    }
    // 0 means neither form matched.
    return 0;
}

CTransferResult PassiveTransfer(CFtpTestClient& client, const std::string& strPassive,
                                const std::string& strCommand, const std::string& strUpload,
                                platform::CTlsContext* pTls,
                                const platform::CTlsStream* pSessionOf) {
    CTransferResult result;
    const std::string strReply = client.Command(strPassive);
    platform::CSocketAddress server;
    const int nPort = PassivePort(strReply);
    // The data connection goes to the control connection's peer address, with only the port taken
    // from the reply; an unparsed reply is handed back as strFirstReply.
    if (nPort == 0 || !client.m_socket.GetPeerAddress(server)) {
        result.strFirstReply = strReply;
        return result;
    }
    server.nPort = static_cast<uint16_t>(nPort);
    platform::CSocket data;
    // The data connection is made before the command is sent, so the server has it at hand when it
    // answers.
    if (!data.Create(server.bIpv6) || !data.Connect(server, 5000) || !data.SetTimeouts(5000)) {
        return result;
    }
    result.strFirstReply = client.Command(strCommand);
    if (result.strFirstReply.compare(0, 3, "150") != 0) {
        return result;
    }
    // Under PROT P the data connection turns to TLS once the 150 is there,
    // in the command connection's session.
    platform::CTlsStream tls;
    if (pTls != nullptr &&
        !tls.Connect(*pTls, data, "localhost", pSessionOf != nullptr ? pSessionOf : &client.m_tls)) {
        result.strData = "<TLS failed: " + tls.GetError().GetText() + ">";
        result.strFinalReply = client.ReadLine();
        return result;
    }
    result.bResumed = tls.IsResumed();
    // Only a command starting with STOR uploads here. Closing the TLS stream and then the socket
    // marks the upload's end before the final reply is awaited.
    if (strCommand.compare(0, 4, "STOR") == 0) {
        if (tls.IsOpen()) {
            tls.SendAll(strUpload.data(), strUpload.size());
            tls.Close();
        } else {
            data.SendAll(strUpload.data(), strUpload.size());
        }
        data.Close();
    } else {
        char buffer[65536];
        int64_t nRead;
        while ((nRead = tls.IsOpen() ? tls.Receive(buffer, sizeof(buffer))
                                     : data.Receive(buffer, sizeof(buffer))) > 0) {
            result.strData.append(buffer, static_cast<size_t>(nRead));
        }
    }
    result.strFinalReply = client.ReadLine();
    return result;
}
