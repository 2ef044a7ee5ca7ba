#include "server/serverdlg.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "common/macros.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/file.h"
#include "ui/aboutdlg.h"

namespace server {

using ui::EControlKind;

namespace {

const char* const kAboutMenuText = "&About TandrelServer...";
const char* const kMsgCantOpenFile = "Can't open file '%s'!!!";
// Posted to the dialog itself when the engine has lines for the log.
constexpr int kCommandEngineLines = 0x7F01;
// Posted to the dialog itself when the engine's sessions changed.
constexpr int kCommandSessions = 0x7F02;
// What the session list shows while no client is connected.
const char* const kNoSessions = "No sessions";

// pszFormat with its one placeholder (two characters) replaced by strValue.
std::string Fill(const char* pszFormat, const char* pszPlaceholder, const std::string& strValue) {
    const std::string strFormat = pszFormat;
    const size_t nAt = strFormat.find(pszPlaceholder);
    return strFormat.substr(0, nAt) + strValue + strFormat.substr(nAt + 2);
}

std::string WithPath(const char* pszFormat, const std::string& strPath) {
    return Fill(pszFormat, "%s", strPath);
}

std::string WithPort(const char* pszFormat, int nPort) {
    return Fill(pszFormat, "%d", std::to_string(nPort));
}

// The controls that make up the settings layout, hidden while running.
const int kSettingsControls[] = {IDC_SERVER_GROUP, IDC_PORT_LABEL, IDC_STARTDIR_LABEL,
                                 IDC_WELCOME_LABEL, IDC_PORT, IDC_STARTDIR, IDC_WELCOME};

bool IsPortInRange(int nPort) { return nPort >= 1 && nPort <= 65535; }

// Whether a PEM file holds a private key of any kind ("BEGIN PRIVATE KEY",
// "BEGIN RSA PRIVATE KEY", "BEGIN ENCRYPTED PRIVATE KEY", ...). Certificate
// files are small; one that is not is read only in its first megabyte.
bool HoldsPrivateKey(const std::string& strPath) {
    platform::CFile file;
    if (!file.Open(strPath, platform::CFile::modeRead)) {
        return false;
    }
    std::string strText(1024 * 1024, '\0');
    const int64_t nRead = file.Read(strText.data(), strText.size());
    strText.resize(nRead > 0 ? static_cast<size_t>(nRead) : 0);
    return strText.find("PRIVATE KEY-----") != std::string::npos;
}

}  // namespace

const ui::CDialogTemplate& GetServerDialogTemplate() {
    static const ui::CDialogTemplate dialogTemplate = [] {
        ui::CDialogTemplate t;
        t.nResourceId = IDD_TANDRELSERVER_DIALOG;
        t.strCaption = "TandrelServer";
        t.cx = 223;
        t.cy = 119;
        t.bSystemMenu = true;
        t.bMinimizeBox = true;
        t.bResizable = true;
        // The edits begin at one x and the two long ones end at one edge;
        // each label sits 2 units below the top of its edit, which centres
        // its text on the edit's; the buttons are centred as a pair (and
        // placed again at run time, in pixels).
        t.controls = {
            {IDC_START_STOP, EControlKind::PushButton, "Start", 58, 96, 50, 16,
             ui::kStyleDefaultButton},
            {ui::kIdCancel, EControlKind::PushButton, "Cancel", 114, 96, 50, 16},
            {IDC_SERVER_GROUP, EControlKind::GroupBox, "Server Information", 5, 5, 211, 66},
            {IDC_PORT_LABEL, EControlKind::Label, "Port:", 9, 21, 17, 8},
            {IDC_PORT, EControlKind::Edit, "", 44, 19, 41, 12},
            {IDC_STARTDIR_LABEL, EControlKind::Label, "Start Dir:", 9, 38, 30, 8},
            {IDC_STARTDIR, EControlKind::Edit, "", 44, 36, 164, 12},
            {IDC_WELCOME_LABEL, EControlKind::Label, "Welcome:", 9, 55, 32, 8},
            {IDC_WELCOME, EControlKind::Edit, "", 44, 53, 164, 12},
            {IDC_LOG_LIST, EControlKind::ListBox, "", 5, 77, 211, 14,
             ui::kStyleHidden | ui::kStyleNoSelection | ui::kStyleVScroll | ui::kStyleHScroll |
                 ui::kStyleNoIntegralHeight},
            {IDC_SESSION_LIST, EControlKind::ListBox, "", 5, 5, 211, 30,
             ui::kStyleHidden | ui::kStyleNoSelection | ui::kStyleVScroll | ui::kStyleHScroll |
                 ui::kStyleNoIntegralHeight | ui::kStyleLiveView},
        };
        return t;
    }();
    return dialogTemplate;
}

std::string FormatSessionLine(const CSessionStatus& status) {
    std::string strLine = status.strPeer;
    if (!status.strUser.empty()) {
        strLine += " " + status.strUser;
    }
    strLine += ": " + status.strActivity;
    if (status.bMovingData) {
        strLine += ", " + FormatBytes(static_cast<double>(status.nBytes));
        if (status.nTotal >= 0) {
            strLine += " of " + FormatBytes(static_cast<double>(status.nTotal));
        }
    }
    return strLine;
}

CTandrelServerDlg::CTandrelServerDlg(bool bStartSwitch, bool bSingleSession,
                                     const std::string& strSettingsPath)
    : ui::CDialog(GetServerDialogTemplate()),
      m_bInteractive(!bStartSwitch),
      m_bStartSwitch(bStartSwitch),
      m_bSingleSession(bSingleSession),
      m_log(*this, this),
      m_strSettingsPath(strSettingsPath) {}

CTandrelServerDlg::~CTandrelServerDlg() { DestroyEngine(); }

void CTandrelServerDlg::ShowMessage(const std::string& strText) { ShowMessageBox(strText); }

void CTandrelServerDlg::InsertLogLine(const std::string& strLine) {
    ListInsert(IDC_LOG_LIST, 0, strLine);
}

void CTandrelServerDlg::AddFailureLine(const std::string& strLine) {
    m_log.AddLogLine(strLine);
    // Unattended, the log may be the journal's standard output or nothing
    // at all; failures also go where failures are looked for. An operator
    // at the dialog has the message box.
    if (!m_bInteractive) {
        platform::WriteErrorLine(strLine);
    }
}

void CTandrelServerDlg::DestroyEngine() {
    // The engine's thread may still post its quit request while Stop joins
    // it; that request then simply waits in the dialog's queue.
    m_pServer.reset();
    DeliverEngineLines();
    ShowSessions();
}

void CTandrelServerDlg::ShowSessions() {
    m_bSessionsPosted = false;
    std::vector<std::string> lines;
    if (m_pServer) {
        for (const CSessionStatus& status : m_pServer->GetSessions()) {
            lines.push_back(FormatSessionLine(status));
        }
    }
    if (lines.empty() && m_bRunning) {
        lines.push_back(kNoSessions);
    }
    SetSessionLines(lines);
}

// Only the lines that changed are replaced: the others stay as they are,
// without a flicker, a few times a second during transfers.
void CTandrelServerDlg::SetSessionLines(const std::vector<std::string>& lines) {
    const int nCommon = static_cast<int>(std::min(lines.size(), m_sessionLines.size()));
    for (int i = 0; i < nCommon; ++i) {
        if (lines[i] != m_sessionLines[i]) {
            ListDelete(IDC_SESSION_LIST, i);
            ListInsert(IDC_SESSION_LIST, i, lines[i]);
        }
    }
    for (int i = static_cast<int>(m_sessionLines.size()) - 1; i >= nCommon; --i) {
        ListDelete(IDC_SESSION_LIST, i);
    }
    for (size_t i = nCommon; i < lines.size(); ++i) {
        ListInsert(IDC_SESSION_LIST, -1, lines[i]);
    }
    m_sessionLines = lines;
}

void CTandrelServerDlg::QueueEngineLine(const std::string& strLine) {
    bool bFirst;
    {
        std::lock_guard<std::mutex> lock(m_engineLinesMutex);
        bFirst = m_engineLines.empty();
        m_engineLines.push_back(strLine);
    }
    // One posted command carries every line queued until it is delivered.
    if (bFirst) {
        PostCommand(kCommandEngineLines);
    }
}

void CTandrelServerDlg::DeliverEngineLines() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(m_engineLinesMutex);
        lines.swap(m_engineLines);
    }
    for (const std::string& strLine : lines) {
        m_log.AddLogLine(strLine);
    }
}

