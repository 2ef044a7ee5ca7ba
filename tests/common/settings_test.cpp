/*
 * Tests how settings files are read and parsed. ReadTextFileLines turns a file's bytes into
 * trimmed lines, whether they are 8-bit, UTF-8 with a mark, or UTF-16 in either byte order with or
 * without a mark. Smaller helpers derive the settings path, split key=value text, convert digits
 * and classify a line. CSettingsParser is driven in a fixed order: Read first, then Walk, whose
 * callback hands each known section to WalkVersionSection or WalkSection. Parser messages land in
 * a CRecordingSink and are compared as exact texts that carry the file name and line number.
 */
#include "common/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "common/text.h"
#include "platform/paths.h"
#include "tests/common/recording_sink.h"
#include "tests/common/utf16_text.h"
#include "tests/support/tempdir.h"

using testsupport::CTempDir;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// One file's bytes and the lines expected from it; pszName becomes the test's name through the
// lambda that ends the instantiation.
struct ReadCase {
    const char* pszName;
    std::string strContent;
    std::vector<std::string> expected;
};

class ReadTextFileLinesTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTextFileLinesTest, YieldsTrimmedLines) {
    CTempDir dir;
    ASSERT_TRUE(dir.WriteFile("settings.INI", GetParam().strContent));
    std::string strPath = dir.Join("settings.INI");
    // Pre-filled with a stale entry, so the test shows that ReadTextFileLines replaces the
    // vector's contents rather than appending to them.
    std::vector<std::string> lines = {"left over from an earlier read"};
    ASSERT_TRUE(ReadTextFileLines(strPath, lines));
    EXPECT_EQ(lines, GetParam().expected);
}

// Contents with embedded NULs are built as std::string(text, length), because a plain literal
// would end at the first NUL. A NUL cuts off the rest of its own line only: "a\nb\0c\nd\n" yields
// a, b, d.
INSTANTIATE_TEST_SUITE_P(
    Contents, ReadTextFileLinesTest,
    ::testing::Values(
        ReadCase{"Empty", "", {}},
        ReadCase{"LineFeeds", "[TCP]\nPort=21\n", {"[TCP]", "Port=21"}},
        ReadCase{"CarriageReturnLineFeeds", "[TCP]\r\nPort=21\r\n", {"[TCP]", "Port=21"}},
        ReadCase{"NoFinalLineFeed", "[TCP]\nPort=21", {"[TCP]", "Port=21"}},
        ReadCase{"OnlyALineFeed", "\n", {""}},
        ReadCase{"EmptyLinesKept", "a\n\n\nb\n\n", {"a", "", "", "b", ""}},
        ReadCase{"WhiteSpaceTrimmed", "  a = b \t\n\t\v\f c\r\n", {"a = b", "c"}},
        ReadCase{"NulEndsItsLineOnly", std::string("a\nb\0c\nd\n", 8), {"a", "b", "d"}},
        ReadCase{"LeadingNul", std::string("\0a\n[GET]", 8), {"", "[GET]"}},
        ReadCase{"NulBeforeTheLineEnd", std::string("x \0 y\r\nz", 9), {"x", "z"}},
        // Only NULs at every other byte make UTF-16; a NUL in the second
        // byte of an 8-bit file does not.
        ReadCase{"NulInTheSecondByte", std::string(".\0comment\n[GET]\n", 16), {".", "[GET]"}},
        ReadCase{"Utf16LittleEndianWithMark", Utf16("[TCP]\r\nPort=21\r\n", false, true),
                 {"[TCP]", "Port=21"}},
        ReadCase{"Utf16BigEndianWithMark", Utf16("[TCP]\nPort=21", true, true),
                 {"[TCP]", "Port=21"}},
        ReadCase{"Utf16LittleEndianWithoutMark", Utf16("[TCP]\r\nPort=21\r\n", false, false),
                 {"[TCP]", "Port=21"}},
        ReadCase{"Utf16BigEndianWithoutMark", Utf16("[TCP]\nPort=21\n", true, false),
                 {"[TCP]", "Port=21"}},
        ReadCase{"Utf16MarkAlone", "\xFF\xFE", {}},
        // e acute, a pair for U+1F600, a lone surrogate, then an odd last byte.
        ReadCase{"Utf16BeyondAscii",
                 std::string("\xFF\xFEW\0=\0\xE9\0\x3D\xD8\x00\xDE\x00\xDC!\0\n\0x\0y", 21),
                 {"W=\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD!", "x"}},
        ReadCase{"Utf16NulEndsItsLineOnly", Utf16(std::string("a\0b\nc\n", 6), false, true),
                 {"a", "c"}},
        // The mark that Windows editors write starts the text; later in the
        // text the same bytes are characters like any others.
        ReadCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF[TCP]\n\xEF\xBB\xBFPort=21\n",
                 {"[TCP]", "\xEF\xBB\xBFPort=21"}},
        ReadCase{"HighBytesKept", "Welcome=\xC3\xA9t\xE9\xA0\n", {"Welcome=\xC3\xA9t\xE9\xA0"}}),
    [](const auto& info) { return info.param.pszName; });

