/*
 * Answers questions about paths for POSIX systems: where the running program lives, its arguments
 * without the program name, joining and testing paths, and which folders to use for cache and
 * temporary files. The folder lookups take environment variables only when they hold absolute
 * paths, and otherwise fall back to the home directory or "/tmp".
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/paths.h"

namespace platform {

std::string GetProgramPath() {
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink writes no terminator, so the returned length sets the string size. A failure or a
    // zero length gives an empty string.
    ssize_t nLength = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (nLength <= 0) {
        return std::string();
    }
    return std::string(buffer.data(), static_cast<size_t>(nLength));
}

std::vector<std::string> GetProgramArguments(int argc, char** argv) {
    if (argc <= 1) {
        return {};
    }
    // argv[0] is the program itself and is left out.
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::string JoinPath(const std::string& strDirectory, const std::string& strName) {
    if (strDirectory.empty()) {
        return strName;
    }
    // kPathSeparator is added only when the directory does not already end in a separator, so a
    // trailing one is not doubled. An empty directory gives the bare name.
    if (IsPathSeparator(strDirectory.back())) {
        return strDirectory + strName;
    }
    return strDirectory + kPathSeparator + strName;
}

bool IsRelativePath(const std::string& strPath) {
    // An empty path counts as relative.
    return strPath.empty() || !IsPathSeparator(strPath[0]);
}

std::string GetUserCacheFolder() {
    // As the XDG rules for base directories have it: a relative
    // XDG_CACHE_HOME is invalid and ignored.
    const char* pszCache = std::getenv("XDG_CACHE_HOME");
    if (pszCache != nullptr && pszCache[0] == '/') {
        return pszCache;
    }
    const char* pszHome = std::getenv("HOME");
    if (pszHome != nullptr && pszHome[0] == '/') {
        return JoinPath(pszHome, ".cache");
    }
    // An empty result means that neither variable held an absolute path.
    return std::string();
}

std::string GetTempFolder() {
    const char* pszTemp = std::getenv("TMPDIR");
    return pszTemp != nullptr && pszTemp[0] == '/' ? std::string(pszTemp) : std::string("/tmp");
}

}  // namespace platform
