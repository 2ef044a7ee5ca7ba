#include <signal.h>
#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "server/ftpserver/password.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/fsutil.h"
#include "tests/support/syscodes.h"
#include "tests/support/tempdir.h"

// TandrelServer as operators run it: copied into a folder of its own with its
// settings file beside it, driven through its switches, its terminal and
// real sockets.

namespace {

using namespace std::chrono_literals;

// Standard output without the engine's trace lines, which its thread writes
// in between at moments of its own.
std::string WithoutTrace(const std::string& strOutput) {
    return std::regex_replace(strOutput,
                              std::regex(R"([^\n]* \([0-9]+, [a-z_]+\.cpp, -?[0-9]{8}\)\r?\n)"),
                              "");
}

class ServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(TANDRELSERVER_PATH, m_dir.Join("TandrelServer"));
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        WriteSettings("Log=" + m_dir.Join("server.log") + "\n");
        // Instances of other tests running at the same time must not count
        // as "another TandrelServer".
        m_options.m_vecEnv = {{"XDG_RUNTIME_DIR", m_runtime.Path()}};
        m_options.m_strWorkDir = m_dir.Path();
    }

    void WriteSettings(const std::string& strExtraTcp, const std::string& strPort = "") {
        ASSERT_TRUE(m_dir.WriteFile(
            "TandrelServer.INI",
            "[TandrelServer]\nVersion=Quillon 4.1\n[TCP]\nPort=" +
                (strPort.empty() ? std::to_string(m_nPort) : strPort) + "\nStartDir=" +
                m_root.Path() + "\nWelcome=Hello\n" + strExtraTcp + "[USER]\nUser=op\nPwd=pw\n"));
    }

    std::string Program() const { return m_dir.Join("TandrelServer"); }
    std::string StartedLine() const { return "Server started on port " + std::to_string(m_nPort); }
    // What the start says of the fixture's account, whose Pwd is clear.
    static std::string ClearPwdLine() {
        return "Clear-text Pwd for user 'op': TandrelServer -hashpwd makes a hashed one";
    }
    // The log lines of a start with the fixture's settings.
    std::string StartLines() const { return StartedLine() + "\n" + ClearPwdLine() + "\n"; }

    // The values as the terminal shows them when the dialog opens.
    std::string ShownValues(const std::string& strPort) const {
        return "Port: " + strPort + "\nStart Dir: " + m_root.Path() + "\nWelcome: Hello\n";
    }

    // The reply to PASS strPassword. A hash of the default 600000
    // iterations takes about a second here (more in a build with
    // sanitizers on a busy machine), and a refusal a second more.
    static std::string PassReply(CFtpTestClient& client, const std::string& strPassword) {
        if (!client.SendRaw("PASS " + strPassword + "\r\n")) {
            return std::string();
        }
        return client.ReadLine(30000);
    }

    bool LogIn(CFtpTestClient& client) {
        return client.Connect(m_nPort) && client.ReadLine() == "220 Hello" &&
               client.Command("USER op") == "331 User name Ok, need password." &&
               client.Command("PASS pw") == "230 Logged in.";
    }

    testsupport::CTempDir m_dir;
    testsupport::CTempDir m_root;
    testsupport::CTempDir m_runtime;
    testsupport::CProcessOptions m_options;
    int m_nPort = 0;
};

TEST_F(ServerProgramTest, StartsUnattendedAndEndsCleanlyOnATerminateRequest) {
#ifdef _WIN32
    // The stop request of a Windows program in a console is a console break,
    // which Wine does not deliver to another process group.
    if (testsupport::IsWine()) {
        GTEST_SKIP() << "Wine delivers no console break to another process group";
    }
#endif
    for (int nSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(nSignal);
        testsupport::CBackgroundProcess server;
        ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "/START"}), m_options)) << server.Error();
        ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
        CFtpTestClient client;
        EXPECT_TRUE(LogIn(client));
        server.Kill(nSignal);
        testsupport::CProcessResult result;
        ASSERT_TRUE(server.Wait(10s, &result));
        EXPECT_FALSE(result.m_bSignaled);
        EXPECT_EQ(result.m_nExitStatus, 0);
        // The login's line came before its reply: a stop right after it
        // has it all the same.
        const std::string strLogin = "<when> Login: user 'op' from 127.0.0.1: no TLS\n";
        EXPECT_EQ(testsupport::Unstamped(WithoutTrace(result.m_strStdout)),
                  testsupport::AsText(ShownValues(std::to_string(m_nPort)) + StartLines() + strLogin));
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(""));
        EXPECT_EQ(testsupport::Unstamped(m_dir.ReadFile("server.log").value_or("<missing>")),
                  testsupport::AsText(StartLines() + strLogin));
        EXPECT_TRUE(client.IsClosedByServer());
    }
}

