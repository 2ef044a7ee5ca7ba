// Block mode: a batch of transfers through one data connection, the
// commands of many files out before the replies of the first come back. See
// docs/protocol.md for the wire.

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "client/transfer/ftpsockclient.h"
#include "common/blockmode.h"
#include "platform/file.h"

using platform::CError;
using platform::EErrorKind;

namespace {

constexpr int kReplyTransferComplete = 226;
// Files are read and received in pieces this large; each piece goes out as
// blocks of at most kMaxBlockData.
constexpr size_t kPieceBytes = 256 * 1024;

bool IsPreliminary(int nCode) { return nCode >= 100 && nCode < 200; }

// A name that a command can carry: one holding a line end would smuggle a
// second command to the server (SendCommands refuses the whole write).
bool CanCarry(const std::string& strName) {
    return !strName.empty() && strName.find_first_of("\r\n") == std::string::npos;
}

CError Cancelled() { return CError::Make(EErrorKind::Cancelled, kCancelledCause); }

// The folder a local file lies in, for a temporary file beside it.
std::string FolderOf(const std::string& strPath) {
    const size_t nPos = strPath.find_last_of("\\/");
    return nPos == std::string::npos ? std::string() : strPath.substr(0, nPos == 0 ? 1 : nPos);
}

}  // namespace

struct CFtpSockClient::CBatchEntry {
    size_t nJob = 0;
    bool bAsked = false;         // its command went out
    bool bPreliminary = false;   // its 1xx reply came
    bool bWritten = false;       // an upload's blocks all went out
    bool bCommitted = false;     // ... with its end: the server makes it whatever comes
    CError localError;           // why it cannot succeed on our side (the file)
    CError dataError;            // the data connection failed under it
};

namespace {

// A local file's failure as the operator has always read it: the system's
// words alone.
CError FileError(const platform::CFile& file) { return CError::FromSystem(file.GetLastError(), {}); }

}  // namespace

void CFtpSockClient::TransferBatch(const std::vector<CTransferJob>& vecJobs,
                                   CTransferBatchSink& sink) {
    if (!m_bOffersBlockMode || !m_bBlockModeAllowed || HasNoCommandSocket() || !IsConnected() ||
        IsCancelled() || vecJobs.empty()) {
        CTransferPeer::TransferBatch(vecJobs, sink);
        return;
    }
    // A server that offers block mode but will not go into it is served
    // file by file.
    if (!m_bBlockMode && !OpenBlockDataPort() && !m_bBlockMode) {
        m_bOffersBlockMode = false;
        CTransferPeer::TransferBatch(vecJobs, sink);
        return;
    }
    // One direction at a time: the replies and the data stream each keep
    // the order of the commands.
    size_t nBegin = 0;
    while (nBegin < vecJobs.size() && !IsCancelled()) {
        size_t nEnd = nBegin;
        while (nEnd < vecJobs.size() && vecJobs[nEnd].bGet == vecJobs[nBegin].bGet) {
            ++nEnd;
        }
        const std::vector<CTransferJob> vecRun(vecJobs.begin() + static_cast<std::ptrdiff_t>(nBegin),
                                               vecJobs.begin() + static_cast<std::ptrdiff_t>(nEnd));
        struct COffsetSink : CTransferBatchSink {
            CTransferBatchSink& m_outer;
            size_t m_nOffset;
            COffsetSink(CTransferBatchSink& s, size_t n) : m_outer(s), m_nOffset(n) {}
            void OnProgress(size_t nJob, int64_t nDone, int64_t nTotal) override {
                m_outer.OnProgress(nJob + m_nOffset, nDone, nTotal);
            }
            void OnDone(size_t nJob, bool bMoved) override { m_outer.OnDone(nJob + m_nOffset, bMoved); }
            void OnNote(size_t nJob, const std::string& strNote) override {
                m_outer.OnNote(nJob + m_nOffset, strNote);
            }
        } offsetSink(sink, nBegin);
        if (m_bOffersDeltas) {
            DeltaBatch(vecRun, offsetSink);
        } else if (vecRun.front().bGet) {
            GetBatch(vecRun, offsetSink);
        } else {
            PutBatch(vecRun, offsetSink);
        }
        nBegin = nEnd;
    }
}

