#include "ui/win32/win32_host.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "platform/console.h"
#include "platform/paths.h"
#include "ui/textfit.h"

namespace ui {

namespace {

// The program's icon, as the resource script of both programs names it.
constexpr int kIconResource = 128;

// Posted to a dialog's window: work waits in its queue.
constexpr UINT kMsgPosted = WM_APP + 1;
// Posted to the host's message window: answer open message boxes.
constexpr UINT kMsgCloseBoxes = WM_APP + 2;
// Posted to a dialog's window once the dialog manager has shown it.
constexpr UINT kMsgMinimize = WM_APP + 3;

// A failure line of a list: dark red on pale red, as in the Qt host, and
// readable whatever the system's colours are.
constexpr COLORREF kFailureText = RGB(0x9b, 0x1c, 0x1c);
constexpr COLORREF kFailureBackground = RGB(0xfd, 0xe2, 0xe2);

// Marks the windows of running dialogs, so that a stop request tells them
// apart from message boxes, which are dialogs of the same class.
const wchar_t* const kDialogProperty = L"Tandrel.Dialog";
const wchar_t* const kMessageWindowClass = L"Tandrel.HostMessages";

std::wstring Widen(const std::string& strText) {
    if (strText.empty()) {
        return std::wstring();
    }
    const int nChars = MultiByteToWideChar(CP_UTF8, 0, strText.data(),
                                           static_cast<int>(strText.size()), nullptr, 0);
    std::wstring strWide(nChars > 0 ? nChars : 0, L'\0');
    if (nChars > 0) {
        MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()),
                            strWide.data(), nChars);
    }
    return strWide;
}

std::string Narrow(const std::wstring& strWide) {
    if (strWide.empty()) {
        return std::string();
    }
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, strWide.data(),
                                           static_cast<int>(strWide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string strText(nBytes > 0 ? nBytes : 0, '\0');
    if (nBytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, strWide.data(), static_cast<int>(strWide.size()),
                            strText.data(), nBytes, nullptr, nullptr);
    }
    return strText;
}

std::wstring WindowText(HWND hwnd) {
    const int nLength = GetWindowTextLengthW(hwnd);
    std::wstring strText(nLength + 1, L'\0');
    const int nCopied = GetWindowTextW(hwnd, strText.data(), nLength + 1);
    strText.resize(nCopied > 0 ? nCopied : 0);
    return strText;
}

