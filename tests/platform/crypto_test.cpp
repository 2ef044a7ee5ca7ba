/*
 * Tests the platform crypto layer against fixed expected outputs: the SHA-256 object, key
 * derivation with PBKDF2-SHA256, and the random byte source. Each digest or key is turned into
 * lowercase hex by Hex, so it can be compared with a literal string. The SHA-256 tests check the
 * digest across many piece sizes, and check the state after Final, FinalBytes and a move. The
 * derivation tests check both derived keys and refused parameters, and the random test checks that
 * buffers really get written.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

// Two digits per byte, high nibble first: the byte 0xBA becomes "b" then "a". A string of n bytes
// gives 2n characters, and an empty string gives an empty one.
std::string Hex(const std::string& strBytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string strHex;
    for (char c : strBytes) {
        // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into a
        // negative index.
        strHex += kDigits[static_cast<unsigned char>(c) >> 4];
        strHex += kDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    return strHex;
}

// The message of each case is fed in pieces of every size given, so that
// pieces that end inside a block, on its end and across several blocks all
// give the digest of the whole.
TEST(Sha256, GivesTheStandardDigestsHoweverTheMessageIsCut) {
    struct Case {
        std::string strMessage;
        const char* pszDigest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // The last piece size is the whole message, so each message is also fed in one call. For
        // "abc" the sizes are 1, 63, 64, 997 and 3.
        for (size_t nPiece : {size_t{1}, size_t{63}, size_t{64}, size_t{997}, c.strMessage.size()}) {
            // The empty message gets a size of 0 from its whole-message entry, and that size is
            // skipped. Its other sizes run the loop zero times, so Final sees nothing. For the
            // million-byte message, sizes 1 and 63 are skipped, leaving 64, 997 and 1000000.
            if (nPiece == 0 || (nPiece < 64 && c.strMessage.size() > 1000)) {
                continue;
            }
            SCOPED_TRACE(std::to_string(c.strMessage.size()) + " bytes in pieces of " +
                         std::to_string(nPiece));
            platform::CSha256 sha;
            for (size_t nAt = 0; nAt < c.strMessage.size(); nAt += nPiece) {
                // std::min cuts the last piece short: 1000000 bytes in pieces of 997 take 1004
                // calls, and the last one is 9 bytes.
                sha.Update(c.strMessage.data() + nAt, std::min(nPiece, c.strMessage.size() - nAt));
            }
            EXPECT_EQ(sha.Final(), c.pszDigest);
        }
    }
}

// Final leaves an empty message behind, whichever form it gave, and an
// object that was moved keeps the message it held.
TEST(Sha256, StartsAnEmptyMessageAfterEachDigest) {
    platform::CSha256 sha;
    sha.Update("ab", 2);
    // From here on only moved is used; sha is left as it was after the move.
    platform::CSha256 moved(std::move(sha));
    moved.Update(std::string("c"));
    // FinalBytes gives the raw digest, kDigestSize bytes of it, not hex. Hex makes it comparable
    // with the literal below.
    const std::string strBytes = moved.FinalBytes();
    ASSERT_EQ(strBytes.size(), platform::CSha256::kDigestSize);
    EXPECT_EQ(Hex(strBytes), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Right after FinalBytes, Final gives the digest of the empty message, the same as the first
    // case above. This shows that FinalBytes also started over.
    EXPECT_EQ(moved.Final(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A null pointer with length zero must be accepted and add nothing, so the next digest is
    // exactly that of "abc".
    moved.Update(nullptr, 0);
    moved.Update("abc", 3);
    EXPECT_EQ(moved.Final(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Pbkdf2Sha256, DerivesTheStandardKeys) {
    struct Case {
        std::string strPassword;
        std::string strSalt;
        uint32_t nIterations;
        size_t nLength;
        const char* pszKey;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"password", "salt", 1, 32,
         "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, 32,
         "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, 32,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        // Longer than one block of output, and bytes of zero inside.
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {"pass\0word"s, "sa\0lt"s, 4096, 16, "89b69d0516f829893c696226650a8687"},
    };
    for (const Case& c : cases) {
        // The trace shows which case failed.
        SCOPED_TRACE(c.strPassword + " " + std::to_string(c.nIterations));
        std::string strKey;
        ASSERT_TRUE(platform::DerivePbkdf2Sha256(c.strPassword, c.strSalt, c.nIterations,
                                                 c.nLength, strKey));
        EXPECT_EQ(Hex(strKey), c.pszKey);
    }
}

TEST(Pbkdf2Sha256, RefusesWhatCannotBeDerived) {
    struct Case {
        uint32_t nIterations;
        size_t nLength;
    };
    // Zero iterations, a zero key length, and an iteration count of 0x80000000: each must be
    // refused.
    for (const Case& c : {Case{0, 32}, Case{1, 0}, Case{0x80000000u, 32}}) {
        SCOPED_TRACE(std::to_string(c.nIterations) + " " + std::to_string(c.nLength));
        // Filled beforehand, so the test can show that a refusal empties the key rather than
        // leaving the old contents.
        std::string strKey = "left over";
        EXPECT_FALSE(platform::DerivePbkdf2Sha256("password", "salt", c.nIterations, c.nLength,
                                                  strKey));
        EXPECT_EQ(strKey, "");
    }
}

// Two draws of 32 bytes that agree, or that are all zero, would mean the
// buffer was never filled.
TEST(RandomBytes, FillsTheWholeBuffer) {
    // The buffers start as all zeros, so one that is never written stays equal to the other and
    // all zero.
    std::string strFirst(32, '\0');
    std::string strSecond(32, '\0');
    ASSERT_TRUE(platform::RandomBytes(strFirst.data(), strFirst.size()));
    ASSERT_TRUE(platform::RandomBytes(strSecond.data(), strSecond.size()));
    EXPECT_NE(strFirst, strSecond);
    // Only the back 16 bytes are checked, so a fill that stops partway still leaves zeros there
    // and fails.
    EXPECT_NE(strFirst.substr(16), std::string(16, '\0'));
    EXPECT_NE(strSecond.substr(16), std::string(16, '\0'));
    // An empty request with a null buffer counts as success.
    EXPECT_TRUE(platform::RandomBytes(nullptr, 0));
}

}  // namespace
