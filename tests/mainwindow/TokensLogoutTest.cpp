// Token timers with short lifetimes from the stand-in and an injected clock,
// the sign-out sequence and its delays, closing the window under running
// workers, and Exit.
#include <QSignalSpy>
#include <QThreadPool>
#include <condition_variable>
#include <mutex>

#include "MainWindowTestSupport.h"
#include "OffGui.h"
#include "ServiceTokens.h"
#include "common/DeviceIdentity.h"
#include "common/Formatting.h"
#include "common/Abandoned.h"
#include "common/CrossThread.h"
#include "core/ClientData.h"
#include "core/CommandLine.h"
#include "core/GlobalObjects.h"
#include "transport/PushWebSocket.h"
#include "GuiHeartbeat.h"
#include "Wait.h"

using namespace mwtest;

namespace {

std::string Tokens(int accessTtl, double refreshTtl) {
    return R"({"result":20200,"data":{"user":{"auth_tokens":{"access_token":"AT-1","refresh_token":"RT-1","access_token_ttl":)" +
           std::to_string(accessTtl) + R"(,"refresh_token_ttl":)" +
           std::to_string(static_cast<long long>(refreshTtl)) +
           R"(},"auth_token":"AUTH-1","name":"U"}}})";
}

// The refresh token a renewal would send now ("" for none).
std::string RefreshTokenSent(ZNBService& service) {
    for (const auto& piece :
         SplitString(service.BuildRequestParams(RequestKind::kRefreshToken), "&"))
        if (piece.rfind("refresh_token=", 0) == 0)
            return piece.substr(14);
    return "<none>";
}

class Timers : public MainWindowTest {
protected:
    void SignIn(const std::string& verifyBody = std::string()) {
        if (!verifyBody.empty())
            cloud_->Queue({"PUT", kApi + "/user/verify", 200, verifyBody});
        TypeAccount("user@example.com", "secret1");
        window_->CurrentLoginButton()->click();
        ASSERT_TRUE(WaitFor([&] { return ui().action_Log_out->isEnabled(); }, testsupport::kWaitLimitMs))
            << ErrorTexts();
    }
    size_t Refreshes() { return cloud_->LogOf(kApi + "/refresh_token").size(); }
    // Sign-ins that carry a refresh token.
    size_t Renewals() {
        size_t n = 0;
        for (const QJsonObject& e : cloud_->LogOf(kApi + "/user/verify")) {
            const bool form = cloudtest::FormValue(e, "refresh_token") != "<none>";
            const bool query = cloudtest::QueryValue(e, "refresh_token") != "<none>";
            n += (form || query) ? 1 : 0;
        }
        return n;
    }
    // The deadline checks that found the refresh deadline passed.
    size_t Expired() {
        return testsupport::Occurrences(LogText(), "RefreshToken expired: RefreshTokenUpdate");
    }
    void CheckDeadline() { QMetaObject::invokeMethod(window_.get(), "DeadlineCheck"); }
    int64_t now_ = 1'700'000'000'000;
};

TEST_F(Timers, AccessTokenIsRenewedAtNinetyPercentOfItsLifetimeAndReArmed) {
    Hostline();
    MakeWindow();
    // Counted from the click: the timer starts at the sign-in reply.
    QElapsedTimer timer;
    timer.start();
    SignIn(Tokens(2, 86400));
    // 90 % of 2 s: the renewal comes 1.8 s after the reply at the earliest.
    ASSERT_TRUE(WaitFor([&] { return Refreshes() == 1; }, testsupport::kWaitLimitMs));
    EXPECT_GE(timer.elapsed(), 1800);
    // The renewal's reply (3600 s) re-arms the single-shot timer at 90 %.
    ASSERT_TRUE(WaitFor([&] { return window_->AccessTokenTimer().isActive(); }, testsupport::kWaitLimitMs));
    EXPECT_TRUE(window_->AccessTokenTimer().isSingleShot());
    EXPECT_EQ(window_->AccessTokenTimer().interval(), 3240000);
    Pump(200);
    EXPECT_EQ(Refreshes(), 1u);
}

TEST_F(Timers, ImmediateRefreshRenewsOnceAndSetsTheDeadlineASecondAhead) {
    Hostline();
    clocks_.epochMs = [this] { return now_; };
    MakeWindow();
    // A sign-in reply left the refresh token the renewal sends.
    HandSignInTokens(*window_->Service(), "", "RT-1", "");
    // The renewal's reply (AT-2/RT-2, as the stand-in renews RT-1) is held
    // while the deadline is checked.
    cloud_->Queue({"PUT", kApi + "/user/verify", 200,
                   R"({"result":20200,"data":{"user":{"auth_tokens":{"access_token":"AT-2",)"
                   R"("refresh_token":"RT-2","access_token_ttl":3600,"refresh_token_ttl":86400},)"
                   R"("auth_token":"AUTH-2","name":"U"}}})",
                   0, false, false, {}, {}, 1, false, "renewal"});
    const int64_t start = now_;
    window_->UpdateRefreshToken_slot(0);
    EXPECT_TRUE(window_->DeadlineTimer().isActive());
    EXPECT_EQ(window_->DeadlineTimer().interval(), 15000);
    ASSERT_TRUE(WaitFor([&] { return Renewals() == 1; }, testsupport::kWaitLimitMs));
    // The deadline lies a second ahead: a check finds it passed only then.
    now_ = start + 999;
    CheckDeadline();
    EXPECT_EQ(Expired(), 0u);
    now_ = start + 1000;
    CheckDeadline();
    EXPECT_GE(Expired(), 1u);
    cloud_->Release("renewal");
    // The renewal's reply moves the deadline; the check then does nothing.
    ASSERT_TRUE(WaitFor(
        [&] {
            return window_->Service()->HeldBearerAuthorization() == "Authorization: Bearer AT-2" &&
                   window_->Workers().Running() == 0;
        },
        testsupport::kWaitLimitMs));
    const size_t expired = Expired();
    CheckDeadline();
    Pump(300);
    EXPECT_EQ(Expired(), expired);
    EXPECT_EQ(Renewals(), 1u);
    // The renewal's reply (AT-2/RT-2) is the one held.
    EXPECT_EQ(window_->Service()->HeldBearerAuthorization(), "Authorization: Bearer AT-2");
}

TEST_F(Timers, ThirtyDayRefreshLifetimeIsClampedAndTheDeadlineKeptIn64Bits) {
    Hostline();
    clocks_.epochMs = [this] { return now_; };
    MakeWindow();
    SignIn(Tokens(3600, 2592000));
    // The reply's calls to the window were queued before its worker ended;
    // once this thread's own call runs, they have run.
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }, testsupport::kWaitLimitMs));
    bool settled = false;
    QMetaObject::invokeMethod(window_.get(), [&] { settled = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(WaitFor([&] { return settled; }, testsupport::kWaitLimitMs));
    Pump(300);
    EXPECT_EQ(Renewals(), 0u);
    // The timer takes at most 2^31 - 1 ms; the deadline a second beyond
    // that, past 32 bits, is where a check first finds it passed.
    const int64_t signedIn = now_;
    now_ = signedIn + 2147484646LL;
    CheckDeadline();
    EXPECT_EQ(Expired(), 0u);
    // A machine that slept past the deadline renews at the next check.
    now_ = signedIn + 2147484647LL;
    CheckDeadline();
    ASSERT_TRUE(WaitFor([&] { return Renewals() == 1; }, testsupport::kWaitLimitMs));
    EXPECT_GE(Expired(), 1u);
}

TEST_F(Timers, AnOutageShowsOneErrorBoxAndLogsEveryFailure) {
    Hostline();
    MakeWindow();
    SignIn();
    for (int i = 0; i < 3; ++i)
        cloud_->Queue({"PUT", kApi + "/user/verify", 500,
                       R"({"result":50000,"messages":["Service unavailable"]})"});
    // Each renewal runs on a worker; the next starts once it has ended.
    for (int i = 0; i < 3; ++i) {
        QMetaObject::invokeMethod(window_.get(), "RefreshTokenUpdate");
        ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
        Pump(20);
    }
    Pump(300);
    EXPECT_EQ(ErrorBoxes().size(), 1u) << ErrorTexts();
    const std::string log = LogText();
    size_t lines = 0;
    for (size_t at = log.find("UpdateRefreshToken error:"); at != std::string::npos;
         at = log.find("UpdateRefreshToken error:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
    // A renewal that succeeds ends the outage: the next one is shown again.
    window_->UpdateRefreshToken_slot(3600000);
    cloud_->Queue({"PUT", kApi + "/user/verify", 500,
                   R"({"result":50000,"messages":["Service unavailable"]})"});
    QMetaObject::invokeMethod(window_.get(), "RefreshTokenUpdate");
    ASSERT_TRUE(WaitFor([&] { return ErrorBoxes().size() == 2; }));
}

TEST_F(Timers, LaunchLinkHandedOverWhileSignedInNeitherEndsTheProgramNorSendsThePassword) {
    Hostline();
    MakeWindow();
    SignIn();
    // Links another program hands to the running instance; the renewal
    // that follows builds its sign-in from them on a worker.
    for (const char* link : {"com.corvantis.teamline://auth_m=E3&auth_i=x",
                             "com.corvantis.teamline://auth_m=E3&auth_i=99999999999",
                             "com.corvantis.teamline://auth_m=E3&auth_i=42"}) {
        SCOPED_TRACE(link);
        std::string text = link;
        char* argv[] = {nullptr, &text[0], nullptr};
        HandleCommandLine(2, argv);
        window_->ReloadUriLaunch();
        const size_t before = cloud_->LogOf(kApi + "/user/verify").size();
        window_->RefreshTokenUpdate();
        ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(kApi + "/user/verify").size() == before + 1; }));
        ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
        Pump(20);
        const QJsonObject signIn = cloud_->LogOf(kApi + "/user/verify").back();
        // Enciphered under the client's own key: the stand-in reads it back.
        EXPECT_EQ(signIn.value("password").toString(), "secret1");
        EXPECT_EQ(cloudtest::QueryValue(signIn, "auth_m"), "E2");
        EXPECT_EQ(LogText().find("secret1"), std::string::npos);
    }
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(ui().action_Log_out->isEnabled());
    GetClientData().lock()->ClearUriParams();
}

