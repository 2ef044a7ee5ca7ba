/*
 * Turns a folder's entries into the text of LIST and NLST, and strips ls-style options from their
 * argument. FormatListing writes either the bare names or long lines, with ModeText giving the
 * type and permission letters and kMonths giving the month. Each long line is built in two
 * snprintf pieces, so that the date part can show either a year or a time.
 */
#include "server/ftpserver/listing.h"

#include <cstdio>

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "drwxr-xr-x" and the like.
std::string ModeText(const platform::CFileInfo& info) {
    std::string strMode = (info.dwAttributes & platform::kFileAttributeDirectory) ? "d" : "-";
    const char* const pszLetters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        // The mask walks from 0400 down to 0001, so i=0 tests the owner's read bit and i=8 tests
        // the others' execute bit; permissions 0755 give "rwxr-xr-x".
        strMode += (info.nPermissions & (0400u >> i)) != 0 ? pszLetters[i] : '-';
    }
    return strMode;
}

std::string TrimLeadingBlanks(const std::string& strText) {
    const size_t nStart = strText.find_first_not_of(' ');
    // An empty or all-blank text gives an empty string rather than calling substr with npos.
    return nStart == std::string::npos ? std::string() : strText.substr(nStart);
}

}  // namespace

std::string ListingPathArgument(const std::string& strArgument) {
    // "LIST -la" and the like: options of ls, which the listing ignores.
    std::string strPathArgument = strArgument;
    // Each pass drops one leading option word: "-la -R dir" becomes "-R dir", then "dir". A lone
    // "-la" leaves an empty argument, which names the current folder.
    while (!strPathArgument.empty() && strPathArgument[0] == '-') {
        const size_t nBlank = strPathArgument.find(' ');
        strPathArgument = nBlank == std::string::npos
                              ? std::string()
                              : TrimLeadingBlanks(strPathArgument.substr(nBlank));
    }
    return strPathArgument;
}

std::string FormatListing(const std::vector<platform::CFileInfo>& vecEntries, bool bNamesOnly,
                          const platform::CDateTime& now) {
    std::string strListing;
    // A folder of many files is written without growing the text again and
    // again.
    strListing.reserve(65536);
    for (const platform::CFileInfo& info : vecEntries) {
        if (bNamesOnly) {
            strListing += info.strName + "\r\n";
            continue;
        }
        const platform::CDateTime& written = info.timeLastWriteUtc;
        char szLine[128];
        int nLength = std::snprintf(szLine, sizeof(szLine), "%s 1 user group %llu %s ",
                                    ModeText(info).c_str(),
                                    static_cast<unsigned long long>(info.nSize),
                                    kMonths[(written.nMonth + 11) % 12]);
        // snprintf returns the number of characters written, so only the formatted part of szLine
        // is appended.
        strListing.append(szLine, static_cast<size_t>(nLength));
        // An entry written in an earlier year than now shows its year; one from this year shows
        // its hour and minute.
        nLength = written.nYear < now.nYear
                      ? std::snprintf(szLine, sizeof(szLine), "%02d %04d ", written.nDay,
                                      written.nYear)
                      : std::snprintf(szLine, sizeof(szLine), "%02d %02d:%02d ", written.nDay,
                                      written.nHour, written.nMinute);
        strListing.append(szLine, static_cast<size_t>(nLength));
        strListing += info.strName + "\r\n";
    }
    return strListing;
}
