#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

class CDigestCache;

// One file of a batch of transfers: fetched from the peer (bGet) or sent to
// it.
struct CTransferJob {
    CTransferJob() = default;
    CTransferJob(bool bGetIn, std::string strLocal, std::string strRemote,
                 std::string strDigestIn = std::string(), std::string strCommandIn = std::string())
        : bGet(bGetIn), strLocalPath(std::move(strLocal)), strRemoteName(std::move(strRemote)),
          strDigest(std::move(strDigestIn)), strCommand(std::move(strCommandIn)) {}

    bool bGet = false;
    std::string strLocalPath;
    std::string strRemoteName;
    // The digest of the file as it is to arrive (ours to send, the server's
    // to fetch), when both sides have a copy of it: then only what differs
    // may travel, and the copy built from it must have this digest.
    std::string strDigest;
    // The command that moves it, when not STOR or RETR of strRemoteName.
    std::string strCommand;
};

// What a batch of transfers reports, on the driving thread, job by job in
// the order of the batch.
class CTransferBatchSink {
public:
    virtual ~CTransferBatchSink() = default;
    // Job nJob has moved nDone of its nTotal bytes (-1 when not known).
    virtual void OnProgress(size_t nJob, int64_t nDone, int64_t nTotal) = 0;
    // Job nJob has ended, moved or not; while this runs, the peer's
    // GetFailureCause and GetError describe that job's failure.
    virtual void OnDone(size_t nJob, bool bMoved) = 0;
    // Something of job nJob that the operator should hear though the job
    // goes on (a delta that did not build the file, which then goes whole).
    virtual void OnNote(size_t /*nJob*/, const std::string& /*strNote*/) {}
};

// What the sync run drives: the far side of a run, a server over TCP or a
// handheld device. The run calls these in order (Connect, Login, then
// digests and transfers, Quit) on one thread; Cancel alone may come from
// any other thread, at any time while the peer exists.
//
// Text is UTF-8 in std::string.
class CTransferPeer {
public:
    virtual ~CTransferPeer() = default;

    // Reaches the peer: the TCP client connects to strHost:nPort and reads
    // the greeting; the device client connects to the attached device and
    // ignores both. False when the peer cannot be reached; GetError and
    // GetFailureCause say why.
    virtual bool Connect(const std::string& strHost, unsigned int nPort) = 0;
    // Logs in. A peer without accounts (the device) is in already: true.
    virtual bool Login(const std::string& strUser, const std::string& strPassword) = 0;
    // Binary transfers from now on; true where there is nothing to set.
    virtual bool SetBinaryType() = 0;
    // The peer's digests of many files for the price of one round trip:
    // fnMeanwhile runs while the peer works on them (the caller's own
    // digests), in every case, maybe on another thread. One result per name: the digest, or empty
    // text when the peer has none (an empty name, a missing file, a peer
    // that knows no digests).
    virtual std::vector<std::string> GetRemoteDigests(const std::vector<std::string>& vecRemoteNames,
                                                      const std::function<void()>& fnMeanwhile) = 0;
    // Copies a peer file to strLocalPath, which is replaced only when the
    // whole file came.
    virtual bool Get(const std::string& strRemoteName, const std::string& strLocalPath) = 0;
    // Copies a local file to the peer.
    virtual bool Put(const std::string& strLocalPath, const std::string& strRemoteName) = 0;
    // The upload that the next Put will make, when the caller knows it: a
    // peer may start it before this one is answered. Empty names: none
    // known.
    virtual void SetNextUpload(const std::string& /*strLocalPath*/,
                               const std::string& /*strRemoteName*/) {}
    // The local path of an upload started ahead that the peer makes
    // whatever comes: its Put is still due after a Cancel, to read what the
    // peer made of it. Empty when there is none.
    virtual std::string GetCommittedUpload() const { return {}; }
    // Whether replies are still read after a Cancel (those of a committed
    // upload). On the driving thread.
    virtual bool AreRepliesDueAfterCancel() const { return false; }
    // Moves the files of vecJobs, all in one direction, as fast as the peer
    // allows: a peer that can may have many on their way at once. OnDone
    // comes once for every job, in order, until a Cancel; after it only the
    // jobs whose outcome is already settled (an upload the peer makes
    // whatever comes) and the one under way get theirs, and the rest none.
    // Made of Get, Put and SetNextUpload unless the peer has better.
    virtual void TransferBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink);

    // The names of the peer's files that strPattern (a path whose last part
    // may hold wildcards) matches, into vecNames; their number. A peer that
    // cannot list (the TCP client) finds none.
    virtual int ListFiles(std::vector<std::string>& vecNames, const std::string& strPattern) = 0;

    // Makes the peer's folder strFolder ("incoming/PC1", or "/in" from the
    // root) with the folders above it, where they are missing; what exists
    // already is left as it is. Nothing is reported: a folder that could not
    // be made shows in the transfers into it. The device has none to make.
    virtual void MakeRemoteFolder(const std::string& /*strFolder*/) {}
    // Gives each copy that the jobs of vecMoved made the modification time
    // of its source: a fetched copy the peer file's, a sent one our file's.
    // fnFailed(nJob, cause) for each copy whose time was not set. Returns
    // why the peer keeps no times for some of them, as one line for the
    // operator (a server without MFMT), or empty text when it did what it
    // could. A device keeps none.
    virtual std::string KeepTimes(const std::vector<CTransferJob>& vecMoved,
                                  const std::function<void(size_t, const std::string&)>& fnFailed);
    // Leaves the peer: the TCP client sends QUIT and closes its connection,
    // the device client ends the device session. True when that went.
    virtual bool Quit() = 0;

    // Breaks off what the peer is doing and makes every later operation fail
    // at once. Any thread; it cannot be undone.
    virtual void Cancel() = 0;
    virtual bool IsCancelled() const = 0;

    // Called on the driving thread after every block of a transfer with the
    // bytes moved so far and the file's length (-1 when unknown); empty for
    // none.
    using ProgressFunction = std::function<void(int64_t nDone, int64_t nTotal)>;
    virtual void SetProgressFunction(ProgressFunction fnProgress) = 0;

    // The peer's last reply as it came (the greeting after Connect); empty
    // for a peer without replies.
    virtual std::string GetLastReply() const = 0;
    // Why the last operation failed, as one line for the operator.
    virtual std::string GetFailureCause() const = 0;
    // The failure of the last operation that the peer's replies do not
    // explain; no error when there was none or a reply says it all.
    virtual platform::CError GetError() const = 0;

    // Where the digest of a local file that the peer wrote and checked (a
    // copy built from a delta, which has the server's digest) is kept, so
    // that the next run need not read it; null: nowhere.
    void KeepDigestsIn(CDigestCache* pCache) { m_pKeptDigests = pCache; }

protected:
    CDigestCache* m_pKeptDigests = nullptr;
};

// What GetFailureCause says after Cancel.
extern const char* const kCancelledCause;
