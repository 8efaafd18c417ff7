// Requests of the file-manager client as they leave on the data channel,
// read back byte by byte with a reader of the wire layout written here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>

#include "TestSupport.h"
#include "common/Logger.h"
#include "FileManagerTestSupport.h"
#include "filemanager/FileManager.h"

namespace {

using fmtest::Bytes;
using fmtest::U16;
uint32_t U32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A private runtime folder for the manager's work folder.
struct Fixture : ::testing::Test {
    void SetUp() override {
        run = dir / "run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        manager = std::make_unique<FileManager>(wire, 5);
    }
    testsupport::TempDir dir;
    std::string run;
    std::shared_ptr<fmtest::RecordingFileSession> wire =
        std::make_shared<fmtest::RecordingFileSession>();
    std::unique_ptr<FileManager> manager;
    void Progress(uint32_t id) { fmtest::ReportProgress(*manager, id); }
};

// Every check the wire makes of a request: header fields, checksum, zeros past the length.
void ExpectRequest(const Bytes& b, uint8_t command, size_t length) {
    ASSERT_EQ(b.size(), 1460u);
    EXPECT_EQ(U16(b, 2), 0);
    EXPECT_EQ(b[4], command);
    EXPECT_EQ(U16(b, 6), 0);
    EXPECT_EQ(U32(b, 12), 1u);
    EXPECT_EQ(U32(b, 16), 1u);
    EXPECT_EQ(U16(b, 20), length);
    uint8_t sum = 0;
    for (size_t i = 1; i < length; ++i)
        sum ^= b[i];
    EXPECT_EQ(b[0], sum);
    for (size_t i = length; i < b.size(); ++i)
        if (b[i] != 0) {
            ADD_FAILURE() << "byte " << i << " past the length is " << int(b[i]);
            break;
        }
}

using fmtest::LogLines;

}  // namespace

TEST_F(Fixture, RequestTable) {
    LogLines log;
    ASSERT_TRUE(manager->RequestShares());
    ASSERT_EQ(wire->packets.size(), 1u);
    const Bytes& shares = wire->packets[0];
    ExpectRequest(shares, 0x11, 24);
    EXPECT_EQ(shares[0], 0x11 ^ 0x01 ^ 0x01 ^ 0x18 ^ shares[8] ^ shares[9] ^ shares[10] ^ shares[11]);

    ASSERT_TRUE(manager->RequestListFolder("C:\\Users", ""));  // 8 characters
    const Bytes& list = wire->packets[1];
    ExpectRequest(list, 0x12, 24 + 12 + 8);
    EXPECT_EQ(U32(list, 24), 2u);
    for (int i = 4; i < 12; ++i)
        EXPECT_EQ(list[24 + i], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&list[36]), 8), "C:\\Users");
    EXPECT_EQ(list[36 + 8], 0);

    ASSERT_TRUE(manager->RequestListFolder(std::string(1423, 'p'), ""));
    ExpectRequest(wire->packets[2], 0x12, 24 + 12 + 1422);

    EXPECT_EQ(manager->Cmd_DeleteFiles("D:\\x", {7, 9, 0x10005}), 0);
    const Bytes& del = wire->packets[3];
    ExpectRequest(del, 0x14, 24 + 22);
    EXPECT_EQ(U16(del, 24), 1);
    EXPECT_EQ(U16(del, 28), 3);
    EXPECT_EQ(U16(del, 40), 7);
    EXPECT_EQ(U16(del, 42), 9);
    EXPECT_EQ(U16(del, 44), 5);  // low 16 bits
    EXPECT_NE(log.Text().find("[FM] Send delete request packet (DATAPKG) - count:3 "), std::string::npos);

    EXPECT_EQ(manager->RequestChangePath("/a/b/cd"), 0);
    const Bytes& chg = wire->packets[4];
    ExpectRequest(chg, 0x15, 24 + 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&chg[24]), 7), "/a/b/cd");
    EXPECT_EQ(chg[31], 0);
    EXPECT_EQ(manager->RequestChangePath(""), 0);
    EXPECT_EQ(wire->packets.size(), 5u);

    FolderTimes times;
    times.flag = 0;
    times.modifyLow = 0x11223344;
    const std::string name(1374, 'n');
    ASSERT_TRUE(manager->Cmd_NewFolder("D:\\x", name, &times));
    const Bytes& nf = wire->packets[5];
    ExpectRequest(nf, 0x14, 24 + 17 + 1374 + 28);
    EXPECT_EQ(U16(nf, 24), 5);
    EXPECT_EQ(nf[24 + 16 + 1374], 0);
    EXPECT_EQ(nf[24 + 17 + 1374], 1);  // the record's flag
    EXPECT_EQ(U32(nf, 24 + 17 + 1374 + 16), 0x11223344u);
    EXPECT_FALSE(manager->Cmd_NewFolder("D:\\x", std::string(1375, 'n'), &times));
    EXPECT_EQ(wire->packets.size(), 6u);
    EXPECT_NE(log.Text().find("[FM] Skip packing push info of new folder request packet (DATAPKG) name:["),
              std::string::npos);
}

