#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "tests/faults/control_relay.h"
#include "tests/faults/fault_fixture.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/fsutil.h"
#include "tests/support/process.h"
#include "tests/support/syscodes.h"
#include "tests/support/tempdir.h"

// Faults that operators meet while TandrelClient and TandrelServer work: one
// of them killed in the middle of a transfer, a disk that fills up, a file
// that vanishes between its digest and its transfer, a server that falls
// silent. Each time both previous copies must stay whole, nothing may be
// left that a later run takes for data, the next run must put things right,
// the logs must say what happened, and nothing may wait beyond its limit.

namespace {

using namespace faulttest;

const std::string kUnavailable = "550 Requested action not taken. File or directory unavailable.";

// The whole trace line of the engine for a message, the source file that
// writes it and an error code; its source line number is the engine's own
// business. strCausePattern: what follows the message where a failure says
// its cause (a pattern).
std::regex TraceLine(const std::string& strMessage, const std::string& strFile,
                     const std::string& strErrorPattern, const std::string& strCausePattern) {
    auto escaped = [](const std::string& strText) {
        return std::regex_replace(strText, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    return std::regex("(^|\n)" + escaped(strMessage) + strCausePattern + " \\([0-9]+, " +
                      escaped(strFile) + ", " + strErrorPattern + R"(\)\n)");
}

bool HasTraceLine(const std::string& strOutput, const std::string& strMessage,
                  const std::string& strFile, const std::string& strErrorPattern = "00000000",
                  const std::string& strCausePattern = "") {
    return std::regex_search(strOutput,
                             TraceLine(strMessage, strFile, strErrorPattern, strCausePattern));
}

// An error code as the trace writes it.
std::string Code(int nError) {
    char szCode[16];
    std::snprintf(szCode, sizeof(szCode), "%08d", nError);
    return szCode;
}

// ---------------------------------------------------------------------------
// A program killed (SIGKILL) in the middle of a transfer: by an operator, the
// out-of-memory killer, a service manager that lost patience, a power cut.

struct CKillCase {
    const char* pszName;
    bool bGet;         // the file moves from the server (RETR) or to it (STOR)
    bool bKillClient;  // which side dies
};

void PrintTo(const CKillCase& c, std::ostream* pStream) { *pStream << c.pszName; }

class KillTest : public FaultTest, public ::testing::WithParamInterface<CKillCase> {};

TEST_P(KillTest, BothCopiesStayWholeAndTheNextRunRepairs) {
    const CKillCase& c = GetParam();
    StartServer();
    const CBigFile big = MakeBigFile(c.bGet);
    const std::string& strSender = big.strSender;
    const std::string& strReceiver = big.strReceiver;
    const std::string& strFiles = big.strFiles;
    const std::string& strSmall = big.strSmall;
    // A later run's wildcard upload from the download folder must never
    // take a leftover download for a file of its own.
    WriteScript(Server(0, kNoTimeoutSeconds) +
                (c.bGet ? GetSection("big.bin;small.txt") + PutSection("*.part", InPath())
                        : PutSection("big.bin;small.txt", m_local.Path())));

    testsupport::CBackgroundProcess client;
    StartBigTransfer(client, c.bGet);
    (c.bKillClient ? client : *m_pServer).Kill(SIGKILL);

    testsupport::CProcessResult clientResult = WaitForEnd(client);
    if (c.bKillClient) {
        EXPECT_TRUE(clientResult.m_bSignaled);
        // Every line shown before the kill is in the log file, whole.
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Head())));
        // The server notices the end of its client and goes on serving.
        ASSERT_TRUE(m_pServer->WaitForStdout("Disconnected from 127.0.0.1", kEndLimit))
            << ServerOutput();
        const std::string strTrace = ServerOutput();
        if (c.bGet) {
            // The file goes by the system's file transmission in stream
            // mode, in blocks of ours in block mode.
            bool bTraced = false;
            for (const char* pszSend : {": send file on data connection: ", ": send on data connection: "}) {
                for (const int nError : {ECONNRESET, EPIPE}) {
                    bTraced = bTraced || HasTraceLine(strTrace, "TransmitFile(...) failed",
                                                      "commands.cpp", Code(nError),
                                                      pszSend + testsupport::ErrorText(nError));
                }
            }
            EXPECT_TRUE(bTraced) << strTrace;
        } else {
            // In block mode the end of the connection inside a file is
            // what tells.
            EXPECT_TRUE(HasTraceLine(strTrace, "Connection closed", "commands.cpp") ||
                        HasTraceLine(strTrace, "recv(...) failed", "commands.cpp",
                                     Code(ECONNRESET),
                                     ": receive on data connection: " +
                                         testsupport::ErrorText(ECONNRESET)) ||
                        HasTraceLine(strTrace, "recv(...) failed", "commands.cpp", "00000000",
                                     ": data connection ended within a file") ||
                        HasTraceLine(strTrace, "Upload of /big.bin ended after", "commands.cpp",
                                     "00000000", " [0-9]+ of [0-9]+ bytes"))
                << strTrace;
            EXPECT_TRUE(HasTraceLine(strTrace, "S: 552 Requested file action aborted.",
                                     "controlchannel.cpp"))
                << strTrace;
        }
    } else {
        // The client sees its server gone, says so for each file left, and
        // ends by itself.
        EXPECT_FALSE(clientResult.m_bSignaled);
        EXPECT_EQ(clientResult.m_nExitStatus, kExitFilesFailed);
        std::vector<std::string> body = {"FAILED!!: " + strFiles, "FAILED!!: " + strSmall};
        if (c.bGet) {
            body.insert(body.end(), {"PUT no files found (" + m_local.Join("In/*.part") + " --> )",
                                     "GET Files: 0 OK, 2 FAILED!!", "PUT Files: 0 OK"});
            EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run(body))));
        } else {
            EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(false, body, 0, 2))));
        }
        EXPECT_EQ(clientResult.m_strStderr,
                  testsupport::AsText(strFiles + ": connection closed by the server\n" + strSmall +
                                      ": connection closed by the server\n"));
    }

    // Both previous copies are as they were.
    EXPECT_EQ(ReadWhole(strReceiver), big.strOld);
    EXPECT_EQ(std::filesystem::file_size(strSender), static_cast<uintmax_t>(kBigFileBytes));

    // What a killed process leaves behind is its own temporary, hidden, and
    // nothing else.
    const bool bClientLeftover = c.bGet && c.bKillClient;
    const bool bServerLeftover = !c.bGet && !c.bKillClient;
    EXPECT_EQ(Temporaries(m_local, "In").size(), bClientLeftover ? 1u : 0u);
    const std::vector<std::string> serverLeftovers = Temporaries(m_served, "");
    EXPECT_EQ(serverLeftovers.size(), bServerLeftover ? 1u : 0u);
    if (!c.bKillClient) {
        StartServer();
    }
    if (bServerLeftover) {
        // No later session lists, sizes or fetches it.
        CFtpTestClient peer;
        ASSERT_TRUE(peer.Connect(m_nPort));
        EXPECT_EQ(peer.ReadLine(), "220 Fault server");
        EXPECT_EQ(peer.Command("USER op"), "331 User name Ok, need password.");
        EXPECT_EQ(peer.Command("PASS pw"), "230 Logged in.");
        const CTransferResult listing = Transfer(peer, "LIST");
        EXPECT_EQ(listing.strFinalReply, "250 Requested file action completed.");
        EXPECT_EQ(listing.strData.find(".tandrel-"), std::string::npos) << listing.strData;
        EXPECT_NE(listing.strData.find(" big.bin\r\n"), std::string::npos) << listing.strData;
        EXPECT_EQ(Transfer(peer, "RETR " + serverLeftovers[0]).strFirstReply, kUnavailable);
        EXPECT_EQ(peer.Command("SIZE " + serverLeftovers[0]), kUnavailable);
        EXPECT_EQ(peer.Command("QUIT"), "221 Service closing control connection.");
        // Left long ago, it is removed by the next upload into its folder.
        ASSERT_TRUE(testsupport::SetModifiedTime(m_served.Join(serverLeftovers[0]),
                                                 static_cast<long long>(std::time(nullptr)) - 7200));
    }

    // An undisturbed run moves the file again, and the next finds it equal.
    for (const char* pszOutcome : {"OK TRANSM", "OK EQUAL"}) {
        SCOPED_TRACE(pszOutcome);
        testsupport::CProcessResult result = RunClient();
        const std::string strOutcome = pszOutcome;
        // The small file of a run killed with its client never moved.
        const std::string strSmallOutcome =
            c.bKillClient && strOutcome == "OK EQUAL" ? "OK EQUAL" : strOutcome;
        std::vector<std::string> body = {strOutcome + ": " + strFiles,
                                         strSmallOutcome + ": " + strSmall};
        if (c.bGet) {
            body.insert(body.end(), {"PUT no files found (" + m_local.Join("In/*.part") + " --> )",
                                     "GET Files: 2 OK", "PUT Files: 0 OK"});
            EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run(body))));
        } else {
            EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(false, body, 2, 0))));
        }
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << result.m_strStderr;
        EXPECT_TRUE(SameBytes(strSender, strReceiver));
        EXPECT_EQ(m_local.ReadFile(c.bGet ? "In/small.txt" : "small.txt"), "small file");
        EXPECT_EQ(m_served.ReadFile("small.txt"), "small file");
        if (bClientLeftover && strOutcome == "OK TRANSM") {
            // Still young, it might be a live download's: it stays until it
            // is old enough to be nobody's.
            const std::vector<std::string> leftovers = Temporaries(m_local, "In");
            ASSERT_EQ(leftovers.size(), 1u);
            ASSERT_TRUE(testsupport::SetModifiedTime(
                m_local.Join("In/" + leftovers[0]), static_cast<long long>(std::time(nullptr)) - 7200));
        }
    }
    EXPECT_EQ(Temporaries(m_local, "In"), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(m_served, ""), std::vector<std::string>{});
    if (bServerLeftover) {
        EXPECT_TRUE(HasTraceLine(ServerOutput(),
                                 "Removed stale temporary file " + m_served.Join(serverLeftovers[0]),
                                 "commands.cpp"))
            << ServerOutput();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, KillTest,
                         ::testing::Values(CKillCase{"ClientKilledDuringGet", true, true},
                                           CKillCase{"ClientKilledDuringPut", false, true},
                                           CKillCase{"ServerKilledDuringRetr", true, false},
                                           CKillCase{"ServerKilledDuringStor", false, false}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// A disk that fills up while a file is written: the receiving process runs
// under a file-size limit, and its writes beyond it fail (EFBIG) as they
// would with ENOSPC.

struct CDiskFullCase {
    const char* pszName;
    bool bGet;  // the client's disk fills up (GET), or the server's (PUT)
};

void PrintTo(const CDiskFullCase& c, std::ostream* pStream) { *pStream << c.pszName; }

class DiskFullTest : public FaultTest, public ::testing::WithParamInterface<CDiskFullCase> {};

TEST_P(DiskFullTest, TheFileFailsBothCopiesStayAndTheNextRunRepairs) {
    const CDiskFullCase& c = GetParam();
    constexpr long long nLimit = 1 << 20;
    const std::string strNew = TestBytes(4 << 20);
    const std::string strOld = c.bGet ? "old local copy" : "old server copy";
    ASSERT_TRUE((c.bGet ? m_served : m_local).WriteFile("data.bin", strNew));
    ASSERT_TRUE(c.bGet ? m_local.WriteFile("In/data.bin", strOld)
                       : m_served.WriteFile("data.bin", strOld));
    WriteScript(Server() + (c.bGet ? GetSection("data.bin") : PutSection("data.bin", m_local.Path())));
    const std::string strFiles = c.bGet ? GetFiles("data.bin") : PutFiles("data.bin");

    StartServer(c.bGet ? 0 : nLimit);
    testsupport::CProcessResult result = RunClient(c.bGet ? nLimit : 0);
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(c.bGet, {"FAILED!!: " + strFiles}, 0, 1))));
    EXPECT_EQ(result.m_nExitStatus, kExitFilesFailed);
    EXPECT_EQ(result.m_strStderr,
              testsupport::AsText(strFiles + ": " +
                                  (c.bGet ? testsupport::ErrorText(EFBIG)
                                          : std::string("552 Requested file action aborted.")) +
                                  "\n"));
    if (!c.bGet) {
        // The temporary's name is the server's own: any path in the folder.
        EXPECT_TRUE(HasTraceLine(ServerOutput(), "WriteFile(...) failed", "commands.cpp",
                                 Code(EFBIG),
                                 ": write [^\n]*: " + testsupport::ErrorText(EFBIG)))
            << ServerOutput();
    }
    EXPECT_EQ(m_local.ReadFile(c.bGet ? "In/data.bin" : "data.bin"), c.bGet ? strOld : strNew);
    EXPECT_EQ(m_served.ReadFile("data.bin"), c.bGet ? strNew : strOld);
    EXPECT_EQ(Temporaries(m_local, "In"), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(m_served, ""), std::vector<std::string>{});

    // With room again, the next run moves the file.
    if (!c.bGet) {
        m_pServer->Kill(SIGKILL);
        m_pServer->Wait(kEndLimit);
        StartServer();
    }
    result = RunClient();
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(c.bGet, {"OK TRANSM: " + strFiles}, 1, 0))));
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    EXPECT_EQ(m_local.ReadFile(c.bGet ? "In/data.bin" : "data.bin"), strNew);
    EXPECT_EQ(m_served.ReadFile("data.bin"), strNew);
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFullTest,
                         ::testing::Values(CDiskFullCase{"ClientDiskFullDuringGet", true},
                                           CDiskFullCase{"ServerDiskFullDuringPut", false}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// A file that becomes unreadable after its digest was taken and before it is
// sent: removed, or replaced by a folder (permission bits would not stop a
// process that runs as root). A relay holds the server's answer to MD5 while
// the test does it.

struct CVanishCase {
    const char* pszName;
    bool bGet;        // the server's file vanishes (GET), or the client's (PUT)
    bool bIntoFolder; // replaced by a folder, or just removed
};

void PrintTo(const CVanishCase& c, std::ostream* pStream) { *pStream << c.pszName; }

class VanishTest : public FaultTest, public ::testing::WithParamInterface<CVanishCase> {};

TEST_P(VanishTest, TheFileFailsTheOtherCopyStaysAndTheNextRunRepairs) {
    const CVanishCase& c = GetParam();
    StartServer();
    testsupport::CTempDir& sender = c.bGet ? m_served : m_local;
    const std::string strOld = c.bGet ? "old local copy" : "old server copy";
    ASSERT_TRUE(sender.WriteFile("data.txt", "new copy"));
    ASSERT_TRUE(c.bGet ? m_local.WriteFile("In/data.txt", strOld)
                       : m_served.WriteFile("data.txt", strOld));
    CControlRelay relay;
    ASSERT_TRUE(relay.Start(m_nPort, "MD5 ", [&] {
        std::filesystem::remove(sender.Join("data.txt"));
        if (c.bIntoFolder) {
            std::filesystem::create_directory(sender.Join("data.txt"));
        }
    }));
    const std::string strSection =
        c.bGet ? GetSection("data.txt") : PutSection("data.txt", m_local.Path());
    WriteScript(Server(relay.Port()) + strSection);
    const std::string strFiles = c.bGet ? GetFiles("data.txt") : PutFiles("data.txt");

    testsupport::CProcessResult result = RunClient();
    EXPECT_TRUE(relay.HasHeld());
    std::vector<std::string> failed = OneSection(c.bGet, {"FAILED!!: " + strFiles}, 0, 1);
    // Through the relay, the first line names its port.
    failed[0] = Head(relay.Port())[0];
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(failed)));
    EXPECT_EQ(result.m_nExitStatus, kExitFilesFailed);
    const std::string strCause =
        c.bGet ? kUnavailable
               : testsupport::ErrorText(c.bIntoFolder ? EISDIR : testsupport::kErrorNoSuchFile);
    EXPECT_EQ(result.m_strStderr, testsupport::AsText(strFiles + ": " + strCause + "\n"));
    // The other side's copy is untouched; a file the client could not read
    // was never announced to the server.
    EXPECT_EQ(c.bGet ? m_local.ReadFile("In/data.txt") : m_served.ReadFile("data.txt"), strOld);
    EXPECT_EQ(ServerOutput().find("R: STOR "), std::string::npos) << ServerOutput();
    EXPECT_EQ(Temporaries(m_local, "In"), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(m_served, ""), std::vector<std::string>{});

    // Once the file is back, the next run moves it.
    std::filesystem::remove_all(sender.Join("data.txt"));
    ASSERT_TRUE(sender.WriteFile("data.txt", "newest copy"));
    WriteScript(Server() + strSection);
    result = RunClient();
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(c.bGet, {"OK TRANSM: " + strFiles}, 1, 0))));
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    EXPECT_EQ(m_local.ReadFile(c.bGet ? "In/data.txt" : "data.txt"), "newest copy");
    EXPECT_EQ(m_served.ReadFile("data.txt"), "newest copy");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VanishTest,
    ::testing::Values(CVanishCase{"ServerFileRemovedBeforeRetr", true, false},
                      CVanishCase{"ServerFileTurnedFolderBeforeRetr", true, true},
                      CVanishCase{"LocalFileRemovedBeforePut", false, false},
                      CVanishCase{"LocalFileTurnedFolderBeforePut", false, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// The server's copy changes while a delta is on its way: up, between the
// signature the client got and the delta it sends (the relay holds the
// answer to SIGN, which comes once the server has opened the old copy);
// down, between the digest the client compares with and the delta the
// server makes (the relay holds the answer to MD5).
// The file a delta builds then has another digest: it is thrown away, the
// run says so, and the whole file goes.

struct CChangedCopyCase {
    const char* pszName;
    bool bGet;
    const char* pszHeld;
};

void PrintTo(const CChangedCopyCase& c, std::ostream* pStream) { *pStream << c.pszName; }

class ChangedCopyTest : public FaultTest, public ::testing::WithParamInterface<CChangedCopyCase> {};

TEST_P(ChangedCopyTest, TheDeltaIsRefusedByTheDigestAndTheWholeFileGoes) {
    const CChangedCopyCase& c = GetParam();
    StartServer();
    // Bytes that do not repeat: a delta of them copies each block from its
    // own place.
    std::mt19937 random(7);
    std::string strOld(300000, '\0');
    for (char& cByte : strOld) {
        cByte = static_cast<char>(random());
    }
    std::string strNew = strOld;
    strNew.replace(1000, 3, "new");
    std::string strChanged = strOld;
    strChanged.replace(200000, 7, "changed");
    // The sender has the new file, the receiver the old one; the server's
    // copy is old (up) or new (down) and becomes strChanged.
    ASSERT_TRUE(m_local.WriteFile(c.bGet ? "In/data.bin" : "data.bin", c.bGet ? strOld : strNew));
    ASSERT_TRUE(m_served.WriteFile("data.bin", c.bGet ? strNew : strOld));
    // Down, the answer held is the digest of the server's file.
    std::string strHeldAnswer;
    if (c.bGet) {
        CMD5Checksum md5;
        md5.Update(strNew.data(), strNew.size());
        strHeldAnswer = "200 " + md5.Final();
    }
    CControlRelay relay;
    ASSERT_TRUE(relay.Start(m_nPort, c.pszHeld, [&] {
        // A new file in its place: a copy the server has open stays as it was.
        ASSERT_TRUE(m_served.WriteFile("changed.bin", strChanged));
        std::filesystem::rename(m_served.Join("changed.bin"), m_served.Join("data.bin"));
    }, strHeldAnswer));
    WriteScript(Server(relay.Port()) +
                (c.bGet ? GetSection("data.bin") : PutSection("data.bin", m_local.Path())));
    const std::string strFiles = c.bGet ? GetFiles("data.bin") : PutFiles("data.bin");

    const testsupport::CProcessResult result = RunClient();
    EXPECT_TRUE(relay.HasHeld());
    std::vector<std::string> lines = OneSection(c.bGet, {"OK TRANSM: " + strFiles}, 1, 0);
    lines[0] = Head(relay.Port())[0];
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(lines)));
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    const std::string strNote =
        c.bGet ? "the delta did not build the server's file; the whole file comes"
               : "the server did not take the delta (552 Requested file action aborted.); the "
                 "whole file goes";
    EXPECT_EQ(result.m_strStderr, testsupport::AsText(strFiles + ": " + strNote + "\n"));
    // Down, the whole file is the server's copy as it is now; up, the
    // client's file replaced the changed copy.
    const std::string strExpected = c.bGet ? strChanged : strNew;
    EXPECT_TRUE(m_local.ReadFile(c.bGet ? "In/data.bin" : "data.bin") == strExpected);
    EXPECT_TRUE(m_served.ReadFile("data.bin") == strExpected);
    const std::string strServer = ServerOutput();
    EXPECT_NE(strServer.find(c.bGet ? "R: DLTA /data.bin" : "R: PTCH "), std::string::npos) << strServer;
    EXPECT_NE(strServer.find(c.bGet ? "R: RETR /data.bin" : "R: STOR /data.bin"), std::string::npos);
    EXPECT_EQ(Temporaries(m_local, c.bGet ? "In" : ""), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(m_served, ""), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChangedCopyTest,
    ::testing::Values(CChangedCopyCase{"ServerCopyChangedAfterItsSignature", false, "SIGN "},
                      CChangedCopyCase{"ServerFileChangedAfterItsDigest", true, "MD5 "}),
    [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Servers that fall silent: the client gives up after the script's Timeout
// and ends by itself.

TEST_F(FaultTest, APeerThatAcceptsAndNeverAnswersIsGivenUpOn) {
    platform::CSocket listener;
    const int nPort = ListenForData(listener);
    ASSERT_GT(nPort, 0);
    WriteScript(Server(nPort) + GetSection("data.txt"));
    testsupport::CBackgroundProcess client;
    StartClient(client);
    platform::CSocket silent;
    platform::CSocketAddress peer;
    ASSERT_EQ(listener.WaitReadable(10000), 1);
    ASSERT_TRUE(listener.Accept(silent, peer));
    testsupport::CProcessResult result = WaitForEnd(client);
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines({"Trying to connect to 127.0.0.1:" +
                                                        std::to_string(nPort) + "...",
                                                    "Can't connect!!!"})));
    EXPECT_EQ(result.m_nExitStatus, kExitConnectFailed);
    EXPECT_EQ(result.m_strStderr,
              testsupport::AsText("connect to 127.0.0.1:" + std::to_string(nPort) +
                                  ": timed out waiting for the server's reply\n"));
}

// The server stops (SIGSTOP) while the bytes of a file flow, as a server on
// a machine that hangs or a network that goes dark would.
class SilentServerTest : public FaultTest, public ::testing::WithParamInterface<CKillCase> {};

TEST_P(SilentServerTest, TheClientGivesUpKeepsItsCopyAndTheNextRunRepairs) {
    const CKillCase& c = GetParam();
    StartServer();
    const CBigFile big = MakeBigFile(c.bGet);
    const std::string strSection = c.bGet ? GetSection("big.bin;small.txt")
                                          : PutSection("big.bin;small.txt", m_local.Path());
    // Only a fetch has the big file digested at the server before it moves.
    WriteScript(Server(0, c.bGet ? kBigFileTimeoutSeconds : kTimeoutSeconds) + strSection);

    testsupport::CBackgroundProcess client;
    StartBigTransfer(client, c.bGet);
    m_pServer->Kill(SIGSTOP);
    testsupport::CProcessResult result = WaitForEnd(client);
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(
                             c.bGet, {"FAILED!!: " + big.strFiles, "FAILED!!: " + big.strSmall}, 0, 2))));
    EXPECT_EQ(result.m_nExitStatus, kExitFilesFailed);
    // The file after it fails at once, for the same reason: the connection
    // was given up.
    EXPECT_EQ(result.m_strStderr,
              testsupport::AsText(big.strFiles + ": timed out waiting for the server's reply\n" +
                                  big.strSmall + ": timed out waiting for the server's reply\n"));
    EXPECT_EQ(Temporaries(m_local, "In"), std::vector<std::string>{});

    // Woken again, the server finds its client gone, keeps its copy, and
    // serves the next run.
    m_pServer->Kill(SIGCONT);
    ASSERT_TRUE(m_pServer->WaitForStdout("Disconnected from 127.0.0.1", kEndLimit))
        << ServerOutput();
    EXPECT_EQ(ReadWhole(big.strReceiver), big.strOld);
    EXPECT_EQ(Temporaries(m_served, ""), std::vector<std::string>{});
    result = RunClient();
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(
                             c.bGet, {"OK TRANSM: " + big.strFiles, "OK TRANSM: " + big.strSmall}, 2, 0))));
    EXPECT_EQ(result.m_nExitStatus, kExitOk) << result.m_strStderr;
    EXPECT_TRUE(SameBytes(big.strSender, big.strReceiver));
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentServerTest,
                         ::testing::Values(CKillCase{"ServerStopsDuringRetr", true, false},
                                           CKillCase{"ServerStopsDuringStor", false, false}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
