#include "server/ftpserver/pathpolicy.h"

#include <vector>

#include "common/text.h"
#include "platform/paths.h"

namespace {

// Only ordinary files are fetched, sized, deleted or replaced: directories,
// hidden and system entries are not served.
bool IsOrdinary(uint32_t dwAttributes) {
    return dwAttributes != platform::kInvalidFileAttributes &&
           (dwAttributes & (platform::kFileAttributeDirectory | platform::kFileAttributeHidden |
                            platform::kFileAttributeSystem)) == 0;
}

bool IsFolder(uint32_t dwAttributes) {
    return dwAttributes != platform::kInvalidFileAttributes &&
           (dwAttributes & (platform::kFileAttributeDirectory | platform::kFileAttributeHidden |
                            platform::kFileAttributeSystem)) == platform::kFileAttributeDirectory;
}

bool IsListedName(const std::string& strName) {
    return !strName.empty() && strName != "." && strName != "..";
}

// The last name of a path ('\\' and '/' both separate).
std::string LastName(const std::string& strPath) {
    const size_t nSeparator = strPath.find_last_of("\\/");
    return nSeparator == std::string::npos ? strPath : strPath.substr(nSeparator + 1);
}

// A name that no command serves: hidden (".profile") or a temporary.
bool IsHiddenName(const std::string& strName) { return !strName.empty() && strName[0] == '.'; }

// One search answers both whether the entry is a directory and how long it
// is, so a digest costs no second look at the disk.
bool IsDirectory(const std::string& strPath, uint64_t* pnSize = nullptr) {
    std::vector<platform::CFileInfo> found = platform::FindFiles(strPath);
    if (pnSize != nullptr) {
        *pnSize = found.empty() ? 0 : found[0].nSize;
    }
    return !found.empty() && found[0].dwAttributes != platform::kInvalidFileAttributes &&
           (found[0].dwAttributes & platform::kFileAttributeDirectory) != 0;
}

}  // namespace

const char* const CPathPolicy::kRefusal =
    "550 Requested action not taken. File or directory unavailable.";

void CPathPolicy::GoUp() {
    const size_t nSlash = m_strCurrentDir.find_last_of('/');
    m_strCurrentDir = nSlash == std::string::npos ? std::string() : m_strCurrentDir.substr(0, nSlash);
}

bool CPathPolicy::IsListed(const std::string& strDirectory, const platform::CFileInfo& info) const {
    // A link that leads out is left out, as every other command refuses it:
    // its size and time are not ours to tell.
    return IsListedName(info.strName) && (IsOrdinary(info.dwAttributes) || IsFolder(info.dwAttributes)) &&
           platform::IsPathInside(m_strRealStartDir, strDirectory + "/" + info.strName);
}