// The program's name as the operator knows it: its file name without
// ".exe".
std::wstring ProgramName() {
    std::string strProgram = platform::GetProgramPath();
    strProgram = strProgram.substr(strProgram.find_last_of("\\/") + 1);
    const size_t nDot = strProgram.rfind('.');
    if (nDot != std::string::npos && nDot > 0) {
        std::string strExtension = strProgram.substr(nDot);
        std::transform(strExtension.begin(), strExtension.end(), strExtension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (strExtension == ".exe") {
            strProgram.resize(nDot);
        }
    }
    return Widen(strProgram.empty() ? std::string("Tandrel") : strProgram);
}

// An extended dialog template (DLGTEMPLATEEX and its DLGITEMTEMPLATEEX
// items), written word by word as the dialog manager reads it.
class CTemplateWriter {
public:
    void Word(WORD n) { m_words.push_back(n); }
    void DoubleWord(DWORD n) {
        Word(LOWORD(n));
        Word(HIWORD(n));
    }
    void Text(const std::wstring& strText) {
        for (wchar_t c : strText) {
            Word(static_cast<WORD>(c));
        }
        Word(0);
    }
    // Items start on a double-word boundary.
    void Align() {
        if (m_words.size() % 2 != 0) {
            Word(0);
        }
    }
    void Patch(size_t nAt, WORD n) { m_words[nAt] = n; }
    size_t Size() const { return m_words.size(); }
    const WORD* Data() const { return m_words.data(); }

private:
    std::vector<WORD> m_words;
};

// The predefined window classes by their ordinals; 0 for a class of the
// common controls, which a template names (ClassName).
WORD ClassOrdinal(EControlKind eKind) {
    switch (eKind) {
        case EControlKind::PushButton:
        case EControlKind::GroupBox:
            return 0x0080;  // Button
        case EControlKind::Edit:
            return 0x0081;
        case EControlKind::Label:
            return 0x0082;  // Static
        case EControlKind::ListBox:
            return 0x0083;
        case EControlKind::ProgressBar:
            return 0;
    }
    return 0x0082;
}

// The window class of a kind that has no ordinal: registered by comctl32
// (InitCommonControlsEx in the host's constructor).
const wchar_t* ClassName(EControlKind eKind) {
    return eKind == EControlKind::ProgressBar ? PROGRESS_CLASSW : L"STATIC";
}

DWORD ControlStyle(const CControlTemplate& control, DWORD& nExStyle) {
    DWORD nStyle = WS_CHILD;
    nExStyle = 0;
    if (!(control.nStyles & kStyleHidden)) {
        nStyle |= WS_VISIBLE;
    }
    if (control.nStyles & kStyleDisabled) {
        nStyle |= WS_DISABLED;
    }
    switch (control.eKind) {
        case EControlKind::PushButton:
            nStyle |= WS_TABSTOP |
                      ((control.nStyles & kStyleDefaultButton) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
            break;
        case EControlKind::GroupBox:
            // A frame listed after the controls it surrounds lies beneath
            // them; it must not paint over their edges.
            nStyle |= BS_GROUPBOX | WS_CLIPSIBLINGS;
            break;
        case EControlKind::Label:
            // Shown as written: an ampersand is no mnemonic.
            nStyle |= SS_LEFT | SS_NOPREFIX;
            // One line; an ellipsis label's text is cut to fit by the site
            // (FitLine), so that its figures stay whole.
            if (control.nStyles & kStyleEllipsis) nStyle |= SS_LEFTNOWORDWRAP;
            break;
        case EControlKind::Edit:
            nStyle |= WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
            if (control.nStyles & kStylePassword) nStyle |= ES_PASSWORD;
            if (control.nStyles & kStyleReadOnly) nStyle |= ES_READONLY;
            nExStyle |= WS_EX_CLIENTEDGE;
            break;
        case EControlKind::ListBox:
            // Drawn by the site, so that a line can carry its mark; the list
            // keeps the texts (LB_GETTEXT, screen readers).
            nStyle |= WS_TABSTOP | LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS;
            if (control.nStyles & kStyleNoSelection) nStyle |= LBS_NOSEL;
            if (control.nStyles & kStyleVScroll) nStyle |= WS_VSCROLL;
            if (control.nStyles & kStyleHScroll) nStyle |= WS_HSCROLL;
            if (control.nStyles & kStyleNoIntegralHeight) nStyle |= LBS_NOINTEGRALHEIGHT;
            nExStyle |= WS_EX_CLIENTEDGE;
            break;
        case EControlKind::ProgressBar:
            // Filled evenly, not in blocks, under the classic look too;
            // no tab stop: nothing to do with it.
            nStyle |= PBS_SMOOTH;
            break;
    }
    return nStyle;
}

// Line nIndex of a list; empty for a line that is not there.
std::wstring ListLine(HWND hwndList, WPARAM nIndex) {
    const LRESULT nLength = SendMessageW(hwndList, LB_GETTEXTLEN, nIndex, 0);
    if (nLength <= 0) {
        return std::wstring();
    }
    std::wstring strLine(static_cast<size_t>(nLength) + 1, L'\0');
    const LRESULT nCopied =
        SendMessageW(hwndList, LB_GETTEXT, nIndex, reinterpret_cast<LPARAM>(strLine.data()));
    strLine.resize(nCopied > 0 ? static_cast<size_t>(nCopied) : 0);
    return strLine;
}

// How much of the horizontal range a list line needs: its text in the
// list's own font, drawn one pixel in, and room to spare at its end.
int ListLineWidth(HWND hwndList, const std::wstring& strLine) {
    HDC hdc = GetDC(hwndList);
    if (!hdc) {
        return 0;
    }
    const HFONT hFont = reinterpret_cast<HFONT>(SendMessageW(hwndList, WM_GETFONT, 0, 0));
    const HGDIOBJ hOld = hFont ? SelectObject(hdc, hFont) : nullptr;
    SIZE size{};
    const bool bMeasured =
        GetTextExtentPoint32W(hdc, strLine.c_str(), static_cast<int>(strLine.size()), &size);
    if (hOld) {
        SelectObject(hdc, hOld);
    }
    ReleaseDC(hwndList, hdc);
    return bMeasured ? size.cx + 3 : 0;
}

// Sets the horizontal range of a list to reach the end of its widest line.
void FitListExtent(HWND hwndList) {
    const LRESULT nCount = SendMessageW(hwndList, LB_GETCOUNT, 0, 0);
    int nWidest = 0;
    for (LRESULT i = 0; i < nCount; ++i) {
        nWidest = std::max(nWidest, ListLineWidth(hwndList, ListLine(hwndList, i)));
    }
    SendMessageW(hwndList, LB_SETHORIZONTALEXTENT, nWidest, 0);
}

CTemplateWriter BuildTemplate(const CDialogTemplate& t, bool bTopLevel) {
    CTemplateWriter w;
    DWORD nStyle = WS_POPUP | WS_CAPTION | DS_SETFONT | DS_SHELLFONT | DS_CENTER;
    if (t.bSystemMenu) nStyle |= WS_SYSMENU;
    if (t.bMinimizeBox) nStyle |= WS_MINIMIZEBOX;
    // A resizable window has a sizing border in place of the modal frame;
    // WM_GETMINMAXINFO keeps it at least as large as the template.
    nStyle |= t.bResizable ? (WS_THICKFRAME | WS_MAXIMIZEBOX) : DS_MODALFRAME;
    // A main dialog has no owner; it is the program's window in the
    // taskbar.
    const DWORD nExStyle = bTopLevel ? WS_EX_APPWINDOW : 0;

    w.Word(1);       // dlgVer
    w.Word(0xFFFF);  // signature: extended template
    w.DoubleWord(0);  // helpID
    w.DoubleWord(nExStyle);
    w.DoubleWord(nStyle);
    w.Word(static_cast<WORD>(t.controls.size()));
    w.Word(0);  // x, y: DS_CENTER places the window
    w.Word(0);
    w.Word(static_cast<WORD>(t.cx));
    w.Word(static_cast<WORD>(t.cy));
    w.Word(0);  // no menu
    w.Word(0);  // the dialog class
    w.Text(Widen(t.strCaption));
    w.Word(static_cast<WORD>(t.nFontPoints > 0 ? t.nFontPoints : 8));
    w.Word(FW_NORMAL);
    w.Word(MAKEWORD(FALSE, DEFAULT_CHARSET));  // italic, charset
    w.Text(Widen(t.strFontName.empty() ? std::string("MS Shell Dlg") : t.strFontName));

    for (const CControlTemplate& control : t.controls) {
        w.Align();
        DWORD nItemExStyle = 0;
        const DWORD nItemStyle = ControlStyle(control, nItemExStyle);
        w.DoubleWord(0);  // helpID
        w.DoubleWord(nItemExStyle);
        w.DoubleWord(nItemStyle);
        w.Word(static_cast<WORD>(control.x));
        w.Word(static_cast<WORD>(control.y));
        w.Word(static_cast<WORD>(control.cx));
        w.Word(static_cast<WORD>(control.cy));
        w.DoubleWord(static_cast<DWORD>(control.nId));
        if (const WORD nOrdinal = ClassOrdinal(control.eKind); nOrdinal != 0) {
            w.Word(0xFFFF);
            w.Word(nOrdinal);
        } else {
            w.Text(ClassName(control.eKind));
        }
        w.Text(Widen(control.strText));
        w.Word(0);  // no creation data
    }
    return w;
}

// Work posted to a site, from any thread: a command id or a quit request.
struct CPosted {
    bool bQuit;
    int nId;
};

// Forwards the process's stop requests to the host that Open made.
std::mutex g_stopTargetMutex;
CWin32Host* g_pStopTarget = nullptr;

void ForwardStopRequest() {
    std::lock_guard<std::mutex> lock(g_stopTargetMutex);
    if (g_pStopTarget) {
        g_pStopTarget->RequestStop();
    }
}

}  // namespace

// The host's message-only window: what other threads reach the host's own
// thread through, in every message loop that runs there (a message box's,
// too).
class CWin32Host::CMessageWindow {
public:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT nMessage, WPARAM wParam, LPARAM lParam) {
        if (nMessage == kMsgCloseBoxes) {
            auto* pHost = reinterpret_cast<CWin32Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (pHost) {
                pHost->CloseMessageBoxes();
            }
            return 0;
        }
        return DefWindowProcW(hwnd, nMessage, wParam, lParam);
    }
};

