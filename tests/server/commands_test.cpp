// The session's commands, each through the command table: a whole client
// script is sent over a connected pair of sockets, the session runs to its
// end on this thread, and its replies are compared line by line.

#include "server/ftpserver/ftpsession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/server/inprocess_host.h"
#include "tests/support/fsutil.h"
#include "tests/support/tempdir.h"

namespace {

// Holds the expected reply lines and a fixture that checks the session's commands without a
// network. For each case, FreshTree makes a new temporary tree. Replies writes a whole script into
// one end of a socket pair and half-closes it. The session then runs to its end on the test
// thread, and the client end's bytes are split into CR LF lines with the greeting checked and
// removed. RepliesAfterLogin also strips the two login replies, and ExpectReplies compares the
// lines whole or by prefix. The tests walk every row of the command table, then the state that
// REST and RNFR leave for the next command.
const std::string kNotLoggedIn = "530 Not logged in.";
const std::string kDone = "200 Done";
const std::string kOpening = "150 File status Ok, opening data connection.";
const std::string kNoData = "425 Cannot open data connection.";
const std::string kBadSequence = "503 Bad sequence of commands.";
const std::string kCompleted = "250 Requested file action completed.";
const std::string kClosing = "221 Service closing control connection.";
const std::string kBadRestart = "554 Requested action not taken: invalid REST parameter.";
const std::vector<std::string> kFeatures = {
    "211-Features:", " BASE", " DLTA", " EPRT", " EPSV", " HASH SHA-256*;MD5", " MD5", " MDTM", " MFMT", " MODE B",
    " PASV", " PTCH", " REST STREAM", " SIGN", " SIZE", " TIME", " UTF8", "211 End"};

using CTestHost = CInProcessSessionHost;

class CommandsTest : public ::testing::Test {
protected:
    // The whole suite skips on Windows, so a case there never builds a tree or runs a session.
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "no connected pair of sockets within a process on Windows";
#endif
        FreshTree();
    }

    // A tree of its own for each case that changes it: a file and a folder.
    void FreshTree() {
        // Replacing the pointer drops the previous case's directory object, so a case always
        // starts from a.txt with three bytes and an empty sub.
        m_pRoot = std::make_unique<testsupport::CTempDir>();
        ASSERT_TRUE(m_pRoot->WriteFile("a.txt", "abc"));
        ASSERT_TRUE(testsupport::MakeFolder(m_pRoot->Join("sub")));
    }

