#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file.h"
#include "platform/native_file.h"
#include "platform/paths.h"

namespace platform {

namespace {

bool IsReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

// The names of CreateTemporary: hidden, and recognisable to every later
// run as no file of anyone's.
const char* const kTemporaryPrefix = ".tandrel-";
const char* const kTemporarySuffix = ".part";

uint32_t AttributesFromStat(const std::string& strName, const struct stat& st) {
    uint32_t dwAttributes = 0;
    if (S_ISDIR(st.st_mode)) {
        dwAttributes |= kFileAttributeDirectory;
    } else if (!S_ISREG(st.st_mode)) {
        dwAttributes |= kFileAttributeSystem;
    }
    if (!strName.empty() && strName[0] == '.') {
        dwAttributes |= kFileAttributeHidden;
    }
    if (IsReadOnlyMode(st.st_mode)) {
        dwAttributes |= kFileAttributeReadOnly;
    }
    return dwAttributes == 0 ? kFileAttributeNormal : dwAttributes;
}

// Replacing a file frees the one it replaces, and on a file system that
// discards freed blocks at once (ext4 mounted with "discard", common on
// virtual machines and SSDs) that waits for the device: some 100 us a file,
// more than the rest of a small upload. RenameReplacing therefore holds the
// replaced file open across the rename and leaves the last close, where the
// freeing happens, to this thread; the caller goes on at once. With
// kMaxPending waiting (or no thread to be had) the caller closes its own, so
// no more than that many descriptors are ever held, and a replaced file's
// space comes back within kGatherMs.
//
// The thread is woken for the first file and then for every kWakeAt more,
// not for each: a wake-up costs the caller more than the rename saved.
//
// It lives as long as the process and is never destroyed: a session thread
// may still replace a file while the process ends, and the system closes
// whatever is still queued then.
class CReleaser {
public:
    static CReleaser& Instance() {
        static CReleaser* const pReleaser = new CReleaser;
        return *pReleaser;
    }

    void Release(int fd) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pending.size() < kMaxPending && StartThread()) {
                m_pending.push_back(fd);
                if (m_eState == EState::Idle ||
                    (m_eState == EState::Gathering && m_pending.size() >= kWakeAt)) {
                    m_wake.notify_one();
                }
                return;
            }
        }
        close(fd);
    }

private:
    static constexpr size_t kMaxPending = 64;
    static constexpr size_t kWakeAt = 16;
    static constexpr int kGatherMs = 100;

    enum class EState { Idle, Gathering, Working };

    // Under m_mutex.
    bool StartThread() {
        if (!m_bStarted) {
            try {
                std::thread([this] { Run(); }).detach();
                m_bStarted = true;
            } catch (const std::system_error&) {
                return false;
            }
        }
        return true;
    }

    [[noreturn]] void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_eState = EState::Idle;
            m_wake.wait(lock, [this] { return !m_pending.empty(); });
            m_eState = EState::Gathering;
            m_wake.wait_for(lock, std::chrono::milliseconds(kGatherMs),
                            [this] { return m_pending.size() >= kWakeAt; });
            m_eState = EState::Working;
            std::deque<int> batch;
            batch.swap(m_pending);
            lock.unlock();
            for (int fd : batch) {
                close(fd);
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<int> m_pending;
    bool m_bStarted = false;
    EState m_eState = EState::Working;
};

CDateTime UtcFromTimespec(const struct timespec& ts) {
    struct tm tmUtc {};
    time_t t = ts.tv_sec;
    gmtime_r(&t, &tmUtc);
    CDateTime time;
    time.nYear = tmUtc.tm_year + 1900;
    time.nMonth = tmUtc.tm_mon + 1;
    time.nDay = tmUtc.tm_mday;
    time.nHour = tmUtc.tm_hour;
    time.nMinute = tmUtc.tm_min;
    time.nSecond = tmUtc.tm_sec;
    time.nMilliseconds = static_cast<int>(ts.tv_nsec / 1000000);
    return time;
}

CFileInfo InfoFromStat(const std::string& strName, const struct stat& st) {
    CFileInfo info;
    info.strName = strName;
    info.dwAttributes = AttributesFromStat(strName, st);
    info.nSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info.timeLastWriteUtc = UtcFromTimespec(st.st_mtim);
    info.nPermissions = static_cast<uint32_t>(st.st_mode & 0777);
    return info;
}

