#include "client/transfer/replyreader.h"

namespace {

bool HasReplyCode(const std::string& strText, size_t nAt) {
    return strText.size() > nAt + 3 && strText[nAt] >= '0' && strText[nAt] <= '9' &&
           strText[nAt + 1] >= '0' && strText[nAt + 1] <= '9' && strText[nAt + 2] >= '0' &&
           strText[nAt + 2] <= '9';
}

}  // namespace

void CReplyReader::Reset() {
    m_strReply.clear();
    m_nLineStart = 0;
    m_nCode = kNoReply;
    m_eStatus = EStatus::NeedMore;
}

CReplyReader::EStatus CReplyReader::Add(char c) {
    if (m_eStatus != EStatus::NeedMore) {
        return m_eStatus;
    }
    m_strReply += c;
    const size_t nSize = m_strReply.size();
    if (c == '\n' && nSize - m_nLineStart >= 2 && m_strReply[nSize - 2] == '\r') {
        // A line has ended. A reply that opens with "220-" ends only at the
        // line that begins "220 ": the lines between are text, even one
        // with a blank as its fourth character ("The files of the sales
        // office"). A first line without such an opening ends at the first
        // line with a blank there.
        const size_t nLine = m_nLineStart;
        const size_t nLineLength = nSize - nLine;
        bool bLast = nLineLength > 3 && m_strReply[nLine + 3] == ' ';
        if (bLast && HasReplyCode(m_strReply, 0) && m_strReply[3] == '-') {
            bLast = HasReplyCode(m_strReply, nLine) && m_strReply.compare(nLine, 3, m_strReply, 0, 3) == 0;
        }
        m_nLineStart = nSize;
        if (bLast) {
            int nCode = 0;
            for (size_t i = 0; i < 3 && m_strReply[i] >= '0' && m_strReply[i] <= '9'; ++i) {
                nCode = nCode * 10 + (m_strReply[i] - '0');
            }
            m_nCode = nCode;
            return m_eStatus = EStatus::Complete;
        }
    }
    if (nSize >= kMaxReplyBytes) {
        return m_eStatus = EStatus::TooLong;
    }
    return m_eStatus;
}

size_t CReplyReader::Feed(const char* pBytes, size_t nLength, EStatus* peStatus) {
    size_t nTaken = 0;
    EStatus eStatus = m_eStatus;
    while (nTaken < nLength && eStatus == EStatus::NeedMore) {
        eStatus = Add(pBytes[nTaken++]);
    }
    if (peStatus != nullptr) {
        *peStatus = eStatus;
    }
    return nTaken;
}
