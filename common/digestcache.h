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
// across a change of any of those fields. Safe to use from several threads.
class CDigestCache {
public:
    // A file whose times are this close to the moment its read began is
    // read every time: a write within the same tick of the file system's
    // clock could leave every field as it was. Ticks are at most 16 ms
    // where times are kept to the nanosecond (Linux, NTFS).
    static constexpr int64_t kSettledNs = 100'000'000;
    // Times in whole hundredths of a second come from a file system that
    // keeps them coarsely (FAT keeps the modification time in 2 s steps,
    // and no change time); such a file must be older than one step.
    static constexpr int64_t kCoarseSettledNs = 3'000'000'000;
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
    // Keeps strDigest for the file at strPath that this process has just
    // written in full and put in place: the digest of the bytes written.
    // Not for file systems with coarse times, where a write by another
    // program in the next second could keep every field.
    void Record(const std::string& strPath, const std::string& strDigest);
    size_t Size();
    // True when an entry came or went since the last Load or Save.
    bool HasChanged();

    // Adds the entries that Save wrote to strFile. False, with nothing
    // added, when there is no such file or it is not one that Save wrote
    // whole.
    bool Load(const std::string& strFile);
    // Writes the entries whose times are fine-grained to strFile, making
    // its folder when missing, in one step: a reader finds the old file or
    // the new one. Paths that cannot stand on a line are left out.
    bool Save(const std::string& strFile, platform::CError* pError = nullptr);

private:
    struct CEntry {
        platform::CFileIdentity identity;
        std::string strDigest;
    };
    void Keep(const std::string& strPath, const CEntry& entry);

    std::mutex m_mutex;
    std::unordered_map<std::string, CEntry> m_entries;
    bool m_bChanged = false;
    size_t m_nMaxEntries;
    int64_t m_nSettledNs;
};
