// The operator's line for a transfer under way: see progress.h.

#include "client/progress.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/text.h"

namespace {

// Whole seconds, minutes and hours, as far as each is worth reading: "9 s",
// "4 min 10 s", "2 h 5 min". More than 99 hours is no estimate worth giving.
std::string FormatTimeLeft(double dSeconds) {
    if (dSeconds >= 100.0 * 3600) {
        return "over 99 h";
    }
    // Rounded up: the last fraction of a second still reads "1 s".
    const int64_t nSeconds = static_cast<int64_t>(std::ceil(std::max(dSeconds, 0.0)));
    if (nSeconds < 60) {
        return std::to_string(nSeconds) + " s";
    }
    if (nSeconds < 3600) {
        return std::to_string(nSeconds / 60) + " min " + std::to_string(nSeconds % 60) + " s";
    }
    return std::to_string(nSeconds / 3600) + " h " + std::to_string(nSeconds / 60 % 60) + " min";
}

}  // namespace

std::string FormatProgress(const CTransferProgress& progress) {
    const double dDone = static_cast<double>(std::max<int64_t>(progress.nDone, 0));
    std::string strLine = progress.strWhat.empty() ? std::string() : progress.strWhat + ": ";
    strLine += FormatBytes(dDone);
    const bool bTotal = progress.nTotal >= 0;
    if (bTotal) {
        strLine += " of " + FormatBytes(static_cast<double>(progress.nTotal));
    }
    // No rate before any time has passed (nor from a clock that says
    // nonsense); without a rate, no time left.
    if (!(progress.dSeconds > 0) || !std::isfinite(progress.dSeconds)) {
        return strLine;
    }
    const double dRate = dDone / progress.dSeconds;
    if (!std::isfinite(dRate)) {
        return strLine;
    }
    strLine += ", " + FormatBytes(dRate) + "/s";
    // A file that grew beyond the length announced has no time left to
    // estimate; nor has a transfer that has not moved a byte yet.
    if (bTotal && dRate > 0 && progress.nDone <= progress.nTotal) {
        const double dLeft = static_cast<double>(progress.nTotal) - dDone;
        strLine += ", " + FormatTimeLeft(dLeft / dRate) + " left";
    }
    return strLine;
}
