/*
 * Opens, guards and carries a session's data connections. PORT and EPRT set m_dataAddress, while
 * PASV and EPSV open m_passiveSocket. OpenPlain then accepts on the listener or connects out,
 * refusing any peer that is not the command connection's host, and Protect adds a TLS handshake
 * under PROT P. In block mode, OpenAhead may do that work on m_ahead while the session goes on;
 * FinishAhead joins it, replays its queued traces and applies its outcome, and the calls that
 * open, close or re-target the connection first go through FinishAhead or StopAhead. Transfers go
 * through Receive, SendAll, SendFile or the block-mode framing methods, with each failure kept in
 * m_error and each byte moved added to the optional counter.
 */
#include "server/ftpserver/datachannel.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Block mode reads this much at a time: several blocks of small files in
// one receive.
constexpr size_t kBlockInputSize = 256 * 1024;
// How long a kept connection's TLS end waits for the client's.
constexpr int kKeptCloseGraceMs = 250;
// How often a wait for the client's connection looks whether it is still
// wanted.
constexpr int kAheadCheckMs = 100;

// Milliseconds on the steady clock, so deadlines compared against it do not move when the wall
// clock is changed.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CDataChannel::CDataChannel(const CSessionSettings& settings, CSessionHost& host,
                           CControlChannel& control, const platform::CSocketAddress& peer,
                           const platform::CSocketAddress* pLocal)
    : m_settings(settings), m_host(host), m_control(control), m_peerAddress(peer) {
    if (pLocal != nullptr) {
        m_localAddress = *pLocal;
    }
    m_dataSocket.SetRole("data connection");
    m_passiveSocket.SetRole("passive listener");
    // m_dataAddress starts as whatever the host's LastDataAddress fills in, and counts as set only
    // when that call returns true.
    m_bDataAddressSet = m_host.LastDataAddress(m_dataAddress);
}

// Any OpenAhead thread is broken off and joined before the members it uses are destroyed.
CDataChannel::~CDataChannel() { StopAhead(); }

void CDataChannel::Trace(const char* pszFile, int nLine, int nError, const std::string& strMessage) {
    // From OpenAhead until FinishAhead, traces are queued instead of going to the control channel;
    // FinishAhead replays them in order after the join.
    if (m_bOpeningAhead) {
        m_vecAheadTrace.push_back({pszFile, nLine, nError, strMessage});
    } else {
        m_control.Trace(pszFile, nLine, nError, strMessage);
    }
}

bool CDataChannel::ParsePortArgument(const std::string& strArgument,
                                   platform::CSocketAddress& address) {
    std::vector<long long> numbers;
    size_t nStart = 0;
    // Stops after six numbers. The <= lets an argument ending in a comma produce one last empty
    // piece, and that piece is skipped.
    while (nStart <= strArgument.size() && numbers.size() < 6) {
        size_t nEnd = strArgument.find(',', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strArgument.size();
        }
        if (nEnd > nStart) {
            size_t i = nStart;
            bool bNegative = false;
            if (i < nEnd && (strArgument[i] == '+' || strArgument[i] == '-')) {
                bNegative = strArgument[i++] == '-';
            }
            long long nValue = 0;
            while (i < nEnd && strArgument[i] >= '0' && strArgument[i] <= '9') {
                // Digits saturate at 2^40, so a long run of digits cannot overflow; only the low 8
                // or 16 bits are used later.
                nValue = std::min(nValue * 10 + (strArgument[i++] - '0'), 1LL << 40);
            }
            numbers.push_back(bNegative ? -nValue : nValue);
        }
        nStart = nEnd + 1;
    }
    uint32_t nAddress = address.nAddress;
    for (size_t i = 0; i < 4 && i < numbers.size(); ++i) {
        int nShift = 8 * (3 - static_cast<int>(i));
        // Each of the first four numbers replaces one byte, most significant first, keeping its
        // low 8 bits: 300 becomes 44 and -1 becomes 255.
        nAddress = (nAddress & ~(0xFFu << nShift)) |
                   ((static_cast<uint32_t>(numbers[i]) & 0xFFu) << nShift);
    }
    address.nAddress = nAddress;
    if (numbers.size() < 5) {
        return false;
    }
    // A missing sixth number counts as 0, and the sum is cut to 16 bits, so "256,0" gives 65536 &
    // 0xFFFF = 0.
    long long nPort = numbers[4] * 256 + (numbers.size() >= 6 ? numbers[5] : 0);
    address.nPort = static_cast<uint16_t>(nPort & 0xFFFF);
    return true;
}

