#pragma once

#include <cstddef>
#include <string>

// The line protocol of the command channel on its own: bytes in, whole
// replies out. It owns no socket, so whatever the bytes come from (a
// socket, TLS, a test's table) the rules of where a reply ends are the same:
//
// - a reply is one or more lines, each ended by CR LF;
// - a first line "ddd-..." opens a reply of several lines that ends only at
//   the line beginning "ddd " with the same code; the lines between are
//   text, whatever they hold;
// - any other reply ends at the first line with a blank as its fourth
//   character;
// - a reply that grows to kMaxReplyBytes without ending is not a reply but a
//   misbehaving peer.
class CReplyReader {
public:
    // Replies longer than this are not replies but a misbehaving peer.
    static constexpr size_t kMaxReplyBytes = 65536;
    // The code of a reply that did not arrive whole; no caller expects it.
    static constexpr int kNoReply = 0;

    enum class EStatus {
        NeedMore,  // the reply goes on
        Complete,  // GetText() is one whole reply, GetCode() its code
        TooLong,   // kMaxReplyBytes arrived without an end; nothing more is taken
    };

    // Takes the next byte of the reply under way.
    EStatus Add(char c);
    // Takes bytes up to the end of one reply, or all of them when it does not
    // end among them; returns how many it took (the rest belong to the next
    // reply). *peStatus says what came of them.
    size_t Feed(const char* pBytes, size_t nLength, EStatus* peStatus);

    // What arrived of the reply under way, or the whole reply once complete.
    const std::string& GetText() const { return m_strReply; }
    // The code of the complete reply (its first three digits); kNoReply
    // while none is complete.
    int GetCode() const { return m_nCode; }
    bool IsComplete() const { return m_eStatus == EStatus::Complete; }

    // Begins the next reply.
    void Reset();

private:
    std::string m_strReply;       // the lines ended so far and the line under way
    size_t m_nLineStart = 0;      // where the line under way begins in m_strReply
    int m_nCode = kNoReply;
    EStatus m_eStatus = EStatus::NeedMore;
};
