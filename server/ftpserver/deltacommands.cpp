// Deltas: a file that both sides have moves as the bytes the receiver
// lacks. The sender learns the receiver's copy from its signature:
//   SIGN path        the server's signature of its file, as RETR sends it;
//   PTCH digest path a delta of the client's file against that signature,
//                    as STOR sends it; the server builds the new file from
//                    its copy and keeps it only when its MD5 is digest;
//   BASE path        the signature of the client's copy, as STOR sends it,
//                    kept for the next DLTA of that path;
//   DLTA path        the delta of the server's file against it, as RETR.
// See docs/protocol.md.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/delta.h"
#include "common/digestcache.h"
#include "common/md5.h"
#include "common/text.h"
#include "platform/file.h"
#include "server/ftpserver/ftpsession.h"
#include "server/ftpserver/replies.h"

using namespace ftpreplies;

namespace {

// The signatures a session keeps for DLTA, together: about 0.25% of the
// files they describe, so room for some tens of GiB of them.
constexpr size_t kMaxBaseBytes = 64 * 1024 * 1024;
// How many SIGN or DLTA lines behind the current one are made ahead, and
// how many bytes of what they send a session keeps at most meanwhile.
constexpr size_t kMaxLinesAhead = 63;
constexpr size_t kMaxAheadBytes = 64 * 1024 * 1024;
// How long the session waits for the next file at a time before it looks
// whether a patch behind has ended.
constexpr int kAwaitStepMs = 5;

bool IsDigestArgument(const std::string& strWord) {
    return strWord.size() == 32 && std::all_of(strWord.begin(), strWord.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// Reads file until bStop is set: then as if it failed.
delta::CReader ReaderUntil(platform::CFile& file, const std::atomic<bool>& bStop) {
    return [&file, &bStop](char* pBuffer, size_t nCount) -> int64_t {
        return bStop ? -1 : file.Read(pBuffer, nCount);
    };
}

}  // namespace

// Makes what the lines waiting behind the current one will send (the
// signatures of SIGN lines, the deltas of DLTA lines) on as many threads as
// the processor has, in their order; each is taken once. What would hold
// more than a session's share of memory is left to be made in line.
class CFtpSession::CMadeAhead {
public:
    CMadeAhead(std::string strVerb, std::vector<CAheadJob> vecJobs)
        : m_strVerb(std::move(strVerb)), m_vecJobs(std::move(vecJobs)), m_vecResults(m_vecJobs.size()) {
        const unsigned nThreads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < nThreads && i < m_vecJobs.size(); ++i) {
            m_threads.emplace_back([this] { Run(); });
        }
    }
    ~CMadeAhead() {
        m_bStop = true;
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }
    CMadeAhead(const CMadeAhead&) = delete;
    CMadeAhead& operator=(const CMadeAhead&) = delete;

    const std::string& Verb() const { return m_strVerb; }
    // Whether a line of strPath is among those not taken yet.
    bool Has(const std::string& strPath) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Find(strPath) < m_vecJobs.size();
    }
    // What the line of strPath sends, once made; false when it is not among
    // them, could not be made, or was too large to keep: then the caller
    // makes it in line, and says what went wrong there.
    bool Take(const std::string& strPath, std::string& strMade) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const size_t i = Find(strPath);
        if (i == m_vecJobs.size()) {
            return false;
        }
        m_done.wait(lock, [&] { return m_vecResults[i].bMade; });
        CResult& result = m_vecResults[i];
        result.bTaken = true;
        m_nHeldBytes -= result.strMade.size();
        strMade = std::move(result.strMade);
        result.strMade = std::string();
        return result.bOk;
    }

