// Token renewal, refused tokens, the wait for the sign-in worker and the
// idle sign-out.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <QWindow>

#include "SignInTestSupport.h"
#include "common/DeviceIdentity.h"
#include "Wait.h"
#include "ServeEvents.h"

using namespace signintest;
using cloudtest::FormValue;
using cloudtest::HeaderOf;
using cloudtest::QueryValue;

namespace {

class TokensTest : public SignInTest {
protected:
    // Login pumps before it returns, so the sign-in's own window calls are already recorded when
    // Clear wipes them and cannot turn up in the test's list.
    void SignedIn() {
        const LoginOutcome outcome = Login();
        ASSERT_EQ(outcome.thrown, "");
        ASSERT_TRUE(outcome.result);
        // The service reads this flag through the callback MakeService passes to SetMainWindow.
        window_.signedIn = true;
        window_.Clear();
        cloud_->Reset();
    }
};

TEST_F(TokensTest, AccessTokenRenewalAndRefreshSignIn) {
    MakeHostline();
    SignedIn();
    testsupport::OffGui([&] { service_->RefreshTokenAPI(); });
    // The timer update reaches the window as a queued call, so it has to be served before Names is
    // compared.
    Pump();
    const QJsonObject refresh = Requests(kApi + "/refresh_token").at(0);
    EXPECT_EQ(HeaderOf(refresh, "Authorization"), "Bearer AT-1");
    EXPECT_EQ(FormValue(refresh, "email"), "user@example.com");
    EXPECT_EQ(FormValue(refresh, "dev_uuid"), GetDeviceUuid());
    EXPECT_EQ(FormValue(refresh, "refresh_token"), "RT-1");
    EXPECT_EQ(service_->HeldBearerAuthorization(), "Authorization: Bearer AT-2");
    // 3240000 ms is 90 % of a 3600 s access token lifetime. The refresh token's timer is left
    // alone here.
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"UpdateAccessToken_slot(3240000)"});

    cloud_->Reset();
    testsupport::OffGui([&] { service_->SignInAPI(); });
    // The renewal replaced the access token only, so the next sign-in still presents RT-1.
    const QJsonObject renewal = Requests(kApi + "/user/verify").at(0);
    EXPECT_EQ(QueryValue(renewal, "auto_login"), "1");
    EXPECT_EQ(QueryValue(renewal, "refresh_token"), "RT-1");
}

TEST_F(TokensTest, RefusedRefreshTokenFallsBackToTheAccountOnce) {
    MakeHostline();
    SignedIn();
    HandSignInTokens(*service_, "", "RT-bad", "");
    // A second sign-in that waited for the mutex the first one holds would
    // never return.
    auto done = std::async(std::launch::async, [this] { service_->SignInAPI(); });
    ASSERT_EQ(done.wait_for(testsupport::kWaitLimit), std::future_status::ready);
    // get() rethrows what SignInAPI threw, so an exception fails the test instead of being lost
    // with the future.
    done.get();
    const auto verifies = Requests(kApi + "/user/verify");
    // Exactly two requests: one with the refused token, one with the account. A third would mean
    // that the fallback repeats itself.
    ASSERT_EQ(verifies.size(), 2u);
    EXPECT_EQ(QueryValue(verifies[0], "refresh_token"), "RT-bad");
    EXPECT_EQ(QueryValue(verifies[1], "refresh_token"), "<none>");
    EXPECT_EQ(QueryValue(verifies[1], "auto_login"), "0");
    // The second sign-in's token is the one the next renewal sends.
    cloud_->Reset();
    testsupport::OffGui([&] { service_->SignInAPI(); });
    EXPECT_EQ(QueryValue(Requests(kApi + "/user/verify").at(0), "refresh_token"), "RT-1");
}

TEST_F(TokensTest, RejectedAccessTokenRenewsAtOnceThenSignsOutOnTwoStep) {
    MakeHostline();
    SignedIn();
    SetSetting("KeepLogin", true);
    cloud_->Queue({"POST", kApi + "/client", 200, R"({"result":41405,"messages":null})"});
    EXPECT_EQ(Thrown([&] { service_->InitQxcAPI(); }), "");
    Pump();
    // A delay of 0 asks for the renewal at once. The whole-list comparison also rules out an error
    // dialog.
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"UpdateRefreshToken_slot(0)"});
    // Nothing follows "Bearer ": the rejected access token is no longer held for the push
    // connection.
    EXPECT_EQ(service_->PushAuthorization(), "Authorization: Bearer ");

    // The immediate renewal cannot answer a two-step demand.
    window_.Clear();
    cloud_->Queue({"PUT", kApi + "/user/verify", 200,
                   R"({"result":41405,"commands":{"two_step_verification":true}})"});
    EXPECT_EQ(Thrown([&] { service_->SignInAPI(); }), "");
    Pump();
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"ForceLogoff_slot(true)"});
}

