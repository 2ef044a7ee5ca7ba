#include "common/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/fileerror.h"
#include "common/md5_lanes.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

std::string DigestOf(const std::string& strData) {
    CMD5Checksum md5;
    md5.Update(strData.data(), strData.size());
    return md5.Final();
}

// Bytes whose period (251) is prime to the 64-byte block, so that no two
// blocks of a file are alike and a block mixed up with another shows.
// nStart gives files of one length different bytes, so that a lane that
// hashes another lane's data shows.
std::string PatternBytes(size_t nSize, size_t nStart = 0) {
    std::string strData(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        strData[i] = static_cast<char>((i + nStart) % 251);
    }
    return strData;
}

TEST(MD5Test, MatchesTheRfc1321TestSuite) {
    struct Case {
        std::string strMessage;
        std::string strDigest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DigestOf(c.strMessage), c.strDigest) << "message \"" << c.strMessage << "\"";
    }
}

class MD5FileTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        for (int nAttempt = 0; nAttempt < 100; ++nAttempt) {
            fs::path dir = fs::temp_directory_path() / ("md5_test_" + std::to_string(random()));
            if (fs::create_directory(dir)) {
                m_dir = dir;
                return;
            }
        }
        FAIL() << "no temporary folder could be created";
    }

    void TearDown() override {
        if (!m_dir.empty()) {
            std::error_code error;
            fs::remove_all(m_dir, error);
        }
    }

    std::string WriteFile(const std::string& strName, const std::string& strData) {
        std::string strPath = (m_dir / strName).string();
        std::ofstream out(strPath, std::ios::binary);
        out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
        out.close();
        EXPECT_TRUE(out) << strPath;
        return strPath;
    }

    fs::path m_dir;
};

// The expected digests were computed once with md5sum on files of the same
// bytes. The sizes straddle the points where padding needs a second block (56)
// and where a block or a read block (128 KiB) is full.
TEST_F(MD5FileTest, FileDigestsMatchMd5sum) {
    struct Case {
        size_t nSize;
        std::string strDigest;
    };
    const Case cases[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e"},      {1, "93b885adfe0da089cdf634904fd59f71"},
        {55, "6912ee65fff2d9f9ce2508cddf8bcda0"},     {56, "51fdd1acda72405dfdfa03fcb85896d7"},
        {63, "48a6295221902e8e0938f773a7185e72"},     {64, "b2d3f56bc197fd985d5965079b5e7148"},
        {65, "8bd7053801c768420faf816fadba971c"},     {1023, "7437d7a881387db7c41cf6930ab5e35d"},
        {1024, "9ee0a0e0c0bc0f1ff29d663d1fdf0743"},   {1025, "3f3789452b88cb32b8cbfbafe715e29a"},
        {131071, "223875284e7c3a46aa774f01aaec5489"}, {131072, "d02199a197fb4b1777525fe375f9f5f1"},
        {131073, "060bb13f48ee4b4ef00c6e28d0f4fce8"}, {393243, "fc8241a218c5502d75d1f884d67b663c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.nSize));
        std::string strData = PatternBytes(c.nSize);
        std::string strPath = WriteFile("pattern" + std::to_string(c.nSize), strData);

        EXPECT_EQ(CMD5Checksum::GetFileDigest(strPath), c.strDigest);

        // Pieces that leave a partly filled block behind at every boundary.
        for (size_t nPiece : {size_t{1}, size_t{7}, size_t{63}}) {
            CMD5Checksum md5;
            for (size_t nOffset = 0; nOffset < strData.size(); nOffset += nPiece) {
                md5.Update(strData.data() + nOffset, std::min(nPiece, strData.size() - nOffset));
            }
            EXPECT_EQ(md5.Final(), c.strDigest) << "in pieces of " << nPiece;
        }
    }
}

// 4 GiB + 1 byte: the bit count no longer fits its low word, so a lost carry
// into the high word changes the digest. The file is sparse and costs no disk.
TEST_F(MD5FileTest, FileOver4GiBMatchesMd5sum) {
    std::string strPath = WriteFile("large", std::string());
    fs::resize_file(strPath, (uint64_t{1} << 32) + 1);
    EXPECT_EQ(CMD5Checksum::GetFileDigest(strPath), "f18c798ff5d450dfe4d3acdc12b621ff");
}

// The system's own codes: errno values on Linux, Windows error codes there.
#ifdef _WIN32
constexpr int kNoSuchFile = 2;      // ERROR_FILE_NOT_FOUND
constexpr int kIsAFolder = 5;       // ERROR_ACCESS_DENIED: a folder does not open as a file
constexpr int kNotAnOpenFile = 6;   // ERROR_INVALID_HANDLE
#else
constexpr int kNoSuchFile = ENOENT;
constexpr int kIsAFolder = EISDIR;
constexpr int kNotAnOpenFile = EBADF;
#endif

TEST_F(MD5FileTest, UnopenablePathsThrowWithPathAndCause) {
    struct Case {
        std::string strPath;
        int nOsError;
    };
    const Case cases[] = {
        {(m_dir / "missing").string(), kNoSuchFile},
        {m_dir.string(), kIsAFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strPath);
        try {
            std::string strDigest = CMD5Checksum::GetFileDigest(c.strPath);
            ADD_FAILURE() << "no exception; returned \"" << strDigest << "\"";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.GetFileName(), c.strPath);
            EXPECT_EQ(e.GetOsError(), c.nOsError);
        }
    }
}

