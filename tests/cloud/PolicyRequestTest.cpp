// The team policy: the request as the stand-in receives it, the merge of a
// reply into the stored policy, the commands a reply carries, and the
// look-ups other threads make while replies are merged.
#include <QJsonDocument>
#include <atomic>
#include <thread>

#include "GuiHeartbeat.h"
#include "RequestTestSupport.h"
#include "common/CrossThread.h"
#include "Wait.h"
#include "ServeEvents.h"

using namespace requesttest;

namespace {

const std::string kPolicyPath = kApi + "/policy_qxc";

class PolicyRequestTest : public RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        // The store outlives a single test. Since replies merge into what is already there, keys
        // left by an earlier test would otherwise turn up in the look-ups of the next one.
        if (auto store = GetClientData().lock()) {
            store->ReplacePolicy(QJsonObject());
            store->SetPolicyInfo("", 0, 0, false);
        }
    }
    // The HTTP status is 200 even for refusals; success or failure is told by "result" in the
    // body. Queue the reply before the request that is to receive it.
    void Reply(const std::string& body) { cloud_->Queue({"PUT", kPolicyPath, 200, body}); }
    QJsonObject Stored() { return GetClientData().lock()->GetPolicyInfo()->Policy(); }
    // One table row: which look-up, item, the answer and the value.
    struct Lookup {
        // 'A' asks "ui_control", 'B' "security_control", and any other letter falls through to
        // CheckPolicyC, which asks "feature_control".
        char group;
        int item;
        bool found;
        // QJsonValue converts implicitly from bool, QString and its own Type enum, so a row can
        // give false, a string or QJsonValue::Null directly.
        QJsonValue value;
    };
    void ExpectLookups(const std::vector<Lookup>& rows) {
        auto store = GetClientData().lock();
        for (const Lookup& row : rows) {
            SCOPED_TRACE(std::string(1, row.group) + std::to_string(row.item));
            // Set again for each row: a look-up that answers false must hand back exactly this
            // text, so such rows expect "default".
            QJsonValue value(QStringLiteral("default"));
            const bool found = row.group == 'A'   ? store->CheckPolicyA(row.item, value)
                               : row.group == 'B' ? store->CheckPolicyB(row.item, value)
                                                  : store->CheckPolicyC(row.item, value);
            EXPECT_EQ(found, row.found);
            EXPECT_EQ(value, row.value);
        }
    }
};

// The reply carries no "data", which still counts as success and still ends in
// OnPolicyInfoUpdated().
TEST_F(PolicyRequestTest, RequestIsAJsonPutWithTheItemsThisClientKnows) {
    Reply(R"({"result":20200})");
    EXPECT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    const QJsonObject e = Only(kPolicyPath);
    EXPECT_EQ(e.value("method").toString(), "PUT");
    EXPECT_EQ(HeaderOf(e, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(e, "Authorization"), "Bearer AT-X");
    const std::string body = e.value("body").toString().toStdString();
    const QJsonObject sent = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    // Both sides are compared as parsed objects, so spacing and key order do not matter here.
    // Order is checked on the raw body afterwards.
    const QJsonObject expected = QJsonDocument::fromJson(QByteArray::fromStdString(
        R"({"dev_uuid":")" + GetDeviceUuid() + R"(","readonly":false,"policy":{
        "feature_control":{"share_screen":true,"qap_share_screen":true,"remote_stylus":true,
                           "notification":null},
        "ui_control":{"show_os_logon":true,"conn_bubble":{"show_remote_bubble":true,
                      "show_file_bubble":true,"show_cmpt_bubble":true}},
        "security_control":{"save_credential":false,"save_security_code":false,
                            "anti_screen_capture":false},
        "websocket":{"api_gateway":null,"ping_pong":0}}})")).object();
    EXPECT_EQ(sent, expected) << body;
    // Qt's writer sorts the keys: "dev_uuid" before "policy" before "readonly".
    EXPECT_LT(body.find("\"dev_uuid\""), body.find("\"policy\""));
    EXPECT_LT(body.find("\"policy\""), body.find("\"readonly\""));
    EXPECT_TRUE(WaitForCall("OnPolicyInfoUpdated()"));
}

