#include "common/md5_lanes.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/fileerror.h"
#include "common/md5.h"

namespace md5lanes {

namespace {

// __builtin_cpu_supports also checks that the system saves the registers
// of the set, and it works the same on Windows. The explicit start makes it
// safe in a caller that runs before the static constructors.
bool CanRun(size_t nLanes) {
    __builtin_cpu_init();
    switch (nLanes) {
        case 32:
        case 16:
            return __builtin_cpu_supports("avx512f");
        case 8:
            return __builtin_cpu_supports("avx2");
        case 1:
            return true;
        default:
            return false;
    }
}

size_t BestLaneCount() {
    for (size_t nLanes : {size_t{32}, size_t{8}}) {
        if (CanRun(nLanes)) {
            return nLanes;
        }
    }
    return 1;
}

// 0 while nobody forced a count.
std::atomic<size_t> g_nForcedLanes{0};

}  // namespace

size_t GetLaneCount() {
    size_t nForced = g_nForcedLanes.load(std::memory_order_relaxed);
    if (nForced != 0) {
        return nForced;
    }
    static const size_t s_nBest = BestLaneCount();
    return s_nBest;
}

PFNTransformLanes GetKernel(size_t nLanes) {
    switch (nLanes) {
        case 32:
            return TransformLanes32;
        case 16:
            return TransformLanes16;
        default:
            return TransformLanes8;
    }
}

bool ForceLaneCount(size_t nLanes) {
    if (nLanes != 0 && !CanRun(nLanes)) {
        return false;
    }
    g_nForcedLanes.store(nLanes, std::memory_order_relaxed);
    return true;
}

}  // namespace md5lanes

namespace {

// What lanes without a file hash: readable for a whole chunk, never written.
// Not const, so that it lies in zero-filled memory instead of taking 64 KiB
// of every program file.
alignas(64) unsigned char g_abIdleChunk[md5lanes::kChunkSize];

}  // namespace

// Each lane holds one open file and a chunk of it. The kernel runs over as
// many blocks as every busy lane still has in its chunk; a lane whose chunk
// is used up reads the next one, and a lane whose file has ended hands its
// state, length and tail to the scalar code for the padding and takes the
// next path. A file that fits in one chunk is opened, read by one call and
// closed before it is hashed, so a small file costs no more system calls
// than in GetFileDigest.
//
// A kernel costs the same per block however few of its lanes are busy, so
// as the lanes run dry the blocks go to a narrower kernel: with 32 lanes,
// 16 busy lanes or fewer are packed into the 16-lane kernel, and a lone busy
// lane goes through the scalar code. Per block on a Zen 4 core: 32 lanes
// 230 ns, 16 lanes 185 ns, 8 lanes (AVX2) 240 ns, scalar 120 ns.
class CMD5Checksum::CLaneScheduler {
public:
    CLaneScheduler(const std::vector<std::string>& vecPaths, const std::atomic<bool>* pbStop,
                   size_t nLanes, std::vector<SFileDigest>& vecResults)
        : m_vecPaths(vecPaths),
          m_pbStop(pbStop),
          m_nLanes(std::min(nLanes, md5lanes::kMaxLanes)),
          m_pfnTransform(md5lanes::GetKernel(nLanes)),
          m_vecResults(vecResults) {
        // Lanes that no file will ever reach need no chunk of their own.
        m_nBusyMost = std::min(m_nLanes, vecPaths.size());
        m_pChunks =
            std::make_unique_for_overwrite<unsigned char[]>(m_nBusyMost * md5lanes::kChunkSize);
        for (size_t i = 0; i < m_nBusyMost; ++i) {
            m_aLanes[i].pChunk = m_pChunks.get() + i * md5lanes::kChunkSize;
        }
    }

    void Run() {
        for (size_t i = 0; i < m_nBusyMost; ++i) {
            StartNextFile(i);
        }
        while (!IsStopped()) {
            size_t nBlocks = SIZE_MAX;
            m_nBusy = 0;
            for (size_t i = 0; i < m_nLanes; ++i) {
                size_t nLaneBlocks = SettleLane(i);
                if (nLaneBlocks > 0) {
                    nBlocks = std::min(nBlocks, nLaneBlocks);
                    m_apBlocks[i] = m_aLanes[i].pChunk + m_aLanes[i].nOffset;
                    m_anBusy[m_nBusy++] = i;
                } else {
                    m_apBlocks[i] = g_abIdleChunk;
                }
            }
            if (m_nBusy == 0) {
                break;  // every lane idle: no path left
            }
            Compress(nBlocks);
            for (SLane& lane : m_aLanes) {
                if (lane.nPath != kNoPath) {
                    lane.nOffset += nBlocks * 64;
                    lane.nHashed += nBlocks * 64;
                }
            }
        }
        // Stopped: what the lanes still hold stays empty; their files close
        // with the scheduler.
    }

private:
    static constexpr size_t kNoPath = SIZE_MAX;

