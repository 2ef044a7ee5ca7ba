#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A Pwd value of the settings file is either the password itself (compared
// byte for byte, as always) or a salted, slow hash of it in the form that
// passlib and Django also write and read:
//
//   $pbkdf2-sha256$<iterations>$<salt>$<key>
//
// PBKDF2-HMAC-SHA256 with <iterations> rounds (decimal, no leading zero),
// <salt> and <key> in the adapted base64 of passlib (the standard alphabet
// with '.' for '+', no '=' padding): 16 random bytes of salt when we make
// one, and always 32 bytes of key. A value that starts with the prefix is a
// hash; one that cannot be read as a whole is malformed, and nothing
// matches it.
class CPasswordHash {
public:
    static constexpr const char* kPrefix = "$pbkdf2-sha256$";
    // OWASP's advice for PBKDF2-HMAC-SHA256 in 2023 and still in 2026; about
    // a quarter of a second on a current processor core.
    static constexpr uint32_t kDefaultIterations = 600000;
    // Some seconds of one processor core: more would hold a login (and a
    // stop that waits for it) for minutes, and a digit too many slips in
    // unseen.
    static constexpr uint32_t kMaxIterations = 10000000;
    static constexpr size_t kSaltBytes = 16;
    static constexpr size_t kMaxSaltBytes = 1024;
    static constexpr size_t kKeyBytes = 32;

    enum EForm { kClear, kHashed, kMalformed };

    // What kind of Pwd value strPwd is.
    static EForm FormOf(const std::string& strPwd);

    // Reads a hashed Pwd value; false (hash unchanged) when it is not one or
    // is malformed.
    static bool Parse(const std::string& strPwd, CPasswordHash& hash);

    // The hashed Pwd value of strPassword: fresh random salt, nIterations
    // rounds (1 to kMaxIterations). False when no random salt can be had or
    // the derivation fails.
    static bool Make(const std::string& strPassword, uint32_t nIterations,
                     std::string& strPwd);

    // Whether strOffered is the password that the Pwd value strPwd stands
    // for: a clear value must equal it, a hashed one must give the same key.
    // Runs for as long as the hash's iterations take, on the caller's thread;
    // the comparison itself takes the same time however much of the value
    // matches. A malformed value matches nothing.
    static bool Verify(const std::string& strPwd, const std::string& strOffered);

    // Takes as long as Verify with a hashed value of kDefaultIterations, and
    // matches nothing: for a name that has no account, so that its answer
    // comes no faster than that of an account with a hashed password.
    static void VerifyDecoy(const std::string& strOffered);

    // The Pwd value of this hash.
    std::string Format() const;

    uint32_t m_nIterations = 0;
    std::string m_strSalt;  // raw bytes
    std::string m_strKey;   // raw bytes, kKeyBytes of them
};

// Whether the two texts are equal, in a time that depends on their lengths
// only, never on where they first differ.
bool EqualsInConstantTime(const std::string& strLeft, const std::string& strRight);
