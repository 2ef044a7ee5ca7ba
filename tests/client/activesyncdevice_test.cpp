// The device connection and the device client against the folder that plays
// the device (TANDREL_DEVICE_ROOT), and the device macros through a
// stand-in identity program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "client/transfer/activesyncdevice.h"
#include "client/transfer/ftpactivesyncsockclient.h"
#include "common/macros.h"
#include "platform/device.h"
#include "platform/file.h"
#include "tests/client/deviceid_fixture.h"
#include "tests/support/fsutil.h"
#include "tests/support/tempdir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

class DeviceTest : public ::testing::Test {
protected:
    // Creates both folders before pointing TANDREL_DEVICE_ROOT at "device". ConnectDevice refuses
    // a root that is missing, so the order matters.
    void SetUp() override {
        ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("device")));
        ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("local")));
        testsupport::SetEnvVar("TANDREL_DEVICE_ROOT", m_dir.Join("device"));
    }
    // Disconnects before the variable goes away. The tests check platform::IsDeviceSessionOpen
    // apart from any object, so a session left open here would show in the next test.
    void TearDown() override {
        m_device.DisconnectDevice();
        testsupport::UnsetEnvVar("TANDREL_DEVICE_ROOT");
    }

    std::string Local(const std::string& strName) { return m_dir.Join("local/" + strName); }
    // Every entry below the device root, as "dir/", "dir/file" paths.
    std::vector<std::string> DeviceTree(const std::string& strBelow = "") {
        // strBelow is "" at the top and "/name[/name…]" below it. The recursion passes strBelow
        // plus "/" and the folder name, so each level lists one folder deeper.
        std::vector<std::string> tree;
        std::string strDir = m_dir.Join("device" + strBelow);
        for (const platform::CFileInfo& info : platform::FindFiles(strDir + "/*")) {
            // Skipping "." and ".." keeps the recursion from walking the same folder, or its
            // parent, without end.
            if (info.strName == "." || info.strName == "..") {
                continue;
            }
            // substr(1) drops the leading "/" of strBelow. For example, strBelow "/docs" and entry
            // "a.txt" give "docs/a.txt", while at the top the entry name stands alone.
            std::string strPath = strBelow.empty() ? info.strName : strBelow.substr(1) + "/" + info.strName;
            if (info.dwAttributes & platform::kFileAttributeDirectory) {
                tree.push_back(strPath + "/");
                for (const std::string& strInner : DeviceTree(strBelow + "/" + info.strName)) {
                    tree.push_back(strInner);
                }
            } else {
                tree.push_back(strPath);
            }
        }
        // The listing order of FindFiles is not relied on, so the tree is sorted. The sort is
        // byte-wise, so "My Documents/" ('M' is 77) comes before "docs/" ('d' is 100), the order
        // the ElementsAre check below expects.
        std::sort(tree.begin(), tree.end());
        return tree;
    }
    // Writes the identity program into the device folder with the given answers. With bRunnable
    // false it is left not executable, which the macro test uses as one of its failure cases.
    void WriteDeviceId(const std::vector<testsupport::CDeviceAnswer>& answers,
                       bool bRunnable = true) {
        ASSERT_TRUE(testsupport::WriteDeviceIdentity(m_dir.Join("device"), answers, bRunnable));
    }

    testsupport::CTempDir m_dir;
    CActiveSyncDevice m_device;
};

// An unset variable, an empty one, a path to nothing and a path to a plain file must each fail to
// connect. None of them may leave a session open in the object or on the platform.
TEST_F(DeviceTest, ConnectsOnlyWhenTheDeviceFolderExists) {
    const std::string strFile = m_dir.Join("local/plain");
    ASSERT_TRUE(m_dir.WriteFile("local/plain", "x"));
    const char* const roots[] = {nullptr, "", "/no/such/folder", strFile.c_str()};
    for (const char* pszRoot : roots) {
        SCOPED_TRACE(pszRoot == nullptr ? "(unset)" : pszRoot);
        if (pszRoot == nullptr) {
            testsupport::UnsetEnvVar("TANDREL_DEVICE_ROOT");
        } else {
            testsupport::SetEnvVar("TANDREL_DEVICE_ROOT", pszRoot);
        }
        EXPECT_FALSE(m_device.ConnectDevice());
        EXPECT_FALSE(m_device.IsSessionOpen());
        EXPECT_FALSE(platform::IsDeviceSessionOpen());
    }

    testsupport::SetEnvVar("TANDREL_DEVICE_ROOT", m_dir.Join("device"));
    ASSERT_TRUE(m_dir.WriteFile("device/a.txt", "x"));
    EXPECT_FALSE(m_device.DevicePathExists("\\a.txt"));  // no session yet
    EXPECT_TRUE(m_device.ConnectDevice());
    EXPECT_TRUE(m_device.DevicePathExists("\\a.txt"));
    // Connected already: the device is not asked again, so even a device
    // that went away in between does not fail it.
    testsupport::UnsetEnvVar("TANDREL_DEVICE_ROOT");
    EXPECT_TRUE(m_device.ConnectDevice());
    testsupport::SetEnvVar("TANDREL_DEVICE_ROOT", m_dir.Join("device"));

    // Disconnecting counts as success whether or not a session is open, so a second call still
    // returns true.
    EXPECT_TRUE(m_device.DisconnectDevice());
    EXPECT_FALSE(m_device.IsSessionOpen());
    EXPECT_FALSE(platform::IsDeviceSessionOpen());
    EXPECT_TRUE(m_device.DisconnectDevice());
}

