// The computer-list reply, the published list, detail and team replies.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/ClientData.h"
#include "ServiceTestSupport.h"
#include "core/GlobalObjects.h"

// Feeds canned JSON replies straight to the service's handlers and checks what they leave behind:
// the published computer list, the detail copy, the teams in the state store, and the calls
// recorded by the window. No request is sent here; the result number is handed over beside the
// reply. List replies reach the window as queued calls, so a test has to pump events before it
// looks at the window. The published list is shared by pointer and replaced rather than edited,
// and one test reads an old list from a second thread while newer ones are published.
class ListTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        QObject::connect(&window_, &RecordingMainWindow::RefreshQxsListDone_signal, &window_,
                         &RecordingMainWindow::KeepList, Qt::DirectConnection);
    }
    // On the test's own thread: the list reaches the window by a queued
    // call, taken here.
    void HandleList(const QJsonObject& reply) {
        // The number is taken from the reply itself, and toInt() gives 0 if "result" is missing.
        // Tests that need a number the reply does not carry call the handler directly.
        service_->HandleQxsListAPIResult(reply, reply.value("result").toInt());
        Pump();
    }
};

TEST_F(ListTest, ListReplyFillsRecordsSummariesAndTags) {
    HandleList(Fixture("list_reply.json"));
    // The service and the window share one list object, so the comparison below is of pointers,
    // not of contents.
    auto list = service_->GetServerList();
    ASSERT_TRUE(list);
    EXPECT_EQ(window_.list, list);
    ASSERT_EQ(list->instances.size(), 5u);
    ASSERT_EQ(list->servers.size(), 5u);
    EXPECT_EQ(list->tags.count(12), 2u);
    EXPECT_EQ(list->tags.count(7), 1u);
    EXPECT_EQ(list->oobe_instruction, "Install the agent");

    // Each computer is held twice at the same index: as a full record in servers and as a summary
    // in instances. The two are read by different rules, so they may differ for one and the same
    // entry.
    const ST_SERVERBASE& alpha = *list->servers[0];
    const QxsInstanceInfo& a = list->instances[0];
    EXPECT_EQ(alpha.kind, 0);
    EXPECT_EQ(alpha.capability, 77u);
    EXPECT_EQ(alpha.online, 1);
    EXPECT_EQ(alpha.connected, 1);
    EXPECT_EQ(alpha.os_logon, 1);
    EXPECT_EQ(alpha.logon_now, 1);
    EXPECT_EQ(alpha.logon_user, "bob");
    EXPECT_EQ(alpha.os, 5);  // "extra_info"."os" wins in the record
    EXPECT_EQ(a.os, 4);      // the summary keeps the top-level value
    EXPECT_EQ(alpha.tag_ids, (std::vector<uint64_t>{12, 12}));
    // Record and summary accept different forms of a tag id, and an id that one of them can't read
    // becomes 0 instead of being left out. Alpha gives 12, 12 in the record and 0, 0 here; beta
    // below is the reverse, with 0 in the record and 12 in the summary.
    EXPECT_EQ(a.tag_ids, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(alpha.domains, (std::vector<std::string>{"a.corp", "b.corp"}));
    EXPECT_EQ(alpha.hw_info.res_w, 2560);
    EXPECT_EQ(alpha.hw_info.res_h, 0);
    EXPECT_EQ(alpha.force_auth, 1);
    EXPECT_EQ(alpha.extra_capability, 3);
    // List entries never read the token-reply keys.
    EXPECT_EQ(alpha.version, "");
    EXPECT_EQ(alpha.pub_ip, "");
    EXPECT_EQ(alpha.port, 0);
    EXPECT_TRUE(alpha.interfaces.empty());
    EXPECT_EQ(alpha.spid, "");
    EXPECT_EQ(alpha.share_token, "s-alpha");
    EXPECT_EQ(a.os_logon_info.value("domain").toString(), "CORP");

    const ST_SERVERBASE& beta = *list->servers[1];
    EXPECT_EQ(beta.online, 2);
    EXPECT_EQ(beta.logon_now, -1);  // object without "logon_now"
    EXPECT_EQ(beta.tag_ids, (std::vector<uint64_t>{0}));
    EXPECT_EQ(list->instances[1].tag_ids, (std::vector<int32_t>{12}));

    const ST_SERVERBASE& gamma = *list->servers[2];
    EXPECT_EQ(gamma.online, 0);
    // A different value from beta's -1, so the two cases stay distinguishable to the reader of the
    // record.
    EXPECT_EQ(gamma.logon_now, -2);
    EXPECT_TRUE(gamma.tag_ids.empty());
    EXPECT_EQ(gamma.os, -1);

    EXPECT_EQ(list->servers[3]->kind, 2);
    EXPECT_EQ(list->servers[3]->qxs_type, 1);
    EXPECT_EQ(list->instances[3].list_kind, 2);
    EXPECT_EQ(list->instances[3].tag_ids, (std::vector<int32_t>{7}));
    EXPECT_EQ(list->instances[4].list_kind, 0);

    // The state store has the computers.
    EXPECT_EQ(GetClientData().lock()->GetServerName("u-beta"), "beta");
    Pump();
    // Both reach the window as queued calls, in the order they were made.
    EXPECT_EQ(window_.Names(), (std::vector<std::string>{"PolicyQxc()", "KeepList()"}));
}

TEST_F(ListTest, FailuresAndRepliesWithoutData) {
    HandleList(Fixture("list_reply.json"));
    auto first = service_->GetServerList();
    Pump();
    window_.Clear();
    // The command counts by its key, even with null as its value, and is carried out although the
    // reply has no "data". Without "data" nothing is published, so the pointer stays the one of
    // the first reply.
    HandleList(Json(R"({"result":20200,"commands":{"update_policy":null}})"));
    EXPECT_EQ(service_->GetServerList(), first);
    Pump();
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"PolicyQxc()"});

    // Without a message the number is put directly behind the general text; with one, as below, it
    // follows in brackets. Both throw before the current list is touched.
    EXPECT_EQ(Thrown([&] { service_->HandleQxsListAPIResult(Json("{}"), 404); }),
              "Unexpected error404");
    EXPECT_EQ(
        Thrown([&] { service_->HandleQxsListAPIResult(Json(R"({"messages":["Nope"]})"), 40001); }),
        "Nope(40001)");
    EXPECT_EQ(service_->GetServerList(), first);
}

