#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The cryptographic primitives of the system's own library: OpenSSL's
// libcrypto on Linux, CNG (bcrypt.dll) on Windows. Nothing here is our own
// cryptography; the layer only gives both libraries one small interface.
//
// Every function and object may be used from any thread; one CSha256 object
// by one thread at a time.

namespace platform {

// Fills nLength bytes at pBuffer from the system's cryptographically secure
// random source. False (the buffer's contents unspecified) when the source
// fails; the caller must then not use the bytes.
bool RandomBytes(void* pBuffer, size_t nLength);

// PBKDF2 with HMAC-SHA256 (RFC 8018): strKey receives nLength bytes derived
// from strPassword and strSalt (both arbitrary bytes, empty allowed) with
// nIterations rounds. The time taken grows linearly with nIterations.
// False, with strKey empty, when nIterations or nLength is 0, when
// nIterations is above 2^31 - 1 (libcrypto's limit) or the library fails.
bool DerivePbkdf2Sha256(const std::string& strPassword, const std::string& strSalt,
                        uint32_t nIterations, size_t nLength, std::string& strKey);

// An incremental SHA-256 digest (FIPS 180-4). Feed the message in pieces of
// any size with Update; Final gives its digest and starts a new, empty
// message, so one object digests many messages one after the other.
class CSha256 {
public:
    static constexpr size_t kDigestSize = 32;

    CSha256();
    ~CSha256();
    // A moved-from object may only be assigned to or destroyed.
    CSha256(CSha256&& other) noexcept;
    CSha256& operator=(CSha256&& other) noexcept;
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;

    // Adds nLength bytes at pData (null allowed when nLength is 0) to the
    // message.
    void Update(const void* pData, size_t nLength);
    void Update(const std::string& strData) { Update(strData.data(), strData.size()); }

    // The digest as 64 lower-case hexadecimal digits; the object then holds
    // an empty message.
    std::string Final();
    // The same digest as its kDigestSize raw bytes.
    std::string FinalBytes();

    // The library can fail only when memory runs out or it is broken; a
    // digest that silently came out wrong would be worse than none, so such
    // a failure ends the process (std::abort) rather than being reported.
    struct CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace platform
