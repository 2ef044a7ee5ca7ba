// The commands of a session: one table that says what the command loop must
// know of each, and one short handler per command.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/digestcache.h"
#include "common/fileerror.h"
#include "common/md5.h"
#include "common/text.h"
#include "common/timeval.h"
#include "server/ftpserver/replies.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "server/ftpserver/ftpsession.h"
#include "server/ftpserver/listing.h"

namespace {

// Uploads move in blocks this large: with 4 KiB blocks the system calls, not
// the disk or the network, set the pace. Nothing on the wire depends on it.
constexpr size_t kStoreBlockSize = 64 * 1024;
// How long an upload without an announced size waits, once its data has
// ended, for a sign that its client died.
constexpr int kClientGoneGraceMs = 50;

// A folder as clients see it, between double quotes, a quote inside a name
// doubled (RFC 959).
std::string QuotedFolder(const std::string& strRelative) {
    std::string strQuoted = "\"/";
    for (char c : strRelative) {
        strQuoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return strQuoted + "\"";
}

}  // namespace

using namespace ftpreplies;
using S = CFtpSession;
// One row per command: its name, its handler and its facts (see
// CFtpSession's kBeforeLogin and the others). A new command is a handler
// and a row here; the loop reads nothing else.
const CFtpSession::CCommandRow CFtpSession::kCommands[] = {
    {"USER", &S::OnUserAfterLogin, 0},
    {"PASS", &S::OnUserAfterLogin, 0},
    {"QUIT", &S::OnQuit, 0},
    {"ACCT", &S::OnAcct, 0},
    {"FEAT", &S::OnFeat, S::kBeforeLogin | S::kAtOnce},
    {"SYST", &S::OnSyst, S::kBeforeLogin},
    {"OPTS", &S::OnOpts, S::kBeforeLogin},
    {"AUTH", &S::OnAuth, S::kBeforeLogin},
    {"PBSZ", &S::OnPbsz, S::kBeforeLogin},
    {"PROT", &S::OnProt, S::kBeforeLogin},
    {"HELP", &S::OnHelp, 0},
    {"NOOP", &S::OnNoop, S::kAtOnce},
    {"TYPE", &S::OnType, S::kAtOnce | S::kKeepsRestart},
    {"STRU", &S::OnStru, 0},
    {"MODE", &S::OnMode, 0},
    {"TIME", &S::OnTime, S::kAtOnce | S::kKeepsDigests},
    {"MD5", &S::OnMd5, S::kAtOnce | S::kKeepsDigests},
    {"HASH", &S::OnHash, S::kAtOnce},
    {"PORT", &S::OnPort, S::kAtOnce | S::kKeepsRestart},
    {"EPRT", &S::OnEprt, S::kAtOnce | S::kKeepsRestart},
    {"PASV", &S::OnPasv, S::kKeepsRestart},
    {"EPSV", &S::OnEpsv, S::kKeepsRestart},
    {"ALLO", &S::OnAllo, S::kAtOnce},
    {"REST", &S::OnRest, S::kAtOnce | S::kKeepsRestart},
    {"LIST", &S::OnList, S::kNeedsProtection},
    {"NLST", &S::OnNlst, S::kNeedsProtection},
    {"RETR", &S::OnRetr, S::kTransfer | S::kNeedsProtection},
    {"STOR", &S::OnStor, S::kTransfer | S::kTakesAnnouncedSize | S::kNeedsProtection},
    {"SIZE", &S::OnSize, S::kAtOnce},
    {"MDTM", &S::OnMdtm, S::kAtOnce},
    {"MFMT", &S::OnMfmt, 0},
    {"DELE", &S::OnDele, 0},
    {"CWD", &S::OnCwd, 0},
    {"XCWD", &S::OnCwd, 0},
    {"CDUP", &S::OnCdup, 0},
    {"XCUP", &S::OnCdup, 0},
    {"PWD", &S::OnPwd, 0},
    {"XPWD", &S::OnPwd, 0},
    {"MKD", &S::OnMkd, 0},
    {"XMKD", &S::OnMkd, 0},
    {"RMD", &S::OnRmd, 0},
    {"XRMD", &S::OnRmd, 0},
    {"RNFR", &S::OnRnfr, S::kKeepsRename},
    {"RNTO", &S::OnRnto, 0},
    {"SIGN", &S::OnSign, S::kTransfer | S::kNeedsProtection},
    {"BASE", &S::OnBase, S::kTransfer | S::kNeedsProtection},
    {"DLTA", &S::OnDlta, S::kTransfer | S::kNeedsProtection},
    {"PTCH", &S::OnPtch, S::kTransfer | S::kNeedsProtection | S::kBesidePatches},
    {nullptr, nullptr, 0},
};

const CFtpSession::CCommandRow* CFtpSession::FindCommand(const std::string& strCommand) {
    for (const CCommandRow* pRow = kCommands; pRow->pszName != nullptr; ++pRow) {
        if (strCommand == pRow->pszName) {
            return pRow;
        }
    }
    return nullptr;
}

void CFtpSession::RemoveStaleTemporaries(CSessionHost& host, const std::string& strDirectory) {
    for (const std::string& strRemoved :
         platform::RemoveStaleTemporaries(strDirectory, platform::kStaleTemporaryAgeSeconds)) {
        host.Trace(SourceFileName(__FILE__), __LINE__, 0,
                   "Removed stale temporary file " + strRemoved);
    }
}

std::vector<std::string> CFtpSession::WaitingMd5Arguments() const {
    constexpr size_t kMaxAhead = 63;
    std::vector<std::string> vecArguments;
    for (const std::string& strLine : m_control.WaitingLines(kMaxAhead)) {
        CCommand command;
        CControlChannel::ParseCommandLine(strLine, command);
        if (command.strCommand != "MD5") {
            break;
        }
        vecArguments.push_back(command.strArgument);
    }
    return vecArguments;
}

// After the login a new USER or PASS ends the session: one login per
// connection.
bool CFtpSession::OnUserAfterLogin(const std::string& /*strArgument*/) {
    SendReply("332 Need account for login.");
    SendReply(kReplyClosing);
    return false;
}

bool CFtpSession::OnQuit(const std::string& /*strArgument*/) {
    SendReply(kReplyClosing);
    if (m_settings.bSingleSession) {
        m_host.RequestStop();
    }
    return false;
}

// Accounts play no part here; the command is harmless to ignore.
bool CFtpSession::OnAcct(const std::string& /*strArgument*/) {
    SendReply("202 Command not implemented.");
    return true;
}

bool CFtpSession::OnFeat(const std::string& /*strArgument*/) {
    // The lines go in one write: one segment each would outrun a new
    // connection's first window and cost the client a round trip.
    const bool bHeld = m_control.IsHoldingReplies();
    m_control.HoldReplies(true);
    SendReply("211-Features:");
    if (m_settings.pTls) {
        SendReply(" AUTH TLS");
    }
    for (const char* pszFeature : {" BASE", " DLTA", " EPRT", " EPSV"}) {
        SendReply(pszFeature);
    }
    SendReply(HashFeature());
    for (const char* pszFeature : {" MD5", " MDTM", " MFMT", " MODE B", " PASV"}) {
        SendReply(pszFeature);
    }
    if (m_settings.pTls) {
        SendReply(" PBSZ");
        SendReply(" PROT");
    }
    for (const char* pszFeature : {" PTCH", " REST STREAM", " SIGN", " SIZE", " TIME", " UTF8"}) {
        SendReply(pszFeature);
    }
    m_control.HoldReplies(bHeld);
    SendReply("211 End");
    return true;
}

bool CFtpSession::OnSyst(const std::string& /*strArgument*/) {
    SendReply("215 " + m_settings.strSystem);
    return true;
}

bool CFtpSession::OnHelp(const std::string& /*strArgument*/) {
    SendReply("211 " + m_settings.strHelp);
    return true;
}

bool CFtpSession::OnNoop(const std::string& /*strArgument*/) {
    SendReply(kReplyDone);
    return true;
}

bool CFtpSession::OnType(const std::string& strArgument) {
    const bool bAccepted = strArgument == "A" || strArgument == "A N" || strArgument == "I";
    SendReply(bAccepted ? kReplyDone : kReplyBadParameter);
    return true;
}

bool CFtpSession::OnStru(const std::string& strArgument) {
    SendReply(EqualsNoCase(strArgument, "F") ? kReplyDone : kReplyBadParameter);
    return true;
}

bool CFtpSession::OnMode(const std::string& strArgument) {
    const bool bStream = EqualsNoCase(strArgument, "S");
    const bool bBlock = EqualsNoCase(strArgument, "B");
    if (bStream || bBlock) {
        m_data.SetBlockMode(bBlock);
    }
    SendReply(bStream || bBlock ? kReplyDone : kReplyBadParameter);
    return true;
}

bool CFtpSession::OnOpts(const std::string& strArgument) {
    if (EqualsNoCase(strArgument.substr(0, 4), "HASH") &&
        (strArgument.size() == 4 || strArgument[4] == ' ')) {
        return OnOptsHash(strArgument.size() > 5 ? strArgument.substr(5) : std::string());
    }
    SendReply(EqualsNoCase(strArgument, "UTF8 ON") ? kReplyDone : kReplyBadParameter);
    return true;
}

bool CFtpSession::OnTime(const std::string& /*strArgument*/) {
    platform::CDateTime now = platform::GetLocalDateTime();
    char szText[64];
    std::snprintf(szText, sizeof(szText), "%04d-%02d-%02d %02d:%02d:%02d.%03d", now.nYear,
                  now.nMonth, now.nDay, now.nHour, now.nMinute, now.nSecond, now.nMilliseconds);
    SendReply(std::string("200 ") + szText);
    return true;
}

// A client that would like TLS asks first. Without TLS the session goes on
// in the clear, as the client decides.
bool CFtpSession::OnAuth(const std::string& strArgument) {
    if (!m_settings.pTls) {
        SendReply("502 Command not implemented.");
        return true;
    }
    if (m_control.IsTls()) {
        SendReply(kReplyBadSequence);
        return true;
    }
    if (!EqualsNoCase(strArgument, "TLS") && !EqualsNoCase(strArgument, "TLS-C") &&
        !EqualsNoCase(strArgument, "SSL")) {
        SendReply(kReplyBadParameter);
        return true;
    }
    SendReply("234 Proceed with negotiation.");
    // Whatever followed AUTH in the clear was said before TLS and must not
    // pass for a command said under it.
    m_control.DropPendingInput();
    if (!m_control.Tls().Accept(*m_settings.pTls, m_control.Socket())) {
        const platform::CError error = m_control.Tls().GetError();
        const std::string strLine = "TLS handshake with " + m_peerAddress.GetAddressText() +
                                    " failed: " + error.GetText();
        FTP_TRACE(m_control, error.GetSystemCode(), strLine);
        m_host.LogLine(strLine);
        if (m_control.IsLoginDeadlinePassed()) {
            m_control.SetLoginTimedOut();
            FTP_TRACE(m_control, 0, "Login time-out");
        }
        // Nothing more can be said to the client: the session ends.
        m_control.Socket().Shutdown();
        return false;
    }
    FTP_TRACE(m_control, 0, "TLS established");
    return true;
}

bool CFtpSession::OnPbsz(const std::string& /*strArgument*/) {
    if (!m_control.IsTls()) {
        SendReply(kReplyBadSequence);
        return true;
    }
    // TLS frames its own records: the only buffer size is 0.
    m_bProtectionSizeSet = true;
    SendReply("200 PBSZ=0");
    return true;
}

bool CFtpSession::OnProt(const std::string& strArgument) {
    if (!m_control.IsTls() || !m_bProtectionSizeSet) {
        SendReply(kReplyBadSequence);
        return true;
    }
    if (EqualsNoCase(strArgument, "P")) {
        m_data.SetProtected(true);
        SendReply("200 Protection level set to Private.");
    } else if (EqualsNoCase(strArgument, "C")) {
        if (m_settings.bTlsRequired) {
            SendReply("534 Request denied for policy reasons.");
        } else {
            m_data.SetProtected(false);
            SendReply("200 Protection level set to Clear.");
        }
    } else if (EqualsNoCase(strArgument, "S") || EqualsNoCase(strArgument, "E")) {
        SendReply("536 Requested PROT level not supported by mechanism.");
    } else {
        SendReply(kReplyBadParameter);
    }
    return true;
}

bool CFtpSession::RefusedAfterEpsvAll() {
    if (m_bEpsvAll) {
        SendReply(kReplyBadSequence);
    }
    return m_bEpsvAll;
}

// A client that names a place for the data has given up the connection
// block mode kept, whatever the reply: its next transfer goes elsewhere.
bool CFtpSession::OnPort(const std::string& strArgument) {
    m_data.ForgetLostConnection();
    if (RefusedAfterEpsvAll()) {
        return true;
    }
    m_data.SetPortArgument(strArgument);
    SendReply(kReplyDone);
    m_data.OpenAhead();
    return true;
}

bool CFtpSession::OnEprt(const std::string& strArgument) {
    m_data.ForgetLostConnection();
    if (RefusedAfterEpsvAll()) {
        return true;
    }
    switch (m_data.SetEprtArgument(strArgument)) {
    case 0:
        SendReply(kReplyDone);
        m_data.OpenAhead();
        break;
    case 2:
        SendReply("522 Network protocol not supported, use (1,2)");
        break;
    default:
        SendReply(kReplySyntaxError);
        break;
    }
    return true;
}

bool CFtpSession::OnPasv(const std::string& /*strArgument*/) {
    m_data.ForgetLostConnection();
    if (RefusedAfterEpsvAll()) {
        return true;
    }
    // PASV can name an IPv4 address only; an IPv6 client has EPSV.
    platform::CSocketAddress address;
    if (m_data.IsPeerIpv6() || !m_data.OpenPassiveListener(address)) {
        SendReply(kReplyNoDataConnection);
        return true;
    }
    const uint32_t nAddress =
        m_settings.passive.nAnnouncedAddress != 0 ? m_settings.passive.nAnnouncedAddress : address.nAddress;
    char szReply[96];
    std::snprintf(szReply, sizeof(szReply), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).",
                  nAddress >> 24, (nAddress >> 16) & 0xFF, (nAddress >> 8) & 0xFF,
                  nAddress & 0xFF, address.nPort >> 8, address.nPort & 0xFF);
    SendReply(szReply);
    m_data.OpenAhead();
    return true;
}