// One running dialog, shown by the dialog manager.
class CWin32Host::CSite : public CDialogSite {
public:
    CSite(CWin32Host& host, CDialog& dialog, HWND hwndOwner)
        : m_host(host), m_pDialog(&dialog), m_hwndOwner(hwndOwner),
          m_pPostBox(std::make_shared<CPostBox>()) {
        for (const CControlTemplate& control : dialog.GetTemplate().controls) {
            m_kinds.emplace(control.nId, control.eKind);
            if (control.eKind == EControlKind::ListBox &&
                (control.nStyles & kStyleNoSelection) == 0) {
                m_selectableLists.insert(control.nId);
            }
            if (control.eKind == EControlKind::Label && (control.nStyles & kStyleEllipsis) != 0) {
                m_fullTexts.emplace(control.nId, control.strText);
            }
        }
    }

    int Run();
    HWND Window() const { return m_hwnd; }
    const CDialog* Dialog() const { return m_pDialog; }

    std::string GetText(int nId) const override;
    void SetText(int nId, const std::string& strText) override;
    void Enable(int nId, bool bEnable) override;
    bool IsEnabled(int nId) const override;
    void Show(int nId, bool bShow) override;
    bool IsVisible(int nId) const override;
    void Move(int nId, const CRect& rect) override;
    CRect GetRect(int nId) const override;
    void SetFocus(int nId) override;
    int GetFocus() const override;
    CRect GetClientRect() const override;
    void ListInsert(int nId, int nIndex, const std::string& strText, EListMark eMark) override;
    void ListDelete(int nId, int nIndex) override;
    int ListCount(int nId) const override;
    int ListGetSelection(int nId) const override;
    void SetProgress(int nId, int nPosition) override;
    int GetProgress(int nId) const override;
    void AddSystemMenuItem(int nCommand, const std::string& strText) override;
    void ShowMessageBox(const std::string& strText) override;
    void PostCommand(int nId) override { Post({false, nId}); }
    void PostQuit() override { Post({true, 0}); }
    void EndDialog(int nResult) override;
    void Minimize() override;
    int RunModal(CDialog& dialog) override { return m_host.RunModalOwnedBy(dialog, m_hwnd); }
    void OnDialogGone() override;

private:
    // What other threads reach the site through. It outlives the site, so
    // work that arrives after the dialog has ended finds no window.
    struct CPostBox {
        std::mutex mutex;
        std::deque<CPosted> queue;
        bool bOpen = true;     // the dialog has not ended
        HWND hwnd = nullptr;   // set once the window exists
    };

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT nMessage, WPARAM wParam, LPARAM lParam);
    INT_PTR Proc(UINT nMessage, WPARAM wParam, LPARAM lParam);
    INT_PTR OnInit();
    void OnCommandMessage(WPARAM wParam, LPARAM lParam);
    void OnSizeMessage(WPARAM wParam, LPARAM lParam);
    // Lines of lists are as tall as the list's font; a list that shows whole
    // lines only is trimmed again to lines of that height.
    void SetListLineHeights();
    bool DrawListLine(const DRAWITEMSTRUCT& item);
    void Post(const CPosted& posted);
    void ScheduleDelivery();
    void DeliverOne();
    // Runs one handler; the dialog ends, or what waits is delivered, only
    // once the outermost handler has returned.
    template <class F>
    void Handle(F&& handler);
    void CloseQueue();
    HWND Control(int nId) const;
    bool IsKind(int nId, EControlKind eKind) const;

    CWin32Host& m_host;
    CDialog* m_pDialog;
    HWND m_hwndOwner;
    HWND m_hwnd = nullptr;
    std::map<int, EControlKind> m_kinds;
    // The whole texts of the labels that show as much of theirs as fits.
    std::map<int, std::string> m_fullTexts;
    // Shows the text of ellipsis label nId cut to the label's width.
    void FitLabel(int nId);
    // Paints area of the dialog (client coordinates) again at once: its
    // background first, then every control on it.
    void Repaint(const CRect& area);
    std::set<int> m_sysCommands;
    // Lists whose selection the operator may change.
    std::set<int> m_selectableLists;
    // A resizable window's first size (the smallest it may get), and the
    // client area the dialog last placed its controls for.
    SIZE m_minimumWindow{};
    SIZE m_laidOut{};
    int m_nDepth = 0;
    bool m_bEnded = false;
    bool m_bEndPassed = false;  // the dialog manager was told
    bool m_bFocusSet = false;
    bool m_bMinimizeWhenShown = false;
    int m_nResult = 0;
    std::shared_ptr<CPostBox> m_pPostBox;
};

int CWin32Host::CSite::Run() {
    const CTemplateWriter w = BuildTemplate(m_pDialog->GetTemplate(), m_hwndOwner == nullptr);
    const INT_PTR nReturned = DialogBoxIndirectParamW(
        GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(w.Data()), m_hwndOwner,
        DialogProc, reinterpret_cast<LPARAM>(this));
    CloseQueue();
    if (m_pDialog) {
        m_pDialog->Attach(nullptr);
    }
    if (nReturned == -1 && !m_bEnded) {
        // The window could not be made: the dialog never ran.
        return kResultQuit;
    }
    return m_nResult;
}

