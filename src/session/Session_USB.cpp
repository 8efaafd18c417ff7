// The session's side of USB redirection: its RemoteOP connection, attach and
// detach requests, the agent's device-redirection status, device lists with
// their class filter, device data both ways, the saved auto-redirect list
// and the device-redirection statistics record.
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "cloud/KibanaDeviceRedirection.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "session/RemoteOPMessage.h"
#include "session/Session.h"
#include "usb/ISessionCallbackListener.h"
#include "usb/ISessionRemoteUSBUIListener.h"
#include "usb/RemoteOPRecord.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"
#include "usb/RemoteUSBSession.h"
#include "cloud/RestLogMask.h"

namespace {

// The program's RemoteOP connection thread.
class ProgramRemoteOP : public ISessionRemoteOP {
public:
    explicit ProgramRemoteOP(std::unique_ptr<RemoteUSBSession> s) : session_(std::move(s)) {}
    ~ProgramRemoteOP() override { session_->stop(); }
    bool IsReady() override { return session_->IsReady(); }
    bool IsStarting() override { return session_->IsConnecting(); }
    void Start() override {
        if (!session_->isRunning())
            session_->start(QThread::InheritPriority);
    }
    void Stop() override { session_->stop(); }
    int SendFTCData(const std::string& json, const void* data, uint64_t length) override {
        return session_->SendFTCData(json, data, length);
    }

private:
    std::unique_ptr<RemoteUSBSession> session_;
};

std::string AttachRequestText(const std::string& hardwareId, bool detach) {
    QJsonObject o;
    o.insert(QStringLiteral("request"),
             detach ? QStringLiteral("usbDetach") : QStringLiteral("usbAttach"));
    o.insert(QStringLiteral("hardwareID"), QString::fromStdString(hardwareId));
    return QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
}

std::string Hex4(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(value) & 0xFFFFu);
    return buf;
}

}  // namespace

std::shared_ptr<ISessionRemoteOP> Session::CurrentRemoteOP() { return std::atomic_load(&remoteOP); }

void Session::WithUSBUIListener(const std::function<void(ISessionRemoteUSBUIListener&)>& fn) {
    // Held during the call, so a reset returns only when no call is in
    // flight and the dialog may then be destroyed.
    std::lock_guard<std::mutex> lock(usbUIListenerMutex);
    if (usbUIListener)
        fn(*usbUIListener);
}

void Session::SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* listener) {
    std::lock_guard<std::mutex> lock(usbUIListenerMutex);
    usbUIListener = listener;
}

void Session::ResetRemoteUSBUIListener() {
    std::lock_guard<std::mutex> lock(usbUIListenerMutex);
    usbUIListener = nullptr;
}

void Session::SetSessionCallbackListener(std::weak_ptr<ISessionCallbackListener> listener) {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    sessionCallbackListener = std::move(listener);
}

void Session::ResetSessionCallbackListener() {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    sessionCallbackListener.reset();
}

// ---- The RemoteOP connection ----

bool Session::CreateRemoteUSBSession() {
    LOG_INFO("[{}({})] Remote OP session creating..", computerName, deviceId);
    if (remoteOPGiven)
        return true;
    auto made = std::make_shared<ProgramRemoteOP>(std::make_unique<RemoteUSBSession>(
        this, fileSessionID, sessionKey, computerName, deviceId));
    // The old one goes after the new one is in place; its destructor stops
    // its threads.
    std::shared_ptr<ISessionRemoteOP> old = std::atomic_exchange(&remoteOP,
                                                                 std::shared_ptr<ISessionRemoteOP>(made));
    old.reset();
    return true;
}

void Session::StartRemoteUSBSession() {
    if (auto op = CurrentRemoteOP())
        op->Start();
}

bool Session::IsRemoteUSBSessionReady() {
    auto op = CurrentRemoteOP();
    return op && op->IsReady();
}

bool Session::IsRemoteUSBSessionStarting() {
    auto op = CurrentRemoteOP();
    return op && op->IsStarting();
}