    // The replies to strScript (lines ended by CR LF), after the greeting.
    std::vector<std::string> Replies(const std::string& strScript) {
        CSessionSettings settings;
        settings.strWelcome = "test";
        settings.strSystem = "<System>";
        settings.strHelp = "<Help>";
        settings.strStartDir = m_pRoot->Path();
        // The session gets both the start directory as given and its resolved real path; failing
        // to resolve it fails the case but still runs the session.
        EXPECT_TRUE(platform::GetRealPath(m_pRoot->Path(), settings.strRealStartDir));
        settings.users = std::vector<CFileSyncServerUser>{{"op", "pw"}};
        // With the script already sent and the input half-closed, these limits only bound a
        // session that waits for more input.
        settings.nTimeoutMs = 2000;
        settings.nLoginTimeoutMs = 10000;
        CTestHost host;
        platform::CSocket client;
        platform::CSocket control;
        // The full script is sent before the session starts on this same thread, so the pair must
        // hold it unread until Run reads it.
        if (!platform::CSocket::CreatePair(client, control, 1 << 20) ||
            !client.SendAll(strScript.data(), strScript.size())) {
            ADD_FAILURE() << "no pair of sockets";
            return {};
        }
        // Ending the client's sending side lets the session meet end of input after the script's
        // last line instead of waiting for further commands.
        client.ShutdownSending();
        // Fixed loopback peer and local addresses, so replies that carry an address (such as
        // PASV's leading 127,0,0,1) are the same on each run.
        platform::CSocketAddress peer{0x7F000001, 50000};
        platform::CSocketAddress local{0x7F000001, 21};
        {
            // The session owns the moved control end and is destroyed at the block's close, before
            // the client reads its replies.
            CFtpSession session(settings, host, std::move(control), peer, &local);
            session.Run();
        }
        std::string strReceived;
        char buffer[4096];
        // Bounds each Receive, so the loop ends on end of stream, on an error or after two seconds
        // without bytes.
        client.SetTimeouts(2000);
        for (int64_t nRead; (nRead = client.Receive(buffer, sizeof(buffer))) > 0;) {
            strReceived.append(buffer, static_cast<size_t>(nRead));
        }
        std::vector<std::string> lines;
        // Only text ended by CR LF becomes a line; bytes after the last CR LF are dropped, so a
        // cut-off reply shows up as a missing line.
        for (size_t nStart = 0, nEnd; (nEnd = strReceived.find("\r\n", nStart)) != std::string::npos;
             nStart = nEnd + 2) {
            lines.push_back(strReceived.substr(nStart, nEnd - nStart));
        }
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            // The greeting is built from strWelcome, which is "test" here.
            EXPECT_EQ(lines.front(), "220 test");
            lines.erase(lines.begin());
        }
        return lines;
    }

    std::vector<std::string> RepliesAfterLogin(const std::string& strScript) {
        // The login lines come first in the same script, so both of their replies lead the output
        // and are removed before the caller sees it.
        std::vector<std::string> lines = Replies("USER op\r\nPASS pw\r\n" + strScript);
        EXPECT_GE(lines.size(), 2u);
        if (lines.size() >= 2) {
            EXPECT_EQ(lines[0], "331 User name Ok, need password.");
            EXPECT_EQ(lines[1], "230 Logged in.");
            lines.erase(lines.begin(), lines.begin() + 2);
        }
        return lines;
    }

    std::unique_ptr<testsupport::CTempDir> m_pRoot;
};

// Replies compare whole, but a reply given as "prefix*" only by its start
// (passive ports and clocks differ from run to run).
void ExpectReplies(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                   const std::string& strCase) {
    // ASSERT_EQ returns from this helper only, so a size mismatch skips the line checks for this
    // case while the calling loop goes on.
    ASSERT_EQ(actual.size(), expected.size()) << strCase << ": " << ::testing::PrintToString(actual);
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& strExpected = expected[i];
        // A trailing star makes the rest a prefix: "200 20*" compares only the first six
        // characters of the actual reply.
        if (!strExpected.empty() && strExpected.back() == '*') {
            EXPECT_EQ(actual[i].substr(0, strExpected.size() - 1),
                      strExpected.substr(0, strExpected.size() - 1))
                << strCase;
        } else {
            EXPECT_EQ(actual[i], strExpected) << strCase;
        }
    }
}

// Appends one reply to a copied list; FEAT before the login uses it to expect the full feature
// list followed by the refusal.
std::vector<std::string> Then(std::vector<std::string> lines, const std::string& strLast) {
    lines.push_back(strLast);
    return lines;
}

