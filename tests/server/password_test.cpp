/*
 * Tests CPasswordHash, which reads a stored password value as clear text, as a passlib-style
 * PBKDF2-SHA256 hash or as a malformed hash, and checks an offered password against it. Parse
 * splits a hash into iterations, salt and key, and Format writes it back. Make builds a new salted
 * hash, and Verify picks its comparison from what FormOf reports. Malformed values match nothing.
 * EqualsInConstantTime is tested as plain byte equality.
 */
#include "server/ftpserver/password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Made elsewhere (Python's hashlib.pbkdf2_hmac, in passlib's form): the
// second has both of the adapted alphabet's own characters, '.' and '/'.
const char* const kHorse =
    "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$yRTMTwbMbo9G0VfjobWqerzuuxe7BETNTErBbKKumGQ";
const char* const kAlice =
    "$pbkdf2-sha256$1000$dGFuZHJlbC1zYWx0LTEyMw$aNFzv5zII/zvrTLMr02.0tEySnUUkvLsikT.FFM3xWQ";

// A hash made by another tool must parse into its parts and format back to the very same text, so
// a stored value survives a read and a rewrite.
TEST(PasswordHash, ReadsAndChecksAHashMadeElsewhere) {
    CPasswordHash hash;
    ASSERT_TRUE(CPasswordHash::Parse(kAlice, hash));
    EXPECT_EQ(hash.m_nIterations, 1000u);
    EXPECT_EQ(hash.m_strSalt, "tandrel-salt-123");
    EXPECT_EQ(hash.m_strKey.size(), CPasswordHash::kKeyBytes);
    EXPECT_EQ(hash.Format(), kAlice);

    struct Case {
        const char* pszPwd;
        const char* pszOffered;
        bool bMatches;
    };
    // Only the exact password matches: one changed letter, a trailing space, a dropped character
    // or the empty string all fail.
    const Case cases[] = {
        {kHorse, "correct horse", true},
        {kHorse, "correct horsE", false},
        {kHorse, "correct horse ", false},
        {kHorse, "", false},
        {kAlice, "alicepw", true},
        {kAlice, "alicep", false},
        // The value itself is no password.
        {kAlice, kAlice, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszPwd) + " / " + c.pszOffered);
        EXPECT_EQ(CPasswordHash::FormOf(c.pszPwd), CPasswordHash::kHashed);
        EXPECT_EQ(CPasswordHash::Verify(c.pszPwd, c.pszOffered), c.bMatches);
    }
}

// Make draws a new salt on each call, so two hashes of one password differ, yet both verify.
TEST(PasswordHash, MakesAFreshlySaltedHashThatVerifies) {
    std::string strFirst;
    std::string strSecond;
    ASSERT_TRUE(CPasswordHash::Make("s3cret", 2000, strFirst));
    ASSERT_TRUE(CPasswordHash::Make("s3cret", 2000, strSecond));
    // rfind from position 0 looks only at the start, so a result of 0 means the text begins with
    // the prefix and the iteration count.
    EXPECT_EQ(strFirst.rfind("$pbkdf2-sha256$2000$", 0), 0u) << strFirst;
    // 16 bytes of salt and 32 of key in the adapted base64: 22 and 43
    // characters.
    EXPECT_EQ(strFirst.size(), std::string("$pbkdf2-sha256$2000$").size() + 22 + 1 + 43);
    EXPECT_NE(strFirst, strSecond);
    CPasswordHash hash;
    ASSERT_TRUE(CPasswordHash::Parse(strFirst, hash));
    EXPECT_EQ(hash.m_strSalt.size(), CPasswordHash::kSaltBytes);
    EXPECT_TRUE(CPasswordHash::Verify(strFirst, "s3cret"));
    EXPECT_TRUE(CPasswordHash::Verify(strSecond, "s3cret"));
    EXPECT_FALSE(CPasswordHash::Verify(strFirst, "s3cre"));

    // A refused iteration count, zero or one past kMaxIterations, makes Make return false and
    // leaves the output string untouched.
    std::string strPwd = "unchanged";
    EXPECT_FALSE(CPasswordHash::Make("s3cret", 0, strPwd));
    EXPECT_FALSE(CPasswordHash::Make("s3cret", CPasswordHash::kMaxIterations + 1, strPwd));
    EXPECT_EQ(strPwd, "unchanged");
}