TEST_F(ListTest, PublishedListNeverChangesUnderItsReader) {
    HandleList(Fixture("list_reply.json"));
    // This pointer is the test's own share. It keeps the first list alive after the service and
    // the window have moved on to later ones.
    std::shared_ptr<const QxsListInfo> held = window_.list;
    ASSERT_TRUE(held);
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        while (!stop) {
            size_t names = 0;
            for (const auto& i : held->instances)
                names += i.name.size();
            for (const auto& s : held->servers)
                names += s->name.size();
            // The names are 5, 4, 5, 12 and 12 characters long, 38 together, and are counted once
            // in the summaries and once in the records, so an untouched list gives 76 on each
            // pass.
            if (names != 2 * (5 + 4 + 5 + 12 + 12) || held->instances.size() != 5)
                ++mismatches;
        }
    });
    // Each worker is joined before the next starts, so the publishing overlaps with the reader but
    // not with another publishing.
    for (int i = 0; i < 2; ++i) {
        std::thread worker([&] {
            const QJsonObject reply = Fixture("list_reply.json");
            service_->HandleQxsListAPIResult(reply, reply.value("result").toInt());
        });
        worker.join();
    }
    // A token reply appends to a private copy that becomes the current list.
    ST_SERVERBASE token(kServerKindShared);
    // The current list has 5 computers here, and the copy made for this entry has 6. The window
    // still gets the lists of the two workers at the Pump() below, but not this copy, which is why
    // its pointer differs from the service's at the end.
    service_->ParseServerEntry(Json(R"({"name":"tok","dev_uuid":"u-tok"})"), token, 0, false);
    stop = true;
    reader.join();
    Pump();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(held->instances.size(), 5u);
    EXPECT_EQ(service_->GetServerList()->instances.size(), 6u);
    EXPECT_NE(service_->GetServerList(), window_.list);
}

