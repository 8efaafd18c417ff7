// The cloud service's requests that the user's steps start from the main
// window run on workers: with the stand-in holding its reply for 10 s, the
// GUI thread's longest stall stays under the shared limit while a token is
// renewed, single sign-on is cancelled, a two-step code is verified and a
// forced disconnect is sent (the star's own case is with the other delegate
// tests). The control that started the request is disabled until the reply
// is shown, and the request on the wire is the one sent before. The window's
// start with the alternative lookup stored probes it on the pool, the
// stand-in holding the probe until the test lets it go.
#include <QJsonDocument>
#include <QMessageBox>
#include <QTest>

#include "GuiHeartbeat.h"
#include "MainWindowTestSupport.h"
#include "mainwindow/TwoSVDialog.h"
#include "ui_TwoSVDialog.h"

using namespace mwtest;

namespace {

constexpr double kSlowReply = 10.0;

std::string Tokens() {
    return R"({"result":20200,"data":{"user":{"auth_tokens":{"access_token":"AT-2","refresh_token":"RT-2","access_token_ttl":3600,"refresh_token_ttl":86400},"auth_token":"AUTH-2","name":"U"}}})";
}

class ServiceStall : public MainWindowTest {
protected:
    void SignIn() {
        TypeAccount("user@example.com", "secret1");
        window_->CurrentLoginButton()->click();
        ASSERT_TRUE(WaitFor([&] { return ui().action_Log_out->isEnabled(); })) << ErrorTexts();
    }
    // Waits until the stand-in has the request (it holds the reply), then
    // serves the GUI longer than the stall limit: a step that waited for
    // the reply on the GUI thread would show here as a gap of 10 s.
    void ExpectNoStallWhileHeld(const std::string& path, size_t requests,
                                testsupport::GuiHeartbeat& beat) {
        ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == requests; }));
        Pump(static_cast<int>(testsupport::kStallLimitMs) + 500);
        EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    }
    bool WorkersDone() { return window_->Workers().Running() == 0; }
    // The requests so far whose path holds `part`.
    size_t RequestsTo(const char* part) {
        size_t n = 0;
        for (const QJsonObject& entry : cloud_->Log())
            n += entry.value("path").toString().contains(QLatin1String(part)) ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST_F(ServiceStall, TokenRenewalsWaitOnAWorkerAndAreNotStartedTwice) {
    Hostline();
    MakeWindow();
    SignIn();
    struct Row {
        const char* slot;
        std::string method;
        std::string path;
        std::string body;
        std::string token;  // the access token the reply hands out
    };
    const Row rows[] = {
        {"AccessTokenUpdate", "POST", kApi + "/refresh_token",
         R"({"result":20200,"data":{"access_token":"AT-9","access_token_ttl":3600}})", "AT-9"},
        {"RefreshTokenUpdate", "PUT", kApi + "/user/verify", Tokens(), "AT-2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.slot);
        const size_t before = cloud_->LogOf(row.path).size();
        cloud_->Queue({row.method, row.path, 200, row.body, kSlowReply});
        testsupport::GuiHeartbeat beat;
        QMetaObject::invokeMethod(window_.get(), row.slot);
        // A second timer shot while the first renewal waits sends nothing.
        QMetaObject::invokeMethod(window_.get(), row.slot);
        ExpectNoStallWhileHeld(row.path, before + 1, beat);
        ASSERT_TRUE(WaitFor([&] { return WorkersDone(); }));
        Pump(50);
        EXPECT_EQ(cloud_->LogOf(row.path).size(), before + 1);
        EXPECT_TRUE(WaitFor([&] {
            return window_->Service()->HeldBearerAuthorization() ==
                   "Authorization: Bearer " + row.token;
        }));
    }
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

TEST_F(ServiceStall, CancellingSingleSignOnRevokesOnAWorkerWithTheButtonDisabled) {
    Cloud();
    MakeWindow();
    // The service asks for a poll a minute later: the sign-on waits for the
    // browser until the user cancels.
    cloud_->Queue({"POST", kApi + "/user/xauth", 200,
                   R"({"result":20200,"data":{"xauth_session_id":"XS-1","polling_interval":60,"xauth_url":"https://127.0.0.1:9/sso/XS-1"}})"});
    cloud_->Queue({"DELETE", kApi + "/user/xauth", 200, R"({"result":20200})", kSlowReply});
    ui().btn_singleLoginChoice->click();
    ui().lineEdit_accountSingleLogin->setText("sso@example.com");
    ui().btn_singleLogin->click();
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(kApi + "/user/xauth").size() == 1; }));
    ASSERT_EQ(ui().btn_singleLogin->text(), "Cancel");

    testsupport::GuiHeartbeat beat;
    ui().btn_singleLogin->click();  // "Cancel"
    EXPECT_FALSE(ui().btn_singleLogin->isEnabled());
    ExpectNoStallWhileHeld(kApi + "/user/xauth", 2, beat);
    // The sign-on ended at once; the revoke is still held by the service.
    EXPECT_TRUE(WaitFor([&] { return !window_->IsSignedIn(); }));
    EXPECT_FALSE(ui().btn_singleLogin->isEnabled());
    const QJsonObject revoke = cloud_->LogOf(kApi + "/user/xauth")[1];
    EXPECT_EQ(revoke.value("method").toString(), "DELETE");
    ASSERT_TRUE(WaitFor([&] { return ui().btn_singleLogin->isEnabled(); }));
    EXPECT_EQ(ui().btn_singleLogin->text(), "Log In");
    for (ErrorDialog* box : ErrorBoxes())
        box->close();
}

TEST_F(ServiceStall, TwoStepCodeIsVerifiedOnAWorkerWithTheDialogWaiting) {
    Cloud();
    cloud_->SelectScript("two_step");
    MakeWindow();
    TypeAccount("user@example.com", "secret1");
    int64_t gap = -1;
    bool disabledWhileHeld = false;
    std::string message;
    OnModal([&](QWidget* w) {
        auto* dialog = qobject_cast<TwoSVDialog*>(w);
        ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
        auto& f = *dialog->Form();
        cloud_->Queue({"PUT", kApi + "/user/verify", 200,
                       R"({"result":41405,"messages":["Held wrong code"]})", kSlowReply});
        const size_t before = SignIns();
        testsupport::GuiHeartbeat beat;
        QTest::keyClicks(f.lineEdit, "111111");
        f.btn_verify->click();
        disabledWhileHeld = !f.btn_verify->isEnabled() && !f.lineEdit->isEnabled();
        WaitFor([&] { return SignIns() == before + 1; });
        Pump(static_cast<int>(testsupport::kStallLimitMs) + 500);
        gap = beat.LongestGapMs();
        // The answer is shown as before once it comes.
        WaitFor([&] { return f.btn_verify->isEnabled(); });
        message = f.label->text().toStdString();
        f.btn_cancel->click();
    });
    ui().btn_login->click();
    ASSERT_TRUE(WaitFor([&] { return gap >= 0 && !window_->IsSignedIn() && WorkersDone(); }));
    EXPECT_TRUE(disabledWhileHeld);
    EXPECT_LT(gap, testsupport::kStallLimitMs);
    EXPECT_EQ(message, "Held wrong code");
}

// "Disconnect" in the prompt for sessions held by other clients: the request
// that ends the earliest client waits on a worker, and it still names that
// client.
TEST_F(ServiceStall, ForcedDisconnectWaitsOnAWorker) {
    Hostline();
    MakeWindow();
    SignIn();
    const std::string path = kApi + "/force_disconn_qxc";
    cloud_->Queue({"POST", path, 200, R"({"result":20200})", kSlowReply});
    testsupport::GuiHeartbeat beat;
    OnModal([](QWidget* modal) {
        modal->findChild<QPushButton*>(QStringLiteral("btn_disconnect"))->click();
    });
    window_->ShowDisconnectSession("held", QJsonDocument::fromJson(R"({"clients_with_sessions":[
            {"qxc_dev_uuid":"C-A","sessions":[{"start_time":"2026-03-01 10:00:00"}]}]})")
                                               .object());
    ExpectNoStallWhileHeld(path, 1, beat);
    const QJsonObject sent = cloud_->LogOf(path).front();
    const std::string form = cloudtest::FormValue(sent, "qxc_dev_uuid");
    const std::string query = cloudtest::QueryValue(sent, "qxc_dev_uuid");
    EXPECT_TRUE(form == "C-A" || query == "C-A") << form << " " << query;
    ASSERT_TRUE(WaitFor([&] { return WorkersDone(); }));
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

// "Forgot password?": the region look-up and the reset request wait on a
// worker with the button disabled; the confirmation comes with the answer.
TEST_F(ServiceStall, PasswordResetWaitsOnAWorkerWithTheButtonDisabled) {
    Cloud();
    MakeWindow();
    ui().lineEdit_account->setText("me@example.com");
    const std::string path =
        kApi + "/user/resetpw/" +
        QByteArray("me@example.com").toBase64().toPercentEncoding().toStdString();
    cloud_->Queue({"GET", path, 200, R"({"result":20200})", kSlowReply});
    const auto resets = [&] { return RequestsTo("resetpw"); };
    std::string confirm;
    OnModal([&](QWidget* w) {
        OnModal([&](QWidget* about) {
            if (auto* box = qobject_cast<QMessageBox*>(about)) {
                confirm = box->text().toStdString();
                box->accept();
            }
        });
        qobject_cast<QDialog*>(w)->accept();
    });
    testsupport::GuiHeartbeat beat;
    ui().btn_forgetPassword->click();
    EXPECT_FALSE(ui().btn_forgetPassword->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return resets() == 1; }));
    Pump(static_cast<int>(testsupport::kStallLimitMs) + 500);
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_FALSE(ui().btn_forgetPassword->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !confirm.empty(); }));
    EXPECT_TRUE(ui().btn_forgetPassword->isEnabled());
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

