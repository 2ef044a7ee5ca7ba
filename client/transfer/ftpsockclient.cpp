#include "client/transfer/ftpsockclient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "common/text.h"
#include "common/timeval.h"
#include "platform/console.h"
#include "platform/file.h"

using platform::CError;
using platform::EErrorKind;

const char* const kCancelledCause = "broken off by a stop request";

namespace {

// File data moves in large blocks: nothing on the wire depends on the size,
// and a 1 GiB file should not take a quarter of a million system calls.
constexpr size_t kFileBlockSize = 256 * 1024;
// Listings keep the small blocks, each cut at its first zero byte.
constexpr size_t kListBlockSize = 4096;

constexpr int kReplyTransferComplete = 226;
constexpr int kReplyActionCompleted = 250;

// The folder a local file lies in, for a temporary file beside it; empty for
// a bare name (the current folder).
std::string DirectoryOf(const std::string& strPath) {
    size_t nPos = strPath.find_last_of("\\/");
    if (nPos == std::string::npos) {
        return std::string();
    }
    return strPath.substr(0, nPos == 0 ? 1 : nPos);
}

bool EndsWithCrLf(const std::string& strText) {
    return strText.size() >= 2 && strText.compare(strText.size() - 2, 2, "\r\n") == 0;
}

// A failure the system reported with nCode while doing strContext (empty:
// the system's words alone), as the operator has always read it; a
// time-out says so rather than "try again", which is what the system calls
// it here.
CError SystemError(int nCode, const std::string& strContext = {}) {
    if (nCode == 0) {
        // No code kept: the system's words for none, all the same.
        const std::string strWords = platform::GetSystemErrorText(0);
        return CError::Make(EErrorKind::Other,
                            strContext.empty() ? strWords : strContext + ": " + strWords);
    }
    return CError::FromSystem(nCode, strContext);
}

CError Cancelled() { return CError::Make(EErrorKind::Cancelled, kCancelledCause); }

// The length a "213 <bytes>" reply to SIZE gives; -1 for any other reply.
int64_t SizeOfReply(int nCode, const std::string& strReply) {
    if (nCode != 213 || strReply.size() < 5 || strReply[3] != ' ') {
        return -1;
    }
    int64_t nSize = 0;
    size_t i = 4;
    for (; i < strReply.size() && strReply[i] >= '0' && strReply[i] <= '9'; ++i) {
        if (nSize > (INT64_MAX - 9) / 10) {
            return -1;
        }
        nSize = nSize * 10 + (strReply[i] - '0');
    }
    return i > 4 && (i == strReply.size() || strReply[i] == '\r') ? nSize : -1;
}

// The last line of a reply, without its line end.
std::string LastReplyLine(const std::string& strReply) {
    std::string strText = strReply;
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) {
        strText.pop_back();
    }
    const size_t nLineEnd = strText.rfind("\r\n");
    return nLineEnd == std::string::npos ? strText : strText.substr(nLineEnd + 2);
}

}  // namespace

// The port of "229 Entering Extended Passive Mode (|||6446|)": the text in
// parentheses is three delimiters, the port and a fourth delimiter. 0 when
// the reply holds none.
unsigned int ParseEpsvReply(const std::string& strReply) {
    const size_t nOpen = strReply.find('(');
    if (nOpen == std::string::npos || nOpen + 5 > strReply.size()) {
        return 0;
    }
    const char cDelimiter = strReply[nOpen + 1];
    if (strReply[nOpen + 2] != cDelimiter || strReply[nOpen + 3] != cDelimiter) {
        return 0;
    }
    unsigned int nPort = 0;
    size_t i = nOpen + 4;
    for (; i < strReply.size() && strReply[i] >= '0' && strReply[i] <= '9' && nPort <= 65535; ++i) {
        nPort = nPort * 10 + static_cast<unsigned int>(strReply[i] - '0');
    }
    const bool bClosed = i + 1 < strReply.size() && strReply[i] == cDelimiter &&
                         strReply[i + 1] == ')' && i > nOpen + 4;
    return bClosed && nPort <= 65535 ? nPort : 0;
}

// The port of "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": six numbers
// after the code, wherever they begin. The address is not used: the data
// connection goes where the command connection went. 0 when there are not
// six numbers of a byte each.
unsigned int ParsePasvReply(const std::string& strReply) {
    unsigned int numbers[6] = {};
    size_t i = strReply.find_first_of("0123456789", 3);
    for (int n = 0; n < 6; ++n) {
        if (i == std::string::npos || i >= strReply.size() || strReply[i] < '0' ||
            strReply[i] > '9') {
            return 0;
        }
        for (; i < strReply.size() && strReply[i] >= '0' && strReply[i] <= '9'; ++i) {
            numbers[n] = std::min(numbers[n] * 10 + static_cast<unsigned int>(strReply[i] - '0'), 256u);
        }
        if (numbers[n] > 255 || (n < 5 && (i >= strReply.size() || strReply[i] != ','))) {
            return 0;
        }
        ++i;
    }
    return numbers[4] * 256 + numbers[5];
}

std::string FormatPortCommand(const std::string& strAddress, unsigned int nPort) {
    std::string strCommas = strAddress;
    std::replace(strCommas.begin(), strCommas.end(), '.', ',');
    return "PORT " + strCommas + "," + std::to_string(nPort / 256) + "," +
           std::to_string(nPort % 256);
}

// ---------------------------------------------------------------------------
// Command-level operations

std::string CFtpSockClientBase::GetFailureCause() const {
    // After a cancel every failure is its consequence, whatever the socket
    // said about it.
    if (IsCancelled()) {
        return kCancelledCause;
    }
    if (m_error.IsError()) {
        return m_error.GetText();
    }
    const std::string strLine = LastReplyLine(m_strLastReply);
    if (m_nReplyCode == kNoReply || strLine.empty()) {
        return "no reply from the server";
    }
    return strLine;
}

bool CFtpSockClientBase::SendCommand(const std::string& strLine) {
    return SendCommands({strLine});
}

bool CFtpSockClientBase::SendCommands(const std::vector<std::string>& vecLines) {
    if (HasNoCommandSocket() || !IsConnected()) {
        return true;
    }
    m_error = {};
    if (IsCancelled()) {
        m_error = Cancelled();
        return false;
    }
    std::string strSend;
    for (const std::string& strLine : vecLines) {
        if (strLine.empty()) {
            m_error = CError::Make(EErrorKind::Protocol, "empty command");
            return false;
        }
        const size_t nStart = strSend.size();
        strSend += strLine;
        if (!EndsWithCrLf(strSend)) {
            strSend += "\r\n";
        }
        if (strSend.find_first_of("\r\n", nStart) < strSend.size() - 2) {
            m_error = CError::Make(EErrorKind::Protocol, "a line end inside the command");
            return false;
        }
    }
    size_t nDone = 0;
    while (nDone < strSend.size()) {
        int64_t nSent = CommandSend(strSend.data() + nDone, strSend.size() - nDone);
        if (nSent <= 0) {
            if (!m_error.IsError()) {
                m_error = CError::Make(EErrorKind::ConnectionLost, "the command could not be sent");
            }
            return false;
        }
        nDone += static_cast<size_t>(nSent);
    }
    return true;
}

std::string CFtpSockClientBase::ReadReply() {
    if (HasNoCommandSocket() || !IsConnected()) {
        return std::string();
    }
    m_error = {};
    if (IsCancelled() && !AreRepliesDueAfterCancel()) {
        m_nReplyCode = kNoReply;
        return m_strLastReply = std::string();
    }
    BeginReply();
    struct CReplyEnd {
        CFtpSockClientBase& client;
        ~CReplyEnd() { client.EndReply(); }
    } replyEnd{*this};
    m_replyReader.Reset();
    CReplyReader::EStatus eStatus = CReplyReader::EStatus::NeedMore;
    while (eStatus == CReplyReader::EStatus::NeedMore) {
        char c = 0;
        const int64_t nReceived = CommandReceive(&c);
        if (nReceived != 1) {
            // What arrived is kept for the log, but it is no reply: even a
            // complete first line must not pass for an answer.
            if (!m_error.IsError()) {
                m_error = nReceived == 0
                              ? CError::Make(EErrorKind::ConnectionLost, "connection closed by the server")
                              : CError::Make(EErrorKind::TimedOut, "no reply from the server");
            }
            m_nReplyCode = kNoReply;
            return m_strLastReply = m_replyReader.GetText();
        }
        eStatus = m_replyReader.Add(c);
    }
    if (eStatus == CReplyReader::EStatus::TooLong) {
        m_error = CError::Make(EErrorKind::Protocol, "reply too long");
        m_nReplyCode = kNoReply;
        return m_strLastReply = m_replyReader.GetText();
    }
    m_nReplyCode = m_replyReader.GetCode();
    return m_strLastReply = m_replyReader.GetText();
}

bool CFtpSockClientBase::Login(const std::string& strUser, const std::string& strPassword) {
    if (HasNoCommandSocket() || !IsConnected()) {
        return false;
    }
    std::vector<std::string> vecLines = LinesBeforeUser();
    const bool bBefore = !vecLines.empty();
    vecLines.push_back("USER " + strUser);
    if (!SendCommands(vecLines) || (bBefore && !OnRepliesBeforeUser())) {
        return false;
    }
    ReadReply();
    // Only a server that asks for the password gets it; what comes after
    // the login goes in the same write.
    std::vector<std::string> vecPass = {"PASS " + strPassword};
    const std::vector<std::string> vecAfter = LinesAfterPassword();
    vecPass.insert(vecPass.end(), vecAfter.begin(), vecAfter.end());
    if (m_nReplyCode != 331 || !SendCommands(vecPass)) {
        return false;
    }
    ReadReply();
    const bool bLoggedIn = m_nReplyCode == 230;
    if (!vecAfter.empty()) {
        // The login's reply stays the one that tells how it went.
        const std::string strPassReply = m_strLastReply;
        const int nPassCode = m_nReplyCode;
        OnRepliesAfterPassword(bLoggedIn);
        if (m_nReplyCode != kNoReply) {
            m_strLastReply = strPassReply;
            m_nReplyCode = nPassCode;
        }
    }
    return bLoggedIn && AfterLogin();
}