private:
    struct CResult {
        bool bMade = false;
        bool bOk = false;
        bool bTaken = false;
        std::string strMade;
    };
    // The caller holds m_mutex.
    size_t Find(const std::string& strPath) const {
        for (size_t i = 0; i < m_vecJobs.size(); ++i) {
            if (m_vecJobs[i].strPath == strPath && !m_vecResults[i].bTaken) {
                return i;
            }
        }
        return m_vecJobs.size();
    }
    void Run() {
        for (;;) {
            size_t i = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_nNext == m_vecJobs.size() || m_bStop) {
                    return;
                }
                i = m_nNext++;
            }
            std::string strMade;
            bool bTooLarge = false;
            bool bOk = m_vecJobs[i].make(
                [&](const char* pData, size_t nCount) {
                    if (m_nHeldBytes.fetch_add(nCount) + nCount > kMaxAheadBytes) {
                        m_nHeldBytes -= nCount;
                        bTooLarge = true;
                        return false;
                    }
                    strMade.append(pData, nCount);
                    return true;
                },
                m_bStop);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!bOk || bTooLarge) {
                m_nHeldBytes -= strMade.size();
                strMade = std::string();
                bOk = false;
            }
            m_vecResults[i].bMade = true;
            m_vecResults[i].bOk = bOk;
            m_vecResults[i].strMade = std::move(strMade);
            m_done.notify_all();
        }
    }

    const std::string m_strVerb;
    const std::vector<CAheadJob> m_vecJobs;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::vector<CResult> m_vecResults;
    size_t m_nNext = 0;
    std::atomic<size_t> m_nHeldBytes{0};
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_threads;
};

std::vector<std::string> CFtpSession::WaitingArguments(const char* pszVerb) const {
    std::vector<std::string> vecArguments;
    for (const std::string& strLine : m_control.WaitingLines(kMaxLinesAhead)) {
        CCommand command;
        CControlChannel::ParseCommandLine(strLine, command);
        if (command.strCommand != pszVerb) {
            break;
        }
        vecArguments.push_back(command.strArgument);
    }
    return vecArguments;
}

bool CFtpSession::SendMadeAhead(const char* pszVerb, const std::string& strPath, platform::CFile& opened,
                                const std::function<std::vector<CAheadJob>()>& jobsBehind,
                                const CBeforeReply& beforeReply) {
    if (m_pMadeAhead && m_pMadeAhead->Verb() == pszVerb && m_pMadeAhead->Has(strPath)) {
        std::string strMade;
        if (m_pMadeAhead->Take(strPath, strMade)) {
            opened.Close();
            SendProduced([&](const delta::CWriter& write) { return write(strMade.data(), strMade.size()); },
                         beforeReply);
            return true;
        }
        return false;
    }
    // The first of a run of such lines: those behind it are made meanwhile.
    m_pMadeAhead.reset();
    std::vector<CAheadJob> vecJobs = jobsBehind();
    if (!vecJobs.empty()) {
        m_pMadeAhead = std::make_shared<CMadeAhead>(pszVerb, std::move(vecJobs));
    }
    return false;
}

void CFtpSession::ForgetMadeAhead(const std::string& strCommand) {
    if (m_pMadeAhead && m_pMadeAhead->Verb() != strCommand) {
        m_pMadeAhead.reset();
    }
}

