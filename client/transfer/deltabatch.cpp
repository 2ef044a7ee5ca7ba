// Deltas in a batch: a file that both sides have moves as what differs.
// Up: SIGN asks the signatures of the server's copies, PTCH sends the
// deltas of ours against them. Down: BASE gives the signatures of our
// copies, DLTA asks the deltas of the server's files against them, and the
// new copy is built beside ours. Each step is one batch of the block mode
// (blockbatch.cpp), so the files of a section cost a round trip per step,
// not per file. A file that a delta did not bring moves whole. See
// docs/protocol.md.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "client/transfer/ftpsockclient.h"
#include "common/delta.h"
#include "common/digestcache.h"
#include "common/md5.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace {

// Keeps what a step's batch tells of its jobs; the progress goes on to the
// job of the run that each stands for.
class CStepSink : public CTransferBatchSink {
public:
    // onMoved, when given, runs for each job as soon as it has moved.
    CStepSink(CTransferBatchSink& outer, std::vector<size_t> vecRunJobs,
              std::function<std::string()> fnCause, std::function<void(size_t)> onMoved = {})
        : m_outer(outer), m_vecRunJobs(std::move(vecRunJobs)), m_fnCause(std::move(fnCause)),
          m_onMoved(std::move(onMoved)), m_vecMoved(m_vecRunJobs.size(), false),
          m_vecCauses(m_vecRunJobs.size()) {}
    void OnProgress(size_t nJob, int64_t nDone, int64_t nTotal) override {
        m_outer.OnProgress(m_vecRunJobs[nJob], nDone, nTotal);
    }
    void OnDone(size_t nJob, bool bMoved) override {
        m_vecMoved[nJob] = bMoved;
        if (!bMoved) {
            m_vecCauses[nJob] = m_fnCause();
        } else if (m_onMoved) {
            m_onMoved(nJob);
        }
    }
    bool Moved(size_t nJob) const { return m_vecMoved[nJob]; }
    const std::string& Cause(size_t nJob) const { return m_vecCauses[nJob]; }

private:
    CTransferBatchSink& m_outer;
    std::vector<size_t> m_vecRunJobs;
    std::function<std::string()> m_fnCause;
    std::function<void(size_t)> m_onMoved;
    std::vector<bool> m_vecMoved;
    std::vector<std::string> m_vecCauses;
};

// Files of our own in the temporary folder (signatures, deltas), gone when
// the batch ends.
class CScratch {
public:
    CScratch() : m_strFolder(platform::GetTempFolder()) {}
    ~CScratch() {
        for (const std::string& strPath : m_vecPaths) {
            platform::RemoveFile(strPath);
        }
    }
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;
    // A new empty file, open for writing; false when none can be made.
    // Safe from several threads.
    bool Make(platform::CFile& file, std::string& strPath) {
        if (!file.CreateTemporary(m_strFolder, strPath)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPaths.push_back(strPath);
        return true;
    }

private:
    std::string m_strFolder;
    std::mutex m_mutex;
    std::vector<std::string> m_vecPaths;
};

// The work of deltas (signatures, deltas, patches) on as many threads as
// the processor has, while the caller goes on with the connection.
class CWorkers {
public:
    CWorkers() : m_nThreads(std::max(1u, std::thread::hardware_concurrency())) {}
    ~CWorkers() { Wait(); }
    CWorkers(const CWorkers&) = delete;
    CWorkers& operator=(const CWorkers&) = delete;

    void Submit(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(work));
        if (m_threads.size() < m_nThreads) {
            m_threads.emplace_back([this] { Run(); });
        }
        m_wake.notify_one();
    }
    // Returns once everything submitted is done.
    void Wait() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bClosing = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
        m_bClosing = false;
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty() || m_bClosing; });
                if (m_queue.empty()) {
                    return;
                }
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            work();
        }
    }

    const unsigned m_nThreads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    bool m_bClosing = false;
};