bool CFtpSockClientBase::SetBinaryType() {
    if (HasNoCommandSocket() || !IsConnected() || !SendCommand("TYPE I")) {
        return false;
    }
    ReadReply();
    return m_nReplyCode == 200;
}

namespace {

// What a reply to MD5 says: the text after the first blank of a 200 reply,
// without its line end; empty text for anything else.
std::string Md5OfReply(int nCode, std::string strReply) {
    if (nCode != 200) {
        return std::string();
    }
    while (!strReply.empty() && strReply.back() == '\n') {
        strReply.pop_back();
    }
    while (!strReply.empty() && strReply.back() == '\r') {
        strReply.pop_back();
    }
    size_t nBlank = strReply.find(' ');
    return nBlank == std::string::npos ? std::string() : strReply.substr(nBlank + 1);
}

// The last line of a reply (the one with its code and a blank), without its
// line end: stock servers tell what they are doing in the lines before.
std::string LastLineOf(std::string strReply) {
    while (!strReply.empty() && (strReply.back() == '\n' || strReply.back() == '\r')) {
        strReply.pop_back();
    }
    const size_t nLineEnd = strReply.rfind('\n');
    return nLineEnd == std::string::npos ? strReply : strReply.substr(nLineEnd + 1);
}

// strText in lower case when it is an MD5 digest, 32 hexadecimal digits of
// either case (ProFTPD's XMD5 writes upper case); else empty text.
std::string Md5DigitsOf(const std::string& strText) {
    if (strText.size() != 32 || strText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::string();
    }
    std::string strDigits = strText;
    for (char& c : strDigits) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return strDigits;
}

// HASH's "213 MD5 0-<last> <digest> <path>", for the file asked and all of
// it (a range from 0; a server that took only part would not start there).
std::string HashMd5OfReply(int nCode, const std::string& strReply,
                           const std::string& strRemoteName) {
    const std::string strLine = LastLineOf(strReply);
    const std::string strStart = "213 ";
    if (nCode != 213 || strLine.compare(0, strStart.size(), strStart) != 0) {
        return std::string();
    }
    const size_t nAlgorithm = strStart.size();
    const size_t nRange = strLine.find(' ', nAlgorithm);
    if (nRange == std::string::npos ||
        !EqualsNoCase(strLine.substr(nAlgorithm, nRange - nAlgorithm), "MD5")) {
        return std::string();
    }
    const size_t nDigest = strLine.find(' ', nRange + 1);
    if (nDigest == std::string::npos) {
        return std::string();
    }
    const std::string strRange = strLine.substr(nRange + 1, nDigest - nRange - 1);
    if (strRange.size() < 3 || strRange.compare(0, 2, "0-") != 0 ||
        strRange.find_first_not_of("0123456789", 2) != std::string::npos) {
        return std::string();
    }
    const size_t nPath = strLine.find(' ', nDigest + 1);
    if (nPath == std::string::npos || strLine.substr(nPath + 1) != strRemoteName) {
        return std::string();
    }
    return Md5DigitsOf(strLine.substr(nDigest + 1, nPath - nDigest - 1));
}

// XMD5's "2xx <digest>" (ProFTPD: "250 <DIGEST>").
std::string Xmd5OfReply(int nCode, const std::string& strReply) {
    const std::string strLine = LastLineOf(strReply);
    if (nCode < 200 || nCode > 299 || strLine.size() < 4 || strLine[3] != ' ') {
        return std::string();
    }
    return Md5DigitsOf(strLine.substr(4));
}

// The name as MD5 may carry it: a name with a line end inside would be
// refused by SendCommands, and with it every other line of the write.
bool CanAskDigestOf(const std::string& strRemoteName) {
    return !strRemoteName.empty() && strRemoteName.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::string CFtpSockClientBase::GetRemoteDigest(const std::string& strRemoteName) {
    if (strRemoteName.empty() || HasNoCommandSocket() || !IsConnected()) {
        return std::string();
    }
    if (m_bSelectHashMd5) {
        if (!SendCommand(kSelectHashMd5)) {
            return std::string();
        }
        ReadReply();
        m_bSelectHashMd5 = false;
    }
    if (!SendCommand(DigestQuery(strRemoteName))) {
        return std::string();
    }
    const std::string strReply = ReadReply();
    NoteDigestReply();
    return DigestOfReply(m_nReplyCode, strReply, strRemoteName);
}

void CFtpSockClientBase::NoteDigestReply() {
    // 500, 501 and 502 are a server's answers to a command it does not know.
    // Only our own MD5 tells that the server is one of ours.
    if (m_eDigestCommand == EDigestCommand::Md5 && m_nReplyCode != kNoReply &&
        (m_nReplyCode < 500 || m_nReplyCode > 502)) {
        m_bKnowsDigests = true;
    }
}

std::string CFtpSockClientBase::DigestQuery(const std::string& strRemoteName) const {
    switch (m_eDigestCommand) {
    case EDigestCommand::Hash:
        return "HASH " + strRemoteName;
    case EDigestCommand::Xmd5:
        return "XMD5 " + strRemoteName;
    case EDigestCommand::Md5:
        break;
    }
    return "MD5 " + strRemoteName;
}

std::string CFtpSockClientBase::DigestOfReply(int nCode, const std::string& strReply,
                                              const std::string& strRemoteName) const {
    switch (m_eDigestCommand) {
    case EDigestCommand::Hash:
        return HashMd5OfReply(nCode, strReply, strRemoteName);
    case EDigestCommand::Xmd5:
        return Xmd5OfReply(nCode, strReply);
    case EDigestCommand::Md5:
        break;
    }
    return Md5OfReply(nCode, strReply);
}

std::vector<std::string> CFtpSockClientBase::GetRemoteDigests(
    const std::vector<std::string>& vecRemoteNames, const std::function<void()>& fnMeanwhile) {
    std::vector<std::string> vecDigests(vecRemoteNames.size());
    // The caller's own digests are taken on a thread of their own while this
    // one talks to the server, however long either takes.
    std::exception_ptr pMeanwhileError;
    std::thread meanwhile([&] {
        try {
            if (fnMeanwhile) {
                fnMeanwhile();
            }
        } catch (...) {
            pMeanwhileError = std::current_exception();
        }
    });
    if (!HasNoCommandSocket() && IsConnected()) {
        // The queries go out ahead of their replies, but never more than a
        // window of them: the server writes replies while we still write
        // queries, and with neither side reading both would wait for ever.
        size_t nSent = 0;       // names up to here are asked (or skipped)
        size_t nRead = 0;       // replies read up to here
        size_t nBytesOut = 0;   // of the queries whose replies are due
        std::string strBefore = LineBeforeDigests();
        bool bSelectHashMd5 = std::exchange(m_bSelectHashMd5, false);
        while (nRead < vecRemoteNames.size()) {
            if (nSent < vecRemoteNames.size() && nBytesOut <= kDigestWindowBytes / 2) {
                std::vector<std::string> vecLines;
                if (bSelectHashMd5) {
                    vecLines.push_back(kSelectHashMd5);
                }
                if (!strBefore.empty()) {
                    vecLines.push_back(strBefore);
                }
                for (; nSent < vecRemoteNames.size() && nBytesOut < kDigestWindowBytes; ++nSent) {
                    if (CanAskDigestOf(vecRemoteNames[nSent])) {
                        vecLines.push_back(DigestQuery(vecRemoteNames[nSent]));
                        nBytesOut += vecLines.back().size() + 2;
                    }
                }
                if (!vecLines.empty() && !SendCommands(vecLines)) {
                    break;
                }
                // Whatever it answers, the replies to HASH say which
                // algorithm they are of.
                if (std::exchange(bSelectHashMd5, false)) {
                    ReadReply();
                    if (m_nReplyCode == kNoReply) {
                        break;
                    }
                }
                if (!strBefore.empty()) {
                    strBefore.clear();
                    ReadReply();
                    if (m_nReplyCode == kNoReply) {
                        break;
                    }
                    OnReplyBeforeDigests();
                }
            }
            for (; nRead < nSent && !CanAskDigestOf(vecRemoteNames[nRead]); ++nRead) {
            }
            if (nRead == nSent) {
                continue;
            }
            const std::string strReply = ReadReply();
            if (m_nReplyCode == kNoReply) {
                // The connection is gone; no later reply will come either.
                break;
            }
            NoteDigestReply();
            vecDigests[nRead] = DigestOfReply(m_nReplyCode, strReply, vecRemoteNames[nRead]);
            nBytesOut -= DigestQuery(vecRemoteNames[nRead]).size() + 2;
            ++nRead;
        }
    }
    meanwhile.join();
    if (pMeanwhileError) {
        std::rethrow_exception(pMeanwhileError);
    }
    return vecDigests;
}

bool CFtpSockClientBase::Quit() {
    if (HasNoCommandSocket()) {
        return false;
    }
    if (IsConnected()) {
        SendCommand("QUIT");
    }
    DeleteCommandSocket();
    return true;
}

// ---------------------------------------------------------------------------
// TCP client

const char* CFtpSockClient::StateName(EState eState) {
    switch (eState) {
    case EState::Disconnected:
        return "Disconnected";
    case EState::Connecting:
        return "Connecting";
    case EState::ReadingGreeting:
        return "ReadingGreeting";
    case EState::NegotiatingTls:
        return "NegotiatingTls";
    case EState::Connected:
        return "Connected";
    case EState::LoggingIn:
        return "LoggingIn";
    case EState::Ready:
        return "Ready";
    case EState::OpeningData:
        return "OpeningData";
    case EState::Transferring:
        return "Transferring";
    case EState::ReadingTransferReply:
        return "ReadingTransferReply";
    case EState::Quitting:
        return "Quitting";
    case EState::Lost:
        return "Lost";
    }
    return "?";
}

CFtpSockClient::CFtpSockClient() {
    const char* pszTrace = std::getenv("TANDREL_TRACE");
    m_bTrace = pszTrace != nullptr && *pszTrace != '\0';
    m_DataConnection.SetRole("data connection");
    m_PassiveConnection.SetRole("data connection");
    m_listener.socket.SetRole("data listener");
}

CFtpSockClient::~CFtpSockClient() {
    DeleteCommandSocket();
    m_listener.socket.Close();
}

void CFtpSockClient::SetState(EState eState) {
    // A lost connection stays lost, whatever the step that found out goes
    // on to do, until its socket is dropped.
    if (m_eState == EState::Lost && eState != EState::Disconnected) {
        return;
    }
    if (eState == m_eState) {
        return;
    }
    if (m_bTrace) {
        platform::WriteErrorLine(std::string("client: ") + StateName(m_eState) + " -> " +
                                 StateName(eState));
    }
    m_eState = eState;
}

void CFtpSockClient::SetTimeout(int nTimeoutMs) {
    m_nTimeoutMs = nTimeoutMs;
    if (m_pCommandSocket != nullptr && IsConnected()) {
        m_pCommandSocket->SetTimeouts(nTimeoutMs);
    }
}

void CFtpSockClient::Cancel() {
    CFtpSockClientBase::Cancel();
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    // A committed upload is made on the server whatever comes: the replies
    // that say so are still read, and the command channel is shut down once
    // they are (SettleCommittedUpload).
    if (m_pCommandSocket != nullptr && !m_bRepliesDueAfterCancel) {
        m_pCommandSocket->Shutdown();
    }
    m_PassiveConnection.Shutdown();
    m_DataConnection.Shutdown();
}

bool CFtpSockClient::AreRepliesDueAfterCancel() const {
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    return m_bRepliesDueAfterCancel;
}

bool CFtpSockClient::HasDataConnection() {
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    return m_DataConnection.IsOpen();
}

void CFtpSockClient::SetCommandSocket(platform::CSocket* pSocket) {
    platform::CSocket* pOld;
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        pOld = m_pCommandSocket;
        m_pCommandSocket = pSocket;
    }
    delete pOld;
}

bool CFtpSockClient::Connect(const std::string& strHost, unsigned int nPort) {
    CreateCommandSocket();
    // A cancel that came before the socket was there had nothing to shut
    // down; this is where it must be seen.
    if (HasNoCommandSocket() || IsCancelled()) {
        return false;
    }
    SetState(EState::Connecting);
    platform::CSocketAddress address;
    address.nPort = static_cast<uint16_t>(nPort);
    m_bNoEpsv = false;
    m_bNoPasv = false;
    m_error = {};
    // "[::1]" as in a URL is taken too.
    std::string strLiteral = strHost;
    if (strLiteral.size() > 2 && strLiteral.front() == '[' && strLiteral.back() == ']') {
        strLiteral = strLiteral.substr(1, strLiteral.size() - 2);
    }
    bool bFound = platform::ParseIpAddress(strLiteral, address) ||
                  platform::ResolveHostAddress(strHost, address);
    bool bSocketMade = true;
    if (bFound && address.bIpv6) {
        // The command socket was made for IPv4; under the lock, as Cancel
        // may shut it down meanwhile.
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        const bool bIpv6 = true;
        bSocketMade = m_pCommandSocket->Create(bIpv6);
    }
    bool bConnected = false;
    if (!bSocketMade) {
        m_error = SystemError(m_pCommandSocket->GetLastError());
    } else if (m_tlsUnavailable.IsError()) {
        m_error = m_tlsUnavailable.Prefixed("TLS");
    } else if (nPort > 0xFFFF) {
        m_error = CError::Make(EErrorKind::NotFound, "no such port");
    } else if (!bFound) {
        m_error = CError::Make(EErrorKind::NotFound, "host name not found");
    } else if (!ConnectRetryingRefused(address) || !m_pCommandSocket->SetTimeouts(m_nTimeoutMs)) {
        m_error = SystemError(m_pCommandSocket->GetLastError());
    } else {
        bConnected = true;
        m_serverAddress = address;
    }
    if (!bConnected) {
        SetState(EState::Disconnected);
        return false;
    }
    // Commands are short and each waits for its reply: none should wait
    // for an acknowledgement first.
    m_pCommandSocket->SetNoDelay();
    SetState(EState::ReadingGreeting);
    // AUTH TLS goes before the greeting has come: the server reads it once
    // it has greeted, and answers at once, so that asking for TLS costs no
    // round trip of its own.
    const bool bAuthSent = m_pTls && SendCommand("AUTH TLS");
    ReadReply();
    if (m_nReplyCode != 220) {
        SetState(EState::Disconnected);
        return false;
    }
    m_strTlsHost = m_strTlsHostName.empty() ? strLiteral : m_strTlsHostName;
    if (m_pTls) {
        SetState(EState::NegotiatingTls);
        // The greeting stays the reply of the connect.
        const std::string strGreeting = m_strLastReply;
        if (!StartTls(bAuthSent)) {
            SetState(EState::Disconnected);
            return false;
        }
        m_strLastReply = strGreeting;
        m_nReplyCode = 220;
    }
    SetState(EState::Connected);
    return true;
}

bool CFtpSockClient::Login(const std::string& strUser, const std::string& strPassword) {
    if (HasNoCommandSocket() || !IsConnected()) {
        return false;
    }
    SetState(EState::LoggingIn);
    const bool bLoggedIn = CFtpSockClientBase::Login(strUser, strPassword);
    SetState(bLoggedIn ? EState::Ready : EState::Connected);
    return bLoggedIn;
}

bool CFtpSockClient::Quit() {
    if (HasNoCommandSocket()) {
        return false;
    }
    SetState(EState::Quitting);
    return CFtpSockClientBase::Quit();
}

bool CFtpSockClient::ConnectRetryingRefused(const platform::CSocketAddress& address) {
    using CClock = std::chrono::steady_clock;
    const CClock::time_point start = CClock::now();
    const CClock::time_point end = start + std::chrono::milliseconds(m_nTimeoutMs);
    const CClock::time_point retryEnd =
        start + std::chrono::milliseconds(std::min(m_nTimeoutMs, kRefusedRetryMs));
    for (;;) {
        const auto nLeftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - CClock::now()).count();
        if (m_pCommandSocket->Connect(address, static_cast<int>(std::max<long long>(nLeftMs, 1)))) {
            return true;
        }
        if (m_pCommandSocket->GetLastError() != platform::GetRefusedErrorCode() ||
            CClock::now() + std::chrono::milliseconds(kRefusedRetryPauseMs) > retryEnd ||
            IsCancelled()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRefusedRetryPauseMs));
        // A socket whose connect failed is not used again (Windows does not
        // allow it); under the lock, as Cancel may shut it down meanwhile.
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        if (IsCancelled() || !m_pCommandSocket->Create(address.bIpv6)) {
            return false;
        }
    }
}

