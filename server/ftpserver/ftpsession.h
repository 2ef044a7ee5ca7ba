#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/md5.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "server/ftpserver/controlchannel.h"
#include "server/ftpserver/datachannel.h"
#include "server/ftpserver/pathpolicy.h"
#include "server/ftpserver/sessionhost.h"
#include "server/ftpserver/sessionstate.h"

// One client's session with the transfer server: the greeting, the login and
// the command loop, on the thread that runs it, with sockets and state of its
// own. What sessions share (the settings, the last PORT address, the stop)
// belongs to their server, which they reach through CSessionHost.

class CFtpSession {
public:
    // The longest command line taken, its line end not counted. A longer line
    // is answered "500 Command line too long." and dropped whole.
    static constexpr size_t kMaxCommandLine = CControlChannel::kMaxCommandLine;

    // control: the client's accepted connection, from peer. pLocal: the
    // address the client reached us at, for the passive listeners; null to
    // ask control for it (a connection that is no network connection, as
    // in the fuzzing of sessions, cannot say).
    // pState is where the session shows what it does (made here when
    // null).
    CFtpSession(const CSessionSettings& settings, CSessionHost& host, platform::CSocket control,
                const platform::CSocketAddress& peer,
                const platform::CSocketAddress* pLocal = nullptr,
                std::shared_ptr<CSessionState> pState = nullptr);
    CFtpSession(const CFtpSession&) = delete;
    CFtpSession& operator=(const CFtpSession&) = delete;

    // The whole session, greeting to "Disconnected from"; returns when it
    // has ended and its sockets are closed.
    void Run();

    // Shuts every socket of the session down, so that whatever blocking call
    // it is in returns. Called by the server, under the lock it opens and
    // closes the sockets with.
    void ShutdownSockets();

    // Removes what killed uploads (or downloads) left in strDirectory long
    // ago, and traces each; hidden, they would otherwise stay there for ever.
    static void RemoveStaleTemporaries(CSessionHost& host, const std::string& strDirectory);

    // The readers of EPRT's and PORT's arguments (CDataChannel).
    static int ParseEprtArgument(const std::string& strArgument,
                                 platform::CSocketAddress& address) {
        return CDataChannel::ParseEprtArgument(strArgument, address);
    }
    static bool ParsePortArgument(const std::string& strArgument,
                                  platform::CSocketAddress& address) {
        return CDataChannel::ParsePortArgument(strArgument, address);
    }

    // A command's handler: answers strArgument; false ends the session.
    using CHandler = bool (CFtpSession::*)(const std::string& strArgument);

    // One command the session knows, with what the command loop must know of
    // it. Aliases (XCWD for CWD) are rows of their own.
    // What the command loop must know of a command, as bits of a row's
    // facts.
    enum : unsigned {
        // Answered before the login too (else the login attempt ends).
        kBeforeLogin = 1u << 0,
        // Answered from what the server has, never waiting for the client:
        // its reply may be held while the client's next command waits.
        kAtOnce = 1u << 1,
        // A transfer sends what is held with its first reply: what it waits
        // for before that (a connection to the client's data port) does not
        // depend on the client having read anything.
        kTransfer = 1u << 2,
        // REST's offset still holds for the transfer after this command.
        kKeepsRestart = 1u << 3,
        // RNFR's source still holds for an RNTO after this command.
        kKeepsRename = 1u << 4,
        // The digests a run of MD5 lines took ahead still hold.
        kKeepsDigests = 1u << 5,
        // Takes ALLO's announced size, which held for it alone.
        kTakesAnnouncedSize = 1u << 6,
        // Moves data: refused unprotected where TLS is required.
        kNeedsProtection = 1u << 7,
        // Runs while the patches of earlier PTCHes go on; any other
        // command comes after them.
        kBesidePatches = 1u << 8,
    };
    // One command the session knows. Aliases (XCWD for CWD) are rows of
    // their own.
    struct CCommandRow {
        const char* pszName;
        CHandler pHandler;
        unsigned nFacts;
        bool Has(unsigned nFact) const { return (nFacts & nFact) != 0; }
    };
    static const CCommandRow kCommands[];
    // The algorithms HASH offers, as FEAT and its replies name them.
    static constexpr const char* kHashSha256 = "SHA-256";
    static constexpr const char* kHashMd5 = "MD5";
    // The row of a command (upper case); null for one we do not have.
    static const CCommandRow* FindCommand(const std::string& strCommand);

private:
    // One parsed command line.
    using CCommand = CCommandLine;

