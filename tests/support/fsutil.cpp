/*
 * Carries out the file-system and process chores that the tests need: POSIX system calls on Linux,
 * wide Win32 calls on Windows. The bool functions report failure as false and leave the decision
 * to the test. Where std::filesystem or a wide Win32 call takes a path, the path goes through
 * PathOf, so names beyond ASCII arrive whole. The last part rewrites log text: a date-and-time
 * stamp that opens a line becomes a fixed marker, so expected lines compare equal whenever they
 * were written.
 */
#include "tests/support/fsutil.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#endif

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The path is built from the bytes read as UTF-8 (a u8string), not in the narrow code page, so on
// Windows a name beyond ASCII converts whole to the wide form that the Win32 calls below take.
fs::path PathOf(const std::string& strPath) {
    return fs::path(std::u8string(strPath.begin(), strPath.end()));
}

}  // namespace

bool MakeFolder(const std::string& strPath) {
    std::error_code ec;
    // create_directory gives false for a folder that is already there, and this overload sets ec
    // instead of throwing; both must come out clear, so an existing folder counts as a failure.
    return fs::create_directory(PathOf(strPath), ec) && !ec;
}

bool MakeReadOnly(const std::string& strPath) {
#ifdef _WIN32
    // The attributes are read first and the flag is ORed in, so the file's other attributes stay
    // as they were.
    std::wstring wstrPath = PathOf(strPath).wstring();
    DWORD dwAttributes = GetFileAttributesW(wstrPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES &&
           SetFileAttributesW(wstrPath.c_str(), dwAttributes | FILE_ATTRIBUTE_READONLY);
#else
    // Mode 0444 keeps read permission for everyone and removes every write bit, the owner's as
    // well.
    return chmod(strPath.c_str(), 0444) == 0;
#endif
}

bool MakeLink(const std::string& strTarget, const std::string& strLink) {
    std::error_code ec;
    // Windows makes a different kind of link for a folder than for a file, so the target's kind
    // picks the call, and a missing target counts as a file. ec is reused: the create call sets or
    // clears it, so only the link's outcome decides the result.
    if (fs::is_directory(PathOf(strTarget), ec)) {
        fs::create_directory_symlink(PathOf(strTarget), PathOf(strLink), ec);
    } else {
        fs::create_symlink(PathOf(strTarget), PathOf(strLink), ec);
    }
    return !ec;
}

bool MakeFifo(const std::string& strPath) {
#ifdef _WIN32
    (void)strPath;
    return false;
#else
    // The mode is further reduced by the process umask.
    return mkfifo(strPath.c_str(), 0644) == 0;
#endif
}

bool SetModifiedTime(const std::string& strPath, long long nUtcSeconds) {
#ifdef _WIN32
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well as a file. The sharing
    // flags let it open a file that another handle already holds.
    HANDLE hFile = CreateFileW(PathOf(strPath).wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    // File times count 100 ns steps from 1601.
    ULONGLONG nTicks = (static_cast<ULONGLONG>(nUtcSeconds) + 11644473600ULL) * 10000000ULL;
    // FILETIME takes the low 32 bits first, then the high 32.
    FILETIME time{static_cast<DWORD>(nTicks), static_cast<DWORD>(nTicks >> 32)};
    // The access and write times are both set and the creation time (nullptr) is left alone; the
    // handle is closed whether or not that worked.
    bool bOk = SetFileTime(hFile, nullptr, &time, &time) != 0;
    CloseHandle(hFile);
    return bOk;
#else
    struct utimbuf times {};
    // The access and modification times get the same value, as they do on Windows.
    times.actime = times.modtime = static_cast<time_t>(nUtcSeconds);
    return utime(strPath.c_str(), &times) == 0;
#endif
}

long long UtcSeconds(int nYear, int nMonth, int nDay, int nHour, int nMinute) {
    using namespace std::chrono;
    // The year/month/day operators build a sys_days, and hours and minutes are added as plain
    // seconds; for example UtcSeconds(1970, 1, 2, 1, 30) is 86400 + 3600 + 1800 = 91800.
    sys_days day = year(nYear) / month(static_cast<unsigned>(nMonth)) /
                   std::chrono::day(static_cast<unsigned>(nDay));
    return duration_cast<seconds>(day.time_since_epoch()).count() + nHour * 3600LL +
           nMinute * 60LL;
}

std::tm UtcParts(long long nUtcSeconds) {
    std::time_t nTime = static_cast<std::time_t>(nUtcSeconds);
    std::tm parts{};
#ifdef _WIN32
    // gmtime_s and gmtime_r are the reentrant forms and take their two arguments in opposite
    // order.
    gmtime_s(&parts, &nTime);
#else
    gmtime_r(&nTime, &parts);
#endif
    return parts;
}

bool MakeHidden(const std::string& strPath) {
#ifdef _WIN32
    std::wstring wstrPath = PathOf(strPath).wstring();
    DWORD dwAttributes = GetFileAttributesW(wstrPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES &&
           SetFileAttributesW(wstrPath.c_str(), dwAttributes | FILE_ATTRIBUTE_HIDDEN);
#else
    // Linux keeps no hidden flag, so this only reports whether the path exists.
    return std::filesystem::exists(strPath);
#endif
}

std::string AsText(const std::string& strLines) {
#ifdef _WIN32
    std::string strText;
    strText.reserve(strLines.size() + strLines.size() / 16);
    // Each '\n' gets a '\r' before it, even one that already follows a '\r', so input that has CR
    // LF comes out as CR CR LF.
    for (char ch : strLines) {
        if (ch == '\n') {
            strText += '\r';
        }
        strText += ch;
    }
    return strText;
#else
    return strLines;
#endif
}

bool IsWine() {
#ifdef _WIN32
    HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    // GetModuleHandleW takes no reference, so nothing needs freeing. The check looks for an export
    // that Wine's ntdll has and Windows' own does not.
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

void SetEnvVar(const std::string& strName, const std::string& strValue) {
#ifdef _WIN32
    // Wide, so that a value beyond ASCII (a folder's name) arrives whole.
    _wputenv_s(PathOf(strName).wstring().c_str(), PathOf(strValue).wstring().c_str());
#else
    // The last argument, 1, overwrites a value already set.
    setenv(strName.c_str(), strValue.c_str(), 1);
#endif
}

void UnsetEnvVar(const std::string& strName) {
#ifdef _WIN32
    // An empty value removes the variable.
    _wputenv_s(PathOf(strName).wstring().c_str(), L"");
#else
    unsetenv(strName.c_str());
#endif
}

}  // namespace testsupport

namespace {

// Checks that the 20 characters from nAt match the form, with each 'd' a decimal digit and
// everything else literal. sizeof kForm counts the closing NUL, which i + 1 < sizeof kForm skips.
// Text that ends inside the form fails rather than being read past its end.
bool IsStampAt(const std::string& strText, size_t nAt) {
    static const char kForm[] = "dddd-dd-dd dd:dd:dd ";
    for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
        if (nAt + i >= strText.size()) {
            return false;
        }
        const char c = strText[nAt + i];
        if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace testsupport {

// Walks the text once and keeps where the current line began. A stamp is replaced only at that
// point, so a date later in a line stays as it is, and so does a stamp with no text after its
// closing blank.
std::string Unstamped(const std::string& strText) {
    // Must equal the number of characters in IsStampAt's form, which is 20.
    constexpr size_t kStampLength = 20;
    std::string strResult;
    size_t nLineStart = 0;
    for (size_t i = 0; i < strText.size();) {
        if (i == nLineStart && IsStampAt(strText, i)) {
            strResult += "<when> ";
            i += kStampLength;
            continue;
        }
        strResult += strText[i];
        if (strText[i] == '\n') {
            nLineStart = i + 1;
        }
        ++i;
    }
    return strResult;
}

// Each element is taken as a text of its own, so a stamp at the start of any element is replaced.
std::vector<std::string> Unstamped(const std::vector<std::string>& vecLines) {
    std::vector<std::string> vecResult;
    for (const std::string& strLine : vecLines) {
        vecResult.push_back(Unstamped(strLine));
    }
    return vecResult;
}

}  // namespace testsupport