void CFtpSockClient::BeginReply() {
    if (m_pCommandSocket != nullptr) {
        m_pCommandSocket->SetDeadline(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(m_nTimeoutMs));
    }
}

void CFtpSockClient::EndReply() {
    if (m_pCommandSocket != nullptr) {
        m_pCommandSocket->ClearDeadline();
    }
}

bool CFtpSockClient::StartTls(bool bAuthSent) {
    if (!bAuthSent && !SendCommand("AUTH TLS")) {
        return false;
    }
    ReadReply();
    if (m_nReplyCode != 234) {
        // Never a quiet fall back to the clear: the password would follow.
        m_error = CError::Make(EErrorKind::Tls, "the server offers no TLS: " + GetFailureCause());
        return false;
    }
    // The handshake is part of the connect, and bound as one.
    m_pCommandSocket->SetDeadline(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(m_nTimeoutMs));
    const bool bHandshaken = m_commandTls.Connect(*m_pTls, *m_pCommandSocket, m_strTlsHost);
    m_pCommandSocket->ClearDeadline();
    if (!bHandshaken) {
        m_error = m_commandTls.GetError().Prefixed("TLS");
        return false;
    }
    return true;
}

std::vector<std::string> CFtpSockClient::LinesBeforeUser() {
    // The data connections' protection is agreed in the write of USER, at
    // no round trip of its own; a server that wants it only after the login
    // gets it then.
    m_bProtectionAgreed = false;
    if (!m_commandTls.IsOpen()) {
        return {};
    }
    return {"PBSZ 0", "PROT P"};
}

bool CFtpSockClient::OnRepliesBeforeUser() {
    ReadReply();
    const int nPbszCode = m_nReplyCode;
    if (nPbszCode == kNoReply) {
        return false;
    }
    ReadReply();
    m_bProtectionAgreed = nPbszCode == 200 && m_nReplyCode == 200;
    return m_nReplyCode != kNoReply;
}

bool CFtpSockClient::AfterLogin() {
    if (!m_commandTls.IsOpen() || m_bProtectionAgreed) {
        return true;
    }
    const std::vector<std::string> vecLines = {"PBSZ 0", "PROT P"};
    if (!SendCommands(vecLines)) {
        return false;
    }
    bool bAgreed = true;
    for (const std::string& strCommand : vecLines) {
        ReadReply();
        if (bAgreed && m_nReplyCode != 200) {
            bAgreed = false;
            m_error = CError::Make(EErrorKind::Tls, strCommand + ": " + GetFailureCause());
        }
        if (m_nReplyCode == kNoReply) {
            break;
        }
    }
    m_bProtectionAgreed = bAgreed;
    return bAgreed;
}

std::vector<std::string> CFtpSockClient::LinesAfterPassword() {
    m_bTypeAsked = m_bBlockModeAllowed;
    return m_bTypeAsked ? kTypeLines : std::vector<std::string>();
}

void CFtpSockClient::OnRepliesAfterPassword(bool bLoggedIn) {
    // After a refused login the connection is of no more use: their
    // replies are not waited for.
    if (bLoggedIn) {
        m_bTypeSet = ReadTypeReplies();
        m_strTypeReply = m_strLastReply;
        m_nTypeCode = m_nReplyCode;
    } else {
        m_bTypeAsked = false;
    }
}

