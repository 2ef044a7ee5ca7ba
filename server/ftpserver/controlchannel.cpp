#include "server/ftpserver/controlchannel.h"

#include "common/text.h"

#include <algorithm>

namespace {

constexpr size_t kReceiveBufferSize = 4096;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

CControlChannel::CControlChannel(CSessionHost& host, platform::CSocket socket, int nTimeoutMs)
    : m_host(host), m_socket(std::move(socket)), m_nTimeoutMs(nTimeoutMs) {
    m_socket.SetRole("command connection");
}

void CControlChannel::Trace(const char* pszFile, int nLine, int nError,
                            const std::string& strMessage) {
    if (m_bHoldTrace) {
        m_vecHeldTrace.push_back({pszFile, nLine, nError, strMessage});
    } else {
        m_host.Trace(pszFile, nLine, nError, strMessage);
    }
}

size_t CControlChannel::NextLineStart() const {
    return m_bAfterCr && !m_strPending.empty() && m_strPending[0] == '\n' ? 1 : 0;
}

bool CControlChannel::HasLineWaiting() const {
    return m_strPending.find_first_of("\r\n", NextLineStart()) != std::string::npos;
}

std::vector<std::string> CControlChannel::WaitingLines(size_t nMax) const {
    std::vector<std::string> vecLines;
    size_t nStart = NextLineStart();
    while (vecLines.size() < nMax) {
        const size_t nEnd = m_strPending.find_first_of("\r\n", nStart);
        if (nEnd == std::string::npos || nEnd - nStart > kMaxCommandLine) {
            break;
        }
        vecLines.push_back(m_strPending.substr(nStart, nEnd - nStart));
        nStart = m_strPending.find_first_not_of("\r\n", nEnd);
        if (nStart == std::string::npos) {
            break;
        }
    }
    return vecLines;
}

bool CControlChannel::TakeWaitingInput() {
    // Under TLS a receive may wait for the rest of a record.
    if (m_tls.IsOpen() || HasLineWaiting() || m_socket.WaitReadable(0) <= 0) {
        return false;
    }
    char buffer[kReceiveBufferSize];
    const int64_t nReceived = m_socket.Receive(buffer, sizeof(buffer));
    if (nReceived > 0) {
        m_strPending.append(buffer, static_cast<size_t>(nReceived));
        return false;
    }
    // The end or the error shows again to the next receive.
    return true;
}

void CControlChannel::DropPendingInput() {
    m_strPending.clear();
    m_bAfterCr = false;
}

bool CControlChannel::SendText(const std::string& strText) {
    const bool bSent = m_tls.IsOpen() ? m_tls.SendAll(strText.data(), strText.size())
                                      : m_socket.SendAll(strText.data(), strText.size());
    if (!bSent) {
        FTP_TRACE_ERROR(*this, "send(...) failed", m_tls.IsOpen() ? m_tls.GetError() : m_socket.GetError());
    }
    return bSent;
}

void CControlChannel::SendHeldOutput() {
    if (!m_strHeldReplies.empty()) {
        const std::string strReplies = std::move(m_strHeldReplies);
        m_strHeldReplies.clear();
        SendText(strReplies);
    }
    WriteHeldTrace();
}

void CControlChannel::WriteHeldTrace() {
    if (!m_vecHeldTrace.empty()) {
        m_host.TraceLines(m_vecHeldTrace);
        m_vecHeldTrace.clear();
    }
}

bool CControlChannel::SendReply(const std::string& strReply) {
    if (!m_deqReserved.empty()) {
        m_deqReserved.back().vecReplies.push_back(strReply);
        return true;
    }
    return SendReplyNow(strReply);
}

size_t CControlChannel::ReserveReply() {
    m_deqReserved.emplace_back();
    m_deqReserved.back().vecReplies.emplace_back();
    return m_nFirstReserved + m_deqReserved.size() - 1;
}

bool CControlChannel::FillReply(size_t nReserved, const std::string& strReply) {
    CReserved& reserved = m_deqReserved.at(nReserved - m_nFirstReserved);
    reserved.bFilled = true;
    reserved.vecReplies.front() = strReply;
    std::vector<std::string> vecReady;
    while (!m_deqReserved.empty() && m_deqReserved.front().bFilled) {
        for (std::string& strReady : m_deqReserved.front().vecReplies) {
            vecReady.push_back(std::move(strReady));
        }
        m_deqReserved.pop_front();
        ++m_nFirstReserved;
    }
    // In one write, as far as holding allows.
    bool bSent = true;
    const bool bHold = m_bHoldReplies;
    for (size_t i = 0; i < vecReady.size(); ++i) {
        m_bHoldReplies = bHold || i + 1 < vecReady.size();
        bSent = SendReplyNow(vecReady[i]) && bSent;
    }
    m_bHoldReplies = bHold;
    return bSent;
}

bool CControlChannel::SendReplyNow(const std::string& strReply) {
    if (m_bHoldReplies) {
        m_strHeldReplies += strReply + "\r\n";
        FTP_TRACE(*this, 0, "S: " + strReply);
        return true;
    }
    // What the trace says of the work before this reply is written before
    // the client can have it.
    WriteHeldTrace();
    std::string strLine = std::move(m_strHeldReplies);
    m_strHeldReplies.clear();
    strLine += strReply + "\r\n";
    if (!SendText(strLine)) {
        return false;
    }
    FTP_TRACE(*this, 0, "S: " + strReply);
    return true;
}

void CControlChannel::SetLoginDeadline(std::chrono::steady_clock::time_point deadline) {
    m_bLoginTimedOut = false;
    m_loginDeadline = deadline;
    // One deadline for the whole phase, the TLS handshake and every byte of
    // a trickled command line included: a peer that keeps it busy a byte at
    // a time must not hold a session for longer.
    m_socket.SetDeadline(deadline);
}

void CControlChannel::EndLoginDeadline() {
    m_loginDeadline.reset();
    m_socket.ClearDeadline();
    m_socket.SetTimeouts(m_nTimeoutMs);
}

bool CControlChannel::IsLoginDeadlinePassed() const {
    return m_loginDeadline && std::chrono::steady_clock::now() >= *m_loginDeadline;
}

// A command ends at its line end and nowhere else: bytes are gathered over
// as many receives as the line takes, so a line that arrives in pieces is
// still one command. Several lines in one receive are taken one at a time;
// the run of CR and LF after a line is its line end. A line longer than
// kMaxCommandLine is dropped whole. Bytes of a line that never ends (the
// connection closes first) are never run.
bool CControlChannel::ReceiveLine(std::string& strLine, bool& bTooLong) {
    bTooLong = false;
    size_t nSearched = 0;
    for (;;) {
        if (m_bAfterCr && !m_strPending.empty()) {
            // The LF of a CR LF that was split between two receives.
            if (m_strPending[0] == '\n') {
                m_strPending.erase(0, 1);
            }
            m_bAfterCr = false;
        }
        size_t nLineEnd = m_strPending.find_first_of("\r\n", nSearched);
        if (nLineEnd != std::string::npos) {
            size_t nNext = nLineEnd;
            while (nNext < m_strPending.size() && IsLineEnd(m_strPending[nNext])) {
                ++nNext;
            }
            m_bAfterCr = nNext == m_strPending.size() && m_strPending[nNext - 1] == '\r';
            if (!bTooLong && nLineEnd > kMaxCommandLine) {
                bTooLong = true;
            }
            strLine = bTooLong ? std::string() : m_strPending.substr(0, nLineEnd);
            m_strPending.erase(0, nNext);
            return true;
        }
        if (m_strPending.size() > kMaxCommandLine) {
            // Kept no longer: what follows up to the line end is dropped too.
            bTooLong = true;
            m_strPending.clear();
        }
        nSearched = m_strPending.size();

        bool bWaitsForTheLogin = false;  // the wait ends at the login's deadline
        if (m_loginDeadline) {
            // Each receive waits only for what is left of the login time, so
            // a peer that trickles bytes cannot stretch it.
            const auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     *m_loginDeadline - std::chrono::steady_clock::now())
                                     .count();
            if (nLeftMs <= 0) {
                m_bLoginTimedOut = true;
                FTP_TRACE(*this, 0, "Login time-out");
                return false;
            }
            bWaitsForTheLogin = nLeftMs <= m_nTimeoutMs;
            m_socket.SetTimeouts(static_cast<int>(std::min<long long>(nLeftMs, m_nTimeoutMs)));
        }
        // Nothing is held while we wait for the client.
        SendHeldOutput();
        char buffer[kReceiveBufferSize];
        int64_t nReceived = m_tls.IsOpen() ? m_tls.Receive(buffer, sizeof(buffer))
                                           : m_socket.Receive(buffer, sizeof(buffer));
        if (nReceived < 0) {
            const platform::CError error = m_tls.IsOpen() ? m_tls.GetError() : m_socket.GetError();
            FTP_TRACE_ERROR(*this, "recv(...) failed", error);
            // The system's timer may end the wait a little before our clock
            // reaches the deadline (some count in steps of 15 ms): a time-out
            // of that wait is the login's all the same.
            if (m_loginDeadline &&
                ((bWaitsForTheLogin && error.GetKind() == platform::EErrorKind::TimedOut) ||
                 IsLoginDeadlinePassed())) {
                m_bLoginTimedOut = true;
                FTP_TRACE(*this, 0, "Login time-out");
            }
            return false;
        }
        if (nReceived == 0) {
            FTP_TRACE(*this, 0, "Connection closed");
            return false;
        }
        m_strPending.append(buffer, static_cast<size_t>(nReceived));
    }
}

namespace {

std::string TrimBlanks(const std::string& strText) {
    const size_t nStart = strText.find_first_not_of(' ');
    if (nStart == std::string::npos) {
        return std::string();
    }
    return strText.substr(nStart, strText.find_last_not_of(' ') - nStart + 1);
}

}  // namespace

void CControlChannel::ParseCommandLine(std::string strLine, CCommandLine& command) {
    // The text of a line ends at its first NUL byte.
    strLine.erase(std::min(strLine.find('\0'), strLine.size()));

    strLine = TrimBlanks(strLine);
    size_t nBlank = strLine.find(' ');
    if (nBlank == std::string::npos) {
        command.strCommand = strLine;
    } else {
        command.strCommand = strLine.substr(0, nBlank);
        command.strArgument = TrimBlanks(strLine.substr(nBlank + 1));
    }
    command.strCommand = ToUpperAscii(command.strCommand);
}

