/*
 * Drives the FTP server engine through real loopback sockets and checks its exact reply lines, its
 * audit log and the trace it writes to standard output. The FtpServerTest fixture serves a fresh
 * temporary folder on a free port with three users. It collects log lines through a sink guarded
 * by a mutex and counts quit requests from the server thread. A test that needs other time-outs,
 * limits, TLS or passive settings changes the fixture's members or the server's settings and calls
 * StartServer again, which stops the running instance first and picks a new port. Data transfers
 * go through the helpers of ftp_test_client.h: Transfer for PORT, PassiveTransfer for PASV and
 * EPSV, and OpenDataConnection when the test moves the bytes itself.
 */
#include "server/ftpserver/ftpserver.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "common/delta.h"
#include "common/digestcache.h"
#include "common/md5.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/certs.h"
#include "tests/support/delta_strings.h"
#include "tests/support/fsutil.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The reply for anything the path policy rejects and for entries that are missing or may not be
// touched; many tables below share it, so a change of wording here reaches all of them.
const std::string kRefused = "550 Requested action not taken. File or directory unavailable.";
const std::string kNotImplemented = "502 Command not implemented.";
const std::string kBadParameter = "504 Command not implemented for that parameter.";
const std::string kClosing = "221 Service closing control connection.";
const std::string kNotLoggedIn = "530 Not logged in.";

// Returns the MD5 hex digest of bytes held in memory, in the same form the server puts after "200
// " in its MD5 reply; the concurrency test uses it to decide whether a download or a file is one
// of the known copies.
std::string DigestOf(const std::string& strData) {
    CMD5Checksum digest;
    digest.Update(strData.data(), strData.size());
    return digest.Final();
}

// The trace with every source line number replaced by N, so whole lines can
// be compared (each line names the source file that wrote it).
std::string NormalisedTrace(const std::string& strTrace) {
    // The pattern takes "(", the digits, ", " and a name made of lowercase letters and underscores
    // ending in .cpp, and keeps the name as $1; "(123, ftpsession.cpp, 00000000)" becomes "(N,
    // ftpsession.cpp, 00000000)". The error-code field after the name is left alone, so tests can
    // still match it exactly.
    return std::regex_replace(strTrace, std::regex("\\([0-9]+, ([a-z_]+\\.cpp), "),
                              "(N, $1, ");
}

// Each test gets its own temporary root and a server that SetUp has already started. The members
// from m_nTimeoutMs to m_nMaxSessions are read only by StartServer, so a test that changes them
// must call StartServer afterwards for them to take effect.
class FtpServerTest : public ::testing::Test {
protected:
    // "alice" appears twice with different passwords, so LoginRules can show that only the first
    // entry of a name counts; the server starts in multi-session mode, where QUIT ends one session
    // and never asks for a quit.
    void SetUp() override {
        m_users = {{"alice", "secret"}, {"bob", "pw"}, {"alice", "other"}};
        StartServer(&m_users, false);
    }
    // The sessions end before the log they write to goes.
    void TearDown() override { m_server.Stop(); }

