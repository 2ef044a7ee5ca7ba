#pragma once

#include <string>

#include "platform/clock.h"

// A file's time as FTP carries it (MDTM's answer, MFMT's argument):
// YYYYMMDDHHMMSS in UTC, with an optional fraction of a second.

// Fourteen digits; the milliseconds are left out.
std::string FormatTimeVal(const platform::CDateTime& timeUtc);

// Takes "YYYYMMDDHHMMSS" or "YYYYMMDDHHMMSS.s..." (milliseconds from the
// first three digits of the fraction) into timeUtc. False, with timeUtc
// unchanged, for anything else or a field out of its range, a day that its
// month lacks (a 30 February) included.
bool ParseTimeVal(const std::string& strText, platform::CDateTime& timeUtc);
