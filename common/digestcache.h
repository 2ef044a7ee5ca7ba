#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/file.h"

// Digests of files kept with the identity each file had when it was read
// (device, index, size, modification and change times to the nanosecond),
// and given out only while the file still has that identity: a file that
// has not changed is not read again to answer for it. Nothing is trusted
// across a change of any of those fields. Kept in memory only; safe to use
// from several threads.
class CDigestCache {
public:
    // A file whose times are this close to the moment its read began is
    // read every time: a write within the same tick of the file system's
    // clock could leave every field as it was.
    static constexpr int64_t kSettledNs = 2'000'000'000;
    static constexpr size_t kDefaultMaxEntries = 200'000;

    explicit CDigestCache(size_t nMaxEntries = kDefaultMaxEntries, int64_t nSettledNs = kSettledNs)
        : m_nMaxEntries(nMaxEntries), m_nSettledNs(nSettledNs) {}

    // What Find learnt of a file, before it is read.
    struct CLookup {
        bool bHit = false;
        std::string strDigest;  // the digest, on a hit
        bool bIdentified = false;
        platform::CFileIdentity identity;
        int64_t nTakenNs = 0;  // when the identity was taken
    };
    // The digest of the file at strPath when one is kept for the identity
    // it has now.
    CLookup Find(const std::string& strPath);
    // Keeps strDigest, read from strPath after before was found, when the
    // file has the same identity now and its times had settled before the
    // read. An empty digest (a failed read) is not kept.
    void Store(const std::string& strPath, const CLookup& before, const std::string& strDigest);
    size_t Size();

private:
    struct CEntry {
        platform::CFileIdentity identity;
        std::string strDigest;
    };
    std::mutex m_mutex;
    std::unordered_map<std::string, CEntry> m_entries;
    size_t m_nMaxEntries;
    int64_t m_nSettledNs;
};