bool CFtpSockClient::OpenBlockDataPort() {
    if (m_bBlockMode && HasBlockConnection()) {
        return true;
    }
    DropBlockConnection();
    m_announcement = CAnnouncement();
    if (!m_bBlockMode) {
        m_announcement.strLine = "MODE B";
    }
    const bool bOpened = OpenDataPort();
    m_announcement.strLine.clear();
    if (m_announcement.bSent) {
        m_bBlockMode = m_announcement.nCode == 200;
    }
    if (!bOpened || !m_bBlockMode) {
        if (!m_error.IsError()) {
            m_error = CError::Make(EErrorKind::Protocol, GetFailureCause());
        }
        CloseDataListener();
        return false;
    }
    m_bBlockPortSet = true;
    return true;
}

bool CFtpSockClient::ReadyBlockConnection() {
    bool bMade = false;
    if (FinishBlockConnectionAhead(bMade) && !bMade) {
        m_error = m_blockAheadError;
        DropBlockConnection();
        return false;
    }
    if (m_DataConnection.IsOpen()) {
        m_bBlockPortSet = false;
        return true;
    }
    if (!m_bBlockPortSet) {
        m_error = CError::Make(EErrorKind::ConnectionLost, "the data connection is gone");
        return false;
    }
    m_nBlockAcceptDeadlineMs = SteadyNowMs() + m_nTimeoutMs;
    CError error;
    if (!MakeBlockConnection(m_commandTls.IsOpen() ? &m_commandTls : nullptr, error)) {
        m_error = error;
        DropBlockConnection();
        return false;
    }
    m_bBlockPortSet = false;
    m_strBlockLeftover.clear();
    return true;
}

bool CFtpSockClient::SendFileBlocks(size_t nJob, const std::string& strLocalPath,
                                    CTransferBatchSink& sink, CError& localError,
                                    bool& bCommitted) {
    bCommitted = false;
    platform::CFile file;
    int64_t nLength = -1;
    const bool bOpened = file.Open(strLocalPath, platform::CFile::modeRead) &&
                         (nLength = file.GetLength()) >= 0;
    if (!bOpened) {
        localError = FileError(file);
    }
    m_DataConnection.SetProgressDeadline(kMinProgressBytes, m_nTimeoutMs);
    // Each piece is read one ahead, so that the block that ends the file
    // is known for the last one when it goes.
    std::unique_ptr<char[]> piece(new char[kPieceBytes + kBlockHeaderSize * 8]);
    std::string strFrame;
    int64_t nDone = 0;
    bool bEnd = !bOpened;
    while (!bEnd) {
        const int64_t nRead = file.Read(piece.get(), kPieceBytes);
        if (nRead < 0) {
            localError = FileError(file);
            break;
        }
        bEnd = nRead < static_cast<int64_t>(kPieceBytes);
        strFrame.clear();
        for (int64_t nAt = 0; nAt < nRead;) {
            const size_t nCount = std::min<size_t>(kMaxBlockData,
                                                   static_cast<size_t>(nRead - nAt));
            const bool bLast = bEnd && nAt + static_cast<int64_t>(nCount) == nRead;
            if (bLast) {
                break;  // goes with the end, below
            }
            unsigned char header[kBlockHeaderSize];
            WriteBlockHeader(header, 0, nCount);
            strFrame.append(reinterpret_cast<const char*>(header), sizeof(header));
            strFrame.append(piece.get() + nAt, nCount);
            nAt += static_cast<int64_t>(nCount);
        }
        if (!bEnd) {
            if (IsCancelled() || DataSend(strFrame.data(), strFrame.size()) < 0) {
                return false;
            }
            nDone += nRead;
            sink.OnProgress(nJob, nDone, nLength);
            continue;
        }
        // The last piece: its full blocks, then the rest with the end.
        const size_t nFull = strFrame.size() / (kBlockHeaderSize + kMaxBlockData) *
                             kMaxBlockData;
        const size_t nRest = static_cast<size_t>(nRead) - nFull;
        unsigned char header[kBlockHeaderSize];
        WriteBlockHeader(header, kBlockEndOfFile, nRest);
        strFrame.append(reinterpret_cast<const char*>(header), sizeof(header));
        strFrame.append(piece.get() + nFull, nRest);
        {
            // The end commits the upload: it goes only while no stop has
            // come, and a stop after it leaves the command channel to its
            // reply.
            std::lock_guard<std::mutex> lock(m_socketsMutex);
            if (IsCancelled()) {
                return false;
            }
            m_bRepliesDueAfterCancel = true;
        }
        bCommitted = true;
        if (DataSend(strFrame.data(), strFrame.size()) < 0) {
            return false;
        }
        nDone += nRead;
        sink.OnProgress(nJob, nDone, nLength);
        return true;
    }
    // Not read to its end (or not at all): the server is told to throw away
    // what it got.
    unsigned char header[kBlockHeaderSize];
    WriteBlockHeader(header, kBlockEndOfFile | kBlockSuspectedErrors, 0);
    return !IsCancelled() && DataSend(reinterpret_cast<const char*>(header), sizeof(header)) >= 0;
}

