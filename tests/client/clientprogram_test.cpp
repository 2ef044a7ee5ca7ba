/*
 * Runs the client program end to end, as a separate process, against a live server process or a
 * scripted server, and judges each run by its log file, its standard output and error, its exit
 * status and the files on both sides. The fixture copies both programs into temporary folders of
 * their own, gives the server a settings file with a free port and a served folder, and seeds
 * local files that *.dat must and must not match. A test usually calls StartServer, then
 * WriteScript, then RunClient. Head, Tail, Run, GetLine and PutLine build the exact log text a run
 * is expected to write.
 */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "tests/server/ftp_test_client.h"
#include "tests/common/utf16_text.h"
#include "tests/support/certs.h"
#include "tests/support/delta_strings.h"
#include "tests/support/process.h"
#include "tests/support/fsutil.h"
#include "tests/client/fake_ftp_server.h"
#include "tests/support/syscodes.h"
#include "tests/support/tempdir.h"

// TandrelClient as operators run it: copied into a folder of its own with its
// sync script beside it, run unattended or at a terminal against a real
// TandrelServer (or the device stand-in), judged by its log file, its output
// and its exit status.

namespace {

using namespace std::chrono_literals;

// Exit statuses the program documents.
constexpr int kExitOk = 0;
// Status 2 comes when the script cannot be read or used, 3 when no run starts (no start switch, or
// no answer at a prompt), 4 when the connection fails (TLS verification included), 5 when login is
// refused, and 6 when any file fails or a script has no sections. Some tests write the literal 4
// instead of kExitConnectFailed.
constexpr int kExitScriptFailed = 2;
constexpr int kExitNoRun = 3;
constexpr int kExitConnectFailed = 4;
constexpr int kExitLoginFailed = 5;
constexpr int kExitFilesFailed = 6;

// Every line, the last one too, gets its own "\n", so {"a", "b"} gives "a\nb\n" and an empty
// vector gives "". Log comparisons depend on that final newline.
std::string Lines(const std::vector<std::string>& lines) {
    std::string strText;
    for (const std::string& strLine : lines) {
        strText += strLine + "\n";
    }
    return strText;
}

// Each test gets a fresh fixture: m_client holds the program, its script and sync.log; m_server
// holds the server program and its settings; m_served is the server's StartDir; m_local is the
// client's side.
class ClientProgramTest : public ::testing::Test {
protected:
    // Seeds the served folder with report.txt and empty.txt. Locally, a.dat has 300003 bytes
    // (300000 'a' plus "end"). b.dat is "bravo". The hidden .secret.dat and the folder folder.dat
    // both match *.dat but must not be sent, and notes.txt does not match it.
    void SetUp() override {
        std::filesystem::copy_file(TANDRELCLIENT_PATH, m_client.Join("TandrelClient"));
        std::filesystem::copy_file(TANDRELSERVER_PATH, m_server.Join("TandrelServer"));
        // The port is written both into the server's settings here and into every client script
        // through Server(), so it is fixed before either program starts.
        m_nPort = FindFreePort();
        ASSERT_GT(m_nPort, 0);
        // The Welcome text becomes the "220 Sync server ready" line in Head(), and User and Pwd
        // match the defaults that Server() writes.
        ASSERT_TRUE(m_server.WriteFile(
            "TandrelServer.INI", "[TCP]\nPort=" + std::to_string(m_nPort) + "\nStartDir=" +
                                     m_served.Path() +
                                     "\nWelcome=Sync server ready\n[USER]\nUser=op\nPwd=pw\n"));
        ASSERT_TRUE(m_served.WriteFile("report.txt", "monthly report\n"));
        ASSERT_TRUE(m_served.WriteFile("empty.txt", ""));
        ASSERT_TRUE(m_local.WriteFile("a.dat", std::string(300000, 'a') + "end"));
        ASSERT_TRUE(m_local.WriteFile("b.dat", "bravo"));
        ASSERT_TRUE(m_local.WriteFile(".secret.dat", "never sent"));
        // The name starts with a dot and the file is also marked hidden. The tests expect *.dat
        // never to pick it up.
        ASSERT_TRUE(testsupport::MakeHidden(m_local.Join(".secret.dat")));
        ASSERT_TRUE(m_local.WriteFile("notes.txt", "not matched"));
        std::filesystem::create_directory(m_local.Join("folder.dat"));
    }

    // The overload taking a process lets a test start a second server after the first has been
    // ended.
    void StartServer() { StartServer(m_serverProcess); }

    // Returns once the server says it has started, which is when it listens.
    void StartServer(testsupport::CBackgroundProcess& process) {
        // The server's runtime folder lives in this test's m_runtime. Servers started by other
        // tests therefore never see this one.
        testsupport::CProcessOptions options;
        // Other tests' servers must not count as "another TandrelServer".
        options.m_vecEnv = {{"XDG_RUNTIME_DIR", m_runtime.Path()}};
        ASSERT_TRUE(process.Start(testsupport::InTerminal({m_server.Join("TandrelServer"), "-start"}), options))
            << process.Error();
        // "Server started on port N" must appear on the server's output within 10 seconds, with N
        // being m_nPort. If it does not, the assertion prints everything the server wrote.
        ASSERT_TRUE(process.WaitForStdout("Server started on port " + std::to_string(m_nPort), 10s))
            << process.Stdout();
    }

    // The [SERVER] section towards the test's server, and the log file.
    std::string Server(const std::string& strPassword = "pw") const {
        return "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\nLabel=Test office\n"
               "Address=127.0.0.1\nPort=" +
               std::to_string(m_nPort) + "\nUser=op\nPwd=" + strPassword +
               "\nLog=" + LogPath() + "\n";
    }

    // One GET section fetching report.txt and empty.txt into In, one PUT
    // section sending *.dat.
    std::string Sections() const {
        // In C++, "\\\n" ends LocalDir with a backslash and then a newline. The log lines still
        // expect JoinPath(InPath(), name), so the trailing separator must not show up doubled. An
        // empty RemoteDir means the server's root, so the log shows names like "/report.txt".
        return "[GET]\nRemoteFiles=report.txt; empty.txt\nLocalDir=" + InPath() +
               "\\\nRemoteDir=\n[PUT]\nLocalFiles=*.dat\nLocalDir=" + m_local.Path() +
               "\nRemoteDir=\n";
    }

    void WriteScript(const std::string& strScript) {
        // Overwrites any earlier script, so each case in a loop runs only its own text.
        ASSERT_TRUE(m_client.WriteFile("TandrelClient.INI", strScript));
    }

    // The client always runs under a terminal with a 60-second limit. Its working folder is
    // m_client, and XDG_CACHE_HOME points into m_cache. Extra variables are added after the cache
    // entry.
    testsupport::CProcessResult RunClient(const std::vector<std::string>& vecSwitches,
                                          const std::string& strStdin = "",
                                          const std::vector<std::pair<std::string, std::string>>&
                                              vecEnv = {}) {
        std::vector<std::string> vecArgv = {m_client.Join("TandrelClient")};
        vecArgv.insert(vecArgv.end(), vecSwitches.begin(), vecSwitches.end());
        testsupport::CProcessOptions options;
        options.m_strStdin = strStdin;
        options.m_timeLimit = 60s;
        // The digests the client keeps between runs stay with the test.
        options.m_vecEnv = {{"XDG_CACHE_HOME", m_cache.Path()}};
        options.m_vecEnv.insert(options.m_vecEnv.end(), vecEnv.begin(), vecEnv.end());
        // The script's folder; relative paths in a script are taken from
        // there wherever the program runs.
        options.m_strWorkDir = m_client.Path();
        testsupport::CProcessResult result =
            testsupport::RunProgram(testsupport::InTerminal(vecArgv), options);
        // A start failure, a timeout or a signal is reported here, but the result is still
        // returned so the caller's own checks also run.
        EXPECT_TRUE(result.m_bStarted) << result.m_strError;
        EXPECT_FALSE(result.m_bTimedOut);
        EXPECT_FALSE(result.m_bSignaled);
        return result;
    }

    // A PUT section whose entry finds nothing, and the lines of its run.
    std::string NothingToSend() const {
        return "[PUT]\nLocalFiles=*.none\nLocalDir=" + m_local.Path() + "\nRemoteDir=\n";
    }
    std::vector<std::string> NothingSent() const {
        // The PUT pass logs first, then "No GET section found", then the summary. An empty match
        // gives "PUT Files: 0 OK", not a failure.
        return {"PUT no files found (" + m_local.Join("*.none") + " --> )", "No GET section found",
                "PUT Files: 0 OK"};
    }

    std::string LogPath() const { return m_client.Join("sync.log"); }
    std::string InPath() const { return m_local.Join("In"); }
    // A missing log reads as "<no log>", so comparing it with the expected lines fails with
    // readable text instead of throwing.
    std::string ReadLog() const { return m_client.ReadFile("sync.log").value_or("<no log>"); }

    // These are the five lines every run that logs in writes before its first transfer line. The
    // third line is the server's Welcome text after the 220 code.
    std::vector<std::string> Head() const {
        return {"Trying to connect to 127.0.0.1:" + std::to_string(m_nPort) + "...",
                "Connected", "220 Sync server ready", "Trying to log as op...", "Login OK"};
    }
    std::vector<std::string> Tail() const { return {"Disconnecting from server...", "Disconnected"}; }

    // Builds a whole run's log: Head, then the transfer and summary lines given, then Tail's two
    // disconnect lines.
    std::vector<std::string> Run(const std::vector<std::string>& vecBody) const {
        std::vector<std::string> lines = Head();
        lines.insert(lines.end(), vecBody.begin(), vecBody.end());
        const std::vector<std::string> tail = Tail();
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    }

