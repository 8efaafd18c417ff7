// The dialog's requests and their outcomes, the remote status, hot-plug
// events and the statistics records, against the stand-in session.
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include "UsbDialogTestSupport.h"
#include "usb/DeviceRedirectionDialog.h"
#include "usb/UsbDeviceMonitor.h"
#include "Wait.h"

using namespace usbdialogtest;

namespace {

const char kKbd[] = "11110A0011110B01";
const char kPad[] = "2222000022220002";

class DialogRequests : public UsbDialogTest {
protected:
    void SetUp() override {
        UsbDialogTest::SetUp();
        timing_.socketCheckMs = 2;  // 50 checks in about 0.1 s
        session_ = std::make_shared<FakeSession>(kOwn);
        session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, false}, {kPad, "Pad", "Play", 3, false}});
    }
    void TearDown() override {
        delete dlg_.data();
        UsbDialogTest::TearDown();
    }
    DeviceRedirectionDialog* Open() {
        dlg_ = new DeviceRedirectionDialog(LockOf(session_), nullptr, timing_, hotplugEvents_);
        dlg_->show();
        ProcessFor(20);
        return dlg_.data();
    }
    bool InLocal(const std::string& id) { return InLocalList(dlg_, id); }
    bool InRemote(const std::string& id) { return InRemoteTree(dlg_, id); }
    bool ListsEnabled() { return usbdialogtest::ListsEnabled(dlg_); }
    bool ListsDisabled() { return usbdialogtest::ListsDisabled(dlg_); }
    // The dialog's worker has handed the session its n-th request.
    bool Sent(size_t n) {
        return ProcessUntil([&] { return session_->Requests().size() == n; });
    }

    std::shared_ptr<FakeSession> session_;
    QPointer<DeviceRedirectionDialog> dlg_;
    DeviceRedirectionDialog::Timing timing_;
    UsbDeviceMonitor::EventSource hotplugEvents_;
};

TEST_F(DialogRequests, RedirectWhileConnectionDownGivesUpAfterFiftyChecks) {
    session_->ready.store(false);
    auto* d = Open();
    BoxAnswerer boxes;
    EXPECT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    // At once: the row moved, the lists are off, the connection starts.
    EXPECT_TRUE(InRemote(kKbd));
    EXPECT_FALSE(InLocal(kKbd));
    EXPECT_TRUE(ListsDisabled());
    EXPECT_EQ(session_->starts.load(), 1);

    ASSERT_TRUE(ProcessUntil([&] { return !session_->Reports().empty(); }));
    EXPECT_TRUE(InLocal(kKbd));
    EXPECT_FALSE(InRemote(kKbd));
    EXPECT_TRUE(ListsEnabled());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Device redirection failed. Please try again.");
    EXPECT_EQ(boxes.titles[0], "Device Redirection");
    ProcessFor(50);
    ASSERT_EQ(session_->Reports().size(), 1u);
    EXPECT_EQ(session_->Reports()[0], std::make_pair(std::string(kKbd), -1));
    EXPECT_TRUE(session_->Requests().empty());
    EXPECT_EQ(d->AttachId(), "");
}

TEST_F(DialogRequests, RedirectOnceTheConnectionComesUp) {
    session_->ready.store(false);
    session_->readyOnStart.store(true);
    auto* d = Open();
    EXPECT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    ASSERT_TRUE(ProcessUntil([&] { return !session_->Requests().empty(); }));
    EXPECT_EQ(session_->Requests()[0], std::make_pair(std::string(kKbd), false));
    session_->SendAnswer(kKbd, 0);
    ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
    EXPECT_TRUE(InRemote(kKbd));
    ASSERT_TRUE(ProcessUntil([&] { return session_->Reports().size() == 1; }));
    EXPECT_EQ(session_->Reports()[0].second, 0);
}