bool CFtpSockClient::ReadyToAsk(bool& bDataLost, size_t& nNextJob, size_t nJobs,
                                CTransferBatchSink& sink) {
    if (!bDataLost && HasBlockConnection()) {
        return true;
    }
    bDataLost = false;
    if (OpenBlockDataPort()) {
        return true;
    }
    // Nothing can go: every file left fails with that cause.
    const CError error = m_error;
    for (; nNextJob < nJobs && !IsCancelled(); ++nNextJob) {
        m_error = error;
        sink.OnDone(nNextJob, false);
    }
    return false;
}

void CFtpSockClient::SetCauseOf(const CBatchEntry& entry, bool bMoved) {
    if (bMoved) {
        return;
    }
    // As for a single transfer: a local failure is the cause; then a lost
    // command connection (m_error holds it); then a cut data connection
    // when the server thinks all went well; else the server's reply.
    if (entry.localError.IsError()) {
        m_error = entry.localError;
    } else if (m_nReplyCode != kNoReply && entry.dataError.IsError() &&
               (m_nReplyCode == kReplyTransferComplete || IsPreliminary(m_nReplyCode))) {
        m_error = entry.dataError;
    }
}

void CFtpSockClient::PutBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink) {
    SetState(EState::OpeningData);
    std::deque<CBatchEntry> entries;  // asked or failed, outcome not yet told
    size_t nNextJob = 0;
    size_t nToWrite = 0;              // the first entry whose blocks are still to go
    bool bDataLost = false;
    // The entry at the front has ended: tell it, in order.
    auto tell = [&](bool bMoved) {
        CBatchEntry entry = std::move(entries.front());
        entries.pop_front();
        nToWrite = nToWrite > 0 ? nToWrite - 1 : 0;
        SetCauseOf(entry, bMoved);
        sink.OnDone(entry.nJob, bMoved && !entry.localError.IsError() && !entry.dataError.IsError());
    };
    // Reads one reply, the front entry's.
    auto readReply = [&]() {
        ReadReply();
        if (m_nReplyCode == kNoReply) {
            tell(false);
            return;
        }
        if (IsPreliminary(m_nReplyCode)) {
            entries.front().bPreliminary = true;
            return;
        }
        tell(m_nReplyCode == kReplyTransferComplete && entries.front().bWritten);
    };
    // Commits are told and settled before anything else after a stop.
    auto settleCommitted = [&]() {
        while (!entries.empty() && (entries.front().bCommitted || !entries.front().bAsked)) {
            if (!entries.front().bAsked) {
                tell(false);
                continue;
            }
            readReply();
        }
    };
    while (!entries.empty() || nNextJob < vecJobs.size()) {
        if (IsCancelled()) {
            break;
        }
        // The commands of the next files, ahead of the replies of the last.
        if (nNextJob < vecJobs.size() && entries.size() <= kBatchWindowFiles / 2 &&
            !(bDataLost && !entries.empty())) {
            if (!ReadyToAsk(bDataLost, nNextJob, vecJobs.size(), sink)) {
                break;
            }
            std::vector<std::string> vecLines;
            for (; nNextJob < vecJobs.size() && entries.size() < kBatchWindowFiles; ++nNextJob) {
                CBatchEntry entry;
                entry.nJob = nNextJob;
                const CTransferJob& job = vecJobs[nNextJob];
                // A file that cannot be sent is told before the server hears
                // of it, as Put tells it; one that goes wrong later is thrown
                // away there.
                // The file is opened again when its turn comes: a window of
                // open files could pass the system's limit.
                platform::CFile probe;
                int64_t nLength = 0;
                const bool bReadable =
                    OpenUploadSource(job.strLocalPath, probe, nLength, entry.localError);
                probe.Close();
                if (!bReadable) {
                    // Told in its turn, with this cause.
                } else if (!CanCarry(job.strRemoteName) ||
                           (!job.strCommand.empty() && !CanCarry(job.strCommand))) {
                    entry.localError = CError::Make(EErrorKind::Protocol, "a line end inside the command");
                } else {
                    entry.bAsked = true;
                    vecLines.push_back(job.strCommand.empty() ? "STOR " + job.strRemoteName : job.strCommand);
                }
                entries.push_back(std::move(entry));
            }
            if (!vecLines.empty()) {
                if (!SendCommands(vecLines)) {
                    for (CBatchEntry& entry : entries) {
                        if (entry.bAsked && !entry.bPreliminary && !entry.bWritten) {
                            entry.bAsked = false;
                            entry.localError = m_error;
                        }
                    }
                } else if (!ReadyBlockConnection()) {
                    // The server answers each file all the same.
                    bDataLost = true;
                }
            }
            continue;
        }
        // The next file's blocks; the replies that came meanwhile are read,
        // so that the server never waits to write them.
        if (nToWrite < entries.size()) {
            CBatchEntry& entry = entries[nToWrite];
            ++nToWrite;
            if (!entry.bAsked) {
                continue;
            }
            SetState(EState::Transferring);
            bool bCommitted = false;
            const bool bSent = !bDataLost &&
                               SendFileBlocks(entry.nJob, vecJobs[entry.nJob].strLocalPath, sink,
                                              entry.localError, bCommitted);
            entry.bCommitted = bCommitted;
            entry.bWritten = bSent;
            if (!bSent && !IsCancelled() && !bDataLost) {
                // Cut: the server throws the file away and answers the
                // files after it without a data connection.
                entry.dataError = m_DataConnection.GetError().IsError()
                                      ? m_DataConnection.GetError()
                                      : CError::Make(EErrorKind::ConnectionLost,
                                                     "the data connection is gone");
                DropBlockConnection();
                bDataLost = true;
            }
            while (!entries.empty() && nToWrite > 0 && !IsCancelled() &&
                   (!entries.front().bAsked || IsCommandReadable(0))) {
                if (!entries.front().bAsked) {
                    tell(false);
                } else {
                    readReply();
                }
            }
            continue;
        }
        // Everything asked has gone: the commands of the batch that comes
        // next, if any, go now, so that their replies follow these without
        // a round trip between (the server reads no data of theirs before
        // it has read all of ours).
        if (nNextJob == vecJobs.size() && !m_vecLinesAfterBatch.empty() && !bDataLost &&
            !IsCancelled()) {
            const std::vector<std::string> vecAhead = std::exchange(m_vecLinesAfterBatch, {});
            if (SendCommands(vecAhead)) {
                m_nAskedAhead = vecAhead.size();
            }
        }
        SetState(EState::ReadingTransferReply);
        if (!entries.front().bAsked) {
            tell(false);
        } else {
            readReply();
        }
    }
    m_vecLinesAfterBatch.clear();
    if (IsCancelled()) {
        // What went out whole is made on the server: its replies are read
        // and told. What was cut off is thrown away there once the
        // connection ends; it is told as broken off, and the rest not at
        // all.
        DropBlockConnection();
        settleCommitted();
        if (!entries.empty()) {
            m_error = Cancelled();
            sink.OnDone(entries.front().nJob, false);
        }
        entries.clear();
        SettleCommittedUpload();
    }
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        m_bRepliesDueAfterCancel = false;
    }
    SetState(EState::Ready);
}

