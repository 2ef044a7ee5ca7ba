/*
 * Turns the command line into start, silent, put-first and dry-run flags, then runs the sync
 * dialog and maps how it ended to an exit status left in m_nExitCode. Help and version are
 * answered before sockets start or any script is read. Sockets are started before the dialog is
 * built and stopped only after its outcome has been read.
 */
#include "client/clientapp.h"

#include "client/clientdlg.h"
#include "common/settings.h"
#include "platform/socket.h"

namespace client {

// The combined switches set every flag their parts set, so "silentputfirst" acts like "-silent
// -putfirst". Flags are only ever set, so order and repetition do not matter, and a switch not
// named here sets none of them.
void CTandrelCommandLineInfo::ParseParam(const std::string& strParam, bool bFlag, bool bLast) {
    if (bFlag) {
        if (ui::IsSwitch(strParam, "putfirst")) {
            m_bPutFirst = true;
        } else if (ui::IsSwitch(strParam, "start")) {
            m_bStart = true;
        } else if (ui::IsSwitch(strParam, "silent")) {
            m_bStart = true;
            m_bSilent = true;
        } else if (ui::IsSwitch(strParam, "startputfirst")) {
            m_bStart = true;
            m_bPutFirst = true;
        } else if (ui::IsSwitch(strParam, "dryrun")) {
            m_bDryRun = true;
        } else if (ui::IsSwitch(strParam, "silentputfirst")) {
            m_bStart = true;
            m_bSilent = true;
            m_bPutFirst = true;
        }
    }
    // Every parameter, switch or not, still goes to the base class, so switches this class does
    // not handle reach it too.
    ui::CCommandLineInfo::ParseParam(strParam, bFlag, bLast);
}

namespace {

const char* const kUsage =
    "Usage: TandrelClient [-start | -silent] [-putfirst] [-dryrun] [-console] [-ini=FILE]\n"
    "       TandrelClient --help | --version\n"
    "\n"
    "Runs the sync script in FILE, by default TandrelClient.INI beside the program.\n"
    "\n"
    "  -start            start the run once the script's server values are complete\n"
    "  -silent           as -start, shown minimised, and end the program after the run\n"
    "  -putfirst         run the PUT sections before the GET sections\n"
    "  -startputfirst    -start and -putfirst\n"
    "  -silentputfirst   -silent and -putfirst\n"
    "  -dryrun           compare and log what would move (\"WOULD TRANSM: ...\"),\n"
    "                    and move, make or change nothing on either side\n"
    "  -console          run in the terminal even where a display can be used\n"
    "  -ini=FILE         read the sync script FILE instead of the one beside the program\n"
    "  --help, /?        show this and end\n"
    "  --version         show the version and end\n"
    "\n"
    "Switches begin with - or /, in any case.\n"
    "\n"
    "Exit status: 0 every file transferred or equal; 1 the network could not be used;\n"
    "2 the sync script could not be read or is wrong; 3 ended before any run;\n"
    "4 the server or device could not be reached; 5 the login was refused;\n"
    "6 a file failed or the run broke off.\n";

int ExitCodeOf(const CTandrelClientDlg& dialog) {
    // A script that could not be loaded outranks any outcome: it gives 2 even though no run took
    // place.
    if (!dialog.HasScript()) {
        return kExitScriptFailed;
    }
    switch (dialog.GetOutcome()) {
        case ERunOutcome::NotRun:
            return kExitNoRun;
        case ERunOutcome::ConnectFailed:
            return kExitConnectFailed;
        case ERunOutcome::LoginFailed:
            return kExitLoginFailed;
        case ERunOutcome::FilesFailed:
            return kExitFilesFailed;
        // AllOk leaves the switch and gives 0.
        case ERunOutcome::AllOk:
            break;
    }
    return kExitOk;
}

}  // namespace

void CTandrelClientApp::InitInstance() {
    CTandrelCommandLineInfo info;
    ui::ParseCommandLine(m_vecArguments, info);
    if (ui::AnswerHelpOrVersion(info, "TandrelClient", kUsage)) {
        m_nExitCode = kExitOk;
        return;
    }
    std::unique_ptr<ui::CDialogHost> pHost = ui::CreateHost(info.m_bForceConsole);
    // When this fails, the dialog is never built and no script is read, so the status is 1.
    if (platform::StartSockets() != 0) {
        pHost->ShowMessageBox("Windows sockets initialization failed.");
        m_nExitCode = kExitSocketsFailed;
        return;
    }
    CTandrelClientDlg dialog(info.m_bStart, info.m_bSilent, info.m_bPutFirst,
                             info.SettingsFileOr(GetSettingsFilePath()));
    // Set before DoModal because OnInitDialog reads the dry-run flag to decide whether loading the
    // script may make local folders.
    dialog.SetDryRun(info.m_bDryRun);
    dialog.DoModal(*pHost);
    m_nExitCode = ExitCodeOf(dialog);
    platform::StopSockets();
}

}  // namespace client
