// The command channel's line protocol alone: byte sequences in, whole
// replies out, however the bytes are cut into receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/transfer/replyreader.h"

namespace {

// Gathers everything Read saw in one byte stream, so a whole case is checked with a single
// defaulted equality.
struct CReplies {
    std::vector<std::pair<std::string, int>> vecComplete;  // text and code, in order
    std::string strPending;                                // of a reply not yet ended
    // Set once Feed reports TooLong, after which Read feeds nothing more.
    bool bTooLong = false;

    bool operator==(const CReplies&) const = default;
};

// Runs the reader over the pieces, beginning a new reply after each one.
CReplies Read(const std::vector<std::string>& vecPieces) {
    CReplies result;
    // A fresh reader for each call keeps cases and cuts from sharing state.
    CReplyReader reader;
    for (const std::string& strPiece : vecPieces) {
        size_t nDone = 0;
        // Stopping on TooLong leaves the remaining bytes unfed, so the pending text stays frozen
        // where the reader gave up.
        while (nDone < strPiece.size() && !result.bTooLong) {
            // Preset so that a Feed which leaves the status untouched counts as wanting more
            // bytes.
            CReplyReader::EStatus eStatus = CReplyReader::EStatus::NeedMore;
            // Feed returns how many bytes it took; the rest of the piece is fed again, so a piece
            // holding several back-to-back replies yields them one at a time.
            nDone += reader.Feed(strPiece.data() + nDone, strPiece.size() - nDone, &eStatus);
            if (eStatus == CReplyReader::EStatus::Complete) {
                result.vecComplete.emplace_back(reader.GetText(), reader.GetCode());
                // Without the Reset the next reply's text would be appended to this one.
                reader.Reset();
            } else if (eStatus == CReplyReader::EStatus::TooLong) {
                result.bTooLong = true;
            }
        }
    }
    // Empty when the stream stopped exactly after a complete reply, as every expectation without a
    // partial reply requires.
    result.strPending = reader.GetText();
    return result;
}

// Google Test finds this overload by argument-dependent lookup, since it shares the anonymous
// namespace with CReplies, so a failing EXPECT_EQ prints each reply's code and escaped text
// instead of raw bytes.
void PrintTo(const CReplies& replies, std::ostream* pOut) {
    for (const auto& [strText, nCode] : replies.vecComplete) {
        *pOut << "[" << nCode << " " << ::testing::PrintToString(strText) << "] ";
    }
    *pOut << "pending " << ::testing::PrintToString(replies.strPending)
          << (replies.bTooLong ? " too long" : "");
}

// Every case must give the same result whole, split in two at any offset, and fed one byte per
// piece.
TEST(ReplyReader, FindsEveryReplyWhereverTheBytesAreCut) {
    struct Case {
        const char* pszName;
        std::string strBytes;
        CReplies expected;
    };
    // By these expectations the code comes from the leading digits of the first line ("2x0 ok"
    // gives 2, "abc ok" gives 0), and only a CRLF-ended line starting with that code and a space
    // ends the reply, so "421 b" inside a 220 reply continues it.
    const Case cases[] = {
        {"one line", "220 Ready\r\n", {{{"220 Ready\r\n", 220}}, "", false}},
        {"two lines", "220-Welcome\r\n220 Ready\r\n",
         {{{"220-Welcome\r\n220 Ready\r\n", 220}}, "", false}},
        {"inner line without code", "220-a\r\nxyz\r\n220 b\r\n",
         {{{"220-a\r\nxyz\r\n220 b\r\n", 220}}, "", false}},
        {"bare LF does not end a line", "220 a\nb\r\n", {{{"220 a\nb\r\n", 220}}, "", false}},
        {"bare CR does not end a line", "220 a\rb\r\n", {{{"220 a\rb\r\n", 220}}, "", false}},
        {"short lines continue", "220-a\r\n\r\n22\r\n220 ok\r\n",
         {{{"220-a\r\n\r\n22\r\n220 ok\r\n", 220}}, "", false}},
        {"a short first line has no code", "\r\n220 ok\r\n", {{{"\r\n220 ok\r\n", 0}}, "", false}},
        // Inside a reply a line ends it only with the reply's own code.
        {"text line with a blank fourth",
         "220-Welcome\r\nThe files of the sales office\r\n220 ready\r\n",
         {{{"220-Welcome\r\nThe files of the sales office\r\n220 ready\r\n", 220}}, "", false}},
        {"another code inside", "220-a\r\n421 b\r\n220 c\r\n",
         {{{"220-a\r\n421 b\r\n220 c\r\n", 220}}, "", false}},
        {"cut before its own code", "220-a\r\n421 b\r\n", {{}, "220-a\r\n421 b\r\n", false}},
        {"other code", "421 Busy\r\n", {{{"421 Busy\r\n", 421}}, "", false}},
        {"not numeric", "abc ok\r\n", {{{"abc ok\r\n", 0}}, "", false}},
        {"partly numeric", "2x0 ok\r\n", {{{"2x0 ok\r\n", 2}}, "", false}},
        {"cut in a line", "220 Rea", {{}, "220 Rea", false}},
        {"cut after a continuation", "220-a\r\n", {{}, "220-a\r\n", false}},
        {"nothing", "", {{}, "", false}},
        // Pipelined commands: the replies come back to back.
        {"replies back to back", "331 Password.\r\n230-Hello\r\n230 In.\r\n200 Binary.\r\n",
         {{{"331 Password.\r\n", 331}, {"230-Hello\r\n230 In.\r\n", 230}, {"200 Binary.\r\n", 200}},
          "",
          false}},
        {"a reply and the start of the next", "226 Done.\r\n150 Open",
         {{{"226 Done.\r\n", 226}}, "150 Open", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Read({c.strBytes}), c.expected);
        // Cut once in every place, and byte by byte.
        for (size_t nCut = 0; nCut <= c.strBytes.size(); ++nCut) {
            SCOPED_TRACE(nCut);
            // nCut runs up to the full size, so either piece may be empty; Read's inner loop then
            // feeds nothing for it.
            EXPECT_EQ(Read({c.strBytes.substr(0, nCut), c.strBytes.substr(nCut)}), c.expected);
        }
        std::vector<std::string> vecBytes;
        for (char ch : c.strBytes) {
            // One-byte pieces also split CR from LF, so the reader must carry a half-seen line
            // ending between calls.
            vecBytes.emplace_back(1, ch);
        }
        EXPECT_EQ(Read(vecBytes), c.expected);
    }
}

TEST(ReplyReader, GivesUpOnAReplyThatNeverEnds) {
    std::string strEndless;
    // Only continuation lines, so no line ever ends the reply and the text grows at least 1000
    // bytes past the limit.
    while (strEndless.size() < CReplyReader::kMaxReplyBytes + 1000) {
        strEndless += "220-more\r\n";
    }
    // Cuts at the start, inside the first line, just before and at the limit, and after all bytes
    // must all stop with exactly the first kMaxReplyBytes bytes pending.
    for (const size_t nCut : {size_t{0}, size_t{7}, CReplyReader::kMaxReplyBytes - 1,
                              CReplyReader::kMaxReplyBytes, strEndless.size()}) {
        SCOPED_TRACE(nCut);
        const CReplies replies = Read({strEndless.substr(0, nCut), strEndless.substr(nCut)});
        EXPECT_TRUE(replies.bTooLong);
        EXPECT_THAT(replies.vecComplete, ::testing::IsEmpty());
        EXPECT_EQ(replies.strPending, strEndless.substr(0, CReplyReader::kMaxReplyBytes));
    }
    // A reply that ends at the very limit is still one.
    std::string strAtLimit = "220-";
    // Four bytes of "220-" plus this filler plus the ten bytes of "\r\n220 ok\r\n" add up to
    // kMaxReplyBytes, which the ASSERT checks.
    strAtLimit += std::string(CReplyReader::kMaxReplyBytes - strAtLimit.size() - 10, 'x');
    strAtLimit += "\r\n220 ok\r\n";
    ASSERT_EQ(strAtLimit.size(), CReplyReader::kMaxReplyBytes);
    const CReplies replies = Read({strAtLimit});
    // A reply whose last byte lands exactly on the limit still completes, so the limit is
    // inclusive.
    EXPECT_FALSE(replies.bTooLong);
    ASSERT_EQ(replies.vecComplete.size(), 1u);
    EXPECT_EQ(replies.vecComplete[0].second, 220);
}

}  // namespace
