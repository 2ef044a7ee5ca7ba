/*
 * Tests the platform file layer. It covers attributes mapped onto Windows-style flags, file info
 * in UTC, wildcard search and MatchFileName, CFile open/read/write/move and sharing, temporaries
 * with a replacing rename and stale-temporary cleanup, confinement of paths by IsPathInside and
 * GetRealPath, and one-line system error text. FileTest builds a fresh temporary folder of known
 * files for each test; the set differs by platform (a FIFO and links on POSIX, hidden and system
 * attributes on Windows). ConfinementTest builds a root with neighbours outside it. kCaseSensitive
 * lets the shared cases expect each platform's own matching of case.
 */
#include "platform/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <utility>

#include "platform/textio.h"
#include "tests/platform/helper.h"
#include "tests/support/fsutil.h"
#include "tests/support/tempdir.h"

using testsupport::CTempDir;

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

using namespace platform;

// Keeps only the names, so gmock matchers compare listings without regard to attributes or order.
std::vector<std::string> Names(const std::vector<CFileInfo>& found) {
    std::vector<std::string> names;
    for (const CFileInfo& info : found) {
        names.push_back(info.strName);
    }
    return names;
}

#ifdef _WIN32
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
// Defined here only when the Windows headers lack it, so the symbolic-link call further down still
// compiles.
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

// Windows names match without regard to case. The MatchFileName cases use this to expect "A.TXT"
// to match "*.txt" here only.
constexpr bool kCaseSensitive = false;

// The first call, with length -1, returns the size needed including the terminating zero. The
// second call fills the buffer, and the resize then drops that zero: "ab" gives 3, then 2. A
// failed conversion returns 0 and gives an empty string.
std::wstring Wide(const std::string& strText) {
    int nLength = MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), -1, nullptr, 0);
    std::wstring strWide(static_cast<size_t>(nLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), -1, strWide.data(), nLength);
    strWide.resize(static_cast<size_t>(nLength > 0 ? nLength - 1 : 0));
    return strWide;
}