INT_PTR CALLBACK CWin32Host::CSite::DialogProc(HWND hwnd, UINT nMessage, WPARAM wParam,
                                              LPARAM lParam) {
    CSite* pSite = nullptr;
    if (nMessage == WM_INITDIALOG) {
        pSite = reinterpret_cast<CSite*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        pSite->m_hwnd = hwnd;
    } else {
        pSite = reinterpret_cast<CSite*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    return pSite ? pSite->Proc(nMessage, wParam, lParam) : FALSE;
}

INT_PTR CWin32Host::CSite::Proc(UINT nMessage, WPARAM wParam, LPARAM lParam) {
    switch (nMessage) {
        case WM_INITDIALOG:
            return OnInit();
        case WM_COMMAND:
            OnCommandMessage(wParam, lParam);
            return TRUE;
        case WM_DRAWITEM:
            return DrawListLine(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)) ? TRUE : FALSE;
        case WM_GETMINMAXINFO:
            // Sent while the window is made, before it has a first size.
            if (m_minimumWindow.cx > 0) {
                auto* pInfo = reinterpret_cast<MINMAXINFO*>(lParam);
                pInfo->ptMinTrackSize.x = std::max(pInfo->ptMinTrackSize.x, m_minimumWindow.cx);
                pInfo->ptMinTrackSize.y = std::max(pInfo->ptMinTrackSize.y, m_minimumWindow.cy);
                return TRUE;
            }
            return FALSE;
        case WM_SIZE:
            OnSizeMessage(wParam, lParam);
            return FALSE;
        case WM_CLOSE:
            // The close box and the system menu's Close ask the dialog, as
            // Escape does.
            Handle([this] { m_pDialog->OnCommand(kIdCancel); });
            return TRUE;
        case WM_SYSCOMMAND: {
            // The low four bits are the system's own.
            const int nCommand = static_cast<int>(wParam & 0xFFF0);
            if (m_sysCommands.count(nCommand)) {
                Handle([this, nCommand] { m_pDialog->OnSysCommand(nCommand); });
                return TRUE;
            }
            return FALSE;
        }
        case kMsgPosted:
            DeliverOne();
            return TRUE;
        case WM_SHOWWINDOW:
            if (wParam && m_bMinimizeWhenShown) {
                m_bMinimizeWhenShown = false;
                PostMessageW(m_hwnd, kMsgMinimize, 0, 0);
            }
            return FALSE;
        case kMsgMinimize:
            ShowWindow(m_hwnd, SW_MINIMIZE);
            return TRUE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(m_host.m_hIconBig);
        case WM_DESTROY:
            // The controls still exist: the dialog releases what it holds
            // while it can still read them.
            m_bEnded = true;
            CloseQueue();
            if (m_pDialog) {
                ++m_nDepth;
                m_pDialog->OnDestroy();
                --m_nDepth;
            }
            RemovePropW(m_hwnd, kDialogProperty);
            return FALSE;
        default:
            return FALSE;
    }
}

INT_PTR CWin32Host::CSite::OnInit() {
    SetPropW(m_hwnd, kDialogProperty, reinterpret_cast<HANDLE>(this));
    if (m_host.m_hIconBig) {
        SendMessageW(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_host.m_hIconBig));
    }
    if (m_host.m_hIconSmall) {
        SendMessageW(m_hwnd, WM_SETICON, ICON_SMALL,
                     reinterpret_cast<LPARAM>(m_host.m_hIconSmall));
    }
    // A progress bar's range is 0 to 100 until told otherwise.
    for (const auto& [nId, eKind] : m_kinds) {
        if (eKind == EControlKind::ProgressBar) {
            if (HWND hwndBar = GetDlgItem(m_hwnd, nId)) {
                SendMessageW(hwndBar, PBM_SETRANGE32, 0, kProgressMax);
                SendMessageW(hwndBar, PBM_SETPOS, 0, 0);
            }
        }
    }
    SetListLineHeights();
    RECT client{};
    ::GetClientRect(m_hwnd, &client);
    m_laidOut = {client.right, client.bottom};
    if (m_pDialog->GetTemplate().bResizable) {
        RECT window{};
        GetWindowRect(m_hwnd, &window);
        m_minimumWindow = {window.right - window.left, window.bottom - window.top};
    }
    bool bQuitFirst = false;
    {
        std::lock_guard<std::mutex> lock(m_pPostBox->mutex);
        m_pPostBox->hwnd = m_hwnd;
    }
    ++m_nDepth;
    m_pDialog->OnInitDialog();
    --m_nDepth;
    {
        std::lock_guard<std::mutex> lock(m_pPostBox->mutex);
        bQuitFirst = !m_pPostBox->queue.empty() && m_pPostBox->queue.front().bQuit;
    }
    // A dialog that gave up while opening (ended, or a quit request first in
    // line) is never shown: the dialog manager destroys it before it would
    // show it.
    if (bQuitFirst) {
        EndDialog(kResultQuit);
    }
    if (m_bEnded) {
        m_bEndPassed = true;
        ::EndDialog(m_hwnd, m_nResult);
    } else {
        ScheduleDelivery();
    }
    // The dialog manager gives the focus to the first control only if the
    // dialog chose none.
    return m_bFocusSet ? FALSE : TRUE;
}

void CWin32Host::CSite::OnCommandMessage(WPARAM wParam, LPARAM lParam) {
    // Buttons report clicks; Enter and Escape come from the dialog manager
    // with the default button's id, IDOK or IDCANCEL. A list reports that
    // the operator chose another line (LB_SETCURSEL reports nothing, and
    // neither does a line that goes away with ListDelete). Edits and lists
    // report changes and focus too, which no dialog waits for.
    const int nId = static_cast<int>(static_cast<short>(LOWORD(wParam)));
    if (HIWORD(wParam) == LBN_SELCHANGE || HIWORD(wParam) == LBN_SELCANCEL) {
        if (m_selectableLists.count(nId) &&
            Control(nId) == reinterpret_cast<HWND>(lParam)) {
            Handle([this, nId] { m_pDialog->OnListSelect(nId); });
        }
        return;
    }
    if (HIWORD(wParam) != BN_CLICKED) {
        return;
    }
    if (lParam != 0) {
        const HWND hwndFrom = reinterpret_cast<HWND>(lParam);
        if (!IsKind(nId, EControlKind::PushButton) || Control(nId) != hwndFrom) {
            return;
        }
    }
    Handle([this, nId] { m_pDialog->OnCommand(nId); });
}

void CWin32Host::CSite::OnSizeMessage(WPARAM wParam, LPARAM lParam) {
    // The first size is the template's, which the dialog laid out for; a
    // window shown minimised, or restored to the size it had, needs nothing.
    if (!m_pDialog || !m_pDialog->GetTemplate().bResizable || wParam == SIZE_MINIMIZED ||
        m_laidOut.cx == 0) {
        return;
    }
    const SIZE size{LOWORD(lParam), HIWORD(lParam)};
    if (size.cx == m_laidOut.cx && size.cy == m_laidOut.cy) {
        return;
    }
    m_laidOut = size;
    Handle([this] { m_pDialog->OnSize(); });
}

