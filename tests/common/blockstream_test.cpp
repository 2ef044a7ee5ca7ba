/*
 * Checks the block-mode stream reader by building streams with Frame and reading them back with
 * ReadAll. Frame cuts each file into blocks, each preceded by a header from WriteHeader. ReadAll
 * feeds the stream to a CReader in fixed-size pieces, gathering payload until end-of-file and then
 * calling NextFile before the next file. The tests compare the recovered files, their error flags
 * and whether the reader stopped on a file boundary, across many ways of cutting the stream.
 */
#include "common/blockstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using blockstream::CReader;

// A stream of files as block mode writes them, each file cut into blocks of
// at most nBlock bytes; a file marked bad gets the error bit on its last
// block.
std::string Frame(const std::vector<std::string>& vecFiles, size_t nBlock,
                  const std::vector<bool>& vecBad = {}) {
    std::string strStream;
    for (size_t f = 0; f < vecFiles.size(); ++f) {
        const std::string& strFile = vecFiles[f];
        size_t nAt = 0;
        // A do-while so an empty file still gets one header, with count zero and the end-of-file
        // bit.
        do {
            // For "cut sh" with nBlock 3 this gives "cut", then " sh" as the last block.
            const size_t nCount = std::min(nBlock, strFile.size() - nAt);
            const bool bLast = nAt + nCount == strFile.size();
            unsigned char header[blockstream::kHeaderBytes];
            unsigned char nDescriptor = bLast ? blockstream::kEndOfFile : 0;
            if (bLast && f < vecBad.size() && vecBad[f]) {
                // The error bit goes only on the last block, so the reader reports it together
                // with end-of-file.
                nDescriptor |= blockstream::kSuspectedErrors;
            }
            blockstream::WriteHeader(header, nDescriptor, nCount);
            strStream.append(reinterpret_cast<const char*>(header), sizeof(header));
            strStream.append(strFile, nAt, nCount);
            nAt += nCount;
        } while (nAt < strFile.size());
    }
    return strStream;
}

// What ReadAll saw: completed files in order, each paired with the reader's suspect flag at its
// end.
struct CReadResult {
    std::vector<std::string> vecFiles;
    std::vector<bool> vecSuspect;
    bool bError = false;
    bool bAtFileStart = false;  // where the stream ended
};

// Reads strStream in pieces of nPiece bytes, as a socket might hand it out.
CReadResult ReadAll(const std::string& strStream, size_t nPiece) {
    CReadResult result;
    CReader reader;
    std::string strFile;
    for (size_t nAt = 0; nAt < strStream.size() && !result.bError; nAt += nPiece) {
        const auto* pPiece = reinterpret_cast<const unsigned char*>(strStream.data()) + nAt;
        size_t nLeft = std::min(nPiece, strStream.size() - nAt);
        while (nLeft > 0) {
            const unsigned char* pData = nullptr;
            size_t nData = 0;
            // Feed may stop partway through the piece, at a file end or an error; GetUsed says how
            // many bytes it took, so the inner loop feeds the rest again.
            const CReader::EStatus eStatus = reader.Feed(pPiece, nLeft, pData, nData);
            strFile.append(reinterpret_cast<const char*>(pData), nData);
            pPiece += reader.GetUsed();
            nLeft -= reader.GetUsed();
            // Setting bError also ends the outer loop, so any remaining pieces are never fed.
            if (eStatus == CReader::EStatus::Error) {
                result.bError = true;
                break;
            }
            if (eStatus == CReader::EStatus::EndOfFile) {
                result.vecFiles.push_back(strFile);
                result.vecSuspect.push_back(reader.IsSuspect());
                strFile.clear();
                // NextFile is called before any byte of the following file reaches Feed.
                reader.NextFile();
            }
        }
    }
    result.bAtFileStart = reader.IsAtFileStart();
    return result;
}

