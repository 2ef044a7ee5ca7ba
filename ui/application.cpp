/*
 * Turns the program's command-line words into settings on a CCommandLineInfo and answers --help
 * and --version before any dialog opens. ParseCommandLine strips one leading '/' or '-' from each
 * word and hands it to ParseParam. ParseParam then matches the word case-blind with IsSwitch, or
 * with SwitchValue for "name=value" words, and sets the info's flags. CApplication::Run stores the
 * arguments before InitInstance, so InitInstance can parse them.
 */
#include "ui/application.h"

#include <cstdio>

#include "common/version.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace ui {

bool IsSwitch(const std::string& strParam, const char* pszName) {
    size_t i = 0;
    // Stops at the end of either string, and the return below also requires both to end together,
    // so "consoles" does not match "console".
    for (; i < strParam.size() && pszName[i] != '\0'; ++i) {
        char ch = strParam[i];
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
        char chName = pszName[i];
        if (chName >= 'A' && chName <= 'Z') {
            chName = static_cast<char>(chName - 'A' + 'a');
        }
        if (ch != chName) {
            return false;
        }
    }
    return i == strParam.size() && pszName[i] == '\0';
}

namespace {

// The value of a switch "name=value" ("-name=value" too, for --name=value);
// false when strParam is not that switch.
bool SwitchValue(const std::string& strParam, const char* pszName, std::string& strValue) {
    // "--ini=x" arrives here as "-ini=x" because only one leading character was stripped, so a
    // single '-' is skipped here too.
    const size_t nStart = strParam.rfind('-', 0) == 0 ? 1 : 0;
    const size_t nEquals = strParam.find('=', nStart);
    if (nEquals == std::string::npos || !IsSwitch(strParam.substr(nStart, nEquals - nStart), pszName)) {
        return false;
    }
    // "ini=" yields an empty value, which SettingsFileOr treats as "use the file beside the
    // program".
    strValue = strParam.substr(nEquals + 1);
    return true;
}

}  // namespace

void CCommandLineInfo::ParseParam(const std::string& strParam, bool bFlag, bool /*bLast*/) {
    // Words without '/' or '-' carry no switch and are ignored.
    if (!bFlag) {
        return;
    }
    std::string strValue;
    if (IsSwitch(strParam, "console")) {
        m_bForceConsole = true;
    } else if (IsSwitch(strParam, "help") || IsSwitch(strParam, "-help") || strParam == "?") {
        m_bHelp = true;
    } else if (IsSwitch(strParam, "version") || IsSwitch(strParam, "-version")) {
        m_bVersion = true;
    } else if (SwitchValue(strParam, "ini", strValue)) {
        m_strSettingsFile = strValue;
    }
}

bool AnswerHelpOrVersion(const CCommandLineInfo& info, const char* pszProgram,
                         const std::string& strUsage) {
    if (!info.m_bHelp && !info.m_bVersion) {
        return false;
    }
    platform::AttachParentConsole();
    // When both switches are given, help wins.
    const std::string strText =
        info.m_bHelp ? strUsage : std::string(pszProgram) + " " + kTandrelVersion + "\n";
    std::fwrite(strText.data(), 1, strText.size(), stdout);
    std::fflush(stdout);
    return true;
}

void ParseCommandLine(const std::vector<std::string>& vecArguments, CCommandLineInfo& info) {
    for (size_t i = 0; i < vecArguments.size(); ++i) {
        const std::string& strWord = vecArguments[i];
        // An empty word is never a flag.
        const bool bFlag = !strWord.empty() && (strWord[0] == '/' || strWord[0] == '-');
        info.ParseParam(bFlag ? strWord.substr(1) : strWord, bFlag,
                        i + 1 == vecArguments.size());
    }
}

int CApplication::Run(int argc, char** argv) {
    m_vecArguments = platform::GetProgramArguments(argc, argv);
    InitInstance();
    return m_nExitCode;
}

}  // namespace ui