void CWin32Host::CSite::SetListLineHeights() {
    for (const CControlTemplate& control : m_pDialog->GetTemplate().controls) {
        HWND hwndList = control.eKind == EControlKind::ListBox ? GetDlgItem(m_hwnd, control.nId)
                                                                : nullptr;
        if (!hwndList) {
            continue;
        }
        // The list asked for its line height (WM_MEASUREITEM) before it had
        // its font, and before the site knew the window.
        HDC hdc = GetDC(hwndList);
        if (!hdc) {
            continue;
        }
        const HFONT hFont = reinterpret_cast<HFONT>(SendMessageW(hwndList, WM_GETFONT, 0, 0));
        const HGDIOBJ hOld = hFont ? SelectObject(hdc, hFont) : nullptr;
        TEXTMETRICW metrics{};
        const bool bMeasured = GetTextMetricsW(hdc, &metrics) != FALSE;
        if (hOld) {
            SelectObject(hdc, hOld);
        }
        ReleaseDC(hwndList, hdc);
        if (!bMeasured || metrics.tmHeight <= 0) {
            continue;
        }
        SendMessageW(hwndList, LB_SETITEMHEIGHT, 0, MAKELPARAM(metrics.tmHeight, 0));
        if (!(control.nStyles & kStyleNoIntegralHeight)) {
            // It cut itself to whole lines of the height it had: given its
            // template height again, it cuts itself to whole lines of the
            // new one, so that no line shows only its top half. A list with
            // "no integral height" keeps its exact height.
            RECT size{0, 0, control.cx, control.cy};
            MapDialogRect(m_hwnd, &size);
            SetWindowPos(hwndList, nullptr, 0, 0, size.right, size.bottom,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
}

bool CWin32Host::CSite::DrawListLine(const DRAWITEMSTRUCT& item) {
    const int nId = static_cast<int>(item.CtlID);
    if (item.CtlType != ODT_LISTBOX || !IsKind(nId, EControlKind::ListBox) ||
        Control(nId) != item.hwndItem) {
        return false;
    }
    HDC hdc = item.hDC;
    RECT rect = item.rcItem;
    const bool bFocus = (item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT);
    // An empty list with the focus shows the focus rectangle alone.
    if (item.itemID == static_cast<UINT>(-1)) {
        if (bFocus) {
            DrawFocusRect(hdc, &rect);
        }
        return true;
    }
    const bool bFailure = static_cast<EListMark>(item.itemData) == EListMark::Failure;
    COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
    COLORREF background = GetSysColor(COLOR_WINDOW);
    // A list without selection may still call the line last clicked its
    // selection (Wine's does); it shows none.
    if ((item.itemState & ODS_SELECTED) && m_selectableLists.count(nId)) {
        // The selection looks as in every list; the line's text says that
        // it failed.
        text = GetSysColor(COLOR_HIGHLIGHTTEXT);
        background = GetSysColor(COLOR_HIGHLIGHT);
    } else if (bFailure) {
        text = kFailureText;
        background = kFailureBackground;
    } else if (item.itemState & ODS_DISABLED) {
        text = GetSysColor(COLOR_GRAYTEXT);
    }
    const std::wstring strLine = ListLine(item.hwndItem, item.itemID);
    // Every action is drawn whole (the line, then its focus), so the focus
    // rectangle is never left behind by an XOR drawn twice.
    const int nSaved = SaveDC(hdc);
    if (const HFONT hFont =
            reinterpret_cast<HFONT>(SendMessageW(item.hwndItem, WM_GETFONT, 0, 0))) {
        SelectObject(hdc, hFont);
    }
    SetTextColor(hdc, text);
    SetBkColor(hdc, background);
    SetBkMode(hdc, OPAQUE);
    // One pixel in, as a list draws its own lines; the horizontal range
    // (FitListExtent) leaves room for it.
    ExtTextOutW(hdc, rect.left + 1, rect.top, ETO_OPAQUE | ETO_CLIPPED, &rect, strLine.c_str(),
                static_cast<UINT>(strLine.size()), nullptr);
    if (bFocus) {
        DrawFocusRect(hdc, &rect);
    }
    RestoreDC(hdc, nSaved);
    return true;
}

template <class F>
void CWin32Host::CSite::Handle(F&& handler) {
    if (!m_pDialog || m_bEnded) {
        return;
    }
    ++m_nDepth;
    handler();
    --m_nDepth;
    if (m_nDepth > 0) {
        return;
    }
    if (m_bEnded) {
        if (!m_bEndPassed && m_hwnd) {
            m_bEndPassed = true;
            ::EndDialog(m_hwnd, m_nResult);
        }
        return;
    }
    ScheduleDelivery();
}

void CWin32Host::CSite::Post(const CPosted& posted) {
    std::lock_guard<std::mutex> lock(m_pPostBox->mutex);
    if (!m_pPostBox->bOpen) {
        return;
    }
    m_pPostBox->queue.push_back(posted);
    // Before the window exists the work waits; opening delivers it.
    if (m_pPostBox->hwnd) {
        PostMessageW(m_pPostBox->hwnd, kMsgPosted, 0, 0);
    }
}

void CWin32Host::CSite::ScheduleDelivery() {
    std::lock_guard<std::mutex> lock(m_pPostBox->mutex);
    if (!m_pPostBox->queue.empty() && m_pPostBox->hwnd) {
        PostMessageW(m_pPostBox->hwnd, kMsgPosted, 0, 0);
    }
}

void CWin32Host::CSite::DeliverOne() {
    // Inside a handler (a message box or a dialog above this one runs its
    // own loop) the work waits until the handler has returned.
    if (m_nDepth > 0 || m_bEnded || !m_pDialog) {
        return;
    }
    CPosted posted;
    {
        std::lock_guard<std::mutex> lock(m_pPostBox->mutex);
        if (m_pPostBox->queue.empty()) {
            return;
        }
        posted = m_pPostBox->queue.front();
        m_pPostBox->queue.pop_front();
    }
    if (posted.bQuit) {
        EndDialog(kResultQuit);
    } else {
        Handle([this, nId = posted.nId] { m_pDialog->OnCommand(nId); });
    }
}

void CWin32Host::CSite::CloseQueue() {
    std::lock_guard<std::mutex> lock(m_pPostBox->mutex);
    m_pPostBox->bOpen = false;
    m_pPostBox->hwnd = nullptr;
    m_pPostBox->queue.clear();
}

void CWin32Host::CSite::EndDialog(int nResult) {
    if (!m_bEnded) {
        m_bEnded = true;
        m_nResult = nResult;
    }
    if (m_nDepth == 0 && m_hwnd && !m_bEndPassed) {
        m_bEndPassed = true;
        ::EndDialog(m_hwnd, m_nResult);
    }
}

void CWin32Host::CSite::OnDialogGone() {
    m_pDialog = nullptr;
    if (!m_bEnded) {
        m_bEnded = true;
        m_nResult = kResultQuit;
    }
    if (m_hwnd && !m_bEndPassed) {
        m_bEndPassed = true;
        ::EndDialog(m_hwnd, m_nResult);
    }
}

HWND CWin32Host::CSite::Control(int nId) const {
    if (!m_hwnd || !m_kinds.count(nId)) {
        return nullptr;
    }
    return GetDlgItem(m_hwnd, nId);
}

bool CWin32Host::CSite::IsKind(int nId, EControlKind eKind) const {
    auto it = m_kinds.find(nId);
    return it != m_kinds.end() && it->second == eKind;
}

std::string CWin32Host::CSite::GetText(int nId) const {
    // A list's window text is not its lines.
    HWND hwndControl = Control(nId);
    if (!hwndControl || IsKind(nId, EControlKind::ListBox)) {
        return std::string();
    }
    if (auto it = m_fullTexts.find(nId); it != m_fullTexts.end()) {
        return it->second;
    }
    return Narrow(WindowText(hwndControl));
}

void CWin32Host::CSite::SetText(int nId, const std::string& strText) {
    if (auto it = m_fullTexts.find(nId); it != m_fullTexts.end()) {
        it->second = strText;
        FitLabel(nId);
        return;
    }
    if (HWND hwndControl = Control(nId); hwndControl && !IsKind(nId, EControlKind::ListBox)) {
        SetWindowTextW(hwndControl, Widen(strText).c_str());
    }
}

void CWin32Host::CSite::FitLabel(int nId) {
    HWND hwndControl = Control(nId);
    auto it = m_fullTexts.find(nId);
    if (!hwndControl || it == m_fullTexts.end()) {
        return;
    }
    RECT client;
    ::GetClientRect(hwndControl, &client);
    HDC hdc = GetDC(hwndControl);
    HGDIOBJ hOldFont =
        SelectObject(hdc, reinterpret_cast<HGDIOBJ>(SendMessageW(hwndControl, WM_GETFONT, 0, 0)));
    const std::string strShown = FitLine(
        it->second,
        [&](const std::string& strCandidate) {
            const std::wstring strWide = Widen(strCandidate);
            SIZE size{};
            return GetTextExtentPoint32W(hdc, strWide.c_str(), static_cast<int>(strWide.size()), &size) &&
                   size.cx <= client.right - client.left;
        },
        "\xe2\x80\xa6");
    SelectObject(hdc, hOldFont);
    ReleaseDC(hwndControl, hdc);
    SetWindowTextW(hwndControl, Widen(strShown).c_str());
}

void CWin32Host::CSite::Enable(int nId, bool bEnable) {
    if (HWND hwndControl = Control(nId)) {
        EnableWindow(hwndControl, bEnable ? TRUE : FALSE);
    }
}

bool CWin32Host::CSite::IsEnabled(int nId) const {
    HWND hwndControl = Control(nId);
    return hwndControl && IsWindowEnabled(hwndControl);
}

void CWin32Host::CSite::Show(int nId, bool bShow) {
    if (HWND hwndControl = Control(nId)) {
        const bool bWasVisible = (GetWindowLongW(hwndControl, GWL_STYLE) & WS_VISIBLE) != 0;
        ShowWindow(hwndControl, bShow ? SW_SHOW : SW_HIDE);
        if (bWasVisible != bShow) {
            Repaint(GetRect(nId));
        }
    }
}

void CWin32Host::CSite::Repaint(const CRect& area) {
    // The dialog does not clip its controls (group boxes are drawn beneath
    // theirs): a background painted later, for a control hidden or moved
    // away, would wipe a control that had already painted itself there
    // (half an "End" button where "Cancel" was). Painted now, in order,
    // nothing is left to wipe.
    if (!m_hwnd || !IsWindowVisible(m_hwnd) || area.Width() <= 0 || area.Height() <= 0) {
        return;
    }
    const RECT rect{area.left, area.top, area.right, area.bottom};
    RedrawWindow(m_hwnd, &rect, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

bool CWin32Host::CSite::IsVisible(int nId) const {
    // The control's own state, also while the window is not shown yet.
    HWND hwndControl = Control(nId);
    return hwndControl && (GetWindowLongW(hwndControl, GWL_STYLE) & WS_VISIBLE) != 0;
}

void CWin32Host::CSite::Move(int nId, const CRect& rect) {
    if (HWND hwndControl = Control(nId)) {
        const CRect old = GetRect(nId);
        MoveWindow(hwndControl, rect.left, rect.top, rect.Width(), rect.Height(), FALSE);
        FitLabel(nId);
        if ((GetWindowLongW(hwndControl, GWL_STYLE) & WS_VISIBLE) != 0) {
            Repaint(old);
            Repaint(rect);
        }
    }
}

CRect CWin32Host::CSite::GetRect(int nId) const {
    HWND hwndControl = Control(nId);
    if (!hwndControl) {
        return {};
    }
    RECT rect;
    GetWindowRect(hwndControl, &rect);
    MapWindowPoints(HWND_DESKTOP, m_hwnd, reinterpret_cast<POINT*>(&rect), 2);
    return {rect.left, rect.top, rect.right, rect.bottom};
}

void CWin32Host::CSite::SetFocus(int nId) {
    HWND hwndControl = Control(nId);
    // A control that cannot take the focus leaves it where it is.
    if (!hwndControl || !IsWindowEnabled(hwndControl) ||
        !(GetWindowLongW(hwndControl, GWL_STYLE) & WS_VISIBLE)) {
        return;
    }
    // Through the dialog manager, so that the default button follows.
    SendMessageW(m_hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hwndControl), TRUE);
    m_bFocusSet = true;
}

int CWin32Host::CSite::GetFocus() const {
    for (HWND hwnd = ::GetFocus(); hwnd && hwnd != m_hwnd; hwnd = GetParent(hwnd)) {
        if (GetParent(hwnd) == m_hwnd) {
            const int nId = GetDlgCtrlID(hwnd);
            return m_kinds.count(nId) ? nId : 0;
        }
    }
    return 0;
}

CRect CWin32Host::CSite::GetClientRect() const {
    RECT rect{};
    if (m_hwnd) {
        ::GetClientRect(m_hwnd, &rect);
    }
    return {rect.left, rect.top, rect.right, rect.bottom};
}

void CWin32Host::CSite::ListInsert(int nId, int nIndex, const std::string& strText,
                                   EListMark eMark) {
    HWND hwndList = Control(nId);
    if (!hwndList || !IsKind(nId, EControlKind::ListBox)) {
        return;
    }
    const std::wstring strWide = Widen(strText);
    const LRESULT nCount = SendMessageW(hwndList, LB_GETCOUNT, 0, 0);
    // An index past the end appends instead of losing the line.
    const WPARAM nAt = (nIndex < 0 || nIndex > nCount) ? static_cast<WPARAM>(-1) : nIndex;
    const LRESULT nInserted =
        SendMessageW(hwndList, LB_INSERTSTRING, nAt, reinterpret_cast<LPARAM>(strWide.c_str()));
    if (nInserted == LB_ERR || nInserted == LB_ERRSPACE) {
        // A list that refused the line keeps its scroll range.
        return;
    }
    // The mark rides with the line in its item data, which the list hands to
    // WM_DRAWITEM and moves along when lines come and go above it.
    SendMessageW(hwndList, LB_SETITEMDATA, static_cast<WPARAM>(nInserted),
                 static_cast<LPARAM>(eMark));
    // A new line can only widen the range.
    const int nWidth = ListLineWidth(hwndList, strWide);
    if (nWidth > static_cast<int>(SendMessageW(hwndList, LB_GETHORIZONTALEXTENT, 0, 0))) {
        SendMessageW(hwndList, LB_SETHORIZONTALEXTENT, nWidth, 0);
    }
    // Shown at once, also while a long handler keeps the loop from running.
    UpdateWindow(hwndList);
}

void CWin32Host::CSite::ListDelete(int nId, int nIndex) {
    HWND hwndList = Control(nId);
    if (!hwndList || !IsKind(nId, EControlKind::ListBox)) {
        return;
    }
    if (nIndex < 0) {
        // A list box keeps its range when it is emptied: with no lines, no
        // range, so that lines that come again set it afresh.
        SendMessageW(hwndList, LB_RESETCONTENT, 0, 0);
        SendMessageW(hwndList, LB_SETHORIZONTALEXTENT, 0, 0);
        return;
    }
    // Only the widest line's going narrows the range; the others leave it.
    const bool bWidest =
        ListLineWidth(hwndList, ListLine(hwndList, static_cast<WPARAM>(nIndex))) >=
        static_cast<int>(SendMessageW(hwndList, LB_GETHORIZONTALEXTENT, 0, 0));
    if (SendMessageW(hwndList, LB_DELETESTRING, static_cast<WPARAM>(nIndex), 0) != LB_ERR &&
        bWidest) {
        FitListExtent(hwndList);
    }
}

int CWin32Host::CSite::ListGetSelection(int nId) const {
    // A list without selection may still keep the line last clicked as its
    // "selection" (Wine's does); it has none.
    HWND hwndList = Control(nId);
    if (!hwndList || !m_selectableLists.count(nId)) {
        return -1;
    }
    const LRESULT nSelected = SendMessageW(hwndList, LB_GETCURSEL, 0, 0);
    return nSelected == LB_ERR ? -1 : static_cast<int>(nSelected);
}

int CWin32Host::CSite::ListCount(int nId) const {
    HWND hwndList = Control(nId);
    if (!hwndList || !IsKind(nId, EControlKind::ListBox)) {
        return 0;
    }
    const LRESULT nCount = SendMessageW(hwndList, LB_GETCOUNT, 0, 0);
    return nCount == LB_ERR ? 0 : static_cast<int>(nCount);
}

void CWin32Host::CSite::SetProgress(int nId, int nPosition) {
    HWND hwndBar = Control(nId);
    if (!hwndBar || !IsKind(nId, EControlKind::ProgressBar)) {
        return;
    }
    nPosition = ClampProgress(nPosition);
    const LONG nStyle = GetWindowLongW(hwndBar, GWL_STYLE);
    if (nPosition == kProgressUnknown) {
        // The marquee: a block that runs through the bar while the work
        // goes on, without a position.
        if (!(nStyle & PBS_MARQUEE)) {
            SetWindowLongW(hwndBar, GWL_STYLE, nStyle | PBS_MARQUEE);
            SendMessageW(hwndBar, PBM_SETMARQUEE, TRUE, 30);
        }
        return;
    }
    if (nStyle & PBS_MARQUEE) {
        SendMessageW(hwndBar, PBM_SETMARQUEE, FALSE, 0);
        SetWindowLongW(hwndBar, GWL_STYLE, nStyle & ~static_cast<LONG>(PBS_MARQUEE));
        SendMessageW(hwndBar, PBM_SETRANGE32, 0, kProgressMax);
    }
    SendMessageW(hwndBar, PBM_SETPOS, static_cast<WPARAM>(nPosition), 0);
}

int CWin32Host::CSite::GetProgress(int nId) const {
    HWND hwndBar = Control(nId);
    if (!hwndBar || !IsKind(nId, EControlKind::ProgressBar)) {
        return 0;
    }
    if (GetWindowLongW(hwndBar, GWL_STYLE) & PBS_MARQUEE) {
        return kProgressUnknown;
    }
    return static_cast<int>(SendMessageW(hwndBar, PBM_GETPOS, 0, 0));
}

void CWin32Host::CSite::AddSystemMenuItem(int nCommand, const std::string& strText) {
    HMENU hMenu = m_hwnd ? GetSystemMenu(m_hwnd, FALSE) : nullptr;
    if (!hMenu) {
        return;
    }
    // Our items come after a line of their own below the system's.
    if (m_sysCommands.empty()) {
        AppendMenuW(hMenu, MF_SEPARATOR, 0, nullptr);
    }
    AppendMenuW(hMenu, MF_STRING, static_cast<UINT_PTR>(nCommand), Widen(strText).c_str());
    m_sysCommands.insert(nCommand & 0xFFF0);
}

void CWin32Host::CSite::ShowMessageBox(const std::string& strText) {
    {
        std::lock_guard<std::mutex> lock(m_host.m_sitesMutex);
        if (m_host.m_bStopRequested) {
            return;
        }
    }
    const std::wstring strCaption = m_hwnd ? WindowText(m_hwnd) : ProgramName();
    MessageBoxW(m_hwnd, Widen(strText).c_str(), strCaption.c_str(), MB_OK);
}

void CWin32Host::CSite::Minimize() {
    if (!m_hwnd) {
        return;
    }
    // While the dialog opens, the dialog manager has yet to show the window
    // and would show it restored; it is minimised once shown.
    if (!(GetWindowLongW(m_hwnd, GWL_STYLE) & WS_VISIBLE)) {
        m_bMinimizeWhenShown = true;
        return;
    }
    ShowWindow(m_hwnd, SW_MINIMIZE);
}

CWin32Host::CWin32Host() {
    // Every control class the dialogs may use, as the programs always
    // registered them.
    INITCOMMONCONTROLSEX controls{sizeof(controls), 0xFF};
    InitCommonControlsEx(&controls);

    const HINSTANCE hInstance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = CMessageWindow::Proc;
    windowClass.hInstance = hInstance;
    windowClass.lpszClassName = kMessageWindowClass;
    // A second host of the process finds the class there already.
    RegisterClassW(&windowClass);
    m_hwndMessages = CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, hInstance, nullptr);
    if (m_hwndMessages) {
        SetWindowLongPtrW(static_cast<HWND>(m_hwndMessages), GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(this));
    }

    m_hIconBig = LoadImageW(hInstance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0);
    m_hIconSmall = LoadImageW(hInstance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                              GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0);
    m_bOwnIcons = true;
    if (!m_hIconBig || !m_hIconSmall) {
        // A program built without its resources still gets an icon.
        if (m_hIconBig) DestroyIcon(static_cast<HICON>(m_hIconBig));
        if (m_hIconSmall) DestroyIcon(static_cast<HICON>(m_hIconSmall));
        m_hIconBig = m_hIconSmall = LoadIconW(nullptr, IDI_APPLICATION);
        m_bOwnIcons = false;
    }
}

CWin32Host::~CWin32Host() {
    {
        std::lock_guard<std::mutex> lock(g_stopTargetMutex);
        if (g_pStopTarget == this) {
            g_pStopTarget = nullptr;
        }
    }
    if (m_hwndMessages) {
        DestroyWindow(static_cast<HWND>(m_hwndMessages));
    }
    if (m_bOwnIcons) {
        DestroyIcon(static_cast<HICON>(m_hIconBig));
        DestroyIcon(static_cast<HICON>(m_hIconSmall));
    }
}

std::unique_ptr<CWin32Host> CWin32Host::Open(std::string& strProblem) {
    strProblem.clear();
    // A program started by a service or by a scheduled task that runs
    // whether or not anyone is logged on gets a window station nobody sees:
    // its windows would open, and its message boxes wait for ever. Such a
    // program runs in the terminal, as one started by cron does on Linux.
    USEROBJECTFLAGS stationFlags{};
    DWORD nNeeded = 0;
    if (HWINSTA hStation = GetProcessWindowStation();
        hStation && GetUserObjectInformationW(hStation, UOI_FLAGS, &stationFlags,
                                              sizeof(stationFlags), &nNeeded) &&
        !(stationFlags.dwFlags & WSF_VISIBLE)) {
        strProblem = "no window can be opened";
        return nullptr;
    }
    // Under Wine without a display, and on a window station without a
    // desktop, no top-level window can be made; a hidden probe tells.
    HWND hwndProbe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
    if (!hwndProbe) {
        strProblem = "no window can be opened";
        return nullptr;
    }
    DestroyWindow(hwndProbe);
    auto pHost = std::make_unique<CWin32Host>();
    if (!pHost->IsUsable()) {
        strProblem = "no window can be opened";
        return nullptr;
    }
    platform::WatchStopRequests(ForwardStopRequest);
    std::lock_guard<std::mutex> lock(g_stopTargetMutex);
    g_pStopTarget = pHost.get();
    return pHost;
}

void CWin32Host::RequestStop() {
    std::lock_guard<std::mutex> lock(m_sitesMutex);
    m_bStopRequested = true;
    // Message boxes have only OK: answering them lets the handler that
    // waits on one return and take the Cancel.
    if (m_hwndMessages) {
        PostMessageW(static_cast<HWND>(m_hwndMessages), kMsgCloseBoxes, 0, 0);
    }
    for (CSite* pSite : m_sites) {
        pSite->PostCommand(kIdCancel);
    }
}

void CWin32Host::CloseMessageBoxes() {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM) -> BOOL {
            wchar_t szClass[16] = {};
            GetClassNameW(hwnd, szClass, 16);
            if (std::wstring(szClass) == L"#32770" && !IsDialogWindow(hwnd)) {
                PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDOK)));
            }
            return TRUE;
        },
        0);
}

