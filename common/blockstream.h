#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Block mode's framing: each block is a descriptor byte, a 16-bit count
// (high byte first) and that many data bytes. A file is its blocks up to and
// including the first one marked kEndOfFile. Pure byte work, without
// sockets, so that both ends share it and it can be tried on any input.
namespace blockstream {

constexpr unsigned char kEndOfRecord = 128;     // ignored: files are not records
constexpr unsigned char kEndOfFile = 64;        // the file's last block
constexpr unsigned char kSuspectedErrors = 32;  // with kEndOfFile: throw the file away
constexpr unsigned char kRestartMarker = 16;    // not used: a protocol error
constexpr size_t kHeaderBytes = 3;
constexpr size_t kMaxBlockBytes = 0xFFFF;

// The header of a block of nCount (at most kMaxBlockBytes) data bytes.
void WriteHeader(unsigned char* pHeader, unsigned char nDescriptor, size_t nCount);

// Reads a stream of blocks piece by piece, however the pieces are cut.
// Feed gives each piece; the data bytes come out through OnData as they
// arrive, and the end of a file is reported by Feed's result.
class CReader {
public:
    enum class EStatus {
        MoreNeeded,  // the piece is used up; the file goes on
        EndOfFile,   // the file ended (GetUsed bytes of the piece were its)
        Error,       // a restart marker, or bytes after an error
    };

    // Takes bytes of pBuffer[0, nCount), never beyond the end of the
    // current file. pData/nData point into pBuffer: the data bytes found by
    // this call, whatever the status (empty when none). One call goes no
    // further than one run of data, so call again with the rest of the piece
    // (from GetUsed) while bytes are left; after EndOfFile the rest belongs
    // to the next file (NextFile).
    EStatus Feed(const unsigned char* pBuffer, size_t nCount, const unsigned char*& pData,
                 size_t& nData);
    // How many bytes of the last piece Feed took.
    size_t GetUsed() const { return m_nUsed; }
    // After EndOfFile: the sender marked the file as not read to its end.
    bool IsSuspect() const { return m_bSuspect; }
    // Between two files (nothing of the next one read yet): where a stream
    // may end.
    bool IsAtFileStart() const { return m_nHeaderHave == 0 && m_nLeft == 0 && !m_bInFile; }
    // Starts the next file (after EndOfFile).
    void NextFile();

private:
    unsigned char m_header[kHeaderBytes] = {};
    size_t m_nHeaderHave = 0;
    size_t m_nLeft = 0;            // data bytes of the current block still due
    unsigned char m_nDescriptor = 0;
    bool m_bInFile = false;        // a header of this file was read
    bool m_bEnded = false;
    bool m_bSuspect = false;
    bool m_bError = false;
    size_t m_nUsed = 0;
};

}  // namespace blockstream
