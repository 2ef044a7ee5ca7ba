// The sync run, apart from any dialog: see syncrun.h.

#include "client/syncrun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <set>

#include "common/digestcache.h"
#include "common/md5.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace {

// A server's greeting as one log line: without its line end, and a greeting
// of several lines joined by blanks, so the log file keeps one line per entry.
std::string AsOneLine(const std::string& strReply) {
    std::string strLine;
    for (size_t i = 0; i < strReply.size(); ++i) {
        const char c = strReply[i];
        if (c == '\r' || c == '\n') {
            while (i + 1 < strReply.size() && (strReply[i + 1] == '\r' || strReply[i + 1] == '\n')) {
                ++i;
            }
            if (i + 1 < strReply.size()) {
                strLine += ' ';
            }
        } else {
            strLine += c;
        }
    }
    return strLine;
}

}  // namespace

std::string MakeLocalPath(const std::string& strFolder, const std::string& strName) {
    if (!strFolder.empty() && platform::IsPathSeparator(strFolder.back())) {
        return strFolder + strName;
    }
    return strFolder + platform::kPathSeparator + strName;
}

std::string MakeRemotePath(const std::string& strFolder, const std::string& strName) {
    return strFolder + "/" + strName;
}

int CSyncRun::FindLocalFiles(std::vector<std::string>& vecNames,
                                      const std::string& strPattern,
                                      const std::string& strFolder) {
    vecNames.clear();
    const std::string strSearch =
        MakeLocalPath(strFolder, strPattern.empty() ? std::string("*.*") : strPattern);
    const uint32_t nSkipped = platform::kFileAttributeHidden | platform::kFileAttributeSystem |
                              platform::kFileAttributeDirectory;
    for (const platform::CFileInfo& info : platform::FindFiles(strSearch)) {
        if (info.strName.empty() || info.strName == "." || info.strName == ".." ||
            info.dwAttributes == platform::kInvalidFileAttributes ||
            (info.dwAttributes & nSkipped) != 0) {
            continue;
        }
        vecNames.push_back(info.strName);
    }
    return static_cast<int>(vecNames.size());
}

CSyncRun::CSyncRun(const CSyncScript& script, bool bPutFirst, CSyncRunSink& sink,
                   CTransferPeer& client)
    : m_Script(script), m_bPutFirst(bPutFirst), m_sink(sink), m_client(client) {}

void CSyncRun::RequestStop() {
    m_bStopRequested = true;
    m_client.Cancel();
    std::lock_guard<std::mutex> lock(m_peersMutex);
    for (const std::unique_ptr<CExtraPeer>& pExtra : m_vecExtraPeers) {
        pExtra->pPeer->Cancel();
    }
}

bool CSyncRun::LogIfStopped() {
    if (!IsStopRequested()) {
        return false;
    }
    if (!m_bStopLogged) {
        m_bStopLogged = true;
        m_sink.AddLogLine("Run broken off");
    }
    return true;
}

ERunOutcome CSyncRun::Run() {
    m_eOutcome = ERunOutcome::FilesFailed;
    try {
        RunSync();
    } catch (const std::exception& e) {
        // The outcome stays what the run had reached.
        m_sink.WriteFailureCause(std::string("the run broke off: ") + e.what());
    }
    return m_eOutcome;
}