TEST_F(PolicyRequestTest, RepliesMergeKeyByKeyAndLookupsFollowTheStoredPolicy) {
    Reply(R"({"result":20200,"data":{"policy":{
        "ui_control":{"show_os_logon":false,"conn_bubble":{"show_remote_bubble":true}},
        "security_control":{"save_credential":true,"save_security_code":false},
        "feature_control":{"quic":true}}}})");
    // An ASSERT, because the second half means nothing unless the first reply has been stored.
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    // The second reply names only "ui_control": the other groups stay, and
    // "conn_bubble" gains a key without losing the one it had.
    Reply(R"({"result":20200,"data":{"policy":{
        "ui_control":{"conn_bubble":{"show_file_bubble":false},"qap_invitation_link":true}}}})");
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    // Item 1 is true from the first reply and item 2 false from the second, both inside
    // "conn_bubble". Item 3 was named by neither, but its parent object exists, so it is found as
    // null. Item 5 is not a known number and leaves the default.
    ExpectLookups({
        {'A', 0, true, false},          {'A', 1, true, true},
        {'A', 2, true, false},          {'A', 3, true, QJsonValue::Null},
        {'A', 11, true, true},          {'A', 7, true, QJsonValue::Null},
        {'A', 5, false, QStringLiteral("default")},
        {'B', 4, true, true},           {'B', 5, true, false},
        {'B', 6, true, QJsonValue::Null},
        {'C', 6, true, true},           {'C', 7, true, QJsonValue::Null},
    });
    // A group the policy never named leaves the caller's default.
    GetClientData().lock()->ReplacePolicy(QJsonObject{{"ui_control", QJsonObject{}}});
    // With "ui_control" present but empty, item 0 is found as null, while item 1 is not found
    // because its parent "conn_bubble" is missing.
    ExpectLookups({{'A', 1, false, QStringLiteral("default")},
                   {'B', 4, false, QStringLiteral("default")},
                   {'C', 6, false, QStringLiteral("default")},
                   {'A', 0, true, QJsonValue::Null}});
}

