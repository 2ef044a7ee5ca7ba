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
#include <condition_variable>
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
// How many SIGN lines behind the current one are signed ahead.
constexpr size_t kMaxSignsAhead = 63;

bool IsDigestArgument(const std::string& strWord) {
    return strWord.size() == 32 && std::all_of(strWord.begin(), strWord.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

}  // namespace

// Makes the signatures of files on as many threads as the processor has,
// in the order given; each is taken once.
class CFtpSession::CSignsAhead {
public:
    explicit CSignsAhead(std::vector<std::string> vecFiles)
        : m_vecFiles(std::move(vecFiles)), m_vecResults(m_vecFiles.size()) {
        const unsigned nThreads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < nThreads && i < m_vecFiles.size(); ++i) {
            m_threads.emplace_back([this] { Run(); });
        }
    }
    ~CSignsAhead() {
        m_bStop = true;
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }
    CSignsAhead(const CSignsAhead&) = delete;
    CSignsAhead& operator=(const CSignsAhead&) = delete;

    // The signature of strPath, once made; false when it is not among the
    // files or could not be made.
    bool Take(const std::string& strPath, std::string& strSignature) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_vecFiles.size(); ++i) {
            if (m_vecFiles[i] != strPath || m_vecResults[i].bTaken) {
                continue;
            }
            m_done.wait(lock, [&] { return m_vecResults[i].bMade; });
            m_vecResults[i].bTaken = true;
            strSignature = std::move(m_vecResults[i].strSignature);
            return m_vecResults[i].bOk;
        }
        return false;
    }
    bool Has(const std::string& strPath) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_vecFiles.size(); ++i) {
            if (m_vecFiles[i] == strPath && !m_vecResults[i].bTaken) {
                return true;
            }
        }
        return false;
    }

private:
    struct CResult {
        bool bMade = false;
        bool bOk = false;
        bool bTaken = false;
        std::string strSignature;
    };
    void Run() {
        for (;;) {
            size_t i = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_nNext == m_vecFiles.size() || m_bStop) {
                    return;
                }
                i = m_nNext++;
            }
            std::string strSignature;
            std::string strError;
            platform::CFile file;
            int64_t nLength = -1;
            const bool bOk =
                file.Open(m_vecFiles[i], platform::CFile::modeRead) &&
                (nLength = file.GetLength()) >= 0 &&
                delta::MakeSignature(
                    nLength,
                    [&](char* pBuffer, size_t nSize) -> int64_t {
                        return m_bStop ? -1 : file.Read(pBuffer, nSize);
                    },
                    [&](const char* pData, size_t nCount) {
                        strSignature.append(pData, nCount);
                        return true;
                    },
                    strError);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecResults[i].bMade = true;
            m_vecResults[i].bOk = bOk;
            m_vecResults[i].strSignature = std::move(strSignature);
            m_done.notify_all();
        }
    }

    const std::vector<std::string> m_vecFiles;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::vector<CResult> m_vecResults;
    size_t m_nNext = 0;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_threads;
};