bool CFtpSockClient::SetBinaryType() {
    if (m_bTypeAsked) {
        // Asked with the password already.
        m_bTypeAsked = false;
        if (m_nReplyCode != kNoReply) {
            m_strLastReply = m_strTypeReply;
            m_nReplyCode = m_nTypeCode;
        }
        return m_bTypeSet;
    }
    if (HasNoCommandSocket() || !IsConnected() || !m_bBlockModeAllowed) {
        return CFtpSockClientBase::SetBinaryType();
    }
    return SendCommands(kTypeLines) && ReadTypeReplies();
}

void CFtpSockClientBase::MakeRemoteFolder(const std::string& strFolder) {
    std::vector<std::string> vecLines;
    std::string strPath = !strFolder.empty() && strFolder[0] == '/' ? "/" : "";
    size_t nStart = 0;
    while (nStart <= strFolder.size()) {
        size_t nEnd = strFolder.find('/', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strFolder.size();
        }
        const std::string strPart = strFolder.substr(nStart, nEnd - nStart);
        if (!strPart.empty() && strPart != ".") {
            strPath += (strPath.empty() || strPath == "/" ? "" : "/") + strPart;
            vecLines.push_back("MKD " + strPath);
        }
        nStart = nEnd + 1;
    }
    if (vecLines.empty() || HasNoCommandSocket() || !SendCommands(vecLines)) {
        return;
    }
    for (size_t i = 0; i < vecLines.size(); ++i) {
        ReadReply();
        if (m_nReplyCode == kNoReply) {
            return;
        }
    }
}

std::string CFtpSockClient::KeepTimes(const std::vector<CTransferJob>& vecMoved,
                                      const std::function<void(size_t, const std::string&)>& fnFailed) {
    // Replies to a window of lines fit the buffers of both sides, so that
    // neither waits for the other to read.
    constexpr size_t kWindow = 256;
    std::string strCannot;
    std::vector<std::string> vecLines;
    std::vector<size_t> vecAsked;
    auto askAndSet = [&] {
        if (vecLines.empty()) {
            return true;
        }
        bool bAnswered = SendCommands(vecLines);
        for (size_t i = 0; i < vecAsked.size(); ++i) {
            const CTransferJob& job = vecMoved[vecAsked[i]];
            const std::string strReply = bAnswered ? TrimRight(ReadReply()) : std::string();
            bAnswered = bAnswered && m_nReplyCode != kNoReply;
            if (!bAnswered) {
                fnFailed(vecAsked[i], GetFailureCause());
                continue;
            }
            const char* pszVerb = job.bGet ? "MDTM" : "MFMT";
            platform::CDateTime timeUtc;
            if (m_nReplyCode != 213 || (job.bGet && !ParseTimeVal(Trim(strReply.substr(3)), timeUtc))) {
                fnFailed(vecAsked[i], std::string(pszVerb) + ": " + strReply);
                continue;
            }
            platform::CError error;
            if (job.bGet && !platform::SetModifiedTime(job.strLocalPath, timeUtc, &error)) {
                fnFailed(vecAsked[i], error.GetText());
            }
        }
        vecLines.clear();
        vecAsked.clear();
        return bAnswered;
    };
    for (size_t nJob = 0; nJob < vecMoved.size(); ++nJob) {
        const CTransferJob& job = vecMoved[nJob];
        if (job.bGet) {
            vecLines.push_back("MDTM " + job.strRemoteName);
        } else if (!m_bOffersMfmt) {
            strCannot = "the server cannot set file times (no MFMT among its features): "
                        "copies sent keep the time of their transfer";
            continue;
        } else {
            platform::CFileInfo info;
            if (!platform::GetFileInfo(job.strLocalPath, info)) {
                fnFailed(nJob, platform::GetSystemErrorText(platform::GetLastSystemError()));
                continue;
            }
            vecLines.push_back("MFMT " + FormatTimeVal(info.timeLastWriteUtc) + " " + job.strRemoteName);
        }
        vecAsked.push_back(nJob);
        if (vecLines.size() == kWindow && !askAndSet()) {
            // The connection is gone: what is left cannot be asked either.
            for (size_t nLater = nJob + 1; nLater < vecMoved.size(); ++nLater) {
                fnFailed(nLater, GetFailureCause());
            }
            return strCannot;
        }
    }
    askAndSet();
    return strCannot;
}

namespace {

// The lines of a FEAT reply that name features (after a blank, RFC 2389),
// without the blank and the line end.
std::vector<std::string> FeatureLines(const std::string& strFeatures) {
    std::vector<std::string> vecLines;
    size_t nStart = 0;
    while (nStart < strFeatures.size()) {
        size_t nEnd = strFeatures.find('\n', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strFeatures.size();
        }
        std::string strLine = strFeatures.substr(nStart, nEnd - nStart);
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        if (strLine.size() > 1 && strLine[0] == ' ') {
            vecLines.push_back(strLine.substr(1));
        }
        nStart = nEnd + 1;
    }
    return vecLines;
}

}  // namespace

CFtpSockClientBase::EDigestCommand CFtpSockClient::DigestCommandOf(const std::string& strFeatures,
                                                                   bool& bSelectHashMd5) {
    bSelectHashMd5 = false;
    bool bMd5 = false;
    bool bTime = false;
    bool bHashMd5 = false;
    bool bHashMd5Selected = false;
    bool bXmd5 = false;
    for (const std::string& strLine : FeatureLines(strFeatures)) {
        const size_t nBlank = strLine.find(' ');
        const std::string strName = strLine.substr(0, nBlank);
        bMd5 = bMd5 || (EqualsNoCase(strName, "MD5") && nBlank == std::string::npos);
        bTime = bTime || (EqualsNoCase(strName, "TIME") && nBlank == std::string::npos);
        bXmd5 = bXmd5 || (EqualsNoCase(strName, "XMD5") && nBlank == std::string::npos);
        if (!EqualsNoCase(strName, "HASH") || nBlank == std::string::npos) {
            continue;
        }
        // "HASH SHA-256;MD5*;": the algorithms, the selected one starred.
        const std::string strList = strLine.substr(nBlank + 1) + ";";
        for (size_t nStart = 0, nEnd; (nEnd = strList.find(';', nStart)) != std::string::npos;
             nStart = nEnd + 1) {
            std::string strAlgorithm = strList.substr(nStart, nEnd - nStart);
            const bool bSelected = !strAlgorithm.empty() && strAlgorithm.back() == '*';
            if (bSelected) {
                strAlgorithm.pop_back();
            }
            if (EqualsNoCase(strAlgorithm, "MD5")) {
                bHashMd5 = true;
                bHashMd5Selected = bSelected;
            }
        }
    }
    // MD5 and TIME together are TandrelServer: its MD5 answers from the
    // digests it keeps, several files at once. Another server's MD5 (ProFTPD
    // has one) answers in a form of its own.
    if (bMd5 && bTime) {
        return EDigestCommand::Md5;
    }
    if (bHashMd5) {
        bSelectHashMd5 = !bHashMd5Selected;
        return EDigestCommand::Hash;
    }
    if (bXmd5) {
        return EDigestCommand::Xmd5;
    }
    // A server that names no way is asked as always: an older TandrelServer
    // answers, any other refuses and its files move.
    return EDigestCommand::Md5;
}

// Block mode is asked for before the features are known: a server without
// it refuses, and that costs no round trip of its own.
const std::vector<std::string> CFtpSockClient::kTypeLines = {"TYPE I", "FEAT", "MODE B"};

bool CFtpSockClient::ReadTypeReplies() {
    const std::string strTypeReply = ReadReply();
    const int nTypeCode = m_nReplyCode;
    if (nTypeCode == kNoReply) {
        return false;
    }
    const std::string strFeatures = ReadReply();
    const int nFeatCode = m_nReplyCode;
    // One feature per line, after a blank (RFC 2389).
    m_bOffersBlockMode = nFeatCode == 211 && (strFeatures.find("\n MODE B\r") != std::string::npos ||
                                              strFeatures.find("\n MODE B\n") != std::string::npos);
    m_bOffersMfmt = nFeatCode == 211 && (strFeatures.find("\n MFMT\r") != std::string::npos ||
                                         strFeatures.find("\n MFMT\n") != std::string::npos);
    m_eDigestCommand = nFeatCode == 211 ? DigestCommandOf(strFeatures, m_bSelectHashMd5)
                                        : EDigestCommand::Md5;
    if (nFeatCode != 211) {
        m_bSelectHashMd5 = false;
    }
    // Deltas go through block mode only, and need all four commands.
    m_bOffersDeltas = m_bOffersBlockMode;
    for (const char* pszCommand : {"\n BASE", "\n DLTA", "\n PTCH", "\n SIGN"}) {
        const std::string strLine(pszCommand);
        m_bOffersDeltas = m_bOffersDeltas && (strFeatures.find(strLine + "\r") != std::string::npos ||
                                              strFeatures.find(strLine + "\n") != std::string::npos);
    }
    if (nFeatCode != kNoReply) {
        ReadReply();
        m_bBlockMode = m_nReplyCode == 200 && m_bOffersBlockMode;
        if (m_nReplyCode == 200 && !m_bOffersBlockMode && SendCommand("MODE S")) {
            // A server that has block mode without saying so frames its data
            // in ways we do not know: back to stream mode.
            ReadReply();
        }
    }
    if (m_nReplyCode != kNoReply) {
        m_strLastReply = strTypeReply;
        m_nReplyCode = nTypeCode;
    }
    return nTypeCode == 200;
}

std::string CFtpSockClient::LineBeforeDigests() {
    // The data port of the transfers to come is set up in the round trip of
    // the digests: the server opens its end meanwhile, and so do we (a
    // passive connection made while the server digests, under TLS the
    // handshake too).
    m_bPortBeforeDigests = false;
    if (!m_bBlockMode || HasBlockConnection() || IsCancelled()) {
        return {};
    }
    const bool bActive =
        m_eDataMode == EDataMode::Active || (m_eDataMode == EDataMode::Auto && m_bNoPasv);
    if (bActive) {
        if (!PrepareDataListener()) {
            return {};
        }
        m_bPortBeforeDigests = true;
        return m_listener.strPortCommand;
    }
    platform::CSocketAddress server;
    if (m_bNoEpsv || m_pCommandSocket == nullptr || !m_pCommandSocket->GetPeerAddress(server)) {
        return {};
    }
    return "EPSV";
}

