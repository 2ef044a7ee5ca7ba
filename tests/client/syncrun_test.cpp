// The sync run against peers in this process, whose timing the tests choose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/syncrun.h"
#include "tests/support/tempdir.h"

namespace {

// The far side the fake peers share: the files they were sent, and which
// peer sent each.
struct CFakeServer {
    // Guards both maps, because with several connections the sessions' Put calls store files from
    // different threads at once.
    std::mutex mutex;
    // Remote name to the bytes read from the local file; a second upload of the same name replaces
    // the first.
    std::map<std::string, std::string> mapFiles;
    // Remote name to the id of the peer whose Put stored it; the shared-connections test needs
    // more than one distinct id here.
    std::map<std::string, int> mapSentBy;
};

// A peer that keeps its files in a CFakeServer. An upload takes longer the
// earlier its file comes in the name order, so that files given out later
// finish first wherever they went.
class CFakePeer : public CTransferPeer {
public:
    // A peer built with bReachable false fails every Connect and reports "unreachable" as its
    // cause.
    CFakePeer(CFakeServer& server, int nId, bool bReachable = true)
        : m_server(server), m_nId(nId), m_bReachable(bReachable) {}
    // Also fails once Cancel has been called, so a cancelled peer cannot start a session.
    bool Connect(const std::string&, unsigned int) override { return m_bReachable && !m_bCancelled; }
    bool Login(const std::string&, const std::string&) override { return true; }
    bool SetBinaryType() override { return true; }
    // Hands back one empty digest per name, so the result always has as many entries as vecNames;
    // the tests then expect all forty files to be put.
    std::vector<std::string> GetRemoteDigests(const std::vector<std::string>& vecNames,
                                              const std::function<void()>& fnMeanwhile) override {
        // Called once, before the digests are returned, which lets the run show its comparing
        // progress while the peer is busy.
        fnMeanwhile();
        return std::vector<std::string>(vecNames.size());
    }
    // Always fails; the scripts these tests use have no GET section.
    bool Get(const std::string&, const std::string&) override { return false; }
    bool Put(const std::string& strLocalPath, const std::string& strRemoteName) override {
        // Takes the two digits after the first 'f' of the remote name, e.g. "/f07.dat" gives
        // substr(2, 2) = "07", so index 7.
        const int nIndex = std::stoi(strRemoteName.substr(strRemoteName.find('f') + 1, 2));
        // f07 sleeps 2 * (40 - 7) = 66 ms, f00 sleeps 80 ms and f39 only 2 ms, so later names
        // finish before earlier ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (40 - nIndex)));
        // Checked after the sleep, so a Cancel that arrives during the wait leaves nothing on the
        // server.
        if (m_bCancelled) {
            return false;
        }
        std::string strData;
        platform::CFile file;
        if (!file.Open(strLocalPath, platform::CFile::modeRead)) {
            return false;
        }
        // Sized to the whole file, so the stored copy is the complete content ("file 7" for
        // f07.dat).
        strData.resize(static_cast<size_t>(file.GetLength()));
        file.Read(strData.data(), strData.size());
        // Held only for the two map writes, so the sleeps and file reads of different sessions
        // overlap.
        std::lock_guard<std::mutex> lock(m_server.mutex);
        m_server.mapFiles[strRemoteName] = strData;
        m_server.mapSentBy[strRemoteName] = m_nId;
        return true;
    }
    // The remote side lists no files and reports 0.
    int ListFiles(std::vector<std::string>& vecNames, const std::string&) override {
        vecNames.clear();
        return 0;
    }
    bool Quit() override { return true; }
    // m_bCancelled is atomic, so Cancel may be called from a thread other than the one running
    // Put.
    void Cancel() override { m_bCancelled = true; }
    bool IsCancelled() const override { return m_bCancelled; }
    void SetProgressFunction(ProgressFunction) override {}
    // ExpectedLines wants this logged as "220 Fake", without the line end.
    std::string GetLastReply() const override { return "220 Fake\r\n"; }
    // The text a failed Connect leaves; the unreachable-session test expects it as "connection 2
    // of 2: unreachable".
    std::string GetFailureCause() const override { return m_bReachable ? "refused" : "unreachable"; }
    platform::CError GetError() const override { return {}; }

private:
    CFakeServer& m_server;
    int m_nId;
    bool m_bReachable;
    std::atomic<bool> m_bCancelled{false};
};

// A sink that keeps everything the run reports, so the tests can compare the log, the causes and
// the order of progress against expectations.
class CRecordingSink : public CSyncRunSink {
public:
    // Each line goes into vecEvents as well as vecLines, so vecEvents shows where the progress
    // markers fall among the lines.
    void AddLogLine(const std::string& strLine) override {
        vecLines.push_back(strLine);
        vecEvents.push_back(strLine);
    }
    void WriteFailureCause(const std::string& strLine) override { vecCauses.push_back(strLine); }
    // Recorded as, e.g., "<comparing 1 of 40: f00.dat>"; the comparing test inserts exactly this
    // form.
    void ShowComparing(size_t nFirst, size_t nTotal, const std::string& strName) override {
        vecEvents.push_back("<comparing " + std::to_string(nFirst) + " of " +
                            std::to_string(nTotal) + ": " + strName + ">");
    }
    void EndProgress() override { vecEvents.push_back("<end>"); }
    std::vector<std::string> vecLines;
    std::vector<std::string> vecCauses;
    // The lines, the comparing and its end, as they came.
    std::vector<std::string> vecEvents;
};

class SyncRunTest : public ::testing::Test {
protected:
    // Builds forty files, f00.dat to f39.dat, in a temporary folder and a script with one PUT
    // section for them.
    void SetUp() override {
        for (int i = 0; i < 40; ++i) {
            char szName[16];
            // "%02d" keeps every name to two digits, which the fake Put parses; 16 bytes hold
            // "f39.dat" with room to spare.
            std::snprintf(szName, sizeof(szName), "f%02d.dat", i);
            const std::string strName = szName;
            // Content "file 7" for f07.dat, so each stored copy can be told apart.
            ASSERT_TRUE(m_dir.WriteFile(strName, "file " + std::to_string(i)));
        }
        m_script.SetAddress("127.0.0.1");
        m_script.m_nPort = 21;
        m_script.SetUser("op");
        // Only a PUT section is added, which is why the expected log contains "No GET section
        // found".
        CFileSyncClientPutGet section;
        section.m_strFiles = {"*.dat"};
        section.m_strLocalDir = m_dir.Path();
        m_script.m_PutList.push_back(section);
        // m_vecNames gets the order in which the run finds the files, and ExpectedLines lists the
        // OK lines in that order.
        CSyncRun::FindLocalFiles(m_vecNames, "*.dat", m_dir.Path());
    }