TEST_F(ServerProgramTest, StartOneEndsTheProgramAfterQuit) {
    testsupport::CBackgroundProcess server;
    ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-startone"}), m_options)) << server.Error();
    ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
    CFtpTestClient client;
    ASSERT_TRUE(LogIn(client));
    EXPECT_EQ(client.Command("QUIT"), "221 Service closing control connection.");
    testsupport::CProcessResult result;
    ASSERT_TRUE(server.Wait(10s, &result));
    EXPECT_FALSE(result.m_bSignaled);
    EXPECT_EQ(result.m_nExitStatus, 0);
}

// LogKeep=Yes: each start's lines go after the earlier ones, each with its
// date and time, the audit trail's with the time of what they tell.
TEST_F(ServerProgramTest, AKeptLogHoldsEveryStartWithItsAuditTrail) {
    WriteSettings("Log=" + m_dir.Join("server.log") + "\nLogKeep=Yes\n");
    ASSERT_TRUE(m_dir.WriteFile("server.log", testsupport::AsText("written before\n")));
    for (const char* pszData : {"hello", "hi"}) {
        testsupport::CBackgroundProcess server;
        ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-startone"}), m_options)) << server.Error();
        ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
        CFtpTestClient client;
        ASSERT_TRUE(LogIn(client));
        EXPECT_EQ(Transfer(client, "STOR a.txt", pszData).strFinalReply,
                  "226 Closing data connection. Requested file action successful.");
        EXPECT_EQ(client.Command("QUIT"), "221 Service closing control connection.");
        ASSERT_TRUE(server.Wait(10s));
    }
    std::string strStart;
    for (const std::string& strLine : {StartedLine(), ClearPwdLine()}) {
        strStart += "<when> " + strLine + "\n";
    }
    const std::string strWho = "user 'op' from 127.0.0.1: ";
    const std::string strLogin = "<when> Login: " + strWho + "no TLS\n";
    EXPECT_EQ(std::regex_replace(testsupport::Unstamped(m_dir.ReadFile("server.log").value_or("<missing>")),
                                 std::regex(" [0-9]+\\.[0-9]{3} s"), " <s> s"),
              testsupport::AsText("written before\n" + strStart + strLogin + "<when> Upload: " + strWho +
                                  "/a.txt, 5 bytes in <s> s, OK\n" + strStart + strLogin +
                                  "<when> Upload: " + strWho + "/a.txt, 2 bytes in <s> s, OK\n"));
}

TEST_F(ServerProgramTest, RunOnceLeavesARunningServerAlone) {
    testsupport::CBackgroundProcess first;
    ASSERT_TRUE(first.Start(testsupport::InTerminal({Program(), "-runonce"}), m_options)) << first.Error();
    ASSERT_TRUE(first.WaitForStdout(StartedLine(), 10s)) << first.Stdout();
    for (const char* pszSwitch : {"-runonce", "/RunOnce"}) {
        testsupport::CProcessOptions options = m_options;
        options.m_timeLimit = 10s;
        testsupport::CProcessResult second = testsupport::RunProgram(testsupport::InTerminal({Program(), pszSwitch}), options);
        EXPECT_FALSE(second.m_bTimedOut);
        EXPECT_EQ(second.m_nExitStatus, 0);
        EXPECT_EQ(second.m_strStdout, "");
        EXPECT_EQ(second.m_strStderr, "");
    }
    CFtpTestClient client;
    EXPECT_TRUE(LogIn(client));
}

TEST_F(ServerProgramTest, SessionsBackToBackAreNeverRefused) {
    testsupport::CBackgroundProcess server;
    ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-start"}), m_options)) << server.Error();
    ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
    // Each client connects the moment the previous QUIT was answered, as
    // cron jobs that run one after the other do.
    for (int i = 0; i < 300; ++i) {
        CFtpTestClient client;
        ASSERT_TRUE(LogIn(client)) << "session " << i;
        ASSERT_EQ(client.Command("QUIT"), "221 Service closing control connection.");
    }
    if (testsupport::IsWine()) {
        GTEST_SKIP() << "Wine delivers no console break to another process group";
    }
    server.Kill(SIGTERM);
    testsupport::CProcessResult result;
    ASSERT_TRUE(server.Wait(10s, &result));
    EXPECT_EQ(result.m_nExitStatus, 0);
}

