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
        ASSERT_TRUE(dir.WriteFile("f" + std::to_string(i), std::to_string(i)));
    }
    LetTimesSettle();
    CDigestCache cache(3, kTestSettledNs);
    for (int i = 0; i < 5; ++i) {
        bool bRead = false;
        EXPECT_EQ(Digest(cache, dir.Join("f" + std::to_string(i)), bRead),
                  "digest of " + std::to_string(i));
        EXPECT_LE(cache.Size(), 3u);
    }
    bool bRead = false;
    Digest(cache, dir.Join("f4"), bRead);
    EXPECT_FALSE(bRead);
}

}  // namespace
