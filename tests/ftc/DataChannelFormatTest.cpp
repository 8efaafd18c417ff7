// The data channel's formats: packet counts, the info packet in both forms,
// the checksum, the file identity, names on disk, the missing set, the
// sender's window and the transfer log files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "DataChannelTestSupport.h"
#include "ProcessSample.h"
#include "ftc/DataPacketFormat.h"
#include "ftc/TransLog.h"

using namespace datach;
using namespace dctest;

namespace {

// Every byte starts at zero, padding included, so the checksum and flag tests see just the values
// they set themselves.
DATAPACKET Blank() {
    DATAPACKET p;
    std::memset(&p, 0, sizeof p);
    return p;
}

}  // namespace

TEST(DataChannelFormat, PacketCountsAndInfoSizes) {
    struct Row {
        uint64_t size;
        uint32_t total;
        uint32_t lastLength;  // of the last data packet, 0 when there is none
    };
    // A data packet carries at most 1436 bytes of the file, and the total also counts the info
    // packet. 1437 bytes therefore need two data packets plus one info packet, 3 in all, and the
    // last carries 1437 - 1436 = 1 byte. An empty file is the info packet alone.
    const Row rows[] = {{0, 1, 0}, {1436, 2, 1436}, {1437, 3, 1}, {1, 2, 1}};
    for (const auto& r : rows) {
        EXPECT_EQ(TotalForSize(r.size), r.total) << r.size;
        EXPECT_EQ(ChunkLength(r.size, r.total), r.lastLength) << r.size;
    }
    // 1437 bytes: the last data packet is 24 + 1 = 25 long.
    EXPECT_EQ(kDataPacketHeaderSize + ChunkLength(1437, 3), 25u);

    // Size width: 0xFFFFFFFE fits 4 bytes without the flag; 0xFFFFFFFF takes 8 with it.
    unsigned char id[16] = {};
    DATAPACKET p = Blank();
    ASSERT_TRUE(BuildBinaryInfo(p, "f", 0xFFFFFFFEull, id, "/d/"));
    datach_remote::Info info;
    auto bytes = ToBytes(p);
    ASSERT_TRUE(datach_remote::ReadBinaryInfo(bytes, info));
    EXPECT_EQ(p.flags & kFlagWideSize, 0);
    EXPECT_EQ(info.size, 0xFFFFFFFEull);
    // Header 24, name 1 and its terminator 1, size 4, identity 16, folder 3 and its terminator 1:
    // 50 bytes. The reader finds each part only by stepping over those before it, so the order and
    // widths must stay as they are.
    EXPECT_EQ(p.length, 24 + 1 + 1 + 4 + 16 + 3 + 1);
    p = Blank();
    ASSERT_TRUE(BuildBinaryInfo(p, "f", 0xFFFFFFFFull, id, "/d/"));
    bytes = ToBytes(p);
    ASSERT_TRUE(datach_remote::ReadBinaryInfo(bytes, info));
    EXPECT_EQ(p.flags & kFlagWideSize, kFlagWideSize);
    EXPECT_EQ(info.size, 0xFFFFFFFFull);
    EXPECT_EQ(info.folder, "/d/");

    // Names the info packet cannot carry, in both forms.
    for (const std::string& name : {std::string(), std::string(1436, 'n')}) {
        // The blank packet before each call keeps a refused build from leaving bytes that the next
        // check would see. A name of 1436 bytes fills the whole payload, so neither its terminator
        // nor the JSON around it fits.
        p = Blank();
        EXPECT_FALSE(BuildBinaryInfo(p, name, 5, id, "/d/")) << name.size();
        p = Blank();
        EXPECT_FALSE(BuildJsonInfo(p, name, 5)) << name.size();
    }
    // A name that fits but leaves no room for the folder.
    p = Blank();
    // Name, terminator, size and identity take 1400 + 1 + 4 + 16 = 1421 of the 1436 payload bytes.
    // The 15 left cannot hold a folder of 40 bytes and its terminator.
    EXPECT_FALSE(BuildBinaryInfo(p, std::string(1400, 'n'), 5, id, std::string(40, 'd')));
}

