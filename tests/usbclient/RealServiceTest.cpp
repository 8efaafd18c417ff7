// The service client against the real QXUsb in stub mode on the simulated
// bus. The remote computer's records come from a second QXUsb in vhci mode
// on the fake virtual host controller, carried by the test as a session
// would carry them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "DeviceRecord.h"
#include "OffGui.h"
#include "RedirectionDialogParts.h"
#include "ServiceClient.h"
#include "SimControl.h"
#include "UsbClientTestSupport.h"
#include "usb/RemoteUSBMgr.h"
#include "Wait.h"

namespace {

using usbclienttest::PumpUntil;
using usbclienttest::RecordingSession;
using usbclienttest::UsbClientTest;
using usbclienttest::WaitFor;

// Text that is no JSON object gives an empty object, so fields looked up in it read as their
// defaults.
QJsonObject Parse(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// Passes what the manager hands the session on to the remote computer's
// service, as the RemoteOP connection would.
class ForwardingSession : public RecordingSession {
public:
    // Not owned, and null means that packets are only recorded. It is set before the session is
    // registered, so that no packet arrives while it is still null.
    usbrelay::ServiceClient* remote = nullptr;
    void OnRequestToSendData(const std::string& json, const void* data,
                             const uint32_t& len) override {
        // Recorded first, so that a test can look at each packet that went on to the remote
        // service.
        RecordingSession::OnRequestToSendData(json, data, len);
        if (remote) {
            const auto* p = static_cast<const uint8_t*>(data);
            remote->Device(std::vector<uint8_t>(p, p + len));
        }
    }
};

class RealServiceTest : public UsbClientTest {
protected:
    void TearDown() override {
        // The sinks set by the tests call into the manager and use locals of the test, so the sink
        // goes before the manager is freed. The connection is closed next, and only then is the
        // vhci service stopped. mgr_ must not be used after owner_ is reset.
        vhciClient_.SetDeviceSink(nullptr);
        testsupport::OffGui([this] { owner_.reset(); });
        vhciClient_.Close();
        if (vhciRunning_) {
            vhci_.Signal(SIGINT);
            vhci_.Wait(testsupport::kWaitLimitMs);
        }
        UsbClientTest::TearDown();
    }

    // The devices of one list answer for `session`.
    QJsonArray ListFor(RecordingSession& session, size_t answersBefore) {
        EXPECT_TRUE(WaitFor([&] { return session.Lists().size() > answersBefore; }, testsupport::kWaitLimitMs))
            << ServiceLog() << capture_->All();
        // The EXPECT above does not end the function, so this check keeps the index below within
        // the list when no answer came in time.
        if (session.Lists().size() <= answersBefore)
            return {};
        // answersBefore is the number of answers already seen, and so also the index of the new
        // one: 0 for the first request of a session, 1 for the second.
        const QJsonObject reply = Parse(session.Lists()[answersBefore].first);
        // The default of -1 makes an answer without "result" fail as well.
        EXPECT_GE(reply["result"].toInt(-1), 0);
        return reply["device_array"].toArray();
    }

    void StartVhci() {
        namespace fs = std::filesystem;
        // This service gets a folder of its own with the fake controller library beside the
        // binary, apart from the stub service that runs at the same time.
        const std::string folder = dir_.path() + "/vhci";
        fs::create_directories(folder);
        fs::copy_file(QXUSB_BINARY, folder + "/QXUsb");
        fs::copy_file(FAKEVHCI_LIBRARY, folder + "/libQXUsbVhciCtrl.so");
        // The process id keeps the socket names of test programs running side by side apart.
        const std::string name = "qx-client-vhci-" + std::to_string(::getpid());
        ASSERT_TRUE(vhci_.Start({folder + "/QXUsb", "--mode", "vhci", "--unix", name},
                                {"FAKEVHCI_TRANSCRIPT=" + dir_ / "transcript"}, folder,
                                dir_ / "vhci"));
        vhciRunning_ = true;
        ASSERT_TRUE(vhciClient_.Connect(name));
        // Pings until one is answered: the service listens before it
        // answers.
        bool heard = false;
        const auto end = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
        while (!heard && std::chrono::steady_clock::now() < end) {
            // A ping may go unanswered while the service is still starting, so each waits one
            // second for its reply and is then sent again, until the overall limit is reached.
            ASSERT_TRUE(vhciClient_.Command({{"cmd", 1}}));
            heard = vhciClient_.TakeReply(-1, 1000).has_value();
        }
        ASSERT_TRUE(heard);
        // Init is sent only once a ping has been answered. The reply to a command carries its
        // number negated: 2 is answered by -2, as 512 is by -512 further down.
        ASSERT_TRUE(vhciClient_.Command({{"cmd", 2}}));
        ASSERT_TRUE(vhciClient_.TakeReply(-2));
    }

    // Stopped and freed off the GUI thread, as the program's close does.
    static RemoteUSBMgrTimings Timings() {
        // Short intervals, so that a queued request or the loss of the service is noticed within a
        // fraction of a second and the tests need not wait long.
        RemoteUSBMgrTimings t;
        t.turn = std::chrono::milliseconds(20);
        t.pingGap = std::chrono::milliseconds(200);
        return t;
    }
    // Held by pointer so that TearDown can free it at a chosen moment on another thread. mgr_ is
    // bound to the object it points to and must stay declared after it.
    std::unique_ptr<RemoteUSBMgr> owner_ = std::make_unique<RemoteUSBMgr>(Timings());
    RemoteUSBMgr& mgr_ = *owner_;
    usbrelay::Process vhci_;
    bool vhciRunning_ = false;
    usbrelay::ServiceClient vhciClient_;
};

TEST_F(RealServiceTest, EachSessionGetsItsOwnList) {
    StartService();
    auto a = std::make_shared<RecordingSession>();
    auto b = std::make_shared<RecordingSession>();
    mgr_.RegisterListener("A", a);
    mgr_.RegisterListener("B", b);
    // Asked before Start, so the manager has to keep the request until it is connected and only
    // then send it.
    mgr_.InqueryUSBList("A", true, {3}, {});
    ASSERT_TRUE(mgr_.Start(9457));
    const QJsonArray devices = ListFor(*a, 0);
    ASSERT_EQ(devices.size(), 1);
    const QJsonObject device = devices[0].toObject();
    EXPECT_EQ(device["vendor_id"].toInt(), 0x1209);
    EXPECT_TRUE(device["support"].toBool());
    EXPECT_FALSE(device["attached"].toBool());
    EXPECT_EQ(Parse(a->Lists()[0].first)["list_id"], "A");
    // The second text is the table of attached devices that comes with each list. Nobody holds a
    // device yet, so it is empty.
    EXPECT_EQ(a->Lists()[0].second, "");
    // B is registered too but has asked for nothing. An answer goes to the session named in its
    // "list_id" and to no other.
    EXPECT_TRUE(b->Lists().empty());
    EXPECT_GE(capture_->Count("RETURN_INIT"), 1);

    // A class filter that leaves HID out offers the device as unsupported.
    mgr_.InqueryUSBList("B", true, {7}, {});
    const QJsonArray forB = ListFor(*b, 0);
    for (const auto& d : forB)
        EXPECT_FALSE(d.toObject()["support"].toBool());
}

TEST_F(RealServiceTest, RemoteDataOnlyForHeldDevicesAndPacketsBackToTheHolder) {
    StartService();
    StartVhci();
    auto a = std::make_shared<ForwardingSession>();
    a->remote = &vhciClient_;
    mgr_.RegisterListener("A", a);
    mgr_.InqueryUSBList("A", true, {}, {});
    ASSERT_TRUE(mgr_.Start(9457));
    const QJsonArray devices = ListFor(*a, 0);
    ASSERT_EQ(devices.size(), 1);
    const std::string id = devices[0].toObject()["hardware_id"].toString().toStdString();

    // The remote computer's service asks for the device.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> fromRemote;
    // Called from outside the test's own thread, hence the mutex around the vector that the test
    // reads.
    vhciClient_.SetDeviceSink([&](const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        fromRemote.emplace_back(p, p + n);
    });
    // Command 512 asks the vhci service to attach the device. It answers with device records meant
    // for the computer that has the device, and those are caught here instead of being passed on.
    ASSERT_TRUE(vhciClient_.Command({{"cmd", 512}, {"hardware_id", id}}));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !fromRemote.empty();
    }));
    std::vector<uint8_t> attach;
    {
        std::lock_guard<std::mutex> lock(mutex);
        attach = fromRemote.front();
    }
    // The record names its device. The manager compares the holder of that id with the session
    // that sends, which is what the next steps rely on.
    auto record = usbrelay::DecodeRecord(attach.data(), attach.size());
    ASSERT_TRUE(record);
    ASSERT_EQ(record->hardwareId, id);
    const char* bytes = reinterpret_cast<const char*>(attach.data());
    const int length = int(attach.size());

    // Nobody holds it yet, then another session holds it: dropped, and the
    // bus shows no driver taken away.
    EXPECT_FALSE(mgr_.SendDeviceData("A", bytes, length));
    // B was never registered as a listener. Holding a device is an entry in the attached table and
    // needs no session object.
    ASSERT_TRUE(mgr_.AttachUSBDevice("B", id, false, 2, "Bee"));
    EXPECT_FALSE(mgr_.SendDeviceData("A", bytes, length));
    EXPECT_EQ(capture_->Count("dropped device data for hardware id [" + id + "]"), 2);
    // That nothing happens cannot be waited for, so a record passed on by mistake is given 300 ms
    // to show up in the bus log.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(usbsimlib::SimCommand(service_.pid(), "log").find("1-1 DISCONNECT"), std::string::npos);

    // Its own session's record binds the device.
    ASSERT_TRUE(mgr_.AttachUSBDevice("A", id, false, 1, "Alpha"));
    std::vector<std::vector<uint8_t>> held;
    // The sink is switched before the caught records are copied. Whatever arrives from now on goes
    // straight to the manager, and what came earlier is in the vector, so no record is lost in
    // between.
    vhciClient_.SetDeviceSink([&](const uint8_t* p, size_t n) {
        mgr_.SendDeviceData("A", reinterpret_cast<const char*>(p), int(n));
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = fromRemote;
    }
    // The records refused above were dropped, not queued, so they have to be sent again now that A
    // holds the device.
    for (const auto& r : held)
        ASSERT_TRUE(mgr_.SendDeviceData("A", reinterpret_cast<const char*>(r.data()), int(r.size())));
    // Other records may come back too, so all of them are searched for the answer to the attach.
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& d : a->Received()) {
            auto r = usbrelay::DecodeRecord(d.bytes.data(), d.bytes.size());
            if (r && r->type == usbrelay::kReturnAttach)
                return true;
        }
        return false;
    })) << ServiceLog();
    const auto got = a->Received().front();
    EXPECT_EQ(Parse(got.json), (QJsonObject{{"request", "usbData"}, {"hardwareID", QString::fromStdString(id)}}));
    auto back = usbrelay::DecodeRecord(got.bytes.data(), got.bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hardwareId, id);
    // The same line that had to be missing while the records were dropped. Its presence now shows
    // that the earlier check was able to fail.
    EXPECT_NE(usbsimlib::SimCommand(service_.pid(), "log").find("1-1 DISCONNECT"), std::string::npos);
    // The vhci service answers the attach command only now, after the stub's reply has travelled
    // back to it through the forwarding session.
    auto reply = vhciClient_.TakeReply(-512, testsupport::kWaitLimitMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"], 0);

    // Traffic flowed at trace level, yet no payload byte reached the log:
    // the bind answer carries the device's serial number.
    ASSERT_TRUE(WaitFor([&] { return a->Received().size() >= 3; }, testsupport::kWaitLimitMs));
    EXPECT_GE(capture_->Count("device pkt, header type"), 1);
    EXPECT_EQ(capture_->Count("SIM0001"), 0);

    // A detach on request: the service detaches it and says so.
    EXPECT_FALSE(mgr_.AttachUSBDevice("A", id, true, 0, ""));
    ASSERT_TRUE(WaitFor([&] { return mgr_.GetAttachedList().empty(); })) << ServiceLog();
    EXPECT_EQ(capture_->Count("[OnRecvData] [STUB] DEVICE_DATA_TYPE_DETACH, DeviceClosed, User"), 1);
}