int CDataChannel::ParseEprtArgument(const std::string& strArgument,
                                  platform::CSocketAddress& address) {
    enum { kParsed = 0, kBadForm = 1, kBadProtocol = 2 };
    // <d>protocol<d>address<d>port<d>, the delimiter any printable character.
    if (strArgument.size() < 2 || strArgument[0] < 33 || strArgument[0] > 126 ||
        strArgument.back() != strArgument[0]) {
        return kBadForm;
    }
    const char cDelimiter = strArgument[0];
    std::vector<std::string> fields;
    size_t nStart = 1;
    // Splitting starts after the opening delimiter, and the closing delimiter ends the third
    // field, so a well-formed argument yields exactly three fields.
    for (size_t nEnd; (nEnd = strArgument.find(cDelimiter, nStart)) != std::string::npos;
         nStart = nEnd + 1) {
        fields.push_back(strArgument.substr(nStart, nEnd - nStart));
    }
    if (fields.size() != 3) {
        return kBadForm;
    }
    // Digits only, non-empty and at most nMaxDigits long, so the stoi calls below cannot throw or
    // overflow.
    auto isNumber = [](const std::string& strText, size_t nMaxDigits) {
        return !strText.empty() && strText.size() <= nMaxDigits &&
               strText.find_first_not_of("0123456789") == std::string::npos;
    };
    const std::string& strProtocol = fields[0];
    // The port is checked before the protocol, so a bad port is reported as a wrong form even when
    // the protocol is unknown.
    if (!isNumber(fields[2], 5) || std::stoi(fields[2]) < 1 || std::stoi(fields[2]) > 65535) {
        return kBadForm;
    }
    if (strProtocol != "1" && strProtocol != "2") {
        // An unknown protocol written as a number gives 2; anything else in that field is a wrong
        // form.
        return isNumber(strProtocol, 9) ? kBadProtocol : kBadForm;
    }
    platform::CSocketAddress parsed;
    if (strProtocol == "1") {
        if (!platform::ParseIpv4Address(fields[1], parsed.nAddress)) {
            return kBadForm;
        }
    } else if (fields[1].find(':') == std::string::npos ||
               !platform::ParseIpAddress(fields[1], parsed)) {
        return kBadForm;
    }
    parsed.nPort = static_cast<uint16_t>(std::stoi(fields[2]));
    // address is written only on success; on any error it keeps its previous value.
    address = parsed;
    return kParsed;
}

void CDataChannel::SetPortArgument(const std::string& strArgument) {
    // Ahead work and any passive listener end first, because the data now goes to the address PORT
    // names.
    StopAhead();
    m_host.CloseSocket(m_passiveSocket);
    // PORT speaks of IPv4 alone.
    m_dataAddress.bIpv6 = false;
    // Only when a port was given is the address marked set and handed to the host, whose
    // LastDataAddress the constructor reads.
    if (ParsePortArgument(strArgument, m_dataAddress)) {
        m_bDataAddressSet = true;
        m_host.RememberDataAddress(m_dataAddress);
    }
}

int CDataChannel::SetEprtArgument(const std::string& strArgument) {
    StopAhead();
    m_host.CloseSocket(m_passiveSocket);
    // Parsing goes into a local, so a rejected argument leaves m_dataAddress untouched; the
    // parser's code is returned for the reply.
    platform::CSocketAddress address;
    const int nResult = ParseEprtArgument(strArgument, address);
    if (nResult == 0) {
        m_dataAddress = address;
        m_bDataAddressSet = true;
        m_host.RememberDataAddress(m_dataAddress);
    }
    return nResult;
}