    // For example, GetLine("OK TRANSM", "report.txt") gives "OK TRANSM: GET /report.txt->"
    // followed by report.txt joined to the In folder.
    std::string GetLine(const char* pszOutcome, const std::string& strName) const {
        return std::string(pszOutcome) + ": GET /" + strName + "->" +
               testsupport::JoinPath(InPath(), strName);
    }
    // The local path comes first and the remote path after "->/", the reverse of GetLine's order.
    std::string PutLine(const char* pszOutcome, const std::string& strName) const {
        return std::string(pszOutcome) + ": PUT " + m_local.Join(strName) + "->/" + strName;
    }

    testsupport::CTempDir m_client;
    testsupport::CTempDir m_server;
    testsupport::CTempDir m_served;
    testsupport::CTempDir m_local;
    // The server's runtime folder, set through XDG_RUNTIME_DIR. The TLS test also writes its
    // certificates here.
    testsupport::CTempDir m_runtime;
    // Receives the client's XDG_CACHE_HOME. The digests it keeps between runs are read back from
    // "tandrel/digests" inside it.
    testsupport::CTempDir m_cache;
    // The server started by StartServer(). Its Stdout() holds the trace of commands it received,
    // with lines such as "R: STOR /name".
    testsupport::CBackgroundProcess m_serverProcess;
    int m_nPort = 0;
};

// Checks the first run line by line, both in the log and in standard output, then checks that a
// second run over the same files reports every transfer as equal.
TEST_F(ClientProgramTest, FirstRunTransfersAndTheSecondFindsEverythingEqual) {
    StartServer();
    WriteScript(Server() + Sections());

    testsupport::CProcessResult first = RunClient({"-silent"});
    // *.dat finds its files in directory order.
    const std::string strLog = ReadLog();
    // The order of a.dat and b.dat depends on the directory listing, so the expected lines take
    // their order from where each name first appears in the log.
    const bool bAFirst = strLog.find("a.dat") < strLog.find("b.dat");
    const std::vector<std::string> firstLines =
        Run({GetLine("OK TRANSM", "report.txt"), GetLine("OK TRANSM", "empty.txt"),
             PutLine("OK TRANSM", bAFirst ? "a.dat" : "b.dat"),
             PutLine("OK TRANSM", bAFirst ? "b.dat" : "a.dat"), "GET Files: 2 OK",
             "PUT Files: 2 OK"});
    EXPECT_EQ(strLog, testsupport::AsText(Lines(firstLines)));
    EXPECT_EQ(first.m_nExitStatus, kExitOk);
    // Before the log lines, standard output echoes the script's settings. The two-character
    // password "pw" shows as "**".
    EXPECT_EQ(first.m_strStdout,
              testsupport::AsText("Label: Test office\nAddress: 127.0.0.1\nPort: " +
                                  std::to_string(m_nPort) + "\nUser: op\nPassword: **\n" +
                                  Lines(firstLines)));
    EXPECT_EQ(first.m_strStderr, "");

    // What moved arrived whole; the hidden file and the folder stayed home.
    EXPECT_EQ(m_local.ReadFile("In/report.txt"), "monthly report\n");
    EXPECT_EQ(m_local.ReadFile("In/empty.txt"), "");
    EXPECT_EQ(m_served.ReadFile("a.dat"), m_local.ReadFile("a.dat"));
    EXPECT_EQ(m_served.ReadFile("b.dat"), "bravo");
    // The hidden file, notes.txt and the folder folder.dat are absent from the server's list: only
    // the two regular *.dat files were sent.
    EXPECT_EQ(m_served.List(), (std::vector<std::string>{"a.dat", "b.dat", "empty.txt",
                                                          "report.txt"}));

    testsupport::CProcessResult second = RunClient({"-silent"});
    std::vector<std::string> secondLines = firstLines;
    for (std::string& strLine : secondLines) {
        // A prefix test. replace(0, 9, ...) swaps the nine characters of "OK TRANSM" for "OK
        // EQUAL", so "OK TRANSM: GET /report.txt->..." becomes "OK EQUAL: GET /report.txt->...".
        // The summary lines do not start with that prefix and stay as they were.
        if (strLine.rfind("OK TRANSM: ", 0) == 0) {
            strLine.replace(0, 9, "OK EQUAL");
        }
    }
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(secondLines)));
    EXPECT_EQ(second.m_nExitStatus, kExitOk);
}