// The same two-call pattern as Wide, in the other direction. The resize removes the terminating
// zero that the length -1 conversion counts.
std::string Narrow(const std::wstring& strWide) {
    int nLength = WideCharToMultiByte(CP_UTF8, 0, strWide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string strText(static_cast<size_t>(nLength), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strWide.c_str(), -1, strText.data(), nLength, nullptr, nullptr);
    strText.resize(static_cast<size_t>(nLength > 0 ? nLength - 1 : 0));
    return strText;
}

// The current attributes are read and ORed with the new ones, so a flag set earlier (read-only,
// say) is kept. A missing path fails at the read.
bool AddAttributes(const std::string& strPath, DWORD dwAdd) {
    DWORD dwAttributes = GetFileAttributesW(Wide(strPath).c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES &&
           SetFileAttributesW(Wide(strPath).c_str(), dwAttributes | dwAdd) != 0;
}

bool SetModificationTime(const std::string& strPath, time_t nTime) {
    // FILE_FLAG_BACKUP_SEMANTICS lets the handle open a directory as well as a file.
    // FILE_WRITE_ATTRIBUTES is the only access SetFileTime needs here.
    HANDLE hFile = CreateFileW(Wide(strPath).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    // 100-ns steps since 1601-01-01.
    uint64_t nTicks = (static_cast<uint64_t>(nTime) + 11644473600ull) * 10000000ull;
    // FILETIME holds the 64-bit tick count as two 32-bit halves, low half first.
    FILETIME fileTime {static_cast<DWORD>(nTicks), static_cast<DWORD>(nTicks >> 32)};
    // The null creation and access times leave those unchanged; only the last write time is set.
    bool bOk = SetFileTime(hFile, nullptr, nullptr, &fileTime) != 0;
    CloseHandle(hFile);
    return bOk;
}
#else
constexpr bool kCaseSensitive = true;

// utime sets both times: access goes to 0 and modification to nTime, which the tests read back
// through GetFileInfo.
bool SetModificationTime(const std::string& strPath, time_t nTime) {
    struct utimbuf times {};
    times.actime = 0;
    times.modtime = nTime;
    return utime(strPath.c_str(), &times) == 0;
}
#endif

// Linux: a FIFO (system), links followed, one dangling. Windows: hidden and
// system as attributes the file system stores.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.WriteFile("a.txt", "alpha");
        m_dir.WriteFile("b.txt", "");
        m_dir.WriteFile("c.dat", "0123456789");
        m_dir.WriteFile("Read.Only", "r");
        ASSERT_TRUE(MakeDirectory(m_dir.Join("sub")));
#ifdef _WIN32
        m_dir.WriteFile("hid.den", "h");
        m_dir.WriteFile("sys.tem", "s");
        ASSERT_TRUE(AddAttributes(m_dir.Join("Read.Only"), FILE_ATTRIBUTE_READONLY));
        ASSERT_TRUE(AddAttributes(m_dir.Join("hid.den"), FILE_ATTRIBUTE_HIDDEN));
        ASSERT_TRUE(AddAttributes(m_dir.Join("sys.tem"), FILE_ATTRIBUTE_SYSTEM));
#else
        m_dir.WriteFile(".hidden", "h");
        // Mode 0444 makes the file read-only by permissions, which is the POSIX counterpart of the
        // Windows attribute.
        ASSERT_EQ(chmod(m_dir.Join("Read.Only").c_str(), 0444), 0);
        ASSERT_EQ(mkfifo(m_dir.Join("pipe").c_str(), 0666), 0);
        // A relative target is resolved from the link's own folder, so link.txt reaches a.txt.
        // Nothing named "gone" is ever created, so dangling never resolves.
        ASSERT_EQ(symlink("a.txt", m_dir.Join("link.txt").c_str()), 0);
        ASSERT_EQ(symlink("gone", m_dir.Join("dangling").c_str()), 0);
#endif
    }

    CTempDir m_dir;
};

TEST_F(FileTest, AttributesFollowTheWindowsModel) {
    struct Case {
        const char* pszName;
        uint32_t dwExpected;
    };
    const Case cases[] = {
        {"a.txt", kFileAttributeNormal},
        {"Read.Only", kFileAttributeReadOnly},
        {"sub", kFileAttributeDirectory},
        {"missing", kInvalidFileAttributes},
#ifdef _WIN32
        {"hid.den", kFileAttributeHidden},
        {"sys.tem", kFileAttributeSystem},
        {"sub\\..\\a.txt", kFileAttributeNormal},
#else
        {".hidden", kFileAttributeHidden},
        {"pipe", kFileAttributeSystem},
        {"link.txt", kFileAttributeNormal},
        {"dangling", kInvalidFileAttributes},
#endif
    };
    for (const Case& c : cases) {
        // Each name is joined to the fixture's folder. A missing name and a dangling link both
        // give kInvalidFileAttributes, not an error.
        EXPECT_EQ(GetPathAttributes(m_dir.Join(c.pszName)), c.dwExpected) << c.pszName;
    }
    EXPECT_TRUE(FileExists(m_dir.Join("sub")));
    EXPECT_FALSE(FileExists(m_dir.Join("missing")));
#ifndef _WIN32
    EXPECT_FALSE(FileExists(m_dir.Join("dangling")));
#endif
    // An empty path names nothing and gets the invalid value.
    EXPECT_EQ(GetPathAttributes(""), kInvalidFileAttributes);
}

TEST_F(FileTest, InfoGivesSizeAndLastWriteInUtc) {
    ASSERT_TRUE(SetModificationTime(m_dir.Join("c.dat"), 1709647620));  // 2024-03-05 14:07:00 UTC
    CFileInfo info;
    // Only the last component lands in strName, not the path given.
    ASSERT_TRUE(GetFileInfo(m_dir.Join("c.dat"), info));
    EXPECT_EQ(info.strName, "c.dat");
    EXPECT_EQ(info.nSize, 10u);
    EXPECT_EQ(info.dwAttributes, kFileAttributeNormal);
    const CDateTime& t = info.timeLastWriteUtc;
    // The fields are compared as UTC, so the test holds in any time zone of the machine.
    EXPECT_EQ(std::vector<int>({t.nYear, t.nMonth, t.nDay, t.nHour, t.nMinute, t.nSecond}),
              std::vector<int>({2024, 3, 5, 14, 7, 0}));
    EXPECT_FALSE(GetFileInfo(m_dir.Join("missing"), info));
}

TEST_F(FileTest, WildcardSearchMatchesNamesInTheFolder) {
    const std::string strDir = m_dir.Path();
#ifdef _WIN32
    EXPECT_THAT(Names(FindFiles(strDir + "/*.txt")), UnorderedElementsAre("a.txt", "b.txt"));
    const std::vector<std::string> all = {".",     "..",        "a.txt",   "b.txt", "c.dat",
                                          "hid.den", "Read.Only", "sys.tem", "sub"};
    // Names match without regard to case, and are found as they are stored.
    EXPECT_THAT(Names(FindFiles(strDir + "/*.TXT")), UnorderedElementsAre("a.txt", "b.txt"));
    EXPECT_THAT(Names(FindFiles(strDir + "/read.only")), UnorderedElementsAre("Read.Only"));
    EXPECT_THAT(Names(FindFiles(strDir + "/read.*")), UnorderedElementsAre("Read.Only"));
#else
    // On POSIX the link is listed under its own name, so link.txt joins the files that match
    // *.txt.
    EXPECT_THAT(Names(FindFiles(strDir + "/*.txt")),
                UnorderedElementsAre("a.txt", "b.txt", "link.txt"));
    const std::vector<std::string> all = {".",    "..",   "a.txt",    "b.txt",   "c.dat",
                                          ".hidden", "Read.Only", "sub", "pipe", "link.txt",
                                          "dangling"};
    // Case matters here, so "read.only" finds nothing, while the Windows branch finds "Read.Only".
    EXPECT_THAT(Names(FindFiles(strDir + "/read.only")), IsEmpty());
#endif
    // A backslash before the pattern is taken as a separator on both platforms. "?" stands for
    // exactly one character, so only c.dat matches.
    EXPECT_THAT(Names(FindFiles(strDir + "\\?.dat")), UnorderedElementsAre("c.dat"));
    // "*.*" also matches names without a dot, and "." and "..", so it lists the same as "*".
    EXPECT_THAT(Names(FindFiles(strDir + "/*.*")), UnorderedElementsAreArray(all));
    EXPECT_THAT(Names(FindFiles(strDir + "/*")), UnorderedElementsAreArray(all));
    EXPECT_THAT(Names(FindFiles(strDir + "/Read.Only")), UnorderedElementsAre("Read.Only"));
    EXPECT_THAT(Names(FindFiles(strDir + "/sub")), UnorderedElementsAre("sub"));
    // A folder with an empty pattern after the slash finds nothing. A missing folder or file also
    // gives an empty list, not a failure.
    EXPECT_THAT(Names(FindFiles(strDir + "/")), IsEmpty());
    EXPECT_THAT(Names(FindFiles(strDir + "/missing/*.*")), IsEmpty());
    EXPECT_THAT(Names(FindFiles(strDir + "/missing.txt")), IsEmpty());

    for (const CFileInfo& info : FindFiles(strDir + "/*")) {
        // The dangling link is still listed, but its attributes are invalid because its target is
        // missing.
        if (info.strName == "dangling") {
            EXPECT_EQ(info.dwAttributes, kInvalidFileAttributes);
        } else if (info.strName == "c.dat") {
            EXPECT_EQ(info.nSize, 10u);
        }
    }
}

TEST(MatchFileName, FollowsTheWildcardRules) {
    struct Case {
        const char* pszPattern;
        const char* pszName;
        bool bMatch;
    };
    // "?" needs exactly one character, so it fails on an empty name. "*.*" matches a name with no
    // dot. The last case cannot match, since the name has no "b", and its run of stars makes the
    // matcher try many ways to split the name.
    const Case cases[] = {
        {"*", "", true},          {"*", "abc", true},         {"*.*", "noext", true},
        {"*.*", ".", true},       {"*.txt", "a.txt", true},   {"*.txt", "a.txt.bak", false},
        {"*.txt", "A.TXT", !kCaseSensitive}, {"A?C", "abc", !kCaseSensitive},
        {"a?c", "abc", true},     {"a?c", "ac", false},
        {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYc.", false}, {"**x", "x", true},
        {"abc", "abc", true},     {"abc", "abcd", false},     {"?", "", false},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchFileName(c.pszPattern, c.pszName), c.bMatch)
            << c.pszPattern << " / " << c.pszName;
    }
}

TEST_F(FileTest, ReadOnlyFilesAndDirectoriesAreNeitherReplacedNorDeleted) {
    // Also when the tests run as root, which may write anything.
    CFile file;
    // Creating over a read-only file must fail. Opening a directory fails in either mode.
    EXPECT_FALSE(file.Open(m_dir.Join("Read.Only"), CFile::modeCreate));
    EXPECT_FALSE(file.Open(m_dir.Join("sub"), CFile::modeCreate));
    EXPECT_FALSE(file.Open(m_dir.Join("sub"), CFile::modeRead));
    // A failed open leaves the object closed.
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(RemoveFile(m_dir.Join("Read.Only")));
    EXPECT_FALSE(RemoveFile(m_dir.Join("sub")));
    // value_or gives a marker when the file cannot be read, so a deleted file shows up as
    // "<missing>" rather than as an empty string.
    EXPECT_EQ(m_dir.ReadFile("Read.Only").value_or("<missing>"), "r");

    EXPECT_TRUE(RemoveFile(m_dir.Join("a.txt")));
    EXPECT_FALSE(FileExists(m_dir.Join("a.txt")));
    // Once the file is gone, a second removal fails.
    EXPECT_FALSE(RemoveFile(m_dir.Join("a.txt")));
}

#ifndef _WIN32
// A FIFO with no writer would hold the reader in its open for ever, and a
// device may never end: neither is taken for a file to read, at once.
TEST_F(FileTest, OnlyRegularFilesAreOpenedForReading) {
    // The FIFO has no writer and /dev/zero never ends; reading either would wait or run for ever.
    for (const std::string& strPath : {m_dir.Join("pipe"), std::string("/dev/zero")}) {
        SCOPED_TRACE(strPath);
        // The open runs on another thread so that an open that hangs costs the test ten seconds,
        // not its end. strPath is captured by value because the loop variable changes.
        auto opened = std::async(std::launch::async, [strPath] {
            CFile file;
            const bool bOpened = file.Open(strPath, CFile::modeRead);
            return std::make_pair(bOpened, file.GetLastError());
        });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waits";
            // A writer lets the open return, so that the test can end.
            close(open(strPath.c_str(), O_RDWR | O_NONBLOCK));
        }
        // Also waits for the open when it hung and was then freed by the writer.
        const auto [bOpened, nError] = opened.get();
        EXPECT_FALSE(bOpened);
        // A path that is not a regular file is refused with EINVAL.
        EXPECT_EQ(nError, EINVAL);
    }
    // A link to a regular file is read as the file.
    CFile file;
    ASSERT_TRUE(file.Open(m_dir.Join("link.txt"), CFile::modeRead));
    char buffer[16];
    // 5 is the length of "alpha": reading through the link gives a.txt's bytes.
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 5);
}
#endif

