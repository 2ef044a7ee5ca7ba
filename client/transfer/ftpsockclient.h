#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer/replyreader.h"
#include "client/transfer/transferpeer.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/tls.h"

// The command-channel clients. CFtpSockClientBase holds the command-level
// operations (commands, replies, login, digests), written on a few
// primitives only, so that they can be driven by anything that serves
// bytes; CFtpSockClient implements the primitives on sockets.
//
// Text is UTF-8 in std::string; command lines and replies cross the wire as
// the bytes they are.
//
// A client is driven by one thread, one transfer at a time. Cancel alone may
// come from any other thread.

class CFtpSockClientBase : public CTransferPeer {
public:
    ~CFtpSockClientBase() override = default;

    // Whether the command channel was set up and greeted: commands go (or
    // fail with the cause of a lost connection) only then; without it the
    // command-level operations are no-ops.
    virtual bool IsConnected() const = 0;

    virtual bool OpenDataPort() = 0;
    virtual bool CreateCommandSocket() = 0;
    virtual void DeleteCommandSocket() = 0;
    // True when there is no command socket (always so for the device client).
    virtual bool HasNoCommandSocket() = 0;
    // Count sent, -1 on an error.
    virtual int64_t CommandSend(const char* pBuffer, size_t nLength) = 0;
    // One byte: 1 when received, 0 at the end of the connection, -1 on an
    // error or a time-out. After a time-out the TCP client shuts the command
    // connection down: a reply that arrives late could no longer be matched
    // to its command.
    virtual int64_t CommandReceive(char* pByte) = 0;
    virtual void CloseDataListener() = 0;
    virtual int64_t DataSend(const char* pBuffer, size_t nLength) = 0;
    // Count received, 0 at the end, -1 on an error or a time-out.
    virtual int64_t DataReceive(char* pBuffer, size_t nCapacity) = 0;
    virtual void CloseDataConnection() = 0;
    virtual bool List(const std::string& strPath, std::string* pstrOutput) = 0;
    // MKD of each folder on the way, all in one write; each reply is read
    // and none is held against the run.
    void MakeRemoteFolder(const std::string& strFolder) override;
    // Over the command channel there is no listing of a pattern: none.
    int ListFiles(std::vector<std::string>& vecNames, const std::string&) override {
        vecNames.clear();
        return 0;
    }

    // Sends strLine with CR LF appended unless it ends with one. True without
    // sending when there is no command channel. False for an empty line, for
    // a line with a CR or LF inside it (a name holding a line end must not
    // smuggle a second command to the server), or when not every byte went.
    bool SendCommand(const std::string& strLine);
    // The lines in one write, each checked and ended as SendCommand does;
    // nothing is sent when one of them is refused. The server answers them
    // in turn: the caller reads one reply per line, in order.
    bool SendCommands(const std::vector<std::string>& vecLines);

    // Reads one whole reply (a line "ddd-..." continues it, the first line
    // with a blank at its fourth character ends it), stores it in
    // m_strLastReply and its code in m_nReplyCode, and returns it (the
    // rules are CReplyReader's). When the
    // connection ends, fails or times out first, or the reply grows beyond
    // any sensible size, the code becomes kNoReply and the text read so far
    // is kept. Without a command channel returns empty text and leaves the
    // code as it was.
    std::string ReadReply();

