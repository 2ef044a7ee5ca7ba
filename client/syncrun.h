#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/progress.h"
#include "client/syncscript.h"
#include "client/transfer/transferpeer.h"

// The sync run: connects to the script's server (or device), logs in,
// fetches the files of every GET section and sends those of every PUT
// section, skipping each file whose digest equals its counterpart's, logs one
// line per file and a summary, and disconnects. It knows nothing of windows
// or terminals: its lines go to a sink, and whoever drives it decides where
// they are shown and on which thread the run works.

// How one run ended, for the program's exit status.
enum class ERunOutcome {
    NotRun,         // no run took place
    ConnectFailed,  // "Can't connect!!!"
    LoginFailed,    // "Login failed!!!"
    FilesFailed,    // at least one file FAILED!!, the run broke off (also by
                    // RequestStop), or the script has neither a GET nor a PUT
                    // section
    AllOk,          // every file transferred or equal
};

// Where a run's progress goes. Called on the thread that runs it, which need
// not be the one that shows the lines.
class CDigestCache;

class CSyncRunSink {
public:
    virtual ~CSyncRunSink() = default;

    // One log line ("OK TRANSM: PUT a->b"), in the order the run makes them.
    virtual void AddLogLine(const std::string& strLine) = 0;

    // The cause of a failure that the last log line reports ("Can't
    // connect!!!", "Login failed!!!", "FAILED!!"), kept apart so that the
    // log keeps its lines as they are.
    virtual void WriteFailureCause(const std::string& strLine) = 0;

    // A log line that reports a failure ("FAILED!!: PUT a->b", "Can't
    // connect!!!"), with its cause: the line, then the cause, as the two
    // calls above make them. A sink that shows lines marks this one.
    virtual void AddFailedLine(const std::string& strLine, const std::string& strCause) {
        AddLogLine(strLine);
        WriteFailureCause(strCause);
    }

    // The run takes the digests of files nFirst (from 1) onwards of the
    // nTotal of a section, the first of them named strName: a phase that
    // shows no transfer and may take long for large files. EndProgress
    // says when it is over.
    virtual void ShowComparing(size_t /*nFirst*/, size_t /*nTotal*/,
                               const std::string& /*strName*/) {}

    // A transfer that has run for more than a second, about ten times a
    // second while it goes on.
    virtual void ShowProgress(const CTransferProgress& /*progress*/) {}
    // The transfer last shown, or the comparing, has ended; called before
    // the log line that follows it.
    virtual void EndProgress() {}
};

class CSyncRun {
public:
    // client is the peer the script names (the device, or the server over
    // TCP). The script, the sink and the client must outlive the run.
    CSyncRun(const CSyncScript& script, bool bPutFirst, CSyncRunSink& sink,
             CTransferPeer& client);

    // Runs once, start to end. Anything that breaks the run (out of memory, a
    // failure no lower layer handles) ends it where it is, with its cause;
    // a run that broke off after connecting counts as failed.
    ERunOutcome Run();

    // Makes another peer like the run's client, for a script whose
    // Connections asks for more than one session: the others connect and
    // log in while the run goes on, and each file that moves goes through
    // whichever session is free. Without it the run keeps to its client.
    using PeerFactory = std::function<std::unique_ptr<CTransferPeer>()>;
    void SetPeerFactory(PeerFactory fnMakePeer) { m_fnMakePeer = std::move(fnMakePeer); }
    // The digests of local files kept from earlier runs, and where this
    // run keeps those it reads; without one every local file is read.
    void SetDigestCache(CDigestCache* pCache) { m_pDigestCache = pCache; }
    // A dry run compares as a run does and logs what would move ("WOULD
    // TRANSM: PUT a->b"), and moves and makes nothing on either side.
    void SetDryRun(bool bDryRun) { m_bDryRun = bDryRun; }

