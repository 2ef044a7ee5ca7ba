// Block mode (MODE B): the framing alone, on bytes cut in every way, and one
// data connection for many transfers, against a real server over loopback.

#include "common/blockmode.h"
#include "common/delta.h"
#include "common/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/ftpserver/ftpserver.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/certs.h"
#include "tests/support/delta_strings.h"
#include "tests/support/fsutil.h"
#include "tests/support/tempdir.h"

namespace {

using EState = CBlockReader::EState;

const std::string kDone = "200 Done";
const std::string kOpening = "150 File status Ok, opening data connection.";
const std::string kAlreadyOpen = "125 Data connection already open; transfer starting.";
const std::string kTransferred = "226 Closing data connection. Requested file action successful.";
const std::string kRefused = "550 Requested action not taken. File or directory unavailable.";
const std::string kActionAborted = "552 Requested file action aborted.";
const std::string kNoData = "425 Cannot open data connection.";
const std::string kAborted = "426 Connection closed; transfer aborted.";
const std::string kBadRestart = "554 Requested action not taken: invalid REST parameter.";
const std::string kClosing = "221 Service closing control connection.";

// A block header written out byte by byte, apart from the code under test.
std::string Header(int nDescriptor, size_t nCount) {
    return {static_cast<char>(nDescriptor), static_cast<char>(nCount >> 8),
            static_cast<char>(nCount & 0xFF)};
}

std::string Block(int nDescriptor, const std::string& strData) {
    return Header(nDescriptor, strData.size()) + strData;
}

const char* StateName(EState eState) {
    switch (eState) {
    case EState::InFile:
        return "InFile";
    case EState::Whole:
        return "Whole";
    case EState::Suspect:
        return "Suspect";
    case EState::Broken:
        return "Broken";
    }
    return "?";
}

// What a reader made of a stream given to it in pieces that end at nCuts.
struct CFed {
    std::string strFile;
    size_t nTaken = 0;
};

CFed FeedInPieces(CBlockReader& reader, const std::string& strStream,
                  const std::vector<size_t>& vecCuts) {
    CFed fed;
    size_t nStart = 0;
    for (size_t nEnd : vecCuts) {
        size_t nOffset = nStart;
        while (nOffset < nEnd) {
            const char* pPiece = nullptr;
            size_t nPiece = 0;
            const size_t nTaken = reader.Take(strStream.data() + nOffset, nEnd - nOffset, pPiece, nPiece);
            if (nTaken == 0) {
                break;
            }
            fed.strFile.append(pPiece, nPiece);
            nOffset += nTaken;
            fed.nTaken += nTaken;
        }
        if (reader.GetState() != EState::InFile) {
            break;
        }
        nStart = nEnd;
    }
    return fed;
}

// Each stream whole, a byte at a time, and cut in two at every place: the
// reader gives the same file and stops at the same byte however its bytes
// arrive, and takes nothing of what follows the file.
TEST(BlockReaderTest, ReadsOneFileWhereverItsBytesAreCut) {
    const std::string strFull = TestBytes(kMaxBlockData);
    const std::string strNext = Block(64, "next");
    struct Case {
        const char* pszName;
        std::string strStream;
        std::string strFile;  // what the reader gives of the file
        EState eState;
        size_t nTaken;  // of the stream
        bool bMidBlock;
    };
    const std::vector<Case> cases = {
        {"one block", Block(64, "hello") + strNext, "hello", EState::Whole, 8, false},
        {"many blocks, end-of-record ignored",
         Block(0, "abc") + Header(0, 0) + Block(128, "de") + Block(64, "f") + strNext, "abcdef",
         EState::Whole, 18, false},
        {"an empty file", Header(64, 0) + strNext, "", EState::Whole, 3, false},
        {"a full block", Block(0, strFull) + Header(64 | 128, 0), strFull, EState::Whole,
         kMaxBlockData + 6, false},
        {"the error bit on the last block", Block(0, "ab") + Header(64 | 32, 0) + strNext, "ab",
         EState::Suspect, 8, false},
        {"the error bit on an earlier block", Block(32, "a") + Block(64, "b") + strNext, "ab",
         EState::Suspect, 8, false},
        {"a restart marker", Block(16, "1234") + Block(64, "x"), "", EState::Broken, 3, true},
        {"a bit that means nothing here", Block(0, "a") + Block(64 | 1, "b"), "a", EState::Broken,
         7, true},
        {"a stream that ends within a block", Block(0, "abc").substr(0, 5), "ab", EState::InFile,
         5, true},
        {"a stream that ends within a header", Block(0, "a") + Header(64, 9).substr(0, 2), "a",
         EState::InFile, 6, true},
        {"a stream that ends between blocks", Block(0, "a"), "a", EState::InFile, 4, false},
    };
    for (const Case& c : cases) {
        const size_t nSize = c.strStream.size();
        std::vector<std::vector<size_t>> vecWays = {{nSize}};
        std::vector<size_t> vecBytes;
        for (size_t i = 1; i <= nSize; ++i) {
            vecBytes.push_back(i);
        }
        vecWays.push_back(vecBytes);
        // Every cut in two, but within a full block only near its ends.
        for (size_t nCut = 1; nCut < nSize; ++nCut) {
            if (nCut < 16 || nSize - nCut < 16) {
                vecWays.push_back({nCut, nSize});
            }
        }
        for (const std::vector<size_t>& vecCuts : vecWays) {
            CBlockReader reader;
            const CFed fed = FeedInPieces(reader, c.strStream, vecCuts);
            const std::string strWay = std::string(c.pszName) + ", pieces ending at " +
                                       std::to_string(vecCuts.front()) + " (" +
                                       std::to_string(vecCuts.size()) + " pieces)";
            EXPECT_TRUE(fed.strFile == c.strFile) << strWay;
            EXPECT_STREQ(StateName(reader.GetState()), StateName(c.eState)) << strWay;
            EXPECT_EQ(fed.nTaken, c.nTaken) << strWay;
            EXPECT_EQ(reader.IsMidBlock(), c.bMidBlock) << strWay;
        }
    }
}

TEST(BlockReaderTest, ResetReadsTheNextFile) {
    const std::string strStream = Block(64 | 32, "x") + Block(0, "ne") + Block(64, "xt");
    CBlockReader reader;
    CFed first = FeedInPieces(reader, strStream, {strStream.size()});
    EXPECT_EQ(reader.GetState(), EState::Suspect);
    reader.Reset();
    CFed second = FeedInPieces(reader, strStream.substr(first.nTaken), {strStream.size() - first.nTaken});
    EXPECT_EQ(second.strFile, "next");
    EXPECT_EQ(reader.GetState(), EState::Whole);
}

TEST(BlockWriterTest, FramesAFileInBlocksOfAtMost65535Bytes) {
    const std::string strFull = TestBytes(kMaxBlockData);
    struct Case {
        const char* pszName;
        std::string strData;
        bool bSuspect;
        std::string strBlocks;
    };
    const std::vector<Case> cases = {
        {"empty", "", false, Header(64, 0)},
        {"small", "hello", false, Block(64, "hello")},
        {"one full block", strFull, false, Block(64, strFull)},
        {"one byte more", strFull + "z", false, Block(0, strFull) + Block(64, "z")},
        {"two full blocks", strFull + strFull, false, Block(0, strFull) + Block(64, strFull)},
        {"incomplete", "ab", true, Block(64 | 32, "ab")},
        {"incomplete and empty", "", true, Header(64 | 32, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(FrameFile(c.strData, c.bSuspect) == c.strBlocks) << c.pszName;
    }
    // The count goes high byte first.
    unsigned char header[kBlockHeaderSize];
    WriteBlockHeader(header, 64 | 32, 0x1234);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), sizeof(header)), Header(96, 0x1234));
}

