// Self-hosted and cloud sign-in end to end, region resolution and the
// two-step prompt.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "SignInTestSupport.h"

using namespace signintest;
using cloudtest::FormValue;
using cloudtest::HeaderOf;
using cloudtest::QueryValue;
using cloudtest::RawFormValue;

namespace {

class SignInFlowTest : public SignInTest {
protected:
    // The address a statistics line sent through the service now goes to,
    // as the log line of its request names it ("GET <address> [...").
    std::string StatisticsAddress() {
        // The counter makes each line unique, so the search below cannot find the request of an
        // earlier call. The closing bracket in the search text keeps check 1 from matching check
        // 10.
        const std::string line = "statistics address check " + std::to_string(++checks_);
        testsupport::OffGui([&] { service_->SendKibanaAPI(0, line); });
        const std::string log = LogText();
        const size_t referer = log.rfind(" [Referer: " + line + "]");
        if (referer == std::string::npos)
            return "<no request>";
        // The search for the address starts at the beginning of the log line that holds the
        // referer. On the log's first line rfind finds no line break and returns npos, and adding
        // 1 wraps that to 0, the start of the text.
        const size_t get = log.find("GET ", log.rfind('\n', referer) + 1);
        if (get == std::string::npos || get > referer)
            return "<no request>";
        return log.substr(get + 4, log.find(" [", get) - get - 4);
    }
    int checks_ = 0;
};

// Lets a braced list stand inside EXPECT_EQ: the preprocessor would split bare braces at their
// commas, while the parentheses of this call hold them together.
std::vector<std::string> Expected(std::initializer_list<std::string> paths) {
    return paths;
}

TEST_F(SignInFlowTest, SelfHostedSignInRegistersLoadsTeamsAndShowsTheList) {
    MakeHostline();
    const LoginOutcome outcome = Login();
    ASSERT_EQ(outcome.thrown, "");
    EXPECT_TRUE(outcome.result);

    // The order is part of the check: the verification supplies the token that the registration
    // and the features request carry.
    EXPECT_EQ(Paths(), Expected({kApi + "/user/verify", kApi + "/client", kApi + "/features",
                                 kApi + "/user/preference"}));
    const QJsonObject verify = Requests(kApi + "/user/verify").at(0);
    EXPECT_EQ(HeaderOf(verify, "Authorization"), "<none>");
    EXPECT_EQ(QueryValue(verify, "dev_uuid"), HeaderOf(verify, "X-VN-DevUUID"));
    EXPECT_EQ(QueryValue(verify, "auth_m"), "E2");
    // Self-hosted sign-in pairs mode E2 with a key number from 100 to 199; the cloud test below
    // expects E1 with a number under 100.
    const int keyNumber = std::stoi(QueryValue(verify, "auth_i"));
    EXPECT_GE(keyNumber, 100);
    EXPECT_LE(keyNumber, 199);
    // The space and the ampersand in the password would be changed or cut off by a missing escape.
    EXPECT_EQ(verify.value("password").toString().toStdString(), "Pa ss&word");
    EXPECT_EQ(QueryValue(verify, "capability_hex"), "122001180001C71803AD7C39");
    EXPECT_EQ(QueryValue(verify, "auto_login"), "0");
    EXPECT_EQ(QueryValue(verify, "email"), "user@example.com");

    const QJsonObject client = Requests(kApi + "/client").at(0);
    EXPECT_EQ(HeaderOf(client, "Authorization"), "Bearer AT-1");
    // The raw form value is compared, so the colon before the port must have been sent as %3A.
    EXPECT_EQ(RawFormValue(client, "on_premise_host"),
              "127.0.0.1%3A" + std::to_string(cloud_->HttpsPort()));
    // Holds four bytes, from the top: latest 3, default 2, minimum 0 and in use 2. That is 3 *
    // 16777216 + 2 * 65536 + 0 * 256 + 2 = 50462722.
    EXPECT_EQ(FormValue(client, "infra_gen_status"), "50462722");
    EXPECT_EQ(HeaderOf(Requests(kApi + "/features").at(0), "Authorization"), "Bearer AT-1");

    // The stand-in's preferences hold no favourites: the set is replaced
    // by that empty list too.
    EXPECT_EQ(window_.Names(), (std::vector<std::string>{"UpdateAccessToken_slot(3240000)",
                                                         "UpdateRefreshToken_slot(77760000)",
                                                         "UpdateFavoriteComputers(add,clear)",
                                                         "RefreshQxsList_slot()"}));
    auto data = GetClientData().lock();
    EXPECT_TRUE(data->IsTeamActive(1));
    EXPECT_FALSE(data->IsTeamActive(2));
    EXPECT_EQ(data->GetAccountName(), "user@example.com");
    EXPECT_EQ(SettingValue("InfraGenStatus").toInt(), 50462722);
    EXPECT_EQ(SettingValue("CloudServerID").toInt(), 245);

    // No token of the sign-in reaches the log in clear.
    const std::string log = LogText();
    for (const char* secret : {"AT-1", "RT-1", "AUTH-TOKEN-1", "Pa ss&word"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(SignInFlowTest, CloudSignInResolvesTheRegionOnce) {
    MakeCloud();
    LoginOutcome outcome = Login();
    ASSERT_EQ(outcome.thrown, "");
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(Paths(), Expected({"/gl/api/v1/regions", "/gl/api/v1/lookup", kApi + "/user/verify",
                                 kApi + "/client", kApi + "/features", kApi + "/user/preference"}));
    const QJsonObject verify = Requests(kApi + "/user/verify").at(0);
    EXPECT_EQ(QueryValue(verify, "auth_m"), "E1");
    EXPECT_LT(std::stoi(QueryValue(verify, "auth_i")), 100);
    EXPECT_EQ(verify.value("password").toString().toStdString(), "Pa ss&word");
    // The self-hosted address is left out of a cloud registration altogether, not sent empty.
    EXPECT_EQ(FormValue(Requests(kApi + "/client").at(0), "on_premise_host"), "<none>");
    EXPECT_EQ(QueryValue(Requests("/gl/api/v1/lookup").at(0), "email"), "user@example.com");

    const QJsonObject regions =
        QJsonDocument::fromJson(SettingValue("GlobalRegion").toString().toUtf8()).object();
    EXPECT_EQ(regions.value("version").toString(), "3.8.0.0");
    EXPECT_EQ(regions.value("regions").toArray().size(), 2);
    EXPECT_EQ(SettingValue("CloudRegion").toString(), "US");
    const std::string host = "127.0.0.1:" + std::to_string(cloud_->HttpsPort());
    // This sends a real statistics request, which the next line counts. It comes after the check
    // of Paths(), where the extra request would otherwise appear.
    EXPECT_EQ(StatisticsAddress(), "https://" + host + "/survey");
    EXPECT_EQ(Requests("/survey").size(), 1u);
    EXPECT_EQ(service_->RestBaseUrl(), "https://" + host);
    EXPECT_EQ(SettingValue("CloudServerID").toInt(), 240);

    // Reset empties the cloud's log but leaves the program's settings and the service alone, so
    // the second sign-in still knows its region and sends neither of the two /gl requests.
    cloud_->Reset();
    outcome = Login();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(Paths(), Expected({kApi + "/user/verify", kApi + "/client", kApi + "/features",
                                 kApi + "/user/preference"}));
}

TEST_F(SignInFlowTest, RegionListOfAnotherVersionIsFetchedAgain) {
    cloud_->WriteCloudIni();
    // The stored list is empty and carries an older version, so the base address checked below can
    // come from the fetched list alone. The region is already stored as US, which is why no lookup
    // follows.
    SetSetting("GlobalRegion", R"({"regions":[],"version":"3.7.0.0"})");
    SetSetting("CloudRegion", "US");
    MakeService();
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->ResolveRegionUrl(); }));
    EXPECT_EQ(Paths(), Expected({"/gl/api/v1/regions"}));
    EXPECT_EQ(service_->RestBaseUrl(), "https://127.0.0.1:" + std::to_string(cloud_->HttpsPort()));
}

TEST_F(SignInFlowTest, WithoutAnAccountNoLookupIsSentAndUSIsUsed) {
    MakeCloud();
    service_->SetAccount("", "");
    const std::string us = "us.example:8443";
    // EU stands first in the list, so a service that merely took the first entry would be caught.
    // The statistics host differs from the API host, which shows that /survey is built on
    // tracking_cas and not on api.
    cloud_->Queue({"GET", "/gl/api/v1/regions", 200,
                   R"({"result":20200,"data":{"regions":[)"
                   R"({"region_code":"EU","fqdn":{"api":"eu.example","tracking_cas":"t.eu"}},)"
                   R"({"region_code":"US","fqdn":{"api":")" +
                       us + R"(","tracking_cas":"t.us"}}]}})"});
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->ResolveRegionUrl(); }));
    EXPECT_EQ(Paths(), Expected({"/gl/api/v1/regions"}));
    // A host that names its port keeps it; a bare one gets 443.
    EXPECT_EQ(service_->RestBaseUrl(), "https://" + us);
    // Abandoned before it starts, the statistics request names its address
    // in the log and goes to no host.
    service_->AbandonRequests();
    EXPECT_EQ(StatisticsAddress(), "https://t.us/survey");

    // A headless run reports to the test endpoint instead.
    SetSetting("TestStatisticsUrl", "https://127.0.0.1:9/test-survey");
    // A new service is made after the setting is stored, and it is told to be headless before it
    // resolves its region.
    MakeService();
    service_->SetHeadless(true);
    service_->SetAccount("", "");
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->ResolveRegionUrl(); }));
    // This service is abandoned too, so its statistics line is logged without a request going out.
    service_->AbandonRequests();
    EXPECT_EQ(StatisticsAddress(), "https://127.0.0.1:9/test-survey");
}

