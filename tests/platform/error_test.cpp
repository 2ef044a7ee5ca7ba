#include "platform/error.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "platform/socket.h"
#include "tests/support/tempdir.h"

namespace {

using platform::CError;
using platform::EErrorKind;

TEST(Error, EachLayerPutsItsWordsInFront) {
    CError error = CError::FromSystem(platform::GetAccessDeniedErrorCode(), "write /srv/a.txt");
    error.Prefix("upload of a.txt").Prefix("");
    EXPECT_EQ(error.GetKind(), EErrorKind::AccessDenied);
    EXPECT_EQ(error.GetSystemCode(), platform::GetAccessDeniedErrorCode());
    EXPECT_EQ(error.GetText(),
              "upload of a.txt: write /srv/a.txt: " +
                  platform::GetSystemErrorText(platform::GetAccessDeniedErrorCode()));

    // A failure of our own making says what it says, and no error says
    // nothing whatever is put in front.
    EXPECT_EQ(CError::Make(EErrorKind::Protocol, "no 150").Prefixed("RETR a").GetText(),
              "RETR a: no 150");
    // A time-out reads the same on every system.
    EXPECT_EQ(CError::FromSystem(platform::GetTimeoutErrorCode(), "receive").GetText(),
              "receive: timed out");

    CError none;
    none.Prefix("upload");
    EXPECT_FALSE(none.IsError());
    EXPECT_EQ(none.GetText(), "");
}

// The cause is kept by the object that failed, with what it was doing, at
// the moment it failed.
TEST(Error, SocketsAndFilesSayWhatFailedAndWhere) {
    platform::StartSockets();
    platform::CSocket listener;
    platform::CSocketAddress address;
    address.nAddress = 0x7F000001;
    ASSERT_TRUE(listener.Create() && listener.Bind(address) && listener.Listen(1) &&
                listener.GetLocalAddress(address));
    listener.Close();  // nobody listens there now

    platform::CSocket socket;
    socket.SetRole("command connection");
    ASSERT_TRUE(socket.Create());
    ASSERT_FALSE(socket.Connect(address, 5000));
    const CError refused = socket.GetError();
    EXPECT_EQ(refused.GetKind(), EErrorKind::Refused);
    EXPECT_EQ(refused.GetText(), "connect on command connection: " +
                                     platform::GetSystemErrorText(platform::GetRefusedErrorCode()));

    testsupport::CTempDir dir;
    platform::CFile file;
    const std::string strMissing = dir.Join("missing/a.txt");
    ASSERT_FALSE(file.Open(strMissing, platform::CFile::modeCreate));
    EXPECT_EQ(file.GetError().GetKind(), EErrorKind::NotFound);
    EXPECT_EQ(file.GetError().GetText().rfind("open " + strMissing + ": ", 0), 0u)
        << file.GetError().GetText();
}

}  // namespace
