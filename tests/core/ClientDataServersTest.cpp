// Computer records in the store: list refreshes, support computers, bit
// questions, and view settings saved per account and computer in the real
// INI file.
#include <QSettings>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ClientData.h"
#include "CoreTestSupport.h"

namespace {

std::shared_ptr<ST_SERVERBASE> Computer(const std::string& uuid, const std::string& name,
                                        int kind = kServerKindOwn) {
    auto c = std::make_shared<ST_SERVERBASE>(kind);
    c->dev_uuid = uuid;
    c->name = name;
    c->capability_hex = "ff";
    c->aggregate_permission = "1";
    return c;
}

uint64_t Pack(uint32_t x, uint32_t y) {
    return (static_cast<uint64_t>(y) << 32) | x;
}

// What the settings file holds for one key, read by a QSettings of its own.
QVariant FileValue(const std::string& path, const QString& key) {
    QSettings file(QString::fromStdString(path), QSettings::IniFormat);
    return file.value(key);
}

class ClientDataServers : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        store_.SetServiceStrings("acct", "pw", "");
    }
    // Reopens the settings file, so the next read comes from disk.
    void Reopen() { ReleaseUserSettings(); }
    ClientData store_;
};

}  // namespace

TEST_F(ClientDataServers, ListRefreshesAddUpdateAndNeverRemove) {
    EXPECT_FALSE(store_.UpdateServers({}));
    EXPECT_TRUE(store_.GetServerName("a").empty());

    // Two computers of one device UUID leave one record, the second's.
    EXPECT_TRUE(store_.UpdateServers({Computer("a", "first"), Computer("a", "second"), nullptr}));
    EXPECT_EQ(store_.GetServerName("a"), "second");

    // A later list without the computer keeps it.
    EXPECT_TRUE(store_.UpdateServers({Computer("b", "other")}));
    EXPECT_EQ(store_.GetServerName("a"), "second");

    // Data the list does not carry survives a refresh that does carry it.
    ASSERT_TRUE(store_.SetServerMonitor("a", 3));
    ServerTokenTexts texts;
    texts[0] = "wm";
    store_.SetServerTokenInfo("a", texts);
    store_.SetServerTokenFlags("a", ServerTokenFlags{2, 1, 0, "1.2.3.4"});
    ST_QXSDETAILINFO detail;
    detail.admin_note = "note";
    detail.sessions[0].push_back(SessionRecord{"bob", "t"});
    store_.GetServerResolutions("a", detail);
    store_.UpdateServerStatusBits("a", true, 0x3);

    auto refreshed = Computer("a", "renamed");
    refreshed->capability_hex = "0";
    refreshed->status = 0x10;
    EXPECT_TRUE(store_.AddOrUpdateServer(*refreshed));
    EXPECT_EQ(store_.GetServerTmmValue("a"), 3);  // in memory, before any reload

    ClientDataServer copy;
    ASSERT_TRUE(store_.GetServerInfo("a", copy));
    EXPECT_EQ(copy.name, "renamed");
    EXPECT_EQ(copy.capability_hex, "0");
    EXPECT_EQ(copy.view.monitor, 3u);
    EXPECT_EQ(copy.token_texts[0], "wm");
    EXPECT_EQ(copy.token_flags.text, "1.2.3.4");
    EXPECT_EQ(copy.detail.admin_note, "note");
    EXPECT_TRUE(copy.HasViewSettings());
    // Kept as the list handler relies on it: the list's status word wins.
    EXPECT_EQ(copy.status, 0x10u);
    EXPECT_FALSE(store_.GetServerInfo("nobody", copy));
}