void CSyncRun::RunSync() {
    // The script's choice of peer decides only what the log says; the peer
    // does the rest.
    const bool bDevice = m_Script.m_bActiveSync;
    // address:port, an IPv6 address in brackets as in a URL ("[::1]:2121").
    const std::string strAddress = m_Script.GetAddress();
    const std::string strEndpoint =
        (strAddress.find(':') != std::string::npos ? "[" + strAddress + "]" : strAddress) + ":" +
        std::to_string(m_Script.m_nPort);

    if (LogIfStopped()) {
        return;
    }
    m_sink.AddLogLine(bDevice ? std::string("Trying to connect to device via ActiveSync...")
                              : "Trying to connect to " + strEndpoint + "...");
    m_client.KeepDigestsIn(m_pDigestCache);
    if (!m_client.Connect(m_Script.GetAddress(), static_cast<unsigned int>(m_Script.m_nPort))) {
        if (LogIfStopped()) {
            return;
        }
        m_sink.AddFailedLine("Can't connect!!!",
                             (bDevice ? std::string("connect to the device")
                                      : "connect to " + strEndpoint) +
                                 ": " + m_client.GetFailureCause());
        m_eOutcome = ERunOutcome::ConnectFailed;
        return;
    }
    m_sink.AddLogLine("Connected");

    // A device has no greeting and no accounts (its login cannot fail): its
    // log goes on with the files.
    if (!bDevice) {
        m_sink.AddLogLine(AsOneLine(m_client.GetLastReply()));
        m_sink.AddLogLine("Trying to log as " + m_Script.GetUser() + "...");
    }
    const bool bLoggedIn = m_client.Login(m_Script.GetUser(), m_Script.GetPassword());
    if (bLoggedIn) {
        if (!bDevice) {
            m_sink.AddLogLine("Login OK");
        }
        m_client.SetBinaryType();
    } else if (!LogIfStopped()) {
        m_sink.AddFailedLine("Login failed!!!",
                             "login as " + m_Script.GetUser() + ": " + m_client.GetFailureCause());
        m_eOutcome = ERunOutcome::LoginFailed;
    }

    if (bLoggedIn) {
        if (!bDevice && m_Script.m_nConnections > 1 && m_fnMakePeer) {
            OpenExtraPeers();
        }
        int nGetOk = 0, nGetFailed = 0, nPutOk = 0, nPutFailed = 0;
        bool bGetBegun = false, bPutBegun = false;
        auto runPass = [&](bool bGet) {
            if (IsStopRequested()) {
                return;
            }
            if (bGet) {
                bGetBegun = true;
                RunGetPass(nGetOk, nGetFailed);
            } else {
                bPutBegun = true;
                RunPutPass(nPutOk, nPutFailed);
            }
        };
        runPass(!m_bPutFirst);
        runPass(m_bPutFirst);
        CloseExtraPeers();
        // A pass that a stop kept from starting has nothing to sum up: "0 OK"
        // would read as if it had found nothing to do.
        const bool bStopped = LogIfStopped();
        if (!bStopped || bGetBegun) {
            LogSummary("GET", !m_Script.m_GetList.empty(), nGetOk, nGetFailed);
        }
        if (!bStopped || bPutBegun) {
            LogSummary("PUT", !m_Script.m_PutList.empty(), nPutOk, nPutFailed);
        }
        // A script with no section at all moved nothing that anyone asked
        // for (a cut or mangled script reads like that): not a success.
        const bool bNoSections = m_Script.m_GetList.empty() && m_Script.m_PutList.empty();
        m_eOutcome = nGetFailed + nPutFailed == 0 && !bNoSections && !bStopped
                         ? ERunOutcome::AllOk
                         : ERunOutcome::FilesFailed;
    }

    m_sink.AddLogLine("Disconnecting from server...");
    const bool bDisconnected = m_client.Quit();
    m_sink.AddLogLine(bDisconnected ? "Disconnected" : "Disconnect failed!!!");
}

void CSyncRun::RunGetPass(int& nOk, int& nFailed) {
    for (const CFileSyncClientPutGet& section : m_Script.m_GetList) {
        // A run that was killed left its download's temporary behind,
        // hidden; once it is old enough to be nobody's, it goes.
        platform::RemoveStaleTemporaries(section.m_strLocalDir, platform::kStaleTemporaryAgeSeconds);
        std::vector<CFileStep> vecSteps;
        for (const std::string& strEntry : section.m_strFiles) {
            std::vector<std::string> vecNames;
            if (m_Script.m_bGetWildcards && HasWildcard(strEntry)) {
                // Only a device can list its files; over TCP such an entry
                // stands for nothing.
                if (IsStopRequested()) {
                    return;
                }
                m_client.ListFiles(vecNames, MakeRemotePath(section.m_strRemoteDir, strEntry));
            } else {
                vecNames.push_back(strEntry);
            }
            for (const std::string& strName : vecNames) {
                vecSteps.push_back({MakeLocalPath(section.m_strLocalDir, strName),
                                    MakeRemotePath(section.m_strRemoteDir, strName), strName, {}});
            }
        }
        SyncSection(true, vecSteps, nOk, nFailed);
        if (IsStopRequested()) {
            return;
        }
    }
}