TEST(DataChannelFormat, ChecksumCoversBytesOneToLengthMinusOne) {
    DATAPACKET p = Blank();
    p.length = 24;
    p.format = 0x80;
    p.id = 0x01020304;
    p.payload[0] = 0x77;  // beyond the length: not counted
    auto* raw = reinterpret_cast<uint8_t*>(&p);
    uint8_t expected = 0;
    for (int i = 1; i < 24; ++i)
        expected ^= raw[i];
    EXPECT_EQ(CalcChecksum(p), expected);
    // With length 1 the range from byte 1 to length - 1 is empty, so the result is 0 whatever the
    // header holds.
    p.length = 1;
    EXPECT_EQ(CalcChecksum(p), 0);
    // A length past the packet never reads past it.
    p.length = 0xffff;
    // The expected value is worked out again after the length changed, because the length field is
    // part of the packet being summed. The 0x77 in the payload now counts too, as the sum runs to
    // the end of the packet.
    expected = 0;
    for (int i = 1; i < kDataPacketSize; ++i)
        expected ^= raw[i];
    EXPECT_EQ(CalcChecksum(p), expected);
}

TEST(DataChannelFormat, JsonInfoIsCompactWithFilenameFirst) {
    DATAPACKET p = Blank();
    ASSERT_TRUE(BuildJsonInfo(p, "r\xC3\xA9sum\xC3\xA9.txt", 1234));
    const std::string text = datach_remote::PayloadText(ToBytes(p));
    EXPECT_EQ(text, "{\"filename\":\"r\xC3\xA9sum\xC3\xA9.txt\",\"size\":1234}");
    // The length counts bytes, not characters: each accented letter takes two, so the text is 39
    // bytes and the packet 24 + 39 = 63.
    EXPECT_EQ(p.length, 24 + text.size());
}

TEST(DataChannelFormat, ReceivedJsonInfoTable) {
    struct Row {
        const char* json;
        InfoResult result;
        uint64_t size;
    };
    // Only the name decides whether the info is accepted: it must be a non-empty string inside an
    // object. A missing or unusable size reads as 0 and is still Ok. Text that does not parse is
    // NotJson, while valid JSON of the wrong shape is BadInfo. 4294967297 is 2^32 + 1, so its low
    // 32 bits give 1.
    const Row rows[] = {
        {R"({"filename":"a","size":77})", InfoResult::Ok, 77},
        {R"({"filename":"a","size":"4096"})", InfoResult::Ok, 4096},
        {R"({"filename":"a","size":true})", InfoResult::Ok, 1},
        {R"({"filename":"a","size":false})", InfoResult::Ok, 0},
        {R"({"filename":"a","size":"12x"})", InfoResult::Ok, 0},
        {R"({"filename":"a","size":[1]})", InfoResult::Ok, 0},
        {R"({"filename":"a"})", InfoResult::Ok, 0},
        {R"({"filename":"a","size":4294967297})", InfoResult::Ok, 1},  // low 32 bits
        {R"({"filename":"","size":1})", InfoResult::BadInfo, 0},
        {R"({"filename":7,"size":1})", InfoResult::BadInfo, 0},
        {R"({"size":1})", InfoResult::BadInfo, 0},
        {R"(["filename","a"])", InfoResult::BadInfo, 0},
        {R"("a")", InfoResult::BadInfo, 0},
        {R"({"filename":"a",)", InfoResult::NotJson, 0},
        {"not json", InfoResult::NotJson, 0},
    };
    for (const auto& r : rows) {
        DATAPACKET p = ToPacket(datach_remote::JsonInfo(1, 0x80, r.json, 2));
        FileInfo info;
        EXPECT_EQ(ParseJsonInfo(p, info), r.result) << r.json;
        if (r.result == InfoResult::Ok) {
            EXPECT_EQ(info.size, r.size) << r.json;
            EXPECT_EQ(info.name, "a");
        }
    }
}

TEST(DataChannelFormat, BinaryInfoReadsWithinThePayload) {
    // A name that runs to the end of the payload leaves no room for a size.
    DATAPACKET p = Blank();
    // No zero byte is left in the payload, so the search for the name's end has to stop at the
    // payload's edge.
    std::memset(p.payload, 'x', sizeof p.payload);
    p.length = 1460;
    FileInfo info;
    EXPECT_EQ(ParseBinaryInfo(p, info), InfoResult::BadInfo);
    // A name that leaves room for the size but not the identity.
    p.payload[1430] = 0;
    // The name ends at offset 1430 and the 4-byte size takes 1431 to 1434. One byte of the payload
    // remains, too little for the 16-byte identity, and that is not an error.
    EXPECT_EQ(ParseBinaryInfo(p, info), InfoResult::Ok);
    EXPECT_FALSE(info.hasIdentity);
    // Identity present only when it starts below the used length.
    p = ToPacket(datach_remote::BinaryInfo(1, 2, "n", 9));
    EXPECT_EQ(ParseBinaryInfo(p, info), InfoResult::Ok);
    EXPECT_TRUE(info.hasIdentity);
    EXPECT_EQ(info.identity[0], 0xA0);
    // Name, terminator and size take 1 + 1 + 4 = 6 bytes, so the identity would start exactly at
    // the used length. Its bytes are still in the buffer, but the length rules them out.
    p.length = 24 + 6;
    EXPECT_EQ(ParseBinaryInfo(p, info), InfoResult::Ok);
    EXPECT_FALSE(info.hasIdentity);
}

