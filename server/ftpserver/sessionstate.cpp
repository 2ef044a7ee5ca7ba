/*
 * Holds one session's visible state for other threads to read. The user, activity and total are
 * guarded by the mutex and copied together by Read. The byte count is an atomic that the data
 * channel adds to directly. SetActivity resets it and bumps a change count.
 */
#include "server/ftpserver/sessionstate.h"

#include <utility>

CSessionState::CSessionState(std::string strPeer) : m_strPeer(std::move(strPeer)) {}

void CSessionState::SetActivity(const std::string& strUser, const std::string& strActivity,
                                bool bMovingData) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strUser = strUser;
        m_strActivity = strActivity;
        // Each new activity starts with an unknown total and zero bytes, so counts never carry
        // over from the previous command.
        m_nTotal = -1;
        m_nBytes.store(0, std::memory_order_relaxed);
        m_bMovingData.store(bMovingData, std::memory_order_relaxed);
    }
    // Counts every call, even one that repeats the same texts.
    m_nChanges.fetch_add(1, std::memory_order_relaxed);
}

void CSessionState::SetTotal(int64_t nTotal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nTotal = nTotal;
}

CSessionStatus CSessionState::Read() const {
    CSessionStatus status;
    // The peer is const after construction, so it is copied before the lock is taken.
    status.strPeer = m_strPeer;
    std::lock_guard<std::mutex> lock(m_mutex);
    status.strUser = m_strUser;
    status.strActivity = m_strActivity;
    status.bMovingData = m_bMovingData.load(std::memory_order_relaxed);
    status.nBytes = m_nBytes.load(std::memory_order_relaxed);
    status.nTotal = m_nTotal;
    return status;
}

bool CSessionState::IsMovingData() const { return m_bMovingData.load(std::memory_order_relaxed); }

uint64_t CSessionState::GetChangeCount() const { return m_nChanges.load(std::memory_order_relaxed); }