// The client keeps the digests of its files between runs and reads again
// only those that changed since, even by a write that kept the size and set
// the modification time back.
TEST_F(ClientProgramTest, ALocalFileChangedSinceTheLastRunIsSentEvenWithItsOldTimeAndSize) {
    namespace fs = std::filesystem;
    StartServer();
    // Only the PUT section, so the digests kept belong to local files alone.
    WriteScript(Server() + "[PUT]\nLocalFiles=*.dat\nLocalDir=" + m_local.Path() + "\nRemoteDir=\n");
    // Only files whose times have settled are kept.
    std::this_thread::sleep_for(200ms);
    testsupport::CProcessResult first = RunClient({"-silent"});
    ASSERT_EQ(first.m_nExitStatus, kExitOk) << ReadLog();
#ifndef _WIN32
    // The kept file lists one file per line, ending with a tab and the full path. XDG_CACHE_HOME
    // decides its place only outside Windows.
    const std::string strKept = m_cache.ReadFile("tandrel/digests").value_or("");
    EXPECT_NE(strKept.find("\t" + m_local.Join("a.dat") + "\n"), std::string::npos) << strKept;
#endif
    // "BRAVO" has the same five bytes as "bravo", and the old modification time is put back. Size
    // and time therefore match what the first run kept; only the content differs.
    const fs::file_time_type before = fs::last_write_time(m_local.Join("b.dat"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(m_local.WriteFile("b.dat", "BRAVO"));
    fs::last_write_time(m_local.Join("b.dat"), before);
    // The first pass must send b.dat because its digest changed. The second pass, with nothing
    // changed since, must find it equal. a.dat is equal in both passes.
    for (const char* pszOutcome : {"OK TRANSM", "OK EQUAL"}) {
        SCOPED_TRACE(pszOutcome);
        testsupport::CProcessResult next = RunClient({"-silent"});
        EXPECT_EQ(next.m_nExitStatus, kExitOk);
        const std::string strLog = ReadLog();
        EXPECT_NE(strLog.find(testsupport::AsText(PutLine("OK EQUAL", "a.dat") + "\n")),
                  std::string::npos)
            << strLog;
        EXPECT_NE(strLog.find(testsupport::AsText(PutLine(pszOutcome, "b.dat") + "\n")),
                  std::string::npos)
            << strLog;
        EXPECT_EQ(m_served.ReadFile("b.dat"), "BRAVO");
    }
}

// A file that both sides have moves as what differs, up and down, however
// it changed; the next run finds every file equal.
TEST_F(ClientProgramTest, ChangedFilesMoveAsDeltasBothWaysHoweverTheyChanged) {
    // A fixed seed makes the 200000 random bytes the same on every run, so each changed copy
    // differs from the old one only where a change puts it.
    std::mt19937 random(3);
    std::string strOld(200000, '\0');
    for (char& c : strOld) {
        c = static_cast<char>(random());
    }
    std::string strMiddle = strOld;
    // Overwrites the six bytes at offset 100000 to 100005, keeping the length.
    strMiddle.replace(100000, 6, "middle");
    // Six changes: one byte at the start, six in the middle, one at the end, 5000 bytes appended,
    // cut to 150000 bytes, and emptied.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"start", testsupport::WithBytesAt(strOld, 0, "S")},
        {"middle", strMiddle},
        {"end", testsupport::WithBytesAt(strOld, strOld.size() - 1, "E")},
        {"grown", strOld + std::string(5000, 'g')},
        {"shrunk", strOld.substr(0, 150000)},
        {"emptied", ""},
    };
    std::filesystem::create_directory(InPath());
    std::string strGets;
    // Each change is used twice. For up-X, the local copy is new and the server's is old, so the
    // PUT pass moves it. For down-X, the server's copy is new and the one in In is old, so the GET
    // pass moves it.
    for (const auto& [strName, strNew] : changes) {
        ASSERT_TRUE(m_local.WriteFile("up-" + strName + ".bin", strNew));
        ASSERT_TRUE(m_served.WriteFile("up-" + strName + ".bin", strOld));
        ASSERT_TRUE(m_served.WriteFile("down-" + strName + ".bin", strNew));
        ASSERT_TRUE(m_local.WriteFile("In/down-" + strName + ".bin", strOld));
        // Builds "down-start.bin; down-middle.bin; ...", with "; " between names and none before
        // the first.
        strGets += (strGets.empty() ? "" : "; ") + std::string("down-") + strName + ".bin";
    }
    StartServer();
    WriteScript(Server() + "[GET]\nRemoteFiles=" + strGets + "\nLocalDir=" + InPath() +
                "\nRemoteDir=\n[PUT]\nLocalFiles=up-*.bin\nLocalDir=" + m_local.Path() +
                "\nRemoteDir=\n");

    testsupport::CProcessResult first = RunClient({"-silent"});
    EXPECT_EQ(first.m_nExitStatus, kExitOk) << ReadLog();
    EXPECT_EQ(first.m_strStderr, "");
    const std::string strLog = ReadLog();
    const std::string strServer = m_serverProcess.Stdout();
    for (const auto& [strName, strNew] : changes) {
        SCOPED_TRACE(strName);
        // Comparing inside EXPECT_TRUE reports only true or false, not the contents of files up to
        // 205000 bytes long.
        EXPECT_TRUE(m_served.ReadFile("up-" + strName + ".bin") == strNew);
        EXPECT_TRUE(m_local.ReadFile("In/down-" + strName + ".bin") == strNew);
        EXPECT_NE(strLog.find(testsupport::AsText(PutLine("OK TRANSM", "up-" + strName + ".bin") + "\n")),
                  std::string::npos);
        EXPECT_NE(strLog.find(testsupport::AsText(GetLine("OK TRANSM", "down-" + strName + ".bin") + "\n")),
                  std::string::npos);
        // Down, the old copy is enough to build on; up, an empty file goes
        // whole.
        EXPECT_NE(strServer.find("R: DLTA /down-" + strName + ".bin"), std::string::npos);
        const bool bWhole = strName == "emptied";
        EXPECT_EQ(std::regex_search(strServer, std::regex("R: PTCH [0-9a-f]{32} /up-" + strName + "\\.bin")),
                  !bWhole);
        EXPECT_EQ(strServer.find("R: STOR /up-" + strName + ".bin") != std::string::npos, bWhole)
            << strServer;
        EXPECT_EQ(strServer.find("R: RETR /down-" + strName + ".bin"), std::string::npos);
#ifndef _WIN32
        // A copy built from a delta was digested as it was written: the
        // next run need not read it.
        CMD5Checksum digest;
        // The expected line starts with the new content's MD5 hex digest and ends with a tab and
        // the In path, with one tab-free field between. A copy written from a delta must already
        // be listed with its new digest.
        digest.Update(strNew.data(), strNew.size());
        const std::string strKept = m_cache.ReadFile("tandrel/digests").value_or("");
        EXPECT_TRUE(std::regex_search(strKept, std::regex("(^|\n)" + digest.Final() + "\t[^\n]*\t" +
                                                          m_local.Join("In/down-" + strName + ".bin") + "\n")))
            << strKept;
#endif
    }

    // After the first run both sides hold the same content, so no line may report a transfer.
    testsupport::CProcessResult second = RunClient({"-silent"});
    EXPECT_EQ(second.m_nExitStatus, kExitOk);
    EXPECT_EQ(ReadLog().find("OK TRANSM"), std::string::npos) << ReadLog();
}

// More files than are compared at once, in every state, and names given
// twice: each file's line and outcome are those of a run that took the
// files one at a time, so the second time a name comes it is equal.
TEST_F(ClientProgramTest, ManyFilesAndANameGivenTwiceAreSyncedAsOneAtATimeWould) {
    ASSERT_TRUE(std::filesystem::create_directory(InPath()));
    std::vector<std::string> vecNames;
    // Names f000.txt to f149.txt. i % 3 picks the local state: 0 is missing from In, 1 is an equal
    // copy and 2 is a different copy.
    for (int i = 0; i < 150; ++i) {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "f%03d.txt", i);
        vecNames.push_back(szName);
        ASSERT_TRUE(m_served.WriteFile(szName, "served " + std::to_string(i)));
        // Missing here, equal, or another copy.
        if (i % 3 == 1) {
            ASSERT_TRUE(m_local.WriteFile("In/" + vecNames.back(), "served " + std::to_string(i)));
        } else if (i % 3 == 2) {
            ASSERT_TRUE(m_local.WriteFile("In/" + vecNames.back(), "older " + std::to_string(i)));
        }
    }
    // f002.txt twice; f005.txt and F005.TXT, which are one file where names
    // are compared without case (Windows) and two files elsewhere.
    std::vector<std::string> vecFetched = vecNames;
    // With an insert at index 3, f002.txt comes again right after its first place. The list then
    // runs f000, f001, f002, f002, f003, f004, f005, so index 7 puts F005.TXT right after
    // f005.txt, giving 152 names.
    vecFetched.insert(vecFetched.begin() + 3, "f002.txt");
    vecFetched.insert(vecFetched.begin() + 7, "F005.TXT");
#ifdef _WIN32
    const bool bCaseBlind = true;
#else
    const bool bCaseBlind = false;
#endif
    std::string strList;
    for (size_t i = 0; i < vecFetched.size(); ++i) {
        // Names are separated by ";" with no space here, while other scripts use "; ". The client
        // accepts both.
        strList += (i == 0 ? "" : ";") + vecFetched[i];
    }
    std::vector<std::string> vecBody;
    // On a case-blind file system this replaces f005.txt with the same text, "served 5". Elsewhere
    // it adds a second file.
    ASSERT_TRUE(m_served.WriteFile("F005.TXT", "served 5"));
    for (size_t i = 0; i < vecFetched.size(); ++i) {
        const std::string& strName = vecFetched[i];
        // substr(1, 3) reads the digits whatever the case, so "F005.TXT" gives 5. Since 5 % 3 is
        // 2, the file differs and is transmitted, unless names are case-blind and i is 7. Likewise
        // f002 is transmitted at i == 2 and equal at i == 3.
        const int nIndex = std::stoi(strName.substr(1, 3));
        const bool bEqual = nIndex % 3 == 1 || i == 3 || (i == 7 && bCaseBlind);
        vecBody.push_back(GetLine(bEqual ? "OK EQUAL" : "OK TRANSM", strName));
    }
    ASSERT_TRUE(m_local.WriteFile("twice.dat", "sent twice"));
    vecBody.push_back(PutLine("OK TRANSM", "twice.dat"));
    // twice.dat is listed twice. The first entry sends it and the second finds the server's copy
    // equal.
    vecBody.push_back(PutLine("OK EQUAL", "twice.dat"));
    vecBody.push_back("GET Files: 152 OK");
    vecBody.push_back("PUT Files: 2 OK");
    StartServer();
    WriteScript(Server() + "[GET]\nRemoteFiles=" + strList + "\nLocalDir=" + InPath() +
                "\nRemoteDir=\n[PUT]\nLocalFiles=twice.dat;twice.dat\nLocalDir=" + m_local.Path() +
                "\nRemoteDir=\n");

    testsupport::CProcessResult result = RunClient({"-silent"});
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run(vecBody))));
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(m_local.ReadFile("In/" + vecNames[static_cast<size_t>(i)]),
                  "served " + std::to_string(i));
    }
    EXPECT_EQ(m_served.ReadFile("twice.dat"), "sent twice");
}

#ifndef _WIN32
// A download that takes seconds, from a server that sends slowly: on a
// terminal one status line on standard error tells how far it got; with
// standard error not a terminal nothing does, and the log keeps its lines.
TEST_F(ClientProgramTest, ALongTransferShowsProgressOnATerminalOnly) {
    // The download's total length in bytes. The progress line must show it as " of 1.5 MiB".
    const int64_t nLength = int64_t{CFakeFtpServer::kSlowBlocks} * 64 * 1024;
    for (const bool bTerminal : {true, false}) {
        SCOPED_TRACE(bTerminal ? "terminal" : "pipe");
        std::filesystem::remove_all(InPath());
        ASSERT_TRUE(std::filesystem::create_directory(InPath()));
        // The scripted server sends one reply per command the client sends, in the order it sends
        // them. The 213 reply carries nLength, the size the progress line reports as its total.
        // The last reply streams the data slowly before "226 Done.".
        CFakeFtpServer server({"220 Sync server ready\r\n", "331 Password.\r\n", "230 In.\r\n",
                               "200 Binary.\r\n", "211 End\r\n", "504 Not that mode.\r\n",
                               "213 " + std::to_string(nLength) + "\r\n",
                               "200 Port.\r\n",
                               std::string("150 Sending.\r\n") + CFakeFtpServer::kSendSlowly +
                                   "226 Done.\r\n"});
        // Points Server() and Head() at the scripted server, so the expected log and the script
        // both use its port.
        m_nPort = server.Port();
        const std::vector<std::string> vecExpected =
            Run({GetLine("OK TRANSM", "big.bin"), "GET Files: 1 OK", "No PUT section found"});
        WriteScript(Server() + "[GET]\nRemoteFiles=big.bin\nLocalDir=" + InPath() +
                    "\nRemoteDir=\n");
        testsupport::CProcessResult result;
        // With -q (quiet), -f (flush), -e (child's exit status) and -c (command), script runs the
        // client on a pseudo-terminal and passes its status through.
        if (bTerminal) {
            // script(1) gives the program a terminal of its own and copies
            // everything written to it to its own output.
            result = testsupport::RunProgram(
                {"script", "-qfec", m_client.Join("TandrelClient") + " -silent", "/dev/null"},
                [&] {
                    testsupport::CProcessOptions options;
                    options.m_timeLimit = 60s;
                    options.m_strWorkDir = m_client.Path();
                    return options;
                }());
            ASSERT_TRUE(result.m_bStarted) << result.m_strError;
            // The line fits the terminal's width: the middle of a long
            // path gives way, and the figures stay whole after the end of
            // the file's name.
            EXPECT_NE(result.m_strStdout.find("\rGET /big"), std::string::npos)
                << result.m_strStdout;
            EXPECT_NE(result.m_strStdout.find("/In/big.bin: "), std::string::npos);
            EXPECT_NE(result.m_strStdout.find(" of 1.5 MiB, "), std::string::npos);
            EXPECT_NE(result.m_strStdout.find(" s left"), std::string::npos);
        } else {
            result = RunClient({"-silent"});
            EXPECT_EQ(result.m_strStderr, "");
            // Through a pipe, no progress figure such as "MiB" may appear on either stream.
            EXPECT_EQ(result.m_strStdout.find("MiB"), std::string::npos) << result.m_strStdout;
        }
        EXPECT_EQ(result.m_nExitStatus, kExitOk);
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(vecExpected)));
        // The slow data consists of nLength 'x' bytes, and the file must arrive whole.
        EXPECT_EQ(m_local.ReadFile("In/big.bin"), std::string(static_cast<size_t>(nLength), 'x'));
    }
}
#endif