void CTandrelServerDlg::OnInitDialog() {
    m_templateClient = GetClientRect();
    m_templateStart = GetItemRect(IDC_START_STOP);
    m_templateCancel = GetItemRect(ui::kIdCancel);
    m_templateGroup = GetItemRect(IDC_SERVER_GROUP);
    m_templateStartDir = GetItemRect(IDC_STARTDIR);
    m_templateWelcome = GetItemRect(IDC_WELCOME);
    m_templateLog = GetItemRect(IDC_LOG_LIST);
    PlaceControls();
    AddSystemMenuItem(ui::kSysCommandAbout, kAboutMenuText);
    if (!m_config.Load(m_strSettingsPath, *this)) {
        ShowMessageBox(WithPath(kMsgCantOpenFile, m_strSettingsPath));
        PostQuit();
        return;
    }
    m_bSettingsLoaded = true;
    if (ExchangeSettings(false)) {
        if (m_bStartSwitch) {
            PostCommand(IDC_START_STOP);
        }
    } else if (m_bStartSwitch) {
        // Nobody watches an unattended start: what keeps it from starting
        // must be said, not only shown in a field.
        for (const std::string& strReason : DescribeUnusableSettings()) {
            ShowMessageBox(strReason);
        }
    }
}

std::vector<std::string> CTandrelServerDlg::DescribeUnusableSettings() const {
    std::vector<std::string> reasons;
    const int nPort = m_config.m_nPort;
    if (!m_config.m_bBluetooth && nPort != -1 && !IsPortInRange(nPort)) {
        reasons.push_back("Port " + std::to_string(nPort) + " is out of range: use 1 to 65535");
    }
    const std::string strStartDir = m_config.GetStartDir();
    if (!strStartDir.empty()) {
        const uint32_t dwAttributes = platform::GetPathAttributes(strStartDir);
        if (dwAttributes == platform::kInvalidFileAttributes) {
            reasons.push_back("StartDir " + strStartDir + ": " +
                              platform::GetSystemErrorText(platform::GetLastSystemError()));
        } else if ((dwAttributes & platform::kFileAttributeDirectory) == 0) {
            reasons.push_back("StartDir " + strStartDir + ": Not a folder");
        }
    }
    return reasons;
}