// The client's end of a data connection in block mode: blocks out, files in.
class CDataPeer {
public:
    bool Connect(int nPort) {
        return nPort != 0 && m_socket.Create() &&
               m_socket.Connect({0x7F000001, static_cast<uint16_t>(nPort)}, 5000) &&
               m_socket.SetTimeouts(5000);
    }
    bool Accept(platform::CSocket& listener) {
        platform::CSocketAddress peer;
        return listener.WaitReadable(5000) == 1 && listener.Accept(m_socket, peer) &&
               m_socket.SetTimeouts(5000);
    }
    // TLS on the connection, in the session of the command connection.
    bool StartTls(platform::CTlsContext& context, const platform::CTlsStream& commandTls) {
        return m_tls.Connect(context, m_socket, "localhost", &commandTls);
    }
    bool Send(const std::string& strBytes) {
        return m_tls.IsOpen() ? m_tls.SendAll(strBytes.data(), strBytes.size())
                              : m_socket.SendAll(strBytes.data(), strBytes.size());
    }
    // One file's blocks; InFile when the connection ended first.
    EState ReceiveFile(std::string& strFile) {
        strFile.clear();
        CBlockReader reader;
        for (;;) {
            while (!m_strPending.empty() && reader.GetState() == EState::InFile) {
                const char* pPiece = nullptr;
                size_t nPiece = 0;
                const size_t nTaken = reader.Take(m_strPending.data(), m_strPending.size(), pPiece, nPiece);
                strFile.append(pPiece, nPiece);
                m_strPending.erase(0, nTaken);
            }
            if (reader.GetState() != EState::InFile) {
                return reader.GetState();
            }
            char buffer[65536];
            const int64_t nRead = Receive(buffer, sizeof(buffer));
            if (nRead <= 0) {
                return EState::InFile;
            }
            m_strPending.append(buffer, static_cast<size_t>(nRead));
        }
    }
    // Whether the server has ended the connection: its end or a reset comes
    // within the time-out, and nothing else.
    bool IsEndedByServer() {
        char c;
        if (!m_strPending.empty()) {
            return false;
        }
        const int64_t nRead = Receive(&c, 1);
        const platform::CError error = m_tls.IsOpen() ? m_tls.GetError() : m_socket.GetError();
        return nRead == 0 || (nRead < 0 && error.GetKind() != platform::EErrorKind::TimedOut);
    }
    void Close() {
        if (m_tls.IsOpen()) {
            m_tls.Close();
        }
        m_socket.Close();
    }

    platform::CSocket m_socket;

private:
    int64_t Receive(void* pBuffer, size_t nCount) {
        return m_tls.IsOpen() ? m_tls.Receive(pBuffer, nCount) : m_socket.Receive(pBuffer, nCount);
    }

    platform::CTlsStream m_tls;
    std::string m_strPending;
};

class BlockModeTest : public ::testing::Test {
protected:
    void SetUp() override { StartServer(); }
    void TearDown() override { m_server.Stop(); }

    void StartServer() {
        m_server.Stop();
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        m_server.SetTimeoutForTesting(5000);
        m_server.SetLogSink([this](const std::string& strLine) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_logLines.push_back(strLine);
        });
        const std::string strWelcome = "Tandrel test";
        ASSERT_TRUE(m_server.Start([] {}, false, &m_users, &strWelcome, m_nPort, m_dir.Path() + "/"));
    }

    // The log's lines so far, their times made "<when>" and "<s>".
    std::vector<std::string> LogLines() {
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::vector<std::string> vecLines;
        for (const std::string& strLine : testsupport::Unstamped(m_logLines)) {
            vecLines.push_back(std::regex_replace(strLine, std::regex(" [0-9]+\\.[0-9]{3} s"), " <s> s"));
        }
        return vecLines;
    }

    // Logged in, in block mode.
    void LogIn(CFtpTestClient& client) {
        ASSERT_TRUE(client.Connect(m_nPort));
        ASSERT_EQ(client.ReadLine(), "220 Tandrel test");
        ASSERT_EQ(client.Command("USER alice"), "331 User name Ok, need password.");
        ASSERT_EQ(client.Command("PASS secret"), "230 Logged in.");
        ASSERT_EQ(client.Command("MODE B"), kDone);
    }

    // The data connection through EPSV, made at once.
    void OpenPassive(CFtpTestClient& client, CDataPeer& data) {
        ASSERT_TRUE(data.Connect(PassivePort(client.Command("EPSV"))));
    }

    // The next nCount reply lines.
    std::vector<std::string> ReadReplies(CFtpTestClient& client, size_t nCount) {
        std::vector<std::string> vecReplies;
        for (size_t i = 0; i < nCount; ++i) {
            vecReplies.push_back(client.ReadLine());
        }
        return vecReplies;
    }

    testsupport::CTempDir m_dir;
    std::vector<CFileSyncServerUser> m_users = {{"alice", "secret"}};
    CFtpServer m_server;
    int m_nPort = 0;
    std::mutex m_logMutex;
    std::vector<std::string> m_logLines;
};

// Several STORs in one write, with their files in one write behind them, on
// one data connection, passive or active: the first opens it, the rest find
// it open.
TEST_F(BlockModeTest, UploadsSentTogetherGoThroughOneConnection) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "hello"}, {"big.bin", TestBytes(3 * kMaxBlockData + 17)}, {"empty.txt", ""},
        {"last.txt", "the end"}};
    for (const std::string strPlace : {"EPSV", "PORT"}) {
        SCOPED_TRACE(strPlace);
        CFtpTestClient client;
        LogIn(client);
        CDataPeer data;
        platform::CSocket listener;
        if (strPlace == "EPSV") {
            OpenPassive(client, data);
        } else {
            ASSERT_EQ(client.Command(LoopbackPortCommand(ListenForData(listener))), kDone);
        }
        std::string strCommands;
        std::string strBlocks;
        for (const auto& [strName, strContent] : files) {
            strCommands += "STOR " + strPlace + strName + "\r\n";
            strBlocks += FrameFile(strContent);
        }
        ASSERT_TRUE(client.SendRaw(strCommands));
        if (strPlace == "PORT") {
            ASSERT_TRUE(data.Accept(listener));
        }
        ASSERT_TRUE(data.Send(strBlocks));
        EXPECT_EQ(ReadReplies(client, 8),
                  (std::vector<std::string>{kOpening, kTransferred, kAlreadyOpen, kTransferred,
                                            kAlreadyOpen, kTransferred, kAlreadyOpen,
                                            kTransferred}));
        for (const auto& [strName, strContent] : files) {
            EXPECT_TRUE(m_dir.ReadFile(strPlace + strName) == strContent) << strName;
            // The server answers for what it wrote without reading it again.
            EXPECT_EQ(client.Command("MD5 " + strPlace + strName),
                      "200 " + CMD5Checksum::GetFileDigest(m_dir.Join(strPlace + strName)));
        }
    }
}

