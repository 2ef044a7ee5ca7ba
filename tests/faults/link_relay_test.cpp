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
// passes must arrive as it was sent, the passive data connections must go
// through it (or a cut would leave them standing), and a cut must reach
// both sides as a reset. A plain socket plays the server here, so that a
// reply can come in pieces.

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kWaitMs = 5000;

struct CPassiveCase {
    const char* pszName;
    bool bExtended;  // 229 to EPSV, or 227 to PASV
    bool bSplit;     // the reply comes in two writes, cut inside its port
};

void PrintTo(const CPassiveCase& c, std::ostream* pStream) {
    *pStream << c.pszName;
}

std::string PassiveReply(bool bExtended, int nPort) {
    return bExtended ? "229 Entering Extended Passive Mode (|||" + std::to_string(nPort) + "|)"
                     : "227 Entering Passive Mode (127,0,0,1," + std::to_string(nPort / 256) + "," +
                           std::to_string(nPort % 256) + ").";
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

class LinkRelayTest : public ::testing::TestWithParam<CPassiveCase> {};

TEST_P(LinkRelayTest, PassiveDataGoesThroughItAndACutResetsBothSides) {
    const CPassiveCase& c = GetParam();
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
    platform::CSocket server;
    ASSERT_TRUE(Accept(serverListener, server));
    const std::string strReply = PassiveReply(c.bExtended, nDataPort) + "\r\n";
    if (c.bSplit) {
        // Cut inside the port's digits, with time for the first piece to be
        // passed on alone.
        const size_t nCut =
            strReply.find(std::to_string(c.bExtended ? nDataPort : nDataPort % 256));
        ASSERT_NE(nCut, std::string::npos);
        ASSERT_TRUE(server.SendAll(strReply.data(), nCut + 1));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(server.SendAll(strReply.data() + nCut + 1, strReply.size() - nCut - 1));
    } else {
        ASSERT_TRUE(server.SendAll(strReply.data(), strReply.size()));
    }
    // The same reply, naming the relay's own port.
    const std::string strRelayed = client.ReadLine();
    const int nRelayPort = PassivePort(strRelayed);
    ASSERT_GT(nRelayPort, 0) << strRelayed;
    EXPECT_NE(nRelayPort, nDataPort);
    EXPECT_EQ(strRelayed, PassiveReply(c.bExtended, nRelayPort));

    // The data connection to it reaches the server's port; its bytes and
    // its orderly end pass as they were.
    platform::CSocket clientData;
    ASSERT_TRUE(clientData.Create());
    ASSERT_TRUE(clientData.Connect({kLoopback, static_cast<uint16_t>(nRelayPort)}, kWaitMs));
    platform::CSocket serverData;
    ASSERT_TRUE(Accept(dataListener, serverData));
    const std::string strData = TestBytes(300000);
    ASSERT_TRUE(serverData.SendAll(strData.data(), strData.size()));
    serverData.Close();
    int64_t nEnd = 0;
    EXPECT_EQ(ReceiveToEnd(clientData, nEnd), strData);
    EXPECT_EQ(nEnd, 0);
    // Commands pass as they were.
    ASSERT_TRUE(client.SendRaw("QUIT\r\n"));
    char buffer[16] = {};
    ASSERT_EQ(server.WaitReadable(kWaitMs), 1);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(server.Receive(buffer, sizeof(buffer)))),
              "QUIT\r\n");

    // The cut reaches both sides as a reset, and nothing more gets through.
    relay.Cut();
    ReceiveToEnd(server, nEnd);
    EXPECT_EQ(nEnd, -1);
    EXPECT_EQ(server.GetLastError(), ECONNRESET);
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

INSTANTIATE_TEST_SUITE_P(LinkCut, LinkRelayTest,
                         ::testing::Values(CPassiveCase{"ExtendedReply", true, false},
                                           CPassiveCase{"ExtendedReplyInPieces", true, true},
                                           CPassiveCase{"Reply", false, false},
                                           CPassiveCase{"ReplyInPieces", false, true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