// A refresh swaps in the new list and records take their new fields when
// they are next looked up: what the store answers must be the same as if
// every refresh had been applied at once.
TEST_F(ClientDataServers, RefreshesApplyInOrderEvenWhenRecordsAreNotLookedUp) {
    // Two replies in a row for a computer nobody looked up: the newer wins,
    // and a third reply without it keeps it.
    store_.UpdateServers({Computer("c", "c1")});
    store_.UpdateServers({Computer("c", "c2")});
    store_.UpdateServers({Computer("d", "d1")});
    EXPECT_EQ(store_.GetServerName("c"), "c2");
    EXPECT_EQ(store_.GetServerName("d"), "d1");

    // The local parts of a record survive; the list's status word wins.
    ASSERT_TRUE(store_.SetServerMonitor("c", 4));
    store_.UpdateServerStatusBits("c", true, 0x1);
    auto next = Computer("c", "c3");
    next->status = 0x10;
    store_.UpdateServers({next});
    EXPECT_EQ(store_.GetServerTmmValue("c"), 4);
    ClientDataServer copy;
    ASSERT_TRUE(store_.GetServerInfo("c", copy));
    EXPECT_EQ(copy.name, "c3");
    EXPECT_EQ(copy.status, 0x10u);

    // A service-token reply's fields are newer than any earlier list: a
    // later list without the computer must not bring the old fields back.
    auto token = Computer("c", "from-token");
    token->capability_hex = "0";
    store_.AddOrUpdateServer(*token);
    store_.UpdateServers({Computer("d", "d2")});
    EXPECT_EQ(store_.GetServerName("c"), "from-token");
    EXPECT_FALSE(store_.HasServerCapability("c", 0));
    // ... while a later list that does carry it wins again.
    store_.UpdateServers({Computer("c", "c4")});
    EXPECT_EQ(store_.GetServerName("c"), "c4");
    EXPECT_TRUE(store_.HasServerCapability("c", 0));

    // A computer first added by a service-token reply is a list computer.
    store_.AddOrUpdateServer(*Computer("e", "e1"));
    store_.UpdateServers({Computer("d", "d3")});
    EXPECT_EQ(store_.GetServerName("e"), "e1");
    EXPECT_TRUE(store_.SetServerFps("e", 30));
}