bool CWin32Host::IsDialogWindow(void* hwnd) {
    return hwnd && GetPropW(static_cast<HWND>(hwnd), kDialogProperty) != nullptr;
}

void* CWin32Host::WindowOf(const CDialog& dialog) const {
    std::lock_guard<std::mutex> lock(m_sitesMutex);
    for (CSite* pSite : m_sites) {
        if (pSite->Dialog() == &dialog) {
            return pSite->Window();
        }
    }
    return nullptr;
}

int CWin32Host::RunModal(CDialog& dialog) {
    // A dialog opened while another runs belongs to it.
    HWND hwndOwner = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_sitesMutex);
        if (!m_sites.empty()) {
            hwndOwner = m_sites.back()->Window();
        }
    }
    return RunModalOwnedBy(dialog, hwndOwner);
}

int CWin32Host::RunModalOwnedBy(CDialog& dialog, void* hwndOwner) {
    CSite site(*this, dialog, static_cast<HWND>(hwndOwner));
    dialog.Attach(&site);
    {
        std::lock_guard<std::mutex> lock(m_sitesMutex);
        m_sites.push_back(&site);
        if (m_bStopRequested) {
            site.PostCommand(kIdCancel);
        }
    }
    const int nResult = site.Run();
    std::lock_guard<std::mutex> lock(m_sitesMutex);
    m_sites.erase(std::find(m_sites.begin(), m_sites.end(), &site));
    return nResult;
}

void CWin32Host::ShowMessageBox(const std::string& strText) {
    {
        std::lock_guard<std::mutex> lock(m_sitesMutex);
        if (m_bStopRequested) {
            return;
        }
    }
    // Before any dialog exists the box has no owner and carries the
    // program's name.
    MessageBoxW(nullptr, Widen(strText).c_str(), ProgramName().c_str(), MB_OK | MB_SETFOREGROUND);
}

}  // namespace ui