void Session::StopRemoteUSB() {
    // Stopped outside the lock: the helper's thread may call back into the
    // session while it ends.
    RemoteUSBAutoRedirectHelper* helper = nullptr;
    {
        std::lock_guard<std::mutex> lock(autoRedirectMutex);
        helper = autoRedirectHelper.get();
    }
    if (helper)
        helper->stop();
    if (auto op = CurrentRemoteOP())
        op->Stop();
}

// ---- Attach and detach ----

void Session::ReportUSBAttach(const std::string& hardwareId, bool detach) {
    std::shared_ptr<ISessionCallbackListener> manager;
    {
        // An attach is recorded under the lock, so that none lands after
        // the window's close has let go of the manager.
        std::lock_guard<std::mutex> lock(usbCallbackMutex);
        manager = sessionCallbackListener.lock();
        if (!manager)
            return;
        if (!detach) {
            manager->AttachUSBDevice(deviceId, hardwareId, detach, sessionLogId.load(),
                                     computerName);
            return;
        }
    }
    // A detach is written to the USB service (10 s send time-out): outside
    // the lock, which the GUI thread takes.
    manager->AttachUSBDevice(deviceId, hardwareId, detach, 0, std::string());
}

void Session::DropUSBAttachRecord(const std::string& hardwareId) {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    if (auto manager = sessionCallbackListener.lock())
        manager->DropAttachRecord(deviceId, hardwareId);
}

int Session::AttachRemoteUSB(const std::string& hardwareId, bool detach) {
    // The manager records the holder before the request leaves, so that the
    // remote computer's first device data, which may come back at once,
    // finds the device held by this session. An attach that does not go out
    // takes the record back: other sessions may then redirect the device.
    ReportUSBAttach(hardwareId, detach);
    if (!detach)
        usbGivenBack.store(false);
    const std::string text = AttachRequestText(hardwareId, detach);
    LOG_DEBUG("[{}({})][RemoteUSB] Send Remote OP cmd [{}].", computerName, deviceId, text);
    auto op = CurrentRemoteOP();
    int result = kSessionClosing;
    if (op && op->IsReady()) {
        result = op->SendFTCData(text, nullptr, 0);
    } else {
        LOG_ERROR("[{}({})][RemoteUSB] Send Remote OP attach cmd failed [{}].", computerName,
                  deviceId, text);
    }
    if (result != 0 && !detach)
        DropUSBAttachRecord(hardwareId);
    // Nothing went out when not ready: the caller must not wait for an
    // answer that cannot come. The RemoteOP connection's own code for "not
    // yet connected".
    return result;
}

void Session::HandleDeviceRedirectionStatus(const CommandMsg* msg) {
    if (!msg)
        return;
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_DEVICE_REDIRECTION : {}_0x{}", computerName,
             deviceId, msg->param1, msg->param2);
    if (msg->param1 != 0)
        return;
    const int32_t status = static_cast<int32_t>(msg->param2);
    const int32_t prev = deviceRedirectionStatus.exchange(status);
    WithUSBUIListener([status](ISessionRemoteUSBUIListener& l) {
        l.OnRemoteUSBStatusResponse(static_cast<uint32_t>(status));
    });
    if (status > 2)
        usbGivenBack.store(false);
    if (status <= 2 && IsRemoteUSBSessionReady()) {
        // Once while redirection stays off (an attach since asks again): the
        // remote computer may repeat its status at any rate, and each detach
        // is a write on the RemoteOP connection from this receiving thread.
        if (!usbGivenBack.exchange(true)) {
            LOG_LIMITED_INFO("[{}({})] Detach all redirected devices due to feature disabled. ({})",
                             computerName, deviceId, status);
            if (AttachRemoteUSB(std::string(), true) != 0)
                usbGivenBack.store(false);
        }
    } else if (prev == 0 && LoadAutoRedirectList()) {
        InqueryRemoteUSBList();
    }
}

// ---- Device lists ----