// Each row gives a reply and the window calls it must and must not cause. Absent messages still
// bring up a dialog with empty text, but null messages bring up none. Results 41401 and 41404 log
// off without any command, and they do not announce a policy update.
TEST_F(PolicyRequestTest, CommandsOfTheReply) {
    struct Case {
        const char* name;
        std::string reply;
        // Other calls may come in between; only the relative order is checked. The last entry is
        // also the one the loop waits for, so it must be the last to arrive.
        std::vector<std::string> calls;     // in this order
        // Beginnings of calls, not whole ones: "ShowErrorDialog(" rules out the dialog with any
        // text.
        std::vector<std::string> notCalls;
    };
    const std::vector<Case> cases = {
        {"force_logoff with a message",
         R"({"result":20200,"commands":{"force_logoff":true},"messages":["Signed out by admin"]})",
         {"ForceLogoff_slot()", "ShowErrorDialog(Signed out by admin)", "OnPolicyInfoUpdated()"},
         {}},
        {"force_logoff without messages",
         R"({"result":20200,"commands":{"force_logoff":true}})",
         {"ForceLogoff_slot()", "ShowErrorDialog()", "OnPolicyInfoUpdated()"}, {}},
        {"force_logoff with null messages",
         R"({"result":20200,"commands":{"force_logoff":true},"messages":null})",
         {"ForceLogoff_slot()", "OnPolicyInfoUpdated()"}, {"ShowErrorDialog("}},
        {"upload_log", R"({"result":20200,"commands":{"upload_log":true}})",
         {"UploadLogs_slot()", "OnPolicyInfoUpdated()"}, {"ForceLogoff_slot()"}},
        {"41401", R"({"result":41401,"messages":["Token revoked"]})",
         {"ForceLogoff_slot()", "ShowErrorDialog(Token revoked)"}, {"OnPolicyInfoUpdated()"}},
        {"41404 without messages", R"({"result":41404})",
         {"ForceLogoff_slot()", "ShowErrorDialog()"}, {"OnPolicyInfoUpdated()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the wait below could be met at once by the same call left over from the
        // previous row.
        window_.Clear();
        Reply(c.reply);
        // The answer is dropped on purpose, since the table mixes accepted and refused replies.
        testsupport::OffGui([&] { service_->PolicyQxc(); });
        ASSERT_TRUE(WaitForCall(c.calls.back(), testsupport::kWaitLimitMs));
        // Leaves time for calls that should not come, so that the notCalls check is not passed
        // merely by looking too early.
        Pump(100);
        const std::vector<std::string> names = window_.Names();
        size_t at = 0;
        for (const std::string& call : c.calls) {
            // The search starts just after the previous match. If the first call is found at index
            // 0, `at` becomes 1, so a later call cannot be matched by an earlier entry.
            const auto it = std::find(names.begin() + at, names.end(), call);
            ASSERT_NE(it, names.end()) << call;
            at = static_cast<size_t>(it - names.begin()) + 1;
        }
        for (const std::string& call : c.notCalls)
            for (const std::string& name : names)
                EXPECT_NE(name.rfind(call, 0), 0u) << name;
    }
}

// The same reply is served twice, first self-hosted and then as the cloud edition, so the edition
// alone accounts for the different outcome.
TEST_F(PolicyRequestTest, GatewayIsStoredAndConnectedOnlyInTheCloudEdition) {
    const std::string reply =
        R"({"result":20200,"data":{"policy":{"websocket":{"api_gateway":"wss://gw.example/v1/ws",)"
        R"("ping_pong":65537}}}})";
    Reply(reply);
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    // A connect call that should not happen would need time to reach the window; the checks below
    // rely on this pause.
    Pump(100);
    // Self-hosted: the gateway is ignored.
    EXPECT_EQ(GetClientData().lock()->GetPushChannelServer().address, "");
    EXPECT_FALSE(HasCall("ConnectWebsocket()"));

    MakeCloud();
    HandAccessToken(*service_, "AT-X");
    service_->SetServerUrl(cloud_->Url());
    Reply(reply);
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    ASSERT_TRUE(WaitForCall("ConnectWebsocket()", testsupport::kWaitLimitMs));
    const PushChannelServer record = GetClientData().lock()->GetPushChannelServer();
    EXPECT_EQ(record.address, "wss://gw.example/v1/ws");
    // 65537 is 65536 + 1, so keeping only the low 16 bits leaves 1.
    EXPECT_EQ(record.ping_pong, 1);  // low 16 bits
    EXPECT_EQ(record.keep_alive, 60u);
}

// A good reply comes first, so that there is a stored value which the two failures could damage.
TEST_F(PolicyRequestTest, FailureIsLoggedAndKeepsTheStoredPolicy) {
    Reply(R"({"result":20200,"data":{"policy":{"feature_control":{"quic":true}}}})");
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    // The first reply's update call must have arrived before Clear(). If it came later, it would
    // be taken for one caused by a failure and break the last check.
    ASSERT_TRUE(WaitForCall("OnPolicyInfoUpdated()", testsupport::kWaitLimitMs));
    window_.Clear();
    Reply(R"({"result":45000,"messages":["Policy service down"]})");
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    // With a message, the log line has its text and the result code in brackets; the reply without
    // messages further down gets the general text instead.
    EXPECT_EQ(LogCount("[PolicyQxc] Policy service down(45000)"), 1u);
    Reply(R"({"result":30000})");
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    EXPECT_EQ(LogCount("[PolicyQxc] Unexpected error"), 1u);
    EXPECT_EQ(Stored().value("feature_control").toObject().value("quic"), QJsonValue(true));
    Pump(100);
    EXPECT_FALSE(HasCall("OnPolicyInfoUpdated()"));
}

TEST_F(PolicyRequestTest, InfraGenerationCommandReinitialisesOrProbes) {
    // Latest 2, default 2, minimum 0: the generation in use stays, so the
    // client registers again (POST /client) instead of probing.
    Reply(R"({"result":20200,"commands":{"update_infra_gen":33685504}})");
    // 33685504 is 0x02020000: the two upper bytes are 2 and the two lower ones 0, matching the
    // three generations given above.
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    const auto start = std::chrono::steady_clock::now();
    // PolicyQxc can return before the registration is sent, so this polls in 20 ms steps. On a
    // timeout the loop simply ends and the count below fails, so the test cannot hang.
    while (Requests(kApi + "/client").empty() &&
           std::chrono::steady_clock::now() - start < testsupport::kWaitLimit)
        Pump(20);
    EXPECT_EQ(Requests(kApi + "/client").size(), 1u);
}

// The registration or probe the command asks for runs on a worker: a slow
// cloud never stalls the GUI thread.
TEST_F(PolicyRequestTest, InfraGenerationCommandNeverStallsTheGuiThread) {
    Reply(R"({"result":20200,"commands":{"update_infra_gen":33685504}})");
    // The last field holds the reply back for 3 seconds, long enough for a registration made on
    // the GUI thread to show as a gap of about that length.
    cloud_->Queue({"POST", kApi + "/client", 200, R"({"result":20200})", 3.0});
    // Started before the request, so that the longest gap covers the policy request as well as the
    // registration that follows it.
    testsupport::GuiHeartbeat beat;
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return !Requests(kApi + "/client").empty(); }, testsupport::kWaitLimit,
        [] { testsupport::ServeEventsBriefly(); }));
    // The reply comes 3 s after the request reached the stand-in.
    testsupport::OffGui([] { crossthread::WaitForPool(); });
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
}

