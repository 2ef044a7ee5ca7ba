#include "ui/textfit.h"

#include <algorithm>
#include <vector>

namespace ui {

namespace {

// strText split into its UTF-8 characters.
std::vector<std::string> Characters(const std::string& strText) {
    std::vector<std::string> characters;
    for (unsigned char c : strText) {
        if ((c & 0xC0) == 0x80 && !characters.empty()) {
            characters.back() += static_cast<char>(c);
        } else {
            characters.emplace_back(1, static_cast<char>(c));
        }
    }
    return characters;
}

// nKept characters of characters (fewer than all of them), the start and the
// end with strGap between; nGapColumns weighs the gap in the share of the
// start.
std::string Cut(const std::vector<std::string>& characters, size_t nKept, const std::string& strGap,
                size_t nGapColumns) {
    const size_t nStart = std::min(nKept, (nKept + nGapColumns) / 4);
    std::string strCut;
    for (size_t i = 0; i < nStart; ++i) {
        strCut += characters[i];
    }
    strCut += strGap;
    for (size_t i = characters.size() - (nKept - nStart); i < characters.size(); ++i) {
        strCut += characters[i];
    }
    return strCut;
}

// The most characters of characters that, cut with strGap, between strHead
// and strTail, fit; false when not even none of them do.
bool CutToFit(const std::string& strHead, const std::vector<std::string>& characters,
              const std::string& strTail, const std::function<bool(const std::string&)>& fits,
              const std::string& strGap, std::string& strFitted) {
    const size_t nGapColumns = Characters(strGap).size();
    auto attempt = [&](size_t nKept) {
        return strHead + Cut(characters, nKept, strGap, nGapColumns) + strTail;
    };
    if (characters.empty() || !fits(attempt(0))) {
        return false;
    }
    // The longest that fits: fitting only grows shorter as fewer are kept.
    size_t nLow = 0;                     // fits
    size_t nHigh = characters.size();    // the whole, which does not fit
    while (nHigh - nLow > 1) {
        const size_t nMiddle = nLow + (nHigh - nLow) / 2;
        if (fits(attempt(nMiddle))) {
            nLow = nMiddle;
        } else {
            nHigh = nMiddle;
        }
    }
    strFitted = attempt(nLow);
    return true;
}

}  // namespace

std::string FitLine(const std::string& strText, const std::function<bool(const std::string&)>& fits,
                    const std::string& strGap) {
    if (fits(strText)) {
        return strText;
    }
    std::string strFitted;
    const size_t nFigures = strText.rfind(": ");
    if (nFigures != std::string::npos && nFigures > 0) {
        // The shorter side stays whole: the figures after a long name, or
        // a short phase ("Comparing 12 of 1000") before a long name.
        const std::string strHead = strText.substr(0, nFigures);
        const std::string strTail = strText.substr(nFigures);
        const std::vector<std::string> head = Characters(strHead);
        const std::vector<std::string> tail = Characters(strTail.substr(2));
        if (head.size() < tail.size()) {
            if (CutToFit(strHead + ": ", tail, std::string(), fits, strGap, strFitted)) {
                return strFitted;
            }
        } else if (CutToFit(std::string(), head, strTail, fits, strGap, strFitted)) {
            return strFitted;
        }
    }
    if (CutToFit(std::string(), Characters(strText), std::string(), fits, strGap, strFitted)) {
        return strFitted;
    }
    // Not even the gap: as much of it as fits.
    const std::vector<std::string> gap = Characters(strGap);
    for (size_t n = gap.size(); n > 0; --n) {
        std::string strPart;
        for (size_t i = 0; i < n; ++i) {
            strPart += gap[i];
        }
        if (fits(strPart)) {
            return strPart;
        }
    }
    return std::string();
}

}  // namespace ui