bool CFtpSession::OnEpsv(const std::string& strArgument) {
    m_data.ForgetLostConnection();
    if (EqualsNoCase(strArgument, "ALL")) {
        m_bEpsvAll = true;
        SendReply(kReplyDone);
        return true;
    }
    // The protocol asked for must be the control connection's own: the
    // data connection comes from the same address.
    const char* pszOwn = m_data.IsPeerIpv6() ? "2" : "1";
    if (!strArgument.empty() && strArgument != pszOwn) {
        const bool bNumber = strArgument.find_first_not_of("0123456789") == std::string::npos;
        SendReply(!bNumber ? std::string(kReplySyntaxError)
                           : std::string("522 Network protocol not supported, use (") + pszOwn +
                                 ")");
        return true;
    }
    platform::CSocketAddress address;
    if (!m_data.OpenPassiveListener(address)) {
        SendReply(kReplyNoDataConnection);
        return true;
    }
    SendReply("229 Entering Extended Passive Mode (|||" + std::to_string(address.nPort) + "|)");
    m_data.OpenAhead();
    return true;
}

// "ALLO n" (or "ALLO n R m") announces the size of the next upload: that STOR
// then replaces the server's copy only when exactly n bytes arrived, so a
// client that dies mid-transfer cannot leave a part as the whole file.
bool CFtpSession::OnAllo(const std::string& strArgument) {
    size_t nDigits = 0;
    while (nDigits < strArgument.size() && strArgument[nDigits] >= '0' &&
           strArgument[nDigits] <= '9') {
        ++nDigits;
    }
    const std::string strRest = strArgument.substr(nDigits);
    bool bRecordSize = strRest.size() > 3 && strRest.compare(0, 3, " R ") == 0 &&
                       strRest.find_first_not_of("0123456789", 3) == std::string::npos;
    if (nDigits == 0 || nDigits > 18 || (!strRest.empty() && !bRecordSize)) {
        m_nAnnouncedSize = -1;
        SendReply(kReplySyntaxError);
        return true;
    }
    m_nAnnouncedSize = std::stoll(strArgument.substr(0, nDigits));
    SendReply(kReplyDone);
    return true;
}

