/*
 * Tests ExpandMacros and the machine identity helpers. A fake device source records each call, so
 * the tests can check when the device is connected and asked, and in what order. Replacements are
 * driven through Expanded, which returns the changed copy and, when asked, the boolean result. The
 * expected outputs show several rules: case does not matter, inserted values are not searched
 * again, overlapping macros are settled by list order, and device failures leave %ERROR_...% forms
 * behind. Identity is checked from given address lists, and from a probe run in a network
 * namespace of its own.
 */
#include "common/macros.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "tests/support/process.h"

using ::testing::ElementsAre;

namespace {

// A device whose session state, connect outcome and answers a test sets, and
// which records every call in order.
class CFakeDevice : public CDeviceIdentitySource {
public:
    bool IsSessionOpen() const override { return m_bOpen; }

    // Each connect is recorded, and the session is open afterwards only if the test lets connects
    // succeed.
    bool ConnectDevice() override {
        m_calls.push_back("connect");
        m_bOpen = m_bConnectSucceeds;
        return m_bOpen;
    }

    // Each call is recorded as "library/function/input". The id comes back only for the input
    // GetDeviceId; any other input gets the name.
    std::string InvokeDeviceFunction(const std::string& strLibrary, const std::string& strFunction,
                                     const std::string& strInput) override {
        m_calls.push_back(strLibrary + "/" + strFunction + "/" + strInput);
        return strInput == "GetDeviceId" ? m_strId : m_strName;
    }

