/*
 * Drives the server dialog through the Qt host on real widgets and checks what the operator sees
 * and can do. Each test writes a settings file into one temporary folder, naming a second
 * temporary folder as the start directory and a free port. It then builds CTandrelServerDlg from
 * that file and hands it to qttest::RunWith, which calls the given lambda with the dialog's window
 * and returns the dialog's result. Checks find controls by their dialog ids through
 * ui::qt::FindControl. CBoxAnswerer answers and records message boxes, and a real FTP client talks
 * to the running engine to prove that it listens.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/macros.h"
#include "server/serverdlg.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/tempdir.h"
#include "tests/ui/qt_test_support.h"
#include "ui/aboutdlg.h"
#include "ui/qt/qt_host.h"

// TandrelServer's main dialog in real windows (Qt's offscreen platform):
// what it shows and lets the operator edit, the running layout, its message
// boxes and About box, and that every text fits its control.

namespace {

using namespace server;

using qttest::Control;

// Each test gets its own settings folder, served folder and free port. SetUp writes a complete,
// valid settings file, so a test only rewrites it when it wants a bad value.
class ServerDialogQtTest : public ::testing::Test {
protected:
    void SetUp() override {
        // FindFreePort gives a port that nothing listens on at this moment. A result of 0 or less
        // fails SetUp before any file is written.
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        WriteSettings(std::to_string(m_nPort), m_root.Path(), "Hello");
    }

    // Overwrites the whole settings file each time, so what the dialog reads next is exactly this
    // text. strPort is written as given, so a value such as 70000 reaches the dialog unchecked.
    void WriteSettings(const std::string& strPort, const std::string& strStartDir,
                       const std::string& strWelcome) {
        ASSERT_TRUE(m_dir.WriteFile(
            "TandrelServer.INI", "[TandrelServer]\nVersion=Quillon 4.1\n[TCP]\nPort=" + strPort +
                                     "\nStartDir=" + strStartDir + "\nWelcome=" + strWelcome +
                                     "\n[USER]\nUser=op\nPwd=pw\n"));
    }

    std::string SettingsPath() const { return m_dir.Join("TandrelServer.INI"); }

    // True only when every listed control exists and is visible. A control the window lacks counts
    // as not shown, so a wrong id fails the check instead of passing it.
    static bool Shown(QWidget* pWindow, std::initializer_list<int> ids) {
        for (int nId : ids) {
            QWidget* pWidget = ui::qt::FindControl(pWindow, nId);
            if (!pWidget || !pWidget->isVisible()) {
                return false;
            }
        }
        return true;
    }
    // The mirror of Shown: every listed control must exist and be hidden, so a missing control
    // makes this false too.
    static bool Hidden(QWidget* pWindow, std::initializer_list<int> ids) {
        for (int nId : ids) {
            QWidget* pWidget = ui::qt::FindControl(pWindow, nId);
            if (!pWidget || pWidget->isVisible()) {
                return false;
            }
        }
        return true;
    }
    static std::string Text(QWidget* pWindow, int nId) { return qttest::ControlText(pWindow, nId); }

    // m_dir holds the settings file, and m_root is the folder written as StartDir and expected
    // back in IDC_STARTDIR.
    testsupport::CTempDir m_dir;
    testsupport::CTempDir m_root;
    // One Qt host serves every dialog a test opens, including the several that a loop builds one
    // after another.
    ui::CQtHost m_host;
    int m_nPort = 0;
};

// The settings group with its three labels and three edits. These are shown before Start and
// hidden while the engine runs.
const std::initializer_list<int> kSettingsControls = {
    IDC_SERVER_GROUP, IDC_PORT_LABEL, IDC_STARTDIR_LABEL, IDC_WELCOME_LABEL,
    IDC_PORT,         IDC_STARTDIR,   IDC_WELCOME};

TEST_F(ServerDialogQtTest, ShowsTheValuesAndLetsOnlyTheInvalidOnesBeEdited) {
    struct CCase {
        const char* pszName;
        std::string strPort, strWelcome;
        bool bPort, bWelcome;  // editable
        // Picks the control that should hold keyboard focus. It is null in the complete case,
        // where focus is not checked.
        QWidget* (*focus)(QWidget*);
    };
    // 70000 lies beyond the 16-bit port range, and an empty welcome counts as missing. In each of
    // these cases only that field unlocks and takes focus, while the start folder stays locked
    // throughout.
    const std::vector<CCase> cases = {
        {"complete", std::to_string(m_nPort), "Hello", false, false, nullptr},
        {"bad port", "70000", "Hello", true, false,
         [](QWidget* w) { return ui::qt::FindControl(w, IDC_PORT); }},
        {"no welcome", std::to_string(m_nPort), "", false, true,
         [](QWidget* w) { return ui::qt::FindControl(w, IDC_WELCOME); }},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The file is rewritten before each case builds its own dialog from it.
        WriteSettings(c.strPort, m_root.Path(), c.strWelcome);
        CTandrelServerDlg dialog(false, false, SettingsPath());
        // Created once per case, so m_answered holds only this case's message boxes.
        qttest::CBoxAnswerer answerer;
        qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            EXPECT_EQ(pWindow->windowTitle(), "TandrelServer");
            EXPECT_TRUE(pWindow->windowFlags() & Qt::WindowMinimizeButtonHint);
            EXPECT_EQ(Text(pWindow, IDC_PORT), c.strPort);
            EXPECT_EQ(Text(pWindow, IDC_STARTDIR), m_root.Path());
            EXPECT_EQ(Text(pWindow, IDC_WELCOME), c.strWelcome);
            EXPECT_EQ(ui::qt::FindControl(pWindow, IDC_PORT)->isEnabled(), c.bPort);
            EXPECT_FALSE(ui::qt::FindControl(pWindow, IDC_STARTDIR)->isEnabled());
            EXPECT_EQ(ui::qt::FindControl(pWindow, IDC_WELCOME)->isEnabled(), c.bWelcome);
            if (c.focus) {
                EXPECT_EQ(pWindow->focusWidget(), c.focus(pWindow));
            }
            EXPECT_TRUE(Shown(pWindow, kSettingsControls));
            EXPECT_TRUE(Hidden(pWindow, {IDC_LOG_LIST}));
            EXPECT_EQ(Text(pWindow, IDC_START_STOP), "Start");
            // With an invalid value, Start must refuse. The label stays Start, the settings stay
            // in view, and the refusal shows up below as one recorded box.
            if (c.bPort || c.bWelcome) {
                Control<QPushButton>(pWindow, IDC_START_STOP)->click();
                EXPECT_EQ(Text(pWindow, IDC_START_STOP), "Start");
                EXPECT_TRUE(Shown(pWindow, kSettingsControls));
            } else {
                // Only the complete case is photographed, so the saved picture shows valid
                // settings.
                EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "server-settings"));
            }
            // Cancel ends RunWith in every case. The dialog never started, which HasStarted
            // confirms afterwards.
            Control<QPushButton>(pWindow, ui::kIdCancel)->click();
        });
        if (c.bPort || c.bWelcome) {
            // The invalid cases must raise exactly one box, with the Invalid parameter text and
            // nButtons equal to 1. The complete case must raise none.
            ASSERT_EQ(answerer.m_answered.size(), 1u);
            EXPECT_EQ(answerer.m_answered[0].strText, "Invalid parameter");
            EXPECT_EQ(answerer.m_answered[0].nButtons, 1);
        } else {
            EXPECT_TRUE(answerer.m_answered.empty());
        }
        EXPECT_FALSE(dialog.HasStarted());
    }
}

TEST_F(ServerDialogQtTest, StartRunsTheEngineShowsTheLogAndStopComesBack) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        // Enter presses Start, the default button.
        QTest::keyClick(pWindow, Qt::Key_Return);
        ASSERT_TRUE(dialog.IsRunning());
        // The operator who pressed Start keeps the window in view.
        EXPECT_FALSE(pWindow->isMinimized());
        EXPECT_TRUE(Hidden(pWindow, kSettingsControls));
        EXPECT_TRUE(Shown(pWindow, {IDC_SESSION_LIST, IDC_LOG_LIST, IDC_START_STOP, ui::kIdCancel}));
        EXPECT_EQ(Text(pWindow, IDC_START_STOP), "Stop");
        // The sessions in the top third, the log below them down to 50
        // pixels above the bottom.
        const int nSessionsBottom = 2 + (pWindow->height() - 50 - 2) / 3;
        // Worked example: a window 400 pixels high gives nSessionsBottom = 2 + 348 / 3 = 118. The
        // sessions span y 2 to 118, and the log runs from 122 to 350, which leaves 50 pixels for
        // the buttons. QRect takes a width and a height, hence width - 4 and the subtracted
        // heights.
        EXPECT_EQ(ui::qt::FindControl(pWindow, IDC_SESSION_LIST)->geometry(),
                  QRect(2, 2, pWindow->width() - 4, nSessionsBottom - 2));
        QWidget* pList = ui::qt::FindControl(pWindow, IDC_LOG_LIST);
        EXPECT_EQ(pList->geometry(), QRect(2, nSessionsBottom + 4, pWindow->width() - 4,
                                           pWindow->height() - 50 - nSessionsBottom - 4));
        // The clear-text password warning is logged after the start line, so it comes first in the
        // newest-first list.
        EXPECT_EQ(qttest::ListLines(pList),
                  (std::vector<std::string>{"Clear-text Pwd for user 'op': TandrelServer -hashpwd makes a hashed one",
                                            "Server started on port " + std::to_string(m_nPort)}));
        // An empty string means HorizontalRangeProblem found nothing to report for the log list.
        EXPECT_EQ(qttest::HorizontalRangeProblem(pList), "");
        // A real connection proves that the engine listens on the configured port and sends the
        // Welcome value after 220.
        CFtpTestClient client;
        EXPECT_TRUE(client.Connect(m_nPort));
        EXPECT_EQ(client.ReadLine(), "220 Hello");

        // Stop brings back the settings. The session list goes, but the log list keeps both of its
        // lines.
        Control<QPushButton>(pWindow, IDC_START_STOP)->click();
        EXPECT_FALSE(dialog.IsRunning());
        EXPECT_TRUE(Shown(pWindow, kSettingsControls));
        // The log stays in view below the settings, its lines kept.
        EXPECT_TRUE(Shown(pWindow, {IDC_LOG_LIST}));
        EXPECT_TRUE(Hidden(pWindow, {IDC_SESSION_LIST}));
        EXPECT_EQ(qttest::ListLines(pList),
                  (std::vector<std::string>{"Clear-text Pwd for user 'op': TandrelServer -hashpwd makes a hashed one",
                                            "Server started on port " + std::to_string(m_nPort)}));
        EXPECT_EQ(Text(pWindow, IDC_START_STOP), "Start");
        // Escape cancels the dialog, so RunWith returns kIdCancel.
        QTest::keyClick(pWindow, Qt::Key_Escape);
    });
    EXPECT_EQ(nResult, ui::kIdCancel);
}

TEST_F(ServerDialogQtTest, TheSessionListShowsAClientAndItsTransfer) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        Control<QPushButton>(pWindow, IDC_START_STOP)->click();
        ASSERT_TRUE(dialog.IsRunning());
        QWidget* pSessions = ui::qt::FindControl(pWindow, IDC_SESSION_LIST);
        // Polls for up to 5000 ms until the session list matches, then returns what the list
        // holds, so that a timeout shows the actual lines in the failure.
        auto sessionsAre = [&](const std::vector<std::string>& expected) {
            qttest::WaitUntil([&] { return qttest::ListLines(pSessions) == expected; }, 5000);
            return qttest::ListLines(pSessions);
        };
        EXPECT_EQ(qttest::ListLines(pSessions), std::vector<std::string>{"No sessions"});
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(m_nPort));
        ASSERT_EQ(client.ReadLine(), "220 Hello");
        ASSERT_EQ(client.Command("USER op"), "331 User name Ok, need password.");
        ASSERT_EQ(client.Command("PASS pw"), "230 Logged in.");
        // An upload held open after 300 000 bytes.
        platform::CSocket data;
        ASSERT_EQ(OpenDataConnection(client, "STOR up.bin", data),
                  "150 File status Ok, opening data connection.");
        const std::string strPart = TestBytes(300000);
        ASSERT_TRUE(data.SendAll(strPart.data(), strPart.size()));
        // 300000 bytes / 1024 = 292.97 KiB, which rounds to a tenth as 293.0 KiB.
        EXPECT_EQ(sessionsAre({"127.0.0.1 op: STOR up.bin, 293.0 KiB"}),
                  std::vector<std::string>{"127.0.0.1 op: STOR up.bin, 293.0 KiB"});
        EXPECT_EQ(qttest::HorizontalRangeProblem(pSessions), "");
        EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "server-sessions"));
        // Closing the data socket and then the control socket ends the session, and the list falls
        // back to No sessions.
        data.Close();
        client.m_socket.Close();
        EXPECT_EQ(sessionsAre({"No sessions"}), std::vector<std::string>{"No sessions"});
        QTest::keyClick(pWindow, Qt::Key_Escape);
    });
}

TEST_F(ServerDialogQtTest, TheWindowGrowsButNeverBelowItsTemplate) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        const QSize initial = pWindow->size();
        // The template size is both the opening size and the minimum, so shrinking by 50 in each
        // direction is undone.
        EXPECT_EQ(pWindow->minimumSize(), initial);
        pWindow->resize(initial.width() - 50, initial.height() - 50);
        // Resizes are handled through events. Running the event loop for 50 ms lets the clamp take
        // effect before the size is read.
        qttest::ProcessEventsFor(50);
        EXPECT_EQ(pWindow->size(), initial);

        auto* pStart = Control<QPushButton>(pWindow, IDC_START_STOP);
        auto* pCancel = Control<QPushButton>(pWindow, ui::kIdCancel);
        QWidget* pStartDir = ui::qt::FindControl(pWindow, IDC_STARTDIR);
        QWidget* pGroup = ui::qt::FindControl(pWindow, IDC_SERVER_GROUP);
        const QRect startDir = pStartDir->geometry();
        const QRect group = pGroup->geometry();
        // Centred as a pair: as much room left of Start as right of Cancel.
        auto centred = [&] {
            // geometry().right() is the last pixel column, so width - right - 1 is the room to the
            // right of Cancel. A difference of one pixel is allowed for an odd leftover.
            return std::abs(pStart->x() - (pWindow->width() - pCancel->geometry().right() - 1)) <= 1;
        };
        EXPECT_TRUE(centred());
        // The distance from Start's top to the window's bottom must not change as the window
        // grows, because the buttons follow the bottom edge.
        const int nBottomGap = pWindow->height() - pStart->y();

        pWindow->resize(initial.width() + 200, initial.height() + 150);
        // The resize may take effect later, so the test waits for the new width before reading any
        // geometry.
        ASSERT_TRUE(qttest::WaitUntil([&] { return pWindow->width() == initial.width() + 200; }, 5000));
        qttest::ProcessEventsFor(50);
        // Only right edges move: the start folder edit and the group grow by exactly the 200
        // pixels gained, and their left and top stay put.
        EXPECT_EQ(pStartDir->geometry(), startDir.adjusted(0, 0, 200, 0));
        EXPECT_EQ(pGroup->geometry(), group.adjusted(0, 0, 200, 0));
        EXPECT_TRUE(centred());
        EXPECT_EQ(pWindow->height() - pStart->y(), nBottomGap);

        Control<QPushButton>(pWindow, IDC_START_STOP)->click();
        ASSERT_TRUE(dialog.IsRunning());
        // The running layout is computed from the enlarged window with the same one-third rule.
        const int nSessionsBottom = 2 + (pWindow->height() - 50 - 2) / 3;
        EXPECT_EQ(ui::qt::FindControl(pWindow, IDC_SESSION_LIST)->geometry(),
                  QRect(2, 2, pWindow->width() - 4, nSessionsBottom - 2));
        EXPECT_EQ(ui::qt::FindControl(pWindow, IDC_LOG_LIST)->geometry(),
                  QRect(2, nSessionsBottom + 4, pWindow->width() - 4,
                        pWindow->height() - 50 - nSessionsBottom - 4));
        EXPECT_TRUE(centred());
        QTest::keyClick(pWindow, Qt::Key_Escape);
    });
}

TEST_F(ServerDialogQtTest, TheStartSwitchRunsUnattendedWithEndCentred) {
    CTandrelServerDlg dialog(true, false, SettingsPath());
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        // With the start switch set, the dialog starts by itself once shown, so the test waits for
        // that instead of pressing anything.
        ASSERT_TRUE(qttest::WaitUntil([&] { return dialog.IsRunning(); }));
        auto* pButton = Control<QPushButton>(pWindow, IDC_START_STOP);
        EXPECT_EQ(pButton->text(), "End");
        // With Cancel hidden, End is centred on its own, with the spare width halved in integers.
        EXPECT_EQ(pButton->x(), (pWindow->width() - pButton->width()) / 2);
        EXPECT_TRUE(Hidden(pWindow, {ui::kIdCancel}));
        EXPECT_TRUE(Hidden(pWindow, kSettingsControls));
        EXPECT_EQ(qttest::ListLines(ui::qt::FindControl(pWindow, IDC_LOG_LIST)),
                  (std::vector<std::string>{"Clear-text Pwd for user 'op': TandrelServer -hashpwd makes a hashed one",
                                            "Server started on port " + std::to_string(m_nPort)}));
        // showNormal restores the window before the screenshot, in case the unattended start left
        // it minimized.
        pWindow->showNormal();
        EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "server-running"));
        pButton->click();
    });
    // End quits the program instead of cancelling the dialog: the result is kResultQuit, and
    // HasStarted is true.
    EXPECT_EQ(nResult, ui::kResultQuit);
    EXPECT_TRUE(dialog.HasStarted());
}

// Stop reads the settings file again and shows what it now says.
TEST_F(ServerDialogQtTest, StopReloadsTheSettings) {
    CTandrelServerDlg dialog(false, false, SettingsPath());
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        Control<QPushButton>(pWindow, IDC_START_STOP)->click();
        ASSERT_TRUE(dialog.IsRunning());
        // The file changes while the engine runs. The shown fields keep their old values until
        // Stop reads the file again.
        WriteSettings(std::to_string(m_nPort), m_root.Path(), "Changed while running");
        Control<QPushButton>(pWindow, IDC_START_STOP)->click();
        EXPECT_FALSE(dialog.IsRunning());
        EXPECT_EQ(Text(pWindow, IDC_WELCOME), "Changed while running");
        QTest::keyClick(pWindow, Qt::Key_Escape);
    });
}

// In single-session mode the engine's thread asks the window to quit after
// its client's QUIT; the request crosses threads through the event loop.
TEST_F(ServerDialogQtTest, AClientsQuitEndsASingleSessionWindow) {
    // Both flags are set: the start switch starts the engine on opening, and the second flag gives
    // the single-session mode described above.
    CTandrelServerDlg dialog(true, true, SettingsPath());
    std::string strBye;
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog*) {
        ASSERT_TRUE(qttest::WaitUntil([&] { return dialog.IsRunning(); }));
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(m_nPort));
        EXPECT_EQ(client.ReadLine(), "220 Hello");
        EXPECT_EQ(client.Command("USER op"), "331 User name Ok, need password.");
        EXPECT_EQ(client.Command("PASS pw"), "230 Logged in.");
        // strBye is kept outside the lambda because the checks after RunWith run only once the
        // window has ended by itself.
        strBye = client.Command("QUIT");
        // The window ends by itself; RunWith fails the test if it does not.
    });
    EXPECT_EQ(nResult, ui::kResultQuit);
    EXPECT_EQ(strBye, "221 Service closing control connection.");
}

TEST_F(ServerDialogQtTest, TheAboutBoxOpensFromTheContextMenuAndF1) {
    // Both ways to open About are tried, each with a fresh dialog.
    for (bool bF1 : {false, true}) {
        SCOPED_TRACE(bF1 ? "F1" : "context menu");
        CTandrelServerDlg dialog(false, false, SettingsPath());
        std::vector<std::string> seen;
        qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            const QList<QAction*> actions = pWindow->actions();
            ASSERT_EQ(actions.size(), 1);
            EXPECT_EQ(actions[0]->text(), "&About TandrelServer...");
            EXPECT_EQ(pWindow->contextMenuPolicy(), Qt::ActionsContextMenu);
            // The zero-delay timer fires inside the About box's own event loop. The trigger or F1
            // below does not return until that modal box closes, so the checks on the box must be
            // queued before it opens.
            QTimer::singleShot(0, pWindow, [&] {
                QWidget* pAbout = qttest::ActiveModal();
                ASSERT_NE(pAbout, nullptr);
                seen.push_back(pAbout->windowTitle().toStdString());
                // The machine id and IP fields are collected here and compared after RunWith with
                // GetLocalMachineId and GetLocalIpNumber.
                seen.push_back(qttest::Control<QLineEdit>(pAbout, ui::IDC_ABOUT_MACHINEID)
                                   ->text()
                                   .toStdString());
                seen.push_back(qttest::Control<QLineEdit>(pAbout, ui::IDC_ABOUT_IPNUMBER)
                                   ->text()
                                   .toStdString());
                EXPECT_EQ(pAbout->parentWidget(), pWindow);
                EXPECT_TRUE(
                    qttest::Control<QLineEdit>(pAbout, ui::IDC_ABOUT_MACHINEID)->isReadOnly());
                if (!bF1) {
                    EXPECT_TRUE(qttest::SaveScreenshot(pAbout, "server-about"));
                }
                // Enter presses OK.
                QTest::keyClick(pAbout, Qt::Key_Return);
            });
            if (bF1) {
                // F1 goes to the focused control if there is one, since key events are delivered
                // where the focus is. Otherwise it goes to the window itself.
                QTest::keyClick(pWindow->focusWidget() ? pWindow->focusWidget() : pWindow,
                                Qt::Key_F1);
            } else {
                actions[0]->trigger();
            }
            // Once About has closed, the server window is the active modal again.
            EXPECT_EQ(qttest::ActiveModal(), pWindow);
            Control<QPushButton>(pWindow, ui::kIdCancel)->click();
        });
        EXPECT_EQ(seen, (std::vector<std::string>{"TandrelServer", GetLocalMachineId(),
                                                  GetLocalIpNumber()}));
    }
}

// Stop, End and OK are the other texts the Start button takes at run time. Each is measured
// against that button's size in the template.
TEST_F(ServerDialogQtTest, EveryTextFitsItsControl) {
    EXPECT_EQ(qttest::TextsThatDoNotFit(
                  GetServerDialogTemplate(),
                  {{IDC_START_STOP, "Stop"}, {IDC_START_STOP, "End"}, {IDC_START_STOP, "OK"}}),
              std::vector<std::string>{});
    // The About template is checked with an empty machine id and address.
    ui::CAboutDlg about("TandrelServer", "", "");
    EXPECT_EQ(qttest::TextsThatDoNotFit(about.GetTemplate()), std::vector<std::string>{});
}

}  // namespace