void CFtpSockClient::OnReplyBeforeDigests() {
    // Anything but the port leaves the data port to the transfers, which
    // ask again and judge the answer.
    if (m_bPortBeforeDigests) {
        if (m_nReplyCode != 200) {
            CloseDataListener();
            return;
        }
        m_bBlockPortSet = true;
    } else {
        if (m_nReplyCode != 229) {
            return;
        }
        const unsigned int nPort = ParseEpsvReply(m_strLastReply);
        if (nPort == 0 || !ConnectPassive(nPort)) {
            return;
        }
        m_bBlockPortSet = true;
    }
    MakeBlockConnectionAhead();
}

long long CFtpSockClient::SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CFtpSockClient::HasBlockConnection() const {
    // The connection is not looked at while a thread may be making it.
    return m_bBlockPortSet || m_blockAhead.joinable() || m_DataConnection.IsOpen();
}

bool CFtpSockClient::MakeBlockConnection(const platform::CTlsStream* pTlsOf, CError& error) {
    platform::CSocket dataSocket;
    bool bHave = false;
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        if (m_PassiveConnection.IsOpen()) {
            dataSocket = std::move(m_PassiveConnection);
            bHave = true;
        }
    }
    while (!bHave) {
        if (IsCancelled() || m_bBlockAheadStop) {
            error = Cancelled();
            return false;
        }
        const long long nLeft = m_nBlockAcceptDeadlineMs - SteadyNowMs();
        if (nLeft <= 0 || !m_listener.socket.IsOpen()) {
            error = CError::Make(EErrorKind::TimedOut, "the server did not open the data connection");
            return false;
        }
        const int nReady =
            m_listener.socket.WaitReadable(static_cast<int>(std::clamp<long long>(nLeft, 1, 50)));
        bool bFailed = false;
        if (nReady < 0 || (nReady > 0 && !AcceptFromServer(dataSocket, bFailed) && bFailed)) {
            error = m_listener.socket.GetError();
            return false;
        }
        bHave = nReady > 0 && dataSocket.IsOpen();
    }
    if (!dataSocket.SetTimeouts(m_nTimeoutMs)) {
        error = dataSocket.GetError();
        return false;
    }
    if (!TakeDataConnection(std::move(dataSocket))) {
        error = Cancelled();
        return false;
    }
    // Once per connection, for every file it carries; it takes up the
    // command connection's TLS session.
    if (pTlsOf != nullptr && !m_dataTls.Connect(*m_pTls, m_DataConnection, m_strTlsHost, pTlsOf)) {
        error = m_dataTls.GetError().Prefixed("TLS").Prefix("data connection");
        return false;
    }
    return true;
}

void CFtpSockClient::MakeBlockConnectionAhead() {
    if (!m_bBlockPortSet || !m_commandTls.IsOpen() || m_blockAhead.joinable() ||
        m_DataConnection.IsOpen() || IsCancelled()) {
        return;
    }
    m_aheadSession.HoldSessionOf(m_commandTls);
    m_bBlockAheadStop = false;
    m_bBlockAheadDone = false;
    m_bBlockAheadMade = false;
    m_nBlockAcceptDeadlineMs = std::numeric_limits<long long>::max();
    m_blockAhead = std::thread([this] {
        m_bBlockAheadMade = MakeBlockConnection(&m_aheadSession, m_blockAheadError);
        m_bBlockAheadDone = true;
    });
}

bool CFtpSockClient::FinishBlockConnectionAhead(bool& bMade) {
    if (!m_blockAhead.joinable()) {
        return false;
    }
    m_nBlockAcceptDeadlineMs =
        std::min<long long>(m_nBlockAcceptDeadlineMs, SteadyNowMs() + m_nTimeoutMs);
    m_blockAhead.join();
    m_bBlockAheadStop = false;
    m_aheadSession = platform::CTlsStream();
    bMade = m_bBlockAheadMade;
    if (bMade) {
        m_bBlockPortSet = false;
        m_strBlockLeftover.clear();
    }
    return true;
}

void CFtpSockClient::StopBlockConnectionAhead() {
    if (!m_blockAhead.joinable()) {
        return;
    }
    if (!m_bBlockAheadDone) {
        m_bBlockAheadStop = true;
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        m_DataConnection.Shutdown();
    }
    bool bMade = false;
    FinishBlockConnectionAhead(bMade);
}

void CFtpSockClient::DropBlockConnection() {
    StopBlockConnectionAhead();
    m_bBlockPortSet = false;
    m_strBlockLeftover.clear();
    // Nothing is under way on it: each file's end was in its blocks, and
    // the server answers our TLS end only once it reads its next command,
    // so it is told the end and not waited for.
    if (m_dataTls.IsOpen()) {
        m_dataTls.Close(false);
        m_commandTls.KeepSessionOf(m_dataTls);
    }
    m_dataTls.Drop();
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    m_DataConnection.Close();
}

void CFtpSockClient::LeaveBlockMode() {
    if (!m_bBlockMode) {
        return;
    }
    DropBlockConnection();
    CloseDataListener();
    m_bBlockMode = false;
    if (SendCommand("MODE S")) {
        ReadReply();
    }
}

bool CFtpSockClient::CreateCommandSocket() {
    DeleteCommandSocket();
    // Made before it is swapped in, under the lock: a Cancel from another
    // thread may shut it down as soon as it is there.
    auto pSocket = std::make_unique<platform::CSocket>();
    const bool bMade = pSocket->Create() && pSocket->Bind(platform::CSocketAddress());
    const int nError = pSocket->GetLastError();
    SetCommandSocket(pSocket.release());
    if (!bMade) {
        m_error = SystemError(nError);
        return false;
    }
    return true;
}

void CFtpSockClient::DeleteCommandSocket() {
    // The kept listener belongs to this connection's address, and so does
    // block mode with its data connection.
    DropBlockConnection();
    m_bBlockMode = false;
    m_bOffersBlockMode = false;
    m_bOffersDeltas = false;
    CloseDataListener();
    m_commandTls.Drop();
    SetCommandSocket(nullptr);
    m_commandLost = {};
    m_nCommandBuffered = 0;
    m_nCommandNext = 0;
    SetState(EState::Disconnected);
}

int64_t CFtpSockClient::CommandSend(const char* pBuffer, size_t nLength) {
    if (m_pCommandSocket == nullptr) {
        return -1;
    }
    const bool bSent = m_commandTls.IsOpen() ? m_commandTls.SendAll(pBuffer, nLength)
                                             : m_pCommandSocket->SendAll(pBuffer, nLength);
    if (!bSent) {
        LoseCommandConnection(SystemError(m_pCommandSocket->GetLastError(), "connection lost"));
        return -1;
    }
    return static_cast<int64_t>(nLength);
}

int64_t CFtpSockClient::CommandReceive(char* pByte) {
    if (m_pCommandSocket == nullptr) {
        return -1;
    }
    if (m_nCommandNext == m_nCommandBuffered) {
        int64_t nReceived =
            m_commandTls.IsOpen() ? m_commandTls.Receive(m_commandBuffer, sizeof(m_commandBuffer))
                                  : m_pCommandSocket->Receive(m_commandBuffer, sizeof(m_commandBuffer));
        if (nReceived <= 0) {
            if (nReceived == 0) {
                LoseCommandConnection(
                    CError::Make(EErrorKind::ConnectionLost, "connection closed by the server"));
            } else {
                const int nError = m_pCommandSocket->GetLastError();
                LoseCommandConnection(
                    nError == platform::GetTimeoutErrorCode()
                        ? CError::Make(EErrorKind::TimedOut, "timed out waiting for the server's reply")
                        : SystemError(nError, "connection lost"));
                // A reply that comes after we gave up would be taken for the
                // answer to the next command.
                m_pCommandSocket->Shutdown();
            }
            return nReceived;
        }
        m_nCommandBuffered = static_cast<size_t>(nReceived);
        m_nCommandNext = 0;
    }
    *pByte = m_commandBuffer[m_nCommandNext++];
    return 1;
}

void CFtpSockClient::LoseCommandConnection(CError error) {
    // What happened first is the cause; what a dead or abandoned connection
    // does afterwards (a broken pipe on our own shutdown) is only its echo.
    if (!m_commandLost.IsError()) {
        m_commandLost = std::move(error);
    }
    m_error = m_commandLost;
    SetState(EState::Lost);
}

bool CFtpSockClient::IsCommandReadable(int nTimeoutMs) {
    if (m_nCommandNext < m_nCommandBuffered) {
        return true;
    }
    // An error counts as readable: the read that follows reports it.
    return m_pCommandSocket != nullptr && m_pCommandSocket->WaitReadable(nTimeoutMs) != 0;
}

void CFtpSockClient::CloseDataListener() {
    StopBlockConnectionAhead();
    m_listener.socket.Close();
    m_listener.strPortCommand.clear();
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    m_PassiveConnection.Close();
}

bool CFtpSockClient::TakeDataConnection(platform::CSocket&& dataSocket) {
    // A small file, or the last piece of one, goes at once: with Nagle it
    // would wait for the peer's delayed acknowledgement of the piece before
    // (some 40 ms a file), and TLS's end of data after it.
    dataSocket.SetNoDelay();
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    // A connection made ahead that is no longer wanted is not taken: from
    // here on a stop reaches it by shutting it down.
    if (m_bBlockAheadStop) {
        dataSocket.Close();
        return false;
    }
    m_DataConnection = std::move(dataSocket);
    m_DataConnection.SetProgressDeadline(kMinProgressBytes, m_nTimeoutMs);
    return true;
}

platform::CSocket CFtpSockClient::ReleaseDataConnection() {
    platform::CSocket dataSocket;
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    dataSocket = std::move(m_DataConnection);
    return dataSocket;
}