// The client sends a file for every STOR, whatever its reply: the file of a
// refused one is read and thrown away, and the files after it are found and
// stored whole. A refusal that comes first opens the connection itself.
TEST_F(BlockModeTest, TheFileOfARefusedUploadIsReadAndThrownAway) {
    ASSERT_TRUE(m_dir.WriteFile("ro.txt", "read-only"));
    ASSERT_TRUE(testsupport::MakeReadOnly(m_dir.Join("ro.txt")));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join("sub")));
    const std::string kRestarting = "350 Restarting at 100. Send STORE or RETRIEVE to initiate transfer.";
    struct Case {
        const char* pszName;
        std::string strCommands;  // the refused STOR and what goes before it
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases = {
        {"a hidden name", "STOR .hidden\r\n", {kRefused}},
        {"a folder", "STOR sub\r\n", {kRefused}},
        {"a path out of the start folder", "STOR ../out.txt\r\n", {kRefused}},
        {"a read-only file", "STOR ro.txt\r\n", {kRefused}},
        {"a resumed upload with nothing to resume", "REST 100\r\nSTOR new.txt\r\n",
         {kRestarting, kBadRestart}},
    };
    const std::string strRefusedFile = TestBytes(2 * kMaxBlockData + 5);
    int nRun = 0;
    for (const Case& c : cases) {
        for (const bool bRefusedFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.pszName) + (bRefusedFirst ? ", first" : ", between"));
            const std::string strFirst = "first" + std::to_string(nRun) + ".txt";
            const std::string strLast = "last" + std::to_string(nRun++) + ".txt";
            CFtpTestClient client;
            LogIn(client);
            CDataPeer data;
            OpenPassive(client, data);
            std::string strCommands = c.strCommands + "STOR " + strLast + "\r\n";
            std::string strBlocks = FrameFile(strRefusedFile) + FrameFile("last");
            std::vector<std::string> expected = c.replies;
            expected.push_back(kAlreadyOpen);
            expected.push_back(kTransferred);
            if (!bRefusedFirst) {
                strCommands = "STOR " + strFirst + "\r\n" + strCommands;
                strBlocks = FrameFile("first") + strBlocks;
                expected.insert(expected.begin(), {kOpening, kTransferred});
            }
            ASSERT_TRUE(client.SendRaw(strCommands));
            ASSERT_TRUE(data.Send(strBlocks));
            EXPECT_EQ(ReadReplies(client, expected.size()), expected);
            EXPECT_EQ(m_dir.ReadFile(strLast).value_or("<none>"), "last");
            if (!bRefusedFirst) {
                EXPECT_EQ(m_dir.ReadFile(strFirst).value_or("<none>"), "first");
            }
        }
    }
    EXPECT_EQ(m_dir.ReadFile("ro.txt").value_or(""), "read-only");
    EXPECT_FALSE(m_dir.Exists("new.txt"));
    EXPECT_FALSE(m_dir.Exists(".hidden"));
    EXPECT_EQ(m_dir.List("sub"), std::vector<std::string>{});
}

