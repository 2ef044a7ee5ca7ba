#include "common/delta.h"

#include <librsync.h>

#include <algorithm>
#include <vector>

namespace delta {

namespace {

constexpr size_t kOutBytes = 64 * 1024;
constexpr size_t kInBytes = 256 * 1024;

std::string Why(const char* pszStep, rs_result eResult) {
    return std::string(pszStep) + ": " + rs_strerror(eResult);
}

// Runs a job over nCount bytes of input (the last when bEnd) until it has
// taken them all and written what it made. RS_BLOCKED: it wants more input.
// nLeft: the input a finished job did not take.
rs_result Crank(rs_job_t* pJob, const char* pData, size_t nCount, bool bEnd, const CWriter& write,
                bool& bWriteFailed, size_t& nLeft) {
    rs_buffers_t buffers{};
    buffers.next_in = const_cast<char*>(pData);
    buffers.avail_in = nCount;
    buffers.eof_in = bEnd ? 1 : 0;
    char out[kOutBytes];
    for (;;) {
        buffers.next_out = out;
        buffers.avail_out = sizeof(out);
        const size_t nInBefore = buffers.avail_in;
        const rs_result eResult = rs_job_iter(pJob, &buffers);
        const size_t nMade = sizeof(out) - buffers.avail_out;
        if (nMade > 0 && !write(out, nMade)) {
            bWriteFailed = true;
            return RS_IO_ERROR;
        }
        if (eResult != RS_BLOCKED) {
            nLeft = buffers.avail_in;
            return eResult;
        }
        if (nMade == sizeof(out)) {
            continue;  // more may be waiting
        }
        if (buffers.avail_in == 0) {
            if (bEnd && nMade == 0 && nInBefore == 0) {
                // All input is in and the job makes nothing more of it.
                return RS_INPUT_ENDED;
            }
            if (!bEnd) {
                return RS_BLOCKED;
            }
            continue;
        }
        if (nMade == 0 && buffers.avail_in == nInBefore) {
            return RS_INTERNAL_ERROR;  // no way forward
        }
    }
}

// A delta that is still mostly new bytes this far into the file goes no
// further: the file would travel nearly whole anyway, and a delta of new
// bytes costs more to make than they cost to send.
constexpr int64_t kGiveUpAfterBytes = 1024 * 1024;

// nFed: the bytes of the file given to the job so far (librsync counts its
// input only at the end).
bool IsMostlyNew(rs_job_t* pJob, int64_t nFed) {
    const rs_stats_t* pStats = rs_job_statistics(pJob);
    return nFed >= kGiveUpAfterBytes && pStats->lit_bytes * 4 > nFed * 3;
}

// Drives a job with everything read gives; bGiveUpOnNew: a delta stops
// once it is mostly new bytes.
bool Drive(rs_job_t* pJob, const char* pszStep, const CReader& read, const CWriter& write,
           std::string& strError, bool bGiveUpOnNew = false) {
    std::vector<char> in(kInBytes);
    bool bWriteFailed = false;
    int64_t nFed = 0;
    for (;;) {
        const int64_t nRead = read(in.data(), in.size());
        nFed += std::max<int64_t>(nRead, 0);
        if (nRead < 0) {
            strError = std::string(pszStep) + ": the file could not be read";
            return false;
        }
        size_t nLeft = 0;
        const rs_result eResult = Crank(pJob, in.data(), static_cast<size_t>(nRead), nRead == 0,
                                        write, bWriteFailed, nLeft);
        if (bWriteFailed) {
            strError = std::string(pszStep) + ": the result could not be written";
            return false;
        }
        if (eResult == RS_DONE) {
            return true;
        }
        if (eResult != RS_BLOCKED) {
            strError = Why(pszStep, eResult);
            return false;
        }
        if (bGiveUpOnNew && IsMostlyNew(pJob, nFed)) {
            strError = std::string(pszStep) + ": most of the file is new";
            return false;
        }
    }
}

struct CJob {
    rs_job_t* pJob = nullptr;
    ~CJob() {
        if (pJob != nullptr) {
            rs_job_free(pJob);
        }
    }
};

const CWriter kNoOutput = [](const char*, size_t) { return true; };

// librsync writes its errors to standard error by itself; ours say what
// failed where the programs report it.
void Quiet(rs_loglevel, char const*) {}
void QuietLibrary() {
    static const bool bQuiet = (rs_trace_to(&Quiet), true);
    (void)bQuiet;
}

}  // namespace

CReader ReaderOf(platform::CFile& file) {
    return [&file](char* pBuffer, size_t nSize) { return file.Read(pBuffer, nSize); };
}

CWriter WriterTo(platform::CFile& file) {
    return [&file](const char* pData, size_t nCount) { return file.Write(pData, nCount); };
}

CBasis BasisOf(platform::CFile& file) {
    return [&file](int64_t nOffset, char* pBuffer, size_t nSize) -> int64_t {
        if (!file.Seek(nOffset)) {
            return -1;
        }
        size_t nDone = 0;
        while (nDone < nSize) {
            const int64_t nRead = file.Read(pBuffer + nDone, nSize - nDone);
            if (nRead < 0) {
                return -1;
            }
            if (nRead == 0) {
                break;
            }
            nDone += static_cast<size_t>(nRead);
        }
        return static_cast<int64_t>(nDone);
    };
}

int64_t DescribedLength(int64_t nSignatureBytes, const unsigned char* pHeader) {
    auto word = [pHeader](int nAt) {
        return (uint32_t{pHeader[nAt]} << 24) | (uint32_t{pHeader[nAt + 1]} << 16) |
               (uint32_t{pHeader[nAt + 2]} << 8) | uint32_t{pHeader[nAt + 3]};
    };
    constexpr int64_t kHeaderBytes = 12;
    const uint32_t nMagic = word(0);
    const int64_t nBlockLength = word(4);
    const int64_t nStrongLength = word(8);
    if (nSignatureBytes < kHeaderBytes ||
        (nMagic != RS_MD4_SIG_MAGIC && nMagic != RS_BLAKE2_SIG_MAGIC && nMagic != RS_RK_MD4_SIG_MAGIC &&
         nMagic != RS_RK_BLAKE2_SIG_MAGIC) ||
        nBlockLength <= 0 || nStrongLength <= 0 || nStrongLength > RS_MAX_STRONG_SUM_LENGTH) {
        return -1;
    }
    return (nSignatureBytes - kHeaderBytes) / (4 + nStrongLength) * nBlockLength;
}

bool MakeSignature(int64_t nSize, const CReader& read, const CWriter& write, std::string& strError) {
    QuietLibrary();
    rs_magic_number eMagic = RS_RK_BLAKE2_SIG_MAGIC;
    size_t nBlockLength = 0;
    // The shortest strong sum that random collisions do not defeat: the
    // whole file's MD5 is checked after every patch, and a peer that
    // crafted collisions would only spoil its own copy.
    size_t nStrongLength = static_cast<size_t>(-1);
    rs_result eArgs = rs_sig_args(nSize, &eMagic, &nBlockLength, &nStrongLength);
    if (eArgs == RS_DONE) {
        // Blocks four times librsync's choice (the square root of the
        // size): a quarter of the signature, which goes first over a
        // connection still in slow start, for a few KiB more of delta per
        // changed place. Files change in few places between syncs.
        nBlockLength *= 4;
        nStrongLength = static_cast<size_t>(-1);
        eArgs = rs_sig_args(nSize, &eMagic, &nBlockLength, &nStrongLength);
    }
    if (eArgs != RS_DONE) {
        strError = Why("signature", eArgs);
        return false;
    }
    CJob job{rs_sig_begin(nBlockLength, nStrongLength, eMagic)};
    return Drive(job.pJob, "signature", read, write, strError);
}

struct CSignature::CState {
    rs_signature_t* pSums = nullptr;
    CJob job;
    bool bReady = false;
    bool bBroken = false;
    ~CState() {
        if (pSums != nullptr) {
            rs_free_sumset(pSums);
        }
    }
};

CSignature::CSignature() : m_pState(std::make_unique<CState>()) {
    QuietLibrary();
    m_pState->job.pJob = rs_loadsig_begin(&m_pState->pSums);
}

CSignature::~CSignature() = default;

bool CSignature::Take(const char* pData, size_t nCount, std::string& strError) {
    if (m_pState->bBroken || m_pState->bReady) {
        strError = "signature: no more is taken";
        return false;
    }
    bool bWriteFailed = false;
    size_t nLeft = 0;
    const rs_result eResult =
        Crank(m_pState->job.pJob, pData, nCount, false, kNoOutput, bWriteFailed, nLeft);
    if (eResult != RS_BLOCKED) {
        // Done before its end, or broken: either way not a signature.
        m_pState->bBroken = true;
        strError = eResult == RS_DONE ? "signature: bytes after its end" : Why("signature", eResult);
        return false;
    }
    return true;
}

bool CSignature::Finish(std::string& strError) {
    if (m_pState->bBroken || m_pState->bReady) {
        strError = "signature: not whole";
        return false;
    }
    bool bWriteFailed = false;
    size_t nLeft = 0;
    const rs_result eResult = Crank(m_pState->job.pJob, nullptr, 0, true, kNoOutput, bWriteFailed, nLeft);
    if (eResult != RS_DONE || m_pState->pSums == nullptr) {
        m_pState->bBroken = true;
        strError = Why("signature", eResult == RS_DONE ? RS_CORRUPT : eResult);
        return false;
    }
    const rs_result eIndexed = rs_build_hash_table(m_pState->pSums);
    if (eIndexed != RS_DONE) {
        m_pState->bBroken = true;
        strError = Why("signature", eIndexed);
        return false;
    }
    m_pState->bReady = true;
    return true;
}

bool MakeDelta(CSignature& signature, const CReader& read, const CWriter& write, std::string& strError) {
    if (!signature.m_pState->bReady) {
        strError = "delta: the signature is not whole";
        return false;
    }
    CJob job{rs_delta_begin(signature.m_pState->pSums)};
    const bool bGiveUpOnNew = true;
    return Drive(job.pJob, "delta", read, write, strError, bGiveUpOnNew);
}

struct CPatcher::CState {
    CBasis basis;
    CWriter write;
    CJob job;
    bool bBroken = false;
    bool bDone = false;