TEST_F(MD5FileTest, ReadFailureThrowsInsteadOfDigestingWhatWasRead) {
    std::string strPath = WriteFile("closed", "some content");
    platform::CFile file;
    ASSERT_TRUE(file.Open(strPath, platform::CFile::modeRead));
    ASSERT_TRUE(file.Close());
    try {
        std::string strDigest = CMD5Checksum::GetStreamDigest(file);
        ADD_FAILURE() << "no exception; returned \"" << strDigest << "\"";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.GetOsError(), kNotAnOpenFile);
    }
}

TEST_F(MD5FileTest, StreamDigestCoversOnlyTheRestOfTheFile) {
    std::string strData = PatternBytes(1000);
    std::string strPath = WriteFile("stream", strData);
    platform::CFile file;
    ASSERT_TRUE(file.Open(strPath, platform::CFile::modeRead));
    char head[300];
    ASSERT_EQ(file.Read(head, sizeof(head)), 300);

    EXPECT_EQ(CMD5Checksum::GetStreamDigest(file), DigestOf(strData.substr(300)));
}

// GetFileDigests once with each kernel that this processor can run: the
// scalar path (1), AVX2 (8), AVX-512 (16) and two AVX-512 groups side by
// side (32). As lanes run dry the scheduler hands the rest to narrower code,
// so each widest kernel is reached together with those below it.
class MD5LanesTest : public MD5FileTest, public testing::WithParamInterface<size_t> {
protected:
    void SetUp() override {
        if (!md5lanes::ForceLaneCount(GetParam())) {
            GTEST_SKIP() << "this processor has no " << GetParam() << "-lane kernel";
        }
        MD5FileTest::SetUp();
    }

    void TearDown() override {
        md5lanes::ForceLaneCount(0);
        MD5FileTest::TearDown();
    }

    // A file of nSize pattern bytes, different from every other file made.
    std::string WritePatternFile(size_t nSize) {
        ++m_nFiles;
        std::string strName = "f";
        strName += std::to_string(m_nFiles);
        return WriteFile(strName, PatternBytes(nSize, m_nFiles * 7));
    }

    size_t m_nFiles = 0;
};

