// Request kinds on the wire, reply classes and the certificate rules.
#include <gtest/gtest.h>

#include "SignInTestSupport.h"
#include "common/DeviceIdentity.h"

using namespace signintest;
using cloudtest::HeaderOf;

namespace {

struct KindCase {
    RequestKind kind;
    const char* method;
    std::string path;  // "" for the unlink path, which ends in the device UUID
    int query;         // 1: "?" present, 0: absent, -1: either
    bool bearer;       // Bearer, else no Authorization at all
};

class DispatchTest : public SignInTest {};

TEST_F(DispatchTest, EachKindHasItsMethodPathAndAuthorization) {
    MakeCloud();
    // Region resolution sends requests of its own, so it runs first and Reset then empties the
    // log. Left in, those entries would shift each row against its log entry. It runs off the GUI
    // thread because it waits on the network.
    ASSERT_TRUE(testsupport::OffGui([&] { return service_->ResolveRegionUrl(); }));
    cloud_->Reset();
    // A token handed in directly keeps a sign-in request out of the log and gives the Bearer check
    // a known value.
    HandAccessToken(*service_, "AT-X");

    const std::vector<KindCase> cases = {
        {RequestKind::kSignIn, "PUT", kApi + "/user/verify", 1, false},
        {RequestKind::kInitQxc, "POST", kApi + "/client", 0, true},
        {RequestKind::kFeatures, "GET", kApi + "/features", 1, true},
        {RequestKind::kQxsList, "GET", kApi + "/servers", 1, true},
        {RequestKind::kGLAllRegionFQDNs, "GET", "/gl/api/v1/regions", 1, false},
        {RequestKind::kGLLookupRegion, "GET", "/gl/api/v1/lookup", 1, false},
        {RequestKind::kSessionLog, "POST", kApi + "/session", 0, false},
        {RequestKind::kRefreshToken, "POST", kApi + "/refresh_token", 0, true},
        {RequestKind::kQxcAction, "PUT", kApi + "/qxc_action", 1, true},
        {RequestKind::kUnlinkQxc, "DELETE", "", 0, true},
        {RequestKind::kUploadLogRequest, "POST", kApi + "/upload_log", 0, true},
        {RequestKind::kReportUploadLogResult, "PUT", kApi + "/upload_log", 1, true},
        {RequestKind::kCheckUpdate, "GET", kApi + "/check_update", 1, true},
        {RequestKind::kTeam, "GET", kApi + "/team", 1, true},
        {RequestKind::kXAuth, "POST", kApi + "/user/xauth", 0, true},
        {RequestKind::kXAuthResult, "GET", kApi + "/user/xauth", 1, true},
        {RequestKind::kXAuthRevoke, "DELETE", kApi + "/user/xauth", 1, true},
        {RequestKind::kForceDisconnectQxc, "POST", kApi + "/force_disconn_qxc", -1, true},
        {RequestKind::kQAPInvitationGet, "GET", kApi + "/qap_invitation", 0, true},
        {RequestKind::kUserPreference, "GET", kApi + "/user/preference", 0, true},
        {RequestKind::kAddFavorite, "PUT", kApi + "/user/preference", 1, true},
        {RequestKind::kRemoveFavorite, "PUT", kApi + "/user/preference", 1, true},
    };
    for (const auto& c : cases) {
        // Replies do not matter here; unknown routes answer 404.
        Thrown([&] { service_->RunRequest(c.kind); });
        HandAccessToken(*service_, "AT-X");  // a reply may have changed it
    }

    const std::vector<QJsonObject> log = cloud_->Log();
    // Stops here on a mismatch: the loop indexes the log by row, and a kind that sent no request,
    // or two, would move all later rows. The fixed index 13 further down rests on this as well.
    ASSERT_EQ(log.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const KindCase& c = cases[i];
        const QJsonObject& e = log[i];
        const std::string path =
            c.path.empty() ? kApi + "/unlink_qxc/" + GetDeviceUuid() : c.path;
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)));
        EXPECT_EQ(e.value("method").toString().toStdString(), c.method);
        EXPECT_EQ(e.value("path").toString().toStdString(), path);
        // The value -1 leaves the query unchecked, which in this table concerns
        // kForceDisconnectQxc alone.
        if (c.query >= 0) {
            EXPECT_EQ(e.value("has_query").toBool(), c.query == 1);
        }
        EXPECT_EQ(HeaderOf(e, "Authorization"), c.bearer ? "Bearer AT-X" : "<none>");
        EXPECT_EQ(HeaderOf(e, "X-VN-DevUUID"), GetDeviceUuid());
    }
    // An empty parameter text still leaves the "?".
    const QJsonObject team = log[13];
    // Index 13 is the kTeam row counted from zero; a row added above it would need this number
    // changed.
    EXPECT_EQ(team.value("target").toString().toStdString(), kApi + "/team?");
}