bool CDataChannel::OpenPassiveListener(platform::CSocketAddress& address) {
    StopAhead();
    m_host.CloseSocket(m_passiveSocket);
    platform::CSocketAddress local;
    // The listener uses the address the client reached, either given or read from the command
    // socket.
    if (m_localAddress) {
        local = *m_localAddress;
    } else if (!m_control.Socket().GetLocalAddress(local)) {
        FTP_TRACE_ERROR(*this, "getsockname(...) failed", m_control.Socket().GetError());
        return false;
    }
    if (!m_host.OpenSocket(m_passiveSocket, local.bIpv6)) {
        FTP_TRACE_ERROR(*this, "socket(...) failed", m_passiveSocket.GetError());
        return false;
    }
    m_passiveSocket.SetReuseAddress();
    // Within the range, each listener starts its search one port further,
    // so that a port just given up is not the first one tried again.
    const bool bRange = m_settings.passive.nFirstPort != 0;
    // Without a range (first port 0), one pass binds port 0 and the system picks a port; with
    // 50000-50009, nCount is 10.
    const int nCount = bRange ? m_settings.passive.nLastPort - m_settings.passive.nFirstPort + 1 : 1;
    const int nFirstOffset = bRange ? m_host.NextPassivePortOffset(nCount) : 0;
    bool bBound = false;
    for (int i = 0; i < nCount && !bBound; ++i) {
        local.nPort = 0;
        if (bRange) {
            // With nFirstOffset 7 and 10 ports, binding tries 50007, 50008, 50009, then wraps to
            // 50000 through 50006.
            const int nOffset = (nFirstOffset + i) % nCount;
            local.nPort = static_cast<uint16_t>(m_settings.passive.nFirstPort + nOffset);
        }
        bBound = m_passiveSocket.Bind(local);
    }
    // The backlog is 1, because one data connection is expected. The bound port is read back into
    // address for the reply, which matters when port 0 was bound.
    if (!bBound || !m_passiveSocket.Listen(1) || !m_passiveSocket.GetLocalAddress(address)) {
        FTP_TRACE_ERROR(*this,
                        bRange ? "No passive port free in " +
                                     std::to_string(m_settings.passive.nFirstPort) + "-" +
                                     std::to_string(m_settings.passive.nLastPort)
                               : std::string("bind(...) failed"),
                        m_passiveSocket.GetError());
        // Every failure path closes the listener, so IsPassive reads false afterwards.
        m_host.CloseSocket(m_passiveSocket);
        return false;
    }
    return true;
}

bool CDataChannel::AcceptPassiveConnection() {
    // Opened ahead, the wait has no end of its own until the transfer that
    // wants the connection sets one, and the connection may stop being
    // wanted meanwhile.
    if (!m_bOpeningAhead) {
        m_nAcceptDeadlineMs = NowMs() + m_settings.nTimeoutMs;
    }
    bool bAccepted = false;
    // Waits in slices of at most kAheadCheckMs, so m_bAheadStopping and a deadline moved by
    // FinishAhead are seen within one slice.
    for (;;) {
        if (m_bAheadStopping) {
            break;
        }
        const long long nLeft = m_nAcceptDeadlineMs - NowMs();
        platform::CSocket* pListener = &m_passiveSocket;
        const int nWait = static_cast<int>(std::min<long long>(nLeft, kAheadCheckMs));
        const int nReady =
            nLeft > 0 ? platform::CSocket::WaitAnyReadable(&pListener, 1, nWait) : -1;
        // A -1 counts as a timed-out slice, and it is forced once no time is left. While more than
        // one slice remains, it only loops: with 250 ms left it waits 100 and goes round, but with
        // 80 left a -1 is final.
        if (nReady == -1 && nLeft > kAheadCheckMs) {
            continue;
        }
        if (nReady < 0) {
            // A timeout is reported as such; any other negative result carries the listener's own
            // error.
            const platform::CError error =
                nReady == -1 ? platform::CError::FromSystem(platform::GetTimeoutErrorCode(),
                                                            "wait on passive listener")
                             : m_passiveSocket.GetError();
            FTP_TRACE_ERROR(*this, "No passive data connection came", error);
            break;
        }
        platform::CSocket connection;
        platform::CSocketAddress peer;
        if (!m_passiveSocket.Accept(connection, peer)) {
            FTP_TRACE_ERROR(*this, "accept(...) failed", m_passiveSocket.GetError());
            break;
        }
        // Only the client itself may connect: nobody else takes its file or
        // slips one in.
        if (!peer.IsSameHost(m_peerAddress)) {
            FTP_TRACE(*this, 0, "Refused data connection from " + peer.GetAddressText() +
                                    ": not the client's address");
            // The stranger's connection is aborted, and the wait for the client's goes on under
            // the same deadline.
            connection.Abort();
            continue;
        }
        // The lock keeps StopAhead from shutting down m_dataSocket between the stop check and
        // adopting the accepted socket; once stopping is set, nothing is adopted.
        std::lock_guard<std::mutex> lock(m_aheadMutex);
        bAccepted = !m_bAheadStopping && m_host.AdoptSocket(m_dataSocket, std::move(connection));
        break;
    }
    // The listener is closed whatever the outcome, so each PASV or EPSV serves one connection.
    m_host.CloseSocket(m_passiveSocket);
    if (bAccepted) {
        // Accepted connections get the session's time-outs, as outgoing ones do in
        // ConnectToClient.
        m_dataSocket.SetTimeouts(m_settings.nTimeoutMs);
    }
    return bAccepted;
}