// The data calls use m_DataConnection outside the lock (see m_socketsMutex).
int64_t CFtpSockClient::DataSend(const char* pBuffer, size_t nLength) {
    if (!m_DataConnection.IsOpen()) {
        return -1;
    }
    const bool bSent = m_dataTls.IsOpen() ? m_dataTls.SendAll(pBuffer, nLength)
                                          : m_DataConnection.SendAll(pBuffer, nLength);
    return bSent ? static_cast<int64_t>(nLength) : -1;
}

int64_t CFtpSockClient::DataReceive(char* pBuffer, size_t nCapacity) {
    if (!m_DataConnection.IsOpen()) {
        return -1;
    }
    return m_dataTls.IsOpen() ? m_dataTls.Receive(pBuffer, nCapacity)
                              : m_DataConnection.Receive(pBuffer, nCapacity);
}

void CFtpSockClient::CloseDataConnection() {
    // The close waits for the peer within the time-outs, whatever was left
    // of the last progress window.
    if (m_DataConnection.IsOpen()) {
        m_DataConnection.ClearDeadline();
    }
    // An upload is whole for the server only with TLS's own end after it.
    if (m_dataTls.IsOpen()) {
        m_dataTls.Close();
        m_commandTls.KeepSessionOf(m_dataTls);
    }
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    m_DataConnection.Close();
}

void CFtpSockClient::AbortDataConnection() {
    // Without TLS's end, so that a cut upload cannot look whole.
    m_dataTls.Drop();
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    if (m_DataConnection.IsOpen()) {
        m_DataConnection.Abort();
    }
}

bool CFtpSockClient::OpenDataPort() {
    if (m_eDataMode == EDataMode::Active || (m_eDataMode == EDataMode::Auto && m_bNoPasv)) {
        return OpenActiveDataPort();
    }
    bool bFellBack = false;
    if (OpenPassiveDataConnection(bFellBack)) {
        return true;
    }
    if (bFellBack && m_eDataMode == EDataMode::Auto) {
        return OpenActiveDataPort();
    }
    return false;
}

bool CFtpSockClient::OpenPassiveDataConnection(bool& bFellBack) {
    bFellBack = false;
    platform::CSocketAddress server;
    if (m_pCommandSocket == nullptr || !IsConnected() ||
        !m_pCommandSocket->GetPeerAddress(server)) {
        m_error = CError::Make(EErrorKind::Other, "not connected");
        return false;
    }
    // A server without a command answers 500 (unknown) or 502 (not
    // implemented); anything else is its answer to this transfer.
    auto isUnknown = [this] { return m_nReplyCode == 500 || m_nReplyCode == 502; };
    auto refused = [this] {
        m_error = CError::Make(EErrorKind::Protocol, GetFailureCause());
        return false;
    };
    if (!m_bNoEpsv) {
        if (!SendAfterAnnouncement("EPSV")) {
            return refused();
        }
        ReadReply();
        if (m_nReplyCode == 229) {
            const unsigned int nPort = ParseEpsvReply(m_strLastReply);
            return nPort != 0 ? ConnectPassive(nPort) : refused();
        }
        if (!isUnknown()) {
            return refused();
        }
        m_bNoEpsv = true;
    }
    // PASV can name an IPv4 port only.
    if (!m_bNoPasv && !server.bIpv6) {
        if (!SendAfterAnnouncement("PASV")) {
            return refused();
        }
        ReadReply();
        if (m_nReplyCode == 227) {
            const unsigned int nPort = ParsePasvReply(m_strLastReply);
            return nPort != 0 ? ConnectPassive(nPort) : refused();
        }
        if (!isUnknown()) {
            return refused();
        }
    }
    m_bNoPasv = true;
    bFellBack = true;
    return refused();
}

bool CFtpSockClient::ConnectPassive(unsigned int nPort) {
    platform::CSocketAddress address;
    m_pCommandSocket->GetPeerAddress(address);
    address.nPort = static_cast<uint16_t>(nPort);
    bool bCreated;
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        bCreated = !IsCancelled() && m_PassiveConnection.Create(address.bIpv6);
    }
    if (!bCreated) {
        m_error = IsCancelled() ? Cancelled()
                                : SystemError(m_PassiveConnection.GetLastError(), "data connection");
        return false;
    }
    if (!m_PassiveConnection.Connect(address, m_nTimeoutMs) ||
        !m_PassiveConnection.SetTimeouts(m_nTimeoutMs)) {
        m_error = SystemError(m_PassiveConnection.GetLastError(), "data connection");
        CloseDataListener();
        return false;
    }
    return true;
}

bool CFtpSockClient::PrepareDataListener() {
    platform::CSocketAddress local;
    if (m_pCommandSocket == nullptr || !m_pCommandSocket->GetLocalAddress(local) ||
        !IsConnected()) {
        m_error = CError::Make(EErrorKind::Other, "not connected");
        return false;
    }
    if (m_listener.socket.IsOpen() && !m_listener.strPortCommand.empty()) {
        return true;
    }
    // The listener takes connections only on the interface the server
    // reaches us through, the one PORT names.
    platform::CSocketAddress listenAddress = local;
    listenAddress.nPort = 0;
    if (!m_listener.socket.Create(local.bIpv6) || !m_listener.socket.Bind(listenAddress) ||
        !m_listener.socket.Listen(5) || !m_listener.socket.GetLocalAddress(listenAddress)) {
        m_error = SystemError(m_listener.socket.GetLastError(), "data listener");
        CloseDataListener();
        return false;
    }
    // EPRT for IPv6, which PORT cannot name.
    m_listener.strPortCommand = local.bIpv6 ? "EPRT |2|" + local.GetAddressText() + "|" +
                                         std::to_string(listenAddress.nPort) + "|"
                                   : FormatPortCommand(local.GetAddressText(), listenAddress.nPort);
    return true;
}

bool CFtpSockClient::OpenActiveDataPort() {
    if (!PrepareDataListener()) {
        return false;
    }
    bool bSent = SendAfterAnnouncement(m_listener.strPortCommand);
    if (bSent) {
        ReadReply();
    }
    if (!bSent || m_nReplyCode != 200) {
        // The cause is what the server answered, or why it could not.
        m_error = CError::Make(m_error.IsError() ? m_error.GetKind() : EErrorKind::Protocol,
                               GetFailureCause());
        CloseDataListener();
        return false;
    }
    return true;
}

bool CFtpSockClient::SendAfterAnnouncement(const std::string& strCommand) {
    if (m_announcement.strLine.empty()) {
        return SendCommand(strCommand);
    }
    const std::string strAnnouncement = std::exchange(m_announcement.strLine, {});
    if (!SendCommands({strAnnouncement, strCommand})) {
        return false;
    }
    m_announcement.bSent = true;
    m_announcement.strReply = ReadReply();
    m_announcement.nCode = m_nReplyCode;
    return m_nReplyCode != kNoReply;
}

void CFtpSockClient::DropWaitingDataConnections() {
    while (m_listener.socket.IsOpen() && m_listener.socket.WaitReadable(0) > 0) {
        platform::CSocket stray;
        platform::CSocketAddress peer;
        if (!m_listener.socket.Accept(stray, peer)) {
            break;
        }
        stray.Abort();
    }
}

bool CFtpSockClient::StartTransfer(const std::string& strCommand,
                                   const std::string& strAnnouncement) {
    SetState(EState::OpeningData);
    m_announcement = CAnnouncement();
    m_announcement.strLine = strAnnouncement;
    if (CanUseKeptListener()) {
        return StartTransferOnKeptListener(strCommand);
    }
    const bool bOpened = OpenDataPort();
    // Never carried over to a later transfer, also when nothing was sent.
    m_announcement.strLine.clear();
    if (!bOpened) {
        return false;
    }
    DropWaitingDataConnections();
    if (!SendCommand(strCommand)) {
        // Not sent, so nothing to read; the PORT's 200 must not linger.
        m_nReplyCode = kNoReply;
        CloseDataListener();
        return false;
    }
    ReadReply();
    if (m_nReplyCode != 150) {
        CloseDataListener();
        return false;
    }
    return true;
}

bool CFtpSockClient::CanUseKeptListener() const {
    const bool bActive =
        m_eDataMode == EDataMode::Active || (m_eDataMode == EDataMode::Auto && m_bNoPasv);
    return bActive && m_listener.socket.IsOpen() && !m_listener.strPortCommand.empty();
}

bool CFtpSockClient::StartTransferOnKeptListener(const std::string& strCommand) {
    std::vector<std::string> vecLines;
    if (!m_announcement.strLine.empty()) {
        vecLines.push_back(std::exchange(m_announcement.strLine, {}));
    }
    vecLines.push_back(m_listener.strPortCommand);
    vecLines.push_back(strCommand);
    DropWaitingDataConnections();
    if (!SendCommands(vecLines)) {
        m_nReplyCode = kNoReply;
        CloseDataListener();
        return false;
    }
    return ReadKeptListenerReplies(vecLines.size() == 3);
}

bool CFtpSockClient::ReadKeptListenerReplies(bool bAnnounced) {
    auto lost = [this] {
        CloseDataListener();
        return false;
    };
    if (bAnnounced) {
        m_announcement.bSent = true;
        m_announcement.strReply = ReadReply();
        m_announcement.nCode = m_nReplyCode;
        if (m_nReplyCode == kNoReply) {
            return lost();
        }
    }
    const std::string strPortReply = ReadReply();
    const int nPortCode = m_nReplyCode;
    if (nPortCode == kNoReply) {
        return lost();
    }
    ReadReply();
    // A transfer under way goes to the listener the server knows, whatever
    // it said to PORT: it is ours, and only the whole file is sent into it.
    if (m_nReplyCode == 150) {
        return true;
    }
    if (nPortCode != 200 && m_nReplyCode != kNoReply) {
        // The transfer failed for want of its data address: that is the cause.
        m_strLastReply = strPortReply;
        m_nReplyCode = nPortCode;
        m_error = CError::Make(EErrorKind::Protocol, GetFailureCause());
    }
    return lost();
}

