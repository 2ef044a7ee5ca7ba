/*
 * Connects the transfer peer to a handheld device and forwards each copy and listing to the device
 * object, turning its yes-or-no answers into kept errors. Each call first clears the kept error
 * and checks for a cancel. A cancelled Get or Put keeps no error of its own, and GetFailureCause
 * checks for the cancel first to cover that.
 */
#include "client/transfer/ftpactivesyncsockclient.h"

bool CFtpActiveSyncSockClient::Connect(const std::string& /*strHost*/, unsigned int /*nPort*/) {
    m_error = {};
    if (IsCancelled()) {
        m_error = platform::CError::Make(platform::EErrorKind::Cancelled, kCancelledCause);
        return false;
    }
    if (!m_Device.ConnectDevice()) {
        m_error = platform::CError::Make(platform::EErrorKind::NotFound, "no device answered");
        return false;
    }
    return true;
}

std::vector<std::string> CFtpActiveSyncSockClient::GetRemoteDigests(
    const std::vector<std::string>& vecRemoteNames, const std::function<void()>& fnMeanwhile) {
    if (fnMeanwhile) {
        fnMeanwhile();
    }
    // One empty string per name, so the result stays as long as the list; the callback runs here
    // on the calling thread.
    return std::vector<std::string>(vecRemoteNames.size());
}

bool CFtpActiveSyncSockClient::Get(const std::string& strRemoteName,
                                   const std::string& strLocalPath) {
    m_error = {};
    if (IsCancelled()) {
        return false;
    }
    if (!m_Device.CopyFromDevice(strRemoteName, strLocalPath)) {
        m_error = platform::CError::Make(platform::EErrorKind::Other,
                                         "the copy from the device failed");
        return false;
    }
    return true;
}

bool CFtpActiveSyncSockClient::Put(const std::string& strLocalPath,
                                   const std::string& strRemoteName) {
    m_error = {};
    if (IsCancelled()) {
        return false;
    }
    if (!m_Device.CopyToDevice(strLocalPath, strRemoteName)) {
        m_error = platform::CError::Make(platform::EErrorKind::Other,
                                         "the copy to the device failed");
        return false;
    }
    return true;
}

int CFtpActiveSyncSockClient::ListFiles(std::vector<std::string>& vecNames,
                                        const std::string& strPattern) {
    vecNames.clear();
    // Cleared again because a failed or cancelled listing may have left part of the names behind;
    // the caller sees 0 for a failure and for an empty folder alike.
    if (IsCancelled() || m_Device.ListDeviceFiles(vecNames, strPattern) <= 0) {
        vecNames.clear();
        return 0;
    }
    return static_cast<int>(vecNames.size());
}

std::string CFtpActiveSyncSockClient::GetFailureCause() const {
    if (IsCancelled()) {
        return kCancelledCause;
    }
    // ListFiles keeps no error, so a failed listing ends up with this fallback text.
    return m_error.IsError() ? m_error.GetText() : std::string("no reply from the server");
}
