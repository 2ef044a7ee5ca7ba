// The TCP client against a scripted server: reply parsing, the commands it
// sends, and the codes it leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "client/transfer/ftpsockclient.h"
#include "tests/client/fake_ftp_server.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/fsutil.h"
#include "tests/support/syscodes.h"
#include "tests/support/tempdir.h"

using ::testing::ElementsAre;
using platform::EErrorKind;
using ::testing::IsEmpty;

namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef";

// A client connected to a fake server that greets with 220 and then answers
// with vecReplies, one per command.
class CScriptedSession {
public:
    explicit CScriptedSession(std::vector<std::string> vecReplies) : m_server(Script(vecReplies)) {
        m_client.SetTimeout(5000);
        m_bConnected = m_client.Connect("127.0.0.1", static_cast<unsigned>(m_server.Port()));
    }

    static std::vector<std::string> Script(std::vector<std::string> vecReplies) {
        vecReplies.insert(vecReplies.begin(), "220 Fake ready\r\n");
        return vecReplies;
    }

    CFakeFtpServer m_server;
    CFtpSockClient m_client;
    bool m_bConnected = false;
};

TEST(ReadReply, JudgesWhereAReplyEndsAndWhatItsCodeIs) {
    struct Case {
        const char* pszName;
        std::vector<std::string> vecSent;  // by the server, then it waits
        bool bConnected;
        int nCode;
        std::string strLastReply;
    };
    const std::string strEndless = [] {
        std::string strText;
        while (strText.size() < CFtpSockClientBase::kMaxReplyBytes + 1000) {
            strText += "220-more\r\n";
        }
        return strText;
    }();
    const Case cases[] = {
        {"one line", {"220 Ready\r\n"}, true, 220, "220 Ready\r\n"},
        {"two lines", {"220-Welcome\r\n220 Ready\r\n"}, true, 220, "220-Welcome\r\n220 Ready\r\n"},
        {"inner line without code", {"220-a\r\nxyz\r\n220 b\r\n"}, true, 220,
         "220-a\r\nxyz\r\n220 b\r\n"},
        {"bare LF does not end a line", {"220 a\nb\r\n"}, true, 220, "220 a\nb\r\n"},
        {"short lines continue", {"220-a\r\n\r\n22\r\n220 ok\r\n"}, true, 220,
         "220-a\r\n\r\n22\r\n220 ok\r\n"},
        {"a short first line has no code", {"\r\n220 ok\r\n"}, false, 0, "\r\n220 ok\r\n"},
        // Inside a reply a line ends it only with the reply's own code.
        {"text line with a blank fourth", {"220-Welcome\r\nThe files of the sales office\r\n220 ready\r\n"},
         true, 220, "220-Welcome\r\nThe files of the sales office\r\n220 ready\r\n"},
        {"another code inside", {"220-a\r\n421 b\r\n220 c\r\n"}, true, 220,
         "220-a\r\n421 b\r\n220 c\r\n"},
        {"cut before its own code", {"220-a\r\n421 b\r\n"}, false,
         CFtpSockClientBase::kNoReply, "220-a\r\n421 b\r\n"},
        {"other code", {"421 Busy\r\n"}, false, 421, "421 Busy\r\n"},
        {"not numeric", {"abc ok\r\n"}, false, 0, "abc ok\r\n"},
        {"partly numeric", {"2x0 ok\r\n"}, false, 2, "2x0 ok\r\n"},
        {"cut in a line", {"220 Rea", CFakeFtpServer::kClose}, false,
         CFtpSockClientBase::kNoReply, "220 Rea"},
        {"cut after a continuation", {"220-a\r\n", CFakeFtpServer::kClose}, false,
         CFtpSockClientBase::kNoReply, "220-a\r\n"},
        {"closed at once", {CFakeFtpServer::kClose}, false, CFtpSockClientBase::kNoReply, ""},
        {"says nothing", {""}, false, CFtpSockClientBase::kNoReply, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CFakeFtpServer server(c.vecSent);
        CFtpSockClient client;
        client.SetTimeout(300);
        EXPECT_EQ(client.Connect("127.0.0.1", static_cast<unsigned>(server.Port())), c.bConnected);
        EXPECT_EQ(client.IsConnected(), c.bConnected);
        EXPECT_EQ(client.m_nReplyCode, c.nCode);
        EXPECT_EQ(client.GetLastReply(), c.strLastReply);
    }

    // A reply that never ends is cut off, not collected for ever.
    CFakeFtpServer server({strEndless});
    CFtpSockClient client;
    client.SetTimeout(5000);
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<unsigned>(server.Port())));
    EXPECT_EQ(client.m_nReplyCode, CFtpSockClientBase::kNoReply);
    EXPECT_EQ(client.GetLastReply().size(), CFtpSockClientBase::kMaxReplyBytes);
}

TEST(ReadReply, AReplyThatTimesOutIsNotTakenForTheNextOne) {
    // MD5 is answered too late; the late answer must not pass for the
    // answer to the command after it.
    CScriptedSession session({"", "200 " + kDigest + "\r\n"});
    ASSERT_TRUE(session.m_bConnected);
    session.m_client.SetTimeout(200);
    EXPECT_EQ(session.m_client.GetRemoteDigest("a.txt"), "");
    EXPECT_EQ(session.m_client.m_nReplyCode, CFtpSockClientBase::kNoReply);
    EXPECT_EQ(session.m_client.GetRemoteDigest("b.txt"), "");
    EXPECT_NE(session.m_client.m_nReplyCode, 200);
}

TEST(SendCommand, EndsEveryLineWithOneCrLfAndRefusesInnerLineEnds) {
    CScriptedSession session({"200 a\r\n", "200 b\r\n", "200 c\r\n"});
    ASSERT_TRUE(session.m_bConnected);
    CFtpSockClient& client = session.m_client;
    EXPECT_TRUE(client.SendCommand("NOOP\r\n"));
    client.ReadReply();
    EXPECT_TRUE(client.SendCommand("TYPE I"));
    client.ReadReply();
    EXPECT_FALSE(client.SendCommand(""));
    EXPECT_FALSE(client.SendCommand("RETR a\r\nDELE b"));
    EXPECT_FALSE(client.SendCommand("RETR a\n"));
    EXPECT_TRUE(client.SendCommand("SYST"));
    EXPECT_EQ(client.ReadReply(), "200 c\r\n");
    // Each line arrived once, with one CR LF (the fake splits at CR LF).
    EXPECT_THAT(session.m_server.Received(), ElementsAre("NOOP", "TYPE I", "SYST"));
}

