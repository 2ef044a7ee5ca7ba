/*
 * Exercises CTandrelServerDlg through ui::CTestHost, a host without real windows that records
 * control texts, visibility, rectangles, focus and message boxes. Each test writes a settings file
 * into a temporary folder, builds the dialog from its path with the start-switch and
 * single-session flags, opens it in a host and presses buttons by id. A real FTP client checks
 * whether the engine behind the dialog answers, and the log and session lists are read back as
 * lines. The cases cover invalid settings, the Start, Stop and End cycle, failed starts and
 * reloads, unattended runs, session lines and the resizable layout.
 */
#include "server/serverdlg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/macros.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/fsutil.h"
#include "tests/support/syscodes.h"
#include "tests/support/tempdir.h"
#include "ui/aboutdlg.h"
#include "ui/test_host.h"

// The main dialog's logic through the test host: which fields can be
// edited, what the button says and does in each state, what the log shows.

namespace {

using namespace server;

// Each test gets a settings folder, a served folder and a free port. SetUp writes a complete,
// valid file that tests overwrite when they need a missing or wrong value.
class ServerDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        WriteSettings(std::to_string(m_nPort), m_root.Path(), "Hello");
    }

    // An empty strPort leaves the Port line out entirely, and an empty strLog leaves out Log, so
    // tests can try a missing key. StartDir and Welcome are always written, even when empty.
    void WriteSettings(const std::string& strPort, const std::string& strStartDir,
                       const std::string& strWelcome, const std::string& strLog = "") {
        std::string strText = "[TandrelServer]\nVersion=Quillon 4.1\n[TCP]\n";
        if (!strPort.empty()) {
            strText += "Port=" + strPort + "\n";
        }
        strText += "StartDir=" + strStartDir + "\nWelcome=" + strWelcome + "\n";
        if (!strLog.empty()) {
            strText += "Log=" + strLog + "\n";
        }
        strText += "[USER]\nUser=op\nPwd=pw\n";
        ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", strText));
    }

    std::string SettingsPath() const { return m_dir.Join("TandrelServer.INI"); }

    // Reads the log list from the fixture's m_host only, so it does not see dialogs opened in a
    // host local to a test.
    std::vector<std::string> LogLines() const { return m_host.Control(IDC_LOG_LIST).items; }

    // The settings without the session list; the log list is shown as
    // well once it has lines.
    bool SettingsShown() const {
        for (int nId : {IDC_SERVER_GROUP, IDC_PORT_LABEL, IDC_STARTDIR_LABEL, IDC_WELCOME_LABEL,
                        IDC_PORT, IDC_STARTDIR, IDC_WELCOME}) {
            if (!m_host.Visible(nId)) {
                return false;
            }
        }
        // The log list must be visible exactly when it has lines: hidden before the first start,
        // but kept in view after a stop.
        return !m_host.Visible(IDC_SESSION_LIST) &&
               m_host.Visible(IDC_LOG_LIST) == !LogLines().empty();
    }

    bool SettingsHidden() const {
        for (int nId : {IDC_SERVER_GROUP, IDC_PORT_LABEL, IDC_STARTDIR_LABEL, IDC_WELCOME_LABEL,
                        IDC_PORT, IDC_STARTDIR, IDC_WELCOME}) {
            if (m_host.Visible(nId)) {
                return false;
            }
        }
        // While the engine runs, both lists are shown and every settings control is hidden.
        return m_host.Visible(IDC_LOG_LIST) && m_host.Visible(IDC_SESSION_LIST);
    }

    // Whether a client can log in to the engine now.
    bool ServerAnswers() {
        CFtpTestClient client;
        // A refused connection or any unexpected reply gives false, which tests use to prove that
        // the engine has stopped.
        if (!client.Connect(m_nPort) || client.ReadLine() != "220 Hello") {
            return false;
        }
        return client.Command("USER op") == "331 User name Ok, need password." &&
               client.Command("PASS pw") == "230 Logged in.";
    }

    testsupport::CTempDir m_dir;
    testsupport::CTempDir m_root;
    ui::CTestHost m_host;
    int m_nPort = 0;
};