// Twenty cron jobs that start at the same minute: with room for them all,
// each syncs its own folder and all fetch the same files, at once.
TEST_F(ClientProgramTest, TwentyClientsAtOnceEachSyncTheirOwnFolderAndFetchTheSameFiles) {
    constexpr int kClients = 20;
    // Written before the server starts, so it reads MaxSessions=20 and reports "Up to 20 sessions
    // at once".
    ASSERT_TRUE(m_server.WriteFile(
        "TandrelServer.INI", "[TCP]\nPort=" + std::to_string(m_nPort) + "\nStartDir=" +
                                 m_served.Path() +
                                 "\nWelcome=Sync server ready\nMaxSessions=20\n[USER]\nUser=op\n"
                                 "Pwd=pw\n"));
    const std::vector<std::string> shared = {"shared1.bin", "shared2.bin", "shared3.bin"};
    for (size_t i = 0; i < shared.size(); ++i) {
        // The three shared files have 400000, 800001 and 1200002 bytes.
        ASSERT_TRUE(m_served.WriteFile(shared[i], TestBytes(400000 * (i + 1) + i)));
    }
    StartServer();
    ASSERT_TRUE(m_serverProcess.WaitForStdout("Up to 20 sessions at once", 10s))
        << m_serverProcess.Stdout();
    // A session that stays open through all the runs: served one at a time,
    // they would wait behind it until they gave up.
    CFtpTestClient held;
    ASSERT_TRUE(held.Connect(m_nPort));
    ASSERT_EQ(held.ReadLine(), "220 Sync server ready");
    ASSERT_EQ(held.Command("USER op"), "331 User name Ok, need password.");
    ASSERT_EQ(held.Command("PASS pw"), "230 Logged in.");

    std::vector<std::unique_ptr<testsupport::CTempDir>> folders;
    std::vector<std::unique_ptr<testsupport::CBackgroundProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        folders.push_back(std::make_unique<testsupport::CTempDir>());
        testsupport::CTempDir& folder = *folders.back();
        std::filesystem::copy_file(TANDRELCLIENT_PATH, folder.Join("TandrelClient"));
        const std::string strOwn = "own" + std::to_string(i) + ".dat";
        // Each client's own file has a distinct size, 100000 + 997·i bytes, so swapped uploads
        // would show as mismatches.
        ASSERT_TRUE(folder.WriteFile(strOwn, TestBytes(100000 + 997 * i)));
        ASSERT_TRUE(folder.WriteFile(
            "TandrelClient.INI",
            "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\nLabel=Branch " + std::to_string(i) +
                "\nAddress=127.0.0.1\nPort=" + std::to_string(m_nPort) +
                "\nUser=op\nPwd=pw\nLog=" + folder.Join("sync.log") +
                "\n[GET]\nRemoteFiles=shared1.bin; shared2.bin; shared3.bin\nLocalDir=" +
                folder.Join("In") + "\nRemoteDir=\n[PUT]\nLocalFiles=" + strOwn +
                "\nLocalDir=" + folder.Path() + "\nRemoteDir=\n"));
    }
    // All twenty are started before any is waited for, so their runs overlap.
    for (int i = 0; i < kClients; ++i) {
        testsupport::CProcessOptions options;
        options.m_strWorkDir = folders[i]->Path();
        clients.push_back(std::make_unique<testsupport::CBackgroundProcess>());
        ASSERT_TRUE(clients.back()->Start(
            testsupport::InTerminal({folders[i]->Join("TandrelClient"), "-silent"}), options))
            << clients.back()->Error();
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        testsupport::CProcessResult result;
        // Each client gets up to 120 seconds. On failure its own sync.log is printed.
        ASSERT_TRUE(clients[i]->Wait(120s, &result));
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << folders[i]->ReadFile("sync.log").value_or("");
        for (const std::string& strName : shared) {
            EXPECT_TRUE(folders[i]->ReadFile("In/" + strName) == m_served.ReadFile(strName))
                << strName;
        }
        const std::string strOwn = "own" + std::to_string(i) + ".dat";
        EXPECT_TRUE(m_served.ReadFile(strOwn) == folders[i]->ReadFile(strOwn)) << strOwn;
        EXPECT_THAT(folders[i]->ReadFile("sync.log").value_or(""),
                    ::testing::HasSubstr("GET Files: 3 OK"));
    }
    EXPECT_EQ(held.Command("NOOP"), "200 Done");
    EXPECT_EQ(held.Command("QUIT"), "221 Service closing control connection.");
}

TEST_F(ClientProgramTest, EveryDataModeSyncsOverEitherProtocol) {
    StartServer();
    // pszShown is how the log's first line writes the address, and pszDataCommand is a fragment
    // the server's trace must contain.
    struct Case {
        const char* pszAddress;
        const char* pszModeLine;
        const char* pszShown;        // the address in the log line
        const char* pszDataCommand;  // what the server's trace must show
    };
    // Without a DataMode line, "::1" uses active mode through EPRT with protocol 2. A literal IPv6
    // address is logged in brackets whether or not the script wrote them, and "localhost" is
    // logged as 127.0.0.1.
    const Case cases[] = {
        {"::1", "", "[::1]", "R: EPRT |2|::1|"},
        {"127.0.0.1", "DataMode=Passive\n", "127.0.0.1", "R: EPSV "},
        {"[::1]", "DataMode=Passive\n", "[::1]", "R: EPSV "},
        {"localhost", "DataMode=Auto\n", "127.0.0.1", "R: EPSV "},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszAddress) + " " + c.pszModeLine);
        // Every case fetches and sends files under new names and of new sizes (r1.txt with 200001
        // bytes, p1.dat with 300001, and so on), so each run must transmit.
        const std::string strFetched = "r" + std::to_string(++nCase) + ".txt";
        const std::string strSent = "p" + std::to_string(nCase) + ".dat";
        ASSERT_TRUE(m_served.WriteFile(strFetched, std::string(200000 + nCase, 'r')));
        ASSERT_TRUE(m_local.WriteFile(strSent, std::string(300000 + nCase, 'p')));
        WriteScript("[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\nLabel=Test office\nAddress=" +
                    std::string(c.pszAddress) + "\nPort=" +
                    std::to_string(m_nPort) + "\nUser=op\nPwd=pw\nLog=" + LogPath() + "\n" +
                    c.pszModeLine + "[GET]\nRemoteFiles=" + strFetched + "\nLocalDir=" +
                    InPath() + "\nRemoteDir=\n[PUT]\nLocalFiles=" + strSent + "\nLocalDir=" +
                    m_local.Path() + "\nRemoteDir=\n");
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << result.m_strStderr;
        std::vector<std::string> lines = Run({GetLine("OK TRANSM", strFetched),
                                              PutLine("OK TRANSM", strSent), "GET Files: 1 OK",
                                              "PUT Files: 1 OK"});
        // Only the first line of Head() depends on the address, so it alone is rewritten.
        lines[0] = "Trying to connect to " + std::string(c.pszShown) + ":" +
                   std::to_string(m_nPort) + "...";
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(lines)));
        EXPECT_TRUE(m_local.ReadFile("In/" + strFetched) == m_served.ReadFile(strFetched));
        EXPECT_TRUE(m_served.ReadFile(strSent) == m_local.ReadFile(strSent));
        EXPECT_THAT(m_serverProcess.Stdout(), ::testing::HasSubstr(c.pszDataCommand));
    }
}