TEST_F(Timers, IdleTimerStartsSingleShot) {
    Cloud();
    MakeWindow();
    window_->Service()->IdleTimer().setInterval(60000);
    window_->Service()->IdleTimer().setSingleShot(false);
    QMetaObject::invokeMethod(window_.get(), "StartIdleTimer_slot");
    EXPECT_TRUE(window_->Service()->IdleTimer().isSingleShot());
    EXPECT_TRUE(window_->Service()->IdleTimer().isActive());
}

// ---- Sign-out ----

// Records the sign-out steps that later parts fill, with what the window
// looks like at each, so their order shows.
class RecordingWindow : public QXC_MainWindow {
public:
    using QXC_MainWindow::QXC_MainWindow;
    std::vector<std::string> steps;
    // The access token the service holds now, as the push channel sends it.
    std::string HeldToken() {
        const std::string line = Service()->PushAuthorization();
        return line.substr(line.rfind(' ') + 1);
    }

protected:
    void CloseChildDialogs() override { steps.push_back("CloseChildDialogs"); }
    void CloseAllSessions() override {
        steps.push_back(std::string("CloseAllSessions signedIn=") + (IsSignedIn() ? "1" : "0"));
    }
    void ResetWebSocketStep() override {
        steps.push_back(std::string("ResetWebSocket signedIn=") + (IsSignedIn() ? "1" : "0"));
    }
    void DeleteQapDialog() override {
        steps.push_back(std::string("DeleteQapDialog model=") +
                        (Form()->treeView->model() ? "1" : "0"));
    }
    void RemoveEmptyListPage() override {
        steps.push_back(std::string("RemoveEmptyListPage timers=") +
                        (AccessTokenTimer().isActive() || DeadlineTimer().isActive() ? "1" : "0") +
                        " qap=" + Form()->lineEdit_qap->text().toStdString());
    }
    void ClearListRecord() override {
        steps.push_back("ClearListRecord token=" + HeldToken());
        QXC_MainWindow::ClearListRecord();
    }
    void ClearSavedCredentials(bool keepPwd) override {
        steps.push_back(std::string("ClearSavedCredentials keep=") + (keepPwd ? "1" : "0") +
                        " page=" + std::to_string(Form()->mainUiPage->currentIndex()));
    }
    void UnlinkQxc() override {
        steps.push_back(std::string("UnlinkQxc actions=") +
                        (Form()->action_Log_out->isEnabled() ? "1" : "0") +
                        " token=" + HeldToken());
        QXC_MainWindow::UnlinkQxc();
    }
};

