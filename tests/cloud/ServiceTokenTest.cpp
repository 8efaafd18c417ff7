// The service token that opens a session: the request each kind of computer
// makes, the record it fills, and the replies that must not start a session.
#include "RequestTestSupport.h"
#include "common/DeviceIdentity.h"
#include "common/SystemQuery.h"

using namespace requesttest;

namespace {

// Exercises the service's token, detail and token-list requests against the test cloud, checking
// both the request that was logged and the state left behind. A test builds its computer with this
// helper, queues a reply where the cloud's default does not serve, and then makes the call through
// Thrown, where "" means that no text was thrown. Results are read from the caller's record, the
// client data store and the service's own getters. The service keeps state between calls, so the
// order of calls within a test is part of what it checks.
QxsInstanceInfo Computer(const std::string& uuid, int listKind, const std::string& share,
                         bool support = false) {
    QxsInstanceInfo c;
    c.dev_uuid = uuid;
    c.list_kind = listKind;
    c.share_token = share;
    c.support_target = support;
    return c;
}

class ServiceTokenTest : public RequestTest {};

// The identifier in the path, the category and the kind are chosen separately. With list kind 2,
// the share token "SH-1" becomes the path segment with category 3, while "faked" or an empty token
// falls back to the UUID with category 4, the kind staying 2 in both. A support target goes by its
// code with category 8 and gets kind 3, although its list kind is 0.
TEST_F(ServiceTokenTest, EachKindOfComputerAsksByItsOwnIdentifier) {
    struct Case {
        const char* name;
        QxsInstanceInfo computer;
        std::string path;
        std::string category;
        int kind;
        std::string share;
    };
    const std::vector<Case> cases = {
        {"own computer", Computer("D-0001", 0, ""), "/service/D-0001", "4", 0, ""},
        {"shared with a token", Computer("D-0002", 2, "SH-1"), "/service/SH-1", "3", 2, "SH-1"},
        {"shared, token faked", Computer("D-0002", 2, "faked"), "/service/D-0002", "4", 2, ""},
        {"shared, no token", Computer("D-0002", 2, ""), "/service/D-0002", "4", 2, ""},
        {"support code", Computer("", 0, "123456789", true), "/service/123456789", "8", 3,
         "123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->Reset();
        ConnectionInfo out;
        // ASSERT rather than EXPECT, since the checks below read a record that a failed call would
        // leave unfilled.
        ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&c.computer, out); }), "");
        const QJsonObject e = Only(kApi + c.path);
        EXPECT_EQ(QueryValue(e, "category"), c.category);
        EXPECT_EQ(QueryValue(e, "dev_uuid"), GetDeviceUuid());
        EXPECT_EQ(HeaderOf(e, "Authorization"), "Bearer AT-X");
        // The text after the last slash, so "/service/SH-1" gives "SH-1". The cloud's default
        // reply builds its credential from that segment, which ties the record to this very
        // request.
        const std::string id = c.path.substr(c.path.rfind('/') + 1);
        EXPECT_EQ(out.credential, "CRED-" + id);
        EXPECT_EQ(out.server.kind, c.kind);
        EXPECT_EQ(out.server.share_token, c.share);
        // The record as the server object gave it, with its relay records.
        EXPECT_EQ(out.server.dev_uuid, id);
        EXPECT_EQ(out.server.aggregate_permission, "ff");
        EXPECT_EQ(out.server.enforce_relay_url, "relay.example.com");
        EXPECT_EQ(out.server.interfaces.size(), 2u);
        // The call also has to make this connection the store's current one, not just fill the
        // caller's record.
        const ConnectionInfo current = GetClientData().lock()->GetCurrentConnection();
        EXPECT_EQ(current.credential, out.credential);
        EXPECT_EQ(current.server.dev_uuid, out.server.dev_uuid);
    }

    // Without a computer the last segment is empty and the kind stays.
    cloud_->Reset();
    ConnectionInfo out;
    EXPECT_EQ(Thrown([&] { service_->GetServiceToken(nullptr, out); }), "");
    const QJsonObject e = Only(kApi + "/service/");
    // rfind with position 0 matches at the start or not at all, so this is a prefix test: the
    // query has to follow the slash directly.
    EXPECT_EQ(e.value("target").toString().toStdString().rfind(kApi + "/service/?", 0), 0u);
    // The record is new, so the 3 comes from the service, which kept it from the support case that
    // ran last above. Reordering the cases changes this number.
    EXPECT_EQ(out.server.kind, 3);
}