// The last component of a path, separators of either kind.
std::string LastComponent(const std::string& strPath) {
    size_t nPos = strPath.find_last_of("\\/");
    return nPos == std::string::npos ? strPath : strPath.substr(nPos + 1);
}

// Settings values and wire arguments may use '\'; the system wants '/'.
std::string NativePath(const std::string& strPath) {
    std::string strNative = strPath;
    for (char& c : strNative) {
        if (c == '\\') {
            c = '/';
        }
    }
    return strNative;
}

bool HasWildcards(const std::string& strPattern) {
    return strPattern.find_first_of("*?") != std::string::npos;
}

bool MatchFrom(const char* pPattern, const char* pName) {
    // Iterative glob with one backtracking point for the last '*': linear in
    // practice and never recursive, whatever the pattern.
    const char* pStar = nullptr;
    const char* pStarName = nullptr;
    while (*pName != '\0') {
        if (*pPattern == '*') {
            pStar = pPattern++;
            pStarName = pName;
        } else if (*pPattern == '?' || *pPattern == *pName) {
            ++pPattern;
            ++pName;
        } else if (pStar != nullptr) {
            pPattern = pStar + 1;
            pName = ++pStarName;
        } else {
            return false;
        }
    }
    while (*pPattern == '*') {
        ++pPattern;
    }
    return *pPattern == '\0';
}

}  // namespace

int GetLastSystemError() { return errno; }

namespace {

// strerror_r comes in two kinds: the XSI one fills the buffer and returns a
// status, the GNU one returns the text (which may not be in the buffer).
[[maybe_unused]] const char* ErrorTextOf(int nStatus, const char* pszBuffer) {
    return nStatus == 0 ? pszBuffer : nullptr;
}
[[maybe_unused]] const char* ErrorTextOf(const char* pszText, const char*) { return pszText; }

}  // namespace

std::string GetSystemErrorText(int nError) {
    char buffer[256] = {};
    const char* pszText = ErrorTextOf(strerror_r(nError, buffer, sizeof(buffer)), buffer);
    if (pszText == nullptr || *pszText == '\0') {
        return "error " + std::to_string(nError);
    }
    return pszText;
}

int GetAccessDeniedErrorCode() { return EACCES; }

EErrorKind KindOfSystemError(int nError) {
    switch (nError) {
    case 0:
        return EErrorKind::Other;
    case EAGAIN:
    case ETIMEDOUT:
        return EErrorKind::TimedOut;
    case ECONNREFUSED:
        return EErrorKind::Refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
        return EErrorKind::ConnectionLost;
    case ENOENT:
    case ENOTDIR:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return EErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return EErrorKind::AccessDenied;
    case EEXIST:
    case ENOTEMPTY:
        return EErrorKind::Exists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return EErrorKind::NoSpace;
    default:
        return EErrorKind::Other;
    }
}

uint32_t GetPathAttributes(const std::string& strPath) {
    struct stat st {};
    if (strPath.empty() || stat(NativePath(strPath).c_str(), &st) != 0) {
        return kInvalidFileAttributes;
    }
    return AttributesFromStat(LastComponent(strPath), st);
}

bool GetFileInfo(const std::string& strPath, CFileInfo& info) {
    struct stat st {};
    if (strPath.empty() || stat(NativePath(strPath).c_str(), &st) != 0) {
        return false;
    }
    info = InfoFromStat(LastComponent(strPath), st);
    return true;
}