class Logout : public Timers {
protected:
    RecordingWindow& MakeRecording() {
        auto* w = new RecordingWindow(nullptr, false);
        window_.reset(w);
        w->show();
        return *w;
    }
};

TEST_F(Logout, RunsTheStepsInOrder) {
    Hostline();
    RecordingWindow& w = MakeRecording();
    SignIn();
    ui().mainUiPage->setCurrentIndex(4);
    ui().lineEdit_qap->setText("123456789");
    QObject::connect(&w, &QXC_MainWindow::LogoutSignal, [&] { w.steps.push_back("LogoutSignal"); });
    // Showing the first list after sign-in also clears the empty-list page;
    // only the sign-out's own steps count here.
    w.steps.clear();
    w.Logout(false);
    const std::vector<std::string> expected = {
        "LogoutSignal",
        "CloseChildDialogs",
        "CloseAllSessions signedIn=1",
        "ResetWebSocket signedIn=0",
        "DeleteQapDialog model=0",
        "RemoveEmptyListPage timers=0 qap=",
        // The unlink still carries the account's token; the list record is
        // cleared after the credentials.
        "UnlinkQxc actions=1 token=AT-1",
        "ClearListRecord token=",
        "ClearSavedCredentials keep=0 page=1",
    };
    EXPECT_EQ(w.steps, expected);
    EXPECT_FALSE(ui().action_Log_out->isEnabled());
    EXPECT_FALSE(ui().actionShow_Favorites->isEnabled());
    EXPECT_FALSE(ui().action_Invite_User->isEnabled());
    EXPECT_TRUE(ui().action_Learn_More_About_Corvantis_QAP->isVisible());
}