TEST(GetRemoteDigest, TakesTheTextAfterTheFirstBlankOfA200Reply) {
    struct Case {
        const char* pszName;
        std::string strReply;
        std::string strExpected;
        int nCode;
    };
    const Case cases[] = {
        {"digest", "200 " + kDigest + "\r\n", kDigest, 200},
        {"refused", "550 Requested action not taken. File or directory unavailable.\r\n", "",
         550},
        {"blank only in the last line", "200\r\n200-x\r\n200 y\r\n", "y", 200},
        {"multi-line", "200-" + kDigest + "\r\n200 end\r\n", "end", 200},
        {"multi-line with blank", "200-a b\r\n200 end\r\n", "b\r\n200 end", 200},
        // A server that does not know the command: not one of ours.
        {"unknown", "500 Unknown command.\r\n", "", 500},
        {"not implemented", "502 Command not implemented.\r\n", "", 502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedSession session({c.strReply});
        ASSERT_TRUE(session.m_bConnected);
        EXPECT_EQ(session.m_client.GetRemoteDigest("dir/a.txt"), c.strExpected);
        EXPECT_EQ(session.m_client.m_nReplyCode, c.nCode);
        EXPECT_EQ(session.m_client.m_bKnowsDigests, c.nCode != 500 && c.nCode != 502);
        EXPECT_THAT(session.m_server.Received(), ElementsAre("MD5 dir/a.txt"));
    }

    CScriptedSession session({"200 " + kDigest + "\r\n"});
    EXPECT_EQ(session.m_client.GetRemoteDigest(""), "");
    EXPECT_EQ(session.m_client.GetRemoteDigest("a"), kDigest);
    EXPECT_THAT(session.m_server.Received(), ElementsAre("MD5 a"));
}

// The way a server is asked for digests follows its features: our own MD5
// where MD5 and TIME are named, else a stock server's HASH with MD5 (selected
// first unless starred), else XMD5, else MD5 as always. Whatever is asked,
// all go out together, and only a reply that is exactly a digest of the
// file asked, of all of it, with MD5, counts; anything else leaves the file
// to move.
TEST(GetRemoteDigests, AskStockServersByHashOrXmd5AndTrustOnlyWhatParses) {
    const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        const char* pszName;
        std::string strFeatures;  // the reply to FEAT
        std::vector<std::string> vecNames;
        std::vector<std::string> vecReplies;  // to what goes out with the queries
        std::vector<std::string> vecSent;     // what goes out with the queries
        std::vector<std::string> vecDigests;
        bool bKnowsDigests;
    };
    const std::string kProFtpd =
        "211-Features:\r\n EPSV\r\n HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;\r\n MD5\r\n MDTM\r\n"
        " XMD5\r\n XSHA256\r\n211 End\r\n";
    const Case cases[] = {
        {"HASH, MD5 to be selected",
         kProFtpd,
         {"a.txt", "b c.txt", "d.txt", "e.txt", "f.txt", "g.txt", "h.txt", "i.txt"},
         {"200 MD5\r\n",
          "213-Computing MD5 digest\r\n213 MD5 0-12 " + kUpper + " a.txt\r\n",
          "213 MD5 0-0 " + kDigest + " b c.txt\r\n",
          "213 SHA-1 0-12 da39a3ee5e6b4b0d3255bfef95601890afd80709 d.txt\r\n",
          "213 MD5 0-12 " + kDigest + " other.txt\r\n",
          "213 MD5 5-12 " + kDigest + " f.txt\r\n",
          "213 MD5 0-12 " + kDigest.substr(1) + " g.txt\r\n",
          "550 h.txt: No such file or directory\r\n",
          "200 " + kDigest + "\r\n"},
         {"OPTS HASH MD5", "HASH a.txt", "HASH b c.txt", "HASH d.txt", "HASH e.txt", "HASH f.txt",
          "HASH g.txt", "HASH h.txt", "HASH i.txt"},
         {kDigest, kDigest, "", "", "", "", "", ""},
         false},
        {"HASH, MD5 selected",
         "211-Features:\r\n HASH SHA-256;md5*\r\n211 End\r\n",
         {"a.txt"},
         {"213 MD5 0-99 " + kDigest + " a.txt\r\n"},
         {"HASH a.txt"},
         {kDigest},
         false},
        {"XMD5",
         "211-Features:\r\n HASH SHA-256*\r\n XMD5\r\n XSHA256\r\n211 End\r\n",
         {"a.txt", "b.txt", "c.txt", "d.txt"},
         {"250-Computing MD5 digest\r\n250 " + kUpper + "\r\n", "250 " + kDigest + "x\r\n",
          "550 c.txt: No such file or directory\r\n", "200 " + kDigest + "\r\n"},
         {"XMD5 a.txt", "XMD5 b.txt", "XMD5 c.txt", "XMD5 d.txt"},
         {kDigest, "", "", kDigest},
         false},
        {"ours",
         "211-Features:\r\n HASH SHA-256*;MD5\r\n MD5\r\n TIME\r\n211 End\r\n",
         {"a.txt", "b.txt"},
         {"200 " + kDigest + "\r\n", "552 Requested file action aborted.\r\n"},
         {"MD5 a.txt", "MD5 b.txt"},
         {kDigest, ""},
         true},
        {"no FEAT", "500 Unknown command.\r\n", {"a.txt"}, {"200 " + kDigest + "\r\n"},
         {"MD5 a.txt"}, {kDigest}, true},
        {"only SHA-256",
         "211-Features:\r\n HASH SHA-256*\r\n211 End\r\n",
         {"a.txt"},
         {"500 Unknown command.\r\n"},
         {"MD5 a.txt"},
         {""},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> vecScript = {"331 Need password.\r\n", "230 Logged in.\r\n",
                                              "200 Type set.\r\n", c.strFeatures,
                                              "500 Unknown command.\r\n"};
        vecScript.insert(vecScript.end(), c.vecReplies.begin(), c.vecReplies.end());
        CScriptedSession session(vecScript);
        ASSERT_TRUE(session.m_bConnected);
        ASSERT_TRUE(session.m_client.Login("bob", "pw"));
        EXPECT_EQ(session.m_client.GetRemoteDigests(c.vecNames, {}), c.vecDigests);
        EXPECT_EQ(session.m_client.m_bKnowsDigests, c.bKnowsDigests);
        std::vector<std::string> vecExpected = {"USER bob", "PASS pw", "TYPE I", "FEAT", "MODE B"};
        vecExpected.insert(vecExpected.end(), c.vecSent.begin(), c.vecSent.end());
        EXPECT_EQ(session.m_server.Received(), vecExpected);
    }
}

TEST(Login, SendsThePasswordOnlyWhenAskedForIt) {
    struct Case {
        const char* pszName;
        std::vector<std::string> vecReplies;
        bool bResult;
        std::vector<std::string> vecReceived;
    };
    // What follows the login goes with the password; after a refusal its
    // replies are not waited for.
    const Case cases[] = {
        {"accepted",
         {"331 Need password.\r\n", "230 Logged in.\r\n", "200 Type set.\r\n",
          "211-Features:\r\n MODE B\r\n211 End\r\n", "200 Done\r\n"},
         true,
         {"USER bob", "PASS pw", "TYPE I", "FEAT", "MODE B"}},
        {"wrong password", {"331 Need password.\r\n", "530 Not logged in.\r\n"}, false,
         {"USER bob", "PASS pw", "TYPE I", "FEAT", "MODE B"}},
        {"230 to USER", {"230 Logged in.\r\n"}, false, {"USER bob"}},
        {"refused user", {"530 Not logged in.\r\n"}, false, {"USER bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedSession session(c.vecReplies);
        ASSERT_TRUE(session.m_bConnected);
        EXPECT_EQ(session.m_client.Login("bob", "pw"), c.bResult);
        if (c.bResult) {
            // Its replies were read with the login's: no round trip more.
            EXPECT_TRUE(session.m_client.SetBinaryType());
            EXPECT_EQ(session.m_client.m_strLastReply, "200 Type set.\r\n");
        }
        // The fake answers nothing more, so a late PASS would show here.
        session.m_client.Quit();
        std::vector<std::string> vecExpected = c.vecReceived;
        vecExpected.push_back("QUIT");
        for (int i = 0; i < 100 && session.m_server.Received().size() < vecExpected.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(session.m_server.Received(), vecExpected);
    }
}

TEST(Transfers, FailWithTheirCauseWhenTheDataConnectionCannotBeSetUp) {
    // PORT refused: the server's code stays, the error says it was refused.
    {
        CScriptedSession session({"500 No.\r\n"});
        ASSERT_TRUE(session.m_bConnected);
        EXPECT_FALSE(session.m_client.OpenDataPort());
        EXPECT_EQ(session.m_client.m_nReplyCode, 500);
        EXPECT_EQ(session.m_client.GetError().GetKind(), EErrorKind::Protocol);
        EXPECT_EQ(session.m_client.GetFailureCause(), "500 No.");
        EXPECT_FALSE(session.m_client.IsDataListenerOpen());
    }
    // The server says 150 and then gives up instead of connecting.
    {
        CScriptedSession session({"200 Done\r\n", "150 Opening.\r\n425 Cannot open data connection.\r\n",
                                  "200 " + kDigest + "\r\n"});
        ASSERT_TRUE(session.m_bConnected);
        std::string strListing = "unchanged";
        EXPECT_FALSE(session.m_client.List("", &strListing));
        EXPECT_EQ(session.m_client.m_nReplyCode, 425);
        EXPECT_EQ(session.m_client.GetLastReply(), "425 Cannot open data connection.\r\n");
        EXPECT_FALSE(session.m_client.IsDataListenerOpen());
        EXPECT_FALSE(session.m_client.HasDataConnection());
        // The command channel is still in step.
        EXPECT_EQ(session.m_client.GetRemoteDigest("a"), kDigest);
        ASSERT_EQ(session.m_server.Received().size(), 3u);
        EXPECT_THAT(session.m_server.Received()[0], ::testing::StartsWith("PORT 127,0,0,1,"));
        EXPECT_EQ(session.m_server.Received()[1], "LIST");
    }
    // The server says 150 and then nothing at all.
    {
        CScriptedSession session({"200 Done\r\n", "150 Opening.\r\n"});
        ASSERT_TRUE(session.m_bConnected);
        session.m_client.SetTimeout(300);
        EXPECT_FALSE(session.m_client.List("", nullptr));
        EXPECT_EQ(session.m_client.m_nReplyCode, 150);
        EXPECT_EQ(session.m_client.GetError().GetKind(), EErrorKind::TimedOut);
        EXPECT_EQ(session.m_client.GetFailureCause(), "the server did not open the data connection");
    }
}

TEST(DataMode, PassiveFallsBackOnlyWhereTheServerLacksTheCommands) {
    const std::string kNo425 = "150 Opening.\r\n425 Cannot open data connection.\r\n";
    const int nDeadPort = FindFreePort();
    struct Case {
        const char* pszName;
        EDataMode eMode;
        std::vector<std::string> replies;
        std::vector<std::string> sent;  // "PORT" stands for any PORT line
        int nCode;                      // after the second LIST
        EErrorKind eKind;               // of the error then
    };
    const Case cases[] = {
        {"auto goes active once the server has neither, and stays so",
         EDataMode::Auto,
         {"502 Command not implemented.\r\n", "500 Unknown command.\r\n", "200 Done\r\n", kNo425,
          "200 Done\r\n", kNo425},
         {"EPSV", "PASV", "PORT", "LIST", "PORT", "LIST"},
         425, EErrorKind::None},
        {"passive never goes active",
         EDataMode::Passive,
         {"502 Command not implemented.\r\n", "502 Command not implemented.\r\n"},
         {"EPSV", "PASV"},
         502, EErrorKind::Protocol},
        {"a refusal that is no lack of the command is the transfer's failure",
         EDataMode::Auto,
         {"425 Cannot open data connection.\r\n", "425 Cannot open data connection.\r\n"},
         {"EPSV", "EPSV"},
         425, EErrorKind::Protocol},
        {"a reply without a port is a failure",
         EDataMode::Auto,
         {"229 Entering Extended Passive Mode (|||x|)\r\n", "229 Entering Passive Mode\r\n"},
         {"EPSV", "EPSV"},
         229, EErrorKind::Protocol},
        {"a named port where nobody listens",
         EDataMode::Passive,
         {"502 Command not implemented.\r\n",
          "227 Entering Passive Mode (127,0,0,1," + std::to_string(nDeadPort / 256) + "," +
              std::to_string(nDeadPort % 256) + ").\r\n",
          "227 Entering Passive Mode (127,0,0,1," + std::to_string(nDeadPort / 256) + "," +
              std::to_string(nDeadPort % 256) + ").\r\n"},
         {"EPSV", "PASV", "PASV"},
         227, EErrorKind::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedSession session(c.replies);
        ASSERT_TRUE(session.m_bConnected);
        session.m_client.SetDataMode(c.eMode);
        EXPECT_FALSE(session.m_client.List("", nullptr));
        EXPECT_FALSE(session.m_client.List("", nullptr));
        EXPECT_EQ(session.m_client.m_nReplyCode, c.nCode);
        EXPECT_EQ(session.m_client.GetError().GetKind(), c.eKind);
        EXPECT_FALSE(session.m_client.IsDataListenerOpen());
        // Everything sent is answered before the next command goes.
        std::vector<std::string> received;
        for (int i = 0; i < 50 && received.size() < c.sent.size(); ++i) {
            received = session.m_server.Received();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (std::string& strLine : received) {
            if (strLine.compare(0, 5, "PORT ") == 0) {
                strLine = "PORT";
            }
        }
        EXPECT_EQ(received, c.sent);
    }
}

TEST(DataMode, ParsesThePortOfEveryPassiveReply) {
    // The server's own address goes unused: data goes where the commands go.
    platform::CSocket listener;
    const int nPort = ListenForData(listener);
    ASSERT_GT(nPort, 0);
    const std::string strHigh = std::to_string(nPort / 256);
    const std::string strLow = std::to_string(nPort % 256);
    for (const std::string& strReply :
         {"229 Entering Extended Passive Mode (|||" + std::to_string(nPort) + "|)\r\n",
          "229 Extended (!!!" + std::to_string(nPort) + "!)\r\n",
          "227 Entering Passive Mode (10,9,8,7," + strHigh + "," + strLow + ").\r\n",
          "227 =10,9,8,7," + strHigh + "," + strLow + "\r\n"}) {
        SCOPED_TRACE(strReply);
        const bool bPasv = strReply[1] == '2' && strReply[2] == '7';
        std::vector<std::string> replies;
        if (bPasv) {
            replies.push_back("500 Unknown.\r\n");
        }
        replies.push_back(strReply);
        replies.push_back("150 Opening.\r\n226 Done.\r\n");
        CScriptedSession session(replies);
        ASSERT_TRUE(session.m_bConnected);
        session.m_client.SetDataMode(EDataMode::Passive);
        std::thread server([&] {
            platform::CSocket data;
            platform::CSocketAddress peer;
            if (listener.WaitReadable(5000) == 1 && listener.Accept(data, peer)) {
                data.SendAll("listing\r\n", 9);
            }
        });
        std::string strListing;
        EXPECT_TRUE(session.m_client.List("", &strListing));
        server.join();
        EXPECT_EQ(strListing, "listing\r\n");
    }
}

TEST(Put, AnnouncesTheSizeAndUploadsWhateverTheServerSaysToThat) {
    testsupport::CTempDir dir;
    const std::string strData = "fourteen bytes";
    ASSERT_TRUE(dir.WriteFile("up.bin", strData));
    ASSERT_TRUE(dir.WriteFile("empty.bin", ""));
    struct Case {
        const char* pszName;
        const char* pszFile;
        std::string strAlloReply;
        std::string strFinalReply;
        bool bResult;
        int nCode;
    };
    const std::string strDone = "226 Transfer complete.\r\n";
    const Case cases[] = {
        {"known", "up.bin", "200 Done\r\n", strDone, true, 226},
        {"stock server", "up.bin", "202 ALLO command ignored.\r\n", strDone, true, 226},
        {"not implemented", "up.bin", "502 Command not implemented.\r\n", strDone, true, 226},
        {"refused", "up.bin", "501 Syntax error in parameters or arguments.\r\n", strDone, true,
         226},
        {"empty file", "empty.bin", "200 Done\r\n", strDone, true, 226},
        // The server counted other than announced and did not commit.
        {"not committed", "up.bin", "200 Done\r\n", "552 Requested file action aborted.\r\n",
         false, 552},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedSession session({c.strAlloReply, "200 Done\r\n",
                                  std::string("150 Opening.\r\n") + CFakeFtpServer::kReceiveData +
                                      c.strFinalReply});
        ASSERT_TRUE(session.m_bConnected);
        const std::string strPath = dir.Join(c.pszFile);
        EXPECT_EQ(session.m_client.Put(strPath, "in/up.bin"), c.bResult);
        EXPECT_EQ(session.m_client.m_nReplyCode, c.nCode);
        const std::string strContent = dir.ReadFile(c.pszFile).value_or("<missing>");
        const std::vector<std::string> received = session.m_server.Received();
        ASSERT_EQ(received.size(), 3u);
        EXPECT_EQ(received[0], "ALLO " + std::to_string(strContent.size()));
        EXPECT_THAT(received[1], ::testing::StartsWith("PORT 127,0,0,1,"));
        EXPECT_EQ(received[2], "STOR in/up.bin");
        EXPECT_EQ(session.m_server.ReceivedData(), strContent);
    }
}

// After a transfer the listener stays, and the next one sends its PORT with
// the transfer command. The transfer goes ahead when the server opens it
// whatever it said to PORT; a refused PORT is the cause when it does not.
TEST(Put, ASecondUploadSendsItsPortWithTheCommandAndJudgesByTheTransfer) {
    testsupport::CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("up.bin", "data"));
    const std::string strStored =
        std::string("150 Opening.\r\n") + CFakeFtpServer::kReceiveData + "226 Transfer complete.\r\n";
    struct Case {
        const char* pszName;
        std::string strPortReply;
        std::string strStorReply;
        bool bResult;
        int nCode;
        EErrorKind eKind;
        std::string strCause;
    };
    const Case cases[] = {
        {"accepted", "200 Done\r\n", strStored, true, 226, EErrorKind::None, "226 Transfer complete."},
        {"refused but opened", "500 No.\r\n", strStored, true, 226, EErrorKind::None,
         "226 Transfer complete."},
        {"refused", "500 No.\r\n", "425 Use PORT or PASV first.\r\n", false, 500,
         EErrorKind::Protocol, "500 No."},
        {"transfer refused", "200 Done\r\n", "553 Not allowed.\r\n", false, 553, EErrorKind::None,
         "553 Not allowed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedSession session(
            {"200 Done\r\n", "200 Done\r\n", strStored, "200 Done\r\n", c.strPortReply, c.strStorReply});
        ASSERT_TRUE(session.m_bConnected);
        ASSERT_TRUE(session.m_client.Put(dir.Join("up.bin"), "first.bin"));
        EXPECT_EQ(session.m_client.Put(dir.Join("up.bin"), "second.bin"), c.bResult);
        EXPECT_EQ(session.m_client.m_nReplyCode, c.nCode);
        EXPECT_EQ(session.m_client.GetError().GetKind(), c.eKind);
        EXPECT_EQ(session.m_client.GetFailureCause(), c.strCause);
        EXPECT_EQ(session.m_client.IsDataListenerOpen(), c.bResult);
        const std::vector<std::string> received = session.m_server.Received();
        ASSERT_EQ(received.size(), 6u);
        EXPECT_EQ(received[4], received[1]);
        EXPECT_EQ(received[5], "STOR second.bin");
    }
}

// Once an upload's bytes are sent, the next upload's commands go out before
// its reply is read: the server has them when it is done with this one. The
// next upload is made also when this one fails; a next file that cannot be
// read is left to its own Put; a Put of another file than the one announced
// resets the announced upload's data connection, so that the server keeps
// its copy, and goes on as usual. A server that does not know MD5 (a stock
// one) gets nothing ahead: it may not take commands during a transfer.
TEST(Put, TheNextUploadsCommandsGoOutBeforeThisOnesReply) {
    testsupport::CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("one.bin", "data"));
    ASSERT_TRUE(dir.WriteFile("two.bin", "second"));
    ASSERT_TRUE(dir.WriteFile("three.bin", "third!!"));
    const std::string strStored =
        std::string("150 Opening.\r\n") + CFakeFtpServer::kReceiveData + "226 Transfer complete.\r\n";
    const std::string strRefused =
        std::string("150 Opening.\r\n") + CFakeFtpServer::kReceiveData + "552 Aborted.\r\n";
    struct Case {
        const char* pszName;
        std::string strNext;                  // announced before the first Put
        std::string strFirstReply;            // to the first STOR
        std::vector<std::string> vecRest;     // replies after the first three
        std::string strSecond;                // the second Put's file
        bool bFirst;
        bool bSecond;
        std::vector<std::string> vecReceived;  // after the first three lines
        std::string strData;                   // the last upload's bytes
        bool bKnowsDigests = true;
        size_t nAhead = 6;  // lines the server has before the second Put
    };
    const std::vector<std::string> vecSecond = {"ALLO 6", "PORT", "STOR two.bin"};
    const Case cases[] = {
        {"made", "two.bin", strStored, {"200 Done\r\n", "200 Done\r\n", strStored}, "two.bin", true,
         true, vecSecond, "second"},
        {"after a failed one", "two.bin", strRefused,
         {"200 Done\r\n", "200 Done\r\n", strStored}, "two.bin", false, true, vecSecond, "second"},
        {"unreadable", "missing.bin", strStored, {}, "missing.bin", true, false, {}, "data", true, 3},
        {"another file", "two.bin", strStored,
         {"200 Done\r\n", "200 Done\r\n", strRefused, "200 Done\r\n", "200 Done\r\n", strStored},
         "three.bin", true, true,
         {"ALLO 6", "PORT", "STOR two.bin", "ALLO 7", "PORT", "STOR three.bin"}, "third!!"},
        {"a server without MD5", "two.bin", strStored, {"200 Done\r\n", "200 Done\r\n", strStored},
         "two.bin", true, true, vecSecond, "second", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> vecReplies = {"200 Done\r\n", "200 Done\r\n", c.strFirstReply};
        vecReplies.insert(vecReplies.end(), c.vecRest.begin(), c.vecRest.end());
        CScriptedSession session(vecReplies);
        ASSERT_TRUE(session.m_bConnected);
        // As after a batch of digests the server answered.
        session.m_client.m_bKnowsDigests = c.bKnowsDigests;
        session.m_client.SetNextUpload(dir.Join(c.strNext), c.strNext);
        EXPECT_EQ(session.m_client.Put(dir.Join("one.bin"), "one.bin"), c.bFirst);
        // The fake reads what was sent ahead in its own time.
        for (int i = 0; i < 100 && session.m_server.Received().size() < c.nAhead; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (c.nAhead == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(session.m_server.Received().size(), c.nAhead);
        EXPECT_EQ(session.m_client.Put(dir.Join(c.strSecond), c.strSecond), c.bSecond);
        if (!c.bSecond) {
            EXPECT_EQ(session.m_client.GetError().GetKind(), EErrorKind::NotFound);
            EXPECT_EQ(session.m_client.GetFailureCause(),
                      testsupport::ErrorText(testsupport::kErrorNoSuchFile));
        }
        std::vector<std::string> received = session.m_server.Received();
        ASSERT_EQ(received.size(), 3 + c.vecReceived.size());
        for (size_t i = 0; i < c.vecReceived.size(); ++i) {
            // A PORT line names the listener's port, which varies.
            EXPECT_EQ(received[3 + i].substr(0, c.vecReceived[i].size()), c.vecReceived[i]);
        }
        EXPECT_EQ(session.m_server.ReceivedData(), c.strData);
    }
}

TEST(Put, FailsWhenTheAnnouncementIsNotAnswered) {
    testsupport::CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("up.bin", "data"));
    CScriptedSession session({CFakeFtpServer::kClose});
    ASSERT_TRUE(session.m_bConnected);
    EXPECT_FALSE(session.m_client.Put(dir.Join("up.bin"), "up.bin"));
    EXPECT_EQ(session.m_client.m_nReplyCode, CFtpSockClientBase::kNoReply);
    EXPECT_THAT(session.m_server.Received(), ElementsAre("ALLO 4"));
}

TEST(Put, AnnouncesSizesBeyond32Bits) {
    testsupport::CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("big.bin", ""));
    // Sparse: five GiB announced, nothing of it stored.
    std::filesystem::resize_file(dir.Join("big.bin"), 5ull << 30);
    CScriptedSession session({"502 Command not implemented.\r\n", "500 No.\r\n"});
    ASSERT_TRUE(session.m_bConnected);
    EXPECT_FALSE(session.m_client.Put(dir.Join("big.bin"), "big.bin"));
    EXPECT_EQ(session.m_client.m_nReplyCode, 500);
    EXPECT_EQ(session.m_client.GetError().GetKind(), EErrorKind::Protocol);
    ASSERT_FALSE(session.m_server.Received().empty());
    EXPECT_EQ(session.m_server.Received()[0], "ALLO 5368709120");
}

TEST(FailureCause, IsTheServersLastReplyLineOrTheLocalCause) {
    testsupport::CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("up.bin", "data"));
    struct Case {
        const char* pszName;
        std::vector<std::string> vecReplies;  // after the greeting
        bool bGet;                            // else a Put of up.bin
        std::string strLocal;                 // Get: the local path
        std::string strCause;
    };
    const Case cases[] = {
        // A download asks the file's length (SIZE) with its PORT.
        {"refused",
         {"550 No such file.\r\n", "200 Done\r\n",
          "550-No such file.\r\n550 Requested action not taken.\r\n"},
         true, dir.Join("a.txt"), "550 Requested action not taken."},
        {"PORT refused", {"213 4\r\n", "500 No.\r\n"}, true, dir.Join("a.txt"), "500 No."},
        {"closed", {CFakeFtpServer::kClose}, true, dir.Join("a.txt"),
         "connection closed by the server"},
        {"silent", {""}, true, dir.Join("a.txt"), "timed out waiting for the server's reply"},
        {"local folder missing", {}, true, dir.Join("missing/a.txt"),
         testsupport::ErrorText(testsupport::kErrorNoSuchFolder)},
        {"local path a folder", {}, true, dir.Path(), "the local path is a folder"},
        {"local file missing", {}, false, dir.Join("none.bin"),
         testsupport::ErrorText(testsupport::kErrorNoSuchFile)},
        {"not committed", {"200 Done\r\n", "200 Done\r\n",
                           std::string("150 Opening.\r\n") + CFakeFtpServer::kReceiveData +
                               "552 Requested file action aborted.\r\n"},
         false, dir.Join("up.bin"), "552 Requested file action aborted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedSession session(c.vecReplies);
        ASSERT_TRUE(session.m_bConnected);
        session.m_client.SetTimeout(300);
        EXPECT_FALSE(c.bGet ? session.m_client.Get("a.txt", c.strLocal)
                            : session.m_client.Put(c.strLocal, "up.bin"));
        EXPECT_EQ(session.m_client.GetFailureCause(), c.strCause);
    }
}

TEST(FailureCause, OfAConnectIsTheSystemsOrTheGreetingsOwn) {
    CFtpSockClient client;
    client.SetTimeout(2000);
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<unsigned>(FindFreePort())));
    EXPECT_EQ(client.GetFailureCause(),
              testsupport::ErrorText(testsupport::kErrorConnectionRefused));
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 21));
    EXPECT_EQ(client.GetFailureCause(), "host name not found");
    CFakeFtpServer server({"421 Too busy.\r\n"});
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<unsigned>(server.Port())));
    EXPECT_EQ(client.GetFailureCause(), "421 Too busy.");
}