TEST_F(FileTest, CreateDirectoryMakesOneLevel) {
    EXPECT_TRUE(MakeDirectory(m_dir.Join("new")));
    EXPECT_EQ(GetPathAttributes(m_dir.Join("new")), kFileAttributeDirectory);
    // A second creation of an existing directory fails, and so does a path whose parent is
    // missing, since only one level is made.
    EXPECT_FALSE(MakeDirectory(m_dir.Join("new")));
    EXPECT_FALSE(MakeDirectory(m_dir.Join("x/y")));
    // Backslash separators are accepted on POSIX too, and the second call makes y inside the x
    // just made.
    EXPECT_TRUE(MakeDirectory(m_dir.Path() + "\\x"));
    EXPECT_TRUE(MakeDirectory(m_dir.Path() + "\\x\\y"));
    EXPECT_EQ(GetPathAttributes(m_dir.Join("x/y")), kFileAttributeDirectory);
}

TEST_F(FileTest, WrittenBytesReadBackInPieces) {
    std::string strData;
    for (int i = 0; i < 3000; ++i) {
        // i*7 taken modulo 256: since 7 is odd, the first 256 values of i give every byte value
        // once, including zero, CR and LF. For example i = 37 gives 259, which becomes 3.
        strData += static_cast<char>(i * 7);
    }
    {
        CFile file;
        ASSERT_TRUE(file.Open(m_dir.Join("a.txt"), CFile::modeCreate));
        ASSERT_TRUE(file.Write(strData.data(), strData.size()));
        // The length counts the bytes written even before Close.
        EXPECT_EQ(file.GetLength(), 3000);
        EXPECT_TRUE(file.Close());
    }
    CFile file;
    ASSERT_TRUE(file.Open(m_dir.Join("a.txt"), CFile::modeRead));
    char buffer[1024];
    std::string strRead;
    int64_t nRead;
    // Reads until Read returns 0 at the end of the file. -1 would mean an error.
    while ((nRead = file.Read(buffer, sizeof(buffer))) > 0) {
        strRead.append(buffer, static_cast<size_t>(nRead));
    }
    EXPECT_EQ(nRead, 0);
    EXPECT_EQ(strRead, strData);

    // The move hands over the open handle, so the source is closed and only moved must be closed.
    CFile moved = std::move(file);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(moved.IsOpen());

    CFile missing;
    EXPECT_FALSE(missing.Open(m_dir.Join("missing"), CFile::modeRead));
    EXPECT_NE(missing.GetLastError(), 0);

    // A closed file fails instead of handing the system a handle of nothing.
    ASSERT_TRUE(moved.Close());
    // After Close, Read returns -1 and Write returns false, each with an error recorded.
    EXPECT_EQ(moved.Read(buffer, sizeof(buffer)), -1);
    EXPECT_FALSE(moved.Write("x", 1));
    EXPECT_NE(moved.GetLastError(), 0);
}