TEST_F(SignInFlowTest, UnknownRecommendedRegionFailsAndIsForgotten) {
    MakeCloud();
    // The recommended region XX is not in the region list, so no address can be found for it.
    cloud_->Queue({"GET", "/gl/api/v1/lookup", 200,
                   R"({"result":20200,"data":{"recommended_region":"XX"}})"});
    LoginOutcome outcome = Login();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.thrown, kGeneric);
    EXPECT_TRUE(HasCall(std::string("ShowErrorDialog(") + kGeneric + ")"));
    EXPECT_EQ(Paths(), Expected({"/gl/api/v1/regions", "/gl/api/v1/lookup"}));
    // Both the list and the region are dropped. Had they been kept, the next sign-in would start
    // from the same unusable choice; instead it begins with the region list again, as checked
    // below.
    EXPECT_FALSE(HasSetting("GlobalRegion"));
    EXPECT_FALSE(HasSetting("CloudRegion"));
    EXPECT_EQ(service_->RestBaseUrl(), "");
    // No statistics host either: a statistics line goes nowhere.
    EXPECT_EQ(StatisticsAddress(), "");
    EXPECT_TRUE(Requests("/survey").empty());

    cloud_->Reset();
    outcome = Login();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(Paths().front(), "/gl/api/v1/regions");
    EXPECT_EQ(SettingValue("CloudRegion").toString(), "US");
}