// A 3 MiB line shows there is no line-length limit; the CRLF after it is stripped, and the last
// line, which has no line feed, is still kept.
TEST(ReadTextFileLines, ReadsLinesOfMegabytes) {
    CTempDir dir;
    std::string strLong(3 * 1024 * 1024, 'x');
    ASSERT_TRUE(dir.WriteFile("big.INI", "a\n" + strLong + "\r\nb"));
    std::string strPath = dir.Join("big.INI");
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadTextFileLines(strPath, lines));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], strLong);
    EXPECT_EQ(lines[2], "b");
}

// A missing file and a folder both make the read fail, and both leave the output vector empty,
// with the stale entry cleared.
TEST(ReadTextFileLines, FailsWithoutAFileToRead) {
    CTempDir dir;
    std::vector<std::string> lines = {"stale"};
    EXPECT_FALSE(ReadTextFileLines(dir.Join("missing.INI"), lines));
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_FALSE(ReadTextFileLines(dir.Path(), lines));
    EXPECT_THAT(lines, IsEmpty());
}

// Only the extension of the last path component is replaced, so dots in folder names are ignored.
// A name that begins with a dot gets ".INI" appended. Both '/' and '\\' count as separators.
TEST(SettingsFilePath, ReplacesTheExtensionOfTheFileNameOnly) {
    const std::map<std::string, std::string> cases = {
        {"/usr/bin/TandrelServer", "/usr/bin/TandrelServer.INI"},
        {"/opt/x.y/TandrelServer", "/opt/x.y/TandrelServer.INI"},
        {"/opt/x.y/TandrelServer.exe", "/opt/x.y/TandrelServer.INI"},
        {"/opt/TandrelClient.1.exe", "/opt/TandrelClient.1.INI"},
        {"/opt/.hidden", "/opt/.hidden.INI"},
        {"C:\\Program Files\\Tandrel\\TandrelClient.exe",
         "C:\\Program Files\\Tandrel\\TandrelClient.INI"},
        {"C:\\x.y\\TandrelClient", "C:\\x.y\\TandrelClient.INI"},
        {"TandrelServer.exe", "TandrelServer.INI"},
    };
    for (const auto& [strProgram, strExpected] : cases) {
        EXPECT_EQ(GetSettingsFilePathFor(strProgram), strExpected) << strProgram;
    }
}

// The expected name comes from this test binary itself, so the check holds only while the
// executable is named common_tests; the path must also be absolute.
TEST(SettingsFilePath, LiesBesideTheRunningProgram) {
    std::string strPath = GetSettingsFilePath();
    EXPECT_THAT(strPath, ::testing::EndsWith(std::string(1, platform::kPathSeparator) +
                                             "common_tests.INI"));
#ifdef _WIN32
    // A drive and its root: "C:\".
    ASSERT_GE(strPath.size(), 3u);
    EXPECT_EQ(strPath.substr(1, 2), ":\\");
#else
    EXPECT_EQ(strPath.front(), '/');
#endif
}

