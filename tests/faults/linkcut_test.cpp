#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/faults/fault_fixture.h"
#include "tests/faults/link_relay.h"
#include "tests/server/ftp_test_client.h"
#include "tests/support/fsutil.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

// The link between TandrelClient and TandrelServer cut in the middle of a
// run: a batch of small files with their commands sent ahead, a big file
// whose bytes flow (in block mode, the middle of a block stream), several
// sessions at once. Whatever was on its way, a file is either whole on the
// receiving side or as it was there before (absent when it was absent):
// never a part, never a mix. The client ends by itself and says what became
// of each file, nothing is left behind that a later run could take for
// data, and the server goes on serving: the next run moves what is missing.

namespace {

using namespace faulttest;

// Many small files, so that the cut comes in the middle of their batch.
constexpr int kSmallFiles = 400;
constexpr size_t kSmallFileBytes = 8 * 1024;
// Beside a big file, fewer: the cut comes in the big one.
constexpr int kSmallFilesBesideBig = 60;
// A temporary file this big in the receiving folder is the big file's.
constexpr uintmax_t kBigUnderWayBytes = 1 << 20;

struct CLinkCutCase {
    const char* pszName;
    bool bGet;         // the files come from the server, or go to it
    bool bBigFile;     // a big file among the small ones; the cut comes in it
    int nConnections;  // the script's Connections, and the server's MaxSessions
    // Passive: the client connects for data, and with a server in block
    // mode sends its uploads ahead through one data connection. Active: the
    // server connects, and the client sends each upload's commands and bytes
    // ahead of the last one's reply, in stream mode too.
    const char* pszDataMode = "Passive";
};

void PrintTo(const CLinkCutCase& c, std::ostream* pStream) {
    *pStream << c.pszName;
}

class LinkCutTest : public FaultTest, public ::testing::WithParamInterface<CLinkCutCase> {
protected:
    // One file of the run: what the sender has, and what the receiver had.
    struct CFile {
        std::string strName;
        std::string strNew;              // empty for the big file (see its path)
        std::optional<std::string> old;  // the receiver's copy before, if any
        bool bBig = false;
    };

    void MakeFiles() {
        const CLinkCutCase& c = GetParam();
        const int nSmall = c.bBigFile ? kSmallFilesBesideBig : kSmallFiles;
        for (int i = 0; i < nSmall; ++i) {
            char szName[16];
            std::snprintf(szName, sizeof(szName), "f%03d.bin", i);
            CFile file;
            file.strName = szName;
            // Each file's bytes its own, so that one file's bytes in another's
            // place show.
            file.strNew = TestBytes(kSmallFileBytes);
            file.strNew.replace(0, file.strName.size(), file.strName);
            // Half of them replace an older copy (shorter: its arrival shows
            // in its size).
            if (i % 2 == 0) {
                file.old = "old copy of " + file.strName;
            }
            m_vecFiles.push_back(file);
            if (c.bBigFile && i == nSmall / 2 - 1) {
                CFile big;
                big.strName = "big.bin";
                big.bBig = true;
                // A fetch must not make the server digest 128 MiB within the
                // cut run's short Timeout: only an upload replaces a copy.
                if (!c.bGet) {
                    big.old = "old copy of big.bin";
                }
                m_vecFiles.push_back(big);
            }
        }
        for (const CFile& file : m_vecFiles) {
            if (file.bBig) {
                ASSERT_TRUE(MakeSparseFile(SenderPath(file), kBigFileBytes));
            } else {
                ASSERT_TRUE(WriteWhole(SenderPath(file), file.strNew));
            }
            if (file.old) {
                ASSERT_TRUE(WriteWhole(ReceiverPath(file), *file.old));
            }
        }
    }

    std::string SenderPath(const CFile& file) const {
        return (GetParam().bGet ? m_served : m_local).Join(file.strName);
    }
    std::string ReceiverPath(const CFile& file) const {
        return GetParam().bGet ? m_local.Join("In/" + file.strName) : m_served.Join(file.strName);
    }
    // The run's file as the log names it.
    std::string Files(const CFile& file) const {
        return GetParam().bGet ? GetFiles(file.strName) : PutFiles(file.strName);
    }

    // The script towards nPort: the case's data connections and sessions,
    // one line per file so that the run takes them in this order.
    std::string Script(int nPort, int nTimeoutSeconds) const {
        const CLinkCutCase& c = GetParam();
        std::string strScript = Server(nPort, nTimeoutSeconds) + "DataMode=" + c.pszDataMode + "\n";
        if (c.nConnections > 1) {
            strScript += "Connections=" + std::to_string(c.nConnections) + "\n";
        }
        strScript += c.bGet ? "[GET]\n" : "[PUT]\n";
        for (const CFile& file : m_vecFiles) {
            strScript += (c.bGet ? "RemoteFiles=" : "LocalFiles=") + file.strName + "\n";
        }
        strScript += "LocalDir=" + (c.bGet ? InPath() : m_local.Path()) + "\nRemoteDir=\n";
        return strScript;
    }