TEST_F(TokensTest, TokenLifetimesBecomeTimerValues) {
    struct Case {
        int accessTtl;
        int refreshTtl;
        std::vector<std::string> calls;
    };
    // Delays are 90 % of the lifetime in milliseconds: 86400 s gives 77760000. Lifetimes of zero
    // or less must give no call, since a delay of 0 would ask for an immediate renewal.
    const std::vector<Case> cases = {
        {3600, 86400, {"UpdateAccessToken_slot(3240000)", "UpdateRefreshToken_slot(77760000)"}},
        // 30 days: 90 % does not fit an int; the timer gets the largest value.
        {3600, 2592000, {"UpdateAccessToken_slot(3240000)", "UpdateRefreshToken_slot(2147483647)"}},
        {0, -5, {}},
    };
    MakeHostline();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refreshTtl);
        window_.Clear();
        // The idle limit of 0 keeps StartIdleTimer_slot() out of the list, which then holds token
        // timers alone.
        cloud_->Queue(
            {"PUT", kApi + "/user/verify", 200, SignInReply(c.accessTtl, c.refreshTtl, 0)});
        testsupport::OffGui([&] { service_->SignInAPI(); });
        Pump();
        EXPECT_EQ(window_.Names(), c.calls);
    }
}

// ---- The wait for the sign-in worker ----

TEST_F(TokensTest, WorkerPastTheLimitIsALoginTimeout) {
    loginWait_.limitMs = 200;
    MakeHostline();
    cloud_->Queue({"POST", kApi + "/client", 200, R"({"result":20200})", 1.0});
    const LoginOutcome outcome = Login();
    EXPECT_FALSE(outcome.result);
    // A time-out is reported through the dialog and a false result, not through a thrown text.
    EXPECT_EQ(outcome.thrown, "");
    EXPECT_TRUE(HasCall("ShowErrorDialog(Login timeout)"));
    EXPECT_FALSE(HasCall("RefreshQxsList_slot()"));
    // The abandoned worker goes no further.
    EXPECT_TRUE(Requests(kApi + "/features").empty());
}

