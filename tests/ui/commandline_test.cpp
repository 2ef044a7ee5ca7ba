// The switches that both dialog programs take, whatever else they do:
// --help and --version answer at once, with no settings file, no display
// and no input, and the base parse reads them and -ini= in each of their
// forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/fsutil.h"
#include "ui/application.h"

namespace {

TEST(CommandLineTest, TheSwitchesEveryProgramTakesAreReadInEachForm) {
    // The words as ParseCommandLine hands them on: without their first '-'
    // or '/'.
    const struct {
        std::vector<std::string> words;
        bool bHelp;
        bool bVersion;
        std::string strSettingsFile;
    } cases[] = {
        {{"--help"}, true, false, ""},
        {{"-HELP"}, true, false, ""},
        {{"/?"}, true, false, ""},
        {{"-?"}, true, false, ""},
        {{"--version"}, false, true, ""},
        {{"/Version"}, false, true, ""},
        {{"-ini=/etc/tandrel/client.ini"}, false, false, "/etc/tandrel/client.ini"},
        {{"--ini=a b.ini"}, false, false, "a b.ini"},
        {{"/INI=C:\\sync\\x.ini"}, false, false, "C:\\sync\\x.ini"},
        // The last one counts; a word that is no switch names nothing.
        {{"-ini=one.ini", "-ini=two.ini"}, false, false, "two.ini"},
        {{"ini=x.ini", "help", "version"}, false, false, ""},
        {{"-ini"}, false, false, ""},
        {{"-inifile=x"}, false, false, ""},
        {{"-helpme", "-versions", "-h"}, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        ui::CCommandLineInfo info;
        ui::ParseCommandLine(c.words, info);
        EXPECT_EQ(info.m_bHelp, c.bHelp);
        EXPECT_EQ(info.m_bVersion, c.bVersion);
        EXPECT_EQ(info.m_strSettingsFile, c.strSettingsFile);
        EXPECT_FALSE(info.m_bForceConsole);
    }
}

TEST(CommandLineTest, HelpAndVersionAnswerWithoutSettingsOrDisplay) {
    const struct {
        const char* pszName;
        const char* pszPath;
    } programs[] = {
        {"TandrelClient", TANDRELCLIENT_PATH},
        {"TandrelServer", TANDRELSERVER_PATH},
    };
    for (const auto& program : programs) {
        for (const char* pszSwitch : {"--version", "-version"}) {
            SCOPED_TRACE(std::string(program.pszName) + " " + pszSwitch);
            const testsupport::CProcessResult result = testsupport::RunProgram({program.pszPath, pszSwitch});
            EXPECT_EQ(result.m_nExitStatus, 0);
            EXPECT_EQ(result.m_strStdout, testsupport::AsText(std::string(program.pszName) + " " + TANDREL_VERSION + "\n"));
            EXPECT_EQ(result.m_strStderr, "");
        }
        for (const char* pszSwitch : {"--help", "-help", "/?", "-?"}) {
            SCOPED_TRACE(std::string(program.pszName) + " " + pszSwitch);
            const testsupport::CProcessResult result = testsupport::RunProgram({program.pszPath, pszSwitch});
            EXPECT_EQ(result.m_nExitStatus, 0);
            EXPECT_EQ(result.m_strStdout.rfind("Usage: " + std::string(program.pszName) + " ", 0), 0u)
                << result.m_strStdout;
            EXPECT_NE(result.m_strStdout.find("--version"), std::string::npos);
            EXPECT_EQ(result.m_strStderr, "");
        }
    }
}

}  // namespace
