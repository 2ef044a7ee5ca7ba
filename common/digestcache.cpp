#include "common/digestcache.h"

#include <algorithm>

CDigestCache::CLookup CDigestCache::Find(const std::string& strPath) {
    CLookup lookup;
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
            m_entries.erase(found);
        }
    }
    return lookup;
}

void CDigestCache::Store(const std::string& strPath, const CLookup& before,
                         const std::string& strDigest) {
    if (strDigest.empty() || !before.bIdentified ||
        before.nTakenNs - std::max(before.identity.nModifiedNs, before.identity.nChangedNs) <
            m_nSettledNs) {
        return;
    }
    platform::CFileIdentity after;
    if (!platform::GetFileIdentity(strPath, after) || !(after == before.identity)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.size() >= m_nMaxEntries && m_entries.find(strPath) == m_entries.end()) {
        // Full: one entry makes room, whichever the table gives first.
        m_entries.erase(m_entries.begin());
    }
    m_entries[strPath] = CEntry{before.identity, strDigest};
}

size_t CDigestCache::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
