#include "tests/faults/link_relay.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "tests/server/ftp_test_client.h"

// The relay that stands for the network in the tests of a cut link: what it
// passes must arrive as it was sent, the data connections must go through
// it (or a cut would leave them standing), and a cut must reach both sides
// as a reset. Plain sockets play both sides here, so that a line can come in
// pieces.

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kWaitMs = 5000;

// How a data port is named on the command connection.
enum class EPortKind {
    ExtendedReply,    // the server's 229 to EPSV
    Reply,            // the server's 227 to PASV
    ExtendedCommand,  // the client's EPRT
    Command,          // the client's PORT
};

struct CDataPortCase {
    const char* pszName;
    EPortKind eKind;
    bool bSplit;  // the line comes in two writes, cut inside its port
};

void PrintTo(const CDataPortCase& c, std::ostream* pStream) {
    *pStream << c.pszName;
}

bool IsReply(EPortKind eKind) {
    return eKind == EPortKind::ExtendedReply || eKind == EPortKind::Reply;
}

std::string PortLine(EPortKind eKind, int nPort) {
    const std::string strBytes =
        "127,0,0,1," + std::to_string(nPort / 256) + "," + std::to_string(nPort % 256);
    switch (eKind) {
        case EPortKind::ExtendedReply:
            return "229 Entering Extended Passive Mode (|||" + std::to_string(nPort) + "|)";
        case EPortKind::Reply:
            return "227 Entering Passive Mode (" + strBytes + ").";
        case EPortKind::ExtendedCommand:
            return "EPRT |1|127.0.0.1|" + std::to_string(nPort) + "|";
        case EPortKind::Command:
            return "PORT " + strBytes;
    }
    return {};
}

// The port a line of PortLine's names; 0 for none.
int PortOfLine(EPortKind eKind, const std::string& strLine) {
    if (IsReply(eKind)) {
        return PassivePort(strLine);
    }
    for (int nPort = 1; nPort <= 65535; ++nPort) {
        if (PortLine(eKind, nPort) == strLine) {
            return nPort;
        }
    }
    return 0;
}

bool Accept(platform::CSocket& listener, platform::CSocket& connection) {
    platform::CSocketAddress peer;
    return listener.WaitReadable(kWaitMs) == 1 && listener.Accept(connection, peer);
}

// Everything until the end of the connection; how it ended in nEnd (0 for
// an orderly end, -1 for an error).
std::string ReceiveToEnd(platform::CSocket& socket, int64_t& nEnd) {
    std::string strBytes;
    char buffer[4096];
    for (;;) {
        if (socket.WaitReadable(kWaitMs) != 1) {
            nEnd = -2;
            return strBytes;
        }
        nEnd = socket.Receive(buffer, sizeof(buffer));
        if (nEnd <= 0) {
            return strBytes;
        }
        strBytes.append(buffer, static_cast<size_t>(nEnd));
    }
}

class LinkRelayTest : public ::testing::TestWithParam<CDataPortCase> {};

TEST_P(LinkRelayTest, DataGoesThroughItAndACutResetsBothSides) {
    const CDataPortCase& c = GetParam();
    platform::CSocket serverListener;
    platform::CSocket dataListener;
    const int nServerPort = ListenForData(serverListener);
    const int nDataPort = ListenForData(dataListener);
    ASSERT_GT(nServerPort, 0);
    ASSERT_GT(nDataPort, 0);
    CLinkRelay relay;
    ASSERT_TRUE(relay.Start(nServerPort));

    CFtpTestClient client;
    ASSERT_TRUE(client.Connect(relay.Port()));
    CFtpTestClient server;  // the server's side of the command connection
    ASSERT_TRUE(Accept(serverListener, server.m_socket));
    // The side that names a port listens there, and the other connects.
    const bool bReply = IsReply(c.eKind);
    CFtpTestClient& namer = bReply ? server : client;
    CFtpTestClient& connector = bReply ? client : server;
    const std::string strLine = PortLine(c.eKind, nDataPort) + "\r\n";
    if (c.bSplit) {
        // Cut inside the port's last digits, with time for the first piece
        // to be passed on alone.
        const bool bWholePort =
            c.eKind == EPortKind::ExtendedReply || c.eKind == EPortKind::ExtendedCommand;
        const size_t nCut = strLine.rfind(std::to_string(bWholePort ? nDataPort : nDataPort % 256));
        ASSERT_NE(nCut, std::string::npos);
        ASSERT_TRUE(namer.SendRaw(strLine.substr(0, nCut + 1)));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(namer.SendRaw(strLine.substr(nCut + 1)));
    } else {
        ASSERT_TRUE(namer.SendRaw(strLine));
    }
    // The same line, naming the relay's own port.
    const std::string strRelayed = connector.ReadLine();
    const int nRelayPort = PortOfLine(c.eKind, strRelayed);
    ASSERT_GT(nRelayPort, 0) << strRelayed;
    EXPECT_NE(nRelayPort, nDataPort);
    EXPECT_EQ(strRelayed, PortLine(c.eKind, nRelayPort));

    // The data connection to it reaches the named port; its bytes and its
    // orderly end pass as they were.
    platform::CSocket connecting;
    ASSERT_TRUE(connecting.Create());
    ASSERT_TRUE(connecting.Connect({kLoopback, static_cast<uint16_t>(nRelayPort)}, kWaitMs));
    platform::CSocket accepted;
    ASSERT_TRUE(Accept(dataListener, accepted));
    const std::string strData = TestBytes(300000);
    ASSERT_TRUE(accepted.SendAll(strData.data(), strData.size()));
    accepted.Close();
    int64_t nEnd = 0;
    EXPECT_EQ(ReceiveToEnd(connecting, nEnd), strData);
    EXPECT_EQ(nEnd, 0);
    // Other lines pass as they were.
    ASSERT_TRUE(client.SendRaw("QUIT\r\n"));
    EXPECT_EQ(server.ReadLine(), "QUIT");

    // The cut reaches both sides as a reset, and nothing more gets through.
    relay.Cut();
    ReceiveToEnd(server.m_socket, nEnd);
    EXPECT_EQ(nEnd, -1);
    EXPECT_EQ(server.m_socket.GetLastError(), ECONNRESET);
    ReceiveToEnd(client.m_socket, nEnd);
    EXPECT_EQ(nEnd, -1);
    EXPECT_EQ(client.m_socket.GetLastError(), ECONNRESET);
    platform::CSocket late;
    ASSERT_TRUE(late.Create());
    EXPECT_FALSE(late.Connect({kLoopback, static_cast<uint16_t>(relay.Port())}, kWaitMs));
    EXPECT_EQ(relay.GetCommandConnections(), 1);
    EXPECT_EQ(relay.GetDataConnections(), 1);
    EXPECT_EQ(relay.GetError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    LinkCut, LinkRelayTest,
    ::testing::Values(CDataPortCase{"ExtendedReply", EPortKind::ExtendedReply, false},
                      CDataPortCase{"ExtendedReplyInPieces", EPortKind::ExtendedReply, true},
                      CDataPortCase{"Reply", EPortKind::Reply, false},
                      CDataPortCase{"ReplyInPieces", EPortKind::Reply, true},
                      CDataPortCase{"ExtendedCommand", EPortKind::ExtendedCommand, false},
                      CDataPortCase{"ExtendedCommandInPieces", EPortKind::ExtendedCommand, true},
                      CDataPortCase{"Command", EPortKind::Command, false},
                      CDataPortCase{"CommandInPieces", EPortKind::Command, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