bool CDataChannel::Open() {
    bool bOpened = false;
    // An ahead attempt already did both the connect and the handshake, so its outcome is the
    // result. Otherwise both steps run here, and the handshake runs only when the connection came.
    if (FinishAhead(bOpened)) {
        return bOpened;
    }
    return OpenPlain() && Protect();
}

bool CDataChannel::Handshake() {
    // The client is the TLS client on every data connection, whoever
    // connected.
    const bool bNewSessions = false;
    if (!m_dataTls.Accept(*m_settings.pTls, m_dataSocket, bNewSessions, &m_control.Tls(),
                          m_settings.bTlsResumptionRequired)) {
        FTP_TRACE_ERROR(*this, "TLS handshake on the data connection failed",
                        m_dataTls.GetError());
        return false;
    }
    return true;
}

void CDataChannel::AfterHandshake() {
    // The session it took up is spent; the next data connection takes up
    // the one that goes out with the reply to this transfer.
    if (m_dataTls.IsResumed()) {
        m_control.Tls().IssueNewSession();
    }
}

bool CDataChannel::Protect() {
    bool bOpened = false;
    // An ahead attempt ran its own handshake, so its outcome stands in for this one.
    if (FinishAhead(bOpened)) {
        return bOpened;
    }
    // Nothing to do in the clear, or when TLS is already up, as on a connection that block mode
    // kept.
    if (!m_bProtected || m_dataTls.IsOpen()) {
        return true;
    }
    if (!Handshake()) {
        // A failed handshake drops the connection instead of closing it, so in block mode
        // m_bConnectionLost is set and no reconnect to the same place is tried.
        Drop();
        return false;
    }
    AfterHandshake();
    return true;
}

bool CDataChannel::OpenPlain() {
    bool bOpened = false;
    if (FinishAhead(bOpened)) {
        return bOpened;
    }
    // ForgetLostConnection or a mode change clears this flag; until then, no new connection is
    // made.
    if (m_bBlockMode && m_bConnectionLost) {
        FTP_TRACE(*this, 0, "The data connection of block mode was lost; a new one needs "
                            "PORT, EPRT, PASV or EPSV");
        return false;
    }
    if (!OpenConnection()) {
        return false;
    }
    if (m_bBlockMode) {
        // Blocks follow each other with replies between them: a small
        // file's last block must not wait for the acknowledgement of the
        // file before.
        m_dataSocket.SetNoDelay();
    }
    return true;
}

bool CDataChannel::OpenConnection() {
    // An open listener means passive mode, and it takes precedence over any data address.
    if (m_passiveSocket.IsOpen()) {
        // The client connects once it has read what it was told.
        m_control.SendHeldOutput();
        return AcceptPassiveConnection();
    }
    if (!ConnectToClient()) {
        // A half-made outgoing socket is closed, so IsOpen reads false after a failure.
        Close();
        return false;
    }
    return true;
}