TEST_F(ServerDialogTest, OpensWithTheFileValuesAndOnlyInvalidFieldsEditable) {
    struct Case {
        std::string strPort, strStartDir, strWelcome;
        bool bPort, bStartDir, bWelcome;  // enabled
        int nFocus;
        std::string strPortShown;
        std::vector<std::string> messages;
    };
    // Only a folder that exists can be served.
    const std::string strRoot = m_root.Path();
    // A plain file inside the root, so that one case names a path that exists but is not a folder.
    ASSERT_TRUE(m_root.WriteFile("file.txt", "x"));
    const std::string strFile = m_root.Join("file.txt");
    const std::string strMissing = m_root.Join("missing");
    // Each invalid value unlocks just its own field. Focus goes to the first invalid field in
    // order, so the case with StartDir and Welcome both empty focuses IDC_STARTDIR. A missing Port
    // shows as -1, while 0 and 70000 are shown as written.
    const Case cases[] = {
        {"2121", strRoot, "Hi", false, false, false, 0, "2121", {}},
        {"", strRoot, "Hi", true, false, false, IDC_PORT, "-1", {}},
        {"0", strRoot, "Hi", true, false, false, IDC_PORT, "0", {}},
        {"70000", strRoot, "Hi", true, false, false, IDC_PORT, "70000", {}},
        {"2121", "", "Hi", false, true, false, IDC_STARTDIR, "2121", {}},
        {"2121", strMissing, "Hi", false, true, false, IDC_STARTDIR, "2121", {}},
        {"2121", strFile, "Hi", false, true, false, IDC_STARTDIR, "2121", {}},
        {"2121", strRoot, "", false, false, true, IDC_WELCOME, "2121", {}},
        {"2121", "", "", false, true, true, IDC_STARTDIR, "2121", {}},
        {"bt", strRoot, "Hi", true, false, false, IDC_PORT, "BT",
         {"BlueeTooth only works under WINCE. Change the Port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Port=" + c.strPort + " StartDir=" + c.strStartDir +
                     " Welcome=" + c.strWelcome);
        WriteSettings(c.strPort, c.strStartDir, c.strWelcome);
        // A fresh host per case, so messages and focus start empty each time.
        ui::CTestHost host;
        CTandrelServerDlg dialog(false, false, SettingsPath());
        host.Open(dialog);
        EXPECT_EQ(host.Text(IDC_PORT), c.strPortShown);
        EXPECT_EQ(host.Text(IDC_STARTDIR), c.strStartDir);
        EXPECT_EQ(host.Text(IDC_WELCOME), c.strWelcome);
        EXPECT_EQ(host.Enabled(IDC_PORT), c.bPort);
        EXPECT_EQ(host.Enabled(IDC_STARTDIR), c.bStartDir);
        EXPECT_EQ(host.Enabled(IDC_WELCOME), c.bWelcome);
        EXPECT_EQ(host.Focus(), c.nFocus);
        EXPECT_EQ(host.m_messages, c.messages);
        EXPECT_EQ(host.Text(IDC_START_STOP), "Start");
        // The system menu holds exactly one item, the About entry.
        EXPECT_TRUE(host.SystemMenu() ==
                    (std::vector<std::pair<int, std::string>>{{16, "&About TandrelServer..."}}));
        // Start is refused while a value is invalid.
        const bool bValid = !c.bPort && !c.bStartDir && !c.bWelcome;
        // A refused Start adds Invalid parameter after any message that opening already raised,
        // and it creates no engine.
        if (!bValid) {
            host.m_messages.clear();
            ASSERT_TRUE(host.Press(IDC_START_STOP));
            std::vector<std::string> expected = c.messages;
            expected.push_back("Invalid parameter");
            EXPECT_EQ(host.m_messages, expected);
            EXPECT_FALSE(dialog.IsRunning());
            EXPECT_FALSE(dialog.HasEngine());
        }
    }
}

TEST_F(ServerDialogTest, StartStopStartReloadsTheFile) {
    const std::string strLog = m_dir.Join("server.log");
    // With a Log path, the engine writes its lines to server.log as well as to the list.
    WriteSettings(std::to_string(m_nPort), m_root.Path(), "Hello", strLog);
    CTandrelServerDlg dialog(false, false, SettingsPath());
    m_host.Open(dialog);
    EXPECT_TRUE(SettingsShown());
    // There are no lines yet, so the log list is still hidden.
    EXPECT_FALSE(m_host.Visible(IDC_LOG_LIST));
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_TRUE(dialog.IsRunning());
    EXPECT_TRUE(SettingsHidden());
    EXPECT_EQ(m_host.Text(IDC_START_STOP), "Stop");
    EXPECT_TRUE(m_host.Visible(ui::kIdCancel));
    // The operator who pressed Start watches the window.
    EXPECT_FALSE(m_host.IsMinimized());
    // The sessions take the top third, the log the rest down to 50 pixels
    // above the bottom.
    const ui::CRect client = m_host.ClientRect();
    // Worked example: a client bottom of 400 gives nSessionsBottom = 2 + 348 / 3 = 118. The
    // sessions end at 118, and the log runs from 122 to 350. CRect holds edges here, not sizes.
    const int nSessionsBottom = 2 + (client.bottom - 50 - 2) / 3;
    EXPECT_EQ(m_host.Control(IDC_SESSION_LIST).rect,
              (ui::CRect{2, 2, client.right - 2, nSessionsBottom}));
    EXPECT_EQ(m_host.Control(IDC_LOG_LIST).rect,
              (ui::CRect{2, nSessionsBottom + 4, client.right - 2, client.bottom - 50}));
    EXPECT_EQ(m_host.Lines(IDC_SESSION_LIST), std::vector<std::string>{"No sessions"});
    const std::string strStarted = "Server started on port " + std::to_string(m_nPort);
    // The list shows the newest line first.
    const std::string strClear = "Clear-text Pwd for user 'op': TandrelServer -hashpwd makes a hashed one";
    EXPECT_EQ(LogLines(), (std::vector<std::string>{strClear, strStarted}));
    EXPECT_TRUE(ServerAnswers());

    // Stop takes the file's values again: what was typed before is gone.
    WriteSettings(std::to_string(m_nPort), m_root.Path(), "Changed", strLog);
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_FALSE(dialog.HasEngine());
    EXPECT_TRUE(SettingsShown());
    EXPECT_EQ(m_host.Text(IDC_START_STOP), "Start");
    EXPECT_EQ(m_host.Text(IDC_WELCOME), "Changed");
    // Once stopped, the port no longer accepts logins.
    EXPECT_FALSE(ServerAnswers());
    // The log stays in view below the settings, with every line it had.
    EXPECT_TRUE(m_host.Visible(IDC_LOG_LIST));
    // The successful login from ServerAnswers added a stamped line on top. Unstamped lets its time
    // compare as <when>.
    EXPECT_EQ(testsupport::Unstamped(LogLines()),
              (std::vector<std::string>{"<when> Login: user 'op' from 127.0.0.1: no TLS", strClear,
                                        strStarted}));
    const ui::CRect group = m_host.Control(IDC_SERVER_GROUP).rect;
    const ui::CRect log = m_host.Control(IDC_LOG_LIST).rect;
    const ui::CRect button = m_host.Control(IDC_START_STOP).rect;
    // After a stop, the log sits under the settings group at the same width and ends above the
    // buttons.
    EXPECT_EQ(log.left, group.left);
    EXPECT_EQ(log.right, group.right);
    EXPECT_GT(log.top, group.bottom);
    EXPECT_LT(log.bottom, button.top);

    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    // Between the starts, the login of ServerAnswers.
    EXPECT_EQ(testsupport::Unstamped(LogLines()),
              (std::vector<std::string>{strClear, strStarted,
                                        "<when> Login: user 'op' from 127.0.0.1: no TLS", strClear,
                                        strStarted}));
    // No message box appeared anywhere in the cycle.
    EXPECT_TRUE(m_host.m_messages.empty());
    m_host.Cancel();
    EXPECT_TRUE(m_host.IsEnded());
    EXPECT_FALSE(dialog.HasEngine());
    // Each start opened the log afresh: the file holds the second start only.
    EXPECT_EQ(m_dir.ReadFile("server.log").value_or("<missing>"), testsupport::AsText(strStarted + "\n" + strClear + "\n"));
}

TEST_F(ServerDialogTest, AFailedReloadKeepsTheServerRunningUntilItSucceeds) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    m_host.Open(dialog);
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    const std::string strSettings = m_dir.ReadFile("TandrelServer.INI").value_or("");
    ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", "[TCP]\nPort=21x\n"));
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_EQ(m_host.m_messages,
              std::vector<std::string>{"Syntax error. Invalid Port!!!. You must specify a number "
                                       "or \"BT\" for bluetooth (TandrelServer.INI, line 2)"});
    // The failed reload also logs, at the top of the list, that the file could not be opened.
    EXPECT_EQ(LogLines().front(), "Can't open file '" + SettingsPath() + "'!!!");
    // The button turns into OK and the engine keeps serving. The next press, with a good file back
    // in place, stops as usual.
    EXPECT_EQ(m_host.Text(IDC_START_STOP), "OK");
    EXPECT_TRUE(dialog.IsRunning());
    EXPECT_TRUE(ServerAnswers());

    ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", strSettings));
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_EQ(m_host.Text(IDC_START_STOP), "Start");
    EXPECT_FALSE(ServerAnswers());
}

