/*
 * Reads, makes and checks Pwd values. Make draws a random salt and derives the key; Format then
 * joins the iteration count, salt and key behind kPrefix, encoding the salt and key with
 * EncodeAdaptedBase64. Parse reverses this with NextField, ParseIterations and
 * DecodeAdaptedBase64, checking every length. FormOf and Verify both use Parse to tell hashed
 * values from clear ones. Clear values and derived keys are compared with EqualsInConstantTime.
 */
#include "server/ftpserver/password.h"

#include <utility>

#include "platform/crypto.h"

namespace {

const char kAdaptedBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

// Bits are collected eight at a time and emitted six at a time, with no padding. One byte gives 2
// characters, 16 salt bytes give 22, and 32 key bytes give 43.
std::string EncodeAdaptedBase64(const std::string& strBytes) {
    std::string strText;
    uint32_t nBits = 0;
    int nBitCount = 0;
    for (char c : strBytes) {
        nBits = (nBits << 8) | static_cast<unsigned char>(c);
        nBitCount += 8;
        while (nBitCount >= 6) {
            nBitCount -= 6;
            strText += kAdaptedBase64[(nBits >> nBitCount) & 0x3F];
        }
    }
    if (nBitCount > 0) {
        // The last 2 or 4 leftover bits are shifted up and zero-filled into one final character.
        strText += kAdaptedBase64[(nBits << (6 - nBitCount)) & 0x3F];
    }
    return strText;
}

// Strict: only the alphabet, no padding, no length that no byte count
// gives, and the unused low bits of the last character zero, so that each
// byte string has exactly one text.
bool DecodeAdaptedBase64(const std::string& strText, std::string& strBytes) {
    // A length that is 1 more than a multiple of 4 leaves a stray 6 bits, which cannot be a whole
    // byte. For example, 5 characters hold 30 bits: 3 bytes plus 6 bits that belong to nothing.
    if (strText.size() % 4 == 1) {
        return false;
    }
    strBytes.clear();
    uint32_t nBits = 0;
    int nBitCount = 0;
    for (char c : strText) {
        int nValue = -1;
        if (c >= 'A' && c <= 'Z') {
            nValue = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            nValue = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            nValue = c - '0' + 52;
        } else if (c == '.') {
            nValue = 62;
        } else if (c == '/') {
            nValue = 63;
        } else {
            return false;
        }
        nBits = (nBits << 6) | static_cast<uint32_t>(nValue);
        nBitCount += 6;
        if (nBitCount >= 8) {
            nBitCount -= 8;
            strBytes += static_cast<char>((nBits >> nBitCount) & 0xFF);
        }
    }
    // At most 2 or 4 bits remain after the last byte, and they must be zero. For example, 22
    // characters hold 132 bits: 16 bytes, with 4 bits that must be zero.
    return (nBits & ((1u << nBitCount) - 1)) == 0;
}

// The next field up to '$' or the end, from nPos on; nPos then stands after
// the '$' (npos when the text ended).
std::string NextField(const std::string& strText, size_t& nPos) {
    // For "600000$salt" read from position 0, the field is "600000" and nPos becomes 7. The last
    // field leaves nPos at npos.
    const size_t nEnd = strText.find('$', nPos);
    std::string strField =
        strText.substr(nPos, nEnd == std::string::npos ? std::string::npos : nEnd - nPos);
    nPos = nEnd == std::string::npos ? std::string::npos : nEnd + 1;
    return strField;
}

bool ParseIterations(const std::string& strText, uint32_t& nIterations) {
    // Allowing at most 9 digits keeps the value below 10^9, so it cannot overflow uint32_t before
    // the limit check. Rejecting a leading '0' gives each count exactly one text and rejects "0"
    // itself.
    if (strText.empty() || strText.size() > 9 || strText[0] == '0') {
        return false;
    }
    uint32_t nValue = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') {
            return false;
        }
        nValue = nValue * 10 + static_cast<uint32_t>(c - '0');
    }
    if (nValue > CPasswordHash::kMaxIterations) {
        return false;
    }
    nIterations = nValue;
    return true;
}

}  // namespace