bool CDataChannel::ConnectToClient() {
    // Data goes only to the client's own address: no bounce through PORT.
    if (!m_bDataAddressSet || !m_dataAddress.IsSameHost(m_peerAddress)) {
        return false;
    }
    {
        // The socket is created under the lock. A StopAhead that comes before finds the flag set;
        // one that comes after finds the socket to shut down.
        std::lock_guard<std::mutex> lock(m_aheadMutex);
        if (m_bAheadStopping) {
            return false;
        }
        if (!m_host.OpenSocket(m_dataSocket, m_dataAddress.bIpv6)) {
            FTP_TRACE_ERROR(*this, "socket(...) failed", m_dataSocket.GetError());
            return false;
        }
    }
    m_dataSocket.SetReuseAddress();
    m_dataSocket.SetTimeouts(m_settings.nTimeoutMs);
    // The connect is bounded by the same time-out; when run ahead, StopAhead's Shutdown can end it
    // sooner.
    if (!m_dataSocket.Connect(m_dataAddress, m_settings.nTimeoutMs)) {
        FTP_TRACE_ERROR(*this, "connect(...) failed", m_dataSocket.GetError());
        return false;
    }
    return true;
}

void CDataChannel::OpenAhead() {
    // Runs only in block mode without a lost connection, with no thread and no open connection,
    // and with somewhere to connect: a listener or a data address.
    if (!m_bBlockMode || m_bConnectionLost || m_ahead.joinable() || m_dataSocket.IsOpen() ||
        (!m_passiveSocket.IsOpen() && !m_bDataAddressSet)) {
        return;
    }
    // The client connects once it has read where to.
    m_control.SendHeldOutput();
    // Flags are reset before the thread starts. The deadline starts at the maximum, so an accept
    // waits until FinishAhead sets a real end or StopAhead stops it.
    m_bAheadStopping = false;
    m_bAheadOpened = false;
    m_bOpeningAhead = true;
    m_nAcceptDeadlineMs = std::numeric_limits<long long>::max();
    // Read before the thread starts, and it decides between accepting and connecting.
    const bool bPassive = m_passiveSocket.IsOpen();
    m_ahead = std::thread([this, bPassive] {
        bool bOpened = bPassive ? AcceptPassiveConnection() : ConnectToClient();
        if (bOpened) {
            // No-delay, as OpenPlain sets it in block mode.
            m_dataSocket.SetNoDelay();
        }
        // A failed connection is recorded as Connection and a failed handshake as Tls; FinishAhead
        // later turns these into Close and Drop.
        if (bOpened && m_bProtected && !m_bAheadStopping) {
            m_eAheadFailure = Handshake() ? EAheadFailure::None : EAheadFailure::Tls;
            bOpened = m_eAheadFailure == EAheadFailure::None;
        } else {
            m_eAheadFailure = bOpened ? EAheadFailure::None : EAheadFailure::Connection;
        }
        m_bAheadOpened = bOpened;
        // Set last. Once it is set, StopAhead no longer shuts the socket down and leaves the
        // outcome to FinishAhead.
        m_bAheadDone = true;
    });
}

bool CDataChannel::FinishAhead(bool& bOpened) {
    if (!m_ahead.joinable()) {
        return false;
    }
    // Caps a still-running accept wait at one time-out from now, keeping any earlier deadline; the
    // thread reads the atomic within one kAheadCheckMs slice.
    m_nAcceptDeadlineMs = std::min<long long>(m_nAcceptDeadlineMs, NowMs() + m_settings.nTimeoutMs);
    // After the join, the session's thread owns the sockets, the TLS stream and the trace queue
    // again.
    m_ahead.join();
    m_bAheadStopping = false;
    m_bOpeningAhead = false;
    // Queued traces go out in order, and std::exchange leaves the queue empty for the next run.
    for (const CSessionHost::CTraceLine& line : std::exchange(m_vecAheadTrace, {})) {
        m_control.Trace(line.pszFile, line.nLine, line.nError, line.strMessage);
    }
    m_bAheadDone = false;
    bOpened = m_bAheadOpened;
    switch (m_eAheadFailure) {
    case EAheadFailure::None:
        // AfterHandshake runs here, on the session's thread, for a handshake the other thread
        // made.
        if (m_dataTls.IsOpen()) {
            AfterHandshake();
        }
        break;
    case EAheadFailure::Connection:
        // Connection failure closes and Tls failure drops, matching what OpenConnection and
        // Protect do on this thread.
        Close();
        break;
    case EAheadFailure::Tls:
        Drop();
        break;
    }
    // True even when the attempt failed: an attempt ran, and bOpened carries its result.
    return true;
}