// A list the service made just before the click arrives while the request
// runs: the row stays where the request moved it, and the lists stay off,
// until the answer; after it a list is taken as it stands.
TEST_F(DialogRequests, ListFromBeforeTheRequestLeavesTheRowWhereTheRequestPutIt) {
    auto* d = Open();
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    ASSERT_TRUE(Sent(1));
    // Not bound by the service yet; the manager's table already names this
    // computer.
    session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, false}, {kPad, "Pad", "Play", 3, false}},
                         {{kKbd, kOwn}});
    ProcessFor(50);
    EXPECT_TRUE(InRemote(kKbd));
    EXPECT_FALSE(InLocal(kKbd));
    EXPECT_TRUE(InLocal(kPad));
    EXPECT_TRUE(ListsDisabled());
    session_->SendAnswer(kKbd, 0);
    ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
    EXPECT_TRUE(InRemote(kKbd));
    EXPECT_FALSE(InLocal(kKbd));
    session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, false}});
    ASSERT_TRUE(ProcessUntil([&] { return InLocal(kKbd); }));
    EXPECT_FALSE(InRemote(kKbd));

    // A detach waiting for the connection: a list that still shows the
    // device redirected leaves the row in the local list.
    session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, true}}, {{kKbd, kOwn}});
    ASSERT_TRUE(ProcessUntil([&] { return InRemote(kKbd); }));
    session_->ready.store(false);
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, true));
    EXPECT_TRUE(InLocal(kKbd));
    session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, true}}, {{kKbd, kOwn}});
    ProcessFor(20);
    EXPECT_TRUE(InLocal(kKbd));
    EXPECT_FALSE(InRemote(kKbd));
}

// A list asked for before a request went out can arrive after the request
// has ended and show the device where it was; the dialog then asks for a
// fresh list, whose answer comes after the request on the service's
// connection and so knows the outcome. A failed request asks for none.
TEST_F(DialogRequests, AnEndedRequestAsksForAFreshList) {
    struct Case {
        const char* what;
        bool detach;
        int answer;  // the remote computer's answer to an attach
        int freshLists;
    };
    const std::vector<Case> cases = {
        {"attach answered", false, 0, 1},
        {"attach refused", false, -1, 0},
        {"detach sent", true, 0, 1},
    };
    // The dialog's first status poll asks for a list of its own (the remote
    // computer already offers redirection). It is let happen before the
    // count starts: on a slow machine it would otherwise fall inside the
    // request and be counted as the fresh list.
    timing_.statusPollMs = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_ = std::make_shared<FakeSession>(kOwn);
        if (c.detach)
            session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, true}}, {{kKbd, kOwn}});
        else
            session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, false}});
        auto* d = Open();
        BoxAnswerer boxes;
        ASSERT_TRUE(ProcessUntil([&] {
            return session_->workerRequests.load() == 1 && !dialogparts::StatusPollActive(d);
        }));
        const int before = session_->listRequests.load();
        ASSERT_EQ(before, 1);
        ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, c.detach));
        ASSERT_TRUE(Sent(1));
        if (!c.detach)
            session_->SendAnswer(kKbd, c.answer);
        ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled() && d->AttachId().empty(); }));
        EXPECT_EQ(session_->listRequests.load() - before, c.freshLists);
        delete dlg_.data();
    }
}

TEST_F(DialogRequests, RemoteRefusalsGiveTheirOwnTexts) {
    struct Case {
        int code;
        const char* text;
    };
    for (const Case& c :
         {Case{-2, "Device redirection is not allowed because remote computer is exceeding the "
                   "maximum redirected devices limit."},
          Case{-3, "Exceeding the maximum redirected devices limit on your computer."},
          Case{-5, "Device redirection failed. Please try again."}}) {
        SCOPED_TRACE(c.code);
        session_ = std::make_shared<FakeSession>(kOwn);
        session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, false}});
        auto* d = Open();
        BoxAnswerer boxes;
        ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
        EXPECT_TRUE(InRemote(kKbd));
        ASSERT_TRUE(Sent(1));
        session_->SendAnswer(kKbd, c.code);
        ASSERT_TRUE(ProcessUntil([&] { return session_->Reports().size() == 1; }));
        EXPECT_EQ(session_->Reports()[0].second, c.code);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], c.text);
        EXPECT_TRUE(InLocal(kKbd));
        EXPECT_FALSE(InRemote(kKbd));
        EXPECT_TRUE(ListsEnabled());
        ProcessFor(30);
        EXPECT_EQ(session_->Reports().size(), 1u);
        delete dlg_.data();
    }
}