bool CFtpSession::OnSign(const std::string& strArgument) {
    std::string strPath;
    platform::CFile file;
    int64_t nLength = -1;
    if (!OpenServedFile(strArgument, strPath, file, nLength)) {
        return true;
    }
    // A client asks the signatures of a section in one go.
    if (SendMadeAhead("SIGN", strPath, file, [&] {
            std::vector<CAheadJob> vecJobs;
            for (const std::string& strNext : WaitingArguments("SIGN")) {
                const CResolvedPath next = m_paths.Resolve(strNext, EPathPurpose::ReadFile);
                if (!next.bAllowed) {
                    continue;
                }
                vecJobs.push_back({next.strPath, [strFile = next.strPath](const delta::CWriter& write,
                                                                          const std::atomic<bool>& bStop) {
                                       platform::CFile ahead;
                                       int64_t nSize = -1;
                                       std::string strError;
                                       return ahead.Open(strFile, platform::CFile::modeRead) &&
                                              (nSize = ahead.GetLength()) >= 0 &&
                                              delta::MakeSignature(nSize, ReaderUntil(ahead, bStop), write,
                                                                   strError);
                                   }});
            }
            return vecJobs;
        })) {
        return true;
    }
    SendProduced([&](const delta::CWriter& write) {
        std::string strError;
        // The file is closed before the reply: on Windows a reader's handle
        // keeps others from writing it.
        const bool bMade = delta::MakeSignature(nLength, delta::ReaderOf(file), write, strError);
        if (!bMade) {
            FTP_TRACE(m_control, file.GetLastError(), "Failed to sign file " + strArgument + ": " + strError);
        }
        file.Close();
        return bMade;
    });
    return true;
}

bool CFtpSession::OnBase(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::ReadFile);
    if (!resolved.bAllowed) {
        return RefuseUpload(resolved.pszRefusal);
    }
    // A signature given again for a path replaces the one before.
    auto kept = m_mapBases.find(resolved.strPath);
    if (kept != m_mapBases.end()) {
        m_nBaseBytes -= kept->second.size();
        m_mapBases.erase(kept);
    }
    std::string strSignature;
    bool bTooLarge = false;
    bool bWhole = false;
    if (!ReceiveData(strArgument, [&](const char* pData, size_t nCount) {
            bTooLarge = bTooLarge || m_nBaseBytes + strSignature.size() + nCount > kMaxBaseBytes;
            if (!bTooLarge) {
                strSignature.append(pData, nCount);
            }
        }, bWhole)) {
        return true;
    }
    if (bTooLarge) {
        FTP_TRACE(m_control, 0, "Signature of " + strArgument + " exceeds what a session keeps");
    }
    if (!bWhole || bTooLarge) {
        SendReply(kReplyActionAborted);
        return true;
    }
    m_nBaseBytes += strSignature.size();
    m_mapBases.emplace(resolved.strPath, std::move(strSignature));
    EndBlockTransfer(kReplyTransferred);
    return true;
}

bool CFtpSession::OnDlta(const std::string& strArgument) {
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::ReadFile);
    if (!resolved.bAllowed) {
        SendReply(resolved.pszRefusal);
        return true;
    }
    auto kept = m_mapBases.find(resolved.strPath);
    if (kept == m_mapBases.end()) {
        SendReply(kReplyBadSequence);
        return true;
    }
    const std::string strSignatureBytes = std::move(kept->second);
    m_nBaseBytes -= strSignatureBytes.size();
    m_mapBases.erase(kept);
    delta::CSignature signature;
    std::string strError;
    if (!signature.Take(strSignatureBytes.data(), strSignatureBytes.size(), strError) ||
        !signature.Finish(strError)) {
        FTP_TRACE(m_control, 0, "Signature of " + strArgument + " is not one: " + strError);
        SendReply(kReplyActionAborted);
        return true;
    }
    platform::CFile file;
    if (!file.Open(resolved.strPath, platform::CFile::modeRead)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strArgument, file.GetError());
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    const std::string strShown = CPathPolicy::ShownPath(resolved.strRelative);
    auto audit = [&](bool bOk, uint64_t nBytes) {
        AuditTransfer("Download (delta)", strShown, m_commandStart, bOk, nBytes);
    };
    // A client asks the deltas of a section in one go, behind their BASEs.
    if (SendMadeAhead("DLTA", resolved.strPath, file, [&] {
            std::vector<CAheadJob> vecJobs;
            for (const std::string& strNext : WaitingArguments("DLTA")) {
                const CResolvedPath next = m_paths.Resolve(strNext, EPathPurpose::ReadFile);
                const auto base = next.bAllowed ? m_mapBases.find(next.strPath) : m_mapBases.end();
                if (base == m_mapBases.end()) {
                    continue;
                }
                vecJobs.push_back({next.strPath, [strFile = next.strPath, strBase = base->second](
                                                     const delta::CWriter& write, const std::atomic<bool>& bStop) {
                                       delta::CSignature against;
                                       platform::CFile ahead;
                                       std::string strError;
                                       return against.Take(strBase.data(), strBase.size(), strError) &&
                                              against.Finish(strError) &&
                                              ahead.Open(strFile, platform::CFile::modeRead) &&
                                              delta::MakeDelta(against, ReaderUntil(ahead, bStop), write,
                                                               strError);
                                   }});
            }
            return vecJobs;
        }, audit)) {
        return true;
    }
    SendProduced([&](const delta::CWriter& write) {
        const bool bMade = delta::MakeDelta(signature, delta::ReaderOf(file), write, strError);
        if (!bMade) {
            FTP_TRACE(m_control, file.GetLastError(), "Failed to make the delta of " + strArgument + ": " + strError);
        }
        file.Close();
        return bMade;
    }, audit);
    return true;
}