void CDataChannel::StopAhead() {
    if (!m_ahead.joinable()) {
        return;
    }
    // Only while the thread still works; once it is done, nothing it uses needs breaking off.
    if (!m_bAheadDone) {
        m_bAheadStopping = true;
        // Breaks off a connect or a handshake under way; a wait for the
        // client's connection sees the flag.
        std::lock_guard<std::mutex> lock(m_aheadMutex);
        m_dataSocket.Shutdown();
    }
    bool bOpened = false;
    FinishAhead(bOpened);
}

void CDataChannel::Close() {
    StopAhead();
    if (m_dataTls.IsOpen()) {
        m_dataTls.Close();
    }
    m_host.CloseSocket(m_dataSocket);
    // Buffered block-mode input belongs to this connection and is discarded with it.
    m_nInputStart = m_nInputEnd = 0;
}

void CDataChannel::CloseKept() {
    StopAhead();
    if (!m_dataSocket.IsOpen()) {
        return;
    }
    if (m_dataTls.IsOpen()) {
        // Between transfers the client reads nothing on the connection and
        // may answer our end only once it has the reply to the command that
        // ends it: it gets a moment, not the whole time-out.
        m_dataSocket.SetDeadline(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(
                                     std::min(kKeptCloseGraceMs, m_settings.nTimeoutMs)));
    }
    Close();
}

void CDataChannel::Drop() {
    StopAhead();
    // Drop on the TLS stream instead of Close, so there is no waiting for the client's end.
    m_dataTls.Drop();
    m_host.CloseSocket(m_dataSocket);
    m_nInputStart = m_nInputEnd = 0;
    // Only block mode remembers the loss; in stream mode the next transfer opens a new connection
    // as usual.
    m_bConnectionLost = m_bBlockMode;
}

void CDataChannel::ForgetLostConnection() {
    // CloseKept runs first, so the flag is cleared only once no connection is left.
    CloseKept();
    m_bConnectionLost = false;
}

void CDataChannel::SetProtected(bool bProtected) {
    // Data the client asked to have protected must not go on a connection
    // in the clear, nor the other way round.
    if (bProtected != m_bProtected) {
        CloseKept();
    }
    m_bProtected = bProtected;
}

void CDataChannel::SetBlockMode(bool bBlockMode) {
    if (bBlockMode != m_bBlockMode) {
        // A connection kept in one mode does not carry into the other, and a loss recorded before
        // the change no longer blocks opening.
        ForgetLostConnection();
        m_bBlockMode = bBlockMode;
    }
}

void CDataChannel::ClosePassiveListener() {
    StopAhead();
    m_host.CloseSocket(m_passiveSocket);
}

void CDataChannel::ShutdownSockets() {
    // Only shuts the sockets down; they stay open until Close, Drop or ClosePassiveListener closes
    // them.
    m_dataSocket.Shutdown();
    m_passiveSocket.Shutdown();
}

int64_t CDataChannel::Receive(void* pBuffer, size_t nCount) {
    // Reads through TLS when it is up, else straight from the socket. A negative result keeps the
    // reader's error; 0 and above are counted.
    const int64_t nReceived = m_dataTls.IsOpen() ? m_dataTls.Receive(pBuffer, nCount)
                                                 : m_dataSocket.Receive(pBuffer, nCount);
    if (nReceived < 0) {
        Failed(m_dataTls.IsOpen() ? m_dataTls.GetError() : m_dataSocket.GetError());
    } else {
        Count(static_cast<uint64_t>(nReceived));
    }
    return nReceived;
}

bool CDataChannel::HasInput(int nWaitMs) {
    // Bytes left in the block buffer count as input. A closed socket also answers true, so the
    // caller's next read fails at once instead of waiting.
    if (m_nInputStart < m_nInputEnd || !m_dataSocket.IsOpen()) {
        return true;
    }
    return m_dataSocket.WaitReadable(nWaitMs) != 0;
}

