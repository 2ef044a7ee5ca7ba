/*
 * Checks what a session sends for a listing. FormatListing turns entries into long ls-style lines
 * or bare names, each ended by CRLF, judged against a fixed current date. ListingPathArgument
 * strips leading ls options from a LIST argument.
 */
#include "server/ftpserver/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds an entry with only the fields the listing reads: name, folder flag, size, permission bits
// and the UTC write time down to the minute.
platform::CFileInfo Entry(const std::string& strName, bool bFolder, uint64_t nSize,
                          uint32_t nPermissions, int nYear, int nMonth, int nDay, int nHour,
                          int nMinute) {
    platform::CFileInfo info;
    info.strName = strName;
    info.dwAttributes = bFolder ? platform::kFileAttributeDirectory : platform::kFileAttributeNormal;
    info.nSize = nSize;
    info.nPermissions = nPermissions;
    info.timeLastWriteUtc.nYear = nYear;
    info.timeLastWriteUtc.nMonth = nMonth;
    info.timeLastWriteUtc.nDay = nDay;
    info.timeLastWriteUtc.nHour = nHour;
    info.timeLastWriteUtc.nMinute = nMinute;
    return info;
}

// A fixed date, 15 June 2026, so the choice between time and year does not depend on the clock.
platform::CDateTime Now() {
    platform::CDateTime now;
    now.nYear = 2026;
    now.nMonth = 6;
    now.nDay = 15;
    return now;
}

TEST(ListingTest, LinesTellModeSizeAndTimeOrYear) {
    const std::vector<platform::CFileInfo> entries = {
        Entry("a.txt", false, 12345, 0644, 2026, 1, 5, 9, 7),
        Entry("sub", true, 0, 0755, 2026, 12, 31, 23, 59),
        Entry("old file.bin", false, 5000000000ull, 0400, 2019, 2, 28, 12, 0),
        Entry("locked", false, 0, 0, 2025, 7, 1, 0, 0),
    };
    // The mode letters follow the permission bits, so 0644 gives rw-r--r--. The 2026 entries show
    // hour and minute, while the 2019 and July 2025 ones show the year. A size past 32 bits prints
    // whole.
    EXPECT_EQ(FormatListing(entries, false, Now()),
              "-rw-r--r-- 1 user group 12345 Jan 05 09:07 a.txt\r\n"
              "drwxr-xr-x 1 user group 0 Dec 31 23:59 sub\r\n"
              "-r-------- 1 user group 5000000000 Feb 28 2019 old file.bin\r\n"
              "---------- 1 user group 0 Jul 01 2025 locked\r\n");
    EXPECT_EQ(FormatListing(entries, true, Now()), "a.txt\r\nsub\r\nold file.bin\r\nlocked\r\n");
    EXPECT_EQ(FormatListing({}, false, Now()), "");
}

TEST(ListingTest, LsOptionsBeforeThePathAreIgnored) {
    const struct {
        const char* pszArgument;
        const char* pszPath;
    } cases[] = {
        {"", ""},
        {"sub", "sub"},
        {"-la", ""},
        {"-l -a sub", "sub"},
        {"-la   sub dir", "sub dir"},
        {"sub -la", "sub -la"},
    };
    // Leading words that start with a dash are dropped, together with the spaces after them. Once
    // the path starts, the rest is kept, spaces and dashes too.
    for (const auto& c : cases) {
        EXPECT_EQ(ListingPathArgument(c.pszArgument), c.pszPath) << c.pszArgument;
    }
}

}  // namespace