TEST_F(ClientProgramTest, TlsSyncsWhenTheCertificateVerifiesAndFailsBeforeThePasswordElse) {
    if (!platform::IsTlsAvailable()) {
        GTEST_SKIP() << "this build has no TLS";
    }
    // Makes a CA, a server certificate and key, and a second, unrelated CA, all in m_runtime.
    const CTestCertificates certs = MakeTestCertificates(m_runtime.Path());
    ASSERT_EQ(certs.strError, "");
    const std::string strServerSettings =
        "[TCP]\nPort=" + std::to_string(m_nPort) + "\nStartDir=" + m_served.Path() +
        "\nWelcome=Sync server ready\n[USER]\nUser=op\nPwd=pw\n";
    auto script = [&](const std::string& strAddress, const std::string& strCaFile,
                      const std::string& strMode) {
        return "[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\nLabel=Test office\nAddress=" +
               strAddress + "\nPort=" + std::to_string(m_nPort) + "\nUser=op\nPwd=pw\nLog=" +
               LogPath() + "\nTls=Yes\nTlsCaFile=" + strCaFile + "\nDataMode=" + strMode + "\n" +
               Sections();
    };
    auto head = [&](const std::string& strShown) {
        std::vector<std::string> lines = Head();
        lines[0] = "Trying to connect to " + strShown + ":" + std::to_string(m_nPort) + "...";
        return lines;
    };
    // The server requires TLS: a whole sync, with the names checked
    // against the certificate as the script writes them.
    ASSERT_TRUE(m_server.WriteFile("TandrelServer.INI",
                                   strServerSettings + "[TCP]\nTlsCertificate=" +
                                       certs.strServerCert + "\nTlsKey=" + certs.strServerKey +
                                       "\nTlsRequired=Yes\n"));
    StartServer();
    int nRun = 0;
    // localhost in passive mode and ::1 in active mode each check the server's name against the
    // certificate.
    for (const auto& [pszAddress, pszShown, pszMode] :
         {std::tuple{"localhost", "127.0.0.1", "Passive"}, std::tuple{"::1", "[::1]", "Active"}}) {
        SCOPED_TRACE(pszAddress);
        // Both files change on every pass, so each run must transmit both ways.
        ASSERT_TRUE(m_served.WriteFile("report.txt", "report " + std::to_string(++nRun) + "\n"));
        ASSERT_TRUE(m_local.WriteFile("b.dat", "bravo " + std::to_string(nRun)));
        WriteScript(script(pszAddress, certs.strCa, pszMode));
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << result.m_strStderr;
        const std::string strLog = ReadLog();
        EXPECT_THAT(strLog, ::testing::StartsWith(testsupport::AsText(Lines(head(pszShown)))));
        EXPECT_THAT(strLog, ::testing::HasSubstr(GetLine("OK TRANSM", "report.txt")));
        EXPECT_THAT(strLog, ::testing::HasSubstr(PutLine("OK TRANSM", "b.dat")));
        EXPECT_EQ(m_local.ReadFile("In/report.txt"), m_served.ReadFile("report.txt"));
        EXPECT_EQ(m_served.ReadFile("b.dat"), m_local.ReadFile("b.dat"));
    }
    // A certificate that does not verify fails the run, and says why: one
    // from a CA other than the script's, and, without TlsCaFile, one that
    // the system's store (Linux's, or Windows' ROOT store) knows nothing of.
    for (const std::string& strCaFile : {certs.strOtherCa, std::string()}) {
        SCOPED_TRACE("TlsCaFile=" + strCaFile);
        WriteScript(script("localhost", strCaFile, "Passive"));
        testsupport::CProcessResult wrongCa = RunClient({"-silent"});
        EXPECT_EQ(wrongCa.m_nExitStatus, 4);
        EXPECT_EQ(ReadLog(),
                  testsupport::AsText(Lines(
                      {"Trying to connect to 127.0.0.1:" + std::to_string(m_nPort) + "...",
                       "Can't connect!!!"})));
        EXPECT_EQ(wrongCa.m_strStderr,
                  testsupport::AsText("connect to 127.0.0.1:" + std::to_string(m_nPort) +
                                      ": TLS: certificate verify failed: unable to get local "
                                      "issuer certificate\n"));
    }
    // A server without TLS never hears the password. (The server is ended
    // outright: Wine delivers no console break to another process group.)
    m_serverProcess.Kill(SIGKILL);
    ASSERT_TRUE(m_serverProcess.Wait(10s));
    ASSERT_TRUE(m_server.WriteFile("TandrelServer.INI", strServerSettings));
    // A fresh process object, since m_serverProcess has ended. The plain settings have no TLS
    // section.
    testsupport::CBackgroundProcess plainServer;
    StartServer(plainServer);
    WriteScript(script("localhost", certs.strCa, "Auto"));
    testsupport::CProcessResult noTls = RunClient({"-silent"});
    EXPECT_EQ(noTls.m_nExitStatus, 4);
    EXPECT_EQ(noTls.m_strStderr,
              testsupport::AsText("connect to 127.0.0.1:" + std::to_string(m_nPort) +
                                  ": the server offers no TLS: 502 Command not implemented.\n"));
    // The trace shows the client asked for AUTH TLS and, refused, sent neither USER nor PASS.
    EXPECT_THAT(plainServer.Stdout(), ::testing::HasSubstr("R: AUTH TLS"));
    EXPECT_THAT(plainServer.Stdout(), ::testing::Not(::testing::HasSubstr("R: USER")));
    EXPECT_THAT(plainServer.Stdout(), ::testing::Not(::testing::HasSubstr("R: PASS")));
}

TEST_F(ClientProgramTest, AClientStartedRightAfterItsServerConnects) {
    // As a cron job does: start the server, then the client at once.
    WriteScript(Server() + NothingToSend());
    // Each pass starts a new server and runs the client as soon as the server's start line
    // appears. The server is ended before the next pass, so the port is free again.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        testsupport::CBackgroundProcess server;
        StartServer(server);
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << result.m_strStderr;
        if (testsupport::IsWine()) {
            GTEST_SKIP() << "Wine delivers no console break to another process group";
        }
        server.Kill(SIGTERM);
        ASSERT_TRUE(server.Wait(10s));
    }
}

TEST_F(ClientProgramTest, SwitchesChooseTheOrderAndWhetherTheRunStartsByItself) {
    StartServer();
    // One file each way, so the order of the lines is the order of the passes.
    WriteScript(Server() + "[GET]\nRemoteFiles=report.txt\nLocalDir=" + InPath() +
                "\nRemoteDir=\n[PUT]\nLocalFiles=b.dat\nLocalDir=" + m_local.Path() +
                "\nRemoteDir=\n");
    // getFirst is the order of -silent. putFirst swaps the two lines.
    const std::vector<std::string> getFirst = {GetLine("OK TRANSM", "report.txt"),
                                               PutLine("OK TRANSM", "b.dat")};
    const std::vector<std::string> putFirst = {getFirst[1], getFirst[0]};
    struct CCase {
        std::vector<std::string> switches;
        std::string strStdin;  // a line presses the default button
        const std::vector<std::string>* pOrder;  // null: no run
    };
    // Switches match with either "-" or "/" and in any case. Combined words such as
    // "silentputfirst" count, as does a split form such as "-start /putfirst". Unknown words and a
    // plain name are passed over. With neither "silent" nor "start", the run waits for input and
    // ends with status 3 if there is none.
    const std::vector<CCase> cases = {
        {{"-silent"}, "", &getFirst},
        {{"/SILENTPUTFIRST"}, "", &putFirst},
        {{"-startputfirst"}, "", &putFirst},
        {{"-start", "/putfirst"}, "", &putFirst},
        {{"some.ini", "-unknown", "-Silent"}, "", &getFirst},
        // "putfirst" alone waits for "Connect"; the line presses it.
        {{"-putfirst"}, "\n", &putFirst},
        {{"-putfirst"}, "", nullptr},
        {{}, "", nullptr},
    };
    for (const CCase& c : cases) {
        std::string strSwitches;
        for (const std::string& strSwitch : c.switches) {
            strSwitches += strSwitch + " ";
        }
        SCOPED_TRACE(strSwitches + "stdin: " + std::to_string(c.strStdin.size()));
        // Removing In, the log and the server's b.dat makes every run transmit both files, and
        // makes the no-run checks mean that nothing happened.
        std::filesystem::remove_all(InPath());
        std::filesystem::remove(LogPath());
        std::filesystem::remove(m_served.Join("b.dat"));
        testsupport::CProcessResult result = RunClient(c.switches, c.strStdin);
        if (c.pOrder == nullptr) {
            EXPECT_EQ(result.m_nExitStatus, kExitNoRun);
            EXPECT_FALSE(m_client.Exists("sync.log"));
            EXPECT_FALSE(m_served.Exists("b.dat"));
            continue;
        }
        // The summary is GET before PUT in either order.
        std::vector<std::string> body = *c.pOrder;
        body.push_back("GET Files: 1 OK");
        body.push_back("PUT Files: 1 OK");
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run(body))));
        EXPECT_EQ(result.m_nExitStatus, kExitOk);
    }
}