TEST(FormatPortCommand, WritesAddressAndPortAsSixNumbers) {
    EXPECT_EQ(FormatPortCommand("10.0.0.7", 1045), "PORT 10,0,0,7,4,21");
    EXPECT_EQ(FormatPortCommand("192.168.0.10", 1045), "PORT 192,168,0,10,4,21");
    EXPECT_EQ(FormatPortCommand("127.0.0.1", 65535), "PORT 127,0,0,1,255,255");
    EXPECT_EQ(FormatPortCommand("127.0.0.1", 255), "PORT 127,0,0,1,0,255");
}

TEST(CommandLevel, WithoutCommandSocketEverythingIsANoOp) {
    CFtpSockClient client;
    client.m_nReplyCode = 331;
    EXPECT_TRUE(client.HasNoCommandSocket());
    EXPECT_TRUE(client.SendCommand("NOOP"));
    EXPECT_EQ(client.ReadReply(), "");
    EXPECT_EQ(client.m_nReplyCode, 331);
    EXPECT_FALSE(client.Login("bob", "pw"));
    EXPECT_EQ(client.GetRemoteDigest("a"), "");
    EXPECT_FALSE(client.Quit());
    EXPECT_FALSE(client.Get("a", "b"));
}

TEST(Connect, FailsWithoutAServerAndKeepsTheSocket) {
    // A port that nobody listens on: taken and released at once.
    platform::CSocket probe;
    platform::CSocketAddress address{0x7F000001, 0};
    ASSERT_TRUE(probe.Create() && probe.Bind(address) && probe.GetLocalAddress(address));
    probe.Close();
    CFtpSockClient client;
    client.SetTimeout(2000);
    EXPECT_FALSE(client.Connect("127.0.0.1", address.nPort));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.GetState(), CFtpSockClient::EState::Disconnected);
    EXPECT_FALSE(client.HasNoCommandSocket());
    EXPECT_EQ(client.GetLastReply(), "");
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 21));
    EXPECT_FALSE(client.Connect("127.0.0.1", 70000));
}