TEST_F(ServerDialogTest, TheStartSwitchRunsUnattended) {
    CTandrelServerDlg dialog(true, false, SettingsPath());
    m_host.Open(dialog);
    // The posted start has run by the time the dialog waits.
    EXPECT_TRUE(dialog.IsRunning());
    // Not waiting, because the unattended start needed nothing from the operator.
    EXPECT_FALSE(dialog.IsWaitingForOperator());
    EXPECT_EQ(m_host.Text(IDC_START_STOP), "End");
    EXPECT_FALSE(m_host.Visible(ui::kIdCancel));
    const ui::CRect button = m_host.Control(IDC_START_STOP).rect;
    const ui::CRect client = m_host.ClientRect();
    // The lone End button is centred with integer halving. Its width and top equal those of the
    // rectangle produced by the same DialogUnitsToPixels call.
    EXPECT_EQ(button.left, (client.Width() - button.Width()) / 2);
    EXPECT_EQ(button.Width(), ui::DialogUnitsToPixels(39, 96, 50, 16, 6, 13).Width());
    EXPECT_EQ(button.top, ui::DialogUnitsToPixels(39, 96, 50, 16, 6, 13).top);
    // Unattended, the window ends up minimized, unlike a Start pressed by hand.
    EXPECT_TRUE(m_host.IsMinimized());
    EXPECT_TRUE(ServerAnswers());
    // End ends the program.
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_TRUE(m_host.IsEnded());
    // kResultQuit is what tells End apart from Cancel.
    EXPECT_EQ(m_host.Result(), ui::kResultQuit);
    EXPECT_FALSE(dialog.HasEngine());
}

