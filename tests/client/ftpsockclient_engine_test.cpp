// The TCP client against our own server engine, in this process, over real
// loopback sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>

#include "client/transfer/ftpsockclient.h"
#include "platform/file.h"
#include "server/ftpserver/ftpserver.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/fsutil.h"
#include "tests/support/tempdir.h"

using ::testing::ElementsAre;
using platform::EErrorKind;

namespace {

const char* const kHelloDigest = "b1946ac92492d2347c6235b4d2611184";  // "hello\n"

// "f12.dat" for ("f", 12).
std::string NumberedName(const std::string& strPrefix, size_t nNumber) {
    std::string strName = strPrefix;
    strName += std::to_string(nNumber);
    strName += ".dat";
    return strName;
}

std::string RandomBytes(size_t nLength) {
    std::mt19937 generator(12345);
    std::string strBytes(nLength, '\0');
    for (char& c : strBytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return strBytes;
}

// Tells the server a second, dead data address after the real one, so that
// it cannot open the data connection.
class CMisdirectingClient : public CFtpSockClient {
public:
    bool OpenDataPort() override {
        if (!CFtpSockClient::OpenDataPort()) {
            return false;
        }
        SendCommand(FormatPortCommand("127.0.0.1", static_cast<unsigned>(FindFreePort())));
        ReadReply();
        return m_nReplyCode == 200;
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("server")));
        ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("local")));
        m_nPort = FindFreePort();
        ASSERT_TRUE(m_server.Start({}, false, &m_users, &m_strWelcome, m_nPort,
                                   m_dir.Join("server")));
        ConnectAndLogIn(m_client);
    }

    // Once: the engine listens from Start on, and a client that comes while
    // another session runs waits for its greeting.
    bool Connect(CFtpSockClient& client, const std::string& strHost) {
        client.SetTimeout(10000);
        return client.Connect(strHost, static_cast<unsigned>(m_nPort));
    }

    void ConnectAndLogIn(CFtpSockClient& client) {
        ASSERT_TRUE(Connect(client, "127.0.0.1"));
        ASSERT_TRUE(client.Login("alice", "secret"));
        ASSERT_TRUE(client.SetBinaryType());
    }

    std::string Server(const std::string& strName) { return m_dir.Join("server/" + strName); }
    std::string Local(const std::string& strName) { return m_dir.Join("local/" + strName); }
    std::vector<std::string> LocalNames() {
        std::vector<std::string> names;
        for (const platform::CFileInfo& info : platform::FindFiles(Local("*"))) {
            if (info.strName != "." && info.strName != "..") {
                names.push_back(info.strName);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::CTempDir m_dir;
    std::vector<CFileSyncServerUser> m_users{{"alice", "secret"}};
    std::string m_strWelcome = "Tandrel test";
    int m_nPort = 0;
    CFtpServer m_server;
    CFtpSockClient m_client;
};

TEST_F(EngineTest, GreetingLoginDigestAndQuit) {
    ASSERT_TRUE(m_dir.WriteFile("server/a.txt", "hello\n"));
    EXPECT_TRUE(m_client.Quit());
    EXPECT_TRUE(m_client.HasNoCommandSocket());
    EXPECT_EQ(m_client.GetState(), CFtpSockClient::EState::Disconnected);

    // The engine serves one client at a time, and listens again once the
    // session of m_client has ended; a host name is resolved.
    CFtpSockClient client;
    ASSERT_TRUE(Connect(client, "localhost"));
    EXPECT_EQ(client.GetLastReply(), "220 Tandrel test\r\n");
    EXPECT_EQ(client.m_nReplyCode, 220);
    EXPECT_TRUE(client.Login("alice", "secret"));
    EXPECT_EQ(client.GetLastReply(), "230 Logged in.\r\n");
    EXPECT_TRUE(client.SetBinaryType());
    EXPECT_EQ(client.GetRemoteDigest("a.txt"), kHelloDigest);
    EXPECT_EQ(client.GetRemoteDigest("missing.txt"), "");
    EXPECT_EQ(client.GetLastReply(), "552 Requested file action aborted.\r\n");
    EXPECT_TRUE(client.Quit());
}

TEST_F(EngineTest, EveryDataModeMovesEveryByteOverEitherProtocol) {
    m_client.Quit();
    const std::string strData = RandomBytes(2 * 1024 * 1024 + 3);
    ASSERT_TRUE(m_dir.WriteFile("local/up.bin", strData));
    struct Case {
        EDataMode eMode;
        const char* pszHost;
        const char* pszDataCommand;  // what the server's trace must show
    };
    const Case cases[] = {
        {EDataMode::Active, "127.0.0.1", "R: PORT 127,0,0,1,"},
        {EDataMode::Active, "::1", "R: EPRT |2|::1|"},
        {EDataMode::Passive, "127.0.0.1", "R: EPSV "},
        {EDataMode::Passive, "::1", "R: EPSV "},
        {EDataMode::Auto, "localhost", "R: EPSV "},
        {EDataMode::Auto, "[::1]", "R: EPSV "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszHost) + " mode " + std::to_string(static_cast<int>(c.eMode)));
        ::testing::internal::CaptureStdout();
        {
            CFtpSockClient client;
            client.SetDataMode(c.eMode);
            ASSERT_TRUE(Connect(client, c.pszHost));
            ASSERT_TRUE(client.Login("alice", "secret"));
            EXPECT_TRUE(client.Put(Local("up.bin"), "up.bin"));
            EXPECT_TRUE(m_dir.ReadFile("server/up.bin").value_or("") == strData);
            EXPECT_TRUE(client.Get("up.bin", Local("down.bin")));
            EXPECT_TRUE(m_dir.ReadFile("local/down.bin").value_or("") == strData);
            std::string strListing;
            EXPECT_TRUE(client.List("", &strListing));
            EXPECT_THAT(strListing, ::testing::HasSubstr(" up.bin\r\n"));
            client.Quit();
        }
        // The session is over once the next one can begin.
        CFtpSockClient next;
        ASSERT_TRUE(Connect(next, "127.0.0.1"));
        next.Quit();
        const std::string strTrace = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(strTrace, ::testing::HasSubstr(c.pszDataCommand));
    }
}

TEST_F(EngineTest, AWrongPasswordIsRefused) {
    m_client.Quit();
    CFtpSockClient client;
    ASSERT_TRUE(Connect(client, "127.0.0.1"));
    EXPECT_FALSE(client.Login("alice", "wrong"));
    EXPECT_EQ(client.m_nReplyCode, 530);
}

TEST_F(EngineTest, PutAndGetMoveEveryByte) {
    const std::string strData = RandomBytes(3 * 1024 * 1024 + 17);
    ASSERT_TRUE(m_dir.WriteFile("local/up.bin", strData));
    ASSERT_TRUE(m_dir.WriteFile("local/empty.bin", ""));
    ASSERT_TRUE(m_dir.WriteFile("local/down.bin", "an older copy"));

    EXPECT_TRUE(m_client.Put(Local("up.bin"), "up.bin"));
    EXPECT_EQ(m_client.m_nReplyCode, 226);
    EXPECT_EQ(m_dir.ReadFile("server/up.bin"), strData);
    EXPECT_TRUE(m_client.Get("up.bin", Local("down.bin")));
    EXPECT_EQ(m_dir.ReadFile("local/down.bin"), strData);

    EXPECT_TRUE(m_client.Put(Local("empty.bin"), "empty.bin"));
    EXPECT_TRUE(m_client.Get("empty.bin", Local("empty2.bin")));
    EXPECT_EQ(m_dir.ReadFile("local/empty2.bin"), "");
    EXPECT_FALSE(m_client.HasDataConnection());
    EXPECT_THAT(LocalNames(), ElementsAre("down.bin", "empty.bin", "empty2.bin", "up.bin"));
}

// Uploads announced one ahead go out before the last one's reply, a small
// one's bytes and their end with them: each is stored whole. One announced
// but then not made (another transfer comes first) is stored whole when its
// bytes had all gone out (committed), and never when they had not (a large
// one, sent the usual way).
TEST_F(EngineTest, UploadsSentAheadAreStoredWholeAndOneNotMadeOnlyWhenCommitted) {
    const std::string strLarge = RandomBytes(600 * 1024 + 5);
    ASSERT_TRUE(m_dir.WriteFile("server/b.txt", "the server's b"));
    ASSERT_TRUE(m_dir.WriteFile("local/a.txt", "local a"));
    ASSERT_TRUE(m_dir.WriteFile("local/b.txt", "local b"));
    ASSERT_TRUE(m_dir.WriteFile("local/large.bin", strLarge));
    ASSERT_TRUE(m_dir.WriteFile("local/empty.txt", ""));
    // A server that answers MD5 gets uploads ahead.
    EXPECT_EQ(m_client.GetRemoteDigest("b.txt").size(), 32u);

    // The large one announced, then a listing instead: never stored.
    m_client.SetNextUpload(Local("large.bin"), "large.bin");
    EXPECT_TRUE(m_client.Put(Local("a.txt"), "a.txt"));
    EXPECT_EQ(m_client.GetCommittedUpload(), "");
    std::string strListing;
    EXPECT_TRUE(m_client.List("", &strListing));
    EXPECT_FALSE(m_dir.ReadFile("server/large.bin").has_value());
    // b announced, then another file put instead: committed, so stored.
    m_client.SetNextUpload(Local("b.txt"), "b.txt");
    EXPECT_TRUE(m_client.Put(Local("a.txt"), "a.txt"));
    EXPECT_EQ(m_client.GetCommittedUpload(), Local("b.txt"));
    EXPECT_TRUE(m_client.Put(Local("empty.txt"), "empty.txt"));
    EXPECT_EQ(m_client.GetCommittedUpload(), "");
    EXPECT_EQ(m_dir.ReadFile("server/b.txt").value_or("<missing>"), "local b");
    ASSERT_TRUE(m_dir.WriteFile("server/b.txt", "the server's b"));

    // A chain of them, a large one (sent the usual way) and an empty one
    // among them.
    ASSERT_TRUE(m_dir.WriteFile("local/a2.txt", "local a, once more"));
    const std::vector<std::string> names = {"a.txt", "large.bin", "b.txt", "empty.txt", "a2.txt"};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (i + 1 < names.size()) {
            m_client.SetNextUpload(Local(names[i + 1]), names[i + 1]);
        } else {
            m_client.SetNextUpload({}, {});
        }
        EXPECT_TRUE(m_client.Put(Local(names[i]), names[i]));
        EXPECT_EQ(m_client.GetLastReply(),
                  "226 Closing data connection. Requested file action successful.\r\n");
    }
    for (const std::string& strName : names) {
        EXPECT_EQ(m_dir.ReadFile("server/" + strName), m_dir.ReadFile("local/" + strName))
            << strName;
    }
    EXPECT_FALSE(m_client.HasDataConnection());
    // No temporary is left behind.
    std::vector<std::string> serverNames;
    for (const platform::CFileInfo& info : platform::FindFiles(Server("*"))) {
        if (info.strName != "." && info.strName != "..") {
            serverNames.push_back(info.strName);
        }
    }
    std::sort(serverNames.begin(), serverNames.end());
    EXPECT_THAT(serverNames, ElementsAre("a.txt", "a2.txt", "b.txt", "empty.txt", "large.bin"));
}

