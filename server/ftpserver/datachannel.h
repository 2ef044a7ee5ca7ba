#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "common/blockmode.h"
#include "server/ftpserver/controlchannel.h"
#include "server/ftpserver/sessionhost.h"

// A session's data connections: where they go (PORT, EPRT) or come from
// (PASV, EPSV), the check that only the client itself takes part, and TLS
// on them under PROT P, and block mode, where one data connection carries
// every transfer. Where a data connection may go is decided here and
// nowhere else.
class CDataChannel {
public:
    // peer: the client's address on the command connection. pLocal: the
    // address the client reached us at; null to ask the command connection.
    CDataChannel(const CSessionSettings& settings, CSessionHost& host, CControlChannel& control,
                 const platform::CSocketAddress& peer, const platform::CSocketAddress* pLocal);
    ~CDataChannel();
    CDataChannel(const CDataChannel&) = delete;
    CDataChannel& operator=(const CDataChannel&) = delete;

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

    // PROT P or C. A change ends the connection block mode kept: it was
    // opened under the other protection.
    void SetProtected(bool bProtected);
    bool IsProtected() const { return m_bProtected; }

    // MODE B (true) or MODE S. Either ends the connection block mode kept,
    // and a new one may be opened again to where PORT or EPRT said.
    void SetBlockMode(bool bBlockMode);
    bool IsBlockMode() const { return m_bBlockMode; }
    // Whether a data connection is open: between transfers, the one block
    // mode kept. One still being opened ahead is not, until Open takes it.
    bool IsOpen() const { return !m_ahead.joinable() && m_dataSocket.IsOpen(); }

    // Block mode, once the place of the data is known: the connection for
    // the transfers to come is opened now on a thread of its own, TLS
    // handshake included, while the session answers the commands between
    // (the client's digests). Open, OpenPlain and Protect take its outcome;
    // anything that ends the connection block mode keeps ends it first.
    void OpenAhead();
    bool IsOpeningAhead() const { return m_ahead.joinable(); }

    // The data connection, protected when PROT P asked for it.
    bool Open();
    // The connection alone: the client's to the passive listener, or ours
    // to the client's own address.
    bool OpenPlain();
    // TLS on the data connection under PROT P; drops it when that fails.
    bool Protect();
    void Close();
    // Ends the connection block mode kept, for a reason of the client's (a
    // new place for the data, MODE S, the end of the session): under TLS
    // the client is told the end and given a moment to say its own.
    void CloseKept();
    // Ends a data connection that failed, without waiting for the client.
    // In block mode the client may have sent further files on it, so no
    // new connection is opened to the same place: that takes a new PORT,
    // EPRT, PASV or EPSV (ForgetLostConnection).
    void Drop();
    // A new place for the data: the connection block mode kept goes, and
    // one may be opened again.
    void ForgetLostConnection();

    // Every byte that Receive, SendAll and SendFile move is added to
    // *pCounter (null: none is counted), for whoever watches the session
    // from another thread.
    void SetByteCounter(std::atomic<uint64_t>* pCounter) { m_pByteCounter = pCounter; }

    int64_t Receive(void* pBuffer, size_t nCount);
    // Whether something can be read from the open connection (or the read
    // would fail at once), waiting up to nWaitMs for it. Under TLS a record
    // already taken off the socket is not seen.
    bool HasInput(int nWaitMs);
    bool SendAll(const void* pBuffer, size_t nCount);
    bool SendFile(platform::CFile& file, uint64_t nLength);

