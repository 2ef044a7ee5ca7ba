/*
 * Runs small scripted dialogs in the Qt host and checks the widgets the host builds from a
 * template and the way events travel back to the dialog. Each test passes qttest::RunWith the
 * fixture's host, a CScriptedDialog and either a callback or nullptr. The callback gets the open
 * QDialog and usually ends the dialog itself. With nullptr, the dialog has to end on its own.
 * RunWith's return value is the dialog's result, and the dialog's recorded commands, system
 * commands and lifecycle flags are checked afterwards.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tests/ui/qt_test_support.h"
#include "tests/ui/scripted_dialog.h"
#include "ui/qt/qt_host.h"
#include "ui/qt/qt_widgets.h"

// The Qt host with small dialogs of its own: what each control kind and
// style becomes, how keys, buttons, the close box and the context menu reach
// the dialog, and how posted work from other threads arrives.

namespace {

using ui::EControlKind;
using namespace hosttest;

// One host for each test; when a test runs several dialogs they share it, and the stop test relies
// on a request staying in force for a dialog opened later.
class QtHostTest : public ::testing::Test {
protected:
    ui::CQtHost m_host;
};

// Works out a control's expected place on its own, without the host's widgets: base units from the
// window's font, then the template's dialog-unit rectangle converted to pixels. Find is
// dereferenced, so nId must be in the template.
QRect Pixels(const ui::CDialogTemplate& t, int nId, QWidget* pWindow) {
    int nBaseX = 0, nBaseY = 0;
    ui::qt::MeasureBaseUnits(pWindow->font(), nBaseX, nBaseY);
    const ui::CControlTemplate& c = *t.Find(nId);
    const ui::CRect r = ui::DialogUnitsToPixels(c.x, c.y, c.cx, c.cy, nBaseX, nBaseY);
    return QRect(r.left, r.top, r.Width(), r.Height());
}

TEST_F(QtHostTest, TheWindowIsTheTemplateInTheDialogFontsUnits) {
    CScriptedDialog dialog;
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        const QFontInfo font(pWindow->font());
        // The figures in this test hold only where the dialog font resolves to DejaVu Sans at 8
        // points at 96 dpi, which the test environment has to provide.
        EXPECT_EQ(font.family(), "DejaVu Sans");
        EXPECT_EQ(pWindow->font().pointSize(), 8);
        int nBaseX = 0, nBaseY = 0;
        ui::qt::MeasureBaseUnits(pWindow->font(), nBaseX, nBaseY);
        // DejaVu Sans 8 pt at 96 dpi.
        EXPECT_EQ(nBaseX, 7);
        EXPECT_EQ(nBaseY, 13);
        // For 200 by 150 dialog units: (1400 + 2) / 4 = 350 pixels wide and (1950 + 4) / 8 = 244
        // high.
        EXPECT_EQ(pWindow->size(), QSize((200 * 7 + 2) / 4, (150 * 13 + 4) / 8));
        // A minimum size equal to the maximum means the window cannot be resized.
        EXPECT_EQ(pWindow->minimumSize(), pWindow->maximumSize());
        EXPECT_EQ(pWindow->windowTitle(), "Small dialog");
        EXPECT_FALSE(pWindow->windowIcon().isNull());
        EXPECT_FALSE(pWindow->windowFlags() & Qt::WindowMinimizeButtonHint);
        for (const ui::CControlTemplate& control : Template().controls) {
            SCOPED_TRACE(control.nId);
            QWidget* pWidget = ui::qt::FindControl(pWindow, control.nId);
            ASSERT_NE(pWidget, nullptr);
            // The widget must sit where Pixels puts it, and GetItemRect must report the same place
            // as left, top, right and bottom edges.
            EXPECT_EQ(pWidget->geometry(), Pixels(Template(), control.nId, pWindow));
            EXPECT_EQ(dialog.GetItemRect(control.nId),
                      (ui::CRect{pWidget->x(), pWidget->y(), pWidget->x() + pWidget->width(),
                                 pWidget->y() + pWidget->height()}));
        }
        EXPECT_EQ(dialog.GetClientRect(), (ui::CRect{0, 0, pWindow->width(), pWindow->height()}));
        // The group box lies beneath the edits placed on it, so clicks
        // reach them.
        QWidget* pEdit = ui::qt::FindControl(pWindow, kIdName);
        // childAt at the edit's centre must find the edit, not the group box drawn around it,
        // which proves the box lies lower in the stacking order.
        EXPECT_EQ(pWindow->childAt(pEdit->geometry().center()), pEdit);
        dialog.EndDialog(7);
    });
}

TEST_F(QtHostTest, AMinimiseBoxOnlyWhereTheTemplateHasOne) {
    // Each round runs a copy of the template that differs only in bMinimizeBox.
    for (bool bMinimizeBox : {false, true}) {
        SCOPED_TRACE(bMinimizeBox);
        ui::CDialogTemplate t = Template();
        t.bMinimizeBox = bMinimizeBox;
        CScriptedDialog dialog(t);
        qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            EXPECT_EQ((pWindow->windowFlags() & Qt::WindowMinimizeButtonHint) != 0, bMinimizeBox);
            dialog.EndDialog(1);
        });
    }
}

TEST_F(QtHostTest, ControlsTakeTheirKindAndStyles) {
    CScriptedDialog dialog;
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        ASSERT_NE(qttest::Control<QGroupBox>(pWindow, kIdGroup), nullptr);
        ASSERT_NE(qttest::Control<QLabel>(pWindow, kIdLabel), nullptr);
        auto* pSecret = qttest::Control<QLineEdit>(pWindow, kIdSecret);
        auto* pShown = qttest::Control<QLineEdit>(pWindow, kIdShown);
        auto* pLocked = qttest::Control<QLineEdit>(pWindow, kIdLocked);
        auto* pName = qttest::Control<QLineEdit>(pWindow, kIdName);
        auto* pGo = qttest::Control<QPushButton>(pWindow, kIdGo);
        auto* pCancel = qttest::Control<QPushButton>(pWindow, ui::kIdCancel);
        auto* pList = qttest::Control<QListWidget>(pWindow, kIdList);
        auto* pPlainList = qttest::Control<QListWidget>(pWindow, kIdPlainList);
        // Stops the test before any check below uses a control that came out as another widget
        // type.
        ASSERT_TRUE(pSecret && pShown && pLocked && pName && pGo && pCancel && pList && pPlainList);

        dialog.SetItemText(kIdSecret, "hunter2");
        EXPECT_EQ(pSecret->echoMode(), QLineEdit::Password);
        EXPECT_EQ(pSecret->text(), "hunter2");
        // The password edit keeps the real text but shows it masked: still seven characters, and
        // none of them the 'h' it starts with.
        EXPECT_EQ(pSecret->displayText().size(), 7);
        EXPECT_FALSE(pSecret->displayText().contains('h'));
        EXPECT_EQ(pName->echoMode(), QLineEdit::Normal);

        // Read-only and disabled are separate styles: the shown edit can be focused and selected,
        // while the locked one is greyed out, and IsItemEnabled reports the same.
        EXPECT_TRUE(pShown->isReadOnly());
        EXPECT_TRUE(pShown->isEnabled());
        EXPECT_FALSE(pName->isReadOnly());
        EXPECT_FALSE(pLocked->isEnabled());
        EXPECT_FALSE(dialog.IsItemEnabled(kIdLocked));
        EXPECT_TRUE(dialog.IsItemEnabled(kIdName));
        EXPECT_FALSE(ui::qt::FindControl(pWindow, kIdHiddenLabel)->isVisible());
        EXPECT_TRUE(ui::qt::FindControl(pWindow, kIdLabel)->isVisible());

        EXPECT_TRUE(pGo->isDefault());
        EXPECT_FALSE(pCancel->isDefault());

        // The styled list takes no selection and scrolls both ways as needed; the plain list is
        // selectable and never shows scroll bars.
        EXPECT_EQ(pList->selectionMode(), QAbstractItemView::NoSelection);
        EXPECT_EQ(pList->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        EXPECT_EQ(pList->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        EXPECT_NE(pPlainList->selectionMode(), QAbstractItemView::NoSelection);
        EXPECT_EQ(pPlainList->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(pPlainList->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        dialog.EndDialog(1);
    });
}

TEST_F(QtHostTest, AProgressBarRunsFromNothingToAllOrSaysItIsBusy) {
    CScriptedDialog dialog;
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        auto* pBar = qttest::Control<QProgressBar>(pWindow, kIdProgress);
        ASSERT_NE(pBar, nullptr);
        EXPECT_FALSE(pBar->isTextVisible());
        EXPECT_EQ(pBar->minimum(), 0);
        EXPECT_EQ(pBar->maximum(), ui::kProgressMax);
        EXPECT_EQ(pBar->value(), 0);
        EXPECT_EQ(dialog.GetItemProgress(kIdProgress), 0);
        struct CCase {
            int nSet;
            int nRead;
        };
        // Each pair is the value set and the value read back: 5000 reads as kProgressMax, and -7
        // reads as kProgressUnknown. The final 0 and 640 show that a bar can leave the busy state
        // again.
        for (const CCase& c : std::vector<CCase>{{250, 250}, {ui::kProgressMax, ui::kProgressMax},
                                                 {5000, ui::kProgressMax},
                                                 {ui::kProgressUnknown, ui::kProgressUnknown},
                                                 {-7, ui::kProgressUnknown}, {0, 0}, {640, 640}}) {
            SCOPED_TRACE(c.nSet);
            dialog.SetItemProgress(kIdProgress, c.nSet);
            EXPECT_EQ(dialog.GetItemProgress(kIdProgress), c.nRead);
            // While the progress is unknown, a maximum of 0 makes Qt draw the busy bar instead of
            // a fill.
            if (c.nRead == ui::kProgressUnknown) {
                // Qt's busy bar.
                EXPECT_EQ(pBar->maximum(), 0);
            } else {
                EXPECT_EQ(pBar->maximum(), ui::kProgressMax);
                EXPECT_EQ(pBar->value(), c.nRead);
            }
        }
        // Its words are kept for the terminal and assistive tools, not drawn.
        dialog.SetItemText(kIdProgress, "GET a->b: 1 B of 2 B");
        EXPECT_EQ(dialog.GetItemText(kIdProgress), "GET a->b: 1 B of 2 B");
        EXPECT_FALSE(pBar->isTextVisible());
        // Other controls have no position.
        dialog.SetItemProgress(kIdList, 500);
        // A progress value given to a list is ignored, and reading it gives 0.
        EXPECT_EQ(dialog.GetItemProgress(kIdList), 0);
        dialog.EndDialog(1);
    });
}

TEST_F(QtHostTest, AnEllipsisLabelCutsTheMiddleOfWhatDoesNotFitButKeepsItsFigures) {
    CScriptedDialog dialog;
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        auto* pLabel = qttest::Control<QLabel>(pWindow, kIdEllipsis);
        ASSERT_NE(pLabel, nullptr);
        EXPECT_FALSE(pLabel->wordWrap());
        // Plain text format means "<b>" in a value is shown as written and never read as markup.
        EXPECT_EQ(pLabel->textFormat(), Qt::PlainText);
        const std::string strShort = "a <b>";
        dialog.SetItemText(kIdEllipsis, strShort);
        EXPECT_EQ(pLabel->text(), QString::fromStdString(strShort));

        const std::string strLong = "<" + std::string(100, 'x') + ">";
        dialog.SetItemText(kIdEllipsis, strLong);
        // The dialog gets back the full text it set, while the label shows only the cut version.
        EXPECT_EQ(dialog.GetItemText(kIdEllipsis), strLong);
        const QString strShown = pLabel->text();
        EXPECT_TRUE(strShown.startsWith("<x")) << strShown.toStdString();
        EXPECT_TRUE(strShown.endsWith("x>")) << strShown.toStdString();
        // The middle is cut and replaced by one ellipsis character (U+2026), so the start and end
        // stay visible and the shown text fits the label's width.
        EXPECT_TRUE(strShown.contains(QChar(0x2026))) << strShown.toStdString();
        EXPECT_LE(pLabel->fontMetrics().horizontalAdvance(strShown), pLabel->width());

        // Wider, it shows more of the same text.
        dialog.MoveItem(kIdEllipsis, {0, 0, pWindow->width(), 20});
        // The cut is redone from the text the dialog set, so a wider label shows more of it.
        EXPECT_GT(pLabel->text().size(), strShown.size());
        EXPECT_EQ(dialog.GetItemText(kIdEllipsis), strLong);

        // A progress line keeps its figures whole: the file is cut.
        const QString strFigures = ": 776.8 MiB of 1.0 GiB, 4.2 MiB/s, 9 s left";
        dialog.SetItemText(kIdEllipsis, "GET /" + std::string(200, 'n') + ".dat" + strFigures.toStdString());
        const QString strProgress = pLabel->text();
        EXPECT_TRUE(strProgress.startsWith("GET ")) << strProgress.toStdString();
        // The whole figures part must survive after "n.dat", so the cut falls inside the long file
        // name.
        EXPECT_TRUE(strProgress.endsWith("n.dat" + strFigures)) << strProgress.toStdString();
        EXPECT_TRUE(strProgress.contains(QChar(0x2026))) << strProgress.toStdString();
        EXPECT_LE(pLabel->fontMetrics().horizontalAdvance(strProgress), pLabel->width());
        dialog.EndDialog(1);
    });
}

TEST_F(QtHostTest, TextStateAndPlaceChangeAsTheDialogSays) {
    CScriptedDialog dialog;
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        struct CCase {
            int nId;
            std::function<QString()> shown;
        };
        // Each case reads the text back through the widget's own accessor, so the check covers
        // what is drawn and not just what the dialog stores.
        const std::vector<CCase> cases = {
            {kIdGroup, [&] { return qttest::Control<QGroupBox>(pWindow, kIdGroup)->title(); }},
            {kIdLabel, [&] { return qttest::Control<QLabel>(pWindow, kIdLabel)->text(); }},
            {kIdName, [&] { return qttest::Control<QLineEdit>(pWindow, kIdName)->text(); }},
            {kIdGo, [&] { return qttest::Control<QPushButton>(pWindow, kIdGo)->text(); }},
        };
        for (const CCase& c : cases) {
            SCOPED_TRACE(c.nId);
            // Markup in a value is shown as it is.
            const std::string strText = "<b>x</b> & ü";
            dialog.SetItemText(c.nId, strText);
            EXPECT_EQ(c.shown(), QString::fromStdString(strText));
            EXPECT_EQ(dialog.GetItemText(c.nId), strText);

            QWidget* pWidget = ui::qt::FindControl(pWindow, c.nId);
            dialog.EnableItem(c.nId, false);
            EXPECT_FALSE(pWidget->isEnabled());
            dialog.EnableItem(c.nId, true);
            EXPECT_TRUE(pWidget->isEnabled());
            dialog.ShowItem(c.nId, false);
            EXPECT_FALSE(pWidget->isVisible());
            dialog.ShowItem(c.nId, true);
            EXPECT_TRUE(pWidget->isVisible());
            dialog.MoveItem(c.nId, {3, 5, 60, 25});
            // MoveItem takes edges, so {3, 5, 60, 25} becomes a Qt rectangle at (3, 5) that is 57
            // wide and 20 high, while GetItemRect gives the edges back unchanged.
            EXPECT_EQ(pWidget->geometry(), QRect(3, 5, 57, 20));
            EXPECT_EQ(dialog.GetItemRect(c.nId), (ui::CRect{3, 5, 60, 25}));
        }
        EXPECT_EQ(qttest::Control<QLabel>(pWindow, kIdLabel)->textFormat(), Qt::PlainText);
        // Ids the template does not have change nothing and read as empty.
        dialog.SetItemText(999, "x");
        EXPECT_EQ(dialog.GetItemText(999), "");
        dialog.EndDialog(1);
    });
}

TEST_F(QtHostTest, EnterPressesTheDefaultButtonOrTheFocusedOne) {
    struct CCase {
        const char* pszName;
        int nFocus;        // the control Enter is typed into
        bool bGoEnabled;   // the default button
        std::vector<int> pressed;
    };
    const std::vector<CCase> cases = {
        {"in an edit", kIdName, true, {kIdGo}},
        {"default disabled", kIdName, false, {}},
        {"on the focused other button", ui::kIdCancel, true, {ui::kIdCancel}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedDialog dialog;
        // Cancel is refused and commands do nothing, so pressing a button never ends the dialog;
        // m_commands shows what Enter pressed, and the test ends the dialog itself.
        dialog.m_bRefuseCancel = true;
        dialog.m_onCommand = [](int) {};
        qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            dialog.EnableItem(kIdGo, c.bGoEnabled);
            dialog.SetFocusItem(c.nFocus);
            QTest::keyClick(ui::qt::FindControl(pWindow, c.nFocus), Qt::Key_Return);
            EXPECT_EQ(dialog.m_commands, c.pressed);
            dialog.EndDialog(1);
        });
    }
}

TEST_F(QtHostTest, ButtonsCallOnCommandWithTheirId) {
    CScriptedDialog dialog;
    // Only Cancel ends the dialog, so the Go click is recorded and the dialog stays open for the
    // second click.
    dialog.m_onCommand = [&](int nId) {
        if (nId == ui::kIdCancel) dialog.EndDialog(ui::kIdCancel);
    };
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        qttest::Control<QPushButton>(pWindow, kIdGo)->click();
        qttest::Control<QPushButton>(pWindow, ui::kIdCancel)->click();
    });
    EXPECT_EQ(dialog.m_commands, (std::vector<int>{kIdGo, ui::kIdCancel}));
    EXPECT_EQ(nResult, ui::kIdCancel);
}

TEST_F(QtHostTest, TheFocusGoesWhereTheDialogPutsIt) {
    CScriptedDialog dialog;
    // Set before the window shows, as dialogs do while they open.
    dialog.m_onInit = [&] { dialog.SetFocusItem(kIdSecret); };
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        auto* pSecret = qttest::Control<QLineEdit>(pWindow, kIdSecret);
        EXPECT_EQ(dialog.GetSite()->GetFocus(), kIdSecret);
        EXPECT_EQ(pWindow->focusWidget(), pSecret);
        QTest::keyClicks(pWindow->focusWidget(), "abc");
        EXPECT_EQ(dialog.GetItemText(kIdSecret), "abc");

        dialog.SetFocusItem(kIdName);
        EXPECT_EQ(dialog.GetSite()->GetFocus(), kIdName);
        // A control that cannot take the focus leaves it where it is.
        dialog.SetFocusItem(kIdLocked);
        EXPECT_EQ(dialog.GetSite()->GetFocus(), kIdName);
        dialog.EndDialog(1);
    });
}

TEST_F(QtHostTest, ListLinesGoWhereTheyAreInsertedAndScrollToTheLongest) {
    CScriptedDialog dialog;
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        auto* pList = qttest::Control<QListWidget>(pWindow, kIdList);
        auto lines = [&] {
            std::vector<std::string> result;
            for (int i = 0; i < pList->count(); ++i) {
                result.push_back(pList->item(i)->text().toStdString());
            }
            return result;
        };
        // The list goes: [first]; [second, first]; [second, first, at the end]; then between lands
        // at index 1, and 99 appends beyond.
        dialog.ListInsert(kIdList, 0, "first");
        dialog.ListInsert(kIdList, 0, "second");
        dialog.ListInsert(kIdList, 2, "at the end");
        dialog.ListInsert(kIdList, 1, "between");
        // An index past the end appends instead of losing the line.
        dialog.ListInsert(kIdList, 99, "beyond");
        EXPECT_EQ(lines(), (std::vector<std::string>{"second", "between", "first", "at the end",
                                                      "beyond"}));
        EXPECT_EQ(dialog.GetSite()->ListCount(kIdList), 5);
        // A control that is not a list counts 0 lines.
        EXPECT_EQ(dialog.GetSite()->ListCount(kIdName), 0);

        // Short lines need no horizontal scrolling.
        EXPECT_EQ(pList->horizontalScrollBar()->maximum(), 0);
        const QString strLong = "GET /a/rather/long/path/of/folders/and/a/file.txt->" +
                                QString(40, 'x') + "END";
        dialog.ListInsert(kIdList, 3, strLong.toStdString());
        // The long line went in at index 3, and the insert at 0 moves it to 4, which is why
        // item(4) is the one checked.
        dialog.ListInsert(kIdList, 0, "short again");
        const int nTextWidth = pList->fontMetrics().horizontalAdvance(strLong);
        QScrollBar* pBar = pList->horizontalScrollBar();
        // The scroll range plus the visible width must cover the longest line, with at most 20
        // pixels of margin.
        EXPECT_GE(pBar->maximum() + pList->viewport()->width(), nTextWidth);
        EXPECT_LE(pBar->maximum() + pList->viewport()->width(), nTextWidth + 20);
        // Scrolled to the end, the longest line's end is in view.
        pBar->setValue(pBar->maximum());
        const QRect item = pList->visualItemRect(pList->item(4));
        EXPECT_EQ(pList->item(4)->text(), strLong);
        EXPECT_LE(item.left() + nTextWidth, pList->viewport()->width());
        dialog.EndDialog(1);
    });
}

TEST_F(QtHostTest, AMessageBoxHasOneOkButtonAndShowsTheTextAsItIs) {
    CScriptedDialog dialog;
    bool bReturned = false;
    dialog.m_onCommand = [&](int nId) {
        if (nId == kIdGo) {
            dialog.ShowMessageBox("Invalid parameter <b>here</b>");
            bReturned = true;
            dialog.EndDialog(3);
        }
    };
    // The answerer records each message box and answers it, so ShowMessageBox returns, and the
    // test can check the box's text, format, button count, parent and title.
    qttest::CBoxAnswerer answerer;
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        qttest::Control<QPushButton>(pWindow, kIdGo)->click();
    });
    EXPECT_TRUE(bReturned);
    EXPECT_EQ(nResult, 3);
    ASSERT_EQ(answerer.m_answered.size(), 1u);
    EXPECT_EQ(answerer.m_answered[0].strText, "Invalid parameter <b>here</b>");
    EXPECT_EQ(answerer.m_answered[0].eFormat, Qt::PlainText);
    EXPECT_EQ(answerer.m_answered[0].nButtons, 1);
    EXPECT_TRUE(answerer.m_answered[0].bHasParent);
    EXPECT_EQ(answerer.m_answered[0].strTitle, "Small dialog");

    // One that belongs to no dialog.
    m_host.ShowMessageBox("Windows sockets initialization failed.");
    ASSERT_EQ(answerer.m_answered.size(), 2u);
    EXPECT_EQ(answerer.m_answered[1].strText, "Windows sockets initialization failed.");
    EXPECT_FALSE(answerer.m_answered[1].bHasParent);
    EXPECT_EQ(answerer.m_answered[1].nButtons, 1);
}

TEST_F(QtHostTest, WorkPostedFromAnotherThreadArrivesInOrderAndQuitEnds) {
    CScriptedDialog dialog;
    std::thread worker;
    dialog.m_onCommand = [](int) {};
    // The worker starts while the dialog opens and posts its 100 commands and then the quit from
    // its own thread; it is joined in onDestroy, so it has finished before the dialog is gone.
    dialog.m_onInit = [&] {
        worker = std::thread([&] {
            for (int i = 100; i < 200; ++i) {
                dialog.GetSite()->PostCommand(i);
            }
            dialog.PostQuit();
        });
    };
    dialog.m_onDestroy = [&] { worker.join(); };
    const int nResult = qttest::RunWith(m_host, dialog, nullptr);
    EXPECT_EQ(nResult, ui::kResultQuit);
    std::vector<int> expected;
    for (int i = 100; i < 200; ++i) {
        expected.push_back(i);
    }
    // All 100 commands arrive in the order they were posted, and the quit, posted last, ends the
    // run.
    EXPECT_EQ(dialog.m_commands, expected);
}

TEST_F(QtHostTest, PostedWorkWaitsUntilTheHandlerHasReturned) {
    CScriptedDialog dialog;
    std::vector<std::string> events;
    dialog.m_onCommand = [&](int nId) {
        events.push_back("command " + std::to_string(nId));
        if (nId == kIdGo) {
            // The command is posted before the message box opens, so the box's own event loop
            // could deliver it inside this handler; the expected order shows that it waits until
            // the handler returns.
            dialog.PostCommand(50);
            // A message box runs a loop of its own; the posted command must
            // not run inside this handler.
            dialog.ShowMessageBox("wait");
            events.push_back("handler returns");
        } else if (nId == 50) {
            dialog.EndDialog(1);
        }
    };
    qttest::CBoxAnswerer answerer;
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        qttest::Control<QPushButton>(pWindow, kIdGo)->click();
    });
    // The first entry is the Go click's command, whose id is printed as 18.
    EXPECT_EQ(events,
              (std::vector<std::string>{"command 18", "handler returns", "command 50"}));
}

TEST_F(QtHostTest, WorkPostedWhileTheDialogEndsNeverReachesIt) {
    CScriptedDialog dialog;
    std::atomic<bool> bStop{false};
    std::thread worker;
    dialog.m_onInit = [&] {
        worker = std::thread([&] {
            // Keeps posting until onDestroy sets bStop, so commands are still queued when the
            // dialog ends at the 50th.
            while (!bStop) {
                dialog.GetSite()->PostCommand(60);
                std::this_thread::yield();
            }
        });
    };
    int nSeen = 0;
    dialog.m_onCommand = [&](int nId) {
        if (nId == 60 && ++nSeen == 50) {
            dialog.EndDialog(9);
        }
    };
    dialog.m_onDestroy = [&] {
        bStop = true;
        worker.join();
    };
    const int nResult = qttest::RunWith(m_host, dialog, nullptr);
    // Runs the event loop for a while after the end, so any command still queued would be
    // delivered now; nSeen must stay 50 and the dialog must record no call after its destruction.
    qttest::ProcessEventsFor(100);
    EXPECT_EQ(nResult, 9);
    EXPECT_EQ(nSeen, 50);
    EXPECT_FALSE(dialog.m_bCalledAfterDestroy);
}

TEST_F(QtHostTest, EscapeAndTheCloseBoxAskTheDialogToCancel) {
    struct CCase {
        const char* pszName;
        std::function<void(QDialog*)> close;
    };
    const std::vector<CCase> cases = {
        {"Escape", [](QDialog* pWindow) { QTest::keyClick(pWindow, Qt::Key_Escape); }},
        {"close box", [](QDialog* pWindow) { pWindow->close(); }},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedDialog dialog;
        // While cancel is refused, the first Escape or close request reaches the dialog as
        // kIdCancel but leaves the window open; the second, after refusal is turned off, ends the
        // run with kIdCancel.
        dialog.m_bRefuseCancel = true;
        const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            c.close(pWindow);
            // The dialog refused: it is still there.
            EXPECT_EQ(dialog.m_commands, std::vector<int>{ui::kIdCancel});
            EXPECT_TRUE(pWindow->isVisible());
            dialog.m_bRefuseCancel = false;
            c.close(pWindow);
        });
        EXPECT_EQ(dialog.m_commands, (std::vector<int>{ui::kIdCancel, ui::kIdCancel}));
        EXPECT_EQ(nResult, ui::kIdCancel);
    }
}

TEST_F(QtHostTest, SystemMenuItemsAreInTheContextMenuAndF1ChoosesAbout) {
    CScriptedDialog dialog;
    // Items added while the dialog opens become the window's actions, in order, shown through
    // Qt::ActionsContextMenu.
    dialog.m_onInit = [&] {
        dialog.AddSystemMenuItem(ui::kSysCommandAbout, "&About Small...");
        dialog.AddSystemMenuItem(32, "&Other");
    };
    qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        EXPECT_EQ(pWindow->contextMenuPolicy(), Qt::ActionsContextMenu);
        const QList<QAction*> actions = pWindow->actions();
        ASSERT_EQ(actions.size(), 2);
        EXPECT_EQ(actions[0]->text(), "&About Small...");
        EXPECT_EQ(actions[1]->text(), "&Other");
        actions[1]->trigger();
        EXPECT_EQ(dialog.m_sysCommands, std::vector<int>{32});
        // F1 from a field of the window.
        dialog.SetFocusItem(kIdName);
        // F1 pressed in a child control reaches the window and is delivered as kSysCommandAbout.
        QTest::keyClick(ui::qt::FindControl(pWindow, kIdName), Qt::Key_F1);
        EXPECT_EQ(dialog.m_sysCommands, (std::vector<int>{32, ui::kSysCommandAbout}));
        dialog.EndDialog(1);
    });
}

TEST_F(QtHostTest, MinimiseBeforeAndAfterTheWindowShows) {
    for (bool bWhileOpening : {true, false}) {
        SCOPED_TRACE(bWhileOpening);
        CScriptedDialog dialog;
        // When Minimize is called during opening, the window must already be minimised when it
        // first shows; otherwise it is minimised later, while open.
        if (bWhileOpening) {
            dialog.m_onInit = [&] { dialog.Minimize(); };
        }
        qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
            EXPECT_EQ(pWindow->isMinimized(), bWhileOpening);
            dialog.Minimize();
            EXPECT_TRUE(pWindow->isMinimized());
            dialog.EndDialog(1);
        });
    }
}

TEST_F(QtHostTest, AChildDialogRunsAboveTheMainOne) {
    CScriptedDialog dialog;
    CScriptedDialog child;
    QWidget* pMainWindow = nullptr;
    QWidget* pChildParent = nullptr;
    int nChildResult = 0;
    // The child runs from inside the main dialog's system-command handler, so its modal loop is
    // nested in the main one; the main dialog ends only after RunChild returns.
    dialog.m_onSysCommand = [&](int) {
        nChildResult = dialog.RunChild(child);
        dialog.EndDialog(4);
    };
    child.m_onInit = [&] {
        child.SetItemText(kIdName, "child value");
        // The zero-time timer fires inside the child's modal loop, once the child window is the
        // active modal one, so it can check that window's parent and click its Go button, which
        // ends the child with kIdGo.
        QTimer::singleShot(0, [&] {
            QWidget* pChildWindow = qttest::ActiveModal();
            pChildParent = pChildWindow ? pChildWindow->parentWidget() : nullptr;
            EXPECT_TRUE(pChildWindow && pChildWindow->isModal());
            EXPECT_EQ(child.GetItemText(kIdName), "child value");
            qttest::Control<QPushButton>(pChildWindow, kIdGo)->click();
        });
    };
    child.m_onCommand = [&](int nId) { child.EndDialog(nId); };
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        pMainWindow = pWindow;
        dialog.GetSite()->AddSystemMenuItem(ui::kSysCommandAbout, "About");
        pWindow->actions()[0]->trigger();
    });
    EXPECT_EQ(nResult, 4);
    EXPECT_EQ(nChildResult, kIdGo);
    EXPECT_NE(pMainWindow, nullptr);
    EXPECT_EQ(pChildParent, pMainWindow);
    EXPECT_TRUE(child.m_bDestroyed);
}

TEST_F(QtHostTest, AStopRequestAnswersMessageBoxesAndCancelsEveryDialog) {
    CScriptedDialog dialog;
    CScriptedDialog child;
    std::thread stopper;
    std::vector<std::string> events;
    dialog.m_onSysCommand = [&](int) {
        child.m_onInit = [&] {
            child.PostCommand(kIdGo);
        };
        child.m_onCommand = [&](int nId) {
            if (nId == kIdGo) {
                // The stop comes while a message box waits for an answer.
                stopper = std::thread([&] { m_host.RequestStop(); });
                child.ShowMessageBox("waiting");
                events.push_back("child box answered");
            } else if (nId == ui::kIdCancel) {
                events.push_back("child cancelled");
                child.EndDialog(ui::kIdCancel);
            }
        };
        events.push_back("child ended " + std::to_string(dialog.RunChild(child)));
    };
    dialog.m_onCommand = [&](int nId) {
        if (nId == ui::kIdCancel) {
            events.push_back("main cancelled");
            dialog.EndDialog(ui::kIdCancel);
        }
    };
    const int nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
        dialog.GetSite()->AddSystemMenuItem(ui::kSysCommandAbout, "About");
        pWindow->actions()[0]->trigger();
    });
    // stopper is only started if the child got kIdGo, so it is joined only when joinable.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(nResult, ui::kIdCancel);
    EXPECT_EQ(events, (std::vector<std::string>{"child box answered", "child cancelled",
                                                 "child ended 2", "main cancelled"}));

    // A dialog that opens after the request is cancelled at once.
    CScriptedDialog later;
    EXPECT_EQ(qttest::RunWith(m_host, later, nullptr), ui::kIdCancel);
    EXPECT_EQ(later.m_commands, std::vector<int>{ui::kIdCancel});
}

TEST_F(QtHostTest, OpeningAndClosingHandlersSeeTheControls) {
    struct CCase {
        const char* pszName;
        bool bEndWhileOpening;
        bool bQuitWhileOpening;
        int nExpected;
    };
    const std::vector<CCase> cases = {
        {"ended by a button", false, false, 5},
        {"ended while opening", true, false, 6},
        {"quit while opening", false, true, ui::kResultQuit},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedDialog dialog;
        std::string strAtDestroy;
        bool bShown = false;
        dialog.m_onInit = [&] {
            dialog.SetItemText(kIdName, "kept");
            if (c.bEndWhileOpening) dialog.EndDialog(6);
            if (c.bQuitWhileOpening) dialog.PostQuit();
        };
        dialog.m_onCommand = [&](int nId) { dialog.EndDialog(nId == kIdGo ? 5 : nId); };
        dialog.m_onDestroy = [&] { strAtDestroy = dialog.GetItemText(kIdName); };
        int nResult = 0;
        if (c.bEndWhileOpening || c.bQuitWhileOpening) {
            // Never shown: nothing to act on, and nothing waits.
            QObject guard;
            QTimer::singleShot(0, &guard, [&] { bShown = qttest::ActiveModal() != nullptr; });
            nResult = qttest::RunWith(m_host, dialog, nullptr);
            qttest::ProcessEventsFor(20);
        } else {
            nResult = qttest::RunWith(m_host, dialog, [&](QDialog* pWindow) {
                bShown = true;
                qttest::Control<QPushButton>(pWindow, kIdGo)->click();
            });
        }
        EXPECT_EQ(nResult, c.nExpected);
        EXPECT_EQ(bShown, !c.bEndWhileOpening && !c.bQuitWhileOpening);
        // onDestroy can still read the text set during opening, whichever way the dialog ended;
        // afterwards the dialog is no longer attached to a site.
        EXPECT_EQ(strAtDestroy, "kept");
        EXPECT_EQ(dialog.GetSite(), nullptr);
    }
}

}  // namespace