TEST_F(DialogRequests, AnswerForAnotherDeviceIsIgnoredAndTheWaitGoesOn) {
    auto* d = Open();
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    ASSERT_TRUE(Sent(1));
    session_->SendAnswer(kPad, 0);
    ProcessFor(100);
    EXPECT_EQ(capture_->Count("Skip response info due to dismatch hardware id [11110A0011110B01]-[2222000022220002]"), 1);
    // No answer yet: everything stays off.
    EXPECT_TRUE(ListsDisabled());
    EXPECT_TRUE(session_->Reports().empty());
    EXPECT_EQ(d->AttachId(), kKbd);
    // The answer's id may come in another letter case.
    session_->SendAnswer("11110a0011110b01", 0);
    ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
    // Closing by the window's own button while waiting is possible.
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kPad, false));
    EXPECT_TRUE(ListsDisabled());
    d->close();
    ASSERT_TRUE(ProcessUntil([&] { return dlg_.isNull(); }));
    EXPECT_EQ(session_->Listener(), nullptr);
}

TEST_F(DialogRequests, SendFailureRollsBackWithoutRecord) {
    session_->sendResult.store(325);
    auto* d = Open();
    BoxAnswerer boxes;
    // The send runs on a worker: the row moves at once and comes back when
    // the send has failed.
    EXPECT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    EXPECT_TRUE(InRemote(kKbd));
    ASSERT_TRUE(ProcessUntil([&] { return InLocal(kKbd) && ListsEnabled(); }));
    EXPECT_FALSE(InRemote(kKbd));
    ASSERT_TRUE(ProcessUntil([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "Device redirection failed. Please try again.");
    ProcessFor(50);
    // The request was already reset: its record names no device.
    EXPECT_TRUE(session_->Reports().empty());
    EXPECT_EQ(capture_->Count("Failed to send kibana due to empty USB info."), 1);
}

TEST_F(DialogRequests, DetachSwitchesTheMarkOffOnlyWhenSentAtOnce) {
    for (bool readyFirst : {true, false}) {
        SCOPED_TRACE(readyFirst);
        session_ = std::make_shared<FakeSession>(kOwn);
        session_->info.SetAutoRedirectList(kKbd);
        session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, true}}, {{kKbd, kOwn}});
        session_->ready.store(readyFirst);
        session_->readyOnStart.store(true);
        auto* d = Open();
        ASSERT_TRUE(InRemote(kKbd));
        ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, true));
        EXPECT_TRUE(InLocal(kKbd));
        ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
        ASSERT_EQ(session_->Requests().size(), 1u);
        EXPECT_TRUE(session_->Requests()[0].second);
        EXPECT_EQ(session_->info.IsAutoRedirect(kKbd), !readyFirst);
        ProcessFor(30);
        EXPECT_TRUE(session_->Reports().empty());  // detaches make no record
        delete dlg_.data();
    }
}

