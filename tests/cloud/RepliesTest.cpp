// Result checks, the common error path and the small replies.
#include "core/ClientData.h"
#include "ServiceTestSupport.h"
#include "core/GlobalObjects.h"

// Checks that the result code, the reply's messages, the sign-in state and KeepLogin together
// decide what is thrown, which window call is queued and whether the access token is emptied.
TEST_F(ServiceTest, CommonErrorPathByCodeMessagesAndSignInState) {
    struct Case {
        const char* reply;
        int code;
        bool signedIn;
        bool keepLogin;
        std::string thrown;
        std::vector<std::string> calls;
        bool tokenEmptied;
    };
    // The code alone does not settle the outcome. Signed in with KeepLogin, 41405 throws nothing,
    // queues a token refresh and empties the token; signed out, the same code has no visible
    // effect. A message from the reply gets the code appended, as in "Locked(41404)", but 41403
    // while signed in shows a fixed text instead.
    const std::vector<Case> cases = {
        {"{}", 40123, true, false, "Unexpected error (40123)", {}, false},
        {"{\"messages\":[\"Wrong password\"]}",
         40123,
         false,
         false,
         "Wrong password(40123)",
         {},
         false},
        {"{\"messages\":[\"Locked\"]}",
         41403,
         true,
         false,
         "Please contact your admin to verify account status.",
         {"ForceLogoff_slot()"},
         false},
        {"{\"messages\":[\"Locked\"]}", 41404, false, false, "Locked(41404)", {}, false},
        {"{\"messages\":null}", 41405, true, true, "", {"UpdateRefreshToken_slot(0)"}, true},
        {"{\"messages\":null}", 41406, true, false, "", {"ForceLogoff_slot(true)"}, false},
        {"{\"messages\":null}", 41405, false, true, "", {}, false},
        {"{\"messages\":null}", 40500, true, true, "Unexpected error (40500)", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " " + std::to_string(c.code));
        window_.Clear();
        window_.signedIn = c.signedIn;
        SetSetting("KeepLogin", c.keepLogin);
        // Handed over anew for each case, since an earlier one may have emptied the token.
        HandAccessToken(*service_, "acc");
        int code = c.code;
        // The handler on this thread, so that nothing it queued can run yet.
        std::string thrown;
        // The service throws plain std::string, so a handler for std::exception would not catch
        // it.
        try {
            service_->HandleErrorResult(Json(c.reply), code);
        } catch (const std::string& text) {
            thrown = text;
        }
        EXPECT_EQ(thrown, c.thrown);
        // Queued: nothing has run yet.
        EXPECT_TRUE(window_.Calls().empty());
        Pump();
        EXPECT_EQ(window_.Names(), c.calls);
        // An emptied token leaves nothing after "Bearer ", which is how the test sees it from
        // outside.
        EXPECT_EQ(service_->PushAuthorization() == "Authorization: Bearer ", c.tokenEmptied);
    }
    // Unlike the error path above, these checks give the generic text without the code. For
    // RequireSuccess even 20201 is a failure.
    int code = 20200;
    EXPECT_EQ(Thrown([&] { service_->CheckResult(Json("{}"), code); }), "");
    code = 30000;
    EXPECT_EQ(Thrown([&] { service_->CheckResult(Json("{}"), code); }), "Unexpected error");
    code = 20201;
    EXPECT_EQ(Thrown([&] { service_->RequireSuccess(code); }), "Unexpected error");
}