    // Block mode: receives one file's blocks, each piece of the file given
    // to write as it comes, and nothing of the next file. Whole or Suspect
    // when its EOF block came (the connection stays); Broken when the
    // connection failed, ended within the file or broke the framing: then
    // it is dropped and GetError says why.
    CBlockReader::EState ReceiveBlocks(const std::function<void(const char*, size_t)>& write);
    // Block mode: the file in blocks from its current position, nLength
    // bytes, ending with the EOF block. When the file cannot be read that
    // far, the EOF block carries the error bit, bReadFailed is set and
    // readError says why (the connection stays). False when a send failed:
    // then the connection is dropped.
    bool SendFileBlocks(platform::CFile& file, uint64_t nLength, bool& bReadFailed,
                        platform::CError& readError);
    // Block mode: strData as one whole file.
    bool SendBlocks(const std::string& strData);
    // Block mode: a file made piece by piece. Each block goes once it is
    // full; EndBlocks sends the rest with EOF, and with the error bit when
    // bSuspect (the file could not be made whole). False when a send
    // failed: then the connection is dropped.
    bool SendBlockPiece(const char* pData, size_t nCount);
    bool EndBlocks(bool bSuspect);

    // Why the last Receive, SendAll or SendFile failed, from the object
    // that failed (the TLS stream when TLS carried the data).
    const platform::CError& GetError() const { return m_error; }

    // The session ends: no listener stays open.
    void ClosePassiveListener();
    // Makes every blocking call on the data sockets return.
    void ShutdownSockets();

private:
    // OpenPlain's connection, in either mode.
    bool OpenConnection();
    bool AcceptPassiveConnection();
    // Ours to the client's own address, never elsewhere.
    bool ConnectToClient();
    // The handshake alone, on whichever thread opens the connection.
    bool Handshake();
    // What Protect does after the handshake, on the session's thread.
    void AfterHandshake();
    // Waits for OpenAhead's work: bOpened says how it went; false when none
    // was under way.
    bool FinishAhead(bool& bOpened);
    // Breaks OpenAhead's work off and waits for its end.
    void StopAhead();
    // Traces go to the session, or wait while a thread of our own opens the
    // connection.
    void Trace(const char* pszFile, int nLine, int nError, const std::string& strMessage);
    // Keeps the error of what failed; false, for returning.
    bool Failed(const platform::CError& error) {
        m_error = error;
        return false;
    }
    void Count(uint64_t nBytes) {
        if (m_pByteCounter != nullptr) {
            m_pByteCounter->fetch_add(nBytes, std::memory_order_relaxed);
        }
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
    std::atomic<uint64_t>* m_pByteCounter = nullptr;
    bool m_bBlockMode = false;  // MODE B
    // Block mode lost its connection: none is opened until a new place is
    // named.
    bool m_bConnectionLost = false;
    // Block mode: bytes received after the end of the last file, the start
    // of the next one's blocks, at m_vecInput[m_nInputStart, m_nInputEnd).
    std::vector<char> m_vecInput;
    size_t m_nInputStart = 0;
    size_t m_nInputEnd = 0;
    // OpenAhead's thread. While it runs it alone uses the data and passive
    // sockets, the TLS stream and m_vecAheadTrace; the session's thread
    // takes them back by joining it.
    std::thread m_ahead;
    std::atomic<bool> m_bAheadStopping{false};
    // Held by the thread while it puts a socket in place, and by StopAhead
    // while it shuts that socket down.
    std::mutex m_aheadMutex;
    bool m_bAheadOpened = false;
    std::atomic<bool> m_bAheadDone{false};
    // When the wait for the client's connection ends, in steady-clock ms.
    std::atomic<long long> m_nAcceptDeadlineMs{0};
    enum class EAheadFailure { None, Connection, Tls };
    EAheadFailure m_eAheadFailure = EAheadFailure::None;
    // From OpenAhead until its thread is joined: that thread's traces wait
    // in m_vecAheadTrace, and its wait for the client's connection has no
    // end until a transfer sets one (m_nAcceptDeadlineMs).
    bool m_bOpeningAhead = false;
    std::vector<CSessionHost::CTraceLine> m_vecAheadTrace;
    // The block that SendBlockPiece fills: its header's room, then data.
    std::vector<char> m_pendingBlock;
};