// The folder a local file lies in, for its new copy beside it.
std::string FolderOf(const std::string& strPath) {
    const size_t nPos = strPath.find_last_of("\\/");
    return nPos == std::string::npos ? std::string() : strPath.substr(0, nPos == 0 ? 1 : nPos);
}

// Reads a signature from the file at strPath.
bool LoadSignature(const std::string& strPath, delta::CSignature& signature, std::string& strError) {
    platform::CFile file;
    if (!file.Open(strPath, platform::CFile::modeRead)) {
        strError = file.GetError().GetText();
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const int64_t nRead = file.Read(buffer.data(), buffer.size());
        if (nRead < 0) {
            strError = file.GetError().GetText();
            return false;
        }
        if (nRead == 0) {
            return signature.Finish(strError);
        }
        if (!signature.Take(buffer.data(), static_cast<size_t>(nRead), strError)) {
            return false;
        }
    }
}

// The delta of the file at strPath against the signature at
// strSignaturePath, into a scratch file; empty when it cannot be made.
std::string MakeDeltaFile(const std::string& strSignaturePath, const std::string& strPath,
                          CScratch& scratch) {
    delta::CSignature signature;
    std::string strError;
    platform::CFile local;
    platform::CFile deltaFile;
    std::string strDeltaPath;
    if (!LoadSignature(strSignaturePath, signature, strError) ||
        !local.Open(strPath, platform::CFile::modeRead) || !scratch.Make(deltaFile, strDeltaPath) ||
        !delta::MakeDelta(signature, delta::ReaderOf(local), delta::WriterTo(deltaFile), strError) ||
        !deltaFile.Close()) {
        return std::string();
    }
    return strDeltaPath;
}

// The signature of the file at strPath, into a scratch file; empty when it
// cannot be made.
std::string MakeSignatureFile(const std::string& strPath, CScratch& scratch) {
    platform::CFile local;
    platform::CFile signatureFile;
    std::string strSignaturePath;
    std::string strError;
    int64_t nLength = -1;
    if (!local.Open(strPath, platform::CFile::modeRead) || (nLength = local.GetLength()) < 0 ||
        !scratch.Make(signatureFile, strSignaturePath) ||
        !delta::MakeSignature(nLength, delta::ReaderOf(local), delta::WriterTo(signatureFile),
                              strError) ||
        !signatureFile.Close()) {
        return std::string();
    }
    return strSignaturePath;
}

enum class EBuilt { Built, OtherDigest, Failed };

// Builds the new copy of strPath from it and the delta at strDeltaPath
// beside it, and puts it in place when its digest is strDigest.
EBuilt BuildFromDelta(const std::string& strPath, const std::string& strDeltaPath,
                      const std::string& strDigest) {
    platform::CFile basis;
    platform::CFile deltaFile;
    platform::CFile built;
    std::string strBuilt;
    if (!basis.Open(strPath, platform::CFile::modeRead) ||
        !deltaFile.Open(strDeltaPath, platform::CFile::modeRead) ||
        !built.CreateTemporary(FolderOf(strPath), strBuilt)) {
        return EBuilt::Failed;
    }
    CMD5Checksum digest;
    bool bWriteFailed = false;
    std::string strError;
    bool bPatched = true;
    {
        delta::CPatcher patcher(delta::BasisOf(basis), [&](const char* pData, size_t nCount) {
            if (!built.Write(pData, nCount)) {
                bWriteFailed = true;
                return false;
            }
            digest.Update(pData, nCount);
            return true;
        });
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const int64_t nRead = deltaFile.Read(buffer.data(), buffer.size());
            if (nRead <= 0) {
                bPatched = nRead == 0 && patcher.Finish(strError);
                break;
            }
            if (!patcher.Take(buffer.data(), static_cast<size_t>(nRead), strError)) {
                bPatched = false;
                break;
            }
        }
    }
    // Closed before the new copy takes its place (Windows renames no open
    // file).
    basis.Close();
    const bool bClosed = built.Close();
    const bool bWhole = bPatched && !bWriteFailed && bClosed;
    if (bWhole && digest.Final() == strDigest && platform::RenameReplacing(strBuilt, strPath)) {
        return EBuilt::Built;
    }
    platform::RemoveFile(strBuilt);
    return bWhole ? EBuilt::OtherDigest : EBuilt::Failed;
}