TEST(DataChannelFormat, IdentityIsMd5OfLocalTimeThenPath) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    testsupport::TempDir dir;
    const std::string path = dir / "doc.txt";
    testsupport::WriteFile(path, "x");
    struct tm t {};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 10;
    // timegm reads the fields as UTC. The identity uses local time, so the two agree only because
    // TZ was set to UTC above.
    const time_t when = timegm(&t);
    struct utimbuf times {when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);

    unsigned char got[16];
    ASSERT_TRUE(MakeFileMd5(path, got));
    // The digest input is the modification time as 14 digits followed directly by the full path.
    // The file's content plays no part, so a changed file with the same path and time keeps its
    // identity.
    const std::string text = "20250101100000" + path;
    unsigned char want[16];
    unsigned int n = 0;
    ASSERT_TRUE(EVP_Digest(text.data(), text.size(), want, &n, EVP_md5(), nullptr));
    EXPECT_EQ(0, std::memcmp(got, want, 16));
    EXPECT_FALSE(MakeFileMd5(path, nullptr));
}

TEST(DataChannelFormat, NamesOnDiskAreOneComponent) {
    const uint32_t id = 0x1234ABCD;
    const std::string fallback = ".1234ABCD_2";
    // The explicit length 3 keeps the zero byte inside the name. Without it the string would end
    // at "a", which is an acceptable name.
    const std::string names[] = {"../x", "a/b", ".", "..", std::string("a\0b", 3), "", "/"};
    for (const auto& name : names)
        EXPECT_EQ(DiskName(name, id), fallback) << name;
    EXPECT_EQ(DiskName("report.pdf", id), "report.pdf");
    EXPECT_EQ(DiskName("..x", id), "..x");
}

TEST(DataChannelFormat, MissingSetKeepsRanges) {
    MissingSet m;
    m.AddRange(3, 3);
    m.AddRange(5, 5);
    m.AddRange(9, 9);
    EXPECT_EQ(m.ToText(), "3,5,9,");
    m.AddRange(4, 4);  // joins 3 and 5
    EXPECT_EQ(m.ToText(), "3,4,5,9,");
    // Removing an index from the middle splits the range 3 to 5 into two, and the second call
    // reports that 4 is no longer there.
    EXPECT_TRUE(m.Remove(4));
    EXPECT_FALSE(m.Remove(4));
    EXPECT_EQ(m.ToText(), "3,5,9,");
    // A peer's jump costs one range, not four billion entries, and a
    // split costs one more.
    const int64_t heapBefore = testsupport::HeapInUseBytes();
    MissingSet big;
    big.AddRange(2, 0xFFFFFFFE);
    // Both ends are included: 0xFFFFFFFE - 2 + 1 = 0xFFFFFFFD.
    EXPECT_EQ(big.Count(), 0xFFFFFFFDull);
    EXPECT_TRUE(big.Contains(0xFFFFFFFE));
    EXPECT_TRUE(big.Remove(1000));
    EXPECT_LT(testsupport::HeapInUseBytes() - heapBefore, 1024);
    EXPECT_FALSE(big.Contains(1000));
    EXPECT_EQ(big.Count(), 0xFFFFFFFCull);
    // The argument caps how many indices are written; without a cap this set would produce
    // billions of numbers.
    EXPECT_EQ(big.ToText(3), "2,3,4,");
    // Neighbours join: ten thousand gaps filled one index at a time leave
    // one range, not ten thousand.
    const int64_t heapBeforeJoined = testsupport::HeapInUseBytes();
    MissingSet joined;
    // The even indices touch nowhere, so this loop builds 9999 separate ranges. The odd ones then
    // close the gaps, leaving 2 to 19999, which is 19998 indices.
    for (uint32_t i = 2; i < 20000; i += 2)
        joined.AddRange(i, i);
    for (uint32_t i = 3; i < 20000; i += 2)
        joined.AddRange(i, i);
    EXPECT_LT(testsupport::HeapInUseBytes() - heapBeforeJoined, 1024);
    EXPECT_EQ(joined.Count(), 19998u);
}