TEST_F(SignInFlowTest, CapabilityNumberKeepsAll64Bits) {
    MakeHostline();
    // 2^63 + 1: as a double the lowest bit would be lost. The name holds the
    // key as a string value, which is not the number.
    cloud_->Queue({"PUT", kApi + "/user/verify", 200,
                   R"({"result":20200,"data":{"user":{"name":"qxc_capability",)"
                   R"("auth_token":"A"},"backend_info":{"qxc_capability":9223372036854775809}}})"});
    // The sign-in request is run by itself, without the registration and the requests that follow
    // it in Login.
    testsupport::OffGui([&] { service_->SignInAPI(); });
    auto data = GetClientData().lock();
    EXPECT_TRUE(data->HasFeatureBit(0));
    EXPECT_TRUE(data->HasFeatureBit(63));
    // Bit 1 guards against a number capped at the largest signed value, which would have bit 1 set
    // and bit 63 clear.
    EXPECT_FALSE(data->HasFeatureBit(1));
}

TEST_F(SignInFlowTest, ALinksKeyNumberThatIsNoNumberLeavesTheSignInAsTyped) {
    MakeHostline();
    // A launch link whose key number is not a number: the link's mode is
    // ignored and the typed password goes enciphered as always, without a
    // box and without ending the program.
    auto data = GetClientData().lock();
    data->SetUriParam("auth_m", "E3");
    data->SetUriParam("auth_i", "twelve");
    const LoginOutcome outcome = Login();
    // The link's parameters sit in the shared client data, so they are cleared as soon as the
    // sign-in is over and cannot reach a later one.
    data->ClearUriParams();
    EXPECT_EQ(outcome.thrown, "");
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(HasCall(std::string("ShowErrorDialog(") + kGeneric + ")"));
    const QJsonObject verify = Requests(kApi + "/user/verify").at(0);
    // E2 is the mode of an ordinary self-hosted sign-in, so the link's E3 was dropped together
    // with its key number.
    EXPECT_EQ(QueryValue(verify, "auth_m"), "E2");
    EXPECT_NE(QueryValue(verify, "auth_i"), "twelve");
}