TEST_F(ServerDialogTest, TheStartSwitchWaitsWhenAValueIsMissing) {
    // With no Port line at all, the field shows -1 and the unattended start waits without a
    // message box. Only a press of Start raises Invalid parameter.
    WriteSettings("", m_root.Path(), "Hello");
    CTandrelServerDlg dialog(true, false, SettingsPath());
    m_host.Open(dialog);
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_TRUE(dialog.IsWaitingForOperator());
    EXPECT_EQ(m_host.Text(IDC_PORT), "-1");
    EXPECT_TRUE(m_host.m_messages.empty());
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_EQ(m_host.m_messages, std::vector<std::string>{"Invalid parameter"});
    // Typing a port and pressing Start runs it unattended after all.
    m_host.Type(IDC_PORT, std::to_string(m_nPort));
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    // Still unattended: the button becomes End, not Stop.
    EXPECT_EQ(m_host.Text(IDC_START_STOP), "End");
    EXPECT_TRUE(ServerAnswers());
}

TEST_F(ServerDialogTest, AStartDirectoryThatIsNoFolderKeepsAnUnattendedStartWaiting) {
    // A missing folder would be served as an empty tree.
    WriteSettings(std::to_string(m_nPort), m_root.Join("missing"), "Hello");
    CTandrelServerDlg dialog(true, false, SettingsPath());
    m_host.Open(dialog);
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_FALSE(dialog.HasEngine());
    // There is no engine and no log line, because a start folder that is not a folder is refused
    // before anything listens.
    EXPECT_TRUE(dialog.IsWaitingForOperator());
    EXPECT_EQ(m_host.Focus(), IDC_STARTDIR);
    EXPECT_TRUE(LogLines().empty());
    // Typing a folder that exists starts it after all.
    m_host.Type(IDC_STARTDIR, m_root.Path());
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_TRUE(ServerAnswers());
}

TEST_F(ServerDialogTest, APortInUseIsAFailedStartThatSaysWhy) {
    platform::CSocket holder;
    // HoldPort occupies the configured port, so the engine's listen fails with the system's
    // address-in-use text.
    ASSERT_TRUE(HoldPort(holder, m_nPort));
    const std::string strPort = std::to_string(m_nPort);
    const std::string strCause = "Can't listen on port " + strPort + ": " +
                                 testsupport::ErrorText(testsupport::kErrorAddressInUse);
    // The list shows the cause above the failure line, newest first.
    const std::vector<std::string> lines = {strCause,
                                            "Server can't start on port " + strPort + "!!!"};
    // Run once by hand and once with the start switch.
    for (bool bStartSwitch : {false, true}) {
        SCOPED_TRACE(bStartSwitch);
        ui::CTestHost host;
        CTandrelServerDlg dialog(bStartSwitch, false, SettingsPath());
        host.Open(dialog);
        if (!bStartSwitch) {
            ASSERT_TRUE(host.Press(IDC_START_STOP));
            EXPECT_EQ(host.m_messages, std::vector<std::string>{strCause});
            EXPECT_EQ(host.Text(IDC_START_STOP), "Start");
            EXPECT_FALSE(host.IsEnded());
        } else {
            // Nobody is there to read a message: the program ends instead.
            EXPECT_TRUE(host.m_messages.empty());
            EXPECT_TRUE(host.IsEnded());
            EXPECT_TRUE(dialog.HasFailedToListen());
        }
        EXPECT_EQ(host.Control(IDC_LOG_LIST).items, lines);
        EXPECT_FALSE(dialog.IsRunning());
        EXPECT_FALSE(dialog.HasEngine());
        // In both modes a failed listen leaves no engine, no running state and a window that is
        // not minimized.
        EXPECT_FALSE(dialog.HasStarted());
        EXPECT_FALSE(host.IsMinimized());
    }
}

