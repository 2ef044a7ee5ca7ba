#pragma once

#include <string>

#include "platform/clock.h"

// The system's own half of the file-system changes of file.h, one
// implementation per system: each returns whether it did as told and leaves
// the cause where GetLastSystemError finds it. file.h's functions of the
// same names call these and turn the cause into an error value.

namespace platform::native {

bool MakeDirectory(const std::string& strPath);
bool RemoveFile(const std::string& strPath);
bool RemoveEmptyFolder(const std::string& strPath);
bool RenameToNewName(const std::string& strFrom, const std::string& strTo);
bool RenameReplacing(const std::string& strFrom, const std::string& strTo);
bool SetModifiedTime(const std::string& strPath, const CDateTime& timeUtc);

}  // namespace platform::native