TEST_F(ServerProgramTest, APortInUseEndsAnUnattendedStartWithTheNetworkStatus) {
    platform::CSocket holder;
    ASSERT_TRUE(HoldPort(holder, m_nPort));
    const std::string strPort = std::to_string(m_nPort);
    const std::string strLines = "Server can't start on port " + strPort +
                                 "!!!\nCan't listen on port " + strPort + ": " +
                                 testsupport::ErrorText(testsupport::kErrorAddressInUse) + "\n";
    for (const char* pszSwitch : {"-start", "-startone", "-runonce"}) {
        SCOPED_TRACE(pszSwitch);
        std::filesystem::remove(m_dir.Join("server.log"));
        testsupport::CProcessOptions options = m_options;
        options.m_timeLimit = 10s;
        testsupport::CProcessResult result = testsupport::RunProgram(testsupport::InTerminal({Program(), pszSwitch}), options);
        EXPECT_FALSE(result.m_bTimedOut);
        EXPECT_EQ(result.m_nExitStatus, 1);
        EXPECT_EQ(WithoutTrace(result.m_strStdout), testsupport::AsText(ShownValues(strPort) + strLines));
        // Where a service manager's journal or cron's mail looks for failures.
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(strLines));
        EXPECT_EQ(m_dir.ReadFile("server.log").value_or("<missing>"), testsupport::AsText(strLines));
    }
}

// Only the operator can mend a certificate that cannot be used: the start
// ends with the status of a value that is invalid, which a service manager
// does not restart, and says why where failures are looked for.
TEST_F(ServerProgramTest, TlsThatCannotBeOfferedEndsAnUnattendedStart) {
    if (!platform::IsTlsAvailable()) {
        GTEST_SKIP() << "this build has no TLS";
    }
    ASSERT_TRUE(m_root.WriteFile("not-a-certificate.pem", "nothing here\n"));
    testsupport::CTempDir certDir;
    const CTestCertificates certs = MakeTestCertificates(certDir.Path());
    ASSERT_EQ(certs.strError, "");
    const std::string strPort = std::to_string(m_nPort);
    struct Case {
        std::string strTcp;
        std::string strCause;
    };
    const std::string strMissing = m_root.Join("missing.pem");
    const Case cases[] = {
        // The key is looked for in the certificate's file when TlsKey is
        // not given.
        {"TlsCertificate=" + certs.strServerCert + "\n",
         "TLS cannot be offered: certificate file " + certs.strServerCert +
             " holds no private key: TlsKey is needed"},
        {"TlsCertificate=" + strMissing + "\n",
         "TLS cannot be offered: certificate file " + strMissing + ": " +
             testsupport::ErrorText(testsupport::kErrorNoSuchFile)},
        {"TlsCertificate=" + m_root.Join("not-a-certificate.pem") + "\n",
         "TLS cannot be offered: certificate file " + m_root.Join("not-a-certificate.pem") +
             ": no start line"},
        {"TlsRequired=Yes\n", "TLS cannot be offered: TlsRequired=Yes needs a TlsCertificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strTcp);
        WriteSettings(c.strTcp);
        testsupport::CProcessOptions options = m_options;
        options.m_timeLimit = 10s;
        testsupport::CProcessResult result =
            testsupport::RunProgram(testsupport::InTerminal({Program(), "-start"}), options);
        EXPECT_FALSE(result.m_bTimedOut);
        EXPECT_EQ(result.m_nExitStatus, 3);
        const std::string strLines =
            "Server can't start on port " + strPort + "!!!\n" + c.strCause + "\n";
        EXPECT_EQ(WithoutTrace(result.m_strStdout),
                  testsupport::AsText(ShownValues(strPort) + strLines));
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(strLines));
        // Nobody was let in meanwhile.
        CFtpTestClient client;
        EXPECT_FALSE(client.Connect(m_nPort));
    }
}