    // Stops any running instance first, so a test can call it again and again; each call picks a
    // new free port, so clients must connect after it returns. An ASSERT that fails here only
    // leaves this helper, and the caller goes on unless it checks HasFatalFailure.
    void StartServer(const std::vector<CFileSyncServerUser>* pUsers, bool bSingleSession) {
        m_server.Stop();
        // A port that was free a moment ago; the check guards against the helper finding none.
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        // The time-outs, the login limits and the session limit come from the fixture's members
        // and are set before Start, so the new instance runs with them from its first session on.
        m_server.SetTimeoutForTesting(m_nTimeoutMs);
        m_server.SetLoginLimitsForTesting(m_nLoginTimeoutMs, m_nLoginPauseMs);
        m_server.SetMaxSessions(m_nMaxSessions);
        // Sessions write log lines from their own threads, so each line is appended under
        // m_logMutex; LogLines and WaitForLogLine read under the same lock.
        m_server.SetLogSink([this](const std::string& strLine) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_logLines.push_back(strLine);
        });
        // Greet expects exactly "220 " followed by this text, so both must change together.
        const std::string strWelcome = "Tandrel test";
        // The root is passed with a trailing "/"; the user list goes in by pointer, and a null
        // pointer selects the built-in account, as WithoutAUserListOnlyTheBuiltInAccountLogsIn
        // shows.
        ASSERT_TRUE(m_server.Start(
            [this] {
                std::lock_guard<std::mutex> lock(m_logMutex);
                m_quitThreads.push_back(std::this_thread::get_id());
                ++m_nQuitRequests;
            },
            bSingleSession, pUsers, &strWelcome, m_nPort, m_dir.Path() + "/"));
    }

    // A client that has seen the greeting.
    void Greet(CFtpTestClient& client) {
        // One connection attempt only; the greeting must be the very first line the server sends.
        ASSERT_TRUE(client.Connect(m_nPort));
        ASSERT_EQ(client.ReadLine(), "220 Tandrel test");
    }

    // Greets, then sends USER and PASS, alice and secret unless told otherwise. Its ASSERTs end
    // only this helper, so a caller that must not go on after a failed login checks
    // HasFatalFailure.
    void LogIn(CFtpTestClient& client, const std::string& strUser = "alice",
               const std::string& strPassword = "secret") {
        Greet(client);
        ASSERT_EQ(client.Command("USER " + strUser), "331 User name Ok, need password.");
        ASSERT_EQ(client.Command("PASS " + strPassword), "230 Logged in.");
    }

    // QUIT in single-session mode: the server closes the connection and,
    // within a few seconds, asks its owner to end.
    void QuitAndWaitForTheRequest(CFtpTestClient& client) {
        // In single-session mode the QUIT reply comes before the connection closes, and the quit
        // request comes later, from the server thread.
        EXPECT_EQ(client.Command("QUIT"), kClosing);
        EXPECT_TRUE(client.IsClosedByServer());
        // Polls up to 250 times 20 ms, five seconds in all, and stops early once the request is
        // counted; the caller checks the count itself, so a request that never comes fails there.
        for (int i = 0; i < 250 && m_nQuitRequests == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Logs client in and starts "STOR strName" with a data connection of
    // its own (PORT): data is the server's connection once the 150 came.
    void BeginActiveUpload(CFtpTestClient& client, platform::CSocket& data,
                           const std::string& strName) {
        // The log-in comes first, so any STOR reply is judged on a logged-in session.
        LogIn(client);
        // OpenDataConnection listens on loopback, sends PORT and the STOR and accepts the server's
        // connection; on return, data holds that connection, and the test decides what bytes go
        // and when it closes.
        ASSERT_EQ(OpenDataConnection(client, "STOR " + strName, data),
                  "150 File status Ok, opening data connection.");
    }

    // Declared before m_server, so the server is destroyed before the folder it serves; TearDown
    // stops the server earlier still.
    testsupport::CTempDir m_dir;
    // Handed to the server by pointer at Start; TheEngineKeepsItsOwnCopyOfTheUsers changes this
    // vector after the start and still logs in with an entry it dropped.
    std::vector<CFileSyncServerUser> m_users;
    CFtpServer m_server;
    // Changes with each StartServer, so it must be read after the latest start.
    int m_nPort = 0;
    // Returns a copy taken under the lock, so the caller can compare it at leisure while sessions
    // go on writing.
    std::vector<std::string> LogLines() {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_logLines;
    }
    // Whether a log line that begins with strStart comes within a few
    // seconds: a session writes it after its client has seen the end.
    bool WaitForLogLine(const std::string& strStart) {
        // Up to 100 rounds of 50 ms, five seconds in all; compare(0, size, strStart) checks the
        // prefix only, and a line shorter than the prefix never matches.
        for (int i = 0; i < 100; ++i) {
            for (const std::string& strLine : LogLines()) {
                if (strLine.compare(0, strStart.size(), strStart) == 0) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The session's inactivity time-out in milliseconds; tests shorten it to see a silent client
    // or a stuck transfer end within a test's time.
    int m_nTimeoutMs = 5000;
    // The time a connection has to complete its login, TLS handshake included;
    // ATrickledTlsHandshakeEndsWithTheLoginTime sets it to 500.
    int m_nLoginTimeoutMs = CFtpServer::kLoginTimeoutMs;
    // The pause before a failed login is answered; 0 keeps the other tests fast, and
    // AFailedLoginIsLoggedWithoutThePasswordAndAnsweredLate restores the engine's own pause.
    int m_nLoginPauseMs = 0;
    // With one session at a time, a second client is accepted by the system but waits ungreeted,
    // which OneClientAtATimeTheNextOneWaitsItsTurn relies on and several tests use to know the
    // previous session has ended.
    int m_nMaxSessions = 1;
    // Incremented on the server thread and polled by the test thread without a lock, hence atomic.
    std::atomic<int> m_nQuitRequests{0};
    std::vector<std::thread::id> m_quitThreads;  // of each quit request, under m_logMutex
    // Guards m_logLines and m_quitThreads, which server threads write and the test reads.
    std::mutex m_logMutex;
    std::vector<std::string> m_logLines;
};

// One command line per case, each with its exact reply, all in one logged-in session. Command
// names are upper-cased ("noop"), while TYPE's argument keeps its case ("TYPE a" is refused);
// spaces around the whole line are dropped ("  NOOP  ", "CWD  /  "), but a doubled space inside an
// argument or a tab after the name is not.
TEST_F(FtpServerTest, AnswersTheCommandSet) {
    struct Case {
        std::string strLine;
        std::string strReply;
    };
    // The cases run in order in one session, so a case that changed state would change the ones
    // after it; those listed here leave the folder as it was.
    const Case cases[] = {
        {"NOOP", "200 Done"},
        {"noop", "200 Done"},
        {"SYST", "215 <System>"},
        {"HELP me", "211 <Help>"},
        {"PWD", "257 \"/\""},
        {"CWD /", "200 \"/\""},
        {"CWD  /  ", "200 \"/\""},
        {"CWD ..", kRefused},
        {"CWD", kRefused},
        {"CWD sub", kRefused},
        {"TYPE I", "200 Done"},
        {"type A", "200 Done"},
        {"TYPE A N", "200 Done"},
        {"TYPE a", kBadParameter},
        {"TYPE A  N", kBadParameter},
        {"TYPE L 8", kBadParameter},
        {"STRU f", "200 Done"},
        {"STRU R", kBadParameter},
        {"MODE s", "200 Done"},
        {"MODE C", kBadParameter},
        {"MODE b", "200 Done"},
        {"MODE S", "200 Done"},
        {"OPTS utf8 on", "200 Done"},
        {"OPTS UTF8 OFF", kBadParameter},
        {"XYZ", kNotImplemented},
        {"", kNotImplemented},
        {"NOOP\tx", kNotImplemented},
        {"  NOOP  ", "200 Done"},
        // What would append, or open a data connection of another kind,
        // must not look done.
        {"APPE a.txt", kNotImplemented},
        {"ACCT x", "202 Command not implemented."},
        {"ALLO 100", "200 Done"},
        {"ALLO 100 R 10", "200 Done"},
        {"ALLO", "501 Syntax error in parameters or arguments."},
        {"ALLO -5", "501 Syntax error in parameters or arguments."},
        {"ALLO 12x", "501 Syntax error in parameters or arguments."},
    };
    // A logged-in session, since before login nearly every command gets 530 and the connection
    // ends.
    CFtpTestClient client;
    LogIn(client);
    for (const Case& c : cases) {
        // The command line is streamed with a failure, so the message shows which case differed.
        EXPECT_EQ(client.Command(c.strLine), c.strReply) << c.strLine;
    }
    // After the table the session must still be alive and end cleanly: 221 and then the close.
    EXPECT_EQ(client.Command("QUIT"), kClosing);
    EXPECT_TRUE(client.IsClosedByServer());
}

// The pattern checks the form, a 20xx date, a time and exactly three digits of milliseconds, not
// the value, so the test does not depend on the machine's clock or zone.
TEST_F(FtpServerTest, TimeAnswersTheLocalClockToTheMillisecond) {
    CFtpTestClient client;
    LogIn(client);
    const std::regex pattern("200 20\\d\\d-[01]\\d-[0-3]\\d [0-2]\\d:[0-5]\\d:[0-6]\\d\\.\\d{3}");
    EXPECT_TRUE(std::regex_match(client.Command("TIME"), pattern));
    // Anything after TIME is ignored, and the lowercase name is accepted as every command is.
    EXPECT_TRUE(std::regex_match(client.Command("time with an argument"), pattern));
}

// Each case runs in a fresh connection. A pair whose line is empty sends nothing and reads the
// next line instead, which is how the FEAT case reads its reply one line at a time.
TEST_F(FtpServerTest, LoginRules) {
    // The same reply comes for every name, known or not, so the reply to USER tells the client
    // nothing about which names exist.
    const std::string kNeedPassword = "331 User name Ok, need password.";
    struct Case {
        const char* pszName;
        std::vector<std::pair<std::string, std::string>> exchange;  // line sent, reply
    };
    // Each case names the rule it checks; its pairs run in order on one connection, and a case
    // whose last reply is kNotLoggedIn must also see the connection closed.
    const Case cases[] = {
        {"first command must be USER", {{"NOOP", kNotLoggedIn}}},
        {"an unknown user looks like a known one",
         {{"USER carol", kNeedPassword}, {"PASS pw", kNotLoggedIn}}},
        {"user names keep their case", {{"USER Alice", kNeedPassword}, {"PASS secret", kNotLoggedIn}}},
        {"passwords keep their case", {{"user alice", kNeedPassword}, {"PASS SECRET", kNotLoggedIn}}},
        {"the first of two equal names counts",
         {{"USER alice", kNeedPassword}, {"PASS other", kNotLoggedIn}}},
        {"the second command must be PASS", {{"USER bob", kNeedPassword}, {"NOOP", kNotLoggedIn}}},
        {"the built-in account is not there when users are configured",
         {{"USER vexil", kNeedPassword}, {"PASS vexil", kNotLoggedIn}}},
        {"commands are upper-cased", {{"uSeR bob", kNeedPassword}, {"pass pw", "230 Logged in."}}},
        {"what stock clients ask first is answered",
         {{"SYST", "215 <System>"},
          {"OPTS UTF8 ON", "200 Done"},
          {"opts x", "504 Command not implemented for that parameter."},
          {"FEAT", "211-Features:"},
          {"", " BASE"},
          {"", " DLTA"},
          {"", " EPRT"},
          {"", " EPSV"},
          {"", " HASH SHA-256*;MD5"},
          {"", " MD5"},
          {"", " MDTM"},
          {"", " MFMT"},
          {"", " MODE B"},
          {"", " PASV"},
          {"", " PTCH"},
          {"", " REST STREAM"},
          {"", " SIGN"},
          {"", " SIZE"},
          {"", " TIME"},
          {"", " UTF8"},
          {"", "211 End"},
          {"AUTH TLS", kNotImplemented},
          {"USER bob", kNeedPassword},
          {"PASS pw", "230 Logged in."}}},
        {"but nothing else", {{"SYST", "215 <System>"}, {"PWD", kNotLoggedIn}}},
    };
    // A new client per case, so a case that ends its connection cannot affect the next.
    for (const Case& c : cases) {
        CFtpTestClient client;
        Greet(client);
        for (const auto& [strLine, strReply] : c.exchange) {
            // An empty line means "read the next line", so a multi-line reply is matched one line
            // per pair.
            EXPECT_EQ(strLine.empty() ? client.ReadLine() : client.Command(strLine), strReply)
                << c.pszName << ": " << strLine;
        }
        // Only cases that end refused expect the close; "what stock clients ask first" ends logged
        // in and stays open.
        if (c.exchange.back().second == kNotLoggedIn) {
            EXPECT_TRUE(client.IsClosedByServer()) << c.pszName;
        }
    }
}

// With the engine's own failure pause, every wrong password must wait at least 900 ms for its
// reply. The second name carries a control byte that must reach the log as "?", and no log line
// may carry the password.
TEST_F(FtpServerTest, AFailedLoginIsLoggedWithoutThePasswordAndAnsweredLate) {
    // Set before StartServer, which reads it.
    m_nLoginPauseMs = CFtpServer::kLoginFailurePauseMs;
    StartServer(&m_users, false);
    // Every iteration greets a new client, so both failures happen on fresh connections.
    for (const char* pszUser : {"alice", "nobody\x01"}) {
        CFtpTestClient client;
        Greet(client);
        ASSERT_EQ(client.Command(std::string("USER ") + pszUser), "331 User name Ok, need password.");
        // The clock starts after the 331, so only the wait for the PASS reply is timed.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Command("PASS guess-" + std::string(pszUser)), kNotLoggedIn);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
            << pszUser;
    }
    // The whole log is compared, so it must hold exactly these two lines: no line with a guessed
    // password, and the control byte shown as "?".
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Login failed: user 'alice' from 127.0.0.1",
                              "Login failed: user 'nobody?' from 127.0.0.1"}));
    // A control byte in a name does not reach the log as it is.
    CFtpTestClient client;
    Greet(client);
    // The escape byte becomes "?", while the printable "[2J" after it stays, so the name cannot
    // act on a terminal that shows the log.
    ASSERT_EQ(client.Command(std::string("USER a\x1b[2Jb")), "331 User name Ok, need password.");
    EXPECT_EQ(client.Command("PASS x"), kNotLoggedIn);
    EXPECT_EQ(LogLines().back(), "Login failed: user 'a?[2Jb' from 127.0.0.1");
}

// The audit trail's lines with their times made comparable: the date and
// time each begins with (checked for its form) becomes "<when>", and the
// seconds a transfer took "<s>".
std::vector<std::string> AuditLines(const std::vector<std::string>& vecLines) {
    // The seconds a transfer took differ from run to run, so " 0.002 s" becomes " <s> s"; the line
    // stamps are handled by Unstamped, as the comment above says.
    const std::regex seconds(" [0-9]+\\.[0-9]{3} s");
    std::vector<std::string> vecAudit;
    for (const std::string& strLine : testsupport::Unstamped(vecLines)) {
        vecAudit.push_back(std::regex_replace(strLine, seconds, " <s> s"));
    }
    return vecAudit;
}

// Each login, transfer, deletion and rename leaves one line, there before
// the reply that tells the client; what the path policy refuses, which
// touches nothing, leaves none.
TEST_F(FtpServerTest, LoginsTransfersDeletionsAndRenamesLeaveAnAuditTrail) {
    const std::string kDone = "250 Requested file action completed.";
    CFtpTestClient client;
    LogIn(client);
    // The part common to every audit line: the user and the address the session came from.
    const std::string strWho = "user 'alice' from 127.0.0.1: ";
    // The login line is the first, and says the command connection runs without TLS.
    std::vector<std::string> vecExpected = {"<when> Login: " + strWho + "no TLS"};
    EXPECT_EQ(AuditLines(LogLines()), vecExpected);
    // old.txt serves the refused rename onto an existing file and the last rename; sub receives
    // the rename and is then removed.
    ASSERT_TRUE(m_dir.WriteFile("old.txt", "old"));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    struct Step {
        std::string strCommand;
        std::string strUpload;  // for STOR
        std::string strReply;   // the final reply
        std::string strLine;    // the audit line it leaves; empty for none
    };
    // The steps depend on each other: a.txt is uploaded, renamed into sub, downloaded from there,
    // deleted, and sub is removed once empty.
    const Step steps[] = {
        {"STOR a.txt", "hello", "226 Closing data connection. Requested file action successful.",
         "Upload: " + strWho + "/a.txt, 5 bytes in <s> s, OK"},
        {"RNFR a.txt", "", "350 Requested file action pending further information.", ""},
        {"RNTO sub/b.txt", "", kDone, "Rename: " + strWho + "/a.txt to /sub/b.txt, OK"},
        {"CWD sub", "", "200 \"/sub\"", ""},
        {"RETR b.txt", "", "226 Closing data connection. Requested file action successful.",
         "Download: " + strWho + "/sub/b.txt, 5 bytes in <s> s, OK"},
        // A rename never replaces a file: refused by the system, not the policy.
        {"RNFR /old.txt", "", "350 Requested file action pending further information.", ""},
        {"RNTO b.txt", "", kRefused, "Rename: " + strWho + "/old.txt to /sub/b.txt, FAILED"},
        {"DELE b.txt", "", kDone, "Delete: " + strWho + "/sub/b.txt, OK"},
        {"DELE ../../outside.txt", "", kRefused, ""},
        {"DELE b.txt", "", kRefused, ""},
        {"CDUP", "", "200 \"/\"", ""},
        {"RMD sub", "", kDone, "Remove folder: " + strWho + "/sub, OK"},
        // Announced as five bytes, three came: the upload failed.
        {"ALLO 5", "", "200 Done", ""},
        {"STOR short.txt", "abc", "552 Requested file action aborted.",
         "Upload: " + strWho + "/short.txt, FAILED after <s> s"},
#ifndef _WIN32
        // What a client names cannot make lines of its own in the log.
        {"RNFR old.txt", "", "350 Requested file action pending further information.", ""},
        {"RNTO x\x1b[2J\x01y.txt", "", kDone, "Rename: " + strWho + "/old.txt to /x?[2J?y.txt, OK"},
#endif
    };
    for (const Step& step : steps) {
        // rfind(x, 0) == 0 is a prefix test; STOR and RETR need a data connection, so they go
        // through Transfer and are judged by its final reply.
        const bool bData = step.strCommand.rfind("STOR", 0) == 0 || step.strCommand.rfind("RETR", 0) == 0;
        const std::string strReply = bData ? Transfer(client, step.strCommand, step.strUpload).strFinalReply
                                           : client.Command(step.strCommand);
        // The command is streamed with a failure, so the message names the step.
        EXPECT_EQ(strReply, step.strReply) << step.strCommand;
        // A step with no audit line leaves vecExpected as it was, so the exact comparison below
        // proves that nothing was added.
        if (!step.strLine.empty()) {
            vecExpected.push_back("<when> " + step.strLine);
        }
        // The line is there by the time the reply is.
        EXPECT_EQ(AuditLines(LogLines()), vecExpected) << step.strCommand;
    }
}

// The login limit is 500 ms. Each case falls silent in its own way, and each must get 530 and the
// close, though the session's own time-out is the default five seconds.
TEST_F(FtpServerTest, AConnectionThatDoesNotLogInInTimeIsClosed) {
    m_nLoginTimeoutMs = 500;
    // Restarted so that the server takes the 500 ms limit.
    StartServer(&m_users, false);
    struct Case {
        const char* pszName;
        std::string strSent;  // before falling silent
    };
    // The third case sends "US", waits 300 ms and sends "ER": bytes keep arriving, yet the limit
    // still runs from the connection's start.
    const Case cases[] = {
        {"silent from the start", ""},
        {"silent after the user name", "USER bob\r\n"},
        {"trickling one line in pieces", "US"},
    };
    for (const Case& c : cases) {
        CFtpTestClient client;
        Greet(client);
        // An empty text sends nothing; the || keeps SendRaw from being called with it.
        ASSERT_TRUE(c.strSent.empty() || client.SendRaw(c.strSent));
        if (c.strSent == "US") {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(client.SendRaw("ER"));
        }
        // USER on its own line is answered at once, before the time-out, and that reply is read
        // first.
        if (c.strSent == "USER bob\r\n") {
            EXPECT_EQ(client.ReadLine(), "331 User name Ok, need password.") << c.pszName;
        }
        // 3000 ms leaves ample room beyond the 500 ms limit.
        EXPECT_EQ(client.ReadLine(3000), kNotLoggedIn) << c.pszName;
        EXPECT_TRUE(client.IsClosedByServer(3000)) << c.pszName;
    }
    // One line per case, all three alike, naming the limit and the client's address.
    EXPECT_EQ(LogLines(), std::vector<std::string>(3, "No login within 500 ms from 127.0.0.1: "
                                                      "connection closed"));
    // The session's own time-out is back once logged in.
    CFtpTestClient client;
    // Logged in, the login limit no longer applies: 700 ms of silence is beyond 500 ms but within
    // the session's five-second time-out, so NOOP is still answered.
    LogIn(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(client.Command("NOOP"), "200 Done");
}

// A null user list brings the built-in account; an empty but present list has no account at all,
// and USER still answers 331, as for any name.
TEST_F(FtpServerTest, WithoutAUserListOnlyTheBuiltInAccountLogsIn) {
    StartServer(nullptr, false);
    CFtpTestClient client;
    LogIn(client, "vexil", "vexil");

    // An empty list, distinct from the null pointer above.
    std::vector<CFileSyncServerUser> noUsers;
    // StartServer stops the previous instance first, so the client above is closed.
    StartServer(&noUsers, false);
    CFtpTestClient refused;
    Greet(refused);
    EXPECT_EQ(refused.Command("USER vexil"), "331 User name Ok, need password.");
    EXPECT_EQ(refused.Command("PASS vexil"), kNotLoggedIn);
}

// SetUp started the server before these changes, so bob, dropped from the fixture's vector here,
// must still log in.
TEST_F(FtpServerTest, TheEngineKeepsItsOwnCopyOfTheUsers) {
    m_users.clear();
    m_users.push_back({"mallory", "x"});
    CFtpTestClient client;
    LogIn(client, "bob", "pw");
}

// USER or PASS once logged in gets 332 and then 221, and the connection ends, for either command.
TEST_F(FtpServerTest, UserOrPassAfterLoginEndTheSession) {
    for (const char* pszCommand : {"USER alice", "PASS secret"}) {
        CFtpTestClient client;
        LogIn(client);
        EXPECT_EQ(client.Command(pszCommand), "332 Need account for login.");
        EXPECT_EQ(client.ReadLine(), kClosing);
        EXPECT_TRUE(client.IsClosedByServer());
    }
}

// With one session allowed, a second connection is accepted by the system but not greeted until
// the first session ends; ReadLine(300) returns "" when no line comes within 300 ms.
TEST_F(FtpServerTest, OneClientAtATimeTheNextOneWaitsItsTurn) {
    CFtpTestClient first;
    LogIn(first);
    // Connected, but not greeted while the first session runs.
    CFtpTestClient second;
    ASSERT_TRUE(second.Connect(m_nPort));
    EXPECT_EQ(second.ReadLine(300), "");
    // Without single-session mode, QUIT ends only this session, so no quit request may follow.
    EXPECT_EQ(first.Command("QUIT"), kClosing);
    EXPECT_EQ(second.ReadLine(), "220 Tandrel test");
    EXPECT_EQ(second.Command("USER bob"), "331 User name Ok, need password.");
    EXPECT_EQ(second.Command("PASS pw"), "230 Logged in.");
    EXPECT_EQ(m_nQuitRequests, 0);
}

// Three sessions run at once and a fourth waits; each session keeps its own current folder and
// REST, and Stop closes every running session.
TEST_F(FtpServerTest, SeveralSessionsRunAtOnceUpToTheLimitAndTheRestWait) {
    // Read by StartServer below.
    m_nMaxSessions = 3;
    StartServer(&m_users, false);
    CFtpTestClient clients[3];
    for (CFtpTestClient& client : clients) {
        LogIn(client, "bob", "pw");
    }
    CFtpTestClient fourth;
    ASSERT_TRUE(fourth.Connect(m_nPort));
    // The fourth connection waits ungreeted while three sessions run.
    EXPECT_EQ(fourth.ReadLine(300), "");
    // Each session keeps its own state.
    EXPECT_EQ(clients[0].Command("CWD /"), "200 \"/\"");
    // REST on one session must not show in another; PWD on clients[1] still gives the root.
    EXPECT_EQ(clients[2].Command("REST 5"),
              "350 Restarting at 5. Send STORE or RETRIEVE to initiate transfer.");
    EXPECT_EQ(clients[1].Command("PWD"), "257 \"/\"");
    // Ending one of the three frees a slot, and the waiting fourth is greeted.
    EXPECT_EQ(clients[1].Command("QUIT"), kClosing);
    EXPECT_EQ(fourth.ReadLine(), "220 Tandrel test");
    EXPECT_EQ(fourth.Command("USER alice"), "331 User name Ok, need password.");
    EXPECT_EQ(fourth.Command("PASS secret"), "230 Logged in.");
    // Stop ends every session at once.
    m_server.Stop();
    for (CFtpTestClient* pClient : {&clients[0], &clients[2], &fourth}) {
        EXPECT_TRUE(pClient->IsClosedByServer());
    }
}

// QUIT in single-session mode ends the server for new clients; the sessions
// that run go on to their own end, and only then is the quit asked for.
TEST_F(FtpServerTest, QuitInSingleSessionModeLetsTheOtherSessionsEnd) {
    // Two sessions are allowed, so both clients log in before either quits.
    m_nMaxSessions = 2;
    StartServer(&m_users, true);
    CFtpTestClient quitting;
    CFtpTestClient other;
    LogIn(quitting);
    LogIn(other, "bob", "pw");
    // In single-session mode QUIT closes the listener at once; the 200 ms wait gives that time
    // before the late client tries.
    EXPECT_EQ(quitting.Command("QUIT"), kClosing);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CFtpTestClient late;
    // A connection attempt is made once and must be refused, since no listener is left.
    EXPECT_FALSE(late.Connect(m_nPort));
    // The request waits while another session runs.
    EXPECT_EQ(m_nQuitRequests, 0);
    EXPECT_EQ(other.Command("NOOP"), "200 Done");
    EXPECT_EQ(other.Command("QUIT"), kClosing);
    // After the last session ends, the request comes within five seconds, exactly once.
    for (int i = 0; i < 250 && m_nQuitRequests == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(m_nQuitRequests, 1);
}

// Clients that replace one file at the same moment, while others read it
// and ask for its digest: every upload is whole, the file ends as one of
// them, a digest is of a whole copy, and no temporary is left. On Windows a
// file that is being read cannot be replaced: an upload that ends then is
// refused (552) and the copy before it stays; and a file may not be opened
// while it is replaced, so a digest or a download may be refused then.
TEST_F(FtpServerTest, ConcurrentUploadsOfOneFileLeaveOneWholeCopy) {
    // 12 sessions leave room for six writers and four readers, so none of them waits for a slot.
    m_nMaxSessions = 12;
    StartServer(&m_users, false);
    constexpr int kWriters = 6;
    constexpr int kReaders = 4;
    std::vector<std::string> copies;
    std::set<std::string> digests;
    // Seven copies, one per writer and one more as the starting content; copy i is 512 KiB + i
    // bytes of the letter 'a' + i, so every copy and its digest differ from the others.
    for (int i = 0; i <= kWriters; ++i) {
        copies.push_back(std::string(512 * 1024 + i, static_cast<char>('a' + i)));
        digests.insert(DigestOf(copies.back()));
    }
    // The file starts as the extra copy, which no writer uploads.
    ASSERT_TRUE(m_dir.WriteFile("shared.bin", copies[kWriters]));
    std::mutex mutex;
    std::vector<std::string> failures;
    // Threads report failures through this list under a mutex; the main thread checks it once all
    // have joined.
    auto fail = [&](const std::string& strWhat) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(strWhat);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        // Each writer logs in as bob and uploads its own copy three times over EPSV.
        threads.emplace_back([&, i] {
            CFtpTestClient client;
            // The chain stops at the first step that fails, records it and ends the thread.
            if (!client.Connect(m_nPort) || client.ReadLine() != "220 Tandrel test" ||
                client.Command("USER bob").empty() || client.Command("PASS pw") != "230 Logged in.") {
                fail("writer " + std::to_string(i) + " could not log in");
                return;
            }
            for (int nRound = 0; nRound < 3; ++nRound) {
                // Every upload targets the same name at about the same moment as the others.
                CTransferResult put = PassiveTransfer(client, "EPSV", "STOR shared.bin", copies[i]);
#ifdef _WIN32
                if (put.strFinalReply == "552 Requested file action aborted.") {
                    continue;
                }
#endif
                // On Linux every upload must end with 226.
                if (put.strFinalReply !=
                    "226 Closing data connection. Requested file action successful.") {
                    fail("writer " + std::to_string(i) + ": " + put.strFirstReply + " / " +
                         put.strFinalReply);
                }
            }
        });
    }
    // Readers log in like the writers and ask for the digest and the whole file six times each.
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            CFtpTestClient client;
            if (!client.Connect(m_nPort) || client.ReadLine() != "220 Tandrel test" ||
                client.Command("USER bob").empty() || client.Command("PASS pw") != "230 Logged in.") {
                fail("reader " + std::to_string(i) + " could not log in");
                return;
            }
            for (int nRound = 0; nRound < 6; ++nRound) {
                const std::string strReply = client.Command("MD5 shared.bin");
#ifdef _WIN32
                // Windows may refuse to open the file while a rename
                // replaces it; a refusal is no mixed copy.
                const bool bRefused = strReply == "552 Requested file action aborted.";
#else
                // On Linux no refusal is accepted.
                const bool bRefused = false;
#endif
                // A reply is "200 " and a digest; substr(4) takes the digest, and the size check
                // keeps substr from throwing. The digest must be one of the seven copies', so a
                // digest of a mixed file fails.
                if (!bRefused && (strReply.size() < 4 || digests.count(strReply.substr(4)) == 0)) {
                    fail("MD5 gave " + strReply);
                }
                // The download runs while writers replace the file; its bytes must still be one
                // whole copy.
                CTransferResult got = PassiveTransfer(client, "EPSV", "RETR shared.bin");
#ifdef _WIN32
                if (got.strFirstReply.rfind("55", 0) == 0) {
                    continue;
                }
#endif
                // A download that mixed two copies, or was cut short, has a digest of no copy.
                if (digests.count(DigestOf(got.strData)) == 0) {
                    fail("RETR gave " + std::to_string(got.strData.size()) + " bytes of no copy");
                }
            }
        });
    }
    // All threads must end before failures and the folder are read.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(failures, ::testing::IsEmpty());
    // value_or("") turns a missing file into an empty text, which matches no copy.
    const std::string strFinal = m_dir.ReadFile("shared.bin").value_or("");
#ifdef _WIN32
    EXPECT_NE(std::find(copies.begin(), copies.end(), strFinal), copies.end());
#else
    // On Linux every writer succeeded, so the final file must be a writer's copy; end() - 1 leaves
    // out the starting copy.
    EXPECT_NE(std::find(copies.begin(), copies.end() - 1, strFinal), copies.end() - 1);
#endif
    // Only the shared file may remain: no temporary copy left by any upload.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("shared.bin"));
}

// In single-session mode a dropped connection ends only its session; a QUIT asks for the quit once
// and closes the listener.
TEST_F(FtpServerTest, QuitInSingleSessionModeStopsTheServer) {
    StartServer(&m_users, true);
    {
        // A session that just drops its connection leaves the server listening.
        CFtpTestClient dropped;
        // The client leaves scope and its connection closes without a QUIT.
        LogIn(dropped);
    }
    CFtpTestClient client;
    LogIn(client);
    // The polling helper returns once the request is counted, or after five seconds.
    QuitAndWaitForTheRequest(client);
    EXPECT_EQ(m_nQuitRequests, 1);
    CFtpTestClient late;
    EXPECT_FALSE(late.Connect(m_nPort));
}

// The owner hears of a QUIT once, on the server thread, however soon it
// stops the server afterwards.
TEST_F(FtpServerTest, QuitInSingleSessionModeRequestsTheQuitOnceOnTheServerThread) {
    // Stop right after the request must not bring a second one.
    StartServer(&m_users, true);
    CFtpTestClient client;
    LogIn(client);
    QuitAndWaitForTheRequest(client);
    m_server.Stop();
    EXPECT_EQ(m_nQuitRequests, 1);
    // The lock guards m_quitThreads, which the callback writes.
    std::lock_guard<std::mutex> lock(m_logMutex);
    ASSERT_EQ(m_quitThreads.size(), 1u);
    // The callback ran on a thread other than the test's.
    EXPECT_NE(m_quitThreads[0], std::this_thread::get_id());
}

// Stop ends a logged-in idle session at once, and the listener with it.
TEST_F(FtpServerTest, StopClosesASessionWithoutAReply) {
    CFtpTestClient client;
    LogIn(client);
    m_server.Stop();
    EXPECT_TRUE(client.IsClosedByServer());
    CFtpTestClient late;
    EXPECT_FALSE(late.Connect(m_nPort));
}

