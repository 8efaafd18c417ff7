// The session's USB redirection hooks: attach and detach requests, the
// agent's device-redirection status (28), list requests with the class
// filter, RemoteOP messages from the remote computer, device data both
// ways, the saved auto-redirect list and the statistics record.
#include <functional>
#include <thread>

#include "CommandsTestSupport.h"
#include "GuiHeartbeat.h"
#include "OffGui.h"
#include "ServeEvents.h"
#include "StalledWrite.h"
#include "cloud/KibanaDeviceRedirection.h"
#include "common/UserSettings.h"
#include "usb/RemoteOPRecord.h"
#include "usb/RemoteUSBMgr.h"

using namespace cmdtest;
using namespace sessiontest;

namespace {

RemoteOPRecord Record(const std::string& json, const std::string& data = std::string()) {
    RemoteOPRecord r;
    r.jsonLength = static_cast<uint32_t>(json.size());
    r.dataLength = static_cast<uint32_t>(data.size());
    r.json.assign(json.begin(), json.end());
    r.json.push_back(0);
    r.data.assign(data.begin(), data.end());
    r.data.push_back(0);
    return r;
}

// This computer's USB manager with its service stalled: passing on device
// data and a detach (both written to the service's socket) wait.
class StalledUsbManager : public ISessionCallbackListener {
public:
    void InqueryUSBList(const std::string&, const bool&, const std::vector<uint32_t>&,
                        const std::vector<uint32_t>&) override {}
    bool AttachUSBDevice(const std::string&, const std::string&, const bool& detach,
                         const uint64_t&, const std::string&) override {
        if (detach)
            write.Hold();
        return !detach;
    }
    bool DropAttachRecord(const std::string&, const std::string&) override { return true; }
    bool SendDeviceData(const std::string&, const char*, const int&) override {
        write.Hold();
        return true;
    }
    testsupport::StalledWrite write;
};

class UsbHooks : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        op_ = std::make_shared<FakeRemoteOP>();
        manager_ = std::make_shared<FakeUsbManager>();
    }
    std::shared_ptr<TestSession> MakeWithFakes(std::shared_ptr<FakeRemoteOP> op = nullptr) {
        SessionParts parts;
        parts.remoteOP = op ? op : op_;
        auto s = Make(5, "dev-1", std::move(parts));
        s->SetSessionCallbackListener(manager_);
        return s;
    }
    void StoreAutoRedirect(const std::string& text) {
        GetUserSettings().lock()->SetValue(
            UserSettings::ComputerKey(UserSettings::AccountGroup(""), "StubAutoRedirect", "dev-1"),
            QString::fromStdString(text));
    }
    std::shared_ptr<FakeRemoteOP> op_;
    std::shared_ptr<FakeUsbManager> manager_;
};

}  // namespace

TEST_F(UsbHooks, AttachAndDetachSendTheIndentedRequestAndTellTheManager) {
    auto s = MakeWithFakes();
    s->sessionLogId = 42;
    op_->ready = true;
    EXPECT_EQ(s->AttachRemoteUSB("0001000200030004", false), 0);
    EXPECT_EQ(s->AttachRemoteUSB("0001000200030004", true), 0);
    const auto sends = op_->Sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].json,
              "{\n    \"hardwareID\": \"0001000200030004\",\n    \"request\": \"usbAttach\"\n}\n");
    EXPECT_EQ(sends[0].data, "");
    EXPECT_EQ(sends[1].json,
              "{\n    \"hardwareID\": \"0001000200030004\",\n    \"request\": \"usbDetach\"\n}\n");
    EXPECT_EQ(manager_->Calls(),
              (std::vector<std::string>{"attach(dev-1,0001000200030004,42,pc-1)",
                                        "detach(dev-1,0001000200030004,0,)"}));

    // A failing RemoteOP send is reported; not ready: the line and 327, so
    // that no caller waits for an answer to a request that never went out.
    // Either way the manager's record of the attach is taken back.
    op_->result = 325;
    EXPECT_EQ(s->AttachRemoteUSB("X", false), 325);
    op_->ready = false;
    EXPECT_EQ(s->AttachRemoteUSB("Y", false), 327);
    EXPECT_TRUE(WaitLog("Send Remote OP attach cmd failed"));
    EXPECT_EQ(op_->Sends().size(), 3u);
    const auto calls = manager_->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
              (std::vector<std::string>{"attach(dev-1,X,42,pc-1)", "drop(dev-1,X)",
                                        "attach(dev-1,Y,42,pc-1)", "drop(dev-1,Y)"}));
}