    // What the session shows it does from now on (m_pState).
    void SetActivity(const std::string& strActivity, bool bMovingData);

    bool Login();
    bool ReceiveLoginCommand(CCommand& command);
    bool AnyHashedPassword() const;
    void RecordFailedLogin(const std::string& strUser);
    // The audit trail: a line in the operator's log, with the time it was
    // written, for each login, transfer, deletion and rename, said before
    // the reply that tells the client of it (a server stopped right after
    // the reply has the line all the same). pszEvent names what happened;
    // the line says who did it, from where, and strDetail.
    void Audit(const char* pszEvent, const std::string& strDetail);
    // A transfer of the file shown as strShown that began at start: its
    // bytes when bOk, else how long it went before it failed.
    void AuditTransfer(const char* pszKind, const std::string& strShown,
                       std::chrono::steady_clock::time_point start, bool bOk, uint64_t nBytes);
    // A deletion or rename of what strDetail names.
    void AuditChange(const char* pszKind, const std::string& strDetail, bool bOk);
    void RunCommands();
    // Answers one command of the loop after the login; false ends it.
    bool Answer(const CCommand& command);
    bool ReceiveCommand(CCommand& command);
    bool SendReply(const std::string& strReply) { return m_control.SendReply(strReply); }

    // The handlers, one per command (commands.cpp).
    bool OnUserAfterLogin(const std::string& strArgument);
    bool OnQuit(const std::string& strArgument);
    bool OnType(const std::string& strArgument);
    bool OnStru(const std::string& strArgument);
    bool OnMode(const std::string& strArgument);
    bool OnOpts(const std::string& strArgument);
    bool OnSyst(const std::string& strArgument);
    bool OnHelp(const std::string& strArgument);
    bool OnFeat(const std::string& strArgument);
    bool OnNoop(const std::string& strArgument);
    bool OnAcct(const std::string& strArgument);
    bool OnTime(const std::string& strArgument);
    bool OnMd5(const std::string& strArgument);
    // HASH and OPTS HASH (hashcommands.cpp).
    bool OnHash(const std::string& strArgument);
    bool OnOptsHash(const std::string& strAlgorithm);
    // FEAT's line for HASH: the algorithms, the selected one starred.
    std::string HashFeature() const;
    bool OnPort(const std::string& strArgument);
    bool OnEprt(const std::string& strArgument);
    bool OnPasv(const std::string& strArgument);
    bool OnEpsv(const std::string& strArgument);
    bool OnAuth(const std::string& strArgument);
    bool OnPbsz(const std::string& strArgument);
    bool OnProt(const std::string& strArgument);
    bool OnAllo(const std::string& strArgument);
    bool OnList(const std::string& strArgument);
    bool OnNlst(const std::string& strArgument);
    bool OnRetr(const std::string& strArgument);
    // Opens the file strArgument names for reading (RETR, SIGN): its path
    // and length, and in *pShown (when given) the path as the log shows
    // it; false when refused, with the reply sent.
    bool OpenServedFile(const std::string& strArgument, std::string& strPath,
                        platform::CFile& file, int64_t& nLength, std::string* pShown = nullptr);
    bool OnStor(const std::string& strArgument);
    bool OnDele(const std::string& strArgument);
    bool OnSize(const std::string& strArgument);
    bool OnMdtm(const std::string& strArgument);
    bool OnMfmt(const std::string& strArgument);
    bool OnCwd(const std::string& strArgument);
    bool OnCdup(const std::string& strArgument);
    bool OnPwd(const std::string& strArgument);
    bool OnMkd(const std::string& strArgument);
    bool OnRmd(const std::string& strArgument);
    bool OnRest(const std::string& strArgument);
    bool OnRnfr(const std::string& strArgument);
    bool OnRnto(const std::string& strArgument);
    // Deltas (deltacommands.cpp).
    bool OnSign(const std::string& strArgument);
    bool OnBase(const std::string& strArgument);
    bool OnDlta(const std::string& strArgument);
    bool OnPtch(const std::string& strArgument);
    // The data of an upload (STOR in block mode, PTCH, BASE), each piece
    // given to take as it comes, on the kept connection, one opened ahead
    // or a new one (150 or 125 sent). bWhole: it came to its end, in block
    // mode without the error bit. False when no connection could be had:
    // then beforeRefusal runs and 425 is sent.
    bool ReceiveData(const std::string& strArgument,
                     const std::function<void(const char*, size_t)>& take, bool& bWhole,
                     const std::function<void()>& beforeRefusal = {});
    // What a transfer tells before its final reply: whether it went whole,
    // and how many bytes went.
    using CBeforeReply = std::function<void(bool bOk, uint64_t nBytes)>;
    // Makes what waiting lines will send, on threads of its own.
    class CMadeAhead;
    // A PTCH's patch, made on a thread of its own.
    class CPatchBehind;
    // One line made ahead: the path it names, and what writes what it
    // sends (false when that cannot be made; the flag asks it to give up).
    struct CAheadJob {
        std::string strPath;
        std::function<bool(const std::function<bool(const char*, size_t)>& write, const std::atomic<bool>& bStop)> make;
    };
    // The arguments of the pszVerb lines received complete after the
    // current command, up to the first other line.
    std::vector<std::string> WaitingArguments(const char* pszVerb) const;
    // Sends what the pszVerb line of strPath sends, when it was made ahead;
    // else false, and when it is the first of a run of such lines, has
    // jobsBehind's lines made ahead. The caller then makes it in line.
    // The caller's own handle on the file, opened, is closed before what was
    // made ahead goes, so that the file is free again by the reply.
    bool SendMadeAhead(const char* pszVerb, const std::string& strPath, platform::CFile& opened,
                       const std::function<std::vector<CAheadJob>()>& jobsBehind,
                       const CBeforeReply& beforeReply = {});
    // Drops what was made ahead unless strCommand is the verb it is for.
    void ForgetMadeAhead(const std::string& strCommand);
    // The end of a joined patch: the new file takes its place or goes, as
    // FinishUpload; returns the reply.
    const char* SettlePatch(CPatchBehind& patch);
    // The oldest patch behind, or all of them, ended and their replies sent.
    void SettleOldestPatch();
    void SettlePatches();
    // Block mode, with patches behind: waits for the next file's data,
    // telling each patch that ends meanwhile.
    void AwaitDataSettling();
    // What produce writes, sent as one file as RETR sends one: the
    // preliminary reply, the data, then 226, or 426 when produce fails.
    void SendProduced(const std::function<bool(const std::function<bool(const char*, size_t)>&)>& produce,
                      const CBeforeReply& beforeReply = {});