// The cron jobs of a hundred machines that start at the same second: each
// gets its session in turn. A connection the system took for the queue but
// could not fit in it is not refused, it is dropped, and its client waits
// for a greeting that never comes.
TEST_F(FtpServerTest, AHundredClientsThatConnectAtOnceAreEachGreetedInTurn) {
    // All hundred connect before any is read, so the system queues them while the one session
    // allowed runs.
    constexpr int kClients = 100;
    std::vector<CFtpTestClient> clients(kClients);
    for (CFtpTestClient& client : clients) {
        // Each connect must succeed; a connection the queue could not hold would hang unanswered
        // instead.
        ASSERT_TRUE(client.Connect(m_nPort));
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        // Each greeting must come within three seconds of the previous session's end.
        ASSERT_EQ(clients[static_cast<size_t>(i)].ReadLine(3000), "220 Tandrel test");
        // Before a login QUIT ends the connection as any command does.
        EXPECT_EQ(clients[static_cast<size_t>(i)].Command("QUIT"), "530 Not logged in.");
        // Closing the connection ends the session and lets the next queued client in.
        clients[static_cast<size_t>(i)].m_socket.Close();
    }
}

// Twenty start and stop cycles in a row, each with a server waiting for its first client; Stop
// must end each wait.
TEST_F(FtpServerTest, StopEndsAServerThatWaitsForAClient) {
    for (int i = 0; i < 20; ++i) {
        StartServer(&m_users, false);
        m_server.Stop();
    }
    CFtpTestClient late;
    // After the last Stop, the last port refuses.
    EXPECT_FALSE(late.Connect(m_nPort));
}

// Six lines in one write, one ending in a bare LF, are each answered in order; the session logs in
// and goes on within the same write.
TEST_F(FtpServerTest, LinesThatArriveTogetherAreAnsweredInTurn) {
    CFtpTestClient client;
    Greet(client);
    // "NOOP\n" ends with LF alone, which the server also takes as a line end.
    ASSERT_TRUE(client.SendRaw("USER bob\r\nPASS pw\r\nNOOP\nSYST\r\n\r\nPWD\r\n"));
    EXPECT_EQ(client.ReadLine(), "331 User name Ok, need password.");
    EXPECT_EQ(client.ReadLine(), "230 Logged in.");
    EXPECT_EQ(client.ReadLine(), "200 Done");
    EXPECT_EQ(client.ReadLine(), "215 <System>");
    EXPECT_EQ(client.ReadLine(), "257 \"/\"");
}

// The server keeps the digests of files it has read, across sessions, and
// answers for a file without reading it while the file stays as it was: a
// write that keeps the size and sets the modification time back, or an
// upload through the server, is seen, one digest asked alone or several in
// a row.
TEST_F(FtpServerTest, DigestsKeptAcrossSessionsFollowEveryChangeOfTheFile) {
    namespace fs = std::filesystem;
    // Two files to digest, alone and together.
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "abc"));
    ASSERT_TRUE(m_dir.WriteFile("b.txt", "xyz"));
    // Only files whose times have settled are kept.
    std::this_thread::sleep_for(std::chrono::nanoseconds(CDigestCache::kSettledNs) +
                                std::chrono::milliseconds(50));
    // A new session per call, so a digest answered from the store must come from an earlier
    // session; the MD5 lines go in one write so they arrive together.
    auto digestsOf = [&](const std::vector<std::string>& vecNames) {
        CFtpTestClient client;
        LogIn(client);
        std::string strCommands;
        for (const std::string& strName : vecNames) {
            strCommands += "MD5 " + strName + "\r\n";
        }
        EXPECT_TRUE(client.SendRaw(strCommands));
        std::vector<std::string> vecReplies;
        for (size_t i = 0; i < vecNames.size(); ++i) {
            vecReplies.push_back(client.ReadLine());
        }
        return vecReplies;
    };
    // Reads the files directly, apart from the server, to give the expected replies.
    auto expected = [&](const std::vector<std::string>& vecNames) {
        std::vector<std::string> vecReplies;
        for (const std::string& strName : vecNames) {
            vecReplies.push_back("200 " + CMD5Checksum::GetFileDigest(m_dir.Join(strName)));
        }
        return vecReplies;
    };
    const std::vector<std::string> both = {"a.txt", "b.txt"};
    // The first round fills the store, the second must give the same answers from it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(digestsOf({"a.txt"}), expected({"a.txt"}));
        EXPECT_EQ(digestsOf(both), expected(both));
    }
    // Keeps the modification time, to set it back after the change.
    const fs::file_time_type before = fs::last_write_time(m_dir.Join("a.txt"));
    // Same size, new content.
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "ABC"));
    // With the time set back, the file looks as before by size and time; the server's answer must
    // still be the new content's digest.
    fs::last_write_time(m_dir.Join("a.txt"), before);
    EXPECT_EQ(digestsOf({"a.txt"}), expected({"a.txt"}));
    // The expected value fixed as a constant, so a fault in expected() cannot make both sides
    // agree.
    EXPECT_EQ(expected({"a.txt"}), std::vector<std::string>{"200 902fbdd2b1df0c4f70b4a5d23525e932"});
    {
        CFtpTestClient client;
        LogIn(client);
        // An upload of the same size through the server must also replace the digest the server
        // holds.
        ASSERT_EQ(Transfer(client, "STOR b.txt", "uvw").strFinalReply.substr(0, 3), "226");
        EXPECT_EQ(client.Command("QUIT"), "221 Service closing control connection.");
    }
    EXPECT_EQ(digestsOf(both), expected(both));
}

// The delta commands work in stream mode too, a data connection each, so
// that a stock client can use them by hand.
TEST_F(FtpServerTest, DeltasGoBothWaysInStreamModeToo) {
    // 100000 test bytes, and a copy that differs by three bytes at offset 50000.
    const std::string strOld = TestBytes(100000);
    std::string strNew = strOld;
    strNew.replace(50000, 3, "new");
    ASSERT_TRUE(m_dir.WriteFile("up.bin", strOld));
    ASSERT_TRUE(m_dir.WriteFile("down.bin", strNew));
    using testsupport::ReaderOf;
    using testsupport::WriterTo;
    CFtpTestClient client;
    LogIn(client);
    std::string strError;

    // SIGN sends the signature of up.bin over the data connection.
    const CTransferResult signedCopy = Transfer(client, "SIGN up.bin");
    ASSERT_EQ(signedCopy.strFinalReply, "226 Closing data connection. Requested file action successful.");
    delta::CSignature signature;
    // Take reads the signature's bytes, Finish checks it is whole; either failure fills strError.
    ASSERT_TRUE(signature.Take(signedCopy.strData.data(), signedCopy.strData.size(), strError) &&
                signature.Finish(strError))
        << strError;
    std::string strDelta;
    // The delta from up.bin's signature to the new content, made on the client's side.
    ASSERT_TRUE(delta::MakeDelta(signature, ReaderOf(strNew), WriterTo(strDelta), strError)) << strError;
    // PTCH names the digest the patched file must have, down.bin's since it holds the new content,
    // and uploads the delta; up.bin must then equal the new content.
    const CTransferResult patched = Transfer(client, "PTCH " + CMD5Checksum::GetFileDigest(m_dir.Join("down.bin")) + " up.bin", strDelta);
    EXPECT_EQ(patched.strFinalReply, "226 Closing data connection. Requested file action successful.");
    EXPECT_TRUE(m_dir.ReadFile("up.bin") == strNew);

    std::string strSignature;
    // A signature of the old content, as a client that holds the old copy would make.
    ASSERT_TRUE(delta::MakeSignature(static_cast<int64_t>(strOld.size()), ReaderOf(strOld),
                                     WriterTo(strSignature), strError));
    // BASE uploads that signature for down.bin; DLTA then returns a delta against it.
    EXPECT_EQ(Transfer(client, "BASE down.bin", strSignature).strFinalReply,
              "226 Closing data connection. Requested file action successful.");
    const CTransferResult delta = Transfer(client, "DLTA down.bin");
    EXPECT_EQ(delta.strFinalReply, "226 Closing data connection. Requested file action successful.");
    // Only three bytes differ, so the delta must be under a twentieth of the file, 5000 bytes
    // here.
    EXPECT_LT(delta.strData.size(), strNew.size() / 20);
    // The signature served one DLTA.
    EXPECT_EQ(Transfer(client, "DLTA down.bin").strFirstReply, "503 Bad sequence of commands.");
}

// A client may send a transfer together with what sets it up. Replies that
// can wait go out together, but never one the client needs before it can go
// on: the passive port it must connect to comes while the server waits for
// that connection.
TEST_F(FtpServerTest, ATransferSentWithItsSetUpIsServed) {
    // a.txt holds "abc", whose digest the batch below asks for.
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "abc"));
    const std::string kStored = "226 Closing data connection. Requested file action successful.";
    const std::string kOpening = "150 File status Ok, opening data connection.";
    CFtpTestClient client;
    LogIn(client);

    // Digests asked in a row, the last followed by another command.
    ASSERT_TRUE(client.SendRaw("MD5 a.txt\r\nMD5 missing.txt\r\nMD5 a.txt\r\nPWD\r\n"));
    // The digest of a.txt's content, fixed as the expected reply.
    const std::string strDigest = "200 900150983cd24fb0d6963f7d28e17f72";
    EXPECT_EQ(client.ReadLine(), strDigest);
    EXPECT_EQ(client.ReadLine(), "552 Requested file action aborted.");
    EXPECT_EQ(client.ReadLine(), strDigest);
    EXPECT_EQ(client.ReadLine(), "257 \"/\"");

    // Active: size, data port and upload in one write.
    platform::CSocket listener;
    // A listener on a free loopback port that PORT will name.
    const int nPort = ListenForData(listener);
    ASSERT_NE(nPort, 0);
    // ALLO, PORT and STOR in one write; the upload must be exactly the five bytes ALLO announced.
    ASSERT_TRUE(client.SendRaw("ALLO 5\r\n" + LoopbackPortCommand(nPort) + "\r\nSTOR up.txt\r\n"));
    EXPECT_EQ(client.ReadLine(), "200 Done");
    EXPECT_EQ(client.ReadLine(), "200 Done");
    // Both 200 replies and the 150 come before the test accepts the data connection.
    EXPECT_EQ(client.ReadLine(), kOpening);
    {
        // WaitReadable returns 1 once a connection is waiting to be accepted.
        ASSERT_EQ(listener.WaitReadable(5000), 1);
        platform::CSocket data;
        platform::CSocketAddress peer;
        ASSERT_TRUE(listener.Accept(data, peer));
        // The five bytes go, and leaving the scope closes the data connection, which ends the
        // upload.
        ASSERT_TRUE(data.SendAll("hello", 5));
    }
    EXPECT_EQ(client.ReadLine(), kStored);
    EXPECT_EQ(m_dir.ReadFile("up.txt").value_or(""), "hello");

    // Passive: the port must come before the server waits for the connection.
    ASSERT_TRUE(client.SendRaw("ALLO 3\r\nEPSV\r\nSTOR up.txt\r\n"));
    EXPECT_EQ(client.ReadLine(), "200 Done");
    // PassivePort returns 0 for any line that is not a 227 or 229.
    const int nPassive = PassivePort(client.ReadLine(2000));
    ASSERT_NE(nPassive, 0);
    {
        platform::CSocket data;
        ASSERT_TRUE(data.Create());
        // The connection goes to loopback on the passive port.
        ASSERT_TRUE(data.Connect({0x7F000001, static_cast<uint16_t>(nPassive)}, 5000));
        EXPECT_EQ(client.ReadLine(), kOpening);
        // Three bytes, as ALLO announced; the scope's end closes the connection.
        ASSERT_TRUE(data.SendAll("new", 3));
    }
    EXPECT_EQ(client.ReadLine(), kStored);
    EXPECT_EQ(m_dir.ReadFile("up.txt").value_or(""), "new");
}

// A command runs only when its line end arrives, however the bytes are split between receives; a
// line is never cut into two commands at a receive boundary.
TEST_F(FtpServerTest, ACommandEndsAtItsLineEndNotAtTheEndOfAReceive) {
    ASSERT_TRUE(m_dir.WriteFile("important.txt", "keep"));
    ASSERT_TRUE(m_dir.WriteFile("important.txt.bak", "old"));
    ASSERT_TRUE(m_dir.WriteFile("victim.txt", "keep"));
    CFtpTestClient client;
    LogIn(client);
    // Each piece goes out on its own and has arrived before the next is sent.
    auto sendInPieces = [&](const std::vector<std::string>& pieces) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_TRUE(client.SendRaw(pieces[i]));
            if (i + 1 < pieces.size()) {
                EXPECT_EQ(client.ReadLine(100), "") << "a reply before the line ended";
            }
        }
    };
    // The two pieces make "DELE important.txt.bak"; taking the first piece as a line would delete
    // important.txt instead.
    sendInPieces({"DELE important.txt", ".bak\r\n"});
    EXPECT_EQ(client.ReadLine(), "250 Requested file action completed.");
    EXPECT_EQ(m_dir.List(), (std::vector<std::string>{"important.txt", "victim.txt"}));

    // A CR LF split between two receives is one line end, not an empty line.
    ASSERT_TRUE(client.SendRaw("NOOP\r"));
    EXPECT_EQ(client.ReadLine(), "200 Done");
    ASSERT_TRUE(client.SendRaw("\nSYST\r\n"));
    EXPECT_EQ(client.ReadLine(), "215 <System>");

    // Longer than one receive, but one command: NOOP, whatever follows.
    std::string strPadded = "NOOP ";
    strPadded.resize(4096, 'x');
    sendInPieces({strPadded + "DELE victim.txt", "\r\n"});
    EXPECT_EQ(client.ReadLine(), "200 Done");
    EXPECT_EQ(client.Command("SYST"), "215 <System>");
    // The file is still there, so the tail was part of NOOP's argument.
    EXPECT_EQ(m_dir.ReadFile("victim.txt").value_or(""), "keep");
}

// A line of exactly kMaxCommandLine characters is served, one longer is refused whole with 500,
// and the session goes on; the DELE at the end of each line must never run.
TEST_F(FtpServerTest, AnOverlongLineIsRefusedWholeAndTheSessionGoesOn) {
    ASSERT_TRUE(m_dir.WriteFile("victim.txt", "keep"));
    struct Case {
        size_t nLength;  // of the whole line, its line end not counted
        std::string strReply;
    };
    // A length at the limit, one above it, and one of 3 MiB.
    const Case cases[] = {
        {CFtpServer::kMaxCommandLine, "200 Done"},
        {CFtpServer::kMaxCommandLine + 1, "500 Command line too long."},
        {3 * 1024 * 1024, "500 Command line too long."},
    };
    {
        CFtpTestClient client;
        LogIn(client);
        for (const Case& c : cases) {
            std::string strLine = "NOOP ";
            // Pads the NOOP prefix with 'x' so that adding the 16 characters of " DELE victim.txt"
            // makes the line exactly nLength long.
            strLine.resize(c.nLength - std::string(" DELE victim.txt").size(), 'x');
            strLine += " DELE victim.txt";
            EXPECT_EQ(client.Command(strLine), c.strReply) << c.nLength;
            // After every case SYST is answered, so the session survived it.
            EXPECT_EQ(client.Command("SYST"), "215 <System>") << c.nLength;
        }
    }
    EXPECT_EQ(m_dir.ReadFile("victim.txt").value_or(""), "keep");
    // Before login it is one more line that is not USER.
    CFtpTestClient early;
    Greet(early);
    // Before login an overlong line counts as a line that is not USER: 530.
    EXPECT_EQ(early.Command(std::string(CFtpServer::kMaxCommandLine + 1, 'U')), kNotLoggedIn);
}

// A command without a line end is never run, even when its connection ends.
TEST_F(FtpServerTest, ALineThatNeverEndsIsNeverRun) {
    ASSERT_TRUE(m_dir.WriteFile("victim.txt", "keep"));
    {
        CFtpTestClient client;
        LogIn(client);
        // No CR LF follows, and leaving the scope closes the connection.
        ASSERT_TRUE(client.SendRaw("DELE victim.txt"));
    }
    CFtpTestClient next;
    // With one session allowed, this login comes only after the previous session has ended, so the
    // file is checked after that end.
    LogIn(next);
    EXPECT_EQ(m_dir.ReadFile("victim.txt").value_or(""), "keep");
}

TEST_F(FtpServerTest, GarbageEndsOnlyItsOwnSession) {
    // A NUL and high bytes before a NOOP, bytes that are not valid UTF-8, 4096 bytes with no line
    // end, and a 3 MiB line; the first is built with its length so its NUL is kept.
    const std::string garbage[] = {
        std::string("\0\xFF\xFE\x01NOOP\r\n", 10),
        std::string("\xC3\x28\xA0\xA1 \xF0\x28\x8C\x28\r\n"),
        std::string(4096, 'A'),
        std::string(3 * 1024 * 1024, 'B') + "\r\n",
    };
    // Each garbage text is sent once before login and once after, in separate sessions; whatever
    // they get back, the next session must log in and work.
    for (const std::string& strGarbage : garbage) {
        {
            CFtpTestClient client;
            Greet(client);
            client.SendRaw(strGarbage);
            // The reply, if any, is read and dropped; this only gives the server time to act.
            client.ReadLine(500);
        }
        {
            CFtpTestClient client;
            LogIn(client);
            client.SendRaw(strGarbage);
            client.ReadLine(500);
        }
        CFtpTestClient next;
        LogIn(next);
        EXPECT_EQ(next.Command("NOOP"), "200 Done");
    }
}

TEST_F(FtpServerTest, ASilentClientIsDisconnected) {
    // A logged-in client silent for 300 ms is closed.
    m_nTimeoutMs = 300;
    // Stopped before the capture starts, so the capture holds only the lines of the instance
    // started next.
    m_server.Stop();
    ::testing::internal::CaptureStdout();
    StartServer(&m_users, false);
    CFtpTestClient client;
    LogIn(client);
    // The close comes from the 300 ms time-out, well within the five seconds given.
    EXPECT_TRUE(client.IsClosedByServer(5000));
    CFtpTestClient next;
    // A new login works, so the silent session's slot was freed.
    LogIn(next);
    // Stop before reading the capture, so every session line has been written.
    m_server.Stop();
    // The trace says which wait ran out, in words that hold on every system.
    char szLine[128];
    // The trace line must carry the platform's time-out error code as eight digits after the
    // normalised source file.
    std::snprintf(szLine, sizeof(szLine),
                  "\nrecv(...) failed: receive on command connection: timed out "
                  "(N, controlchannel.cpp, %08d)\n",
                  platform::GetTimeoutErrorCode());
    EXPECT_THAT(NormalisedTrace(::testing::internal::GetCapturedStdout()), HasSubstr(szLine));
}