    bool m_bOpen = false;
    bool m_bConnectSucceeds = true;
    std::string m_strId = "DEV-0042";
    std::string m_strName = "PocketPC";
    std::vector<std::string> m_calls;
};

// The recorded forms of the two questions the expansion asks a device.
const std::string kIdCall = "deviceid/FnStringMode/GetDeviceId";
const std::string kNameCall = "deviceid/FnStringMode2/GetMachineName";

// ExpandMacros rewrites its text in place; this returns the rewritten copy and passes the boolean
// result back only when pResult is given.
std::string Expanded(std::string strText, const std::string& strUser = "",
                     CDeviceIdentitySource* pDevice = nullptr, bool* pResult = nullptr) {
    bool bResult = ExpandMacros(strText, strUser, pDevice);
    if (pResult != nullptr) {
        *pResult = bResult;
    }
    return strText;
}

TEST(ExpandMacros, ReplacesLocalMacrosInAnyCaseAndEveryOccurrence) {
    const std::string strName = GetLocalMachineName();
    const std::string strId = GetLocalMachineId();
    struct Case {
        std::string strText;
        std::string strUser;
        std::string strExpected;
    };
    // An empty user leaves %USER% as it is, and so do unknown names, a macro without its closing
    // percent, and remote macros with no device. All of them still return true.
    const Case cases[] = {
        {"%MACHINENAME%", "", strName},
        {"%machinename%.log", "", strName + ".log"},
        {"in\\%MachineId%\\%MACHINEID%", "", "in\\" + strId + "\\" + strId},
        {"%USER%_%user%", "alice", "alice_alice"},
        {"%USER%", "", "%USER%"},
        {"%user%/%MACHINENAME%", "", "%user%/" + strName},
        {"%MACHINENAME", "", "%MACHINENAME"},
        {"%FOO% 100%", "bob", "%FOO% 100%"},
        {"%REMOTEMACHINENAME%-%REMOTEMACHINEID%", "", "%REMOTEMACHINENAME%-%REMOTEMACHINEID%"},
        {"", "bob", ""},
    };
    for (const Case& c : cases) {
        bool bResult = false;
        EXPECT_EQ(Expanded(c.strText, c.strUser, nullptr, &bResult), c.strExpected) << c.strText;
        EXPECT_TRUE(bResult) << c.strText;
    }
}

TEST(ExpandMacros, InsertedValuesAreNotSearchedAgain) {
    EXPECT_EQ(Expanded("%USER%", "%USER%"), "%USER%");
    EXPECT_EQ(Expanded("%USER%/%USER%", "a%user%b"), "a%user%b/a%user%b");
    EXPECT_EQ(Expanded("%USER%", "%MACHINENAME%"), "%MACHINENAME%");
    // The text after an inserted value is still searched.
    EXPECT_EQ(Expanded("%USER%%USER%", "%US"), "%US%US");
    // "%USER%ER%" with user "%US" gives "%US" + "ER%" = "%USER%", which is not expanded again.
    EXPECT_EQ(Expanded("%USER%ER%", "%US"), "%USER%");
}

// Two macros that share a percent sign: the one earlier in the list wins,
// wherever it stands.
TEST(ExpandMacros, OverlappingMacrosGoByTheListNotByPosition) {
    const std::string strName = GetLocalMachineName();
    // MACHINENAME comes before USER in the list, so "%machinename%" takes the shared percent sign
    // even though "%user%" stands first in the text.
    EXPECT_EQ(Expanded("%user%machinename%", "u"), "%user" + strName);
    EXPECT_EQ(Expanded("%machinename%user%", "u"), strName + "user%");
    // USER comes before DATE, so "%user%" takes the shared sign and "%date" is left without its
    // closing percent.
    EXPECT_EQ(Expanded("%date%user%", "u"), "%dateu");
}

// A settings line can be as long as its file: thousands of macros, values
// that look like macros, and pieces that only join into one around a value.
TEST(ExpandMacros, ALongTextWithThousandsOfMacrosIsExpandedWhole) {
    const std::string strName = GetLocalMachineName();
    std::string strText;
    std::string strExpected;
    for (int i = 0; i < 20000; ++i) {
        // Each copy expands to "%US" + "ER%/" and the machine name. That "%USER%" forms only after
        // insertion, so it stays as it is.
        strText += "%USER%ER%/%MachineName%\\";
        strExpected += "%US" + std::string("ER%/") + strName + "\\";
    }
    EXPECT_EQ(Expanded(strText, "%US"), strExpected);
}

TEST(ExpandMacros, DateAndTimeFollowTheClock) {
    std::string strDateBefore = GetDateText();
    std::string strTimeBefore = GetTimeText();
    std::string strText = Expanded("log_%time%_%Date%.txt");
    std::string strDateAfter = GetDateText();
    std::string strTimeAfter = GetTimeText();

    std::smatch match;
    ASSERT_TRUE(std::regex_match(strText, match, std::regex("log_(\\d{6})_(\\d{8})\\.txt")))
        << strText;
    // The call may cross midnight, so the date may match either reading.
    EXPECT_TRUE(match[2] == strDateBefore || match[2] == strDateAfter);
    EXPECT_GE(match[1].str(), strTimeBefore);
    // Both times are fixed-width digits, so string order is time order. If the clock wrapped past
    // midnight, the upper bound becomes "999999".
    EXPECT_LE(match[1].str(), strTimeAfter < strTimeBefore ? "999999" : strTimeAfter);
    EXPECT_TRUE(std::regex_match(strDateBefore, std::regex("20\\d\\d(0[1-9]|1[0-2])[0-3]\\d")));
    // Seconds run to 60 to allow a leap second.
    EXPECT_TRUE(std::regex_match(strTimeBefore, std::regex("([01]\\d|2[0-3])[0-5]\\d[0-6]\\d")));
}

TEST(ExpandMacros, AsksTheDeviceOncePerOccurrenceInListOrder) {
    CFakeDevice device;
    device.m_strName = "Pocket PC \t\r\n";
    bool bResult = false;
    EXPECT_EQ(Expanded("%REMOTEMACHINEID%/%RemoteMachineName%/%remotemachineid%", "", &device,
                       &bResult),
              "DEV-0042/Pocket PC/DEV-0042");
    EXPECT_TRUE(bResult);
    // Only one connect, because the session stays open. The name is asked first although the id
    // stands first in the text, since the list puts REMOTEMACHINENAME ahead; then each id
    // occurrence asks again. The name's trailing space, tab, CR and LF are trimmed.
    EXPECT_THAT(device.m_calls, ElementsAre("connect", kNameCall, kIdCall, kIdCall));
}

TEST(ExpandMacros, AnUnreachableDeviceLeavesErrorFormsAndExpansionGoesOn) {
    CFakeDevice device;
    device.m_bConnectSucceeds = false;
    bool bResult = true;
    // %USER% still expands between the two failed device macros, and the result is false.
    EXPECT_EQ(Expanded("%REMOTEMACHINEID%_%USER%_%REMOTEMACHINENAME%", "bob", &device, &bResult),
              "%ERROR_REMOTEMACHINEID%_bob_%ERROR_REMOTEMACHINENAME%");
    EXPECT_FALSE(bResult);
    // Each occurrence tries to connect, and asks the device whatever the outcome.
    EXPECT_THAT(device.m_calls, ElementsAre("connect", kNameCall, "connect", kIdCall));
}

TEST(ExpandMacros, AnEmptyAnswerIsAnError) {
    CFakeDevice device;
    device.m_bOpen = true;
    // An answer of only whitespace trims to nothing, so it counts as an error. The session is
    // already open, so no connect is tried.
    device.m_strId = " \r\n";
    bool bResult = true;
    EXPECT_EQ(Expanded("%REMOTEMACHINEID%", "", &device, &bResult), "%ERROR_REMOTEMACHINEID%");
    EXPECT_FALSE(bResult);
    EXPECT_THAT(device.m_calls, ElementsAre(kIdCall));
}

TEST(ExpandMacros, WithoutDeviceMacrosNoDeviceIsAsked) {
    CFakeDevice device;
    bool bResult = false;
    EXPECT_EQ(Expanded("plain", "", &device, &bResult), "plain");
    EXPECT_TRUE(bResult);
    EXPECT_TRUE(device.m_calls.empty());
}

TEST(MachineId, TakesTheFirstAddressThatIsNotAllZero) {
    struct Case {
        std::vector<std::string> addresses;
        std::string strExpected;
    };
    // Addresses are hex digit strings. Empty lists and all-zero ones give zeros, letters come out
    // upper case, short ones are padded with zero bytes, and "zz" is passed over.
    const Case cases[] = {
        {{}, "00-00-00-00-00-00"},
        {{"000000000000", "000000000000"}, "00-00-00-00-00-00"},
        {{"000000000000", "0a1B2c3D4e5F", "112233445566"}, "0A-1B-2C-3D-4E-5F"},
        {{"AB"}, "AB-00-00-00-00-00"},
        {{"zz", "00000000000F"}, "00-00-00-00-00-0F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MachineIdFromAddresses(c.addresses), c.strExpected);
    }
    EXPECT_TRUE(std::regex_match(GetLocalMachineId(),
                                 std::regex("([0-9A-F]{2}-){5}[0-9A-F]{2}")));
    // The local machine name is at most 15 characters.
    EXPECT_LE(GetLocalMachineName().size(), 15u);
}

#ifndef _WIN32
// The About boxes name the adapter the machine works through: not a spare
// virtual adapter that is down but comes first (ifb0), and not the loopback
// address the host name stands for on many systems. Adapters of a network
// namespace of the test's own, whose host name is "localhost".
TEST(MachineId, TheFirstWorkingAdapterNamesTheMachine) {
    // Inside the namespaces the hostname becomes localhost, ifb d0 stays down, and the veth pair
    // v0/v1 comes up with an address on v1. "$0" is the probe path given after the script, which
    // exec then runs.
    const std::string strSetup =
        "hostname localhost && ip link set lo up && "
        "ip link add d0 address 02:00:00:00:00:0a type ifb && "
        "ip link add v0 address 02:00:00:00:00:0b type veth peer name v1 address 02:00:00:00:00:0c && "
        "ip link set v0 up && ip link set v1 up && ip addr add 192.0.2.7/24 dev v1 && "
        "exec \"$0\"";
    testsupport::CProcessOptions options;
    options.m_timeLimit = std::chrono::seconds(30);
    const testsupport::CProcessResult result = testsupport::RunProgram(
        {"unshare", "--map-root-user", "--net", "--uts", "sh", "-c", strSetup, IDENTITY_PROBE_PATH},
        options);
    // A failure with no output means the namespaces could not be made here, so the test is skipped
    // instead of failed.
    if (result.m_nExitStatus != 0 && result.m_strStdout.empty()) {
        GTEST_SKIP() << "no network namespace of our own here: " << result.m_strStderr;
    }
    // d0 (down) comes first, v1 (the peer, made first) next.
    EXPECT_EQ(result.m_strStdout, "02-00-00-00-00-0C 192.0.2.7\n") << result.m_strStderr;
}
#endif

}  // namespace
