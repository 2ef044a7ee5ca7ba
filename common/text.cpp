#include "common/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string TrimRight(const std::string& strText) {
    size_t nEnd = strText.size();
    while (nEnd > 0 && IsWhiteSpace(strText[nEnd - 1])) {
        --nEnd;
    }
    return strText.substr(0, nEnd);
}

std::string TrimLeft(const std::string& strText) {
    size_t nStart = 0;
    while (nStart < strText.size() && IsWhiteSpace(strText[nStart])) {
        ++nStart;
    }
    return strText.substr(nStart);
}

std::string Trim(const std::string& strText) { return TrimLeft(TrimRight(strText)); }

std::string ToLowerAscii(const std::string& strText) {
    std::string strLower = strText;
    for (char& c : strLower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return strLower;
}

std::string ToUpperAscii(const std::string& strText) {
    std::string strUpper = strText;
    for (char& c : strUpper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return strUpper;
}

bool EqualsNoCase(const std::string& strA, const std::string& strB) {
    return strA.size() == strB.size() && ToLowerAscii(strA) == ToLowerAscii(strB);
}

std::string PrintableText(const std::string& strText, size_t nMax) {
    std::string strShown;
    for (char c : strText.substr(0, nMax)) {
        const unsigned char b = static_cast<unsigned char>(c);
        strShown += (b < 0x20 || b == 0x7F) ? '?' : c;
    }
    if (strText.size() > nMax) {
        strShown += "...";
    }
    return strShown;
}

// Numbers are written digit by digit, not with printf: a window host sets
// the process's locale from the environment, and the line must read the same
// in every one of them ("12.5", never "12,5").
static std::string Tenths(int64_t nTenths) {
    return std::to_string(nTenths / 10) + "." + std::to_string(nTenths % 10);
}

// A byte count in the largest binary unit that keeps it at 1 or more, with
// one decimal ("12.5 MiB"); whole bytes below 1 KiB ("512 B").
std::string FormatBytes(double dBytes) {
    if (!(dBytes > 0)) {
        return "0 B";
    }
    if (dBytes < 1024) {
        return std::to_string(std::llround(std::floor(dBytes))) + " B";
    }
    static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
    double dValue = dBytes / 1024;
    size_t nUnit = 0;
    // Rounded to tenths, 1023.96 KiB would read "1024.0 KiB": the next unit
    // takes over there.
    while (nUnit + 1 < std::size(kUnits) && dValue >= 1023.95) {
        dValue /= 1024;
        ++nUnit;
    }
    // Beyond a few thousand GiB the figure is of no use to anyone; it is kept
    // within what an integer of tenths can hold.
    const double dTenths = std::min(std::round(dValue * 10), 9.0e17);
    return Tenths(static_cast<int64_t>(dTenths)) + " " + kUnits[nUnit];
}
