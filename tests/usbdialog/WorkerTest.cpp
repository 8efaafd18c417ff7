// The automatic redirection worker against the stand-in session: how often
// it asks, when it starts the connection, when it sends, and how it ends.
#include "UsbDialogTestSupport.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"

using namespace usbdialogtest;

namespace {

const char kOwn[] = "PC-OWN-UUID";
const char kA[] = "AAAA0000AAAA0001";
const char kB[] = "BBBB0000BBBB0002";

bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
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
        if (worker_)
            worker_->stop();
        worker_.reset();
        UsbDialogTest::TearDown();
    }
    // A worker whose passes come `pass` apart.
    void Start(std::chrono::milliseconds pass = std::chrono::milliseconds(50)) {
        worker_ = std::make_unique<RemoteUSBAutoRedirectHelper>(LockOf(session_), pass);
        worker_->start();
    }
    std::shared_ptr<FakeSession> session_;
    std::unique_ptr<RemoteUSBAutoRedirectHelper> worker_;
};

TEST_F(Worker, AsksOncePerPassWhileNothingIsWaiting) {
    session_->SetDevices({{kA, "A", "M", 3, false}});  // not marked
    Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(520));
    const int asked = session_->nextIdQueries.load();
    // About ten passes in 520 ms; never a busy loop.
    EXPECT_GE(asked, 3);
    EXPECT_LE(asked, 12);
    EXPECT_TRUE(session_->IsAutoRedirectPending());
    EXPECT_TRUE(session_->Requests().empty());
    // With the flag down it does not even ask.
    session_->ClearAutoRedirectPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int after = session_->nextIdQueries.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(session_->nextIdQueries.load(), after);
}

TEST_F(Worker, StartsTheConnectionThenSendsOnceReady) {
    session_->info.SetAutoRedirectList(kA);
    session_->SetDevices({{kA, "A", "M", 3, false}});
    session_->ready.store(false);
    Start();
    ASSERT_TRUE(WaitFor([&] { return session_->starts.load() == 1; }));
    // Starting: no second start, no request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(session_->starts.load(), 1);
    EXPECT_TRUE(session_->Requests().empty());
    session_->ready.store(true);
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 1; }));
    EXPECT_EQ(session_->Requests()[0], std::make_pair(std::string(kA), false));
    EXPECT_FALSE(session_->IsAutoRedirectPending());
    EXPECT_EQ(capture_->Count("[AutoRedirect] Try to attach device [AAAA0000AAAA0001] ret: 0..."), 1);
}

TEST_F(Worker, StatusThreeOrFourHoldsTheRequest) {
    session_->info.SetAutoRedirectList(kA);
    session_->SetDevices({{kA, "A", "M", 3, false}});
    for (uint32_t status : {3u, 4u}) {
        session_->status.store(status);
        Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        worker_->stop();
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
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(session_->Requests().size(), 1u);

    // The next list shows A attached: B goes.
    session_->SetDevices({{kA, "A", "M", 3, true}, {kB, "B", "M", 3, false}}, {{kA, kOwn}});
    ASSERT_TRUE(WaitFor([&] { return session_->Requests().size() == 2; }));
    EXPECT_EQ(session_->Requests()[1].first, kB);

    // Refused instead: B is handled, nothing else goes.
    session_->SendAnswer(kB, -2);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    session_.reset();
    ASSERT_TRUE(WaitFor([&] { return worker_->isFinished(); }));
    EXPECT_EQ(capture_->Count("Session is no longer valid, stopping"), 1);
}

TEST_F(Worker, StopEndsAWaitAtOnce) {
    Start(std::chrono::milliseconds(60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    worker_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(capture_->Count("RemoteUSBAutoRedirectHelper stopped"), 1);
    worker_->stop();  // not running: nothing
    EXPECT_EQ(capture_->Count("RemoteUSBAutoRedirectHelper stopped"), 1);
}

}  // namespace