bool CDataChannel::SendAll(const void* pBuffer, size_t nCount) {
    if (m_dataTls.IsOpen()) {
        if (!m_dataTls.SendAll(pBuffer, nCount)) {
            return Failed(m_dataTls.GetError());
        }
    } else if (!m_dataSocket.SendAll(pBuffer, nCount)) {
        return Failed(m_dataSocket.GetError());
    }
    // Bytes are counted only after all of them went.
    Count(nCount);
    return true;
}

bool CDataChannel::SendFile(platform::CFile& file, uint64_t nLength) {
    // In pieces, so that whoever watches the session sees the file go; each
    // piece still leaves the copying to the system. The first are small, so
    // that the first bytes show soon on a slow link; they grow to 1 MiB, so
    // that a fast link is not slowed by the calls (pieces of 256 KiB cost a
    // loopback download some 8 % of its speed). The data socket's send
    // time-out ends a send that makes no progress.
    constexpr uint64_t kLargestPiece = 1024 * 1024;
    // Pieces of 64, 128, 256 and 512 KiB, then 1 MiB each: a 3 MiB file goes as
    // 64+128+256+512+1024+1024+64 KiB.
    uint64_t nNextPiece = 64 * 1024;
    while (nLength > 0) {
        const uint64_t nPiece = std::min(nLength, nNextPiece);
        nNextPiece = std::min(nNextPiece * 2, kLargestPiece);
        if (m_dataTls.IsOpen()) {
            if (!m_dataTls.SendFile(file, nPiece)) {
                return Failed(m_dataTls.GetError());
            }
        } else if (!m_dataSocket.SendFile(file, nPiece)) {
            return Failed(m_dataSocket.GetError());
        }
        Count(nPiece);
        nLength -= nPiece;
    }
    return true;
}

CBlockReader::EState CDataChannel::ReceiveBlocks(
    const std::function<void(const char*, size_t)>& write) {
    // The buffer only grows and keeps its content between calls, so bytes after one file's EOF
    // block stay at [m_nInputStart, m_nInputEnd) for the next call.
    if (m_vecInput.size() < kBlockInputSize) {
        m_vecInput.resize(kBlockInputSize);
    }
    CBlockReader reader;
    for (;;) {
        // Buffered bytes go to a fresh reader until its file ends. Take returns how much it
        // consumed, so bytes of the next file stay buffered.
        while (m_nInputStart < m_nInputEnd && reader.GetState() == CBlockReader::EState::InFile) {
            const char* pPiece = nullptr;
            size_t nPiece = 0;
            m_nInputStart += reader.Take(m_vecInput.data() + m_nInputStart,
                                         m_nInputEnd - m_nInputStart, pPiece, nPiece);
            if (nPiece > 0) {
                write(pPiece, nPiece);
            }
        }
        switch (reader.GetState()) {
        case CBlockReader::EState::Whole:
        case CBlockReader::EState::Suspect:
            return reader.GetState();
        case CBlockReader::EState::Broken:
            m_error = platform::CError::Make(
                platform::EErrorKind::Protocol,
                "block with a restart marker or an unknown descriptor bit on data connection");
            Drop();
            return CBlockReader::EState::Broken;
        case CBlockReader::EState::InFile:
            break;
        }
        // Reached only with every buffered byte consumed, so refilling starts at the front of the
        // buffer.
        m_nInputStart = m_nInputEnd = 0;
        const int64_t nReceived = Receive(m_vecInput.data(), m_vecInput.size());
        // A negative Receive already set m_error, so only a clean end needs an error of its own;
        // either way the connection is dropped mid-file.
        if (nReceived <= 0) {
            if (nReceived == 0) {
                m_error = platform::CError::Make(platform::EErrorKind::ConnectionLost,
                                                 "data connection ended within a file");
            }
            Drop();
            return CBlockReader::EState::Broken;
        }
        m_nInputEnd = static_cast<size_t>(nReceived);
    }
}

