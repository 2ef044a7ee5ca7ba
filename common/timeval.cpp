/*
 * Converts between platform::CDateTime and FTP's fourteen-digit UTC time text. ParseTimeVal checks
 * every character first, then reads the fixed-width fields and range-checks them against the
 * calendar before writing the result.
 */
#include "common/timeval.h"

#include <cstdio>

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int Digits(const std::string& strText, size_t nAt, size_t nCount) {
    int nValue = 0;
    // Callers pass only positions already checked as digits, so no sign or overflow arises for
    // these widths.
    for (size_t i = nAt; i < nAt + nCount; ++i) {
        nValue = nValue * 10 + (strText[i] - '0');
    }
    return nValue;
}

int DaysInMonth(int nYear, int nMonth) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    return nMonth == 2 && bLeap ? 29 : kDays[nMonth - 1];
}

}  // namespace

std::string FormatTimeVal(const platform::CDateTime& timeUtc) {
    char szText[32];
    std::snprintf(szText, sizeof szText, "%04d%02d%02d%02d%02d%02d", timeUtc.nYear, timeUtc.nMonth,
                  timeUtc.nDay, timeUtc.nHour, timeUtc.nMinute, timeUtc.nSecond);
    return szText;
}

bool ParseTimeVal(const std::string& strText, platform::CDateTime& timeUtc) {
    if (strText.size() < 14) {
        return false;
    }
    for (size_t i = 0; i < 14; ++i) {
        if (!IsDigit(strText[i])) {
            return false;
        }
    }
    int nMilliseconds = 0;
    if (strText.size() > 14) {
        // A fraction needs the dot and at least one digit, so "20240101120000." fails.
        if (strText[14] != '.' || strText.size() == 15) {
            return false;
        }
        for (size_t i = 15; i < strText.size(); ++i) {
            if (!IsDigit(strText[i])) {
                return false;
            }
        }
        // Exactly three places: short fractions are padded with zeros and longer ones cut, so ".5"
        // gives 500 and ".1234" gives 123.
        for (size_t i = 15; i < 18; ++i) {
            nMilliseconds = nMilliseconds * 10 + (i < strText.size() ? strText[i] - '0' : 0);
        }
    }
    platform::CDateTime parsed;
    parsed.nYear = Digits(strText, 0, 4);
    parsed.nMonth = Digits(strText, 4, 2);
    parsed.nDay = Digits(strText, 6, 2);
    parsed.nHour = Digits(strText, 8, 2);
    parsed.nMinute = Digits(strText, 10, 2);
    parsed.nSecond = Digits(strText, 12, 2);
    parsed.nMilliseconds = nMilliseconds;
    if (parsed.nMonth < 1 || parsed.nMonth > 12 || parsed.nDay < 1 ||
        parsed.nDay > DaysInMonth(parsed.nYear, parsed.nMonth) || parsed.nHour > 23 ||
        parsed.nMinute > 59 || parsed.nSecond > 60) {
        return false;
    }
    timeUtc = parsed;
    return true;
}