bool CFtpSession::OnSign(const std::string& strArgument) {
    std::string strPath;
    platform::CFile file;
    int64_t nLength = -1;
    if (!OpenServedFile(strArgument, strPath, file, nLength)) {
        return true;
    }
    // A client asks the signatures of a section in one go: those of the
    // SIGN lines behind this one are made meanwhile, several at once.
    if (!m_pSignsAhead || !m_pSignsAhead->Has(strPath)) {
        std::vector<std::string> vecAhead;
        for (const std::string& strLine : m_control.WaitingLines(kMaxSignsAhead)) {
            CCommand command;
            CControlChannel::ParseCommandLine(strLine, command);
            if (command.strCommand != "SIGN") {
                break;
            }
            const CResolvedPath next = m_paths.Resolve(command.strArgument, EPathPurpose::ReadFile);
            if (next.bAllowed) {
                vecAhead.push_back(next.strPath);
            }
        }
        m_pSignsAhead.reset();
        if (!vecAhead.empty()) {
            m_pSignsAhead = std::make_shared<CSignsAhead>(std::move(vecAhead));
        }
    } else {
        std::string strSignature;
        const bool bMade = m_pSignsAhead->Take(strPath, strSignature);
        SendProduced([&](const delta::CWriter& write) {
            if (!bMade) {
                FTP_TRACE(m_control, 0, "Failed to sign file " + strArgument);
                return false;
            }
            return write(strSignature.data(), strSignature.size());
        });
        return true;
    }
    SendProduced([&](const delta::CWriter& write) {
        std::string strError;
        if (!delta::MakeSignature(nLength, delta::ReaderOf(file), write, strError)) {
            FTP_TRACE(m_control, file.GetLastError(), "Failed to sign file " + strArgument + ": " + strError);
            return false;
        }
        return true;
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
    SendProduced([&](const delta::CWriter& write) {
        if (!delta::MakeDelta(signature, delta::ReaderOf(file), write, strError)) {
            FTP_TRACE(m_control, file.GetLastError(), "Failed to make the delta of " + strArgument + ": " + strError);
            return false;
        }
        return true;
    });
    return true;
}

// "PTCH digest path": the file that the delta builds from the server's copy
// replaces it only when its digest is the client's: a copy that changed
// since its signature went out builds another file, which goes.
bool CFtpSession::OnPtch(const std::string& strArgument) {
    const size_t nSpace = strArgument.find(' ');
    const std::string strDigest = ToLowerAscii(strArgument.substr(0, nSpace));
    const std::string strName = nSpace == std::string::npos ? std::string() : strArgument.substr(nSpace + 1);
    if (!IsDigestArgument(strDigest) || strName.empty()) {
        return RefuseUpload(kReplySyntaxError);
    }
    const CResolvedPath resolved = m_paths.Resolve(strName, EPathPurpose::WriteFile);
    if (!resolved.bAllowed) {
        return RefuseUpload(resolved.pszRefusal);
    }
    const std::string& strPath = resolved.strPath;
    if (resolved.dwAttributes != platform::kInvalidFileAttributes &&
        (resolved.dwAttributes & platform::kFileAttributeReadOnly) != 0) {
        FTP_TRACE(m_control, platform::GetAccessDeniedErrorCode(), "Failed to open file " + strName);
        return RefuseUpload(CPathPolicy::kRefusal);
    }
    platform::CFile basis;
    if (!basis.Open(strPath, platform::CFile::modeRead)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strName, basis.GetError());
        return RefuseUpload(CPathPolicy::kRefusal);
    }
    const std::string strDirectory = strPath.substr(0, strPath.find_last_of("\\/"));
    if (m_sweptDirectories.insert(strDirectory).second) {
        RemoveStaleTemporaries(m_host, strDirectory);
    }
    std::string strTemporary;
    platform::CFile file;
    if (!file.CreateTemporary(strDirectory, strTemporary)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strName, file.GetError());
        return RefuseUpload(CPathPolicy::kRefusal);
    }
    CMD5Checksum written;
    bool bWriteFailed = false;
    delta::CPatcher patcher(delta::BasisOf(basis), [&](const char* pData, size_t nCount) {
        if (!file.Write(pData, nCount)) {
            bWriteFailed = true;
            return false;
        }
        written.Update(pData, nCount);
        return true;
    });
    bool bPatched = true;
    std::string strError;
    bool bWhole = false;
    const bool bReceived = ReceiveData(
        strName,
        [&](const char* pData, size_t nCount) {
            // The rest of the delta is still read, so that the next file is
            // found.
            bPatched = bPatched && patcher.Take(pData, nCount, strError);
        },
        bWhole,
        [&] {
            // Cleaned up before the reply, so the client never sees a stray file.
            file.Close();
            platform::RemoveFile(strTemporary);
        });
    bPatched = bPatched && bWhole && patcher.Finish(strError);
    // The copy is closed before the new file takes its place (Windows
    // renames no open file).
    basis.Close();
    if (!bReceived) {
        return true;
    }
    std::string strMade;
    if (bWriteFailed) {
        FTP_TRACE_ERROR(m_control, "WriteFile(...) failed", file.GetError());
    } else if (bWhole && !bPatched) {
        FTP_TRACE(m_control, 0, "Delta of " + strName + " not applied: " + strError);
    } else if (bPatched && (strMade = written.Final()) != strDigest) {
        FTP_TRACE(m_control, 0, "Delta of " + strName + " made a file of another digest than the client's; the file is kept as it was");
        bPatched = false;
    }
    FinishUpload(strName, file, strTemporary, strPath, bPatched && !bWriteFailed, 0, -1,
                 bPatched ? strMade : std::string());
    return true;
}