// Whether the signature at strSignaturePath describes at least half as
// many bytes as the file at strPath holds.
bool DescribesHalfOf(const std::string& strSignaturePath, const std::string& strPath) {
    platform::CFile signatureFile;
    unsigned char header[12];
    platform::CFileInfo info;
    int64_t nLength = -1;
    if (!signatureFile.Open(strSignaturePath, platform::CFile::modeRead) ||
        (nLength = signatureFile.GetLength()) < 0 ||
        signatureFile.Read(header, sizeof(header)) != static_cast<int64_t>(sizeof(header)) ||
        !platform::GetFileInfo(strPath, info)) {
        return false;
    }
    return delta::DescribedLength(nLength, header) >= static_cast<int64_t>(info.nSize / 2);
}

}  // namespace

void CFtpSockClient::DeltaBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink) {
    const bool bGet = vecJobs.front().bGet;
    // The files that may move as deltas: both sides have them, and they are
    // large enough for it to pay.
    std::vector<size_t> vecCandidates;
    for (size_t i = 0; i < vecJobs.size(); ++i) {
        platform::CFileInfo info;
        if (!vecJobs[i].strDigest.empty() && vecJobs[i].strCommand.empty() &&
            platform::GetFileInfo(vecJobs[i].strLocalPath, info) &&
            static_cast<int64_t>(info.nSize) >= kDeltaMinBytes) {
            vecCandidates.push_back(i);
        }
    }
    std::vector<bool> vecByDelta(vecJobs.size(), false);
    if (!vecCandidates.empty()) {
        if (bGet) {
            DeltaGets(vecJobs, vecCandidates, vecByDelta, sink);
        } else {
            DeltaPuts(vecJobs, vecCandidates, vecByDelta, sink);
        }
    }
    // The rest whole, and every job told in the order of the run: those a
    // delta brought before the next whole one.
    std::vector<CTransferJob> vecWhole;
    std::vector<size_t> vecWholeJobs;
    for (size_t i = 0; i < vecJobs.size(); ++i) {
        if (!vecByDelta[i]) {
            vecWhole.push_back(vecJobs[i]);
            vecWholeJobs.push_back(i);
        }
    }
    struct COrderedSink : CTransferBatchSink {
        CTransferBatchSink& m_outer;
        const std::vector<bool>& m_vecByDelta;
        const std::vector<size_t>& m_vecWholeJobs;
        size_t m_nNext = 0;
        COrderedSink(CTransferBatchSink& outer, const std::vector<bool>& vecByDelta,
                     const std::vector<size_t>& vecWholeJobs)
            : m_outer(outer), m_vecByDelta(vecByDelta), m_vecWholeJobs(vecWholeJobs) {}
        void TellDeltasBefore(size_t nEnd) {
            for (; m_nNext < nEnd; ++m_nNext) {
                if (m_vecByDelta[m_nNext]) {
                    m_outer.OnDone(m_nNext, true);
                }
            }
        }
        void OnProgress(size_t nJob, int64_t nDone, int64_t nTotal) override {
            m_outer.OnProgress(m_vecWholeJobs[nJob], nDone, nTotal);
        }
        void OnDone(size_t nJob, bool bMoved) override {
            const size_t nRunJob = m_vecWholeJobs[nJob];
            TellDeltasBefore(nRunJob);
            m_outer.OnDone(nRunJob, bMoved);
            m_nNext = nRunJob + 1;
        }
        void OnNote(size_t nJob, const std::string& strNote) override {
            m_outer.OnNote(m_vecWholeJobs[nJob], strNote);
        }
    } ordered(sink, vecByDelta, vecWholeJobs);
    if (!vecWhole.empty() && IsCancelled()) {
        // A stop during the deltas: the first file left is told broken
        // off, as the batches tell it, and the rest not at all.
        m_error = platform::CError::Make(platform::EErrorKind::Cancelled, kCancelledCause);
        ordered.OnDone(0, false);
    } else if (!vecWhole.empty()) {
        if (bGet) {
            GetBatch(vecWhole, ordered);
        } else {
            PutBatch(vecWhole, ordered);
        }
    }
    // What a delta brought is on its side already, stop or not.
    ordered.TellDeltasBefore(vecJobs.size());
}