// A PTCH's patch, made on a thread of its own from the delta the session
// hands it piece by piece: in block mode the session reads the next file
// meanwhile, and this one's reply waits behind.
class CFtpSession::CPatchBehind {
public:
    CPatchBehind(std::string strName, std::string strPath, std::string strDigest, std::string strShown,
                 std::chrono::steady_clock::time_point start)
        : m_strName(std::move(strName)),
          m_strPath(std::move(strPath)),
          m_strDigest(std::move(strDigest)),
          m_strShown(std::move(strShown)),
          m_start(start) {}
    ~CPatchBehind() {
        End(false);
        Join();
        if (!m_bSettled && !m_strTemporary.empty()) {
            m_file.Close();
            platform::RemoveFile(m_strTemporary);
        }
    }
    CPatchBehind(const CPatchBehind&) = delete;
    CPatchBehind& operator=(const CPatchBehind&) = delete;

    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    // A piece of the delta; waits while much is still to be patched.
    void Take(const char* pData, size_t nCount) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_roomLeft.wait(lock, [&] { return m_nQueuedBytes < kMaxQueuedBytes || m_bEnded; });
        if (m_bEnded) {
            return;
        }
        m_deqPieces.emplace_back(pData, nCount);
        m_nQueuedBytes += nCount;
        m_piecesCame.notify_one();
    }
    // No more pieces; bWhole: the delta came to its end.
    void End(bool bWhole) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bEnded) {
            m_bEnded = true;
            m_bWhole = bWhole;
            m_piecesCame.notify_one();
        }
    }
    void Join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool IsDone() const { return m_bDone; }
    const std::string& Path() const { return m_strPath; }

    std::string m_strName;       // as the client named it
    std::string m_strPath;       // the file it replaces
    std::string m_strDigest;     // the client's digest of the new file
    std::string m_strShown;      // the path as the log shows it
    std::chrono::steady_clock::time_point m_start;  // when its PTCH was answered
    uint64_t m_nDeltaBytes = 0;  // of the delta, as they came
    platform::CFile m_basis;     // the server's copy
    platform::CFile m_file;      // the new file, at m_strTemporary
    std::string m_strTemporary;
    size_t m_nReply = 0;         // its reserved reply, when behind
    bool m_bSettled = false;     // committed or thrown away, and told
    // Once joined:
    bool m_bPatched = false;     // the delta built a file of the client's digest
    bool m_bApplied = false;     // the delta was whole and fitted the copy
    bool m_bWriteFailed = false;
    std::string m_strError;
    std::string m_strMade;       // the built file's digest

