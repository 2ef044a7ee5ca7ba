#include "server/ftpserver/ftpsession.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "common/text.h"
#include "server/ftpserver/password.h"

namespace {

const char* const kDefaultAccount = "vexil";
// The longest user name the log shows; a longer one ends in "...".
constexpr size_t kMaxLoggedName = 64;
// The longest command argument that a session's activity shows.
constexpr size_t kMaxShownArgument = 200;
const char* const kReplyNotLoggedIn = "530 Not logged in.";
const char* const kReplyTlsRequired = "530 TLS is required: send AUTH TLS before USER.";
const char* const kReplyNotProtected =
    "521 Data connection cannot be opened with this PROT setting.";

}  // namespace

CFtpSession::CFtpSession(const CSessionSettings& settings, CSessionHost& host,
                         platform::CSocket control, const platform::CSocketAddress& peer,
                         const platform::CSocketAddress* pLocal,
                         std::shared_ptr<CSessionState> pState)
    : m_settings(settings),
      m_host(host),
      m_peerAddress(peer),
      m_control(host, std::move(control), settings.nTimeoutMs),
      m_data(settings, host, m_control, peer, pLocal),
      m_paths(settings.strStartDir, settings.strRealStartDir),
      m_pszLoginRefusal(kReplyNotLoggedIn),
      m_pState(pState ? std::move(pState) : std::make_shared<CSessionState>(peer.GetAddressText())) {
    m_data.SetByteCounter(m_pState->ByteCounter());
}

void CFtpSession::SetActivity(const std::string& strActivity, bool bMovingData) {
    m_pState->SetActivity(m_strUser, strActivity, bMovingData);
}

void CFtpSession::ShutdownSockets() {
    m_control.Socket().Shutdown();
    m_data.ShutdownSockets();
}

void CFtpSession::Run() {
    m_control.Socket().SetTimeouts(m_settings.nTimeoutMs);
    // "150" and "226" follow each other with no client data between:
    // held back for an acknowledgement, each transfer would stall.
    m_control.Socket().SetNoDelay();
    const std::string strPeer = m_peerAddress.GetAddressText();
    FTP_TRACE(m_control, 0, "Connected to " + strPeer);
    SendReply("220 " + m_settings.strWelcome);
    if (!Login()) {
        SendReply(m_pszLoginRefusal);
    } else {
        RunCommands();
    }
    m_data.CloseKept();
    m_data.ClosePassiveListener();
    // The end said under TLS, so that the client can tell it from a cut.
    if (m_control.IsTls()) {
        m_control.Tls().Close();
    }
    m_host.CloseSocket(m_control.Socket());
    FTP_TRACE(m_control, 0, "Disconnected from " + strPeer);
}

// Unknown names and wrong passwords take the same path, with the same 331,
// the same pause and the same 530, so that names cannot be told apart by
// their answers or their timing.
bool CFtpSession::Login() {
    m_control.SetLoginDeadline(std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(m_settings.nLoginTimeoutMs));
    // What stock clients ask before they log in is answered; anything else
    // but USER ends the attempt.
    CCommand command;
    bool bReceived = ReceiveLoginCommand(command);
    for (;;) {
        const CCommandRow* pRow = bReceived ? FindCommand(command.strCommand) : nullptr;
        if (pRow == nullptr || !pRow->Has(kBeforeLogin) ||
            !(this->*pRow->pHandler)(command.strArgument)) {
            break;
        }
        bReceived = ReceiveLoginCommand(command);
    }
    bool bLoggedIn = false;
    // The password must not cross the network in the clear.
    if (bReceived && command.strCommand == "USER" && m_settings.bTlsRequired && !m_control.IsTls()) {
        FTP_TRACE(m_control, 0, "Login refused without TLS");
        m_pszLoginRefusal = kReplyTlsRequired;
        bReceived = false;
    }
    if (bReceived && command.strCommand == "USER") {
        const std::string strUser = command.strArgument;
        const std::string* pPassword = nullptr;
        const std::string strDefault = kDefaultAccount;
        if (m_settings.users) {
            for (const CFileSyncServerUser& user : *m_settings.users) {
                if (user.m_strUser == strUser) {
                    pPassword = &user.m_strPassword;
                    break;
                }
            }
        } else if (strUser == strDefault) {
            pPassword = &strDefault;
        }
        SendReply("331 User name Ok, need password.");
        if (ReceiveLoginCommand(command) && command.strCommand == "PASS") {
            // A hashed password takes its iterations here (a fraction of a
            // second) on the thread that runs this session: its own when
            // several run at once, so the others go on meanwhile; the server
            // thread with one session at a time, where the clients queued
            // wait for it as for the pause after a failed login.
            if (pPassword != nullptr) {
                bLoggedIn = CPasswordHash::Verify(*pPassword, command.strArgument);
            } else if (AnyHashedPassword()) {
                CPasswordHash::VerifyDecoy(command.strArgument);
            }
            if (bLoggedIn) {
                m_strUser = PrintableText(strUser, kMaxLoggedName);
            } else {
                RecordFailedLogin(strUser);
            }
        }
    }
    m_control.EndLoginDeadline();
    if (m_control.LoginTimedOut()) {
        const std::string strLimit = m_settings.nLoginTimeoutMs % 1000 == 0
                                         ? std::to_string(m_settings.nLoginTimeoutMs / 1000) + " s"
                                         : std::to_string(m_settings.nLoginTimeoutMs) + " ms";
        m_host.LogLine("No login within " + strLimit + " from " + m_peerAddress.GetAddressText() +
                ": connection closed");
    }
    if (bLoggedIn) {
        Audit("Login", m_control.IsTls() ? "TLS" : "no TLS");
        SetActivity("idle", false);
        SendReply("230 Logged in.");
    }
    return bLoggedIn;
}