// In curl's form syntax a value that starts with @ names a file to attach. The session code here
// has that shape, so if it were read that way the part would hold the content of the host's file
// and not the text itself.
TEST_F(DispatchTest, LogUploadSendsTheSessionCodeAsTextNotAsAFile) {
    MakeHostline();
    testsupport::TempDir dir;
    const std::string file = dir / "log.tar.gz";
    testsupport::WriteFile(file, "packed logs");
    // A token is held on purpose: without one, the missing Authorization header below would prove
    // nothing.
    HandAccessToken(*service_, "AT-X");
    cloud_->Queue({"POST", "/upload", 200, R"({"result":20200})"});
    EXPECT_TRUE(testsupport::OffGui(
        [&] { return service_->UploadLog("@/etc/hostname", cloud_->Url("/upload"), file); }));

    const auto log = Requests("/upload");
    ASSERT_EQ(log.size(), 1u);
    // No common headers on the upload.
    EXPECT_EQ(HeaderOf(log[0], "Authorization"), "<none>");
    EXPECT_EQ(HeaderOf(log[0], "X-VN-DevUUID"), "<none>");
    std::map<std::string, std::string> parts;
    // Parts are keyed by name, and the file's content is found in the same "text" field as the
    // plain value. A part that was not sent reads as an empty string from the map, so it fails the
    // comparisons below.
    for (const QJsonValue& p : log[0].value("multipart").toArray()) {
        const QJsonObject part = p.toObject();
        parts[part.value("name").toString().toStdString()] =
            part.value("text").toString().toStdString();
    }
    EXPECT_EQ(parts["session_code"], "@/etc/hostname");
    EXPECT_EQ(parts["logfiles[]"], "packed logs");
}

TEST_F(DispatchTest, RegistrationRepliesFollowTheCommonRules) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool signedIn;
        std::string thrown;
        std::string call;  // expected window call, or ""
    };
    // Code 41403 depends on the window's state: signed in, it gives the fixed admin text and a
    // forced log-off; signed out, the server's message with the code appended, "Account
    // locked(41403)". An error of 45000 without messages still shows its code, while 30000 shows
    // none.
    const std::vector<Case> cases = {
        {"below 40000", 200, R"({"result":30000})", false, "Unexpected error", ""},
        {"41403 with a message while signed in", 200,
         R"({"result":41403,"messages":["Account locked"]})", true,
         "Please contact your admin to verify account status.", "ForceLogoff_slot()"},
        {"41403 with a message while signed out", 200,
         R"({"result":41403,"messages":["Account locked"]})", false, "Account locked(41403)", ""},
        {"error without messages", 200, R"({"result":45000})", false, "Unexpected error (45000)",
         ""},
        {"200 that does not parse", 200, R"({"result":20200,"data":)", false, "", ""},
        {"500 without JSON", 500, "<html>oops</html>", false, kGeneric, ""},
    };
    MakeHostline();
    HandAccessToken(*service_, "AT-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One service and one window serve all rows, so the recorded calls, the signed-in state
        // and the stored status are set afresh. Otherwise the ForceLogoff_slot() of the second row
        // would still be seen in the third.
        window_.Clear();
        window_.signedIn = c.signedIn;
        GetUserSettings().lock()->Remove("InfraGenStatus");
        cloud_->Queue({"POST", kApi + "/client", c.status, c.body});
        EXPECT_EQ(Thrown([&] { service_->InitQxcAPI(); }), c.thrown);
        // Pending events run before the window's calls are read, so that a queued call, wanted or
        // not, has arrived by then.
        Pump();
        if (!c.call.empty())
            EXPECT_TRUE(HasCall(c.call));
        else
            EXPECT_TRUE(window_.Names().empty());
        // No handler ran for the reply that does not parse.
        EXPECT_FALSE(HasSetting("InfraGenStatus"));
    }
}

// ---- Certificates and transport ----

