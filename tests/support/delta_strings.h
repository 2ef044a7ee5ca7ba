#pragma once

// Strings as the sources and sinks of common/delta.h, for tests that make
// signatures, deltas and patches of bytes they hold, and changes of them.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/delta.h"

namespace testsupport {

// Gives strBytes (which must outlive it) in pieces of at most nPiece bytes.
inline delta::CReader ReaderOf(const std::string& strBytes, size_t nPiece = 7777) {
    auto pAt = std::make_shared<size_t>(0);
    return [&strBytes, pAt, nPiece](char* pBuffer, size_t nSize) -> int64_t {
        const size_t nCount = std::min({nSize, nPiece, strBytes.size() - *pAt});
        std::memcpy(pBuffer, strBytes.data() + *pAt, nCount);
        *pAt += nCount;
        return static_cast<int64_t>(nCount);
    };
}

inline delta::CWriter WriterTo(std::string& strOut) {
    return [&strOut](const char* pData, size_t nCount) {
        strOut.append(pData, nCount);
        return true;
    };
}

inline delta::CBasis BasisOf(const std::string& strBasis) {
    return [&strBasis](int64_t nOffset, char* pBuffer, size_t nSize) -> int64_t {
        if (nOffset >= static_cast<int64_t>(strBasis.size())) {
            return 0;
        }
        const size_t nCount = std::min(nSize, strBasis.size() - static_cast<size_t>(nOffset));
        std::memcpy(pBuffer, strBasis.data() + nOffset, nCount);
        return static_cast<int64_t>(nCount);
    };
}

// strText with the bytes at nAt replaced by strBytes: a file changed in
// place.
inline std::string WithBytesAt(std::string strText, size_t nAt, const std::string& strBytes) {
    strText.replace(nAt, strBytes.size(), strBytes);
    return strText;
}

}  // namespace testsupport