// A stop that comes after the next upload was committed leaves the command
// channel open for that upload's replies: its own Put still says what the
// server made of it (stored whole), and only then is the channel shut down.
// A stop before the next upload's bytes go out leaves it unmade.
TEST_F(EngineTest, AStopAfterAnUploadWasCommittedStillReadsWhatTheServerMadeOfIt) {
    ASSERT_TRUE(m_dir.WriteFile("server/b.txt", "the server's b"));
    ASSERT_TRUE(m_dir.WriteFile("local/a.txt", "local a"));
    ASSERT_TRUE(m_dir.WriteFile("local/b.txt", "local b"));
    ASSERT_TRUE(m_dir.WriteFile("local/c.txt", "local c"));
    EXPECT_EQ(m_client.GetRemoteDigest("b.txt").size(), 32u);

    m_client.SetNextUpload(Local("b.txt"), "b.txt");
    EXPECT_TRUE(m_client.Put(Local("a.txt"), "a.txt"));
    ASSERT_EQ(m_client.GetCommittedUpload(), Local("b.txt"));
    m_client.Cancel();
    m_client.SetNextUpload(Local("c.txt"), "c.txt");
    EXPECT_TRUE(m_client.Put(Local("b.txt"), "b.txt"));
    EXPECT_EQ(m_client.GetLastReply(),
              "226 Closing data connection. Requested file action successful.\r\n");
    EXPECT_EQ(m_dir.ReadFile("server/b.txt").value_or("<missing>"), "local b");
    // Nothing went ahead after the stop, and the channel is shut down now.
    EXPECT_EQ(m_client.GetCommittedUpload(), "");
    EXPECT_FALSE(m_client.Put(Local("c.txt"), "c.txt"));
    EXPECT_FALSE(m_dir.ReadFile("server/c.txt").has_value());
}

