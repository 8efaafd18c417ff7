// Base URL, two-step state, credentials, login cancel and the idle detector.
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <thread>

#include "OffGui.h"
#include "ServiceTestSupport.h"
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
    service_->signed_in_ = true;
    EXPECT_EQ(service_->GetTwoSVState(), 2);
    service_->trust_flag_ = true;
    EXPECT_EQ(service_->GetTwoSVState(), 3);
    service_->two_sv_code_ = "123456";
    service_->ResetTwoSVInfo();
    EXPECT_EQ(service_->GetTwoSVState(), 1);
    EXPECT_EQ(service_->two_sv_code_, "");

    service_->t1_cache_ = "t1";
    service_->refresh_token_ = "r";
    service_->access_token_ = "a";
    service_->auth_token_ = "au";
    service_->xauth_token_ = "x";
    service_->ClearCredentials();
    for (const LockedValue<std::string>* s :
         {&service_->t1_cache_, &service_->refresh_token_, &service_->access_token_,
          &service_->auth_token_, &service_->xauth_token_})
        EXPECT_EQ(s->Get(), "");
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
    service_->two_sv_message_ = "Enter code";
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
