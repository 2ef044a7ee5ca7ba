/*
 * Random bytes, PBKDF2-HMAC-SHA256 key derivation and a streaming SHA-256 hasher, all through
 * libcrypto. CSha256 keeps one EVP digest context in its impl and starts it on construction.
 * Update feeds that context, and FinalBytes returns the digest and restarts it, so one object can
 * hash several messages in turn. Any libcrypto failure in the hasher aborts the process instead of
 * returning a result.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/crypto.h"

// libcrypto's EVP interface, which 3.0 keeps where it deprecates the
// low-level SHA256_* calls.

namespace platform {

bool RandomBytes(void* pBuffer, size_t nLength) {
    auto* pBytes = static_cast<unsigned char*>(pBuffer);
    // RAND_bytes takes an int; large requests go in pieces.
    while (nLength > 0) {
        // For example, a request of INT_MAX + 10 bytes is filled as INT_MAX bytes, then 10.
        const int nPiece = nLength > INT_MAX ? INT_MAX : static_cast<int>(nLength);
        if (RAND_bytes(pBytes, nPiece) != 1) {
            return false;
        }
        pBytes += nPiece;
        nLength -= static_cast<size_t>(nPiece);
    }
    return true;
}

bool DerivePbkdf2Sha256(const std::string& strPassword, const std::string& strSalt,
                        uint32_t nIterations, size_t nLength, std::string& strKey) {
    strKey.clear();
    // Every count and length goes to libcrypto as an int, so values above INT_MAX are refused
    // rather than truncated; zero iterations or a zero length also fail.
    if (nIterations == 0 || nIterations > INT_MAX || nLength == 0 || nLength > INT_MAX ||
        strPassword.size() > INT_MAX || strSalt.size() > INT_MAX) {
        return false;
    }
    std::string strOut(nLength, '\0');
    if (PKCS5_PBKDF2_HMAC(strPassword.data(), static_cast<int>(strPassword.size()),
                          reinterpret_cast<const unsigned char*>(strSalt.data()),
                          static_cast<int>(strSalt.size()), static_cast<int>(nIterations),
                          EVP_sha256(), static_cast<int>(nLength),
                          reinterpret_cast<unsigned char*>(strOut.data())) != 1) {
        return false;
    }
    // strKey stays empty on every failure and is set only after the derivation succeeded.
    strKey = std::move(strOut);
    return true;
}

struct CSha256::CImpl {
    EVP_MD_CTX* pContext = nullptr;

    CImpl() : pContext(EVP_MD_CTX_new()) {
        if (pContext == nullptr) {
            std::abort();
        }
        Start();
    }
    ~CImpl() { EVP_MD_CTX_free(pContext); }
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    void Start() {
        if (EVP_DigestInit_ex(pContext, EVP_sha256(), nullptr) != 1) {
            std::abort();
        }
    }
};

CSha256::CSha256() : m_pImpl(std::make_unique<CImpl>()) {}
CSha256::~CSha256() = default;
CSha256::CSha256(CSha256&& other) noexcept = default;
CSha256& CSha256::operator=(CSha256&& other) noexcept = default;

void CSha256::Update(const void* pData, size_t nLength) {
    if (nLength > 0 && EVP_DigestUpdate(m_pImpl->pContext, pData, nLength) != 1) {
        std::abort();
    }
}

std::string CSha256::FinalBytes() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nSize = 0;
    // A digest of any size other than kDigestSize aborts, so the returned string always holds
    // exactly kDigestSize bytes.
    if (EVP_DigestFinal_ex(m_pImpl->pContext, digest, &nSize) != 1 || nSize != kDigestSize) {
        std::abort();
    }
    m_pImpl->Start();
    return std::string(reinterpret_cast<const char*>(digest), kDigestSize);
}

}  // namespace platform