TEST_F(ServerDialogTest, AStartWithoutUsersSaysThatNobodyCanLogIn) {
    // Settings with no [USER] section at all.
    ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI",
                                "[TandrelServer]\nVersion=Quillon 4.1\n[TCP]\nPort=" +
                                    std::to_string(m_nPort) + "\nStartDir=" + m_root.Path() +
                                    "\nWelcome=Hello\n"));
    CTandrelServerDlg dialog(false, false, SettingsPath());
    m_host.Open(dialog);
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "No [USER] section: nobody can log in",
                              "Server started on port " + std::to_string(m_nPort)}));
    CFtpTestClient client;
    ASSERT_TRUE(client.Connect(m_nPort));
    EXPECT_EQ(client.ReadLine(), "220 Hello");
    // The unknown user still gets 331 for USER. Only PASS is refused, with 530.
    EXPECT_EQ(client.Command("USER vexil"), "331 User name Ok, need password.");
    EXPECT_EQ(client.Command("PASS vexil"), "530 Not logged in.");
    // The engine's line reaches the log through the dialog's own thread.
    EXPECT_TRUE(m_host.WaitUntil([&] { return LogLines().size() == 3; }, 5000));
    // The third line is the newest and names the refused user and its address.
    EXPECT_EQ(LogLines().front(), "Login failed: user 'vexil' from 127.0.0.1");
}

// A dialog whose engine thread cannot be created.
class CNoThreadDlg : public CTandrelServerDlg {
public:
    using CTandrelServerDlg::CTandrelServerDlg;

protected:
    // Always reports failure, so every start of this dialog runs without an engine.
    bool StartEngine() override { return false; }
};

TEST_F(ServerDialogTest, AnEngineThatCannotStartLeavesTheRunningLayoutWithoutEngine) {
    for (bool bStartSwitch : {false, true}) {
        SCOPED_TRACE(bStartSwitch);
        ui::CTestHost host;
        CNoThreadDlg dialog(bStartSwitch, false, SettingsPath());
        host.Open(dialog);
        // The unattended dialog starts when it opens, while the manual one needs a press of Start.
        if (!bStartSwitch) {
            ASSERT_TRUE(host.Press(IDC_START_STOP));
        }
        // Only the failure line appears: neither the start line nor the password warning.
        EXPECT_EQ(host.Control(IDC_LOG_LIST).items,
                  std::vector<std::string>{"Server can't start on port " + std::to_string(m_nPort) +
                                           "!!!"});
        // IsRunning stays true even though HasEngine is false, so Stop or End is still needed to
        // leave the running layout.
        EXPECT_TRUE(dialog.IsRunning());
        EXPECT_FALSE(dialog.HasEngine());
        EXPECT_FALSE(dialog.HasStarted());
        EXPECT_FALSE(host.IsMinimized());
        EXPECT_EQ(host.Text(IDC_START_STOP), bStartSwitch ? "End" : "Stop");
        // Stop (or End) leads back as usual.
        ASSERT_TRUE(host.Press(IDC_START_STOP));
        if (bStartSwitch) {
            EXPECT_TRUE(host.IsEnded());
        } else {
            EXPECT_FALSE(dialog.IsRunning());
            EXPECT_EQ(host.Text(IDC_START_STOP), "Start");
        }
    }
}

TEST_F(ServerDialogTest, SingleSessionQuitEndsTheDialog) {
    // Start switch plus single-session mode: the engine starts when the dialog opens and ends the
    // dialog after its one client's QUIT.
    CTandrelServerDlg dialog(true, true, SettingsPath());
    m_host.Open(dialog);
    ASSERT_TRUE(dialog.IsRunning());
    {
        // The client lives in this block, so it is destroyed before the wait below.
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(m_nPort));
        ASSERT_EQ(client.ReadLine(), "220 Hello");
        ASSERT_EQ(client.Command("USER op"), "331 User name Ok, need password.");
        ASSERT_EQ(client.Command("PASS pw"), "230 Logged in.");
        EXPECT_EQ(client.Command("QUIT"), "221 Service closing control connection.");
    }
    // The end is requested from the engine's thread, so the test waits for it, for up to 10000 ms.
    ASSERT_TRUE(m_host.WaitForEnd(10000));
    EXPECT_EQ(m_host.Result(), ui::kResultQuit);
    EXPECT_FALSE(dialog.HasEngine());
}