// A server started a moment after the client (or started again by its
// service manager) refuses the first connects; the client tries again
// within its time limit instead of failing the run.
TEST(Connect, TriesARefusedConnectAgainForAWhile) {
    platform::CSocket probe;
    platform::CSocketAddress address{0x7F000001, 0};
    ASSERT_TRUE(probe.Create() && probe.Bind(address) && probe.GetLocalAddress(address));
    probe.Close();
    platform::CSocket listener;
    std::thread lateServer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        platform::CSocket connection;
        platform::CSocketAddress peer;
        if (listener.Create() && listener.SetReuseAddress() && listener.Bind(address) &&
            listener.Listen(1) && listener.WaitReadable(5000) == 1 &&
            listener.Accept(connection, peer)) {
            connection.SendAll("220 Late but here\r\n", 19);
            connection.WaitReadable(2000);
        }
    });
    CFtpSockClient client;
    client.SetTimeout(5000);
    EXPECT_TRUE(client.Connect("127.0.0.1", address.nPort)) << client.GetFailureCause();
    EXPECT_EQ(client.GetLastReply(), "220 Late but here\r\n");
    client.Quit();
    lateServer.join();
}

// The time limit is for a whole reply: a server that sends a byte now and
// then, each well within the limit, does not hold the client for longer.
TEST(ReadReply, ATrickledReplyEndsAtTheTimeLimit) {
    CFakeFtpServer server({std::string("220-Welcome\r\n") + CFakeFtpServer::kTrickle +
                           "More text that keeps coming.\r\n220 Ready\r\n"});
    CFtpSockClient client;
    client.SetTimeout(1000);
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<unsigned>(server.Port())));
    EXPECT_EQ(client.m_nReplyCode, CFtpSockClientBase::kNoReply);
    EXPECT_EQ(client.GetFailureCause(), "timed out waiting for the server's reply");
}