void CTandrelServerDlg::OnCommand(int nId) {
    if (nId == IDC_START_STOP) {
        OnStartStop();
    } else if (nId == kCommandEngineLines) {
        DeliverEngineLines();
    } else if (nId == kCommandSessions) {
        ShowSessions();
    } else {
        ui::CDialog::OnCommand(nId);
    }
}

void CTandrelServerDlg::OnSysCommand(int nCommand) {
    if (nCommand == ui::kSysCommandAbout) {
        ui::CAboutDlg about("TandrelServer", GetLocalMachineId(), GetLocalIpNumber());
        RunChild(about);
    }
}

void CTandrelServerDlg::OnSize() { PlaceControls(); }

void CTandrelServerDlg::OnDestroy() {
    DestroyEngine();
    m_log.CloseLogFile();
}

bool CTandrelServerDlg::ExchangeSettings(bool bToConfig) {
    if (bToConfig) {
        m_config.m_bBluetooth = false;
        const std::string strPort = GetItemText(IDC_PORT);
        if (IsAllDigits(strPort)) {
            m_config.m_nPort = DecimalToInt(strPort);
        } else {
            m_config.m_nPort = -1;
            if (EqualsNoCase(strPort, "BT")) {
                m_config.m_bBluetooth = true;
            }
        }
        m_config.SetStartDir(GetItemText(IDC_STARTDIR));
        m_config.SetWelcome(GetItemText(IDC_WELCOME));
    } else {
        SetItemText(IDC_PORT,
                    m_config.m_bBluetooth ? "BT" : std::to_string(m_config.m_nPort));
        SetItemText(IDC_STARTDIR, m_config.GetStartDir());
        SetItemText(IDC_WELCOME, m_config.GetWelcome());
    }
    if (m_config.m_bBluetooth) {
        ShowMessageBox("BlueeTooth only works under WINCE. Change the Port");
    }
    // A TCP port has 16 bits: a larger number would make the engine listen
    // on some other port than the one shown and logged.
    const bool bPortValid = IsPortInRange(m_config.m_nPort);
    // A folder that is missing, or a file, would be served as an empty tree.
    const uint32_t dwStartDir = platform::GetPathAttributes(m_config.GetStartDir());
    const bool bStartDirValid = !m_config.GetStartDir().empty() &&
                                dwStartDir != platform::kInvalidFileAttributes &&
                                (dwStartDir & platform::kFileAttributeDirectory) != 0;
    const bool bWelcomeValid = !m_config.GetWelcome().empty();
    if (!bPortValid) {
        SetFocusItem(IDC_PORT);
    } else if (!bStartDirValid) {
        SetFocusItem(IDC_STARTDIR);
    } else if (!bWelcomeValid) {
        SetFocusItem(IDC_WELCOME);
    }
    EnableItem(IDC_PORT, !bPortValid);
    EnableItem(IDC_STARTDIR, !bStartDirValid);
    EnableItem(IDC_WELCOME, !bWelcomeValid);
    return bPortValid && bStartDirValid && bWelcomeValid;
}

