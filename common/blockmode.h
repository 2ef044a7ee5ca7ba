#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Block mode (MODE B, RFC 959 3.4.2): each file on the data connection is a
// run of blocks, and the last one says so, so that one connection carries
// every file of a session. A block is a descriptor byte, a 16-bit count
// high byte first, and that many bytes of the file. These are the framing
// alone, on bytes in memory: the data channel moves them.

enum : uint8_t {
    kBlockEndOfRecord = 128,    // files are not records: ignored
    kBlockEndOfFile = 64,       // the file's last block
    kBlockSuspectedErrors = 32,  // the sender could not read the file whole
    kBlockRestartMarker = 16,   // never used here: a block with it breaks the stream
};

constexpr size_t kBlockHeaderSize = 3;
constexpr size_t kMaxBlockData = 65535;

// Writes the header of a block of nCount bytes (at most kMaxBlockData) to
// the kBlockHeaderSize bytes at pHeader.
void WriteBlockHeader(unsigned char* pHeader, uint8_t nDescriptor, size_t nCount);

// The bytes of one whole file in blocks: as many full blocks as it fills,
// then its last block with EOF (and the error bit when bSuspect). An empty
// file is the header alone, 40 00 00.
std::string FrameFile(std::string_view data, bool bSuspect = false);

// Reads one file's blocks from a stream of bytes that may arrive cut
// anywhere, a header included. It takes nothing beyond the file's last
// block: what follows belongs to the next file.
class CBlockReader {
public:
    enum class EState {
        InFile,   // more blocks of the file are due
        Whole,    // its EOF block came, and no block of it had the error bit
        Suspect,  // its EOF block came, but the sender marked it incomplete
        Broken,   // a block the stream cannot go on after (a restart marker,
                  // a bit that means nothing here): nothing more is taken
    };

    // Takes what it can of the nCount bytes at pData, up to the end of the
    // file, and returns how many it took. Of those, the file's own bytes
    // (not the headers) are at pPiece, nPiece of them (0 when it took only
    // a header); call again with the rest until the state changes or
    // nothing is left. Takes nothing once the state is not InFile.
    size_t Take(const char* pData, size_t nCount, const char*& pPiece, size_t& nPiece);

    EState GetState() const { return m_eState; }
    // Whether the stream ended in the middle of a block (or of a header)
    // if it ended now.
    bool IsMidBlock() const { return m_nHeaderBytes != 0 || m_nBlockLeft != 0; }
    // Ready for the next file.
    void Reset() { *this = CBlockReader(); }

private:
    EState m_eState = EState::InFile;
    unsigned char m_abHeader[kBlockHeaderSize] = {};
    size_t m_nHeaderBytes = 0;  // of the current header, received so far
    size_t m_nBlockLeft = 0;    // data bytes of the current block still due
    bool m_bLastBlock = false;  // the current block carries EOF
    bool m_bSuspect = false;    // a block of this file had the error bit
};
