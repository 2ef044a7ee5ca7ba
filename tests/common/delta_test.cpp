#include "common/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "tests/support/delta_strings.h"

namespace {

std::string RandomBytes(size_t nCount, unsigned nSeed) {
    std::mt19937 random(nSeed);
    std::string strBytes(nCount, '\0');
    for (char& c : strBytes) {
        c = static_cast<char>(random());
    }
    return strBytes;
}

using testsupport::BasisOf;
using testsupport::ReaderOf;
using testsupport::WriterTo;

// Signature of the old copy, delta of the new file, patch of the old copy,
// each through pieces of odd sizes, as they come off a connection.
struct CRoundTrip {
    std::string strSignature;
    std::string strDelta;
    std::string strRebuilt;
    bool bPatched = false;
};

CRoundTrip RoundTrip(const std::string& strOld, const std::string& strNew) {
    CRoundTrip trip;
    std::string strError;
    EXPECT_TRUE(delta::MakeSignature(static_cast<int64_t>(strOld.size()), ReaderOf(strOld),
                                     WriterTo(trip.strSignature), strError))
        << strError;
    delta::CSignature signature;
    for (size_t nAt = 0; nAt < trip.strSignature.size(); nAt += 1000) {
        EXPECT_TRUE(signature.Take(trip.strSignature.data() + nAt,
                                   std::min<size_t>(1000, trip.strSignature.size() - nAt), strError))
            << strError;
    }
    EXPECT_TRUE(signature.Finish(strError)) << strError;
    EXPECT_TRUE(delta::MakeDelta(signature, ReaderOf(strNew), WriterTo(trip.strDelta), strError))
        << strError;
    delta::CPatcher patcher(BasisOf(strOld), WriterTo(trip.strRebuilt));
    trip.bPatched = true;
    for (size_t nAt = 0; nAt < trip.strDelta.size() && trip.bPatched; nAt += 333) {
        trip.bPatched = patcher.Take(trip.strDelta.data() + nAt,
                                     std::min<size_t>(333, trip.strDelta.size() - nAt), strError);
    }
    trip.bPatched = trip.bPatched && patcher.Finish(strError);
    EXPECT_TRUE(trip.bPatched) << strError;
    return trip;
}

TEST(DeltaTest, ANewFileIsRebuiltFromItsOldCopyAndOnlyWhatChangedTravels) {
    const std::string strOld = RandomBytes(1 << 20, 1);
    std::string strMiddle = strOld;
    strMiddle.replace(500000, 5, "HELLO");
    const struct {
        const char* pszName;
        std::string strNew;
        size_t nMaxDelta;  // at most: a block (4 KiB here) or two per changed place
    } cases[] = {
        {"unchanged", strOld, 1000},
        {"changed at its start", testsupport::WithBytesAt(strOld, 0, "X"), 9000},
        {"changed in the middle", strMiddle, 9000},
        {"changed at its end", testsupport::WithBytesAt(strOld, strOld.size() - 1, "Y"), 9000},
        {"grown", strOld + RandomBytes(10000, 2), 19000},
        {"grown at its start", RandomBytes(100, 3) + strOld, 9000},
        {"shrunk", strOld.substr(0, 700000), 9000},
        {"cut in the middle", strOld.substr(0, 300000) + strOld.substr(400000), 9000},
        {"emptied", "", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CRoundTrip trip = RoundTrip(strOld, c.strNew);
        EXPECT_TRUE(trip.strRebuilt == c.strNew);
        EXPECT_LE(trip.strDelta.size(), c.nMaxDelta);
        // Well under 1% of the file describes it.
        EXPECT_LE(trip.strSignature.size(), strOld.size() / 200);
    }
    // From nothing: an empty old copy (of a file short of the MiB after
    // which a delta of new bytes gives up).
    const std::string strShort = strMiddle.substr(0, 100000);
    const CRoundTrip fromEmpty = RoundTrip("", strShort);
    EXPECT_TRUE(fromEmpty.strRebuilt == strShort);
}

// Bytes from a peer that are not what they claim to be give an error, never
// a file.
TEST(DeltaTest, ASignatureOrDeltaThatIsNotWholeOrNotOneIsRefused) {
    const std::string strOld = RandomBytes(200000, 5);
    std::string strNew = strOld;
    strNew[1000] ^= 1;
    const CRoundTrip good = RoundTrip(strOld, strNew);
    ASSERT_TRUE(good.bPatched);
    std::string strError;

    const struct {
        const char* pszName;
        std::string strBytes;
    } signatures[] = {
        {"empty", ""},
        {"not a signature", "hello, world"},
        {"cut", good.strSignature.substr(0, good.strSignature.size() - 3)},
        {"a delta", good.strDelta},
    };
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.pszName);
        delta::CSignature signature;
        const bool bTaken = signature.Take(c.strBytes.data(), c.strBytes.size(), strError);
        EXPECT_FALSE(bTaken && signature.Finish(strError));
        std::string strDelta;
        EXPECT_FALSE(delta::MakeDelta(signature, ReaderOf(strNew), WriterTo(strDelta), strError));
    }