    // True when EPSV ALL forbids the command; then it is answered.
    bool RefusedAfterEpsvAll();
    // The arguments of the MD5 lines received complete after the current
    // command, up to the first other line.
    std::vector<std::string> WaitingMd5Arguments() const;
    // strPath has nSize bytes, as its line's look at it found.
    void DigestAhead(const std::string& strPath, uint64_t nSize);
    // The listing of LIST (bNamesOnly: of NLST) on a data connection, then
    // pszDone (or 425, 426).
    bool SendListing(const std::string& strArgument, bool bNamesOnly, const char* pszDone);
    // The end of an upload: the file replaces strPath when bComplete and
    // (after ALLO) nStored is the announced size, else the temporary goes;
    // then the reply. strWrittenDigest, when not empty, is the digest of
    // every byte of the file, and the file is kept with it.
    void FinishUpload(const std::string& strArgument, platform::CFile& file,
                      const std::string& strTemporary, const CResolvedPath& resolved,
                      bool bComplete, int64_t nStored, int64_t nAnnouncedSize,
                      const std::string& strWrittenDigest, int64_t nReceived);
    // FinishUpload but the reply, which it returns.
    const char* CommitUpload(const std::string& strArgument, platform::CFile& file,
                             const std::string& strTemporary, const std::string& strPath,
                             bool bComplete, int64_t nStored, int64_t nAnnouncedSize,
                             const std::string& strWrittenDigest);
    // A STOR refused with pszReply; in block mode after its file was read.
    bool RefuseUpload(const char* pszReply);
    // Block mode: reads the file of a refused STOR and throws it away.
    void DrainUpload();
    // Block mode: the preliminary reply (125 on the kept connection) and,
    // without a kept one, a new data connection; false when none can be
    // had (beforeRefusal told, then 425 sent).
    bool BeginBlockTransfer(const CBeforeReply& beforeRefusal = {});
    // Block mode: the final reply of a transfer; the connection stays.
    void EndBlockTransfer(const char* pszReply);
    // RETR in block mode, from the file's current position.
    void SendFileInBlocks(platform::CFile& file, uint64_t nLength, const CBeforeReply& beforeReply);
    // STOR in block mode, once the path policy let strArgument through.
    bool StoreBlocks(const std::string& strArgument, const CResolvedPath& resolved,
                     int64_t nAnnouncedSize, int64_t nOffset);
    // Copies the first nLength bytes of the ordinary file strPath to the end
    // of file; false when it is shorter or cannot be read.
    bool CopyPrefix(const std::string& strPath, int64_t nLength, platform::CFile& file);