TEST_F(Logout, ForcedAfterThreeSecondsChosenAfterThreeHundredMs) {
    Hostline();
    MakeWindow();
    SignIn();
    // When each sign-out announced itself, and whether the password field
    // still held the password then (a sign-out that keeps it leaves it).
    QElapsedTimer timer;
    std::vector<qint64> at;
    std::vector<bool> password;
    QObject::connect(window_.get(), &QXC_MainWindow::LogoutSignal, window_.get(), [&] {
        at.push_back(timer.elapsed());
        password.push_back(!ui().lineEdit_password_RAZUV->text().isEmpty());
    });
    timer.start();
    QMetaObject::invokeMethod(window_.get(), "ForceLogoff_slot", Qt::QueuedConnection);
    ASSERT_TRUE(WaitFor([&] { return at.size() == 1; }, testsupport::kWaitLimitMs));
    // A three-second single shot is a coarse timer, which Qt may fire up to
    // 5% early (2850 ms); earlier than that is a wrong delay. Both clocks
    // count whole milliseconds, so the firing may read one below.
    EXPECT_GE(at[0], 2849);

    SignIn();
    at.clear();
    password.clear();
    timer.restart();
    // A forced sign-out that keeps the password, then the chosen one, which
    // does not: the chosen one comes first, however late a loaded machine
    // fires the two timers, so the forced one finds the field cleared.
    window_->ForceLogoff_slot(true);
    ui().action_Log_out->trigger();
    EXPECT_TRUE(window_->IsSignedIn());
    ASSERT_TRUE(WaitFor([&] { return at.size() == 2; }, testsupport::kWaitLimitMs));
    EXPECT_GE(at[0], 250);
    EXPECT_EQ(password, (std::vector<bool>{true, false}));
}