// Each command as the first line of a connection (before the login: those
// that stock clients ask first are answered, any other ends the attempt)
// and as the first line after the login.
TEST_F(CommandsTest, EachCommandBeforeAndAfterTheLogin) {
    // One command line with its expected replies when sent first on a fresh connection and when
    // sent right after the login.
    struct Case {
        std::string strLine;
        std::vector<std::string> before;  // the replies, the login's refusal included
        std::vector<std::string> after;
    };
    // Before the login, only the commands whose row lists a reply are answered, and each script
    // ends in the 530 refusal. After the login, a repeated USER or PASS gets 332 followed by the
    // closing 221.
    const std::vector<Case> cases = {
        {"USER op", {"331 User name Ok, need password.", kNotLoggedIn},
         {"332 Need account for login.", kClosing}},
        {"PASS pw", {kNotLoggedIn}, {"332 Need account for login.", kClosing}},
        {"QUIT", {kNotLoggedIn}, {kClosing}},
        {"ACCT x", {kNotLoggedIn}, {"202 Command not implemented."}},
        {"FEAT", Then(kFeatures, kNotLoggedIn), kFeatures},
        {"SYST", {"215 <System>", kNotLoggedIn}, {"215 <System>"}},
        {"OPTS UTF8 ON", {kDone, kNotLoggedIn}, {kDone}},
        {"AUTH TLS", {"502 Command not implemented.", kNotLoggedIn}, {"502 Command not implemented."}},
        {"PBSZ 0", {kBadSequence, kNotLoggedIn}, {kBadSequence}},
        {"PROT P", {kBadSequence, kNotLoggedIn}, {kBadSequence}},
        {"HELP", {kNotLoggedIn}, {"211 <Help>"}},
        {"NOOP", {kNotLoggedIn}, {kDone}},
        {"TYPE I", {kNotLoggedIn}, {kDone}},
        {"STRU F", {kNotLoggedIn}, {kDone}},
        {"MODE S", {kNotLoggedIn}, {kDone}},
        {"TIME", {kNotLoggedIn}, {"200 20*"}},
        {"MD5 a.txt", {kNotLoggedIn}, {"200 900150983cd24fb0d6963f7d28e17f72"}},
        {"HASH a.txt", {kNotLoggedIn},
         {"213 SHA-256 0-2 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad a.txt"}},
        {"OPTS HASH MD5", {"200 MD5", kNotLoggedIn}, {"200 MD5"}},
        {"PORT 127,0,0,1,4,1", {kNotLoggedIn}, {kDone}},
        {"EPRT |1|127.0.0.1|1025|", {kNotLoggedIn}, {kDone}},
        {"PASV", {kNotLoggedIn}, {"227 Entering Passive Mode (127,0,0,1,*"}},
        {"EPSV", {kNotLoggedIn}, {"229 Entering Extended Passive Mode (|||*"}},
        {"ALLO 5", {kNotLoggedIn}, {kDone}},
        {"REST 1", {kNotLoggedIn},
         {"350 Restarting at 1. Send STORE or RETRIEVE to initiate transfer."}},
        {"LIST", {kNotLoggedIn}, {kOpening, kNoData}},
        {"NLST", {kNotLoggedIn}, {kOpening, kNoData}},
        {"RETR a.txt", {kNotLoggedIn}, {kOpening, kNoData}},
        {"STOR new.txt", {kNotLoggedIn}, {kNoData}},
        {"SIZE a.txt", {kNotLoggedIn}, {"213 3"}},
        {"MDTM a.txt", {kNotLoggedIn}, {"213 *"}},
        {"MFMT 20200102030405 a.txt", {kNotLoggedIn}, {"213 Modify=20200102030405; a.txt"}},
        {"DELE a.txt", {kNotLoggedIn}, {kCompleted}},
        {"CWD sub", {kNotLoggedIn}, {"200 \"/sub\""}},
        {"XCWD sub", {kNotLoggedIn}, {"200 \"/sub\""}},
        {"CDUP", {kNotLoggedIn}, {"200 \"/\""}},
        {"XCUP", {kNotLoggedIn}, {"200 \"/\""}},
        {"PWD", {kNotLoggedIn}, {"257 \"/\""}},
        {"XPWD", {kNotLoggedIn}, {"257 \"/\""}},
        {"MKD new", {kNotLoggedIn}, {"257 \"/new\" created."}},
        {"XMKD new", {kNotLoggedIn}, {"257 \"/new\" created."}},
        {"RMD sub", {kNotLoggedIn}, {kCompleted}},
        {"XRMD sub", {kNotLoggedIn}, {kCompleted}},
        {"RNFR a.txt", {kNotLoggedIn}, {"350 Requested file action pending further information."}},
        {"RNTO b.txt", {kNotLoggedIn}, {kBadSequence}},
        {"SIGN a.txt", {kNotLoggedIn}, {kOpening, kNoData}},
        {"BASE a.txt", {kNotLoggedIn}, {kOpening, kNoData}},
        {"DLTA a.txt", {kNotLoggedIn}, {kBadSequence}},
        {"PTCH 900150983cd24fb0d6963f7d28e17f72 a.txt", {kNotLoggedIn}, {kOpening, kNoData}},
        {"APPE a.txt", {kNotLoggedIn}, {"502 Command not implemented."}},
    };
    for (const Case& c : cases) {
        // Each case gets a new tree, because after-login commands such as DELE, RMD, MKD and MFMT
        // change it; the before-login run is refused and leaves it as made.
        FreshTree();
        ExpectReplies(Replies(c.strLine + "\r\n"), c.before, "before the login: " + c.strLine);
        ExpectReplies(RepliesAfterLogin(c.strLine + "\r\n"), c.after, "after the login: " + c.strLine);
    }
    // No command of the table goes without its case.
    for (const CFtpSession::CCommandRow* pRow = CFtpSession::kCommands; pRow->pszName != nullptr;
         ++pRow) {
        const std::string strName = pRow->pszName;
        const bool bCovered = std::any_of(cases.begin(), cases.end(), [&](const Case& c) {
            return c.strLine.substr(0, c.strLine.find(' ')) == strName;
        });
        EXPECT_TRUE(bCovered) << strName;
    }
}

