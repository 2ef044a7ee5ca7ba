#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/ftp_test_client.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

// What the fault tests share: the real TandrelClient and TandrelServer copied
// into temporary folders, their settings and scripts, runs that must end by
// themselves, and the looks at both sides' folders and the client's log that
// tell whether a fault cost anything.

namespace faulttest {

using namespace std::chrono_literals;
using CClock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitConnectFailed = 4;
constexpr int kExitFilesFailed = 6;

// The script's limit on every wait for the server, in seconds: short, so a
// silent server costs the test seconds, not minutes.
constexpr int kTimeoutSeconds = 3;
// Where a big file is digested at the server (at idle priority, on a busy
// machine) the answer must be allowed to take its time.
constexpr int kBigFileTimeoutSeconds = 10;
// Where nothing is to time out, the script names no limit: the server
// digests big files at idle priority, which on a busy machine takes what it
// takes, and the client's own limit keeps a fault from hanging the test.
constexpr int kNoTimeoutSeconds = 0;
// Long enough to be caught in the middle of its transfer, even on a fast
// machine; sparse where the test makes it, so it costs no disk there.
constexpr long long kBigFileBytes = 128LL << 20;
// Longer than any of the programs' own limits: a program that has not
// ended by then waits for something that will never come.
constexpr auto kEndLimit = 100s;

std::string Lines(const std::vector<std::string>& lines);

// The names in a folder that the programs' temporary files carry.
std::vector<std::string> Temporaries(const testsupport::CTempDir& dir, const std::string& strSub);

// Whether two files hold the same bytes, read a block at a time: the big
// files do not fit in a test's memory twice.
bool SameBytes(const std::string& strPathA, const std::string& strPathB);

bool WriteWhole(const std::string& strPath, const std::string& strBytes);

std::string ReadWhole(const std::string& strPath);

bool MakeSparseFile(const std::string& strPath, long long nBytes);

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(TANDRELCLIENT_PATH, m_client.Join("TandrelClient"));
        std::filesystem::copy_file(TANDRELSERVER_PATH, m_server.Join("TandrelServer"));
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        WriteServerSettings();
        std::filesystem::create_directory(InPath());
    }

    // The server's settings file; strMoreTcp: further lines of its [TCP]
    // section ("MaxSessions=4\n").
    void WriteServerSettings(const std::string& strMoreTcp = "") {
        ASSERT_TRUE(m_server.WriteFile(
            "TandrelServer.INI", "[TCP]\nPort=" + std::to_string(m_nPort) + "\nStartDir=" +
                                     m_served.Path() + "\nWelcome=Fault server\n" + strMoreTcp +
                                     "[USER]\nUser=op\nPwd=pw\n"));
    }

    void TearDown() override {
        // A server the test stopped must go on to its end, not hang there.
        if (m_pServer) {
            m_pServer->Kill(SIGCONT);
        }
    }

    // Starts TandrelServer and returns once it listens. A file-size limit
    // above 0 makes every file it writes fail beyond that many bytes.
    void StartServer(long long nFileSizeLimit = 0) {
        m_pServer = std::make_unique<testsupport::CBackgroundProcess>();
        testsupport::CProcessOptions options;
        // Other tests' servers must not count as "another TandrelServer".
        options.m_vecEnv = {{"XDG_RUNTIME_DIR", m_runtime.Path()}};
        ASSERT_TRUE(m_pServer->Start(Limited({m_server.Join("TandrelServer"), "-start"},
                                             nFileSizeLimit),
                                     options))
            << m_pServer->Error();
        ASSERT_TRUE(m_pServer->WaitForStdout("Server started on port " + std::to_string(m_nPort), 10s))
            << m_pServer->Stdout();
    }

    static std::vector<std::string> Limited(std::vector<std::string> vecArgv, long long nLimit) {
        if (nLimit > 0) {
            vecArgv.insert(vecArgv.begin(), {FILE_SIZE_LIMITED_PATH, std::to_string(nLimit)});
        }
        return vecArgv;
    }

    // The [SERVER] section towards nPort (the server's unless given), with
    // a Timeout line unless nTimeoutSeconds is 0.
    std::string Server(int nPort = 0, int nTimeoutSeconds = kTimeoutSeconds) const {
        return "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\nLabel=Faults\nAddress=127.0.0.1\n"
               "Port=" +
               std::to_string(nPort == 0 ? m_nPort : nPort) + "\nUser=op\nPwd=pw\nLog=" +
               m_client.Join("sync.log") + "\n" +
               (nTimeoutSeconds > 0 ? "Timeout=" + std::to_string(nTimeoutSeconds) + "\n" : "");
    }
    std::string GetSection(const std::string& strFiles) const {
        return "[GET]\nRemoteFiles=" + strFiles + "\nLocalDir=" + InPath() + "\nRemoteDir=\n";
    }
    std::string PutSection(const std::string& strFiles, const std::string& strDir) const {
        return "[PUT]\nLocalFiles=" + strFiles + "\nLocalDir=" + strDir + "\nRemoteDir=\n";
    }
    void WriteScript(const std::string& strScript) {
        ASSERT_TRUE(m_client.WriteFile("TandrelClient.INI", strScript));
    }

    void StartClient(testsupport::CBackgroundProcess& client, long long nFileSizeLimit = 0) {
        std::filesystem::remove(m_client.Join("sync.log"));
        testsupport::CProcessOptions options;
        options.m_strWorkDir = m_client.Path();
        ASSERT_TRUE(client.Start(Limited({m_client.Join("TandrelClient"), "-silent"}, nFileSizeLimit),
                                 options))
            << client.Error();
    }

    // One run to its end, which must come by itself.
    testsupport::CProcessResult RunClient(long long nFileSizeLimit = 0) {
        testsupport::CBackgroundProcess client;
        StartClient(client, nFileSizeLimit);
        return WaitForEnd(client);
    }

    static testsupport::CProcessResult WaitForEnd(testsupport::CBackgroundProcess& process) {
        testsupport::CProcessResult result;
        EXPECT_TRUE(process.Wait(kEndLimit, &result)) << "still waiting";
        return result;
    }

    // Waits until a temporary file in the folder has data in it: a transfer
    // into it is under way. False when that never happens while the client
    // runs.
    bool WaitForTransferInto(const testsupport::CTempDir& dir, const std::string& strSub,
                             testsupport::CBackgroundProcess& client) {
        const auto deadline = CClock::now() + kEndLimit;
        while (CClock::now() < deadline) {
            for (const std::string& strName : Temporaries(dir, strSub)) {
                std::error_code error;
                const auto nSize = std::filesystem::file_size(
                    dir.Join(strSub.empty() ? strName : strSub + "/" + strName), error);
                if (!error && nSize > 0) {
                    return true;
                }
            }
            if (client.Wait(1ms)) {
                return false;
            }
        }
        return false;
    }

    // A big file, new on its sender's side and old on the other, and a
    // small one that waits behind it in the run.
    struct CBigFile {
        std::string strOld;       // what the receiver holds before
        std::string strSender;    // the new big file's path
        std::string strReceiver;  // the old copy's path
        std::string strFiles;     // the two paths as the log names them
        std::string strSmall;     // the small file's, likewise
    };
    CBigFile MakeBigFile(bool bGet) {
        CBigFile big;
        big.strOld = bGet ? "old local copy" : "old server copy";
        big.strSender = bGet ? m_served.Join("big.bin") : m_local.Join("big.bin");
        big.strReceiver = bGet ? m_local.Join("In/big.bin") : m_served.Join("big.bin");
        big.strFiles = bGet ? GetFiles("big.bin") : PutFiles("big.bin");
        big.strSmall = bGet ? GetFiles("small.txt") : PutFiles("small.txt");
        EXPECT_TRUE(MakeSparseFile(big.strSender, kBigFileBytes));
        EXPECT_TRUE(WriteWhole(big.strReceiver, big.strOld));
        EXPECT_TRUE((bGet ? m_served : m_local).WriteFile("small.txt", "small file"));
        return big;
    }
    // Starts the client and returns once bytes of the big file arrive.
    void StartBigTransfer(testsupport::CBackgroundProcess& client, bool bGet) {
        StartClient(client);
        const bool bUnderWay = bGet ? WaitForTransferInto(m_local, "In", client)
                                    : WaitForTransferInto(m_served, "", client);
        ASSERT_TRUE(bUnderWay) << ReadLog() << client.Stderr() << ServerOutput();
    }

    // A run of a script with one section: its file lines, then the two
    // summaries.
    std::vector<std::string> OneSection(bool bGet, std::vector<std::string> lines, int nOk,
                                        int nFailed) const {
        lines.push_back(bGet ? Summary("GET", nOk, nFailed) : "No GET section found");
        lines.push_back(bGet ? "No PUT section found" : Summary("PUT", nOk, nFailed));
        return Run(lines);
    }
    static std::string Summary(const std::string& strDirection, int nOk, int nFailed) {
        std::string strLine = strDirection + " Files: " + std::to_string(nOk) + " OK";
        return nFailed == 0 ? strLine : strLine + ", " + std::to_string(nFailed) + " FAILED!!";
    }

    std::string ReadLog() const { return m_client.ReadFile("sync.log").value_or("<no log>"); }
    std::string InPath() const { return m_local.Join("In"); }
    std::string ServerOutput() const { return m_pServer->Stdout(); }

    std::vector<std::string> Head(int nPort = 0) const {
        return {"Trying to connect to 127.0.0.1:" + std::to_string(nPort == 0 ? m_nPort : nPort) +
                    "...",
                "Connected", "220 Fault server", "Trying to log as op...", "Login OK"};
    }
    std::vector<std::string> Run(const std::vector<std::string>& vecBody) const {
        std::vector<std::string> lines = Head();
        lines.insert(lines.end(), vecBody.begin(), vecBody.end());
        lines.push_back("Disconnecting from server...");
        lines.push_back("Disconnected");
        return lines;
    }
    std::string GetFiles(const std::string& strName) const {
        return "GET /" + strName + "->" + testsupport::JoinPath(InPath(), strName);
    }
    std::string PutFiles(const std::string& strName) const {
        return "PUT " + m_local.Join(strName) + "->/" + strName;
    }

    testsupport::CTempDir m_client;
    testsupport::CTempDir m_server;
    testsupport::CTempDir m_served;
    testsupport::CTempDir m_local;
    testsupport::CTempDir m_runtime;
    std::unique_ptr<testsupport::CBackgroundProcess> m_pServer;
    int m_nPort = 0;
};

}  // namespace faulttest