bool CFtpSession::OnRest(const std::string& strArgument) {
    int64_t nOffset = 0;
    bool bValid = !strArgument.empty() && strArgument.size() <= 18;
    for (char c : strArgument) {
        bValid = bValid && c >= '0' && c <= '9';
        nOffset = bValid ? nOffset * 10 + (c - '0') : 0;
    }
    if (!bValid) {
        SendReply(kReplySyntaxError);
        return true;
    }
    m_nRestartOffset = nOffset;
    SendReply("350 Restarting at " + std::to_string(nOffset) +
              ". Send STORE or RETRIEVE to initiate transfer.");
    return true;
}

void CFtpSession::DigestAhead(const std::string& strPath, uint64_t nSize) {
    std::vector<std::string> vecPaths = {strPath};
    // The client waits for this line's reply until the whole group is
    // digested, so the group ends before the file that would take it past
    // CMD5Checksum::kGroupBytes; the rest are digested when their lines
    // come up.
    std::vector<uint64_t> vecSizes = {nSize};
    for (const std::string& strArgument : WaitingMd5Arguments()) {
        const CResolvedPath next = m_paths.Resolve(strArgument, EPathPurpose::Digest);
        if (next.bAllowed) {
            vecPaths.push_back(next.strPath);
            vecSizes.push_back(next.nSize);
        }
    }
    vecPaths.resize(CMD5Checksum::CountGroup(vecSizes));
    if (vecPaths.size() < 2) {
        return;
    }
    // Files that have not changed since they were last read are not read.
    CDigestCache* pCache = m_host.DigestCache();
    std::vector<std::string> vecToRead;
    std::vector<CDigestCache::CLookup> vecLookups;
    for (const std::string& strNext : vecPaths) {
        CDigestCache::CLookup lookup;
        if (pCache != nullptr) {
            lookup = pCache->Find(strNext);
        }
        if (lookup.bHit) {
            m_mapDigestsAhead.emplace(strNext, CMD5Checksum::SFileDigest{lookup.strDigest, 0});
        } else {
            vecToRead.push_back(strNext);
            vecLookups.push_back(std::move(lookup));
        }
    }
    if (vecToRead.empty()) {
        return;
    }
    const std::vector<CMD5Checksum::SFileDigest> vecDigests =
        CMD5Checksum::GetFileDigests(vecToRead);
    for (size_t i = 0; i < vecToRead.size(); ++i) {
        if (pCache != nullptr) {
            pCache->Store(vecToRead[i], vecLookups[i], vecDigests[i].strDigest);
        }
        m_mapDigestsAhead.emplace(vecToRead[i], vecDigests[i]);
    }
}