    struct SLane {
        platform::CFile file;
        size_t nPath = kNoPath;           // index of the lane's file; kNoPath when idle
        unsigned char* pChunk = nullptr;  // kChunkSize bytes
        size_t nOffset = 0;               // the first byte of the chunk not yet hashed
        size_t nLength = 0;               // bytes the last read put in the chunk
        uint64_t nHashed = 0;             // bytes of the file in the lane's state
        bool bAtEnd = false;              // the chunk holds the end of the file
    };

    bool IsStopped() const { return m_pbStop != nullptr && *m_pbStop; }

    // Runs nBlocks blocks of every busy lane through the cheapest code for
    // that many lanes.
    void Compress(size_t nBlocks) {
        if (m_nBusy == 1) {
            CompressScalar(m_anBusy[0], nBlocks);
        } else if (m_nLanes > 16 && m_nBusy <= 16) {
            CompressPacked16(nBlocks);
        } else {
            m_pfnTransform(m_alState, m_apBlocks, nBlocks);
        }
    }

    void CompressScalar(size_t i, size_t nBlocks) {
        uint32_t alState[4];
        for (size_t w = 0; w < 4; ++w) {
            alState[w] = m_alState[w * m_nLanes + i];
        }
        // The length is not needed here; only the state moves on.
        CMD5Checksum md5(alState, 0);
        md5.Transform(m_apBlocks[i], nBlocks);
        for (size_t w = 0; w < 4; ++w) {
            m_alState[w * m_nLanes + i] = md5.m_lMD5[w];
        }
    }

    // The busy lanes, wherever they are among the 32, go into the first
    // lanes of the 16-lane kernel and come back afterwards.
    void CompressPacked16(size_t nBlocks) {
        constexpr size_t kPacked = 16;
        uint32_t alPacked[4 * kPacked] = {};
        const unsigned char* apPacked[kPacked];
        for (size_t k = 0; k < kPacked; ++k) {
            apPacked[k] = k < m_nBusy ? m_apBlocks[m_anBusy[k]] : g_abIdleChunk;
        }
        for (size_t w = 0; w < 4; ++w) {
            for (size_t k = 0; k < m_nBusy; ++k) {
                alPacked[w * kPacked + k] = m_alState[w * m_nLanes + m_anBusy[k]];
            }
        }
        md5lanes::TransformLanes16(alPacked, apPacked, nBlocks);
        for (size_t w = 0; w < 4; ++w) {
            for (size_t k = 0; k < m_nBusy; ++k) {
                m_alState[w * m_nLanes + m_anBusy[k]] = alPacked[w * kPacked + k];
            }
        }
    }

    // Brings lane i to a state where the kernel can run: it finishes files
    // that have ended, reads chunks, takes the next paths. Returns the whole
    // blocks the lane has ready, 0 when it has no file left.
    size_t SettleLane(size_t i) {
        SLane& lane = m_aLanes[i];
        while (lane.nPath != kNoPath) {
            size_t nLeft = lane.nLength - lane.nOffset;
            if (nLeft >= 64) {
                return nLeft / 64;
            }
            if (lane.bAtEnd) {
                FinishFile(i);
                StartNextFile(i);
            } else if (!ReadChunk(i)) {
                StartNextFile(i);
            }
        }
        return 0;
    }

    // Opens the next path that can be opened and read in lane i, recording
    // the failures on the way; leaves the lane idle when none is left.
    void StartNextFile(size_t i) {
        SLane& lane = m_aLanes[i];
        lane.nPath = kNoPath;
        while (m_nNextPath < m_vecPaths.size() && !IsStopped()) {
            size_t nPath = m_nNextPath++;
            if (!lane.file.Open(m_vecPaths[nPath], platform::CFile::modeRead)) {
                m_vecResults[nPath].nOsError = static_cast<unsigned long>(lane.file.GetLastError());
                continue;
            }
            lane.nPath = nPath;
            lane.nHashed = 0;
            lane.bAtEnd = false;
            for (size_t w = 0; w < 4; ++w) {
                m_alState[w * m_nLanes + i] = m_initial.m_lMD5[w];
            }
            if (ReadChunk(i)) {
                return;
            }
        }
    }