// Destinations mix "\" and "/" as separators, and every missing folder on the way is created.
// "/docs" names an existing folder, so the file lands inside it under the source's name.
// "\old.txt" names an existing file, which ends up holding the source's content.
TEST_F(DeviceTest, PutCopiesIntoTheDeviceCreatingMissingFolders) {
    ASSERT_TRUE(m_dir.WriteFile("local/a.txt", std::string(10000, 'a') + "end"));
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("device/docs")));
    ASSERT_TRUE(m_dir.WriteFile("device/old.txt", "an old and longer text"));
    ASSERT_TRUE(m_device.ConnectDevice());

    EXPECT_TRUE(m_device.CopyToDevice(Local("a.txt"), "\\My Documents\\sub/deep\\a.txt"));
    EXPECT_TRUE(m_device.CopyToDevice(Local("a.txt"), "/docs"));
    EXPECT_TRUE(m_device.CopyToDevice(Local("a.txt"), "\\old.txt"));
    EXPECT_THAT(DeviceTree(),
                ElementsAre("My Documents/", "My Documents/sub/", "My Documents/sub/deep/",
                            "My Documents/sub/deep/a.txt", "docs/", "docs/a.txt", "old.txt"));
    EXPECT_EQ(m_dir.ReadFile("device/My Documents/sub/deep/a.txt"), m_dir.ReadFile("local/a.txt"));
    EXPECT_EQ(m_dir.ReadFile("device/docs/a.txt"), m_dir.ReadFile("local/a.txt"));
    EXPECT_EQ(m_dir.ReadFile("device/old.txt"), m_dir.ReadFile("local/a.txt"));
}

// The sources are a folder, a missing file, a FIFO and an empty path. The FIFO is made only where
// the platform has FIFOs; elsewhere that path does not exist and still must fail.
TEST_F(DeviceTest, PutOfWhatIsNoFileCreatesNothing) {
    ASSERT_TRUE(m_dir.WriteFile("local/a.txt", "a"));
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("local/folder")));
    if (testsupport::kHasFifos) {
        ASSERT_TRUE(testsupport::MakeFifo(m_dir.Join("local/fifo")));
    }
    ASSERT_TRUE(m_device.ConnectDevice());
    const std::string sources[] = {Local("folder"), Local("missing.txt"), Local("fifo"), ""};
    for (const std::string& strSource : sources) {
        SCOPED_TRACE(strSource);
        EXPECT_FALSE(m_device.CopyToDevice(strSource, "\\new\\a.txt"));
    }
    // Paths that would lead out of the device are not followed.
    EXPECT_FALSE(m_device.CopyToDevice(Local("a.txt"), "\\..\\local\\b.txt"));
    // The escaping destination would have resolved to local/b.txt, so its absence shows nothing
    // was written outside the device.
    EXPECT_FALSE(m_dir.Exists("local/b.txt"));
    // An empty tree proves the failed puts did not even create the "new" folder of their
    // destination.
    EXPECT_THAT(DeviceTree(), IsEmpty());
}

