/*
 * Frames whole files into blocks and reads one file's blocks back. CBlockReader::Take keeps two
 * phases across calls: while no block data is due it gathers header bytes, however they are cut,
 * and otherwise it hands out data. Each call does one or the other, so the caller loops until the
 * state leaves InFile.
 */
#include "common/blockmode.h"

#include <algorithm>

void WriteBlockHeader(unsigned char* pHeader, uint8_t nDescriptor, size_t nCount) {
    pHeader[0] = nDescriptor;
    pHeader[1] = static_cast<unsigned char>((nCount >> 8) & 0xFF);
    pHeader[2] = static_cast<unsigned char>(nCount & 0xFF);
}

std::string FrameFile(std::string_view data, bool bSuspect) {
    std::string strBlocks;
    strBlocks.reserve(data.size() + (data.size() / kMaxBlockData + 1) * kBlockHeaderSize);
    for (;;) {
        const size_t nCount = std::min(data.size(), kMaxBlockData);
        // The last block is the one that holds all that remains: 70000 bytes go out as 65535
        // without EOF, then 4465 with it, and an empty file gives one header with count 0.
        const bool bLast = nCount == data.size();
        uint8_t nDescriptor = bLast ? kBlockEndOfFile : 0;
        if (bLast && bSuspect) {
            nDescriptor |= kBlockSuspectedErrors;
        }
        unsigned char header[kBlockHeaderSize];
        WriteBlockHeader(header, nDescriptor, nCount);
        strBlocks.append(reinterpret_cast<const char*>(header), sizeof(header));
        strBlocks.append(data.substr(0, nCount));
        data.remove_prefix(nCount);
        if (bLast) {
            break;
        }
    }
    return strBlocks;
}

size_t CBlockReader::Take(const char* pData, size_t nCount, const char*& pPiece, size_t& nPiece) {
    pPiece = pData;
    nPiece = 0;
    // pPiece and nPiece are set first, so every early return reports no file bytes.
    if (m_eState != EState::InFile || nCount == 0) {
        return 0;
    }
    if (m_nBlockLeft == 0) {
        // A header, whole or the part of it that is here.
        size_t nTaken = 0;
        while (nTaken < nCount && m_nHeaderBytes < kBlockHeaderSize) {
            m_abHeader[m_nHeaderBytes++] = static_cast<unsigned char>(pData[nTaken++]);
        }
        if (m_nHeaderBytes < kBlockHeaderSize) {
            return nTaken;
        }
        const uint8_t nDescriptor = m_abHeader[0];
        constexpr uint8_t kKnown = kBlockEndOfRecord | kBlockEndOfFile | kBlockSuspectedErrors;
        // The restart marker is not among the known bits, so a block that carries it also lands
        // here.
        if ((nDescriptor & ~kKnown) != 0) {
            // A restart marker's data is no part of the file, and a bit we
            // do not know may change what the count means: nothing after it
            // can be trusted to be where a header is.
            m_eState = EState::Broken;
            return nTaken;
        }
        m_bSuspect = m_bSuspect || (nDescriptor & kBlockSuspectedErrors) != 0;
        m_bLastBlock = (nDescriptor & kBlockEndOfFile) != 0;
        m_nBlockLeft = (static_cast<size_t>(m_abHeader[1]) << 8) | m_abHeader[2];
        m_nHeaderBytes = 0;
        // A zero-count EOF block ends the file at once, since no data call will follow to end it.
        if (m_nBlockLeft == 0 && m_bLastBlock) {
            m_eState = m_bSuspect ? EState::Suspect : EState::Whole;
        }
        return nTaken;
    }
    // Only the current block's bytes are taken: with 10 left and 25 given, 10 are taken and the 15
    // after them start the next header.
    const size_t nTaken = std::min(nCount, m_nBlockLeft);
    nPiece = nTaken;
    m_nBlockLeft -= nTaken;
    if (m_nBlockLeft == 0 && m_bLastBlock) {
        m_eState = m_bSuspect ? EState::Suspect : EState::Whole;
    }
    return nTaken;
}
