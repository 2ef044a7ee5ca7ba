#pragma once

#include <functional>
#include <string>

namespace ui {

// strText cut to what fits on one line: a label's width, a terminal's
// columns. A progress line reads "what: figures" ("PUT a->b: 776.8 MiB of
// 1.0 GiB, ..."): the figures after the last ": " stay whole, and what comes
// before them loses characters from its middle, where strGap marks the cut,
// keeping a quarter of what is kept from its start and the rest from its
// end (the file's name). Where what comes before the last ": " is the
// shorter side ("Comparing 12 of 1000: <a long name>"), it is that side
// which stays whole and the other is cut. A text without ": ", or whose
// whole side alone does not fit, is cut the same way as a whole. fits tells whether a candidate fits;
// when not even strGap does, as much of it as fits is returned. UTF-8
// characters are never split.
std::string FitLine(const std::string& strText, const std::function<bool(const std::string&)>& fits,
                    const std::string& strGap);

}  // namespace ui
