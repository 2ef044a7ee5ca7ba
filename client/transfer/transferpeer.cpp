#include "client/transfer/transferpeer.h"

namespace {

// The job after nJob that sends a file, or vecJobs.size().
size_t NextUpload(const std::vector<CTransferJob>& vecJobs, size_t nJob) {
    size_t nNext = nJob + 1;
    while (nNext < vecJobs.size() && vecJobs[nNext].bGet) {
        ++nNext;
    }
    return nNext;
}

}  // namespace

std::string CTransferPeer::KeepTimes(const std::vector<CTransferJob>& /*vecMoved*/,
                                     const std::function<void(size_t, const std::string&)>& /*fnFailed*/) {
    return "a device keeps no file times: copies keep the time of their transfer";
}

void CTransferPeer::TransferBatch(const std::vector<CTransferJob>& vecJobs,
                                  CTransferBatchSink& sink) {
    auto transfer = [&](size_t nJob) {
        const CTransferJob& job = vecJobs[nJob];
        SetProgressFunction(
            [&sink, nJob](int64_t nDone, int64_t nTotal) { sink.OnProgress(nJob, nDone, nTotal); });
        const bool bMoved = job.bGet ? Get(job.strRemoteName, job.strLocalPath)
                                     : Put(job.strLocalPath, job.strRemoteName);
        SetProgressFunction(nullptr);
        sink.OnDone(nJob, bMoved);
    };
    for (size_t nJob = 0; nJob < vecJobs.size(); ++nJob) {
        if (IsCancelled()) {
            // The upload that went out ahead is made whatever comes; its Put
            // reads what became of it.
            const std::string strCommitted = GetCommittedUpload();
            for (size_t nLater = nJob; nLater < vecJobs.size() && !strCommitted.empty(); ++nLater) {
                if (!vecJobs[nLater].bGet && vecJobs[nLater].strLocalPath == strCommitted) {
                    transfer(nLater);
                    break;
                }
            }
            return;
        }
        if (!vecJobs[nJob].bGet) {
            // The batch names each file once, so the next upload is never
            // this one's file.
            const size_t nNext = NextUpload(vecJobs, nJob);
            if (nNext < vecJobs.size()) {
                SetNextUpload(vecJobs[nNext].strLocalPath, vecJobs[nNext].strRemoteName);
            } else {
                SetNextUpload({}, {});
            }
        }
        transfer(nJob);
    }
}