void CFtpSockClient::DeltaPuts(const std::vector<CTransferJob>& vecJobs,
                               const std::vector<size_t>& vecCandidates,
                               std::vector<bool>& vecByDelta, CTransferBatchSink& sink) {
    CScratch scratch;
    auto cause = [this] { return GetFailureCause(); };
    // The signatures of the server's copies.
    std::vector<CTransferJob> vecSign;
    std::vector<size_t> vecSignJobs;
    for (size_t nJob : vecCandidates) {
        platform::CFile file;
        std::string strPath;
        if (!scratch.Make(file, strPath)) {
            continue;  // goes whole
        }
        const std::string& strRemote = vecJobs[nJob].strRemoteName;
        vecSign.push_back({true, strPath, strRemote, std::string(), "SIGN " + strRemote});
        vecSignJobs.push_back(nJob);
    }
    if (vecSign.empty()) {
        return;
    }
    // Each delta is made as soon as its signature is in, while the next
    // signatures come.
    std::vector<std::string> vecDeltaPaths(vecSign.size());
    {
        CWorkers workers;
        CStepSink signedSink(sink, vecSignJobs, cause, [&](size_t k) {
            workers.Submit([&, k] {
                const CTransferJob& job = vecJobs[vecSignJobs[k]];
                // A copy of less than half the file's size saves less than
                // the delta costs to make (the rest goes as it is anyway):
                // whole.
                if (DescribesHalfOf(vecSign[k].strLocalPath, job.strLocalPath)) {
                    vecDeltaPaths[k] = MakeDeltaFile(vecSign[k].strLocalPath, job.strLocalPath, scratch);
                }
            });
        });
        GetBatch(vecSign, signedSink);
        workers.Wait();
    }
    // The deltas of our files against them.
    std::vector<CTransferJob> vecPatch;
    std::vector<size_t> vecPatchJobs;
    for (size_t k = 0; k < vecSign.size(); ++k) {
        if (vecDeltaPaths[k].empty()) {
            continue;  // goes whole, and says why if it fails there too
        }
        const CTransferJob& job = vecJobs[vecSignJobs[k]];
        vecPatch.push_back({false, vecDeltaPaths[k], job.strRemoteName, std::string(),
                            "PTCH " + job.strDigest + " " + job.strRemoteName});
        vecPatchJobs.push_back(vecSignJobs[k]);
    }
    if (vecPatch.empty() || IsCancelled()) {
        return;
    }
    CStepSink patchedSink(sink, vecPatchJobs, cause);
    PutBatch(vecPatch, patchedSink);
    for (size_t k = 0; k < vecPatch.size(); ++k) {
        if (patchedSink.Moved(k)) {
            vecByDelta[vecPatchJobs[k]] = true;
        } else if (!IsCancelled()) {
            sink.OnNote(vecPatchJobs[k], "the server did not take the delta (" + patchedSink.Cause(k) +
                                             "); the whole file goes");
        }
    }
}