bool CFtpSockClient::ReceiveFileBlocks(size_t nJob, platform::CFile* pFile,
                                       CTransferBatchSink& sink, bool& bSuspect,
                                       bool& bWriteFailed) {
    bSuspect = false;
    bWriteFailed = false;
    m_DataConnection.SetProgressDeadline(kMinProgressBytes, m_nTimeoutMs);
    CBlockReader reader;
    std::unique_ptr<char[]> buffer(new char[kPieceBytes]);
    int64_t nDone = 0;
    // Handles bytes of the stream; true once the file has ended.
    auto take = [&](const char* pBytes, size_t nCount, bool& bError) {
        while (nCount > 0) {
            const char* pPiece = nullptr;
            size_t nPiece = 0;
            const size_t nTaken = reader.Take(pBytes, nCount, pPiece, nPiece);
            if (nPiece > 0 && pFile != nullptr && !bWriteFailed && !pFile->Write(pPiece, nPiece)) {
                bWriteFailed = true;
            }
            nDone += static_cast<int64_t>(nPiece);
            pBytes += nTaken;
            nCount -= nTaken;
            switch (reader.GetState()) {
            case CBlockReader::EState::InFile:
                break;
            case CBlockReader::EState::Broken:
                bError = true;
                return false;
            case CBlockReader::EState::Whole:
            case CBlockReader::EState::Suspect:
                bSuspect = reader.GetState() == CBlockReader::EState::Suspect;
                // The rest belongs to the files after it.
                m_strBlockLeftover.assign(pBytes, nCount);
                return true;
            }
        }
        return false;
    };
    bool bError = false;
    std::string strLeft = std::exchange(m_strBlockLeftover, {});
    if (take(strLeft.data(), strLeft.size(), bError)) {
        return true;
    }
    while (!bError) {
        if (IsCancelled()) {
            return false;
        }
        const int64_t nReceived = DataReceive(buffer.get(), kPieceBytes);
        if (nReceived <= 0) {
            m_error = nReceived == 0 ? CError::Make(EErrorKind::ConnectionLost,
                                                    "the data connection ended inside a file")
                                     : m_DataConnection.GetError();
            return false;
        }
        if (take(buffer.get(), static_cast<size_t>(nReceived), bError)) {
            sink.OnProgress(nJob, nDone, -1);
            return true;
        }
        sink.OnProgress(nJob, nDone, -1);
    }
    m_error = CError::Make(EErrorKind::Protocol, "a block the data stream cannot go on after");
    return false;
}