TEST(DataChannelFormat, WindowFollowsTheMeasuredRate) {
    struct Row {
        uint32_t window;
        uint64_t ms;
        uint32_t next;
    };
    // The next window is the number of packets the measured rate would send in one second, held
    // between 64 and 2048. 256 packets in 50 ms give 5120, cut to 2048; in 10000 ms they give 25,
    // raised to 64. A time of 0 keeps the window, as there is no rate to work out.
    const Row rows[] = {{256, 50, 2048}, {256, 10000, 64}, {256, 1000, 256}, {256, 0, 256},
                        {2048, 1000, 2048}, {64, 500, 128}};
    for (const auto& r : rows)
        EXPECT_EQ(NextWindow(r.window, r.ms), r.next) << r.window << " in " << r.ms;
}

TEST(DataChannelTransLog, LogFileMatchesFixtureAndIsDeletedWithItsLastEntry) {
    testsupport::TempDir dir;
    TransLog log(dir.path());
    TransLogEntry second;
    second.id = 0x200;
    second.fileName = "b.bin";
    second.folder = "/nonexistent-dc/";
    second.size = 0x80000005ull;
    second.md5 = "FFEEDDCCBBAA99887766554433221100";
    // 0x80000005 bytes fill 1495462 data packets and leave 221 bytes for one more; the info packet
    // makes 1495464. The size lies just above the signed 32-bit range.
    second.totalPackets = 1495464;
    TransLogEntry first;
    first.id = 0x100;
    first.fileName = "a.txt";
    first.folder = "/nonexistent-dc/";
    first.size = 10;
    first.md5 = "00112233445566778899AABBCCDDEEFF";
    first.totalPackets = 2;
    // Recorded out of order; the progress files cannot be written there.
    EXPECT_EQ(log.RecordEntry(0, second), -3);
    EXPECT_EQ(log.RecordEntry(0, first), -3);
    const std::string path = dir / "TransLog00.dat";
    // The log is complete although both calls returned -3: that code reports the progress file,
    // and the entry is recorded all the same.
    EXPECT_EQ(testsupport::ReadFile(path),
              testsupport::ReadFile(std::string(DATACH_FIXTURES) + "/TransLog00.dat"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(log.ForgetEntry(0, 0x100), 0);
    EXPECT_NE(testsupport::ReadFile(path).find("Sum=1\n"), std::string::npos);
    // An unknown id changes nothing, so the entry left in the log is still there for the next call
    // to remove.
    EXPECT_EQ(log.ForgetEntry(0, 0x999), -2);
    EXPECT_EQ(log.ForgetEntry(0, 0x200), 0);
    EXPECT_FALSE(testsupport::FileExists(path));
}

TEST(DataChannelTransLog, ProgressFileWithAndWithoutMissingList) {
    testsupport::TempDir dir;
    TransLog log(dir.path());
    TransLogEntry e;
    e.id = 0xAB;
    e.folder = dir.path() + "/";
    e.md5 = "00112233445566778899AABBCCDDEEFF";
    e.index = 10;
    // An empty missing list leaves out the LPkt line altogether instead of writing it without a
    // value.
    EXPECT_EQ(log.WriteProgressFile(e), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "000000AB.tr"),
              "\xEF\xBB\xBFMD5=00112233445566778899AABBCCDDEEFF\nIdx=10\n");
    e.missing = "3,5,9,";
    EXPECT_EQ(log.WriteProgressFile(e), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "000000AB.tr"),
              "\xEF\xBB\xBFMD5=00112233445566778899AABBCCDDEEFF\nIdx=10\nLPkt=3,5,9,\n");
    // Recording an existing entry again only rewrites its progress file.
    EXPECT_EQ(log.RecordEntry(1, e), 0);
    e.index = 11;
    e.missing.clear();
    // The entry is matched by its id. The LPkt line must be gone afterwards, so the progress file
    // is replaced as a whole and not added to.
    EXPECT_EQ(log.RecordEntry(1, e), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "000000AB.tr"),
              "\xEF\xBB\xBFMD5=00112233445566778899AABBCCDDEEFF\nIdx=11\n");
    EXPECT_TRUE(testsupport::FileExists(dir / "TransLog01.dat"));
    // This was the log's only entry, so forgetting it removes both the progress file and the log
    // file.
    EXPECT_EQ(log.ForgetEntry(1, 0xAB), 0);
    EXPECT_FALSE(testsupport::FileExists(dir / "000000AB.tr"));
    EXPECT_FALSE(testsupport::FileExists(dir / "TransLog01.dat"));
}
