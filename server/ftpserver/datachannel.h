#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "server/ftpserver/controlchannel.h"
#include "server/ftpserver/sessionhost.h"

// A session's data connections: where they go (PORT, EPRT) or come from
// (PASV, EPSV), the check that only the client itself takes part, and TLS
// on them under PROT P. Where a data connection may go is decided here and
// nowhere else.
class CDataChannel {
public:
    // peer: the client's address on the command connection. pLocal: the
    // address the client reached us at; null to ask the command connection.
    CDataChannel(const CSessionSettings& settings, CSessionHost& host, CControlChannel& control,
                 const platform::CSocketAddress& peer, const platform::CSocketAddress* pLocal);

    // Reads the argument of EPRT ("|1|10.0.0.7|6275|", "|2|::1|6275|"; the
    // first character is the delimiter). Returns 0 and fills address, 1 for
    // an argument of the wrong form, 2 for a protocol other than 1 and 2.
    static int ParseEprtArgument(const std::string& strArgument,
                                 platform::CSocketAddress& address);

    // Reads the argument of PORT: up to six comma-separated numbers, each as
    // the C runtime reads one (optional sign, the digits up to the first
    // other character, 0 without digits; empty pieces are skipped). The
    // first four replace the bytes of address in turn; with a fifth (and a
    // sixth) the port becomes fifth * 256 + sixth, cut to 16 bits, and the
    // result is true. Without a fifth the port is left as it was and the
    // result is false.
    static bool ParsePortArgument(const std::string& strArgument,
                                  platform::CSocketAddress& address);

    // PORT: the IPv4 address and port for the next connections of ours;
    // one without a port number leaves the port as it was. Ends passive mode.
    void SetPortArgument(const std::string& strArgument);
    // EPRT: as ParseEprtArgument; the address is taken when it returns 0.
    int SetEprtArgument(const std::string& strArgument);

    // PASV, EPSV: opens the listener for the client's next data connection
    // on the address the client reached us at; false (traced) when none can
    // be had. address: where it listens.
    bool OpenPassiveListener(platform::CSocketAddress& address);
    bool IsPassive() const { return m_passiveSocket.IsOpen(); }
    bool IsPeerIpv6() const { return m_peerAddress.bIpv6; }

    // PROT P or C.
    void SetProtected(bool bProtected) { m_bProtected = bProtected; }
    bool IsProtected() const { return m_bProtected; }

    // The data connection, protected when PROT P asked for it.
    bool Open();
    // The connection alone: the client's to the passive listener, or ours
    // to the client's own address.
    bool OpenPlain();
    // TLS on the data connection under PROT P; closes it when that fails.
    bool Protect();
    void Close();

    int64_t Receive(void* pBuffer, size_t nCount);
    bool SendAll(const void* pBuffer, size_t nCount);
    bool SendFile(platform::CFile& file, uint64_t nLength);
    // Why the last Receive, SendAll or SendFile failed, from the object
    // that failed (the TLS stream when TLS carried the data).
    const platform::CError& GetError() const { return m_error; }

    // The session ends: no listener stays open.
    void ClosePassiveListener();
    // Makes every blocking call on the data sockets return.
    void ShutdownSockets();

private:
    bool AcceptPassiveConnection();
    // Keeps the error of what failed; false, for returning.
    bool Failed(const platform::CError& error) {
        m_error = error;
        return false;
    }

    const CSessionSettings& m_settings;
    CSessionHost& m_host;
    CControlChannel& m_control;
    platform::CSocketAddress m_peerAddress;
    std::optional<platform::CSocketAddress> m_localAddress;  // as given, else asked for
    platform::CSocket m_dataSocket;
    platform::CSocket m_passiveSocket;  // open between PASV/EPSV and the transfer
    platform::CTlsStream m_dataTls;     // on the data connection, under PROT P
    bool m_bProtected = false;          // PROT P
    platform::CSocketAddress m_dataAddress;  // set by PORT or EPRT
    bool m_bDataAddressSet = false;
    platform::CError m_error;
};