void CFtpSockClient::GetBatch(const std::vector<CTransferJob>& vecJobs, CTransferBatchSink& sink) {
    SetState(EState::OpeningData);
    std::deque<CBatchEntry> entries;
    size_t nNextJob = 0;
    // The commands that the batch before sent ahead (m_nAskedAhead) are
    // the first jobs'; their data connection is the one that batch used,
    // or none when it was lost since.
    size_t nAskedAhead = std::min(std::exchange(m_nAskedAhead, 0), vecJobs.size());
    bool bDataLost = nAskedAhead > 0 && !HasBlockConnection();
    auto tell = [&](bool bMoved) {
        CBatchEntry entry = std::move(entries.front());
        entries.pop_front();
        SetCauseOf(entry, bMoved);
        sink.OnDone(entry.nJob, bMoved);
    };
    while (!entries.empty() || nNextJob < vecJobs.size()) {
        if (IsCancelled()) {
            break;
        }
        if (nNextJob < vecJobs.size() && entries.size() <= kBatchWindowFiles / 2 &&
            !(bDataLost && !entries.empty())) {
            if (nAskedAhead == 0 && !ReadyToAsk(bDataLost, nNextJob, vecJobs.size(), sink)) {
                break;
            }
            std::vector<std::string> vecLines;
            for (; nNextJob < vecJobs.size() && entries.size() < kBatchWindowFiles; ++nNextJob) {
                CBatchEntry entry;
                entry.nJob = nNextJob;
                const CTransferJob& job = vecJobs[nNextJob];
                // Its command went out with the batch before.
                if (nAskedAhead > 0) {
                    --nAskedAhead;
                    entry.bAsked = true;
                    entries.push_back(std::move(entry));
                    continue;
                }
                // What would keep the file from being stored is found before
                // the server is asked.
                const uint32_t dwAttributes = platform::GetPathAttributes(job.strLocalPath);
                const bool bExists = dwAttributes != platform::kInvalidFileAttributes;
                if (job.strLocalPath.empty()) {
                    entry.localError = CError::Make(EErrorKind::NotFound, "no local path");
                } else if (bExists && (dwAttributes & platform::kFileAttributeDirectory) != 0) {
                    entry.localError = CError::Make(EErrorKind::Other, "the local path is a folder");
                } else if (bExists && (dwAttributes & platform::kFileAttributeReadOnly) != 0) {
                    entry.localError = CError::Make(EErrorKind::AccessDenied, "the local file is read-only");
                } else if (!CanCarry(job.strRemoteName) ||
                           (!job.strCommand.empty() && !CanCarry(job.strCommand))) {
                    entry.localError = CError::Make(EErrorKind::Protocol, "a line end inside the command");
                } else {
                    entry.bAsked = true;
                    vecLines.push_back(job.strCommand.empty() ? "RETR " + job.strRemoteName : job.strCommand);
                }
                entries.push_back(std::move(entry));
            }
            if (!vecLines.empty() && !SendCommands(vecLines)) {
                for (CBatchEntry& entry : entries) {
                    if (entry.bAsked && !entry.bPreliminary) {
                        entry.bAsked = false;
                        entry.localError = m_error;
                    }
                }
            }
            continue;
        }
        CBatchEntry& entry = entries.front();
        if (!entry.bAsked) {
            tell(false);
            continue;
        }
        SetState(EState::ReadingTransferReply);
        ReadReply();
        if (m_nReplyCode == kNoReply || !IsPreliminary(m_nReplyCode)) {
            tell(false);
            continue;
        }
        // The file comes now; it is stored beside its target and replaces it
        // only when whole.
        SetState(EState::Transferring);
        const std::string& strLocalPath = vecJobs[entry.nJob].strLocalPath;
        platform::CFile file;
        std::string strTemporary;
        const bool bCreated = file.CreateTemporary(FolderOf(strLocalPath), strTemporary);
        if (!bCreated) {
            entry.localError = FileError(file);
        }
        bool bSuspect = false;
        bool bWriteFailed = false;
        bool bReceived = !bDataLost && ReadyBlockConnection() &&
                         ReceiveFileBlocks(entry.nJob, bCreated ? &file : nullptr, sink, bSuspect,
                                           bWriteFailed);
        if (!bReceived && !IsCancelled()) {
            entry.dataError = bDataLost ? CError::Make(EErrorKind::ConnectionLost,
                                                       "the data connection is gone")
                                        : m_error;
            if (!bDataLost) {
                // Reset: a server blocked on our full window sees the end at
                // once, and an orderly close would wait for it.
                AbortDataConnection();
                DropBlockConnection();
                bDataLost = true;
            }
        }
        if (bWriteFailed) {
            entry.localError = FileError(file);
        }
        const bool bClosed = !bCreated || file.Close();
        if (bCreated && !bClosed && !entry.localError.IsError()) {
            entry.localError = FileError(file);
        }
        if (IsCancelled()) {
            if (bCreated) {
                platform::RemoveFile(strTemporary);
            }
            break;
        }
        SetState(EState::ReadingTransferReply);
        ReadReply();
        bool bMoved = bReceived && !bSuspect && !entry.localError.IsError() &&
                      m_nReplyCode == kReplyTransferComplete;
        if (bMoved) {
            CError renameError;
            if (!platform::RenameReplacing(strTemporary, strLocalPath, &renameError)) {
                entry.localError = renameError;
                bMoved = false;
            }
        }
        if (!bMoved && bCreated) {
            platform::RemoveFile(strTemporary);
        }
        if (!bMoved && bSuspect && m_nReplyCode == kReplyTransferComplete) {
            entry.dataError = CError::Make(EErrorKind::Protocol,
                                           "the server marked the file as not read to its end");
        }
        tell(bMoved);
    }
    if (IsCancelled()) {
        // Nothing of a download is settled before it is stored: the one
        // under way is broken off, the rest not told. Reset, so that a
        // server blocked on our full window sees the end at once.
        AbortDataConnection();
        DropBlockConnection();
        if (!entries.empty()) {
            m_error = Cancelled();
            sink.OnDone(entries.front().nJob, false);
        }
    }
    SetState(EState::Ready);
}