// Only an EOF block without the error bit (and after ALLO the size said)
// makes a file whole; any other end leaves the server's copy as it was, and
// the connection serves the next file.
TEST_F(BlockModeTest, AnUploadReplacesItsTargetOnlyWhenItsEofBlockSaysItIsWhole) {
    const std::string kRestarting = "350 Restarting at 2. Send STORE or RETRIEVE to initiate transfer.";
    struct Case {
        const char* pszName;
        std::string strBefore;  // a command before the STOR
        std::string strBeforeReply;
        std::string strBlocks;
        std::string strStored;  // what t.txt ("old") holds after
    };
    const std::vector<Case> cases = {
        {"whole", "", "", FrameFile("new"), "new"},
        {"whole, in blocks with end-of-record", "", "",
         Block(128, "n") + Header(0, 0) + Block(64 | 128, "ew"), "new"},
        {"marked incomplete", "", "", FrameFile("new", true), "old"},
        {"an earlier block marked", "", "", Block(32, "ne") + Block(64, "w"), "old"},
        {"the size announced", "ALLO 3", kDone, FrameFile("new"), "new"},
        {"another size announced", "ALLO 4", kDone, FrameFile("new"), "old"},
        {"resumed", "REST 2", kRestarting, FrameFile("d!"), "old!"},
        {"resumed, marked incomplete", "REST 2", kRestarting, FrameFile("d!", true), "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(m_dir.WriteFile("t.txt", "old"));
        CFtpTestClient client;
        LogIn(client);
        CDataPeer data;
        OpenPassive(client, data);
        std::vector<std::string> expected;
        std::string strCommands = "STOR t.txt\r\nSTOR after.txt\r\n";
        if (!c.strBefore.empty()) {
            strCommands = c.strBefore + "\r\n" + strCommands;
            expected.push_back(c.strBeforeReply);
        }
        const bool bStored = c.strStored != "old";
        expected.insert(expected.end(), {kOpening, bStored ? kTransferred : kActionAborted,
                                         kAlreadyOpen, kTransferred});
        ASSERT_TRUE(client.SendRaw(strCommands));
        ASSERT_TRUE(data.Send(c.strBlocks + FrameFile("after")));
        EXPECT_EQ(ReadReplies(client, expected.size()), expected);
        EXPECT_EQ(m_dir.ReadFile("t.txt").value_or(""), c.strStored);
        EXPECT_EQ(m_dir.ReadFile("after.txt").value_or(""), "after");
        // No temporary stays behind.
        EXPECT_EQ(m_dir.List(), (std::vector<std::string>{"after.txt", "t.txt"}));
    }
}

// The EOF block, not the end of a connection, says that a file is whole: a
// client that goes right after it has sent a file (its command connection
// ends before the server has read the file) leaves it stored.
TEST_F(BlockModeTest, AFileSentWholeStaysWhenTheClientGoesRightAfterIt) {
    ASSERT_TRUE(m_dir.WriteFile("t.txt", "old"));
    CFtpTestClient client;
    LogIn(client);
    CDataPeer data;
    OpenPassive(client, data);
    ASSERT_TRUE(client.SendRaw("STOR t.txt\r\n"));
    ASSERT_TRUE(data.Send(FrameFile("new")));
    client.m_socket.ShutdownSending();
    data.m_socket.ShutdownSending();
    EXPECT_EQ(ReadReplies(client, 2), (std::vector<std::string>{kOpening, kTransferred}));
    EXPECT_EQ(m_dir.ReadFile("t.txt").value_or(""), "new");
}

// A data connection that ends within a file, or breaks the framing, leaves
// that file's target as it was and is gone: the transfers after it get no
// connection, not even to the client's data port that still listens, until
// the client names a place again.
TEST_F(BlockModeTest, ABrokenConnectionLeavesTheTargetAndWantsANewPlace) {
    struct Case {
        const char* pszName;
        std::string strBytes;
        bool bClientCloses;
    };
    const std::vector<Case> cases = {
        {"ended within a block", Header(0, 10) + "new", true},
        {"ended within a header", Block(0, "new") + Header(64, 0).substr(0, 2), true},
        {"ended between blocks", Block(0, "new"), true},
        {"a restart marker", Block(16, "1234") + FrameFile("new"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(m_dir.WriteFile("t.txt", "old"));
        CFtpTestClient client;
        LogIn(client);
        platform::CSocket listener;
        const std::string strPort = LoopbackPortCommand(ListenForData(listener));
        ASSERT_EQ(client.Command(strPort), kDone);
        ASSERT_TRUE(client.SendRaw("STOR t.txt\r\n"));
        CDataPeer data;
        ASSERT_TRUE(data.Accept(listener));
        EXPECT_EQ(client.ReadLine(), kOpening);
        ASSERT_TRUE(data.Send(c.strBytes));
        if (c.bClientCloses) {
            data.Close();
        } else {
            EXPECT_TRUE(data.IsEndedByServer());
        }
        EXPECT_EQ(client.ReadLine(), kActionAborted);
        EXPECT_EQ(m_dir.ReadFile("t.txt").value_or(""), "old");
        EXPECT_EQ(m_dir.List(), std::vector<std::string>{"t.txt"});
        // The port still listens, but nothing goes there any more.
        EXPECT_EQ(client.Command("STOR t.txt"), kNoData);
        EXPECT_EQ(client.Command("STOR .hidden"), kRefused);
        EXPECT_EQ(client.Command("RETR t.txt"), kOpening);
        EXPECT_EQ(client.ReadLine(), kNoData);
        EXPECT_EQ(listener.WaitReadable(0), 0);
        // A place named again serves the next file.
        ASSERT_EQ(client.Command(strPort), kDone);
        ASSERT_TRUE(client.SendRaw("STOR t.txt\r\n"));
        CDataPeer again;
        ASSERT_TRUE(again.Accept(listener));
        ASSERT_TRUE(again.Send(FrameFile("new")));
        EXPECT_EQ(ReadReplies(client, 2), (std::vector<std::string>{kOpening, kTransferred}));
        EXPECT_EQ(m_dir.ReadFile("t.txt").value_or(""), "new");
    }
}

// RETRs, a refused one among them, and a listing in one write: each file
// comes in its blocks after its preliminary reply, the refused one sends
// nothing, and REST still says where a download starts.
TEST_F(BlockModeTest, DownloadsAskedTogetherComeInTurn) {
    const std::string strBig = TestBytes(2 * kMaxBlockData + 100);
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "hello"));
    ASSERT_TRUE(m_dir.WriteFile("big.bin", strBig));
    ASSERT_TRUE(m_dir.WriteFile("empty.txt", ""));
    struct Transfer {
        std::string strCommand;
        std::vector<std::string> replies;
        std::string strData;  // of a transfer that sends
    };
    const std::vector<Transfer> transfers = {
        {"RETR a.txt", {kOpening, kTransferred}, "hello"},
        {"RETR missing.txt", {kRefused}, ""},
        {"RETR big.bin", {kAlreadyOpen, kTransferred}, strBig},
        {"REST 5", {"350 Restarting at 5. Send STORE or RETRIEVE to initiate transfer."}, ""},
        {"RETR big.bin", {kAlreadyOpen, kTransferred}, strBig.substr(5)},
        {"RETR empty.txt", {kAlreadyOpen, kTransferred}, ""},
        {"NLST big.bin", {kAlreadyOpen, kTransferred}, "big.bin\r\n"},
        {"RETR a.txt", {kAlreadyOpen, kTransferred}, "hello"},
    };
    CFtpTestClient client;
    LogIn(client);
    CDataPeer data;
    OpenPassive(client, data);
    std::string strCommands;
    for (const Transfer& t : transfers) {
        strCommands += t.strCommand + "\r\n";
    }
    ASSERT_TRUE(client.SendRaw(strCommands));
    for (const Transfer& t : transfers) {
        SCOPED_TRACE(t.strCommand);
        EXPECT_EQ(client.ReadLine(), t.replies.front());
        if (t.replies.size() == 2) {
            std::string strFile;
            EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
            EXPECT_TRUE(strFile == t.strData) << strFile.size();
            EXPECT_EQ(client.ReadLine(), t.replies.back());
        }
    }
}

// A file that cannot be read to its end ends in a block with the error
// bit, and the connection goes on.
TEST_F(BlockModeTest, ADownloadThatCannotBeReadWholeEndsWithTheErrorBit) {
#ifdef _WIN32
    GTEST_SKIP() << "a file that is being sent cannot be cut on Windows";
#endif
    // Far more than the connection's buffers hold, so that the server is
    // still sending when the file is cut.
    const std::string strBig = TestBytes(32 * 1024 * 1024);
    ASSERT_TRUE(m_dir.WriteFile("big.bin", strBig));
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "hello"));
    CFtpTestClient client;
    LogIn(client);
    CDataPeer data;
    OpenPassive(client, data);
    ASSERT_TRUE(client.SendRaw("RETR big.bin\r\n"));
    EXPECT_EQ(client.ReadLine(), kOpening);
    ASSERT_EQ(data.m_socket.WaitReadable(5000), 1);
    std::error_code error;
    std::filesystem::resize_file(m_dir.Join("big.bin"), 0, error);
    ASSERT_FALSE(error) << error.message();
    std::string strFile;
    EXPECT_EQ(data.ReceiveFile(strFile), EState::Suspect);
    EXPECT_LT(strFile.size(), strBig.size());
    EXPECT_TRUE(strFile == strBig.substr(0, strFile.size()));
    EXPECT_EQ(client.ReadLine(), kAborted);
    EXPECT_EQ(client.Command("RETR a.txt"), kAlreadyOpen);
    EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
    EXPECT_EQ(strFile, "hello");
    EXPECT_EQ(client.ReadLine(), kTransferred);
}

