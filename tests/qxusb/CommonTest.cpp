// Shared helpers: strlcpy, the module path, calendar arithmetic of the crash
// callbacks and the logger façade's level changes.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <time.h>
#include <unistd.h>

#include "Common/CrashHandler.h"
#include "Common/Logger.h"
#include "Common/Utils.h"
#include "QxUsbTestSupport.h"
#include "TestSupport.h"

namespace {

// The result is the source's full length even when the copy is cut, so a caller can detect a cut
// by comparing it with the size. For {"hello", 5} four characters and the terminator are written,
// yet 5 comes back.
TEST(StrlcpyTest, Table) {
    struct Case {
        const char* source;
        size_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 1, ""},       {"", 4, ""},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // With every byte preset to 'Z', a copy that left out its terminator would run on into Z's
        // and fail the comparison.
        std::memset(buffer, 'Z', sizeof(buffer));
        EXPECT_EQ(std::strlen(c.source), qxcommon::strlcpy(buffer, c.source, c.size));
        EXPECT_STREQ(c.expected, buffer);
    }
    // Size 0 leaves no room even for a terminator, so the byte must stay as it was while the
    // length is still returned.
    char untouched = 'Z';
    EXPECT_EQ(5u, qxcommon::strlcpy(&untouched, "hello", 0));
    EXPECT_EQ('Z', untouched);
}

TEST(ModulePathTest, NamesThisExecutable) {
    const std::string path = qxcommon::GetModulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ('/', path[0]);
    EXPECT_NE(std::string::npos, path.find("qxusb_tests"));
    // The parent path carries no trailing slash.
    EXPECT_EQ(path.substr(0, path.rfind('/')), qxcommon::GetModuleParentPath());
}

TEST(CivilFromEpochTest, MatchesTheCLibrary) {
    // The samples sit on calendar edges: -1 is the last second of 1969, 951782400 and 951868799
    // are the first and last seconds of 29 February 2000, and -86400 * 366 is 31 December 1968,
    // the end of a leap year.
    const long long samples[] = {0,          -1,         951782400,      951868799,     1709164800,
                                 4102444800, 1773306307, -86400 * 366LL, 253402300799LL};
    for (long long seconds : samples) {
        SCOPED_TRACE(seconds);
        const time_t t = static_cast<time_t>(seconds);
        struct tm expected {};
        gmtime_r(&t, &expected);
        const qxcommon::CivilTime got = qxcommon::CivilFromEpoch(seconds);
        // struct tm counts years from 1900 and months from 0, while CivilTime holds the calendar's
        // own numbers.
        EXPECT_EQ(expected.tm_year + 1900, got.year);
        EXPECT_EQ(expected.tm_mon + 1, got.month);
        EXPECT_EQ(expected.tm_mday, got.day);
        EXPECT_EQ(expected.tm_hour, got.hour);
        EXPECT_EQ(expected.tm_min, got.minute);
        EXPECT_EQ(expected.tm_sec, got.second);
    }
}

TEST(DumpNameTest, BothStylesAndATooSmallBuffer) {
    // 12 March 2026, 09:05:07 local time.
    const long long when = 1773306307;
    char name[128];
    // 1773306307 is 20524 whole days plus 32707 seconds, which is 09:05:07, so the name takes the
    // seconds as given and adds no zone offset.
    ASSERT_TRUE(qxcommon::BuildDumpName(name, sizeof(name), "/d", "QXUsbStub", when,
                                        qxcommon::DumpNameStyle::kSeparatedWithPid, 4242));
    EXPECT_STREQ("/d/QXUsbStub_20260312_09_05_07_4242.dmp", name);
    // The compact style leaves the process id out, although 4242 is passed.
    ASSERT_TRUE(qxcommon::BuildDumpName(name, sizeof(name), "/d", "corvantis-teamline", when,
                                        qxcommon::DumpNameStyle::kCompact, 4242));
    EXPECT_STREQ("/d/corvantis-teamline_20260312090507.dmp", name);
    // This name needs 40 characters and a terminator, so 20 bytes must give a failure.
    EXPECT_FALSE(qxcommon::BuildDumpName(name, 20, "/d", "corvantis-teamline", when,
                                         qxcommon::DumpNameStyle::kCompact, 0));
}

TEST(SafeTextTest, FormatsAndCutsWithoutOverflow) {
    char buffer[12];
    qxcommon::SafeText text(buffer, sizeof(buffer));
    // The second argument of AddUnsigned is a minimum width: 7 becomes "007". The text is now 8
    // characters long, leaving 3 before the terminator.
    text.Add("a").AddUnsigned(7, 3).Add("_").AddSigned(-42);
    EXPECT_STREQ("a007_-42", buffer);
    EXPECT_TRUE(text.Ok());
    // Seven characters do not fit in three: the text stops at 11 characters, still terminated, and
    // Ok() turns false.
    text.Add("toolong");
    EXPECT_FALSE(text.Ok());
    EXPECT_EQ(11u, std::strlen(buffer));
    char hex[32];
    qxcommon::SafeText h(hex, sizeof(hex));
    h.AddHex(0xdeadbeef);
    EXPECT_STREQ("0x00000000deadbeef", hex);
}

TEST(LoggerTest, SetLevelWritesOneLineOnlyForARealChange) {
    testsupport::TempDir dir;
    const std::string file = dir / "obj.log";
    Logger::SetSink(Logger::OBJ, Logger::ROTATING, file);
    ASSERT_NE(nullptr, Logger::Get(Logger::OBJ));
    Logger::SetLevel(Logger::OBJ, 2);  // already info
    Logger::SetLevel(Logger::OBJ, 7);  // out of range
    Logger::SetLevel(Logger::OBJ, 1);
    Logger::SetLevel(Logger::OBJ, 1);
    QXLOG_DEBUG("visible at debug");
    // The change of sink is itself logged to the old sink, which is why the file gets a third
    // line.
    Logger::SetSink(Logger::OBJ, Logger::STDOUT, "");
    spdlog::drop("OBJ");
    const auto lines = testsupport::SplitLines(testsupport::ReadFile(file));
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("] [OBJ.C]:Logger OBJ set level from info to debug"));
    EXPECT_NE(std::string::npos, lines[1].find("] [OBJ.D]:[TestBody] visible at debug"));
    EXPECT_NE(std::string::npos, lines[2].find("] [OBJ.C]:Logger OBJ SetSink to STDOUT"));
    EXPECT_EQ(nullptr, Logger::Get(Logger::OBJ));
    Logger::SetLevel(Logger::OBJ, 1);  // no logger: nothing happens
}

TEST(LoggerTest, UnopenableLogFileLeavesNoLoggerAndNoCrash) {
    testsupport::TempDir dir;
    // A regular file stands where the log's path needs a folder, so opening fails whatever the
    // user's permissions.
    testsupport::WriteFile(dir / "file", "x");
    testing::internal::CaptureStderr();
    Logger::SetSink(Logger::OBJ, Logger::ROTATING, dir / "file/sub/obj.log");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, Logger::Get(Logger::OBJ));
    EXPECT_NE(std::string::npos, err.find("SPDLOG ERR: \""));
}

}  // namespace