// A download that trickles makes no real progress and is broken off, and
// the local file stays as it was.
TEST(Get, ATransferThatMakesNoRealProgressIsBrokenOff) {
    testsupport::CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("slow.bin", "old"));
    CScriptedSession session({"213 50\r\n", "200 Port.\r\n",
                              std::string("150 Sending.\r\n") + CFakeFtpServer::kTrickleData +
                                  "226 Done.\r\n"});
    ASSERT_TRUE(session.m_bConnected);
    session.m_client.SetTimeout(1000);
    EXPECT_FALSE(session.m_client.Get("slow.bin", dir.Join("slow.bin")));
    EXPECT_EQ(session.m_client.GetFailureCause(), "receiving the file: timed out");
    EXPECT_EQ(dir.ReadFile("slow.bin").value_or(""), "old");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"slow.bin"});
}

// Only the server may open the data connection: a third party that reaches
// the client's port first gets no upload and cannot pass its own bytes off
// as a download.
TEST(DataConnection, IsTakenOnlyFromTheServersAddress) {
    testsupport::CTempDir dir;
    const std::string strUpload = "the operator's file";
    ASSERT_TRUE(dir.WriteFile("up.bin", strUpload));
    {
        SCOPED_TRACE("GET");
        CScriptedSession session({"213 22\r\n", "200 Port.\r\n",
                                  std::string("150 Sending.\r\n") + CFakeFtpServer::kStranger +
                                      CFakeFtpServer::kSendData + "226 Done.\r\n"});
        ASSERT_TRUE(session.m_bConnected);
        EXPECT_TRUE(session.m_client.Get("down.bin", dir.Join("down.bin")));
        EXPECT_EQ(dir.ReadFile("down.bin").value_or(""), CFakeFtpServer::kData);
        std::string strTaken;
        EXPECT_TRUE(session.m_server.StrangerData(strTaken));
    }
    {
        SCOPED_TRACE("PUT");
        CScriptedSession session({"200 Done\r\n", "200 Port.\r\n",
                                  std::string("150 Opening.\r\n") + CFakeFtpServer::kStranger +
                                      CFakeFtpServer::kReceiveData + "226 Done.\r\n"});
        ASSERT_TRUE(session.m_bConnected);
        EXPECT_TRUE(session.m_client.Put(dir.Join("up.bin"), "up.bin"));
        std::string strTaken = "unread";
        EXPECT_TRUE(session.m_server.StrangerData(strTaken));
        EXPECT_EQ(strTaken, "");
        EXPECT_EQ(session.m_server.ReceivedData(), strUpload);
    }
}