// Look-ups on three threads while the GUI thread merges replies: the
// SANITIZE=thread build must stay silent.
// The answer is the policy request's own, whatever request runs next: the
// registration its command starts, or any other thread's. Each side queues
// replies on its own route, so each knows what it must be told.
TEST_F(PolicyRequestTest, TheAnswerIsThePolicyRequestsOwnWhileOtherRequestsRun) {
    // The two sides expect different results: 20200 for the policy, 50000 for registrations. If
    // one request picked up the other's outcome, PolicyQxc would answer false or the thread would
    // see something other than 50000, and one of the counters would rise.
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        Reply(R"({"result":20200,"commands":{"update_infra_gen":33685504}})");
        cloud_->Queue({"POST", kApi + "/client", 200, R"({"result":50000})"});
        // Two registration replies a round, one for the command's registration and one for the
        // other thread's. They are identical, so it does not matter which request takes which: 40
        // in all for 20 rounds.
        cloud_->Queue({"POST", kApi + "/client", 200, R"({"result":50000})"});
    }
    std::atomic<int> wrongOther{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            // An exception that leaves a std::thread's function ends the whole process, so it has
            // to be caught inside the loop.
            try {
                const ZNBService::RequestOutcome outcome =
                    service_->RunRequest(RequestKind::kInitQxc);
                if (outcome.result != 50000)
                    ++wrongOther;
            } catch (...) {
                // A failed registration may throw its text; its outcome
                // is not this test's.
            }
        }
    });
    const int policyFalse = testsupport::OffGui([&] {
        int count = 0;
        for (int i = 0; i < kRounds; ++i)
            if (!service_->PolicyQxc())
                ++count;
        return count;
    });
    // The join must come before the captured locals go out of scope and before wrongOther is read
    // as a final count.
    other.join();
    testsupport::OffGui([] { crossthread::WaitForPool(); });
    EXPECT_EQ(policyFalse, 0);
    EXPECT_EQ(wrongOther.load(), 0);
}

TEST_F(PolicyRequestTest, LookupsRaceWithMerges) {
    // Atomic because the readers poll it while this thread writes it; a plain bool would be a data
    // race in itself.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&stop, t] {
            while (!stop) {
                auto store = GetClientData().lock();
                QJsonValue value(false);
                // One reader for each group, so all three look-ups overlap the merges. Their
                // answers are ignored, because they depend on timing.
                if (t == 0)
                    store->CheckPolicyA(1, value);
                else if (t == 1)
                    store->CheckPolicyB(4, value);
                else
                    store->CheckPolicyC(6, value);
            }
        });
    // The bubble value flips on every round, so each merge really changes the item the first
    // reader asks for. Odd rounds send true, and the last round is i = 19, which is why the final
    // look-up expects true.
    for (int i = 0; i < 20; ++i) {
        Reply(R"({"result":20200,"data":{"policy":{"ui_control":{"conn_bubble":{"show_remote_bubble":)" +
              std::string(i % 2 ? "true" : "false") +
              R"(}},"security_control":{"save_credential":true},"feature_control":{"quic":false}}}})");
        ASSERT_TRUE(testsupport::OffGui([&] { return service_->PolicyQxc(); }));
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    QJsonValue value;
    EXPECT_TRUE(GetClientData().lock()->CheckPolicyA(1, value));
    EXPECT_EQ(value, QJsonValue(true));
}

}  // namespace