// REST's offset holds for the transfer after it only across the commands
// that ready the data connection (or repeat REST): a 5-byte offset into a
// 3-byte file is refused when it still holds.
TEST_F(CommandsTest, ARestartOffsetHoldsOnlyAcrossTheDataConnectionsSetUp) {
    // bKept marks the commands after which the REST offset should still apply to RETR.
    const struct {
        const char* pszBetween;
        bool bKept;
    } cases[] = {
        {"TYPE I", true},       {"PORT 127,0,0,1,4,1", true}, {"EPRT |1|127.0.0.1|1025|", true},
        {"PASV", true},         {"EPSV", true},               {"REST 6", true},
        {"NOOP", false},        {"SIZE a.txt", false},        {"MD5 a.txt", false},
        {"PWD", false},         {"ALLO 3", false},            {"XYZ", false},
        {"RNFR a.txt", false},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> replies =
            RepliesAfterLogin(std::string("REST 5\r\n") + c.pszBetween + "\r\nRETR a.txt\r\n");
        ASSERT_GE(replies.size(), 3u) << c.pszBetween;
        EXPECT_EQ(replies[2], c.bKept ? kBadRestart : kOpening) << c.pszBetween;
    }
}

// RNTO takes the source of the RNFR right before it, and of no other.
TEST_F(CommandsTest, ARenameSourceHoldsForTheNextCommandOnly) {
    // An empty pszBetween means RNTO follows RNFR directly. A second RNFR between them sets the
    // source again, so the rename still completes.
    const struct {
        const char* pszBetween;
        std::string strRnto;
    } cases[] = {
        {"", kCompleted},
        {"RNFR a.txt", kCompleted},
        {"NOOP", kBadSequence},
        {"TYPE I", kBadSequence},
        {"REST 1", kBadSequence},
        {"PWD", kBadSequence},
        {"XYZ", kBadSequence},
    };
    for (const auto& c : cases) {
        // A completed rename turns a.txt into b.txt, so each case needs the original tree back.
        FreshTree();
        const std::string strBetween = *c.pszBetween != '\0' ? std::string(c.pszBetween) + "\r\n" : "";
        const std::vector<std::string> replies =
            RepliesAfterLogin("RNFR a.txt\r\n" + strBetween + "RNTO b.txt\r\n");
        ASSERT_FALSE(replies.empty()) << c.pszBetween;
        // RNTO's reply is the script's last, whatever the middle command replied.
        EXPECT_EQ(replies.back(), c.strRnto) << c.pszBetween;
    }
}

}  // namespace