    // USER, then PASS only after 331; true on 230 and what AfterLogin
    // then does.
    bool Login(const std::string& strUser, const std::string& strPassword) override;
    // TYPE I; true on 200.
    bool SetBinaryType() override;
    // MD5 of a server file: the text after the first blank of a 200 reply
    // (without its line end), empty text on anything else. An empty name
    // sends nothing.
    std::string GetRemoteDigest(const std::string& strRemoteName);
    // The digests of many server files for the price of one round trip: the
    // MD5 commands go out ahead of their replies (kDigestWindowBytes of them
    // at most, however many names there are), and the replies are read in
    // order, while fnMeanwhile (the caller's own digests) runs on a thread
    // of its own. One result per name, as GetRemoteDigest gives it; an
    // empty name is not asked and gets empty text. fnMeanwhile runs in
    // every case; what it throws is thrown here once the replies are read.
    std::vector<std::string> GetRemoteDigests(const std::vector<std::string>& vecRemoteNames,
                                              const std::function<void()>& fnMeanwhile) override;
    // Notes from the reply just read to MD5 whether the server knows it.
    void NoteDigestReply();
    // The query for the digest of strRemoteName, and the digest a reply to
    // it gives: 32 lower-case hexadecimal digits, or empty text for a reply
    // that is not exactly what the command answers with a digest.
    std::string DigestQuery(const std::string& strRemoteName) const;
    std::string DigestOfReply(int nCode, const std::string& strReply,
                              const std::string& strRemoteName) const;
    // Sends QUIT when connected, does not wait for the answer, and drops the
    // command socket. False only without a command socket.
    bool Quit() override;
    std::string GetLastReply() const override { return m_strLastReply; }

    // Why the last operation failed, as one line for the operator: the
    // error's text when one was kept (the system's text for a local file, a
    // socket or a connect, or what became of the connection), else the
    // server's last reply line without its line end.
    std::string GetFailureCause() const override;
    // The local failure of the last operation, made where it happened; no
    // error when the server's reply (m_nReplyCode) says it all. Emptied by
    // every command sent and every reply read.
    platform::CError GetError() const override { return m_error; }

    // Breaks off what the client is doing and makes every later operation
    // fail at once: blocking waits return, nothing more is sent, and a
    // transfer under way ends as a failed one (a download's temporary file
    // removed, an upload cut off so that the server does not take it for
    // the whole file). Any thread may call it while the client exists; it
    // cannot be undone.
    void Cancel() override { m_bCancelled = true; }
    bool IsCancelled() const override { return m_bCancelled; }

    // Called on the driving thread after every block of a transfer with the
    // bytes moved so far and the file's length (-1 when the server does not
    // say); empty for none.
    void SetProgressFunction(ProgressFunction fnProgress) override {
        m_fnProgress = std::move(fnProgress);
    }

    // The digest queries sent ahead of their replies, in bytes at most.
    static constexpr size_t kDigestWindowBytes = 256 * 1024;
    // What makes a stock server's HASH digest with MD5.
    static constexpr const char* kSelectHashMd5 = "OPTS HASH MD5";

    // The code left when no complete reply arrived; no caller expects it.
    static constexpr int kNoReply = CReplyReader::kNoReply;
    // Replies longer than this are not replies but a misbehaving peer.
    static constexpr size_t kMaxReplyBytes = CReplyReader::kMaxReplyBytes;

    std::string m_strLastReply;
    std::string m_strListing;
    // The server has answered MD5 as a command it knows (a digest, or a
    // file it cannot digest): it is one of ours.
    bool m_bKnowsDigests = false;
    // How the server is asked for a file's MD5 digest: our own MD5 (what
    // TandrelServer answers, and what is tried on a server that names no
    // way), or a stock server's HASH (with MD5 selected) or XMD5, as its
    // features offer them.
    enum class EDigestCommand { Md5, Hash, Xmd5 };
    EDigestCommand m_eDigestCommand = EDigestCommand::Md5;
    // HASH digests with MD5 only after "OPTS HASH MD5", which goes out with
    // the first query.
    bool m_bSelectHashMd5 = false;
    // The server's code of the last reply; kNoReply when none came.
    int m_nReplyCode = kNoReply;

protected:
    // What a connection needs once logged in; false ends the login as
    // failed.
    virtual bool AfterLogin() { return true; }
    // Commands that go in the write of USER, and the reading of their
    // replies (false when the connection failed).
    virtual std::vector<std::string> LinesBeforeUser() { return {}; }
    virtual bool OnRepliesBeforeUser() { return true; }
    // Commands that go in the write of PASS, and the reading of their
    // replies once the login's has come (bLoggedIn: it was 230).
    virtual std::vector<std::string> LinesAfterPassword() { return {}; }
    virtual void OnRepliesAfterPassword(bool /*bLoggedIn*/) {}
    // A command that goes in the first write of the digests' queries, whose
    // reply is read (OnReplyBeforeDigests) before theirs; empty for none.
    virtual std::string LineBeforeDigests() { return {}; }
    virtual void OnReplyBeforeDigests() {}
    // Around the reading of one whole reply: the time limit is for all of
    // it, however the server spaces its bytes.
    virtual void BeginReply() {}
    virtual void EndReply() {}