TEST_F(UsbHooks, RedirectionStatusCommand) {
    AddComputer("dev-1", "5000");  // bits 12 and 14
    StoreAutoRedirect("A;B");
    FakeUsbDialog dialog;
    auto s = MakeWithFakes();
    s->SetRemoteUSBUIListener(&dialog);

    auto logged = Msg(28, 1, 5);
    s->HandleDeviceRedirectionStatus(&logged);
    EXPECT_EQ(s->deviceRedirectionStatus.load(), 0);

    auto five = Msg(28, 0, 5);
    s->HandleDeviceRedirectionStatus(&five);
    s->HandleDeviceRedirectionStatus(&five);  // not the first: no second request
    EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"list(dev-1,0,3,11)"}));
    EXPECT_EQ(dialog.Calls(), (std::vector<std::string>{"status(5)", "status(5)"}));

    // Disabled while the RemoteOP connection is up: everything detached.
    op_->ready = true;
    auto two = Msg(28, 0, 2);
    s->HandleDeviceRedirectionStatus(&two);
    ASSERT_EQ(op_->Sends().size(), 1u);
    EXPECT_EQ(op_->Sends()[0].json, "{\n    \"hardwareID\": \"\",\n    \"request\": \"usbDetach\"\n}\n");
    EXPECT_EQ(manager_->Calls().back(), "detach(dev-1,,0,)");
    // The agent may repeat "off" at any rate: one detach while it stays off,
    // another once a device was attached again or redirection came back.
    auto one = Msg(28, 0, 1);
    s->HandleDeviceRedirectionStatus(&one);
    s->HandleDeviceRedirectionStatus(&two);
    EXPECT_EQ(op_->Sends().size(), 1u);
    s->AttachRemoteUSB("0001000200030004", false);
    s->HandleDeviceRedirectionStatus(&one);
    s->HandleDeviceRedirectionStatus(&one);
    EXPECT_EQ(op_->Sends().size(), 3u);
    s->HandleDeviceRedirectionStatus(&five);
    s->HandleDeviceRedirectionStatus(&two);
    ASSERT_EQ(op_->Sends().size(), 4u);
    EXPECT_EQ(op_->Sends()[3].json, op_->Sends()[0].json);
    s->ResetRemoteUSBUIListener();
}

TEST_F(UsbHooks, StatusNotReadySkipsTheListAndBit15SetsTheFlag) {
    AddComputer("dev-1", "F000");  // bits 12 to 15
    StoreAutoRedirect("A;B");
    auto s = MakeWithFakes();
    auto three = Msg(28, 0, 3);
    s->HandleDeviceRedirectionStatus(&three);
    EXPECT_TRUE(manager_->Calls().empty());
    EXPECT_TRUE(WaitLog("Skip to request USB list due to QXS device redirection status is not "
                        "ready..(3)"));
    EXPECT_TRUE(op_->Sends().empty());

    s->deviceRedirectionStatus = 4;
    s->InqueryRemoteUSBList();
    EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"list(dev-1,1,3,7,11)"}));
}