// Each client owns its data connection: a stop on one must not reach into
// another's transfer, even when the other began its transfer last.
TEST(Cancel, BreaksOffOnlyTheTransferOfItsOwnClient) {
    const int64_t nLength = int64_t{CFakeFtpServer::kSlowBlocks} * 64 * 1024;
    const std::vector<std::string> vecReplies = {
        "213 " + std::to_string(nLength) + "\r\n", "200 Port.\r\n",
        std::string("150 Sending.\r\n") + CFakeFtpServer::kSendSlowly + "226 Done.\r\n"};
    CScriptedSession first(vecReplies);
    CScriptedSession second(vecReplies);
    ASSERT_TRUE(first.m_bConnected);
    ASSERT_TRUE(second.m_bConnected);
    testsupport::CTempDir dir;
    std::atomic<int64_t> nFirstDone{0};
    std::atomic<int64_t> nSecondDone{0};
    first.m_client.SetProgressFunction([&](int64_t nDone, int64_t) { nFirstDone = nDone; });
    second.m_client.SetProgressFunction([&](int64_t nDone, int64_t) { nSecondDone = nDone; });
    auto waitFor = [](const std::atomic<int64_t>& nDone) {
        for (int i = 0; i < 500 && nDone == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nDone > 0;
    };
    bool bFirst = true;
    bool bSecond = false;
    std::thread firstThread(
        [&] { bFirst = first.m_client.Get("big.bin", dir.Join("first.bin")); });
    const bool bFirstMoving = waitFor(nFirstDone);
    std::thread secondThread(
        [&] { bSecond = second.m_client.Get("big.bin", dir.Join("second.bin")); });
    const bool bSecondMoving = waitFor(nSecondDone);
    first.m_client.Cancel();
    firstThread.join();
    secondThread.join();
    ASSERT_TRUE(bFirstMoving);
    ASSERT_TRUE(bSecondMoving);
    EXPECT_FALSE(bFirst);
    EXPECT_FALSE(dir.Exists("first.bin"));
    EXPECT_TRUE(bSecond) << second.m_client.GetFailureCause();
    EXPECT_EQ(dir.ReadFile("second.bin").value_or("").size(), static_cast<size_t>(nLength));
}

// The client's state follows the conversation, whatever ends a step, and
// every change can be traced by the names of both states.
TEST(State, FollowsTheConversationAndEachChangeIsTraced) {
    using EState = CFtpSockClient::EState;
    testsupport::CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("up.bin", "data"));
    testsupport::SetEnvVar("TANDREL_TRACE", "1");
    CFakeFtpServer server({"220 Fake ready\r\n", "331 Password.\r\n", "230 In.\r\n",
                           "200 Binary.\r\n", "211 End\r\n", "504 Not that mode.\r\n", "200 Done\r\n", "200 Port.\r\n",
                           std::string("150 Opening.\r\n") + CFakeFtpServer::kReceiveData +
                               "226 Transfer complete.\r\n",
                           "200 Done\r\n", "200 Port.\r\n", "553 Not allowed.\r\n",
                           CFakeFtpServer::kClose});
    CFtpSockClient client;
    testsupport::UnsetEnvVar("TANDREL_TRACE");
    client.SetTimeout(5000);
    EXPECT_EQ(client.GetState(), EState::Disconnected);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<unsigned>(server.Port())));
    EXPECT_EQ(client.GetState(), EState::Connected);
    ASSERT_TRUE(client.Login("bob", "pw"));
    EXPECT_EQ(client.GetState(), EState::Ready);
    EXPECT_TRUE(client.SetBinaryType());
    EXPECT_TRUE(client.Put(dir.Join("up.bin"), "up.bin"));
    EXPECT_EQ(client.GetState(), EState::Ready);
    // A refused transfer leaves the client ready for the next command.
    EXPECT_FALSE(client.Put(dir.Join("up.bin"), "up.bin"));
    EXPECT_EQ(client.GetState(), EState::Ready);
    // The server goes: the client knows it, and stays so until it drops
    // the connection.
    EXPECT_EQ(client.GetRemoteDigest("a"), "");
    EXPECT_EQ(client.GetState(), EState::Lost);
    EXPECT_FALSE(client.Put(dir.Join("up.bin"), "up.bin"));
    EXPECT_EQ(client.GetState(), EState::Lost);
    EXPECT_TRUE(client.Quit());
    EXPECT_EQ(client.GetState(), EState::Disconnected);
    const std::string strTrace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(strTrace,
              "client: Disconnected -> Connecting\n"
              "client: Connecting -> ReadingGreeting\n"
              "client: ReadingGreeting -> Connected\n"
              "client: Connected -> LoggingIn\n"
              "client: LoggingIn -> Ready\n"
              "client: Ready -> OpeningData\n"
              "client: OpeningData -> Transferring\n"
              "client: Transferring -> ReadingTransferReply\n"
              "client: ReadingTransferReply -> Ready\n"
              "client: Ready -> OpeningData\n"
              "client: OpeningData -> Ready\n"
              "client: Ready -> Lost\n"
              "client: Lost -> Disconnected\n");
}

