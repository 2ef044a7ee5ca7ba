#include "platform/error.h"

#include <utility>

#include "platform/file.h"

namespace platform {

CError CError::FromSystem(int nSystemCode, std::string strContext) {
    CError error;
    error.m_eKind = KindOfSystemError(nSystemCode);
    error.m_nSystemCode = nSystemCode;
    error.m_strContext = std::move(strContext);
    return error;
}

CError CError::Make(EErrorKind eKind, std::string strText) {
    CError error;
    error.m_eKind = eKind == EErrorKind::None ? EErrorKind::Other : eKind;
    error.m_strContext = std::move(strText);
    return error;
}

std::string CError::GetText() const {
    if (!IsError()) {
        return {};
    }
    if (m_nSystemCode == 0) {
        return m_strContext;
    }
    // A time-out comes as EAGAIN on Linux ("Resource temporarily
    // unavailable") and as a long sentence on Windows: the same plain words
    // on both say what happened.
    const std::string strWords =
        m_eKind == EErrorKind::TimedOut ? std::string("timed out") : GetSystemErrorText(m_nSystemCode);
    return m_strContext.empty() ? strWords : m_strContext + ": " + strWords;
}

CError& CError::Prefix(const std::string& strContext) {
    if (IsError() && !strContext.empty()) {
        m_strContext = m_strContext.empty() ? strContext : strContext + ": " + m_strContext;
    }
    return *this;
}

}  // namespace platform