TEST_F(EngineTest, OneListenerServesEveryTransferAndAStrayConnectionIsNeverTakenForData) {
    ASSERT_TRUE(m_dir.WriteFile("server/a.txt", "hello\n"));
    ASSERT_TRUE(m_dir.WriteFile("local/up.bin", "uploaded"));
    EXPECT_TRUE(m_client.Get("a.txt", Local("a.txt")));
    ASSERT_TRUE(m_client.IsDataListenerOpen());
    platform::CSocketAddress listener;
    ASSERT_TRUE(m_client.GetDataListenerAddress(listener));

    // Someone else connects to the listener between two transfers and sends
    // bytes of its own: neither the download nor the upload may take them.
    platform::CSocket stray;
    ASSERT_TRUE(stray.Create() && stray.Connect(listener, 5000));
    ASSERT_TRUE(stray.SendAll("not the file", 12));
    EXPECT_TRUE(m_client.Get("a.txt", Local("b.txt")));
    EXPECT_EQ(m_dir.ReadFile("local/b.txt"), "hello\n");
    platform::CSocket stray2;
    ASSERT_TRUE(stray2.Create() && stray2.Connect(listener, 5000));
    EXPECT_TRUE(m_client.Put(Local("up.bin"), "up.bin"));
    EXPECT_EQ(m_dir.ReadFile("server/up.bin"), "uploaded");

    platform::CSocketAddress still;
    ASSERT_TRUE(m_client.GetDataListenerAddress(still));
    EXPECT_EQ(still.nPort, listener.nPort);
    // A failed transfer closes it: a late connection of the server's could
    // wait in it.
    EXPECT_FALSE(m_client.Get("missing.txt", Local("c.txt")));
    EXPECT_FALSE(m_client.IsDataListenerOpen());
    m_client.Quit();
    EXPECT_FALSE(m_client.IsDataListenerOpen());
}