// The share token holds a slash, a question mark and an ampersand. Unencoded, they would split the
// path and start a query, and the request would name another resource.
TEST_F(ServiceTokenTest, IdentifiersStayOneEncodedSegment) {
    const QxsInstanceInfo computer = Computer("D-9", 2, "a/b?c=d&e");
    ConnectionInfo out;
    ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&computer, out); }), "");
    // Logged as sent: still encoded.
    Only(kApi + "/service/a%2Fb%3Fc%3Dd%26e");
    // The cloud decodes the segment before echoing it, so the original characters come back
    // intact.
    EXPECT_EQ(out.credential, "CRED-a/b?c=d&e");
}

TEST_F(ServiceTokenTest, WatermarkAndNoticeGoToTheComputersRecord) {
    auto store = GetClientData().lock();
    // A support session's computer is known by its code, not its UUID.
    ST_SERVERBASE support;
    support.dev_uuid = "123456789";
    // The record has to be in the store under the code before the reply arrives, as the watermark
    // is looked up there afterwards.
    store->AddServerFromUri(support, "123456789", 1, true);
    cloud_->Queue({"GET", kApi + "/service/123456789", 200,
                   R"({"result":20200,"data":{"service_token":{"info":{"credential":"C"},)"
                   R"("server":{"dev_uuid":"D-SUP"},"watermark":{"text":"WM-code"}}}})"});
    const QxsInstanceInfo code = Computer("", 0, "123456789", true);
    ConnectionInfo out;
    ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&code, out); }), "");
    ClientDataServer record;
    ASSERT_TRUE(store->GetServerInfo("123456789", record));
    EXPECT_EQ(record.token_texts[0], "WM-code");
    // The UUID named in the reply has a record as well, and the watermark must not land on it.
    ASSERT_TRUE(store->GetServerInfo("D-SUP", record));
    EXPECT_EQ(record.token_texts[0], "");

    const QxsInstanceInfo own = Computer("D-0001", 0, "");
    // Nothing is queued for this computer, so the default reply supplies the watermark and the
    // notice fields checked below.
    ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&own, out); }), "");
    ASSERT_TRUE(store->GetServerInfo("D-0001", record));
    EXPECT_EQ(record.token_texts[0], "Stand-in watermark");
    EXPECT_EQ(record.token_texts[9], "2");
    EXPECT_EQ(record.token_flags.options, 1u);
    EXPECT_EQ(record.token_flags.flag1, 1);
    EXPECT_EQ(record.token_flags.text, "198.51.100.7");
}

TEST_F(ServiceTokenTest, FileOnlyMarkerCountsForOneRequest) {
    auto store = GetClientData().lock();
    // Read, change and write back, so that the other session values keep what they had.
    SessionLogValues values = store->GetSessionLogValues();
    values.session_type = 2;
    store->SetSessionLogValues(values);
    const QxsInstanceInfo own = Computer("D-0001", 0, "");
    ConnectionInfo out;
    // Two identical calls with nothing set in between: the first sends "file" and uses the marker
    // up, so the second sends "remote".
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&own, out); }), "");
    const auto log = Requests(kApi + "/service/D-0001");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(QueryValue(log[0], "multi_session"), "file");
    EXPECT_EQ(QueryValue(log[1], "multi_session"), "remote");
}

