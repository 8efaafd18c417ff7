// The automatic redirection worker against the stand-in session: how often
// it asks, when it starts the connection, when it sends, and how it ends.
#include "OffGui.h"
#include "UsbDialogTestSupport.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"
#include "Wait.h"

using namespace usbdialogtest;

namespace {

const char kA[] = "AAAA0000AAAA0001";
const char kB[] = "BBBB0000BBBB0002";

bool WaitFor(const std::function<bool()>& pred, int timeoutMs = testsupport::kWaitLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Worker : public UsbDialogTest {
protected:
    void SetUp() override {
        UsbDialogTest::SetUp();
        session_ = std::make_shared<FakeSession>(kOwn);
    }
    void TearDown() override {
        End();
        UsbDialogTest::TearDown();
    }
    // Stops and frees the worker as its session does, off the GUI thread:
    // the stop joins the worker's thread.
    void End() {
        testsupport::OffGui([this] {
            if (worker_)
                worker_->stop();
            worker_.reset();
        });
    }
    // Starts the worker, its passes `pass` apart, over a lock that counts
    // its calls: the worker takes the session once per pass, so the count
    // tells how many passes ran.
    void Start(std::chrono::milliseconds pass = std::chrono::milliseconds(50)) {
        End();
        auto lock = LockOf(session_);
        worker_ = std::make_unique<RemoteUSBAutoRedirectHelper>(
            RemoteUSBSessionLock([this, lock] {
                ++passes_;
                return lock();
            }),
            pass);
        worker_->start();
    }
    // Waits until `n` more passes have begun than when it was called; the
    // pass running at the call has then ended.
    void WaitPasses(int n) {
        const int target = passes_.load() + n;
        ASSERT_TRUE(WaitFor([&] { return passes_.load() >= target; }));
    }
    std::atomic<int> passes_{0};
    std::shared_ptr<FakeSession> session_;
    std::unique_ptr<RemoteUSBAutoRedirectHelper> worker_;
};

TEST_F(Worker, AsksOncePerPassWhileNothingIsWaiting) {
    session_->SetDevices({{kA, "A", "M", 3, false}});  // not marked
    const auto started = std::chrono::steady_clock::now();
    Start();
    ASSERT_TRUE(WaitFor([&] { return session_->nextIdQueries.load() >= 3; }));
    // Never a busy loop: one question per pass at most, and a pass begins at
    // most every 50 ms (a slow machine only makes them rarer). The count is
    // read before the clock, so the clock covers every pass it counts.
    const int asked = session_->nextIdQueries.load();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LE(asked, elapsed / std::chrono::milliseconds(50) + 1);
    EXPECT_TRUE(session_->IsAutoRedirectPending());
    EXPECT_TRUE(session_->Requests().empty());
    // With the flag down it does not even ask: once the pass that may have
    // been running has ended, further passes ask nothing.
    session_->ClearAutoRedirectPending();
    WaitPasses(2);
    const int after = session_->nextIdQueries.load();
    WaitPasses(3);
    EXPECT_EQ(session_->nextIdQueries.load(), after);
}

TEST_F(Worker, StartsTheConnectionThenSendsOnceReady) {
    session_->info.SetAutoRedirectList(kA);
    session_->SetDevices({{kA, "A", "M", 3, false}});
    session_->ready.store(false);
    Start();
    ASSERT_TRUE(WaitFor([&] { return session_->starts.load() == 1; }));
    // Starting: no second start, no request over the next passes.
    WaitPasses(3);
    EXPECT_EQ(session_->starts.load(), 1);
    EXPECT_TRUE(session_->Requests().empty());
    session_->ready.store(true);
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 1; }));
    EXPECT_EQ(session_->Requests()[0], std::make_pair(std::string(kA), false));
    EXPECT_FALSE(session_->IsAutoRedirectPending());
    // The worker logs the attempt once the request has returned.
    const std::string line = "[AutoRedirect] Try to attach device [AAAA0000AAAA0001] ret: 0...";
    ASSERT_TRUE(WaitFor([&] { return capture_->Count(line) >= 1; }));
    WaitPasses(2);
    EXPECT_EQ(capture_->Count(line), 1);
}

TEST_F(Worker, StatusThreeOrFourHoldsTheRequest) {
    session_->info.SetAutoRedirectList(kA);
    session_->SetDevices({{kA, "A", "M", 3, false}});
    for (uint32_t status : {3u, 4u}) {
        session_->status.store(status);
        Start();
        WaitPasses(3);
        End();
        EXPECT_TRUE(session_->Requests().empty());
        EXPECT_TRUE(session_->IsAutoRedirectPending());
    }
    session_->status.store(5);
    Start();
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 1; }));
}

TEST_F(Worker, SecondDeviceWaitsForTheFirstsOutcome) {
    session_->info.SetAutoRedirectList(std::string(kA) + ";" + kB);
    const std::vector<Dev> both{{kA, "A", "M", 3, false}, {kB, "B", "M", 3, false}};
    session_->SetDevices(both);
    Start();
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 1; }));
    EXPECT_EQ(session_->Requests()[0].first, kA);
    WaitPasses(3);
    EXPECT_EQ(session_->Requests().size(), 1u);

    // The next list shows A attached: B goes.
    session_->SetDevices({{kA, "A", "M", 3, true}, {kB, "B", "M", 3, false}}, {{kA, kOwn}});
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 2; }));
    EXPECT_EQ(session_->Requests()[1].first, kB);

    // Refused instead: B is handled, nothing else goes.
    session_->SendAnswer(kB, -2);
    WaitPasses(3);
    EXPECT_EQ(session_->Requests().size(), 2u);
}

TEST_F(Worker, RefusalOfTheFirstLetsTheSecondGo) {
    session_->info.SetAutoRedirectList(std::string(kA) + ";" + kB);
    session_->SetDevices({{kA, "A", "M", 3, false}, {kB, "B", "M", 3, false}});
    Start();
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 1; }));
    session_->SendAnswer(kA, -3);
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 2; }));
    EXPECT_EQ(session_->Requests()[1].first, kB);
}

TEST_F(Worker, EndsWhenTheSessionGoes) {
    Start();
    WaitPasses(1);
    session_.reset();
    ASSERT_TRUE(WaitFor([&] { return worker_->isFinished(); }));
    EXPECT_EQ(capture_->Count("Session is no longer valid, stopping"), 1);
}

TEST_F(Worker, StopEndsAWaitAtOnce) {
    Start(std::chrono::milliseconds(60000));
    // The first pass begins at once, possibly before this thread gets here;
    // counting from now would wait for the second, a minute away.
    ASSERT_TRUE(WaitFor([&] { return passes_.load() >= 1; }));
    // Stopping ends the minute-long wait rather than waiting it out; half of
    // it leaves a slow machine all the room it needs.
    const auto start = std::chrono::steady_clock::now();
    testsupport::OffGui([this] { worker_->stop(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(capture_->Count("RemoteUSBAutoRedirectHelper stopped"), 1);
    testsupport::OffGui([this] { worker_->stop(); });  // not running: nothing
    EXPECT_EQ(capture_->Count("RemoteUSBAutoRedirectHelper stopped"), 1);
}

}  // namespace