void CTandrelServerDlg::ShowRunningLayout(bool bRunning) {
    for (int nId : kSettingsControls) {
        ShowItem(nId, !bRunning);
    }
    if (!bRunning) {
        SetSessionLines({});
    }
    PlaceControls();
    // The log is a record of every start and stop: it stays in view below
    // the settings once it has something to say.
    ShowItem(IDC_LOG_LIST, bRunning || ListCount(IDC_LOG_LIST) > 0);
    ShowItem(IDC_SESSION_LIST, bRunning);
}

void CTandrelServerDlg::PlaceControls() {
    const ui::CRect client = GetClientRect();
    // What the window grew by beyond the template's size.
    const int nWider = client.Width() - m_templateClient.Width();
    const int nTaller = client.Height() - m_templateClient.Height();

    // The buttons keep their distance from the bottom, centred as a pair, or
    // alone when Cancel is hidden.
    const int nButtonTop = m_templateStart.top + nTaller;
    const int nGap = m_templateCancel.left - m_templateStart.right;
    const bool bCancel = GetSite() != nullptr && GetSite()->IsVisible(ui::kIdCancel);
    const int nButtons =
        m_templateStart.Width() + (bCancel ? nGap + m_templateCancel.Width() : 0);
    const int nLeft = client.left + (client.Width() - nButtons) / 2;
    MoveItem(IDC_START_STOP, {nLeft, nButtonTop, nLeft + m_templateStart.Width(),
                              nButtonTop + m_templateStart.Height()});
    const int nCancelLeft = nLeft + m_templateStart.Width() + nGap;
    MoveItem(ui::kIdCancel, {nCancelLeft, nButtonTop, nCancelLeft + m_templateCancel.Width(),
                             nButtonTop + m_templateCancel.Height()});

    if (m_bRunning) {
        // The sessions above, a third of the height; the log below them,
        // its bottom 50 pixels above the client area's.
        const int nTop = client.top + 2;
        const int nBottom = client.bottom - 50;
        const int nSessionsBottom = nTop + (nBottom - nTop) / 3;
        MoveItem(IDC_SESSION_LIST, {client.left + 2, nTop, client.right - 2, nSessionsBottom});
        MoveItem(IDC_LOG_LIST, {client.left + 2, nSessionsBottom + 4, client.right - 2, nBottom});
        return;
    }
    // The group and the long edits widen with the window; the log below
    // them takes the height.
    auto widened = [nWider](ui::CRect rect) {
        rect.right += nWider;
        return rect;
    };
    MoveItem(IDC_SERVER_GROUP, widened(m_templateGroup));
    MoveItem(IDC_STARTDIR, widened(m_templateStartDir));
    MoveItem(IDC_WELCOME, widened(m_templateWelcome));
    ui::CRect log = widened(m_templateLog);
    log.bottom += nTaller;
    MoveItem(IDC_LOG_LIST, log);
}

bool CTandrelServerDlg::StartEngine() {
    const std::string strWelcome = m_config.GetWelcome();
    m_pServer->SetPassiveSettings(m_config.GetPassiveSettings());
    m_pServer->SetMaxSessions(m_config.GetMaxSessions());
    m_strStartFailure.clear();
    std::shared_ptr<platform::CTlsContext> pTls;
    if (!m_config.GetTlsCertificate().empty()) {
        std::string strError;
        pTls = platform::CTlsContext::ForServer(m_config.GetTlsCertificate(),
                                                m_config.GetTlsKey(), strError);
        if (!pTls) {
            // A server meant to protect its logins must not start without.
            // Without TlsKey the key is looked for in the certificate's own
            // file; when that holds none, the cure is TlsKey, which the
            // library's words ("no start line") do not say.
            const std::string strCertificate = m_config.GetTlsCertificate();
            if (!m_config.HasTlsKey() && strError.rfind("key file " + strCertificate, 0) == 0 &&
                !HoldsPrivateKey(strCertificate)) {
                strError = "certificate file " + strCertificate +
                           " holds no private key: TlsKey is needed";
            }
            m_strStartFailure = "TLS cannot be offered: " + strError;
            return false;
        }
    } else if (m_config.IsTlsRequired()) {
        m_strStartFailure = "TLS cannot be offered: TlsRequired=Yes needs a TlsCertificate";
        return false;
    }
    m_pServer->SetTls(pTls, m_config.IsTlsRequired());
    m_pServer->SetTlsResumptionRequired(m_config.IsTlsReuseRequired());
    // The engine copies the accounts at its start.
    const std::vector<CFileSyncServerUser> users = m_config.GetLoginUsers();
    return m_pServer->Start([this] { PostQuit(); }, m_bSingleSession, &users, &strWelcome,
                            m_config.m_nPort, m_config.GetStartDir());
}