    static rs_result Copy(void* pOpaque, rs_long_t nOffset, size_t* pnLength, void** ppBuffer) {
        CState& state = *static_cast<CState*>(pOpaque);
        if (nOffset < 0) {
            return RS_CORRUPT;
        }
        const int64_t nRead = state.basis(static_cast<int64_t>(nOffset), static_cast<char*>(*ppBuffer),
                                          *pnLength);
        if (nRead < 0) {
            return RS_IO_ERROR;
        }
        if (nRead == 0) {
            // A copy from beyond the basis: the delta was made for another.
            return RS_INPUT_ENDED;
        }
        *pnLength = static_cast<size_t>(nRead);
        return RS_DONE;
    }
};

CPatcher::CPatcher(CBasis basis, CWriter write) : m_pState(std::make_unique<CState>()) {
    QuietLibrary();
    m_pState->basis = std::move(basis);
    m_pState->write = std::move(write);
    m_pState->job.pJob = rs_patch_begin(&CState::Copy, m_pState.get());
}

CPatcher::~CPatcher() = default;

bool CPatcher::Take(const char* pData, size_t nCount, std::string& strError) {
    if (m_pState->bBroken || m_pState->bDone) {
        m_pState->bBroken = true;
        strError = "patch: no more is taken";
        return false;
    }
    bool bWriteFailed = false;
    size_t nLeft = 0;
    const rs_result eResult =
        Crank(m_pState->job.pJob, pData, nCount, false, m_pState->write, bWriteFailed, nLeft);
    if (eResult == RS_BLOCKED) {
        return true;
    }
    if (eResult == RS_DONE && nLeft > 0) {
        m_pState->bBroken = true;
        strError = "patch: bytes after the end of the delta";
        return false;
    }
    if (eResult == RS_DONE) {
        // The delta's end came; only nothing may follow it.
        m_pState->bDone = true;
        return true;
    }
    m_pState->bBroken = true;
    strError = bWriteFailed ? "patch: the new file could not be written" : Why("patch", eResult);
    return false;
}

bool CPatcher::Finish(std::string& strError) {
    if (m_pState->bBroken) {
        strError = "patch: not applied";
        return false;
    }
    if (m_pState->bDone) {
        return true;
    }
    bool bWriteFailed = false;
    size_t nLeft = 0;
    const rs_result eResult =
        Crank(m_pState->job.pJob, nullptr, 0, true, m_pState->write, bWriteFailed, nLeft);
    if (eResult != RS_DONE) {
        m_pState->bBroken = true;
        strError = bWriteFailed ? "patch: the new file could not be written" : Why("patch", eResult);
        return false;
    }
    m_pState->bDone = true;
    return true;
}

}  // namespace delta
