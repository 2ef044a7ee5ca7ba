// The 16-lane kernel. This file is built with AVX-512F enabled and is entered
// only through TransformLanes16, after the processor has been checked; see
// md5_lanes.h for why it defines nothing inline that other files share.

// GCC 12 takes the undefined pass-through operand inside its own AVX-512
// intrinsics for an uninitialised variable of ours (fixed in later releases).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "common/md5_lanes.h"
#include "common/md5_steps.h"

namespace {

// One zmm register holds the same word of all 16 lanes. Rotation is a single
// instruction here (vprold), and each round function is a single vpternlogd,
// whose immediate is the function's truth table over (b, c, d) = (F0, CC, AA):
//   F = d ^ (b & (c ^ d))  -> CA      G = (b & d) | (c & ~d) -> E4
//   H = b ^ c ^ d          -> 96      I = c ^ (b | ~d)       -> 39
// Message word and constant are added first, off the dependency chain.
#define STEP(a, b, c, d, x, s, t, imm)                                                    \
    a = _mm512_add_epi32(a, _mm512_add_epi32(x, _mm512_set1_epi32(static_cast<int>(t)))); \
    a = _mm512_add_epi32(a, _mm512_ternarylogic_epi32(b, c, d, imm));                     \
    a = _mm512_add_epi32(_mm512_rol_epi32(a, s), b)

#define STEP_F(a, b, c, d, x, s, t) STEP(a, b, c, d, x, s, t, 0xca)
#define STEP_G(a, b, c, d, x, s, t) STEP(a, b, c, d, x, s, t, 0xe4)
#define STEP_H(a, b, c, d, x, s, t) STEP(a, b, c, d, x, s, t, 0x96)
#define STEP_I(a, b, c, d, x, s, t) STEP(a, b, c, d, x, s, t, 0x39)

// Turns the 16 lanes' blocks (one row of 16 words each) into 16 vectors of
// one message word each: a 16 x 16 transpose of 32-bit words in four stages
// of 16 shuffles, with no trip through memory.
void LoadMessage(const unsigned char* const* ppBlocks, size_t nOffset, __m512i* x) {
    __m512i r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        r[i] = _mm512_loadu_si512(ppBlocks[i] + nOffset);
    }
    // Within each 128-bit part: pairs, then quads of rows, word by word.
    __m512i t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4q + m] has, in 128-bit part j, word 4j + m of rows 4q .. 4q + 3.
    __m512i u[16];
#pragma GCC unroll 16
    for (int q = 0; q < 4; ++q) {
        u[4 * q + 0] = _mm512_unpacklo_epi64(t[4 * q + 0], t[4 * q + 2]);
        u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q + 0], t[4 * q + 2]);
        u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
        u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
    }
    // Gather the 128-bit parts: even parts (0x88) and odd parts (0xdd) of two
    // sources, twice, put part j of all four row quads side by side.
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
        __m512i p = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x88);
        __m512i q = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xdd);
        __m512i v = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x88);
        __m512i w = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xdd);
        x[m] = _mm512_shuffle_i32x4(p, v, 0x88);
        x[8 + m] = _mm512_shuffle_i32x4(p, v, 0xdd);
        x[4 + m] = _mm512_shuffle_i32x4(q, w, 0x88);
        x[12 + m] = _mm512_shuffle_i32x4(q, w, 0xdd);
    }
}

void Transform(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks) {
    __m512i a = _mm512_loadu_si512(pState);
    __m512i b = _mm512_loadu_si512(pState + 16);
    __m512i c = _mm512_loadu_si512(pState + 32);
    __m512i d = _mm512_loadu_si512(pState + 48);

    for (size_t nBlock = 0; nBlock < nBlocks; ++nBlock) {
        __m512i x[16];
        LoadMessage(ppBlocks, nBlock * 64, x);
        const __m512i aa = a;
        const __m512i bb = b;
        const __m512i cc = c;
        const __m512i dd = d;

        MD5_ALL_STEPS(STEP_F, STEP_G, STEP_H, STEP_I, a, b, c, d, x);

        a = _mm512_add_epi32(a, aa);
        b = _mm512_add_epi32(b, bb);
        c = _mm512_add_epi32(c, cc);
        d = _mm512_add_epi32(d, dd);
    }

    _mm512_storeu_si512(pState, a);
    _mm512_storeu_si512(pState + 16, b);
    _mm512_storeu_si512(pState + 32, c);
    _mm512_storeu_si512(pState + 48, d);
}

}  // namespace

namespace md5lanes {

void TransformLanes16(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks) {
    Transform(pState, ppBlocks, nBlocks);
}

}  // namespace md5lanes