bool CFtpSession::OnMd5(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::Digest);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    const std::string& strPath = resolved.strPath;
    // The MD5 lines that wait behind this one are digested together with it,
    // several files at once where the processor can: a client asks a whole
    // batch in one go. What is taken ahead holds for that run of MD5 lines
    // only.
    if (m_mapDigestsAhead.find(strPath) == m_mapDigestsAhead.end()) {
        m_mapDigestsAhead.clear();
        DigestAhead(strPath, resolved.nSize);
    }
    std::string strDigest;
    auto ahead = m_mapDigestsAhead.find(strPath);
    if (ahead != m_mapDigestsAhead.end()) {
        strDigest = ahead->second.strDigest;
        if (strDigest.empty()) {
            FTP_TRACE(m_control, static_cast<int>(ahead->second.nOsError),
                      "Failed to digest file " + strArgument);
        }
        // A name asked twice is digested again.
        m_mapDigestsAhead.erase(ahead);
    } else {
        CDigestCache* pCache = m_host.DigestCache();
        CDigestCache::CLookup lookup;
        if (pCache != nullptr) {
            lookup = pCache->Find(strPath);
        }
        try {
            strDigest = lookup.bHit ? lookup.strDigest : CMD5Checksum::GetFileDigest(strPath);
            if (pCache != nullptr && !lookup.bHit) {
                pCache->Store(strPath, lookup, strDigest);
            }
        } catch (const CFileException& error) {
            FTP_TRACE(m_control, error.GetOsError(), "Failed to digest file " + strArgument);
            strDigest.clear();
        }
    }
    SendReply(strDigest.empty() ? std::string(kReplyActionAborted) : "200 " + strDigest);
    return true;
}

// A path the policy refuses is an empty listing, not a failure: clients
// that list a folder before they fill it take no error for its absence.
bool CFtpSession::SendListing(const std::string& strArgument, bool bNamesOnly,
                              const char* pszDone) {
    const CResolvedPath resolved =
        m_paths.Resolve(ListingPathArgument(strArgument), EPathPurpose::List);
    std::vector<platform::CFileInfo> vecEntries;
    if (resolved.bAllowed) {
        const std::string& strPattern = resolved.strPath;
        const std::string strDirectory = strPattern.substr(0, strPattern.find_last_of("\\/"));
        for (platform::CFileInfo& info : platform::FindFiles(strPattern)) {
            if (m_paths.IsListed(strDirectory, info)) {
                vecEntries.push_back(std::move(info));
            }
        }
    }
    const std::string strListing =
        FormatListing(vecEntries, bNamesOnly, platform::GetUtcDateTime());
    if (m_data.IsBlockMode()) {
        if (!BeginBlockTransfer()) {
            return true;
        }
        if (!m_data.SendBlocks(strListing)) {
            FTP_TRACE_ERROR(m_control, "send(...) failed", m_data.GetError());
            SendReply(kReplyAborted);
            return true;
        }
        EndBlockTransfer(pszDone);
        return true;
    }
    SendReply(kReplyOpening);
    if (!m_data.Open()) {
        SendReply(kReplyNoDataConnection);
        return true;
    }
    const bool bSent = strListing.empty() || m_data.SendAll(strListing.data(), strListing.size());
    if (!bSent) {
        FTP_TRACE_ERROR(m_control, "send(...) failed", m_data.GetError());
    }
    m_data.Close();
    SendReply(bSent ? pszDone : kReplyAborted);
    return true;
}

bool CFtpSession::OnList(const std::string& strArgument) {
    const bool bNamesOnly = false;
    return SendListing(strArgument, bNamesOnly, kReplyCompleted);
}

