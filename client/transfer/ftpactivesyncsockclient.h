#pragma once

#include <atomic>

#include "client/transfer/activesyncdevice.h"
#include "client/transfer/transferpeer.h"

// The transfer client for a handheld device: files are copied straight
// between the local and the device's file system. There is no command
// channel: no greeting, no login, no digests; the device lists its own
// files instead.
class CFtpActiveSyncSockClient : public CTransferPeer {
public:
    // Leaves the device session as it is: the run ends it with Quit.
    ~CFtpActiveSyncSockClient() override = default;

    // Opens the device session; host and port mean nothing here.
    bool Connect(const std::string& strHost, unsigned int nPort) override;
    bool Login(const std::string&, const std::string&) override { return true; }
    bool SetBinaryType() override { return true; }
    // The device has no digests: every file is copied.
    std::vector<std::string> GetRemoteDigests(const std::vector<std::string>& vecRemoteNames,
                                              const std::function<void()>& fnMeanwhile) override;
    // The device reports no more than that a copy failed; that is the cause
    // kept for the operator. A copy to the device writes the device's file
    // in place, so a cancel never breaks one off halfway: it only keeps the
    // next copy from starting.
    bool Get(const std::string& strRemoteName, const std::string& strLocalPath) override;
    bool Put(const std::string& strLocalPath, const std::string& strRemoteName) override;
    int ListFiles(std::vector<std::string>& vecNames, const std::string& strPattern) override;
    // Ends the device session.
    bool Quit() override { return m_Device.DisconnectDevice(); }

    void Cancel() override { m_bCancelled = true; }
    bool IsCancelled() const override { return m_bCancelled; }
    // Copies are whole-file operations of the device: no progress to show.
    void SetProgressFunction(ProgressFunction) override {}
    std::string GetLastReply() const override { return {}; }
    std::string GetFailureCause() const override;
    platform::CError GetError() const override { return m_error; }

    CActiveSyncDevice m_Device;

private:
    std::atomic<bool> m_bCancelled{false};
    platform::CError m_error;
};
