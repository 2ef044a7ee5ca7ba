#include "common/md5.h"

#include <bit>
#include <cstring>
#include <memory>

#include "common/fileerror.h"
#include "common/md5_steps.h"

namespace {

// Big enough that the system call and copy cost per byte vanish against the
// hashing, small enough that the buffer stays in the second-level cache while
// it is hashed.
constexpr size_t kReadBlockSize = 128 * 1024;

constexpr uint32_t kInitialA = 0x67452301;
constexpr uint32_t kInitialB = 0xefcdab89;
constexpr uint32_t kInitialC = 0x98badcfe;
constexpr uint32_t kInitialD = 0x10325476;

// Message words are little-endian whatever the host is; memcpy keeps the load
// legal for unaligned read buffers and compiles to a single move.
inline uint32_t LoadLittleEndian(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t n;
        std::memcpy(&n, p, sizeof(n));
        return n;
    } else {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
}

inline void StoreLittleEndian(unsigned char* p, uint32_t n) {
    p[0] = static_cast<unsigned char>(n);
    p[1] = static_cast<unsigned char>(n >> 8);
    p[2] = static_cast<unsigned char>(n >> 16);
    p[3] = static_cast<unsigned char>(n >> 24);
}

}  // namespace

// Each step adds the message word and constant to a first: they do not depend
// on the previous step, so the processor can do that while b, c and d are still
// being computed. The round functions use the forms with the fewest operations
// on the dependency chain; G is split into two disjoint terms that can be added
// one after the other, which keeps the slow part off the chain.
#define MD5_STEP_F(a, b, c, d, x, s, t) \
    a += (x) + (t);                     \
    a += (d) ^ ((b) & ((c) ^ (d)));     \
    a = std::rotl(a, s) + (b)

#define MD5_STEP_G(a, b, c, d, x, s, t) \
    a += (x) + (t);                     \
    a += (c) & ~(d);                    \
    a += (b) & (d);                     \
    a = std::rotl(a, s) + (b)

#define MD5_STEP_H(a, b, c, d, x, s, t) \
    a += (x) + (t);                     \
    a += (b) ^ (c) ^ (d);               \
    a = std::rotl(a, s) + (b)

#define MD5_STEP_I(a, b, c, d, x, s, t) \
    a += (x) + (t);                     \
    a += (c) ^ ((b) | ~(d));            \
    a = std::rotl(a, s) + (b)

CMD5Checksum::CMD5Checksum()
    : m_lpszBuffer{}, m_nCount{0, 0}, m_lMD5{kInitialA, kInitialB, kInitialC, kInitialD} {}

CMD5Checksum::CMD5Checksum(const uint32_t alState[4], uint64_t nBytes)
    : m_lpszBuffer{},
      m_nCount{static_cast<uint32_t>(nBytes << 3), static_cast<uint32_t>(nBytes >> 29)},
      m_lMD5{alState[0], alState[1], alState[2], alState[3]} {}

void CMD5Checksum::Transform(const unsigned char* pBlocks, size_t nBlocks) {
    uint32_t a = m_lMD5[0];
    uint32_t b = m_lMD5[1];
    uint32_t c = m_lMD5[2];
    uint32_t d = m_lMD5[3];

    for (; nBlocks > 0; --nBlocks, pBlocks += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = LoadLittleEndian(pBlocks + 4 * i);
        }
        const uint32_t aa = a;
        const uint32_t bb = b;
        const uint32_t cc = c;
        const uint32_t dd = d;

        MD5_ALL_STEPS(MD5_STEP_F, MD5_STEP_G, MD5_STEP_H, MD5_STEP_I, a, b, c, d, x);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }

    m_lMD5[0] = a;
    m_lMD5[1] = b;
    m_lMD5[2] = c;
    m_lMD5[3] = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

void CMD5Checksum::Update(const void* pData, size_t nLength) {
    const unsigned char* pInput = static_cast<const unsigned char*>(pData);
    size_t nIndex = (m_nCount[0] >> 3) & 63;

    // The length is kept modulo 2^64 bits in two words; doing the sum in 64
    // bits carries into the high word without a separate overflow test.
    uint64_t nBits = (static_cast<uint64_t>(m_nCount[1]) << 32) | m_nCount[0];
    nBits += static_cast<uint64_t>(nLength) << 3;
    m_nCount[0] = static_cast<uint32_t>(nBits);
    m_nCount[1] = static_cast<uint32_t>(nBits >> 32);

    if (nIndex != 0) {
        size_t nFill = 64 - nIndex;
        if (nLength < nFill) {
            std::memcpy(m_lpszBuffer + nIndex, pInput, nLength);
            return;
        }
        std::memcpy(m_lpszBuffer + nIndex, pInput, nFill);
        Transform(m_lpszBuffer, 1);
        pInput += nFill;
        nLength -= nFill;
    }

    size_t nBlocks = nLength / 64;
    if (nBlocks > 0) {
        Transform(pInput, nBlocks);
        pInput += nBlocks * 64;
        nLength -= nBlocks * 64;
    }
    if (nLength > 0) {
        std::memcpy(m_lpszBuffer, pInput, nLength);
    }
}

std::string CMD5Checksum::Final() {
    // The length must be captured before the padding, which Update would
    // otherwise count as message.
    unsigned char abLength[8];
    StoreLittleEndian(abLength, m_nCount[0]);
    StoreLittleEndian(abLength + 4, m_nCount[1]);

    static const unsigned char abPadding[64] = {0x80};
    size_t nIndex = (m_nCount[0] >> 3) & 63;
    size_t nPadLength = nIndex < 56 ? 56 - nIndex : 120 - nIndex;
    Update(abPadding, nPadLength);
    Update(abLength, sizeof(abLength));

    static const char kHexDigits[] = "0123456789abcdef";
    std::string strDigest;
    strDigest.reserve(32);
    for (uint32_t nWord : m_lMD5) {
        for (int nShift = 0; nShift < 32; nShift += 8) {
            unsigned nByte = (nWord >> nShift) & 0xff;
            strDigest += kHexDigits[nByte >> 4];
            strDigest += kHexDigits[nByte & 0x0f];
        }
    }
    return strDigest;
}

std::string CMD5Checksum::GetStreamDigest(platform::CFile& file,
                                          const std::atomic<bool>* pbStop) {
    // Not value-initialised: every byte hashed has been written by Read first.
    std::unique_ptr<unsigned char[]> pBuffer =
        std::make_unique_for_overwrite<unsigned char[]>(kReadBlockSize);
    CMD5Checksum md5;
    for (;;) {
        if (pbStop != nullptr && *pbStop) {
            return std::string();
        }
        int64_t nRead = file.Read(pBuffer.get(), kReadBlockSize);
        if (nRead < 0) {
            // The stream does not know its name; GetFileDigest adds it.
            throw CFileException(std::string(), file.GetLastError());
        }
        if (nRead == 0) {
            break;
        }
        md5.Update(pBuffer.get(), static_cast<size_t>(nRead));
    }
    return md5.Final();
}

std::string CMD5Checksum::GetFileDigest(const std::string& strPath,
                                        const std::atomic<bool>* pbStop) {
    platform::CFile file;
    if (!file.Open(strPath, platform::CFile::modeRead)) {
        throw CFileException(strPath, file.GetLastError());
    }
    std::string strDigest;
    try {
        strDigest = GetStreamDigest(file, pbStop);
    } catch (const CFileException& e) {
        throw CFileException(strPath, e.GetOsError());
    }
    // Nothing was written, so a failing close cannot have lost data.
    file.Close();
    return strDigest;
}