TEST_F(DispatchTest, UntrustedSelfHostedServerAsksTheUserAndEndsQuietly) {
    MakeHostline(/*untrusted=*/true);
    const LoginOutcome outcome = Login();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.thrown, "");
    EXPECT_TRUE(HasCall("ShowIgnoreCert()"));
    EXPECT_FALSE(AnyErrorDialog());
    // Asking is not consenting: the prompt was shown, yet IgnoreCert has not been stored.
    EXPECT_FALSE(HasSetting("IgnoreCert"));

    // Any other request to that server is a failure the caller sees.
    window_.Clear();
    HandAccessToken(*service_, "AT-1");
    EXPECT_EQ(Thrown([&] { service_->QxsListAPI(); }), kGeneric);
    Pump();
    EXPECT_FALSE(HasCall("ShowIgnoreCert()"));
}

TEST_F(DispatchTest, UntrustedCloudRegionEndsWithoutAPrompt) {
    MakeCloud();
    // The region list itself is fetched without trouble; it is the host named in it for US that
    // has the untrusted certificate. The failure thus falls at the region's server, where no
    // prompt is offered.
    const std::string host = "127.0.0.1:" + std::to_string(cloud_->UntrustedPort());
    cloud_->Queue({"GET", "/gl/api/v1/regions", 200,
                   R"({"result":20200,"data":{"regions":[{"region_code":"US","fqdn":{"api":")" +
                       host + R"(","tracking_cas":")" + host + R"("}}]}})"});
    const LoginOutcome outcome = Login();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.thrown, "");
    EXPECT_FALSE(HasCall("ShowIgnoreCert()"));
    EXPECT_FALSE(AnyErrorDialog());
}

TEST_F(DispatchTest, ClosedPortFailsLoudlyAndRelaxesNothing) {
    const cloudtest::RefusingPort closed;
    cloud_->WriteHostlineIni();
    // The address must be in the settings before MakeService builds the service that is to use it.
    SetSetting("Url", QString("https://127.0.0.1:%1").arg(closed.Port()));
    MakeService();
    const LoginOutcome outcome = Login();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.thrown, kGeneric);
    EXPECT_TRUE(HasCall(std::string("ShowErrorDialog(") + kGeneric + ")"));
    // A refused connection says nothing about a certificate, so it ends in the generic error and
    // must not leave a relaxed setting behind.
    EXPECT_FALSE(HasSetting("IgnoreCert"));

    // The next request still checks the certificate.
    window_.Clear();
    // The same service object is pointed at the untrusted server, so a relaxation kept in memory,
    // and not just one in the settings, would show here.
    service_->SetServerUrl(cloud_->UntrustedUrl(""));
    EXPECT_FALSE(Login().result);
    EXPECT_TRUE(HasCall("ShowIgnoreCert()"));
}

TEST_F(DispatchTest, AnAcceptedCertificateIsTheOnlyOneAccepted) {
    struct Case {
        const char* name;
        bool ignoreCert;
        std::string key;  // stored as the accepted key of 127.0.0.1
        bool signsIn;
    };
    // The key hash of some other certificate.
    const std::string otherKey = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const std::vector<Case> cases = {
        {"accepted key", false, cloud_->UntrustedKeyHash(), true},
        {"IgnoreCert alone", true, "", false},
        {"key of another certificate", true, otherKey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->Reset();
        window_.Clear();
        cloud_->WriteHostlineIni(/*untrusted=*/true);
        auto settings = GetUserSettings().lock();
        // Settings outlive a row's service, so what an earlier row accepted is removed before this
        // row stores its own choice.
        settings->Remove("AcceptedKeySha256/127.0.0.1");
        settings->Remove("AcceptedCertSha256/127.0.0.1");
        settings->Remove("IgnoreCert");
        if (c.ignoreCert)
            SetSetting("IgnoreCert", true);
        if (!c.key.empty()) {
            // Rows with a key also store the server's real certificate fingerprint. The third row
            // thus shows that a matching fingerprint, even with IgnoreCert set, does not make up
            // for a wrong key hash.
            SetSetting("AcceptedCertSha256/127.0.0.1",
                       QString::fromStdString(cloud_->UntrustedFingerprint()));
            SetSetting("AcceptedKeySha256/127.0.0.1", QString::fromStdString(c.key));
        }
        MakeService();
        const LoginOutcome outcome = Login();
        EXPECT_EQ(outcome.result, c.signsIn);
        // A server that is not accepted leads back to the prompt, so the prompt and a successful
        // sign-in exclude each other.
        EXPECT_EQ(HasCall("ShowIgnoreCert()"), !c.signsIn);
        EXPECT_FALSE(AnyErrorDialog());
        // The window's pointer is cleared before the service is destroyed, so that it never points
        // to a dead object between rows.
        window_.service = nullptr;
        service_.reset();
    }
}

}  // namespace