CResolvedPath CPathPolicy::Resolve(const std::string& strArgument, EPathPurpose ePurpose) const {
    if (ePurpose == EPathPurpose::ChangeFolder) {
        return ChangeFolder(strArgument);
    }
    if (ePurpose == EPathPurpose::List) {
        return ListPattern(strArgument);
    }
    CResolvedPath refused;
    refused.pszRefusal = kRefusal;
    // Names that would make an entry no command serves are refused before
    // anything is looked at.
    if (ePurpose == EPathPurpose::MakeFolder || ePurpose == EPathPurpose::RenameTarget) {
        const std::string strName = LastName(strArgument);
        if (strName.empty() || IsHiddenName(strName)) {
            return refused;
        }
    }
    CResolvedPath resolved;
    if (!ResolveBelowRoot(strArgument, resolved.strPath, resolved.strRelative)) {
        return refused;
    }
    bool bAllowed = true;
    switch (ePurpose) {
    case EPathPurpose::ReadFile:
    case EPathPurpose::Delete:
    case EPathPurpose::SetTime:
        bAllowed = IsOrdinary(platform::GetPathAttributes(resolved.strPath));
        break;
    case EPathPurpose::WriteFile: {
        // Only an ordinary file may be replaced, and a hidden name may not
        // be made: no other command would serve or remove it.
        resolved.dwAttributes = platform::GetPathAttributes(resolved.strPath);
        bAllowed = (resolved.dwAttributes == platform::kInvalidFileAttributes ||
                    IsOrdinary(resolved.dwAttributes)) &&
                   !IsHiddenName(LastName(resolved.strPath));
        break;
    }
    case EPathPurpose::Size: {
        std::vector<platform::CFileInfo> found = platform::FindFiles(resolved.strPath);
        bAllowed = !found.empty() && IsListedName(found[0].strName) &&
                   IsOrdinary(found[0].dwAttributes);
        resolved.nSize = bAllowed ? found[0].nSize : 0;
        break;
    }
    case EPathPurpose::Digest:
        bAllowed = !IsDirectory(resolved.strPath, &resolved.nSize);
        break;
    case EPathPurpose::MakeFolder:
        break;
    case EPathPurpose::RemoveFolder:
        bAllowed = !resolved.strRelative.empty() &&
                   IsFolder(platform::GetPathAttributes(resolved.strPath));
        break;
    case EPathPurpose::RenameSource: {
        const uint32_t dwAttributes = platform::GetPathAttributes(resolved.strPath);
        bAllowed = !resolved.strRelative.empty() &&
                   (IsOrdinary(dwAttributes) || IsFolder(dwAttributes)) &&
                   !IsHiddenName(LastName(resolved.strRelative));
        break;
    }
    case EPathPurpose::RenameTarget:
        bAllowed = !resolved.strRelative.empty();
        break;
    case EPathPurpose::ChangeFolder:
    case EPathPurpose::List:
        break;
    }
    if (!bAllowed) {
        return refused;
    }
    resolved.bAllowed = true;
    return resolved;
}

bool CPathPolicy::ResolveBelowRoot(const std::string& strArgument, std::string& strPath,
                                   std::string& strRelative) const {
    const bool bFromRoot = !strArgument.empty() && platform::IsPathSeparator(strArgument[0]);
    std::string strTrimmed = strArgument;
    for (char chSeparator : {'/', '\\'}) {
        size_t nStart = strTrimmed.find_first_not_of(chSeparator);
        strTrimmed.erase(0, nStart == std::string::npos ? strTrimmed.size() : nStart);
    }
    for (char chSeparator : {'/', '\\'}) {
        size_t nEnd = strTrimmed.find_last_not_of(chSeparator);
        strTrimmed.erase(nEnd == std::string::npos ? 0 : nEnd + 1);
    }
    size_t nStart = 0;
    while (nStart <= strTrimmed.size()) {
        size_t nEnd = strTrimmed.find_first_of("\\/", nStart);
        if (nEnd == std::string::npos) {
            nEnd = strTrimmed.size();
        }
        if (strTrimmed.compare(nStart, nEnd - nStart, "..") == 0) {
            return false;
        }
        nStart = nEnd + 1;
    }
    // A session that never changed its folder names everything from the
    // root, as before there were folders.
    strRelative = strTrimmed;
    if (!bFromRoot && !m_strCurrentDir.empty()) {
        strRelative = strTrimmed.empty() ? m_strCurrentDir : m_strCurrentDir + "/" + strTrimmed;
    }
    strPath = m_strStartDir + "/" + strRelative;

    // Every folder on the way must be one that is served: what a hidden
    // folder holds (.ssh, .git) is no more to be had by naming it whole than
    // by CWD. The last name is for each purpose to judge.
    for (size_t nNameStart = 0;;) {
        const size_t nNameEnd = strRelative.find_first_of("\\/", nNameStart);
        if (nNameEnd == std::string::npos) {
            break;
        }
        const std::string strName = strRelative.substr(nNameStart, nNameEnd - nNameStart);
        if (!strName.empty() && strName != ".") {
            const uint32_t dwAttributes =
                platform::GetPathAttributes(m_strStartDir + "/" + strRelative.substr(0, nNameEnd));
            if (IsHiddenName(strName) ||
                (dwAttributes != platform::kInvalidFileAttributes &&
                 (dwAttributes & (platform::kFileAttributeHidden |
                                  platform::kFileAttributeSystem)) != 0)) {
                return false;
            }
        }
        nNameStart = nNameEnd + 1;
    }

    // Links may point anywhere: where the path really leads must lie inside.
    return platform::IsPathInside(m_strRealStartDir, strPath);
}