TEST_F(ServiceTokenTest, CommandsAreActedOnAndGatewayRelayIsPerReply) {
    const QxsInstanceInfo own = Computer("D-0001", 0, "");
    // The shared tail of both replies. Its last brace closes the outer object, so whatever
    // precedes it has to open that object and end with a comma.
    const std::string token =
        R"("data":{"service_token":{"info":{"credential":"C1"},"server":{"dev_uuid":"D-0001",)"
        R"("relay_interface":{"ip_addr":"192.0.2.10","port":443}}}}})";
    cloud_->Queue({"GET", kApi + "/service/D-0001", 200,
                   R"({"result":20200,"commands":{"force_logoff":true,"gateway_relay":true},)" +
                       token});
    ConnectionInfo out;
    ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&own, out); }), "");
    EXPECT_TRUE(service_->GatewayRelay());
    EXPECT_EQ(out.credential, "C1");  // signed out, yet the record is filled
    ASSERT_EQ(out.server.interfaces.size(), 1u);
    EXPECT_EQ(out.server.interfaces[0].gateway_relay, 1);
    // The sign-out reaches the window as a queued call, so the test waits for it instead of
    // looking at once.
    EXPECT_TRUE(WaitForCall("ForceLogoff_slot()"));

    // The same reply without commands. Both the service's flag and the mark on the interface have
    // to drop back to 0, even though the record is reused from the call before.
    cloud_->Queue({"GET", kApi + "/service/D-0001", 200, R"({"result":20200,)" + token});
    ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&own, out); }), "");
    EXPECT_FALSE(service_->GatewayRelay());
    EXPECT_EQ(out.server.interfaces[0].gateway_relay, 0);
}

