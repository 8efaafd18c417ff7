// Single sign-on: the browser gets only an https page, polling goes on
// until the token arrives, the user cancels or the service gives up.
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QUrl>
#include <future>

#include "RequestTestSupport.h"
#include "Wait.h"

using namespace requesttest;

namespace {

class SingleSignOnTest : public RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        for (const char* scheme : {"https", "http", "file", "javascript"})
            QDesktopServices::setUrlHandler(scheme, &window_, "OpenUrl");
    }
    void TearDown() override {
        for (const char* scheme : {"https", "http", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(scheme);
        RequestTest::TearDown();
    }
    // Login(true) on a worker while the events of this thread are served.
    LoginOutcome SsoLogin() {
        return OnWorker([this] {
            LoginOutcome outcome;
            try {
                outcome.result = service_->Login(true);
            } catch (const std::string& text) {
                outcome.thrown = text;
            }
            return outcome;
        });
    }
    // Login(true) on a thread of its own, for tests that cancel it from
    // this one; a thrown text counts as true, so only a quiet refusal is
    // false.
    std::future<bool> SsoLoginInBackground() {
        return std::async(std::launch::async, [this] {
            try {
                return service_->Login(true);
            } catch (const std::string&) {
                return true;
            }
        });
    }
    void QueueStart(const std::string& url, int interval = 0) {
        cloud_->Queue({"POST", kApi + "/user/xauth", 200,
                       R"({"result":20200,"data":{"xauth_session_id":"XS-9","xauth_url":")" + url +
                           R"(","polling_interval":)" + std::to_string(interval) + "}}"});
    }
    void QueuePoll(const std::string& body) {
        cloud_->Queue({"GET", kApi + "/user/xauth", 200, body});
    }
    size_t Polls() { return Requests(kApi + "/user/xauth").size(); }
    // The pages the browser was asked to open.
    std::vector<std::string> Opened() {
        std::vector<std::string> pages;
        for (const auto& name : window_.Names())
            if (name.rfind("OpenUrl(", 0) == 0)
                pages.push_back(name.substr(8, name.size() - 9));
        return pages;
    }
};

TEST_F(SingleSignOnTest, PollsUntilTheTokenAndSignsInWithIt) {
    const std::string page = cloud_->Url("/sso/XS-9?a=1&b=2");
    QueueStart(page);
    QueuePoll(R"({"result":40409})");
    QueuePoll(R"({"result":40409})");
    QueuePoll(R"({"result":20200,"data":{}})");
    QueuePoll(R"({"result":20200,"data":{"xauth_token":"XT-1"}})");
    const size_t waits = LogCount("Waitng for xauth result");

    const LoginOutcome outcome = SsoLogin();
    EXPECT_TRUE(outcome.result) << outcome.thrown;
    EXPECT_EQ(Opened(), std::vector<std::string>{page});
    EXPECT_EQ(LogCount("Waitng for xauth result"), waits + 2);

    const auto xauth = Requests(kApi + "/user/xauth");
    ASSERT_EQ(xauth.size(), 5u);
    EXPECT_EQ(xauth[0].value("method").toString(), "POST");
    EXPECT_EQ(FormValue(xauth[0], "method"), "sso");
    EXPECT_EQ(FormValue(xauth[0], "email"), "user@example.com");
    EXPECT_EQ(HeaderOf(xauth[0], "Authorization"), "Bearer AT-X");
    for (size_t i = 1; i < xauth.size(); ++i) {
        EXPECT_EQ(xauth[i].value("method").toString(), "GET");
        EXPECT_EQ(QueryValue(xauth[i], "xauth_session_id"), "XS-9");
    }
    const QJsonObject signIn = Only(kApi + "/user/verify");
    EXPECT_EQ(QueryValue(signIn, "auth_m"), "sso");
    EXPECT_EQ(QueryValue(signIn, "password"), "XT-1");
    EXPECT_EQ(QueryValue(signIn, "auth_i"), "<none>");
}