void CSyncRun::RunPutPass(int& nOk, int& nFailed) {
    for (const CFileSyncClientPutGet& section : m_Script.m_PutList) {
        if (IsStopRequested()) {
            return;
        }
        // A folder that is not there finds no files either, but that is the
        // script's mistake, not an entry that matched nothing: it fails.
        const uint32_t dwFolder = platform::GetPathAttributes(section.m_strLocalDir);
        if (dwFolder == platform::kInvalidFileAttributes ||
            (dwFolder & platform::kFileAttributeDirectory) == 0) {
            const std::string strCause =
                dwFolder == platform::kInvalidFileAttributes
                    ? platform::GetSystemErrorText(platform::GetLastSystemError())
                    : std::string("Not a folder");
            const std::string strFolders = "PUT " + MakeLocalPath(section.m_strLocalDir, "") +
                                           "->" + MakeRemotePath(section.m_strRemoteDir, "");
            m_sink.AddFailedLine("FAILED!!: " + strFolders, strFolders + ": " + strCause);
            ++nFailed;
            continue;
        }
        std::vector<CFileStep> vecSteps;
        for (const std::string& strEntry : section.m_strFiles) {
            if (IsStopRequested()) {
                return;
            }
            std::vector<std::string> vecNames;
            if (FindLocalFiles(vecNames, strEntry, section.m_strLocalDir) == 0) {
                vecSteps.push_back({{}, {}, {},
                                    "PUT no files found (" +
                                        MakeLocalPath(section.m_strLocalDir, strEntry) + " --> " +
                                        section.m_strRemoteDir + ")"});
                continue;
            }
            for (const std::string& strName : vecNames) {
                vecSteps.push_back({MakeLocalPath(section.m_strLocalDir, strName),
                                    MakeRemotePath(section.m_strRemoteDir, strName), strName, {}});
            }
        }
        SyncSection(false, vecSteps, nOk, nFailed, section.m_strRemoteDir);
        if (IsStopRequested()) {
            return;
        }
    }
}

// What a section's transfers report: each ends in its log line, after the
// lines of the files before it, so the log keeps the order of the files
// however many are on their way at once.
class CSyncRun::CSectionLog : public CTransferBatchSink {
public:
    using CClock = std::chrono::steady_clock;

    CSectionLog(CSyncRun& run, bool bGet, const std::vector<CFileStep>& vecSteps, int& nOk,
                int& nFailed)
        : m_run(run), m_pszDirection(bGet ? "GET" : "PUT"), m_vecSteps(vecSteps), m_nOk(nOk),
          m_nFailed(nFailed) {}

    // The steps of [nBegin, nEnd) and what became of their digests: equal
    // files are logged as they come up, the others move as vecJobs.
    void BeginChunk(size_t nBegin, std::vector<bool> vecEqual,
                    std::vector<size_t> vecJobSteps) {
        m_nNext = nBegin;
        m_nChunkBegin = nBegin;
        m_vecEqual = std::move(vecEqual);
        m_vecJobSteps = std::move(vecJobSteps);
        m_vecMoved.assign(m_vecJobSteps.size(), 0);
    }
    // Whether job nJob of the chunk moved its file.
    bool HasMoved(size_t nJob) const { return m_vecMoved[nJob] != 0; }
    // The copy of job nJob moved but did not get its source's time.
    void TellTimeNotKept(size_t nJob, const std::string& strCause) {
        m_run.m_sink.WriteFailureCause(Files(m_vecSteps[m_vecJobSteps[nJob]]) +
                                       ": the time of the copy was not kept: " + strCause);
    }
    // Logs the steps before nEnd that are not transfers.
    void LogUpTo(size_t nEnd) {
        for (; m_nNext < nEnd; ++m_nNext) {
            const CFileStep& step = m_vecSteps[m_nNext];
            if (!step.strLogLine.empty()) {
                m_run.m_sink.AddLogLine(step.strLogLine);
            } else if (m_vecEqual[m_nNext - m_nChunkBegin]) {
                m_run.m_sink.AddLogLine("OK EQUAL: " + Files(step));
                ++m_nOk;
            }
        }
    }