bool CFtpSockClient::BeginDataTransfer() {
    platform::CSocket dataSocket;
    if (!AcceptDataConnection(dataSocket)) {
        EndDataTransfer();
        return false;
    }
    // Taken only once accepted, so that Cancel never shuts down a socket
    // while the accept fills it in.
    TakeDataConnection(std::move(dataSocket));
    SetState(EState::Transferring);
    // The data connection takes up the command connection's TLS session,
    // as servers that tie the two together demand.
    if (m_commandTls.IsOpen() &&
        !m_dataTls.Connect(*m_pTls, m_DataConnection, m_strTlsHost, &m_commandTls)) {
        const CError error = m_dataTls.GetError().Prefixed("TLS").Prefix("data connection");
        AbortDataConnection();
        EndDataTransfer();
        // The server answers the failed transfer; unread, that answer would
        // be taken for the next command's.
        ReadTransferReply();
        m_error = error;
        return false;
    }
    return true;
}

void CFtpSockClient::ReadTransferReply() {
    SetState(EState::ReadingTransferReply);
    ReadReply();
}

void CFtpSockClient::EndDataTransfer() {
    CloseDataConnection();
    CloseDataListener();
}

void CFtpSockClient::KeepListenerIf(bool bSucceeded) {
    if (!bSucceeded) {
        CloseDataListener();
    }
}

bool CFtpSockClient::AcceptDataConnection(platform::CSocket& dataSocket) {
    // A passive connection is there already.
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        if (m_PassiveConnection.IsOpen()) {
            dataSocket = std::move(m_PassiveConnection);
            return true;
        }
    }
    using CClock = std::chrono::steady_clock;
    const CClock::time_point deadline = CClock::now() + std::chrono::milliseconds(m_nTimeoutMs);
    for (;;) {
        if (IsCancelled()) {
            m_error = Cancelled();
            return false;
        }
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CClock::now())
                         .count();
        int nSliceMs = static_cast<int>(std::clamp<long long>(nLeft, 0, 50));
        int nReady = m_listener.socket.WaitReadable(nSliceMs);
        bool bFailed = false;
        if (nReady > 0 && !AcceptFromServer(dataSocket, bFailed)) {
            if (bFailed) {
                m_error = SystemError(m_listener.socket.GetLastError(), "data connection");
                return false;
            }
            nReady = 0;
        }
        if (nReady > 0) {
            if (!dataSocket.SetTimeouts(m_nTimeoutMs)) {
                m_error = SystemError(dataSocket.GetLastError(), "data connection");
                return false;
            }
            return true;
        }
        if (nReady < 0) {
            m_error = SystemError(m_listener.socket.GetLastError(), "data connection");
            return false;
        }
        // A server that speaks instead of connecting has given up on the
        // data connection ("425 Cannot open data connection."). A connection
        // that came meanwhile still goes first: the server connects before
        // it reports anything about the transfer.
        if (IsCommandReadable(0) && m_listener.socket.WaitReadable(0) == 0) {
            ReadTransferReply();
            return false;
        }
        if (nLeft <= 0) {
            m_error = CError::Make(EErrorKind::TimedOut, "the server did not open the data connection");
            return false;
        }
    }
}

bool CFtpSockClient::AcceptFromServer(platform::CSocket& dataSocket, bool& bFailed) {
    platform::CSocketAddress peer;
    if (!m_listener.socket.Accept(dataSocket, peer)) {
        bFailed = true;
        return false;
    }
    bFailed = false;
    if (peer.IsSameHost(m_serverAddress)) {
        return true;
    }
    // Whoever reaches our port first must not get an upload's bytes, nor
    // have its own stored as a download.
    dataSocket.Abort();
    platform::WriteErrorLine("Refused data connection from " + peer.GetAddressText() +
                             ": not the server's address " + m_serverAddress.GetAddressText());
    return false;
}

// What a transfer leaves the state at: where it began (Ready, or Connected
// for one made without login), unless the connection was lost meanwhile.
class CFtpSockClient::CTransferScope {
public:
    explicit CTransferScope(CFtpSockClient& client) : m_client(client), m_eBefore(client.m_eState) {}
    ~CTransferScope() { m_client.SetState(m_eBefore); }
    CTransferScope(const CTransferScope&) = delete;
    CTransferScope& operator=(const CTransferScope&) = delete;

private:
    CFtpSockClient& m_client;
    const EState m_eBefore;
};

bool CFtpSockClient::Get(const std::string& strRemoteName, const std::string& strLocalPath) {
    LeaveBlockMode();
    AbandonSentUpload();
    const CTransferScope scope(*this);
    // Everything local is settled before the server is asked, so a local
    // failure leaves no reply unread on the command channel.
    uint32_t dwAttributes = platform::GetPathAttributes(strLocalPath);
    const bool bExists = dwAttributes != platform::kInvalidFileAttributes;
    if (strLocalPath.empty()) {
        m_error = CError::Make(EErrorKind::NotFound, "no local path");
        return false;
    }
    if (bExists && (dwAttributes & platform::kFileAttributeDirectory) != 0) {
        m_error = CError::Make(EErrorKind::Other, "the local path is a folder");
        return false;
    }
    if (bExists && (dwAttributes & platform::kFileAttributeReadOnly) != 0) {
        m_error = CError::Make(EErrorKind::AccessDenied, "the local file is read-only");
        return false;
    }
    platform::CFile file;
    std::string strTemporary;
    if (!file.CreateTemporary(DirectoryOf(strLocalPath), strTemporary)) {
        m_error = SystemError(file.GetLastError());
        return false;
    }
    auto discardTemporary = [&]() {
        file.Close();
        platform::RemoveFile(strTemporary);
    };

    // The file's length, for the progress shown, asked with the data port.
    if (!StartTransfer("RETR " + strRemoteName, "SIZE " + strRemoteName)) {
        discardTemporary();
        return false;
    }
    const int64_t nTotal = SizeOfReply(m_announcement.nCode, m_announcement.strReply);
    if (!BeginDataTransfer()) {
        discardTemporary();
        return false;
    }

    std::unique_ptr<char[]> buffer(new char[kFileBlockSize]);
    bool bComplete = false;
    bool bLocalOk = true;
    int64_t nDone = 0;
    for (;;) {
        int64_t nReceived = DataReceive(buffer.get(), kFileBlockSize);
        if (nReceived <= 0) {
            // A time-out is an error like any other, never a reason to retry.
            // A cancel's shutdown also reads as the end: it is not one.
            bComplete = nReceived == 0 && !IsCancelled();
            break;
        }
        if (IsCancelled()) {
            break;
        }
        if (!file.Write(buffer.get(), static_cast<size_t>(nReceived))) {
            bLocalOk = false;
            break;
        }
        nDone += nReceived;
        ReportProgress(nDone, nTotal);
    }
    bLocalOk = file.Close() && bLocalOk;
    CError localError;
    if (!bLocalOk) {
        localError = SystemError(file.GetLastError());
    } else if (!bComplete) {
        localError = SystemError(m_DataConnection.GetLastError(), "receiving the file");
    }
    if (IsCancelled()) {
        // Reset, so that a server blocked on a full window sees the end at
        // once instead of probing a closed connection for minutes.
        AbortDataConnection();
    }
    CloseDataConnection();
    ReadTransferReply();
    KeepListenerIf(m_nReplyCode == kReplyTransferComplete);

    bool bResult = bComplete && bLocalOk && m_nReplyCode == kReplyTransferComplete;
    if (bResult) {
        CError renameError;
        if (!platform::RenameReplacing(strTemporary, strLocalPath, &renameError)) {
            bResult = false;
            bLocalOk = false;
            localError = renameError;
        }
    }
    if (!bResult) {
        platform::RemoveFile(strTemporary);
        if (!bLocalOk || (!bComplete && m_nReplyCode == kReplyTransferComplete)) {
            // A local failure is the cause; so is a cut connection when the
            // server thinks all went well.
            m_error = localError;
        }
    }
    return bResult;
}

bool CFtpSockClient::OpenUploadSource(const std::string& strLocalPath, platform::CFile& file,
                                      int64_t& nLength, CError& error) {
    // A FIFO or device is refused before opening, which would wait for a
    // writer that may never come.
    if (strLocalPath.empty()) {
        error = CError::Make(EErrorKind::NotFound, "no local path");
        return false;
    }
    uint32_t dwAttributes = platform::GetPathAttributes(strLocalPath);
    if (dwAttributes == platform::kInvalidFileAttributes) {
        error = SystemError(platform::GetLastSystemError());
        return false;
    }
    if ((dwAttributes & platform::kFileAttributeSystem) != 0) {
        error = CError::Make(EErrorKind::Other, "not a regular file");
        return false;
    }
    if (!file.Open(strLocalPath, platform::CFile::modeRead)) {
        error = SystemError(file.GetLastError());
        return false;
    }
    nLength = file.GetLength();
    if (nLength < 0) {
        error = SystemError(file.GetLastError());
        file.Close();
        return false;
    }
    return true;
}

bool CFtpSockClient::SendNextUpload() {
    auto pNext = std::make_unique<CSentUpload>();
    pNext->strLocalPath = std::exchange(m_nextUpload.strLocalPath, {});
    pNext->strRemoteName = std::exchange(m_nextUpload.strRemoteName, {});
    // Only to a server that knows MD5, this system's own: a stock server may
    // read its command connection during a transfer and not take what
    // comes meanwhile for commands (pure-ftpd answers them 500).
    if (pNext->strLocalPath.empty() || !m_bKnowsDigests || !CanUseKeptListener() ||
        IsCancelled()) {
        return false;
    }
    CError error;
    // A file that cannot be read is left to its own Put, which reports it
    // before the server hears of it.
    if (!OpenUploadSource(pNext->strLocalPath, pNext->file, pNext->nLength, error)) {
        return false;
    }
    DropWaitingDataConnections();
    if (!SendCommands({"ALLO " + std::to_string(pNext->nLength), m_listener.strPortCommand,
                       "STOR " + pNext->strRemoteName})) {
        return false;
    }
    m_pSentUpload = std::move(pNext);
    return true;
}