// With the alternative lookup stored (server type 241) the window's start
// probes the lookup service: on the pool, so the window starts and serves
// its events while the stand-in holds the probe's reply. A sign-in the user
// starts meanwhile waits for the probe and then uses what it found: the
// latest generation answered, so the registration reports it in use.
TEST_F(ServiceStall, TheStartUpLookupProbeRunsOnThePoolAndASignInWaitsForIt) {
    Cloud();
    SetSetting("CloudServerID", 241);
    cloudtest::QueuedReply probe{"GET", "/gl-alt/api/v1/echo/*", 200, R"({"result":20200})"};
    probe.hold = "probe";
    cloud_->Queue(probe);
    const auto probes = [&] { return RequestsTo("/gl-alt/api/v1/echo/"); };

    // The window is made while the stand-in holds the probe's reply, for as
    // long as the test wants: that it is made at all shows its start does not
    // wait for the probe. The heartbeat then covers the held probe and the
    // sign-in, not the window's own making, whose time is CPU, not network.
    MakeWindow();
    ASSERT_TRUE(WaitFor([&] { return probes() == 1; }));
    testsupport::GuiHeartbeat beat;
    TypeAccount("user@example.com", "secret1");
    window_->CurrentLoginButton()->click();
    Pump(static_cast<int>(testsupport::kStallLimitMs) + 500);
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    // Nothing of the sign-in went out while the probe was held.
    EXPECT_TRUE(cloud_->LogOf("/gl-alt/api/v1/regions").empty());
    EXPECT_EQ(SignIns(), 0u);

    cloud_->Release("probe");
    ASSERT_TRUE(WaitFor([&] { return ui().action_Log_out->isEnabled(); })) << ErrorTexts();
    EXPECT_EQ(probes(), 1u);
    EXPECT_FALSE(cloud_->LogOf("/gl-alt/api/v1/regions").empty());
    EXPECT_EQ(window_->Service()->LookupBaseUrl(), cloud_->Url("/gl-alt"));
    const auto registrations = cloud_->LogOf(kApi + "/client");
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(cloudtest::FormValue(registrations.back(), "infra_gen_status"),
              std::to_string((3 << 24) | (2 << 16) | 3));
}