#ifdef _WIN32
TEST(MatchFileName, CountsCharactersNotBytesAndFoldsCaseBeyondAscii) {
    struct Case {
        const char* pszPattern;
        const char* pszName;
        bool bMatch;
    };
    const Case cases[] = {
        {"?", "\xC3\xA4", true},                  // ä: two bytes of UTF-8, one character
        {"?", "\xF0\x9D\x84\x9E", true},          // a musical symbol: two UTF-16 units
        {"??", "\xF0\x9D\x84\x9E", false},
        {"\xC3\x84*", "\xC3\xA4rger.txt", true},  // Ä* finds ärger.txt
        {"*.TXT", "\xC3\xA4rger.txt", true},
    };
    // The Windows matcher counts characters in UTF-16 units of the decoded name, so a multi-byte
    // UTF-8 name still matches "?".
    for (const Case& c : cases) {
        EXPECT_EQ(MatchFileName(c.pszPattern, c.pszName), c.bMatch)
            << c.pszPattern << " / " << c.pszName;
    }
}
#endif

TEST_F(FileTest, NamesBeyondAsciiKeepTheirCharacters) {
    // UTF-8 inside; a call in the machine's code page would lose or change
    // these on the way.
    const std::string strName = "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9D\x84\x9E.txt";
    CFile file;
    // The name passes through Join, Open, listing, search, info, directory creation, OpenStream
    // and RemoveFile. Each must keep its bytes unchanged.
    ASSERT_TRUE(file.Open(m_dir.Join(strName), CFile::modeCreate));
    ASSERT_TRUE(file.Write("u", 1));
    ASSERT_TRUE(file.Close());
    // The exact bytes must come back from the listing, not just an equivalent name.
    EXPECT_THAT(m_dir.List(), ::testing::Contains(strName));
    EXPECT_THAT(Names(FindFiles(m_dir.Join("Gr*"))), UnorderedElementsAre(strName));
    CFileInfo info;
    ASSERT_TRUE(GetFileInfo(m_dir.Join(strName), info));
    EXPECT_EQ(info.strName, strName);
    EXPECT_EQ(info.nSize, 1u);
    ASSERT_TRUE(MakeDirectory(m_dir.Join(strName + ".d")));
    EXPECT_EQ(GetPathAttributes(m_dir.Join(strName + ".d")), kFileAttributeDirectory);
    // OpenStream must take the same UTF-8 path as CFile.
    std::FILE* pStream = OpenStream(m_dir.Join(strName), "rb");
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(std::fgetc(pStream), 'u');
    std::fclose(pStream);
    EXPECT_TRUE(RemoveFile(m_dir.Join(strName)));
    EXPECT_FALSE(FileExists(m_dir.Join(strName)));
}

TEST_F(FileTest, ATemporaryIsHiddenUntilItReplacesItsTarget) {
    CFile file;
    std::string strTemporary;
    // CreateTemporary opens the file and reports the name it chose through strTemporary.
    ASSERT_TRUE(file.CreateTemporary(m_dir.Path(), strTemporary));
    // The temporary lives inside the folder it was asked for, so a later rename stays within one
    // folder.
    EXPECT_EQ(strTemporary.compare(0, m_dir.Path().size(), m_dir.Path()), 0) << strTemporary;
    uint32_t dwAttributes = GetPathAttributes(strTemporary);
    ASSERT_NE(dwAttributes, kInvalidFileAttributes);
    // Only the hidden bit is checked; other bits may be set too.
    EXPECT_EQ(dwAttributes & kFileAttributeHidden, kFileAttributeHidden);
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Close());

    CFile second;
    std::string strSecond;
    ASSERT_TRUE(second.CreateTemporary(m_dir.Path(), strSecond));
    // Two temporaries in one folder get different names. The second is closed without writes and
    // is renamed below as an empty file.
    EXPECT_NE(strSecond, strTemporary);
    second.Close();

    // The stored file must not stay hidden under its real name: a later
    // run that skips hidden files would never send it again.
    ASSERT_TRUE(RenameReplacing(strTemporary, m_dir.Join("a.txt")));
    EXPECT_EQ(m_dir.ReadFile("a.txt").value_or("<missing>"), "new");
    // After the rename the file is plain, with the hidden mark of the temporary gone.
    EXPECT_EQ(GetPathAttributes(m_dir.Join("a.txt")), kFileAttributeNormal);
    EXPECT_FALSE(FileExists(strTemporary));
    ASSERT_TRUE(RenameReplacing(strSecond, m_dir.Join("fresh.txt")));
    EXPECT_EQ(GetPathAttributes(m_dir.Join("fresh.txt")), kFileAttributeNormal);
    // A missing source fails and leaves the target as it was.
    EXPECT_FALSE(RenameReplacing(m_dir.Join("missing"), m_dir.Join("b.txt")));
    EXPECT_TRUE(FileExists(m_dir.Join("b.txt")));
}