TEST_F(DialogRequests, RemoteAnswerToAFinishedDetachChangesNothing) {
    // A detach ends as soon as it is sent; the remote computer's own answer
    // to it (here a failure: the device had already left) can arrive before
    // that end has run on the GUI thread, or even before the send returned
    // and so ahead of it in the GUI thread's queue. It must neither end the
    // detach as failed nor end it a second time.
    for (bool duringSend : {false, true}) {
        SCOPED_TRACE(duringSend ? "answer while sending" : "answer after sending");
        session_ = std::make_shared<FakeSession>(kOwn);
        session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, true}}, {{kKbd, kOwn}});
        FakeSession* session = session_.get();
        if (duringSend)
            session_->whileSending = [session](const std::string& id, bool detach) {
                session->SendAnswer(id, -1, detach);
            };
        const std::string skipped =
            "Skip response info of a finished request [11110A0011110B01] - err: -1";
        const int skippedBefore = capture_->Count(skipped);
        auto* d = Open();
        ASSERT_TRUE(InRemote(kKbd));
        BoxAnswerer boxes;
        ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, true));
        if (!duringSend)
            session_->SendAnswer(kKbd, -1, true);  // before any queued call has run
        ASSERT_TRUE(
            ProcessUntil([&] { return capture_->Count(skipped) == skippedBefore + 1; }));
        ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
        EXPECT_TRUE(boxes.texts.empty());
        EXPECT_EQ(capture_->Count("Response - Failed to Detach device"), 0);
        EXPECT_TRUE(InLocal(kKbd));
        EXPECT_FALSE(InRemote(kKbd));
        EXPECT_TRUE(d->AttachId().empty());
        delete dlg_.data();
    }
}

TEST_F(DialogRequests, StatisticsLeaveTheGuiThread) {
    session_->reportDelayMs.store(2000);
    auto* d = Open();
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    ASSERT_TRUE(Sent(1));
    session_->SendAnswer(kKbd, 0);
    const int64_t gap =
        LongestGapWhile([&] { return session_->Reports().size() == 1; }, 20000);
    ASSERT_EQ(session_->Reports().size(), 1u);
    // The report takes two seconds: a GUI thread that waited for it would
    // stand still that long.
    EXPECT_LT(gap, testsupport::kStallLimitMs);
    EXPECT_NE(session_->ReportThreads()[0], std::this_thread::get_id());
}

TEST_F(DialogRequests, RecordsGoOutOneAtATimeInOrder) {
    session_->reportDelayMs.store(100);
    auto* d = Open();
    BoxAnswerer boxes;
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    ASSERT_TRUE(Sent(1));
    session_->SendAnswer(kKbd, -2);
    ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kPad, false));
    ASSERT_TRUE(Sent(2));
    session_->SendAnswer(kPad, 0);
    ASSERT_TRUE(ProcessUntil([&] { return session_->Reports().size() == 2; }));
    EXPECT_EQ(session_->Reports()[0], std::make_pair(std::string(kKbd), -2));
    EXPECT_EQ(session_->Reports()[1], std::make_pair(std::string(kPad), 0));
}

TEST_F(DialogRequests, SessionGoneMakesEveryOperationLogAndDoNothing) {
    auto* d = Open();
    ASSERT_EQ(dialogparts::LocalModel(d)->rowCount(), 2);
    session_.reset();
    EXPECT_FALSE(d->ProcessAttachUSBDevice(kKbd, false));
    d->ProcessAutoRedirect(kKbd);
    EXPECT_EQ(capture_->Count("Empty session ctrl object null."), 2);
    EXPECT_TRUE(ListsEnabled());
    EXPECT_FALSE(d->SendKibanaReport());
    d->OnRemoteUSBUpdateList("{}", "");
    ASSERT_TRUE(ProcessUntil([&] { return dialogparts::LocalModel(d)->rowCount() == 0; }));
    EXPECT_EQ(dialogparts::RemoteModel(d)->rowCount(), 0);
    EXPECT_GE(capture_->Count("Empty session control object"), 1);
}

// ---- Remote status ----

class DialogStatus : public DialogRequests {};

