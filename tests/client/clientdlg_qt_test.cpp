/*
 * Drives the client's main dialog as real Qt widgets, against a transfer server that SetUp starts
 * on a free loopback port with one user and one served file. Each test writes the INI script into
 * m_dir and builds the dialog from three flags and the script path. It then works on the live
 * window inside qttest::RunWith's callback, clicking and typing and polling with WaitUntil while
 * the run goes on on its own thread. Local subclasses override hooks (OnCommand, ShowProgress,
 * ShowComparing, WriteFailureCause) to watch or hold the run. The results are checked on the
 * widgets, the log file and the files the run fetched.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/clientdlg.h"
#include "common/macros.h"
#include "tests/client/crawling_client.h"
#include "platform/file.h"
#include "server/ftpserver/ftpserver.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/tempdir.h"
#include "tests/ui/qt_test_support.h"
#include "ui/aboutdlg.h"
#include "ui/qt/qt_host.h"

// TandrelClient's main dialog in real windows (Qt's offscreen platform),
// against a transfer server in this process: what it shows and lets the
// operator edit, the refused start, the run layout with the log newest
// first, the About box, and that every text fits its control.

namespace {

using namespace client;

using qttest::Control;

// The twelve controls of the settings layout: two groups, five labels and five fields. All of them
// are visible before a run, and AllVisible expects all of them hidden once the run layout shows.
const std::initializer_list<int> kSettingsControls = {
    IDC_SERVER_GROUP, IDC_USER_GROUP, IDC_LABEL_LABEL, IDC_ADDRESS_LABEL, IDC_PORT_LABEL,
    IDC_USER_LABEL,   IDC_PASSWORD_LABEL, IDC_LABEL,   IDC_ADDRESS,       IDC_PORT,
    IDC_USER,         IDC_PASSWORD};

// A name long enough that the run's lines are wider than the list.
const std::string kLongName =
    "a-report-with-a-name-long-enough-to-need-the-horizontal-scroll-bar.txt";

// m_dir holds the script, the run log and the In folder, and m_served is the server's root. Start
// is given the addresses of m_users and m_strWelcome. Because both are declared before m_server,
// they are destroyed after it, and the served folder is removed only once the server is gone.
class ClientDialogQtTest : public ::testing::Test {
protected:
    // A port of zero means no free port was found. An ASSERT failing here ends the test before its
    // body runs.
    void SetUp() override {
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        ASSERT_TRUE(m_served.WriteFile(kLongName, "monthly report\n"));
        m_users = {{"op", "pw"}};
        // The root is passed with a trailing "/" appended to the temporary folder's path.
        ASSERT_TRUE(m_server.Start({}, false, &m_users, &m_strWelcome, m_nPort,
                                   m_served.Path() + "/"));
    }

    // The [SERVER] section with serverLines, and a GET of the long name.
    void WriteScript(const std::string& strServerLines) {
        // strServerLines must end with a newline, because "Log=" follows it directly. The [GET]
        // section fetches kLongName into m_dir's In folder, with an empty remote folder.
        ASSERT_TRUE(m_dir.WriteFile(
            "TandrelClient.INI",
            "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\n" + strServerLines +
                "Log=" + m_dir.Join("run.log") + "\n[GET]\nRemoteFiles=" + kLongName +
                "\nLocalDir=" + m_dir.Join("In") + "\nRemoteDir=\n"));
    }

    // strPassword replaces the Pwd line. For example, Complete("") ends at "User=op\n", so only
    // the password is missing and only that field becomes editable.
    std::string Complete(const std::string& strPassword = "Pwd=pw\n") const {
        return "Label=Office\nAddress=127.0.0.1\nPort=" + std::to_string(m_nPort) +
               "\nUser=op\n" + strPassword;
    }

    std::string ScriptPath() const { return m_dir.Join("TandrelClient.INI"); }

    // A control that cannot be found makes the result false. An empty id list gives true.
    static bool AllVisible(QWidget* pWindow, std::initializer_list<int> ids, bool bVisible) {
        for (int nId : ids) {
            QWidget* pWidget = ui::qt::FindControl(pWindow, nId);
            if (!pWidget || pWidget->isVisible() != bVisible) {
                return false;
            }
        }
        return true;
    }

    static std::string Text(QWidget* pWindow, int nId) { return qttest::ControlText(pWindow, nId); }

    testsupport::CTempDir m_dir;
    testsupport::CTempDir m_served;
    std::vector<CFileSyncServerUser> m_users;
    std::string m_strWelcome = "Sync server ready";
    CFtpServer m_server;
    ui::CQtHost m_host;
    int m_nPort = 0;
};

// With no start flag, each case opens the settings layout and checks which fields are enabled and
// where the focus lands. Cancel then closes the dialog, so no run starts.
TEST_F(ClientDialogQtTest, ShowsTheValuesAndLetsOnlyTheUnusableOnesBeEdited) {
    struct CCase {
        const char* pszName;
        std::string strServer;
        std::vector<int> editable;
        int nFocus;  // 0: none of the fields
    };
    const std::vector<CCase> cases = {
        {"complete", Complete(), {}, 0},
        {"no password", Complete(""), {IDC_PASSWORD}, IDC_PASSWORD},
        {"no port or user", "Label=Office\nAddress=127.0.0.1\nPwd=pw\n", {IDC_PORT, IDC_USER},
         IDC_PORT},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        WriteScript(c.strServer);
        // All three flags are false: nothing starts until Connect, and the Cancel click below ends
        // the dialog first.
        CTandrelClientDlg dialog(false, false, false, ScriptPath());
        qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            EXPECT_EQ(pWindow->windowTitle(), "TandrelClient");
            // The settings layout offers no minimise button.
            EXPECT_FALSE(pWindow->windowFlags() & Qt::WindowMinimizeButtonHint);
            std::vector<int> editable;
            // The fields are scanned in a fixed order, from Label to Password, so the result
            // compares directly with each case's list. In "no port or user" the focus goes to the
            // port, the first unusable field.
            for (int nId : {IDC_LABEL, IDC_ADDRESS, IDC_PORT, IDC_USER, IDC_PASSWORD}) {
                if (ui::qt::FindControl(pWindow, nId)->isEnabled()) editable.push_back(nId);
            }
            EXPECT_EQ(editable, c.editable);
            if (c.nFocus != 0) {
                EXPECT_EQ(pWindow->focusWidget(), ui::qt::FindControl(pWindow, c.nFocus));
            }
            EXPECT_EQ(Text(pWindow, IDC_LABEL), "Office");
            EXPECT_EQ(Text(pWindow, IDC_ADDRESS), "127.0.0.1");
            auto* pPassword = Control<QLineEdit>(pWindow, IDC_PASSWORD);
            // This is skipped only in the "no password" case. Elsewhere the field holds "pw" but
            // echoes two mask characters, neither of them 'p'.
            if (c.editable != std::vector<int>{IDC_PASSWORD}) {
                EXPECT_EQ(pPassword->text(), "pw");
                EXPECT_EQ(pPassword->displayText().size(), 2);
                EXPECT_FALSE(pPassword->displayText().contains('p'));
            }
            EXPECT_TRUE(AllVisible(pWindow, kSettingsControls, true));
            EXPECT_TRUE(AllVisible(pWindow, {IDC_LOG_LIST}, false));
            EXPECT_EQ(Text(pWindow, IDC_CONNECT), "Connect");
            EXPECT_EQ(Text(pWindow, ui::kIdCancel), "Cancel");
            // Only the complete case is pictured, so the screenshot shows no enabled field.
            if (c.editable.empty()) {
                EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "client-settings"));
            }
            Control<QPushButton>(pWindow, ui::kIdCancel)->click();
        });
        EXPECT_FALSE(dialog.HasStarted());
    }
}

// The script lacks Pwd. Connect is refused, the password is typed where the focus sits, and the
// run fetches the file and fills the list newest first.
TEST_F(ClientDialogQtTest, AMissingValueIsRefusedThenTypedAndTheRunShowsItsLogNewestFirst) {
    WriteScript(Complete(""));
    CTandrelClientDlg dialog(false, false, false, ScriptPath());
    // Records each message box opened while it lives, so the refused Connect's box can be checked
    // after the click returns.
    qttest::CBoxAnswerer answerer;
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        auto* pConnect = Control<QPushButton>(pWindow, IDC_CONNECT);
        pConnect->click();
        ASSERT_EQ(answerer.m_answered.size(), 1u);
        EXPECT_EQ(answerer.m_answered[0].strText, "Invalid parameter");
        EXPECT_EQ(answerer.m_answered[0].nButtons, 1);
        EXPECT_FALSE(dialog.HasStarted());
        EXPECT_TRUE(AllVisible(pWindow, kSettingsControls, true));

        // The operator types the password where the focus is and presses
        // Enter.
        ASSERT_EQ(pWindow->focusWidget(), ui::qt::FindControl(pWindow, IDC_PASSWORD));
        // The focus is already on the password field, so the typed text and Enter reach it. Enter
        // then starts the run, as HasStarted shows just after.
        QTest::keyClicks(pWindow->focusWidget(), "pw");
        QTest::keyClick(pWindow->focusWidget(), Qt::Key_Return);
        EXPECT_TRUE(dialog.HasStarted());

        QWidget* pList = ui::qt::FindControl(pWindow, IDC_LOG_LIST);
        // The run may go on in the background; its last line ends it.
        ASSERT_TRUE(qttest::WaitUntil([&] {
            const std::vector<std::string> lines = qttest::ListLines(pList);
            // "Can't connect!!!" also ends the wait, so a failed connection shows up at the next
            // expectation instead of as a timeout.
            return !lines.empty() &&
                   (lines.front() == "Disconnected" || lines.front() == "Can't connect!!!");
        })) << "the run did not end";
        std::vector<std::string> lines = qttest::ListLines(pList);
        EXPECT_EQ(lines.front(), "Disconnected");
        // Newest first: the list is the log file upside down.
        std::string strReversed;
        // Walking the list from the bottom rebuilds the file's oldest-first order, with each line
        // ending in "\n".
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            strReversed += *it + "\n";
        }
        EXPECT_EQ(m_dir.ReadFile("run.log").value_or("<no log>"), strReversed);
        // The oldest line sits at the bottom of the list.
        EXPECT_EQ(lines.back(), "Trying to connect to 127.0.0.1:" + std::to_string(m_nPort) +
                                    "...");
        EXPECT_EQ(m_dir.ReadFile("In/" + kLongName), "monthly report\n");

        // The run layout: only the list and "End", centred.
        EXPECT_TRUE(AllVisible(pWindow, kSettingsControls, false));
        EXPECT_TRUE(AllVisible(pWindow, {ui::kIdCancel}, false));
        EXPECT_TRUE(AllVisible(pWindow, {IDC_LOG_LIST, IDC_CONNECT}, true));
        EXPECT_EQ(pConnect->text(), "End");
        // The button is centred: with a 400 px window and a 100 px button, x is (400 - 100) / 2 =
        // 150.
        EXPECT_EQ(pConnect->x(), (pWindow->width() - pConnect->width()) / 2);
        // There are 2 px margins at left, top and right, and 130 px are left below. In a 400 x 300
        // window the list is 396 x 168 at (2, 2), and its bottom is at 170.
        EXPECT_EQ(pList->geometry(), QRect(2, 2, pWindow->width() - 4, pWindow->height() - 132));
        // The long file name makes the lines wider than the list, so the horizontal scroll bar has
        // a range above zero.
        EXPECT_EQ(qttest::HorizontalRangeProblem(pList), "");
        EXPECT_GT(qobject_cast<QListWidget*>(pList)->horizontalScrollBar()->maximum(), 0);
        EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "client-run"));
        // In the run layout the same button reads "End", and pressing it ends the dialog with
        // kResultQuit.
        pConnect->click();
    });
    EXPECT_EQ(nResult, ui::kResultQuit);
    EXPECT_EQ(dialog.GetOutcome(), ERunOutcome::AllOk);
}

// The flags here are start and silent: the window is already minimised when the posted start
// reaches OnCommand, and the dialog closes by itself after the run.
TEST_F(ClientDialogQtTest, SilentRunsMinimisedAndEndsByItself) {
    WriteScript(Complete());
    // Notes how the window stands when the posted start arrives.
    class CWatchedDlg : public CTandrelClientDlg {
    public:
        using CTandrelClientDlg::CTandrelClientDlg;
        // Notes the active modal window's state only for IDC_CONNECT, then passes the command on,
        // so the run itself goes on as usual.
        void OnCommand(int nId) override {
            if (nId == IDC_CONNECT && qttest::ActiveModal()) {
                m_bMinimizedAtStart = qttest::ActiveModal()->isMinimized();
            }
            CTandrelClientDlg::OnCommand(nId);
        }
        bool m_bMinimizedAtStart = false;
    };
    CWatchedDlg dialog(true, true, false, ScriptPath());
    // The callback is null because nothing needs doing inside the window: the dialog ends by
    // itself.
    EXPECT_EQ(qttest::RunWith(m_host, dialog, nullptr), ui::kResultQuit);
    EXPECT_TRUE(dialog.m_bMinimizedAtStart);
    EXPECT_EQ(dialog.GetOutcome(), ERunOutcome::AllOk);
    const std::string strLog = m_dir.ReadFile("run.log").value_or("");
    // The leading "\n" makes the match a whole line, not the end of another.
    EXPECT_NE(strLog.find("\nDisconnected\n"), std::string::npos) << strLog;
}

TEST_F(ClientDialogQtTest, TheAboutBoxOpensFromTheContextMenuAndF1) {
    WriteScript(Complete());
    // Runs once through the window's context-menu action and once through F1. Each pass uses a
    // fresh dialog.
    for (bool bF1 : {false, true}) {
        SCOPED_TRACE(bF1 ? "F1" : "context menu");
        CTandrelClientDlg dialog(false, false, false, ScriptPath());
        std::vector<std::string> seen;
        qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            const QList<QAction*> actions = pWindow->actions();
            // The window's only action is the About entry.
            ASSERT_EQ(actions.size(), 1);
            EXPECT_EQ(actions[0]->text(), "&About TandrelClient...");
            // The About box runs modally, so trigger and keyClick return only once it closes. The
            // check is therefore queued to fire inside its event loop, where it reads the box and
            // clicks OK.
            QTimer::singleShot(0, pWindow, [&] {
                QWidget* pAbout = qttest::ActiveModal();
                ASSERT_NE(pAbout, nullptr);
                seen.push_back(pAbout->windowTitle().toStdString());
                seen.push_back(Text(pAbout, ui::IDC_ABOUT_MACHINEID));
                seen.push_back(Text(pAbout, ui::IDC_ABOUT_IPNUMBER));
                // The box is parented to the main window.
                EXPECT_EQ(pAbout->parentWidget(), pWindow);
                if (!bF1) {
                    EXPECT_TRUE(qttest::SaveScreenshot(pAbout, "client-about"));
                }
                Control<QPushButton>(pAbout, ui::kIdOk)->click();
            });
            if (bF1) {
                QTest::keyClick(pWindow, Qt::Key_F1);
            } else {
                actions[0]->trigger();
            }
            EXPECT_EQ(qttest::ActiveModal(), pWindow);
            // Escape closes the main dialog, which ends RunWith.
            QTest::keyClick(pWindow, Qt::Key_Escape);
        });
        // seen is filled only if the queued check found a box. An About box that never opened
        // leaves it empty and fails here.
        EXPECT_EQ(seen, (std::vector<std::string>{"TandrelClient", GetLocalMachineId(),
                                                  GetLocalIpNumber()}));
    }
}

// The window lives while a file moves: the log shows the lines so far, the
// window minimises and comes back, the About box opens; "End" then stops the
// run at once, nothing is lost, and the window shows how the run ended until
// "End" is pressed again.
TEST_F(ClientDialogQtTest, TheWindowStaysAliveDuringATransferAndEndStopsItSafely) {
    // The 24 MiB file (25165824 bytes) keeps the transfer going long enough for the window to be
    // used during it.
    ASSERT_TRUE(m_served.WriteFile("big.bin", std::string(24 * 1024 * 1024, 'x')));
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("In")));
    // An old local copy is written first so the test can show that the broken-off fetch leaves it
    // untouched.
    ASSERT_TRUE(m_dir.WriteFile("In/big.bin", "old local copy"));
    ASSERT_TRUE(m_dir.WriteFile(
        "TandrelClient.INI", "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\n" + Complete() +
                                 "Log=" + m_dir.Join("run.log") +
                                 "\n[GET]\nRemoteFiles=big.bin\nLocalDir=" + m_dir.Join("In") +
                                 "\nRemoteDir=\n"));
    CCrawlingClientDlg dialog(true, false, false, ScriptPath());
    std::chrono::steady_clock::duration stopping{};
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        // Waits until the dialog's m_bUnderWay flag says the transfer has begun. It is read with
        // load() because the run's thread sets it.
        ASSERT_TRUE(qttest::WaitUntil([&] { return dialog.m_bUnderWay.load(); }));
        QWidget* pList = ui::qt::FindControl(pWindow, IDC_LOG_LIST);
        ASSERT_TRUE(qttest::WaitUntil([&] {
            const std::vector<std::string> lines = qttest::ListLines(pList);
            return !lines.empty() && lines.front() == "Login OK";
        }));
        EXPECT_TRUE(dialog.IsRunBusy());

        // The window is minimised and restored while IsRunBusy still holds. Each state change is
        // awaited for up to 5000 ms.
        pWindow->showMinimized();
        EXPECT_TRUE(qttest::WaitUntil([&] { return pWindow->isMinimized(); }, 5000));
        pWindow->showNormal();
        EXPECT_TRUE(qttest::WaitUntil([&] { return !pWindow->isMinimized(); }, 5000));

        std::string strAbout;
        QTimer::singleShot(0, pWindow, [&] {
            // The check compares against pWindow so that, if no About box opened, it does not
            // click a button on the main window.
            if (QWidget* pAbout = qttest::ActiveModal(); pAbout && pAbout != pWindow) {
                strAbout = pAbout->windowTitle().toStdString();
                Control<QPushButton>(pAbout, ui::kIdOk)->click();
            }
        });
        QTest::keyClick(pWindow, Qt::Key_F1);
        EXPECT_EQ(strAbout, "TandrelClient");
        EXPECT_TRUE(dialog.IsRunBusy());

        auto* pEnd = Control<QPushButton>(pWindow, IDC_CONNECT);
        EXPECT_EQ(pEnd->text(), "End");
        // The time is measured from the press, so that how long the stop takes can be checked
        // after RunWith returns.
        const auto pressed = std::chrono::steady_clock::now();
        pEnd->click();
        // The press returns at once and the run stops; the window stays,
        // showing how the run ended, until End is pressed again.
        EXPECT_TRUE(qttest::WaitUntil([&] {
            const std::vector<std::string> lines = qttest::ListLines(pList);
            return !dialog.IsRunBusy() && !lines.empty() && lines.front() == "Disconnected";
        }, 10000));
        // Saved for the check below, which requires the stop to take under three seconds.
        stopping = std::chrono::steady_clock::now() - pressed;
        const std::vector<std::string> lines = qttest::ListLines(pList);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Run broken off"), lines.end());
        EXPECT_TRUE(pWindow->isVisible());
        EXPECT_EQ(pEnd->text(), "End");
        pEnd->click();
    });
    EXPECT_EQ(nResult, ui::kResultQuit);
    EXPECT_LT(stopping, std::chrono::seconds(3));
    // A broken-off file counts as failed, so the outcome is FilesFailed rather than AllOk.
    EXPECT_EQ(dialog.GetOutcome(), ERunOutcome::FilesFailed);
    const std::string strFiles = "GET /big.bin->" + m_dir.Join("In/big.bin");
    // The exact log order: login, the broken-off file, the break, the GET tally and the
    // disconnect.
    EXPECT_EQ(m_dir.ReadFile("run.log"),
              "Trying to connect to 127.0.0.1:" + std::to_string(m_nPort) +
                  "...\nConnected\n220 Sync server ready\nTrying to log as op...\nLogin OK\n"
                  "BROKEN OFF: " + strFiles + "\nRun broken off\nGET Files: 0 OK, 1 FAILED!!\n"
                  "Disconnecting from server...\nDisconnected\n");
    // The old copy is unchanged, and In holds only big.bin, so no partial file was left behind.
    EXPECT_EQ(m_dir.ReadFile("In/big.bin"), "old local copy");
    EXPECT_EQ(m_dir.List("In"), std::vector<std::string>{"big.bin"});
}

// A long transfer shows how far it got right under the log list: a bar and
// a line of text, which go when the run ends.
TEST_F(ClientDialogQtTest, ATransfersProgressShowsUnderTheLogList) {
    // Only the figures the test gives, so that what is checked and pictured
    // does not depend on how fast the run goes.
    class CShownProgressDlg : public CCrawlingClientDlg {
    public:
        using CCrawlingClientDlg::CCrawlingClientDlg;
        // Forwards only reports whose strWhat equals m_strShown and drops the rest. Until the test
        // sets m_strShown, only reports with an empty strWhat pass.
        void ShowProgress(const CTransferProgress& progress) override {
            if (progress.strWhat == m_strShown) {
                CCrawlingClientDlg::ShowProgress(progress);
            }
        }
        std::string m_strShown;
    };
    ASSERT_TRUE(m_served.WriteFile("big.bin", std::string(24 * 1024 * 1024, 'x')));
    ASSERT_TRUE(m_dir.WriteFile(
        "TandrelClient.INI", "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\n" + Complete() +
                                 "Log=" + m_dir.Join("run.log") +
                                 "\n[GET]\nRemoteFiles=big.bin\nLocalDir=" + m_dir.Join("In") +
                                 "\nRemoteDir=\n"));
    CShownProgressDlg dialog(true, false, false, ScriptPath());
    dialog.m_strShown = "GET /big.bin->" + m_dir.Join("In/big.bin");
    // Reports 10 MiB of 24 MiB after 4.0 s. That gives 10 / 4 = 2.5 MiB/s and 14 / 2.5 = 5.6 s,
    // shown as "6 s left". The bar is at 10 / 24 of 1000 = 416.7, shown as 416.
    const CTransferProgress progress{dialog.m_strShown, 10 * 1024 * 1024, 24 * 1024 * 1024, 4.0};
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        ASSERT_TRUE(qttest::WaitUntil([&] { return dialog.m_bUnderWay.load(); }));
        QWidget* pList = ui::qt::FindControl(pWindow, IDC_LOG_LIST);
        ASSERT_TRUE(qttest::WaitUntil([&] {
            const std::vector<std::string> lines = qttest::ListLines(pList);
            return !lines.empty() && lines.front() == "Login OK";
        }));
        auto* pBar = Control<QProgressBar>(pWindow, IDC_PROGRESS);
        auto* pText = Control<QLabel>(pWindow, IDC_PROGRESS_TEXT);
        ASSERT_TRUE(pBar && pText);
        EXPECT_FALSE(pBar->isVisible());
        EXPECT_FALSE(pText->isVisible());

        // From another thread, as the run reports it.
        std::thread([&] { dialog.ShowProgress(progress); }).join();
        ASSERT_TRUE(qttest::WaitUntil([&] { return pBar->isVisible(); }, 10000));
        EXPECT_TRUE(pText->isVisible());
        EXPECT_EQ(pBar->maximum(), ui::kProgressMax);
        EXPECT_EQ(pBar->value(), 416);
        // The site's text is the full line, while the label shows it elided in the middle to fit.
        EXPECT_EQ(dialog.GetSite()->GetText(IDC_PROGRESS_TEXT),
                  dialog.m_strShown + ": 10.0 MiB of 24.0 MiB, 2.5 MiB/s, 6 s left");
        // Where it is too long for the line, the middle of the names goes
        // and the figures stay whole, with the end of the file's name.
        EXPECT_TRUE(pText->text().startsWith("GET /big")) << pText->text().toStdString();
        // U+2026 is the ellipsis character that replaces the dropped middle of the names.
        EXPECT_TRUE(pText->text().contains(QChar(0x2026))) << pText->text().toStdString();
        EXPECT_TRUE(pText->text().endsWith("/In/big.bin: 10.0 MiB of 24.0 MiB, 2.5 MiB/s, 6 s left"))
            << pText->text().toStdString();

        // Under the list, as wide as it, and above the button.
        const QRect list = pList->geometry();
        // The bar sits 6 px under the list and the text 4 px under the bar, both as wide as the
        // list and both above the End button.
        EXPECT_EQ(pBar->x(), list.x());
        EXPECT_EQ(pBar->width(), list.width());
        EXPECT_EQ(pBar->y(), list.y() + list.height() + 6);
        EXPECT_EQ(pText->x(), list.x());
        EXPECT_EQ(pText->width(), list.width());
        EXPECT_EQ(pText->y(), pBar->y() + pBar->height() + 4);
        auto* pEnd = Control<QPushButton>(pWindow, IDC_CONNECT);
        EXPECT_LT(pText->y() + pText->height(), pEnd->y());
        // The progress figures go only to the bar and its label, never to a line of the log list.
        for (const std::string& strLine : qttest::ListLines(pList)) {
            EXPECT_EQ(strLine.find("MiB"), std::string::npos) << strLine;
        }
        EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "client-progress"));

        pEnd->click();
        // End stops the run first. Then the bar is hidden, and the test waits for that separately.
        EXPECT_TRUE(qttest::WaitUntil([&] { return !dialog.IsRunBusy(); }, 10000));
        EXPECT_TRUE(qttest::WaitUntil([&] { return pBar->isHidden(); }, 10000));
        EXPECT_TRUE(pText->isHidden());
        // The second press closes the window.
        pEnd->click();
    });
    EXPECT_EQ(nResult, ui::kResultQuit);
    // The log file also holds no progress figures.
    EXPECT_EQ(m_dir.ReadFile("run.log").value_or("").find("MiB"), std::string::npos);
}

TEST_F(ClientDialogQtTest, TheComparingShowsThenAFailedLineIsMarkedWithItsCauseInAGrownWindow) {
    // Holds the run in its comparing until the test has looked, and keeps
    // the failure causes it would write on standard error.
    class CHeldDlg : public CTandrelClientDlg {
    public:
        using CTandrelClientDlg::CTandrelClientDlg;
        // Shows the comparing, then holds the run's thread for up to 1000 × 10 ms = 10 s, or until
        // m_bRelease is set.
        void ShowComparing(size_t nFirst, size_t nTotal, const std::string& strName) override {
            CTandrelClientDlg::ShowComparing(nFirst, nTotal, strName);
            for (int i = 0; i < 1000 && !m_bRelease; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // It is atomic because the test's thread sets it while the run's thread polls it.
        std::atomic<bool> m_bRelease{false};
        std::vector<std::string> m_causes;  // read once the run has ended

    protected:
        // Keeps each cause instead of writing it to standard error.
        void WriteFailureCause(const std::string& strLine) override { m_causes.push_back(strLine); }
    };
    // The local copy differs and is compared; the server has no
    // "missing.bin", whose fetch fails.
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("In")));
    // The local copy differs from the server's, so this file goes through the comparing.
    ASSERT_TRUE(m_dir.WriteFile("In/" + kLongName, "last month's report\n"));
    // The two remote files are separated by ";". missing.bin is not on the server, so its fetch
    // fails.
    ASSERT_TRUE(m_dir.WriteFile(
        "TandrelClient.INI", "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\n" + Complete() +
                                 "Log=" + m_dir.Join("run.log") +
                                 "\n[GET]\nRemoteFiles=missing.bin;" + kLongName +
                                 "\nLocalDir=" + m_dir.Join("In") + "\nRemoteDir=\n"));
    CHeldDlg dialog(true, false, false, ScriptPath());
    const std::string strFailed = "FAILED!!: GET /missing.bin->" + m_dir.Join("In/missing.bin");
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        auto* pBar = Control<QProgressBar>(pWindow, IDC_PROGRESS);
        auto* pText = Control<QLabel>(pWindow, IDC_PROGRESS_TEXT);
        auto* pCause = Control<QLabel>(pWindow, IDC_CAUSE_TEXT);
        auto* pList = qobject_cast<QListWidget*>(ui::qt::FindControl(pWindow, IDC_LOG_LIST));
        ASSERT_TRUE(pBar && pText && pCause && pList);
        ASSERT_TRUE(qttest::WaitUntil([&] { return pBar->isVisible(); }, 10000));
        EXPECT_EQ(dialog.GetSite()->GetText(IDC_PROGRESS_TEXT), "Comparing 2 of 2: " + kLongName);
        // The bar counts the files already compared: for "2 of 2" that is (2 - 1) / 2 of 1000 =
        // 500.
        EXPECT_EQ(pBar->value(), 500);
        EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "client-comparing"));
        // Lets the held comparing go on, so the run can reach its end.
        dialog.m_bRelease = true;
        ASSERT_TRUE(qttest::WaitUntil([&] { return !dialog.IsRunBusy(); }, 10000));
        ASSERT_TRUE(qttest::WaitUntil([&] { return pBar->isHidden(); }, 10000));

        // The operator makes the window larger: the list grows with it,
        // the button stays centred under it.
        const QSize first = pWindow->size();
        // Grows the window by 300 × 160 px. The list is then awaited until it has taken the new
        // width, since the relayout follows the resize.
        pWindow->resize(first.width() + 300, first.height() + 160);
        ASSERT_TRUE(qttest::WaitUntil([&] { return pList->width() == pWindow->width() - 4; }));
        EXPECT_EQ(pList->geometry(), QRect(2, 2, pWindow->width() - 4, pWindow->height() - 132));
        auto* pEnd = Control<QPushButton>(pWindow, IDC_CONNECT);
        EXPECT_EQ(pEnd->x(), (pWindow->width() - pEnd->width()) / 2);
        // Never smaller than the template.
        EXPECT_EQ(pWindow->minimumSize(), first);

        // The failed line stands out, and its cause shows under the list.
        ASSERT_EQ(dialog.m_causes.size(), 1u);
        const std::string strCause = "Cause: " + dialog.m_causes[0];
        // rfind with a start position of 0 tests only whether the cause begins with this text.
        EXPECT_EQ(strCause.rfind("Cause: GET /missing.bin->", 0), 0u) << strCause;
        const std::vector<std::string> lines = qttest::ListLines(pList);
        // If the failed line is missing, the index equals the list's size, and the ASSERT_LT below
        // stops the test.
        const int nFailed =
            static_cast<int>(std::find(lines.begin(), lines.end(), strFailed) - lines.begin());
        ASSERT_LT(nFailed, static_cast<int>(lines.size()));
        for (int i = 0; i < pList->count(); ++i) {
            // Exactly one line, the failed one, must be drawn in this foreground colour.
            const bool bMarked = pList->item(i)->foreground().color() == QColor(0x9b, 0x1c, 0x1c);
            EXPECT_EQ(bMarked, i == nFailed) << lines[static_cast<size_t>(i)];
        }
        EXPECT_TRUE(pCause->isVisible());
        EXPECT_EQ(dialog.GetSite()->GetText(IDC_CAUSE_TEXT), strCause);
        // The cause shows below the progress text and ends above the End button.
        EXPECT_GT(pCause->y(), pText->y());
        EXPECT_LT(pCause->y() + pCause->height(), pEnd->y());
        // Another line selected: no cause; the failed one again: its own.
        pList->setCurrentRow(0);
        EXPECT_TRUE(pCause->isHidden());
        pList->setCurrentRow(nFailed);
        EXPECT_TRUE(pCause->isVisible());
        EXPECT_EQ(dialog.GetSite()->GetText(IDC_CAUSE_TEXT), strCause);
        EXPECT_TRUE(qttest::SaveScreenshot(pWindow, "client-failed"));
        pEnd->click();
    });
    EXPECT_EQ(nResult, ui::kResultQuit);
    EXPECT_EQ(dialog.GetOutcome(), ERunOutcome::FilesFailed);
}

// The End text replaces the button's template text, because the button reads "End" in the run
// layout. An empty result means every text fits its control.
TEST_F(ClientDialogQtTest, EveryTextFitsItsControl) {
    EXPECT_EQ(qttest::TextsThatDoNotFit(GetClientDialogTemplate(), {{IDC_CONNECT, "End"}}),
              std::vector<std::string>{});
    // Built with empty second and third arguments, only so that its template can be measured.
    ui::CAboutDlg about("TandrelClient", "", "");
    EXPECT_EQ(qttest::TextsThatDoNotFit(about.GetTemplate()), std::vector<std::string>{});
}

}  // namespace