bool Session::BuildUSBListFilter(bool& flag, std::vector<uint32_t>& classes) {
    flag = false;
    classes.clear();
    if (deviceRedirectionStatus.load() <= 3)
        return false;
    auto data = GetClientData().lock();
    if (!data)
        return true;
    static const struct {
        int bit;
        uint32_t usbClass;
    } kClasses[] = {{12, 3}, {13, 7}, {14, 11}};
    for (const auto& c : kClasses)
        if (data->HasServerFeatureBit(deviceId, c.bit))
            classes.push_back(c.usbClass);
    flag = data->HasServerFeatureBit(deviceId, 15);
    return true;
}

void Session::InqueryRemoteUSBList() {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    LOG_DEBUG("[{}({})][RemoteUSB] RequestUpdateRemoteUSBList..", computerName, deviceId);
    bool flag = false;
    std::vector<uint32_t> classes;
    if (!BuildUSBListFilter(flag, classes)) {
        LOG_DEBUG("[{}][RemoteUSB] Skip to request USB list due to QXS device redirection status "
                  "is not ready..({})",
                  deviceId, deviceRedirectionStatus.load());
        return;
    }
    if (auto manager = sessionCallbackListener.lock())
        manager->InqueryUSBList(deviceId, flag, classes, std::vector<uint32_t>());
}

void Session::OnUpdateUSBList(const std::string& usbList, const std::string& attachedList) {
    LOG_DEBUG("[RemoteUSB] USB list [{}]", usbList);
    {
        std::lock_guard<std::mutex> lock(usbMutex);
        usbListJson = usbList;
        attachedListJson = attachedList;
        remoteUSBInfo->UpdateUSBList(usbList, attachedList);
    }
    WithUSBUIListener([&](ISessionRemoteUSBUIListener& l) {
        l.OnRemoteUSBUpdateList(usbList, attachedList);
    });
    usbListUpdated.store(true);
}

RemoteUSBInfo::USBInfoMap Session::GetUSBInfoList() { return remoteUSBInfo->GetUSBInfoList(); }

std::shared_ptr<RemoteUSBInfo::ST_USB_UI_INFO> Session::GetUSBInfo(const std::string& hardwareId) {
    return remoteUSBInfo->GetUSBInfo(hardwareId);
}

bool Session::IsAutoRedirect(const std::string& hardwareId) {
    std::lock_guard<std::mutex> lock(usbMutex);
    return remoteUSBInfo->IsAutoRedirect(hardwareId);
}

std::string Session::GetRequestAutoRedirectID() {
    std::lock_guard<std::mutex> lock(usbMutex);
    std::string id = remoteUSBInfo->GetRequestAutoRedirectID();
    if (id.empty())
        LOG_DEBUG("[AutoRedirect] None of devices needs to auto redirect.");
    return id;
}

bool Session::LoadAutoRedirectList() {
    std::lock_guard<std::mutex> lock(usbMutex);
    std::string text;
    if (auto settings = GetUserSettings().lock()) {
        text = settings
                   ->Value(UserSettings::ComputerKey(AccountGroup(), QStringLiteral("StubAutoRedirect"),
                                                     QString::fromStdString(deviceId)),
                           QString())
                   .toString()
                   .toStdString();
    }
    return remoteUSBInfo->SetAutoRedirectList(text);
}

bool Session::SwitchAutoRedirect(const std::string& hardwareId) {
    std::lock_guard<std::mutex> lock(usbMutex);
    const bool on = remoteUSBInfo->SwitchAutoRedirect(hardwareId);
    if (auto settings = GetUserSettings().lock()) {
        settings->SetValue(UserSettings::ComputerKey(AccountGroup(), QStringLiteral("StubAutoRedirect"),
                                                     QString::fromStdString(deviceId)),
                           QString::fromStdString(remoteUSBInfo->GetAutoRedirectList()));
    }
    return on;
}

// ---- Device data ----