// A destination that is an existing folder receives the file under the source's name. Each failure
// (a device folder as source, a missing source, a missing local parent, a path leaving the device)
// must leave keep.txt as it was.
TEST_F(DeviceTest, GetCopiesFromTheDeviceAndKeepsTheLocalCopyOnFailure) {
    ASSERT_TRUE(m_dir.WriteFile("device/a.txt", std::string(9000, 'd')));
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("device/dir")));
    ASSERT_TRUE(m_dir.WriteFile("local/keep.txt", "old"));
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("local/in")));
    ASSERT_TRUE(m_device.ConnectDevice());

    EXPECT_TRUE(m_device.CopyFromDevice("\\a.txt", Local("b.txt")));
    EXPECT_EQ(m_dir.ReadFile("local/b.txt"), std::string(9000, 'd'));
    EXPECT_TRUE(m_device.CopyFromDevice("/a.txt", Local("in")));
    EXPECT_EQ(m_dir.ReadFile("local/in/a.txt"), std::string(9000, 'd'));

    struct Case {
        const char* pszDevice;
        std::string strLocal;
    };
    const Case failures[] = {
        {"\\dir", Local("keep.txt")},
        {"\\missing.txt", Local("keep.txt")},
        {"\\a.txt", Local("missing/keep.txt")},
        {"\\..\\local\\keep.txt", Local("keep.txt")},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.pszDevice + (" -> " + c.strLocal));
        EXPECT_FALSE(m_device.CopyFromDevice(c.pszDevice, c.strLocal));
    }
    EXPECT_EQ(m_dir.ReadFile("local/keep.txt"), "old");
    // No temporary file stays behind.
    std::vector<std::string> names;
    // The listing is compared whole, "." and ".." included, so any temporary file left by a failed
    // copy would show as an extra name.
    for (const platform::CFileInfo& info : platform::FindFiles(Local("*"))) {
        names.push_back(info.strName);
    }
    EXPECT_THAT(names, UnorderedElementsAre(".", "..", "b.txt", "in", "keep.txt"));
}

TEST_F(DeviceTest, CreateDeviceDirectoriesTakesPathsUpTo259Characters) {
    ASSERT_TRUE(m_dir.WriteFile("device/file", "x"));
    ASSERT_TRUE(m_device.ConnectDevice());
    // "\" and five names of 50 characters, separated: 1 + 5*50 + 4 = 255.
    std::string strLong = "\\";
    for (char c = 'a'; c <= 'e'; ++c) {
        strLong += std::string(50, c) + (c == 'e' ? "" : "\\");
    }
    // strLong is 255 characters. "\xyz" adds 4 to reach 259, the longest accepted path; "/wxyz"
    // adds 5 to reach 260, one over.
    const std::string str259 = strLong + "\\xyz";
    const std::string str260 = strLong + "/wxyz";
    ASSERT_EQ(str259.size(), 259u);
    ASSERT_EQ(str260.size(), 260u);

    struct Case {
        std::string strPath;
        bool bResult;
    };
    // Accepted are trailing separators, a relative path, the root alone and a doubled separator.
    // Rejected are a path through an existing file, one that climbs out of the device, and the
    // empty path.
    const Case cases[] = {
        {str260, false},
        {str259, true},
        {"\\one/two\\three", true},
        {"two/", true},
        {"\\four\\", true},
        {"\\", true},
        {"\\five\\\\six", true},
        {"\\file\\inner", false},
        {"\\..\\outside", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strPath);
        EXPECT_EQ(m_device.CreateDeviceDirectories(c.strPath), c.bResult);
    }
    // "outside" would sit beside the device folder, since "\..\" from the device root reaches
    // m_dir.
    EXPECT_FALSE(m_dir.Exists("outside"));
    EXPECT_TRUE(m_dir.Exists("device/one/two/three"));
    EXPECT_TRUE(m_dir.Exists("device/four"));
    EXPECT_TRUE(m_dir.Exists("device/five/six"));
    // The device path is turned into a native one so its 259-character folder chain can be checked
    // on disk.
    std::string strNative = str259;
    std::replace(strNative.begin(), strNative.end(), '\\', '/');
    EXPECT_TRUE(m_dir.Exists("device" + strNative));
    // The first 255 characters of strNative are the existing chain, so this checks that the
    // rejected 260-character path added nothing below it.
    EXPECT_FALSE(m_dir.Exists("device" + strNative.substr(0, 255) + "/wxyz"));
    // Without a session nothing is created.
    m_device.DisconnectDevice();
    EXPECT_FALSE(m_device.CreateDeviceDirectories("\\x"));
    EXPECT_FALSE(m_dir.Exists("device/x"));
}