// A refresh passes over computers whose fields a reply leaves as they were.
// A change anywhere in a computer's fields must still reach its record, and
// fields changed by other means since the last reply (a service-token reply,
// status bits) must still be reset by an unchanged reply.
TEST_F(ClientDataServers, RefreshSeesEveryFieldChangeAndResetsLocalChanges) {
    auto base = Computer("a", "pc");
    NetInterfaceInfo nic;
    nic.kind = 0;
    nic.ip_addr = "10.0.0.1";
    nic.port = 5000;
    base->interfaces.push_back(nic);
    base->hw_info.model = "m1";
    base->domains = {"d1"};
    base->records1.push_back(ServerTextRecord{"x", "y", "z"});

    struct Case {
        const char* what;
        void (*change)(ST_SERVERBASE&);
        bool (*seen)(const ClientDataServer&);
    };
    const Case cases[] = {
        {"name", [](ST_SERVERBASE& c) { c.name = "renamed"; },
         [](const ClientDataServer& r) { return r.name == "renamed"; }},
        {"interface port", [](ST_SERVERBASE& c) { c.interfaces[0].port = 5001; },
         [](const ClientDataServer& r) {
             return r.interface_list.size() == 1 && r.interface_list[0].port == 5001;
         }},
        {"second interface", [](ST_SERVERBASE& c) { c.interfaces.push_back(c.interfaces[0]); },
         [](const ClientDataServer& r) { return r.interface_list.size() == 2; }},
        {"hardware model", [](ST_SERVERBASE& c) { c.hw_info.model = "m2"; },
         [](const ClientDataServer& r) { return r.hw_info.model == "m2"; }},
        {"domain list", [](ST_SERVERBASE& c) { c.domains.push_back("d2"); },
         [](const ClientDataServer& r) { return r.domains.size() == 2; }},
        {"text record", [](ST_SERVERBASE& c) { c.records1[0].text3 = "w"; },
         [](const ClientDataServer& r) { return r.records1[0].text3 == "w"; }},
        {"status word", [](ST_SERVERBASE& c) { c.status = 0x20; },
         [](const ClientDataServer& r) { return r.status == 0x20u; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_.ClearServers();
        store_.UpdateServers({base});
        ClientDataServer copy;
        ASSERT_TRUE(store_.GetServerInfo("a", copy));
        ASSERT_FALSE(c.seen(copy));
        auto changed = std::make_shared<ST_SERVERBASE>(*base);
        c.change(*changed);
        store_.UpdateServers({changed});
        ASSERT_TRUE(store_.GetServerInfo("a", copy));
        EXPECT_TRUE(c.seen(copy));
    }

    // The same reply again after local changes to list fields.
    const std::vector<std::shared_ptr<ST_SERVERBASE>> list = {Computer("a", "a1"),
                                                               Computer("b", "b1")};
    store_.ClearServers();
    EXPECT_TRUE(store_.GetServerName("a").empty());
    store_.UpdateServers(list);
    store_.UpdateServerStatusBits("a", true, 0x4);
    store_.AddOrUpdateServer(*Computer("b", "from-token"));
    store_.UpdateServers(list);
    ClientDataServer copy;
    ASSERT_TRUE(store_.GetServerInfo("a", copy));
    EXPECT_EQ(copy.status, 0u);
    EXPECT_EQ(store_.GetServerName("b"), "b1");

    // A cleared list comes back whole from a reply equal to the last one.
    store_.ClearServers();
    store_.UpdateServers(list);
    EXPECT_EQ(store_.GetServerName("a"), "a1");
    EXPECT_EQ(store_.GetServerName("b"), "b1");
}

TEST_F(ClientDataServers, ReadersSeeWholeRecordsWhileTheListRefreshes) {
    // Two versions of the same 200 computers; every record a reader copies
    // out must be entirely one version or the other.
    std::vector<std::shared_ptr<ST_SERVERBASE>> one, two;
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const std::string id = "pc-" + std::to_string(i);
        ids.push_back(id);
        one.push_back(Computer(id, "one"));
        auto c = Computer(id, "two");
        c->capability_hex = "0";
        two.push_back(c);
    }
    store_.UpdateServers(one);
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
        for (int i = 0; !stop; ++i)
            store_.UpdateServers(i % 2 ? one : two);
    });
    int mixed = 0;
    ClientDataServer copy;
    for (int i = 0; i < 2000; ++i) {
        const std::string& id = ids[static_cast<size_t>(i) % ids.size()];
        ASSERT_TRUE(store_.GetServerInfo(id, copy));
        const bool first = copy.name == "one";
        if (first != (copy.capability_hex == "ff") || copy.dev_uuid != id)
            ++mixed;
    }
    stop = true;
    refresher.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(ClientDataServers, SupportComputers) {
    ST_SERVERBASE target(kServerKindOwn);
    target.dev_uuid = "sup-uuid";
    target.name = "Their PC";
    target.share_token = "123456";
    target.os = 5;
    target.capability_hex = "ff";
    target.aggregate_permission = "ff";

    EXPECT_TRUE(store_.AddServerFromUri(target, "code-1", 3, true));
    target.os = 4;
    EXPECT_FALSE(store_.AddServerFromUri(target, "code-1", 5, true));  // refresh only

    ClientDataServer copy;
    ASSERT_TRUE(store_.GetServerInfo("code-1", copy));
    EXPECT_EQ(copy.kind, kServerKindSupport);
    EXPECT_EQ(copy.name, "sup-uuid");
    EXPECT_EQ(copy.dev_uuid, "sup-uuid");
    EXPECT_EQ(copy.share_token, "123456");
    EXPECT_EQ(copy.permission, 5);
    EXPECT_EQ(copy.os, 4);
    EXPECT_TRUE(copy.capability_hex.empty());
    EXPECT_TRUE(copy.HasPermission(0x05));

    EXPECT_EQ(store_.GetServerName("code-1"), "sup-uuid");
    EXPECT_FALSE(store_.SetServerFps("code-1", 30));    // list computers only
    EXPECT_TRUE(store_.SetServerMonitor("code-1", 2));  // both maps
    EXPECT_FALSE(store_.HasServerCapability("code-1", 0));
    EXPECT_FALSE(store_.HasServerFeatureBit("code-1", 0));
    EXPECT_EQ(store_.GetServerTmmValue("code-1"), 0);

    // Removing it.
    EXPECT_TRUE(store_.AddServerFromUri(target, "code-1", 0, false));
    EXPECT_FALSE(store_.AddServerFromUri(target, "code-1", 0, false));
    EXPECT_TRUE(store_.GetServerName("code-1").empty());
    EXPECT_FALSE(store_.SetServerMonitor("code-1", 2));
}