// An unattended start with a value that is there but cannot be used says
// why before the terminal asks for the value.
TEST_F(ServerProgramTest, AnUnattendedStartWithAnUnusableValueSaysWhyAndNeverServes) {
    ASSERT_TRUE(m_root.WriteFile("file.txt", "x"));
    struct Case {
        std::string strPort;
        std::string strStartDir;
        std::string strStderr;
    };
    const std::string strPort = std::to_string(m_nPort);
    const Case cases[] = {
        {strPort, m_root.Join("missing"),
         "StartDir " + m_root.Join("missing") + ": " +
             testsupport::ErrorText(testsupport::kErrorNoSuchFile) + "\nStart Dir: "},
        {strPort, m_root.Join("file.txt"),
         "StartDir " + m_root.Join("file.txt") + ": Not a folder\nStart Dir: "},
        {"70000", m_root.Path(), "Port 70000 is out of range: use 1 to 65535\nPort: "},
        {"0", m_root.Join("missing"),
         "Port 0 is out of range: use 1 to 65535\nStartDir " + m_root.Join("missing") + ": " +
             testsupport::ErrorText(testsupport::kErrorNoSuchFile) + "\nPort: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strPort + " " + c.strStartDir);
        ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", "[TCP]\nPort=" + c.strPort +
                                                             "\nStartDir=" + c.strStartDir +
                                                             "\nWelcome=Hello\n"));
        testsupport::CProcessOptions options = m_options;
        options.m_timeLimit = 10s;
        testsupport::CProcessResult result =
            testsupport::RunProgram(testsupport::InTerminal({Program(), "-start"}), options);
        EXPECT_FALSE(result.m_bTimedOut);
        // The terminal asks for the value; the input ends; no start happened.
        EXPECT_EQ(result.m_nExitStatus, 3);
        EXPECT_EQ(WithoutTrace(result.m_strStdout),
                  testsupport::AsText("Port: " + c.strPort + "\nStart Dir: " + c.strStartDir +
                                      "\nWelcome: Hello\n"));
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(c.strStderr));
    }
}

TEST_F(ServerProgramTest, SettingsThatCannotBeUsedEndTheProgram) {
    struct Case {
        std::string strSettings;  // empty: no file
        int nExitStatus;
        std::string strStdout;
        std::string strStderr;
    };
    const std::string strCantOpen = "Can't open file '" + m_dir.Join("TandrelServer.INI") + "'!!!\n";
    const Case cases[] = {
        {"", 2, "", strCantOpen},
        {"[TandrelServer]\nVersion=Quillon 5\n[TCP]\nPort=21\n", 2, "",
         "Syntax error. Invalid version!!! (TandrelServer.INI, line 2)\n" + strCantOpen},
        {"[TCP]\nPort=99999999999x\nStartDir=/\n", 2, "",
         "Syntax error. Invalid Port!!!. You must specify a number or \"BT\" for bluetooth "
         "(TandrelServer.INI, line 2)\n" +
             strCantOpen},
        // UTF-16 is read as text: this file holds a [TCP] section and no
        // values, so the terminal asks for the port, the input ends, and the
        // start that was asked for never happened.
        {std::string("\xFF\xFE[\0T\0C\0P\0]\0", 12), 3, "Port: -1\nStart Dir: \nWelcome: \n",
         "Port: "},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir.Join("TandrelServer.INI"));
        if (!c.strSettings.empty()) {
            ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", c.strSettings));
        }
        testsupport::CProcessOptions options = m_options;
        options.m_timeLimit = 10s;
        testsupport::CProcessResult result = testsupport::RunProgram(testsupport::InTerminal({Program(), "-start"}), options);
        EXPECT_FALSE(result.m_bTimedOut);
        EXPECT_EQ(result.m_nExitStatus, c.nExitStatus);
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(c.strStderr));
        EXPECT_EQ(result.m_strStdout, testsupport::AsText(c.strStdout));
    }
}

// An installed server keeps its settings where the package puts them:
// -ini= names the file, and the one beside the program is not read.
TEST_F(ServerProgramTest, TheSettingsFileNamedOnTheCommandLineIsReadInsteadOfTheOneBesideIt) {
    testsupport::CTempDir etc;
    ASSERT_TRUE(etc.WriteFile("server.ini", m_dir.ReadFile("TandrelServer.INI").value_or("")));
    ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", "[TandrelServer]\nVersion=Quillon 5\n"));
    {
        testsupport::CBackgroundProcess server;
        ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-start", "-ini=" + etc.Join("server.ini")}),
                                 m_options))
            << server.Error();
        ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
        CFtpTestClient client;
        EXPECT_TRUE(LogIn(client));
    }
    testsupport::CProcessOptions options = m_options;
    options.m_timeLimit = 10s;
    testsupport::CProcessResult missing = testsupport::RunProgram(
        testsupport::InTerminal({Program(), "-start", "-ini=" + etc.Join("missing.ini")}), options);
    EXPECT_EQ(missing.m_nExitStatus, 2);
    EXPECT_EQ(missing.m_strStderr, testsupport::AsText("Can't open file '" + etc.Join("missing.ini") + "'!!!\n"));
}