    // Whether the receiver holds the sender's bytes of the file.
    bool HasNew(const CFile& file) const {
        return file.bBig ? SameBytes(SenderPath(file), ReceiverPath(file))
                         : ReadWhole(ReceiverPath(file)) == file.strNew;
    }
    // Whether the receiver holds what it held before: its old copy, or none.
    bool HasOld(const CFile& file) const {
        std::error_code error;
        const bool bExists = std::filesystem::exists(ReceiverPath(file), error);
        return file.old ? bExists && ReadWhole(ReceiverPath(file)) == *file.old : !bExists;
    }

    // Until the run is far enough for the cut: every session is there, and a
    // good part of the small files have arrived, or the big file's bytes
    // flow. False when the run ended first.
    bool WaitForCutPoint(testsupport::CBackgroundProcess& client, const CLinkRelay& relay) {
        const CLinkCutCase& c = GetParam();
        const testsupport::CTempDir& receiver = c.bGet ? m_local : m_served;
        const std::string strSub = c.bGet ? "In" : "";
        const auto deadline = CClock::now() + kEndLimit;
        while (CClock::now() < deadline) {
            size_t nArrived = 0;
            bool bBigUnderWay = false;
            if (c.bBigFile) {
                for (const std::string& strName : Temporaries(receiver, strSub)) {
                    std::error_code error;
                    const auto nSize = std::filesystem::file_size(
                        receiver.Join(strSub.empty() ? strName : strSub + "/" + strName), error);
                    bBigUnderWay = bBigUnderWay || (!error && nSize >= kBigUnderWayBytes);
                }
            } else {
                for (const CFile& file : m_vecFiles) {
                    std::error_code error;
                    if (std::filesystem::file_size(ReceiverPath(file), error) == kSmallFileBytes &&
                        !error) {
                        ++nArrived;
                    }
                }
            }
            if ((bBigUnderWay || nArrived >= m_vecFiles.size() / 4) &&
                relay.GetCommandConnections() >= c.nConnections) {
                return true;
            }
            if (client.Wait(2ms)) {
                return false;
            }
        }
        return false;
    }