private:
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    void Run() {
        CMD5Checksum written;
        bool bTaking = true;
        {
            delta::CPatcher patcher(delta::BasisOf(m_basis), [&](const char* pData, size_t nCount) {
                if (!m_file.Write(pData, nCount)) {
                    m_bWriteFailed = true;
                    return false;
                }
                written.Update(pData, nCount);
                return true;
            });
            bool bWhole = false;
            for (;;) {
                std::string strPiece;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_piecesCame.wait(lock, [&] { return !m_deqPieces.empty() || m_bEnded; });
                    if (m_deqPieces.empty()) {
                        bWhole = m_bWhole;
                        break;
                    }
                    strPiece = std::move(m_deqPieces.front());
                    m_deqPieces.pop_front();
                    m_nQueuedBytes -= strPiece.size();
                    m_roomLeft.notify_one();
                }
                // The rest of the delta is still taken, so that the session
                // finds the next file.
                bTaking = bTaking && patcher.Take(strPiece.data(), strPiece.size(), m_strError);
            }
            m_bApplied = bTaking && bWhole && patcher.Finish(m_strError);
        }
        if (m_bApplied && !m_bWriteFailed) {
            m_strMade = written.Final();
            m_bPatched = m_strMade == m_strDigest;
        }
        m_bDone = true;
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_piecesCame;
    std::condition_variable m_roomLeft;
    std::deque<std::string> m_deqPieces;
    size_t m_nQueuedBytes = 0;
    bool m_bEnded = false;
    bool m_bWhole = false;
    std::atomic<bool> m_bDone{false};
};

// "PTCH digest path": the file that the delta builds from the server's copy
// replaces it only when its digest is the client's: a copy that changed
// since its signature went out builds another file, which goes.
bool CFtpSession::OnPtch(const std::string& strArgument) {
    const size_t nSpace = strArgument.find(' ');
    const std::string strDigest = ToLowerAscii(strArgument.substr(0, nSpace));
    const std::string strName = nSpace == std::string::npos ? std::string() : strArgument.substr(nSpace + 1);
    // A refused PTCH's delta is read and thrown away; the client may hold
    // it back until it has the replies so far.
    auto refuse = [this](const char* pszReply) {
        AwaitDataSettling();
        return RefuseUpload(pszReply);
    };
    if (!IsDigestArgument(strDigest) || strName.empty()) {
        return refuse(kReplySyntaxError);
    }
    const CResolvedPath resolved = m_paths.Resolve(strName, EPathPurpose::WriteFile);
    if (!resolved.bAllowed) {
        return refuse(resolved.pszRefusal);
    }
    const std::string& strPath = resolved.strPath;
    // A patch of the same file still behind, or a connection to be made
    // anew (which a client may not make before it has our replies): the
    // patches behind are finished first.
    if (!m_data.IsOpen() ||
        std::any_of(m_deqPatchesBehind.begin(), m_deqPatchesBehind.end(),
                    [&](const std::shared_ptr<CPatchBehind>& pPatch) { return pPatch->Path() == strPath; })) {
        SettlePatches();
    }
    if (resolved.dwAttributes != platform::kInvalidFileAttributes &&
        (resolved.dwAttributes & platform::kFileAttributeReadOnly) != 0) {
        FTP_TRACE(m_control, platform::GetAccessDeniedErrorCode(), "Failed to open file " + strName);
        return refuse(CPathPolicy::kRefusal);
    }
    auto pPatch = std::make_shared<CPatchBehind>(strName, strPath, strDigest,
                                                 CPathPolicy::ShownPath(resolved.strRelative), m_commandStart);
    if (!pPatch->m_basis.Open(strPath, platform::CFile::modeRead)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strName, pPatch->m_basis.GetError());
        return refuse(CPathPolicy::kRefusal);
    }
    const std::string strDirectory = strPath.substr(0, strPath.find_last_of("\\/"));
    if (m_sweptDirectories.insert(strDirectory).second) {
        RemoveStaleTemporaries(m_host, strDirectory);
    }
    if (!pPatch->m_file.CreateTemporary(strDirectory, pPatch->m_strTemporary)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strName, pPatch->m_file.GetError());
        pPatch->m_strTemporary.clear();
        return refuse(CPathPolicy::kRefusal);
    }
    AwaitDataSettling();
    pPatch->Start();
    bool bWhole = false;
    const bool bReceived = ReceiveData(
        strName,
        [&](const char* pData, size_t nCount) {
            pPatch->m_nDeltaBytes += nCount;
            pPatch->Take(pData, nCount);
        },
        bWhole,
        [&] {
            // Cleaned up before the reply, so the client never sees a stray file.
            pPatch->End(false);
            pPatch->Join();
            pPatch->m_file.Close();
            platform::RemoveFile(pPatch->m_strTemporary);
            pPatch->m_bSettled = true;
            AuditTransfer("Upload (delta)", pPatch->m_strShown, pPatch->m_start, false, 0);
        });
    if (!bReceived) {
        return true;
    }
    pPatch->End(bWhole);
    // In block mode the next file comes on the same connection: it is read
    // while this one is patched.
    if (m_data.IsBlockMode() && m_data.IsOpen()) {
        pPatch->m_nReply = m_control.ReserveReply();
        m_deqPatchesBehind.push_back(std::move(pPatch));
        if (m_deqPatchesBehind.size() > std::max(1u, std::thread::hardware_concurrency())) {
            SettleOldestPatch();
        }
        return true;
    }
    pPatch->Join();
    const char* pszReply = SettlePatch(*pPatch);
    m_control.TakeWaitingInput();
    m_control.HoldReplies(m_control.HasLineWaiting());
    SendReply(pszReply);
    return true;
}