TEST_F(ClientProgramTest, RunsThatEndEarlyLogWhyAndSayItInTheExitStatus) {
    StartServer();
    // The server refuses to replace a read-only copy.
    ASSERT_TRUE(m_served.WriteFile("b.dat", "older"));
    // The server keeps this copy, so the PUT case for b.dat must fail and leave "older" in place.
    ASSERT_TRUE(testsupport::MakeReadOnly(m_served.Join("b.dat")));
    struct CCase {
        const char* pszName;
        std::string strScript;
        std::vector<std::string> lines;
        int nExitStatus;
        // The causes on standard error, beside the log lines.
        std::string strStderr;
    };
    // A port found free and left unused, so connecting to it is refused.
    const int nClosedPort = FindFreePort();
    std::string strNowhere = Server();
    // Replaces "Port=" plus the digits of m_nPort. With port 2121, for example, that is 5 + 4
    // characters.
    strNowhere.replace(strNowhere.find("Port=" + std::to_string(m_nPort)),
                       5 + std::to_string(m_nPort).size(), "Port=" + std::to_string(nClosedPort));
    // Hidden files and folders count as "no files found" and leave status 0. A LocalDir that is
    // missing, or that names a file, fails as "FAILED!!" and gives status 6. The server's 550
    // replies appear on standard error as the cause.
    const std::vector<CCase> cases = {
        {"wrong password", Server("wrong") + Sections(),
         {Head()[0], Head()[1], Head()[2], Head()[3], "Login failed!!!",
          "Disconnecting from server...", "Disconnected"},
         kExitLoginFailed, "login as op: 530 Not logged in.\n"},
        {"nobody listening", strNowhere + Sections(),
         {"Trying to connect to 127.0.0.1:" + std::to_string(nClosedPort) + "...",
          "Can't connect!!!"},
         kExitConnectFailed,
         "connect to 127.0.0.1:" + std::to_string(nClosedPort) + ": " +
             testsupport::ErrorText(testsupport::kErrorConnectionRefused) + "\n"},
        // Nothing to do is not a success: a script cut short reads like this.
        {"no sections", Server(), Run({"No GET section found", "No PUT section found"}),
         kExitFilesFailed, ""},
        {"entries that find nothing",
         Server() + "[PUT]\nLocalFiles=*.none;.secret.dat;folder.dat\nLocalDir=" +
             m_local.Path() + "\nRemoteDir=incoming\n",
         Run({"PUT no files found (" + m_local.Join("*.none") + " --> incoming)",
              "PUT no files found (" + m_local.Join(".secret.dat") + " --> incoming)",
              "PUT no files found (" + m_local.Join("folder.dat") + " --> incoming)",
              "No GET section found", "PUT Files: 0 OK"}),
         kExitOk, ""},
        // A folder that is not there is the script's mistake, not an entry
        // that matched nothing.
        {"local folders that are not there",
         Server() + "[PUT]\nLocalFiles=*.dat\nLocalDir=" + m_local.Join("missing") +
             "\nRemoteDir=incoming\n[PUT]\nLocalFiles=*.dat\nLocalDir=" +
             m_local.Join("notes.txt") + "\nRemoteDir=\n",
         Run({"FAILED!!: PUT " + testsupport::JoinPath(m_local.Join("missing"), "") +
                  "->incoming/",
              "FAILED!!: PUT " + testsupport::JoinPath(m_local.Join("notes.txt"), "") + "->/",
              "No GET section found", "PUT Files: 0 OK, 2 FAILED!!"}),
         kExitFilesFailed,
         "PUT " + testsupport::JoinPath(m_local.Join("missing"), "") + "->incoming/: " +
             testsupport::ErrorText(testsupport::kErrorNoSuchFile) + "\nPUT " +
             testsupport::JoinPath(m_local.Join("notes.txt"), "") + "->/: Not a folder\n"},
        {"a server copy that cannot be replaced",
         Server() + "[PUT]\nLocalFiles=b.dat\nLocalDir=" + m_local.Path() + "\nRemoteDir=\n",
         Run({PutLine("FAILED!!", "b.dat"), "No GET section found",
              "PUT Files: 0 OK, 1 FAILED!!"}),
         kExitFilesFailed,
         "PUT " + m_local.Join("b.dat") +
             "->/b.dat: 550 Requested action not taken. File or directory unavailable.\n"},
        {"a file the server does not have",
         Server() + "[GET]\nRemoteFiles=missing.txt;report.txt\nLocalDir=" + InPath() +
             "\nRemoteDir=\n",
         Run({GetLine("FAILED!!", "missing.txt"), GetLine("OK TRANSM", "report.txt"),
              "GET Files: 1 OK, 1 FAILED!!", "No PUT section found"}),
         kExitFilesFailed,
         "GET /missing.txt->" + testsupport::JoinPath(InPath(), "missing.txt") +
             ": 550 Requested action not taken. File or directory unavailable.\n"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::filesystem::remove_all(InPath());
        WriteScript(c.strScript);
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(c.lines)));
        EXPECT_EQ(result.m_nExitStatus, c.nExitStatus);
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(c.strStderr));
    }
    // No case may replace the server's read-only copy.
    EXPECT_EQ(m_served.ReadFile("b.dat"), "older");
    // Nothing failed locally: the missing file left nothing behind.
    EXPECT_EQ(m_local.List(), (std::vector<std::string>{".secret.dat", "In", "a.dat", "b.dat",
                                                         "folder.dat", "notes.txt"}));
    EXPECT_FALSE(m_local.Exists("In/missing.txt"));
}

TEST_F(ClientProgramTest, AFileThatCannotBeReadIsNotSentAndTheServerKeepsItsCopy) {
    StartServer();
    ASSERT_TRUE(m_served.WriteFile("broken.dat", "server copy"));
    testsupport::CTempDir out;
    ASSERT_TRUE(out.WriteFile("good.dat", "good"));
#ifdef _WIN32
    GTEST_SKIP() << "needs a file that is listed as regular but fails every read "
                    "(/proc/self/mem on Linux)";
#else
    // Listed as a regular file, but every read of it fails.
    ASSERT_EQ(symlink("/proc/self/mem", out.Join("broken.dat").c_str()), 0);
#endif
    WriteScript(Server() + "[PUT]\nLocalFiles=broken.dat;good.dat\nLocalDir=" + out.Path() +
                "\nRemoteDir=\n");
    testsupport::CProcessResult result = RunClient({"-silent"});
    // The unreadable file fails first and good.dat is still sent afterwards: one failure does not
    // end the pass.
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run({"FAILED!!: PUT " + out.Join("broken.dat") + "->/broken.dat",
                                    "OK TRANSM: PUT " + out.Join("good.dat") + "->/good.dat",
                                    "No GET section found", "PUT Files: 1 OK, 1 FAILED!!"}))));
    EXPECT_EQ(result.m_nExitStatus, kExitFilesFailed);
    EXPECT_EQ(result.m_strStderr, testsupport::AsText("PUT " + out.Join("broken.dat") +
                                      "->/broken.dat: Input/output error\n"));
    EXPECT_EQ(m_served.ReadFile("broken.dat"), "server copy");
    EXPECT_EQ(m_served.ReadFile("good.dat"), "good");
}

// A service manager stopping a long sync (SIGTERM), or Ctrl+C: the upload
// under way is broken off at once and the server keeps its previous copy.
TEST_F(ClientProgramTest, AStopRequestDuringAnUploadBreaksItOffAndTheServerKeepsItsCopy) {
    StartServer();
    ASSERT_TRUE(m_served.WriteFile("big.bin", "old server copy"));
    testsupport::CTempDir out;
    // Sparse, so it costs no disk, yet takes a while to digest and send.
    ASSERT_TRUE(out.WriteFile("big.bin", ""));
    // 512LL << 20 is 536870912 bytes, a sparse file made by truncate.
    ASSERT_EQ(truncate(out.Join("big.bin").c_str(), 512LL << 20), 0);
    WriteScript(Server() + "[PUT]\nLocalFiles=big.bin\nLocalDir=" + out.Path() + "\nRemoteDir=\n");

    for (int nSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(nSignal);
        testsupport::CBackgroundProcess client;
        testsupport::CProcessOptions options;
        options.m_strWorkDir = m_client.Path();
        ASSERT_TRUE(client.Start({m_client.Join("TandrelClient"), "-silent", "-console"}, options))
            << client.Error();
        // The upload is under way once the server's temporary file is there.
        auto isUploading = [&] {
            for (const std::string& strName : m_served.List()) {
                if (strName[0] == '.') {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Polls every 5 ms for up to 60 seconds. Wait(5ms) also ends the loop if the client exits
        // before its upload starts.
        while (!isUploading() && std::chrono::steady_clock::now() < deadline &&
               !client.Wait(5ms)) {
        }
        ASSERT_TRUE(isUploading()) << ReadLog();
        const auto stopped = std::chrono::steady_clock::now();
        if (testsupport::IsWine()) {
            GTEST_SKIP() << "Wine delivers no console break to another process group";
        }
        client.Kill(nSignal);
        testsupport::CProcessResult result;
        ASSERT_TRUE(client.Wait(30s, &result));
        // The client must end within 3 seconds of the signal. It must exit on its own, not die by
        // the signal, with status 6.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
        EXPECT_FALSE(result.m_bSignaled);
        EXPECT_EQ(result.m_nExitStatus, kExitFilesFailed);
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run({"BROKEN OFF: PUT " + out.Join("big.bin") + "->/big.bin",
                                        "Run broken off", "No GET section found",
                                        "PUT Files: 0 OK, 1 FAILED!!"}))));
        EXPECT_EQ(result.m_strStderr, testsupport::AsText("PUT " + out.Join("big.bin") +
                                          "->/big.bin: broken off by a stop request\n"));
        // The server drops the partial upload once it sees the client gone.
        for (int i = 0; i < 200 && isUploading(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(m_served.List(),
                  (std::vector<std::string>{"big.bin", "empty.txt", "report.txt"}));
        EXPECT_EQ(m_served.ReadFile("big.bin"), "old server copy");
    }
}

TEST_F(ClientProgramTest, ANulAByteOrderMarkOrUtf16DoesNotHideTheSections) {
    StartServer();
    const std::string strGet = "[GET]\nRemoteFiles=report.txt\nLocalDir=" + InPath() +
                               "\nRemoteDir=\n";
    struct CCase {
        const char* pszName;
        std::string strScript;
    };
    const CCase cases[] = {
        {"NUL on a comment line", Server() + std::string(". note\0[PUT]\n", 13) + strGet},
        {"NUL after a value", Server() + std::string("[GET]\nRemoteFiles=report.txt\0x\n", 31) +
                                  "LocalDir=" + InPath() + "\n"},
        // As Windows editors save UTF-8.
        {"UTF-8 with mark", "\xEF\xBB\xBF" + Server() + strGet},
        {"UTF-16 with mark", Utf16(Server() + strGet, false, true)},
        {"UTF-16 big-endian with mark", Utf16(Server() + strGet, true, true)},
        {"UTF-16 without mark", Utf16(Server() + strGet, false, false)},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::filesystem::remove_all(InPath());
        WriteScript(c.strScript);
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run({GetLine("OK TRANSM", "report.txt"), "GET Files: 1 OK",
                                        "No PUT section found"}))));
        EXPECT_EQ(result.m_nExitStatus, kExitOk);
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(""));
        EXPECT_EQ(m_local.ReadFile("In/report.txt"), "monthly report\n");
    }
}