TEST_F(SingleSignOnTest, OnlyHttpsPagesAreOpened) {
    for (const std::string& url :
         {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
          std::string("http://127.0.0.1/sso"), std::string("")}) {
        SCOPED_TRACE(url);
        cloud_->Reset();
        window_.Clear();
        QueueStart(url);
        QueuePoll(R"({"result":40409})");
        const LoginOutcome outcome = SsoLogin();
        // Polling went on to the stand-in's token all the same.
        EXPECT_TRUE(outcome.result) << outcome.thrown;
        EXPECT_TRUE(Opened().empty());
        EXPECT_EQ(Polls(), 3u);
    }
}

TEST_F(SingleSignOnTest, RevokeDuringAPauseEndsPolling) {
    QueueStart(cloud_->Url("/sso/XS-9"), 2);
    for (int i = 0; i < 10; ++i)
        QueuePoll(R"({"result":40409})");
    auto login = SsoLoginInBackground();
    // Into the first pause, then cancel on this (the GUI) thread.
    QElapsedTimer timer;
    timer.start();
    while (Polls() < 1 && timer.elapsed() < testsupport::kWaitLimitMs)
        Pump(20);
    Pump(300);
    // A blocking request: from a worker, as the window sends it.
    OnWorker([this] { service_->XAuthRevoke(); });
    while (login.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        Pump(20);
    EXPECT_FALSE(login.get());
    Pump();
    EXPECT_TRUE(HasCall("ShowErrorDialog(xauth revoked)"));
    const auto xauth = Requests(kApi + "/user/xauth");
    size_t gets = 0, deletes = 0;
    for (const auto& e : xauth) {
        gets += e.value("method").toString() == "GET";
        deletes += e.value("method").toString() == "DELETE";
    }
    EXPECT_EQ(gets, 0u);
    EXPECT_EQ(deletes, 1u);
    EXPECT_TRUE(Requests(kApi + "/user/verify").empty());
}

TEST_F(SingleSignOnTest, AnHourLongPollIntervalIsBoundedAndACancelWakesItAtOnce) {
    QueueStart(cloud_->Url("/sso/XS-9"), 3600);
    QueuePoll(R"({"result":40409})");
    auto login = SsoLoginInBackground();
    // In the pause (held at 60 s, longer than any wait of a test): the
    // cancel ends it within the wait.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return LogCount("polling interval of 3600 s held at 60 s") == 1; },
        testsupport::kWaitLimit, [this] { Pump(20); }));
    // A blocking request: from a worker, as the window sends it.
    OnWorker([this] { service_->XAuthRevoke(); });
    testsupport::WaitFor(
        [&] { return login.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
        testsupport::kWaitLimit, [this] { Pump(20); });
    ASSERT_EQ(login.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_FALSE(login.get());
    size_t gets = 0;
    for (const auto& e : Requests(kApi + "/user/xauth"))
        gets += e.value("method").toString() == "GET";
    EXPECT_EQ(gets, 0u);
}

TEST_F(SingleSignOnTest, ExpiredVerificationIsShownAndEndsTheSignIn) {
    QueueStart(cloud_->Url("/sso/XS-9"));
    QueuePoll(R"({"result":40409})");
    QueuePoll(R"({"result":40404})");
    const LoginOutcome outcome = SsoLogin();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.thrown, "");
    Pump();
    const std::string shown = "ShowErrorDialog(The verification has expired. Please log in again.)";
    EXPECT_EQ(window_.Count(shown), 2u);
    EXPECT_TRUE(Requests(kApi + "/user/verify").empty());

    // A start the service refuses for this account switches to passwords.
    window_.Clear();
    cloud_->Queue({"POST", kApi + "/user/xauth", 200,
                   R"({"result":41416,"messages":["Use your password"]})"});
    EXPECT_FALSE(SsoLogin().result);
    Pump();
    EXPECT_TRUE(HasCall("SwitchLoginPage(user@example.com)"));
    EXPECT_TRUE(HasCall("ShowErrorDialog(Use your password(41416))"));
}

TEST_F(SingleSignOnTest, RevokeErrorsAreOnlyLogged) {
    cloud_->Queue({"DELETE", kApi + "/user/xauth", 200, R"({"result":40404})"});
    // A blocking request: from a worker, as the window sends it.
    OnWorker([this] { service_->XAuthRevoke(); });
    Pump();
    EXPECT_TRUE(window_.Names().empty());
    EXPECT_EQ(LogCount("[XAuthRevoke] Unexpected error"), 1u);
}

}  // namespace
