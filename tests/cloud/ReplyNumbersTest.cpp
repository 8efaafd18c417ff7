// Numbers in service replies are range-checked before conversion; the
// readers that take them keep sane values for 1e20, -1, NaN or a text.
#include <QJsonArray>
#include <limits>

#include "ServiceTestSupport.h"
#include "cloud/JsonReply.h"

namespace {

// Runs each JSON value through JsonInteger for three target types and expects a number only where
// its whole part fits the type, otherwise an empty optional.
TEST(JsonIntegerTest, ReadsOnlyNumbersThatFit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        QJsonValue value;
        std::optional<int64_t> as64;
        std::optional<uint16_t> asPort;
        std::optional<uint32_t> asU32;
    };
    // The cases sit at the edges of the types: 65536 is one too many for 16 bits and 4294967296
    // one too many for 32. The literal 9223372036854775807.0 cannot be held exactly by a double
    // and becomes 2^63, one more than int64_t can take. Fractions are cut, so 7.9 gives 7, and
    // texts such as "12" are not parsed.
    const std::vector<Case> cases = {
        {QJsonValue(443), 443, 443, 443},
        {QJsonValue(7.9), 7, 7, 7},
        {QJsonValue(-1), -1, std::nullopt, std::nullopt},
        {QJsonValue(65536), 65536, std::nullopt, 65536},
        {QJsonValue(1e20), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue(-1e20), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue(9223372036854775807.0), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue(4294967295.0), 4294967295LL, std::nullopt, 4294967295u},
        {QJsonValue(4294967296.0), 4294967296LL, std::nullopt, std::nullopt},
        {QJsonValue(nan), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue(inf), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue("12"), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue("x"), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue(true), std::nullopt, std::nullopt, std::nullopt},
        {QJsonValue(), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Wrapped in an array because a JSON document needs one or an object at the top. NaN and
        // infinity show up as null in the trace, since JSON has no form for them.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(JsonInteger<int64_t>(c.value), c.as64);
        EXPECT_EQ(JsonInteger<uint16_t>(c.value), c.asPort);
        EXPECT_EQ(JsonInteger<uint32_t>(c.value), c.asU32);
    }
    // The lower limit is exactly -2^63, which a double does hold, so it is accepted although its
    // positive counterpart is not.
    EXPECT_EQ(JsonInteger<int64_t>(QJsonValue(-9223372036854775808.0)),
              std::numeric_limits<int64_t>::min());
}

TEST_F(ServiceTest, RefreshLifetimeOutOfRangeArmsNoTimer) {
    // Each entry is pasted into the body as raw JSON, so the escaped quotes make "x" a text value.
    // Zero is a valid number but arms no timer either.
    for (const char* ttl : {"1e20", "-1", "\"x\"", "0"}) {
        SCOPED_TRACE(ttl);
        window_.Clear();
        int code = 20200;
        const std::string body =
            std::string(R"({"result":20200,"data":{"access_token":"A","access_token_ttl":)") + ttl +
            "}}";
        // An unusable lifetime is not an error: the reply is handled without a throw and only the
        // timer call is left out.
        EXPECT_EQ(Thrown([&] { service_->HandleRefreshTokenResult(Json(body.c_str()), code); }), "");
        Pump();
        EXPECT_TRUE(window_.Names().empty());
    }
    // A huge lifetime still gives the longest timer, not a wrapped one.
    int code = 20200;
    // 1e15 seconds still fits int64_t, unlike 1e20 above, so the value counts as a lifetime. Nine
    // tenths of it in milliseconds is 9e17, which is cut to the largest int.
    service_->HandleRefreshTokenResult(
        Json(R"({"result":20200,"data":{"access_token":"A","access_token_ttl":1e15}})"), code);
    Pump();
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"UpdateAccessToken_slot(2147483647)"});
}

TEST_F(ServiceTest, ListTagIdsOutOfRangeAreNoTags) {
    service_->HandleQxsListAPIResult(
        Json(R"({"result":20200,"data":{"tags":[{"tag_id":1e20,"tag_name":"huge"},)"
             R"({"tag_id":-1,"tag_name":"negative"},{"tag_id":"x","tag_name":"text"},)"
             R"({"tag_id":7,"tag_name":"seven"}],)"
             R"("servers":[{"dev_uuid":"D-1","tag_ids":[1e20,-1,"x",7]},)"
             R"({"dev_uuid":"D-2","tag_id":1e20}]}})"),
        20200);
    const auto list = service_->GetServerList();
    ASSERT_TRUE(list);
    // Of the four tags only the one with id 7 remains, which also makes it safe to look at just
    // the first element.
    ASSERT_EQ(list->tags.size(), 1u);
    EXPECT_EQ(list->tags.begin()->second.tag_name, "seven");
    ASSERT_EQ(list->instances.size(), 2u);
    // Entries keep their places here instead of being dropped: 1e20 and "x" turn into 0, while -1
    // fits int32_t and stays.
    EXPECT_EQ(list->instances[0].tag_ids, (std::vector<int32_t>{0, -1, 0, 7}));
    // The second server has a single "tag_id" rather than an array; it becomes a list with one
    // element.
    EXPECT_EQ(list->instances[1].tag_ids, (std::vector<int32_t>{0}));
    EXPECT_EQ(list->servers[1]->tag_ids, (std::vector<uint64_t>{0}));
}

// Gives a bad port in each of three places, the entry itself, its relay interface and a network
// interface. All must end as 0, where wrapping would turn -1 into 65535.
TEST_F(ServiceTest, TokenServerPortOutOfRangeIsNoPort) {
    ST_SERVERBASE record(kServerKindOwn);
    service_->ParseServerEntry(
        Json(R"({"dev_uuid":"D","pub_ip":"192.0.2.1","port":1e20,)"
             R"("relay_interface":{"ip_addr":"192.0.2.2","port":70000},)"
             R"("network_interfaces":[{"kind":"1","ip_addr":"10.0.0.1","port":-1}]})"),
        record, 0, false);
    EXPECT_EQ(record.port, 0);
    // One interface comes from "relay_interface" and one from the array. Both must exist before
    // they are indexed, and an unusable port does not remove either.
    ASSERT_EQ(record.interfaces.size(), 2u);
    EXPECT_EQ(record.interfaces[0].port, 0);
    EXPECT_EQ(record.interfaces[1].port, 0);
}

}  // namespace