    const struct {
        const char* pszName;
        std::string strBytes;
        std::string strBasis;
    } deltas[] = {
        {"empty", "", strOld},
        {"not a delta", "hello, world", strOld},
        {"cut", good.strDelta.substr(0, good.strDelta.size() - 2), strOld},
        {"with bytes after its end", good.strDelta + "x", strOld},
        {"a signature", good.strSignature, strOld},
        {"for a longer basis", good.strDelta, strOld.substr(0, 1000)},
    };
    for (const auto& c : deltas) {
        SCOPED_TRACE(c.pszName);
        std::string strRebuilt;
        delta::CPatcher patcher(BasisOf(c.strBasis), WriterTo(strRebuilt));
        const bool bTaken = patcher.Take(c.strBytes.data(), c.strBytes.size(), strError);
        EXPECT_FALSE(bTaken && patcher.Finish(strError));
        EXPECT_FALSE(strError.empty());
    }
}

// A file that is mostly new bytes is not worth a delta: past its first MiB
// the delta gives up, and the file goes whole.
TEST(DeltaTest, ADeltaOfAMostlyNewFileGivesUp) {
    const std::string strOld = RandomBytes(3 << 20, 7);
    std::string strError;
    std::string strSignatureBytes;
    ASSERT_TRUE(delta::MakeSignature(static_cast<int64_t>(strOld.size()), ReaderOf(strOld),
                                     WriterTo(strSignatureBytes), strError));
    delta::CSignature signature;
    ASSERT_TRUE(signature.Take(strSignatureBytes.data(), strSignatureBytes.size(), strError) &&
                signature.Finish(strError));
    const std::string strNew = RandomBytes(3 << 20, 8);
    std::string strDelta;
    EXPECT_FALSE(delta::MakeDelta(signature, ReaderOf(strNew), WriterTo(strDelta), strError));
    EXPECT_EQ(strError, "delta: most of the file is new");
    EXPECT_LT(strDelta.size(), strNew.size() / 2);
    // Half of it new is still a delta.
    const std::string strHalf = strOld.substr(0, strOld.size() / 2) + strNew.substr(strNew.size() / 2);
    strDelta.clear();
    EXPECT_TRUE(delta::MakeDelta(signature, ReaderOf(strHalf), WriterTo(strDelta), strError)) << strError;
}

// A failure to read or to write ends the work with its cause.
TEST(DeltaTest, AReadOrWriteThatFailsEndsTheWork) {
    std::string strError;
    const delta::CReader failing = [](char*, size_t) -> int64_t { return -1; };
    std::string strOut;
    EXPECT_FALSE(delta::MakeSignature(-1, failing, WriterTo(strOut), strError));
    EXPECT_EQ(strError, "signature: the file could not be read");
    const std::string strOld = RandomBytes(100000, 6);
    EXPECT_FALSE(delta::MakeSignature(static_cast<int64_t>(strOld.size()), ReaderOf(strOld),
                                      [](const char*, size_t) { return false; }, strError));
    EXPECT_EQ(strError, "signature: the result could not be written");
}

}  // namespace
