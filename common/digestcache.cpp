/*
 * Keeps a digest per path together with the file identity it was taken under, guarded by one
 * mutex, and writes the table to a text file and reads it back. Callers run Find before reading a
 * file and pass its CLookup to Store afterwards: Find stamps the clock and identity and drops an
 * entry whose identity no longer matches, while Store keeps the new digest only if the times had
 * settled and the identity held through the read. Record skips that check for files this process
 * wrote itself. Load and Save persist the table, Save through a temporary file renamed into place.
 */
#include "common/digestcache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "platform/paths.h"
#include "platform/textio.h"

namespace {

// 10'000'000 ns is one hundredth of a second.
constexpr int64_t kHundredthNs = 10'000'000;
// The first line of a saved file; another version is not read.
constexpr char kSavedHeader[] = "tandrel digests 1";
constexpr char kSavedEnd[] = "end ";

// Either time on an exact hundredth marks the identity as coarse, so a fine time that lands there
// by chance is also treated as coarse. For example, 2'000'000'000 ns (2 s) is coarse, while
// 2'000'000'123 is not.
bool HasCoarseTimes(const platform::CFileIdentity& identity) {
    return identity.nModifiedNs % kHundredthNs == 0 || identity.nChangedNs % kHundredthNs == 0;
}

// Only 32 lowercase hex characters pass; uppercase digits make Load refuse the file.
bool IsDigest(const std::string& strText) {
    return strText.size() == 32 &&
           std::all_of(strText.begin(), strText.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A whole decimal number of the saved file, the whole text and nothing more.
template <typename T>
bool ParseNumber(const std::string& strText, T& nValue) {
    // 20 digits is the longest unsigned 64-bit value, so longer text is refused before conversion.
    if (strText.empty() || strText.size() > 20) {
        return false;
    }
    char* pEnd = nullptr;
    errno = 0;
    if constexpr (std::is_signed_v<T>) {
        const long long n = std::strtoll(strText.c_str(), &pEnd, 10);
        nValue = static_cast<T>(n);
    } else {
        // strtoull would accept "-1" and wrap it to the largest value, so a minus is refused here.
        if (strText[0] == '-') {
            return false;
        }
        const unsigned long long n = std::strtoull(strText.c_str(), &pEnd, 10);
        nValue = static_cast<T>(n);
    }
    // errno was cleared above so that only this conversion's ERANGE counts, and pEnd must reach
    // the end, so "12x" is refused.
    return errno == 0 && pEnd == strText.c_str() + strText.size();
}

}  // namespace

CDigestCache::CLookup CDigestCache::Find(const std::string& strPath) {
    CLookup lookup;
    // The clock is read before the identity, so nTakenNs never lies after the moment the identity
    // describes, which keeps Store's settle check on the cautious side.
    lookup.nTakenNs = platform::GetFileClockNs();
    lookup.bIdentified = platform::GetFileIdentity(strPath, lookup.identity);
    if (!lookup.bIdentified) {
        return lookup;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(strPath);
    if (found != m_entries.end()) {
        if (found->second.identity == lookup.identity) {
            lookup.bHit = true;
            lookup.strDigest = found->second.strDigest;
        } else {
            // A stale entry is dropped at once, so a later Save does not write it.
            m_entries.erase(found);
            m_bChanged = true;
        }
    }
    return lookup;
}

void CDigestCache::Store(const std::string& strPath, const CLookup& before,
                         const std::string& strDigest) {
    if (strDigest.empty() || !before.bIdentified) {
        return;
    }
    // Example: with the default 100 ms, a read whose Find ran at 10.00 s on a file changed at 9.95
    // s gives 50 ms, so it is not kept. Coarse times raise the wait to at least 3 s.
    const int64_t nSettledNs = HasCoarseTimes(before.identity) ? std::max(m_nSettledNs, kCoarseSettledNs)
                                                               : m_nSettledNs;
    if (before.nTakenNs - std::max(before.identity.nModifiedNs, before.identity.nChangedNs) <
        nSettledNs) {
        return;
    }
    // The identity is taken again after the read: a file changed during the read could yield a
    // digest of mixed old and new bytes.
    platform::CFileIdentity after;
    if (!platform::GetFileIdentity(strPath, after) || !(after == before.identity)) {
        return;
    }
    Keep(strPath, CEntry{before.identity, strDigest});
}

void CDigestCache::Record(const std::string& strPath, const std::string& strDigest) {
    platform::CFileIdentity identity;
    // No settle wait here, since the caller wrote the bytes itself; coarse identities are still
    // refused.
    if (strDigest.empty() || !platform::GetFileIdentity(strPath, identity) ||
        HasCoarseTimes(identity)) {
        return;
    }
    Keep(strPath, CEntry{identity, strDigest});
}

void CDigestCache::Keep(const std::string& strPath, const CEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replacing an existing path never evicts; only a new path in a full table does.
    if (m_entries.size() >= m_nMaxEntries && m_entries.find(strPath) == m_entries.end()) {
        // Full: one entry makes room, whichever the table gives first.
        m_entries.erase(m_entries.begin());
    }
    m_entries[strPath] = entry;
    m_bChanged = true;
}

bool CDigestCache::HasChanged() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bChanged;
}

size_t CDigestCache::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

// The saved file: the header line, one line per entry (digest, device,
// index, size, modification and change times, each followed by a tab, then
// the path to the end of the line), and "end " with the count of entries,
// which tells a whole file from a cut one.
bool CDigestCache::Load(const std::string& strFile) {
    std::FILE* pStream = platform::OpenStream(strFile, "rb");
    if (pStream == nullptr) {
        return false;
    }
    // Entries are gathered here first and kept only after the whole file checks out, so a broken
    // file adds nothing.
    std::vector<std::pair<std::string, CEntry>> vecRead;
    bool bHeader = false;
    bool bEnded = false;
    bool bBroken = false;
    std::string strLine;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // A line longer than the buffer comes in pieces.
        if (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pStream) == nullptr) {
            break;
        }
        strLine += buffer.data();
        if (strLine.empty() || strLine.back() != '\n') {
            // A line still without its end past 70,000 characters breaks the load.
            if (strLine.size() > 70'000) {
                bBroken = true;
                break;
            }
            continue;
        }
        strLine.pop_back();
        // Anything after the end line means the file is not one Save wrote.
        if (bEnded) {
            bBroken = true;
            break;
        }
        if (!bHeader) {
            bHeader = strLine == kSavedHeader;
            if (!bHeader) {
                bBroken = true;
                break;
            }
        } else if (strLine.rfind(kSavedEnd, 0) == 0) {
            size_t nCount = 0;
            bEnded = ParseNumber(strLine.substr(sizeof(kSavedEnd) - 1), nCount) &&
                     nCount == vecRead.size();
            bBroken = !bEnded;
        } else {
            // Six tab-ended fields come first, and the path is all the rest, so it may hold tabs
            // but not be empty.
            std::string vecFields[6];
            size_t nStart = 0;
            for (std::string& strField : vecFields) {
                const size_t nTab = strLine.find('\t', nStart);
                if (nTab == std::string::npos) {
                    bBroken = true;
                    break;
                }
                strField = strLine.substr(nStart, nTab - nStart);
                nStart = nTab + 1;
            }
            CEntry entry;
            entry.strDigest = vecFields[0];
            bBroken = bBroken || !IsDigest(entry.strDigest) ||
                      !ParseNumber(vecFields[1], entry.identity.nDevice) ||
                      !ParseNumber(vecFields[2], entry.identity.nIndex) ||
                      !ParseNumber(vecFields[3], entry.identity.nSize) ||
                      !ParseNumber(vecFields[4], entry.identity.nModifiedNs) ||
                      !ParseNumber(vecFields[5], entry.identity.nChangedNs) ||
                      nStart >= strLine.size();
            if (bBroken) {
                break;
            }
            vecRead.emplace_back(strLine.substr(nStart), std::move(entry));
        }
        strLine.clear();
    }
    const bool bReadFailed = std::ferror(pStream) != 0;
    std::fclose(pStream);
    // A last line without its line end is left in strLine and fails the load.
    if (bBroken || bReadFailed || !bEnded || !strLine.empty()) {
        return false;
    }
    for (const auto& [strPath, entry] : vecRead) {
        Keep(strPath, entry);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keep marked the table changed for each entry; it now matches the file, so the mark is
    // cleared.
    m_bChanged = false;
    return true;
}

bool CDigestCache::Save(const std::string& strFile, platform::CError* pError) {
    std::string strText = std::string(kSavedHeader) + "\n";
    size_t nCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The mark is cleared under the lock, so entries kept while the file is written mark it
        // again.
        m_bChanged = false;
        for (const auto& [strPath, entry] : m_entries) {
            // Skipped entries are left out of nCount too, so the end line matches the lines
            // written.
            if (HasCoarseTimes(entry.identity) || strPath.empty() ||
                strPath.find_first_of("\r\n") != std::string::npos) {
                continue;
            }
            const platform::CFileIdentity& id = entry.identity;
            strText += entry.strDigest + '\t' + std::to_string(id.nDevice) + '\t' +
                       std::to_string(id.nIndex) + '\t' + std::to_string(id.nSize) + '\t' +
                       std::to_string(id.nModifiedNs) + '\t' + std::to_string(id.nChangedNs) +
                       '\t' + strPath + '\n';
            ++nCount;
        }
    }
    strText += kSavedEnd + std::to_string(nCount) + "\n";