// The server connects for an upload before it makes the file that the bytes
// go into, and answers the last upload and this one's commands only then:
// a small file sent as soon as the connection comes is on its way while the
// server works, instead of after it. Only the whole file, read to its end in
// one go, is sent so, and its end goes with it, so that the server finishes
// the file without waiting for us once more. The upload is then committed:
// the server makes it whatever comes (a stop request, another transfer
// first), and its replies are read all the same, by its own Put or when it
// is abandoned. Nothing is sent when the server speaks before it connects
// (it refused the upload, or it answered the last one at once): Put then
// goes the usual way. Without TLS only, whose handshake on the data
// connection waits for the 150.
void CFtpSockClient::SendDataAhead(CSentUpload& upload) {
    if (m_commandTls.IsOpen() || upload.nLength < 0 ||
        upload.nLength >= static_cast<int64_t>(kFileBlockSize)) {
        return;
    }
    // One byte more than the length: a short read is the end of the file.
    std::string strData(static_cast<size_t>(upload.nLength) + 1, '\0');
    const int64_t nRead = upload.file.Read(strData.data(), strData.size());
    // Read again from its start by Put, which reports what it finds, when
    // it changed since it was measured or cannot be read, and when the
    // server does not connect first.
    auto usual = [&upload] { upload.file.Seek(0); };
    if (nRead != upload.nLength) {
        return usual();
    }
    strData.resize(static_cast<size_t>(nRead));
    using CClock = std::chrono::steady_clock;
    const CClock::time_point deadline = CClock::now() + std::chrono::milliseconds(m_nTimeoutMs);
    for (;;) {
        if (IsCancelled()) {
            return usual();
        }
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CClock::now()).count();
        const int nReady =
            m_listener.socket.WaitReadable(static_cast<int>(std::clamp<long long>(nLeft, 0, 50)));
        if (nReady > 0) {
            break;
        }
        if (nReady < 0 || nLeft <= 0 ||
            (IsCommandReadable(0) && m_listener.socket.WaitReadable(0) == 0)) {
            return usual();
        }
    }
    platform::CSocket dataSocket;
    bool bFailed = false;
    if (!AcceptFromServer(dataSocket, bFailed) || !dataSocket.SetTimeouts(m_nTimeoutMs)) {
        // Put waits for the server's connection and reports what fails then.
        return usual();
    }
    TakeDataConnection(std::move(dataSocket));
    const bool bSent = strData.empty() || DataSend(strData.data(), strData.size()) == nRead;
    dataSocket = ReleaseDataConnection();
    // The server takes a reset for a broken-off upload, and Put, with no
    // connection to come, reports it.
    auto brokenOff = [&] {
        dataSocket.Abort();
        upload.file.Seek(0);
    };
    if (!bSent) {
        return brokenOff();
    }
    {
        // A stop that came first still breaks it off; one that comes later
        // finds it committed and leaves the command channel to its replies.
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        if (IsCancelled()) {
            return brokenOff();
        }
        m_bRepliesDueAfterCancel = true;
    }
    dataSocket.ShutdownSending();
    upload.bCommitted = true;
    upload.file.Close();
    upload.dataSocket = std::move(dataSocket);
}

void CFtpSockClient::SettleCommittedUpload() {
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    m_bRepliesDueAfterCancel = m_pSentUpload && m_pSentUpload->bCommitted;
    if (!m_bRepliesDueAfterCancel && IsCancelled() && m_pCommandSocket != nullptr) {
        m_pCommandSocket->Shutdown();
    }
}

void CFtpSockClient::AbandonSentUpload() {
    std::unique_ptr<CSentUpload> pSent = std::move(m_pSentUpload);
    if (!pSent) {
        return;
    }
    const CTransferScope scope(*this);
    SetState(EState::OpeningData);
    // Reset before any reply is awaited: the server answers the upload only
    // once its data connection has ended. A committed one has ended so
    // already, and is made.
    const bool bConnected = pSent->dataSocket.IsOpen();
    if (bConnected && !pSent->bCommitted) {
        pSent->dataSocket.Abort();
    }
    if (ReadKeptListenerReplies(true)) {
        if (!bConnected && BeginDataTransfer()) {
            AbortDataConnection();
            CloseDataConnection();
        }
        ReadTransferReply();
    }
    pSent.reset();
    CloseDataListener();
    SettleCommittedUpload();
}

bool CFtpSockClient::Put(const std::string& strLocalPath, const std::string& strRemoteName) {
    LeaveBlockMode();
    // The server empties its copy when STOR arrives; a file we cannot read
    // must never get that far.
    std::unique_ptr<CSentUpload> pSent = std::move(m_pSentUpload);
    if (pSent && (pSent->strLocalPath != strLocalPath || pSent->strRemoteName != strRemoteName)) {
        m_pSentUpload = std::move(pSent);
        AbandonSentUpload();
    }
    const CTransferScope scope(*this);
    // Once a committed upload's replies are read, a stop may shut down the
    // command channel it left open for them.
    struct CSettleOnReturn {
        CFtpSockClient& client;
        const bool bCommitted;
        ~CSettleOnReturn() {
            if (bCommitted) {
                client.SettleCommittedUpload();
            }
        }
    } settle{*this, pSent && pSent->bCommitted};
    platform::CFile openedFile;
    platform::CFile& file = pSent ? pSent->file : openedFile;
    int64_t nLength = pSent ? pSent->nLength : -1;
    if (pSent) {
        // Its commands went out with the last upload; their replies follow.
        SetState(EState::OpeningData);
        m_announcement = CAnnouncement();
        if (!ReadKeptListenerReplies(true)) {
            if (m_announcement.nCode == kNoReply) {
                m_nReplyCode = kNoReply;
            }
            return false;
        }
    } else {
        CError error;
        if (!OpenUploadSource(strLocalPath, file, nLength, error)) {
            m_error = error;
            return false;
        }
        // Announced first, so that a server which knows ALLO commits the
        // upload only when exactly this many bytes arrived: a transfer cut
        // short then never replaces its copy. Whatever it answers (200, or
        // 202 and 502 from servers that do not know it), the upload goes on
        // as before; only a reply that never comes ends the Put here.
        // It goes out with the data port, in one write.
        if (!StartTransfer("STOR " + strRemoteName, "ALLO " + std::to_string(nLength))) {
            if (m_announcement.bSent && m_announcement.nCode == kNoReply) {
                m_nReplyCode = kNoReply;
            }
            return false;
        }
    }
    bool bLocalOk = true;
    bool bSent = true;
    CError localError;
    if (pSent && pSent->dataSocket.IsOpen()) {
        // All of it is in the connection already.
        TakeDataConnection(std::move(pSent->dataSocket));
        SetState(EState::Transferring);
        ReportProgress(nLength, nLength);
    } else if (!BeginDataTransfer()) {
        return false;
    } else {
        std::unique_ptr<char[]> buffer(new char[kFileBlockSize]);
        int64_t nDone = 0;
        for (;;) {
            const int64_t nRead = file.Read(buffer.get(), kFileBlockSize);
            if (nRead <= 0) {
                bLocalOk = nRead == 0;
                break;
            }
            if (IsCancelled() || DataSend(buffer.get(), static_cast<size_t>(nRead)) != nRead) {
                bSent = false;
                break;
            }
            nDone += nRead;
            ReportProgress(nDone, nLength);
            // A short read is the end of the file; another would only say so.
            if (nRead < static_cast<int64_t>(kFileBlockSize)) {
                break;
            }
        }
        file.Close();
        if (!bLocalOk) {
            localError = SystemError(file.GetLastError());
        } else if (!bSent) {
            localError = SystemError(m_DataConnection.GetLastError(), "sending the file");
        }
    }
    if (!bLocalOk || (IsCancelled() && !settle.bCommitted)) {
        // An orderly close would make the server keep the bytes so far as
        // the whole file. A committed upload has ended in order already.
        AbortDataConnection();
    }
    // This upload is whole on our side: the next one's commands can go out
    // before its reply, and even before its end, so that the server finds
    // them waiting when the end comes and goes on to them at once.
    const bool bNextSent = bLocalOk && bSent && !IsCancelled() && SendNextUpload();
    CloseDataConnection();
    if (bNextSent) {
        SendDataAhead(*m_pSentUpload);
    }
    ReadTransferReply();
    // The listener stays while the next upload's PORT names it.
    KeepListenerIf(bNextSent || (bLocalOk && bSent && m_nReplyCode == kReplyTransferComplete));
    if (!bLocalOk || (!bSent && m_nReplyCode == kReplyTransferComplete)) {
        // A local failure is the cause; so is a cut connection when the
        // server thinks all went well.
        m_error = localError;
    }
    return bLocalOk && bSent && m_nReplyCode == kReplyTransferComplete;
}

bool CFtpSockClient::List(const std::string& /*strPath*/, std::string* pstrOutput) {
    LeaveBlockMode();
    AbandonSentUpload();
    const CTransferScope scope(*this);
    if (!StartTransfer("LIST")) {
        return false;
    }
    if (!BeginDataTransfer()) {
        return false;
    }
    m_strListing.clear();
    bool bComplete = false;
    char buffer[kListBlockSize];
    for (;;) {
        std::memset(buffer, 0, sizeof(buffer));
        int64_t nReceived = DataReceive(buffer, sizeof(buffer) - 1);
        if (nReceived <= 0) {
            bComplete = nReceived == 0;
            break;
        }
        m_strListing.append(buffer, strnlen(buffer, static_cast<size_t>(nReceived)));
    }
    if (pstrOutput != nullptr) {
        *pstrOutput = m_strListing;
    }
    CloseDataConnection();
    ReadTransferReply();
    KeepListenerIf(bComplete && (m_nReplyCode == kReplyTransferComplete ||
                                 m_nReplyCode == kReplyActionCompleted));
    // A listing ends with 226, or with 250 as our own server sends it.
    return bComplete &&
           (m_nReplyCode == kReplyTransferComplete || m_nReplyCode == kReplyActionCompleted);
}