bool CPathPolicy::WalkFolder(const std::string& strArgument, std::string& strRelative) const {
    std::vector<std::string> names;
    if (strArgument.empty() || !platform::IsPathSeparator(strArgument[0])) {
        size_t nStart = 0;
        while (!m_strCurrentDir.empty() && nStart <= m_strCurrentDir.size()) {
            size_t nEnd = m_strCurrentDir.find('/', nStart);
            nEnd = nEnd == std::string::npos ? m_strCurrentDir.size() : nEnd;
            names.push_back(m_strCurrentDir.substr(nStart, nEnd - nStart));
            nStart = nEnd + 1;
        }
    }
    size_t nStart = 0;
    while (nStart <= strArgument.size()) {
        size_t nEnd = strArgument.find_first_of("\\/", nStart);
        nEnd = nEnd == std::string::npos ? strArgument.size() : nEnd;
        const std::string strName = strArgument.substr(nStart, nEnd - nStart);
        if (strName == "..") {
            if (names.empty()) {
                return false;
            }
            names.pop_back();
        } else if (!strName.empty() && strName != ".") {
            names.push_back(strName);
        }
        nStart = nEnd + 1;
    }
    strRelative.clear();
    for (const std::string& strName : names) {
        strRelative += (strRelative.empty() ? "" : "/") + strName;
    }
    return true;
}

CResolvedPath CPathPolicy::ChangeFolder(const std::string& strArgument) const {
    CResolvedPath resolved;
    // Every name on the way must be a folder that is served: no hidden one,
    // none that a link leads out of.
    bool bServed = !strArgument.empty() && WalkFolder(strArgument, resolved.strRelative);
    const std::string& strRelative = resolved.strRelative;
    size_t nStart = 0;
    while (bServed && nStart < strRelative.size()) {
        size_t nEnd = strRelative.find('/', nStart);
        nEnd = nEnd == std::string::npos ? strRelative.size() : nEnd;
        bServed = !IsHiddenName(strRelative.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    resolved.strPath = m_strStartDir + "/" + strRelative;
    if (!bServed || !platform::IsPathInside(m_strRealStartDir, resolved.strPath) ||
        !IsFolder(platform::GetPathAttributes(resolved.strPath))) {
        CResolvedPath refused;
        refused.pszRefusal = kRefusal;
        return refused;
    }
    resolved.bAllowed = true;
    return resolved;
}

CResolvedPath CPathPolicy::ListPattern(const std::string& strArgument) const {
    CResolvedPath resolved;
    CResolvedPath refused;
    refused.pszRefusal = kRefusal;
    std::string& strPattern = resolved.strPath;
    if (!strArgument.empty() && strArgument.find_first_not_of("\\/") == std::string::npos) {
        // "/" names the root; resolved as a path it ended in a separator
        // and matched nothing.
        strPattern = m_strStartDir + "/*.*";
    } else if (!ResolveBelowRoot(strArgument, strPattern, resolved.strRelative)) {
        return refused;
    } else if (strArgument.empty()) {
        // The current folder (the root's path ends in its separator).
        if (platform::IsPathSeparator(strPattern.back())) {
            strPattern.pop_back();
        }
        strPattern += "/*.*";
    } else if (IsDirectory(strPattern)) {
        // A hidden folder's names are not listed either.
        if (!IsFolder(platform::GetPathAttributes(strPattern))) {
            return refused;
        }
        strPattern += "/*.*";
    }
    resolved.bAllowed = true;
    return resolved;
}

std::string CPathPolicy::ShownPath(const std::string& strRelative) {
    constexpr size_t kMaxShown = 1024;
    return PrintableText("/" + strRelative, kMaxShown);
}
