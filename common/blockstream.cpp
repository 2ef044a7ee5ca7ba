/*
 * Reads block-framed files in a single Feed call that crosses headers and data, while keeping each
 * call's data one contiguous run of the caller's buffer. An error stays until the reader is
 * replaced, and a file that has ended keeps reporting EndOfFile until NextFile.
 */
#include "common/blockstream.h"

namespace blockstream {

void WriteHeader(unsigned char* pHeader, unsigned char nDescriptor, size_t nCount) {
    pHeader[0] = nDescriptor;
    pHeader[1] = static_cast<unsigned char>((nCount >> 8) & 0xFF);
    pHeader[2] = static_cast<unsigned char>(nCount & 0xFF);
}

// m_bError is left set: NextFile does not undo a restart marker.
void CReader::NextFile() {
    m_nHeaderHave = 0;
    m_nLeft = 0;
    m_nDescriptor = 0;
    m_bInFile = false;
    m_bEnded = false;
    m_bSuspect = false;
}

CReader::EStatus CReader::Feed(const unsigned char* pBuffer, size_t nCount,
                               const unsigned char*& pData, size_t& nData) {
    pData = nullptr;
    nData = 0;
    m_nUsed = 0;
    if (m_bError) {
        return EStatus::Error;
    }
    if (m_bEnded) {
        return EStatus::EndOfFile;
    }
    size_t i = 0;
    while (i < nCount) {
        if (m_nLeft == 0 && m_nHeaderHave < kHeaderBytes) {
            // Data already found goes out before the next header is read,
            // so that it stays one run of the caller's buffer.
            if (nData > 0) {
                break;
            }
            m_header[m_nHeaderHave++] = pBuffer[i++];
            if (m_nHeaderHave < kHeaderBytes) {
                continue;
            }
            m_bInFile = true;
            m_nDescriptor = m_header[0];
            m_nLeft = (static_cast<size_t>(m_header[1]) << 8) | m_header[2];
            if ((m_nDescriptor & kRestartMarker) != 0) {
                m_bError = true;
                m_nUsed = i;
                return EStatus::Error;
            }
            // A zero-count EOF block leaves the loop with the header whole, which the check after
            // the loop takes as the file's end.
            if (m_nLeft == 0 && (m_nDescriptor & kEndOfFile) != 0) {
                break;
            }
            // An empty block without EOF: the next byte begins another header.
            if (m_nLeft == 0) {
                m_nHeaderHave = 0;
            }
            continue;
        }
        const size_t nTake = nCount - i < m_nLeft ? nCount - i : m_nLeft;
        pData = pBuffer + i;
        nData = nTake;
        i += nTake;
        m_nLeft -= nTake;
        if (m_nLeft == 0) {
            if ((m_nDescriptor & kEndOfFile) != 0) {
                break;
            }
            m_nHeaderHave = 0;
        }
    }
    m_nUsed = i;
    // True only once the EOF block's data are all taken, because m_nHeaderHave is not cleared
    // after that block.
    if (m_nHeaderHave == kHeaderBytes && m_nLeft == 0 && (m_nDescriptor & kEndOfFile) != 0) {
        m_bEnded = true;
        m_bSuspect = (m_nDescriptor & kSuspectedErrors) != 0;
        return EStatus::EndOfFile;
    }
    return EStatus::MoreNeeded;
}

}  // namespace blockstream