bool EqualsInConstantTime(const std::string& strLeft, const std::string& strRight) {
    // Every byte of the longer text is looked at whatever the others hold;
    // volatile keeps the compiler from ending the loop at the first
    // difference.
    const size_t nLength = strLeft.size() > strRight.size() ? strLeft.size() : strRight.size();
    // Unequal lengths start the difference as nonzero, so a prefix of the other text never
    // matches. The shorter text is read as zeros past its end.
    volatile unsigned char nDifference = strLeft.size() == strRight.size() ? 0 : 1;
    for (size_t i = 0; i < nLength; ++i) {
        const unsigned char a = i < strLeft.size() ? static_cast<unsigned char>(strLeft[i]) : 0;
        const unsigned char b = i < strRight.size() ? static_cast<unsigned char>(strRight[i]) : 0;
        nDifference = nDifference | static_cast<unsigned char>(a ^ b);
    }
    return nDifference == 0;
}

CPasswordHash::EForm CPasswordHash::FormOf(const std::string& strPwd) {
    // rfind with position 0 only tests whether strPwd begins with kPrefix.
    if (strPwd.rfind(kPrefix, 0) != 0) {
        return kClear;
    }
    CPasswordHash hash;
    return Parse(strPwd, hash) ? kHashed : kMalformed;
}

bool CPasswordHash::Parse(const std::string& strPwd, CPasswordHash& hash) {
    const std::string strPrefix = kPrefix;
    if (strPwd.rfind(strPrefix, 0) != 0) {
        return false;
    }
    size_t nPos = strPrefix.size();
    CPasswordHash parsed;
    // The fields are checked in order: iterations, then salt, then key. Each later field must
    // exist, the salt must hold 1 to kMaxSaltBytes bytes, the key exactly kKeyBytes, and nothing
    // may follow the key (nPos must be npos). All of this is filled into parsed, so hash changes
    // only on success.
    if (!ParseIterations(NextField(strPwd, nPos), parsed.m_nIterations) ||
        nPos == std::string::npos || !DecodeAdaptedBase64(NextField(strPwd, nPos), parsed.m_strSalt) ||
        parsed.m_strSalt.empty() || parsed.m_strSalt.size() > kMaxSaltBytes ||
        nPos == std::string::npos || !DecodeAdaptedBase64(NextField(strPwd, nPos), parsed.m_strKey) ||
        parsed.m_strKey.size() != kKeyBytes || nPos != std::string::npos) {
        return false;
    }
    hash = std::move(parsed);
    return true;
}

bool CPasswordHash::Make(const std::string& strPassword, uint32_t nIterations,
                         std::string& strPwd) {
    if (nIterations == 0 || nIterations > kMaxIterations) {
        return false;
    }
    CPasswordHash hash;
    hash.m_nIterations = nIterations;
    // The salt is sized first because RandomBytes fills the existing buffer in place.
    hash.m_strSalt.assign(kSaltBytes, '\0');
    if (!platform::RandomBytes(hash.m_strSalt.data(), hash.m_strSalt.size()) ||
        !platform::DerivePbkdf2Sha256(strPassword, hash.m_strSalt, nIterations, kKeyBytes,
                                      hash.m_strKey)) {
        return false;
    }
    strPwd = hash.Format();
    return true;
}

bool CPasswordHash::Verify(const std::string& strPwd, const std::string& strOffered) {
    if (strPwd.rfind(kPrefix, 0) != 0) {
        // A value without the prefix is the password itself.
        return EqualsInConstantTime(strPwd, strOffered);
    }
    CPasswordHash hash;
    std::string strKey;
    // A malformed value fails at Parse, before any key is derived.
    return Parse(strPwd, hash) &&
           platform::DerivePbkdf2Sha256(strOffered, hash.m_strSalt, hash.m_nIterations,
                                        kKeyBytes, strKey) &&
           EqualsInConstantTime(strKey, hash.m_strKey);
}

void CPasswordHash::VerifyDecoy(const std::string& strOffered) {
    // The salt is fixed and the derived key is thrown away; only the time that the derivation
    // takes matters here.
    static const std::string kDecoySalt(kSaltBytes, '\x5A');
    std::string strKey;
    platform::DerivePbkdf2Sha256(strOffered, kDecoySalt, kDefaultIterations, kKeyBytes, strKey);
}

std::string CPasswordHash::Format() const {
    // The text Make produces parses back through Parse, because Make keeps the iterations within 1
    // to kMaxIterations and the key at kKeyBytes.
    return kPrefix + std::to_string(m_nIterations) + "$" + EncodeAdaptedBase64(m_strSalt) + "$" +
           EncodeAdaptedBase64(m_strKey);
}
