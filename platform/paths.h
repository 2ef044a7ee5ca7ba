#pragma once

#include <string>
#include <vector>

// Paths as the programs handle them: settings values and wire arguments may
// separate folders with either '\' or '/', and we join with the platform's own.

namespace platform {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// True for both '\' and '/', on every platform.
inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// The full path of the running program file, as the operating system reports
// it. Empty if it cannot be found out.
std::string GetProgramPath();

// The words the program was started with, after its own name, as UTF-8
// text. argc and argv are main's; where the system hands main its command
// line in another code page (Windows), the words are taken from the
// system's Unicode copy of it instead.
std::vector<std::string> GetProgramArguments(int argc, char** argv);

// strDirectory and strName joined with one kPathSeparator. A directory that
// already ends in a separator gets none added; an empty directory yields the
// name alone.
std::string JoinPath(const std::string& strDirectory, const std::string& strName);

// True when strPath names its place from the current folder: it neither
// begins with a separator ('\' or '/', the root) nor, on Windows, names a
// drive ("C:"). The empty path is relative.
bool IsRelativePath(const std::string& strPath);

// The folder where this user's programs keep what they can always make
// again (XDG_CACHE_HOME or ~/.cache here, %LOCALAPPDATA% on Windows). It need
// not exist yet. Empty when the system names none.
std::string GetUserCacheFolder();

// The folder for files that live only while the program runs (TMPDIR or
// /tmp here, GetTempPath on Windows).
std::string GetTempFolder();

}  // namespace platform