// Whether any account's Pwd is hashed. While none is, an unknown name is
// answered as fast as a known one, as before; once one is, an unknown name
// must take as long as a hashed account would.
bool CFtpSession::AnyHashedPassword() const {
    if (!m_settings.users) {
        return false;
    }
    const std::string strPrefix = CPasswordHash::kPrefix;
    return std::any_of(m_settings.users->begin(), m_settings.users->end(),
                       [&](const CFileSyncServerUser& user) {
                           return user.m_strPassword.rfind(strPrefix, 0) == 0;
                       });
}

// A command before login, read within what is left of the login time.
bool CFtpSession::ReceiveLoginCommand(CCommand& command) {
    return ReceiveCommand(command) && !command.bTooLong;
}

// The name goes to the log as readable text of bounded length; the password
// never does.
void CFtpSession::RecordFailedLogin(const std::string& strUser) {
    const std::string strLine = "Login failed: user '" + PrintableText(strUser, kMaxLoggedName) +
                                "' from " + m_peerAddress.GetAddressText();
    FTP_TRACE(m_control, 0, strLine);
    m_host.LogLine(strLine);
    // The pause ends early when the server stops.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(m_settings.nLoginFailurePauseMs);
    while (std::chrono::steady_clock::now() < end && !m_host.IsStopping()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), end - std::chrono::steady_clock::now()));
    }
}

// While commands are answered (after the login), trace lines are held and
// written together; so are the replies to commands that need no answer from
// the client while another command is already waiting (a client's batch of
// MD5, or ALLO and PORT before STOR). All that is held goes out before the
// session waits for the client, and with the first reply that is not held.
void CFtpSession::RunCommands() {
    CCommand command;
    m_control.HoldTrace(true);
    for (;;) {
        // Patches behind are told before the session waits for the client.
        if (!m_deqPatchesBehind.empty()) {
            m_control.TakeWaitingInput();
            if (!m_control.HasLineWaiting()) {
                SettlePatches();
            }
        }
        if (!ReceiveCommand(command) || !Answer(command)) {
            break;
        }
    }
    SettlePatches();
    m_control.HoldReplies(false);
    m_control.SendHeldOutput();
    m_control.HoldTrace(false);
}

bool CFtpSession::Answer(const CCommand& command) {
    const CCommandRow* pRow = command.bTooLong ? nullptr : FindCommand(command.strCommand);
    const bool bAtOnce = pRow != nullptr && pRow->Has(kAtOnce);
    // Only a PTCH goes on while the patches behind go on: whatever else
    // the client asks comes after them.
    if (pRow == nullptr || !pRow->Has(kBesidePatches)) {
        SettlePatches();
    }
    // What was made ahead is for a run of lines of one verb; another
    // command ends the run.
    ForgetMadeAhead(pRow != nullptr ? pRow->pszName : std::string());
    m_commandStart = std::chrono::steady_clock::now();
    if (!bAtOnce && !(pRow != nullptr && pRow->Has(kTransfer))) {
        m_control.SendHeldOutput();
    }
    m_control.HoldReplies(bAtOnce && m_control.HasLineWaiting());
    bool bContinue = true;
    if (command.bTooLong) {
        SendReply("500 Command line too long.");
    } else if (pRow == nullptr) {
        m_mapDigestsAhead.clear();
        // A command we do not have must not look done: a client that meant
        // to resume, append or make a folder has to learn that it did not.
        SendReply("502 Command not implemented.");
    } else {
        if (!pRow->Has(kKeepsDigests)) {
            m_mapDigestsAhead.clear();
        }
        m_nUploadSize = pRow->Has(kTakesAnnouncedSize) ? std::exchange(m_nAnnouncedSize, -1) : -1;
        if (pRow->Has(kNeedsProtection) && m_settings.bTlsRequired && !m_data.IsProtected()) {
            SendReply(kReplyNotProtected);
        } else {
            // What a password-like argument says is nobody's business.
            const bool bSecret = command.strCommand == "PASS" || command.strCommand == "ACCT";
            SetActivity(command.strArgument.empty() || bSecret
                            ? std::string(pRow->pszName)
                            : pRow->pszName + (" " + PrintableText(command.strArgument,
                                                                   kMaxShownArgument)),
                        pRow->Has(kNeedsProtection));
            bContinue = (this->*pRow->pHandler)(command.strArgument);
            SetActivity("idle", false);
        }
    }
    // A rename names its source and its target in two commands in a row;
    // any other command after RNFR forgets the source.
    if (pRow == nullptr || !pRow->Has(kKeepsRename)) {
        m_strRenameFrom.clear();
        m_strRenameFromShown.clear();
    }
    // REST's offset is for the transfer it precedes; a command between
    // them, but one that readies the data connection, forgets it, so that a
    // stale offset cannot cut into a later upload.
    if (pRow == nullptr || !pRow->Has(kKeepsRestart)) {
        m_nRestartOffset = 0;
    }
    m_control.HoldReplies(false);
    return bContinue;
}

bool CFtpSession::ReceiveCommand(CCommand& command) {
    command = CCommand();
    std::string strLine;
    if (!m_control.ReceiveLine(strLine, command.bTooLong)) {
        return false;
    }
    if (command.bTooLong) {
        FTP_TRACE(m_control, 0, "Command line too long");
        return true;
    }
    CControlChannel::ParseCommandLine(strLine, command);

    bool bHide = command.strCommand.compare(0, 4, "PASS") == 0 && !command.strArgument.empty();
    FTP_TRACE(m_control, 0,
              "R: " + command.strCommand + " " + (bHide ? "(hidden)" : command.strArgument));
    return true;
}