// A trace is captured over two sessions: the first digests a missing file and sends PASS after
// login, the second quits; the trace must hold a line for every event, each naming its source file
// and an error field.
TEST_F(FtpServerTest, TraceLinesNameEveryEvent) {
    m_server.Stop();
    ::testing::internal::CaptureStdout();
    // The capture begins before this start, so "FTP Server started" is in it.
    StartServer(&m_users, false);
    {
        CFtpTestClient client;
        LogIn(client);
        // Fails for a missing file; the trace must carry the cause.
        client.Command("MD5 missing.txt");
        // PASS after login ends the session with 332.
        client.Command("PASS");
    }
    {
        CFtpTestClient client;
        LogIn(client);
        client.Command("QUIT");
        client.IsClosedByServer();
    }
    // Stopping first ensures "FTP Server stopped" is written before the capture is read.
    m_server.Stop();
    // The leading newline lets the first line match the same newline-prefixed patterns as the
    // others.
    std::string strTrace = "\n" + NormalisedTrace(::testing::internal::GetCapturedStdout());
    // Each line names the source file that wrote it.
    const std::pair<const char*, const char*> expected[] = {
        {"FTP Server started", "ftpserver.cpp"},
        {"Connected to 127.0.0.1", "ftpsession.cpp"},
        {"S: 220 Tandrel test", "controlchannel.cpp"},
        {"R: USER alice", "ftpsession.cpp"},
        {"S: 331 User name Ok, need password.", "controlchannel.cpp"},
        {"R: PASS (hidden)", "ftpsession.cpp"},
        {"S: 230 Logged in.", "controlchannel.cpp"},
        {"R: PASS ", "ftpsession.cpp"},
        {"S: 332 Need account for login.", "controlchannel.cpp"},
        {"Disconnected from 127.0.0.1", "ftpsession.cpp"},
        {"R: QUIT ", "ftpsession.cpp"},
        {"S: 221 Service closing control connection.", "controlchannel.cpp"},
        {"FTP Server stopped", "ftpserver.cpp"},
    };
    // Each expected line must appear whole, with the error field 00000000 for these events.
    for (const auto& [pszMessage, pszFile] : expected) {
        EXPECT_THAT(strTrace, HasSubstr(std::string("\n") + pszMessage + " (N, " + pszFile +
                                        ", 00000000)\n"))
            << pszMessage;
    }
    // A digest that fails keeps its cause.
    char szMissing[64];
    // The digest failure carries ENOENT as eight digits, and the 552 reply line comes straight
    // after it.
    std::snprintf(szMissing, sizeof(szMissing), " (N, commands.cpp, %08d)\n", ENOENT);
    EXPECT_THAT(strTrace, HasSubstr("\nFailed to digest file missing.txt" +
                                    std::string(szMissing) +
                                    "S: 552 Requested file action aborted."));
    // Neither the password nor any echo of it appears anywhere in the trace.
    EXPECT_THAT(strTrace, Not(HasSubstr("secret")));
}

// Symbolic links: Linux always has them; Windows needs a privilege for
// them, and Wine makes none.
#ifdef _WIN32
constexpr bool kLinksRequired = false;
#else
// Where links are required, a failed link creation fails the test; elsewhere the tests go on
// without them.
constexpr bool kLinksRequired = true;
#endif

// The system's code for "address in use": errno on Linux, Windows Sockets'
// own code there.
#ifdef _WIN32
constexpr int kAddressInUse = 10048;  // WSAEADDRINUSE
#else
// The same code GetListenError returns when the port is taken.
constexpr int kAddressInUse = EADDRINUSE;
#endif

// With the port held by another socket, Start returns false, GetListenError gives the system's
// code, and the trace names the bind failure, its text and code, followed at once by the stop
// line.
TEST_F(FtpServerTest, APortInUseFailsTheStartWithItsCause) {
    m_server.Stop();
    platform::CSocket holder;
    // HoldPort takes the port on every address, so neither protocol can be had.
    ASSERT_TRUE(HoldPort(holder, m_nPort));
    ::testing::internal::CaptureStdout();
    const std::string strWelcome = "x";
    // An empty quit callback, since this start must fail before any session.
    EXPECT_FALSE(m_server.Start({}, false, &m_users, &strWelcome, m_nPort, m_dir.Path()));
    EXPECT_EQ(m_server.GetListenError(), kAddressInUse);
    m_server.Stop();
    std::string strTrace = NormalisedTrace(::testing::internal::GetCapturedStdout());
    char szBindFailed[64];
    std::snprintf(szBindFailed, sizeof(szBindFailed), " (N, ftpserver.cpp, %08d)", kAddressInUse);
    EXPECT_THAT(strTrace, HasSubstr("\nbind(...) failed: bind on listener: " +
                                    platform::GetSystemErrorText(kAddressInUse) + szBindFailed +
                                    "\n*** FTP Server stopped *** (N, ftpserver.cpp, 00000000)\n"));
}

// Where IPv4 and IPv6 have a listener each and the IPv6 one cannot be had,
// the start fails as a whole: no listener is left to queue clients that no
// session would ever greet.
TEST_F(FtpServerTest, AStartThatCannotListenOnIpv6LeavesNoListenerOpen) {
    // With separate listeners, an IPv6 port held by another socket fails the whole start, and the
    // IPv4 listener opened for it must not remain.
    m_server.Stop();
    platform::CSocket holder6;
    // Creating an IPv6 socket fails where the system has no IPv6; the test is then skipped.
    if (!holder6.Create(true)) {
        GTEST_SKIP() << "no IPv6 here";
    }
    // With dual stack off, the holder takes only the IPv6 side of the port, so the IPv4 side stays
    // free and only the IPv6 listener fails.
    ASSERT_TRUE(holder6.SetDualStack(false) &&
                holder6.Bind(platform::CSocketAddress::AnyIpv6(static_cast<uint16_t>(m_nPort))) &&
                holder6.Listen(1));
    m_server.SetSeparateListenersForTesting(true);
    const std::string strWelcome = "x";
    EXPECT_FALSE(m_server.Start({}, false, &m_users, &strWelcome, m_nPort, m_dir.Path()));
    EXPECT_EQ(m_server.GetListenError(), kAddressInUse);
    CFtpTestClient late;
    // No listener left: an IPv4 connection is refused.
    EXPECT_FALSE(late.Connect(m_nPort));
    m_server.Stop();
    // Back to one listener for the rest of the fixture's life.
    m_server.SetSeparateListenersForTesting(false);
}

// Each file goes up and comes back byte for byte; SIZE and MD5 then describe the stored file.
TEST_F(FtpServerTest, FilesGoUpAndComeBackByteForByte) {
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    struct Case {
        std::string strName;   // as the client names it
        std::string strOnDisk; // where it lands below the start directory
        size_t nSize;
    };
    // A leading slash or backslash names the root, a backslash separates folders, and a trailing
    // slash is dropped; sizes cover zero, one byte, the block size, one past it and a file over 3
    // MiB.
    const Case cases[] = {
        {"empty.bin", "empty.bin", 0},
        {"one.bin", "one.bin", 1},
        {"/block.bin", "block.bin", 4096},
        {"\\block+1.bin", "block+1.bin", 4097},
        {"two words.bin", "two words.bin", 65536},
        {"sub\\nested.bin", "sub/nested.bin", 3 * 1024 * 1024 + 7},
        {"sub/fwd.bin/", "sub/fwd.bin", 1000},
    };
    CFtpTestClient client;
    LogIn(client);
    for (const Case& c : cases) {
        // The same size gives the same bytes, so the upload can be compared with the file and the
        // download.
        const std::string strData = TestBytes(c.nSize);
        CTransferResult stored = Transfer(client, "STOR " + c.strName, strData);
        EXPECT_EQ(stored.strFirstReply, "150 File status Ok, opening data connection.");
        EXPECT_EQ(stored.strFinalReply,
                  "226 Closing data connection. Requested file action successful.");
        // "<missing>" differs from every upload, the empty one too, so a missing file fails.
        EXPECT_EQ(m_dir.ReadFile(c.strOnDisk).value_or("<missing>"), strData) << c.strName;

        CTransferResult fetched = Transfer(client, "RETR " + c.strName);
        EXPECT_EQ(fetched.strFirstReply, "150 File status Ok, opening data connection.");
        EXPECT_EQ(fetched.strFinalReply,
                  "226 Closing data connection. Requested file action successful.");
        EXPECT_TRUE(fetched.strData == strData) << c.strName;

        // SIZE must give the exact byte count.
        EXPECT_EQ(client.Command("SIZE " + c.strName), "213 " + std::to_string(c.nSize));
        EXPECT_EQ(client.Command("MD5 " + c.strName),
                  "200 " + CMD5Checksum::GetFileDigest(m_dir.Join(c.strOnDisk)));
    }
    // Replacing a file leaves exactly the new content and no stray file.
    ASSERT_EQ(Transfer(client, "STOR one.bin", "xy").strFinalReply.substr(0, 3), "226");
    EXPECT_EQ(m_dir.ReadFile("one.bin").value_or(""), "xy");
    // The listing of the root after the uploads; '+' sorts before '.', so block+1.bin comes first.
    EXPECT_EQ(m_dir.List(), (std::vector<std::string>{"block+1.bin", "block.bin", "empty.bin",
                                                      "one.bin", "sub", "two words.bin"}));
    EXPECT_EQ(client.Command("DELE one.bin"), "250 Requested file action completed.");
    EXPECT_FALSE(m_dir.Exists("one.bin"));
    // The lowercase command name is accepted; the digest is of the empty file.
    EXPECT_EQ(client.Command("md5 empty.bin"), "200 d41d8cd98f00b204e9800998ecf8427e");
}

// An upload replaces the old copy only when it arrived whole: without ALLO any complete upload
// counts, with ALLO the byte count must match exactly.
TEST_F(FtpServerTest, AnUploadReplacesTheCopyOnlyWhenItIsWhole) {
    const std::string strNew = TestBytes(100000);
    const std::string kStored = "226 Closing data connection. Requested file action successful.";
    const std::string kAborted = "552 Requested file action aborted.";
    struct Case {
        const char* pszName;
        std::string strAllo;  // sent before the upload, if any
        std::string strReply;
    };
    // ALLO with a record size is accepted; one byte more or less than announced aborts, and ALLO 0
    // with 100000 bytes aborts too.
    const Case cases[] = {
        {"no size announced", "", kStored},
        {"the size announced", "ALLO 100000", kStored},
        {"with a record size", "ALLO 100000 R 512", kStored},
        {"more announced than sent", "ALLO 100001", kAborted},
        {"less announced than sent", "ALLO 99999", kAborted},
        {"nothing announced but nothing sent", "ALLO 0", kAborted},
    };
    for (const Case& c : cases) {
        // Each case starts from the same old content.
        ASSERT_TRUE(m_dir.WriteFile("data.bin", "old"));
        CFtpTestClient client;
        LogIn(client);
        if (!c.strAllo.empty()) {
            EXPECT_EQ(client.Command(c.strAllo), "200 Done") << c.pszName;
        }
        EXPECT_EQ(Transfer(client, "STOR data.bin", strNew).strFinalReply, c.strReply)
            << c.pszName;
        // The old content stays unless the upload was stored.
        EXPECT_TRUE(m_dir.ReadFile("data.bin").value_or("") ==
                    (c.strReply == kStored ? strNew : "old"))
            << c.pszName;
        // A refused upload leaves no temporary copy behind.
        EXPECT_EQ(m_dir.List(), std::vector<std::string>{"data.bin"}) << c.pszName;
    }
    // An announcement holds for the next upload only.
    CFtpTestClient client;
    LogIn(client);
    // ALLO 5 holds for the first upload only; the second upload of three bytes is judged without
    // it and stored.
    EXPECT_EQ(client.Command("ALLO 5"), "200 Done");
    EXPECT_EQ(Transfer(client, "STOR data.bin", "12345").strFinalReply, kStored);
    EXPECT_EQ(Transfer(client, "STOR data.bin", "123").strFinalReply, kStored);
    EXPECT_EQ(m_dir.ReadFile("data.bin").value_or(""), "123");
}

// A client that dies mid-upload closes its command connection and then its data connection; the
// server must treat that as an abort, not as a complete upload.
TEST_F(FtpServerTest, AnUploadWhoseClientIsGoneKeepsTheOldCopy) {
    // A killed client closes its command connection, then its data
    // connection, as if the upload had ended.
    ASSERT_TRUE(m_dir.WriteFile("data.bin", "old"));
    {
        CFtpTestClient client;
        platform::CSocket data;
        BeginActiveUpload(client, data, "data.bin");
        // BeginActiveUpload's ASSERTs end only the helper, so the test stops here if they failed.
        ASSERT_FALSE(HasFatalFailure());
        const std::string strPart = TestBytes(50000);
        // Half of a 100000-byte upload; the server cannot know more was coming.
        ASSERT_TRUE(data.SendAll(strPart.data(), strPart.size()));
        // The command connection closes first, then the data connection, as after a kill.
        client.m_socket.Close();
        data.Close();
    }
    // The next session begins once the one before has ended.
    CFtpTestClient next;
    // With one session allowed, this login waits until the aborted session has ended.
    LogIn(next);
    EXPECT_EQ(m_dir.ReadFile("data.bin").value_or(""), "old");
    EXPECT_EQ(m_dir.List(), std::vector<std::string>{"data.bin"});
}

// An upload that arrived whole but cannot take the target's place (a
// folder took the name meanwhile) is refused, and the trace says that the
// replacing failed, and why.
TEST_F(FtpServerTest, AnUploadThatCannotReplaceItsTargetSaysWhy) {
    // While the upload runs, a folder takes the target's name; the upload must fail with 552, the
    // trace must name the failed replace and its cause, and the folder must stay as it is.
    ASSERT_TRUE(m_dir.WriteFile("data.bin", "old"));
    // Stopped before the capture starts, so the capture holds this instance's lines only.
    m_server.Stop();
    ::testing::internal::CaptureStdout();
    StartServer(&m_users, false);
    {
        CFtpTestClient client;
        platform::CSocket data;
        BeginActiveUpload(client, data, "data.bin");
        ASSERT_FALSE(HasFatalFailure());
        // Removing the file and making a folder of the same name between the 150 and the end of
        // the upload.
        ASSERT_TRUE(std::filesystem::remove(m_dir.Join("data.bin")));
        ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("data.bin")));
        // A file inside the folder, so the folder is not empty and its content can be checked
        // afterwards.
        ASSERT_TRUE(m_dir.WriteFile("data.bin/inside", "i"));
        const std::string strNew = "new";
        ASSERT_TRUE(data.SendAll(strNew.data(), strNew.size()));
        // Closing the data connection ends the upload, whole as far as the client is concerned.
        data.Close();
        EXPECT_EQ(client.ReadLine(), "552 Requested file action aborted.");
    }
    m_server.Stop();
    const std::string strTrace = NormalisedTrace(::testing::internal::GetCapturedStdout());
    // The line names the target by its full path and goes on with the temporary file's name, which
    // the test does not know.
    EXPECT_THAT(strTrace, HasSubstr("\nFailed to replace file data.bin: replace " +
                                    m_dir.Path() + "/data.bin with "));
#ifndef _WIN32
    char szCause[128];
    // On Linux the cause is EISDIR, with its system text and its code as eight digits.
    std::snprintf(szCause, sizeof(szCause), ": %s (N, commands.cpp, %08d)\n",
                  platform::GetSystemErrorText(EISDIR).c_str(), EISDIR);
    EXPECT_THAT(strTrace, HasSubstr(szCause));
#endif
    // The folder and the file inside it are left alone.
    EXPECT_EQ(m_dir.List("data.bin"), std::vector<std::string>{"inside"});
}