// The result is the size of names after the call, not the number of names added. From {"kept"},
// "*.txt" matches a.txt and the folder sub.txt, adds only "a.txt", and returns 2. A pattern
// matching only folders returns 0; one matching nothing, or a missing folder, returns -1.
TEST_F(DeviceTest, ListDeviceFilesNamesFilesOnly) {
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("device/d")));
    ASSERT_TRUE(m_dir.WriteFile("device/d/a.txt", ""));
    ASSERT_TRUE(m_dir.WriteFile("device/d/b.log", ""));
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("device/d/sub.txt")));
    ASSERT_TRUE(m_device.ConnectDevice());

    std::vector<std::string> names;
    EXPECT_EQ(m_device.ListDeviceFiles(names, "\\d/*"), 2);
    EXPECT_THAT(names, UnorderedElementsAre("a.txt", "b.log"));
    names = {"kept"};
    EXPECT_EQ(m_device.ListDeviceFiles(names, "/d\\*.txt"), 2);
    EXPECT_THAT(names, ElementsAre("kept", "a.txt"));
    names.clear();
    EXPECT_EQ(m_device.ListDeviceFiles(names, "\\d\\sub*"), 0);
    EXPECT_EQ(m_device.ListDeviceFiles(names, "\\d\\none*"), -1);
    EXPECT_EQ(m_device.ListDeviceFiles(names, "\\missing\\*"), -1);
    EXPECT_THAT(names, IsEmpty());
}

TEST_F(DeviceTest, InvokeRunsTheIdentityProgramWithFunctionAndInput) {
    // The answer ends at its first zero byte.
    WriteDeviceId({{"*", 0, std::string("\0after", 6), true}});
    // Before ConnectDevice nothing is run and the result is empty.
    EXPECT_EQ(m_device.InvokeDeviceFunction("deviceid", "FnStringMode", "Get It"), "");
    ASSERT_TRUE(m_device.ConnectDevice());
    // The result shows the function and input the program received, joined by "|". The answer's
    // zero byte cuts off "after".
    EXPECT_EQ(m_device.InvokeDeviceFunction("deviceid", "FnStringMode", "Get It"),
              "FnStringMode|Get It");
    // A leading "\" on the program name still finds the program in the device root, while a
    // program that is not there gives an empty result.
    EXPECT_EQ(m_device.InvokeDeviceFunction("\\deviceid", "F", ""), "F|");
    EXPECT_EQ(m_device.InvokeDeviceFunction("missing", "F", "x"), "");
}