// Names only, folders included, for clients that walk a tree.
bool CFtpSession::OnNlst(const std::string& strArgument) {
    const bool bNamesOnly = true;
    return SendListing(strArgument, bNamesOnly, kReplyTransferred);
}

bool CFtpSession::OpenServedFile(const std::string& strArgument, std::string& strPath,
                                 platform::CFile& file, int64_t& nLength, std::string* pShown) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::ReadFile);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return false;
    }
    if (!file.Open(resolved.strPath, platform::CFile::modeRead) || (nLength = file.GetLength()) < 0) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strArgument, file.GetError());
        SendReply(CPathPolicy::kRefusal);
        return false;
    }
    strPath = resolved.strPath;
    if (pShown != nullptr) {
        *pShown = CPathPolicy::ShownPath(resolved.strRelative);
    }
    return true;
}

bool CFtpSession::OnRetr(const std::string& strArgument) {
    const int64_t nOffset = std::exchange(m_nRestartOffset, 0);
    std::string strPath;
    platform::CFile file;
    int64_t nLength = -1;
    std::string strShown;
    if (!OpenServedFile(strArgument, strPath, file, nLength, &strShown)) {
        return true;
    }
    auto audit = [&](bool bOk, uint64_t nBytes) {
        AuditTransfer("Download", strShown, m_commandStart, bOk, nBytes);
    };
    // A resumed download starts where the client's part ends.
    if (nOffset > nLength || (nOffset > 0 && !file.Seek(nOffset))) {
        SendReply(kReplyBadRestart);
        return true;
    }
    m_pState->SetTotal(nLength - nOffset);
    if (m_data.IsBlockMode()) {
        SendFileInBlocks(file, static_cast<uint64_t>(nLength - nOffset), audit);
        return true;
    }
    SendReply(kReplyOpening);
    if (!m_data.Open()) {
        audit(false, 0);
        SendReply(kReplyNoDataConnection);
        return true;
    }
    // The file is free again by the reply: on Windows a reader's handle keeps
    // others from writing it.
    const bool bSent = m_data.SendFile(file, static_cast<uint64_t>(nLength - nOffset));
    file.Close();
    audit(bSent, static_cast<uint64_t>(nLength - nOffset));
    if (bSent) {
        SendReply(kReplyTransferred);
    } else {
        FTP_TRACE_ERROR(m_control, "TransmitFile(...) failed", m_data.GetError());
        SendReply(kReplyAborted);
    }
    m_data.Close();
    return true;
}

bool CFtpSession::OnStor(const std::string& strArgument) {
    // An announced size and a restart offset hold for this upload only.
    const int64_t nAnnouncedSize = m_nUploadSize;
    const int64_t nOffset = std::exchange(m_nRestartOffset, 0);
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::WriteFile);
    if (!resolved.bAllowed) {
        return RefuseUpload(resolved.pszRefusal);
    }
    const std::string& strPath = resolved.strPath;
    if (resolved.dwAttributes != platform::kInvalidFileAttributes &&
        (resolved.dwAttributes & platform::kFileAttributeReadOnly) != 0) {
        FTP_TRACE(m_control, platform::GetAccessDeniedErrorCode(), "Failed to open file " + strArgument);
        return RefuseUpload(CPathPolicy::kRefusal);
    }
    // The upload goes to a file of its own beside the target and replaces the
    // target only once it is complete: a failed upload never costs the
    // server's copy.
    const std::string strDirectory = strPath.substr(0, strPath.find_last_of("\\/"));
    if (m_sweptDirectories.insert(strDirectory).second) {
        RemoveStaleTemporaries(m_host, strDirectory);
    }
    if (m_data.IsBlockMode()) {
        return StoreBlocks(strArgument, resolved, nAnnouncedSize, nOffset);
    }
    // A connection of ours comes first, so that a client with the file
    // ready sends it while the file it goes into is made; the replies keep
    // their order of causes all the same (the file before the connection).
    // A passive connection is the client's to make, after the file.
    const bool bConnectFirst = !m_data.IsPassive();
    const bool bConnected = bConnectFirst && m_data.OpenPlain();
    std::string strTemporary;
    platform::CFile file;
    if (!file.CreateTemporary(strDirectory, strTemporary)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strArgument, file.GetError());
        m_data.Close();
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    auto discard = [&] {
        // Cleaned up before the reply, so the client never sees a stray file.
        file.Close();
        platform::RemoveFile(strTemporary);
    };
    // A resumed upload continues the server's part: the new file begins
    // with it, and the old one stays until the whole has arrived.
    // (The policy let through an ordinary file or none: without one there
    // is no part to continue.)
    if (nOffset > 0 && (resolved.dwAttributes == platform::kInvalidFileAttributes ||
                        !CopyPrefix(strPath, nOffset, file))) {
        discard();
        m_data.Close();
        SendReply(kReplyBadRestart);
        return true;
    }
    const std::string strShown = CPathPolicy::ShownPath(resolved.strRelative);
    if (bConnectFirst ? !bConnected : !m_data.OpenPlain()) {
        discard();
        AuditTransfer("Upload", strShown, m_commandStart, false, 0);
        SendReply(kReplyNoDataConnection);
        return true;
    }
    SendReply(kReplyOpening);
    // A client begins TLS on the data connection once it has the 150.
    if (!m_data.Protect()) {
        discard();
        AuditTransfer("Upload", strShown, m_commandStart, false, 0);
        SendReply(kReplyNoDataConnection);
        return true;
    }
    bool bComplete = false;
    int64_t nStored = 0;
    CMD5Checksum digest;
    std::vector<char> buffer(kStoreBlockSize);
    for (;;) {
        int64_t nReceived = m_data.Receive(buffer.data(), buffer.size());
        if (nReceived < 0) {
            FTP_TRACE_ERROR(m_control, "recv(...) failed", m_data.GetError());
            break;
        }
        if (nReceived == 0) {
            bComplete = true;
            break;
        }
        if (!file.Write(buffer.data(), static_cast<size_t>(nReceived))) {
            FTP_TRACE_ERROR(m_control, "WriteFile(...) failed", file.GetError());
            break;
        }
        digest.Update(buffer.data(), static_cast<size_t>(nReceived));
        nStored += nReceived;
    }
    m_data.Close();
    // The end of the data connection is the end of the file only when the
    // client is still there: a client that was killed closes its data
    // connection like one that has sent everything, but its command
    // connection goes with it. The two ends need not arrive in that order
    // (the system closes a dead process's sockets one after the other), so
    // without an announced size the command connection gets a moment to
    // show its end; a client that is alive sends nothing until it has the
    // reply, and a size that was announced tells by itself.
    const int nGraceMs = nAnnouncedSize >= 0 ? 0 : kClientGoneGraceMs;
    if (bComplete) {
        // Without a wait, one look takes in the client's next commands too;
        // commands already there say nothing of what follows them.
        const bool bGone = nGraceMs == 0 && !m_control.IsTls() && !m_control.HasLineWaiting()
                               ? m_control.TakeWaitingInput()
                               : m_control.Socket().IsClosedByPeer(nGraceMs);
        if (bGone) {
            FTP_TRACE(m_control, 0, "Connection closed");
            bComplete = false;
        }
    }
    FinishUpload(strArgument, file, strTemporary, resolved, bComplete, nStored + nOffset,
                 nAnnouncedSize, nOffset == 0 ? digest.Final() : std::string(), nStored);
    return true;
}

