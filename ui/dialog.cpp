/*
 * Forwards each control call of a dialog to the site attached while it runs. Without a site,
 * writes do nothing and reads return empty values: "", false, an empty rectangle, 0, -1 for a
 * selection and kResultQuit for a child dialog. The host attaches the site for the run and
 * detaches it afterwards.
 */
#include "ui/dialog.h"

namespace ui {

CDialog::~CDialog() {
    // A dialog destroyed while still attached tells its site, so that the site stops calling this
    // object.
    if (m_pSite) {
        m_pSite->OnDialogGone();
    }
}

void CDialog::OnCommand(int nId) {
    // Only OK and Cancel get default behaviour here; other ids are ignored unless a subclass
    // overrides OnCommand.
    if (nId == kIdOk) {
        OnOK();
    } else if (nId == kIdCancel) {
        OnCancel();
    }
}

std::string CDialog::GetItemText(int nId) const {
    return m_pSite ? m_pSite->GetText(nId) : std::string();
}
void CDialog::SetItemText(int nId, const std::string& strText) {
    if (m_pSite) m_pSite->SetText(nId, strText);
}
void CDialog::EnableItem(int nId, bool bEnable) {
    if (m_pSite) m_pSite->Enable(nId, bEnable);
}
bool CDialog::IsItemEnabled(int nId) const { return m_pSite && m_pSite->IsEnabled(nId); }
void CDialog::ShowItem(int nId, bool bShow) {
    if (m_pSite) m_pSite->Show(nId, bShow);
}
void CDialog::MoveItem(int nId, const CRect& rect) {
    if (m_pSite) m_pSite->Move(nId, rect);
}
CRect CDialog::GetItemRect(int nId) const { return m_pSite ? m_pSite->GetRect(nId) : CRect(); }
void CDialog::SetFocusItem(int nId) {
    if (m_pSite) m_pSite->SetFocus(nId);
}
CRect CDialog::GetClientRect() const { return m_pSite ? m_pSite->GetClientRect() : CRect(); }
void CDialog::ListInsert(int nId, int nIndex, const std::string& strText, EListMark eMark) {
    if (m_pSite) m_pSite->ListInsert(nId, nIndex, strText, eMark);
}
void CDialog::ListDelete(int nId, int nIndex) {
    if (m_pSite) m_pSite->ListDelete(nId, nIndex);
}
int CDialog::ListCount(int nId) const { return m_pSite ? m_pSite->ListCount(nId) : 0; }
// -1 matches the site's value for no selection.
int CDialog::ListGetSelection(int nId) const {
    return m_pSite ? m_pSite->ListGetSelection(nId) : -1;
}
void CDialog::SetItemProgress(int nId, int nPosition) {
    if (m_pSite) m_pSite->SetProgress(nId, nPosition);
}
int CDialog::GetItemProgress(int nId) const { return m_pSite ? m_pSite->GetProgress(nId) : 0; }
void CDialog::AddSystemMenuItem(int nCommand, const std::string& strText) {
    if (m_pSite) m_pSite->AddSystemMenuItem(nCommand, strText);
}
void CDialog::ShowMessageBox(const std::string& strText) {
    if (m_pSite) m_pSite->ShowMessageBox(strText);
}
void CDialog::PostCommand(int nId) {
    if (m_pSite) m_pSite->PostCommand(nId);
}
void CDialog::EndDialog(int nResult) {
    if (m_pSite) m_pSite->EndDialog(nResult);
}
void CDialog::Minimize() {
    if (m_pSite) m_pSite->Minimize();
}
// Without a site, the child dialog is never shown and reports kResultQuit, as though a quit
// request had ended it.
int CDialog::RunChild(CDialog& dialog) { return m_pSite ? m_pSite->RunModal(dialog) : kResultQuit; }
void CDialog::PostQuit() {
    if (m_pSite) m_pSite->PostQuit();
}

}  // namespace ui