    // Until the server has seen every session end: then it has thrown away
    // what it would not keep.
    bool WaitForServerSessionsToEnd() const {
        auto count = [](const std::string& strText, const std::string& strWhat) {
            size_t nCount = 0;
            for (size_t nAt = strText.find(strWhat); nAt != std::string::npos;
                 nAt = strText.find(strWhat, nAt + 1)) {
                ++nCount;
            }
            return nCount;
        };
        const auto deadline = CClock::now() + kEndLimit;
        while (CClock::now() < deadline) {
            const std::string strOutput = ServerOutput();
            const size_t nBegun = count(strOutput, "\nConnected to 127.0.0.1 (");
            if (nBegun > 0 && count(strOutput, "\nDisconnected from 127.0.0.1 (") == nBegun) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::vector<CFile> m_vecFiles;
};

std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> vecLines;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strText.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
        vecLines.push_back(strText.substr(nStart, nEnd - nStart));
    }
    if (nStart < strText.size()) {
        vecLines.push_back(strText.substr(nStart));
    }
    return vecLines;
}

TEST_P(LinkCutTest, EachFileWholeOrAsBeforeAndTheNextRunRepairs) {
    const CLinkCutCase& c = GetParam();
    if (c.nConnections > 1) {
        WriteServerSettings("MaxSessions=" + std::to_string(c.nConnections) + "\n");
    }
    StartServer();
    MakeFiles();
    CLinkRelay relay;
    ASSERT_TRUE(relay.Start(m_nPort));
    WriteScript(Script(relay.Port(), kTimeoutSeconds));

    testsupport::CBackgroundProcess client;
    StartClient(client);
    ASSERT_TRUE(WaitForCutPoint(client, relay)) << "the run ended before the cut\n"
                                                << ReadLog() << client.Stderr();
    relay.Cut();
    const testsupport::CProcessResult result = WaitForEnd(client);
    EXPECT_FALSE(result.m_bSignaled);
    EXPECT_EQ(result.m_nExitStatus, kExitFilesFailed) << result.m_strStderr;
    EXPECT_EQ(relay.GetError(), "");
    EXPECT_EQ(relay.GetCommandConnections(), c.nConnections);
    EXPECT_GT(relay.GetDataConnections(), 0);

    // Each file has its one line, in the order of the run, and the summary
    // counts them; a file the run never reached fails like the rest.
    const std::vector<std::string> logLines = SplitLines(ReadLog());
    const size_t nHead = Head().size();
    std::vector<std::string> body;
    std::vector<bool> vecMoved;
    int nOk = 0;
    for (size_t i = 0; i < m_vecFiles.size(); ++i) {
        const std::string strOk = "OK TRANSM: " + Files(m_vecFiles[i]);
        const bool bMoved = nHead + i < logLines.size() && logLines[nHead + i] == strOk;
        body.push_back(bMoved ? strOk : "FAILED!!: " + Files(m_vecFiles[i]));
        vecMoved.push_back(bMoved);
        nOk += bMoved ? 1 : 0;
    }
    const int nFailed = static_cast<int>(m_vecFiles.size()) - nOk;
    std::vector<std::string> expected = OneSection(c.bGet, body, nOk, nFailed);
    // Through the relay, the first line names its port.
    expected[0] = Head(relay.Port())[0];
    EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(expected)));
    // Each failed file says why, in the same order; a session that could
    // not log in before the cut says so after them.
    std::vector<std::string> causes;
    for (const std::string& strLine : SplitLines(result.m_strStderr)) {
        if (!std::regex_match(strLine, std::regex("connection [0-9]+ of [0-9]+: .+"))) {
            causes.push_back(strLine);
        }
    }
    std::vector<std::string> failedFiles;
    for (size_t i = 0; i < m_vecFiles.size(); ++i) {
        if (!vecMoved[i]) {
            failedFiles.push_back(Files(m_vecFiles[i]));
        }
    }
    ASSERT_EQ(causes.size(), failedFiles.size()) << result.m_strStderr;
    for (size_t i = 0; i < causes.size(); ++i) {
        EXPECT_EQ(causes[i].rfind(failedFiles[i] + ": ", 0), 0u) << causes[i];
        EXPECT_GT(causes[i].size(), failedFiles[i].size() + 2) << causes[i];
    }

    // Once the server has noticed the end of every session, each file is
    // whole or as it was on the receiving side, and nothing else is there.
    ASSERT_TRUE(WaitForServerSessionsToEnd()) << ServerOutput();
    std::vector<std::string> names;
    std::vector<bool> vecEqualBefore;
    for (size_t i = 0; i < m_vecFiles.size(); ++i) {
        const CFile& file = m_vecFiles[i];
        const bool bNew = HasNew(file);
        EXPECT_TRUE(bNew || HasOld(file))
            << file.strName << ": neither the sender's bytes nor the copy there before ("
            << (std::filesystem::exists(ReceiverPath(file))
                    ? std::to_string(std::filesystem::file_size(ReceiverPath(file))) + " bytes"
                    : std::string("absent"))
            << ")";
        EXPECT_TRUE(bNew || !vecMoved[i]) << file.strName << " was logged as moved";
        vecEqualBefore.push_back(bNew);
        if (bNew || file.old) {
            names.push_back(file.strName);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(c.bGet ? m_local.List("In") : m_served.List(), names);
    EXPECT_EQ(Temporaries(m_served, ""), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(m_local, "In"), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(m_local, ""), std::vector<std::string>{});

    // Straight to the server, the next run moves what is missing and the one
    // after finds everything equal. The big file is digested at the server
    // at idle priority: no Timeout there.
    WriteScript(Script(m_nPort, kNoTimeoutSeconds));
    for (const bool bRepair : {true, false}) {
        SCOPED_TRACE(bRepair ? "the run after the cut" : "the run after that");
        std::vector<std::string> repaired;
        for (size_t i = 0; i < m_vecFiles.size(); ++i) {
            repaired.push_back((bRepair && !vecEqualBefore[i] ? "OK TRANSM: " : "OK EQUAL: ") +
                               Files(m_vecFiles[i]));
        }
        const testsupport::CProcessResult repairResult = RunClient();
        EXPECT_EQ(ReadLog(), testsupport::AsText(Lines(OneSection(
                                 c.bGet, repaired, static_cast<int>(m_vecFiles.size()), 0))));
        EXPECT_EQ(repairResult.m_nExitStatus, kExitOk) << repairResult.m_strStderr;
    }
    for (const CFile& file : m_vecFiles) {
        EXPECT_TRUE(HasNew(file)) << file.strName;
    }
    EXPECT_EQ(Temporaries(m_served, ""), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(m_local, "In"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(LinkCut, LinkCutTest,
                         ::testing::Values(CLinkCutCase{"PutManySmallFiles", false, false, 1},
                                           CLinkCutCase{"GetManySmallFiles", true, false, 1},
                                           CLinkCutCase{"PutBigFileAmongSmallOnes", false, true, 1},
                                           CLinkCutCase{"GetBigFileAmongSmallOnes", true, true, 1},
                                           CLinkCutCase{"PutOverFourSessions", false, false, 4},
                                           CLinkCutCase{"GetOverFourSessions", true, false, 4},
                                           CLinkCutCase{"PutManySmallFilesServerConnecting", false,
                                                        false, 1, "Active"},
                                           CLinkCutCase{"PutBigFileAmongSmallOnesServerConnecting",
                                                        false, true, 1, "Active"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