TEST_F(Logout, TwoForcedSignOutsLeaveTheDefaultPageAndTheInactivityTextOnTop) {
    Hostline();
    MakeWindow();
    SignIn();
    ui().mainUiPage->setCurrentIndex(4);
    // Each sign-out announces itself first; the test goes on once both ran
    // (three seconds after each call), however late a loaded machine fires
    // their timers.
    QSignalSpy signOuts(window_.get(), &QXC_MainWindow::LogoutSignal);
    QMetaObject::invokeMethod(window_.get(), "ForceLogoff_slot", Qt::QueuedConnection,
                              Q_ARG(bool, false));
    QMetaObject::invokeMethod(window_.get(), "ShowErrorDialog", Qt::QueuedConnection,
                              Q_ARG(std::string,
                                    std::string("You have been logged out due to inactivity.")));
    Pump(50);
    QMetaObject::invokeMethod(window_.get(), "ForceLogoff_slot", Qt::QueuedConnection,
                              Q_ARG(bool, false));
    ASSERT_TRUE(WaitFor([&] { return signOuts.count() == 2; }, testsupport::kWaitLimitMs));
    EXPECT_FALSE(window_->IsSignedIn());
    EXPECT_EQ(ui().mainUiPage->currentIndex(), 1);
    ASSERT_EQ(ErrorBoxes().size(), 1u);
    EXPECT_EQ(ErrorTexts(), "You have been logged out due to inactivity.\n");
    EXPECT_TRUE(ErrorBoxes()[0]->isVisible());
}

TEST_F(Logout, UnlinkOnlyWithFeatureBit31AndAFailureIsOnlyLogged) {
    struct Case {
        const char* bits;
        int status;
        bool request;
    } cases[] = {{"0", 200, false}, {"80000000", 200, true}, {"80000000", 500, true}};
    for (const Case& c : cases) {
        Hostline();
        MakeWindow();
        GetClientData().lock()->SetTeamFeatureBits(c.bits);
        const std::string path = kApi + "/unlink_qxc/" + GetDeviceUuid();
        if (c.status != 200)
            cloud_->Queue({"DELETE", path, c.status, R"({"result":50000,"messages":["no"]})"});
        window_->Logout(false);
        // Closing waits for the unlink's worker.
        window_.reset();
        EXPECT_EQ(cloud_->LogOf(path).size(), c.request ? 1u : 0u) << c.bits;
        EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
        cloud_->Reset();
    }
}

TEST_F(Logout, TheServiceAcceptsTheUnlinkOfTheSignedInAccount) {
    // The stand-in, as the service, refuses an unlink without the account's
    // bearer token.
    Hostline();
    MakeWindow();
    SignIn();
    GetClientData().lock()->SetTeamFeatureBits("80000000");
    const std::string path = kApi + "/unlink_qxc/" + GetDeviceUuid();
    window_->Logout(false);
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 1; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(cloudtest::HeaderOf(cloud_->LogOf(path)[0], "Authorization"), "Bearer AT-1");
    EXPECT_FALSE(window_->IsSignedIn());
    EXPECT_EQ(window_->Service()->PushAuthorization(), "Authorization: Bearer ");
}

// The service answers the unlink slowly, and a request of the account is
// still running when the user signs out: the sign-out returns at once, the
// credentials are gone at once, and the unlink still goes out with the
// account's token.
TEST_F(Logout, SignOutDuringASlowUnlinkDoesNotStallTheGuiThread) {
    Hostline();
    MakeWindow();
    SignIn();
    GetClientData().lock()->SetTeamFeatureBits("80000000");
    ZNBService* service = window_->Service();
    const std::string path = kApi + "/unlink_qxc/" + GetDeviceUuid();
    cloud_->Queue({"GET", kApi + "/features", 200, R"({"result":20200,"data":{}})", 3.0});
    cloud_->Queue({"DELETE", path, 200, R"({"result":20200})", 3.0});
    // The sign-in asked for the features too: the task's request is the
    // next one, and it may wait its turn behind the sign-in's list.
    const size_t featureRequests = cloud_->LogOf(kApi + "/features").size();
    std::atomic<bool> featuresDone{false};
    // Through the marked helper: the window's wait for the pool then also
    // orders this task's writes into the service before the service goes.
    crossthread::StartOnPool([service, &featuresDone] {
        try {
            service->FeatureAPI();
        } catch (...) {
        }
        featuresDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(kApi + "/features").size() == featureRequests + 1; },
                        testsupport::kWaitLimitMs));
    testsupport::GuiHeartbeat beat;
    window_->Logout(false);
    EXPECT_FALSE(window_->IsSignedIn());
    EXPECT_EQ(service->PushAuthorization(), "Authorization: Bearer ");
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 1; }, testsupport::kWaitLimitMs));
    ASSERT_TRUE(WaitFor([&] { return featuresDone.load() && window_->Workers().Running() == 0; },
                        testsupport::kWaitLimitMs));
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_EQ(cloudtest::HeaderOf(cloud_->LogOf(path)[0], "Authorization"), "Bearer AT-1");
    // The worker left the cleared credentials as they were.
    EXPECT_EQ(service->PushAuthorization(), "Authorization: Bearer ");
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

