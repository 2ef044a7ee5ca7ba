#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// What one session shows of itself while it runs, for the operator's
// window: written by the session's thread, read by any other at any time.
// The server makes it and hands it to the session it starts, and reads it
// from then on; neither calls the other for it.

// What one session is doing, as the operator's window shows it.
struct CSessionStatus {
    std::string strPeer;      // the client's address
    std::string strUser;      // who logged in; empty before the login
    // "logging in", "idle", or the command being answered with its
    // argument ("RETR /In/big.bin").
    std::string strActivity;
    bool bMovingData = false;  // the command moves data: the counts below are its own
    uint64_t nBytes = 0;       // bytes it has moved so far
    int64_t nTotal = -1;       // bytes it is to move, when known; else -1
};

class CSessionState {
public:
    explicit CSessionState(std::string strPeer);
    CSessionState(const CSessionState&) = delete;
    CSessionState& operator=(const CSessionState&) = delete;

    // The session's thread: what it does from now on (its byte count and
    // total start again).
    void SetActivity(const std::string& strUser, const std::string& strActivity,
                     bool bMovingData);
    // How many bytes the command under way is to move, once known.
    void SetTotal(int64_t nTotal);
    // Where the session's data channel adds every byte it moves.
    std::atomic<uint64_t>* ByteCounter() { return &m_nBytes; }

    // Any thread.
    CSessionStatus Read() const;
    bool IsMovingData() const;
    // How often SetActivity was called: a watcher compares it.
    uint64_t GetChangeCount() const;

private:
    // The texts change once per command, under the lock; the byte count
    // changes with every piece of data, so it is a counter of its own that
    // the data channel adds to without a lock.
    mutable std::mutex m_mutex;
    const std::string m_strPeer;
    std::string m_strUser;
    std::string m_strActivity = "logging in";
    int64_t m_nTotal = -1;
    std::atomic<bool> m_bMovingData{false};
    std::atomic<uint64_t> m_nBytes{0};
    std::atomic<uint64_t> m_nChanges{0};
};