    // Fills lane i's chunk from its file. A short read means the end of the
    // file, which is then closed at once. False, with the error recorded and
    // the lane idle, when the read fails.
    bool ReadChunk(size_t i) {
        SLane& lane = m_aLanes[i];
        int64_t nRead = lane.file.Read(lane.pChunk, md5lanes::kChunkSize);
        if (nRead < 0) {
            m_vecResults[lane.nPath].nOsError =
                static_cast<unsigned long>(lane.file.GetLastError());
            lane.file.Close();
            lane.nPath = kNoPath;
            return false;
        }
        lane.nOffset = 0;
        lane.nLength = static_cast<size_t>(nRead);
        if (lane.nLength < md5lanes::kChunkSize) {
            lane.bAtEnd = true;
            // Nothing was written, so a failing close cannot have lost data.
            lane.file.Close();
        }
        return true;
    }

    // Lane i's file has ended with less than a block left: the scalar code
    // adds that tail and the padding.
    void FinishFile(size_t i) {
        SLane& lane = m_aLanes[i];
        uint32_t alState[4];
        for (size_t w = 0; w < 4; ++w) {
            alState[w] = m_alState[w * m_nLanes + i];
        }
        CMD5Checksum md5(alState, lane.nHashed);
        md5.Update(lane.pChunk + lane.nOffset, lane.nLength - lane.nOffset);
        m_vecResults[lane.nPath].strDigest = md5.Final();
        lane.nPath = kNoPath;
    }

    const std::vector<std::string>& m_vecPaths;
    const std::atomic<bool>* m_pbStop;
    const size_t m_nLanes;
    const md5lanes::PFNTransformLanes m_pfnTransform;
    std::vector<SFileDigest>& m_vecResults;
    size_t m_nBusyMost = 0;  // lanes that get a file at all
    size_t m_nNextPath = 0;
    std::unique_ptr<unsigned char[]> m_pChunks;
    SLane m_aLanes[md5lanes::kMaxLanes];
    // Where each lane's next block is (the idle chunk for an idle lane), and
    // which lanes have a file, in lane order.
    const unsigned char* m_apBlocks[md5lanes::kMaxLanes] = {};
    size_t m_anBusy[md5lanes::kMaxLanes] = {};
    size_t m_nBusy = 0;
    // Word-major, as the kernels want it: A of every lane, then B, C, D.
    uint32_t m_alState[4 * md5lanes::kMaxLanes] = {};
    const CMD5Checksum m_initial;  // the state every message starts from
};

std::vector<CMD5Checksum::SFileDigest> CMD5Checksum::GetFileDigests(
    const std::vector<std::string>& vecPaths, const std::atomic<bool>* pbStop) {
    std::vector<SFileDigest> vecResults(vecPaths.size());
    size_t nLanes = md5lanes::GetLaneCount();
    // One file is as fast in the scalar code as in one lane of a kernel.
    if (nLanes > 1 && vecPaths.size() > 1) {
        CLaneScheduler(vecPaths, pbStop, nLanes, vecResults).Run();
        return vecResults;
    }
    for (size_t i = 0; i < vecPaths.size(); ++i) {
        if (pbStop != nullptr && *pbStop) {
            break;
        }
        try {
            vecResults[i].strDigest = GetFileDigest(vecPaths[i], pbStop);
        } catch (const CFileException& e) {
            vecResults[i].nOsError = static_cast<unsigned long>(e.GetOsError());
        }
    }
    return vecResults;
}

size_t CMD5Checksum::CountGroup(const std::vector<uint64_t>& vecSizes, uint64_t nMaxBytes) {
    if (vecSizes.empty()) {
        return 0;
    }
    uint64_t nBytes = vecSizes[0];
    size_t nCount = 1;
    // Compared as what is left, so that no sum can overflow.
    while (nCount < vecSizes.size() && nBytes <= nMaxBytes &&
           vecSizes[nCount] <= nMaxBytes - nBytes) {
        nBytes += vecSizes[nCount++];
    }
    return nCount;
}
