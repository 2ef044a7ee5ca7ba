#pragma once

#include <string>

// The one value that says why something failed, from the system call up to
// the operator's line. It is made where the failure happens, with the
// system's own code and the words for what was being done ("receive on
// data connection"); each layer that passes it on puts its own words in
// front ("upload of a.txt: receive on data connection: Connection reset by
// peer"), so the cause is never looked up later, from another object or
// after another call has overwritten it.
//
// The kind is for code that must decide (try again after a refusal, tell a
// time-out from an end); the text is for people. A default CError is no
// error.

namespace platform {

enum class EErrorKind {
    None,          // no failure
    TimedOut,      // a time limit or deadline ran out
    Refused,       // nobody listens at the address connected to
    ConnectionLost,  // the peer reset or closed the connection mid-way
    NotFound,      // no such file, folder or host
    AccessDenied,  // permission lacking, or refused as read-only
    Exists,        // the name is taken already
    NoSpace,       // the disk or the quota is full
    Cancelled,     // broken off on request
    Protocol,      // the peer said or did something the exchange does not allow
    Tls,           // TLS could not be had, or failed
    Other,         // anything else the system reports
};

class CError {
public:
    CError() = default;

    // A failure the system reported with nSystemCode (errno here, the
    // GetLastError or WSA code on Windows) while doing strContext.
    static CError FromSystem(int nSystemCode, std::string strContext);
    // A failure of our own making (no system code): strText says it all.
    static CError Make(EErrorKind eKind, std::string strText);

    bool IsError() const { return m_eKind != EErrorKind::None; }
    EErrorKind GetKind() const { return m_eKind; }
    // The system's code; 0 for failures the system did not report.
    int GetSystemCode() const { return m_nSystemCode; }

    // The whole cause as one line: the contexts from the outermost in,
    // then the system's words for its code ("timed out" for every
    // time-out), joined by ": ". Empty for no error.
    std::string GetText() const;

    // Puts strContext in front of what is said; returns *this, so that a
    // layer can pass it on in one expression. Nothing for no error.
    CError& Prefix(const std::string& strContext);
    CError Prefixed(const std::string& strContext) const {
        CError error = *this;
        error.Prefix(strContext);
        return error;
    }

private:
    EErrorKind m_eKind = EErrorKind::None;
    int m_nSystemCode = 0;
    std::string m_strContext;  // "upload of a.txt: receive on data connection"
};

// The kind that a system error code stands for (platform-specific).
EErrorKind KindOfSystemError(int nSystemCode);

}  // namespace platform