    const CSessionSettings& m_settings;
    CSessionHost& m_host;
    platform::CSocketAddress m_peerAddress;
    CControlChannel m_control;
    CDataChannel m_data;
    CPathPolicy m_paths;

    bool m_bEpsvAll = false;            // EPSV ALL: no other data command any more
    bool m_bProtectionSizeSet = false;  // PBSZ came
    const char* m_pszLoginRefusal;      // the reply to a failed login
    std::string m_strUser;              // who logged in, as the log shows the name
    // When the command being answered began, for the transfers' times.
    std::chrono::steady_clock::time_point m_commandStart;
    // Digests of the files that a run of MD5 lines names, taken together
    // when its first line is answered.
    std::map<std::string, CMD5Checksum::SFileDigest> m_mapDigestsAhead;
    int64_t m_nAnnouncedSize = -1;  // ALLO's byte count for the next STOR; -1 none
    int64_t m_nUploadSize = -1;     // the announced size the current STOR took
    // Folders this session has already rid of stale temporaries: once is
    // enough, and a folder of many files is not read again for each upload.
    std::set<std::string> m_sweptDirectories;
    int64_t m_nRestartOffset = 0;  // REST's offset for the next RETR or STOR
    // The signatures of the client's copies that BASE gave, by server path,
    // each for the next DLTA of that path; their bytes together.
    std::map<std::string, std::string> m_mapBases;
    size_t m_nBaseBytes = 0;
    // What the SIGN or DLTA lines behind the one answered send, made on
    // threads of their own meanwhile (deltacommands.cpp).
    std::shared_ptr<CMadeAhead> m_pMadeAhead;
    // Block mode: the PTCHes whose deltas came and whose patches go on on
    // threads of their own, oldest first; their replies wait.
    std::deque<std::shared_ptr<CPatchBehind>> m_deqPatchesBehind;
    std::string m_strRenameFrom;   // the path RNFR named, for the RNTO after it
    std::string m_strRenameFromShown;  // the same as the log shows it
    // The algorithm HASH uses, one of kHashSha256 and kHashMd5; OPTS HASH
    // selects it.
    const char* m_pszHashAlgorithm = kHashSha256;

    // What the session shows of itself, for the server to read.
    std::shared_ptr<CSessionState> m_pState;
};