    void OnProgress(size_t nJob, int64_t nDone, int64_t nTotal) override {
        const CClock::time_point now = CClock::now();
        if (nJob != m_nProgressJob) {
            m_nProgressJob = nJob;
            m_start = now;
            m_bShown = false;
        }
        if (now - m_start < kProgressAfter || (m_bShown && now - m_lastShown < kProgressEvery)) {
            return;
        }
        m_bShown = true;
        m_lastShown = now;
        m_run.m_sink.ShowProgress({Files(m_vecSteps[m_vecJobSteps[nJob]]), nDone, nTotal,
                                   std::chrono::duration<double>(now - m_start).count()});
    }

    void OnDone(size_t nJob, bool bMoved) override {
        Tell(nJob, bMoved, bMoved ? std::string() : m_run.m_client.GetFailureCause());
    }

    void OnNote(size_t nJob, const std::string& strNote) override {
        m_run.m_sink.WriteFailureCause(Files(m_vecSteps[m_vecJobSteps[nJob]]) + ": " + strNote);
    }

    // Job nJob would move, in a dry run: it counts as a run would count it
    // if it went.
    void TellWould(size_t nJob) {
        const size_t nStep = m_vecJobSteps[nJob];
        LogUpTo(nStep);
        m_nNext = nStep + 1;
        m_run.m_sink.AddLogLine("WOULD TRANSM: " + Files(m_vecSteps[nStep]));
        ++m_nOk;
    }

    // Job nJob has ended; strCause says why when it failed.
    void Tell(size_t nJob, bool bMoved, const std::string& strCause) {
        if (m_bShown && nJob == m_nProgressJob) {
            m_run.m_sink.EndProgress();
            m_bShown = false;
        }
        m_nProgressJob = SIZE_MAX;
        const size_t nStep = m_vecJobSteps[nJob];
        LogUpTo(nStep);
        m_nNext = nStep + 1;
        const std::string strFiles = Files(m_vecSteps[nStep]);
        m_vecMoved[nJob] = bMoved ? 1 : 0;
        if (bMoved) {
            m_run.m_sink.AddLogLine("OK TRANSM: " + strFiles);
            ++m_nOk;
        } else if (m_run.IsStopRequested()) {
            m_run.m_sink.AddFailedLine("BROKEN OFF: " + strFiles,
                                       strFiles + ": " + kCancelledCause);
            ++m_nFailed;
        } else {
            m_run.m_sink.AddFailedLine("FAILED!!: " + strFiles, strFiles + ": " + strCause);
            ++m_nFailed;
        }
    }

private:
    // "GET a->b": from the source to the target.
    std::string Files(const CFileStep& step) const {
        return m_pszDirection[0] == 'G'
                   ? std::string(m_pszDirection) + " " + step.strRemote + "->" + step.strLocal
                   : std::string(m_pszDirection) + " " + step.strLocal + "->" + step.strRemote;
    }

    CSyncRun& m_run;
    const char* m_pszDirection;
    const std::vector<CFileStep>& m_vecSteps;
    int& m_nOk;
    int& m_nFailed;
    size_t m_nNext = 0;  // the first step not logged yet
    size_t m_nChunkBegin = 0;
    std::vector<bool> m_vecEqual;        // per step of the chunk
    std::vector<size_t> m_vecJobSteps;   // per job: its step
    std::vector<char> m_vecMoved;        // per job: its file moved
    size_t m_nProgressJob = SIZE_MAX;
    CClock::time_point m_start;
    CClock::time_point m_lastShown;
    bool m_bShown = false;
};

