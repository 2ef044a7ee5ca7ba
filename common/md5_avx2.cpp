// The 8-lane kernel. This file is built with AVX2 enabled and is entered only
// through TransformLanes8, after the processor has been checked; see
// md5_lanes.h for why it defines nothing inline that other files share.

#include <immintrin.h>

#include "common/md5_lanes.h"
#include "common/md5_steps.h"

namespace {

// AVX2 has no rotate: two shifts, which run side by side, and an or.
#define ROTATE_LEFT(v, s) _mm256_or_si256(_mm256_slli_epi32(v, s), _mm256_srli_epi32(v, 32 - (s)))

#define ADD _mm256_add_epi32

// As in the scalar code, the parts of each round function that do not need
// b, which the previous step has only just produced, are formed first.
#define STEP_END(a, b, s) a = ADD(ROTATE_LEFT(a, s), b)

#define STEP_F(a, b, c, d, x, s, t)                                               \
    a = ADD(a, ADD(x, _mm256_set1_epi32(static_cast<int>(t))));                   \
    a = ADD(a, _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)))); \
    STEP_END(a, b, s)

#define STEP_G(a, b, c, d, x, s, t)                             \
    a = ADD(a, ADD(x, _mm256_set1_epi32(static_cast<int>(t)))); \
    a = ADD(a, _mm256_andnot_si256(d, c));                      \
    a = ADD(a, _mm256_and_si256(b, d));                         \
    STEP_END(a, b, s)

#define STEP_H(a, b, c, d, x, s, t)                             \
    a = ADD(a, ADD(x, _mm256_set1_epi32(static_cast<int>(t)))); \
    a = ADD(a, _mm256_xor_si256(b, _mm256_xor_si256(c, d)));    \
    STEP_END(a, b, s)

#define STEP_I(a, b, c, d, x, s, t)                                                 \
    a = ADD(a, ADD(x, _mm256_set1_epi32(static_cast<int>(t))));                     \
    a = ADD(a, _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)))); \
    STEP_END(a, b, s)

// Turns one half (8 words) of the 8 lanes' blocks into 8 vectors of one
// message word each: an 8 x 8 transpose of 32-bit words in three stages.
void LoadHalf(const unsigned char* const* ppBlocks, size_t nOffset, __m256i* x) {
    __m256i r[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ppBlocks[i] + nOffset));
    }
    __m256i t[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4q + m] has, in 128-bit half h, word 4h + m of rows 4q .. 4q + 3.
    __m256i u[8];
#pragma GCC unroll 16
    for (int q = 0; q < 2; ++q) {
        u[4 * q + 0] = _mm256_unpacklo_epi64(t[4 * q + 0], t[4 * q + 2]);
        u[4 * q + 1] = _mm256_unpackhi_epi64(t[4 * q + 0], t[4 * q + 2]);
        u[4 * q + 2] = _mm256_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
        u[4 * q + 3] = _mm256_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
    }
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
        x[m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
        x[4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
    }
}

void Transform(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks) {
    const __m256i ones = _mm256_set1_epi32(-1);
    __m256i* pWords = reinterpret_cast<__m256i*>(pState);
    __m256i a = _mm256_loadu_si256(pWords);
    __m256i b = _mm256_loadu_si256(pWords + 1);
    __m256i c = _mm256_loadu_si256(pWords + 2);
    __m256i d = _mm256_loadu_si256(pWords + 3);

    for (size_t nBlock = 0; nBlock < nBlocks; ++nBlock) {
        __m256i x[16];
        LoadHalf(ppBlocks, nBlock * 64, x);
        LoadHalf(ppBlocks, nBlock * 64 + 32, x + 8);
        const __m256i aa = a;
        const __m256i bb = b;
        const __m256i cc = c;
        const __m256i dd = d;

        MD5_ALL_STEPS(STEP_F, STEP_G, STEP_H, STEP_I, a, b, c, d, x);

        a = ADD(a, aa);
        b = ADD(b, bb);
        c = ADD(c, cc);
        d = ADD(d, dd);
    }

    _mm256_storeu_si256(pWords, a);
    _mm256_storeu_si256(pWords + 1, b);
    _mm256_storeu_si256(pWords + 2, c);
    _mm256_storeu_si256(pWords + 3, d);
}

}  // namespace

namespace md5lanes {

void TransformLanes8(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks) {
    Transform(pState, ppBlocks, nBlocks);
}

}  // namespace md5lanes