TEST_F(ServerProgramTest, TheTerminalAsksForWhatIsMissingAndPressesTheButton) {
    struct Case {
        std::string strPortInFile;  // empty: no Port line
        std::string strPortShown;
        std::string strTyped;       // the operator's lines; then the input ends
        std::string strStdout;      // after the shown values
        std::string strStderr;
    };
    const std::string strPort = std::to_string(m_nPort);
    const Case cases[] = {
        // A missing port is asked for; the next line presses Start; the end
        // of input then cancels, which stops the server.
        {"", "-1", strPort + "\n\n", StartLines(), "Port: "},
        // A refused Start asks again for what is still wrong.
        {"70000", "70000", "abc\n\n", "", "Port: Invalid parameter\nPort: "},
        {"BT", "BT", "", "",
         "BlueeTooth only works under WINCE. Change the Port\nPort: "},
        // Valid values without a switch: nothing is asked, Enter starts.
        {strPort, strPort, "\n", StartLines(), ""},
        {strPort, strPort, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Port=" + c.strPortInFile + " typed: " + c.strTyped);
        WriteSettings("", c.strPortInFile.empty() ? "" : c.strPortInFile);
        if (c.strPortInFile.empty()) {
            std::string strSettings = m_dir.ReadFile("TandrelServer.INI").value();
            strSettings.replace(strSettings.find("Port=" + strPort + "\n"), 6 + strPort.size(), "");
            ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", strSettings));
        }
        testsupport::CProcessOptions options = m_options;
        options.m_strStdin = c.strTyped;
        options.m_timeLimit = 20s;
        testsupport::CProcessResult result = testsupport::RunProgram(testsupport::InTerminal({Program()}), options);
        EXPECT_FALSE(result.m_bTimedOut);
        EXPECT_EQ(result.m_nExitStatus, 0);
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(c.strStderr));
        EXPECT_EQ(WithoutTrace(result.m_strStdout), testsupport::AsText(ShownValues(c.strPortShown) + c.strStdout));
    }
}

TEST_F(ServerProgramTest, ALogFileThatCannotBeOpenedLeavesTheServerRunning) {
    const std::string strLog = m_dir.Join("missing/server.log");
    WriteSettings("Log=" + strLog + "\n");
    testsupport::CBackgroundProcess server;
    ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-start"}), m_options)) << server.Error();
    ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
    CFtpTestClient client;
    EXPECT_TRUE(LogIn(client));
    if (testsupport::IsWine()) {
        GTEST_SKIP() << "Wine delivers no console break to another process group";
    }
    server.Kill(SIGTERM);
    testsupport::CProcessResult result;
    ASSERT_TRUE(server.Wait(10s, &result));
    EXPECT_EQ(result.m_nExitStatus, 0);
    EXPECT_EQ(result.m_strStderr, testsupport::AsText("Cannot open log file '" + strLog + "'\n"));
}

// An account whose Pwd line was misspelt must not open to an empty password;
// the operator hears of every account that cannot log in, or needs no
// password, when the server starts.
TEST_F(ServerProgramTest, AnAccountWithoutAPwdLineNeverLogsIn) {
    ASSERT_TRUE(m_dir.WriteFile(
        "TandrelServer.INI", "[TCP]\nPort=" + std::to_string(m_nPort) + "\nStartDir=" +
                                 m_root.Path() + "\nWelcome=Hello\nLog=" +
                                 m_dir.Join("server.log") +
                                 "\n[USER]\nUser=alice\nPassword=secret\n"
                                 "[USER]\nUser=bob\nPwd=\n"
                                 "[USER]\nUser=carol\nPwd=pw\n"));
    testsupport::CBackgroundProcess server;
    ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-start"}), m_options))
        << server.Error();
    ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
    struct Case {
        const char* pszUser;
        const char* pszPassword;
        const char* pszReply;
    };
    const Case cases[] = {
        {"alice", "", "530 Not logged in."},
        {"alice", "secret", "530 Not logged in."},
        // The operator wrote the empty password.
        {"bob", "", "230 Logged in."},
        {"carol", "pw", "230 Logged in."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszUser) + ":" + c.pszPassword);
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(m_nPort));
        EXPECT_EQ(client.ReadLine(), "220 Hello");
        EXPECT_EQ(client.Command(std::string("USER ") + c.pszUser),
                  "331 User name Ok, need password.");
        EXPECT_EQ(client.Command(std::string("PASS ") + c.pszPassword), c.pszReply);
    }
    const std::string strWarnings =
        "No Pwd line for user 'alice': this account cannot log in\n"
        "Empty Pwd for user 'bob': this account logs in without a password\n"
        "Clear-text Pwd for user 'carol': TandrelServer -hashpwd makes a hashed one\n";
    const std::string strLines = testsupport::AsText(StartedLine() + "\n" + strWarnings);
    EXPECT_NE(WithoutTrace(server.Stdout()).find(strLines), std::string::npos) << server.Stdout();
    std::optional<std::string> strLog = m_dir.ReadFile("server.log");
    ASSERT_TRUE(strLog);
    EXPECT_EQ(strLog->substr(0, strLines.size()), strLines);
    EXPECT_EQ(server.Stderr(), testsupport::AsText("Syntax error. This line will be ignored "
                                                   "(TandrelServer.INI, line 8)\n"));
}

