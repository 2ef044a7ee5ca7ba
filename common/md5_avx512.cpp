// The 16- and 32-lane kernels. This file is built with AVX-512F enabled and
// is entered only through TransformLanes16 and TransformLanes32, after the
// processor has been checked; see md5_lanes.h for why it defines nothing
// inline that other files share.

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
// of 16 shuffles, with no trip through memory. Taken into each caller, so
// that the words stay in registers; it has internal linkage like everything
// here, so no other translation unit can pick it up.
[[gnu::always_inline]] inline void LoadMessage(const unsigned char* const* ppBlocks, size_t nOffset, __m512i* x) {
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

// Two groups of 16 lanes side by side. Every step of MD5 waits for the one
// before it, and a vector operation takes more than one cycle to its result,
// so a single group leaves the vector units idle for much of the time; the
// steps of a second, independent group fill those cycles. Each state word
// and each message word is a pair, [0] for lanes 0 .. 15 and [1] for lanes
// 16 .. 31, and every step is taken for both groups at once.
#define STEP_PAIR(a, b, c, d, x, s, t, imm)          \
    STEP(a[0], b[0], c[0], d[0], x[0], s, t, imm);   \
    STEP(a[1], b[1], c[1], d[1], x[1], s, t, imm)

#define STEP_PAIR_F(a, b, c, d, x, s, t) STEP_PAIR(a, b, c, d, x, s, t, 0xca)
#define STEP_PAIR_G(a, b, c, d, x, s, t) STEP_PAIR(a, b, c, d, x, s, t, 0xe4)
#define STEP_PAIR_H(a, b, c, d, x, s, t) STEP_PAIR(a, b, c, d, x, s, t, 0x96)
#define STEP_PAIR_I(a, b, c, d, x, s, t) STEP_PAIR(a, b, c, d, x, s, t, 0x39)

void TransformPair(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks) {
    // Word w of group g is at pState + 32 * w + 16 * g.
    __m512i a[2], b[2], c[2], d[2];
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
        a[g] = _mm512_loadu_si512(pState + 16 * g);
        b[g] = _mm512_loadu_si512(pState + 32 + 16 * g);
        c[g] = _mm512_loadu_si512(pState + 64 + 16 * g);
        d[g] = _mm512_loadu_si512(pState + 96 + 16 * g);
    }

    for (size_t nBlock = 0; nBlock < nBlocks; ++nBlock) {
        __m512i x0[16];
        __m512i x1[16];
        LoadMessage(ppBlocks, nBlock * 64, x0);
        LoadMessage(ppBlocks + 16, nBlock * 64, x1);
        __m512i x[16][2];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            x[i][0] = x0[i];
            x[i][1] = x1[i];
        }
        const __m512i aa[2] = {a[0], a[1]};
        const __m512i bb[2] = {b[0], b[1]};
        const __m512i cc[2] = {c[0], c[1]};
        const __m512i dd[2] = {d[0], d[1]};

        MD5_ALL_STEPS(STEP_PAIR_F, STEP_PAIR_G, STEP_PAIR_H, STEP_PAIR_I, a, b, c, d, x);

#pragma GCC unroll 2
        for (int g = 0; g < 2; ++g) {
            a[g] = _mm512_add_epi32(a[g], aa[g]);
            b[g] = _mm512_add_epi32(b[g], bb[g]);
            c[g] = _mm512_add_epi32(c[g], cc[g]);
            d[g] = _mm512_add_epi32(d[g], dd[g]);
        }
    }

#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
        _mm512_storeu_si512(pState + 16 * g, a[g]);
        _mm512_storeu_si512(pState + 32 + 16 * g, b[g]);
        _mm512_storeu_si512(pState + 64 + 16 * g, c[g]);
        _mm512_storeu_si512(pState + 96 + 16 * g, d[g]);
    }
}

}  // namespace

namespace md5lanes {

void TransformLanes16(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks) {
    Transform(pState, ppBlocks, nBlocks);
}

void TransformLanes32(uint32_t* pState, const unsigned char* const* ppBlocks, size_t nBlocks) {
    TransformPair(pState, ppBlocks, nBlocks);
}

}  // namespace md5lanes