void CFtpSockClient::DeltaGets(const std::vector<CTransferJob>& vecJobs,
                               const std::vector<size_t>& vecCandidates,
                               std::vector<bool>& vecByDelta, CTransferBatchSink& sink) {
    CScratch scratch;
    auto cause = [this] { return GetFailureCause(); };
    // The signatures of our copies, made together and given to the server.
    std::vector<std::string> vecSignatures(vecCandidates.size());
    {
        CWorkers workers;
        for (size_t i = 0; i < vecCandidates.size(); ++i) {
            workers.Submit([&, i] {
                vecSignatures[i] = MakeSignatureFile(vecJobs[vecCandidates[i]].strLocalPath, scratch);
            });
        }
        workers.Wait();
    }
    std::vector<CTransferJob> vecBase;
    std::vector<size_t> vecBaseJobs;
    for (size_t i = 0; i < vecCandidates.size(); ++i) {
        if (vecSignatures[i].empty()) {
            continue;
        }
        const CTransferJob& job = vecJobs[vecCandidates[i]];
        vecBase.push_back({false, vecSignatures[i], job.strRemoteName, std::string(),
                           "BASE " + job.strRemoteName});
        vecBaseJobs.push_back(vecCandidates[i]);
    }
    if (vecBase.empty() || IsCancelled()) {
        return;
    }
    // The deltas of the server's files against them: asked as soon as the
    // signatures have gone, before their replies are in (a file whose
    // signature did not arrive gets a refusal, and goes whole).
    std::vector<CTransferJob> vecDelta;
    std::vector<size_t> vecDeltaJobs;
    for (size_t k = 0; k < vecBase.size(); ++k) {
        platform::CFile file;
        std::string strPath;
        if (!scratch.Make(file, strPath)) {
            return;  // all go whole
        }
        const std::string& strRemote = vecBase[k].strRemoteName;
        vecDelta.push_back({true, strPath, strRemote, std::string(), "DLTA " + strRemote});
        vecDeltaJobs.push_back(vecBaseJobs[k]);
    }
    for (const CTransferJob& job : vecDelta) {
        m_vecLinesAfterBatch.push_back(job.strCommand);
    }
    CStepSink basedSink(sink, vecBaseJobs, cause);
    PutBatch(vecBase, basedSink);
    if (m_nAskedAhead != vecDelta.size()) {
        // Not asked ahead (the batch was cut short): only those whose
        // signature arrived are asked now.
        m_nAskedAhead = 0;
        std::vector<CTransferJob> vecAsked;
        std::vector<size_t> vecAskedJobs;
        for (size_t k = 0; k < vecDelta.size(); ++k) {
            if (basedSink.Moved(k)) {
                vecAsked.push_back(vecDelta[k]);
                vecAskedJobs.push_back(vecDeltaJobs[k]);
            }
        }
        vecDelta = std::move(vecAsked);
        vecDeltaJobs = std::move(vecAskedJobs);
    }
    if (vecDelta.empty() || IsCancelled()) {
        m_nAskedAhead = 0;
        return;
    }
    // Each new copy is built beside ours as soon as its delta is in, and
    // takes the old one's place only with the server's digest.
    std::vector<EBuilt> vecBuilt(vecDelta.size(), EBuilt::Failed);
    {
        CWorkers workers;
        CStepSink gotSink(sink, vecDeltaJobs, cause, [&](size_t k) {
            workers.Submit([&, k] {
                const CTransferJob& job = vecJobs[vecDeltaJobs[k]];
                vecBuilt[k] = BuildFromDelta(job.strLocalPath, vecDelta[k].strLocalPath, job.strDigest);
                // Its bytes were digested as they were written.
                if (vecBuilt[k] == EBuilt::Built && m_pKeptDigests != nullptr) {
                    m_pKeptDigests->Record(job.strLocalPath, job.strDigest);
                }
            });
        });
        GetBatch(vecDelta, gotSink);
        workers.Wait();
    }
    for (size_t k = 0; k < vecDelta.size(); ++k) {
        if (vecBuilt[k] == EBuilt::Built) {
            vecByDelta[vecDeltaJobs[k]] = true;
        } else if (vecBuilt[k] == EBuilt::OtherDigest && !IsCancelled()) {
            sink.OnNote(vecDeltaJobs[k], "the delta did not build the server's file; the whole file comes");
        }
    }
}