// A value that starts like a hash but is not a whole, well-formed one lets
// nobody in: not the empty password, not the value itself, not the
// password that the intact value stands for.
TEST(PasswordHash, AMalformedHashMatchesNothing) {
    // The salt and key of kHorse, put back together below into values that are each wrong in one
    // way.
    const std::string strSalt = "AAECAwQFBgcICQoLDA0ODw";
    const std::string strKey = "yRTMTwbMbo9G0VfjobWqerzuuxe7BETNTErBbKKumGQ";
    const std::string strHead = "$pbkdf2-sha256$";
    // The count must be plain decimal digits in range: empty, zero, a leading zero, a sign, an
    // exponent and counts past the limit all fail. 4294968296 is 2^32 plus 1000, which is 1000
    // when cut to 32 bits. Padding, a '+' outside the adapted alphabet, and anything after the key
    // fail too.
    const std::string cases[] = {
        strHead,
        strHead + "1000",
        strHead + "1000$" + strSalt,
        strHead + "1000$" + strSalt + "$",
        strHead + "$" + strSalt + "$" + strKey,
        strHead + "0$" + strSalt + "$" + strKey,
        strHead + "01000$" + strSalt + "$" + strKey,
        strHead + "+1000$" + strSalt + "$" + strKey,
        strHead + "1e3$" + strSalt + "$" + strKey,
        strHead + "10000001$" + strSalt + "$" + strKey,
        strHead + "4294968296$" + strSalt + "$" + strKey,
        strHead + "1000$$" + strKey,
        strHead + "1000$AAECAwQFBgcICQoLDA0ODw==$" + strKey,
        strHead + "1000$AAECAwQFBgc+CQoLDA0ODw$" + strKey,
        strHead + "1000$" + strSalt.substr(0, 21) + "$" + strKey,  // a length no bytes have
        strHead + "1000$AAECAwQFBgcICQoLDA0ODx$" + strKey,   // stray low bits
        strHead + "1000$" + strSalt + "$" + strKey.substr(0, 42),  // 31 bytes of key
        strHead + "1000$" + strSalt + "$" + strKey + "AA",         // 33 bytes
        strHead + "1000$" + strSalt + "$" + strKey + "$",
        strHead + "1000$" + strSalt + "$" + strKey + "$x",
        strHead + "1000$" + strSalt + "$" + strKey + " ",
        strHead + " 1000$" + strSalt + "$" + strKey,
    };
    for (const std::string& strPwd : cases) {
        SCOPED_TRACE(strPwd);
        EXPECT_EQ(CPasswordHash::FormOf(strPwd), CPasswordHash::kMalformed);
        CPasswordHash hash;
        EXPECT_FALSE(CPasswordHash::Parse(strPwd, hash));
        // Each malformed value is tried against the empty password, against itself and against the
        // password that kHorse holds.
        for (const std::string& strOffered : {std::string(), strPwd, std::string("correct horse")}) {
            EXPECT_FALSE(CPasswordHash::Verify(strPwd, strOffered));
        }
    }
}

// Everything that does not start with the prefix exactly is the password
// itself, and compares as it always has: byte for byte.
TEST(PasswordHash, AClearPwdIsComparedByteForByte) {
    struct Case {
        const char* pszPwd;
        const char* pszOffered;
        bool bMatches;
    };
    // Only the exact lower-case prefix with its closing dollar makes a hash. An upper-case copy,
    // another digest name, and the prefix without its dollar are all clear passwords.
    const Case cases[] = {
        {"pw", "pw", true},
        {"pw", "PW", false},
        {"pw", "pw ", false},
        {"pw", "p", false},
        {"", "", true},
        {"", "x", false},
        {"$PBKDF2-SHA256$1000$AAECAwQFBgcICQoLDA0ODw$yRTMTwbMbo9G0VfjobWqerzuuxe7BETNTErBbKKumGQ",
         "$PBKDF2-SHA256$1000$AAECAwQFBgcICQoLDA0ODw$yRTMTwbMbo9G0VfjobWqerzuuxe7BETNTErBbKKumGQ",
         true},
        {"$pbkdf2-sha1$1$AA$AA", "$pbkdf2-sha1$1$AA$AA", true},
        {"$pbkdf2-sha256", "$pbkdf2-sha256", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszPwd) + " / " + c.pszOffered);
        EXPECT_EQ(CPasswordHash::FormOf(c.pszPwd), CPasswordHash::kClear);
        EXPECT_EQ(CPasswordHash::Verify(c.pszPwd, c.pszOffered), c.bMatches);
    }
}

TEST(PasswordHash, ConstantTimeComparisonIsEquality) {
    struct Case {
        std::string strLeft;
        std::string strRight;
        bool bEqual;
    };
    using namespace std::string_literals;
    // The s suffix keeps the NUL byte, so these strings differ from their partners only by length,
    // and that must count as unequal.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "\0"s, false},
        {"a\0"s, "a"s, false},
        {"\x80\xff", "\x80\xff", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EqualsInConstantTime(c.strLeft, c.strRight), c.bEqual)
            << c.strLeft << " / " << c.strRight;
    }
}

}  // namespace
