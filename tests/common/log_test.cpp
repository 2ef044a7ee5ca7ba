/*
 * Tests CLog, which puts each added line at the top of a list view and, when a log file is open,
 * writes it to that file at once, in the order the lines came. Each test builds a fresh fixture: a
 * temporary folder, a sink that collects reported errors, and a list that records what is shown.
 * The tests cover an open file that is emptied, a kept file that is added to with time stamps, and
 * paths that cannot be opened.
 */
#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/common/recording_sink.h"
#include "tests/support/fsutil.h"
#include "tests/support/tempdir.h"

using testsupport::CTempDir;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Records what the log shows. Each new line goes in at the front, as the view shows it, so the
// checks read from newest to oldest.
class CRecordingList : public CLogListView {
public:
    void InsertLogLine(const std::string& strLine) override {
        m_lines.insert(m_lines.begin(), strLine);
    }

    std::vector<std::string> m_lines;  // index 0 is the top
};

class LogTest : public ::testing::Test {
protected:
    CTempDir m_dir;
    CRecordingSink m_sink;
    CRecordingList m_list;
    // Declared after m_sink and m_list because members are built in declaration order, and the log
    // is handed both when it is built.
    CLog m_log{m_sink, &m_list};
};

TEST_F(LogTest, NewestLineOnTopOldestFirstInTheFile) {
    std::string strPath = m_dir.Join("run.log");
    m_log.OpenLogFile(strPath);
    ASSERT_TRUE(m_log.HasLogFile());
    m_log.AddLogLine("Connecting to server...");
    m_log.AddLogLine("OK EQUAL: PUT a.txt->in/a.txt");
    m_log.AddLogLine("");
    m_log.AddLogLine("Disconnected");
    EXPECT_THAT(m_list.m_lines, ElementsAre("Disconnected", "", "OK EQUAL: PUT a.txt->in/a.txt",
                                            "Connecting to server..."));
    // Every line is in the file as soon as it is shown, before the file is closed.
    EXPECT_EQ(m_dir.ReadFile("run.log").value_or("<missing>"),
              testsupport::AsText("Connecting to server...\nOK EQUAL: PUT a.txt->in/a.txt\n\nDisconnected\n"));
    // The sink must stay empty: a file that opened and was written reports nothing.
    m_log.CloseLogFile();
    EXPECT_FALSE(m_log.HasLogFile());
    EXPECT_THAT(m_sink.m_messages, IsEmpty());
}

TEST_F(LogTest, ReopeningEmptiesTheFile) {
    ASSERT_TRUE(m_dir.WriteFile("run.log", "from yesterday\n"));
    std::string strPath = m_dir.Join("run.log");
    m_log.OpenLogFile(strPath);
    m_log.AddLogLine("first run");
    // Opening the same path again without the keep flag starts the file over, so the first run's
    // line is gone as well.
    m_log.OpenLogFile(strPath);
    m_log.AddLogLine("second run");
    EXPECT_EQ(m_dir.ReadFile("run.log").value_or("<missing>"), testsupport::AsText("second run\n"));
}

// A kept file stamps each line once: a line that comes with its own time
// (the server's audit trail) keeps it; one that merely looks like it does
// not.
TEST_F(LogTest, AKeptFileStampsEachLineOnceAfterWhatWasThere) {
    ASSERT_TRUE(m_dir.WriteFile("run.log", testsupport::AsText("from yesterday\n")));
    // The true argument keeps the file: new lines go after "from yesterday" instead of replacing
    // it.
    m_log.OpenLogFile(m_dir.Join("run.log"), true);
    m_log.AddLogLine("plain");
    // (This one is written as it comes: its stamp is the one checked for.)
    m_log.AddLogLine("1999-01-02 03:04:05 Login: user 'u' from 127.0.0.1: no TLS");
    m_log.AddLogLine("1999-01-02 03:04 not quite a stamp");
    m_log.AddLogLine("1999-01-02 03:04:05");
    m_log.CloseLogFile();
    // Each line's stamp of today's run becomes "<when>"; the fixture's own
    // (of 1999) stay as they are.
    std::vector<std::string> lines;
    std::string strLine;
    // Splits the file into lines and drops '\r', so a file with CRLF endings compares the same.
    for (char c : m_dir.ReadFile("run.log").value_or("")) {
        if (c == '\n') {
            // A line starting "1999-" carries the fixture's own stamp. Any other stamped line got
            // its stamp from this run, whose time cannot be known in advance.
            const bool bStamped = BeginsWithLogTimeStamp(strLine) && strLine.rfind("1999-", 0) != 0;
            // A stamp is "YYYY-MM-DD HH:MM:SS", 19 characters, so substr(19) keeps the space and
            // the text after it; "2024-05-06 07:08:09 plain" becomes "<when> plain".
            lines.push_back(bStamped ? "<when>" + strLine.substr(19) : strLine);
            strLine.clear();
        } else if (c != '\r') {
            strLine += c;
        }
    }
    EXPECT_THAT(lines, ElementsAre("from yesterday", "<when> plain",
                                   "1999-01-02 03:04:05 Login: user 'u' from 127.0.0.1: no TLS",
                                   "<when> 1999-01-02 03:04 not quite a stamp",
                                   "<when> 1999-01-02 03:04:05"));
    // Index 1 is the second newest line. The list shows it as given, without the stamp the file
    // added.
    EXPECT_THAT(m_list.m_lines[1], "1999-01-02 03:04 not quite a stamp");
}

TEST_F(LogTest, AnUnopenableFileIsReportedAndTheListGoesOn) {
    const std::string strMissingFolder = m_dir.Join("no/such/folder/run.log");
    ASSERT_TRUE(m_dir.WriteFile("readonly.log", "keep me\n"));
    const std::string strReadOnly = m_dir.Join("readonly.log");
    ASSERT_TRUE(testsupport::MakeReadOnly(strReadOnly));
    // A folder that does not exist, a read-only file and a folder itself all fail to open. Each
    // failure is reported once, and the line is still listed.
    for (const std::string& strPath : {strMissingFolder, strReadOnly, m_dir.Path()}) {
        m_log.OpenLogFile(strPath);
        EXPECT_FALSE(m_log.HasLogFile());
        m_log.AddLogLine("still shown");
    }
    EXPECT_THAT(m_sink.m_messages,
                ElementsAre("Cannot open log file '" + strMissingFolder + "'",
                            "Cannot open log file '" + strReadOnly + "'",
                            "Cannot open log file '" + m_dir.Path() + "'"));
    EXPECT_EQ(m_list.m_lines.size(), 3u);
    // The read-only file keeps its contents, so the failed open did not empty it first.
    EXPECT_EQ(m_dir.ReadFile("readonly.log").value_or("<missing>"), "keep me\n");
}

TEST_F(LogTest, AnEmptyPathMeansNoFile) {
    m_log.OpenLogFile("");
    m_log.AddLogLine("only in the list");
    EXPECT_FALSE(m_log.HasLogFile());
    EXPECT_THAT(m_sink.m_messages, IsEmpty());
    EXPECT_THAT(m_list.m_lines, ElementsAre("only in the list"));
}

}  // namespace