TEST_F(RealServiceTest, KilledServiceEndsTheThreadAndTheNextStartReconnects) {
    StartService();
    auto a = std::make_shared<RecordingSession>();
    mgr_.RegisterListener("A", a);
    mgr_.InqueryUSBList("A", true, {}, {});
    ASSERT_TRUE(mgr_.Start(9457));
    const QJsonArray devices = ListFor(*a, 0);
    ASSERT_EQ(devices.size(), 1);
    const std::string id = devices[0].toObject()["hardware_id"].toString().toStdString();
    ASSERT_TRUE(mgr_.AttachUSBDevice("A", id, false, 1, "Alpha"));

    // SIGKILL leaves the service no chance to say goodbye, so the manager has to find out through
    // its next ping.
    service_.Signal(SIGKILL);
    service_.Wait(testsupport::kWaitLimitMs);
    // The fixture's own record of the service must follow, as the process is gone and StartService
    // is called again below.
    running_ = false;
    ASSERT_TRUE(WaitFor([&] { return !mgr_.isRunning(); }));
    EXPECT_EQ(capture_->Count("[run] SendStubPing failed"), 1);
    // A held the device until now. The table is emptied with the connection, because the new
    // service process knows nothing of the old attachments.
    EXPECT_EQ(mgr_.GetAttachedList(), "");

    StartService();
    ASSERT_TRUE(mgr_.Start(9457));
    mgr_.InqueryUSBList("A", true, {}, {});
    // The listener stayed registered across the restart. Its first list is still recorded, so the
    // new one is at index 1.
    const QJsonArray again = ListFor(*a, 1);
    ASSERT_EQ(again.size(), 1);
    EXPECT_FALSE(again[0].toObject()["attached"].toBool());
    EXPECT_EQ(a->Lists()[1].second, "");
}

}  // namespace

