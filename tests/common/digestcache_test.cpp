#include "common/digestcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "platform/file.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// Times settle within 50 ms here, so that a test need not wait the real
// two seconds; every change is made 60 ms after the last one, past any tick
// of the file system's clock.
constexpr int64_t kTestSettledNs = 50'000'000;

void LetTimesSettle() { std::this_thread::sleep_for(60ms); }

// The cache as the server uses it: look, read on a miss, keep.
std::string Digest(CDigestCache& cache, const std::string& strPath, bool& bRead) {
    const CDigestCache::CLookup lookup = cache.Find(strPath);
    bRead = !lookup.bHit;
    if (lookup.bHit) {
        return lookup.strDigest;
    }
    // What the file holds stands in for its digest: the cache never looks
    // inside.
    std::ifstream in(strPath, std::ios::binary);
    std::string strContent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cache.Store(strPath, lookup, "digest of " + strContent);
    return "digest of " + strContent;
}

TEST(DigestCacheTest, AFileIsReadAgainAfterAnyChangeOfItsIdentityAndOnlyThen) {
    namespace fs = std::filesystem;
    struct Case {
        const char* pszName;
        std::function<void(const testsupport::CTempDir&, const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const testsupport::CTempDir&, const std::string&) {}},
        {"same size, modification time set back",
         [](const testsupport::CTempDir& dir, const std::string& strPath) {
             const fs::file_time_type before = fs::last_write_time(strPath);
             ASSERT_TRUE(dir.WriteFile("f", "HELLO"));
             fs::last_write_time(strPath, before);
         }},
        {"appended", [](const testsupport::CTempDir& dir,
                        const std::string&) { ASSERT_TRUE(dir.WriteFile("f", "hello!")); }},
        {"replaced by another file",
         [](const testsupport::CTempDir& dir, const std::string& strPath) {
             ASSERT_TRUE(dir.WriteFile("g", "world"));
             fs::rename(dir.Join("g"), strPath);
         }},
        {"touched", [](const testsupport::CTempDir&, const std::string& strPath) {
             fs::last_write_time(strPath, fs::last_write_time(strPath) + 1s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        testsupport::CTempDir dir;
        const std::string strPath = dir.Join("f");
        ASSERT_TRUE(dir.WriteFile("f", "hello"));
        CDigestCache cache(100, kTestSettledNs);
        LetTimesSettle();
        bool bRead = false;
        EXPECT_EQ(Digest(cache, strPath, bRead), "digest of hello");
        EXPECT_TRUE(bRead);
        LetTimesSettle();
        c.change(dir, strPath);
        const std::string strNow = dir.ReadFile("f").value_or("");
        EXPECT_EQ(Digest(cache, strPath, bRead), "digest of " + strNow);
        EXPECT_EQ(bRead, std::string(c.pszName) != "nothing");
    }
}

// A file written within the settling time, or while it was read, is read
// again next time: its times may not tell a later write from it.
TEST(DigestCacheTest, NothingIsKeptOfAFileThatMayStillBeChanging) {
    testsupport::CTempDir dir;
    const std::string strPath = dir.Join("f");
    ASSERT_TRUE(dir.WriteFile("f", "hello"));
    {
        CDigestCache cache(100, 10'000'000'000);
        bool bRead = false;
        Digest(cache, strPath, bRead);
        Digest(cache, strPath, bRead);
        EXPECT_TRUE(bRead) << "kept though just written";
    }
    CDigestCache cache(100, kTestSettledNs);
    LetTimesSettle();
    const CDigestCache::CLookup lookup = cache.Find(strPath);
    LetTimesSettle();
    ASSERT_TRUE(dir.WriteFile("f", "HELLO"));
    cache.Store(strPath, lookup, "digest of hello");
    bool bRead = false;
    EXPECT_EQ(Digest(cache, strPath, bRead), "digest of HELLO");
    EXPECT_TRUE(bRead);
    // Neither a failed read nor a file that is not there is kept.
    LetTimesSettle();
    cache.Store(strPath, cache.Find(strPath), "");
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.Find(dir.Join("missing")).bIdentified);
}

TEST(DigestCacheTest, AFullCacheMakesRoomAndStaysWithinItsBound) {
    testsupport::CTempDir dir;
    for (int i = 0; i < 5; ++i) {
        const std::string strNumber = std::to_string(i);
        ASSERT_TRUE(dir.WriteFile(std::string("f").append(strNumber), strNumber));
    }
    LetTimesSettle();
    CDigestCache cache(3, kTestSettledNs);
    for (int i = 0; i < 5; ++i) {
        bool bRead = false;
        const std::string strNumber = std::to_string(i);
        EXPECT_EQ(Digest(cache, dir.Join(std::string("f").append(strNumber)), bRead),
                  std::string("digest of ").append(strNumber));
        EXPECT_LE(cache.Size(), 3u);
    }
    bool bRead = false;
    Digest(cache, dir.Join("f4"), bRead);
    EXPECT_FALSE(bRead);
}

// What a process wrote and put in place is kept with the digest of the
// bytes written, without the settling time; any later change still reads
// the file again.
TEST(DigestCacheTest, AFileJustWrittenIsKeptWithTheDigestOfWhatWasWritten) {
    namespace fs = std::filesystem;
    testsupport::CTempDir dir;
    const std::string strPath = dir.Join("f");
    ASSERT_TRUE(dir.WriteFile("f", "hello"));
    CDigestCache cache(100, 10'000'000'000);
    cache.Record(strPath, "digest of hello");
    bool bRead = true;
    EXPECT_EQ(Digest(cache, strPath, bRead), "digest of hello");
    EXPECT_FALSE(bRead);
    LetTimesSettle();
    const fs::file_time_type before = fs::last_write_time(strPath);
    ASSERT_TRUE(dir.WriteFile("f", "HELLO"));
    fs::last_write_time(strPath, before);
    EXPECT_EQ(Digest(cache, strPath, bRead), "digest of HELLO");
    EXPECT_TRUE(bRead);
    cache.Record(dir.Join("missing"), "digest of nothing");
    cache.Record(strPath, "");
    EXPECT_EQ(cache.Size(), 0u);
}

// Times in whole hundredths of a second (FAT; a copy that kept only whole
// seconds) may not move with a write in the next second: such a file waits
// longer than the settling time before it is kept, and a written one is not
// kept at all.
TEST(DigestCacheTest, AFileWithCoarseTimesIsKeptOnlyOnceThoseHaveSettled) {
    namespace fs = std::filesystem;
    testsupport::CTempDir dir;
    const std::string strPath = dir.Join("f");
    ASSERT_TRUE(dir.WriteFile("f", "hello"));
    const auto wholeSecond = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(strPath));
    fs::last_write_time(strPath, wholeSecond);
    CDigestCache cache(100, kTestSettledNs);
    LetTimesSettle();
    bool bRead = false;
    Digest(cache, strPath, bRead);
    Digest(cache, strPath, bRead);
    EXPECT_TRUE(bRead) << "kept though its times are coarse and recent";
    cache.Record(strPath, "digest of hello");
    EXPECT_EQ(cache.Size(), 0u);
}

// A path may hold the saved file's separator where the system allows it.
#ifdef _WIN32
const std::string kOddName = "b c d";
#else
const std::string kOddName = "b\tc d";
#endif

class DigestCacheSavedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.WriteFile("a", "alpha"));
        ASSERT_TRUE(m_dir.WriteFile(kOddName, "beta"));
        LetTimesSettle();
    }
    // The saved file holds real digests only.
    static std::string Md5Of(const std::string& strText) {
        CMD5Checksum md5;
        md5.Update(strText.data(), strText.size());
        return md5.Final();
    }
    // Looks the file up and reads it on a miss, as Digest does.
    std::string Md5(CDigestCache& cache, const std::string& strName, bool& bRead) {
        const CDigestCache::CLookup lookup = cache.Find(m_dir.Join(strName));
        bRead = !lookup.bHit;
        if (lookup.bHit) {
            return lookup.strDigest;
        }
        const std::string strDigest = Md5Of(m_dir.ReadFile(strName).value_or(""));
        cache.Store(m_dir.Join(strName), lookup, strDigest);
        return strDigest;
    }
    // A cache that has read both files, saved to the cache folder.
    void SaveBoth() {
        CDigestCache cache(100, kTestSettledNs);
        bool bRead = false;
        Md5(cache, "a", bRead);
        Md5(cache, kOddName, bRead);
        platform::CError error;
        ASSERT_TRUE(cache.Save(m_strSaved, &error)) << error.GetText();
    }
    testsupport::CTempDir m_dir;
    const std::string m_strSaved = m_dir.Join("cache/tandrel/digests");
};