// Only the first separator splits the text, and each side is trimmed. Without a separator, both
// outputs are set to empty rather than left as they were.
TEST(SplitAtFirst, SplitsAtTheFirstSeparatorAndTrims) {
    struct Case {
        std::string strText;
        char chSeparator;
        std::string strLeft;
        std::string strRight;
    };
    const Case cases[] = {
        {"Port=2121", '=', "Port", "2121"},
        {"  Port \t=  2121 ", '=', "Port", "2121"},
        {"Welcome=a=b==c", '=', "Welcome", "a=b==c"},
        {"Log=", '=', "Log", ""},
        {"=value", '=', "", "value"},
        {"no separator", '=', "", ""},
        {"", '=', "", ""},
        {"a.txt; b.txt;;c.txt;", ';', "a.txt", "b.txt;;c.txt;"},
    };
    for (const Case& c : cases) {
        // Preset to "stale" so that a case expecting empty output proves the function overwrote
        // it.
        std::string strLeft = "stale";
        std::string strRight = "stale";
        SplitAtFirst(c.strText, c.chSeparator, strLeft, strRight);
        EXPECT_EQ(strLeft, c.strLeft) << c.strText;
        EXPECT_EQ(strRight, c.strRight) << c.strText;
    }
}

// The message file name is whatever follows the last '/' or '\\'. FormatLineMessage appends
// "(name, line n)" to the message text.
TEST(MessageFileName, IsTheLastComponent) {
    EXPECT_EQ(GetMessageFileName("C:/data/TandrelServer.INI"), "TandrelServer.INI");
    EXPECT_EQ(GetMessageFileName("C:\\data\\TandrelServer.INI"), "TandrelServer.INI");
    EXPECT_EQ(GetMessageFileName("/srv/tandrel/TandrelClient.INI"), "TandrelClient.INI");
    EXPECT_EQ(GetMessageFileName("TandrelClient.INI"), "TandrelClient.INI");
    EXPECT_EQ(FormatLineMessage(kMsgLineIgnored, "TandrelServer.INI", 7),
              "Syntax error. This line will be ignored (TandrelServer.INI, line 7)");
}

// DecimalToInt saturates: anything above 2147483647 gives INT_MAX instead of wrapping, and an
// empty string gives 0. IsAllDigits accepts the empty string but rejects a sign or a space.
TEST(PortDigits, FollowTheRuntimeConversion) {
    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_TRUE(IsAllDigits("0021"));
    EXPECT_FALSE(IsAllDigits("21x"));
    EXPECT_FALSE(IsAllDigits("+21"));
    EXPECT_FALSE(IsAllDigits(" 21"));
    EXPECT_EQ(DecimalToInt(""), 0);
    EXPECT_EQ(DecimalToInt("0021"), 21);
    EXPECT_EQ(DecimalToInt("70000"), 70000);
    EXPECT_EQ(DecimalToInt("2147483647"), INT_MAX);
    EXPECT_EQ(DecimalToInt("2147483648"), INT_MAX);
    EXPECT_EQ(DecimalToInt("99999999999999999999999"), INT_MAX);
}

// Only the first character decides the kind: '.' marks a comment and '[' a header, whatever
// follows it; ';' and '#' lines count as entries.
TEST(SettingsLineKind, IsTakenFromTheFirstCharacter) {
    EXPECT_EQ(GetSettingsLineKind(""), ESettingsLine::Empty);
    EXPECT_EQ(GetSettingsLineKind(".comment=1"), ESettingsLine::Comment);
    EXPECT_EQ(GetSettingsLineKind("[TCP] trailing"), ESettingsLine::Header);
    EXPECT_EQ(GetSettingsLineKind("; not a comment"), ESettingsLine::Entry);
    EXPECT_EQ(GetSettingsLineKind("# not a comment"), ESettingsLine::Entry);
}

// A small format on the shared walker: a version section and a [TCP]
// section that knows the key Port.
class SettingsWalkTest : public ::testing::Test {
protected:
    // Read must succeed before Walk runs. Walk is given the known headers, and the callback's
    // nHeader is the position in that list, so 0 selects the version section. Keys other than Port
    // are reported with their own line number, and each Port is recorded as "value@line".
    bool Parse(const std::string& strContent) {
        EXPECT_TRUE(m_dir.WriteFile("TandrelServer.INI", strContent));
        std::string strPath = m_dir.Join("TandrelServer.INI");
        CSettingsParser parser(m_sink);
        if (!parser.Read(strPath)) {
            return false;
        }
        return parser.Walk({"[TandrelServer]", "[TCP]"}, [&](size_t nHeader, size_t nIndex) {
            if (nHeader == 0) {
                return parser.WalkVersionSection(nIndex);
            }
            return parser.WalkSection(nIndex, [&](const CSettingsEntry& entry) {
                if (!EqualsNoCase(entry.strKey, "Port")) {
                    parser.ReportLine(kMsgLineIgnored, entry.nLine);
                } else {
                    m_ports.push_back(entry.strValue + "@" + std::to_string(entry.nLine));
                }
                return true;
            });
        });
    }