// ---- The redirection dialog over the real services ----

#include <QApplication>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>

#include "usb/DeviceRedirectionDialog.h"
#include "usb/IRemoteUSBSessionOps.h"
#include "usb/RemoteUSBInfo.h"

namespace {

// This computer's session as the dialog and the manager see it: a real
// device list fed by the manager, requests going to the manager; what the
// remote agent would do with them is done by the test on the remote
// computer's service.
class BridgeSession : public IRemoteUSBSessionOps, public IRemoteUSBMgrEventListener {
public:
    // Keeps references only: the manager and the remote client must both outlive the session.
    BridgeSession(RemoteUSBMgr& mgr, usbrelay::ServiceClient& remote)
        : mgr_(mgr), remote_(remote) {}

    void OnUpdateUSBList(const std::string& list, const std::string& attached) override {
        // The records are replaced before the listener hears of it, so a dialog that reads them
        // back on this call finds the new ones.
        info.UpdateUSBList(list, attached);
        ++lists;
        // The mutex is held during the call, so the listener cannot be reset while it is being
        // used. In turn, the listener must not call a method that takes this mutex, such as
        // AttachRemoteUSB, from inside the callback, since the mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        if (listener_)
            listener_->OnRemoteUSBUpdateList(list, attached);
    }
    void OnRequestToSendData(const std::string&, const void* data, const uint32_t& len) override {
        const auto* p = static_cast<const uint8_t*>(data);
        remote_.Device(std::vector<uint8_t>(p, p + len));
    }
    // Plays the remote agent's part: the test reads the result from the remote service and hands
    // it to the dialog here.
    void Answer(const std::string& id, int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listener_)
            listener_->OnRemoteUSBAttachResponse(id, code, false);
    }