// A write to a stalled USB service (device data from the remote computer,
// a detach the user asked for) never holds the window's calls into the
// session meanwhile: the device list's refresh, and the window's close and
// open letting go of and taking the manager.
TEST_F(UsbHooks, AStalledUsbServiceNeverHoldsTheWindowsCalls) {
    const struct {
        const char* what;
        std::function<void(TestSession&)> write;  // on a thread of the program's
    } cases[] = {
        {"device data",
         [](TestSession& s) {
             auto data = Record(R"({"hardwareID":"H","request":"usbData"})", std::string(64, 'd'));
             s.OnRemoteOPDataReceive(&data, nullptr);
         }},
        {"a detach", [](TestSession& s) { s.AttachRemoteUSB("0001000200030004", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = MakeWithFakes();
        op_->ready = true;
        s->deviceRedirectionStatus = 4;
        auto stalled = std::make_shared<StalledUsbManager>();
        s->SetSessionCallbackListener(stalled);
        std::thread writer([&] { c.write(*s); });
        ASSERT_TRUE(stalled->write.WaitHeld());

        testsupport::GuiHeartbeat beat;
        s->InqueryRemoteUSBList();
        s->ResetSessionCallbackListener();  // the window's close
        s->SetSessionCallbackListener(manager_);  // a window's open
        testsupport::ServeEventsBriefly();
        EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();

        stalled->write.Release();
        writer.join();
    }
}

TEST_F(UsbHooks, RemoteOPMessages) {
    FakeUsbDialog dialog;
    auto s = MakeWithFakes();
    s->SetRemoteUSBUIListener(&dialog);

    auto empty = Record(R"({"hardwareID":"H","request":"usbData"})");
    s->OnRemoteOPDataReceive(&empty, nullptr);
    EXPECT_TRUE(WaitLog("USB data redirect datalen: 0, skipped"));
    EXPECT_TRUE(manager_->Calls().empty());

    std::string bytes(100, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    auto data = Record(R"({"hardwareID":"H","request":"usbData"})", bytes);
    s->OnRemoteOPDataReceive(&data, nullptr);
    EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"data(dev-1,100)"}));
    EXPECT_EQ(manager_->lastData, bytes);

    s->usbListUpdated = false;
    auto failed = Record(R"({"errorCode":-5,"hardwareID":"H1","request":"usbAttach"})");
    s->OnRemoteOPDataReceive(&failed, nullptr);
    EXPECT_TRUE(s->usbListUpdated.load());
    EXPECT_EQ(dialog.Calls(), (std::vector<std::string>{"answer(H1,-5,false)"}));
    EXPECT_EQ(manager_->Calls().back(), "drop(dev-1,H1)");  // nobody holds it now

    s->usbListUpdated = false;
    auto detached = Record(R"({"hardwareID":"H2","request":"usbDetach"})");
    s->OnRemoteOPDataReceive(&detached, nullptr);
    EXPECT_FALSE(s->usbListUpdated.load());
    EXPECT_EQ(dialog.Calls().back(), "answer(H2,0,true)");

    auto broken = Record("{not json");
    s->OnRemoteOPDataReceive(&broken, nullptr);
    EXPECT_TRUE(WaitLog("[RemoteUSB] Unknown msg "));
    auto noRequest = Record(R"({"hardwareID":"H"})");
    s->OnRemoteOPDataReceive(&noRequest, nullptr);
    EXPECT_TRUE(WaitLog("Failed to parse RemoteOP msg, null request type"));
    auto other = Record(R"({"request":"usbPing"})");
    s->OnRemoteOPDataReceive(&other, nullptr);
    EXPECT_TRUE(WaitLog("Ignore Remote OP command:[usbPing]"));

    // A record announcing more JSON than it holds is not read past its end.
    RemoteOPRecord lying = Record(R"({"request":"usbData"})", "abc");
    lying.jsonLength = 5000;
    lying.dataLength = 5000;
    s->OnRemoteOPDataReceive(&lying, nullptr);
    EXPECT_EQ(manager_->Calls().size(), 2u);
    s->ResetRemoteUSBUIListener();
}

TEST_F(UsbHooks, DeviceDataForTheRemoteNeedsAReadyConnection) {
    auto s = MakeWithFakes();
    const std::string header = "{\n    \"hardwareID\": \"H\",\n    \"request\": \"usbData\"\n}\n";
    s->OnRequestToSendData(header, "abcd", 4);
    EXPECT_TRUE(op_->Sends().empty());
    EXPECT_TRUE(WaitLog("RemoteOP empty socket.."));
    op_->ready = true;
    s->OnRequestToSendData(header, "abcd", 4);
    ASSERT_EQ(op_->Sends().size(), 1u);
    EXPECT_EQ(op_->Sends()[0].json, header);
    EXPECT_EQ(op_->Sends()[0].data, "abcd");
}

TEST_F(UsbHooks, AutoRedirectListIsSavedAndRestored) {
    StoreAutoRedirect("A;B");
    auto s = MakeWithFakes();
    EXPECT_TRUE(s->LoadAutoRedirectList());
    const QString key =
        UserSettings::ComputerKey(UserSettings::AccountGroup(""), "StubAutoRedirect", "dev-1");
    auto settings = GetUserSettings().lock();
    EXPECT_TRUE(s->IsAutoRedirect("A"));
    EXPECT_TRUE(s->SwitchAutoRedirect("C"));
    EXPECT_EQ(settings->Value(key).toString().toStdString(), "A;B;C");
    EXPECT_FALSE(s->SwitchAutoRedirect("C"));
    EXPECT_EQ(settings->Value(key).toString().toStdString(), "A;B");

    StoreAutoRedirect("");
    EXPECT_FALSE(s->LoadAutoRedirectList());
}

TEST_F(UsbHooks, DeviceListAndStatisticsRecord) {
    FakeUsbDialog dialog;
    auto s = MakeWithFakes();
    s->SetRemoteUSBUIListener(&dialog);
    const std::string list =
        R"({"devices":[{"hardwareID":"0001000200030004","vendorID":2385,"productID":5733,)"
        R"("class":8,"subclass":6,"protocol":80,"deviceVersion":256,"usbVersion":512,)"
        R"("numInterfaces":1,"numConfigurations":1}]})";
    s->usbListUpdated = false;
    s->OnUpdateUSBList(list, "[]");
    EXPECT_TRUE(s->usbListUpdated.load());
    EXPECT_EQ(s->usbListJson, list);
    EXPECT_EQ(dialog.Calls(), (std::vector<std::string>{"list"}));
    s->ResetRemoteUSBUIListener();

    auto record = std::make_shared<RemoteUSBInfo::ST_USB_UI_INFO>();
    record->vendorId = 0x951;
    record->productId = 0x1665;
    record->deviceClass = 8;
    record->numInterfaces = 1;
    s->SendDeviceRedirectionReport(record, -3);
    EXPECT_EQ(stats_->Count("KibanaDeviceRedirection", 4), 1u);
    s->SendDeviceRedirectionReport(std::weak_ptr<RemoteUSBInfo::ST_USB_UI_INFO>(), 0);
    EXPECT_EQ(stats_->Count("KibanaDeviceRedirection", 4), 1u);
    EXPECT_EQ(s->kibanaDeviceRedirection->GetText(1), "0951");
    EXPECT_EQ(s->kibanaDeviceRedirection->GetText(2), "1665");
    EXPECT_EQ(s->kibanaDeviceRedirection->GetValue(5), 8);
    EXPECT_EQ(s->kibanaDeviceRedirection->GetValue(10), -3);
}

TEST_F(UsbHooks, DialogResetWaitsForACallInFlight) {
    // A dialog whose status call blocks until released: the reset returns
    // only after the call ended, so the dialog can then go.
    class SlowDialog : public FakeUsbDialog {
    public:
        void OnRemoteUSBStatusResponse(const uint32_t& status) override {
            entered = true;
            std::unique_lock<std::mutex> lock(gate);
            open.wait(lock, [this] { return released; });
            FakeUsbDialog::OnRemoteUSBStatusResponse(status);
        }
        std::atomic<bool> entered{false};
        std::mutex gate;
        std::condition_variable open;
        bool released = false;
    };
    auto dialog = std::make_unique<SlowDialog>();
    auto s = MakeWithFakes();
    s->SetRemoteUSBUIListener(dialog.get());
    std::thread receive([&] {
        auto msg = Msg(28, 0, 3);
        s->HandleDeviceRedirectionStatus(&msg);
    });
    while (!dialog->entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> reset{false};
    std::thread closer([&] {
        s->ResetRemoteUSBUIListener();
        reset = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reset.load());
    {
        std::lock_guard<std::mutex> lock(dialog->gate);
        dialog->released = true;
    }
    dialog->open.notify_all();
    closer.join();
    receive.join();
    EXPECT_TRUE(reset.load());
    dialog.reset();
    auto again = Msg(28, 0, 4);
    s->HandleDeviceRedirectionStatus(&again);  // no dialog any more
}

// Two sessions share this computer's USB manager. An attach of the first
// that does not go out, or that its remote computer refuses, leaves the
// device with nobody: the second session's automatic redirection, whose
// next device list carries the manager's attached list, then picks it.
TEST_F(UsbHooks, AnAttachThatFailsLeavesTheDeviceToOtherSessions) {
    const std::string device = "0001000200030004";
    const std::string list = R"({"device_array":[{"hardware_id":")" + device +
                             R"(","support":true,"attached":false}]})";
    auto mgr = std::make_shared<RemoteUSBMgr>();  // never started: no service needed
    auto first = MakeWithFakes();
    first->SetSessionCallbackListener(mgr);
    auto otherOp = std::make_shared<FakeRemoteOP>();
    SessionParts parts;
    parts.remoteOP = otherOp;
    auto second = Make(5, "dev-2", std::move(parts));
    second->SetSessionCallbackListener(mgr);
    GetUserSettings().lock()->SetValue(
        UserSettings::ComputerKey(UserSettings::AccountGroup(""), "StubAutoRedirect", "dev-2"),
        QString::fromStdString(device));
    ASSERT_TRUE(second->LoadAutoRedirectList());
    auto secondPicks = [&] {
        second->OnUpdateUSBList(list, mgr->GetAttachedList());
        return second->GetRequestAutoRedirectID();
    };

    // Held while the first session's request is out: the second skips it.
    op_->ready = true;
    ASSERT_EQ(first->AttachRemoteUSB(device, false), 0);
    EXPECT_NE(mgr->GetAttachedList().find("dev-1"), std::string::npos);
    EXPECT_EQ(secondPicks(), "");

    const struct {
        const char* what;
        std::function<void()> fail;
    } cases[] = {
        {"refused", [&] {
             ASSERT_EQ(first->AttachRemoteUSB(device, false), 0);
             auto refused = Record(R"({"errorCode":-3,"hardwareID":")" + device +
                                   R"(","request":"usbAttach"})");
             first->OnRemoteOPDataReceive(&refused, nullptr);
         }},
        {"send failed", [&] {
             op_->result = 325;
             EXPECT_EQ(first->AttachRemoteUSB(device, false), 325);
             op_->result = 0;
         }},
        {"not ready", [&] {
             op_->ready = false;
             EXPECT_EQ(first->AttachRemoteUSB(device, false), 327);
             op_->ready = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fail();
        EXPECT_EQ(mgr->GetAttachedList(), "");
        EXPECT_EQ(secondPicks(), device);
    }

    // A refusal answer for a device the other session holds takes nothing
    // from it.
    ASSERT_EQ(mgr->AttachUSBDevice("dev-2", device, false, 0, "pc-2"), true);
    auto late = Record(R"({"errorCode":-1,"hardwareID":")" + device + R"(","request":"usbAttach"})");
    first->OnRemoteOPDataReceive(&late, nullptr);
    EXPECT_NE(mgr->GetAttachedList().find("dev-2"), std::string::npos);
    first->ResetSessionCallbackListener();
    second->ResetSessionCallbackListener();
    // Let go as the program's close lets go of it, off the GUI thread.
    testsupport::OffGui([&] { mgr.reset(); });
}