    // The failure of this operation, where it happens.
    void SetError(platform::CError error) { m_error = std::move(error); }

    platform::CError m_error;

    void ReportProgress(int64_t nDone, int64_t nTotal) const {
        if (m_fnProgress) {
            m_fnProgress(nDone, nTotal);
        }
    }

private:
    std::atomic<bool> m_bCancelled{false};
    ProgressFunction m_fnProgress;
    CReplyReader m_replyReader;
};

// Who opens a transfer's data connection. Active: the server connects to us
// (PORT, or EPRT over IPv6), as this client always did. Passive: we connect
// to the server (EPSV, or PASV where EPSV is not known), through any NAT or
// firewall in front of us. Auto: passive first, and active from the first
// time the server answers that it has neither.
enum class EDataMode { Active, Passive, Auto };

// The port a "229 Entering Extended Passive Mode (|||6446|)" reply names; 0
// when it names none.
unsigned int ParseEpsvReply(const std::string& strReply);

// "PORT a,b,c,d,hi,lo" for a dotted address and a port.
std::string FormatPortCommand(const std::string& strAddress, unsigned int nPort);

class CFtpSockClient : public CFtpSockClientBase {
public:
    // Where the conversation with the server stands. Changed in SetState
    // alone, which traces every change to standard error when the
    // environment variable TANDREL_TRACE is set.
    enum class EState {
        Disconnected,          // no command connection (also after a failed greeting)
        Connecting,            // the TCP connect under way
        ReadingGreeting,       // connected, the greeting not yet read
        NegotiatingTls,        // AUTH TLS and the handshake
        Connected,             // greeted: USER may go
        LoggingIn,             // USER, PASS and what login needs after them
        Ready,                 // logged in, no transfer under way
        OpeningData,           // the data port or passive connection, and the transfer command
        Transferring,          // the data connection moves a file or a listing
        ReadingTransferReply,  // the data connection is done; the transfer's reply is due
        Quitting,              // QUIT sent, the connection closing
        Lost,                  // the command connection ended or was given up
    };
    static const char* StateName(EState eState);

    // Connect, accept and every receive give up after this long.
    static constexpr int kDefaultTimeoutMs = 60000;
    // A refused connect is tried again for this long (within the time
    // limit): a server that its service manager is starting again, or that
    // was started just before the client, is listening a moment later.
    static constexpr int kRefusedRetryMs = 5000;
    static constexpr int kRefusedRetryPauseMs = 250;
    // A transfer must move this much within every time limit, or it is
    // broken off: a server that trickles a byte now and then would hold
    // the run for ever.
    static constexpr int64_t kMinProgressBytes = 16 * 1024;

    CFtpSockClient();
    ~CFtpSockClient() override;
    CFtpSockClient(const CFtpSockClient&) = delete;
    CFtpSockClient& operator=(const CFtpSockClient&) = delete;

    // Connects to strHost (an IPv4 or IPv6 address, or a host name: its
    // IPv4 address, else its IPv6 one) and reads the greeting; true when it
    // is 220.
    bool Connect(const std::string& strHost, unsigned int nPort) override;
    bool Login(const std::string& strUser, const std::string& strPassword) override;
    bool Quit() override;

    EState GetState() const { return m_eState; }
    bool IsConnected() const override {
        return m_eState != EState::Disconnected && m_eState != EState::Connecting;
    }

    // Also shuts down the sockets of this client in use, so that a connect,
    // a transfer or a wait for a reply in the driving thread returns at
    // once. Another client's sockets are none of its business.
    void Cancel() override;

    bool OpenDataPort() override;
    bool CreateCommandSocket() override;
    void DeleteCommandSocket() override;
    bool HasNoCommandSocket() override { return m_pCommandSocket == nullptr; }
    int64_t CommandSend(const char* pBuffer, size_t nLength) override;
    int64_t CommandReceive(char* pByte) override;
    void CloseDataListener() override;
    int64_t DataSend(const char* pBuffer, size_t nLength) override;
    int64_t DataReceive(char* pBuffer, size_t nCapacity) override;
    void CloseDataConnection() override;

