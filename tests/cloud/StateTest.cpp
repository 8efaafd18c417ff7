// Base URL, two-step state, credentials, login cancel and the idle detector.
#include <QTest>
#include <QWidget>
#include <atomic>
#include <functional>
#include <thread>

#include "HeldTimer.h"
#include "OffGui.h"
#include "ServiceTestSupport.h"
#include "common/Formatting.h"
#include "Wait.h"
#include "constants/LookupConstants.h"
#include "ServeEvents.h"

TEST_F(ServiceTest, ServerUrlAndCapabilityText) {
    for (const auto& [typed, url] :
         std::vector<std::pair<std::string, std::string>>{{"http://h:8443", "https://h:8443"},
                                                          {"https://h", "https://h"},
                                                          {"h", "https://h"},
                                                          {"HTTPS://h", "https://HTTPS://h"},
                                                          {"h:1/path", "https://h:1/path"}}) {
        service_->SetServerUrl(typed);
        EXPECT_EQ(service_->RestBaseUrl(), url) << typed;
    }
    EXPECT_EQ(CapabilityHex(kClientCapabilityBits).toStdString(), "122001180001C71803AD7C39");
}

// The address field sets the base URL on the GUI thread while a request on a
// worker builds its URL from it: each read sees one whole address (the thread
// sanitizer reports any unguarded access).
TEST_F(ServiceTest, BaseUrlReadWhileTheAddressIsTyped) {
    service_->SetServerUrl("a");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string url = service_->RestBaseUrl();
            if (url != "https://a" && url != "https://a-much-longer-host-name.example:8443")
                ADD_FAILURE() << url;
        }
    });
    for (int i = 0; i < 2000; ++i)
        service_->SetServerUrl(i % 2 ? "a" : "a-much-longer-host-name.example:8443");
    done = true;
    reader.join();
}

TEST_F(ServiceTest, TwoStepStateAndCredentials) {
    EXPECT_EQ(service_->GetTwoSVState(), 1);
    // A sign-in reply with tokens: signed in, until a page change resets it.
    service_->SetAccountEmail("a@b.c");
    HandSignInTokens(*service_, "", "r", "au");
    EXPECT_EQ(service_->GetTwoSVState(), 2);
    service_->ResetTwoSVInfo();
    EXPECT_EQ(service_->GetTwoSVState(), 1);

    // A bearer request without an access token fills the T1 cache.
    service_->SetHeaders(kAuthBearer, "json");
    HandAccessToken(*service_, "a");
    EXPECT_EQ(service_->HeldBearerAuthorization(), "Authorization: Bearer a");
    const auto refreshSent = [&] {
        for (const auto& piece :
             SplitString(service_->BuildRequestParams(RequestKind::kRefreshToken), "&"))
            if (piece.rfind("refresh_token=", 0) == 0)
                return piece.substr(14);
        return std::string("<none>");
    };
    EXPECT_EQ(refreshSent(), "r");

    // Every token goes at the sign-out, the T1 cache too: with no password
    // held either, there is no Authorization line left to send, and a
    // renewal has no refresh token.
    service_->ClearCredentials();
    EXPECT_EQ(service_->HeldBearerAuthorization(), "");
    EXPECT_EQ(service_->PushAuthorization(), "Authorization: Bearer ");
    EXPECT_EQ(refreshSent(), "");
}

TEST_F(ServiceTest, TwoStepDialogBlocksTheWorkerUntilItReturns) {
    // The message of a sign-in reply that asks for a code.
    service_->HandleSignInAPIResult(Json(R"({"result":41405,"messages":["Enter code"]})"), 41405);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        service_->ShowTwoSV();
        returned = true;
    });
    while (!returned)
        testsupport::ServeEventsBriefly();
    worker.join();
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"Show2SV_slot(Enter code)"});
}

TEST_F(ServiceTest, IdleDetectorRestartsAnActiveTimerOnActivity) {
    // The idle limit is the test's to run out: a restart is read from the
    // timer itself, not from the time it has left.
    auto held = std::make_unique<testsupport::HeldTimer>();
    testsupport::HeldTimer& timer = *held;
    ZNBService service(nullptr, std::move(held));
    QWidget widget;
    widget.resize(100, 100);
    widget.show();
    // The detector the sign-in installs, over the same service's timer.
    IdleDetecter detector(&service);
    qApp->installEventFilter(&detector);

    // No timer running: none is started.
    QTest::mouseMove(&widget, QPoint(10, 10));
    EXPECT_FALSE(timer.isActive());

    timer.setSingleShot(true);  // as the sign-in arms it
    timer.setInterval(1000);
    timer.start();
    // A key release is not activity; a press, a move and a click each are.
    timer.Mark();
    QTest::keyRelease(&widget, Qt::Key_A);
    EXPECT_FALSE(timer.Restarted());
    const std::vector<std::pair<const char*, std::function<void()>>> activities = {
        {"key press", [&] { QTest::keyPress(&widget, Qt::Key_A); }},
        {"mouse move", [&] { QTest::mouseMove(&widget, QPoint(20, 20)); }},
        {"mouse press", [&] { QTest::mousePress(&widget, Qt::LeftButton); }},
    };
    for (const auto& [name, act] : activities) {
        SCOPED_TRACE(name);
        timer.Mark();
        act();
        EXPECT_TRUE(timer.Restarted());
        EXPECT_EQ(timer.interval(), 1000);
    }
    // A limit that ran out is not armed again by later activity.
    ASSERT_TRUE(timer.RunOut());
    QTest::mouseMove(&widget, QPoint(30, 30));
    EXPECT_FALSE(timer.isActive());
    qApp->removeEventFilter(&detector);
}
