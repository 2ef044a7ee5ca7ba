#pragma once

#include <string>
#include <utility>

#include "platform/socket.h"
#include "server/ftpserver/sessionhost.h"

// What a server does for its sessions, as far as one session at a time on
// the caller's thread needs it: for running a session in-process over a
// socket pair, without a server around it. Sockets are opened and closed
// directly, nothing stops, the trace and the log go nowhere, and the last
// PORT address is kept for the next session as the server keeps it.
class CInProcessSessionHost : public CSessionHost {
public:
    bool OpenSocket(platform::CSocket& socket, bool bIpv6) override { return socket.Create(bIpv6); }
    bool AdoptSocket(platform::CSocket& target, platform::CSocket&& source) override {
        target = std::move(source);
        return true;
    }
    void CloseSocket(platform::CSocket& socket) override { socket.Close(); }
    bool IsStopping() override { return false; }
    void Trace(const char*, int, int, const std::string&) override {}
    void LogLine(const std::string&) override {}
    int NextPassivePortOffset(int nCount) override { return m_nNextPort++ % nCount; }
    bool LastDataAddress(platform::CSocketAddress& address) override {
        address = m_dataAddress;
        return m_bDataAddressSet;
    }
    void RememberDataAddress(const platform::CSocketAddress& address) override {
        m_dataAddress = address;
        m_bDataAddressSet = true;
    }
    void RequestStop() override {}

private:
    int m_nNextPort = 0;
    platform::CSocketAddress m_dataAddress;
    bool m_bDataAddressSet = false;
};
