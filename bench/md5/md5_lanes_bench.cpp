// Compares digesting many files at once (GetFileDigests, one file per vector
// lane) with digesting them one by one (GetFileDigest), for every kernel this
// processor can run.
//
//   md5_lanes_bench [-n ROUNDS]
//
// Two sets of files are made in a fresh temporary folder and removed
// afterwards: 20 files of 50 MiB (what a sync of large files costs), all in
// one call, and 1000 files of 4 KiB (where opening and reading dominate), 64
// to a call as the client and server batch them. Both are read once
// first, so that every contender finds them in the page cache. Within a
// round the contenders take turns, and the order turns round every round.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/fileerror.h"
#include "common/md5.h"
#include "common/md5_lanes.h"
#include "platform/file.h"

namespace {

struct SFileSet {
    const char* pszName;
    size_t nFiles;
    size_t nFileSize;
    // How often one measurement digests the whole set: a round over the
    // small files alone is over in a few time slices of a busy machine.
    int nPasses;
    // How many paths one call of GetFileDigests gets, as the callers batch
    // them.
    size_t nBatch;
    std::vector<std::string> vecPaths;
};

bool CreateFiles(const std::string& strDir, SFileSet& set, uint64_t& nState) {
    std::vector<uint64_t> data((set.nFileSize + 7) / 8);
    for (size_t i = 0; i < set.nFiles; ++i) {
        for (uint64_t& n : data) {
            // xorshift64: fast, and no run repeats
            nState ^= nState << 13;
            nState ^= nState >> 7;
            nState ^= nState << 17;
            n = nState;
        }
        std::string strPath = strDir + "/" + set.pszName + "-" + std::to_string(i);
        platform::CFile file;
        if (!file.Open(strPath, platform::CFile::modeCreate) ||
            !file.Write(data.data(), set.nFileSize) || !file.Close()) {
            std::fprintf(stderr, "cannot write %s (error %d)\n", strPath.c_str(),
                         file.GetLastError());
            return false;
        }
        set.vecPaths.push_back(strPath);
    }
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One way of digesting the whole set; returns the digests in path order.
struct SContender {
    std::string strName;
    std::function<std::vector<std::string>(const std::vector<std::string>&)> digest;
    std::vector<double> vecMBs;
};

std::vector<std::string> OneByOne(const std::vector<std::string>& vecPaths) {
    std::vector<std::string> vecDigests;
    for (const std::string& strPath : vecPaths) {
        try {
            vecDigests.push_back(CMD5Checksum::GetFileDigest(strPath));
        } catch (const CFileException&) {
            vecDigests.push_back(std::string());
        }
    }
    return vecDigests;
}

std::vector<std::string> AtOnce(size_t nLanes, size_t nBatch,
                                const std::vector<std::string>& vecPaths) {
    md5lanes::ForceLaneCount(nLanes);
    std::vector<std::string> vecDigests;
    for (size_t nStart = 0; nStart < vecPaths.size(); nStart += nBatch) {
        std::vector<std::string> vecBatch(
            vecPaths.begin() + static_cast<std::ptrdiff_t>(nStart),
            vecPaths.begin() + static_cast<std::ptrdiff_t>(std::min(nStart + nBatch, vecPaths.size())));
        for (CMD5Checksum::SFileDigest& result : CMD5Checksum::GetFileDigests(vecBatch)) {
            vecDigests.push_back(std::move(result.strDigest));
        }
    }
    md5lanes::ForceLaneCount(0);
    return vecDigests;
}

bool RunSet(const SFileSet& set, int nRounds) {
    std::vector<SContender> contenders;
    contenders.push_back({"one by one", OneByOne, {}});
    for (size_t nLanes : {size_t{1}, size_t{8}, size_t{16}, size_t{32}}) {
        if (md5lanes::ForceLaneCount(nLanes)) {
            contenders.push_back({"at once, " + std::to_string(nLanes) + " lane(s)",
                                  [nLanes, &set](const std::vector<std::string>& vecPaths) {
                                      return AtOnce(nLanes, set.nBatch, vecPaths);
                                  },
                                  {}});
        }
    }
    md5lanes::ForceLaneCount(0);

    // Reading everything once puts the files in the page cache and gives the
    // digests that every contender must match.
    std::vector<std::string> vecExpected = OneByOne(set.vecPaths);
    double dMB = static_cast<double>(set.nFiles * set.nFileSize) / 1e6;
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        for (size_t nTurn = 0; nTurn < contenders.size(); ++nTurn) {
            SContender& contender =
                contenders[nRound % 2 == 0 ? nTurn : contenders.size() - 1 - nTurn];
            auto start = std::chrono::steady_clock::now();
            for (int nPass = 0; nPass < set.nPasses; ++nPass) {
                if (contender.digest(set.vecPaths) != vecExpected) {
                    std::fprintf(stderr, "%s: %s gave other digests\n", set.pszName,
                                 contender.strName.c_str());
                    return false;
                }
            }
            double dSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            contender.vecMBs.push_back(dMB * set.nPasses / dSeconds);
        }
    }

    double dBase = Median(contenders[0].vecMBs);
    std::printf("%zu files of %zu KiB, %zu a call:\n", set.nFiles, set.nFileSize / 1024,
                std::min(set.nBatch, set.nFiles));
    for (const SContender& contender : contenders) {
        double dMBs = Median(contender.vecMBs);
        std::printf("  %-22s %8.1f MB/s  %5.2fx\n", contender.strName.c_str(), dMBs, dMBs / dBase);
    }
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: md5_lanes_bench [-n ROUNDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int nRounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            nRounds = std::atoi(argv[++i]);
            if (nRounds < 1) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }

    std::string strTemplate =
        (std::filesystem::temp_directory_path() / "md5_lanes_XXXXXX").string();
    if (mkdtemp(strTemplate.data()) == nullptr) {
        std::fprintf(stderr, "cannot create a temporary folder: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string strDir = strTemplate;
    std::vector<SFileSet> sets = {
        {"large", 20, 50 << 20, 1, 20, {}},
        {"small", 1000, 4 << 10, 20, 64, {}},
    };
    std::fprintf(stderr, "creating the files in %s\n", strDir.c_str());
    int nResult = 0;
    uint64_t nState = 0x9e3779b97f4a7c15;
    for (SFileSet& set : sets) {
        if (nResult == 0 && !CreateFiles(strDir, set, nState)) {
            nResult = 1;
        }
    }
    for (const SFileSet& set : sets) {
        if (nResult == 0 && !RunSet(set, nRounds)) {
            nResult = 1;
        }
    }
    std::error_code error;
    std::filesystem::remove_all(strDir, error);
    return nResult;
}