// ---- Two-step verification ----

TEST_F(SignInFlowTest, TwoStepPromptOnTheWindowThreadVerifiesOnAWorker) {
    cloud_->SelectScript("two_step");
    MakeHostline();
    // Both results start at the opposite of what is expected, so a prompt that never opens fails
    // the test as well.
    bool wrong = true;
    std::string wrongMessage;
    bool right = false;
    QThread* promptThread = nullptr;
    // The prompt handler runs on the window's thread while the sign-in is still waiting for its
    // answer. Each code check is a network request, so it is sent from a worker through OffGui
    // even though the prompt itself stays on this thread.
    window_.onShow2SV = [&](const std::string&) {
        promptThread = QThread::currentThread();
        std::string message;
        wrong =
            testsupport::OffGui([&] { return service_->VerifyTwoSV("000000", message, false); });
        // The text is copied at once, because the second attempt passes the same variable and may
        // overwrite it.
        wrongMessage = message;
        right = testsupport::OffGui([&] { return service_->VerifyTwoSV("123456", message, true); });
    };
    const LoginOutcome outcome = Login();
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(HasCall("Show2SV_slot(Enter the code we sent)"));
    EXPECT_EQ(promptThread, QThread::currentThread());
    EXPECT_FALSE(wrong);
    EXPECT_EQ(wrongMessage, "Wrong code");
    EXPECT_TRUE(right);

    const auto verifies = Requests(kApi + "/user/verify");
    // One verification without a code opens the prompt, then come the wrong code and the right
    // one. The indexes 1 and 2 below rely on that count.
    ASSERT_EQ(verifies.size(), 3u);
    EXPECT_EQ(QueryValue(verifies[2], "security_method"), "1");
    EXPECT_EQ(QueryValue(verifies[2], "security_code"), "123456");
    // The last argument of VerifyTwoSV ends up here: true for the second attempt gives "1", false
    // for the first gives "0".
    EXPECT_EQ(QueryValue(verifies[2], "security_trust"), "1");
    EXPECT_EQ(QueryValue(verifies[1], "security_trust"), "0");

    // A renewal with the refresh token carries no two-step fields.
    cloud_->Reset();
    // The service still holds the refresh token from the sign-in above, so this request goes out
    // as a renewal. Codes left over from the prompt would show up in it.
    testsupport::OffGui([&] { service_->SignInAPI(); });
    const QJsonObject renewal = Requests(kApi + "/user/verify").at(0);
    EXPECT_EQ(QueryValue(renewal, "refresh_token"), "RT-1");
    for (const char* key : {"security_method", "security_code", "security_trust"})
        EXPECT_EQ(QueryValue(renewal, key), "<none>") << key;
}

TEST_F(SignInFlowTest, RejectedTwoStepPromptEndsTheSignInQuietly) {
    cloud_->SelectScript("two_step");
    MakeHostline();
    // The prompt is answered by cancelling, without any code being sent.
    window_.onShow2SV = [&](const std::string&) { service_->CancelTwoSV(); };
    const LoginOutcome outcome = Login();
    EXPECT_FALSE(outcome.result);
    // A false result with no error text is how a cancelled sign-in differs from a failed one,
    // which carries a message.
    EXPECT_EQ(outcome.thrown, "");
    EXPECT_FALSE(AnyErrorDialog());
    // The first verification stays the sole request: no code is checked and no client is
    // registered after the cancel.
    EXPECT_EQ(Paths(), Expected({kApi + "/user/verify"}));
}

}  // namespace
