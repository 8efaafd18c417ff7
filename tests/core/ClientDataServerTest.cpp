// The per-computer record on its own: the shared records' defaults, bit
// tests, the after-update step and what a refresh keeps.
#include <string>

#include "core/ClientDataServer.h"
#include "CoreTestSupport.h"
#include "common/ConnectionInfo.h"

// Pins the starting values that other steps depend on: -1 stands beside 0 in several fields, so a
// zero-filled record would not pass as a fresh one.
TEST(ServerRecords, DefaultsOfTheSharedRecords) {
    const ST_SERVERBASE base;
    EXPECT_EQ(base.kind, 0);
    EXPECT_EQ(base.os, -1);
    for (const std::string* text :
         {&base.name, &base.dev_uuid, &base.capability_hex, &base.share_token, &base.spid,
          &base.aggregate_permission, &base.host_name, &base.enforce_relay_url}) {
        EXPECT_TRUE(text->empty());
    }
    EXPECT_EQ(base.online, 0);
    EXPECT_EQ(base.permission, 0);
    EXPECT_EQ(base.status, 0u);
    EXPECT_EQ(base.capability, 0u);
    // The list reply's own defaults for fields it may leave out.
    EXPECT_EQ(base.os_logon, -1);
    EXPECT_EQ(base.logon_now, -1);
    EXPECT_EQ(base.number1, -1);
    EXPECT_TRUE(base.interfaces.empty());
    // The default interface kind is 5, not 0, so an interface nobody filled in is left out when a
    // record derives its list from the kind 0 entries.
    EXPECT_EQ(NetInterfaceInfo().kind, 5);

    const ConnectionInfo info;
    // The server inside a connection starts as kind 2, unlike a plain record, which starts as kind
    // 0.
    EXPECT_EQ(info.server.kind, 2);
    EXPECT_EQ(info.server.os, -1);
    EXPECT_EQ(info.number, -1);
    EXPECT_TRUE(info.credential.empty());

    // Reset empties everything and takes the new kind.
    ST_SERVERBASE used(3);
    used.name = "pc";
    used.os = 5;
    used.interfaces.push_back(NetInterfaceInfo());
    // Reset must go back to the defaults rather than to zero: os was 5 and has to read -1 again.
    used.Reset(2);
    EXPECT_EQ(used.kind, 2);
    EXPECT_TRUE(used.name.empty());
    EXPECT_EQ(used.os, -1);
    EXPECT_TRUE(used.interfaces.empty());
}

// The digits are split into groups of 16 counted from the right end, and each group holds 64 bits.
// With 20 digits, the last 16 are group 0 and the leading four are group 1, so "0002" there sets
// bit 64 + 1 = 65.
TEST(ClientDataServer, CapabilityBitTable) {
    const std::string twenty = "0001" + std::string(16, '0');  // group 1 = "0001"
    struct Case {
        std::string hex;
        // Bit 126 is the highest one answered. Bit 127 reads false even when its digit is set. In
        // "f-f" the dash takes up no digit position, so the text counts as "ff" and bit 7 is set;
        // were the dash counted, bit 7 would be clear.
        uint32_t bit;
        bool expected;
    } cases[] = {
        {twenty, 64, true},
        {"0002" + std::string(16, '0'), 64, false},
        {"0002" + std::string(16, '0'), 65, true},
        {twenty, 0, false},
        {std::string(15, '0') + "1", 0, true},     // 16 digits: group 0 only
        {std::string(15, '0') + "1", 64, false},   // no digits for group 1
        {"8" + std::string(31, '0'), 127, false},  // bit 127 is out of range
        {std::string(32, 'f'), 127, false},
        {std::string(32, 'f'), 126, true},
        {"", 0, false},
        {"f-f", 7, true},  // non-digits are skipped
    };
    for (const auto& c : cases) {
        ClientDataServer record;
        record.capability_hex = c.hex;
        EXPECT_EQ(record.HasCapabilityBit(c.bit), c.expected) << c.hex << " bit " << c.bit;
    }
}