// LIST shows ordinary files and folders, with a mode, one link, owner "user", group "group", the
// size and a time; hidden entries, FIFOs and links leading out of the root are left out.
TEST_F(FtpServerTest, ListingShowsOrdinaryFilesAndFoldersWithTheirPermissions) {
    ASSERT_TRUE(m_dir.WriteFile("plain.txt", "12345"));
    ASSERT_TRUE(m_dir.WriteFile("locked.txt", ""));
    ASSERT_TRUE(testsupport::MakeReadOnly(m_dir.Join("locked.txt")));
    ASSERT_TRUE(m_dir.WriteFile(".hidden", "h"));
    ASSERT_TRUE(testsupport::MakeHidden(m_dir.Join(".hidden")));
    ASSERT_TRUE(m_dir.WriteFile("old.txt", "old"));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    ASSERT_TRUE(m_dir.WriteFile("sub/inner.txt", "inner"));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join(".config")));
    // Modes as an umask of 022 makes them, whatever the test's own umask.
    namespace fs = std::filesystem;
    // Modes set outright, so the expected modes do not depend on the umask the test runs under.
    const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    for (const char* pszName : {"plain.txt", "old.txt"}) {
        fs::permissions(m_dir.Join(pszName), readable | fs::perms::owner_write);
    }
    // rwxr-xr-x for the folder.
    fs::permissions(m_dir.Join("sub"), readable | fs::perms::owner_write | fs::perms::owner_exec |
                                           fs::perms::group_exec | fs::perms::others_exec);
    // Read-only for everyone, listed as -r--r--r--.
    fs::permissions(m_dir.Join("locked.txt"), readable);
    if (testsupport::kHasFifos) {
        ASSERT_TRUE(testsupport::MakeFifo(m_dir.Join("pipe")));
    }
    // A link that leads out is not told about; one that stays inside is.
    testsupport::CTempDir outside;
    ASSERT_TRUE(outside.WriteFile("secret.txt", "outside"));
    // The second link is made only when the first succeeded.
    const bool bLinks = testsupport::MakeLink(outside.Join("secret.txt"), m_dir.Join("out.txt")) &&
                        testsupport::MakeLink(m_dir.Join("plain.txt"), m_dir.Join("in.txt"));
    ASSERT_TRUE(bLinks || !kLinksRequired);
    platform::CDateTime now = platform::GetUtcDateTime();
    // A time last year lists with the year instead of hour and minute.
    ASSERT_TRUE(testsupport::SetModifiedTime(m_dir.Join("old.txt"),
                                             testsupport::UtcSeconds(now.nYear - 1, 3, 5, 14, 7)));
    // A time from now lists as month, day, hour and minute; formatted in UTC, like the listing.
    std::time_t nNow = std::time(nullptr);
    ASSERT_TRUE(testsupport::SetModifiedTime(m_dir.Join("plain.txt"), nNow));
    std::tm nowParts = testsupport::UtcParts(nNow);
    char szToday[64];
    strftime(szToday, sizeof(szToday), "%b %d %H:%M", &nowParts);

    CFtpTestClient client;
    LogIn(client);
    // Splits at CR LF; the check that nStart reaches the end makes a listing whose last line lacks
    // its CR LF fail.
    auto lines = [](const std::string& strListing) {
        std::multiset<std::string> result;
        size_t nStart = 0, nEnd;
        while ((nEnd = strListing.find("\r\n", nStart)) != std::string::npos) {
            result.insert(strListing.substr(nStart, nEnd - nStart));
            nStart = nEnd + 2;
        }
        EXPECT_EQ(nStart, strListing.size());
        return result;
    };
    CTransferResult listed = Transfer(client, "LIST");
    EXPECT_EQ(listed.strFirstReply, "150 File status Ok, opening data connection.");
    // LIST ends with 250.
    EXPECT_EQ(listed.strFinalReply, "250 Requested file action completed.");
    // The time of the two that the test did not set, as listed.
    auto listedTime = [&](const std::string& strName) {
        // The 12 characters before " name\r\n" are the listed time, such as "Mar 05 14:07"; for
        // entries whose times the test did not set, the listed time is taken over, so only the
        // rest of the line is compared.
        return listed.strData.substr(listed.strData.find(" " + strName + "\r\n") - 12, 12);
    };
    // plain.txt and old.txt, locked.txt read-only, and sub as a folder of size 0; .hidden,
    // .config, the FIFO and out.txt are absent.
    std::multiset<std::string> expected = {
        "-rw-r--r-- 1 user group 5 " + std::string(szToday) + " plain.txt",
        "-r--r--r-- 1 user group 0 " + listedTime("locked.txt") + " locked.txt",
        "-rw-r--r-- 1 user group 3 Mar 05 " + std::to_string(now.nYear - 1) + " old.txt",
        "drwxr-xr-x 1 user group 0 " + listedTime("sub") + " sub"};
    if (bLinks) {
        // A link inside the root lists like its target, by the link's name.
        expected.insert("-rw-r--r-- 1 user group 5 " + std::string(szToday) + " in.txt");
    }
    EXPECT_EQ(lines(listed.strData), expected);
    // The root by its name, and ls options as lftp and others pass them on:
    // the same listing, never an empty one.
    for (const char* pszRoot : {"LIST /", "LIST \\", "LIST //", "LIST -la", "LIST -l /",
                                "LIST -a  -l"}) {
        EXPECT_EQ(lines(Transfer(client, pszRoot).strData), expected) << pszRoot;
    }
    // Each way of naming sub lists its one file.
    for (const char* pszSub : {"LIST sub", "LIST sub/", "LIST \\sub\\", "LIST -la sub",
                               "LIST -l /sub/"}) {
        EXPECT_EQ(lines(Transfer(client, pszSub).strData).size(), 1u) << pszSub;
    }
    // A missing path or one that climbs out of the root lists nothing and still ends with 250.
    for (const char* pszEmpty : {"LIST missing", "LIST ..", "LIST sub/../..", "LIST -l missing"}) {
        CTransferResult empty = Transfer(client, pszEmpty);
        EXPECT_EQ(empty.strData, "") << pszEmpty;
        EXPECT_EQ(empty.strFinalReply, "250 Requested file action completed.") << pszEmpty;
    }
    // plain, locked, old and, with links, in.txt; the link leading out is never counted.
    EXPECT_EQ(lines(Transfer(client, "LIST *.txt").strData).size(), bLinks ? 4u : 3u);
    EXPECT_EQ(Transfer(client, "LIST out.txt").strData, "");
    // A name that begins with "-" is listed by a path that does not.
    ASSERT_TRUE(m_dir.WriteFile("-n.txt", "n"));
    // "./" before the name keeps a leading "-" from being taken as an option; the last seven
    // characters must be the name with its space.
    std::multiset<std::string> dashed = lines(Transfer(client, "LIST ./-n.txt").strData);
    ASSERT_EQ(dashed.size(), 1u);
    EXPECT_EQ(dashed.begin()->substr(dashed.begin()->size() - 7), " -n.txt");
}

// Walks, makes, removes and renames folders in one session, then checks the disk; paths resolve
// from the current folder unless they begin at the root, and never leave the root or enter hidden
// folders or links.
TEST_F(FtpServerTest, FoldersCanBeWalkedMadeRemovedAndRenamedInside) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "alpha"));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub/deeper")));
    ASSERT_TRUE(m_dir.WriteFile("sub/b.txt", "beta"));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join(".hidden")));
    testsupport::CTempDir outside;
    // A link inside the root to a folder outside it, for the refusals below.
    const bool bLinks = testsupport::MakeLink(outside.Path(), m_dir.Join("out"));
    ASSERT_TRUE(bLinks || !kLinksRequired);
    const std::string kPending = "350 Requested file action pending further information.";
    const std::string kCompleted = "250 Requested file action completed.";
    // In order: CWD and PWD, names relative to the current folder, CDUP and ".." stopping at the
    // root, MKD and RMD, and renames. RNTO refuses to replace a file, and a command between RNFR
    // and RNTO drops the pending rename.
    const std::pair<std::string, std::string> exchange[] = {
        {"PWD", "257 \"/\""},
        {"CWD sub", "200 \"/sub\""},
        {"PWD", "257 \"/sub\""},
        // Names are taken from the current folder, or from the root after a
        // separator.
        {"SIZE b.txt", "213 4"},
        {"SIZE a.txt", kRefused},
        {"SIZE /a.txt", "213 5"},
        {"SIZE ../a.txt", kRefused},
        {"XCWD deeper", "200 \"/sub/deeper\""},
        {"CDUP", "200 \"/sub\""},
        {"CWD ..", "200 \"/\""},
        {"CWD ..", kRefused},
        {"CDUP", "200 \"/\""},
        {"CWD sub/../sub\\deeper/.", "200 \"/sub/deeper\""},
        {"CWD /", "200 \"/\""},
        {"CWD .hidden", kRefused},
        {"CWD out", kRefused},
        {"CWD a.txt", kRefused},
        {"CWD missing", kRefused},
        {"CWD", kRefused},
        {"MKD new", "257 \"/new\" created."},
        {"MKD new", kRefused},
        {"MKD .secret", kRefused},
        {"MKD ../up", kRefused},
        {"MKD out/inside-the-link", kRefused},
        {"MKD missing/new", kRefused},
        {"XMKD sub/newer", "257 \"/sub/newer\" created."},
        {"RMD sub", kRefused},
        {"RMD /", kRefused},
        {"RMD a.txt", kRefused},
        {"XRMD sub/newer", kCompleted},
        {"RNFR a.txt", kPending},
        {"RNTO sub/b.txt", kRefused},
        {"RNFR a.txt", kPending},
        {"NOOP", "200 Done"},
        {"RNTO renamed.txt", "503 Bad sequence of commands."},
        {"RNFR a.txt", kPending},
        {"RNTO .renamed", kRefused},
        {"RNFR a.txt", kPending},
        {"RNTO renamed.txt", kCompleted},
        {"RNFR new", kPending},
        {"RNTO sub/moved", kCompleted},
        {"RNFR missing", kRefused},
        {"RNFR .hidden", kRefused},
        {"RNFR out", kRefused},
        {"RNFR ../x", kRefused},
        {"REST 12x", "501 Syntax error in parameters or arguments."},
        {"REST", "501 Syntax error in parameters or arguments."},
        {"REST 5", "350 Restarting at 5. Send STORE or RETRIEVE to initiate transfer."},
    };
    CFtpTestClient client;
    LogIn(client);
    // Each line is streamed with its failure, so the message names it.
    for (const auto& [strLine, strReply] : exchange) {
        EXPECT_EQ(client.Command(strLine), strReply) << strLine;
    }
    // renamed.txt replaced a.txt, new went into sub as moved, newer is gone, and .hidden and out
    // remain.
    std::vector<std::string> expected = {".hidden", "renamed.txt", "sub"};
    if (bLinks) {
        expected.insert(expected.begin() + 1, "out");
    }
    EXPECT_EQ(m_dir.List(), expected);
    EXPECT_EQ(m_dir.ReadFile("renamed.txt").value_or(""), "alpha");
    EXPECT_EQ(m_dir.ReadFile("sub/b.txt").value_or(""), "beta");
    EXPECT_TRUE(std::filesystem::is_directory(m_dir.Join("sub/moved")));
    EXPECT_FALSE(std::filesystem::exists(m_dir.Join("sub/newer")));
    // Nothing was made in the linked folder.
    EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));

    // A new session begins at the root again.
    client.Command("QUIT");
    CFtpTestClient next;
    LogIn(next);
    // The session that changed folder ends, and the next session starts at the root.
    EXPECT_EQ(next.Command("CWD sub"), "200 \"/sub\"");
    next.Command("QUIT");
    CFtpTestClient third;
    LogIn(third);
    EXPECT_EQ(third.Command("PWD"), "257 \"/\"");
}

// From a current folder other than the root, NLST and LIST list it, and REST resumes downloads and
// uploads of its files.
TEST_F(FtpServerTest, NamesListingsAndResumedTransfersFollowTheCurrentFolder) {
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub/inner")));
    ASSERT_TRUE(m_dir.WriteFile("sub/whole.bin", TestBytes(100000)));
    // part.bin holds the first 30000 of the 100000 bytes whole.bin holds.
    ASSERT_TRUE(m_dir.WriteFile("sub/part.bin", TestBytes(100000).substr(0, 30000)));
    ASSERT_TRUE(m_dir.WriteFile("sub/.hidden", "h"));
    CFtpTestClient client;
    LogIn(client);
    ASSERT_EQ(client.Command("CWD sub"), "200 \"/sub\"");

    // NLST lists names only, ends with 226, and leaves .hidden out.
    CTransferResult names = Transfer(client, "NLST");
    EXPECT_EQ(names.strFirstReply, "150 File status Ok, opening data connection.");
    EXPECT_EQ(names.strFinalReply, "226 Closing data connection. Requested file action successful.");
    std::multiset<std::string> listed;
    // Splits the names at CR LF.
    for (size_t nStart = 0, nEnd; (nEnd = names.strData.find("\r\n", nStart)) != std::string::npos;
         nStart = nEnd + 2) {
        listed.insert(names.strData.substr(nStart, nEnd - nStart));
    }
    EXPECT_EQ(listed, (std::multiset<std::string>{"inner", "part.bin", "whole.bin"}));
    // NLST / lists the root, which holds only sub.
    EXPECT_EQ(Transfer(client, "NLST /").strData, "sub\r\n");
    // inner is empty, so its listing is empty.
    EXPECT_EQ(Transfer(client, "NLST inner").strData, "");
    EXPECT_NE(Transfer(client, "LIST -la").strData.find(" whole.bin\r\n"), std::string::npos);

    // A resumed download gets the rest of the file, from the offset on.
    EXPECT_EQ(client.Command("REST 60000"),
              "350 Restarting at 60000. Send STORE or RETRIEVE to initiate transfer.");
    // A resumed download from 60000 returns the last 40000 bytes.
    CTransferResult rest = Transfer(client, "RETR whole.bin");
    EXPECT_EQ(rest.strFinalReply, "226 Closing data connection. Requested file action successful.");
    EXPECT_EQ(rest.strData, TestBytes(100000).substr(60000));
    // The offset held for that one transfer.
    EXPECT_EQ(Transfer(client, "RETR whole.bin").strData.size(), 100000u);
    EXPECT_EQ(client.Command("REST 100001"),
              "350 Restarting at 100001. Send STORE or RETRIEVE to initiate transfer.");
    // An offset beyond the file's 100000 bytes is refused when the transfer starts, not when REST
    // is given.
    EXPECT_EQ(client.Command("RETR whole.bin"),
              "554 Requested action not taken: invalid REST parameter.");

    // A resumed upload continues the server's part, which stays as it was
    // until the whole has arrived.
    EXPECT_EQ(client.Command("REST 30000"),
              "350 Restarting at 30000. Send STORE or RETRIEVE to initiate transfer.");
    // The remaining 70000 bytes from offset 30000; afterwards the file equals the whole 100000.
    CTransferResult resumed = Transfer(client, "STOR part.bin", TestBytes(100000).substr(30000));
    EXPECT_EQ(resumed.strFinalReply,
              "226 Closing data connection. Requested file action successful.");
    EXPECT_EQ(m_dir.ReadFile("sub/part.bin").value_or(""), TestBytes(100000));
    EXPECT_EQ(client.Command("REST 200000"),
              "350 Restarting at 200000. Send STORE or RETRIEVE to initiate transfer.");
    // 200000 is beyond the file's 100000 bytes; the upload is refused and the file stays whole.
    EXPECT_EQ(client.Command("STOR part.bin"),
              "554 Requested action not taken: invalid REST parameter.");
    EXPECT_EQ(m_dir.ReadFile("sub/part.bin").value_or(""), TestBytes(100000));
    // The offset is for the transfer right after it: a command between
    // them forgets it, and the upload that follows is whole.
    for (const char* pszBetween : {"NOOP", "SIZE part.bin", "CWD /sub"}) {
        EXPECT_EQ(client.Command("REST 4"),
                  "350 Restarting at 4. Send STORE or RETRIEVE to initiate transfer.");
        // Each of these commands succeeds, so the dropped offset is not the sign of an error.
        EXPECT_EQ(client.Command(pszBetween).substr(0, 1), "2") << pszBetween;
        // Without the offset, "XYZ" replaces the file rather than writing at offset 4.
        EXPECT_EQ(Transfer(client, "STOR part.bin", "XYZ").strFinalReply,
                  "226 Closing data connection. Requested file action successful.");
        EXPECT_EQ(m_dir.ReadFile("sub/part.bin").value_or(""), "XYZ") << pszBetween;
        EXPECT_EQ(Transfer(client, "RETR part.bin").strData, "XYZ");
    }
    // No temporary file left in the root.
    EXPECT_EQ(m_dir.List(), std::vector<std::string>{"sub"});
}

// HASH digests a whole file with the session's algorithm (SHA-256 until
// OPTS HASH selects another) and names the bytes it read; a file of several
// read blocks and an empty one included. The selection is the session's
// own, and FEAT stars it.
TEST_F(FtpServerTest, HashAnswersWithTheSelectedAlgorithm) {
    // abc for a short file, an empty file, and a file of 200001 bytes that takes several read
    // blocks, in a folder with a space in its name.
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "abc"));
    ASSERT_TRUE(m_dir.WriteFile("empty.txt", ""));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    // 200001 bytes make the range "0-200000", the index of the first and of the last byte.
    const std::string strBig = TestBytes(200001);
    ASSERT_TRUE(m_dir.WriteFile("sub/big file.bin", strBig));
    // Both digests of the big file computed in memory, to compare with the server's.
    platform::CSha256 sha256;
    sha256.Update(strBig);
    const std::string strBigSha256 = sha256.Final();
    CMD5Checksum md5;
    md5.Update(strBig.data(), strBig.size());
    const std::string strBigMd5 = md5.Final();
    const std::string kNotChanged = "501 Unknown algorithm, current selection not changed";
    // Reads FEAT's lines until "211 End", or until ReadLine gives "" at the connection's end or a
    // time-out, and returns the HASH line.
    auto hashFeature = [](CFtpTestClient& client) {
        EXPECT_EQ(client.Command("FEAT"), "211-Features:");
        std::string strFeature;
        for (std::string strLine; (strLine = client.ReadLine()) != "211 End" && !strLine.empty();) {
            if (strLine.rfind(" HASH", 0) == 0) {
                strFeature = strLine;
            }
        }
        return strFeature;
    };
    struct Case {
        std::string strLine;
        std::string strReply;
    };
    // The reply is 213, the algorithm, the byte range, the digest and the name as the client wrote
    // it. An unknown name leaves the choice as it was with 501, and a name is matched whatever its
    // case.
    const Case cases[] = {
        {"OPTS HASH", "200 SHA-256"},
        {"HASH a.txt",
         "213 SHA-256 0-2 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad a.txt"},
        {"HASH empty.txt",
         "213 SHA-256 0-0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
         "empty.txt"},
        {"HASH sub/big file.bin", "213 SHA-256 0-200000 " + strBigSha256 + " sub/big file.bin"},
        {"OPTS HASH CRC-37", kNotChanged},
        {"OPTS HASH SHA-256x", kNotChanged},
        {"OPTS HASH", "200 SHA-256"},
        {"opts hash md5", "200 MD5"},
        {"HASH /a.txt", "213 MD5 0-2 900150983cd24fb0d6963f7d28e17f72 /a.txt"},
        {"HASH sub/big file.bin", "213 MD5 0-200000 " + strBigMd5 + " sub/big file.bin"},
        {"HASH", "501 Syntax error in parameters or arguments."},
        {"HASH sub", "553 Requested action not taken: a folder has no hash."},
        {"HASH /", "553 Requested action not taken: a folder has no hash."},
        {"HASH missing.txt", kRefused},
        {"HASH ../a.txt", kRefused},
        {"OPTS HASH Sha-256", "200 SHA-256"},
        {"HASH a.txt",
         "213 SHA-256 0-2 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad a.txt"},
        {"OPTS HASH MD5", "200 MD5"},
    };
    {
        CFtpTestClient client;
        LogIn(client);
        // A new session starts with SHA-256 starred.
        EXPECT_EQ(hashFeature(client), " HASH SHA-256*;MD5");
        for (const Case& c : cases) {
            EXPECT_EQ(client.Command(c.strLine), c.strReply) << c.strLine;
        }
        // After the last case MD5 is selected, and FEAT stars it.
        EXPECT_EQ(hashFeature(client), " HASH SHA-256;MD5*");
        // In the current folder as every path.
        EXPECT_EQ(client.Command("CWD sub"), "200 \"/sub\"");
        // A path relative to the current folder, echoed as written.
        EXPECT_EQ(client.Command("HASH big file.bin"),
                  "213 MD5 0-200000 " + strBigMd5 + " big file.bin");
    }
    CFtpTestClient client;
    LogIn(client);
    // A new session starts with SHA-256 again.
    EXPECT_EQ(client.Command("OPTS HASH"), "200 SHA-256");
}