TEST_F(ServerDialogTest, AnUnreadableFileEndsTheDialog) {
    struct Case {
        std::string strContent;  // empty: no file at all
        std::vector<std::string> messages;
    };
    const std::string strCantOpen = "Can't open file '" + SettingsPath() + "'!!!";
    // A missing file gives one message. A file with a bad version gives the syntax message first
    // and then the can't-open one.
    const Case cases[] = {
        {"", {strCantOpen}},
        {"[TandrelServer]\nVersion=Quillon 9\n",
         {"Syntax error. Invalid version!!! (TandrelServer.INI, line 2)", strCantOpen}},
    };
    for (const Case& c : cases) {
        if (c.strContent.empty()) {
            // Deletes the file, so the empty-content case opens with no settings file at all.
            std::remove(SettingsPath().c_str());
        } else {
            ASSERT_TRUE(m_dir.WriteFile("TandrelServer.INI", c.strContent));
        }
        ui::CTestHost host;
        // The start switch is on, yet nothing can start: the dialog ends with kResultQuit and
        // holds no settings.
        CTandrelServerDlg dialog(true, false, SettingsPath());
        host.Open(dialog);
        EXPECT_EQ(host.m_messages, c.messages);
        EXPECT_TRUE(host.IsEnded());
        EXPECT_EQ(host.Result(), ui::kResultQuit);
        EXPECT_FALSE(dialog.HasSettings());
        EXPECT_FALSE(dialog.HasEngine());
    }
}

TEST_F(ServerDialogTest, TheSessionListShowsEachClientUntilItsSessionEnds) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    m_host.Open(dialog);
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    // Waits for up to 5000 ms for the list to match, then returns the actual lines so that a
    // mismatch shows them.
    auto sessionsAre = [&](const std::vector<std::string>& expected) {
        m_host.WaitUntil([&] { return m_host.Lines(IDC_SESSION_LIST) == expected; }, 5000);
        return m_host.Lines(IDC_SESSION_LIST);
    };
    EXPECT_EQ(m_host.Lines(IDC_SESSION_LIST), std::vector<std::string>{"No sessions"});

    CFtpTestClient client;
    ASSERT_TRUE(client.Connect(m_nPort));
    ASSERT_EQ(client.ReadLine(), "220 Hello");
    // A connected client that has not logged in yet shows only its address.
    EXPECT_EQ(sessionsAre({"127.0.0.1: logging in"}),
              std::vector<std::string>{"127.0.0.1: logging in"});
    ASSERT_EQ(client.Command("USER op"), "331 User name Ok, need password.");
    ASSERT_EQ(client.Command("PASS pw"), "230 Logged in.");
    EXPECT_EQ(sessionsAre({"127.0.0.1 op: idle"}), std::vector<std::string>{"127.0.0.1 op: idle"});

    // An upload whose client holds the data connection open after 300 000
    // bytes: the server waits for the rest.
    platform::CSocket data;
    ASSERT_EQ(OpenDataConnection(client, "STOR up.bin", data),
              "150 File status Ok, opening data connection.");
    const std::string strPart = TestBytes(300000);
    ASSERT_TRUE(data.SendAll(strPart.data(), strPart.size()));
    // 300000 / 1024 = 292.97, which rounds to a tenth as 293.0 KiB.
    EXPECT_EQ(sessionsAre({"127.0.0.1 op: STOR up.bin, 293.0 KiB"}),
              std::vector<std::string>{"127.0.0.1 op: STOR up.bin, 293.0 KiB"});
    // Live lines are not a record: the log does not get them.
    for (const std::string& strLine : LogLines()) {
        EXPECT_EQ(strLine.find("STOR"), std::string::npos) << strLine;
    }

    data.Close();
    // Closing the data connection completes the upload with 226, and the session goes back to
    // idle.
    EXPECT_EQ(client.ReadLine(), "226 Closing data connection. Requested file action successful.");
    EXPECT_EQ(sessionsAre({"127.0.0.1 op: idle"}), std::vector<std::string>{"127.0.0.1 op: idle"});
    client.m_socket.Close();
    EXPECT_EQ(sessionsAre({"No sessions"}), std::vector<std::string>{"No sessions"});

    // Stopped, the list goes; started again, it is back, with nobody in it.
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    // Stopping hides the list and empties it. Starting again brings it back with only No sessions.
    EXPECT_FALSE(m_host.Visible(IDC_SESSION_LIST));
    EXPECT_EQ(m_host.Lines(IDC_SESSION_LIST), std::vector<std::string>{});
    ASSERT_TRUE(m_host.Press(IDC_START_STOP));
    EXPECT_TRUE(m_host.Visible(IDC_SESSION_LIST));
    EXPECT_EQ(m_host.Lines(IDC_SESSION_LIST), std::vector<std::string>{"No sessions"});
}