TEST_F(Logout, TheServiceKeepsNoCredentialOfTheOldAccount) {
    Cloud();
    MakeWindow();
    SignIn();
    ZNBService* s = window_->Service();
    window_->Logout(false);
    // No token, cached line or password to build an Authorization line from
    // (the account's e-mail text stays), and no refresh token to renew with.
    EXPECT_EQ(s->HeldBearerAuthorization(), "");
    EXPECT_EQ(s->PushAuthorization(), "Authorization: Bearer ");
    EXPECT_EQ(RefreshTokenSent(*s), "");
    // The next single sign-on starts without the old account's bearer token.
    cloud_->Reset();
    ui().btn_singleLoginChoice->click();
    ui().lineEdit_accountSingleLogin->setText("sso@example.com");
    ui().btn_singleLogin->click();
    ASSERT_TRUE(WaitFor([&] { return !cloud_->LogOf(kApi + "/user/xauth").empty(); }, testsupport::kWaitLimitMs));
    const std::string auth = cloudtest::HeaderOf(cloud_->LogOf(kApi + "/user/xauth")[0], "Authorization");
    EXPECT_EQ(auth.find("AT-1"), std::string::npos) << auth;
    EXPECT_EQ(auth.find("AUTH-"), std::string::npos) << auth;
    WaitFor([&] { return !window_->IsSignedIn() || ui().action_Log_out->isEnabled(); }, testsupport::kWaitLimitMs);
}

// ---- Closing and Exit ----