TEST_F(DialogStatus, PollsUntilInitTimeoutAndStaysUsable) {
    DeviceRedirectionDialog::Timing t;
    t.statusPollMs = 20;
    // Long enough that showing the window on a busy X server does not use
    // it all up before the first checks.
    t.initTimeoutMs = 4000;
    timing_ = t;
    session_->status.store(0);
    const auto opened = std::chrono::steady_clock::now();
    // Polling until the init time is used up. A very slow machine may use it
    // up while the window opens: polling is checked only while the clock the
    // timer runs on says the time is not up (a coarse timer, which Qt may
    // fire up to 5 % early).
    const auto beforeInitTimeout = [&] {
        return std::chrono::steady_clock::now() - opened <
               std::chrono::milliseconds(t.initTimeoutMs - t.initTimeoutMs / 20);
    };
    auto* d = Open();
    if (beforeInitTimeout()) {
        EXPECT_TRUE(dialogparts::StatusPollActive(d));
    }
    ProcessFor(150);
    if (beforeInitTimeout()) {
        EXPECT_TRUE(dialogparts::StatusPollActive(d));
    }
    EXPECT_EQ(session_->listRequests.load(), 0);
    ASSERT_TRUE(ProcessUntil([&] { return capture_->Count("[RemoteUSB] Init timeout...") == 1; }));
    EXPECT_TRUE(ProcessUntil([&] { return !dialogparts::StatusPollActive(d); }));
    EXPECT_TRUE(d->isVisible());
    // Still following lists and requests.
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, false));
    ASSERT_TRUE(Sent(1));
    session_->SendAnswer(kKbd, 0);
    ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
    EXPECT_TRUE(InRemote(kKbd));
}

TEST_F(DialogStatus, RiseAboveTwoAsksOnceAndStopsPolling) {
    DeviceRedirectionDialog::Timing t;
    t.statusPollMs = 20;
    // The status must come before the init time-out, which this case never
    // reaches: however slowly a loaded machine shows the window.
    t.initTimeoutMs = 600000;
    timing_ = t;
    session_->status.store(0);
    auto* d = Open();
    ProcessFor(60);
    session_->SendStatus(5);  // capability unchanged: no request from the status itself
    EXPECT_EQ(session_->listRequests.load(), 0);
    ASSERT_TRUE(ProcessUntil([&] { return session_->listRequests.load() == 1; }));
    EXPECT_TRUE(ProcessUntil([&] {
        return session_->workerRequests.load() == 1 && !dialogparts::StatusPollActive(d) && !dialogparts::InitTimerActive(d);
    }));
    ProcessFor(100);
    EXPECT_EQ(session_->listRequests.load(), 1);
    EXPECT_EQ(session_->workerRequests.load(), 1);
}