    // The lines the run logs for the files, in the order it found them.
    std::vector<std::string> ExpectedLines() const {
        // The five connect and login lines, with the reply of GetLastReply in third place.
        std::vector<std::string> vecLines = {"Trying to connect to 127.0.0.1:21...", "Connected",
                                             "220 Fake", "Trying to log as op...", "Login OK"};
        for (const std::string& strName : m_vecNames) {
            vecLines.push_back("OK TRANSM: PUT " + MakeLocalPath(m_dir.Path(), strName) + "->/" +
                               strName);
        }
        // "40 OK" matches the forty files SetUp writes; changing that count means changing this
        // line.
        vecLines.insert(vecLines.end(), {"No GET section found", "PUT Files: 40 OK",
                                         "Disconnecting from server...", "Disconnected"});
        return vecLines;
    }

    testsupport::CTempDir m_dir;
    CSyncScript m_script;
    std::vector<std::string> m_vecNames;
    CFakeServer m_server;
    CRecordingSink m_sink;
};

TEST_F(SyncRunTest, SeveralConnectionsShareTheFilesAndTheLogKeepsTheirOrder) {
    // Four connections: the client plus three peers from the factory.
    m_script.m_nConnections = 4;
    CFakePeer client(m_server, 1);
    CSyncRun run(m_script, false, m_sink, client);
    // Starts at 1 for the client, so the pre-increment gives the made peers ids 2, 3 and 4, and
    // three calls leave it at 4.
    int nMade = 1;
    run.SetPeerFactory([&] { return std::make_unique<CFakePeer>(m_server, ++nMade); });
    EXPECT_EQ(run.Run(), ERunOutcome::AllOk);
    // Although later files finish first, the log must still list them in the order they were
    // found.
    EXPECT_EQ(m_sink.vecLines, ExpectedLines());
    EXPECT_TRUE(m_sink.vecCauses.empty());
    EXPECT_EQ(nMade, 4);
    std::set<int> setSenders;
    ASSERT_EQ(m_server.mapFiles.size(), 40u);
    for (const auto& [strName, nId] : m_server.mapSentBy) {
        setSenders.insert(nId);
    }
    // At least two distinct sender ids show that the files were really divided among the sessions.
    EXPECT_GT(setSenders.size(), 1u) << "every file went through one session";
}

TEST_F(SyncRunTest, ASessionThatCannotConnectLeavesItsShareToTheOthers) {
    m_script.m_nConnections = 2;
    CFakePeer client(m_server, 1);
    CSyncRun run(m_script, false, m_sink, client);
    // Every peer this factory makes is unreachable, so only the client can carry the files.
    run.SetPeerFactory([&] {
        const bool bReachable = false;
        return std::make_unique<CFakePeer>(m_server, 2, bReachable);
    });
    // A failed extra session is not a failed run: the outcome stays AllOk and all forty files
    // still arrive.
    EXPECT_EQ(run.Run(), ERunOutcome::AllOk);
    EXPECT_EQ(m_sink.vecLines, ExpectedLines());
    // The only cause written is the failed session's, numbered among the two connections.
    EXPECT_EQ(m_sink.vecCauses, std::vector<std::string>{"connection 2 of 2: unreachable"});
    EXPECT_EQ(m_server.mapFiles.size(), 40u);
}

TEST_F(SyncRunTest, OneConnectionWithoutAFactoryIsTheClientAlone) {
    // Three connections are asked for, but without a factory the client must do all the work
    // alone.
    m_script.m_nConnections = 3;
    CFakePeer client(m_server, 1);
    CSyncRun run(m_script, false, m_sink, client);
    EXPECT_EQ(run.Run(), ERunOutcome::AllOk);
    EXPECT_EQ(m_sink.vecLines, ExpectedLines());
    // Every file must carry the client's id 1.
    for (const auto& [strName, nId] : m_server.mapSentBy) {
        EXPECT_EQ(nId, 1) << strName;
    }
}

TEST_F(SyncRunTest, TheComparingIsShownWhileTheDigestsAreTakenAndEndsBeforeTheFilesLines) {
    // A peer that notes in the sink's record when it is asked for digests.
    class CNotingPeer : public CFakePeer {
    public:
        // Keeps a reference to the fixture's sink, so its note lands in the same vecEvents as the
        // run's own events.
        CNotingPeer(CFakeServer& server, CRecordingSink& sink) : CFakePeer(server, 1), m_sink(sink) {}
        std::vector<std::string> GetRemoteDigests(const std::vector<std::string>& vecNames,
                                                  const std::function<void()>& fnMeanwhile) override {
            // Noted before the base call, and so before fnMeanwhile runs.
            m_sink.vecEvents.push_back("<digests of " + std::to_string(vecNames.size()) + ">");
            return CFakePeer::GetRemoteDigests(vecNames, fnMeanwhile);
        }

    private:
        CRecordingSink& m_sink;
    };
    CNotingPeer client(m_server, m_sink);
    CSyncRun run(m_script, false, m_sink, client);
    EXPECT_EQ(run.Run(), ERunOutcome::AllOk);
    // The OK lines are expected in the same order as in the other tests.
    std::vector<std::string> vecExpected = ExpectedLines();
    // After "Login OK": the forty small files are compared together.
    vecExpected.insert(vecExpected.begin() + 5,
                       {"<comparing 1 of 40: " + m_vecNames[0] + ">", "<digests of 40>", "<end>"});
    // vecEvents is compared, so any change in where the markers fall among the log lines fails
    // this test.
    EXPECT_EQ(m_sink.vecEvents, vecExpected);
}

}  // namespace