// The kept connection ends when the client names a new place for the data,
// goes back to stream mode or quits; other commands leave it.
TEST_F(BlockModeTest, TheKeptConnectionEndsWithANewPlaceStreamModeOrTheEnd) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "hello"));
    struct Case {
        const char* pszCommand;
        std::string strReplyStart;
        bool bEnds;
    };
    const std::vector<Case> cases = {
        {"MODE S", kDone, true},
        {"PORT 127,0,0,1,4,1", kDone, true},
        {"EPRT |1|127.0.0.1|1025|", kDone, true},
        {"PASV", "227 ", true},
        {"EPSV", "229 ", true},
        {"QUIT", kClosing, true},
        {"MODE B", kDone, false},
        {"NOOP", kDone, false},
        {"SIZE a.txt", "213 5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszCommand);
        CFtpTestClient client;
        LogIn(client);
        CDataPeer data;
        OpenPassive(client, data);
        EXPECT_EQ(client.Command("RETR a.txt"), kOpening);
        std::string strFile;
        EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
        EXPECT_EQ(client.ReadLine(), kTransferred);
        EXPECT_EQ(client.Command(c.pszCommand).substr(0, c.strReplyStart.size()), c.strReplyStart);
        if (c.bEnds) {
            EXPECT_TRUE(data.IsEndedByServer());
        } else {
            EXPECT_EQ(client.Command("RETR a.txt"), kAlreadyOpen);
            EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
            EXPECT_EQ(strFile, "hello");
            EXPECT_EQ(client.ReadLine(), kTransferred);
        }
    }
    // Back in stream mode, a transfer is what it always was: the bare bytes,
    // on a connection of its own.
    CFtpTestClient client;
    LogIn(client);
    ASSERT_EQ(client.Command("MODE S"), kDone);
    const CTransferResult got = PassiveTransfer(client, "EPSV", "RETR a.txt");
    EXPECT_EQ(got.strFirstReply, kOpening);
    EXPECT_EQ(got.strData, "hello");
    EXPECT_EQ(got.strFinalReply, kTransferred);
}

// Block mode opens the connection as soon as it knows the place, while the
// session goes on: a place the client never uses, or gives up for another,
// holds neither the session's answers nor its end.
TEST_F(BlockModeTest, AConnectionOpenedAheadAndNeverUsedHoldsNothingUp) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "hello"));
    {
        SCOPED_TRACE("EPSV, never connected, then QUIT");
        CFtpTestClient client;
        LogIn(client);
        ASSERT_EQ(client.Command("EPSV").substr(0, 4), "229 ");
        EXPECT_EQ(client.Command("NOOP"), kDone);
        EXPECT_EQ(client.Command("QUIT"), kClosing);
        EXPECT_TRUE(client.IsClosedByServer(2000));
    }
    {
        SCOPED_TRACE("EPSV given up for another EPSV");
        CFtpTestClient client;
        LogIn(client);
        ASSERT_EQ(client.Command("EPSV").substr(0, 4), "229 ");
        CDataPeer data;
        OpenPassive(client, data);
        EXPECT_EQ(client.Command("RETR a.txt"), kOpening);
        std::string strFile;
        EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
        EXPECT_EQ(strFile, "hello");
        EXPECT_EQ(client.ReadLine(), kTransferred);
    }
    {
        SCOPED_TRACE("PORT connected to, never taken, then MODE S");
        CFtpTestClient client;
        LogIn(client);
        platform::CSocket listener;
        ASSERT_EQ(client.Command(LoopbackPortCommand(ListenForData(listener))), kDone);
        // The server's connection comes with no transfer asked for.
        CDataPeer data;
        ASSERT_TRUE(data.Accept(listener));
        EXPECT_EQ(client.Command("MODE S"), kDone);
        EXPECT_TRUE(data.IsEndedByServer());
        const CTransferResult got = PassiveTransfer(client, "EPSV", "RETR a.txt");
        EXPECT_EQ(got.strFirstReply, kOpening);
        EXPECT_EQ(got.strData, "hello");
        EXPECT_EQ(got.strFinalReply, kTransferred);
    }
}

// A server with TLS (required or not) and a client's context for it; null
// contexts where this build has none.
struct CTlsPair {
    testsupport::CTempDir certDir;
    std::shared_ptr<platform::CTlsContext> pServer;
    std::unique_ptr<platform::CTlsContext> pClient;
    std::string strError;

    CTlsPair() {
        const CTestCertificates certs = MakeTestCertificates(certDir.Path());
        strError = certs.strError;
        if (strError.empty()) {
            pServer = platform::CTlsContext::ForServer(certs.strServerCert, certs.strServerKey, strError);
        }
        if (pServer) {
            pClient = platform::CTlsContext::ForClient(certs.strCa, strError);
        }
    }
};

class BlockModeTlsTest : public BlockModeTest {
protected:
    void SetUp() override {
        if (!platform::IsTlsAvailable()) {
            GTEST_SKIP() << "this build has no TLS";
        }
        ASSERT_TRUE(m_tls.pServer && m_tls.pClient) << m_tls.strError;
    }

    // Logged in under TLS, PBSZ agreed.
    void LogInUnderTls(CFtpTestClient& client, bool bRequired) {
        m_server.Stop();
        m_server.SetTls(m_tls.pServer, bRequired);
        StartServer();
        ASSERT_TRUE(client.Connect(m_nPort));
        ASSERT_EQ(client.ReadLine(), "220 Tandrel test");
        ASSERT_EQ(client.StartTls(*m_tls.pClient, "localhost"), "");
        ASSERT_EQ(client.Command("USER alice"), "331 User name Ok, need password.");
        ASSERT_EQ(client.Command("PASS secret"), "230 Logged in.");
        ASSERT_EQ(client.Command("PBSZ 0"), "200 PBSZ=0");
    }

    CTlsPair m_tls;
};

// Under PROT P the kept connection turns to TLS once, when it is opened, and
// carries uploads and downloads in both directions after that.
TEST_F(BlockModeTlsTest, AProtectedConnectionIsProtectedOnceForEveryTransfer) {
    CFtpTestClient client;
    LogInUnderTls(client, true);
    ASSERT_EQ(client.Command("PROT P"), "200 Protection level set to Private.");
    ASSERT_EQ(client.Command("MODE B"), kDone);
    CDataPeer data;
    OpenPassive(client, data);
    const std::string strBig = TestBytes(kMaxBlockData + 1000);
    ASSERT_TRUE(client.SendRaw("STOR a.txt\r\nSTOR big.bin\r\n"));
    ASSERT_TRUE(data.StartTls(*m_tls.pClient, client.m_tls));
    ASSERT_TRUE(data.Send(FrameFile("hello") + FrameFile(strBig)));
    EXPECT_EQ(ReadReplies(client, 4),
              (std::vector<std::string>{kOpening, kTransferred, kAlreadyOpen, kTransferred}));
    EXPECT_EQ(m_dir.ReadFile("a.txt").value_or(""), "hello");
    EXPECT_TRUE(m_dir.ReadFile("big.bin").value_or("") == strBig);
    ASSERT_TRUE(client.SendRaw("RETR big.bin\r\nRETR a.txt\r\n"));
    for (const std::string* pExpected : {&strBig, static_cast<const std::string*>(nullptr)}) {
        EXPECT_EQ(client.ReadLine(), kAlreadyOpen);
        std::string strFile;
        EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
        EXPECT_TRUE(strFile == (pExpected != nullptr ? *pExpected : std::string("hello")));
        EXPECT_EQ(client.ReadLine(), kTransferred);
    }
    EXPECT_EQ(client.Command("MODE S"), kDone);
    EXPECT_TRUE(data.IsEndedByServer());
}