    // Builds the exact text that ReportLine produces with kMsgLineIgnored for the given line of
    // TandrelServer.INI.
    static std::string Ignored(int nLine) {
        return "Syntax error. This line will be ignored (TandrelServer.INI, line " +
               std::to_string(nLine) + ")";
    }

    CTempDir m_dir;
    CRecordingSink m_sink;
    std::vector<std::string> m_ports;
};

TEST_F(SettingsWalkTest, AcceptsHeadersAndKeysInAnyCase) {
    EXPECT_TRUE(Parse(
        ". a comment\r\n"
        "\r\n"
        "[tandrelserver]\r\n"
        "version = quillon 4.1\r\n"
        "[Tcp]\r\n"
        "PORT = 2121\r\n"
        ". Port=1\r\n"
        "port=a=b\r\n"));
    EXPECT_THAT(m_sink.m_messages, IsEmpty());
    EXPECT_THAT(m_ports, ElementsAre("2121@6", "a=b@8"));
}

// "[TCP] extra" is not a known header, so both it and the Port=2 under it are reported. Label in
// the version section is reported, while the valid Version line passes silently.
TEST_F(SettingsWalkTest, ReportsEveryStrayLineWithItsNumber) {
    EXPECT_TRUE(Parse(
        "Port=1\n"             // 1: before any header
        "[TCP] extra\n"        // 2: unknown header
        "Port=2\n"             // 3: entry under an unknown header
        "[TCP]\n"              // 4
        "; Port=3\n"           // 5: not a comment
        "# x\n"                // 6
        "no equals sign\n"     // 7
        "Port=4\n"             // 8
        "[TandrelServer]\n"    // 9
        "Label=x\n"            // 10
        "Version=Quillon 3.2\n"));
    EXPECT_THAT(m_sink.m_messages, ElementsAre(Ignored(1), Ignored(2), Ignored(3), Ignored(5),
                                               Ignored(6), Ignored(7), Ignored(10)));
    EXPECT_THAT(m_ports, ElementsAre("4@8"));
}

TEST_F(SettingsWalkTest, AnInvalidVersionStopsTheParse) {
    EXPECT_FALSE(Parse(
        "[TCP]\n"
        "Port=1\n"
        "[TandrelServer]\n"
        "Version=Quillon 5.0\n"
        "[TCP]\n"
        "Port=2\n"
        "Unknown=3\n"));
    EXPECT_THAT(m_sink.m_messages,
                ElementsAre("Syntax error. Invalid version!!! (TandrelServer.INI, line 4)"));
    EXPECT_THAT(m_ports, ElementsAre("1@2"));
}

TEST_F(SettingsWalkTest, EveryAcceptedVersionPasses) {
    for (const char* pszVersion : {"Quillon 3.2", "QUILLON 3.3", "quillon 4.1"}) {
        EXPECT_TRUE(Parse(std::string("[TandrelServer]\nVersion=") + pszVersion + "\n"))
            << pszVersion;
    }
    // The sink collects messages across all three parses, so this single check covers every
    // accepted version.
    EXPECT_THAT(m_sink.m_messages, IsEmpty());
}

TEST_F(SettingsWalkTest, AUtf8ByteOrderMarkIsTheStartOfTheText) {
    EXPECT_TRUE(Parse("\xEF\xBB\xBF[TCP]\nPort=1\n"));
    EXPECT_THAT(m_sink.m_messages, IsEmpty());
    EXPECT_THAT(m_ports, ElementsAre("1@2"));
}

// Read reports a failure only through its return value; it adds no message to the sink.
TEST_F(SettingsWalkTest, AnUnreadableFileFailsWithoutAMessage) {
    CSettingsParser parser(m_sink);
    EXPECT_FALSE(parser.Read(m_dir.Join("missing.INI")));
    EXPECT_THAT(m_sink.m_messages, IsEmpty());
}

}  // namespace