void CSyncRun::SyncSection(bool bGet, const std::vector<CFileStep>& vecSteps, int& nOk,
                           int& nFailed, const std::string& strRemoteFolder) {
    const bool bDevice = m_Script.m_bActiveSync;
    CSectionLog log(*this, bGet, vecSteps, nOk, nFailed);
    bool bFolderLookedAt = strRemoteFolder.empty();
    size_t nBegin = 0;
    while (nBegin < vecSteps.size()) {
        if (IsStopRequested()) {
            return;
        }
        // The chunk: up to a name met before in it, whose digests must be
        // taken after the first transfer of it, as a run file by file would
        // take them. Names are compared without case, as a server on Windows
        // compares them.
        std::set<std::string> setNames;
        size_t nEnd = nBegin;
        for (; nEnd < vecSteps.size(); ++nEnd) {
            const CFileStep& step = vecSteps[nEnd];
            if (step.strLogLine.empty() && !setNames.insert(ToLowerAscii(step.strName)).second) {
                break;
            }
        }
        // A download is compared only when there is a local copy; a device
        // has no digests at all.
        std::vector<std::string> vecAsked(nEnd - nBegin);
        for (size_t i = nBegin; i < nEnd; ++i) {
            const CFileStep& step = vecSteps[i];
            if (bDevice || !step.strLogLine.empty()) {
                continue;
            }
            if (!bGet || platform::GetPathAttributes(step.strLocal) != platform::kInvalidFileAttributes) {
                vecAsked[i - nBegin] = step.strRemote;
            }
        }
        // Both sides digest the chunk's files together: it ends where our
        // copies pass CMD5Checksum::kGroupBytes, so that the server never
        // waits longer for us, between two commands, than that takes.
        std::vector<uint64_t> vecSizes;
        for (size_t i = nBegin; i < nEnd; ++i) {
            platform::CFileInfo info;
            const bool bSized =
                !vecAsked[i - nBegin].empty() && platform::GetFileInfo(vecSteps[i].strLocal, info);
            vecSizes.push_back(bSized ? info.nSize : 0);
        }
        nEnd = nBegin + CMD5Checksum::CountGroup(vecSizes);
        vecAsked.resize(nEnd - nBegin);
        std::vector<std::string> vecLocalDigests(nEnd - nBegin);
        // Digests of large files take a while on both sides, with nothing
        // else to show for it: the operator sees how far the comparing has
        // got.
        const auto itFirstAsked = std::find_if(vecAsked.begin(), vecAsked.end(),
                                               [](const std::string& s) { return !s.empty(); });
        const bool bComparing = itFirstAsked != vecAsked.end();
        if (bComparing) {
            const size_t nFirst = nBegin + static_cast<size_t>(itFirstAsked - vecAsked.begin());
            m_sink.ShowComparing(nFirst + 1, vecSteps.size(), vecSteps[nFirst].strName);
        }
        const std::vector<std::string> vecRemoteDigests = m_client.GetRemoteDigests(vecAsked, [&] {
            // The chunk's local files together, several at once where the
            // processor can; one that cannot be read has no digest.
            // Those kept from an earlier run with the identity they still
            // have are not read at all.
            std::vector<std::string> vecPaths;
            std::vector<size_t> vecIndexes;
            std::vector<CDigestCache::CLookup> vecLookups;
            for (size_t i = nBegin; i < nEnd; ++i) {
                if (vecAsked[i - nBegin].empty()) {
                    continue;
                }
                CDigestCache::CLookup lookup;
                if (m_pDigestCache != nullptr) {
                    lookup = m_pDigestCache->Find(vecSteps[i].strLocal);
                }
                if (lookup.bHit) {
                    vecLocalDigests[i - nBegin] = lookup.strDigest;
                    continue;
                }
                vecPaths.push_back(vecSteps[i].strLocal);
                vecIndexes.push_back(i - nBegin);
                vecLookups.push_back(std::move(lookup));
            }
            const std::vector<CMD5Checksum::SFileDigest> vecDigests =
                CMD5Checksum::GetFileDigests(vecPaths, &m_bStopRequested);
            for (size_t k = 0; k < vecIndexes.size(); ++k) {
                vecLocalDigests[vecIndexes[k]] = vecDigests[k].strDigest;
                if (m_pDigestCache != nullptr) {
                    m_pDigestCache->Store(vecPaths[k], vecLookups[k], vecDigests[k].strDigest);
                }
            }
        });
        if (bComparing) {
            m_sink.EndProgress();
        }
        // Equal only when both sides had a digest; the rest move.
        std::vector<bool> vecEqual(nEnd - nBegin);
        std::vector<CTransferJob> vecJobs;
        std::vector<size_t> vecJobSteps;
        for (size_t i = nBegin; i < nEnd; ++i) {
            const CFileStep& step = vecSteps[i];
            if (!step.strLogLine.empty()) {
                continue;
            }
            const std::string& strLocalDigest = vecLocalDigests[i - nBegin];
            vecEqual[i - nBegin] = !vecAsked[i - nBegin].empty() && !strLocalDigest.empty() &&
                                   strLocalDigest == vecRemoteDigests[i - nBegin];
            if (!vecEqual[i - nBegin]) {
                CTransferJob job;
                job.bGet = bGet;
                job.strLocalPath = step.strLocal;
                job.strRemoteName = step.strRemote;
                // Both sides have the file: what differs may be enough.
                const std::string& strRemoteDigest = vecRemoteDigests[i - nBegin];
                if (!strLocalDigest.empty() && !strRemoteDigest.empty()) {
                    job.strDigest = bGet ? strRemoteDigest : strLocalDigest;
                }
                vecJobs.push_back(std::move(job));
                vecJobSteps.push_back(i);
            }
        }
        // A folder of the server that holds none of the files to send may
        // be missing: it is made, with those above it, before they go. A
        // folder that has any of them is there, and costs nothing more.
        if (!bFolderLookedAt && !vecJobs.empty() && !m_bDryRun) {
            bFolderLookedAt = true;
            if (std::all_of(vecRemoteDigests.begin(), vecRemoteDigests.end(),
                            [](const std::string& strDigest) { return strDigest.empty(); })) {
                m_client.MakeRemoteFolder(strRemoteFolder);
            }
        }
        log.BeginChunk(nBegin, std::move(vecEqual), std::move(vecJobSteps));
        // A stop that came while the digests were taken leaves the files
        // alone: no transfer was under way.
        if (IsStopRequested()) {
            return;
        }
        if (m_bDryRun) {
            for (size_t nJob = 0; nJob < vecJobs.size(); ++nJob) {
                log.TellWould(nJob);
            }
        } else if (!vecJobs.empty()) {
            TransferJobs(vecJobs, log);
            if (m_Script.m_bKeepTimes && !IsStopRequested()) {
                KeepTimes(vecJobs, log);
            }
        }
        if (IsStopRequested()) {
            return;
        }
        log.LogUpTo(nEnd);
        nBegin = nEnd;
    }
}