TEST_F(ServerProgramTest, AFailedLoginIsWrittenToTheLogFileWithoutThePassword) {
    testsupport::CBackgroundProcess server;
    ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-start"}), m_options)) << server.Error();
    ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
    for (const char* pszUser : {"op", "intruder"}) {
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(m_nPort));
        EXPECT_EQ(client.ReadLine(), "220 Hello");
        EXPECT_EQ(client.Command(std::string("USER ") + pszUser), "331 User name Ok, need password.");
        EXPECT_EQ(client.Command("PASS hunter2"), "530 Not logged in.");
        EXPECT_TRUE(client.IsClosedByServer());
    }
    const std::string strLines = "Login failed: user 'op' from 127.0.0.1\n"
                                 "Login failed: user 'intruder' from 127.0.0.1\n";
    // The trace runs in between on standard output; the log file has the
    // log lines alone.
    ASSERT_TRUE(server.WaitForStdout("user 'intruder'", 10s)) << server.Stdout();
    EXPECT_NE(WithoutTrace(server.Stdout()).find(testsupport::AsText(strLines)), std::string::npos)
        << server.Stdout();
    std::optional<std::string> strLog = m_dir.ReadFile("server.log");
    ASSERT_TRUE(strLog);
    EXPECT_EQ(*strLog, testsupport::AsText(StartLines() + strLines));
    EXPECT_EQ(server.Stdout().find("hunter2"), std::string::npos);
    // Well-behaved clients are served as before.
    CFtpTestClient client;
    EXPECT_TRUE(LogIn(client));
}

// A hashed Pwd (of few iterations here, so that the test is quick) and a
// clear one log in side by side; a damaged hash lets nobody in, and the
// operator hears of it and of the clear one when the server starts.
TEST_F(ServerProgramTest, HashedAndClearPasswordsLogInSideBySide) {
    const std::string strAlice =
        "$pbkdf2-sha256$1000$dGFuZHJlbC1zYWx0LTEyMw$aNFzv5zII/zvrTLMr02.0tEySnUUkvLsikT.FFM3xWQ";
    ASSERT_TRUE(m_dir.WriteFile(
        "TandrelServer.INI", "[TCP]\nPort=" + std::to_string(m_nPort) + "\nStartDir=" +
                                 m_root.Path() + "\nWelcome=Hello\nLog=" +
                                 m_dir.Join("server.log") + "\n[USER]\nUser=alice\nPwd=" +
                                 strAlice + "\n[USER]\nUser=bob\nPwd=bobpw\n"
                                 "[USER]\nUser=mallory\nPwd=" + strAlice + "$\n"));
    testsupport::CBackgroundProcess server;
    ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-start"}), m_options))
        << server.Error();
    ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
    struct Case {
        std::string strUser;
        std::string strPassword;
        const char* pszReply;
    };
    const Case cases[] = {
        {"alice", "alicepw", "230 Logged in."},
        {"alice", "alicepW", "530 Not logged in."},
        {"alice", "", "530 Not logged in."},
        {"alice", strAlice, "530 Not logged in."},
        {"bob", "bobpw", "230 Logged in."},
        {"bob", "bobpw2", "530 Not logged in."},
        {"mallory", "alicepw", "530 Not logged in."},
        {"mallory", strAlice + "$", "530 Not logged in."},
        {"mallory", "", "530 Not logged in."},
        {"nobody", "alicepw", "530 Not logged in."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strUser + ":" + c.strPassword);
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(m_nPort));
        EXPECT_EQ(client.ReadLine(), "220 Hello");
        EXPECT_EQ(client.Command("USER " + c.strUser), "331 User name Ok, need password.");
        EXPECT_EQ(PassReply(client, c.strPassword), c.pszReply);
    }
    const std::string strLines = testsupport::AsText(
        StartedLine() + "\n" +
        "Clear-text Pwd for user 'bob': TandrelServer -hashpwd makes a hashed one\n"
        "Malformed Pwd hash for user 'mallory': this account cannot log in\n");
    EXPECT_NE(WithoutTrace(server.Stdout()).find(strLines), std::string::npos) << server.Stdout();
    std::optional<std::string> strLog = m_dir.ReadFile("server.log");
    ASSERT_TRUE(strLog);
    EXPECT_EQ(strLog->substr(0, strLines.size()), strLines);
}