TEST_F(EngineTest, AFailedGetLeavesTheLocalCopyAsItWas) {
    ASSERT_TRUE(m_dir.WriteFile("local/keep.txt", "old"));
    ASSERT_TRUE(m_dir.WriteFile("server/a.txt", "hello\n"));

    EXPECT_FALSE(m_client.Get("missing.txt", Local("keep.txt")));
    EXPECT_EQ(m_client.m_nReplyCode, 550);

    // The server cannot reach the data address: it says so, and the client
    // stops at once instead of waiting for a connection.
    CMisdirectingClient misdirected;
    m_client.Quit();
    ConnectAndLogIn(misdirected);
    EXPECT_FALSE(misdirected.Get("a.txt", Local("keep.txt")));
    EXPECT_EQ(misdirected.m_nReplyCode, 425);
    EXPECT_FALSE(misdirected.IsDataListenerOpen());
    EXPECT_FALSE(misdirected.HasDataConnection());

    EXPECT_EQ(m_dir.ReadFile("local/keep.txt"), "old");
    EXPECT_THAT(LocalNames(), ElementsAre("keep.txt"));
    // Still in step with the server.
    EXPECT_EQ(misdirected.GetRemoteDigest("a.txt"), kHelloDigest);
}

TEST_F(EngineTest, AGetThatCannotWriteLocallyAsksTheServerNothing) {
    ASSERT_TRUE(m_dir.WriteFile("server/a.txt", "hello\n"));
    ASSERT_TRUE(m_dir.WriteFile("local/readonly.txt", "mine"));
    ASSERT_TRUE(testsupport::MakeReadOnly(Local("readonly.txt")));
    const struct {
        std::string strTarget;
        EErrorKind eKind;
    } targets[] = {{Local("missing/dir/a.txt"), EErrorKind::NotFound},
                   {Local(""), EErrorKind::Other},
                   {Local("readonly.txt"), EErrorKind::AccessDenied}};
    for (const auto& [strTarget, eKind] : targets) {
        SCOPED_TRACE(strTarget);
        EXPECT_FALSE(m_client.Get("a.txt", strTarget));
        EXPECT_EQ(m_client.GetError().GetKind(), eKind);
        EXPECT_FALSE(m_client.IsDataListenerOpen());
        // Nothing went to the server, so the next reply is the next answer.
        EXPECT_EQ(m_client.GetRemoteDigest("a.txt"), kHelloDigest);
    }
    EXPECT_EQ(m_dir.ReadFile("local/readonly.txt"), "mine");
    EXPECT_THAT(LocalNames(), ElementsAre("readonly.txt"));
}

