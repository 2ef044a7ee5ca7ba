#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/file.h"

// Deltas of files (librsync): the receiver describes its copy by block
// signatures, the sender describes its file by what of it the receiver
// already has and the bytes it lacks, and the receiver builds the new file
// from its copy and those bytes. Every step streams: nothing holds a whole
// file, only a signature (about 1% of it) is kept while a delta is made.
namespace delta {

// Gives up to nSize bytes into pBuffer: the count, 0 at the end, -1 on a
// failure.
using CReader = std::function<int64_t(char* pBuffer, size_t nSize)>;
// Takes nCount bytes; false stops the work.
using CWriter = std::function<bool(const char* pData, size_t nCount)>;
// Gives up to nSize bytes of the basis at nOffset: the count (less only at
// its end), -1 on a failure.
using CBasis = std::function<int64_t(int64_t nOffset, char* pBuffer, size_t nSize)>;

// A file read from its current position to its end; written at its end
// (a failed write is in the file's error); read by offset for a basis.
CReader ReaderOf(platform::CFile& file);
CWriter WriterTo(platform::CFile& file);
CBasis BasisOf(platform::CFile& file);

// How many bytes at most the signature of nSignatureBytes bytes, which
// begin with pHeader (its first 12), describes; -1 when that is no header
// of a signature.
int64_t DescribedLength(int64_t nSignatureBytes, const unsigned char* pHeader);

// Writes the signature of the nSize bytes (-1: not known) that read gives.
// False, with why in strError, when reading, writing or the library fails.
bool MakeSignature(int64_t nSize, const CReader& read, const CWriter& write, std::string& strError);

// A signature taken in, piece by piece, and made ready for MakeDelta.
class CSignature {
public:
    CSignature();
    ~CSignature();
    CSignature(const CSignature&) = delete;
    CSignature& operator=(const CSignature&) = delete;

    // False once the bytes cannot be a signature.
    bool Take(const char* pData, size_t nCount, std::string& strError);
    // After the last piece: false when what came is not a whole signature.
    bool Finish(std::string& strError);

private:
    friend bool MakeDelta(CSignature& signature, const CReader& read, const CWriter& write,
                          std::string& strError);
    struct CState;
    std::unique_ptr<CState> m_pState;
};

// Writes the delta of what read gives against a finished signature. It
// gives up (false) once the first MiB or more is mostly new bytes: such a
// file is cheaper sent whole.
bool MakeDelta(CSignature& signature, const CReader& read, const CWriter& write, std::string& strError);

// Builds a new file from a basis and a delta taken in piece by piece; the
// new bytes go to write.
class CPatcher {
public:
    CPatcher(CBasis basis, CWriter write);
    ~CPatcher();
    CPatcher(const CPatcher&) = delete;
    CPatcher& operator=(const CPatcher&) = delete;

    bool Take(const char* pData, size_t nCount, std::string& strError);
    // After the last piece: false when the delta was not whole or could
    // not be applied.
    bool Finish(std::string& strError);

private:
    struct CState;
    std::unique_ptr<CState> m_pState;
};

}  // namespace delta