bool CDataChannel::SendFileBlocks(platform::CFile& file, uint64_t nLength, bool& bReadFailed,
                                  platform::CError& readError) {
    bReadFailed = false;
    // The header goes in front of the data read, so each block is one send.
    std::vector<char> buffer(kBlockHeaderSize + kMaxBlockData);
    char* const pData = buffer.data() + kBlockHeaderSize;
    uint64_t nLeft = nLength;
    for (;;) {
        // Each block carries up to kMaxBlockData bytes, and a length of 0 still sends one empty
        // EOF block.
        const size_t nWanted = static_cast<size_t>(std::min<uint64_t>(nLeft, kMaxBlockData));
        size_t nRead = 0;
        // Short reads loop. A read of 0 before nWanted means the file shrank, and the file ends
        // with what was read.
        while (nRead < nWanted && !bReadFailed) {
            const int64_t nCount = file.Read(pData + nRead, nWanted - nRead);
            if (nCount > 0) {
                nRead += static_cast<size_t>(nCount);
            } else {
                bReadFailed = true;
                readError = nCount < 0 ? file.GetError()
                                       : platform::CError::Make(platform::EErrorKind::Other,
                                                                "the file became shorter while "
                                                                "it was sent");
            }
        }
        nLeft -= nRead;
        // A read failure ends the file early with the error bit set; the framing stays complete,
        // so the connection is not dropped.
        const bool bLast = bReadFailed || nLeft == 0;
        uint8_t nDescriptor = bLast ? kBlockEndOfFile : 0;
        if (bReadFailed) {
            nDescriptor |= kBlockSuspectedErrors;
        }
        WriteBlockHeader(reinterpret_cast<unsigned char*>(buffer.data()), nDescriptor, nRead);
        // Header and data sit in one buffer, so each block is one SendAll.
        if (!SendAll(buffer.data(), kBlockHeaderSize + nRead)) {
            Drop();
            return false;
        }
        if (bLast) {
            return true;
        }
    }
}

bool CDataChannel::SendBlockPiece(const char* pData, size_t nCount) {
    while (nCount > 0) {
        // Room for the header is reserved at the front, and WriteBlockHeader fills it once the
        // block's length is known.
        if (m_pendingBlock.empty()) {
            m_pendingBlock.resize(kBlockHeaderSize);
        }
        // With 100 data bytes pending, nRoom is kMaxBlockData - 100; the next piece fills at most
        // that much.
        const size_t nRoom = kBlockHeaderSize + kMaxBlockData - m_pendingBlock.size();
        const size_t nTaken = std::min(nRoom, nCount);
        m_pendingBlock.insert(m_pendingBlock.end(), pData, pData + nTaken);
        pData += nTaken;
        nCount -= nTaken;
        // A full block waits for more: the last one must carry EOF.
        if (nCount > 0 && m_pendingBlock.size() == kBlockHeaderSize + kMaxBlockData) {
            WriteBlockHeader(reinterpret_cast<unsigned char*>(m_pendingBlock.data()), 0, kMaxBlockData);
            const bool bSent = SendAll(m_pendingBlock.data(), m_pendingBlock.size());
            m_pendingBlock.clear();
            if (!bSent) {
                Drop();
                return false;
            }
        }
    }
    return true;
}

bool CDataChannel::EndBlocks(bool bSuspect) {
    // With nothing pending, an empty EOF block goes out, so the file still ends even when no piece
    // came.
    if (m_pendingBlock.empty()) {
        m_pendingBlock.resize(kBlockHeaderSize);
    }
    const uint8_t nDescriptor = kBlockEndOfFile | (bSuspect ? kBlockSuspectedErrors : 0);
    WriteBlockHeader(reinterpret_cast<unsigned char*>(m_pendingBlock.data()), nDescriptor,
                     m_pendingBlock.size() - kBlockHeaderSize);
    const bool bSent = SendAll(m_pendingBlock.data(), m_pendingBlock.size());
    m_pendingBlock.clear();
    if (!bSent) {
        Drop();
        return false;
    }
    return true;
}

bool CDataChannel::SendBlocks(const std::string& strData) {
    // The whole data is framed in memory and sent in one call; a failed send drops the connection,
    // as the other block senders do.
    const std::string strBlocks = FrameFile(strData);
    if (!SendAll(strBlocks.data(), strBlocks.size())) {
        Drop();
        return false;
    }
    return true;
}