    bool IsRemoteUSBSessionReady() override { return true; }
    bool IsRemoteUSBSessionStarting() override { return false; }
    void StartRemoteUSBSession() override {}
    void InqueryRemoteUSBList() override { mgr_.InqueryUSBList(kUuid, true, {}, {}); }
    void CreateAutoRedirectHelperWhenDialogReady() override {}
    int AttachRemoteUSB(const std::string& id, bool detach) override {
        // The holder is entered before the remote service is asked, because its first records come
        // back at once and would be dropped if nobody held the device. The manager's return value
        // is left aside, since a detach gives false even when it was passed on.
        mgr_.AttachUSBDevice(kUuid, id, detach, detach ? 0 : 1, detach ? "" : "Bridge");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests.push_back(detach ? "usbDetach" : "usbAttach");
        }
        // 0 means that the command was written, not that the device is attached. The outcome comes
        // later, as the reply -512.
        return remote_.Command({{"cmd", detach ? 513 : 512}, {"hardware_id", id}}) ? 0 : 325;
    }
    void SendDeviceRedirectionReport(std::shared_ptr<DeviceRecord> device, int result) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports.emplace_back(device->hardwareId, result);
    }
    RemoteUSBInfo::USBInfoMap GetUSBInfoList() override { return info.GetUSBInfoList(); }
    std::shared_ptr<DeviceRecord> GetUSBInfo(const std::string& id) override {
        return info.GetUSBInfo(id);
    }
    bool IsAutoRedirect(const std::string& id) override { return info.IsAutoRedirect(id); }
    bool SwitchAutoRedirect(const std::string& id) override { return info.SwitchAutoRedirect(id); }
    std::string GetRequestAutoRedirectID() override { return info.GetRequestAutoRedirectID(); }
    void SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* l) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Not owned. The listener has to be reset before the object it points to is destroyed.
        listener_ = l;
    }
    void ResetRemoteUSBUIListener() override {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = nullptr;
    }
    uint32_t DeviceRedirectionStatus() override { return 8; }
    std::string RemoteComputerUuid() override { return kUuid; }
    bool IsAutoRedirectPending() override { return false; }
    void ClearAutoRedirectPending() override {}

    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests;
    }
    std::vector<std::pair<std::string, int>> Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports;
    }

    // Serves as the session id throughout: for registering, asking for lists, holding devices and
    // sending data.
    static constexpr const char* kUuid = "PC-BRIDGE";
    RemoteUSBInfo info;
    std::atomic<int> lists{0};