void CTandrelServerDlg::OnStartStop() {
    if (!m_bInteractive && m_bRunning) {
        PostQuit();
        return;
    }
    if (m_bInteractive && m_bRunning) {
        if (!m_config.Load(m_strSettingsPath, *this)) {
            m_log.AddLogLine(WithPath(kMsgCantOpenFile, m_strSettingsPath));
            SetItemText(IDC_START_STOP, "OK");
            return;
        }
        ExchangeSettings(false);
    } else if (!ExchangeSettings(true)) {
        ShowMessageBox("Invalid parameter");
        return;
    }

    m_bRunning = !m_bRunning;
    ShowRunningLayout(m_bRunning);

    if (!m_bInteractive) {
        SetItemText(IDC_START_STOP, "End");
        ShowItem(ui::kIdCancel, false);
        PlaceControls();
    } else if (!m_bRunning) {
        SetItemText(IDC_START_STOP, "Start");
        DestroyEngine();
        return;
    }

    try {
        DestroyEngine();
        m_pServer = std::make_unique<CFtpServer>();
        m_pServer->SetLogSink([this](const std::string& strLine) { QueueEngineLine(strLine); });
        // One posted refresh at a time: it reads the sessions as they are
        // when it runs.
        m_pServer->SetSessionsSink([this] {
            if (!m_bSessionsPosted.exchange(true)) {
                PostCommand(kCommandSessions);
            }
        });
        m_log.OpenLogFile(m_config.GetLogFile(), m_config.IsLogKept());
        if (StartEngine()) {
            m_bStarted = true;
            m_log.AddLogLine(WithPort("Server started on port %d", m_config.m_nPort));
            if (m_config.m_users.empty()) {
                m_log.AddLogLine("No [USER] section: nobody can log in");
            }
            for (const std::string& strWarning : m_config.GetAccountWarnings()) {
                m_log.AddLogLine(strWarning);
            }
            if (m_config.GetMaxSessions() > 1) {
                m_log.AddLogLine("Up to " + std::to_string(m_config.GetMaxSessions()) +
                                 " sessions at once");
            }
            ShowSessions();
            // Started unattended, the server keeps out of the way on the
            // desktop it shares. An operator who pressed Start is looking at
            // the window to watch the sessions: it stays.
            if (!m_bInteractive) {
                Minimize();
            }
        } else if (m_pServer->GetListenError() != 0 || !m_strStartFailure.empty()) {
            // Nothing listens: the server must not look started. It stays
            // stopped, and an unattended start ends so that whoever started
            // it sees the failure. A value that only the operator can mend
            // (TLS) is not the network's failure: a service manager must not
            // start the server again and again for it.
            const bool bNetwork = m_strStartFailure.empty();
            const std::string strCause =
                !bNetwork ? m_strStartFailure
                          : WithPort("Can't listen on port %d: ", m_config.m_nPort) +
                                platform::GetSystemErrorText(m_pServer->GetListenError());
            DestroyEngine();
            AddFailureLine(WithPort("Server can't start on port %d!!!", m_config.m_nPort));
            AddFailureLine(strCause);
            m_bRunning = false;
            ShowRunningLayout(false);
            if (m_bInteractive) {
                ShowMessageBox(strCause);
            } else {
                m_bListenFailed = bNetwork;
                PostQuit();
            }
            return;
        } else {
            AddFailureLine(WithPort("Server can't start on port %d!!!", m_config.m_nPort));
            DestroyEngine();
        }
    } catch (const std::exception&) {
        // Ends the handler here, as a failed start would.
    }
    if (m_bInteractive) {
        SetItemText(IDC_START_STOP, "Stop");
    }
}

}  // namespace server
