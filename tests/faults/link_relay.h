#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"

// Stands for the network between TandrelClient and TandrelServer, so that a
// test can cut it. It listens on a free loopback port and relays every
// connection made to it (several at once: each session of a run) to the
// server's port, bytes both ways. Data connections pass through it too: the
// server's "229 Entering Extended Passive Mode (|||P|)" and "227 Entering
// Passive Mode (h1,h2,h3,h4,p1,p2)" replies, and the client's "PORT
// h1,h2,h3,h4,p1,p2" and "EPRT |1|127.0.0.1|P|" commands, are rewritten on
// their way to name a port of the relay's own, which forwards to port P of
// the side that named it.
//
// An end on one side is passed on as the same end on the other: an orderly
// end as an orderly end, a reset as a reset. Cut ends everything at once as
// a lost link would: nothing more passes, every relayed connection is reset
// on both sides (an orderly end would tell a stream-mode receiver that the
// file is whole) and no new connection is taken.
//
// On a cut, a passive port that the server named and the client had not
// reached yet gets a connection that is reset at once, as the client's
// connection on its way would arrive: a server that waits for it without
// reading its command connection would otherwise learn of the cut only at
// the end of its time-out (60 s).
//
// Every wait is in slices, so the threads end soon after Cut or the
// destructor.
class CLinkRelay {
public:
    CLinkRelay() = default;
    // Cuts what is still relayed and waits for every thread.
    ~CLinkRelay();
    CLinkRelay(const CLinkRelay&) = delete;
    CLinkRelay& operator=(const CLinkRelay&) = delete;

    // Listens on a free loopback port and relays to 127.0.0.1:nServerPort.
    // False when it cannot listen.
    bool Start(int nServerPort);
    int Port() const { return m_nPort; }

    // Cuts the link: returns once every relayed connection is reset on both
    // sides and nothing listens any more. Any thread; a second cut does nothing.
    void Cut();
    bool IsCut() const { return m_bCut; }

    // Command connections relayed so far, and data connections.
    int GetCommandConnections() const { return m_nCommandConnections; }
    int GetDataConnections() const { return m_nDataConnections; }
    // What went wrong in the relay itself (a reply it could not rewrite, a
    // server it could not reach); empty when nothing did. A test that sees
    // something here did not test what it meant to.
    std::string GetError() const;

private:
    // One relayed connection and the thread that moves its bytes. The
    // thread owns the sockets; another thread only shuts them down (to wake
    // a send that waits), under the link's mutex, while bDone is false.
    struct CLink {
        bool bCommand = false;       // a command connection: data ports are rewritten
        bool bActive = false;        // a data connection that the server opens
        int nConnectPort = 0;        // where the relay connects once the other side is there
        platform::CSocket listener;  // a data link's own port, until its connection comes
        platform::CSocket client;
        platform::CSocket server;
        std::string strReplyLine;    // a command link's reply line so far
        std::string strCommandLine;  // ... and command line
        std::mutex mutex;
        bool bDone = false;  // its sockets are closed: nothing to wake
        std::thread thread;
    };

    void Listen();
    void RunLink(CLink& link);
    // Moves bytes until both sides ended or one failed; false when the link
    // is to be reset rather than closed in order.
    bool Pass(CLink& link);
    // A command link's bytes on their way: whole lines only, those that name
    // a data port naming one of the relay's.
    std::string TakeLines(std::string& strPending, bool bFromServer, const char* pBytes,
                          size_t nCount);
    std::string RewritePassiveReply(const std::string& strLine);
    std::string RewriteActiveCommand(const std::string& strLine);
    // A data link listening on a free port for the connection of the client
    // (or, bActive, of the server), to be relayed to the other side's
    // nConnectPort; its port, 0 when none.
    int AddDataLink(int nConnectPort, bool bActive);
    // Starts the link's thread; false (and the link dropped) after a cut.
    bool AddLink(std::unique_ptr<CLink> pLink);
    // Joins the threads of links that have ended.
    void ReapLinks();
    void SetError(const std::string& strError);

    platform::CSocket m_listener;
    int m_nPort = 0;
    int m_nServerPort = 0;
    std::atomic<bool> m_bCut{false};
    std::atomic<int> m_nCommandConnections{0};
    std::atomic<int> m_nDataConnections{0};
    std::thread m_listenThread;
    std::atomic<bool> m_bListening{false};
    mutable std::mutex m_mutex;
    std::list<std::unique_ptr<CLink>> m_links;  // guarded by m_mutex
    std::string m_strError;                     // guarded by m_mutex
};