TEST(ClientDataServer, PermissionAndAggregatePermission) {
    ClientDataServer record;
    record.permission = 0x01;
    // Every bit of the mask has to be present: 0x01 has only one of the two bits in 0x03. Extra
    // bits do no harm, so 0x07 passes below.
    EXPECT_FALSE(record.HasPermission(0x03));
    EXPECT_TRUE(record.HasPermission(0x01));
    record.permission = 0x07;
    EXPECT_TRUE(record.HasPermission(0x03));

    EXPECT_FALSE(record.HasAggregatePermissionBit(0));  // empty text
    record.aggregate_permission = "5";                  // bits 0 and 2
    EXPECT_TRUE(record.HasAggregatePermissionBit(0));
    EXPECT_FALSE(record.HasAggregatePermissionBit(1));
    // 66 mod 64 is 2, which "5" (binary 0101) has set. Capability bits differ here: they refuse a
    // number out of range instead of wrapping it.
    EXPECT_TRUE(record.HasAggregatePermissionBit(66));  // taken modulo 64
}

TEST(ClientDataServer, AfterUpdateSetsOnlineAndDerivesKindZeroInterfaces) {
    ST_SERVERBASE list(kServerKindTeamMain);
    list.dev_uuid = "u1";
    list.online = 1;
    NetInterfaceInfo relay;
    relay.kind = 3;
    relay.ip_addr = "10.0.0.9";
    NetInterfaceInfo lan;
    lan.kind = 0;
    lan.ip_addr = "192.168.1.5";
    lan.mac_addr = "aa:bb:cc:dd:ee:ff";
    lan.text5 = "eth0";
    // 70000 - 65536 leaves 4464 as the derived port.
    lan.port = 70000;         // kept as 16 bits in the derived list
    NetInterfaceInfo absent;  // kind 5
    list.interfaces = {relay, lan, absent};

    // Building a record from a list entry already runs the after-update step, so no separate call
    // is needed before the derived fields are read.
    ClientDataServer record(list);
    // A team computer's online value becomes 2 although the list said 1, while an own computer
    // given 1 still reads 1 below.
    EXPECT_EQ(record.online, 2);
    EXPECT_EQ(record.aux.number2, 1);
    // Only the kind 0 entry of the three is derived. The size is asserted because the lines below
    // index the first element.
    ASSERT_EQ(record.interface_list.size(), 1u);
    EXPECT_EQ(record.interface_list[0].ip_addr, "192.168.1.5");
    EXPECT_EQ(record.interface_list[0].mac_addr, "aa:bb:cc:dd:ee:ff");
    // The adapter name moves from text5 in the list entry to text3 in the derived one.
    EXPECT_EQ(record.interface_list[0].text3, "eth0");
    EXPECT_EQ(record.interface_list[0].port, static_cast<uint16_t>(70000 & 0xFFFF));

    ST_SERVERBASE own(kServerKindOwn);
    own.online = 1;
    ClientDataServer ownRecord(own);
    EXPECT_EQ(ownRecord.online, 1);
    EXPECT_EQ(ownRecord.aux.number2, 4);
}

TEST(ClientDataServer, UpdateFromKeepsViewDetailAndTokenDataButNotTheStatusWord) {
    ST_SERVERBASE list;
    list.dev_uuid = "u1";
    list.name = "old";
    ClientDataServer record(list);
    record.view.fps = 30;
    record.view.window_size = {1, 2, 3, 4};
    ST_QXSDETAILINFO detail;
    detail.sessions[2].push_back(SessionRecord{"bob", "2024-01-01 10:00:00"});
    record.AssignDetail(detail);
    record.token_texts[9] = "watermark";
    // SetBit takes a mask, not a bit number: 0x5 sets bits 0 and 2 together.
    record.SetBit(0x5, true);
    EXPECT_TRUE(record.HasViewSettings());

    list.name = "new";
    list.kind = kServerKindTeamMain;
    record.UpdateFrom(list);
    EXPECT_EQ(record.name, "new");
    // The list entry's own online is still 0 here, so the 2 shows that UpdateFrom runs the
    // after-update step for the new kind too.
    EXPECT_EQ(record.online, 2);
    EXPECT_EQ(record.view.fps, 30u);
    EXPECT_EQ(record.view.window_size[3], 4u);
    EXPECT_TRUE(record.HasViewSettings());
    EXPECT_EQ(record.token_texts[9], "watermark");
    // The status word is a list field: a refresh overwrites session bits.
    EXPECT_EQ(record.status, 0u);

    // Starting from 0, setting 0x6 gives 0x6, and clearing 0x2 then leaves 0x4, so clearing
    // touches only the bits in the mask.
    record.SetBit(0x6, true);
    record.SetBit(0x2, false);
    EXPECT_EQ(record.status, 0x4u);
}