// A connection kept in the clear carries nothing the client has since asked
// to be protected, nor a protected one what it asks to have in the clear.
TEST_F(BlockModeTlsTest, AChangeOfProtectionEndsTheKeptConnection) {
    ASSERT_TRUE(m_dir.WriteFile("a.txt", "hello"));
    for (const bool bFirstProtected : {false, true}) {
        SCOPED_TRACE(bFirstProtected ? "protected, then in the clear" : "in the clear, then protected");
        CFtpTestClient client;
        LogInUnderTls(client, false);
        const std::string strFirst = bFirstProtected ? "PROT P" : "PROT C";
        const std::string strThen = bFirstProtected ? "PROT C" : "PROT P";
        ASSERT_EQ(client.Command(strFirst).substr(0, 4), "200 ");
        ASSERT_EQ(client.Command("MODE B"), kDone);
        CDataPeer data;
        OpenPassive(client, data);
        ASSERT_TRUE(client.SendRaw("RETR a.txt\r\n"));
        EXPECT_EQ(client.ReadLine(), kOpening);
        if (bFirstProtected) {
            ASSERT_TRUE(data.StartTls(*m_tls.pClient, client.m_tls));
        }
        std::string strFile;
        EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
        EXPECT_EQ(client.ReadLine(), kTransferred);
        // The same level again changes nothing.
        EXPECT_EQ(client.Command(strFirst).substr(0, 4), "200 ");
        EXPECT_EQ(client.Command("RETR a.txt"), kAlreadyOpen);
        EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
        EXPECT_EQ(client.ReadLine(), kTransferred);
        EXPECT_EQ(client.Command(strThen).substr(0, 4), "200 ");
        EXPECT_TRUE(data.IsEndedByServer());
        EXPECT_EQ(client.Command("RETR a.txt"), kOpening);
        EXPECT_EQ(client.ReadLine(), kNoData);
    }
}

// Under PROT P the server does its half of the data connection's TLS
// handshake as soon as the connection is there, so that a client can do
// its half while it waits for other replies; a client that holds its half
// back until the transfer's preliminary reply is served as well.
TEST_F(BlockModeTlsTest, TheProtectedConnectionIsReadyBeforeTheFirstTransfer) {
    struct Case {
        const char* pszPlace;
        bool bHandshakeFirst;
    };
    for (const Case& c : {Case{"EPSV", true}, Case{"PORT", true}, Case{"EPSV", false},
                          Case{"PORT", false}}) {
        SCOPED_TRACE(std::string(c.pszPlace) +
                     (c.bHandshakeFirst ? ", handshake at once" : ", handshake after 150"));
        CFtpTestClient client;
        LogInUnderTls(client, true);
        ASSERT_EQ(client.Command("PROT P"), "200 Protection level set to Private.");
        ASSERT_EQ(client.Command("MODE B"), kDone);
        CDataPeer data;
        platform::CSocket listener;
        if (std::string(c.pszPlace) == "EPSV") {
            OpenPassive(client, data);
        } else {
            ASSERT_EQ(client.Command(LoopbackPortCommand(ListenForData(listener))), kDone);
            ASSERT_TRUE(data.Accept(listener));
        }
        if (c.bHandshakeFirst) {
            ASSERT_TRUE(data.StartTls(*m_tls.pClient, client.m_tls));
        }
        ASSERT_TRUE(client.SendRaw("STOR a.txt\r\n"));
        EXPECT_EQ(client.ReadLine(), kOpening);
        if (!c.bHandshakeFirst) {
            ASSERT_TRUE(data.StartTls(*m_tls.pClient, client.m_tls));
        }
        ASSERT_TRUE(data.Send(FrameFile("hello")));
        EXPECT_EQ(client.ReadLine(), kTransferred);
        EXPECT_EQ(m_dir.ReadFile("a.txt").value_or(""), "hello");
        EXPECT_EQ(client.Command("RETR a.txt"), kAlreadyOpen);
        std::string strFile;
        EXPECT_EQ(data.ReceiveFile(strFile), EState::Whole);
        EXPECT_EQ(strFile, "hello");
        EXPECT_EQ(client.ReadLine(), kTransferred);
    }
}

// A session whose client connected but never did its half of the handshake,
// or never connected, ends at once on QUIT: the half under way is broken off.
TEST_F(BlockModeTlsTest, AHandshakeNeverDoneDoesNotHoldTheEnd) {
    for (const bool bConnect : {true, false}) {
        SCOPED_TRACE(bConnect ? "connected" : "never connected");
        CFtpTestClient client;
        LogInUnderTls(client, true);
        ASSERT_EQ(client.Command("PROT P"), "200 Protection level set to Private.");
        ASSERT_EQ(client.Command("MODE B"), kDone);
        const int nPort = PassivePort(client.Command("EPSV"));
        CDataPeer data;
        if (bConnect) {
            // The first byte of a handshake record, and time for the
            // server to take the connection and wait for the rest.
            ASSERT_TRUE(data.Connect(nPort));
            ASSERT_TRUE(data.Send("\x16"));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_EQ(client.Command("QUIT"), kClosing);
        EXPECT_TRUE(client.IsClosedByServer(2000));
    }
}

}  // namespace

namespace {

// The delta work of a client, done with the library apart from the server.
std::string SignatureOf(const std::string& strBytes) {
    std::string strSignature;
    std::string strError;
    EXPECT_TRUE(delta::MakeSignature(static_cast<int64_t>(strBytes.size()),
                                     testsupport::ReaderOf(strBytes),
                                     testsupport::WriterTo(strSignature), strError))
        << strError;
    return strSignature;
}

std::string DeltaOf(const std::string& strSignature, const std::string& strBytes) {
    delta::CSignature signature;
    std::string strError;
    EXPECT_TRUE(signature.Take(strSignature.data(), strSignature.size(), strError) &&
                signature.Finish(strError))
        << strError;
    std::string strDelta;
    EXPECT_TRUE(delta::MakeDelta(signature, testsupport::ReaderOf(strBytes),
                                 testsupport::WriterTo(strDelta), strError))
        << strError;
    return strDelta;
}

std::string Patched(const std::string& strBasis, const std::string& strDelta) {
    std::string strNew;
    std::string strError;
    delta::CPatcher patcher(testsupport::BasisOf(strBasis), testsupport::WriterTo(strNew));
    EXPECT_TRUE(patcher.Take(strDelta.data(), strDelta.size(), strError) && patcher.Finish(strError))
        << strError;
    return strNew;
}

std::string Md5Of(const std::string& strBytes) {
    CMD5Checksum md5;
    md5.Update(strBytes.data(), strBytes.size());
    return md5.Final();
}

}  // namespace