TEST(FileManagerStamp, DigitsOfTheTimeOfDay) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 13;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 7;
    const auto at = std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(120);
    EXPECT_EQ(MakePacketStamp(at), 0x13450712u);
}

TEST_F(Fixture, IdsAreStampedOnlyWhenZero) {
    // A packet that comes with its id keeps it.
    std::vector<uint32_t> sent;
    FMPacketQueue queue([&](const DATAPACKET& p) {
        sent.push_back(p.id);
        return 0;
    });
    DATAPACKET p;
    std::memset(&p, 0, sizeof p);
    p.format = 0x11;
    p.id = 0xABCD;
    ASSERT_TRUE(queue.Push(&p));
    ASSERT_EQ(sent, std::vector<uint32_t>{0xABCDu});
    // The manager's own requests are stamped.
    ASSERT_TRUE(manager->RequestShares());
    ASSERT_EQ(wire->packets.size(), 1u);
    EXPECT_NE(U32(wire->packets[0], 8), 0u);
}

TEST_F(Fixture, LongDeletesGoOutInPiecesThatCountWhatTheyCarry) {
    struct Row {
        size_t selected;
        std::vector<size_t> pieces;
    };
    const Row rows[] = {{800, {702, 98}}, {702, {702}}, {703, {702, 1}}};
    for (const auto& r : rows) {
        wire->packets.clear();
        std::vector<uint32_t> indices;
        for (size_t i = 0; i < r.selected; ++i)
            indices.push_back(static_cast<uint32_t>(1000 + i));
        manager->Cmd_DeleteFiles("D:\\x", indices);
        ASSERT_EQ(wire->packets.size(), r.pieces.size()) << r.selected;
        size_t next = 0;
        for (size_t k = 0; k < r.pieces.size(); ++k) {
            const Bytes& b = wire->packets[k];
            ExpectRequest(b, 0x14, 24 + 16 + 2 * r.pieces[k]);
            EXPECT_EQ(U16(b, 28), r.pieces[k]);
            for (size_t i = 0; i < r.pieces[k]; ++i, ++next)
                ASSERT_EQ(U16(b, 40 + 2 * i), 1000 + next);
        }
        EXPECT_EQ(next, r.selected);
    }
}

TEST_F(Fixture, ListRequestsNeedAFolderAndLeaveAtOnce) {
    EXPECT_FALSE(manager->RequestListFolder("", "x"));
    EXPECT_TRUE(wire->packets.empty());
    ASSERT_TRUE(manager->RequestListFolder("D:\\Users", ""));
    ASSERT_TRUE(manager->RequestListFolder("D:\\Users", "x"));
    ASSERT_EQ(wire->packets.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire->packets[0][36])), "D:\\Users");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire->packets[1][36])), "D:\\Users\\x");
    // Nothing is kept waiting for a reply: the same request goes out again.
    ASSERT_TRUE(manager->RequestListFolder("D:\\Users", "x"));
    EXPECT_EQ(wire->packets.size(), 3u);
}

TEST_F(Fixture, SeparatorFollowsThePlatformCode) {
    for (uint16_t code : {0, 1, 2, 3, 4, 6, 13}) {
        manager->SetRemoteOsType(code);
        EXPECT_EQ(manager->GetRemoteSeparator(), '/') << code;
    }
    for (uint16_t code : {5, 7, 14, 99}) {
        manager->SetRemoteOsType(code);
        EXPECT_EQ(manager->GetRemoteSeparator(), '\\') << code;
    }
    EXPECT_EQ(manager->JoinPath("/a", "", false), "/a");
    EXPECT_EQ(manager->JoinPath("/a", "b", true), "/a/b");
}

TEST_F(Fixture, WorkFolderIsPrivate) {
    for (const std::string& folder : {run + "/Corvantis", run + "/Corvantis/CorvantisRemote"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(Fixture, AbortTransferSendsCommand101AndResetsTheSlot) {
    const auto& commands = wire->commands;
    const auto& removed = wire->removed;
    Progress(0x13450712);
    manager->AbortTransfer(true);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].type, 101);
    EXPECT_EQ(commands[0].param1, 0u);
    EXPECT_EQ(commands[0].param2, 0x13450712u);
    EXPECT_TRUE(removed.empty());
    // The slot was reset: a second abort names no transfer.
    manager->AbortTransfer(true);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].param2, 0u);

    Progress(0x13450712);
    manager->AbortTransfer(false);
    // The data channel keys its items by the whole id.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], 0x13450712u);
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[2].param1, 1u);
    EXPECT_EQ(commands[2].param2, 0x13450712u);
    EXPECT_EQ(wire->order,
              (std::vector<std::string>{"command", "command", "remove", "command"}));
    manager->AbortTransfer(true);
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[3].param2, 0u);

    Progress(0x00021234);
    manager->HandleFileCancel();
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[1], 0x00021234u);
    EXPECT_EQ(wire->packets.size(), 0u);  // no data-channel packet for a cancel
}
