// The receive path's pure pieces: JSON reassembly, the media packet cutter,
// the package readers' length plans and parsers, the package text rule and
// the remote display layout.
#include <gtest/gtest.h>

#include <cstring>

#include "session/MultiMonitorInfo.h"
#include "session/SessionPackages.h"

using namespace sessionpkg;

namespace {

// Shifting instead of copying the integer's memory puts the lowest byte first on every host, so
// U32(500) is F4 01 00 00 wherever the tests run.
std::string U32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Eight bytes go before the text: the announced length and a zero word. The length is a separate
// argument so that a record can promise more than it carries; an empty text with 500 announced
// gives a bare header.
std::string JsonRecord(const std::string& text, uint32_t announced) {
    return U32(announced) + U32(0) + text;
}

// The reason string is discarded, so these tests pin only the outcome and the text. State carries
// over between calls because the caller owns the reassembler.
JsonReassembler::Outcome Feed(JsonReassembler& r, const std::string& record, std::string& text) {
    std::string why;
    return r.Feed(reinterpret_cast<const uint8_t*>(record.data()),
                  static_cast<uint32_t>(record.size()), text, why);
}

// Builds the 64-byte header with all unset bytes zero. The first copy takes 8 bytes from a
// 7-character literal so that its terminating NUL is included. The size is written as given and
// need not match a real body, which lets the plan tests announce false lengths.
std::string Header(uint32_t type, uint32_t size) {
    std::string h(64, '\0');
    std::memcpy(&h[0], "1.0.0.0", 8);
    std::memcpy(&h[8], U32(type).data(), 4);
    std::memcpy(&h[16], U32(size).data(), 4);
    return h;
}

}  // namespace

TEST(JsonReassembly, WholeSplitAndRefusedRecords) {
    using O = JsonReassembler::Outcome;
    // One instance serves all the accepted cases, which also proves that a finished text leaves
    // nothing behind to disturb the next header.
    JsonReassembler r;
    std::string text;
    const std::string twenty = "{\"request\":\"xyz12\"}";
    ASSERT_EQ(twenty.size(), 19u);
    // The literal is 19 characters long; the added space makes it match the announced 20.
    const std::string t20 = twenty + " ";
    EXPECT_EQ(Feed(r, JsonRecord(t20, 20), text), O::kText);  // 28 bytes: at once
    EXPECT_EQ(text, t20);

    // A header announcing 500, then the text in the next record.
    const std::string body(500, 'x');
    // An 8-byte record holding only the header leaves the whole text outstanding. The record after
    // it is raw text without a header of its own.
    EXPECT_EQ(Feed(r, JsonRecord("", 500), text), O::kNeedMore);
    EXPECT_EQ(Feed(r, body, text), O::kText);
    EXPECT_EQ(text, body);
    // A further header starts a new text.
    EXPECT_EQ(Feed(r, JsonRecord("", 300), text), O::kNeedMore);
    EXPECT_EQ(Feed(r, std::string(300, 'y'), text), O::kText);
    EXPECT_EQ(text, std::string(300, 'y'));
    // Short texts sent as a header and a text record: none is lost.
    for (const std::string& shortText : {std::string("{}"), std::string("{\"a\":1}"),
                                         std::string("{\"ab\":1}"), std::string("{\"abc\":1}")}) {
        SCOPED_TRACE(shortText);
        EXPECT_EQ(Feed(r, JsonRecord("", static_cast<uint32_t>(shortText.size())), text),
                  O::kNeedMore);
        // The four texts are 2, 7, 8 and 9 bytes long, around the 8-byte header size. While a text
        // is awaited, the next record has to be taken as text even when it is short enough to look
        // like a header.
        EXPECT_EQ(Feed(r, shortText, text), O::kText);
        EXPECT_EQ(text, shortText);
    }

    struct Row {
        const char* what;
        std::vector<std::string> records;  // the last one is dropped
    };
    // Most rows miss a limit narrowly: 499 bytes arrive where 500 were announced, and 65528 is one
    // above the largest length accepted. The two-byte record ends before its 4-byte length word
    // does.
    const Row dropped[] = {
        {"first record shorter than header plus text", {U32(20) + U32(0) + std::string(15, 'a')}},
        {"short continuation", {JsonRecord("", 500), std::string(499, 'a')}},
        {"announced above 65527", {U32(65528) + U32(0)}},
        {"no length word", {std::string("\x01\x00", 2)}},
        {"empty text announced", {JsonRecord("", 0)}},
    };
    for (const Row& row : dropped) {
        SCOPED_TRACE(row.what);
        JsonReassembler fresh;
        // Writing the bound as i + 1 < size feeds everything except the last record, and nothing
        // at all for rows with a single record.
        for (size_t i = 0; i + 1 < row.records.size(); ++i)
            Feed(fresh, row.records[i], text);
        EXPECT_EQ(Feed(fresh, row.records.back(), text), O::kDropped);
        // Nothing announced is still awaited: the next text parses.
        EXPECT_EQ(Feed(fresh, JsonRecord("{}", 2), text), O::kText);
        EXPECT_EQ(text, "{}");
    }
}

