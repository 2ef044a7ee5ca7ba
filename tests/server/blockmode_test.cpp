// Block mode (MODE B): the framing alone, on bytes cut in every way.

#include "server/ftpserver/blockmode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/ftp_test_client.h"

namespace {

using EState = CBlockReader::EState;


// A block header written out byte by byte, apart from the code under test.
std::string Header(int nDescriptor, size_t nCount) {
    return {static_cast<char>(nDescriptor), static_cast<char>(nCount >> 8),
            static_cast<char>(nCount & 0xFF)};
}

std::string Block(int nDescriptor, const std::string& strData) {
    return Header(nDescriptor, strData.size()) + strData;
}

const char* StateName(EState eState) {
    switch (eState) {
    case EState::InFile:
        return "InFile";
    case EState::Whole:
        return "Whole";
    case EState::Suspect:
        return "Suspect";
    case EState::Broken:
        return "Broken";
    }
    return "?";
}

// What a reader made of a stream given to it in pieces that end at nCuts.
struct CFed {
    std::string strFile;
    size_t nTaken = 0;
};

CFed FeedInPieces(CBlockReader& reader, const std::string& strStream,
                  const std::vector<size_t>& vecCuts) {
    CFed fed;
    size_t nStart = 0;
    for (size_t nEnd : vecCuts) {
        size_t nOffset = nStart;
        while (nOffset < nEnd) {
            const char* pPiece = nullptr;
            size_t nPiece = 0;
            const size_t nTaken = reader.Take(strStream.data() + nOffset, nEnd - nOffset, pPiece, nPiece);
            if (nTaken == 0) {
                break;
            }
            fed.strFile.append(pPiece, nPiece);
            nOffset += nTaken;
            fed.nTaken += nTaken;
        }
        if (reader.GetState() != EState::InFile) {
            break;
        }
        nStart = nEnd;
    }
    return fed;
}

// Each stream whole, a byte at a time, and cut in two at every place: the
// reader gives the same file and stops at the same byte however its bytes
// arrive, and takes nothing of what follows the file.
TEST(BlockReaderTest, ReadsOneFileWhereverItsBytesAreCut) {
    const std::string strFull = TestBytes(kMaxBlockData);
    const std::string strNext = Block(64, "next");
    struct Case {
        const char* pszName;
        std::string strStream;
        std::string strFile;  // what the reader gives of the file
        EState eState;
        size_t nTaken;  // of the stream
        bool bMidBlock;
    };
    const std::vector<Case> cases = {
        {"one block", Block(64, "hello") + strNext, "hello", EState::Whole, 8, false},
        {"many blocks, end-of-record ignored",
         Block(0, "abc") + Header(0, 0) + Block(128, "de") + Block(64, "f") + strNext, "abcdef",
         EState::Whole, 18, false},
        {"an empty file", Header(64, 0) + strNext, "", EState::Whole, 3, false},
        {"a full block", Block(0, strFull) + Header(64 | 128, 0), strFull, EState::Whole,
         kMaxBlockData + 6, false},
        {"the error bit on the last block", Block(0, "ab") + Header(64 | 32, 0) + strNext, "ab",
         EState::Suspect, 8, false},
        {"the error bit on an earlier block", Block(32, "a") + Block(64, "b") + strNext, "ab",
         EState::Suspect, 8, false},
        {"a restart marker", Block(16, "1234") + Block(64, "x"), "", EState::Broken, 3, true},
        {"a bit that means nothing here", Block(0, "a") + Block(64 | 1, "b"), "a", EState::Broken,
         7, true},
        {"a stream that ends within a block", Block(0, "abc").substr(0, 5), "ab", EState::InFile,
         5, true},
        {"a stream that ends within a header", Block(0, "a") + Header(64, 9).substr(0, 2), "a",
         EState::InFile, 6, true},
        {"a stream that ends between blocks", Block(0, "a"), "a", EState::InFile, 4, false},
    };
    for (const Case& c : cases) {
        const size_t nSize = c.strStream.size();
        std::vector<std::vector<size_t>> vecWays = {{nSize}};
        std::vector<size_t> vecBytes;
        for (size_t i = 1; i <= nSize; ++i) {
            vecBytes.push_back(i);
        }
        vecWays.push_back(vecBytes);
        // Every cut in two, but within a full block only near its ends.
        for (size_t nCut = 1; nCut < nSize; ++nCut) {
            if (nCut < 16 || nSize - nCut < 16) {
                vecWays.push_back({nCut, nSize});
            }
        }
        for (const std::vector<size_t>& vecCuts : vecWays) {
            CBlockReader reader;
            const CFed fed = FeedInPieces(reader, c.strStream, vecCuts);
            const std::string strWay = std::string(c.pszName) + ", pieces ending at " +
                                       std::to_string(vecCuts.front()) + " (" +
                                       std::to_string(vecCuts.size()) + " pieces)";
            EXPECT_TRUE(fed.strFile == c.strFile) << strWay;
            EXPECT_STREQ(StateName(reader.GetState()), StateName(c.eState)) << strWay;
            EXPECT_EQ(fed.nTaken, c.nTaken) << strWay;
            EXPECT_EQ(reader.IsMidBlock(), c.bMidBlock) << strWay;
        }
    }
}

TEST(BlockReaderTest, ResetReadsTheNextFile) {
    const std::string strStream = Block(64 | 32, "x") + Block(0, "ne") + Block(64, "xt");
    CBlockReader reader;
    CFed first = FeedInPieces(reader, strStream, {strStream.size()});
    EXPECT_EQ(reader.GetState(), EState::Suspect);
    reader.Reset();
    CFed second = FeedInPieces(reader, strStream.substr(first.nTaken), {strStream.size() - first.nTaken});
    EXPECT_EQ(second.strFile, "next");
    EXPECT_EQ(reader.GetState(), EState::Whole);
}

TEST(BlockWriterTest, FramesAFileInBlocksOfAtMost65535Bytes) {
    const std::string strFull = TestBytes(kMaxBlockData);
    struct Case {
        const char* pszName;
        std::string strData;
        bool bSuspect;
        std::string strBlocks;
    };
    const std::vector<Case> cases = {
        {"empty", "", false, Header(64, 0)},
        {"small", "hello", false, Block(64, "hello")},
        {"one full block", strFull, false, Block(64, strFull)},
        {"one byte more", strFull + "z", false, Block(0, strFull) + Block(64, "z")},
        {"two full blocks", strFull + strFull, false, Block(0, strFull) + Block(64, strFull)},
        {"incomplete", "ab", true, Block(64 | 32, "ab")},
        {"incomplete and empty", "", true, Header(64 | 32, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(FrameFile(c.strData, c.bSuspect) == c.strBlocks) << c.pszName;
    }
    // The count goes high byte first.
    unsigned char header[kBlockHeaderSize];
    WriteBlockHeader(header, 64 | 32, 0x1234);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), sizeof(header)), Header(96, 0x1234));
}

}  // namespace