TEST_F(ClientProgramTest, ScriptsThatCannotBeUsedEndTheProgramWithTheirMessages) {
    ASSERT_TRUE(m_local.WriteFile("plainfile", "x"));
    struct CCase {
        const char* pszName;
        // Every case must print its messages on standard error, print nothing on standard output,
        // and end with status 2. "Can't open file" always comes last.
        std::string strScript;  // empty: no script at all
        std::string strMessages;
    };
    const std::string strCantOpen =
        "Can't open file '" + m_client.Join("TandrelClient.INI") + "'!!!\n";
    const std::vector<CCase> cases = {
        {"missing", "", strCantOpen},
        {"port with letters", "[SERVER]\nLabel=x\nPort=21x\n",
         "Syntax error. Invalid Port!!!. You must specify a number or \"BT\" for bluetooth "
         "(TandrelClient.INI, line 3)\n" +
             strCantOpen},
        {"folder that cannot be made",
         "[GET]\nRemoteFiles=a.txt\nLocalDir=" + m_local.Join("plainfile/In") + "\n",
         "ERROR: Cannot create folder '" + m_local.Join("plainfile/In") +
             "' (TandrelClient.INI, line 3)\n" + strCantOpen},
        {"wildcard fetch from a server",
         "[SERVER]\nPort=21\n\n[GET]\nRemoteFiles=a.txt;*.dat\n",
         "Syntax error. Metacharacters are no allowed in GET->RemoteFiles (TandrelClient.INI, "
         "line 5)\n" +
             strCantOpen},
        // Files would be fetched into, or looked for in, the root.
        {"GET section without a local folder", "[GET]\nRemoteFiles=a.txt\nRemoteDir=r\n",
         "Syntax error. Missing LocalDir. You must specify the local folder of every PUT and GET "
         "section (TandrelClient.INI, line 1)\n" +
             strCantOpen},
        {"PUT section without a local folder", "[SERVER]\nLabel=x\n[PUT]\nLocalFiles=*.dat\n",
         "Syntax error. Missing LocalDir. You must specify the local folder of every PUT and GET "
         "section (TandrelClient.INI, line 3)\n" +
             strCantOpen},
        {"bad lines before a bad version",
         "junk\n[TandrelClient]\nVersion=Quillon 9\n",
         "Syntax error. This line will be ignored (TandrelClient.INI, line 1)\n"
         "Syntax error. Invalid version!!! (TandrelClient.INI, line 3)\n" +
             strCantOpen},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::filesystem::remove(m_client.Join("TandrelClient.INI"));
        if (!c.strScript.empty()) {
            WriteScript(c.strScript);
        }
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitScriptFailed);
        EXPECT_EQ(result.m_strStdout, testsupport::AsText(""));
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(c.strMessages));
    }
}

// A PUT section's remote folder is made, with the folders above it, when
// it is missing; a run that finds it there asks for nothing more.
TEST_F(ClientProgramTest, AMissingRemoteFolderIsMadeWithItsParents) {
    StartServer();
    ASSERT_TRUE(std::filesystem::create_directory(m_served.Join("incoming")));
    ASSERT_TRUE(m_served.WriteFile("incoming/keep.txt", "there before"));
    WriteScript(Server() + "[PUT]\nLocalFiles=*.dat\nLocalDir=" + m_local.Path() +
                "\nRemoteDir=incoming/PC-7/today\n");
    for (const char* pszOutcome : {"OK TRANSM", "OK EQUAL"}) {
        SCOPED_TRACE(pszOutcome);
        // Only the server's trace from this run is searched, so MKD must appear in the first run
        // and not in the second.
        const size_t nTraceBefore = m_serverProcess.Stdout().size();
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << ReadLog() << result.m_strStderr;
        EXPECT_EQ(result.m_strStderr, "");
        EXPECT_NE(ReadLog().find(testsupport::AsText(
                      "PUT Files: 2 OK\n")),
                  std::string::npos)
            << ReadLog();
        EXPECT_EQ(m_served.ReadFile("incoming/PC-7/today/b.dat"), "bravo");
        EXPECT_EQ(m_served.ReadFile("incoming/keep.txt"), "there before");
        const std::string strTrace = m_serverProcess.Stdout().substr(nTraceBefore);
        EXPECT_EQ(strTrace.find("R: MKD") != std::string::npos, std::string(pszOutcome) == "OK TRANSM")
            << strTrace;
    }
}

// KeepTimes=Yes gives each copy its source's modification time, both ways;
// without it a copy is dated by its transfer, as jobs downstream may expect.
TEST_F(ClientProgramTest, KeptTimesGoWithTheCopiesBothWays) {
    namespace fs = std::filesystem;
    StartServer();
    // Five years back, floored to whole seconds, so the exact == comparisons do not depend on
    // sub-second parts being copied.
    const fs::file_time_type served = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5));
    // Thirty hours earlier than the served time, so a copy dated from the wrong source would not
    // match.
    const fs::file_time_type local = served - std::chrono::hours(30);
    for (const bool bKeep : {false, true}) {
        SCOPED_TRACE(bKeep ? "KeepTimes=Yes" : "without KeepTimes");
        fs::remove(m_served.Join("b.dat"));
        fs::remove_all(InPath());
        fs::last_write_time(m_served.Join("report.txt"), served);
        fs::last_write_time(m_local.Join("b.dat"), local);
        // KeepTimes=Yes goes right after the Log line, inside the [SERVER] section.
        WriteScript(Server() + (bKeep ? "KeepTimes=Yes\n" : "") + "[GET]\nRemoteFiles=report.txt\nLocalDir=" +
                    InPath() + "\nRemoteDir=\n[PUT]\nLocalFiles=b.dat\nLocalDir=" + m_local.Path() +
                    "\nRemoteDir=\n");
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << ReadLog();
        EXPECT_EQ(result.m_strStderr, "");
        EXPECT_EQ(fs::last_write_time(m_local.Join("In/report.txt")) == served, bKeep);
        EXPECT_EQ(fs::last_write_time(m_served.Join("b.dat")) == local, bKeep);
    }
}

// LogKeep=Yes keeps the earlier runs in the log file: each run begins with
// a dated line that names the script, every line is time-stamped, and the
// cause of a failure follows its line (a cron job's standard error is gone
// by the time anyone reads the log).
TEST_F(ClientProgramTest, AKeptLogHoldsEveryRunTimeStampedWithTheCausesOfFailures) {
    StartServer();
    WriteScript(Server() + "LogKeep=Yes\n[GET]\nRemoteFiles=report.txt; missing.txt\nLocalDir=" + InPath() +
                "\nRemoteDir=\n");
    // The program's --version output, without its trailing CR or LF, begins each kept run's first
    // line.
    std::string strVersion = RunClient({"--version"}).m_strStdout;
    strVersion.erase(strVersion.find_last_not_of("\r\n") + 1);
    const std::string strCause = "GET /missing.txt->" + testsupport::JoinPath(InPath(), "missing.txt") +
                                 ": 550 Requested action not taken. File or directory unavailable.";
    std::vector<std::string> expected;
    // The two runs differ only in report.txt's outcome: transmitted the first time and equal the
    // second. missing.txt fails in both, and its cause follows its FAILED line.
    for (const char* pszReport : {"OK TRANSM", "OK EQUAL"}) {
        testsupport::CProcessResult result = RunClient({"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitFilesFailed);
        EXPECT_EQ(result.m_strStderr, testsupport::AsText(strCause + "\n"));
        expected.push_back(strVersion + ": run of " + m_client.Join("TandrelClient.INI"));
        const std::vector<std::string> lines =
            Run({GetLine(pszReport, "report.txt"),
                 "FAILED!!: GET /missing.txt->" + testsupport::JoinPath(InPath(), "missing.txt"),
                 "Cause: " + strCause, "GET Files: 1 OK, 1 FAILED!!", "No PUT section found"});
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    // A line must start with "YYYY-MM-DD HH:MM:SS " and may end with a CR. The text after the
    // stamp is compared, so the log must hold both runs in order and nothing else.
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)\r?)");
    std::vector<std::string> found;
    std::istringstream log(ReadLog());
    for (std::string strLine; std::getline(log, strLine);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(strLine, match, stamped)) << strLine;
        found.push_back(match[1]);
    }
    EXPECT_EQ(found, expected);
}

// A dry run compares as a run does and logs what would move, and changes
// nothing on either side: no file moves, no folder is made here or there.
// The run that follows does what the dry run said.
TEST_F(ClientProgramTest, ADryRunLogsWhatWouldMoveAndChangesNothing) {
    StartServer();
    // The server's b.dat already equals the local one, so the first PUT section reports it equal
    // even in a dry run. The second section's copy into "new" is still a transfer.
    ASSERT_TRUE(m_served.WriteFile("b.dat", "bravo"));
    WriteScript(Server() + "[GET]\nRemoteFiles=report.txt\nLocalDir=" + InPath() +
                "\nRemoteDir=\n[PUT]\nLocalFiles=a.dat;b.dat\nLocalDir=" + m_local.Path() +
                "\nRemoteDir=\n[PUT]\nLocalFiles=b.dat\nLocalDir=" + m_local.Path() +
                "\nRemoteDir=new\n");
    const std::vector<std::string> served = m_served.List();
    const std::string strNew = "PUT " + m_local.Join("b.dat") + "->new/b.dat";
    for (const char* pszWould : {"WOULD TRANSM", "OK TRANSM"}) {
        SCOPED_TRACE(pszWould);
        const bool bDry = std::string(pszWould) == "WOULD TRANSM";
        testsupport::CProcessResult result =
            RunClient(bDry ? std::vector<std::string>{"-silent", "-dryrun"} : std::vector<std::string>{"-silent"});
        EXPECT_EQ(result.m_nExitStatus, kExitOk) << result.m_strStderr;
        EXPECT_EQ(result.m_strStderr, "");
        // A dry run writes "WOULD TRANSM" where a real run writes "OK TRANSM" and counts those
        // lines as OK: "PUT Files: 3 OK" covers a.dat, b.dat and new/b.dat.
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run({
                                 GetLine(pszWould, "report.txt"),
                                 PutLine(pszWould, "a.dat"),
                                 PutLine("OK EQUAL", "b.dat"),
                                 std::string(pszWould) + ": " + strNew,
                                 "GET Files: 1 OK",
                                 "PUT Files: 3 OK",
                             }))));
        EXPECT_EQ(std::filesystem::exists(InPath()), !bDry);
        EXPECT_EQ(m_served.Exists("a.dat"), !bDry);
        EXPECT_EQ(m_served.Exists("new"), !bDry);
        if (bDry) {
            EXPECT_EQ(m_served.List(), served);
        }
    }
}

