#pragma once

#include <cstddef>
#include <cstdint>

// The inside of CMD5Checksum::GetFileDigests: the multi-buffer kernels, which
// hash one message per vector lane, and the choice among them. Not for the
// rest of the system, which calls GetFileDigests.
//
// The kernels of each instruction set live in a translation unit of their
// own, built for that set, and are called only once the processor is known
// to have it. So that the linker can never take a function built for AVX-512
// where another translation unit wanted the plain one, those units define no
// inline or template function shared with others: this header declares
// plain functions only.

namespace md5lanes {

// How many bytes a lane reads from its file at a time. A whole number of
// blocks, so that a lane runs dry only on a block boundary or at its end.
constexpr size_t kChunkSize = 64 * 1024;
static_assert(kChunkSize % 64 == 0);

constexpr size_t kMaxLanes = 32;

// A kernel compresses nBlocks consecutive 64-byte blocks for every lane at
// once. pState holds the chaining state word-major: the A words of all lanes,
// then the B words, then C, then D (4 * lanes words). ppBlocks[i] is the
// first block of lane i; every lane must have nBlocks blocks readable there.
// The caller discards what a lane without a message computes.
using PFNTransformLanes = void (*)(uint32_t* pState, const unsigned char* const* ppBlocks,
                                   size_t nBlocks);

// 32 lanes, as two groups of 16 whose steps are taken side by side; needs
// AVX-512F.
void TransformLanes32(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks);

// 16 lanes; needs AVX-512F.
void TransformLanes16(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks);

// 8 lanes; needs AVX2.
void TransformLanes8(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks);

// The lanes the processor supports best: 32, 8, or 1 (the one-file-at-a-time
// code), unless ForceLaneCount chose otherwise.
size_t GetLaneCount();

// The kernel for a lane count of 32, 16 or 8.
PFNTransformLanes GetKernel(size_t nLanes);

// Makes GetFileDigests use nLanes lanes (32, 16, 8 or 1), or the processor's best
// again for 0, so that tests and benchmarks reach every kernel. False, with
// nothing changed, when this processor cannot run that kernel or nLanes is
// none of these.
bool ForceLaneCount(size_t nLanes);

}  // namespace md5lanes