    // RETR into a temporary file beside strLocalPath, which replaces the
    // local file only when the server confirms the transfer (226) and every
    // byte was received; otherwise the local file is as it was.
    bool Get(const std::string& strRemoteName, const std::string& strLocalPath) override;
    // STOR of a local file, which is opened before anything is sent: a file
    // that cannot be read fails with its error and the server is never
    // asked. Its length goes first as "ALLO <bytes>"; any answer to that
    // leads on to the upload, only a missing one (kNoReply) fails the Put.
    // True only when the server confirms the upload with 226.
    bool Put(const std::string& strLocalPath, const std::string& strRemoteName) override;
    // Once an upload's bytes are all sent, the next one's ALLO, PORT and STOR
    // go out before its reply is read (active mode, on the kept listener):
    // the server answers in order, and connects for the next only after it
    // has answered this one.
    void SetNextUpload(const std::string& strLocalPath, const std::string& strRemoteName) override {
        m_nextUpload.strLocalPath = strLocalPath;
        m_nextUpload.strRemoteName = strRemoteName;
    }
    bool AreRepliesDueAfterCancel() const override;
    std::string GetCommittedUpload() const override {
        return m_pSentUpload && m_pSentUpload->bCommitted ? m_pSentUpload->strLocalPath
                                                          : std::string();
    }
    // TYPE I, with FEAT and MODE B in the same write: whether the server
    // offers block mode, and going into it, cost no round trip of their own.
    // True when TYPE I got 200.
    bool SetBinaryType() override;
    // MDTM of each fetched copy's file and MFMT of each sent one, a window
    // of them in each write: one round trip for most batches.
    std::string KeepTimes(const std::vector<CTransferJob>& vecMoved,
                          const std::function<void(size_t, const std::string&)>& fnFailed) override;
    // How a server whose FEAT reply is strFeatures is asked for digests:
    // our own MD5 where MD5 and TIME are both named (TandrelServer), else
    // HASH where it has MD5 among its algorithms (bSelectHashMd5: not yet
    // selected), else XMD5, else MD5 as for a server that names none.
    static EDigestCommand DigestCommandOf(const std::string& strFeatures, bool& bSelectHashMd5);
    // Whether the server offers block mode (MODE B in its features): then
    // TransferBatch moves a batch through one data connection, many files
    // on their way at once; else file by file as Get and Put do.
    bool OffersBlockMode() const { return m_bOffersBlockMode; }
    // Whether the connection is in block mode now, with its data connection
    // kept between transfers.
    bool IsInBlockMode() const { return m_bBlockMode; }
    // Chosen before Connect: false keeps to stream mode whatever the server
    // offers.
    void SetBlockModeAllowed(bool bAllowed) { m_bBlockModeAllowed = bAllowed; }
    void TransferBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink) override;
    // Transfers of a batch whose replies are due at most, in block mode.
    static constexpr size_t kBatchWindowFiles = 1024;

    // LIST of the server's start directory (strPath is not sent); the text is
    // kept in m_strListing and copied to *pstrOutput.
    bool List(const std::string& strPath, std::string* pstrOutput) override;

    // Sets the time limit of connect, accept and every receive and send,
    // also of a connection already open.
    void SetTimeout(int nTimeoutMs);

    // Chosen before Connect; Active without it.
    void SetDataMode(EDataMode eMode) { m_eDataMode = eMode; }

    // TLS with this context (null: none), chosen before Connect. Connect
    // then asks for it (AUTH TLS) right after the greeting and fails, before
    // any password is sent, when the server has none or its certificate
    // does not verify for the host connected to; after login every data
    // connection is protected too (PBSZ 0, PROT P).
    // A context that could not be loaded is given as its error instead:
    // Connect then fails with it at once.
    void SetTls(std::shared_ptr<platform::CTlsContext> pContext) { m_pTls = std::move(pContext); }
    void SetTlsUnavailable(platform::CError error) { m_tlsUnavailable = std::move(error); }
    // The name the server's certificate must carry when it is not the host
    // given to Connect (a name that was looked up before).
    void SetTlsHostName(const std::string& strName) { m_strTlsHostName = strName; }

    // Whether the listener of active transfers is open (it stays open from
    // one successful transfer to the next), and its address.
    bool IsDataListenerOpen() const { return m_listener.socket.IsOpen(); }
    bool GetDataListenerAddress(platform::CSocketAddress& address) {
        return m_listener.socket.GetLocalAddress(address);
    }
    // Whether a data connection is in use (between the accept and the end
    // of a transfer).
    bool HasDataConnection();