TEST_F(EngineTest, APutThatCannotStartLeavesTheServerCopyAsItWas) {
    ASSERT_TRUE(m_dir.WriteFile("server/a.txt", "precious"));
    ASSERT_TRUE(m_dir.WriteFile("local/a.txt", "new"));
    const struct {
        std::string strSource;
        EErrorKind eKind;
    } sources[] = {{Local("missing.txt"), EErrorKind::NotFound},
                   // Windows refuses to open a folder as a file as access denied.
#ifdef _WIN32
                   {Local(""), EErrorKind::AccessDenied}};
#else
                   {Local(""), EErrorKind::Other}};
#endif
    for (const auto& [strSource, eKind] : sources) {
        SCOPED_TRACE(strSource);
        EXPECT_FALSE(m_client.Put(strSource, "a.txt"));
        EXPECT_EQ(m_client.GetError().GetKind(), eKind);
    }
    EXPECT_EQ(m_dir.ReadFile("server/a.txt"), "precious");

    // A local file that opens but cannot be read: the upload has begun when
    // the read fails, and the server must not keep what it got as the file.
    EXPECT_FALSE(m_client.Put("/proc/self/mem", "a.txt"));
    EXPECT_TRUE(m_client.GetError().IsError());
    EXPECT_EQ(m_client.GetFailureCause(), m_client.GetError().GetText());
    EXPECT_EQ(m_dir.ReadFile("server/a.txt"), "precious");

    CMisdirectingClient misdirected;
    m_client.Quit();
    ConnectAndLogIn(misdirected);
    EXPECT_FALSE(misdirected.Put(Local("a.txt"), "a.txt"));
    EXPECT_EQ(misdirected.m_nReplyCode, 425);
    EXPECT_EQ(m_dir.ReadFile("server/a.txt"), "precious");
}

TEST_F(EngineTest, ListFetchesTheListing) {
    ASSERT_TRUE(m_dir.WriteFile("server/a.txt", "hello\n"));
    std::string strListing = "unchanged";
    EXPECT_TRUE(m_client.List("ignored", &strListing));
    EXPECT_EQ(strListing, m_client.m_strListing);
    EXPECT_TRUE(std::regex_match(
        strListing,
        std::regex("-[-rwx]{9} 1 user group 6 [A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9] "
                   "a\\.txt\r\n")))
        << strListing;
    EXPECT_FALSE(m_client.HasDataConnection());
}

}  // namespace

// A section far larger than the window of queries sent ahead: every reply
// is matched to its name across the refills of the window, and the
// connection stays in step after it.
TEST_F(EngineTest, TheDigestsOfAHugeSectionComeInOneGo) {
    ASSERT_TRUE(m_dir.WriteFile("server/a.txt", "hello\n"));
    constexpr size_t kNames = 100000;
    std::vector<std::string> vecNames;
    for (size_t i = 0; i < kNames; ++i) {
        vecNames.push_back(i % 25000 == 7 ? std::string("a.txt")
                                          : "no-such-file-" + std::to_string(i) + ".dat");
    }
    vecNames[3].clear();  // not asked at all
    bool bRan = false;
    const std::vector<std::string> vecDigests =
        m_client.GetRemoteDigests(vecNames, [&] { bRan = true; });
    EXPECT_TRUE(bRan);
    ASSERT_EQ(vecDigests.size(), kNames);
    size_t nFound = 0;
    for (size_t i = 0; i < kNames; ++i) {
        if (vecNames[i] == "a.txt") {
            EXPECT_EQ(vecDigests[i], kHelloDigest) << i;
            ++nFound;
        } else {
            EXPECT_EQ(vecDigests[i], "") << i;
        }
    }
    EXPECT_EQ(nFound, 4u);
    // The connection is still in step: the next reply is the next command's.
    EXPECT_EQ(m_client.GetRemoteDigest("a.txt"), kHelloDigest);
}