private:
    RemoteUSBMgr& mgr_;
    usbrelay::ServiceClient& remote_;
    std::mutex mutex_;
    ISessionRemoteUSBUIListener* listener_ = nullptr;
    std::vector<std::string> requests;
    std::vector<std::pair<std::string, int>> reports;
};

// The local list is flat with one device a row. In the remote tree the top rows are groups without
// an id of their own, and only their children are devices, so a group without children adds
// nothing.
std::vector<std::string> Ids(QStandardItemModel* model, bool tree) {
    std::vector<std::string> ids;
    for (int i = 0; i < model->rowCount(); ++i) {
        if (!tree) {
            ids.push_back(model->item(i)->data(kRoleRecord).value<STITEMINFO>().strID);
            continue;
        }
        for (int j = 0; j < model->item(i)->rowCount(); ++j)
            ids.push_back(model->item(i)->child(j)->data(kRoleRecord).value<STITEMINFO>().strID);
    }
    return ids;
}

TEST_F(RealServiceTest, DialogRedirectsAndDetachesTheSimulatedDevice) {
    usbclienttest::EnsureApplication();
    StartService();
    StartVhci();
    auto session = std::make_shared<BridgeSession>(mgr_, vhciClient_);
    // The remote computer's device packets reach this computer's service
    // through the session, as the RemoteOP connection would carry them.
    vhciClient_.SetDeviceSink([this](const uint8_t* p, size_t n) {
        mgr_.SendDeviceData(BridgeSession::kUuid, reinterpret_cast<const char*>(p), int(n));
    });
    // Registered before the start, so that the first list already finds its session.
    mgr_.RegisterListener(BridgeSession::kUuid, session);
    ASSERT_TRUE(mgr_.Start(9457));

    // The dialog gets the session through a weak pointer: it does not keep it alive, and receives
    // null once it is gone.
    std::weak_ptr<BridgeSession> weak = session;
    QPointer<DeviceRedirectionDialog> dlg = new DeviceRedirectionDialog(
        [weak]() -> std::shared_ptr<IRemoteUSBSessionOps> { return weak.lock(); }, nullptr);
    dlg->show();
    // The status poll asks for the list; the scenario's device shows locally.
    ASSERT_TRUE(PumpUntil([&] { return dialogparts::LocalModel(dlg)->rowCount() == 1; }))
        << ServiceLog() << capture_->All();
    const std::string id = Ids(dialogparts::LocalModel(dlg), false)[0];

    // The row moves to the remote side as soon as the request is sent. The OK button stays off
    // until the answer comes, which marks the request as pending.
    ASSERT_TRUE(dlg->ProcessAttachUSBDevice(id, false));
    EXPECT_EQ(Ids(dialogparts::RemoteModel(dlg), true), std::vector<std::string>{id});
    EXPECT_FALSE(dialogparts::OkButton(dlg)->isEnabled());
    // This reply needs the whole way round: record to the stub service, its answer back through
    // the session, and then the result from the vhci service.
    auto reply = vhciClient_.TakeReply(-512, testsupport::kWaitLimitMs);
    ASSERT_TRUE(reply) << ServiceLog();
    const int result = (*reply)["result"];
    EXPECT_EQ(result, 0);
    session->Answer(id, result);
    ASSERT_TRUE(PumpUntil([&] { return dialogparts::OkButton(dlg)->isEnabled(); }));
    EXPECT_EQ(Ids(dialogparts::RemoteModel(dlg), true), std::vector<std::string>{id});
    EXPECT_TRUE(Ids(dialogparts::LocalModel(dlg), false).empty());
    ASSERT_TRUE(PumpUntil([&] { return session->Reports().size() == 1; }));
    EXPECT_EQ(session->Reports()[0], std::make_pair(id, 0));
    const std::string busLog = usbsimlib::SimCommand(service_.pid(), "log");
    // The steps by which the stub service takes the device over from its local driver, as the
    // simulated bus noted them.
    for (const char* step : {"GETDRIVER", "DISCONNECT", "RESET"})
        EXPECT_NE(busLog.find(step), std::string::npos) << step << "\n" << busLog;
    EXPECT_NE(mgr_.GetAttachedList().find(id), std::string::npos);

    // Detach: the row returns at once; the stub service lets the device go.
    ASSERT_TRUE(dlg->ProcessAttachUSBDevice(id, true));
    EXPECT_EQ(Ids(dialogparts::LocalModel(dlg), false), std::vector<std::string>{id});
    // No Answer() is given for the detach, so the button must come back without one.
    ASSERT_TRUE(PumpUntil([&] { return dialogparts::OkButton(dlg)->isEnabled(); }));
    ASSERT_TRUE(PumpUntil([&] { return mgr_.GetAttachedList().empty(); })) << ServiceLog();
    EXPECT_EQ(session->Requests(), (std::vector<std::string>{"usbAttach", "usbDetach"}));
    // Still the single report of the attach: a detach sends none.
    EXPECT_EQ(session->Reports().size(), 1u);
    // Deleted while the session and the manager still exist, as the dialog has no parent to do it.
    // The QPointer gives null if the dialog is already gone, and deleting null does nothing.
    delete dlg.data();
}

}  // namespace