bool GetFileIdentity(const std::string& strPath, CFileIdentity& identity) {
    struct stat st {};
    if (strPath.empty() || stat(NativePath(strPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    identity.nDevice = static_cast<uint64_t>(st.st_dev);
    identity.nIndex = static_cast<uint64_t>(st.st_ino);
    identity.nSize = static_cast<uint64_t>(st.st_size);
    identity.nModifiedNs =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity.nChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

int64_t GetFileClockNs() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool FileExists(const std::string& strPath) {
    return GetPathAttributes(strPath) != kInvalidFileAttributes;
}

namespace native {

bool MakeDirectory(const std::string& strPath) {
    return !strPath.empty() && mkdir(NativePath(strPath).c_str(), 0777) == 0;
}
}  // namespace native

namespace native {

bool RemoveFile(const std::string& strPath) {
    std::string strNative = NativePath(strPath);
    struct stat st {};
    if (strPath.empty() || lstat(strNative.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode)) {
        errno = EACCES;
        return false;
    }
    return unlink(strNative.c_str()) == 0;
}
}  // namespace native

namespace native {

bool RemoveEmptyFolder(const std::string& strPath) {
    return !strPath.empty() && rmdir(NativePath(strPath).c_str()) == 0;
}
}  // namespace native

namespace native {

bool SetModifiedTime(const std::string& strPath, const CDateTime& timeUtc) {
    struct tm tmUtc {};
    tmUtc.tm_year = timeUtc.nYear - 1900;
    tmUtc.tm_mon = timeUtc.nMonth - 1;
    tmUtc.tm_mday = timeUtc.nDay;
    tmUtc.tm_hour = timeUtc.nHour;
    tmUtc.tm_min = timeUtc.nMinute;
    tmUtc.tm_sec = timeUtc.nSecond;
    const bool bInRange = timeUtc.nMonth >= 1 && timeUtc.nMonth <= 12 && timeUtc.nDay >= 1 &&
                          timeUtc.nHour >= 0 && timeUtc.nHour <= 23 && timeUtc.nMinute >= 0 &&
                          timeUtc.nMinute <= 59 && timeUtc.nSecond >= 0 && timeUtc.nSecond <= 60 &&
                          timeUtc.nMilliseconds >= 0 && timeUtc.nMilliseconds <= 999;
    const time_t t = timegm(&tmUtc);
    // timegm carries a 30 February into March: such a time is none.
    if (strPath.empty() || !bInRange || tmUtc.tm_mday != timeUtc.nDay || tmUtc.tm_mon != timeUtc.nMonth - 1) {
        errno = EINVAL;
        return false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {t, static_cast<long>(timeUtc.nMilliseconds) * 1000000}};
    return utimensat(AT_FDCWD, NativePath(strPath).c_str(), times, 0) == 0;
}

bool RenameToNewName(const std::string& strFrom, const std::string& strTo) {
    const std::string strNativeFrom = NativePath(strFrom);
    const std::string strNativeTo = NativePath(strTo);
    if (renameat2(AT_FDCWD, strNativeFrom.c_str(), AT_FDCWD, strNativeTo.c_str(),
                  RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: the check and the rename are two
    // steps there.
    struct stat st {};
    if (lstat(strNativeTo.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(strNativeFrom.c_str(), strNativeTo.c_str()) == 0;
}
}  // namespace native

namespace native {

bool RenameReplacing(const std::string& strFrom, const std::string& strTo) {
    const std::string strNativeTo = NativePath(strTo);
    // Only a reference to the file: nothing is read, a FIFO is not opened
    // and a link is not followed.
    const int fdReplaced = open(strNativeTo.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool bRenamed = rename(NativePath(strFrom).c_str(), strNativeTo.c_str()) == 0;
    if (fdReplaced >= 0) {
        const int nError = errno;
        CReleaser::Instance().Release(fdReplaced);
        errno = nError;
    }
    return bRenamed;
}
}  // namespace native

bool GetRealPath(const std::string& strPath, std::string& strReal) {
    char* pszReal = realpath(NativePath(strPath).c_str(), nullptr);
    if (pszReal == nullptr) {
        return false;
    }
    strReal = pszReal;
    free(pszReal);
    return true;
}

namespace {

// The common case of IsPathInside in a few system calls: strPath spelled
// from the real root itself, so only the names below the root need a look,
// one lstat each, until one does not exist. Sets bDecided only when no name
// below the root is a link, "." or "..": any of those takes the full
// resolution, which then decides.
bool IsPlainPathInside(const std::string& strRealRoot, const std::string& strNative,
                       bool& bDecided) {
    bDecided = false;
    const size_t nRoot = strRealRoot == "/" ? 0 : strRealRoot.size();
    if (strNative.size() <= nRoot + 1 || strNative.compare(0, nRoot, strRealRoot) != 0 ||
        strNative[nRoot] != '/') {
        return false;
    }
    std::string strCurrent = strNative.substr(0, nRoot);
    size_t nPos = nRoot + 1;
    while (nPos <= strNative.size()) {
        size_t nEnd = strNative.find('/', nPos);
        if (nEnd == std::string::npos) {
            nEnd = strNative.size();
        }
        const std::string strName = strNative.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        if (strName.empty()) {
            continue;
        }
        if (strName == "." || strName == "..") {
            return false;
        }
        strCurrent += "/" + strName;
        struct stat st {};
        if (lstat(strCurrent.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                return false;
            }
            // Nothing further exists: what does lies inside.
            bDecided = true;
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            return false;
        }
    }
    bDecided = true;
    return true;
}

}  // namespace

bool IsPathInside(const std::string& strRealRoot, const std::string& strPath) {
    if (strRealRoot.empty()) {
        return false;
    }
    bool bDecided = false;
    const bool bInside = IsPlainPathInside(strRealRoot, NativePath(strPath), bDecided);
    if (bDecided) {
        return bInside;
    }
    std::string strExisting = strPath;
    std::string strReal;
    while (!GetRealPath(strExisting, strReal)) {
        size_t nSeparator = strExisting.find_last_of("\\/");
        if (nSeparator == std::string::npos || nSeparator == 0) {
            return false;
        }
        strExisting.erase(nSeparator);
    }
    return strReal == strRealRoot ||
           (strReal.compare(0, strRealRoot.size(), strRealRoot) == 0 &&
            (strRealRoot.back() == '/' || strReal[strRealRoot.size()] == '/'));
}

bool MatchFileName(const std::string& strPattern, const std::string& strName) {
    if (strPattern == "*.*") {
        return true;
    }
    // Names and patterns are C strings on every platform's API.
    if (strPattern.find('\0') != std::string::npos || strName.find('\0') != std::string::npos) {
        return false;
    }
    return MatchFrom(strPattern.c_str(), strName.c_str());
}

std::vector<CFileInfo> FindFiles(const std::string& strPattern) {
    std::vector<CFileInfo> found;
    size_t nSplit = strPattern.find_last_of("\\/");
    std::string strDirectory;
    std::string strNamePattern;
    if (nSplit == std::string::npos) {
        strDirectory = ".";
        strNamePattern = strPattern;
    } else {
        strDirectory = nSplit == 0 ? std::string("/") : NativePath(strPattern.substr(0, nSplit));
        strNamePattern = strPattern.substr(nSplit + 1);
    }
    if (strNamePattern.empty()) {
        return found;
    }

    if (!HasWildcards(strNamePattern)) {
        CFileInfo info;
        if (GetFileInfo(strPattern, info)) {
            found.push_back(info);
        }
        return found;
    }

    DIR* pDir = opendir(strDirectory.c_str());
    if (pDir == nullptr) {
        return found;
    }
    int hDir = dirfd(pDir);
    while (struct dirent* pEntry = readdir(pDir)) {
        std::string strName = pEntry->d_name;
        if (!MatchFileName(strNamePattern, strName)) {
            continue;
        }
        struct stat st {};
        if (fstatat(hDir, pEntry->d_name, &st, 0) == 0) {
            found.push_back(InfoFromStat(strName, st));
        } else {
            CFileInfo info;
            info.strName = strName;
            found.push_back(info);
        }
    }
    closedir(pDir);
    return found;
}

CFile::~CFile() { Close(); }

CFile::CFile(CFile&& other) noexcept
    : m_hFile(std::exchange(other.m_hFile, -1)),
      m_nLastError(other.m_nLastError),
      m_pszFailedCall(other.m_pszFailedCall),
      m_strPath(std::move(other.m_strPath)) {}

CFile& CFile::operator=(CFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_hFile = std::exchange(other.m_hFile, -1);
        m_nLastError = other.m_nLastError;
        m_pszFailedCall = other.m_pszFailedCall;
        m_strPath = std::move(other.m_strPath);
    }
    return *this;
}

bool CFile::Open(const std::string& strPath, EOpenMode mode) {
    Close();
    m_strPath = strPath;
    std::string strNative = NativePath(strPath);
    if (strNative.empty()) {
        SetFailure("open", ENOENT);
        return false;
    }
    struct stat st {};
    if (mode != modeRead && stat(strNative.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            SetFailure("open", EISDIR);
            return false;
        }
        if (IsReadOnlyMode(st.st_mode)) {
            SetFailure("open", EACCES);
            return false;
        }
    }
    // A FIFO opened for reading would wait for a writer that may never come,
    // and a device may never end: only a regular file is read, and the open
    // itself does not wait (the check after it also holds when the path was
    // replaced by something else since anyone looked at it).
    int nFlags = mode == modeRead     ? (O_RDONLY | O_NONBLOCK)
                 : mode == modeAppend ? (O_WRONLY | O_CREAT | O_APPEND)
                                      : (O_WRONLY | O_CREAT | O_TRUNC);
    int hFile = open(strNative.c_str(), nFlags | O_CLOEXEC, 0666);
    if (hFile < 0) {
        SetFailure("open", errno);
        return false;
    }
    if (mode == modeRead) {
        // A regular file is then made blocking again: of the status flags
        // that F_SETFL sets, O_NONBLOCK is the only one given to open, so
        // setting none clears just that, in one call.
        int nError = 0;
        if (fstat(hFile, &st) != 0) {
            nError = errno;
        } else if (S_ISDIR(st.st_mode)) {
            nError = EISDIR;
        } else if (!S_ISREG(st.st_mode)) {
            nError = EINVAL;
        } else if (fcntl(hFile, F_SETFL, 0) != 0) {
            nError = errno;
        }
        if (nError != 0) {
            SetFailure("open", nError);
            close(hFile);
            return false;
        }
    }
    m_hFile = hFile;
    return true;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& strDirectory,
                                                int nMinAgeSeconds) {
    std::vector<std::string> vecRemoved;
    const time_t now = time(nullptr);
    const std::string strPattern =
        JoinPath(strDirectory, std::string(kTemporaryPrefix) + "*" + kTemporarySuffix);
    for (const CFileInfo& info : FindFiles(strPattern)) {
        const std::string strPath = JoinPath(strDirectory, info.strName);
        struct stat st {};
        // Only a regular file of our own is ever removed, never through a link.
        if (lstat(NativePath(strPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            now - st.st_mtime < nMinAgeSeconds) {
            continue;
        }
        if (unlink(NativePath(strPath).c_str()) == 0) {
            vecRemoved.push_back(strPath);
        }
    }
    return vecRemoved;
}

bool CFile::CreateTemporary(const std::string& strDirectory, std::string& strPath) {
    Close();
    m_strPath = strDirectory;
    static std::atomic<unsigned> s_nCounter{0};
    // Asked once: the name only has to differ from the others, and a name
    // that is taken all the same is passed over below.
    static const pid_t s_nProcess = getpid();
    for (int nAttempt = 0; nAttempt < 100; ++nAttempt) {
        std::string strName = kTemporaryPrefix + std::to_string(s_nProcess) + "-" +
                              std::to_string(s_nCounter++) + kTemporarySuffix;
        std::string strCandidate = JoinPath(strDirectory, strName);
        int hFile = open(NativePath(strCandidate).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (hFile >= 0) {
            m_hFile = hFile;
            strPath = strCandidate;
            m_strPath = strCandidate;
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    SetFailure("create a temporary file in", errno);
    return false;
}

int64_t CFile::Read(void* pBuffer, size_t nCount) {
    char* pNext = static_cast<char*>(pBuffer);
    size_t nDone = 0;
    while (nDone < nCount) {
        ssize_t nRead = read(static_cast<int>(m_hFile), pNext + nDone, nCount - nDone);
        if (nRead < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetFailure("read", errno);
            return -1;
        }
        if (nRead == 0) {
            break;
        }
        nDone += static_cast<size_t>(nRead);
    }
    return static_cast<int64_t>(nDone);
}

bool CFile::Write(const void* pBuffer, size_t nCount) {
    const char* pNext = static_cast<const char*>(pBuffer);
    while (nCount > 0) {
        ssize_t nWritten = write(static_cast<int>(m_hFile), pNext, nCount);
        if (nWritten < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetFailure("write", errno);
            return false;
        }
        pNext += nWritten;
        nCount -= static_cast<size_t>(nWritten);
    }
    return true;
}

int64_t CFile::GetLength() const {
    struct stat st {};
    if (fstat(static_cast<int>(m_hFile), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool CFile::Seek(int64_t nOffset) {
    if (lseek(static_cast<int>(m_hFile), static_cast<off_t>(nOffset), SEEK_SET) < 0) {
        SetFailure("seek in", errno);
        return false;
    }
    return true;
}

bool CFile::Close() {
    if (m_hFile < 0) {
        return true;
    }
    int nResult = close(static_cast<int>(std::exchange(m_hFile, -1)));
    if (nResult != 0) {
        SetFailure("close", errno);
    }
    return nResult == 0;
}

}  // namespace platform
