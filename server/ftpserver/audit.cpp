// The audit trail: who did what, one line each, in the operator's log.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/log.h"
#include "server/ftpserver/ftpsession.h"

void CFtpSession::Audit(const char* pszEvent, const std::string& strDetail) {
    m_host.LogLine(LogTimeStamp() + " " + pszEvent + ": user '" + m_strUser + "' from " +
                   m_peerAddress.GetAddressText() + ": " + strDetail);
}

void CFtpSession::AuditTransfer(const char* pszKind, const std::string& strShown,
                                std::chrono::steady_clock::time_point start, bool bOk,
                                uint64_t nBytes) {
    // Time is measured on the steady clock, so a change to the system clock during a transfer
    // cannot skew the duration.
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    // Seconds with their milliseconds: "0.012 s".
    std::string strMs = std::to_string(nMs % 1000);
    // Pads the milliseconds to three digits, so that 2007 ms gives "007" and the line reads "2.007
    // s" rather than "2.7 s".
    strMs.insert(0, 3 - strMs.size(), '0');
    const std::string strSeconds = std::to_string(nMs / 1000) + "." + strMs + " s";
    // Only a success reports the byte count; a failure shows just the time it took.
    Audit(pszKind, strShown + (bOk ? ", " + std::to_string(nBytes) + " bytes in " + strSeconds + ", OK"
                                   : ", FAILED after " + strSeconds));
}

// Deletes, folder removals and renames end here, with the outcome written as OK or FAILED after
// the detail.
void CFtpSession::AuditChange(const char* pszKind, const std::string& strDetail, bool bOk) {
    Audit(pszKind, strDetail + (bOk ? ", OK" : ", FAILED"));
}