// Packets cut at every possible place, under both header shapes.
TEST(MediaPacketCutter, ReassemblesAnySplitUnderEveryHeaderShape) {
    // Bit 0 switches the stream id word and bit 1 the extra word, so the four rounds cover headers
    // of 8, 12, 12 and 16 bytes.
    for (int bits = 0; bits < 4; ++bits) {
        const bool withId = bits & 1, withExtra = bits & 2;
        SCOPED_TRACE(testing::Message() << "stream id " << withId << " extra " << withExtra);
        // The length word counts the payload alone. The optional words follow the timestamp in a
        // fixed order, id before extra.
        auto packet = [&](uint32_t ts, uint32_t id, uint32_t extra, const std::string& payload) {
            std::string p = U32(static_cast<uint32_t>(payload.size())) + U32(ts);
            if (withId)
                p += U32(id);
            if (withExtra)
                p += U32(extra);
            return p + payload;
        };
        // The empty middle packet is complete as soon as its header is, with no payload byte to
        // trigger it. The 3000-byte one exceeds the 1024-byte step, so even with the largest piece
        // it needs at least three feeds.
        const std::string stream = packet(10, 1, 0xAA, "first") + packet(11, 2, 0xBB, "") +
                                   packet(13, 3, 0xCC, std::string(3000, 'z'));
        // Pieces of 1, 3 and 7 bytes make cuts fall inside the 4-byte header words; with the full
        // stream size only Wanted limits a feed.
        for (size_t piece : {size_t(1), size_t(3), size_t(7), stream.size()}) {
            MediaPacketCutter cutter(1u << 20, 1024);
            std::vector<MediaPacketCutter::Packet> got;
            size_t off = 0;
            while (off < stream.size()) {
                // Feed has no parameters for the header shape, so Wanted has to be called before
                // it with the two flags. It also bounds the feed, which keeps bytes of the next
                // packet out of this one.
                const size_t want = cutter.Wanted(withId, withExtra);
                // A zero here would leave off unchanged and the loop would never end, so the test
                // has to stop.
                ASSERT_GT(want, 0u);
                ASSERT_LE(want, 1024u);
                const size_t n = std::min({want, piece, stream.size() - off});
                MediaPacketCutter::Event ev;
                const size_t used =
                    cutter.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + off, n, ev);
                ASSERT_EQ(used, n);
                off += used;
                // At most one packet can finish per feed, and it is taken out before the next
                // Wanted call starts on the following header.
                if (ev == MediaPacketCutter::Event::kPacket)
                    got.push_back(cutter.TakePacket());
            }
            ASSERT_EQ(got.size(), 3u) << "piece " << piece;
            EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "first");
            EXPECT_EQ(got[0].timestamp, 10u);
            // A word that the header shape leaves out reads as 0, even though the lambda was given
            // a value for it.
            EXPECT_EQ(got[0].streamId, withId ? 1u : 0u);
            EXPECT_EQ(got[0].extra, withExtra ? 0xAAu : 0u);
            EXPECT_TRUE(got[1].payload.empty());
            EXPECT_EQ(got[1].streamId, withId ? 2u : 0u);
            EXPECT_EQ(got[2].payload.size(), 3000u);
            EXPECT_EQ(got[2].timestamp, 13u);
        }
    }
}

TEST(MediaPacketCutter, LengthAboveTheCapStopsWithoutAllocating) {
    MediaPacketCutter cutter(kMaxVideoPacket, kVideoStep);
    // A complete 8-byte header whose length is far above the cap; no payload follows, so the
    // refusal has to come from the length word alone.
    const std::string header = U32(0x7FFFFFFF) + U32(1);
    cutter.Wanted(false, false);
    MediaPacketCutter::Event ev;
    cutter.Feed(reinterpret_cast<const uint8_t*>(header.data()), header.size(), ev);
    EXPECT_EQ(ev, MediaPacketCutter::Event::kOversize);
    EXPECT_EQ(cutter.Current().length, 0x7FFFFFFFu);
    // Zero capacity shows that the announced length was checked before any buffer was reserved for
    // it.
    EXPECT_EQ(cutter.Current().payload.capacity(), 0u);
    EXPECT_EQ(cutter.Wanted(false, false), 0u);  // it takes nothing more
}