// What a batch told, job by job.
class CBatchRecord : public CTransferBatchSink {
public:
    explicit CBatchRecord(CTransferPeer& peer) : m_peer(peer) {}
    void OnProgress(size_t, int64_t, int64_t) override {}
    void OnDone(size_t nJob, bool bMoved) override {
        vecTold.push_back({nJob, bMoved, bMoved ? std::string() : m_peer.GetFailureCause()});
    }
    struct CTold {
        size_t nJob;
        bool bMoved;
        std::string strCause;
        bool operator==(const CTold&) const = default;
    };
    std::vector<CTold> vecTold;

private:
    CTransferPeer& m_peer;
};

void PrintTo(const CBatchRecord::CTold& told, std::ostream* pStream) {
    *pStream << "{" << told.nJob << ", " << told.bMoved << ", \"" << told.strCause << "\"}";
}

// Many files through one data connection, in either data mode: each comes
// out whole, a file the server refuses fails alone in the middle of the
// stream, and the files after it are not shifted into each other.
TEST_F(EngineTest, ABatchInBlockModeMovesEveryFileThroughOneDataConnection) {
    m_client.Quit();
    constexpr size_t kFiles = 300;
    const std::string strBig = RandomBytes(3 * 1024 * 1024 + 17);
    for (const EDataMode eMode : {EDataMode::Active, EDataMode::Passive}) {
        SCOPED_TRACE(eMode == EDataMode::Active ? "active" : "passive");
        std::filesystem::remove_all(m_dir.Join("local"));
        std::filesystem::remove_all(m_dir.Join("server"));
        ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("local")));
        ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("server")));
        std::vector<CTransferJob> vecPuts;
        for (size_t i = 0; i < kFiles; ++i) {
            const std::string strName = NumberedName("f", i);
            ASSERT_TRUE(m_dir.WriteFile("local/" + strName,
                                        i == 150 ? strBig : std::string(i * 37, char('a' + i % 26))));
            vecPuts.push_back({false, Local(strName), strName});
        }
        // A hidden name is refused by the server; a local file that is not
        // there never reaches it.
        vecPuts[40].strRemoteName = ".hidden.dat";
        vecPuts[41].strLocalPath = Local("missing.dat");
        ::testing::internal::CaptureStdout();
        CFtpSockClient client;
        client.SetDataMode(eMode);
        ConnectAndLogIn(client);
        EXPECT_TRUE(client.IsInBlockMode());
        CBatchRecord puts(client);
        client.TransferBatch(vecPuts, puts);
        ASSERT_EQ(puts.vecTold.size(), kFiles);
        for (size_t i = 0; i < kFiles; ++i) {
            EXPECT_EQ(puts.vecTold[i].nJob, i);
            EXPECT_EQ(puts.vecTold[i].bMoved, i != 40 && i != 41) << i << " " << puts.vecTold[i].strCause;
            if (i != 40 && i != 41) {
                EXPECT_EQ(m_dir.ReadFile("server/" + NumberedName("f", i)),
                          m_dir.ReadFile("local/" + NumberedName("f", i)))
                    << i;
            }
        }
        EXPECT_EQ(puts.vecTold[40].strCause, "550 Requested action not taken. File or directory unavailable.");
        EXPECT_EQ(puts.vecTold[41].strCause, platform::GetSystemErrorText(ENOENT));
        EXPECT_FALSE(std::filesystem::exists(Server(".hidden.dat")));

        // And back, with a file the server does not have in the middle.
        std::vector<CTransferJob> vecGets;
        for (size_t i = 0; i < kFiles; ++i) {
            const std::string strName = NumberedName("f", i);
            vecGets.push_back({true, Local("back-" + strName), i == 7 ? "nothing.dat" : strName});
        }
        CBatchRecord gets(client);
        client.TransferBatch(vecGets, gets);
        ASSERT_EQ(gets.vecTold.size(), kFiles);
        for (size_t i = 0; i < kFiles; ++i) {
            const bool bThere = i != 7 && i != 40 && i != 41;
            EXPECT_EQ(gets.vecTold[i].bMoved, bThere) << i << " " << gets.vecTold[i].strCause;
            if (bThere) {
                EXPECT_EQ(m_dir.ReadFile("local/" + NumberedName("back-f", i)),
                          m_dir.ReadFile("local/" + NumberedName("f", i)))
                    << i;
            } else {
                EXPECT_FALSE(std::filesystem::exists(Local(NumberedName("back-f", i))));
            }
        }
        // A transfer of stream mode after it finds the connection in step.
        EXPECT_TRUE(client.Put(Local("f3.dat"), "again.dat"));
        EXPECT_EQ(m_dir.ReadFile("server/again.dat"), m_dir.ReadFile("local/f3.dat"));
        EXPECT_FALSE(client.IsInBlockMode());
        client.Quit();
        CFtpSockClient next;
        ASSERT_TRUE(Connect(next, "127.0.0.1"));
        next.Quit();
        const std::string strTrace = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) {
            // What failed was written among the server's lines.
            std::cerr << strTrace;
        }
        // One data connection for both batches, kept between them, and one
        // for the transfer of stream mode.
        size_t nOpened = 0;
        for (size_t nAt = strTrace.find("S: 150 "); nAt != std::string::npos;
             nAt = strTrace.find("S: 150 ", nAt + 1)) {
            ++nOpened;
        }
        EXPECT_EQ(nOpened, 2u) << strTrace.substr(0, 4000);
        EXPECT_EQ(LocalNames().size(), 2 * kFiles - 3);
    }
}

