/*
 * Drives a dialog under test with no windows: a CSite built on CControlStore keeps the control
 * state, files message boxes into m_messages and hands nested dialogs back to the host. Open
 * attaches the site and runs the dialog's initialisation. Each later action calls a dialog handler
 * and then Deliver, which runs posted work and, once the dialog has ended, destroys and detaches
 * it one time only. The actions that reach the dialog return early once m_bDestroyed is set.
 */
#include "ui/test_host.h"

#include <algorithm>
#include <chrono>

namespace ui {

class CTestHost::CSite : public CControlStore {
public:
    CSite(CTestHost& host, CDialog& dialog) : CControlStore(dialog), m_host(host) {}

    void ShowMessageBox(const std::string& strText) override { m_host.m_messages.push_back(strText); }
    int RunModal(CDialog& dialog) override { return m_host.RunModal(dialog); }
    // Read by the destructor, so that a dialog that reported itself gone is not touched again.
    void OnDialogGone() override { m_bGone = true; }

    bool m_bGone = false;

private:
    CTestHost& m_host;
};

CTestHost::~CTestHost() {
    // Tears down only a dialog that was opened, has not been destroyed by Deliver and is not gone,
    // in the same order Deliver uses.
    if (m_pSite && !m_bDestroyed && !static_cast<CSite&>(*m_pSite).m_bGone) {
        m_pSite->Dialog().OnDestroy();
        m_pSite->Dialog().Attach(nullptr);
    }
}

void CTestHost::Open(CDialog& dialog) {
    m_pSite = std::make_unique<CSite>(*this, dialog);
    m_bDestroyed = false;
    dialog.Attach(m_pSite.get());
    dialog.OnInitDialog();
    Deliver();
}

int CTestHost::RunModal(CDialog& dialog) {
    // The site is local, so a child's state lives only for this call; its texts are copied before
    // OK is pressed, as initialisation left them.
    CSite site(*this, dialog);
    dialog.Attach(&site);
    dialog.OnInitDialog();
    CChildDialog child;
    child.strCaption = dialog.GetTemplate().strCaption;
    for (const CControlTemplate& control : dialog.GetTemplate().controls) {
        child.texts[control.nId] = site.GetText(control.nId);
    }
    m_children.push_back(child);
    dialog.OnCommand(kIdOk);
    dialog.OnDestroy();
    dialog.Attach(nullptr);
    // A child that did not end on OK still reports kIdOk.
    return site.IsEnded() ? site.Result() : kIdOk;
}

void CTestHost::Deliver() {
    m_pSite->DeliverPosted();
    // m_bDestroyed makes this teardown run at most once.
    if (m_pSite->IsEnded() && !m_bDestroyed) {
        m_bDestroyed = true;
        m_pSite->Dialog().OnDestroy();
        m_pSite->Dialog().Attach(nullptr);
    }
}

bool CTestHost::Press(int nId) {
    if (m_bDestroyed || !m_pSite->IsVisible(nId) || !m_pSite->IsEnabled(nId) ||
        Control(nId).eKind != EControlKind::PushButton) {
        return false;
    }
    m_pSite->Dialog().OnCommand(nId);
    Deliver();
    return true;
}

void CTestHost::Cancel() {
    if (!m_bDestroyed) {
        m_pSite->Dialog().OnCommand(kIdCancel);
        Deliver();
    }
}

// Unlike the other actions, this checks no m_bDestroyed and delivers nothing.
void CTestHost::Type(int nId, const std::string& strText) { m_pSite->SetText(nId, strText); }

bool CTestHost::Resize(int nWidth, int nHeight) {
    if (m_bDestroyed || !m_pSite->Resize(nWidth, nHeight)) {
        return false;
    }
    Deliver();
    return true;
}

bool CTestHost::SelectLine(int nId, int nIndex) {
    if (m_bDestroyed || !m_pSite->ListSelect(nId, nIndex)) {
        return false;
    }
    Deliver();
    return true;
}

void CTestHost::ChooseSystemMenu(int nCommand) {
    if (!m_bDestroyed) {
        m_pSite->Dialog().OnSysCommand(nCommand);
        Deliver();
    }
}

bool CTestHost::WaitForEnd(int nTimeoutMs) {
    // With nTimeoutMs zero or below, the loop breaks at once and the result is whether the dialog
    // had already ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!m_bDestroyed) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        m_pSite->WaitForPosted(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
        Deliver();
    }
    return m_bDestroyed;
}

bool CTestHost::WaitUntil(const std::function<bool()>& done, int nTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!done() && !m_bDestroyed) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        // Short waits: done() may turn true without anything being posted.
        m_pSite->WaitForPosted(static_cast<int>(std::min<long long>(
            50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())));
        Deliver();
    }
    // Evaluated again, so a done() that holds counts even after a timeout; with nTimeoutMs 120 the
    // waits are at most 50, 50 and 20 ms.
    return done();
}

}  // namespace ui