TEST_F(DialogStatus, StatusTable) {
    struct Case {
        uint32_t from;
        uint32_t to;
        int requests;
        bool closes;
    };
    for (const Case& c : {Case{9, 12, 0, false}, Case{7, 8, 1, false}, Case{8, 2, 0, true},
                          Case{8, 1, 0, true}, Case{8, 0, 0, true}, Case{8, 8, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        session_ = std::make_shared<FakeSession>(kOwn);
        session_->status.store(c.from);
        Open();
        ProcessFor(20);
        const int before = session_->listRequests.load();
        session_->SendStatus(c.to);
        EXPECT_EQ(session_->listRequests.load() - before, c.requests);
        if (c.closes) {
            EXPECT_TRUE(ProcessUntil([&] { return dlg_.isNull(); }));
            EXPECT_EQ(session_->Listener(), nullptr);
        } else {
            ASSERT_FALSE(dlg_.isNull());
            // The dialog holds the new status: the next report is logged
            // against it.
            session_->SendStatus(c.to);
            const std::string held = "QXS RUSB status (" + std::to_string(c.to) + ") >> (" +
                                     std::to_string(c.to) + ")";
            EXPECT_TRUE(ProcessUntil([&] { return capture_->Count(held) >= 1; }));
            ASSERT_FALSE(dlg_.isNull());
            delete dlg_.data();
        }
    }
}

// ---- Hot-plug ----

class DialogHotplug : public DialogRequests {};

// The pause before the list request runs on a timer, not on the GUI thread:
// its longest stall stays far below the pause.
TEST_F(DialogHotplug, AddAndRemoveAskForTheListAfterThePauseWithoutAGuiThreadStall) {
    std::vector<std::optional<std::pair<QString, QString>>> events;
    hotplugEvents_ = [&]() {
        auto e = events.front();
        events.erase(events.begin());
        return e;
    };
    session_->status.store(0);
    auto* d = Open();
    const int base = session_->listRequests.load();
    auto fire = [&](std::optional<std::pair<QString, QString>> e) {
        events.push_back(std::move(e));
        QMetaObject::invokeMethod(dialogparts::Monitor(d), "handleUsbEvent");
    };
    // Only hot-plug events ask for the list here.
    ASSERT_EQ(session_->status.load(), 0u);
    int emitted = 0;
    QObject::connect(dialogparts::Monitor(d), &UsbDeviceMonitor::usbDeviceChanged, [&] { ++emitted; });

    fire(std::make_pair(QString("change"), QString("/dev/bus/usb/001/004")));
    fire(std::make_pair(QString("add"), QString("")));  // an interface: no node
    fire(std::nullopt);                                  // nothing to receive
    EXPECT_EQ(emitted, 1);
    ProcessFor(300);
    EXPECT_EQ(session_->listRequests.load(), base);

    const auto start = std::chrono::steady_clock::now();
    fire(std::make_pair(QString("add"), QString("/dev/bus/usb/001/005")));
    EXPECT_EQ(session_->listRequests.load(), base);
    const int64_t gap = LongestGapWhile(
        [&] { return session_->listRequests.load() == base + 1; }, testsupport::kWaitLimitMs);
    ASSERT_EQ(session_->listRequests.load(), base + 1);
    EXPECT_GE(session_->listRequestTimes.back() - start, std::chrono::milliseconds(190));
    // A GUI thread held for the 200 ms pause would show a gap of at least
    // that; the time it waited for a CPU is not counted.
    EXPECT_LT(gap, 150);
    EXPECT_EQ(capture_->Count("[operator()] usb event: add /dev/bus/usb/001/005"), 1);

    fire(std::make_pair(QString("remove"), QString("/dev/bus/usb/001/005")));
    ASSERT_TRUE(ProcessUntil([&] { return session_->listRequests.load() == base + 2; }));
}

TEST_F(DialogHotplug, EventsPendingAtCloseAskForNothing) {
    hotplugEvents_ = [] {
        return std::make_optional(std::make_pair(QString("add"), QString("/dev/sdb")));
    };
    auto* d = Open();
    const int base = session_->listRequests.load();
    QMetaObject::invokeMethod(dialogparts::Monitor(d), "handleUsbEvent");
    delete d;
    ProcessFor(300);
    EXPECT_EQ(session_->listRequests.load(), base);
}

TEST(UsbDeviceMonitorReal, OpensAndClosesWithoutADaemon) {
    EnsureApp();
    const auto start = std::chrono::steady_clock::now();
    {
        UsbDeviceMonitor monitor;
        int emitted = 0;
        QObject::connect(&monitor, &UsbDeviceMonitor::usbDeviceChanged, [&] { ++emitted; });
        ProcessFor(100);
        EXPECT_EQ(emitted, 0);
    }
    // Nothing in it waits: only a hang would come near the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
}

}  // namespace

// The last device of a computer detached: its group stays until the lists
// are rebuilt, and the remote tree shows its picture and hint again.
TEST_F(DialogRequests, TheLastDetachBringsBackTheEmptyTreesPicture) {
    session_ = std::make_shared<FakeSession>(kOwn);
    session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, true}}, {{kKbd, kOwn}});
    session_->ready.store(true);
    auto* d = Open();
    d->resize(618, 392);
    ProcessFor(20);
    ASSERT_TRUE(InRemote(kKbd));
    EXPECT_FALSE(dialogparts::RemoteEmptyTip(d)->isVisible());
    ASSERT_TRUE(d->ProcessAttachUSBDevice(kKbd, true));
    ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(); }));
    EXPECT_TRUE(InLocal(kKbd));
    EXPECT_EQ(dialogparts::RemoteModel(d)->rowCount(), 1);  // the emptied group
    EXPECT_TRUE(dialogparts::RemoteEmptyTip(d)->isVisible());
    EXPECT_FALSE(dialogparts::LocalEmptyTip(d)->isVisible());
}
