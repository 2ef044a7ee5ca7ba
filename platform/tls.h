#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"

// TLS on a connected socket, for FTP's explicit TLS: a connection begins in
// the clear and turns to TLS when both sides say so (AUTH TLS on the command
// connection, PROT P for the data connections). The socket stays the
// caller's: it is opened, timed out, shut down and closed as before, and a
// stream only reads and writes through it.
//
// Thread rules as for sockets: a stream is used by one thread; another may
// shut its socket down to make that thread's calls return.

namespace platform {

// Whether this build can speak TLS at all; where it cannot, every context
// fails to load with a cause that says so.
bool IsTlsAvailable();

// The certificates and settings a side works with; one for a server or a
// client, shared by all its connections.
class CTlsContext {
public:
    ~CTlsContext();
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    // A server's: its certificate (with the chain after it) and its private
    // key, PEM files. Null with strError when either cannot be used.
    static std::unique_ptr<CTlsContext> ForServer(const std::string& strCertificateFile,
                                                  const std::string& strKeyFile,
                                                  std::string& strError);
    // A client's: a server's certificate must lead to one of the CA
    // certificates of strCaFile (PEM), or of the system's store when it is
    // empty, and name the host connected to.
    static std::unique_ptr<CTlsContext> ForClient(const std::string& strCaFile,
                                                  std::string& strError);

    struct CImpl;
    CImpl& Impl() { return *m_pImpl; }

private:
    explicit CTlsContext(std::unique_ptr<CImpl> pImpl);
    std::unique_ptr<CImpl> m_pImpl;
};

class CTlsStream {
public:
    CTlsStream();
    ~CTlsStream();
    CTlsStream(CTlsStream&& other) noexcept;
    CTlsStream& operator=(CTlsStream&& other) noexcept;
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;

    // The server's half of the handshake on socket. False (GetError says
    // why) when the peer does not complete it within the socket's time-outs
    // (and its deadline).
    // bNewSessions: whether the peer is given tickets for later sessions; a
    // data connection's peer takes up the command connection's session and
    // needs none, and tickets it never reads would turn its close into a
    // reset that can cost the server the end of an upload.
    // pSessionOf, for a data connection: the command connection whose
    // session alone it may take up; sessions of other connections are not
    // taken up (each command connection's sessions are its own). With
    // bMustResume the handshake fails unless it took that session up: only
    // the peer of the command connection has it, so nobody else on the
    // network can open the data connection in its place.
    bool Accept(CTlsContext& context, CSocket& socket, bool bNewSessions = true,
                const CTlsStream* pSessionOf = nullptr, bool bMustResume = false);
    // The client's half: verifies the server's certificate for strHost (a
    // name, or an address literal). pResumeFrom, when given, is the command
    // connection whose session a data connection takes up again, as servers
    // that tie the two together demand.
    bool Connect(CTlsContext& context, CSocket& socket, const std::string& strHost,
                 const CTlsStream* pResumeFrom = nullptr);

    bool IsOpen() const;
    // Whether the handshake took up an earlier session.
    bool IsResumed() const;
    // Makes the session other ended with the one that connections resuming
    // from this stream take up, when other was given a fresh one. A TLS 1.3
    // session is taken up once only: a server that gives each data
    // connection a new session (vsftpd) is resumed from the last data
    // connection's, one that gives it on the command connection
    // (IssueNewSession) from the command connection's newest.
    void KeepSessionOf(const CTlsStream& other);
    // Keeps the session that a connection resuming from other would take
    // up now, so that a connection made on another thread takes it up
    // (Connect with this stream as pResumeFrom) while other stays in use on
    // its own thread.
    void HoldSessionOf(const CTlsStream& other);
    // A server's: the peer is given a new session with what is next sent on
    // this connection, for its next connection that takes one up (a TLS 1.3
    // session is taken up once only). Nothing under TLS 1.2, whose sessions
    // may be taken up again.
    void IssueNewSession();

    // As the socket's: the count received, 0 at the end of the connection
    // (the peer's close_notify, or the socket's end), -1 on an error or a
    // time-out.
    int64_t Receive(void* pBuffer, size_t nCount);
    bool SendAll(const void* pBuffer, size_t nCount);
    // nLength bytes of an open file from its current position; false when
    // the file ends first or a send fails.
    bool SendFile(CFile& file, uint64_t nLength);
    // Says the end (close_notify) so that the peer can tell a whole
    // transfer from a cut one, and waits (within the socket's time-outs)
    // for the peer's own end when it has not come yet, so that nothing the
    // peer sent is left unread and the close cannot turn into a reset. Then
    // forgets the connection; the socket is left to the caller. False when
    // the notice could not be sent. Without bAwaitPeer it does not wait:
    // for a connection on which nothing is under way, whose peer may answer
    // only later (a kept data connection between transfers).
    bool Close(bool bAwaitPeer = true);
    // Forgets the connection without a word.
    void Drop();

    // Why the last call failed: the socket's failure when the connection
    // failed under TLS (its system code kept), else TLS's own cause.
    CError GetError() const;

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace platform