TEST_F(ServiceTest, RefreshReplyRestartsTheTimerWithinRange) {
    struct Case {
        const char* reply;
        std::vector<std::string> calls;
    };
    // The timer runs for nine tenths of the lifetime: 3600 s gives 3240000 ms. For 2592000 s that
    // would be 2332800000 ms, more than an int holds, so the largest int is used. Without a
    // lifetime no timer call is made.
    const std::vector<Case> cases = {
        {R"({"data":{"access_token":"n1","access_token_ttl":3600}})",
         {"UpdateAccessToken_slot(3240000)"}},
        {R"({"data":{"access_token":"n2","access_token_ttl":2592000}})",
         {"UpdateAccessToken_slot(2147483647)"}},
        {R"({"data":{"access_token":"n3"}})", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        window_.Clear();
        int code = 20200;
        service_->HandleRefreshTokenResult(Json(c.reply), code);
        // A direct call on the main window's own thread.
        EXPECT_EQ(window_.Names(), c.calls) << c.reply;
        // The new token is taken over in each case, also in the third, where the timer is left
        // alone.
        EXPECT_EQ(service_->PushAuthorization(), "Authorization: Bearer n" + std::to_string(++n));
    }
    // From another thread the call is queued to the window's thread.
    window_.Clear();
    std::thread worker([&] {
        int code = 20200;
        service_->HandleRefreshTokenResult(
            Json(R"({"data":{"access_token":"w","access_token_ttl":10}})"), code);
    });
    // Joined before the checks, so the reply has been fully handled and what is still missing can
    // only be the queued call.
    worker.join();
    EXPECT_TRUE(window_.Calls().empty());
    Pump();
    // Stops the test here if the call did not arrive, as the next line reads the first entry.
    ASSERT_EQ(window_.Calls().size(), 1u);
    EXPECT_EQ(window_.Calls()[0].thread, window_.thread());
}

TEST_F(ServiceTest, SingleSignOnStartAndRegistration) {
    int code = 20200;
    service_->HandleXAuthResult(Json(R"({"data":{"xauth_session_id":"s1","polling_interval":5}})"),
                                code);
    // The polls name the session the start reply gave.
    EXPECT_NE(service_->BuildRequestParams(RequestKind::kXAuthResult).find("xauth_session_id=s1"),
              std::string::npos);

    // Set beforehand because the window call made for code 41416 carries this address.
    service_->SetAccountEmail("me@x.y");
    // This code has two effects: the message is thrown to the caller and the switch of the login
    // page is queued for the window.
    code = 41416;
    EXPECT_EQ(
        Thrown([&] { service_->HandleXAuthResult(Json(R"({"messages":["Use SSO"]})"), code); }),
        "Use SSO(41416)");
    Pump();
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"SwitchLoginPage(me@x.y)"});

    code = 20200;
    // The reply is empty, yet a success code is enough to store the status number.
    service_->HandleInitQxcResult(Json("{}"), code);
    EXPECT_EQ(GetUserSettings().lock()->Value("InfraGenStatus").toUInt(), 50462722u);
}

TEST_F(ServiceTest, RegionCacheAndUuidResetChecks) {
    // With nothing cached there is nothing to be outdated. Once a text is stored, an older
    // version, a missing version and unreadable JSON all count as outdated.
    EXPECT_FALSE(service_->IsRegionCacheOutdated());
    for (const auto& [text, outdated] :
         std::vector<std::pair<QString, bool>>{{R"({"version":"3.8.0.0"})", false},
                                               {R"({"version":"3.7.0.0"})", true},
                                               {R"({"regions":[]})", true},
                                               {"not json", true}}) {
        SetSetting("GlobalRegion", text);
        EXPECT_EQ(service_->IsRegionCacheOutdated(), outdated) << text.toStdString();
    }

    EXPECT_FALSE(service_->CheckUuidReset());  // no device id
    SetSetting("Uuid", "aaa");
    // Takes the stored id into the service; the later checks compare the settings file with it.
    service_->UpdateDeviceInfo();
    EXPECT_FALSE(service_->CheckUuidReset());
    // Another writer changes the file behind the shared settings object.
    {
        // The block matters: QSettings writes its changes out at the latest when it is destroyed,
        // so the file holds "bbb" before the next check.
        QSettings other(QString::fromStdString(SettingsPath()), QSettings::IniFormat);
        other.setValue("Uuid", "bbb");
    }
    EXPECT_TRUE(service_->CheckUuidReset());
}

TEST_F(ServiceTest, NetworkAndRelayInterfaces) {
    NetInterfaceInfo number;
    // A numeric kind is not accepted, and the key stays empty along with it. Port 70000 does not
    // fit 16 bits; wrapped, it would have become 4464.
    service_->ReadNetworkInterface(
        Json(R"({"kind":4,"key":"k","ip_addr":"10.0.0.1","port":70000})"), number, false, false);
    EXPECT_EQ(number.kind, 0);
    EXPECT_EQ(number.key, "");
    EXPECT_EQ(number.port, 0);  // no port rather than a wrapped one

    NetInterfaceInfo text;
    service_->ReadNetworkInterface(
        Json(R"({"kind":"4","key":"k","mac_addr":"m","ip_addr":"10.0.0.2","port":1})"), text, false,
        false);
    EXPECT_EQ(text.kind, 4);
    EXPECT_EQ(text.key, "k");
    EXPECT_EQ(text.mac_addr, "m");

    // Set before the read because the relay's port comes from this address: the result is 8443,
    // not the 443 in the reply.
    GetClientData().lock()->SetHostlineServerUrl("gw.example.com:8443");
    NetInterfaceInfo relay;
    service_->ReadNetworkInterface(
        Json(R"({"fqdn":"relay.example.com","relay_key_qxc":"rk","ip_addr":"1.2.3.4","port":443})"),
        relay, true, true);
    EXPECT_EQ(relay.kind, 3);
    // The host name from "fqdn" takes the place of the numeric address here.
    EXPECT_EQ(relay.ip_addr, "relay.example.com");
    EXPECT_EQ(relay.port, 8443);
    EXPECT_EQ(relay.relay_key_qxc, "rk");
    EXPECT_EQ(relay.gateway_relay, 1);
}