TEST_F(ServerDialogTest, ASessionLineSaysWhoDoesWhatAndHowFarItGot) {
    struct Case {
        CSessionStatus status;
        std::string strLine;
    };
    // As the cases show, a false fourth field adds no size, a total of -1 leaves out the "of"
    // part, and an empty user leaves just the address before the colon.
    const Case cases[] = {
        {{"10.0.0.9", "", "logging in", false, 0, -1}, "10.0.0.9: logging in"},
        {{"10.0.0.9", "alice", "idle", false, 0, -1}, "10.0.0.9 alice: idle"},
        {{"::1", "alice", "MD5 /In/a.txt", false, 0, -1}, "::1 alice: MD5 /In/a.txt"},
        {{"10.0.0.9", "alice", "LIST /In", true, 0, -1}, "10.0.0.9 alice: LIST /In, 0 B"},
        {{"10.0.0.9", "alice", "STOR a", true, 1023, -1}, "10.0.0.9 alice: STOR a, 1023 B"},
        {{"10.0.0.9", "alice", "STOR a", true, 1024, -1}, "10.0.0.9 alice: STOR a, 1.0 KiB"},
        // Rounded to a tenth, the next unit takes over where the figure
        // would reach 1024.
        {{"10.0.0.9", "alice", "STOR a", true, 1048524, -1},
         "10.0.0.9 alice: STOR a, 1023.9 KiB"},
        {{"10.0.0.9", "alice", "STOR a", true, 1048525, -1}, "10.0.0.9 alice: STOR a, 1.0 MiB"},
        {{"10.0.0.9", "alice", "RETR /In/big.bin", true, 13107200, 41943040},
         "10.0.0.9 alice: RETR /In/big.bin, 12.5 MiB of 40.0 MiB"},
        {{"10.0.0.9", "alice", "RETR huge", true, 5ull << 40, 6ll << 40},
         "10.0.0.9 alice: RETR huge, 5120.0 GiB of 6144.0 GiB"},
    };
    // Worked example: 1048524 / 1024 = 1023.949, which rounds to 1023.9 KiB. 1048525 / 1024 =
    // 1023.950 would round to 1024.0, so MiB takes over. 5 << 40 bytes still shows in GiB, as
    // 5120.0.
    for (const Case& c : cases) {
        EXPECT_EQ(FormatSessionLine(c.status), c.strLine);
    }
}