// What a killed process left is removed once it is old; what may still be
// filled, and what is not ours, stays.
TEST_F(FileTest, OnlyTemporariesLeftLongAgoAreRemoved) {
    // Twice the age limit, so these files are stale however long the test takes.
    const long long nLongAgo = static_cast<long long>(std::time(nullptr)) - 2 * kStaleTemporaryAgeSeconds;
    std::string strOld, strYoung, strInSub;
    // Each pair names a folder and the string that receives the temporary made there. strInSub is
    // made in sub to show the cleanup does not go below the folder it is given.
    for (auto [strFolder, pstrPath] : {std::pair{m_dir.Path(), &strOld},
                                       std::pair{m_dir.Path(), &strYoung},
                                       std::pair{m_dir.Join("sub"), &strInSub}}) {
        CFile file;
        ASSERT_TRUE(file.CreateTemporary(strFolder, *pstrPath));
        ASSERT_TRUE(file.Write("part", 4));
        ASSERT_TRUE(file.Close());
    }
    // Names of the operator's that only look alike.
    ASSERT_TRUE(m_dir.WriteFile(".tandrel-notes.txt", "mine"));
    ASSERT_TRUE(m_dir.WriteFile("report.part", "mine"));
    ASSERT_TRUE(testsupport::MakeFolder(m_dir.Join(".tandrel-1-1.part")));
    for (const std::string& strPath :
         {strOld, strInSub, m_dir.Join(".tandrel-notes.txt"), m_dir.Join("report.part")}) {
        ASSERT_TRUE(testsupport::SetModifiedTime(strPath, nLongAgo)) << strPath;
    }
    testsupport::SetModifiedTime(m_dir.Join(".tandrel-1-1.part"), nLongAgo);

    // Only strOld comes back. strYoung is too new, strInSub is in a subfolder, and the look-alikes
    // do not count as temporaries.
    EXPECT_EQ(RemoveStaleTemporaries(m_dir.Path(), kStaleTemporaryAgeSeconds),
              std::vector<std::string>{strOld});
    EXPECT_FALSE(FileExists(strOld));
    for (const std::string& strPath : {strYoung, strInSub, m_dir.Join(".tandrel-notes.txt"),
                                       m_dir.Join("report.part"), m_dir.Join(".tandrel-1-1.part")}) {
        EXPECT_TRUE(FileExists(strPath)) << strPath;
    }
    // A missing folder gives an empty list, even with an age of 0.
    EXPECT_THAT(RemoveStaleTemporaries(m_dir.Join("missing"), 0), IsEmpty());
}

#ifndef _WIN32
// Counts the entries in /proc/self/fd, each an open descriptor of this process.
size_t CountOpenDescriptors() {
    size_t nCount = 0;
    for (const CFileInfo& info : FindFiles("/proc/self/fd/*")) {
        // The bool of the comparison adds 1 for every entry other than "." and "..".
        nCount += info.strName != "." && info.strName != "..";
    }
    return nCount;
}

