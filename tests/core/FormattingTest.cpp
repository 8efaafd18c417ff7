/*
 * Pins the exact output of helpers that turn bytes, numbers, sizes and times into text and back.
 * Most tests run a table of inputs and expected results through one helper, with the edge cases as
 * rows, and several pairs of helpers are also checked as inverses of each other. Tests of local
 * time first choose a zone with UseTimeZone, because the results depend on process-wide state. The
 * screen test likewise depends on order, as it needs a moment before any GUI application exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "TestSupport.h"
#include "common/Formatting.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Allocations made while it lives are not reported as leaks.
struct LeakCheckPause {
#ifdef __SANITIZE_ADDRESS__
    // The two sanitizer calls must balance, so they are tied to a scope: leaving it in any way
    // turns leak checking on again.
    LeakCheckPause() {
        __lsan_disable();
    }
    ~LeakCheckPause() {
        __lsan_enable();
    }
#endif
};

// Each test case runs in its own process, so changing the zone is local.
void UseTimeZone(const char* zone) {
    // Changing the variable alone is not enough: localtime_r need not look at TZ again, so tzset
    // makes the C library read the new zone.
    setenv("TZ", zone, 1);
    tzset();
}

}  // namespace

TEST(Formatting, PercentEncodeAndUrlDecode) {
    // The texts are std::string because one row holds a zero byte. It is built with an explicit
    // length, since from a plain literal it would come out empty.
    struct Case {
        std::string in, out;
    } encode[] = {
        {" ", "%20"},
        {"~", "~"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a+b&c=d/e", "a%2Bb%26c%3Dd%2Fe"},
        {"\xC3\xA9", "%C3%A9"},  // bytes of UTF-8, upper-case hex
        {std::string("\0", 1), "%00"},
    };
    for (const auto& c : encode)
        EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;

    Case decode[] = {
        {"a+b", "a+b"},           // "+" is not a space here
        {"%20%7e", " ~"},         // both cases of hex
        {"%C3%A9", "\xC3\xA9"},   // valid UTF-8 kept
        {"%FF", "\xEF\xBF\xBD"},  // invalid byte becomes U+FFFD
        {"x%ZZ%4", "x%ZZ%4"},     // broken escapes stay as they are
        {"%", "%"},
    };
    for (const auto& c : decode)
        EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;

    // Encode then decode gives the text back.
    const std::string text = "name=J\xC3\xB6rg & co/100%";
    // The text ends in a bare "%", which must travel as "%25", and holds a two-byte UTF-8 letter,
    // whose bytes are escaped one by one and have to join up again.
    EXPECT_EQ(UrlDecode(PercentEncode(text)), text);
}

TEST(Formatting, JoinQueryParams) {
    EXPECT_EQ(JoinQueryParams({}), "");
    EXPECT_EQ(JoinQueryParams({{"a", "1"}}), "a=1");
    // Either order of the pairs is accepted, so callers must not rely on one. The value "%20"
    // comes out unchanged: joining does not encode, so values have to be encoded beforehand.
    const std::string two = JoinQueryParams({{"a", "1"}, {"b", "%20"}});
    EXPECT_TRUE(two == "a=1&b=%20" || two == "b=%20&a=1") << two;
}

TEST(Formatting, HexEncodeUrl) {
    // Fifteen symbols of 6 bits fill 11 bytes, written as 22 hex digits. The first symbol gives 5
    // bits, the next thirteen give 6 each and the last gives 3, together 86 of 88 bits. The top
    // two bits therefore stay 0, which is why a row of "-" (63, all ones) starts with 3f and not
    // ff.
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"000000000000000", std::string(22, '0')},
        {"---------------", "3f" + std::string(20, 'f')},
        // Only the first 15 symbols are read.
        {"000000000000000*tail", std::string(22, '0')},
        {"00000000000000", std::nullopt},  // 14 symbols
        {"", std::nullopt},
        {"0000000*0000000", std::nullopt},  // bad symbol
        {"00000000000000 ", std::nullopt},
        {nullptr, std::nullopt},
        // "1" then zeros: the first byte takes 000001 and one bit of the next.
        {"100000000000000", "02" + std::string(20, '0')},
        // "_" (62 = 111110) first loses its top bit to the 6-bit mask.
        {"_00000000000000", "3c" + std::string(20, '0')},
        // The second symbol spills from the first byte into the second.
        {"0_0000000000000", "01f0" + std::string(18, '0')},
        // The last symbol contributes only its top 3 bits.
        {"00000000000000-", std::string(20, '0') + "07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexEncodeUrl(c.in), c.out) << (c.in ? c.in : "<null>");
    }
}

TEST(Formatting, HexToBytes) {
    // The 0xAA filling marks untouched bytes: it shows that refused calls write nothing and that a
    // good call stops after n bytes.
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_FALSE(HexToBytes("abc", 3, out, 1));   // odd length
    EXPECT_FALSE(HexToBytes("abcd", 4, out, 1));  // length not 2n
    EXPECT_FALSE(HexToBytes(nullptr, 2, out, 1));
    EXPECT_FALSE(HexToBytes("ab", 2, nullptr, 1));
    for (unsigned char b : out)
        EXPECT_EQ(b, 0xAA) << "a failed call wrote";

    // Zero bytes from an empty text is a success, not an error, and still writes nothing.
    EXPECT_TRUE(HexToBytes("", 0, out, 0));
    EXPECT_EQ(out[0], 0xAA);

    EXPECT_TRUE(HexToBytes("00fF7e", 6, out, 3));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x7E);
    EXPECT_EQ(out[3], 0xAA) << "wrote past n bytes";
}

TEST(Formatting, HexNumberTexts) {
    EXPECT_EQ(HexStringToUInt64(""), 0u);
    EXPECT_EQ(HexStringToUInt64("1A-b:c"), 0x1ABCu);  // other characters skipped
    EXPECT_EQ(HexStringToUInt64("ffffffffffffffff"), ~0ULL);
    // Seventeen digits are one too many for 64 bits: the leading 1 is shifted out at the top and
    // only zeros remain. Overflow is not reported.
    EXPECT_EQ(HexStringToUInt64("1" + std::string(16, '0')), 0u);  // wraps

    // The digit count is exact when positive: 2 keeps only the low digits of 0x1234, and 6 pads it
    // with zeros. A count of zero or less gives the 5 as it is, without padding.
    struct Case {
        std::uint32_t value;
        int digits;
        bool lower;
        std::string out;
    } hex[] = {
        {0x1234, 2, false, "34"},
        {0x1234, 6, false, "001234"},
        {0xABCDEF01, 8, true, "abcdef01"},
        {0xABCDEF01, 8, false, "ABCDEF01"},
        {0xABCDEF01, 10, false, "00ABCDEF01"},
        {0x5, 0, false, "5"},
        {0x5, -3, false, "5"},
    };
    for (const auto& c : hex)
        EXPECT_EQ(ToHexString(c.value, c.digits, c.lower), c.out);

    // The width jumps from 8 to 16 digits once the value needs more than 32 bits: 0xFFFFFFFF is
    // the last short one and 2^32 the first long one.
    EXPECT_EQ(UInt64ToString(0), "00000000");
    EXPECT_EQ(UInt64ToString(0xFFFFFFFFULL), "FFFFFFFF");
    EXPECT_EQ(UInt64ToString(1ULL << 32), "0000000100000000");
    EXPECT_EQ(UInt64ToString(0xDEADBEEF00C0FFEEULL, true), "deadbeef00c0ffee");

    const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(BytesToHexString(bytes, 4), "000fa0ff");
    EXPECT_EQ(BytesToHexString(bytes, 0), "");
}

TEST(Formatting, DigitsCaseTrimAndSplit) {
    EXPECT_FALSE(IsDigitsOnly(""));
    EXPECT_TRUE(IsDigitsOnly("0123456789"));
    EXPECT_FALSE(IsDigitsOnly("12a"));
    EXPECT_FALSE(IsDigitsOnly("-1"));

    // Both arguments end lower-cased, whether or not they are equal.
    std::string a = "HeLLo", b = "hello";
    // Equal texts give 0 and different ones 1, as with a comparison function. Used as a truth
    // value, the result would read the wrong way round.
    EXPECT_EQ(EqualsIgnoreCase(a, b), 0);
    std::string c = "ABC", d = "XyZ";
    EXPECT_EQ(EqualsIgnoreCase(c, d), 1);
    EXPECT_EQ(c, "abc");
    EXPECT_EQ(d, "xyz");

    struct Trim {
        std::string in;
        char c;
        std::string right, left;
    } trims[] = {
        {"//a/b//", '/', "//a/b", "a/b//"},
        {"////", '/', "", ""},
        {"", '/', "", ""},
        {"abc", '/', "abc", "abc"},
    };
    for (const auto& t : trims) {
        // Both functions change their argument in place, so each side gets its own copy of the
        // input.
        std::string r = t.in, l = t.in;
        EXPECT_EQ(TrimRight(r, t.c), t.right) << t.in;
        EXPECT_EQ(TrimLeft(l, t.c), t.left) << t.in;
        EXPECT_EQ(&TrimRight(r, t.c), &r);  // returns the same string
    }

    using V = std::vector<std::string>;
    // Every separator found makes one more part, even an empty one: "a&&b" has two "&" and gives
    // three parts, but only one "&&" and so two parts. An empty separator, or one that does not
    // occur, leaves the text whole.
    struct Split {
        std::string text, sep;
        V out;
    } splits[] = {
        {"a&&b", "&", V{"a", "", "b"}}, {"a&&b", "&&", V{"a", "b"}},
        {"abc", "&", V{"abc"}},         {"", "&", V{""}},
        {"&", "&", V{"", ""}},          {"a&", "&", V{"a", ""}},
        {"abc", "", V{"abc"}},
    };
    for (const auto& s : splits)
        EXPECT_EQ(SplitString(s.text, s.sep), s.out) << s.text;
}

TEST(Formatting, BoundedCopies) {
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    // The result is the full source length, 11, although only 7 characters and the terminator fit.
    // A result not below the buffer size tells the caller that the text was cut.
    EXPECT_EQ(StrLCopy(buf, "hello world", sizeof buf), 11u);
    EXPECT_STREQ(buf, "hello w");

    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(StrLCopy(buf, "hi", 0), 2u);
    EXPECT_EQ(buf[0], 'X') << "size 0 must write nothing";

    EXPECT_EQ(StrLCopy(buf, "hi", sizeof buf), 2u);
    EXPECT_STREQ(buf, "hi");
    // Here 2 + 6 = 8 characters were wanted and 7 fit, so the result reaches the size and "e" is
    // lost.
    EXPECT_EQ(StrLCat(buf, "-there", sizeof buf), 8u);
    EXPECT_STREQ(buf, "hi-ther");
    EXPECT_EQ(StrLCat(buf, "more", sizeof buf), 11u);  // full: nothing appended
    EXPECT_STREQ(buf, "hi-ther");

    // A destination without a terminator inside the size is left alone.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // With no terminator inside the 4 bytes, the destination counts as 4 long, which gives 4 + 2 =
    // 6. Writing a terminator anywhere would have damaged the caller's bytes.
    EXPECT_EQ(StrLCat(unterminated, "xy", sizeof unterminated), 6u);
    EXPECT_EQ(std::string(unterminated, 4), "abcd");
}

TEST(Formatting, Resolutions) {
    // Index 0 stands both for "800*600" and for a text that is not recognised, such as one with
    // "x" in place of "*", so it does not prove a match. Empty text gives 6 instead. Letter case
    // does not matter.
    struct Parse {
        std::string text;
        unsigned index;
    } parses[] = {
        {"", 6},
        {"800*600", 0},
        {"1920*1080", 5},
        {"SERVER NATIVE RESOLUTION", 6},
        {"best fit to client screen", 7},
        {"1920x1080", 0},
        {"2560*1440", 0},
    };
    for (const auto& p : parses)
        EXPECT_EQ(ParseResolutionText(p.text), p.index) << p.text;
    // Ignoring case must not lower-case the caller's own string, unlike EqualsIgnoreCase, which
    // does so to both arguments.
    std::string mixed = "Best Fit To Client Screen";
    ParseResolutionText(mixed);
    EXPECT_EQ(mixed, "Best Fit To Client Screen") << "argument changed";

    // Indexes above 7 and a null pointer fall back to the server's native resolution, the text
    // that parses to 6.
    struct Make {
        unsigned index;
        std::string text;
    } makes[] = {
        {0, "800*600"},
        {3, "1366*768"},
        {7, "Best fit to client screen"},
        {8, "Server native resolution"},
        {0xFFFFFFFFu, "Server native resolution"},
    };
    for (const auto& m : makes)
        EXPECT_EQ(MakeResolutionText(&m.index), m.text) << m.index;
    EXPECT_EQ(MakeResolutionText(nullptr), "Server native resolution");
    // Every text parses back to its index.
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(ParseResolutionText(MakeResolutionText(&i)), i);
}

TEST(Formatting, PrimaryScreenGeometry) {
    // Has to come first: once the application below exists, the case without a screen can no
    // longer be tested in this process.
    EXPECT_TRUE(GetPrimaryScreenGeometry().isNull()) << "no GUI application yet";
    // Qt picks its platform plugin while the application object is built, so the variable must be
    // set before that. The offscreen platform needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The application keeps referring to argc and argv for as long as it lives. It outlives this
    // function, so they are static.
    static int argc = 1;
    static char name[] = "core_tests";
    static char* argv[] = {name, nullptr};
    {
        // Qt 5's offscreen platform keeps its screen objects where the leak
        // checker does not find them; they are Qt's, not ours.
        [[maybe_unused]] LeakCheckPause pause;  // empty outside the address build
        new QGuiApplication(argc, argv);  // kept until exit
    }
    const QRect geometry = GetPrimaryScreenGeometry();
    EXPECT_FALSE(geometry.isEmpty());
    EXPECT_EQ(geometry, QGuiApplication::primaryScreen()->geometry());
}

TEST(Formatting, ByteSizes) {
    // Units step by 1024 and are chosen before rounding: 1048575 bytes is still below 1 MB, so it
    // shows as "1024.0KB" and not "1.0MB". With one decimal, 5000000 / 1048576 = 4.77 becomes
    // "4.8MB". Plain bytes end in a space, which the larger units do not have.
    struct Case {
        std::uint64_t bytes;
        std::string text;
    } cases[] = {
        {0, "0 KB"},           {1, "1.0b "},          {512, "512.0b "},      {1023, "1023.0b "},
        {1024, "1.0KB"},       {1536, "1.5KB"},       {1048575, "1024.0KB"}, {1048576, "1.0MB"},
        {5000000, "4.8MB"},    {3ULL << 30, "3.0GB"}, {1ULL << 40, "1.0TB"}, {1ULL << 50, "1.0PB"},
        {1ULL << 60, "1.0EB"}, {~0ULL, "16.0EB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
    // The flag matters only for zero, which then gives an empty text instead of "0 KB".
    EXPECT_EQ(FormatByteSize(0, true), "");
    EXPECT_EQ(FormatByteSize(1536, true), "1.5KB");
}

TEST(Formatting, ByteSizeIgnoresProcessLocale) {
    // A GUI application sets the C library's locale from the environment; a
    // locale with a decimal comma must not change the texts.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 missing";
    // Formatting that followed the locale would give "1,5KB" here.
    EXPECT_EQ(FormatByteSize(1536), "1.5KB");
    setlocale(LC_NUMERIC, "C");
}

TEST(Formatting, RemainingTimes) {
    // Once a larger unit is used, the smaller ones stay even when they are zero. For example, 3725
    // = 3600 + 2 * 60 + 5 gives 1 hour, 2 min and 5 sec. From a full day, 86400 seconds, no figure
    // is shown any more.
    struct Case {
        std::uint32_t seconds;
        std::string text;
    } cases[] = {
        {0, "0 sec"},
        {59, "59 sec"},
        {60, "1 min0 sec"},
        {125, "2 min5 sec"},
        {3599, "59 min59 sec"},
        {3600, "1 hour0 min0 sec"},
        {3725, "1 hour2 min5 sec"},
        {86399, "23 hour59 min59 sec"},
        {86400, "Calculating time"},
        {0xFFFFFFFFu, "Calculating time"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatRemainingTime(&c.seconds), c.text) << c.seconds;
    // A null pointer means no value and gives an empty text, unlike zero seconds.
    EXPECT_EQ(FormatRemainingTime(nullptr), "");
}

TEST(Formatting, TimeStampIdPacksLocalTimeOfDay) {
    UseTimeZone("UTC");
    using namespace std::chrono;
    // 2024-03-01 13:45:07.890 UTC
    const system_clock::time_point t{seconds(1709300707) + milliseconds(890)};
    // Each decimal digit takes four bits, so the hex form reads like the clock: 13, 45, 07 and 89
    // hundredths. The date is not part of it, and the same identifier returns every day.
    EXPECT_EQ(MakeTimeStampId(t), 0x13450789u);
    // Hundredths are cut, not rounded; midnight gives 0.
    EXPECT_EQ(MakeTimeStampId(t + milliseconds(9)), 0x13450789u);
    EXPECT_EQ(MakeTimeStampId(system_clock::time_point{seconds(1709251200)}), 0u);
    EXPECT_EQ(MakeTimeStampId(system_clock::time_point{seconds(1709337599) + milliseconds(999)}),
              0x23595999u);

    // Local time, not UTC.
    UseTimeZone("UTC-2");  // POSIX sign: two hours east
    EXPECT_EQ(MakeTimeStampId(t), 0x15450789u);

    // The clock-reading form gives a well-formed BCD identifier.
    const std::uint32_t now = MakeTimeStampId();
    // No group of four bits may exceed 9, and the top byte, the hour, ends at 0x23.
    for (int i = 0; i < 8; ++i)
        EXPECT_LE((now >> (4 * i)) & 0xF, 9u);
    EXPECT_LE(now >> 24, 0x23u);
}

TEST(Formatting, ClocksMove) {
    // Taken before the first tick reading, and its partner after the second, so this span encloses
    // the measured one and can serve as its upper limit.
    const auto outerStart = std::chrono::steady_clock::now();
    const std::uint32_t tick = GetTickCountMs();
    const std::int64_t epoch = GetEpochMs();
    struct timespec pause {
        0, 20 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
    const std::uint32_t elapsed = GetTickCountMs() - tick;  // difference survives wrapping
    const auto outer = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - outerStart);
    // Milliseconds: at least the pause, at most what a clock read around
    // both readings saw.
    EXPECT_GE(elapsed, 20u);
    // The extra 1 allows for cutting to whole milliseconds: readings at 0.9 and 21.0 become 0 and
    // 21, a difference of 21, though only 20.1 passed.
    EXPECT_LE(elapsed, static_cast<std::uint32_t>(outer.count()) + 1);
    EXPECT_GT(epoch, 1700000000000LL);  // after November 2023
    EXPECT_GE(GetEpochMs() - epoch, 20);
}

TEST(Formatting, FileTimesAndHalves) {
    // File times count units of 100 ns from the start of 1601, which is 11644473600 seconds before
    // the Unix epoch. Times 10000000 that gives 116444736000000000 for Unix time 0, and the row
    // with the negative time is the lowest value, file time 0.
    struct Case {
        std::int64_t unix;
        std::uint64_t fileTime;
    } cases[] = {
        {0, 116444736000000000ULL},
        {-11644473600LL, 0},
        {1709300707, 133537743070000000ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnixToFileTime(c.unix), c.fileTime) << c.unix;
        EXPECT_EQ(FileTimeToUnix(c.fileTime), c.unix) << c.unix;
    }
    // Sub-second units are dropped on the way back.
    EXPECT_EQ(FileTimeToUnix(116444736000000000ULL + 9999999), 0);

    std::uint32_t low = 0, high = 0;
    EXPECT_TRUE(SplitUInt64(0x0123456789ABCDEFULL, &low, &high));
    EXPECT_EQ(low, 0x89ABCDEFu);
    EXPECT_EQ(high, 0x01234567u);
    EXPECT_FALSE(SplitUInt64(1, nullptr, &high));
    EXPECT_FALSE(SplitUInt64(1, &low, nullptr));
    std::uint64_t joined = 0;
    // Also shows that the two refused calls left the other half alone: had they stored the halves
    // of 1, high would be 0 and low 1, and the joined value would differ.
    EXPECT_TRUE(MakeUInt64(&joined, low, high));
    EXPECT_EQ(joined, 0x0123456789ABCDEFULL);
}

TEST(Formatting, GetFileTimes) {
    testsupport::TempDir dir;
    const std::string path = dir / "file.bin";
    testsupport::WriteFile(path, "x");
    struct utimbuf times {
        1600000000, 1500000000
    };  // access, modification
    ASSERT_EQ(utime(path.c_str(), &times), 0);

    std::uint64_t changed = 0, accessed = 0, modified = 0;
    EXPECT_TRUE(GetFileTimes(path, &changed, &accessed, &modified));
    EXPECT_EQ(accessed, UnixToFileTime(1600000000));
    EXPECT_EQ(modified, UnixToFileTime(1500000000));
    // The change time is set by the system and cannot be chosen with utime, so the expected value
    // is read back from the file.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(changed, UnixToFileTime(st.st_ctim.tv_sec));

    // Starting from 7 proves that the failed call itself sets all three results to zero.
    changed = accessed = modified = 7;
    EXPECT_FALSE(GetFileTimes(dir / "missing", &changed, &accessed, &modified));
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(accessed, 0u);
    EXPECT_EQ(modified, 0u);
}

TEST(Formatting, DateTimeTexts) {
    UseTimeZone("UTC-2");
    // The input is read as UTC and written in local time, here two hours later, so the day and
    // even the year can change. Text that is not a complete, valid date and time gives an empty
    // result.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"2024-03-01 13:45:07", "2024-03-01 15:45:07"},
        {"2024-12-31 23:30:00", "2025-01-01 01:30:00"},
        {"", ""},
        {"2024-03-01", ""},
        {"2024-13-01 00:00:00", ""},
        {"garbage", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTimeText(c.in), c.out) << c.in;

    // 02:30 does not exist on that day in Berlin's local time; as a UTC time
    // it is an ordinary instant.
    UseTimeZone("Europe/Berlin");
    // Berlin moves from UTC+1 to UTC+2 at 01:00 UTC on this day. The first time lies after the
    // change and gains two hours, the second lies before it and gains one.
    EXPECT_EQ(FormatDateTimeText("2024-03-31 02:30:00"), "2024-03-31 04:30:00");
    EXPECT_EQ(FormatDateTimeText("2024-03-31 00:30:00"), "2024-03-31 01:30:00");
}

TEST(Formatting, FileTimeTexts) {
    UseTimeZone("UTC");
    // The expected text holds an English month name, so the locale in the environment is fixed
    // before anything is formatted.
    setenv("LC_ALL", "C", 1);
    // File time 0 means that no time is known. It gives an empty text like a null pointer, not a
    // date in 1601.
    const std::uint64_t zero = 0;
    EXPECT_EQ(FormatFileTimeText(&zero), "");
    EXPECT_EQ(FormatFileTimeText(nullptr), "");
    const std::uint64_t afternoon = UnixToFileTime(1709300707);  // 2024-03-01 13:45:07 UTC
    EXPECT_EQ(FormatFileTimeText(&afternoon), "01 Mar 2024 13:45:07");
    UseTimeZone("UTC-2");
    // The stored value is the same instant as above; only the zone in force at the time of
    // formatting moves the hour from 13 to 15.
    EXPECT_EQ(FormatFileTimeText(&afternoon), "01 Mar 2024 15:45:07");
}