// Refuses anything that reaches outside the root, through links, hidden names, folders or
// read-only files, and leaves every file and folder as it was.
TEST_F(FtpServerTest, RefusesWhatItMustNotTouch) {
    ASSERT_TRUE(m_dir.WriteFile("locked.txt", "keep"));
    ASSERT_TRUE(testsupport::MakeReadOnly(m_dir.Join("locked.txt")));
    ASSERT_TRUE(m_dir.WriteFile(".hidden", "h"));
    ASSERT_TRUE(testsupport::MakeHidden(m_dir.Join(".hidden")));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    // A hidden folder is not served below either, whatever names it whole.
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join(".git")));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join(".git/hooks")));
    ASSERT_TRUE(m_dir.WriteFile(".git/config", "private"));
    ASSERT_TRUE(testsupport::MakeHidden(m_dir.Join(".git")));
    testsupport::CTempDir outside;
    ASSERT_TRUE(outside.WriteFile("secret.txt", "outside"));
    // Without links (Wine makes none) their names are missing entries,
    // which must be refused just the same.
    const bool bLinks = testsupport::MakeLink(outside.Join("secret.txt"), m_dir.Join("link.txt")) &&
                        testsupport::MakeLink(outside.Path(), m_dir.Join("out"));
    ASSERT_TRUE(bLinks || !kLinksRequired);
    // "../" followed by the last part of the outside folder's path and the file name; it reaches
    // the outside file when both temporary folders share a parent.
    const std::string strEscape =
        "../" + outside.Path().substr(outside.Path().find_last_of("\\/") + 1) + "/secret.txt";

    struct Case {
        std::string strLine;
        std::string strReply;
    };
    // Each command with its reply; a RETR or STOR refused here never opens a data connection.
    const Case cases[] = {
        {"RETR " + strEscape, kRefused},
        {"RETR link.txt", kRefused},
        {"RETR out/secret.txt", kRefused},
        {"RETR .hidden", kRefused},
        {"RETR sub", kRefused},
        {"RETR missing", kRefused},
        {"STOR " + strEscape, kRefused},
        {"STOR out/new.txt", kRefused},
        {"STOR sub", kRefused},
        {"STOR .hidden", kRefused},
        {"STOR .new", kRefused},
        {"STOR sub/.new", kRefused},
        {"STOR \\.new", kRefused},
        {"STOR locked.txt", kRefused},
        {"STOR missing/new.txt", kRefused},
        {"DELE " + strEscape, kRefused},
        {"DELE link.txt", kRefused},
        {"DELE locked.txt", kRefused},
        {"DELE sub", kRefused},
        {"SIZE sub", kRefused},
        {"SIZE .hidden", kRefused},
        {"SIZE " + strEscape, kRefused},
        {"MD5 " + strEscape, kRefused},
        // A missing entry is no digest of its own, where the link is refused.
        {"MD5 out/secret.txt", bLinks ? kRefused : "552 Requested file action aborted."},
        {"MD5 sub", kRefused},
        {"MD5", "552 Requested file action aborted."},
        {"MD5 /", "552 Requested file action aborted."},
        {"MD5 missing", "552 Requested file action aborted."},
        {"MD5 .hidden", "200 2510c39011c5be704182423e3a695e91"},
        {"SIZE locked.txt", "213 4"},
        {"RETR .git/config", kRefused},
        {"RETR /.git/config", kRefused},
        {"RETR ./.git\\config", kRefused},
        {"SIZE .git/config", kRefused},
        {"MD5 .git/config", kRefused},
        {"HASH " + strEscape, kRefused},
        {"HASH link.txt", kRefused},
        {"HASH out/secret.txt", kRefused},
        {"HASH .hidden", kRefused},
        {"HASH .git/config", kRefused},
        {"HASH .git", kRefused},
        {"STOR .git/config", kRefused},
        {"STOR .git/authorized_keys", kRefused},
        {"DELE .git/config", kRefused},
        {"MKD .git/new", kRefused},
        {"RMD .git/hooks", kRefused},
        {"RNFR .git/config", kRefused},
        {"RNFR locked.txt", "350 Requested file action pending further information."},
        {"RNTO .git/locked.txt", kRefused},
        {"CWD .git", kRefused},
        {"CWD .git/hooks", kRefused},
    };
    CFtpTestClient client;
    LogIn(client);
    // No listener waits at port 1, so a transfer that were let through would show as 150 followed
    // by 425, never as a hang.
    ASSERT_EQ(client.Command("PORT 127,0,0,1,0,1"), "200 Done");
    for (const Case& c : cases) {
        // The line is streamed with the failure, so the message names the case.
        EXPECT_EQ(client.Command(c.strLine), c.strReply) << c.strLine;
    }
    // A FIFO in the tree is no file: reading it would wait for a writer that
    // never comes, and the server with it.
    if (testsupport::kHasFifos) {
        // A FIFO in the root, which digests, downloads, SIZE and HASH must all refuse.
        ASSERT_TRUE(testsupport::MakeFifo(m_dir.Join("pipe")));
        // The digest of locked.txt's content, fixed as the expected reply.
        const std::string strKeepDigest = "200 18ccf61d533b600bbf5a963359223fe4";
        const Case fifoCases[] = {
            {"MD5 pipe", "552 Requested file action aborted."},
            {"RETR pipe", kRefused},
            {"SIZE pipe", kRefused},
            {"HASH pipe", kRefused},
            {"MD5 locked.txt", strKeepDigest},
        };
        for (const Case& c : fifoCases) {
            EXPECT_EQ(client.Command(c.strLine), c.strReply) << c.strLine;
        }
        // Also among lines that arrive together, which are digested at once.
        ASSERT_TRUE(client.SendRaw("MD5 locked.txt\r\nMD5 pipe\r\nMD5 locked.txt\r\n"));
        EXPECT_EQ(client.ReadLine(), strKeepDigest);
        EXPECT_EQ(client.ReadLine(), "552 Requested file action aborted.");
        EXPECT_EQ(client.ReadLine(), strKeepDigest);
    }
    // Nothing outside the root changed and nothing was added there.
    EXPECT_EQ(outside.ReadFile("secret.txt").value_or(""), "outside");
    EXPECT_EQ(outside.List(), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(m_dir.ReadFile("locked.txt").value_or(""), "keep");
    // The read-only file can still be downloaded, whole.
    EXPECT_EQ(Transfer(client, "RETR locked.txt").strData, "keep");
    // Listings of the hidden folder and below it give nothing, with a 2xx reply.
    for (const char* pszListing : {"LIST .git", "NLST .git", "LIST .git/hooks", "NLST /.git/"}) {
        const CTransferResult listed = Transfer(client, pszListing);
        EXPECT_EQ(listed.strFinalReply.substr(0, 1), "2") << pszListing;
        EXPECT_EQ(listed.strData, "") << pszListing;
    }
    EXPECT_EQ(m_dir.ReadFile(".git/config").value_or(""), "private");
    EXPECT_EQ(m_dir.List(".git"), (std::vector<std::string>{"config", "hooks"}));
    std::vector<std::string> expected = {".git", ".hidden", "locked.txt", "sub"};
    if (bLinks) {
        expected.insert(expected.end(), {"link.txt", "out"});
    }
    if (testsupport::kHasFifos) {
        expected.push_back("pipe");
    }
    // m_dir.List returns names in sorted order, so the expected names are sorted too.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(m_dir.List(), expected);
    // Nothing was stored in sub.
    EXPECT_EQ(m_dir.List("sub"), std::vector<std::string>{});
}

// Data goes only to the client's own address and a port where somebody listens; otherwise RETR and
// LIST reply 150 and then 425, and STOR gets 425 at once without touching the file.
TEST_F(FtpServerTest, DataGoesOnlyToTheClientsOwnAddress) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "old content"));
    CFtpTestClient client;
    LogIn(client);
    // Another address, or a port where nobody listens: no data connection.
    for (const char* pszPort : {"PORT 127,0,0,2,4,1", "PORT 127,0,0,1,0,1"}) {
        // Both PORT lines are accepted; the check comes when the data connection is opened.
        EXPECT_EQ(client.Command(pszPort), "200 Done");
        EXPECT_EQ(client.Command("RETR a.txt"), "150 File status Ok, opening data connection.");
        EXPECT_EQ(client.ReadLine(), "425 Cannot open data connection.");
        EXPECT_EQ(client.Command("LIST"), "150 File status Ok, opening data connection.");
        EXPECT_EQ(client.ReadLine(), "425 Cannot open data connection.");
        // A failed upload leaves the old file exactly as it was, and nothing new.
        EXPECT_EQ(client.Command("STOR a.txt"), "425 Cannot open data connection.");
        EXPECT_EQ(client.Command("STOR b.txt"), "425 Cannot open data connection.");
    }
    // The old file and no other remains.
    EXPECT_EQ(m_dir.ReadFile("a.txt").value_or(""), "old content");
    EXPECT_EQ(m_dir.List(), std::vector<std::string>{"a.txt"});
}

TEST_F(FtpServerTest, PassiveAndExtendedDataConnectionsMoveFilesBothWays) {
    // Over 3 MiB, so a transfer takes many sends.
    const std::string strData = TestBytes(3 * 1024 * 1024 + 17);
    ASSERT_TRUE(m_dir.WriteFile("a.bin", strData));
    // One client over IPv4 and one over IPv6.
    for (const char* pszAddress : {"127.0.0.1", "::1"}) {
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(pszAddress, m_nPort)) << pszAddress;
        ASSERT_EQ(client.ReadLine(), "220 Tandrel test");
        ASSERT_EQ(client.Command("USER alice"), "331 User name Ok, need password.");
        ASSERT_EQ(client.Command("PASS secret"), "230 Logged in.");
        const bool bIpv6 = std::string(pszAddress) == "::1";
        // EPSV with no number, and EPSV naming the protocol of the command connection: 1 for IPv4,
        // 2 for IPv6.
        std::vector<std::string> passiveCommands = {"EPSV", bIpv6 ? "EPSV 2" : "EPSV 1"};
        // PASV only over IPv4, since its reply can name an IPv4 address only.
        if (!bIpv6) {
            passiveCommands.push_back("PASV");
        }
        for (const std::string& strPassive : passiveCommands) {
            SCOPED_TRACE(std::string(pszAddress) + " " + strPassive);
            // Each passive command carries a download, an upload and a listing.
            CTransferResult got = PassiveTransfer(client, strPassive, "RETR a.bin");
            EXPECT_EQ(got.strFirstReply, "150 File status Ok, opening data connection.");
            EXPECT_EQ(got.strFinalReply,
                      "226 Closing data connection. Requested file action successful.");
            EXPECT_TRUE(got.strData == strData);
            CTransferResult put = PassiveTransfer(client, strPassive, "STOR b.bin", strData);
            EXPECT_EQ(put.strFirstReply, "150 File status Ok, opening data connection.");
            EXPECT_EQ(put.strFinalReply,
                      "226 Closing data connection. Requested file action successful.");
            EXPECT_TRUE(m_dir.ReadFile("b.bin").value_or("") == strData);
            CTransferResult list = PassiveTransfer(client, strPassive, "NLST");
            // NLST lists a.bin and b.bin in that order.
            EXPECT_EQ(list.strData, "a.bin\r\nb.bin\r\n");
        }
        // PASV names an IPv4 address and nothing else.
        if (bIpv6) {
            // Over IPv6 PASV has no address to name: 425.
            EXPECT_EQ(client.Command("PASV"), "425 Cannot open data connection.");
        }
    }
}

TEST_F(FtpServerTest, ExtendedPortReachesTheClientOverEitherProtocol) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "over EPRT"));
    // EPRT names the client's own address and a listener port over each protocol; the other
    // protocol's address is refused.
    for (const std::string strAddress : {"127.0.0.1", "::1"}) {
        const bool bIpv6 = strAddress == "::1";
        CFtpTestClient client;
        ASSERT_TRUE(client.Connect(strAddress, m_nPort));
        ASSERT_EQ(client.ReadLine(), "220 Tandrel test");
        ASSERT_EQ(client.Command("USER alice"), "331 User name Ok, need password.");
        ASSERT_EQ(client.Command("PASS secret"), "230 Logged in.");
        platform::CSocketAddress address;
        ASSERT_TRUE(platform::ParseIpAddress(strAddress, address));
        platform::CSocket listener;
        // GetLocalAddress writes the bound port back into address, and EPRT names that port.
        ASSERT_TRUE(listener.Create(bIpv6) && listener.Bind(address) && listener.Listen(1) &&
                    listener.GetLocalAddress(address));
        const std::string strEprt = "EPRT |" + std::string(bIpv6 ? "2" : "1") + "|" +
                                    strAddress + "|" + std::to_string(address.nPort) + "|";
        EXPECT_EQ(client.Command(strEprt), "200 Done");
        EXPECT_EQ(client.Command("RETR a.txt"), "150 File status Ok, opening data connection.");
        ASSERT_EQ(listener.WaitReadable(5000), 1);
        platform::CSocket data;
        platform::CSocketAddress peer;
        ASSERT_TRUE(listener.Accept(data, peer));
        char buffer[64] = {};
        // The nine bytes of "over EPRT"; buffer was zeroed, so the text ends after them.
        EXPECT_EQ(data.Receive(buffer, sizeof(buffer)), 9);
        EXPECT_EQ(std::string(buffer), "over EPRT");
        EXPECT_EQ(client.ReadLine(),
                  "226 Closing data connection. Requested file action successful.");
        // The other protocol's address is not the client's.
        const std::string strOther = bIpv6 ? "EPRT |1|127.0.0.1|" : "EPRT |2|::1|";
        EXPECT_EQ(client.Command(strOther + std::to_string(address.nPort) + "|"), "200 Done");
        EXPECT_EQ(client.Command("RETR a.txt"), "150 File status Ok, opening data connection.");
        EXPECT_EQ(client.ReadLine(), "425 Cannot open data connection.");
    }
}

// EPRT, EPSV and PASV reply with what they cannot do, and EPSV ALL then forbids every other way to
// set up data; a new session is free of that promise.
TEST_F(FtpServerTest, DataConnectionCommandsAnswerWhatTheyCannotDo) {
    struct Case {
        std::string strLine;
        std::string strReply;
    };
    const std::string kSyntax = "501 Syntax error in parameters or arguments.";
    // In order: EPRT's syntax errors, any delimiter, unknown protocols with the list of known
    // ones, EPSV's argument, then EPSV ALL and the commands it forbids.
    const Case cases[] = {
        {"EPRT", kSyntax},
        {"EPRT |1|127.0.0.1|", kSyntax},
        {"EPRT |1|127.0.0.1|0|", kSyntax},
        {"EPRT |1|127.0.0.1|65536|", kSyntax},
        {"EPRT |1|127.0.0.1|12x|", kSyntax},
        {"EPRT |1|::1|2000|", kSyntax},
        {"EPRT |2|127.0.0.1|2000|", kSyntax},
        {"EPRT |1|127.0.0.1|2000", kSyntax},
        {"EPRT |1|127.0.0.1|2000|x|", kSyntax},
        {"EPRT |x|127.0.0.1|2000|", kSyntax},
        {"EPRT  1 127.0.0.1 2000 ", kSyntax},
        {"EPRT !1!127.0.0.1!2000!", "200 Done"},
        {"EPRT |3|127.0.0.1|2000|", "522 Network protocol not supported, use (1,2)"},
        {"EPSV 2", "522 Network protocol not supported, use (1)"},
        {"EPSV 7", "522 Network protocol not supported, use (1)"},
        {"EPSV x", kSyntax},
        // After EPSV ALL the client has promised to use EPSV alone.
        {"EPSV ALL", "200 Done"},
        {"PORT 127,0,0,1,4,1", "503 Bad sequence of commands."},
        {"EPRT |1|127.0.0.1|2000|", "503 Bad sequence of commands."},
        {"PASV", "503 Bad sequence of commands."},
    };
    CFtpTestClient client;
    LogIn(client);
    for (const Case& c : cases) {
        EXPECT_EQ(client.Command(c.strLine), c.strReply) << c.strLine;
    }
    // After EPSV ALL, EPSV still names a port.
    EXPECT_NE(PassivePort(client.Command("EPSV")), 0);
    // A new session starts without the promise.
    EXPECT_EQ(client.Command("QUIT"), kClosing);
    CFtpTestClient next;
    LogIn(next);
    // A new session without the promise, so PASV works again.
    EXPECT_NE(PassivePort(next.Command("PASV")), 0);
}

