// Base URL, two-step state, credentials, login cancel and the idle detector.
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <thread>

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

TEST_F(ServiceTest, CancelLoginWakesAWaiter) {
    bool cancelled = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { cancelled = service_->WaitLoginCancelled(120000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service_->CancelLogin();
    waiter.join();
    EXPECT_TRUE(cancelled);
    // Far below the two minutes it would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
    // The flag was read and reset.
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->WaitLoginCancelled(10); }));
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
    QWidget widget;
    widget.resize(100, 100);
    widget.show();
    qApp->installEventFilter(&service_->Detecter());
    QTimer& timer = service_->IdleTimer();

    // No timer running: no effect.
    QTest::mouseMove(&widget, QPoint(10, 10));
    EXPECT_FALSE(timer.isActive());

    timer.setInterval(1000);
    timer.start();
    QTest::qWait(300);
    const int before = timer.remainingTime();
    QTest::keyRelease(&widget, Qt::Key_A);
    EXPECT_LE(timer.remainingTime(), before);
    // Restarted: nearly the whole interval is left, less the time this took.
    QElapsedTimer sinceMove;
    sinceMove.start();
    QTest::mouseMove(&widget, QPoint(20, 20));
    const int remaining = timer.remainingTime();
    EXPECT_GT(remaining, 900 - sinceMove.elapsed());
    EXPECT_EQ(timer.interval(), 1000);
    qApp->removeEventFilter(&service_->Detecter());
}