TEST_F(ListTest, TokenReplyReadsInterfacesAndSkipsAppendWithoutList) {
    ST_SERVERBASE record(kServerKindShared);
    service_->ParseServerEntry(
        Json(R"({"version":"1.2","port":5,"relay_interface":{"ip_addr":"r","port":443,
              "fqdn":"f"},"network_interfaces":[{"kind":"4","key":"k"},{"kind":1}],"spid":"s"})"),
        record, 0, false);
    // With no list published there is nothing to copy and append to; the record is filled all the
    // same.
    EXPECT_FALSE(service_->GetServerList());
    EXPECT_EQ(record.version, "1.2");
    EXPECT_EQ(record.port, 0);  // "port" without "pub_ip"
    ASSERT_EQ(record.interfaces.size(), 3u);
    // The relay comes first with kind 3, ahead of the entries of "network_interfaces", so those
    // start at index 1.
    EXPECT_EQ(record.interfaces[0].kind, 3);
    EXPECT_EQ(record.interfaces[0].ip_addr, "r");
    EXPECT_EQ(record.interfaces[1].key, "k");
    // "kind" is read as text: the number 1 in the last entry is not accepted and gives 0.
    EXPECT_EQ(record.interfaces[2].kind, 0);
    EXPECT_EQ(record.spid, "s");
}

TEST_F(ListTest, DetailReplyInLocalTimeAndReset) {
    // tzset() makes the C library take over the changed variable. Tokyo is nine hours ahead of UTC
    // without daylight saving, so the expected texts are the same on any machine: 19:00:00 is
    // 10:00:00 UTC, and 00:30:00 on 1 July is 15:30:00 UTC on 30 June.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    service_->HandleQxsDetailAPIResult(Fixture("detail_reply.json"), 20200);
    const ST_QXSDETAILINFO d = service_->GetQxsDetailCopy();
    EXPECT_EQ(d.name, "alpha");
    EXPECT_EQ(d.os, "");  // a number reads as an empty text
    // Bit n of the mask belongs to sessions[n]: 1 is index 0 and 32 is index 5. A bit can be set
    // while its session list is empty, as index 5 shows below.
    EXPECT_EQ(d.session_kinds, 1 | 32);
    ASSERT_EQ(d.sessions[0].size(), 2u);
    EXPECT_EQ(d.sessions[0][0].connected_by, "bob");
    EXPECT_EQ(d.sessions[0][0].connected_at, "2025-01-01 19:00:00");
    EXPECT_EQ(d.sessions[0][1].connected_by, "");
    EXPECT_TRUE(d.sessions[5].empty());
    EXPECT_EQ(d.last_activity_at, "2025-07-01 00:30:00");
    EXPECT_EQ(d.last_sessions[1].connected_by, "amy");
    EXPECT_EQ(d.last_sessions[1].duration, 61);
    EXPECT_EQ(d.last_sessions[2].connected_by, "");
    EXPECT_EQ(d.online_since, "");
    EXPECT_EQ(d.idle_time, 120);
    EXPECT_EQ(d.last_update_failed_at, "");
    EXPECT_EQ(d.last_update_failure_code, -1);
    EXPECT_EQ(d.logon_now, -2);
    ASSERT_EQ(d.actions.size(), 3u);
    EXPECT_EQ(d.actions[0].code, 1);
    EXPECT_TRUE(d.actions[0].enabled);
    ASSERT_EQ(d.actions[0].options.size(), 1u);
    EXPECT_EQ(d.actions[1].code, 5);
    EXPECT_FALSE(d.actions[1].enabled);
    EXPECT_TRUE(d.actions[1].options.empty());
    EXPECT_EQ(d.actions[2].code, 7);

    // Another computer's reply keeps nothing of the first.
    service_->HandleQxsDetailAPIResult(Fixture("detail_reply_other.json"), 20200);
    // The mask 4 is bit 2, so the one session is at index 2. What the first reply had put at index
    // 0 and in last_sessions[1] must be gone.
    const ST_QXSDETAILINFO o = service_->GetQxsDetailCopy();
    EXPECT_EQ(o.session_kinds, 4);
    EXPECT_TRUE(o.sessions[0].empty());
    EXPECT_EQ(o.sessions[2].size(), 1u);
    EXPECT_EQ(o.last_sessions[1].connected_by, "");
    ASSERT_EQ(o.actions.size(), 1u);
    EXPECT_EQ(o.actions[0].code, 2);
    EXPECT_EQ(o.idle_time, 45);
    // The earlier copy is unchanged.
    EXPECT_EQ(d.actions.size(), 3u);

    // Only actions: logon stays 0; idle time by form.
    service_->HandleQxsDetailAPIResult(Json(R"({"data":{"action":{"wakeup":{"name":"W"}}}})"),
                                       20200);
    // The 0 here differs from the -2 of the first reply, and a missing idle time gives -1.
    EXPECT_EQ(service_->GetQxsDetailCopy().logon_now, 0);
    EXPECT_EQ(service_->GetQxsDetailCopy().idle_time, -1);
    // A text that is no number gives 0, not the -1 of a missing value, and a JSON number is taken
    // as it is.
    for (const auto& [idle, value] : std::vector<std::pair<const char*, int>>{
             {R"({"data":{"info":{"idle_time":"abc"}}})", 0},
             {R"({"data":{"info":{"idle_time":120}}})", 120}}) {
        service_->HandleQxsDetailAPIResult(Json(idle), 20200);
        EXPECT_EQ(service_->GetQxsDetailCopy().idle_time, value) << idle;
    }
    // Unlike the list handler, this one does not add the number to the general text.
    EXPECT_EQ(Thrown([&] { service_->HandleQxsDetailAPIResult(Json("{}"), 30000); }),
              "Unexpected error");
    EXPECT_EQ(service_->GetQxsDetailCopy().name, "");
}

