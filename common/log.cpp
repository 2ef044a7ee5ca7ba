#include "common/log.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/textio.h"

std::string LogTimeStamp() {
    const platform::CDateTime now = platform::GetLocalDateTime();
    char szStamp[32];
    std::snprintf(szStamp, sizeof szStamp, "%04d-%02d-%02d %02d:%02d:%02d", now.nYear, now.nMonth, now.nDay,
                  now.nHour, now.nMinute, now.nSecond);
    return szStamp;
}

bool BeginsWithLogTimeStamp(const std::string& strLine) {
    static const char kForm[] = "dddd-dd-dd dd:dd:dd ";
    constexpr size_t nLength = sizeof kForm - 1;
    if (strLine.size() < nLength) {
        return false;
    }
    for (size_t i = 0; i < nLength; ++i) {
        const bool bDigit = strLine[i] >= '0' && strLine[i] <= '9';
        if (kForm[i] == 'd' ? !bDigit : strLine[i] != kForm[i]) {
            return false;
        }
    }
    return true;
}

void CLog::OpenLogFile(const std::string& strPath, bool bKeep) {
    if (strPath.empty()) {
        return;
    }
    CloseLogFile();
    auto pFile = std::make_unique<platform::CFile>();
    if (!pFile->Open(strPath, bKeep ? platform::CFile::modeAppend : platform::CFile::modeCreate)) {
        m_messages.ShowMessage("Cannot open log file '" + strPath + "'");
        return;
    }
    m_pLogFile = std::move(pFile);
    m_bStamped = bKeep;
}

void CLog::AddLogLine(const std::string& strLine) {
    if (m_pList != nullptr) {
        m_pList->InsertLogLine(strLine);
    }
    AddFileLine(strLine);
}

void CLog::AddFileLine(const std::string& strLine) {
    if (m_pLogFile != nullptr) {
        // One write per line, straight to the system: nothing shown is lost if the
        // program dies later. A failed write is deliberately ignored.
        // A line that says when it happened (the server's audit trail, whose
        // lines reach the log a moment later) keeps its own time.
        std::string strRecord =
            m_bStamped && !BeginsWithLogTimeStamp(strLine) ? LogTimeStamp() + " " : std::string();
        strRecord += strLine;
        strRecord += platform::kTextLineEnd;
        m_pLogFile->Write(strRecord.data(), strRecord.size());
    }
}

void CLog::CloseLogFile() {
    if (m_pLogFile != nullptr) {
        m_pLogFile->Close();
        m_pLogFile.reset();
    }
}