void CFtpSession::FinishUpload(const std::string& strArgument, platform::CFile& file,
                               const std::string& strTemporary, const CResolvedPath& resolved,
                               bool bComplete, int64_t nStored, int64_t nAnnouncedSize,
                               const std::string& strWrittenDigest, int64_t nReceived) {
    const char* pszReply = CommitUpload(strArgument, file, strTemporary, resolved.strPath, bComplete,
                                        nStored, nAnnouncedSize, strWrittenDigest);
    AuditTransfer("Upload", CPathPolicy::ShownPath(resolved.strRelative), m_commandStart,
                  std::strcmp(pszReply, kReplyTransferred) == 0, static_cast<uint64_t>(nReceived));
    // A client that has sent its next commands already learns of this
    // upload with their replies, in one write.
    m_control.TakeWaitingInput();
    m_control.HoldReplies(m_control.HasLineWaiting());
    SendReply(pszReply);
}

const char* CFtpSession::CommitUpload(const std::string& strArgument, platform::CFile& file,
                                      const std::string& strTemporary, const std::string& strPath,
                                      bool bComplete, int64_t nStored, int64_t nAnnouncedSize,
                                      const std::string& strWrittenDigest) {
    if (bComplete && nAnnouncedSize >= 0 && nStored != nAnnouncedSize) {
        FTP_TRACE(m_control, 0, "Upload of " + strArgument + " ended after " +
                                    std::to_string(nStored) + " of " +
                                    std::to_string(nAnnouncedSize) + " bytes");
        bComplete = false;
    }
    if (bComplete && !file.Close()) {
        FTP_TRACE_ERROR(m_control, "Failed to close file " + strArgument, file.GetError());
        bComplete = false;
    }
    platform::CError renameError;
    if (bComplete && !platform::RenameReplacing(strTemporary, strPath, &renameError)) {
        FTP_TRACE_ERROR(m_control, "Failed to replace file " + strArgument, renameError);
        bComplete = false;
    }
    if (!bComplete) {
        // Cleaned up before the reply, so the client never sees a stray file.
        file.Close();
        platform::RemoveFile(strTemporary);
    } else if (!strWrittenDigest.empty() && m_host.DigestCache() != nullptr) {
        // The next MD5 of it, likely the client's next run, is answered
        // without reading the file again.
        m_host.DigestCache()->Record(strPath, strWrittenDigest);
    }
    return bComplete ? kReplyTransferred : kReplyActionAborted;
}

bool CFtpSession::RefuseUpload(const char* pszReply) {
    if (m_data.IsBlockMode()) {
        DrainUpload();
    }
    SendReply(pszReply);
    return true;
}

// The client of block mode sends a file for each STOR whatever the reply,
// so that it need not wait for replies before it sends the next: the file
// of one we refuse is read and thrown away, and the next file's blocks are
// found where they begin.
void CFtpSession::DrainUpload() {
    // The client may hold back its file until it has the replies so far.
    m_control.SendHeldOutput();
    if (!m_data.IsOpen() && !m_data.Open()) {
        return;
    }
    if (m_data.ReceiveBlocks([](const char*, size_t) {}) == CBlockReader::EState::Broken) {
        FTP_TRACE_ERROR(m_control, "recv(...) failed", m_data.GetError());
    }
}

bool CFtpSession::BeginBlockTransfer(const CBeforeReply& beforeRefusal) {
    if (m_data.IsOpen()) {
        SendReply(kReplyAlreadyOpen);
        return true;
    }
    SendReply(kReplyOpening);
    if (!m_data.Open()) {
        if (beforeRefusal) {
            beforeRefusal(false, 0);
        }
        SendReply(kReplyNoDataConnection);
        return false;
    }
    return true;
}

void CFtpSession::EndBlockTransfer(const char* pszReply) {
    // The connection stays for the next transfer, whose command may be
    // here already: then this reply goes out with that one's.
    m_control.TakeWaitingInput();
    m_control.HoldReplies(m_control.HasLineWaiting());
    SendReply(pszReply);
}