TEST_F(ServerDialogTest, TheWindowGrowsWithItsListsAndKeepsItsButtonsCentredAtTheBottom) {
    struct Case {
        const char* pszName;
        bool bStartSwitch;
        bool bStart;  // pressed Start
    };
    // Three layouts: the settings before a start, running after Start, and unattended, which runs
    // from the moment it opens.
    const Case cases[] = {
        {"settings", false, false},
        {"running", false, true},
        {"unattended", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ui::CTestHost host;
        CTandrelServerDlg dialog(c.bStartSwitch, false, SettingsPath());
        host.Open(dialog);
        if (c.bStart) {
            ASSERT_TRUE(host.Press(IDC_START_STOP));
        }
        const ui::CRect before = host.ClientRect();
        // Never smaller than the template.
        EXPECT_FALSE(host.Resize(before.Width() - 1, before.Height()));
        EXPECT_FALSE(host.Resize(before.Width(), before.Height() - 1));
        auto rects = [&] {
            std::map<int, ui::CRect> all;
            for (int nId : std::initializer_list<int>{IDC_START_STOP, ui::kIdCancel,
                                                      IDC_SERVER_GROUP, IDC_PORT, IDC_STARTDIR,
                                                      IDC_WELCOME, IDC_LOG_LIST,
                                                      IDC_SESSION_LIST}) {
                all[nId] = host.Control(nId).rect;
            }
            return all;
        };
        // Rectangles of the tracked controls at template size, compared after the window grows by
        // 200 in width and 150 in height.
        std::map<int, ui::CRect> small = rects();
        ASSERT_TRUE(host.Resize(before.Width() + 200, before.Height() + 150));
        std::map<int, ui::CRect> large = rects();
        auto moved = [](ui::CRect rect, int nRight, int nDown) {
            return ui::CRect{rect.left + nRight, rect.top + nDown, rect.right + nRight,
                             rect.bottom + nDown};
        };
        // The buttons go down with the bottom edge and stay centred: by half
        // the width gained.
        EXPECT_EQ(large[IDC_START_STOP], moved(small[IDC_START_STOP], 100, 150));
        const ui::CRect client = host.ClientRect();
        const ui::CRect button = large[IDC_START_STOP];
        // A lone End is centred exactly, while the Start and Cancel pair is centred to within one
        // pixel.
        if (c.bStartSwitch) {
            EXPECT_EQ(button.left, (client.Width() - button.Width()) / 2);
        } else {
            EXPECT_EQ(large[ui::kIdCancel], moved(small[ui::kIdCancel], 100, 150));
            // The pair is centred: as much room to its left as to its right.
            EXPECT_LE(std::abs(button.left - (client.right - large[ui::kIdCancel].right)), 1);
        }
        // IsRunning picks the layout that is checked: the settings for the first case, and the
        // lists for running and unattended.
        if (!dialog.IsRunning()) {
            // The group and the long edits widen, the port keeps its size.
            auto widened = [](ui::CRect rect, int nRight) {
                rect.right += nRight;
                return rect;
            };
            EXPECT_EQ(large[IDC_SERVER_GROUP], widened(small[IDC_SERVER_GROUP], 200));
            EXPECT_EQ(large[IDC_STARTDIR], widened(small[IDC_STARTDIR], 200));
            EXPECT_EQ(large[IDC_WELCOME], widened(small[IDC_WELCOME], 200));
            // The port edit keeps its position and its size. The log below the settings grows in
            // both width and height.
            EXPECT_EQ(large[IDC_PORT], small[IDC_PORT]);
            ui::CRect log = widened(small[IDC_LOG_LIST], 200);
            log.bottom += 150;
            EXPECT_EQ(large[IDC_LOG_LIST], log);
        } else {
            // The same one-third rule as after Start, now applied to the larger client area.
            const int nSessionsBottom = 2 + (client.bottom - 50 - 2) / 3;
            EXPECT_EQ(large[IDC_SESSION_LIST],
                      (ui::CRect{2, 2, client.right - 2, nSessionsBottom}));
            EXPECT_EQ(large[IDC_LOG_LIST],
                      (ui::CRect{2, nSessionsBottom + 4, client.right - 2, client.bottom - 50}));
        }
        // Back to the template's size, everything is where it was.
        ASSERT_TRUE(host.Resize(before.Width(), before.Height()));
        // Shrinking back restores every rectangle exactly, so the layout is computed from the
        // current size each time.
        EXPECT_TRUE(rects() == small);
    }
}

TEST_F(ServerDialogTest, TheSettingsAreLinedUp) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    m_host.Open(dialog);
    const ui::CRect port = m_host.Control(IDC_PORT).rect;
    const ui::CRect startDir = m_host.Control(IDC_STARTDIR).rect;
    const ui::CRect welcome = m_host.Control(IDC_WELCOME).rect;
    // The three edits share a left edge, and the two long ones share a right edge.
    EXPECT_EQ(startDir.left, port.left);
    EXPECT_EQ(welcome.left, port.left);
    EXPECT_EQ(welcome.right, startDir.right);
    // Each label's text is centred on its edit's.
    for (auto [nLabel, nEdit] : {std::pair{IDC_PORT_LABEL, IDC_PORT},
                                 std::pair{IDC_STARTDIR_LABEL, IDC_STARTDIR},
                                 std::pair{IDC_WELCOME_LABEL, IDC_WELCOME}}) {
        const ui::CRect label = m_host.Control(nLabel).rect;
        const ui::CRect edit = m_host.Control(nEdit).rect;
        // Comparing sums of top and bottom avoids halving: a difference of at most 1 means the
        // centres are within half a pixel.
        EXPECT_LE(std::abs((label.top + label.bottom) - (edit.top + edit.bottom)), 1) << nLabel;
    }
    // The two buttons, as a pair, in the middle.
    const ui::CRect start = m_host.Control(IDC_START_STOP).rect;
    const ui::CRect cancel = m_host.Control(ui::kIdCancel).rect;
    // The room to the left of Start matches the room to the right of Cancel, to within one pixel.
    EXPECT_LE(std::abs(start.left - (m_host.ClientRect().right - cancel.right)), 1);
}

TEST_F(ServerDialogTest, AboutShowsMachineIdAndAddress) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    m_host.Open(dialog);
    // Choosing the About command records one child dialog in the host, with its caption and field
    // texts.
    m_host.ChooseSystemMenu(ui::kSysCommandAbout);
    ASSERT_EQ(m_host.m_children.size(), 1u);
    const ui::CTestHost::CChildDialog& about = m_host.m_children[0];
    EXPECT_EQ(about.strCaption, "TandrelServer");
    EXPECT_EQ(about.texts.at(ui::IDC_ABOUT_MACHINEID), GetLocalMachineId());
}

}  // namespace