TEST_F(ClientDataServers, BitQuestionsOfListComputers) {
    auto c = Computer("a", "pc");
    c->capability_hex = "1" + std::string(16, '0');
    c->aggregate_permission = "4";  // bit 2
    store_.UpdateServers({c});
    EXPECT_TRUE(store_.HasServerCapability("a", 64));
    EXPECT_FALSE(store_.HasServerCapability("a", 0));
    EXPECT_FALSE(store_.HasServerCapability("a", -1));
    EXPECT_FALSE(store_.HasServerCapability("zzz", 64));
    EXPECT_TRUE(store_.HasServerFeatureBit("a", 2));
    EXPECT_TRUE(store_.HasServerFeatureBit("a", 66));  // 66 mod 64
    EXPECT_EQ(store_.HasServerFeatureBit("a", 64), store_.HasServerFeatureBit("a", 0));
    EXPECT_FALSE(store_.HasServerFeatureBit("a", -62));
    EXPECT_FALSE(store_.HasServerFeatureBit("zzz", 2));
}

TEST_F(ClientDataServers, WindowRectLandsInTheAccountSection) {
    store_.UpdateServers({Computer("uuid-1", "pc")});
    ASSERT_TRUE(store_.SetServerWindowRect("uuid-1", Pack(10, 20), Pack(30, 40)));
    GetUserSettings().lock()->Sync();  // the file, not the object's memory
    const std::string ini = testsupport::ReadFile(SettingsPath());
    const size_t section = ini.find("[acct]");
    ASSERT_NE(section, std::string::npos) << ini;
    EXPECT_NE(ini.find("WindowSize\\uuid-1=20 10 40 30", section), std::string::npos) << ini;
    EXPECT_FALSE(store_.SetServerWindowRect("unknown", Pack(1, 2), Pack(3, 4)));
}