protected:
    bool AfterLogin() override;
    std::vector<std::string> LinesBeforeUser() override;
    bool OnRepliesBeforeUser() override;
    // TYPE I, FEAT and MODE B go with the password: the round trip of
    // SetBinaryType is the login's.
    std::vector<std::string> LinesAfterPassword() override;
    void OnRepliesAfterPassword(bool bLoggedIn) override;
    static const std::vector<std::string> kTypeLines;
    // Reads the replies of kTypeLines; true when TYPE I was taken.
    bool ReadTypeReplies();
    bool m_bTypeAsked = false;  // kTypeLines went with the password
    bool m_bTypeSet = false;    // ... and TYPE I was taken
    std::string m_strTypeReply;
    int m_nTypeCode = 0;
    std::string LineBeforeDigests() override;
    void OnReplyBeforeDigests() override;
    void BeginReply() override;
    void EndReply() override;

private:
    class CTransferScope;
    // The only place m_eState changes.
    void SetState(EState eState);

    // The upload that the next Put will make (SetNextUpload).
    struct CNextUpload {
        std::string strLocalPath;
        std::string strRemoteName;
    };
    // The upload whose commands went out ahead, with its open file.
    struct CSentUpload {
        std::string strLocalPath;
        std::string strRemoteName;
        platform::CFile file;
        int64_t nLength = 0;
        // Its data connection, once it came with the whole file and the
        // end of it sent into it (SendDataAhead): the upload is then
        // committed, made on the server whatever comes.
        platform::CSocket dataSocket;
        bool bCommitted = false;
        CSentUpload() = default;
        CSentUpload(const CSentUpload&) = delete;
        CSentUpload& operator=(const CSentUpload&) = delete;
        ~CSentUpload() {
            if (!dataSocket.IsOpen()) {
                return;
            }
            if (bCommitted) {
                dataSocket.Close();
            } else {
                dataSocket.Abort();
            }
        }
    };
    // The command that goes in one write with the first command that sets up
    // a transfer's data connection (ALLO before STOR, SIZE before RETR), and
    // what came of it: one round trip fewer than asking it apart.
    struct CAnnouncement {
        std::string strLine;  // still to go; empty once sent or when none
        bool bSent = false;
        int nCode = CReplyReader::kNoReply;
        std::string strReply;
    };

    // A small file's bytes as soon as the server connects for it: see the
    // definition.
    void SendDataAhead(CSentUpload& upload);
    // Connects the command socket, trying a refused connect again for a
    // while (kRefusedRetryMs), within the time limit.
    bool ConnectRetryingRefused(const platform::CSocketAddress& address);
    // AUTH TLS (unless it went ahead of the greeting) and the handshake on
    // the command connection.
    bool StartTls(bool bAuthSent);
    // PORT (EPRT over IPv6) with a listener of ours.
    bool OpenActiveDataPort();
    // EPSV, else PASV, and the connection to the port the server names.
    // bFellBack is set when the server has neither (500, 502).
    bool OpenPassiveDataConnection(bool& bFellBack);
    // Connects m_PassiveConnection to nPort at the server's address.
    bool ConnectPassive(unsigned int nPort);
    // Waits for the server's data connection, or for a reply on the command
    // channel that says it will not come, whichever is first. On a
    // connection, accepts it into dataSocket. On a reply, reads it (its code
    // stays in m_nReplyCode). Otherwise sets the error.
    bool AcceptDataConnection(platform::CSocket& dataSocket);
    // Accepts a connection that waits on the listener into dataSocket. Only
    // the server may connect: a connection from any other address is closed
    // and said on standard error, and the result is false with no error
    // (wait on); false with the listener's error when the accept failed.
    bool AcceptFromServer(platform::CSocket& dataSocket, bool& bFailed);
    // The listener of active transfers and the PORT (or EPRT) that names
    // it, made when they are not there yet; false (m_error says why) when
    // they cannot be.
    bool PrepareDataListener();
    // Makes dataSocket this client's data connection (m_DataConnection),
    // which must move kMinProgressBytes within every time limit. False (the
    // socket closed) when the connection being made ahead was stopped.
    bool TakeDataConnection(platform::CSocket&& dataSocket);
    // Gives the data connection back out, for an upload that keeps it.
    platform::CSocket ReleaseDataConnection();
    // Makes the server's connection the data connection once it has come;
    // when it does not, ends the transfer and returns false.
    bool BeginDataTransfer();
    // Resets the data connection, if any (it stays until EndDataTransfer).
    void AbortDataConnection();
    // Closes the data connection and the listener.
    void EndDataTransfer();
    // After a transfer: the listener stays for the next one only when this
    // one succeeded; a failed transfer may leave a late connection behind.
    void KeepListenerIf(bool bSucceeded);
    // Sends strCommand and requires 150; on anything else closes the listener.
    // strAnnouncement, when given, goes out in one write with the first
    // command that sets up the data connection (PORT, EPRT, EPSV or PASV),
    // and its reply is read first into m_announcement.
    bool StartTransfer(const std::string& strCommand, const std::string& strAnnouncement = {});
    // StartTransfer when the listener served the transfer before: the
    // announcement, PORT and the transfer command go out in one write, and
    // their replies are read in turn.
    bool StartTransferOnKeptListener(const std::string& strCommand);
    // Its second half: reads the replies to the lines sent (with or without
    // the announcement) and judges them.
    bool ReadKeptListenerReplies(bool bAnnounced);
    // Can the next transfer's commands go out on the kept listener now?
    bool CanUseKeptListener() const;
    // The local file of an upload, opened as Put needs it: false with the
    // error when it is missing, not a regular file or unreadable.
    static bool OpenUploadSource(const std::string& strLocalPath, platform::CFile& file,
                                 int64_t& nLength, platform::CError& error);
    // The next upload's commands, sent ahead (see SetNextUpload); true when
    // they went out.
    bool SendNextUpload();
    // A sent upload that is not made after all: its replies are read and,
    // unless it is committed, its data connection reset, so that the server
    // keeps its copy.
    void AbandonSentUpload();
    // Called once a sent upload's replies are read: keeps
    // m_bRepliesDueAfterCancel while the upload sent ahead now is
    // committed, and shuts down the command channel that a stop left open
    // for the replies.
    void SettleCommittedUpload();
    // Sends strCommand, with the announcement held back for it; false when
    // nothing went or the announcement got no reply.
    bool SendAfterAnnouncement(const std::string& strCommand);
    // Takes and closes the connections that wait on the kept listener before
    // a transfer command: the server connects only after that command, so
    // whatever came before (a late connection of a transfer given up) is
    // not this transfer's.
    void DropWaitingDataConnections();
    // Whether bytes from the server wait on the command channel.
    bool IsCommandReadable(int nTimeoutMs);
    // Records why the command connection ended or was given up, and makes
    // it the error of this failure and of every later one on it.
    void LoseCommandConnection(platform::CError error);
    // The transfer is over on the data side: its reply is due.
    void ReadTransferReply();

    // Block mode. The batches (blockbatch.cpp, which builds on this file and
    // is called from nowhere in it). One entry of a batch under way: a job
    // whose command went out (or that failed before it could), in order.
    struct CBatchEntry;
    void PutBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink);
    void GetBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink);
    // Jobs of one direction (deltabatch.cpp): those whose file both sides
    // have and that are large enough move as deltas; the rest, and those a
    // delta did not bring, move whole (PutBatch, GetBatch). Told in order.
    void DeltaBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink);
    // The deltas of vecCandidates (jobs of vecJobs) up or down; sets
    // vecByDelta for each file that a delta brought.
    void DeltaPuts(const std::vector<CTransferJob>& vecJobs, const std::vector<size_t>& vecCandidates,
                   std::vector<bool>& vecByDelta, CTransferBatchSink& sink);
    void DeltaGets(const std::vector<CTransferJob>& vecJobs, const std::vector<size_t>& vecCandidates,
                   std::vector<bool>& vecByDelta, CTransferBatchSink& sink);
    // Files below this size move whole: their delta saves less than its
    // signature and the work on both sides cost.
    static constexpr int64_t kDeltaMinBytes = 64 * 1024;
    // The data port of block mode (with MODE B in the same write when the
    // connection is not in it yet): true once it is set or the connection
    // is there. Only while no reply is due.
    bool OpenBlockDataPort();
    // Whether block mode has its data port set or its connection, made or
    // being made.
    bool HasBlockConnection() const;
    // The kept data connection, made when it is not there yet (taken from
    // the passive connection or accepted from the server, then TLS).
    bool ReadyBlockConnection();
    // What ReadyBlockConnection does to make it, on either thread; error
    // says why it could not. pTlsOf: the stream whose session the handshake
    // takes up; null for none.
    bool MakeBlockConnection(const platform::CTlsStream* pTlsOf, platform::CError& error);
    // Under TLS, once the data port is set while the digests come: the
    // connection is made and its handshake done on a thread of its own
    // meanwhile (the server does its half as soon as it knows the port).
    // ReadyBlockConnection takes the outcome; DropBlockConnection breaks it
    // off.
    void MakeBlockConnectionAhead();
    void StopBlockConnectionAhead();
    // Waits for the thread's end; false when none was under way.
    bool FinishBlockConnectionAhead(bool& bMade);
    // The steady clock in ms, for m_nBlockAcceptDeadlineMs.
    static long long SteadyNowMs();
    // Sends one file as blocks; false when the data connection failed.
    // localError is set when the file could not be read to its end (the
    // server is told to throw it away). The last block goes only while no
    // stop has come; it commits the upload (m_bRepliesDueAfterCancel).
    bool SendFileBlocks(size_t nJob, const std::string& strLocalPath, CTransferBatchSink& sink,
                        platform::CError& localError, bool& bCommitted);
    // Receives one file's blocks into file (closed when !bKeep); false when
    // the data connection failed or spoke out of turn. bSuspect: the server
    // marked it as not read to its end.
    bool ReceiveFileBlocks(size_t nJob, platform::CFile* pFile, CTransferBatchSink& sink,
                           bool& bSuspect, bool& bWriteFailed);
    // Before the next commands of a batch (none due): the data port, set
    // again when the connection was lost. When it cannot be, every job from
    // nNextJob on is told failed and the result is false.
    bool ReadyToAsk(bool& bDataLost, size_t& nNextJob, size_t nJobs, CTransferBatchSink& sink);
    // Makes m_error the cause of a batch entry's failure.
    void SetCauseOf(const CBatchEntry& entry, bool bMoved);
    // Leaves block mode before a transfer of stream mode: the kept data
    // connection closed, MODE S.
    void LeaveBlockMode();
    // Drops the kept data connection of block mode.
    void DropBlockConnection();

    // Swaps a new socket in as the command socket, under the lock Cancel
    // takes; the one before is closed.
    void SetCommandSocket(platform::CSocket* pSocket);

    EState m_eState = EState::Disconnected;
    // Whether state changes are traced (TANDREL_TRACE), read once.
    bool m_bTrace = false;

    int m_nTimeoutMs = kDefaultTimeoutMs;
    // The address the command connection went to: the only one a data
    // connection is taken from.
    platform::CSocketAddress m_serverAddress;
    EDataMode m_eDataMode = EDataMode::Active;
    // What this connection has learnt of the server: EPSV unknown, then
    // PASV unknown too (Auto then goes active).
    bool m_bNoEpsv = false;
    bool m_bNoPasv = false;
    // The listener of active transfers, and the PORT (or EPRT) that names
    // it. The listener stays open from one transfer to the next while they
    // succeed, so that a run of many files needs one listener, not one per
    // file; a failed transfer closes it. Only the driving thread touches
    // them: Cancel does not, as the accept waits in slices and looks at
    // IsCancelled between them.
    struct CActiveListener {
        platform::CSocket socket;
        std::string strPortCommand;  // empty while none names the socket
    };
    CActiveListener m_listener;
    CNextUpload m_nextUpload;
    std::unique_ptr<CSentUpload> m_pSentUpload;
    CAnnouncement m_announcement;
    std::shared_ptr<platform::CTlsContext> m_pTls;
    std::string m_strTlsHost;            // the name the certificate must carry
    platform::CError m_tlsUnavailable;   // why TLS was asked for but cannot be had
    std::string m_strTlsHostName;
    platform::CTlsStream m_commandTls;   // open once AUTH TLS succeeded
    bool m_bProtectionAgreed = false;    // PBSZ 0 and PROT P answered 200
    platform::CTlsStream m_dataTls;      // on the data connection of a transfer
    // Why the command connection is gone; no error while it works.
    platform::CError m_commandLost;

    // Cancel's thread and the driving thread share the fields below. They
    // are changed (created, swapped, closed) on the driving thread only,
    // always under m_socketsMutex, and Cancel reads them only under it, so
    // that a socket is never closed under a shutdown from the other thread.
    // The driving thread, their only writer, uses them without the lock:
    // its blocking calls must not hold it, and a shutdown is the one thing
    // Cancel does to a socket, which is what makes those calls return.
    mutable std::mutex m_socketsMutex;
    platform::CSocket* m_pCommandSocket = nullptr;  // guarded by m_socketsMutex
    // A passive data connection made before its transfer command.
    platform::CSocket m_PassiveConnection;  // guarded by m_socketsMutex
    // The data connection of the transfer under way; closed between
    // transfers. Each client has its own: a stop on one never reaches
    // another's.
    platform::CSocket m_DataConnection;  // guarded by m_socketsMutex
    // An upload sent ahead is committed (see CSentUpload), so Cancel leaves
    // the command channel to its replies.
    bool m_bRepliesDueAfterCancel = false;  // guarded by m_socketsMutex

    // Block mode: offered by the server (FEAT), allowed by the caller, in
    // use on this connection; the data port set for it (PORT accepted, the
    // server's connection not yet taken); bytes of the block stream received
    // beyond the file that was read.
    bool m_bOffersBlockMode = false;
    bool m_bOffersDeltas = false;  // FEAT named SIGN, PTCH, BASE and DLTA
    bool m_bOffersMfmt = false;    // FEAT named MFMT: sent copies can take a time
    // Commands of the batch after the next PutBatch, which that PutBatch
    // sends once all its data has gone; m_nAskedAhead says how many went,
    // for the GetBatch that follows.
    std::vector<std::string> m_vecLinesAfterBatch;
    size_t m_nAskedAhead = 0;
    bool m_bBlockModeAllowed = true;
    bool m_bBlockMode = false;
    bool m_bBlockPortSet = false;
    std::string m_strBlockLeftover;
    // The port named before the digests was ours (PORT or EPRT), not EPSV.
    bool m_bPortBeforeDigests = false;
    // MakeBlockConnectionAhead's thread. While it runs, it alone uses the
    // listener, the passive and data connections (changing the last two
    // under m_socketsMutex, as the driving thread does), m_dataTls and
    // m_aheadSession; the driving thread takes them back by joining it.
    std::thread m_blockAhead;
    std::atomic<bool> m_bBlockAheadStop{false};
    std::atomic<bool> m_bBlockAheadDone{false};
    // When its wait for the server's connection ends, in steady-clock ms:
    // none until a transfer wants the connection.
    std::atomic<long long> m_nBlockAcceptDeadlineMs{0};
    bool m_bBlockAheadMade = false;
    platform::CError m_blockAheadError;
    platform::CTlsStream m_aheadSession;  // the command connection's, to take up

    // Received command bytes not yet handed out by CommandReceive: replies are
    // read a byte at a time, the socket is not.
    char m_commandBuffer[4096];
    size_t m_nCommandBuffered = 0;
    size_t m_nCommandNext = 0;
};