// A connection to the passive port from another address is closed and traced, and the client's own
// connection after it gets the file; afterwards the listener is gone.
TEST_F(FtpServerTest, APassiveConnectionFromAnotherAddressIsRefusedAndTraced) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "only for the client"));
    ::testing::internal::CaptureStdout();
    CFtpTestClient client;
    LogIn(client);
    // PASV's reply names the port; 0 means the reply named none.
    const int nPort = PassivePort(client.Command("PASV"));
    ASSERT_NE(nPort, 0);
    // 127.0.0.2 is loopback too, but not the client's address.
    platform::CSocket stranger;
    platform::CSocketAddress strangerAddress{0x7F000002, 0};
    // Port 0 lets the system pick the stranger's own port.
    ASSERT_TRUE(stranger.Create() && stranger.Bind(strangerAddress));
    // The stranger reaches the port before the client does.
    ASSERT_TRUE(stranger.Connect({0x7F000001, static_cast<uint16_t>(nPort)}, 5000));
    EXPECT_EQ(client.Command("RETR a.txt"), "150 File status Ok, opening data connection.");
    // The stranger gets nothing but the end of its connection...
    char c = 0;
    ASSERT_TRUE(stranger.SetTimeouts(5000));
    // A Receive of 0 or less: the stranger gets the connection's end, no data.
    EXPECT_LE(stranger.Receive(&c, 1), 0);
    // ...and the client, connecting after it, its file.
    platform::CSocket data;
    ASSERT_TRUE(data.Create() && data.Connect({0x7F000001, static_cast<uint16_t>(nPort)}, 5000));
    ASSERT_TRUE(data.SetTimeouts(5000));
    std::string strReceived;
    char buffer[256];
    int64_t nRead;
    // Receive returns 0 at the connection's end and less than 0 on a failure or a time-out; either
    // ends the loop.
    while ((nRead = data.Receive(buffer, sizeof(buffer))) > 0) {
        strReceived.append(buffer, static_cast<size_t>(nRead));
    }
    EXPECT_EQ(strReceived, "only for the client");
    EXPECT_EQ(client.ReadLine(), "226 Closing data connection. Requested file action successful.");
    // One connection per command: the listener is gone.
    platform::CSocket late;
    // The passive listener served one connection and is closed.
    EXPECT_FALSE(late.Create() && late.Connect({0x7F000001, static_cast<uint16_t>(nPort)}, 2000));
    EXPECT_THAT(NormalisedTrace(::testing::internal::GetCapturedStdout()),
                HasSubstr("Refused data connection from 127.0.0.2: not the client's address "
                          "(N, datachannel.cpp, 00000000)\n"));
}

// A passive data connection that never comes ends with 425 after the session's time-out, 500 ms
// here, and the session goes on.
TEST_F(FtpServerTest, APassiveConnectionThatNeverComesEndsInTime) {
    m_nTimeoutMs = 500;
    StartServer(&m_users, false);
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "x"));
    CFtpTestClient client;
    LogIn(client);
    // EPSV only opens the listener; no connection is made.
    ASSERT_NE(PassivePort(client.Command("EPSV")), 0);
    EXPECT_EQ(client.Command("RETR a.txt"), "150 File status Ok, opening data connection.");
    EXPECT_EQ(client.ReadLine(), "425 Cannot open data connection.");
    EXPECT_EQ(client.Command("NOOP"), "200 Done");
}

// The passive range is one port, and PASV names the address set here instead of the server's; a
// held port means no listener, and 425 with a trace line naming the range.
TEST_F(FtpServerTest, PassiveListenersKeepToTheRangeAndAnnounceTheAddressGiven) {
    const int nFirst = FindFreePort();
    ASSERT_GT(nFirst, 0);
    // First and last port are the same, so only that port can be used.
    CPassiveSettings passive;
    passive.nFirstPort = static_cast<uint16_t>(nFirst);
    passive.nLastPort = static_cast<uint16_t>(nFirst);
    passive.nAnnouncedAddress = 0xCB007107;  // 203.0.113.7
    m_server.Stop();
    // Set before StartServer, which starts the new instance with it.
    m_server.SetPassiveSettings(passive);
    StartServer(&m_users, false);
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "ranged"));
    CFtpTestClient client;
    LogIn(client);
    {
        // The only port of the range held by another program: no listener.
        platform::CSocket holder;
        // HoldPort takes the range's only port until holder leaves this scope.
        ASSERT_TRUE(HoldPort(holder, nFirst));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(client.Command("EPSV"), "425 Cannot open data connection.");
        EXPECT_THAT(NormalisedTrace(::testing::internal::GetCapturedStdout()),
                    HasSubstr("No passive port free in " + std::to_string(nFirst) + "-" +
                              std::to_string(nFirst)));
    }
    // PASV's last two numbers are the port's high and low byte; for 40000 that makes "156,64",
    // since 156 times 256 is 39936.
    const std::string strPort =
        std::to_string(nFirst / 256) + "," + std::to_string(nFirst % 256) + ").";
    EXPECT_EQ(client.Command("PASV"), "227 Entering Passive Mode (203,0,113,7," + strPort);
    EXPECT_EQ(client.Command("EPSV"),
              "229 Entering Extended Passive Mode (|||" + std::to_string(nFirst) + "|)");
    // The transfer connects to the server's own address, not the announced one.
    CTransferResult got = PassiveTransfer(client, "EPSV", "RETR a.txt");
    EXPECT_EQ(got.strData, "ranged");
}

// With one dual-stack listener and with separate listeners, clients over both protocols are
// greeted, and the trace names the address each came from.
TEST_F(FtpServerTest, ClientsOfBothProtocolsAreServedWithOneOrTwoListeners) {
    for (const bool bSeparate : {false, true}) {
        m_server.Stop();
        m_server.SetSeparateListenersForTesting(bSeparate);
        StartServer(&m_users, false);
        for (const char* pszAddress : {"127.0.0.1", "::1"}) {
            ::testing::internal::CaptureStdout();
            {
                CFtpTestClient client;
                // The address and the mode are streamed, so a failure says which failed.
                ASSERT_TRUE(client.Connect(pszAddress, m_nPort)) << pszAddress << bSeparate;
                ASSERT_EQ(client.ReadLine(), "220 Tandrel test");
                // QUIT before login gets 530 and ends the connection.
                EXPECT_EQ(client.Command("QUIT"), "530 Not logged in.");
                EXPECT_TRUE(client.IsClosedByServer());
            }
            const std::string strTrace = NormalisedTrace(::testing::internal::GetCapturedStdout());
            EXPECT_THAT(strTrace, HasSubstr(std::string("Connected to ") + pszAddress +
                                            " (N, ftpsession.cpp, 00000000)\n"));
        }
        // Stop ends a server that waits on two listeners too.
        m_server.Stop();
    }
}

// The login's time covers the TLS handshake: a peer that trickles its
// handshake a byte at a time, each well within the session's time-out,
// is closed when the login's time is up all the same.
TEST_F(FtpServerTest, ATrickledTlsHandshakeEndsWithTheLoginTime) {
    // Skipped in builds without TLS.
    if (!platform::IsTlsAvailable()) {
        GTEST_SKIP() << "this build has no TLS";
    }
    testsupport::CTempDir certDir;
    // The CA, the server's certificate and its key, written into certDir; a non-empty strError
    // means they could not be made.
    const CTestCertificates certs = MakeTestCertificates(certDir.Path());
    ASSERT_EQ(certs.strError, "");
    std::string strError;
    std::shared_ptr<platform::CTlsContext> pServerTls =
        platform::CTlsContext::ForServer(certs.strServerCert, certs.strServerKey, strError);
    ASSERT_TRUE(pServerTls) << strError;
    // Both set before StartServer, which reads the limit; the TLS context was set just before.
    m_nLoginTimeoutMs = 500;
    m_server.SetTls(pServerTls, false);
    StartServer(&m_users, false);
    CFtpTestClient client;
    Greet(client);
    // After 234 the server waits for the handshake.
    ASSERT_EQ(client.Command("AUTH TLS"), "234 Proceed with negotiation.");
    // A handshake record of 512 bytes, announced and then never finished.
    const std::string strRecord("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    bool bClosed = false;
    // At most 20 bytes, one per round, each followed by up to 200 ms of waiting for the close; the
    // bytes come well within the session's five seconds, and the 20 rounds take up to four
    // seconds, well beyond the 500 ms login limit.
    for (int i = 0; i < 20 && !bClosed; ++i) {
        // A send that fails also means the server has closed.
        bClosed = !client.SendRaw(strRecord.substr(i % strRecord.size(), 1)) ||
                  client.IsClosedByServer(200);
    }
    // Closed while the bytes still come, each in good time.
    EXPECT_TRUE(bClosed);
    // The session writes this line after the client saw its end, so the test waits for it.
    EXPECT_TRUE(WaitForLogLine("No login within 500 ms from 127.0.0.1: connection closed"));
}

// TLS 1.2 is spoken only with keys forgotten after the connection and with
// authenticated encryption; TLS 1.3 as it comes. Asked of OpenSSL's own
// client, one suite at a time.
TEST_F(FtpServerTest, TlsTakesOnlyForwardSecretAuthenticatedSuites) {
    // Skipped in builds without TLS.
    if (!platform::IsTlsAvailable()) {
        GTEST_SKIP() << "this build has no TLS";
    }
    struct Case {
        const char* pszVersion;
        const char* pszSuite;  // for TLS 1.2; empty: OpenSSL's choice
        bool bTaken;
    };
    struct Key {
        std::vector<std::string> vecNewKey;  // openssl req's words for the key
        std::vector<Case> cases;
    };
    // For an EC key and an RSA key, each case names a TLS 1.2 suite and whether the server takes
    // it; TLS 1.3 is taken with whatever OpenSSL picks.
    const Key keys[] = {
        {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"},
         {{"-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
          {"-tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
          {"-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
          {"-tls1_2", "ECDHE-ECDSA-AES128-SHA", false},     // CBC with SHA-1
          {"-tls1_2", "ECDHE-ECDSA-AES256-SHA384", false},  // CBC
          {"-tls1_3", "", true}}},
        {{"-newkey", "rsa:2048"},
         {{"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", true},
          {"-tls1_2", "DHE-RSA-AES256-GCM-SHA384", true},
          {"-tls1_2", "AES128-GCM-SHA256", false},      // RSA key exchange
          {"-tls1_2", "AES256-SHA", false},             // RSA, CBC with SHA-1
          {"-tls1_2", "ECDHE-RSA-AES128-SHA", false},   // CBC with SHA-1
          {"-tls1_3", "", true}}},
    };
    testsupport::CTempDir certDir;
    testsupport::CProcessOptions options;
    // Caps each openssl run at 30 seconds.
    options.m_timeLimit = std::chrono::seconds(30);
    // The peer is OpenSSL's own program, which Windows does not have; there
    // the server's suites are asked of it from Linux instead
    // (tests/cross/sync-across.sh).
    if (!testsupport::RunProgram({"openssl", "version"}, options).m_bStarted) {
        GTEST_SKIP() << "no openssl program to ask the server with";
    }
    for (const Key& key : keys) {
        // Names the key type in failure messages.
        SCOPED_TRACE(key.vecNewKey[1]);
        const std::string strCert = certDir.Join("cert.pem");
        const std::string strKey = certDir.Join("key.pem");
        // A self-signed certificate for localhost, valid two days, made without a passphrase; the
        // key's own arguments come next.
        std::vector<std::string> vecArgv = {"openssl", "req", "-x509", "-nodes", "-keyout",
                                            strKey,    "-out", strCert, "-subj", "/CN=localhost",
                                            "-days",   "2"};
        vecArgv.insert(vecArgv.end(), key.vecNewKey.begin(), key.vecNewKey.end());
        const testsupport::CProcessResult made = testsupport::RunProgram(vecArgv, options);
        ASSERT_EQ(made.m_nExitStatus, 0) << made.m_strError << made.m_strStderr;
        std::string strError;
        std::shared_ptr<platform::CTlsContext> pServerTls =
            platform::CTlsContext::ForServer(strCert, strKey, strError);
        ASSERT_TRUE(pServerTls) << strError;
        // The server restarts with the context of the new key.
        m_server.Stop();
        m_server.SetTls(pServerTls, false);
        StartServer(&m_users, false);
        for (const Case& c : key.cases) {
            SCOPED_TRACE(std::string(c.pszVersion) + " " + c.pszSuite);
            // s_client connects, upgrades with FTP's AUTH TLS and speaks only the version given;
            // an exit status of 0 is taken to mean the handshake succeeded.
            std::vector<std::string> vecArgv = {"openssl",   "s_client", "-connect",
                                                "127.0.0.1:" + std::to_string(m_nPort),
                                                "-starttls", "ftp",      c.pszVersion};
            // A suite is named only for TLS 1.2 cases.
            if (*c.pszSuite != '\0') {
                vecArgv.insert(vecArgv.end(), {"-cipher", c.pszSuite});
            }
            const testsupport::CProcessResult result = testsupport::RunProgram(vecArgv, options);
            ASSERT_TRUE(result.m_bStarted) << result.m_strError;
            EXPECT_EQ(result.m_nExitStatus == 0, c.bTaken) << result.m_strStdout
                                                           << result.m_strStderr;
            if (c.bTaken && *c.pszSuite != '\0') {
                // A taken suite must be the one negotiated, as the output names it.
                EXPECT_THAT(result.m_strStdout, HasSubstr(std::string("Cipher is ") + c.pszSuite));
            }
        }
    }
}

// Offered and then required TLS: FEAT and its order, login under TLS, protected data connections
// that must take up the command connection's session, refusals for other sessions, failed
// certificate checks, and a line after AUTH that must never run.
TEST_F(FtpServerTest, TlsProtectsLoginAndDataAndCanBeRequired) {
    if (!platform::IsTlsAvailable()) {
        GTEST_SKIP() << "this build has no TLS";
    }
    // A handshake that never comes ends soon.
    m_nTimeoutMs = 1500;
    // Room for a second client beside the first.
    m_nMaxSessions = 2;
    testsupport::CTempDir certDir;
    const CTestCertificates certs = MakeTestCertificates(certDir.Path());
    ASSERT_EQ(certs.strError, "");
    std::string strError;
    std::shared_ptr<platform::CTlsContext> pServerTls =
        platform::CTlsContext::ForServer(certs.strServerCert, certs.strServerKey, strError);
    ASSERT_TRUE(pServerTls) << strError;
    // Clients that trust the right CA and another one.
    auto pClientTls = platform::CTlsContext::ForClient(certs.strCa, strError);
    auto pOtherCa = platform::CTlsContext::ForClient(certs.strOtherCa, strError);
    ASSERT_TRUE(pClientTls && pOtherCa) << strError;
    const std::string strData = TestBytes(1024 * 1024 + 5);
    ASSERT_TRUE(m_dir.WriteFile("a.bin", strData));
    const std::string kDone = "226 Closing data connection. Requested file action successful.";
    const std::string kBadSequence = "503 Bad sequence of commands.";
    // The same checks with TLS offered, then required.
    for (const bool bRequired : {false, true}) {
        SCOPED_TRACE(bRequired ? "required" : "offered");
        m_server.Stop();
        // SetTls is set before StartServer, which starts the instance with it.
        m_server.SetTls(pServerTls, bRequired);
        StartServer(&m_users, false);
        {
            CFtpTestClient client;
            Greet(client);
            EXPECT_EQ(client.Command("FEAT"), "211-Features:");
            std::vector<std::string> features;
            for (std::string strLine; (strLine = client.ReadLine()) != "211 End" && !strLine.empty();) {
                features.push_back(strLine);
            }
            // With TLS offered or required, FEAT adds AUTH TLS, PBSZ and PROT to the list.
            EXPECT_EQ(features, (std::vector<std::string>{" AUTH TLS", " BASE", " DLTA", " EPRT",
                                                          " EPSV", " HASH SHA-256*;MD5", " MD5", " MDTM", " MFMT", " MODE B", " PASV",
                                                          " PBSZ", " PROT", " PTCH", " REST STREAM",
                                                          " SIGN", " SIZE", " TIME", " UTF8"}));
            // PBSZ and PROT need AUTH TLS first; AUTH with another mechanism is refused.
            EXPECT_EQ(client.Command("PBSZ 0"), kBadSequence);
            EXPECT_EQ(client.Command("PROT P"), kBadSequence);
            EXPECT_EQ(client.Command("AUTH GSSAPI"), kBadParameter);
            // A password is never asked for in the clear where TLS is required.
            EXPECT_EQ(client.Command("USER alice"),
                      bRequired ? "530 TLS is required: send AUTH TLS before USER."
                                : "331 User name Ok, need password.");
            if (bRequired) {
                EXPECT_TRUE(client.IsClosedByServer());
            }
        }
        {
            CFtpTestClient client;
            Greet(client);
            // An empty result means the 234 came and the handshake succeeded.
            ASSERT_EQ(client.StartTls(*pClientTls, "localhost"), "");
            EXPECT_EQ(client.Command("USER alice"), "331 User name Ok, need password.");
            EXPECT_EQ(client.Command("PASS secret"), "230 Logged in.");
            EXPECT_EQ(client.Command("PROT P"), kBadSequence);  // PBSZ comes first
            EXPECT_EQ(client.Command("PBSZ 0"), "200 PBSZ=0");
            if (bRequired) {
                // Data in the clear is refused as long as TLS is required.
                EXPECT_EQ(PassiveTransfer(client, "EPSV", "RETR a.bin").strFirstReply,
                          "521 Data connection cannot be opened with this PROT setting.");
                EXPECT_EQ(client.Command("PROT C"), "534 Request denied for policy reasons.");
            }
            // PROT S is not supported.
            EXPECT_EQ(client.Command("PROT S"),
                      "536 Requested PROT level not supported by mechanism.");
            EXPECT_EQ(client.Command("PROT P"), "200 Protection level set to Private.");
            // The data connection takes up the command connection's TLS session.
            CTransferResult got =
                PassiveTransfer(client, "EPSV", "RETR a.bin", "", pClientTls.get());
            EXPECT_EQ(got.strFinalReply, kDone);
            EXPECT_TRUE(got.strData == strData);
            // bResumed says the data connection's TLS took up the command connection's session.
            EXPECT_TRUE(got.bResumed);
            CTransferResult put =
                PassiveTransfer(client, "PASV", "STOR b.bin", strData, pClientTls.get());
            EXPECT_EQ(put.strFinalReply, kDone);
            EXPECT_TRUE(m_dir.ReadFile("b.bin").value_or("") == strData);
            EXPECT_EQ(PassiveTransfer(client, "EPSV", "NLST", "", pClientTls.get()).strData,
                      "a.bin\r\nb.bin\r\n");
            // Without TLS on it, a protected data connection carries nothing.
            CTransferResult plain = PassiveTransfer(client, "EPSV", "RETR a.bin");
            EXPECT_EQ(plain.strData, "");
            EXPECT_EQ(plain.strFinalReply, "425 Cannot open data connection.");
            // Nor with a TLS session other than its command connection's:
            // a fresh one, or one of another command connection (a third
            // party that logged in itself), as whoever reaches the port
            // first would have.
            CFtpTestClient other;
            Greet(other);
            // A second client with its own TLS session, as a third party that logged in itself
            // would have.
            ASSERT_EQ(other.StartTls(*pClientTls, "localhost"), "");
            const platform::CTlsStream noSession;
            for (const platform::CTlsStream* pSession :
                 {&noSession, static_cast<const platform::CTlsStream*>(&other.m_tls)}) {
                SCOPED_TRACE(pSession == &noSession ? "no session" : "another connection's");
                // With a fresh session or another connection's, the download fails: no data, no
                // take-up, 425.
                CTransferResult stolen =
                    PassiveTransfer(client, "EPSV", "RETR a.bin", "", pClientTls.get(), pSession);
                EXPECT_TRUE(stolen.strData != strData);
                EXPECT_FALSE(stolen.bResumed);
                EXPECT_EQ(stolen.strFinalReply, "425 Cannot open data connection.");
                // The upload must also fail, and b.bin keep the content stored earlier.
                CTransferResult replaced = PassiveTransfer(client, "EPSV", "STOR b.bin", "forged",
                                                           pClientTls.get(), pSession);
                EXPECT_EQ(replaced.strFinalReply, "425 Cannot open data connection.");
                EXPECT_TRUE(m_dir.ReadFile("b.bin").value_or("") == strData);
            }
            if (!bRequired) {
                // Where TLS is only offered, PROT C turns data back to the clear.
                EXPECT_EQ(client.Command("PROT C"), "200 Protection level set to Clear.");
                EXPECT_TRUE(PassiveTransfer(client, "EPSV", "RETR a.bin").strData == strData);
            }
            // A second AUTH TLS is out of sequence.
            EXPECT_EQ(client.Command("AUTH TLS"), kBadSequence);
            EXPECT_EQ(client.Command("QUIT"), kClosing);
            EXPECT_TRUE(client.IsClosedByServer());
        }
        // A certificate that leads to another CA, or names another host.
        for (const auto& [pContext, pszHost] :
             {std::pair{pOtherCa.get(), "localhost"}, std::pair{pClientTls.get(), "example.com"}}) {
            CFtpTestClient client;
            Greet(client);
            EXPECT_THAT(client.StartTls(*pContext, pszHost),
                        HasSubstr("certificate verify failed"));
        }
        // The session writes this line after its client has seen the failure, so the test waits
        // for it.
        EXPECT_TRUE(WaitForLogLine("TLS handshake with 127.0.0.1 failed: "));
    }
    // Where the operator lets clients in that cannot take a session up, a
    // data connection of a session of its own is served.
    m_server.Stop();
    m_server.SetTls(pServerTls, false);
    // With session take-up not required, a data connection with a fresh session is served.
    m_server.SetTlsResumptionRequired(false);
    StartServer(&m_users, false);
    {
        CFtpTestClient client;
        Greet(client);
        ASSERT_EQ(client.StartTls(*pClientTls, "localhost"), "");
        EXPECT_EQ(client.Command("USER alice"), "331 User name Ok, need password.");
        EXPECT_EQ(client.Command("PASS secret"), "230 Logged in.");
        EXPECT_EQ(client.Command("PBSZ 0"), "200 PBSZ=0");
        EXPECT_EQ(client.Command("PROT P"), "200 Protection level set to Private.");
        const platform::CTlsStream noSession;
        CTransferResult got =
            PassiveTransfer(client, "EPSV", "RETR a.bin", "", pClientTls.get(), &noSession);
        EXPECT_EQ(got.strFinalReply, kDone);
        EXPECT_TRUE(got.strData == strData);
    }
    // Back to required take-up for the rest of the test.
    m_server.SetTlsResumptionRequired(true);
    // What follows AUTH in the clear, in the same packet, never runs: a
    // man in the middle could otherwise slip a command in before TLS.
    CFtpTestClient client;
    LogIn(client);
    // AUTH TLS and DELE in one write: only the 234 may come, and the DELE must never run, in the
    // clear or under TLS.
    client.SendRaw("AUTH TLS\r\nDELE a.bin\r\n");
    EXPECT_EQ(client.ReadLine(), "234 Proceed with negotiation.");
    // Bounds the handshake, which may fail if the server has dropped the connection.
    client.m_socket.SetTimeouts(5000);
    // If the handshake succeeds, the session goes on under TLS.
    if (client.m_tls.Connect(*pClientTls, client.m_socket, "localhost")) {
        EXPECT_EQ(client.Command("NOOP"), "200 Done");
    }
    client.m_socket.Close();
    CFtpTestClient next;
    LogIn(next);
    // a.bin is still there at its full size, so DELE never ran.
    EXPECT_EQ(next.Command("SIZE a.bin"), "213 " + std::to_string(strData.size()));
}

TEST_F(FtpServerTest, StopEndsARunningTransfer) {
    // 64 MiB is far more than the connection can hold unread, so the server's send blocks.
    ASSERT_TRUE(m_dir.WriteFile("big.bin", TestBytes(64 * 1024 * 1024)));
    CFtpTestClient client;
    LogIn(client);
    platform::CSocket listener;
    // A listener on a free loopback port; 0 means none.
    const int nPort = ListenForData(listener);
    ASSERT_NE(nPort, 0);
    EXPECT_EQ(client.Command(LoopbackPortCommand(nPort)), "200 Done");
    EXPECT_EQ(client.Command("RETR big.bin"), "150 File status Ok, opening data connection.");
    platform::CSocket data;
    platform::CSocketAddress peer;
    // The data connection is accepted, and nothing is ever read from it.
    ASSERT_TRUE(listener.Accept(data, peer));
    // The client never reads: the server is stuck in its send until Stop.
    m_server.Stop();
    // Stop ends the session stuck in its send, and the command connection closes.
    EXPECT_TRUE(client.IsClosedByServer());
}

}  // namespace
namespace {

// Formats a PORT argument template: {H} and {L} become the high and low byte
// of nPort, {H+256} the high byte plus 256.
std::string PortLine(std::string strTemplate, int nPort) {
    // Replaces each field by its value, every occurrence; for port 40000 {H} is 156, {L} is 64 and
    // {H+256} is 412.
    const std::pair<std::string, int> fields[] = {
        {"{H+256}", nPort / 256 + 256}, {"{H}", nPort / 256}, {"{L}", nPort % 256}};
    for (const auto& [strField, nValue] : fields) {
        size_t nAt;
        // A loop, since a template may hold a field more than once.
        while ((nAt = strTemplate.find(strField)) != std::string::npos) {
            strTemplate.replace(nAt, strField.size(), std::to_string(nValue));
        }
    }
    return strTemplate;
}

} // namespace

TEST_F(FtpServerTest, PortTakesWhatTheNumbersSay) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "1"));
    struct Case {
        std::string strPort; // the PORT line; the listing must reach our listener
        std::string strWhy;
    };
    // 383, 256 and 257 keep their low 8 bits as 127, 0 and 1; -129 keeps 127. {H+256} makes the
    // port 65536 more, and its low 16 bits are the port again. An empty piece is skipped, and
    // "0x9" reads as 0.
    const Case cases[] = {
        {"PORT 127,0,0,1,{H},{L}", "plain"},
        {"PORT 127,0,0,1,{H},{L},99", "a seventh number is ignored"},
        {"PORT 383,256,0,257,{H},{L}", "address bytes keep their low 8 bits"},
        {"PORT -129,0,0,1,{H},{L}", "a negative number keeps its low 8 bits"},
        {"PORT 127,0,0,1,{H+256},{L}", "the port keeps its low 16 bits"},
        {"PORT 127,,0,0,1,{H},{L}", "empty pieces are skipped"},
        {"PORT 127,0x9,0,1,{H},{L}", "a number ends at its first non-digit"},
    };
    CFtpTestClient client;
    LogIn(client);
    for (const Case& c : cases) {
        // A new listener for each case, closed when the iteration ends.
        platform::CSocket listener;
        const int nPort = ListenForData(listener);
        ASSERT_NE(nPort, 0);
        // The reason is streamed, so a failure names the case.
        EXPECT_EQ(client.Command(PortLine(c.strPort, nPort)), "200 Done") << c.strWhy;
        EXPECT_EQ(client.Command("LIST"), "150 File status Ok, opening data connection.")
            << c.strWhy;
        platform::CSocket data;
        platform::CSocketAddress peer;
        ASSERT_EQ(listener.WaitReadable(5000), 1) << c.strWhy;
        ASSERT_TRUE(listener.Accept(data, peer));
        // The data connection is closed at once, with nothing read; LIST still ends with 250.
        data.Close();
        EXPECT_EQ(client.ReadLine(), "250 Requested file action completed.") << c.strWhy;
    }
    // Fewer than five numbers, or none, leave the port as it was; the last
    // listener above is gone, so the address must still name a dead port.
    for (const char* pszPort : {"PORT 127,0,0,1", "PORT", "PORT ,,,"}) {
        // Short PORT lines are accepted, but the address and port stay those of the last case,
        // whose listener is gone: LIST gets 425.
        EXPECT_EQ(client.Command(pszPort), "200 Done");
        EXPECT_EQ(client.Command("LIST"), "150 File status Ok, opening data connection.");
        EXPECT_EQ(client.ReadLine(), "425 Cannot open data connection.") << pszPort;
    }
}

