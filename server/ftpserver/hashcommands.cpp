// HASH and OPTS HASH: the standard way for any FTP client to ask a file's
// digest (draft-bryan-ftpext-hash), beside our own MD5. A session selects
// one algorithm at a time; HASH digests the whole file with it.

#include <cstring>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/text.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "server/ftpserver/ftpsession.h"
#include "server/ftpserver/replies.h"

namespace {

// Files are read in blocks this large, so a file of any size costs the same
// memory.
constexpr size_t kHashBlockSize = 64 * 1024;

// The algorithms, by their names in IANA's "Hash Function Textual Names",
// in the order FEAT lists them.
constexpr const char* kHashAlgorithms[] = {CFtpSession::kHashSha256, CFtpSession::kHashMd5};

// Digests what is left of file with the algorithm pszAlgorithm names;
// nBytes receives how many bytes that was. False when a read fails.
bool DigestFile(platform::CFile& file, const char* pszAlgorithm, std::string& strDigest,
                uint64_t& nBytes) {
    platform::CSha256 sha256;
    CMD5Checksum md5;
    const bool bMd5 = std::strcmp(pszAlgorithm, CFtpSession::kHashMd5) == 0;
    std::vector<char> buffer(kHashBlockSize);
    nBytes = 0;
    for (;;) {
        const int64_t nRead = file.Read(buffer.data(), buffer.size());
        if (nRead < 0) {
            return false;
        }
        if (nRead == 0) {
            break;
        }
        if (bMd5) {
            md5.Update(buffer.data(), static_cast<size_t>(nRead));
        } else {
            sha256.Update(buffer.data(), static_cast<size_t>(nRead));
        }
        nBytes += static_cast<uint64_t>(nRead);
    }
    strDigest = bMd5 ? md5.Final() : sha256.Final();
    return true;
}

}  // namespace

using namespace ftpreplies;

std::string CFtpSession::HashFeature() const {
    std::string strLine = " HASH ";
    for (const char* pszAlgorithm : kHashAlgorithms) {
        if (strLine.size() > 6) {
            strLine += ";";
        }
        strLine += pszAlgorithm;
        if (std::strcmp(pszAlgorithm, m_pszHashAlgorithm) == 0) {
            strLine += "*";
        }
    }
    return strLine;
}

// "OPTS HASH" tells the selected algorithm, "OPTS HASH name" selects one;
// names are matched without regard to case and answered as FEAT spells them.
bool CFtpSession::OnOptsHash(const std::string& strAlgorithm) {
    if (strAlgorithm.empty()) {
        SendReply(std::string("200 ") + m_pszHashAlgorithm);
        return true;
    }
    for (const char* pszAlgorithm : kHashAlgorithms) {
        if (EqualsNoCase(strAlgorithm, pszAlgorithm)) {
            m_pszHashAlgorithm = pszAlgorithm;
            SendReply(std::string("200 ") + m_pszHashAlgorithm);
            return true;
        }
    }
    SendReply("501 Unknown algorithm, current selection not changed");
    return true;
}

// "213 <algorithm> <first>-<last> <digest> <path>": the range is that of
// the bytes digested, first and last included, so the whole of an n-byte
// file is 0-(n-1); an empty file, which has no last byte, is 0-0. The path
// is the argument as the client gave it.
bool CFtpSession::OnHash(const std::string& strArgument) {
    if (strArgument.empty()) {
        SendReply(kReplySyntaxError);
        return true;
    }
    const CResolvedPath resolved = m_paths.Resolve(strArgument, EPathPurpose::ReadFile);
    if (!resolved.bAllowed) {
        // A folder has no digest: the one refusal with a reply of its own.
        const bool bFolder = m_paths.Resolve(strArgument, EPathPurpose::ChangeFolder).bAllowed;
        SendReply(bFolder ? "553 Requested action not taken: a folder has no hash."
                          : resolved.pszRefusal);
        return true;
    }
    platform::CFile file;
    if (!file.Open(resolved.strPath, platform::CFile::modeRead)) {
        FTP_TRACE_ERROR(m_control, "Failed to open file " + strArgument, file.GetError());
        SendReply(CPathPolicy::kRefusal);
        return true;
    }
    std::string strDigest;
    uint64_t nBytes = 0;
    if (!DigestFile(file, m_pszHashAlgorithm, strDigest, nBytes)) {
        FTP_TRACE_ERROR(m_control, "Failed to digest file " + strArgument, file.GetError());
        SendReply("451 Requested action aborted: local error in processing.");
        return true;
    }
    const uint64_t nLast = nBytes == 0 ? 0 : nBytes - 1;
    SendReply("213 " + std::string(m_pszHashAlgorithm) + " 0-" + std::to_string(nLast) + " " +
              strDigest + " " + strArgument);
    return true;
}
