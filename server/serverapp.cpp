#include "server/serverapp.h"

#include "common/settings.h"
#include "platform/socket.h"
#include "server/serverdlg.h"

namespace server {

void CTandrelCommandLineInfo::ParseParam(const std::string& strParam, bool bFlag, bool bLast) {
    if (bFlag && ui::IsSwitch(strParam, "runonce")) {
        m_bRunOnce = true;
        m_bStart = true;
    } else if (bFlag && ui::IsSwitch(strParam, "start")) {
        m_bStart = true;
    } else if (bFlag && ui::IsSwitch(strParam, "startone")) {
        m_bStart = true;
        m_bSingleSession = true;
    } else {
        ui::CCommandLineInfo::ParseParam(strParam, bFlag, bLast);
    }
}

namespace {

const char* const kUsage =
    "Usage: TandrelServer [-start | -startone | -runonce] [-console] [-ini=FILE]\n"
    "       TandrelServer --help | --version\n"
    "\n"
    "Serves the directory tree and users of the settings file FILE, by default\n"
    "TandrelServer.INI beside the program.\n"
    "\n"
    "  -start       start serving at once and run unattended\n"
    "  -startone    as -start, and end the program when a client says QUIT\n"
    "  -runonce     as -start, unless this server runs already: then end at once\n"
    "  -console     run in the terminal even where a display can be used\n"
    "  -ini=FILE    read the settings file FILE instead of the one beside the program\n"
    "  --help, /?   show this and end\n"
    "  --version    show the version and end\n"
    "\n"
    "Switches begin with - or /, in any case.\n"
    "\n"
    "Exit status: 0 ended by the operator, a stop request, QUIT or -runonce;\n"
    "1 the network could not be used; 2 the settings file could not be read or is\n"
    "wrong; 3 a start switch was given but the server never ran.\n";

}  // namespace

void CTandrelServerApp::InitInstance() {
    CTandrelCommandLineInfo info;
    ui::ParseCommandLine(m_vecArguments, info);
    if (ui::AnswerHelpOrVersion(info, "TandrelServer", kUsage)) {
        m_nExitCode = kExitOk;
        return;
    }

    // Another running server makes a "runonce" start end before it shows
    // anything; every instance joins the lock so that later ones see it.
    if (!m_instanceLock.Acquire("TandrelServer", info.m_bRunOnce) && info.m_bRunOnce) {
        m_nExitCode = kExitOk;
        return;
    }

    std::unique_ptr<ui::CDialogHost> pHost = ui::CreateHost(info.m_bForceConsole);
    if (platform::StartSockets() != 0) {
        pHost->ShowMessageBox("Windows sockets initialization failed.");
        m_nExitCode = kExitSocketsFailed;
        return;
    }
    CTandrelServerDlg dialog(info.m_bStart, info.m_bSingleSession,
                             info.SettingsFileOr(GetSettingsFilePath()));
    dialog.DoModal(*pHost);
    if (!dialog.HasSettings()) {
        m_nExitCode = kExitSettingsFailed;
    } else if (dialog.HasFailedToListen()) {
        m_nExitCode = kExitSocketsFailed;
    } else if (info.m_bStart && !dialog.HasStarted()) {
        // Unattended starts come from cron and service managers, which must
        // see that the server they asked for never ran.
        m_nExitCode = kExitNeverStarted;
    } else {
        m_nExitCode = kExitOk;
    }
    platform::StopSockets();
}

}  // namespace server