TEST_F(ListTest, TeamReply) {
    auto data = GetClientData().lock();
    service_->SetAccountName("me@x.y");
    TeamRecord seed;
    seed.kind = 1;
    seed.name = "old";
    // Stored under the account name the service was just given, so the reply is handled for an
    // account that already has a team of another kind.
    data->SetTeams("me@x.y", {seed});
    service_->HandleTeamAPIResult(
        Json(R"({"data":{"support_team":{"id":77,"name":"Support","owner":"o@x.y",
              "user":{"role":"member"}}}})"),
        20200);
    // The support team is found under kind 2. Its numeric id is kept as text, and the role comes
    // from the nested "user" object.
    auto support = data->GetTeam(2);
    ASSERT_TRUE(support.has_value());
    EXPECT_EQ(support->id_text, "77");
    EXPECT_EQ(support->role, "member");
    EXPECT_EQ(support->owner_email, "o@x.y");

    // A reply without the support team removes the stored one; it is not read as "no change".
    service_->HandleTeamAPIResult(Json(R"({"data":{}})"), 20200);
    EXPECT_FALSE(data->GetTeam(2).has_value());
    EXPECT_EQ(Thrown([&] { service_->HandleTeamAPIResult(Json("{}"), 41403); }),
              "Unexpected error");
}

TEST(RecordsTest, DefaultsAndCopies) {
    ST_SERVERBASE base(kServerKindShared);
    EXPECT_EQ(base.kind, 2);
    // An os of -1 becomes 65535 when cut to 16 unsigned bits.
    EXPECT_EQ(static_cast<uint16_t>(base.os), 65535);
    EXPECT_EQ(base.number1, -1);
    EXPECT_EQ(base.os_logon, -1);
    EXPECT_EQ(base.logon_now, -1);
    EXPECT_EQ(base.connected, 0);
    EXPECT_EQ(NetInterfaceInfo().kind, 5);
    EXPECT_EQ(ST_QXSDETAILINFO().idle_time, -1);
    EXPECT_EQ(ST_QXSDETAILINFO().last_update_failure_code, -1);

    base.interfaces.push_back(NetInterfaceInfo());
    base.interfaces[0].ip_addr = "1.1.1.1";
    base.tag_ids = {3, 4};
    // The copy owns its interfaces and tags, so changing the original afterwards must not show in
    // it.
    ST_SERVERBASE copy = base;
    base.interfaces[0].ip_addr = "changed";
    EXPECT_EQ(copy.interfaces[0].ip_addr, "1.1.1.1");
    EXPECT_EQ(copy.tag_ids, (std::vector<uint64_t>{3, 4}));
    // Reset() takes the new kind as its argument and drops the interfaces with the other kind's
    // data.
    base.Reset(0);
    EXPECT_TRUE(base.interfaces.empty());
    EXPECT_EQ(base.kind, 0);
}
