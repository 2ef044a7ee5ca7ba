#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/tls.h"

class CDigestCache;

// What a session is given by its server: the settings all sessions share,
// and the server itself, reached through CSessionHost.

// Where passive data connections are listened for. Without a range any free
// port is taken; without an address the PASV reply names the address the
// client reached the server at.
struct CPassiveSettings {
    uint16_t nFirstPort = 0;  // 0: any port
    uint16_t nLastPort = 0;
    // The IPv4 address PASV announces instead, for a server behind NAT; 0
    // for none.
    uint32_t nAnnouncedAddress = 0;
};

// One account that may log in. Names compare exactly; the password is the
// account's Pwd value, clear or hashed (server/ftpserver/password.h).
class CFileSyncServerUser {
public:
    CFileSyncServerUser() = default;
    CFileSyncServerUser(std::string strUser, std::string strPassword)
        : m_strUser(std::move(strUser)), m_strPassword(std::move(strPassword)) {}

    std::string m_strUser;
    std::string m_strPassword;
};

// What the server is set to, the same for all its sessions. Made at Start and
// only read while sessions run.
struct CSessionSettings {
    std::string strWelcome;
    std::string strSystem;
    std::string strHelp;
    std::string strStartDir;
    std::string strRealStartDir;  // with links resolved, for confinement
    // Null: none was configured, and the built-in account alone may log in.
    std::optional<std::vector<CFileSyncServerUser>> users;
    int nTimeoutMs = 0;
    int nLoginTimeoutMs = 0;
    int nLoginFailurePauseMs = 0;
    bool bSingleSession = false;
    CPassiveSettings passive;
    std::shared_ptr<platform::CTlsContext> pTls;
    bool bTlsRequired = false;
    bool bTlsResumptionRequired = true;
};

// What a session asks of its server. Every call may come from any session's
// thread at any time.
class CSessionHost {
public:
    virtual ~CSessionHost() = default;

    // Sockets that Stop must be able to shut down are opened, taken over
    // and closed through these, never while the server stops.
    virtual bool OpenSocket(platform::CSocket& socket, bool bIpv6) = 0;
    virtual bool AdoptSocket(platform::CSocket& target, platform::CSocket&& source) = 0;
    virtual void CloseSocket(platform::CSocket& socket) = 0;
    virtual bool IsStopping() = 0;

    // One trace line, written by the source file pszFile (its name alone)
    // at nLine.
    virtual void Trace(const char* pszFile, int nLine, int nError,
                       const std::string& strMessage) = 0;
    // Several trace lines in their order, written together.
    struct CTraceLine {
        const char* pszFile;
        int nLine;
        int nError;
        std::string strMessage;
    };
    virtual void TraceLines(const std::vector<CTraceLine>& vecLines) {
        for (const CTraceLine& line : vecLines) {
            Trace(line.pszFile, line.nLine, line.nError, line.strMessage);
        }
    }
    // A line for the operator's log.
    virtual void LogLine(const std::string& strLine) = 0;

    // Where the next search of the passive range starts, of nCount ports;
    // each call moves it on by one.
    virtual int NextPassivePortOffset(int nCount) = 0;
    // The address of the last PORT or EPRT of any session: it holds for
    // the next sessions too, until another replaces it.
    virtual bool LastDataAddress(platform::CSocketAddress& address) = 0;
    // The digests of the files served, kept while the files stay as they
    // were read, for every session; null for none.
    virtual CDigestCache* DigestCache() { return nullptr; }
    virtual void RememberDataAddress(const platform::CSocketAddress& address) = 0;
    // QUIT in single-session mode: the server takes no more clients.
    virtual void RequestStop() = 0;
};