    // Any thread, before or during Run: ends the run as soon as it can. A
    // transfer under way is broken off (the client's Cancel: the temporary
    // file of a download removed, an upload cut off before the server can
    // take it for whole, so the previous copy stays on both sides) and
    // logged as "BROKEN OFF: GET a->b"; no further file is looked at; the
    // log says "Run broken off", the summaries of the passes that began
    // follow, and the run disconnects. Such a run counts as failed.
    void RequestStop();
    bool IsStopRequested() const { return m_bStopRequested; }

    // The names of the files in strFolder that strPattern matches (an empty
    // pattern matches all), without hidden files, system files and folders,
    // in the order the search finds them. Returns their number.
    static int FindLocalFiles(std::vector<std::string>& vecNames, const std::string& strPattern,
                              const std::string& strFolder);

private:
    void RunSync();
    // One file of a section as the passes collect it, or a line to log in
    // its place ("PUT no files found ...").
    struct CFileStep {
        std::string strLocal;
        std::string strRemote;
        std::string strName;  // as the script or the search gave it
        std::string strLogLine;  // set for a line in place of a file
    };
    void RunGetPass(int& nOk, int& nFailed);
    void RunPutPass(int& nOk, int& nFailed);
    // The steps of one section in order, in chunks: the server's digests of
    // a chunk are asked all at once and computed while the local digests
    // are; then the chunk's files that differ move as one batch, and each
    // file's line is logged in the order of the steps. A name met a second
    // time ends a chunk, so that its digests are taken after the first
    // transfer of it, as a run file by file would take them.
    // strRemoteFolder, for a PUT section: the server's folder, made when
    // none of the first chunk's files is there.
    void SyncSection(bool bGet, const std::vector<CFileStep>& vecSteps, int& nOk, int& nFailed,
                     const std::string& strRemoteFolder = std::string());
    class CSectionLog;
    // Moves a chunk's files: through the client alone, or spread over every
    // session that is ready, the lines still in the order of the files.
    void TransferJobs(const std::vector<CTransferJob>& vecJobs, CSectionLog& log);
    // KeepTimes: the copies that vecJobs made get their sources' times.
    void KeepTimes(const std::vector<CTransferJob>& vecJobs, CSectionLog& log);

    // The sessions beyond the client's, for Connections.
    struct CExtraPeer {
        std::unique_ptr<CTransferPeer> pPeer;
        std::thread opener;      // connects and logs in
        bool bReady = false;     // logged in: it may take files
        bool bFailed = false;    // could not: never used
        std::string strCause;    // why, to tell once the passes are done
    };
    // Starts the connects and logins of the other sessions.
    void OpenExtraPeers();
    // Ends them: those still on their way are cancelled, the others quit.
    void CloseExtraPeers();
    void LogSummary(const char* pszDirection, bool bHasSections, int nOk, int nFailed);
    // Logs "Run broken off" once, when a stop was requested; true then.
    bool LogIfStopped();

    const CSyncScript& m_Script;
    bool m_bPutFirst;
    CSyncRunSink& m_sink;
    CTransferPeer& m_client;
    ERunOutcome m_eOutcome = ERunOutcome::NotRun;
    std::atomic<bool> m_bStopRequested{false};
    // Progress shows once a transfer has lasted this long, and no more often
    // than this.
    static constexpr std::chrono::milliseconds kProgressAfter{1000};
    static constexpr std::chrono::milliseconds kProgressEvery{100};
    bool m_bStopLogged = false;
    PeerFactory m_fnMakePeer;
    CDigestCache* m_pDigestCache = nullptr;
    bool m_bDryRun = false;
    // What KeepTimes could not do, told once a run each.
    std::set<std::string> m_setToldCannotKeepTimes;
    // The run's thread adds and removes peers; RequestStop cancels them from
    // any thread; the openers set what became of them.
    std::mutex m_peersMutex;
    std::vector<std::unique_ptr<CExtraPeer>> m_vecExtraPeers;  // guarded by m_peersMutex
};

// A local path: folder, the platform's separator, name. An empty folder gives
// a path that begins with the separator; a folder that already ends in one
// (the root) gets none added.
std::string MakeLocalPath(const std::string& strFolder, const std::string& strName);
// A server path: folder, "/", name.
std::string MakeRemotePath(const std::string& strFolder, const std::string& strName);
