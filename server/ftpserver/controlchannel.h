#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "server/ftpserver/sessionhost.h"

// A session's command connection: the lines the client sends, the replies
// it is sent (in the clear or under TLS), and the trace of both. Replies and
// trace lines may be held and written together, so that a client's batch of
// commands costs one write, not one per command.

// The name of a source file without its folders, for trace lines.
constexpr const char* SourceFileName(const char* pszPath) {
    const char* pszName = pszPath;
    for (const char* p = pszPath; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            pszName = p + 1;
        }
    }
    return pszName;
}

// A trace line of this source file and line; "channel" is what traces.
#define FTP_TRACE(channel, nError, strMessage) \
    (channel).Trace(SourceFileName(__FILE__), __LINE__, (nError), (strMessage))
// A failure with its error value: the words of the trace, ": " and the
// cause, with the system's code.
#define FTP_TRACE_ERROR(channel, strWords, error)                                      \
    do {                                                                              \
        const platform::CError traced_ = (error);                                     \
        (channel).Trace(SourceFileName(__FILE__), __LINE__, traced_.GetSystemCode(), \
                        std::string(strWords) + ": " + traced_.GetText());            \
    } while (false)

// One command line as the session reads it.
struct CCommandLine {
    std::string strCommand;   // upper case
    std::string strArgument;  // as sent, trimmed of blanks
    bool bTooLong = false;    // the line was longer than kMaxCommandLine
};

class CControlChannel {
public:
    // The command word and argument of a received line: the text ends at
    // its first NUL byte, blanks around both are dropped, the word is
    // taken in upper case.
    static void ParseCommandLine(std::string strLine, CCommandLine& command);

    // The longest command line taken, its line end not counted. A longer line
    // is answered "500 Command line too long." and dropped whole.
    static constexpr size_t kMaxCommandLine = 8192;

    CControlChannel(CSessionHost& host, platform::CSocket socket, int nTimeoutMs);

    platform::CSocket& Socket() { return m_socket; }
    platform::CTlsStream& Tls() { return m_tls; }
    bool IsTls() const { return m_tls.IsOpen(); }

    // The next line, without its line end. bTooLong: the line was longer
    // than kMaxCommandLine and strLine is empty. False when the connection
    // ended or failed (traced), or the login's time ran out.
    bool ReceiveLine(std::string& strLine, bool& bTooLong);
    // Whether a whole line is waiting already.
    bool HasLineWaiting() const;
    // The lines received complete and not yet taken, up to nMax, each
    // without its line end; none longer than kMaxCommandLine is given, nor
    // any after it.
    std::vector<std::string> WaitingLines(size_t nMax) const;
    // Takes in what the client has sent meanwhile, without waiting for it.
    // True when it found the connection ended or failed instead; false also
    // when it did not look (a line is waiting already, or TLS).
    bool TakeWaitingInput();
    // Forgets what was received and not yet taken: after AUTH it was said in
    // the clear and must not pass for what is said under TLS.
    void DropPendingInput();

    // Sends one reply line (held while holding is on).
    bool SendReply(const std::string& strReply);
    // A place for a reply whose text is known only later (an upload that
    // is finished on another thread): the replies sent after it wait behind
    // it, in order, until FillReply gives its text. Returns its number.
    size_t ReserveReply();
    // The text of reserved reply nReserved; it and what waited behind it go
    // out once nothing reserved before it is still open.
    bool FillReply(size_t nReserved, const std::string& strReply);
    // While on, replies are held until a reply is sent with it off, or the
    // channel waits for the client.
    void HoldReplies(bool bHold) { m_bHoldReplies = bHold; }
    bool IsHoldingReplies() const { return m_bHoldReplies; }
    // While on, trace lines are held and written together.
    void HoldTrace(bool bHold) { m_bHoldTrace = bHold; }
    // Sends what is held, and writes the held trace.
    void SendHeldOutput();

    void Trace(const char* pszFile, int nLine, int nError, const std::string& strMessage);

    // Every receive from now ends by this time; LoginTimedOut says whether
    // it did. Cleared by EndLoginDeadline.
    void SetLoginDeadline(std::chrono::steady_clock::time_point deadline);
    void EndLoginDeadline();
    bool IsLoginDeadlinePassed() const;
    bool LoginTimedOut() const { return m_bLoginTimedOut; }
    void SetLoginTimedOut() { m_bLoginTimedOut = true; }

private:
    // Where the next line of m_strPending begins: past the LF of a CR LF
    // that was split between two receives.
    size_t NextLineStart() const;
    void WriteHeldTrace();
    bool SendText(const std::string& strText);
    // SendReply, ahead of the replies waiting behind a reserved one.
    bool SendReplyNow(const std::string& strReply);

    CSessionHost& m_host;
    platform::CSocket m_socket;
    platform::CTlsStream m_tls;  // open once AUTH TLS succeeded
    int m_nTimeoutMs;
    std::string m_strPending;  // received bytes after the current line
    bool m_bAfterCr = false;   // the last line ended in a CR that closed a receive
    bool m_bHoldTrace = false;
    bool m_bHoldReplies = false;
    std::string m_strHeldReplies;
    // Reserved replies not yet sent, oldest first, each with the replies
    // sent after it (its own text first, empty until filled).
    struct CReserved {
        bool bFilled = false;
        std::vector<std::string> vecReplies;
    };
    std::deque<CReserved> m_deqReserved;
    size_t m_nFirstReserved = 0;  // the number of m_deqReserved's front
    std::vector<CSessionHost::CTraceLine> m_vecHeldTrace;
    std::optional<std::chrono::steady_clock::time_point> m_loginDeadline;
    bool m_bLoginTimedOut = false;
};