// A replaced file is let go of after the rename, however many are replaced
// in a row; a FIFO or a link in the target's place is replaced, never
// opened or followed.
TEST_F(FileTest, WhatAReplacementReplacesIsLetGo) {
    // The count before the test; everything the test opens must be let go of by the end.
    const size_t nBefore = CountOpenDescriptors();
    ASSERT_TRUE(m_dir.WriteFile("kept.txt", "kept"));
    ASSERT_EQ(mkfifo(m_dir.Join("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(m_dir.Join("kept.txt").c_str(), m_dir.Join("link").c_str()), 0);
    for (const char* pszTarget : {"fifo", "link"}) {
        SCOPED_TRACE(pszTarget);
        ASSERT_TRUE(m_dir.WriteFile("new.txt", pszTarget));
        // The FIFO is replaced without being opened, which would wait for a writer. The link is
        // replaced by a file instead of its target being written.
        ASSERT_TRUE(RenameReplacing(m_dir.Join("new.txt"), m_dir.Join(pszTarget)));
        // Reading back the target's name shows the new file now stands in the old one's place.
        EXPECT_EQ(m_dir.ReadFile(pszTarget).value_or("<missing>"), pszTarget);
        EXPECT_EQ(GetPathAttributes(m_dir.Join(pszTarget)), kFileAttributeNormal);
    }
    // The link's former target still holds its own text, so the rename did not follow the link.
    EXPECT_EQ(m_dir.ReadFile("kept.txt").value_or("<missing>"), "kept");

    // More than are ever held at once.
    for (int i = 0; i < 300; ++i) {
        // 300 replacements in a row: each holds a descriptor for a while, and the count is checked
        // afterwards.
        ASSERT_TRUE(m_dir.WriteFile("new.txt", std::to_string(i)));
        ASSERT_TRUE(RenameReplacing(m_dir.Join("new.txt"), m_dir.Join("a.txt"))) << i;
    }
    // The last of the 300 writes, i = 299, is what remains.
    EXPECT_EQ(m_dir.ReadFile("a.txt").value_or("<missing>"), "299");
    EXPECT_FALSE(FileExists(m_dir.Join("new.txt")));
    // The last ones are let go of a moment later. Fewer than at the start
    // when the tests before this one, in the same process, left some of
    // theirs to be let go of.
    for (int nWaitedMs = 0; CountOpenDescriptors() > nBefore && nWaitedMs < 5000; nWaitedMs += 10) {
        usleep(10 * 1000);
    }
    EXPECT_LE(CountOpenDescriptors(), nBefore);

    // A failed replacement tells why.
    EXPECT_FALSE(RenameReplacing(m_dir.Join("missing"), m_dir.Join("a.txt")));
    // GetLastSystemError reports the failed rename's cause, and the target keeps its contents.
    EXPECT_EQ(GetLastSystemError(), ENOENT);
    EXPECT_EQ(m_dir.ReadFile("a.txt").value_or("<missing>"), "299");
}
#endif

#ifdef _WIN32
TEST_F(FileTest, AReadOnlyOrHiddenTargetIsTreatedAsWindowsTreatsIt) {
    // A read-only target is not replaced, not even by a rename.
    ASSERT_TRUE(m_dir.WriteFile("new.txt", "new"));
    // A read-only target makes the rename fail. Both files keep their contents, and a directory
    // target also fails.
    EXPECT_FALSE(RenameReplacing(m_dir.Join("new.txt"), m_dir.Join("Read.Only")));
    EXPECT_EQ(m_dir.ReadFile("Read.Only").value_or("<missing>"), "r");
    EXPECT_EQ(m_dir.ReadFile("new.txt").value_or("<missing>"), "new");
    EXPECT_FALSE(RenameReplacing(m_dir.Join("new.txt"), m_dir.Join("sub")));

    // A hidden file can be written over, and stays hidden; a hidden file of
    // the user's own keeps its attribute when it is renamed.
    CFile file;
    ASSERT_TRUE(file.Open(m_dir.Join("hid.den"), CFile::modeCreate));
    ASSERT_TRUE(file.Write("xy", 2));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(m_dir.ReadFile("hid.den").value_or("<missing>"), "xy");
    // The hidden file is written over in place, and the hidden attribute is all it carries.
    EXPECT_EQ(GetPathAttributes(m_dir.Join("hid.den")), kFileAttributeHidden);
    // The rename keeps the source's hidden attribute under the new name.
    ASSERT_TRUE(RenameReplacing(m_dir.Join("hid.den"), m_dir.Join("still.hidden")));
    EXPECT_EQ(GetPathAttributes(m_dir.Join("still.hidden")), kFileAttributeHidden);
}

// Reading for a digest and storing or sending a file deny writers: the
// bytes must not change under the operation.
TEST_F(FileTest, OpenFilesDenyWritersButNotReaders) {
    const std::string strPath = m_dir.Join("c.dat");
    {
        CFile reader;
        ASSERT_TRUE(reader.Open(strPath, CFile::modeRead));
        CFile writer;
        EXPECT_FALSE(writer.Open(strPath, CFile::modeCreate));
        // A second open for writing is refused with a sharing violation while a CFile reads.
        EXPECT_EQ(writer.GetLastError(), ERROR_SHARING_VIOLATION);
        // Appending through OpenStream is refused too, and so is removal.
        EXPECT_EQ(OpenStream(strPath, "ab"), nullptr);
        CFile secondReader;
        // Readers share with each other: a second reader opens.
        EXPECT_TRUE(secondReader.Open(strPath, CFile::modeRead));
        EXPECT_FALSE(RemoveFile(strPath));
    }
    {
        CFile writer;
        ASSERT_TRUE(writer.Open(strPath, CFile::modeCreate));
        ASSERT_TRUE(writer.Write("abc", 3));
        // While a CFile writes, others may still read but not write.
        std::FILE* pReader = OpenStream(strPath, "rb");
        EXPECT_NE(pReader, nullptr);
        if (pReader != nullptr) {
            std::fclose(pReader);
        }
        EXPECT_EQ(OpenStream(strPath, "ab"), nullptr);
    }
    // A file another program has open for writing cannot be read for a
    // digest, even when that program lets others read.
    HANDLE hOther = CreateFileW(Wide(strPath).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(hOther, INVALID_HANDLE_VALUE);
    CFile reader;
    // Another handle open for writing keeps CFile from reading, even though that handle shares
    // reading and writing. Once it is closed, the open succeeds.
    EXPECT_FALSE(reader.Open(strPath, CFile::modeRead));
    CloseHandle(hOther);
    EXPECT_TRUE(reader.Open(strPath, CFile::modeRead));
}
#endif

// A start folder "root" with a neighbour of its own ("outside") and one
// whose name begins with the root's ("rootling").
class ConfinementTest : public ::testing::Test {
protected:
    // "rootling" begins with the characters of "root", so IsPathInside must compare whole path
    // components, not a string prefix. The long folder names are there for the 8.3 short-name
    // test.
    void SetUp() override {
        ASSERT_TRUE(MakeDirectory(m_dir.Join("root")));
        ASSERT_TRUE(MakeDirectory(m_dir.Join("root/sub")));
        ASSERT_TRUE(MakeDirectory(m_dir.Join("root/LongFolderName")));
        ASSERT_TRUE(m_dir.WriteFile("root/sub/in.txt", "in"));
        ASSERT_TRUE(MakeDirectory(m_dir.Join("outside")));
        ASSERT_TRUE(MakeDirectory(m_dir.Join("OutsideFolderName")));
        ASSERT_TRUE(m_dir.WriteFile("outside/secret.txt", "secret"));
        ASSERT_TRUE(MakeDirectory(m_dir.Join("rootling")));
        // The root in the resolved form GetRealPath gives; every IsPathInside call here uses it.
        ASSERT_TRUE(GetRealPath(m_dir.Join("root"), m_strRoot));
    }

    // Prints the path when the check fails.
    void ExpectInside(const std::string& strPath, bool bInside) {
        EXPECT_EQ(IsPathInside(m_strRoot, strPath), bInside) << strPath;
    }

    CTempDir m_dir;
    std::string m_strRoot;
};

TEST_F(ConfinementTest, OnlyPathsBelowTheRootAreInside) {
    struct Case {
        const char* pszPath;
        bool bInside;
    };
    // Paths below the root that do not exist yet, such as new.txt or missing/deeper/file, still
    // count as inside; ".." that leaves the root does not.
    const Case cases[] = {
        {"root", true},
        {"root/", true},
        {"root/sub", true},
        {"root/sub/in.txt", true},
        {"root/sub/new.txt", true},
        {"root/missing/deeper/file", true},
        {"root/sub/../sub/in.txt", true},
        {"root/..", false},
        {"root/../outside/secret.txt", false},
        {"outside/secret.txt", false},
        {"rootling", false},
        {"rootling/x", false},
    };
    for (const Case& c : cases) {
        ExpectInside(m_dir.Join(c.pszPath), c.bInside);
    }
    // An empty root contains nothing.
    EXPECT_FALSE(IsPathInside("", m_dir.Join("root/sub")));
    std::string strReal;
    // GetRealPath fails on a path that does not exist, while IsPathInside still judges one.
    EXPECT_FALSE(GetRealPath(m_dir.Join("root/missing"), strReal));
}

#ifdef _WIN32
// The first call returns the buffer size needed, terminator included; the second returns the
// length written without it, and the resize trims to that. An empty result means no short name
// could be had.
std::string ShortNameOf(const std::string& strPath) {
    std::wstring strWide = Wide(strPath);
    DWORD nLength = GetShortPathNameW(strWide.c_str(), nullptr, 0);
    if (nLength == 0) {
        return std::string();
    }
    std::wstring strShort(nLength, L'\0');
    nLength = GetShortPathNameW(strWide.c_str(), strShort.data(), nLength);
    strShort.resize(nLength);
    return Narrow(strShort);
}

// Takes a copy and turns each forward slash into a backslash.
std::string Backslashed(std::string strPath) {
    std::replace(strPath.begin(), strPath.end(), '/', '\\');
    return strPath;
}

TEST_F(ConfinementTest, WindowsSpellingsOfOnePathAreOnePath) {
    std::string strUpper = m_dir.Join("ROOT\\SUB\\IN.TXT");
    struct Case {
        std::string strPath;
        bool bInside;
    };
    const Case cases[] = {
        {Backslashed(m_dir.Join("root\\sub\\in.txt")), true},
        {m_dir.Join("root\\sub/in.txt"), true},
        {strUpper, true},
        {m_dir.Join("Root/Sub/"), true},
        // The system drops trailing dots and blanks: still the same names.
        {m_dir.Join("root/sub./in.txt"), true},
        {m_dir.Join("root\\..\\outside\\secret.txt"), false},
        {m_dir.Join("ROOTLING"), false},
        // ".." after a name that does not exist still leads up here: the
        // system collapses it before it looks at the disk.
        {m_dir.Join("root/missing/../../outside/secret.txt"), false},
        {m_dir.Join("root\\missing\\..\\..\\outside"), false},
        {m_dir.Join("root/sub/.."), true},
        // Another drive, and a device name.
        {"C:\\Windows", false},
        {"\\\\.\\NUL", false},
    };
    for (const Case& c : cases) {
        ExpectInside(c.strPath, c.bInside);
    }
    std::string strReal;
    ASSERT_TRUE(GetRealPath(strUpper, strReal));
    // The real path comes back in the case and backslashes of the names on disk, whatever spelling
    // was given.
    EXPECT_EQ(strReal, Backslashed(m_strRoot + "\\sub\\in.txt"));
    // The root need not be given in the form GetRealPath made.
    EXPECT_TRUE(IsPathInside(m_strRoot + "\\", m_dir.Join("root/sub")));
    std::string strSlashed = m_strRoot;
    std::replace(strSlashed.begin(), strSlashed.end(), '\\', '/');
    EXPECT_TRUE(IsPathInside(strSlashed, m_dir.Join("root/sub")));
}

TEST_F(ConfinementTest, ShortNamesResolveToTheirLongNames) {
    std::string strShortInside = ShortNameOf(m_dir.Join("root/LongFolderName"));
    std::string strShortOutside = ShortNameOf(m_dir.Join("OutsideFolderName"));
    // A short name without "~" is just the long name, so there is nothing to test.
    if (strShortInside.empty() || strShortInside.find('~') == std::string::npos) {
        GTEST_SKIP() << "the file system makes no 8.3 short names here";
    }
    ExpectInside(strShortInside, true);
    ExpectInside(strShortInside + "\\new.txt", true);
    ExpectInside(strShortOutside, false);
    std::string strReal;
    ASSERT_TRUE(GetRealPath(strShortInside, strReal));
    // The short name resolves to the stored long name.
    EXPECT_EQ(strReal, m_strRoot + "\\LongFolderName");
}

// A junction: a directory reparse point made by the file system control
// call, which needs no privilege (symbolic links do).
bool MakeJunction(const std::string& strLink, const std::string& strTarget) {
    // The junction starts as an empty directory. On any later failure the directory is removed
    // again, so no plain folder is left under the link's name.
    std::wstring strLinkWide = Wide(strLink);
    if (!CreateDirectoryW(strLinkWide.c_str(), nullptr)) {
        return false;
    }
    HANDLE hLink = CreateFileW(strLinkWide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hLink == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(strLinkWide.c_str());
        return false;
    }
    std::wstring strSubstitute = L"\\??\\" + Wide(Backslashed(strTarget));
    std::wstring strPrint = Wide(Backslashed(strTarget));
    // REPARSE_DATA_BUFFER, mount point form.
    std::vector<unsigned char> buffer(16 + (strSubstitute.size() + strPrint.size() + 2) * 2);
    // Writes a 16-bit value low byte first.
    auto put16 = [&](size_t nOffset, size_t nValue) {
        buffer[nOffset] = static_cast<unsigned char>(nValue & 0xFF);
        buffer[nOffset + 1] = static_cast<unsigned char>(nValue >> 8);
    };
    DWORD dwTag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(buffer.data(), &dwTag, 4);
    // The data length leaves out the first 8 bytes; in the 44-byte example it is 36.
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, strSubstitute.size() * 2);
    // The print name starts after the substitute and its zero; in the example that is 8 * 2 + 2 =
    // 18.
    put16(12, strSubstitute.size() * 2 + 2);
    put16(14, strPrint.size() * 2);
    memcpy(buffer.data() + 16, strSubstitute.c_str(), strSubstitute.size() * 2);
    memcpy(buffer.data() + 16 + strSubstitute.size() * 2 + 2, strPrint.c_str(),
           strPrint.size() * 2);
    DWORD nReturned = 0;
    bool bOk = DeviceIoControl(hLink, FSCTL_SET_REPARSE_POINT, buffer.data(),
                               static_cast<DWORD>(buffer.size()), nullptr, 0, &nReturned,
                               nullptr) != 0;
    CloseHandle(hLink);
    if (!bOk) {
        RemoveDirectoryW(strLinkWide.c_str());
    }
    return bOk;
}

TEST_F(ConfinementTest, AJunctionOrLinkThatLeadsOutIsOutside) {
    std::string strOutside;
    ASSERT_TRUE(GetRealPath(m_dir.Join("outside"), strOutside));
    bool bJunction = MakeJunction(m_dir.Join("root/out"), strOutside) &&
                     MakeJunction(m_dir.Join("root/in"), m_strRoot + "\\sub");
    // Wine's CreateSymbolicLinkW reports success and makes nothing: only
    // a link that is there counts.
    CreateSymbolicLinkW(Wide(m_dir.Join("root/linked.txt")).c_str(),
                        Wide(strOutside + "\\secret.txt").c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    DWORD dwLink = GetFileAttributesW(Wide(m_dir.Join("root/linked.txt")).c_str());
    bool bSymlink =
        dwLink != INVALID_FILE_ATTRIBUTES && (dwLink & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Skips only when neither kind of link could be made.
    if (!bJunction && !bSymlink) {
        GTEST_SKIP() << (testsupport::IsWine()
                             ? "Wine (8.0) makes neither junctions (FSCTL_SET_REPARSE_POINT) "
                               "nor symbolic links (CreateSymbolicLinkW does nothing)"
                             : "neither junctions nor symbolic links can be made here");
    }
    if (bJunction) {
        ExpectInside(m_dir.Join("root/out"), false);
        ExpectInside(m_dir.Join("root/out/secret.txt"), false);
        // "OUT" is the same junction in another case, and it still leads outside.
        ExpectInside(m_dir.Join("root/OUT/new.txt"), false);
        // A junction that stays within the root leaves the path inside.
        ExpectInside(m_dir.Join("root/in/in.txt"), true);
        // What a link leads to is what is found and described.
        EXPECT_EQ(GetPathAttributes(m_dir.Join("root/out")), kFileAttributeDirectory);
        EXPECT_THAT(Names(FindFiles(m_dir.Join("root/out/*.txt"))), UnorderedElementsAre("secret.txt"));
    }
    if (bSymlink) {
        ExpectInside(m_dir.Join("root/linked.txt"), false);
        CFileInfo info;
        ASSERT_TRUE(GetFileInfo(m_dir.Join("root/linked.txt"), info));
        // GetFileInfo follows the link: 6 is the length of "secret" in the file outside.
        EXPECT_EQ(info.nSize, 6u);
    }
}
#else
TEST_F(ConfinementTest, ALinkThatLeadsOutIsOutside) {
    // Relative targets resolve from the link's folder: root/out reaches the outside folder, and
    // root/in reaches root/sub.
    ASSERT_EQ(symlink("../outside", m_dir.Join("root/out").c_str()), 0);
    ASSERT_EQ(symlink("sub", m_dir.Join("root/in").c_str()), 0);
    ExpectInside(m_dir.Join("root/out"), false);
    ExpectInside(m_dir.Join("root/out/secret.txt"), false);
    ExpectInside(m_dir.Join("root/out/new.txt"), false);
    ExpectInside(m_dir.Join("root/in/in.txt"), true);
    // A link to a file outside, one deeper down, and one that leads nowhere
    // yet (an upload replaces the link itself, never its target).
    ASSERT_EQ(symlink("../../outside/secret.txt", m_dir.Join("root/sub/secret").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", m_dir.Join("root/sub/deep").c_str()), 0);
    ASSERT_EQ(symlink("../nowhere/x", m_dir.Join("root/dangling").c_str()), 0);
    ExpectInside(m_dir.Join("root/sub/secret"), false);
    // The doubled slash must not change the verdict: the link deep still leads outside.
    ExpectInside(m_dir.Join("root//sub/deep/secret.txt"), false);
    // The dangling link is inside, as the comment above says.
    ExpectInside(m_dir.Join("root/dangling"), true);
}
#endif

TEST(SystemErrorText, IsOneLineOfText) {
    for (int nError : {GetAccessDeniedErrorCode(), 2, 123456}) {
        // For each code, including ones that need not name any known error, the text must be
        // non-empty and contain no CR or LF.
        std::string strText = GetSystemErrorText(nError);
        EXPECT_FALSE(strText.empty()) << nError;
        EXPECT_EQ(strText.find_first_of("\r\n"), std::string::npos) << strText;
    }
}

}  // namespace