// One installed program runs any number of scripts: -ini= names the one to
// run, and the file beside the program is not read; a named script that
// cannot be read says which.
TEST_F(ClientProgramTest, TheScriptNamedOnTheCommandLineIsRunInsteadOfTheOneBesideIt) {
    StartServer();
    // The script beside the program is unusable and would end the run with status 2, so a
    // successful run shows it was not read.
    WriteScript("junk\n[TandrelClient]\nVersion=Quillon 9\n");
    testsupport::CTempDir elsewhere;
    ASSERT_TRUE(elsewhere.WriteFile("client.ini", Server() + Sections()));
    testsupport::CProcessResult named = RunClient({"-silent", "-ini=" + elsewhere.Join("client.ini")});
    EXPECT_EQ(named.m_nExitStatus, kExitOk) << ReadLog() << named.m_strStderr;
    EXPECT_EQ(named.m_strStderr, "");
    EXPECT_NE(ReadLog().find(testsupport::AsText(GetLine("OK TRANSM", "report.txt") + "\n")),
              std::string::npos)
        << ReadLog();
    EXPECT_EQ(m_served.ReadFile("b.dat"), "bravo");

    // A -ini= file that cannot be opened gives status 2 and names that path.
    testsupport::CProcessResult missing = RunClient({"-silent", "-ini=" + elsewhere.Join("missing.ini")});
    EXPECT_EQ(missing.m_nExitStatus, kExitScriptFailed);
    EXPECT_EQ(missing.m_strStderr,
              testsupport::AsText("Can't open file '" + elsewhere.Join("missing.ini") + "'!!!\n"));
}

// Relative local folders are the script's, not those of the folder that cron
// or a service manager happens to start the program in.
TEST_F(ClientProgramTest, RelativeLocalFoldersAreTheScriptsFolders) {
    StartServer();
    std::filesystem::create_directory(m_client.Join("out"));
    ASSERT_TRUE(m_client.WriteFile("out/b.dat", "bravo"));
    WriteScript(Server() + "[GET]\nRemoteFiles=report.txt\nLocalDir=In\nRemoteDir=\n"
                           "[PUT]\nLocalFiles=b.dat\nLocalDir=out\nRemoteDir=\n");
    testsupport::CTempDir elsewhere;
    // Starts from an empty folder instead of m_client. The relative In and out must still resolve
    // beside the script.
    testsupport::CProcessOptions options;
    options.m_strWorkDir = elsewhere.Path();
    options.m_timeLimit = 60s;
    testsupport::CProcessResult result = testsupport::RunProgram(
        testsupport::InTerminal({m_client.Join("TandrelClient"), "-silent"}), options);
    EXPECT_EQ(result.m_nExitStatus, kExitOk) << result.m_strStderr;
    EXPECT_EQ(ReadLog(),
              testsupport::AsText(Lines(Run(
                  {"OK TRANSM: GET /report.txt->" + testsupport::JoinPath(m_client.Join("In"),
                                                                          "report.txt"),
                   "OK TRANSM: PUT " + testsupport::JoinPath(m_client.Join("out"), "b.dat") +
                       "->/b.dat",
                   "GET Files: 1 OK", "PUT Files: 1 OK"}))));
    EXPECT_EQ(m_client.ReadFile("In/report.txt"), "monthly report\n");
    EXPECT_EQ(m_served.ReadFile("b.dat"), "bravo");
    // Nothing was made or fetched into the starting folder.
    EXPECT_EQ(elsewhere.List(), std::vector<std::string>{});
}

// A name that cannot be looked up is said, with its line, before the
// terminal asks for the address; the input ends and no run takes place.
TEST_F(ClientProgramTest, AnAddressThatIsNotFoundIsSaidBeforeItIsAskedFor) {
    std::string strScript = Server() + NothingToSend();
    strScript.replace(strScript.find("Address=127.0.0.1"), 17, "Address=no-such-host.invalid");
    WriteScript(strScript);
    testsupport::CProcessResult result = RunClient({"-silent"});
    EXPECT_EQ(result.m_nExitStatus, kExitNoRun);
    // After the lookup error, the program prompts "Address: " on standard error. With no input it
    // ends with status 3, before any log is written.
    EXPECT_EQ(result.m_strStderr,
              testsupport::AsText("ERROR: Cannot find host name 'no-such-host.invalid' "
                                  "(TandrelClient.INI, line 5)\nAddress: "));
    EXPECT_FALSE(m_client.Exists("sync.log"));
}

TEST_F(ClientProgramTest, AMissingPasswordIsAskedForThenALinePressesConnect) {
    StartServer();
    std::string strScript = Server() + NothingToSend();
    // Drops the whole "Pwd=pw\n" line (7 characters), so the script has no password.
    strScript.replace(strScript.find("Pwd=pw\n"), 7, "");
    WriteScript(strScript);

    // With "silent" the run still waits for the value; once typed, the
    // program runs and ends by itself.
    testsupport::CProcessResult result = RunClient({"-silent"}, "pw\n\n");
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    EXPECT_EQ(result.m_strStderr, testsupport::AsText("Password: "));
    EXPECT_EQ(result.m_strStdout,
              testsupport::AsText("Label: Test office\nAddress: 127.0.0.1\nPort: " + std::to_string(m_nPort) +
                  "\nUser: op\nPassword: \n" + Lines(Run(NothingSent()))));

    // A wrong value is refused and asked for again.
    std::filesystem::remove(LogPath());
    // Removes "Port=" plus its digits and newline, so the port is asked for as well.
    strScript.replace(strScript.find("Port="), 5 + std::to_string(m_nPort).size() + 1, "");
    WriteScript(strScript);
    // Port gets "21x" and Password gets "pw". The empty line then presses Connect, which refuses
    // the port with "Invalid parameter" and asks for Port again. The real port and a second empty
    // line start the run.
    result = RunClient({"-silent"}, "21x\npw\n\n" + std::to_string(m_nPort) + "\n\n");
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    EXPECT_EQ(result.m_strStderr, testsupport::AsText("Port: Password: Invalid parameter\nPort: "));
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(Run(NothingSent()))));

    // Without an answer the program ends without a run.
    std::filesystem::remove(LogPath());
    // With no input at all, no prompt gets an answer and no log is made.
    result = RunClient({"-silent"});
    EXPECT_EQ(result.m_nExitStatus, kExitNoRun);
    EXPECT_FALSE(m_client.Exists("sync.log"));
}

TEST_F(ClientProgramTest, ADeviceRunCopiesBothWaysAndExpandsWildcardFetches) {
    testsupport::CTempDir device;
    std::filesystem::create_directories(device.Join("Data"));
    ASSERT_TRUE(device.WriteFile("Data/setup.txt", "device setup"));
    ASSERT_TRUE(device.WriteFile("Data/readme.doc", "not matched"));
    // The port value names the device transport, so the script has no Address. Remote folders use
    // backslashes, and names are joined to them with "/" in the log.
    WriteScript("[SERVER]\nLabel=Handheld\nPort=ActiveSync\nUser=op\nPwd=pw\nLog=" + LogPath() +
                "\n[GET]\nRemoteFiles=*.txt\nLocalDir=" + InPath() +
                "\nRemoteDir=\\Data\n[PUT]\nLocalFiles=b.dat\nLocalDir=" + m_local.Path() +
                "\nRemoteDir=\\Inbox\n");
    // Points the client at a local folder that it treats as the device's storage.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TANDREL_DEVICE_ROOT", device.Path()}};
    // *.txt matches setup.txt only. A device run logs no welcome or login lines.
    const std::string strExpected = Lines({
        "Trying to connect to device via ActiveSync...",
        "Connected",
        "OK TRANSM: GET \\Data/setup.txt->" + testsupport::JoinPath(InPath(), "setup.txt"),
        "OK TRANSM: PUT " + m_local.Join("b.dat") + "->\\Inbox/b.dat",
        "GET Files: 1 OK",
        "PUT Files: 1 OK",
        "Disconnecting from server...",
        "Disconnected",
    });
    // A device has no digests: the second run copies again.
    for (int nRun = 0; nRun < 2; ++nRun) {
        SCOPED_TRACE(nRun);
        testsupport::CProcessResult result = RunClient({"-silent"}, "", env);
        EXPECT_EQ(ReadLog(), testsupport::AsText(strExpected));
        EXPECT_EQ(result.m_nExitStatus, kExitOk);
        EXPECT_EQ(m_local.ReadFile("In/setup.txt"), "device setup");
        EXPECT_EQ(device.ReadFile("Inbox/b.dat"), "bravo");
        EXPECT_FALSE(m_local.Exists("In/readme.doc"));
    }

    // No device attached.
    testsupport::CProcessResult result = RunClient({"-silent"});
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines({"Trying to connect to device via ActiveSync...",
                                "Can't connect!!!"})));
    EXPECT_EQ(result.m_nExitStatus, kExitConnectFailed);
}

}  // namespace