// Lengths around the padding's second block (56), a block, two blocks and a
// lane's chunk, and files of several chunks; ascending and then descending,
// so that lanes run out at different times, files outnumber lanes, and files
// of one length sit in different lanes at once. The RFC 1321 messages come
// first, with their known digests.
TEST_P(MD5LanesTest, DigestsEqualThoseOfEachFileAlone) {
    const size_t kChunk = md5lanes::kChunkSize;
    const std::vector<size_t> sizes = {
        0,   1,   55,  56,         63,     64,         65,         119,
        120, 127, 128, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, (3 << 20) + 5};
    struct Case {
        std::string strPath;
        std::string strDigest;
    };
    std::vector<Case> cases = {
        {WriteFile("rfc0", ""), "d41d8cd98f00b204e9800998ecf8427e"},
        {WriteFile("rfc1", "a"), "0cc175b9c0f1b6a831c399e269772661"},
        {WriteFile("rfc2", "abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {WriteFile("rfc3", "message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
        {WriteFile("rfc4", "abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
        {WriteFile("rfc5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {WriteFile("rfc6",
                   "1234567890123456789012345678901234567890123456789012345678901234567890"
                   "1234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
        cases.push_back({WritePatternFile(*it), ""});
    }
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
        cases.push_back({WritePatternFile(*it), ""});
    }
    std::vector<std::string> paths;
    for (Case& c : cases) {
        if (c.strDigest.empty()) {
            c.strDigest = CMD5Checksum::GetFileDigest(c.strPath);
        }
        paths.push_back(c.strPath);
    }

    std::vector<CMD5Checksum::SFileDigest> results = CMD5Checksum::GetFileDigests(paths);

    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].strPath + " (" + std::to_string(fs::file_size(cases[i].strPath)) +
                     " bytes)");
        EXPECT_EQ(results[i].strDigest, cases[i].strDigest);
        EXPECT_EQ(results[i].nOsError, 0u);
    }
}

// Failures at the start, while the lanes are first filled, and later, when a
// lane takes its next path; the files around them keep their own digests.
TEST_P(MD5LanesTest, UnopenablePathsGetTheirErrorAndTheOthersTheirDigests) {
    std::vector<std::string> paths;
    std::vector<unsigned long> errors;
    for (size_t i = 0; i < 40; ++i) {
        if (i == 1 || i == 30) {
            paths.push_back((m_dir / ("missing" + std::to_string(i))).string());
            errors.push_back(kNoSuchFile);
        } else if (i == 20) {
            paths.push_back(m_dir.string());
            errors.push_back(kIsAFolder);
#ifndef _WIN32
        } else if (i == 10) {
            // Never opened as a file: no writer would ever come.
            const std::string strFifo = (m_dir / "fifo").string();
            ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
            paths.push_back(strFifo);
            errors.push_back(EINVAL);
#endif
        } else {
            paths.push_back(WritePatternFile(1000 + 997 * i));
            errors.push_back(0);
        }
    }

    std::vector<CMD5Checksum::SFileDigest> results = CMD5Checksum::GetFileDigests(paths);

    ASSERT_EQ(results.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(results[i].nOsError, errors[i]);
        EXPECT_EQ(results[i].strDigest,
                  errors[i] == 0 ? CMD5Checksum::GetFileDigest(paths[i]) : std::string());
    }
}

TEST_P(MD5LanesTest, StopBeforeTheStartLeavesEveryResultEmpty) {
    std::vector<std::string> paths = {WritePatternFile(100), (m_dir / "missing").string(),
                                      WritePatternFile(0), WritePatternFile(5000)};
    std::atomic<bool> bStop{true};

    std::vector<CMD5Checksum::SFileDigest> results = CMD5Checksum::GetFileDigests(paths, &bStop);

    ASSERT_EQ(results.size(), paths.size());
    for (const CMD5Checksum::SFileDigest& result : results) {
        EXPECT_EQ(result.strDigest, "");
        EXPECT_EQ(result.nOsError, 0u);
    }
}

// A stop in the middle, wherever it lands: a file is either finished with its
// right digest or left empty, never given the digest of the part read.
TEST_P(MD5LanesTest, StopDuringTheRunNeverGivesAPartialDigest) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < 40; ++i) {
        paths.push_back(WritePatternFile(i % 2 == 0 ? (1 << 20) + 3 : 5000));
    }
    std::atomic<bool> bStop{false};
    std::thread stopper([&bStop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bStop = true;
    });

    std::vector<CMD5Checksum::SFileDigest> results = CMD5Checksum::GetFileDigests(paths, &bStop);
    stopper.join();

    ASSERT_EQ(results.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(results[i].nOsError, 0u);
        if (!results[i].strDigest.empty()) {
            EXPECT_EQ(results[i].strDigest, CMD5Checksum::GetFileDigest(paths[i]));
        }
    }
}

// A group of files digested together ends before the file that would take
// it past the limit; the first file is in it whatever its size.
TEST(MD5GroupTest, EndsBeforeTheFileThatWouldPassTheLimit) {
    constexpr uint64_t kMax = 100;
    constexpr uint64_t kHuge = UINT64_MAX - 10;
    struct Case {
        std::vector<uint64_t> sizes;
        size_t nExpected;
    };
    const Case cases[] = {
        {{}, 0},
        {{500}, 1},
        {{500, 1}, 1},
        {{kHuge, kHuge}, 1},
        {{0, 0, 0}, 3},
        {{40, 60, 1}, 2},
        {{40, 61, 1}, 1},
        {{100, 0, 0, 1}, 3},
        {{30, 30, 30, 30}, 3},
        {{1, kHuge}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sizes));
        EXPECT_EQ(CMD5Checksum::CountGroup(c.sizes, kMax), c.nExpected);
    }
    // With the limit of 1 GiB, 20 files of 50 MiB are one group.
    EXPECT_EQ(CMD5Checksum::CountGroup(std::vector<uint64_t>(64, 50 << 20)), 20u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, MD5LanesTest, testing::Values(1, 8, 16, 32),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return "Lanes" + std::to_string(info.param);
                         });

}  // namespace