// A download the client accepts but never reads: once the send makes no progress for the session's
// time-out, the transfer ends with 426 and the session goes on.
TEST_F(FtpServerTest, ASendThatMakesNoProgressIsAborted) {
    m_nTimeoutMs = 1000;
    StartServer(&m_users, false);
    // Far more than the connection can hold unread, so the send blocks.
    ASSERT_TRUE(m_dir.WriteFile("big.bin", TestBytes(64 * 1024 * 1024)));
    CFtpTestClient client;
    LogIn(client);
    platform::CSocket listener;
    const int nPort = ListenForData(listener);
    ASSERT_NE(nPort, 0);
    EXPECT_EQ(client.Command(PortLine("PORT 127,0,0,1,{H},{L}", nPort)), "200 Done");
    EXPECT_EQ(client.Command("RETR big.bin"), "150 File status Ok, opening data connection.");
    platform::CSocket data;
    platform::CSocketAddress peer;
    ASSERT_EQ(listener.WaitReadable(5000), 1);
    ASSERT_TRUE(listener.Accept(data, peer));
    // The data connection is accepted but never read.
    EXPECT_EQ(client.ReadLine(30000), "426 Connection closed; transfer aborted.");
    // The session goes on.
    EXPECT_EQ(client.Command("NOOP"), "200 Done");
}

// SIZE counts past 32 bits: 5 GiB plus three bytes is 5 times 1073741824 plus 3, 5368709123.
TEST_F(FtpServerTest, SizeCountsBeyondFourGibibytes) {
    const std::string strPath = m_dir.Join("huge.bin");
    ASSERT_TRUE(m_dir.WriteFile("huge.bin", ""));
    // Sparse where the file system can, so the test writes next to nothing.
    std::error_code ec;
    // resize_file reports a failure through ec instead of throwing.
    std::filesystem::resize_file(strPath, (5ULL << 30) + 3, ec);
    ASSERT_FALSE(ec) << ec.message();
    CFtpTestClient client;
    LogIn(client);
    EXPECT_EQ(client.Command("SIZE huge.bin"), "213 5368709123");
}

// MDTM tells a file's time in UTC and MFMT sets it, to the second that the
// client's clock names whatever the server's zone; only ordinary files
// below the root take a time, and only one that exists.
TEST_F(FtpServerTest, FileTimesAreToldAndSet) {
    using namespace std::chrono;
    // An ordinary file for the cases and a folder, which MFMT and MDTM refuse.
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "alpha"));
    ASSERT_TRUE(std::filesystem::create_directory(m_dir.Join("sub")));
    const std::string kSyntax = "501 Syntax error in parameters or arguments.";
    // MFMT answers with the time it set, fraction included; MDTM reads it back to the second.
    // Impossible dates, wrong digit counts, a bare dot, a missing name, a folder or a path out of
    // the root are refused.
    const struct {
        std::string strCommand;
        std::string strReply;
    } cases[] = {
        {"MFMT 20200229123456 a.txt", "213 Modify=20200229123456; a.txt"},
        {"MDTM a.txt", "213 20200229123456"},
        {"MFMT 19991231235959.75 a.txt", "213 Modify=19991231235959.75; a.txt"},
        {"MDTM /a.txt", "213 19991231235959"},
        {"MFMT 20210229000000 a.txt", kSyntax},  // no such day
        {"MFMT 20201301000000 a.txt", kSyntax},
        {"MFMT 2020010100000 a.txt", kSyntax},
        {"MFMT 20200101000000. a.txt", kSyntax},
        {"MFMT 20200101000000", kSyntax},
        {"MFMT a.txt", kSyntax},
        {"MFMT 20200101000000 missing.txt", kRefused},
        {"MFMT 20200101000000 sub", kRefused},
        {"MFMT 20200101000000 ../a.txt", kRefused},
        {"MDTM missing.txt", kRefused},
        {"MDTM sub", kRefused},
        {"MDTM", kRefused},
    };
    CFtpTestClient client;
    LogIn(client);
    for (const auto& c : cases) {
        // Each command is streamed with its failure.
        EXPECT_EQ(client.Command(c.strCommand), c.strReply) << c.strCommand;
    }
    // What the file system holds, not only what MDTM reads back. The
    // standard library for Windows reads times to the second only.
    const auto written = file_clock::to_sys(std::filesystem::last_write_time(m_dir.Join("a.txt")));
#ifdef _WIN32
    // On Windows the standard library reads the time to the second only, so it is compared to the
    // second.
    EXPECT_EQ(floor<seconds>(written), sys_days{1999y / December / 31} + 23h + 59min + 59s);
#else
    // Elsewhere the 750 milliseconds of ".75" must be on disk too.
    EXPECT_EQ(floor<milliseconds>(written), sys_days{1999y / December / 31} + 23h + 59min + 59s + 750ms);
#endif
}

namespace {

// A session's status with its counts, as one comparable text.
std::string Described(const CSessionStatus& status) {
    return status.strPeer + "|" + status.strUser + "|" + status.strActivity + "|" +
           (status.bMovingData ? "moving " + std::to_string(status.nBytes) + "/" +
                                     std::to_string(status.nTotal)
                               : "still");
}

}  // namespace

// GetSessions shows each session's peer, user and activity and, while data moves, bytes and total;
// the sink is told of changes while data moves, and nothing once every session has ended.
TEST_F(FtpServerTest, EachSessionShowsWhoItIsAndWhatItIsDoing) {
    m_nMaxSessions = 4;
    // No session may end by a time-out while it is looked at.
    m_nTimeoutMs = 30000;
    std::atomic<int> nChanges{0};
    // Set before StartServer, which starts with it; it runs on a server thread, so the count is
    // atomic.
    m_server.SetSessionsSink([&] { ++nChanges; });
    StartServer(&m_users, false);
    // The sessions as comparable texts, in the order GetSessions gives.
    auto sessions = [&] {
        std::vector<std::string> described;
        for (const CSessionStatus& status : m_server.GetSessions()) {
            described.push_back(Described(status));
        }
        return described;
    };
    // Sessions are seen from another thread while they change: each wait
    // is for a whole picture.
    auto waitFor = [&](const std::vector<std::string>& expected) {
        for (int i = 0; i < 250 && sessions() != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return sessions();
    };
    // No sessions yet.
    EXPECT_EQ(sessions(), std::vector<std::string>{});

    // Greeted but not logged in, idle after login, and an upload whose data connection stays open.
    CFtpTestClient greeted;
    Greet(greeted);
    CFtpTestClient idle;
    LogIn(idle, "bob", "pw");
    CFtpTestClient uploading;
    platform::CSocket upload;
    BeginActiveUpload(uploading, upload, "up.bin");
    // 300 000 bytes, and the connection held open: the upload goes on.
    const std::string strPart = TestBytes(300000);
    // 300000 bytes received; with no ALLO the total is unknown.
    ASSERT_TRUE(upload.SendAll(strPart.data(), strPart.size()));
    // Greeted only has no user and shows "logging in"; the pictures list sessions in the order
    // they connected.
    EXPECT_EQ(waitFor({"127.0.0.1||logging in|still", "127.0.0.1|bob|idle|still",
                       "127.0.0.1|alice|STOR up.bin|moving 300000/-1"}),
              (std::vector<std::string>{"127.0.0.1||logging in|still", "127.0.0.1|bob|idle|still",
                                        "127.0.0.1|alice|STOR up.bin|moving 300000/-1"}));

    // A download the client does not read: its bytes so far and its whole.
    const uint64_t nBig = 32 * 1024 * 1024;
    ASSERT_TRUE(m_dir.WriteFile("big.bin", TestBytes(nBig)));
    CFtpTestClient downloading;
    LogIn(downloading);
    platform::CSocket download;
    ASSERT_EQ(OpenDataConnection(downloading, "RETR big.bin", download),
              "150 File status Ok, opening data connection.");
    CSessionStatus retr;
    // The fourth session is the download; waits up to five seconds for its first bytes.
    for (int i = 0; i < 250; ++i) {
        const std::vector<CSessionStatus> all = m_server.GetSessions();
        ASSERT_EQ(all.size(), 4u);
        retr = all[3];
        if (retr.nBytes > 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(retr.strActivity, "RETR big.bin");
    EXPECT_TRUE(retr.bMovingData);
    EXPECT_GT(retr.nBytes, 0u);
    EXPECT_LT(retr.nBytes, nBig);
    // The total is the file's size.
    EXPECT_EQ(retr.nTotal, static_cast<int64_t>(nBig));

    // While data moves the watcher is told again and again, though no
    // command begins or ends (and no session can end within the wait).
    const int nBefore = nChanges;
    for (int i = 0; i < 100 && nChanges < nBefore + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(nChanges, nBefore + 2);

    // The end of each session takes its line away.
    download.Close();
    upload.Close();
    for (CFtpTestClient* pClient : {&greeted, &idle, &uploading, &downloading}) {
        pClient->m_socket.Close();
    }
    // Each end takes its session away.
    EXPECT_EQ(waitFor({}), std::vector<std::string>{});
    // Once the ends are told, nothing moves and nothing changes: nobody is
    // told anything more.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * CFtpServer::kSessionsRefreshMs));
    const int nAfter = nChanges;
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CFtpServer::kSessionsRefreshMs));
    EXPECT_EQ(nChanges, nAfter);
    // The sink counts into this test's own variable.
    m_server.Stop();
}