TEST_F(Logout, CloseThenDestroyDeletesTheServiceOnce) {
    Cloud();
    MakeWindow();
    int deleted = 0;
    QObject::connect(window_->Service(), &QObject::destroyed, [&] { ++deleted; });
    // The close returns at once and goes through once the service's work
    // has ended.
    window_->close();
    ASSERT_TRUE(WaitFor([&] { return window_->CloseEnded(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(window_->Service(), nullptr);
    EXPECT_FALSE(window_->isVisible());
    window_.reset();
    EXPECT_EQ(deleted, 1);
}

TEST_F(Logout, ClosingWaitsForTheSignInAndPoolTasksAndNeverStallsTheGuiThread) {
    Hostline();
    MakeWindow();
    // The sign-in request waits 5 s at the stand-in; a pool task is inside
    // the service meanwhile, waiting for its own request.
    cloud_->Queue({"PUT", kApi + "/user/verify", 200, Tokens(3600, 86400), 5.0});
    cloud_->Queue({"GET", kApi + "/features", 200, R"({"result":20200,"data":{}})", 3.0});
    TypeAccount("user@example.com", "secret1");
    ui().btn_Login_RAZUV->click();
    ZNBService* service = window_->Service();
    std::atomic<bool> taskDone{false};
    // Through the marked helper: the window's wait for the pool then also
    // orders this task's writes into the service before the service goes.
    crossthread::StartOnPool([service, &taskDone] {
        try {
            service->FeatureAPI();
        } catch (...) {
        }
        taskDone = true;
    });
    // The sign-in request is at the stand-in; the task waits its turn.
    ASSERT_TRUE(WaitFor([&] { return SignIns() == 1; }, testsupport::kWaitLimitMs));
    Pump(200);
    int deleted = 0;
    QObject::connect(service, &QObject::destroyed, [&] { ++deleted; });
    // The close returns at once; the window keeps serving events while it
    // waits for both, and deletes the service only after them.
    testsupport::GuiHeartbeat beat;
    window_->close();
    EXPECT_EQ(deleted, 0);
    ASSERT_TRUE(WaitFor([&] { return window_->CloseEnded(); }, testsupport::kWaitLimitMs));
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_TRUE(taskDone.load());
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(window_->Workers().Running(), 0);
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

// A request the service holds back (a stalled cloud) does not hold the close:
// at its abandon time its curl is killed, and the close goes through with the
// service deleted once nothing uses it. The window is gone from the screen at
// once, and the GUI thread never waits meanwhile.
TEST_F(Logout, ACloseKillsTheRequestsStillRunningAtItsAbandonTime) {
    Hostline();
    clocks_.close.abandonRequestsMs = 300;
    MakeWindow();
    SignIn();
    cloud_->Queue({"GET", kApi + "/features", 200, kMainTeam, 0, false, false, {}, {}, 1, false,
                   "features"});
    ZNBService* service = window_->Service();
    ASSERT_TRUE(window_->Workers().StartPoolTask("Features", [service] {
        try {
            service->FeatureAPI();
        } catch (...) {
        }
    }));
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(kApi + "/features").size() == 1; }));
    int deleted = 0;
    QObject::connect(service, &QObject::destroyed, [&] { ++deleted; });
    testsupport::GuiHeartbeat beat;
    window_->close();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(deleted, 0);
    // The stand-in would hold the reply for two minutes; curl's own limit is
    // a minute and more.
    ASSERT_TRUE(WaitFor([&] { return window_->CloseEnded(); }, testsupport::kWaitLimitMs));
    cloud_->Release("features");
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(window_->Workers().Running(), 0);
}

// A sign-out chosen just before the close (its timer still pending) finds
// the close under way and does nothing: its requests would only wait.
TEST_F(Logout, ASignOutDueWhileTheWindowClosesNeverRuns) {
    Hostline();
    MakeWindow();
    SignIn();
    QSignalSpy signOuts(window_.get(), &QXC_MainWindow::LogoutSignal);
    QElapsedTimer timer;
    timer.start();
    ui().action_Log_out->trigger();
    QMetaObject::invokeMethod(window_.get(), "ForceLogoff_slot", Qt::QueuedConnection);
    window_->close();
    ASSERT_TRUE(WaitFor([&] { return window_->CloseEnded(); }, testsupport::kWaitLimitMs));
    // Both timers have come due (the forced one after 3 s, at most 5 % early).
    WaitFor([&] { return timer.elapsed() > 3500; }, testsupport::kWaitLimitMs);
    EXPECT_EQ(signOuts.count(), 0);
}

// Work that nothing can wake (here a worker of the test's own that waits for
// the test) is given up at the close's deadline: the close goes through,
// the service it may use is not deleted, and the program's end is told not
// to wait for it.
TEST_F(Logout, WorkThatDoesNotEndByTheDeadlineIsLeftAndTheCloseGoesThrough) {
    Hostline();
    clocks_.close.abandonRequestsMs = 100;
    clocks_.close.giveUpMs = 500;
    MakeWindow();
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    ASSERT_TRUE(window_->Workers().StartThread("Stuck", [&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return release; });
    }));
    ZNBService* service = window_->Service();
    int deleted = 0;
    QObject::connect(service, &QObject::destroyed, [&] { ++deleted; });
    window_->close();
    ASSERT_TRUE(WaitFor([&] { return window_->CloseEnded(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(window_->Service(), service);
    // Every later request of the service fails at once, without reaching
    // the cloud.
    const size_t asked = cloud_->Log().size();
    testsupport::OffGui([&] {
        try {
            ConnectionInfo info;
            service->GetAllServiceTokens("D-0001", info);
            ADD_FAILURE() << "a request after the close succeeded";
        } catch (const std::string&) {
        }
    });
    EXPECT_EQ(cloud_->Log().size(), asked);
    EXPECT_TRUE(abandoned::Any());
    EXPECT_NE(abandoned::What().find("the main window's workers"), std::string::npos)
        << abandoned::What();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    wake.notify_all();
    // The released work ends by itself; only then does the window go (the
    // fixture's end would leave it, as the program does after such a close).
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }, testsupport::kWaitLimitMs));
    delete window_.release();
    EXPECT_EQ(deleted, 1);
}

TEST_F(Logout, ExitQuitsTheEventLoop) {
    Cloud();
    MakeWindow();
    QTimer::singleShot(50, [&] { ui().action_Exit->trigger(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(testsupport::kWaitLimitMs);
    EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