void CSyncRun::OpenExtraPeers() {
    const std::string strAddress = m_Script.GetAddress();
    const auto nPort = static_cast<unsigned int>(m_Script.m_nPort);
    const std::string strUser = m_Script.GetUser();
    const std::string strPassword = m_Script.GetPassword();
    std::lock_guard<std::mutex> lock(m_peersMutex);
    for (int i = 1; i < m_Script.m_nConnections && !IsStopRequested(); ++i) {
        auto pExtra = std::make_unique<CExtraPeer>();
        pExtra->pPeer = m_fnMakePeer();
        if (!pExtra->pPeer) {
            break;
        }
        pExtra->pPeer->KeepDigestsIn(m_pDigestCache);
        CExtraPeer* pRaw = pExtra.get();
        // A server that takes one session at a time keeps these waiting for
        // their greeting; the run does not wait for them.
        pRaw->opener = std::thread([this, pRaw, strAddress, nPort, strUser, strPassword] {
            CTransferPeer& peer = *pRaw->pPeer;
            const bool bReady = peer.Connect(strAddress, nPort) && peer.Login(strUser, strPassword) &&
                                peer.SetBinaryType();
            const std::string strCause = bReady ? std::string() : peer.GetFailureCause();
            std::lock_guard<std::mutex> readyLock(m_peersMutex);
            pRaw->bReady = bReady;
            pRaw->bFailed = !bReady;
            pRaw->strCause = strCause;
        });
        m_vecExtraPeers.push_back(std::move(pExtra));
    }
}

void CSyncRun::CloseExtraPeers() {
    std::vector<std::unique_ptr<CExtraPeer>> vecPeers;
    {
        std::lock_guard<std::mutex> lock(m_peersMutex);
        for (const std::unique_ptr<CExtraPeer>& pExtra : m_vecExtraPeers) {
            if (!pExtra->bReady && !pExtra->bFailed) {
                pExtra->pPeer->Cancel();
            }
        }
        vecPeers = std::move(m_vecExtraPeers);
        m_vecExtraPeers.clear();
    }
    size_t nNumber = 1;
    for (const std::unique_ptr<CExtraPeer>& pExtra : vecPeers) {
        ++nNumber;
        pExtra->opener.join();
        // One that never came is no failure of the run: its files went
        // through the others. Its cause is told all the same.
        if (pExtra->bFailed && !IsStopRequested() && !pExtra->pPeer->IsCancelled()) {
            m_sink.WriteFailureCause("connection " + std::to_string(nNumber) + " of " +
                                     std::to_string(m_Script.m_nConnections) + ": " +
                                     pExtra->strCause);
        }
        if (pExtra->bReady) {
            pExtra->pPeer->Quit();
        }
    }
}

