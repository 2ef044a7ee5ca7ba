/*
 * Builds the text the fault tests expect, and prepares and inspects the files on both sides.
 * Temporaries are known by a name prefix. Big files are compared one block at a time, and are made
 * by setting a length rather than by writing bytes.
 */
#include "tests/faults/fault_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace faulttest {

std::string Lines(const std::vector<std::string>& lines) {
    std::string strText;
    for (const std::string& strLine : lines) {
        // Every line ends in "\n", the last one too: {"a","b"} gives "a\nb\n", and no lines give
        // "".
        strText += strLine + "\n";
    }
    return strText;
}

// The names in a folder that the programs' temporary files carry.
std::vector<std::string> Temporaries(const testsupport::CTempDir& dir, const std::string& strSub) {
    std::vector<std::string> vecFound;
    for (const std::string& strName : dir.List(strSub)) {
        // rfind from position 0 can match only at the start, so this is a prefix test.
        if (strName.rfind(".tandrel-", 0) == 0) {
            vecFound.push_back(strName);
        }
    }
    return vecFound;
}

// Whether two files hold the same bytes, read a block at a time: the big
// files do not fit in a test's memory twice.
bool SameBytes(const std::string& strPathA, const std::string& strPathB) {
    std::ifstream a(strPathA, std::ios::binary);
    std::ifstream b(strPathB, std::ios::binary);
    if (!a || !b) {
        return false;
    }
    std::vector<char> blockA(1 << 20), blockB(1 << 20);
    for (;;) {
        a.read(blockA.data(), static_cast<std::streamsize>(blockA.size()));
        b.read(blockB.data(), static_cast<std::streamsize>(blockB.size()));
        // A short last block sets gcount to what was left, so files of different length differ
        // here.
        if (a.gcount() != b.gcount() ||
            !std::equal(blockA.begin(), blockA.begin() + a.gcount(), blockB.begin())) {
            return false;
        }
        // Both files are at their end with every block equal; two empty files match at once.
        if (a.gcount() == 0) {
            return true;
        }
    }
}

bool WriteWhole(const std::string& strPath, const std::string& strBytes) {
    std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(file.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size())));
}

std::string ReadWhole(const std::string& strPath) {
    std::ifstream file(strPath, std::ios::binary);
    if (!file) {
        return "<cannot be read>";
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool MakeSparseFile(const std::string& strPath, long long nBytes) {
    // truncate needs the file to exist; growing it adds a hole that reads as zero bytes.
    std::ofstream(strPath, std::ios::binary).close();
    return truncate(strPath.c_str(), nBytes) == 0;
}

}  // namespace faulttest
