#include "server/serverapp.h"

#include <cstdio>

#include "common/settings.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "server/ftpserver/password.h"
#include "server/serverdlg.h"

namespace server {

void CTandrelCommandLineInfo::ParseParam(const std::string& strParam, bool bFlag, bool bLast) {
    if (bFlag && ui::IsSwitch(strParam, "runonce")) {
        m_bRunOnce = true;
        m_bStart = true;
    } else if (bFlag && ui::IsSwitch(strParam, "start")) {
        m_bStart = true;
    } else if (bFlag && ui::IsSwitch(strParam, "hashpwd")) {
        m_bHashPwd = true;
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
    "       TandrelServer -hashpwd\n"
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
    "  -hashpwd     read a password without echo, print its hashed Pwd= line and end\n"
    "  --help, /?   show this and end\n"
    "  --version    show the version and end\n"
    "\n"
    "Switches begin with - or /, in any case.\n"
    "\n"
    "Exit status: 0 ended by the operator, a stop request, QUIT or -runonce;\n"
    "1 the network could not be used; 2 the settings file could not be read or is\n"
    "wrong, or -hashpwd read no password; 3 a start switch was given but the server\n"
    "never ran.\n";

// One password read for -hashpwd: after a prompt and without echo at a
// terminal, as the line it is from a pipe. A last line without its line end
// counts; an input that ends before anything was read does not.
bool ReadPassword(bool bTerminal, const char* pszPrompt, std::string& strPassword) {
    bool bLine = false;
    {
        // Echo goes off before the prompt shows: turning it off drops what
        // was typed ahead, which must never be an answer to the prompt.
        platform::CEchoOff echoOff;
        if (bTerminal) {
            std::fputs(pszPrompt, stderr);
            std::fflush(stderr);
        }
        bLine = platform::ReadInputLine(strPassword);
    }
    if (bTerminal) {
        // The Enter that ended the line was not echoed either.
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    return bLine || !strPassword.empty();
}

// Reads a password, twice at a terminal so that a typing error is caught,
// and prints the Pwd line of its hash for the settings file.
int HashPasswordFromInput() {
    platform::AttachParentConsole();
    const bool bTerminal = platform::IsInputTerminal();
    std::string strPassword;
    if (!ReadPassword(bTerminal, "Password: ", strPassword)) {
        platform::WriteErrorLine("No password was read: the input ended");
        return kExitNoPassword;
    }
    if (strPassword.empty()) {
        platform::WriteErrorLine("The password is empty");
        return kExitNoPassword;
    }
    if (bTerminal) {
        std::string strAgain;
        if (!ReadPassword(bTerminal, "Repeat password: ", strAgain)) {
            platform::WriteErrorLine("The password was not repeated: the input ended");
            return kExitNoPassword;
        }
        if (strAgain != strPassword) {
            platform::WriteErrorLine("The two passwords differ");
            return kExitNoPassword;
        }
    }
    std::string strPwd;
    if (!CPasswordHash::Make(strPassword, CPasswordHash::kDefaultIterations, strPwd)) {
        platform::WriteErrorLine("The password could not be hashed: the system's random "
                                 "numbers or key derivation failed");
        return kExitNoPassword;
    }
    const std::string strLine = "Pwd=" + strPwd + "\n";
    // A script that takes the line from a pipe must not get half of it and
    // a success.
    if (std::fwrite(strLine.data(), 1, strLine.size(), stdout) != strLine.size() ||
        std::fflush(stdout) != 0) {
        platform::WriteErrorLine("The Pwd line could not be written");
        return kExitNoPassword;
    }
    return kExitOk;
}

}  // namespace

void CTandrelServerApp::InitInstance() {
    CTandrelCommandLineInfo info;
    ui::ParseCommandLine(m_vecArguments, info);
    if (ui::AnswerHelpOrVersion(info, "TandrelServer", kUsage)) {
        m_nExitCode = kExitOk;
        return;
    }
    if (info.m_bHashPwd) {
        m_nExitCode = HashPasswordFromInput();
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