void Session::OnRequestToSendData(const std::string& header, const void* data,
                                  const uint32_t& length) {
    auto op = CurrentRemoteOP();
    if (op && op->IsReady()) {
        op->SendFTCData(header, data, length);
        return;
    }
    LOG_ERROR("[{}({})][RemoteOP] RemoteOP empty socket..", computerName, deviceId);
}

void Session::ForwardDeviceData(const void* data, uint32_t length) {
    std::shared_ptr<ISessionCallbackListener> manager;
    {
        std::lock_guard<std::mutex> lock(usbCallbackMutex);
        manager = sessionCallbackListener.lock();
    }
    // Written to the USB service outside the lock, which the GUI thread
    // takes; the manager passes on data only for devices this session holds.
    if (manager)
        manager->SendDeviceData(deviceId, static_cast<const char*>(data), static_cast<int>(length));
}

void Session::OnRemoteOPDataReceive(RemoteOPRecord* record, const uint32_t*) {
    if (!record)
        return;
    const remoteopmsg::Message m =
        remoteopmsg::Read(record->json.data(), record->jsonLength, record->json.size(),
                          record->data.data(), record->dataLength, record->data.size());
    if (!m.validJson) {
        LOG_LIMITED_ERROR("[RemoteUSB] Unknown msg {}", m.parseError);
        return;
    }
    if (!m.hasRequest) {
        LOG_LIMITED_ERROR("[{}(P{})][RemoteUSB] Failed to parse RemoteOP msg, null request type",
                  computerName, deviceId);
        return;
    }
    if (m.request == "usbAttach" || m.request == "usbDetach") {
        LOG_DEBUG("[{}({})] USB attach/detach :[{}]", computerName, deviceId, PeerLogText(m.request));
        if (m.errorCode < 0)
            LOG_LIMITED_ERROR("[{}({})] Failed to attach/detach USB device, {}", computerName, deviceId,
                      m.errorCode);
        const bool detach = m.request == "usbDetach";
        WithUSBUIListener([&](ISessionRemoteUSBUIListener& l) {
            l.OnRemoteUSBAttachResponse(m.hardwareId, m.errorCode, detach);
        });
        remoteUSBInfo->UpdateAutoRedirectResponse(m.hardwareId, m.errorCode);
        // A refused attach leaves the device with nobody.
        if (m.errorCode < 0 && !detach)
            DropUSBAttachRecord(m.hardwareId);
        if (m.errorCode < 0)
            usbListUpdated.store(true);
        return;
    }
    if (m.request == "usbData") {
        if (m.dataLength > 0) {
            LOG_TRACE("[RemoteUSB][StoC] datalen({}) [{}]", m.dataLength, deviceId);
            ForwardDeviceData(m.data, m.dataLength);
        } else {
            LOG_LIMITED_ERROR("[{}({})] USB data redirect datalen: {}, skipped", computerName, deviceId,
                      m.dataLength);
        }
        return;
    }
    LOG_DEBUG("[{}({})] Ignore Remote OP command:[{}]", computerName, deviceId, PeerLogText(m.request));
}

// ---- Statistics ----

void Session::SendDeviceRedirectionReport(std::weak_ptr<RemoteUSBInfo::ST_USB_UI_INFO> device,
                                          int result) {
    auto record = device.lock();
    if (!kibanaDeviceRedirection || !record)
        return;
    kibanaDeviceRedirection->SetText(1, Hex4(record->vendorId));
    kibanaDeviceRedirection->SetText(2, Hex4(record->productId));
    kibanaDeviceRedirection->SetValue(3, record->deviceVersion);
    kibanaDeviceRedirection->SetValue(4, record->usbVersion);
    kibanaDeviceRedirection->SetValue(5, record->deviceClass);
    kibanaDeviceRedirection->SetValue(6, record->deviceSubClass);
    kibanaDeviceRedirection->SetValue(7, record->deviceProtocol);
    kibanaDeviceRedirection->SetValue(8, record->numInterfaces);
    kibanaDeviceRedirection->SetValue(9, record->numConfigurations);
    kibanaDeviceRedirection->SetValue(10, result);
    SendKibana(*kibanaDeviceRedirection, 4);
}