// -hashpwd needs no settings file: a script hands it the password on a pipe
// and puts the line it prints into the settings, where it logs in.
TEST_F(ServerProgramTest, HashPwdFromAPipePrintsAPwdLineThatLogsIn) {
    ASSERT_TRUE(std::filesystem::remove(m_dir.Join("TandrelServer.INI")));
    testsupport::CProcessOptions options = m_options;
    options.m_strStdin = "n3w pass\n";
    testsupport::CProcessResult result = testsupport::RunProgram({Program(), "-HashPwd"}, options);
    EXPECT_EQ(result.m_nExitStatus, 0);
    EXPECT_EQ(result.m_strStderr, "");
    std::smatch match;
    const std::string strStdout = result.m_strStdout;
    ASSERT_TRUE(std::regex_match(
        strStdout, match,
        std::regex(R"(Pwd=(\$pbkdf2-sha256\$600000\$[A-Za-z0-9./]{22}\$[A-Za-z0-9./]{43})\r?\n)")))
        << strStdout;
    EXPECT_EQ(strStdout, testsupport::AsText("Pwd=" + match[1].str() + "\n"));
    EXPECT_FALSE(m_dir.ReadFile("TandrelServer.INI"));

    ASSERT_TRUE(m_dir.WriteFile(
        "TandrelServer.INI", "[TCP]\nPort=" + std::to_string(m_nPort) + "\nStartDir=" +
                                 m_root.Path() + "\nWelcome=Hello\n[USER]\nUser=op\nPwd=" +
                                 match[1].str() + "\n"));
    testsupport::CBackgroundProcess server;
    ASSERT_TRUE(server.Start(testsupport::InTerminal({Program(), "-start"}), m_options))
        << server.Error();
    ASSERT_TRUE(server.WaitForStdout(StartedLine(), 10s)) << server.Stdout();
    const std::pair<const char*, const char*> cases[] = {
        {"n3w pass", "230 Logged in."},
        {"n3w pas", "530 Not logged in."},
    };
    for (const auto& [pszPassword, pszReply] : cases) {
        SCOPED_TRACE(pszPassword);
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(m_nPort));
        EXPECT_EQ(client.ReadLine(), "220 Hello");
        EXPECT_EQ(client.Command("USER op"), "331 User name Ok, need password.");
        EXPECT_EQ(PassReply(client, pszPassword), pszReply);
    }
    // A hashed account alone: nothing to warn of.
    EXPECT_EQ(WithoutTrace(server.Stdout()).find("Pwd for user"), std::string::npos)
        << server.Stdout();
}

TEST_F(ServerProgramTest, HashPwdSaysWhyItMadeNoLine) {
    struct Case {
        std::string strStdin;
        int nExitStatus;
        std::string strStderr;
    };
    const Case cases[] = {
        {"", 2, "No password was read: the input ended\n"},
        {"\n", 2, "The password is empty\n"},
        {"\r\n", 2, "The password is empty\n"},
        // The last line of a file may lack its line end.
        {"abc", 0, ""},
        {"abc\r\nmore\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strStdin);
        testsupport::CProcessOptions options = m_options;
        options.m_strStdin = c.strStdin;
        testsupport::CProcessResult result = testsupport::RunProgram({Program(), "/hashpwd"}, options);
        EXPECT_EQ(result.m_nExitStatus, c.nExitStatus);
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(c.strStderr));
        EXPECT_EQ(result.m_strStdout.rfind("Pwd=$pbkdf2-sha256$600000$", 0),
                  c.nExitStatus == 0 ? 0u : std::string::npos)
            << result.m_strStdout;
    }
}