TEST_F(TokensTest, CancelDuringRegistrationEndsQuietly) {
    MakeHostline();
    // Held until the cancel: the registration is under way when it comes.
    cloudtest::QueuedReply registration{"POST", kApi + "/client", 200, R"({"result":20200})"};
    registration.hold = "registration";
    cloud_->Queue(registration);
    // Login(false) runs through std::async instead of Login(), because this thread must stay free
    // to cancel in the middle of it.
    auto login = std::async(std::launch::async, [this] { return service_->Login(false); });
    QElapsedTimer timer;
    timer.start();
    while (Requests(kApi + "/client").empty() && timer.elapsed() < testsupport::kWaitLimitMs)
        testsupport::ServeEventsBriefly();
    // Cancel comes before the release. The other way round, the reply could let the worker go on
    // to /features before it saw the cancel.
    service_->CancelLogin();
    cloud_->Release("registration");
    // Polls instead of blocking in get(), so that calls queued for the main thread are still
    // served while Login winds up.
    while (login.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        testsupport::ServeEventsBriefly();
    EXPECT_FALSE(login.get());
    // A dialog queued at the very end would only be recorded now, so the check for none has to
    // follow.
    Pump();
    EXPECT_FALSE(AnyErrorDialog());
    EXPECT_TRUE(Requests(kApi + "/features").empty());
    EXPECT_TRUE(Requests(kApi + "/user/preference").empty());
}

TEST_F(TokensTest, WorkerThatFinishedBeforeTheWaitCounts) {
    // Without the worker's signal being kept, the wait would run into this
    // limit and report a time-out.
    loginWait_.limitMs = 3000;
    // Delays the wait until the worker's list refresh is recorded, so the worker's signal comes
    // first. Sleeping is enough here, as the main thread serves the queue in OnWorker.
    loginWait_.before = [this] {
        while (window_.Count("RefreshQxsList_slot()") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    MakeHostline();
    const LoginOutcome outcome = Login();
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(AnyErrorDialog());
}

// ---- Idle sign-out ----

TEST_F(TokensTest, UserInputPostponesTheIdleSignOut) {
    // The service is never told of this widget, so input to a window it does not know must count
    // too.
    QWidget widget;
    widget.resize(100, 100);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, testsupport::kWaitLimitMs));
    MakeHostline();
    cloud_->Queue({"PUT", kApi + "/user/verify", 200, SignInReply(3600, 86400, 3)});
    testsupport::OffGui([&] { service_->SignInAPI(); });
    ASSERT_TRUE(WaitForCall("StartIdleTimer_slot()"));
    ASSERT_TRUE(service_->IdleTimer().isActive());
    EXPECT_EQ(service_->IdleTimer().interval(), 3000);

    // The move restarts the countdown the sign-in armed, whole.
    idle_->Mark();
    // windowHandle() is null until the widget has a native window, hence the show and the wait for
    // exposure above.
    QTest::mouseMove(widget.windowHandle(), QPoint(20, 30));
    EXPECT_TRUE(idle_->Restarted());
    EXPECT_EQ(idle_->interval(), 3000);
    EXPECT_FALSE(HasCall("ForceLogoff_slot(false)"));
}

TEST_F(TokensTest, AnIdleTimeBeyondWhatATimerHoldsIsBounded) {
    MakeHostline();
    // 2,200,000 s: 2.2e9 ms would wrap a 32-bit interval to a negative one.
    for (int idle : {2200000, 2147483647}) {
        SCOPED_TRACE(idle);
        // Without this, the first round's StartIdleTimer_slot() would satisfy the second round's
        // WaitForCall at once.
        window_.Clear();
        cloud_->Queue({"PUT", kApi + "/user/verify", 200, SignInReply(3600, 86400, idle)});
        testsupport::OffGui([&] { service_->SignInAPI(); });
        ASSERT_TRUE(WaitForCall("StartIdleTimer_slot()"));
        // A 32-bit millisecond interval holds 2147483 whole seconds, so both inputs lie beyond it
        // and must end at the same bound.
        EXPECT_EQ(service_->IdleTimer().interval(), ZNBService::kMaxIdleLogoutSeconds * 1000);
        EXPECT_TRUE(service_->IdleTimer().isActive());
        EXPECT_FALSE(HasCall("ForceLogoff_slot(false)"));
    }
}

TEST_F(TokensTest, IdleTimeOutSignsOutOnceHoweverOftenItWasArmed) {
    MakeHostline();
    // Two sign-in replies with an idle limit (a sign-in and a renewal) arm
    // the timer twice before it runs out.
    for (int i = 0; i < 2; ++i) {
        cloud_->Queue({"PUT", kApi + "/user/verify", 200, SignInReply(3600, 86400, 1)});
        testsupport::OffGui([&] { service_->SignInAPI(); });
    }
    // Both armings must be in before the timer runs out, or the second would start it again
    // afterwards.
    ASSERT_TRUE(testsupport::WaitFor([&] { return window_.Count("StartIdleTimer_slot()") == 2; },
                                     testsupport::kWaitLimit, testsupport::ServeEventsBriefly));
    EXPECT_EQ(idle_->interval(), 1000);
    ASSERT_TRUE(idle_->RunOut());
    Pump();
    // A handler connected anew at each arming would sign out twice here.
    EXPECT_EQ(window_.Count("ForceLogoff_slot(false)"), 1u);
    EXPECT_EQ(window_.Count("ShowErrorDialog(You have been logged out due to inactivity.)"), 1u);
    EXPECT_FALSE(service_->IdleTimer().isActive());
}

TEST_F(TokensTest, NoIdleLimitArmsNothing) {
    MakeHostline();
    cloud_->Queue({"PUT", kApi + "/user/verify", 200, SignInReply(3600, 86400, 0)});
    ASSERT_TRUE(Login().result);
    // Serves events a while longer, so that a late arming would be recorded before its absence is
    // checked.
    Pump(200);
    EXPECT_FALSE(HasCall("StartIdleTimer_slot()"));
    EXPECT_FALSE(service_->IdleTimer().isActive());
}

}  // namespace