TEST_F(DeviceTest, DeviceMacrosComeFromTheIdentityProgram) {
    using Answers = std::vector<testsupport::CDeviceAnswer>;
    // Answers are keyed by function and name. The "*" entry answers every other call with exit
    // code 3, so only the two typed calls succeed.
    const Answers typed = {{"FnStringMode/GetDeviceId", 0, "DEV-42 \r\n"},
                           {"FnStringMode2/GetMachineName", 0, "Pocket PC\t\n"},
                           {"*", 3, ""}};
    struct Case {
        const char* pszName;
        Answers answers;
        bool bRunnable;
        bool bDevice;
        std::string strExpected;
        bool bResult;
    };
    const std::string strErrors = "%ERROR_REMOTEMACHINEID%_%ERROR_REMOTEMACHINENAME%_bob";
    // Trailing blanks and line ends are trimmed from an answer. Empty or blank output, a nonzero
    // exit code, a program that cannot run and a missing device all fail both macros.
    const Case cases[] = {
        {"answers", typed, true, true, "DEV-42_Pocket PC_bob", true},
        {"prints nothing", {{"*", 0, ""}}, true, true, strErrors, false},
        {"prints blanks", {{"*", 0, " \t\r\n\n"}}, true, true, strErrors, false},
        {"fails", {{"*", 1, "DEV-42\n"}}, true, true, strErrors, false},
        {"not executable", typed, false, true, strErrors, false},
        {"no device", typed, true, false, strErrors, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        WriteDeviceId(c.answers, c.bRunnable);
        if (!c.bDevice) {
            testsupport::UnsetEnvVar("TANDREL_DEVICE_ROOT");
        }
        CActiveSyncDevice device;
        // The macro names are matched without regard to case, and %USER% expands to "bob" even
        // when both device macros fail.
        std::string strText = "%REMOTEMACHINEID%_%remotemachinename%_%USER%";
        EXPECT_EQ(ExpandMacros(strText, "bob", &device), c.bResult);
        EXPECT_EQ(strText, c.strExpected);
        // ExpandMacros opens the session itself, and it stays open whenever the device folder
        // exists, even when the program fails.
        EXPECT_EQ(device.IsSessionOpen(), c.bDevice);
        device.DisconnectDevice();
        // Restored for the next case, since the "no device" case unsets it.
        testsupport::SetEnvVar("TANDREL_DEVICE_ROOT", m_dir.Join("device"));
    }
    // The missing program is like a device without the library.
    ASSERT_TRUE(platform::RemoveFile(testsupport::DeviceIdentityPath(m_dir.Join("device"))));
    CActiveSyncDevice device;
    std::string strText = "%REMOTEMACHINENAME%";
    EXPECT_FALSE(ExpandMacros(strText, "", &device));
    EXPECT_EQ(strText, "%ERROR_REMOTEMACHINENAME%");
    device.DisconnectDevice();
}

// The client wraps the device. Login and SetBinaryType succeed without doing anything.
// GetRemoteDigests gives one empty string per name yet still calls the callback. Connect ignores
// host and port. ListFiles replaces the caller's list rather than appending, so "stale" goes.
TEST_F(DeviceTest, TheDeviceClientIsAPeerWithoutCommandChannel) {
    ASSERT_TRUE(m_dir.WriteFile("local/a.txt", "data"));
    ASSERT_TRUE(platform::MakeDirectory(m_dir.Join("device/in")));
    ASSERT_TRUE(m_dir.WriteFile("device/in/x.txt", "x"));
    {
        CFtpActiveSyncSockClient client;
        // No accounts, no digests (but the caller's own work still runs),
        // no replies.
        EXPECT_TRUE(client.Login("u", "p"));
        EXPECT_TRUE(client.SetBinaryType());
        bool bRan = false;
        EXPECT_THAT(client.GetRemoteDigests({"a.txt", "b.txt"}, [&] { bRan = true; }),
                    ElementsAre("", ""));
        EXPECT_TRUE(bRan);
        EXPECT_EQ(client.GetLastReply(), "");

        ASSERT_TRUE(client.Connect("ignored", 21));
        EXPECT_TRUE(client.Put(Local("a.txt"), "\\in\\a.txt"));
        EXPECT_TRUE(client.Get("\\in\\a.txt", Local("b.txt")));
        EXPECT_EQ(m_dir.ReadFile("local/b.txt"), "data");
        std::vector<std::string> vecNames = {"stale"};
        EXPECT_EQ(client.ListFiles(vecNames, "\\in\\*.txt"), 2);
        std::sort(vecNames.begin(), vecNames.end());
        EXPECT_THAT(vecNames, ElementsAre("a.txt", "x.txt"));
        EXPECT_EQ(client.ListFiles(vecNames, "\\in\\*.none"), 0);
        EXPECT_THAT(vecNames, ::testing::IsEmpty());

        EXPECT_FALSE(client.Get("\\in\\missing.txt", Local("c.txt")));
        // After Cancel each transfer fails with kCancelledCause, while other failures carry their
        // own cause text.
        EXPECT_EQ(client.GetFailureCause(), "the copy from the device failed");
        client.Cancel();
        EXPECT_FALSE(client.Put(Local("a.txt"), "\\in\\a2.txt"));
        EXPECT_EQ(client.GetFailureCause(), kCancelledCause);
    }
    // Ending the session is the run's business (Quit), not the destructor's.
    EXPECT_TRUE(platform::IsDeviceSessionOpen());
    // Closes the session the destroyed client left open, so the new client starts from none and
    // Quit can be shown to close its own.
    EXPECT_TRUE(platform::DeviceDisconnect());
    CFtpActiveSyncSockClient client;
    ASSERT_TRUE(client.Connect("", 0));
    EXPECT_TRUE(platform::IsDeviceSessionOpen());
    EXPECT_TRUE(client.Quit());
    EXPECT_FALSE(platform::IsDeviceSessionOpen());
}

// Without an attached device the connect fails with its cause.
TEST_F(DeviceTest, TheDeviceClientSaysWhenNoDeviceAnswers) {
    // "no-device" is never created, so the connect finds no folder to serve as the device.
    testsupport::SetEnvVar("TANDREL_DEVICE_ROOT", m_dir.Join("no-device"));
    CFtpActiveSyncSockClient client;
    EXPECT_FALSE(client.Connect("", 0));
    EXPECT_EQ(client.GetFailureCause(), "no device answered");
    testsupport::SetEnvVar("TANDREL_DEVICE_ROOT", m_dir.Join("device"));
}

}  // namespace