// Both ways, many files at once: the client asks the signatures of the
// server's copies together and sends their deltas together (SIGN, PTCH);
// it gives the signatures of its own copies together and asks the deltas
// of the server's files together (BASE, DLTA). Every change of a file
// comes through whole, and only a little more than the change travels.
TEST_F(BlockModeTest, ChangedFilesGoBothWaysAsDeltas) {
    const std::string strOld = TestBytes(300000);
    std::string strMiddle = strOld;
    strMiddle.replace(150000, 5, "HELLO");
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"start", testsupport::WithBytesAt(strOld, 0, "X")},
        {"middle", strMiddle},
        {"end", testsupport::WithBytesAt(strOld, strOld.size() - 1, "Y")},
        {"grown", strOld + "more at the end"},
        {"shrunk", strOld.substr(0, 100000)},
        {"emptied", ""},
    };
    CFtpTestClient client;
    LogIn(client);
    CDataPeer data;
    OpenPassive(client, data);

    // Up: the server has the old copies.
    std::string strCommands;
    for (const auto& [strName, strNew] : changes) {
        ASSERT_TRUE(m_dir.WriteFile("up-" + strName, strOld));
        strCommands += "SIGN up-" + strName + "\r\n";
    }
    ASSERT_TRUE(client.SendRaw(strCommands));
    std::vector<std::string> vecSignatures;
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(client.ReadLine(), i == 0 ? kOpening : kAlreadyOpen);
        std::string strSignature;
        EXPECT_EQ(data.ReceiveFile(strSignature), EState::Whole);
        EXPECT_EQ(client.ReadLine(), kTransferred);
        EXPECT_LT(strSignature.size(), strOld.size() / 40);
        // The same copy gives the same signature, whether it was made
        // while its line was answered or ahead of it.
        EXPECT_TRUE(vecSignatures.empty() || strSignature == vecSignatures.front()) << i;
        vecSignatures.push_back(strSignature);
    }
    strCommands.clear();
    std::string strBlocks;
    for (size_t i = 0; i < changes.size(); ++i) {
        const auto& [strName, strNew] = changes[i];
        const std::string strDelta = DeltaOf(vecSignatures[i], strNew);
        EXPECT_LT(strDelta.size(), strOld.size() / 50) << strName;
        strCommands += "PTCH " + Md5Of(strNew) + " up-" + strName + "\r\n";
        strBlocks += FrameFile(strDelta);
    }
    ASSERT_TRUE(client.SendRaw(strCommands));
    ASSERT_TRUE(data.Send(strBlocks));
    const std::string strWho = "user 'alice' from 127.0.0.1: ";
    std::vector<std::string> vecAudit = {"<when> Login: " + strWho + "no TLS"};
    for (size_t i = 0; i < changes.size(); ++i) {
        vecAudit.push_back("<when> Upload (delta): " + strWho + "/up-" + changes[i].first + ", " +
                           std::to_string(DeltaOf(vecSignatures[i], changes[i].second).size()) +
                           " bytes in <s> s, OK");
    }
    for (const auto& [strName, strNew] : changes) {
        SCOPED_TRACE("up " + strName);
        EXPECT_EQ(ReadReplies(client, 2), (std::vector<std::string>{kAlreadyOpen, kTransferred}));
        EXPECT_TRUE(m_dir.ReadFile("up-" + strName) == strNew);
    }

    // Down: the client has the old copies.
    strCommands.clear();
    strBlocks.clear();
    for (const auto& [strName, strNew] : changes) {
        ASSERT_TRUE(m_dir.WriteFile("down-" + strName, strNew));
        strCommands += "BASE down-" + strName + "\r\n";
        strBlocks += FrameFile(SignatureOf(strOld));
    }
    for (const auto& [strName, strNew] : changes) {
        strCommands += "DLTA down-" + strName + "\r\n";
    }
    ASSERT_TRUE(client.SendRaw(strCommands));
    ASSERT_TRUE(data.Send(strBlocks));
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(ReadReplies(client, 2), (std::vector<std::string>{kAlreadyOpen, kTransferred}));
    }
    for (const auto& [strName, strNew] : changes) {
        SCOPED_TRACE("down " + strName);
        EXPECT_EQ(client.ReadLine(), kAlreadyOpen);
        std::string strDelta;
        EXPECT_EQ(data.ReceiveFile(strDelta), EState::Whole);
        EXPECT_EQ(client.ReadLine(), kTransferred);
        EXPECT_LT(strDelta.size(), strOld.size() / 50);
        EXPECT_TRUE(Patched(strOld, strDelta) == strNew);
        vecAudit.push_back("<when> Download (delta): " + strWho + "/down-" + strName + ", " +
                           std::to_string(strDelta.size()) + " bytes in <s> s, OK");
    }
    // Each delta's line tells the bytes of the delta, not of the file.
    EXPECT_EQ(LogLines(), vecAudit);
}

