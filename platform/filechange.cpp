/*
 * Wraps each native file-system change so that a failure carries the system's last error code,
 * together with a description of what was attempted, into the caller's error value. Each public
 * function hands Reported three things: the native call's result, the caller's pError and a lambda
 * that builds the text. Reported fills the error only when the call failed and pError is non-null,
 * so no text is built on success or when the caller passes no error.
 */
#include "platform/file.h"
#include "platform/native_file.h"

namespace platform {

namespace {

// The cause of a change that failed, in *pError when the caller wants it;
// the words are made only then.
template <typename FnContext>
bool Reported(bool bDone, CError* pError, FnContext fnContext) {
    if (!bDone && pError != nullptr) {
        *pError = CError::FromSystem(GetLastSystemError(), fnContext());
    }
    return bDone;
}

}  // namespace

bool MakeDirectory(const std::string& strPath, CError* pError) {
    return Reported(native::MakeDirectory(strPath), pError,
                    [&] { return "make folder " + strPath; });
}

bool RemoveFile(const std::string& strPath, CError* pError) {
    return Reported(native::RemoveFile(strPath), pError, [&] { return "delete " + strPath; });
}

bool RemoveEmptyFolder(const std::string& strPath, CError* pError) {
    return Reported(native::RemoveEmptyFolder(strPath), pError,
                    [&] { return "remove folder " + strPath; });
}

bool RenameToNewName(const std::string& strFrom, const std::string& strTo, CError* pError) {
    return Reported(native::RenameToNewName(strFrom, strTo), pError,
                    [&] { return "rename " + strFrom + " to " + strTo; });
}

bool RenameReplacing(const std::string& strFrom, const std::string& strTo, CError* pError) {
    // The text names strTo first because it is the file being replaced, e.g. "replace a.txt with
    // a.txt.part".
    return Reported(native::RenameReplacing(strFrom, strTo), pError,
                    [&] { return "replace " + strTo + " with " + strFrom; });
}

bool SetModifiedTime(const std::string& strPath, const CDateTime& timeUtc, CError* pError) {
    return Reported(native::SetModifiedTime(strPath, timeUtc), pError,
                    [&] { return "set the time of " + strPath; });
}

}  // namespace platform