TEST(State, EveryStateHasItsOwnName) {
    using EState = CFtpSockClient::EState;
    std::set<std::string> setNames;
    for (int n = static_cast<int>(EState::Disconnected); n <= static_cast<int>(EState::Lost); ++n) {
        setNames.insert(CFtpSockClient::StateName(static_cast<EState>(n)));
    }
    EXPECT_EQ(setNames.size(), static_cast<size_t>(EState::Lost) + 1);
    EXPECT_EQ(setNames.count("?"), 0u);
}

}  // namespace

// TLS is asked for without waiting for the greeting: a server that greets
// only once it has heard the client still gets the request, and the
// answer to it tells the client what it needs.
TEST(Tls, AuthTlsGoesOutBeforeTheGreetingHasCome) {
    platform::CSocket listener;
    const int nPort = ListenForData(listener);
    ASSERT_GT(nPort, 0);
    std::string strHeard;
    std::thread server([&] {
        platform::CSocket session;
        platform::CSocketAddress peer;
        if (listener.WaitReadable(5000) != 1 || !listener.Accept(session, peer)) {
            return;
        }
        session.SetTimeouts(5000);
        char c = 0;
        while (strHeard.find('\n') == std::string::npos && session.Receive(&c, 1) == 1) {
            strHeard += c;
        }
        const std::string strReplies = "220 Late greeting\r\n502 No TLS here.\r\n";
        session.SendAll(strReplies.data(), strReplies.size());
        session.WaitReadable(5000);
    });
    std::string strError;
    std::shared_ptr<platform::CTlsContext> pTls = platform::CTlsContext::ForClient("", strError);
    if (!pTls) {
        // Without TLS on this system the client never asks for it; the
        // server gives up its wait for a client.
        server.join();
        GTEST_SKIP() << strError;
    }
    CFtpSockClient client;
    client.SetTimeout(3000);
    client.SetTls(std::move(pTls));
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<unsigned>(nPort)));
    EXPECT_EQ(client.GetFailureCause(), "the server offers no TLS: 502 No TLS here.");
    client.Quit();
    server.join();
    EXPECT_EQ(strHeard, "AUTH TLS\r\n");
}