// A delta that does not build the client's file leaves the server's copy as
// it was: a copy that changed after its signature went out, a digest that
// is not the file's, bytes that are no delta. Refused commands still read
// what the client sent for them, so that the next one is served.
TEST_F(BlockModeTest, ADeltaThatDoesNotBuildTheClientsFileLeavesTheCopy) {
    const std::string strOld = TestBytes(200000);
    std::string strNew = strOld;
    strNew[1000] ^= 1;
    ASSERT_TRUE(m_dir.WriteFile("f.bin", strOld));
    CFtpTestClient client;
    LogIn(client);
    CDataPeer data;
    OpenPassive(client, data);
    ASSERT_EQ(client.Command("SIGN f.bin"), kOpening);
    std::string strSignature;
    ASSERT_EQ(data.ReceiveFile(strSignature), EState::Whole);
    ASSERT_EQ(client.ReadLine(), kTransferred);
    const std::string strDelta = DeltaOf(strSignature, strNew);

    // The server's copy changes while the client makes its delta.
    std::string strChanged = strOld;
    strChanged[150000] ^= 1;  // where the delta copies from
    ASSERT_TRUE(m_dir.WriteFile("f.bin", strChanged));
    const struct {
        std::string strCommand;
        std::string strData;
        std::vector<std::string> replies;
        std::string strAfter;
    } cases[] = {
        {"PTCH " + Md5Of(strNew) + " f.bin", strDelta, {kAlreadyOpen, kActionAborted}, strChanged},
        {"PTCH " + Md5Of(strOld) + " f.bin", DeltaOf(SignatureOf(strChanged), strNew),
         {kAlreadyOpen, kActionAborted}, strChanged},
        {"PTCH " + Md5Of(strNew) + " f.bin", "no delta", {kAlreadyOpen, kActionAborted}, strChanged},
        {"PTCH " + Md5Of(strNew) + " missing.bin", strDelta, {kRefused}, strChanged},
        {"PTCH nodigest f.bin", strDelta, {"501 Syntax error in parameters or arguments."}, strChanged},
        {"DLTA f.bin", "", {"503 Bad sequence of commands."}, strChanged},
        // The right delta still goes through after all of them.
        {"PTCH " + Md5Of(strNew) + " f.bin", DeltaOf(SignatureOf(strChanged), strNew),
         {kAlreadyOpen, kTransferred}, strNew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strCommand);
        ASSERT_TRUE(client.SendRaw(c.strCommand + "\r\n"));
        if (c.strCommand.rfind("PTCH", 0) == 0) {
            ASSERT_TRUE(data.Send(FrameFile(c.strData)));
        }
        EXPECT_EQ(ReadReplies(client, c.replies.size()), c.replies);
        EXPECT_TRUE(m_dir.ReadFile("f.bin") == c.strAfter);
    }
    // A signature that is none gives no delta.
    ASSERT_TRUE(client.SendRaw("BASE f.bin\r\nDLTA f.bin\r\n"));
    ASSERT_TRUE(data.Send(FrameFile("no signature")));
    EXPECT_EQ(ReadReplies(client, 3),
              (std::vector<std::string>{kAlreadyOpen, kTransferred, kActionAborted}));
    EXPECT_EQ(client.Command("NOOP"), kDone);
}

// PTCHes sent together are patched side by side while the next delta is
// read, yet every reply comes in the order of the commands, a refusal's
// too, and a command after them sees the files they made.
TEST_F(BlockModeTest, PatchesSentTogetherAnswerInTheirOrder) {
    const std::string strOld = TestBytes(400000);
    CFtpTestClient client;
    LogIn(client);
    CDataPeer data;
    OpenPassive(client, data);
    const std::string strSignature = SignatureOf(strOld);
    const std::string strA = testsupport::WithBytesAt(strOld, 10, "a");
    const std::string strB = testsupport::WithBytesAt(strOld, 20, "b");
    const struct {
        std::string strName;
        std::string strDigest;  // what the PTCH line claims
        std::string strData;    // the delta sent for it
        std::vector<std::string> replies;
        std::string strAfter;   // the server's file after all of them
    } cases[] = {
        {"a.bin", Md5Of(strA), DeltaOf(strSignature, strA), {kAlreadyOpen, kTransferred}, strA},
        {"b.bin", Md5Of("not b"), DeltaOf(strSignature, strB), {kAlreadyOpen, kActionAborted}, strOld},
        {"c.bin", Md5Of(strA), "no delta", {kAlreadyOpen, kActionAborted}, strOld},
        {"missing.bin", Md5Of(strA), DeltaOf(strSignature, strA), {kRefused}, ""},
        {"e.bin", Md5Of(strOld + "grown"), DeltaOf(strSignature, strOld + "grown"),
         {kAlreadyOpen, kTransferred}, strOld + "grown"},
        {"f.bin", Md5Of(strOld.substr(5000)), DeltaOf(strSignature, strOld.substr(5000)),
         {kAlreadyOpen, kTransferred}, strOld.substr(5000)},
    };
    std::string strCommands;
    std::string strBlocks;
    std::vector<std::string> vecExpected;
    for (const auto& c : cases) {
        if (c.strName != "missing.bin") {
            ASSERT_TRUE(m_dir.WriteFile(c.strName, strOld));
        }
        strCommands += "PTCH " + c.strDigest + " " + c.strName + "\r\n";
        strBlocks += FrameFile(c.strData);
        vecExpected.insert(vecExpected.end(), c.replies.begin(), c.replies.end());
    }
    vecExpected.front() = kOpening;  // the first takes the connection
    strCommands += "MD5 f.bin\r\n";
    vecExpected.push_back("200 " + Md5Of(strOld.substr(5000)));
    ASSERT_TRUE(client.SendRaw(strCommands));
    ASSERT_TRUE(data.Send(strBlocks));
    EXPECT_EQ(ReadReplies(client, vecExpected.size()), vecExpected);
    for (const auto& c : cases) {
        if (c.strName != "missing.bin") {
            EXPECT_TRUE(m_dir.ReadFile(c.strName) == c.strAfter) << c.strName;
        }
    }
    EXPECT_FALSE(m_dir.Exists("missing.bin"));
    // No temporary file is left beside them.
    EXPECT_EQ(m_dir.List().size(), 5u);
}

// A client may send its PTCH lines together yet hold each delta back until
// it has the replies to the one before: the server tells each patch as it
// ends instead of waiting for the next delta, whether the next PTCH is
// taken or refused.
TEST_F(BlockModeTest, APatchIsToldWhileTheNextDeltaIsHeldBack) {
    const std::string strOld = TestBytes(400000);
    const std::string strSignature = SignatureOf(strOld);
    const std::string strNewA = testsupport::WithBytesAt(strOld, 100, "A");
    const std::string strNewB = testsupport::WithBytesAt(strOld, 200, "B");
    const struct {
        std::string strNext;
        std::vector<std::string> replies;
        std::string strB;  // b.bin after it
    } cases[] = {
        {"PTCH " + Md5Of(strNewB) + " b.bin", {kAlreadyOpen, kTransferred}, strNewB},
        {"PTCH nodigest b.bin", {"501 Syntax error in parameters or arguments."}, strOld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strNext);
        ASSERT_TRUE(m_dir.WriteFile("a.bin", strOld));
        ASSERT_TRUE(m_dir.WriteFile("b.bin", strOld));
        CFtpTestClient client;
        LogIn(client);
        CDataPeer data;
        OpenPassive(client, data);
        ASSERT_TRUE(client.SendRaw("PTCH " + Md5Of(strNewA) + " a.bin\r\n" + c.strNext + "\r\n"));
        ASSERT_TRUE(data.Send(FrameFile(DeltaOf(strSignature, strNewA))));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadReplies(client, 2), (std::vector<std::string>{kOpening, kTransferred}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_TRUE(m_dir.ReadFile("a.bin") == strNewA);
        ASSERT_TRUE(data.Send(FrameFile(DeltaOf(strSignature, strNewB))));
        EXPECT_EQ(ReadReplies(client, c.replies.size()), c.replies);
        EXPECT_TRUE(m_dir.ReadFile("b.bin") == c.strB);
        EXPECT_EQ(client.Command("NOOP"), kDone);
    }
}