// A stop in the middle of a batch in block mode: every upload whose end went
// out before it is made on the server and told as it went; the one under way
// and those after it leave the server's copies as they were, and only the
// one under way is told (as failed).
TEST_F(EngineTest, AStopInTheMiddleOfABlockModeBatchLosesNothingAndTellsWhatWasMade) {
    constexpr size_t kFiles = 200;
    std::vector<CTransferJob> vecJobs;
    for (size_t i = 0; i < kFiles; ++i) {
        const std::string strName = NumberedName("s", i);
        ASSERT_TRUE(m_dir.WriteFile("server/" + strName, "old"));
        // Some large enough to be under way when the stop comes.
        ASSERT_TRUE(m_dir.WriteFile("local/" + strName, i % 50 == 10 ? RandomBytes(4 << 20)
                                                                     : "new " + strName));
        vecJobs.push_back({false, Local(strName), strName});
    }
    ASSERT_TRUE(m_client.IsInBlockMode());
    class CStopAfterFirst : public CBatchRecord {
    public:
        using CBatchRecord::CBatchRecord;
        CFtpSockClient* pClient = nullptr;
        void OnDone(size_t nJob, bool bMoved) override {
            CBatchRecord::OnDone(nJob, bMoved);
            pClient->Cancel();
        }
    } record(m_client);
    record.pClient = &m_client;
    m_client.TransferBatch(vecJobs, record);
    ASSERT_GE(record.vecTold.size(), 1u);
    for (size_t k = 0; k < record.vecTold.size(); ++k) {
        const CBatchRecord::CTold& told = record.vecTold[k];
        EXPECT_EQ(told.nJob, k);
        const bool bLast = k + 1 == record.vecTold.size();
        EXPECT_TRUE(told.bMoved || bLast) << k;
        if (!told.bMoved) {
            EXPECT_EQ(told.strCause, kCancelledCause);
        }
    }
    // The server has ended the session once a new one is greeted.
    m_client.Quit();
    CFtpSockClient next;
    ASSERT_TRUE(Connect(next, "127.0.0.1"));
    next.Quit();
    for (size_t i = 0; i < kFiles; ++i) {
        const std::string strName = NumberedName("s", i);
        const bool bMoved = i < record.vecTold.size() && record.vecTold[i].bMoved;
        EXPECT_EQ(m_dir.ReadFile("server/" + strName),
                  bMoved ? m_dir.ReadFile("local/" + strName) : std::optional<std::string>("old"))
            << strName;
    }
}
