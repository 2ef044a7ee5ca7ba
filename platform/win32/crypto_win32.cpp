#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/crypto.h"

// CNG (bcrypt.dll), there from Windows Vista on and in Wine. The algorithm
// providers are opened once per process: opening one is the costly part,
// and an open handle may be used by any thread.

namespace platform {

namespace {

bool Succeeded(NTSTATUS nStatus) { return nStatus >= 0; }

// SHA-256 as a plain digest, or as the HMAC that PBKDF2 needs; null when the
// provider cannot be opened.
BCRYPT_ALG_HANDLE OpenSha256(bool bHmac) {
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&hAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               bHmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0))) {
        return nullptr;
    }
    return hAlgorithm;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
    static const BCRYPT_ALG_HANDLE hAlgorithm = OpenSha256(false);
    return hAlgorithm;
}

BCRYPT_ALG_HANDLE HmacSha256Provider() {
    static const BCRYPT_ALG_HANDLE hAlgorithm = OpenSha256(true);
    return hAlgorithm;
}

}  // namespace

bool RandomBytes(void* pBuffer, size_t nLength) {
    auto* pBytes = static_cast<unsigned char*>(pBuffer);
    while (nLength > 0) {
        const ULONG nPiece = nLength > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(nLength);
        if (!Succeeded(BCryptGenRandom(nullptr, pBytes, nPiece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        pBytes += nPiece;
        nLength -= nPiece;
    }
    return true;
}

bool DerivePbkdf2Sha256(const std::string& strPassword, const std::string& strSalt,
                        uint32_t nIterations, size_t nLength, std::string& strKey) {
    strKey.clear();
    // The same limits as on other systems, so that a stored value works
    // everywhere or nowhere.
    if (nIterations == 0 || nIterations > INT_MAX || nLength == 0 || nLength > INT_MAX ||
        strPassword.size() > INT_MAX || strSalt.size() > INT_MAX) {
        return false;
    }
    BCRYPT_ALG_HANDLE hAlgorithm = HmacSha256Provider();
    if (hAlgorithm == nullptr) {
        return false;
    }
    std::string strOut(nLength, '\0');
    // CNG takes non-const buffers but only reads them; an empty one is
    // passed as null.
    auto bytesOf = [](const std::string& strText) {
        return strText.empty()
                   ? nullptr
                   : reinterpret_cast<PUCHAR>(const_cast<char*>(strText.data()));
    };
    if (!Succeeded(BCryptDeriveKeyPBKDF2(
            hAlgorithm, bytesOf(strPassword), static_cast<ULONG>(strPassword.size()),
            bytesOf(strSalt), static_cast<ULONG>(strSalt.size()), nIterations,
            reinterpret_cast<PUCHAR>(strOut.data()), static_cast<ULONG>(nLength), 0))) {
        return false;
    }
    strKey = std::move(strOut);
    return true;
}

struct CSha256::CImpl {
    BCRYPT_HASH_HANDLE hHash = nullptr;

    CImpl() { Start(); }
    ~CImpl() {
        if (hHash != nullptr) {
            BCryptDestroyHash(hHash);
        }
    }
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    // A finished hash object cannot take more data; each message gets a new
    // one (the object memory is CNG's own, allocated for us).
    void Start() {
        if (hHash != nullptr) {
            BCryptDestroyHash(hHash);
            hHash = nullptr;
        }
        BCRYPT_ALG_HANDLE hAlgorithm = Sha256Provider();
        if (hAlgorithm == nullptr ||
            !Succeeded(BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0))) {
            std::abort();
        }
    }
};

CSha256::CSha256() : m_pImpl(std::make_unique<CImpl>()) {}
CSha256::~CSha256() = default;
CSha256::CSha256(CSha256&& other) noexcept = default;
CSha256& CSha256::operator=(CSha256&& other) noexcept = default;

void CSha256::Update(const void* pData, size_t nLength) {
    auto* pBytes = static_cast<PUCHAR>(const_cast<void*>(pData));
    while (nLength > 0) {
        const ULONG nPiece = nLength > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(nLength);
        if (!Succeeded(BCryptHashData(m_pImpl->hHash, pBytes, nPiece, 0))) {
            std::abort();
        }
        pBytes += nPiece;
        nLength -= nPiece;
    }
}

std::string CSha256::FinalBytes() {
    std::string strDigest(kDigestSize, '\0');
    if (!Succeeded(BCryptFinishHash(m_pImpl->hHash, reinterpret_cast<PUCHAR>(strDigest.data()),
                                    static_cast<ULONG>(kDigestSize), 0))) {
        std::abort();
    }
    m_pImpl->Start();
    return strDigest;
}

}  // namespace platform