const char* CFtpSession::SettlePatch(CPatchBehind& patch) {
    // The copy is closed before the new file takes its place (Windows
    // renames no open file).
    patch.m_basis.Close();
    patch.m_bSettled = true;
    if (patch.m_bWriteFailed) {
        FTP_TRACE_ERROR(m_control, "WriteFile(...) failed", patch.m_file.GetError());
    } else if (!patch.m_bApplied && !patch.m_strError.empty()) {
        FTP_TRACE(m_control, 0, "Delta of " + patch.m_strName + " not applied: " + patch.m_strError);
    } else if (patch.m_bApplied && !patch.m_bPatched) {
        FTP_TRACE(m_control, 0, "Delta of " + patch.m_strName + " made a file of another digest than the client's; the file is kept as it was");
    }
    const char* pszReply = CommitUpload(patch.m_strName, patch.m_file, patch.m_strTemporary, patch.m_strPath,
                                        patch.m_bPatched && !patch.m_bWriteFailed, 0, -1,
                                        patch.m_bPatched ? patch.m_strMade : std::string());
    AuditTransfer("Upload (delta)", patch.m_strShown, patch.m_start,
                  std::strcmp(pszReply, kReplyTransferred) == 0, patch.m_nDeltaBytes);
    return pszReply;
}

void CFtpSession::SettleOldestPatch() {
    const std::shared_ptr<CPatchBehind> pPatch = std::move(m_deqPatchesBehind.front());
    m_deqPatchesBehind.pop_front();
    pPatch->Join();
    m_control.FillReply(pPatch->m_nReply, SettlePatch(*pPatch));
}

void CFtpSession::SettlePatches() {
    while (!m_deqPatchesBehind.empty()) {
        SettleOldestPatch();
    }
}

void CFtpSession::AwaitDataSettling() {
    // A client may hold the next file back until it has the replies so
    // far: each patch that ends meanwhile is told.
    while (!m_deqPatchesBehind.empty() && !m_data.HasInput(kAwaitStepMs)) {
        while (!m_deqPatchesBehind.empty() && m_deqPatchesBehind.front()->IsDone()) {
            SettleOldestPatch();
        }
    }
}