void CFtpSession::SendFileInBlocks(platform::CFile& file, uint64_t nLength,
                                   const CBeforeReply& beforeReply) {
    if (!BeginBlockTransfer(beforeReply)) {
        return;
    }
    bool bReadFailed = false;
    platform::CError readError;
    const bool bSent = m_data.SendFileBlocks(file, nLength, bReadFailed, readError);
    file.Close();  // free again by the reply
    beforeReply(bSent && !bReadFailed, nLength);
    if (!bSent) {
        FTP_TRACE_ERROR(m_control, "TransmitFile(...) failed", m_data.GetError());
        SendReply(kReplyAborted);
        return;
    }
    // The file's last block said that it is not whole.
    if (bReadFailed) {
        FTP_TRACE_ERROR(m_control, "ReadFile(...) failed", readError);
    }
    EndBlockTransfer(bReadFailed ? kReplyAborted : kReplyTransferred);
}

bool CFtpSession::ReceiveData(const std::string& strArgument,
                              const std::function<void(const char*, size_t)>& take, bool& bWhole,
                              const std::function<void()>& beforeRefusal) {
    bWhole = false;
    auto refuse = [&] {
        if (beforeRefusal) {
            beforeRefusal();
        }
        SendReply(kReplyNoDataConnection);
        return false;
    };
    if (m_data.IsBlockMode()) {
        // A connection opened ahead may still wait for the client's TLS
        // handshake, which a client may hold back until it has our reply.
        const bool bKept = m_data.IsOpen();
        const bool bAhead = !bKept && m_data.IsOpeningAhead();
        if (!bKept && !bAhead && !m_data.OpenPlain()) {
            return refuse();
        }
        SendReply(bKept ? kReplyAlreadyOpen : kReplyOpening);
        if (!bKept && !(bAhead ? m_data.Open() : m_data.Protect())) {
            return refuse();
        }
        const CBlockReader::EState eEnd = m_data.ReceiveBlocks(take);
        if (eEnd == CBlockReader::EState::Broken) {
            FTP_TRACE_ERROR(m_control, "recv(...) failed", m_data.GetError());
        } else if (eEnd == CBlockReader::EState::Suspect) {
            FTP_TRACE(m_control, 0, "Upload of " + strArgument + " was marked incomplete by the client");
        }
        bWhole = eEnd == CBlockReader::EState::Whole;
        return true;
    }
    SendReply(kReplyOpening);
    if (!m_data.Open()) {
        return refuse();
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const int64_t nReceived = m_data.Receive(buffer.data(), buffer.size());
        if (nReceived < 0) {
            FTP_TRACE_ERROR(m_control, "recv(...) failed", m_data.GetError());
            break;
        }
        if (nReceived == 0) {
            bWhole = true;
            break;
        }
        take(buffer.data(), static_cast<size_t>(nReceived));
    }
    m_data.Close();
    return true;
}

void CFtpSession::SendProduced(
    const std::function<bool(const std::function<bool(const char*, size_t)>&)>& produce,
    const CBeforeReply& beforeReply) {
    uint64_t nSent = 0;
    auto tell = [&](bool bOk) {
        if (beforeReply) {
            beforeReply(bOk, nSent);
        }
    };
    if (m_data.IsBlockMode()) {
        if (!BeginBlockTransfer(beforeReply)) {
            return;
        }
        bool bSendFailed = false;
        const bool bMade = produce([&](const char* pData, size_t nCount) {
            bSendFailed = !m_data.SendBlockPiece(pData, nCount);
            nSent += bSendFailed ? 0 : nCount;
            return !bSendFailed;
        });
        if (bSendFailed || !m_data.EndBlocks(!bMade)) {
            FTP_TRACE_ERROR(m_control, "send(...) failed", m_data.GetError());
            tell(false);
            SendReply(kReplyAborted);
            return;
        }
        tell(bMade);
        EndBlockTransfer(bMade ? kReplyTransferred : kReplyAborted);
        return;
    }
    SendReply(kReplyOpening);
    if (!m_data.Open()) {
        tell(false);
        SendReply(kReplyNoDataConnection);
        return;
    }
    bool bSendFailed = false;
    const bool bMade = produce([&](const char* pData, size_t nCount) {
        bSendFailed = !m_data.SendAll(pData, nCount);
        nSent += bSendFailed ? 0 : nCount;
        return !bSendFailed;
    });
    if (bSendFailed) {
        FTP_TRACE_ERROR(m_control, "send(...) failed", m_data.GetError());
    }
    m_data.Close();
    tell(bMade && !bSendFailed);
    SendReply(bMade && !bSendFailed ? kReplyTransferred : kReplyAborted);
}

// A file in blocks replaces the target only when its EOF block came without
// the error bit: then it is whole, whatever becomes of the connections
// after it.
bool CFtpSession::StoreBlocks(const std::string& strArgument, const CResolvedPath& resolved,
                              int64_t nAnnouncedSize, int64_t nOffset) {
    const std::string& strPath = resolved.strPath;
    const std::string strDirectory = strPath.substr(0, strPath.find_last_of("\\/"));
    std::string strTemporary;
    platform::CFile file;
    if (!file.CreateTemporary(strDirectory, strTemporary)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strArgument, file.GetError());
        return RefuseUpload(CPathPolicy::kRefusal);
    }
    auto discard = [&] {
        file.Close();
        platform::RemoveFile(strTemporary);
    };
    if (nOffset > 0 && (resolved.dwAttributes == platform::kInvalidFileAttributes ||
                        !CopyPrefix(strPath, nOffset, file))) {
        discard();
        return RefuseUpload(kReplyBadRestart);
    }
    bool bWritten = true;
    int64_t nStored = 0;
    CMD5Checksum digest;
    bool bWhole = false;
    const bool bReceived = ReceiveData(
        strArgument,
        [&](const char* pData, size_t nCount) {
            // The rest of the file is still read, so that the next one is found.
            if (bWritten && !file.Write(pData, nCount)) {
                FTP_TRACE_ERROR(m_control, "WriteFile(...) failed", file.GetError());
                bWritten = false;
            }
            digest.Update(pData, nCount);
            nStored += static_cast<int64_t>(nCount);
        },
        bWhole, [&] {
            discard();
            AuditTransfer("Upload", CPathPolicy::ShownPath(resolved.strRelative), m_commandStart, false, 0);
        });
    if (!bReceived) {
        return true;
    }
    const bool bComplete = bWritten && bWhole;
    FinishUpload(strArgument, file, strTemporary, resolved, bComplete, nStored + nOffset,
                 nAnnouncedSize, nOffset == 0 ? digest.Final() : std::string(), nStored);
    return true;
}

