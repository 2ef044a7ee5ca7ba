#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"

// The text of LIST and NLST, made from the entries alone: what is listed is
// the path policy's to decide, this only writes the lines.

// The path argument of LIST or NLST without the ls options before it
// ("-la dir" names "dir"): the listing ignores them.
std::string ListingPathArgument(const std::string& strArgument);

// One line per entry, each ended by CR LF. bNamesOnly: the names alone
// (NLST); else "drwxr-xr-x 1 user group <size> <Mon> <dd> <hh:mm> <name>",
// with the year instead of the time for entries written before this year
// (now, in UTC).
std::string FormatListing(const std::vector<platform::CFileInfo>& vecEntries, bool bNamesOnly,
                          const platform::CDateTime& now);
