#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

// MD5 digest of a whole file (RFC 1321), as 32 lower-case hexadecimal digits.
// Client and server compare these texts to decide whether a file must move,
// so both sides must format them exactly alike.

class CMD5Checksum {
public:
    CMD5Checksum();
    virtual ~CMD5Checksum() = default;

    // Digest of the file at strPath. Throws CFileException when the file
    // cannot be opened (missing, a directory) or a read fails. When pbStop
    // is given and turns true (from any thread) while the file is read, the
    // reading ends within a block and the result is empty.
    static std::string GetFileDigest(const std::string& strPath,
                                     const std::atomic<bool>* pbStop = nullptr);

    // Digest of an open file from its current position to its end. Throws
    // CFileException when a read fails; pbStop as for GetFileDigest.
    static std::string GetStreamDigest(platform::CFile& file,
                                       const std::atomic<bool>* pbStop = nullptr);

    // The digest of each file, as GetFileDigest would give it, or an empty
    // text with the system's error number when the file cannot be opened or
    // read (a missing file, a directory). Several files are digested at once
    // where the processor can, one per vector lane; the results are in the
    // order of the paths. pbStop as for GetFileDigest: once it turns true, the
    // files not yet finished get an empty text (error 0).
    struct SFileDigest {
        std::string strDigest;
        unsigned long nOsError = 0;
    };
    static std::vector<SFileDigest> GetFileDigests(const std::vector<std::string>& vecPaths,
                                                   const std::atomic<bool>* pbStop = nullptr);

    // Whoever digests a group of files together keeps its peer waiting for
    // the whole group: the server's first reply to a run of MD5 lines, the
    // server itself while the client digests its copies. A group is
    // therefore cut where its files pass this many bytes, so that no wait
    // is much longer than one large file's, as when each file was digested
    // on its own. 1 GiB takes well under a second from the cache and about
    // ten seconds from a disk that reads 100 MB/s, within the 60 s that
    // client and server wait by default.
    static constexpr uint64_t kGroupBytes = uint64_t{1} << 30;

    // How many of the files, by their sizes in order, make the next group:
    // the first always (it is the one asked for), then each one after it
    // while the total stays within nMaxBytes. Zero only for no files.
    static size_t CountGroup(const std::vector<uint64_t>& vecSizes,
                             uint64_t nMaxBytes = kGroupBytes);

    // Adds bytes to the message.
    void Update(const void* pData, size_t nLength);

    // Pads the message, and returns the digest text. The object is spent.
    std::string Final();

private:
    // Takes over a message from a multi-buffer kernel: the chaining state
    // after nBytes bytes, a whole number of blocks, so that Update and Final
    // can add the tail and the padding.
    CMD5Checksum(const uint32_t alState[4], uint64_t nBytes);

    // Feeds many files through the vector lanes (common/md5_lanes.cpp).
    class CLaneScheduler;

    // Runs the compression over nBlocks consecutive 64-byte blocks, so that
    // whole blocks go straight from the caller's memory into the state.
    void Transform(const unsigned char* pBlocks, size_t nBlocks);

    unsigned char m_lpszBuffer[64];  // the current, incomplete block
    uint32_t m_nCount[2];            // message length in bits, low word first
    uint32_t m_lMD5[4];              // chaining state A, B, C, D
};