TEST(PackageText, CutsOnlyAboveTwoMiBAndOnlyBackToAWholeCharacter) {
    struct Row {
        const char* what;
        std::string text;
        size_t kept;
    };
    // The lead byte is the last one inside the limit and its continuation byte the first one
    // outside. Cutting at the limit would keep half a character, so one more byte goes.
    std::string twoByteAtEnd(kMaxPackageText + 1, 'a');
    twoByteAtEnd[kMaxPackageText - 1] = '\xC3';
    twoByteAtEnd[kMaxPackageText] = '\xA9';
    // The character covers offsets limit-2 to limit, so two of its three bytes lie before the cut
    // and both have to go.
    std::string threeByteSplit(kMaxPackageText + 5, 'a');
    threeByteSplit.replace(kMaxPackageText - 2, 3, "\xE2\x82\xAC");
    // Here the character ends exactly at the limit. Stepping back whenever the last kept byte is a
    // continuation byte would lose a whole character, which this row guards against.
    std::string wholeAtCut(kMaxPackageText + 3, 'a');
    wholeAtCut.replace(kMaxPackageText - 2, 2, "\xC3\xA9");
    const Row rows[] = {
        {"exactly 2 MiB", std::string(kMaxPackageText, 'a'), kMaxPackageText},
        {"invalid text under the limit is not examined", std::string("\xC3", 1), 1},
        {"two-byte character split by the cut", twoByteAtEnd, kMaxPackageText - 1},
        {"three-byte character split by the cut", threeByteSplit, kMaxPackageText - 2},
        {"character ending at the cut", wholeAtCut, kMaxPackageText},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PackageTextLength(row.text.data(), row.text.size()), row.kept) << row.what;
}

// The two size fields count differently. The clipboard's 73 is its 72-byte item plus 1 byte of
// text, without the 64-byte header; the chat's 74 is 10 bytes of text plus that header.
TEST(PackageHeaders, ClipboardAndChatLayouts) {
    uint8_t clip[136];
    BuildClipboardHeader(1, clip);
    EXPECT_EQ(std::memcmp(clip, "1.0.0.0\0", 8), 0);
    EXPECT_EQ(GetLE32(clip + 8), 253u);
    EXPECT_EQ(GetLE32(clip + 16), 73u);
    EXPECT_EQ(std::memcmp(clip + 64, "1.0\0", 4), 0);
    EXPECT_EQ(GetLE16(clip + 80), 1u);
    // Offset 132 is the 64-byte header plus 68, the same place in the item where PlanClipboardText
    // reads the text length.
    EXPECT_EQ(GetLE32(clip + 132), 1u);
    uint8_t chat[64];
    BuildChatHeader(10, chat);
    EXPECT_EQ(GetLE32(chat + 8), 250u);
    EXPECT_EQ(GetLE32(chat + 16), 74u);
}