TEST(BlockStreamTest, FilesComeOutWholeHoweverTheStreamIsCut) {
    // 200000 bytes makes 4 blocks at 65535, the last 3395 bytes, and 49 at 4096, the last 3392
    // bytes.
    const std::string strBig(200000, 'x');
    struct {
        const char* pszName;
        std::vector<std::string> vecFiles;
        size_t nBlock;
    } const cases[] = {
        {"one small file", {"hello"}, 65535},
        {"an empty file is one header", {""}, 65535},
        {"several files", {"a", "", "bc", "def"}, 65535},
        {"many blocks", {strBig}, 65535},
        {"one-byte blocks", {"abcdef", "gh"}, 1},
        {"files after a big one", {strBig, "tail", ""}, 4096},
    };
    for (const auto& c : cases) {
        const std::string strStream = Frame(c.vecFiles, c.nBlock);
        // Pieces of 1 byte split every header across Feed calls; the whole-stream size feeds
        // everything in one call.
        for (size_t nPiece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{65536},
                              strStream.size()}) {
            const CReadResult result = ReadAll(strStream, nPiece);
            EXPECT_FALSE(result.bError) << c.pszName << ", pieces of " << nPiece;
            EXPECT_EQ(result.vecFiles, c.vecFiles) << c.pszName << ", pieces of " << nPiece;
            EXPECT_TRUE(result.bAtFileStart) << c.pszName << ", pieces of " << nPiece;
        }
    }
}

TEST(BlockStreamTest, EmptyFileIsTheSingleHeaderOfAnEnd) {
    // The expected bytes show a descriptor byte followed by a two-byte count, high byte first.
    EXPECT_EQ(Frame({""}, 65535), std::string("\x40\x00\x00", 3));
    EXPECT_EQ(Frame({"hi"}, 65535), std::string("\x40\x00\x02hi", 5));
}

TEST(BlockStreamTest, ErrorBitMarksOnlyItsFile) {
    // "cut sh" in blocks of 3 gives two blocks, with the error bit on the second.
    const CReadResult result = ReadAll(Frame({"good", "cut sh", "next"}, 3, {false, true, false}), 5);
    ASSERT_EQ(result.vecFiles.size(), 3u);
    EXPECT_EQ(result.vecSuspect, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(result.vecFiles[2], "next");
}

TEST(BlockStreamTest, EndOfRecordIsIgnoredAndRestartMarkerIsAnError) {
    // A block marked 0x80, then an end-of-file block, still yields the single file "abc".
    const std::string strRecords = std::string("\x80\x00\x02", 3) + "ab" + std::string("\x40\x00\x01", 3) + "c";
    const CReadResult records = ReadAll(strRecords, 2);
    EXPECT_FALSE(records.bError);
    EXPECT_EQ(records.vecFiles, (std::vector<std::string>{"abc"}));

    // The 0x10 block comes before any end-of-file, so no file is reported.
    const std::string strRestart = std::string("\x00\x00\x01", 3) + "a" + std::string("\x10\x00\x02", 3) + "17";
    const CReadResult restart = ReadAll(strRestart, 64);
    EXPECT_TRUE(restart.bError);
    EXPECT_TRUE(restart.vecFiles.empty());
}

TEST(BlockStreamTest, StreamThatStopsInsideAFileIsNotAtAFileStart) {
    const std::string strStream = Frame({"complete", "partial file"}, 4);
    // The stream is 35 bytes: 14 for "complete" and 21 for "partial file". A cut at 34 stops in
    // the last block's payload, a cut at 30 inside its header, and a cut at 15 one byte into the
    // second file's first header.
    for (size_t nCut : {strStream.size() - 1, strStream.size() - 5, size_t{15}}) {
        const CReadResult result = ReadAll(strStream.substr(0, nCut), 3);
        EXPECT_FALSE(result.bAtFileStart) << "cut at " << nCut;
        // Only "complete" can have finished, so at most one file comes back.
        EXPECT_LE(result.vecFiles.size(), 1u);
    }
}

}  // namespace