void CSyncRun::TransferJobs(const std::vector<CTransferJob>& vecJobs, CSectionLog& log) {
    bool bOthers = false;
    {
        std::lock_guard<std::mutex> lock(m_peersMutex);
        for (const std::unique_ptr<CExtraPeer>& pExtra : m_vecExtraPeers) {
            bOthers = bOthers || !pExtra->bFailed;
        }
    }
    if (!bOthers || vecJobs.size() < 2) {
        m_client.TransferBatch(vecJobs, log);
        return;
    }
    // What the sessions' threads report, for this thread to log in order.
    struct CShared {
        std::mutex mutex;
        std::condition_variable changed;
        size_t nNextJob = 0;               // the first job no session has taken
        std::vector<char> vecTold;         // per job: told
        std::vector<char> vecMoved;
        std::vector<std::string> vecCauses;
        std::vector<std::vector<std::string>> vecNotes;  // per job, told before it
        size_t nProgressJob = SIZE_MAX;    // the last progress reported
        int64_t nProgressDone = 0;
        int64_t nProgressTotal = 0;
        size_t nWorking = 0;               // sessions at work
    } shared;
    const size_t nJobs = vecJobs.size();
    shared.vecTold.assign(nJobs, 0);
    shared.vecMoved.assign(nJobs, 0);
    shared.vecCauses.resize(nJobs);
    shared.vecNotes.resize(nJobs);

    // Each session takes the next slice of the files while there are any:
    // one that comes late, or is faster, takes more. A slice is large
    // enough for a session to have many files on their way at once.
    class CWorker : public CTransferBatchSink {
    public:
        CWorker(CShared& shared, CTransferPeer& peer, const std::vector<CTransferJob>& vecJobs,
                size_t nSessions)
            : m_shared(shared), m_peer(peer), m_vecJobs(vecJobs), m_nSessions(nSessions) {}
        void Work() {
            for (;;) {
                std::vector<CTransferJob> vecSlice;
                {
                    std::lock_guard<std::mutex> lock(m_shared.mutex);
                    const size_t nLeft = m_vecJobs.size() - m_shared.nNextJob;
                    const size_t nTake = std::clamp<size_t>(nLeft / (2 * m_nSessions), 1, 256);
                    m_nFirst = m_shared.nNextJob;
                    m_shared.nNextJob += std::min(nTake, nLeft);
                    vecSlice.assign(m_vecJobs.begin() + static_cast<std::ptrdiff_t>(m_nFirst),
                                    m_vecJobs.begin() + static_cast<std::ptrdiff_t>(m_shared.nNextJob));
                }
                if (vecSlice.empty() || m_peer.IsCancelled()) {
                    return;
                }
                m_peer.TransferBatch(vecSlice, *this);
            }
        }
        void OnProgress(size_t nJob, int64_t nDone, int64_t nTotal) override {
            std::lock_guard<std::mutex> lock(m_shared.mutex);
            m_shared.nProgressJob = m_nFirst + nJob;
            m_shared.nProgressDone = nDone;
            m_shared.nProgressTotal = nTotal;
        }
        void OnDone(size_t nJob, bool bMoved) override {
            const std::string strCause = bMoved ? std::string() : m_peer.GetFailureCause();
            std::lock_guard<std::mutex> lock(m_shared.mutex);
            m_shared.vecTold[m_nFirst + nJob] = 1;
            m_shared.vecMoved[m_nFirst + nJob] = bMoved ? 1 : 0;
            m_shared.vecCauses[m_nFirst + nJob] = strCause;
            m_shared.changed.notify_all();
        }
        void OnNote(size_t nJob, const std::string& strNote) override {
            std::lock_guard<std::mutex> lock(m_shared.mutex);
            m_shared.vecNotes[m_nFirst + nJob].push_back(strNote);
        }

    private:
        CShared& m_shared;
        CTransferPeer& m_peer;
        const std::vector<CTransferJob>& m_vecJobs;
        size_t m_nSessions;
        size_t m_nFirst = 0;  // the current slice's first job
    };

    std::vector<std::unique_ptr<CWorker>> vecWorkers;
    std::vector<std::thread> vecThreads;
    std::set<CTransferPeer*> setStarted;
    const size_t nSessions = 1 + static_cast<size_t>(m_Script.m_nConnections - 1);
    auto start = [&](CTransferPeer& peer) {
        setStarted.insert(&peer);
        vecWorkers.push_back(std::make_unique<CWorker>(shared, peer, vecJobs, nSessions));
        CWorker* pWorker = vecWorkers.back().get();
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            ++shared.nWorking;
        }
        vecThreads.emplace_back([pWorker, &shared] {
            pWorker->Work();
            std::lock_guard<std::mutex> lock(shared.mutex);
            --shared.nWorking;
            shared.changed.notify_all();
        });
    };
    // Sessions that log in later join while files are left.
    auto startReady = [&] {
        std::vector<CTransferPeer*> vecReady;
        {
            std::lock_guard<std::mutex> lock(m_peersMutex);
            for (const std::unique_ptr<CExtraPeer>& pExtra : m_vecExtraPeers) {
                if (pExtra->bReady && setStarted.count(pExtra->pPeer.get()) == 0) {
                    vecReady.push_back(pExtra->pPeer.get());
                }
            }
        }
        for (CTransferPeer* pPeer : vecReady) {
            start(*pPeer);
        }
    };
    start(m_client);
    startReady();

    // The lines on this thread, in the order of the files, however the
    // sessions finish.
    size_t nLogged = 0;
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (;;) {
        while (nLogged < nJobs && shared.vecTold[nLogged] != 0) {
            const bool bMoved = shared.vecMoved[nLogged] != 0;
            const std::string strCause = shared.vecCauses[nLogged];
            const std::vector<std::string> vecNotes = std::move(shared.vecNotes[nLogged]);
            lock.unlock();
            for (const std::string& strNote : vecNotes) {
                log.OnNote(nLogged, strNote);
            }
            log.Tell(nLogged, bMoved, strCause);
            lock.lock();
            ++nLogged;
        }
        if (shared.nWorking == 0) {
            break;
        }
        if (shared.nProgressJob == nLogged) {
            const int64_t nDone = shared.nProgressDone;
            const int64_t nTotal = shared.nProgressTotal;
            lock.unlock();
            log.OnProgress(nLogged, nDone, nTotal);
            lock.lock();
        }
        if (shared.nNextJob < nJobs && !IsStopRequested()) {
            lock.unlock();
            startReady();
            lock.lock();
        }
        shared.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    lock.unlock();
    for (std::thread& thread : vecThreads) {
        thread.join();
    }
    // After a stop some files are never told; the others keep their order.
    for (; nLogged < nJobs; ++nLogged) {
        if (shared.vecTold[nLogged] != 0) {
            log.Tell(nLogged, shared.vecMoved[nLogged] != 0, shared.vecCauses[nLogged]);
        }
    }
}

