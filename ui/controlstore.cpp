/*
 * Holds a dialog's controls as plain values built once from its template, so that a host without
 * windows can answer the dialog's site calls by reading and writing these records. Reads of an id
 * the template lacks see a shared empty state, and writes to one go to a per-thread scratch record
 * and are lost. Commands and quit requests posted from any thread wait in a mutex-guarded queue.
 * They run in order through the dialog's handlers only when the host's thread calls DeliverPosted,
 * and WaitForPosted and Wake let that thread sleep until work or some other input arrives.
 */
#include "ui/controlstore.h"

#include <chrono>

namespace ui {

namespace {

// What Control returns for an unknown id: an empty label, so GetText gives "", ListCount 0 and
// GetProgress 0.
const CControlState g_noControl{};

}  // namespace

CControlStore::CControlStore(CDialog& dialog, int nBaseX, int nBaseY) : m_dialog(dialog) {
    const CDialogTemplate& dialogTemplate = dialog.GetTemplate();
    // Client area and minimum both start at the template's size in pixels; Resize later refuses
    // anything smaller than m_minimum.
    m_client = DialogUnitsToPixels(0, 0, dialogTemplate.cx, dialogTemplate.cy, nBaseX, nBaseY);
    m_minimum = m_client;
    for (const CControlTemplate& control : dialogTemplate.controls) {
        // A later template control with the same id replaces the earlier one's state.
        CControlState& state = m_controls[control.nId];
        state.eKind = control.eKind;
        state.strText = control.strText;
        state.nStyles = control.nStyles;
        // Only the starting flags come from the styles; Enable and Show later change the flags and
        // leave nStyles as the template gave it.
        state.bEnabled = (control.nStyles & kStyleDisabled) == 0;
        state.bVisible = (control.nStyles & kStyleHidden) == 0;
        state.rect = DialogUnitsToPixels(control.x, control.y, control.cx, control.cy, nBaseX,
                                         nBaseY);
        m_order.push_back(control.nId);
    }
}

const CControlState& CControlStore::Control(int nId) const {
    auto it = m_controls.find(nId);
    return it == m_controls.end() ? g_noControl : it->second;
}

CControlState& CControlStore::Mutable(int nId) {
    // A dialog that names a control its template lacks gets a scratch one,
    // as a window system would simply fail the call.
    static thread_local CControlState scratch;
    auto it = m_controls.find(nId);
    if (it == m_controls.end()) {
        // Reset on every miss, so that what one caller wrote to a missing id never shows through
        // to the next.
        scratch = CControlState{};
        return scratch;
    }
    return it->second;
}

std::string CControlStore::GetText(int nId) const { return Control(nId).strText; }
void CControlStore::SetText(int nId, const std::string& strText) { Mutable(nId).strText = strText; }
void CControlStore::Enable(int nId, bool bEnable) { Mutable(nId).bEnabled = bEnable; }
// Has is checked first because the empty default state reads as enabled; an unknown id must report
// false.
bool CControlStore::IsEnabled(int nId) const { return Has(nId) && Control(nId).bEnabled; }
void CControlStore::Show(int nId, bool bShow) { Mutable(nId).bVisible = bShow; }
bool CControlStore::IsVisible(int nId) const { return Has(nId) && Control(nId).bVisible; }
void CControlStore::Move(int nId, const CRect& rect) { Mutable(nId).rect = rect; }
CRect CControlStore::GetRect(int nId) const { return Control(nId).rect; }

void CControlStore::ListInsert(int nId, int nIndex, const std::string& strText, EListMark eMark) {
    CControlState& list = Mutable(nId);
    // With 3 lines, nIndex -1 or 5 becomes 3, which appends at the bottom; 0 to 3 are used as
    // given.
    if (nIndex < 0 || static_cast<size_t>(nIndex) > list.items.size()) {
        nIndex = static_cast<int>(list.items.size());
    }
    list.items.insert(list.items.begin() + nIndex, strText);
    list.marks.insert(list.marks.begin() + nIndex, eMark);
    // The selection stays with its line, as a list box keeps it.
    if (list.nSelection >= nIndex) {
        ++list.nSelection;
    }
}

void CControlStore::ListDelete(int nId, int nIndex) {
    CControlState& list = Mutable(nId);
    // Any negative index empties the list and drops the selection.
    if (nIndex < 0) {
        list.items.clear();
        list.marks.clear();
        list.nSelection = -1;
        return;
    }
    if (static_cast<size_t>(nIndex) >= list.items.size()) {
        return;
    }
    list.items.erase(list.items.begin() + nIndex);
    list.marks.erase(list.marks.begin() + nIndex);
    if (list.nSelection == nIndex) {
        list.nSelection = -1;
    } else if (list.nSelection > nIndex) {
        --list.nSelection;
    }
}

bool CControlStore::ListSelect(int nId, int nIndex) {
    if (!Has(nId)) {
        return false;
    }
    CControlState& list = Mutable(nId);
    // Any negative nIndex means no selection. OnListSelect runs even when the selection does not
    // change.
    if (list.eKind != EControlKind::ListBox || (list.nStyles & kStyleNoSelection) ||
        nIndex >= static_cast<int>(list.items.size())) {
        return false;
    }
    list.nSelection = nIndex < 0 ? -1 : nIndex;
    m_dialog.OnListSelect(nId);
    return true;
}

bool CControlStore::Resize(int nWidth, int nHeight) {
    // With a template of 200 by 100 pixels, Resize(250, 99) fails and changes nothing. OnSize runs
    // before this returns.
    if (!m_dialog.GetTemplate().bResizable || nWidth < m_minimum.Width() ||
        nHeight < m_minimum.Height()) {
        return false;
    }
    m_client = {0, 0, nWidth, nHeight};
    m_dialog.OnSize();
    return true;
}

int CControlStore::ListCount(int nId) const { return static_cast<int>(Control(nId).items.size()); }

void CControlStore::SetProgress(int nId, int nPosition) {
    // Only a bar has a position, as a window system would ignore the call
    // for any other control.
    if (Control(nId).eKind == EControlKind::ProgressBar) {
        Mutable(nId).nPosition = ClampProgress(nPosition);
    }
}

void CControlStore::AddSystemMenuItem(int nCommand, const std::string& strText) {
    m_systemMenu.emplace_back(nCommand, strText);
}

void CControlStore::PostCommand(int nId) {
    {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        // The notify comes after the lock is released, so that a woken waiter does not block at
        // once on the mutex.
        m_queue.push_back({false, nId});
    }
    m_posted.notify_all();
}

void CControlStore::PostQuit() {
    {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        m_queue.push_back({true, 0});
    }
    m_posted.notify_all();
}

void CControlStore::EndDialog(int nResult) {
    // The first result wins; later calls are ignored. Ending only sets the flag, and DeliverPosted
    // stops at its next check.
    if (!m_bEnded) {
        m_bEnded = true;
        m_nResult = nResult;
    }
}

int CControlStore::DefaultButton() const {
    // Template order decides: the first default button that is both visible and enabled is the one
    // Enter presses.
    for (int nId : m_order) {
        const CControlState& state = Control(nId);
        if (state.eKind == EControlKind::PushButton && (state.nStyles & kStyleDefaultButton) &&
            state.bVisible && state.bEnabled) {
            return nId;
        }
    }
    return 0;
}

void CControlStore::DeliverPosted() {
    // The lock is held only while taking an item, so a handler can post more; that work runs in
    // this same call. Items left after the dialog ends stay queued.
    while (!m_bEnded) {
        CPosted posted;
        {
            std::lock_guard<std::mutex> lock(m_postedMutex);
            if (m_queue.empty()) {
                return;
            }
            posted = m_queue.front();
            m_queue.pop_front();
        }
        if (posted.bQuit) {
            EndDialog(kResultQuit);
        } else {
            m_dialog.OnCommand(posted.nId);
        }
    }
}

bool CControlStore::WaitForPosted(int nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_postedMutex);
    // Ends early on queued work or a Wake. m_bWoken is reset, so one Wake ends one wait; after a
    // Wake or a timeout with nothing queued, the result is false.
    m_posted.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                      [this] { return !m_queue.empty() || m_bWoken; });
    m_bWoken = false;
    return !m_queue.empty();
}

bool CControlStore::IsQuitPending() const {
    std::lock_guard<std::mutex> lock(m_postedMutex);
    // The whole queue is searched, so a quit request behind commands also counts.
    for (const CPosted& posted : m_queue) {
        if (posted.bQuit) {
            return true;
        }
    }
    return false;
}

void CControlStore::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        m_bWoken = true;
    }
    m_posted.notify_all();
}

}  // namespace ui