// Every peer-written length is held against what the file holds.
TEST(PackagePlans, LengthsBeyondTheFileAreRefused) {
    uint64_t len = 0;
    // Only the 64 header bytes exist in memory; the second argument is the claimed file size. 64 +
    // 10 fills the 74 bytes exactly, and 11 in the next check is one too many. A cap of 0 does not
    // limit the body, since 10 bytes pass.
    EXPECT_TRUE(PlanJsonBody(reinterpret_cast<const uint8_t*>(Header(246, 10).data()), 74, 0, len));
    EXPECT_FALSE(PlanJsonBody(reinterpret_cast<const uint8_t*>(Header(246, 11).data()), 74, 0, len));
    EXPECT_FALSE(PlanJsonBody(reinterpret_cast<const uint8_t*>(Header(248, 0xFFFFFFFF).data()),
                              1000, kMaxMonitorTotal, len));
    // The file is shorter than the header itself. An unsigned 10 - 64 would wrap to a huge
    // remainder and let the body through, so the size has to be compared first.
    EXPECT_FALSE(PlanJsonBody(reinterpret_cast<const uint8_t*>(Header(248, 10).data()), 10, 0, len));

    std::string item(72, '\0');
    // The text length sits in the last word of the 72-byte item. 64 + 72 + 6 = 142 is the smallest
    // file that holds it, and 141 is refused.
    std::memcpy(&item[68], U32(6).data(), 4);
    EXPECT_TRUE(PlanClipboardText(reinterpret_cast<const uint8_t*>(item.data()), 142, len));
    EXPECT_EQ(len, 6u);
    EXPECT_FALSE(PlanClipboardText(reinterpret_cast<const uint8_t*>(item.data()), 141, len));

    // A file of 84 bytes ends right after the 64-byte header and this 20-byte item, so only a
    // document of length 0 fits. The type is filled in even when the length is refused.
    std::string print(20, '\0');
    std::memcpy(&print[12], U32(7).data(), 4);
    std::memcpy(&print[16], U32(0xFFFFFFFF).data(), 4);
    uint32_t type = 0;
    EXPECT_FALSE(PlanPrintDocument(reinterpret_cast<const uint8_t*>(print.data()), 84, type, len));
    EXPECT_EQ(type, 7u);
    std::memcpy(&print[16], U32(0).data(), 4);
    EXPECT_TRUE(PlanPrintDocument(reinterpret_cast<const uint8_t*>(print.data()), 84, type, len));

    struct CursorRow {
        uint32_t total;
        uint64_t fileSize;
        CursorPlan plan;
        uint64_t image;
    };
    // The announced total includes 8 bytes that precede the image: 108 leaves an image of 100, 8
    // leaves none and 4 is too small. 64 + 108 = 172 fits the file and 109 does not. In the last
    // row the file would be long enough, so the cap alone refuses it.
    const CursorRow cursors[] = {
        {4, 1000, CursorPlan::kTooSmall, 0},
        {8, 72, CursorPlan::kOk, 0},
        {108, 172, CursorPlan::kOk, 100},
        {109, 172, CursorPlan::kBeyondFile, 0},
        {0xFFFFFFFF, 0xFFFFFFFFull + 64, CursorPlan::kBeyondFile, 0},  // above the 4 MiB cap
    };
    for (const CursorRow& row : cursors) {
        SCOPED_TRACE(row.total);
        // The starting value 99 shows that the image size is set to 0 on refusal too, not left as
        // it was.
        uint64_t image = 99;
        EXPECT_EQ(PlanCursorImage(reinterpret_cast<const uint8_t*>(Header(255, row.total).data()),
                                  row.fileSize, image),
                  row.plan);
        EXPECT_EQ(image, row.image);
    }
    EXPECT_TRUE(IsPlainFileName("Clipboard.dat"));
    for (const char* bad : {"", ".", "..", "a/b", "../x", "/etc/passwd"})
        EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

TEST(PackageParsers, StreamerSettingsAndTerminalSessions) {
    StreamerSettings s;
    int canBlank = 0;
    bool hasCanBlank = false;
    std::string error;
    const std::string json = R"({"BlankScreen": true, "Fps": 15, "captor": "dxgi"})";
    ASSERT_TRUE(ParseStreamerSettings(json.data(), json.size(), s, canBlank, hasCanBlank, error));
    EXPECT_EQ(s.blankScreen, 1);
    EXPECT_EQ(s.fps, 15);
    EXPECT_EQ(s.captor, "dxgi");
    EXPECT_EQ(s.lockInput, -1);  // missing keys leave their field
    EXPECT_FALSE(hasCanBlank);
    const std::string bad = "not json";
    // The same settings object is passed again on purpose: after a failed parse it still holds the
    // values read before, such as 15 for fps.
    EXPECT_FALSE(ParseStreamerSettings(bad.data(), bad.size(), s, canBlank, hasCanBlank, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(s.fps, 15);

    struct Row {
        const char* json;
        TerminalParse result;
        std::vector<int32_t> ids;
        bool console;
        bool firstChecked;
        std::string firstName;
    };
    // Ids and flags count only as JSON strings: the number 2 becomes id 0 and a bare true leaves
    // checked false. When an id repeats, the first record stays, and the elements {} and 7 add no
    // session. Valid JSON without sessions has a result of its own, apart from text that does not
    // parse.
    const Row rows[] = {
        {R"({"sessions":[{"id":"2","name":"n","checked":"true","console":"false"}]})",
         TerminalParse::kOk, {2}, true, true, "n"},
        {R"({"sessions":[{"id":2,"checked":true}]})", TerminalParse::kOk, {0}, false, false, ""},
        {R"({"sessions":[{"id":"5","name":"first"},{"id":"5","name":"second"},{},7]})",
         TerminalParse::kOk, {5}, false, false, "first"},
        {R"({"other":1})", TerminalParse::kNoSessions, {}, false, false, ""},
        {"{", TerminalParse::kNotJson, {}, false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        std::map<int32_t, TerminalSessionRecord> out;
        bool console = false;
        EXPECT_EQ(ParseTerminalSessions(row.json, std::strlen(row.json), out, console, error),
                  row.result);
        std::vector<int32_t> ids;
        for (const auto& e : out)
            ids.push_back(e.first);
        EXPECT_EQ(ids, row.ids);
        EXPECT_EQ(console, row.console);
        // The rows that fail leave the map empty, where begin() must not be dereferenced.
        if (!out.empty()) {
            EXPECT_EQ(out.begin()->second.checked, row.firstChecked);
            EXPECT_EQ(out.begin()->second.name, row.firstName);
        }
    }
}

TEST(MultiMonitorInfo, ParsesTheLayoutAndAnswersItsQueries) {
    MultiMonitorInfo info;
    ASSERT_TRUE(info.ParseData(
        R"({"displays":[{"id":1,"name":"A","active":true,"main":false},)"
        R"({"id":2,"name":"B","active":false,"main":true}]})"));
    EXPECT_EQ(info.MainDisplayId(), 2u);
    EXPECT_EQ(info.ActiveDisplayId(), 1u);
    std::vector<ST_MONITOR_INFO> names;
    ASSERT_EQ(info.GetMonitorNames(names), 2);
    // The main display leads the list although it came second in the JSON.
    EXPECT_EQ(names[0].name, "B");
    EXPECT_EQ(names[1].name, "A");
    std::vector<uint32_t> ids;
    info.GetMainMonitorIDs(ids);
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 1}));
    // GetMonitorIndex gives 0 for display 1, named A, while GetMonitorName(0) gives B. The two do
    // not count in the same order, so an index from one does not fit the other.
    EXPECT_EQ(info.GetMonitorIndex(1), 0);
    EXPECT_EQ(info.GetMonitorName(0), "B");
    EXPECT_EQ(info.GetMonitorName(2), "");  // index = count
    // With two displays, index 2 is just past the end, and this value is the answer for an id that
    // does not exist.
    EXPECT_EQ(info.GetMonitorIDByIndex(2), 0xFFFFFFF0u);

    // A failed parse, or one without "displays", keeps the list.
    EXPECT_FALSE(info.ParseData("not json"));
    EXPECT_FALSE(info.ParseData(R"({"other":[]})"));
    EXPECT_EQ(info.GetMonitorCount(), 2u);
    EXPECT_EQ(info.MainDisplayId(), 2u);
    // A "displays" that is not an array empties it.
    EXPECT_TRUE(info.ParseData(R"({"displays":5})"));
    EXPECT_EQ(info.GetMonitorCount(), 0u);
}

TEST(MultiMonitorInfo, ValueRulesAndMonitorPicking) {
    MultiMonitorInfo info;
    // Numbers are cut to whole ones before use: 3.9 becomes id 3, and 0.5 becomes 0, so that flag
    // is false while 1 is true. A string such as "yes" does not set a flag.
    ASSERT_TRUE(info.ParseData(R"({"displays":[{"id":3.9,"active":1,"main":0},{},)"
                               R"({"id":4,"active":0.5,"main":"yes"}]})"));
    std::vector<ST_MONITOR_INFO> list;
    ASSERT_EQ(info.GetMonitorList(list), 2u);  // the empty element is skipped
    EXPECT_EQ(list[0].id, 3);
    EXPECT_TRUE(list[0].active);
    EXPECT_FALSE(list[0].main);
    EXPECT_EQ(list[0].name, "");
    EXPECT_FALSE(list[1].active);
    EXPECT_FALSE(list[1].main);

    struct Row {
        const char* json;
        uint32_t next;
        uint32_t first;
    };
    // In the first row the active display is last, so next wraps round to 1. In the second,
    // 4294967294 is a reserved id and is stepped over to reach 2.
    const Row rows[] = {
        {R"({"displays":[{"id":1},{"id":2},{"id":3,"active":true}]})", 1, 1},
        {R"({"displays":[{"id":1,"active":true},{"id":4294967294},{"id":2}]})", 2, 1},
        // The active display is not listed: the first real one.
        {R"({"displays":[{"id":4294967295},{"id":5},{"id":6}]})", 5, 5},
        // Only reserved records: the active id (none here: 0).
        {R"({"displays":[{"id":4294967295},{"id":4294967294}]})", 0, 1},
        {R"({"displays":[]})", 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        MultiMonitorInfo m;
        ASSERT_TRUE(m.ParseData(row.json));
        // With no real display to offer, the two calls fall back differently: next gives the
        // active id, first gives 1.
        EXPECT_EQ(m.GetNextMonitorID(), row.next);
        EXPECT_EQ(m.GetFirstMonitorID(), row.first);
    }
}