void CSyncRun::KeepTimes(const std::vector<CTransferJob>& vecJobs, CSectionLog& log) {
    std::vector<CTransferJob> vecMoved;
    std::vector<size_t> vecMovedJobs;
    for (size_t nJob = 0; nJob < vecJobs.size(); ++nJob) {
        if (log.HasMoved(nJob)) {
            vecMoved.push_back(vecJobs[nJob]);
            vecMovedJobs.push_back(nJob);
        }
    }
    if (vecMoved.empty()) {
        return;
    }
    const std::string strCannot = m_client.KeepTimes(vecMoved, [&](size_t nMoved, const std::string& strCause) {
        log.TellTimeNotKept(vecMovedJobs[nMoved], strCause);
    });
    // Said once a run: it holds for every copy of this direction.
    if (!strCannot.empty() && m_setToldCannotKeepTimes.insert(strCannot).second) {
        m_sink.WriteFailureCause("KeepTimes: " + strCannot);
    }
}

void CSyncRun::LogSummary(const char* pszDirection, bool bHasSections, int nOk,
                                   int nFailed) {
    const std::string strDirection = pszDirection;
    if (!bHasSections) {
        m_sink.AddLogLine("No " + strDirection + " section found");
    } else if (nFailed == 0) {
        m_sink.AddLogLine(strDirection + " Files: " + std::to_string(nOk) + " OK");
    } else {
        m_sink.AddLogLine(strDirection + " Files: " + std::to_string(nOk) + " OK, " +
                         std::to_string(nFailed) + " FAILED!!");
    }
}