#ifndef _WIN32
// -hashpwd at a terminal: standard input and error on a pseudo-terminal of
// the test's own, answered prompt by prompt as a person would.
class CHashPwdAtTerminal {
public:
    // Runs strProgram -hashpwd and types each answer once its prompt shows.
    // False when the program could not be run or a prompt never came.
    bool Run(const std::string& strProgram, const std::vector<std::string>& vecAnswers) {
        int nMaster = -1;
        int nSlave = -1;
        int nOut[2];
        if (openpty(&nMaster, &nSlave, nullptr, nullptr, nullptr) != 0 || pipe(nOut) != 0) {
            return false;
        }
        const pid_t nPid = fork();
        if (nPid == 0) {
            dup2(nSlave, STDIN_FILENO);
            dup2(nSlave, STDERR_FILENO);
            dup2(nOut[1], STDOUT_FILENO);
            close(nMaster);
            execl(strProgram.c_str(), strProgram.c_str(), "-hashpwd", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(nSlave);
        close(nOut[1]);
        bool bPrompted = true;
        for (const std::string& strAnswer : vecAnswers) {
            const size_t nPrompts = CountPrompts();
            bPrompted = ReadTerminalUntil([&] { return CountPrompts() > nPrompts; }, nMaster);
            if (!bPrompted) {
                break;
            }
            const std::string strLine = strAnswer + "\n";
            bPrompted = write(nMaster, strLine.data(), strLine.size()) ==
                        static_cast<ssize_t>(strLine.size());
        }
        // The rest of the terminal's output, until the program closes it.
        ReadTerminalUntil([] { return false; }, nMaster);
        close(nMaster);
        char buffer[4096];
        ssize_t nRead;
        while ((nRead = read(nOut[0], buffer, sizeof(buffer))) > 0) {
            m_strStdout.append(buffer, static_cast<size_t>(nRead));
        }
        close(nOut[0]);
        int nStatus = 0;
        waitpid(nPid, &nStatus, 0);
        m_nExitStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
        return bPrompted;
    }

    std::string m_strTerminal;
    std::string m_strStdout;
    int m_nExitStatus = -1;

private:
    size_t CountPrompts() const {
        size_t nCount = 0;
        for (size_t nAt = m_strTerminal.find("assword: "); nAt != std::string::npos;
             nAt = m_strTerminal.find("assword: ", nAt + 1)) {
            ++nCount;
        }
        return nCount;
    }

    // Reads what the terminal shows until bDone says so, the program closes
    // it, or 20 s pass.
    template <typename F>
    bool ReadTerminalUntil(F bDone, int nMaster) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!bDone()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd poller = {nMaster, POLLIN, 0};
            if (left.count() <= 0 || poll(&poller, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[256];
            const ssize_t nRead = read(nMaster, buffer, sizeof(buffer));
            if (nRead <= 0) {
                return false;
            }
            m_strTerminal.append(buffer, static_cast<size_t>(nRead));
        }
        return true;
    }
};

// A person is asked twice, so that a typing error cannot lock the account,
// and nothing typed shows.
TEST_F(ServerProgramTest, HashPwdAtATerminalAsksTwiceWithoutEcho) {
    struct Case {
        std::vector<std::string> vecAnswers;
        int nExitStatus;
        std::string strTerminal;
    };
    const Case cases[] = {
        {{"t0p secret", "t0p secret"}, 0, "Password: \r\nRepeat password: \r\n"},
        {{"t0p secret", "t0p secreT"}, 2,
         "Password: \r\nRepeat password: \r\nThe two passwords differ\r\n"},
        {{""}, 2, "Password: \r\nThe password is empty\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vecAnswers[0]);
        CHashPwdAtTerminal terminal;
        ASSERT_TRUE(terminal.Run(Program(), c.vecAnswers)) << terminal.m_strTerminal;
        EXPECT_EQ(terminal.m_nExitStatus, c.nExitStatus);
        EXPECT_EQ(terminal.m_strTerminal, c.strTerminal);
        if (c.nExitStatus == 0) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(terminal.m_strStdout, match,
                                         std::regex(R"(Pwd=(\$pbkdf2-sha256\$[^\n]*)\n)")))
                << terminal.m_strStdout;
            EXPECT_TRUE(CPasswordHash::Verify(match[1].str(), c.vecAnswers[0]));
        } else {
            EXPECT_EQ(terminal.m_strStdout, "");
        }
    }
}
#endif

}  // namespace