// Each reply arrives with HTTP status 200, so the refusal has to be found in the body. A busy
// computer with data throws nothing and queues a window call instead, so a caller cannot take a
// quiet return as proof of a new token. Without data the same code 43409 throws.
TEST_F(ServiceTokenTest, RefusedRepliesFailTheConnection) {
    const QxsInstanceInfo own = Computer("D-0001", 0, "");
    struct Case {
        const char* name;
        std::string body;
        std::string thrown;
        std::string call;  // window call it queues, or ""
    };
    const std::vector<Case> cases = {
        {"wrong code", R"({"result":40416})", "The session code is incorrect. Please try again.",
         ""},
        {"busy, with data", R"({"result":43409,"messages":["In use by B"],"data":{"by":"B"}})",
         "", R"(ShowDisconnectSession(In use by B,{"by":"B"}))"},
        {"busy, no data", R"({"result":43409,"messages":["In use"]})", "Unexpected error", ""},
        {"below 40000", R"({"result":30000})", "Unexpected error", ""},
        {"common error", R"({"result":45000,"messages":["Nope"]})", "Nope(45000)", ""},
        // A success that carries no credential must not start a session
        // with an empty record or the previous computer's credential.
        {"no data", R"({"result":20200})", "Unexpected error", ""},
        {"no service token", R"({"result":20200,"data":{}})", "Unexpected error", ""},
        {"no credential",
         R"({"result":20200,"data":{"service_token":{"server":{"dev_uuid":"D-X"}}}})",
         "Unexpected error", ""},
        {"HTML page", "<html>maintenance</html>", "Unexpected error", ""},
        {"not JSON", R"({"result":20200,"data":)", "Unexpected error", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.Clear();
        // A good token first: neither it nor the store may change below.
        ConnectionInfo out;
        // Runs before anything is queued for this case and so gets the default good reply; the
        // queued body then answers the second call.
        ASSERT_EQ(Thrown([&] { service_->GetServiceToken(&own, out); }), "");
        const ConnectionInfo before = out;
        cloud_->Queue({"GET", kApi + "/service/D-0001", 200, c.body});
        EXPECT_EQ(Thrown([&] { service_->GetServiceToken(&own, out); }), c.thrown);
        EXPECT_EQ(out.credential, before.credential);
        EXPECT_EQ(out.server.dev_uuid, before.server.dev_uuid);
        EXPECT_EQ(GetClientData().lock()->GetCurrentConnection().credential, before.credential);
        // Queued window calls run when this thread processes events. Without this, the check for
        // no calls would pass even if one were waiting.
        Pump();
        if (c.call.empty())
            EXPECT_TRUE(window_.Names().empty());
        else
            EXPECT_TRUE(HasCall(c.call)) << window_.Names().size();
    }
    // The credential of the earlier computer is gone from the service, too.
    cloud_->Queue({"GET", kApi + "/service/D-0001", 200, R"({"result":20200})"});
    // The outcome is ignored on purpose: what counts is the credential the service holds after a
    // success reply that carries none.
    Thrown([&] { service_->TokenInfoAPI(&own); });
    // The token list hands out the credential the service holds.
    ConnectionInfo held;
    ASSERT_EQ(Thrown([&] { service_->GetAllServiceTokens("D-0001", held); }), "");
    EXPECT_EQ(held.credential, "");
}

// ---- Details and the token list ----

TEST_F(ServiceTokenTest, DetailIsCopiedWholeAndFailuresKeepTheLastGoodOne) {
    const QxsInstanceInfo own = Computer("D-0001", 0, "");
    ST_QXSDETAILINFO out;
    ASSERT_EQ(Thrown([&] { service_->GetQxsDetail(&own, out); }), "");
    Only(kApi + "/servers/D-0001");
    EXPECT_EQ(out.name, "Computer D-0001");
    EXPECT_EQ(out.admin_note, "note");
    EXPECT_EQ(out.idle_time, 5);
    ASSERT_EQ(out.sessions[0].size(), 1u);
    EXPECT_EQ(out.sessions[0][0].connected_by, "user@example.com");

    // One result below 40000 and one common error, to cover both ways a reply can fail.
    for (const char* body : {R"({"result":30000})", R"({"result":45000,"messages":["x"]})"}) {
        cloud_->Queue({"GET", kApi + "/servers/D-0001", 200, body});
        // A new record for each reply, so an empty name afterwards shows that the failed call
        // wrote nothing into it.
        ST_QXSDETAILINFO failed;
        EXPECT_NE(Thrown([&] { service_->GetQxsDetail(&own, failed); }), "");
        EXPECT_EQ(failed.name, "");
        EXPECT_EQ(service_->GetQxsDetailCopy().name, "Computer D-0001");
        EXPECT_EQ(service_->GetQxsDetailCopy().sessions[0].size(), 1u);
    }

    cloud_->Reset();
    // With neither UUID nor share token the request still goes out, ending in an empty segment.
    const QxsInstanceInfo none = Computer("", 0, "");
    ASSERT_EQ(Thrown([&] { service_->GetQxsDetail(&none, out); }), "");
    Only(kApi + "/servers/");
}

// A token counts as active when its status is the JSON boolean true. With A and B true and C
// without a status, B wins as the later one; the string "true" does not count, so the last case
// keeps the token held before.
TEST_F(ServiceTokenTest, TokenListKeepsTheLastActiveToken) {
    struct Case {
        const char* name;
        // Empty means that no reply is queued and the cloud's default list is used.
        std::string tokens;
        std::string share;
    };
    const std::vector<Case> cases = {
        {"default: one active after an old one", "", "ST-1"},
        {"two active: the later wins",
         R"([{"token":"A","status":true},{"token":"B","status":true},{"token":"C"}])", "B"},
        {"none active", R"([{"token":"A","status":false},{"token":"B","status":"true"}])",
         "KEEP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->Reset();
        // A session to a computer shared with this token came first.
        const QxsInstanceInfo shared = Computer("D-KEEP", 2, "KEEP");
        // Leaves the service holding share token "KEEP" and category 3, which the list request
        // below sends or falls back on.
        Thrown([&] { service_->TokenInfoAPI(&shared); });
        cloud_->Reset();
        if (!c.tokens.empty())
            cloud_->Queue({"GET", kApi + "/services", 200,
                           R"({"result":20200,"data":{"service_tokens":)" + c.tokens + "}}"});
        ConnectionInfo out;
        ASSERT_EQ(Thrown([&] { service_->GetAllServiceTokens("D-0042", out); }), "");
        EXPECT_EQ(out.server.share_token, c.share);
        // The UUID is the one asked for, not "D-KEEP" from the earlier session.
        EXPECT_EQ(out.server.dev_uuid, "D-0042");
        const QJsonObject e = Only(kApi + "/services");
        EXPECT_EQ(QueryValue(e, "dev_uuid"), "D-0042");
        EXPECT_EQ(QueryValue(e, "category"), "3");  // the shared computer's
        EXPECT_EQ(QueryValue(e, "version"), GetUserAgent());
        EXPECT_EQ(QueryValue(e, "build_mode"), "official");
    }
    cloud_->Queue({"GET", kApi + "/services", 200, R"({"result":30000})"});
    ConnectionInfo out;
    EXPECT_EQ(Thrown([&] { service_->GetAllServiceTokens("D-0042", out); }), "Unexpected error");
}

}  // namespace