bool CFtpSession::OnDele(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::Delete);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    platform::CError error;
    const bool bDeleted = platform::RemoveFile(resolved.strPath, &error);
    AuditChange("Delete", CPathPolicy::ShownPath(resolved.strRelative), bDeleted);
    if (!bDeleted) {
        FTP_TRACE_ERROR(m_control, "Failed to delete file " + resolved.strPath, error);
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    SendReply(kReplyCompleted);
    return true;
}

bool CFtpSession::OnSize(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::Size);
    SendReply(resolved.bAllowed ? "213 " + std::to_string(resolved.nSize)
                                : std::string(resolved.pszRefusal));
    return true;
}

bool CFtpSession::OnMdtm(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::Size);
    platform::CFileInfo info;
    if (!resolved.bAllowed || !platform::GetFileInfo(resolved.strPath, info)) {
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    SendReply("213 " + FormatTimeVal(info.timeLastWriteUtc));
    return true;
}

// "MFMT time path": a copy gets the time of its original, which a client
// that sent it knows.
bool CFtpSession::OnMfmt(const std::string& strArgument) {
    const size_t nBlank = strArgument.find(' ');
    platform::CDateTime timeUtc;
    if (nBlank == std::string::npos || nBlank + 1 == strArgument.size() ||
        !ParseTimeVal(strArgument.substr(0, nBlank), timeUtc)) {
        SendReply(kReplySyntaxError);
        return true;
    }
    const std::string strName = strArgument.substr(nBlank + 1);
    const CResolvedPath resolved = m_paths.Resolve(strName, EPathPurpose::SetTime);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    platform::CError error;
    if (!platform::SetModifiedTime(resolved.strPath, timeUtc, &error)) {
        FTP_TRACE_ERROR(m_control, "Failed to set the time of " + strName, error);
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    SendReply("213 Modify=" + strArgument.substr(0, nBlank) + "; " + strName);
    return true;
}

bool CFtpSession::OnCwd(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::ChangeFolder);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    m_paths.SetCurrentFolder(resolved.strRelative);
    SendReply("200 " + QuotedFolder(m_paths.GetCurrentFolder()));
    return true;
}

bool CFtpSession::OnCdup(const std::string& /*strArgument*/) {
    m_paths.GoUp();
    SendReply("200 " + QuotedFolder(m_paths.GetCurrentFolder()));
    return true;
}

bool CFtpSession::OnPwd(const std::string& /*strArgument*/) {
    SendReply("257 " + QuotedFolder(m_paths.GetCurrentFolder()));
    return true;
}

bool CFtpSession::OnMkd(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::MakeFolder);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    platform::CError error;
    if (!platform::MakeDirectory(resolved.strPath, &error)) {
        FTP_TRACE_ERROR(m_control, "Failed to create folder " + strArgument, error);
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    SendReply("257 " + QuotedFolder(resolved.strRelative) + " created.");
    return true;
}

bool CFtpSession::OnRmd(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::RemoveFolder);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    platform::CError error;
    const bool bRemoved = platform::RemoveEmptyFolder(resolved.strPath, &error);
    AuditChange("Remove folder", CPathPolicy::ShownPath(resolved.strRelative), bRemoved);
    if (!bRemoved) {
        FTP_TRACE_ERROR(m_control, "Failed to remove folder " + strArgument, error);
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    SendReply(kReplyCompleted);
    return true;
}

bool CFtpSession::OnRnfr(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::RenameSource);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    m_strRenameFrom = resolved.strPath;
    m_strRenameFromShown = CPathPolicy::ShownPath(resolved.strRelative);
    SendReply("350 Requested file action pending further information.");
    return true;
}

// Never over an existing name: a rename must not cost another file.
bool CFtpSession::OnRnto(const std::string& strArgument) {
    if (m_strRenameFrom.empty()) {
        SendReply(kReplyBadSequence);
        return true;
    }
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::RenameTarget);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    platform::CError error;
    const bool bRenamed = platform::RenameToNewName(m_strRenameFrom, resolved.strPath, &error);
    AuditChange("Rename", m_strRenameFromShown + " to " + CPathPolicy::ShownPath(resolved.strRelative),
                bRenamed);
    if (!bRenamed) {
        FTP_TRACE_ERROR(m_control, "Failed to rename to " + strArgument, error);
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    SendReply(kReplyCompleted);
    return true;
}

bool CFtpSession::CopyPrefix(const std::string& strPath, int64_t nLength, platform::CFile& file) {
    platform::CFile source;
    if (!source.Open(strPath, platform::CFile::modeRead) || source.GetLength() < nLength) {
        return false;
    }
    std::vector<char> buffer(kStoreBlockSize);
    while (nLength > 0) {
        const int64_t nRead =
            source.Read(buffer.data(), static_cast<size_t>(std::min<int64_t>(nLength, buffer.size())));
        if (nRead <= 0 || !file.Write(buffer.data(), static_cast<size_t>(nRead))) {
            return false;
        }
        nLength -= nRead;
    }
    return true;
}