TEST_F(DigestCacheSavedTest, ANewProcessReadsOnlyTheFilesThatChangedSinceTheSave) {
    SaveBoth();
    LetTimesSettle();
    ASSERT_TRUE(m_dir.WriteFile("a", "ALPHA"));
    CDigestCache cache(100, kTestSettledNs);
    ASSERT_TRUE(cache.Load(m_strSaved));
    EXPECT_EQ(cache.Size(), 2u);
    bool bRead = false;
    EXPECT_EQ(Md5(cache, kOddName, bRead), Md5Of("beta"));
    EXPECT_FALSE(bRead);
    EXPECT_EQ(Md5(cache, "a", bRead), Md5Of("ALPHA"));
    EXPECT_TRUE(bRead);
    // Saving again replaces the file; nothing is left beside it.
    ASSERT_TRUE(cache.Save(m_strSaved));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Join("cache/tandrel")),
                            std::filesystem::directory_iterator()),
              1);
}

// A saved file that is cut, of another version or otherwise not as Save
// writes it gives nothing: the files are read again.
TEST_F(DigestCacheSavedTest, ASavedFileThatIsNotWholeIsNotUsedAtAll) {
    SaveBoth();
    const std::string strGood = m_dir.ReadFile("cache/tandrel/digests").value_or("");
    ASSERT_NE(strGood.find("end 2\n"), std::string::npos);
    const size_t nFirstLineEnd = strGood.find('\n') + 1;
    const size_t nSecondLineEnd = strGood.find('\n', nFirstLineEnd) + 1;
    auto replaced = [&](const std::string& strFrom, const std::string& strTo) {
        std::string strText = strGood;
        strText.replace(strText.find(strFrom), strFrom.size(), strTo);
        return strText;
    };
    const std::string strDigest = strGood.substr(nFirstLineEnd, 32);
    size_t nSixthTab = nFirstLineEnd;
    for (int i = 0; i < 6; ++i) {
        nSixthTab = strGood.find('\t', nSixthTab + 1);
    }
    const struct {
        const char* pszName;
        std::string strText;
    } cases[] = {
        {"empty", ""},
        {"another version", replaced("tandrel digests 1", "tandrel digests 2")},
        {"cut before its end line", strGood.substr(0, nSecondLineEnd)},
        {"cut inside its end line", strGood.substr(0, strGood.size() - 2)},
        {"count that does not match", replaced("end 2", "end 3")},
        {"line after the end", strGood + "x\n"},
        {"digest not in hex", replaced(strDigest, std::string(32, 'g'))},
        {"digest too short", replaced(strDigest + "\t", strDigest.substr(1) + "\t")},
        {"negative size", replaced("\t5\t", "\t-5\t")},
        {"number with text after it", replaced("\t5\t", "\t5x\t")},
        {"no path", strGood.substr(0, nSixthTab + 1) + strGood.substr(nSecondLineEnd - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_NE(c.strText, strGood);
        ASSERT_TRUE(m_dir.WriteFile("cache/tandrel/digests", c.strText));
        CDigestCache cache(100, kTestSettledNs);
        EXPECT_FALSE(cache.Load(m_strSaved));
        EXPECT_EQ(cache.Size(), 0u);
    }
    CDigestCache cache(100, kTestSettledNs);
    EXPECT_FALSE(cache.Load(m_dir.Join("missing")));
}

}  // namespace