TEST_F(ClientDataServers, NeverSavedRecordLoadsDefaults) {
    for (int accountFps : {0, 24}) {
        if (accountFps) {
            GetUserSettings().lock()->SetValue(UserSettings::AccountKey("acct", "FPS"), accountFps);
        }
        store_.UpdateServers({Computer("fresh", "pc")});
        ClientDataServer copy;
        ASSERT_TRUE(store_.GetServerInfo("fresh", copy));
        EXPECT_EQ(copy.view.resolution, "Server native resolution");
        EXPECT_TRUE(copy.view.show_remote_cursor);
        EXPECT_EQ(copy.view.fps, accountFps ? 24u : 15u);
        EXPECT_EQ(copy.view.window_size, (std::array<uint32_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(copy.view.window_position, (std::array<uint32_t, 2>{0, 0}));
        EXPECT_EQ(copy.view.monitor, 0u);
        EXPECT_FALSE(copy.view.fullscreen);
        EXPECT_FALSE(copy.view.size_rule);
    }
}

TEST_F(ClientDataServers, EverySavedSettingRoundTripsThroughTheFile) {
    store_.UpdateServers({Computer("uuid-1", "pc")});
    ASSERT_TRUE(store_.SetServerResolution("uuid-1", "1920x1080, scaled"));
    ASSERT_TRUE(store_.SetServerShowRemoteCursor("uuid-1", 0));
    ASSERT_TRUE(store_.SetServerFps("uuid-1", 30));
    ASSERT_TRUE(store_.SetServerWindowRect("uuid-1", Pack(800, 600), Pack(1024, 768)));
    ASSERT_TRUE(store_.SetServerWindowState("uuid-1", 100, 200));
    ASSERT_TRUE(store_.SetServerMonitor("uuid-1", 2));
    ASSERT_TRUE(store_.SetServerFullscreen("uuid-1", true));
    ASSERT_TRUE(store_.SetServerSizeRule("uuid-1", 1));
    EXPECT_EQ(FileValue(SettingsPath(), "acct/FPS/uuid-1").toInt(), 30);
    EXPECT_EQ(FileValue(SettingsPath(), "acct/WindowPosition/uuid-1").toString(),
              QStringLiteral("100 200"));

    // A new store on the reopened file sees the same values.
    Reopen();
    ClientData next;
    next.SetServiceStrings("acct", "pw", "");
    next.UpdateServers({Computer("uuid-1", "pc")});
    ClientDataServer copy;
    ASSERT_TRUE(next.GetServerInfo("uuid-1", copy));
    EXPECT_EQ(copy.view.resolution, "1920x1080, scaled");
    EXPECT_FALSE(copy.view.show_remote_cursor);
    EXPECT_EQ(copy.view.fps, 30u);
    EXPECT_EQ(copy.view.window_size, (std::array<uint32_t, 4>{600, 800, 768, 1024}));
    EXPECT_EQ(copy.view.window_position, (std::array<uint32_t, 2>{100, 200}));
    EXPECT_EQ(copy.view.monitor, 2u);
    EXPECT_TRUE(copy.view.fullscreen);
    EXPECT_TRUE(copy.view.size_rule);

    // A byte-sized flag: 256 is stored as 0.
    ASSERT_TRUE(next.SetServerShowRemoteCursor("uuid-1", 256));
    ASSERT_TRUE(next.GetServerInfo("uuid-1", copy));
    EXPECT_FALSE(copy.view.show_remote_cursor);
}

TEST_F(ClientDataServers, SavedSettingsAreScopedToAccountAndComputer) {
    store_.UpdateServers({Computer("A", "a"), Computer("B", "b")});
    ASSERT_TRUE(store_.SetServerWindowRect("A", Pack(10, 20), Pack(30, 40)));
    ClientDataServer copy;
    ASSERT_TRUE(store_.GetServerInfo("B", copy));
    EXPECT_EQ(copy.view.window_size, (std::array<uint32_t, 4>{0, 0, 0, 0}));

    store_.SetServiceStrings("someone-else", "pw", "");
    ASSERT_TRUE(store_.GetServerInfo("A", copy));
    EXPECT_EQ(copy.view.window_size, (std::array<uint32_t, 4>{0, 0, 0, 0}));

    store_.SetServiceStrings("acct", "pw", "");
    ASSERT_TRUE(store_.GetServerInfo("A", copy));
    EXPECT_EQ(copy.view.window_size, (std::array<uint32_t, 4>{20, 10, 40, 30}));
}

TEST_F(ClientDataServers, MalformedSavedTextsReadAsZeros) {
    struct Case {
        const char* size;
        std::array<uint32_t, 4> expected;
        const char* monitor;
        uint32_t expectedMonitor;
    } cases[] = {
        {"10 20", {10, 20, 0, 0}, "2.9", 2}, {"junk", {0, 0, 0, 0}, "junk", 0},
        {"1 x 3 4", {1, 0, 3, 4}, "-3", 0},  {"  5   6  7 8 9", {5, 6, 7, 8}, "1e20", 0},
        {"-1 2 3 4", {0, 2, 3, 4}, "", 0},
    };
    store_.UpdateServers({Computer("uuid-1", "pc")});
    auto settings = GetUserSettings().lock();
    for (const auto& c : cases) {
        settings->SetValue(UserSettings::ComputerKey("acct", "WindowSize", "uuid-1"),
                           QString::fromLatin1(c.size));
        settings->SetValue(UserSettings::ComputerKey("acct", "Monitor", "uuid-1"),
                           QString::fromLatin1(c.monitor));
        ClientDataServer copy;
        ASSERT_TRUE(store_.GetServerInfo("uuid-1", copy));
        EXPECT_EQ(copy.view.window_size, c.expected) << c.size;
        EXPECT_EQ(copy.view.monitor, c.expectedMonitor) << c.monitor;
    }
}