    const size_t nSlash = strFile.find_last_of("\\/");
    const std::string strFolder = nSlash == std::string::npos ? std::string(".") : strFile.substr(0, nSlash);
    // Its parent is made too (~/.cache on a new account).
    const size_t nParentSlash = strFolder.find_last_of("\\/");
    // Only the parent one level up is made, and none for a folder at the root.
    if (nParentSlash != std::string::npos && nParentSlash > 0) {
        platform::MakeDirectory(strFolder.substr(0, nParentSlash));
    }
    platform::MakeDirectory(strFolder);
    platform::CFile file;
    std::string strTemporary;
    // The temporary file sits in the target folder, so the rename replaces the file on the same
    // file system.
    if (!file.CreateTemporary(strFolder, strTemporary)) {
        if (pError != nullptr) {
            *pError = file.GetError();
        }
        return false;
    }
    if (!file.Write(strText.data(), strText.size()) || !file.Close()) {
        // The error is taken before the second Close, which could overwrite it.
        if (pError != nullptr) {
            *pError = file.GetError();
        }
        file.Close();
        platform::RemoveFile(strTemporary);
        return false;
    }
    // RenameReplacing fills pError itself; the leftover temporary file is removed.
    if (!platform::RenameReplacing(strTemporary, strFile, pError)) {
        platform::RemoveFile(strTemporary);
        return false;
    }
    return true;
}
