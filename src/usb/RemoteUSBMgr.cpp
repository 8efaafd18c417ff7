#include "usb/RemoteUSBMgr.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstring>
#include <limits>
#include <thread>

#include "cloud/RestLogMask.h"
#include "common/CrossThread.h"
#include "common/AppDir.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "usb/UsbServicePacket.h"

namespace {

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Trace lines name the source file and line.
#define USB_TRACE(fmtstr, ...)                                                              \
    do {                                                                                    \
        auto ut_logger_ = GetLogger().Get();                                                \
        if (ut_logger_ && ut_logger_->should_log(spdlog::level::trace))                     \
            ut_logger_->trace("[{}:{}] " fmtstr, BaseName(__FILE__), __LINE__, ##__VA_ARGS__); \
    } while (0)

// Lines of the read thread's handlers carry the name of the callback that
// runs them.
#define RECV_LOG(lvl, fmtstr, ...)                                             \
    do {                                                                       \
        auto rl_logger_ = GetLogger().Get();                                   \
        if (rl_logger_ && rl_logger_->should_log(lvl))                         \
            rl_logger_->log(lvl, "[{}] " fmtstr, "OnRecvData", ##__VA_ARGS__); \
    } while (0)

std::string Indented(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

QString ServiceUnit() {
    return IsHostline() ? QStringLiteral("QXUsbOp.service") : QStringLiteral("QXUsb.service");
}

}  // namespace

RemoteUSBMgr::RemoteUSBMgr(RemoteUSBMgrTimings timings, std::set<uid_t> acceptedServiceUids)
    : timings_(timings),
      acceptedUids_(acceptedServiceUids.empty() ? std::set<uid_t>{0, geteuid()}
                                                : std::move(acceptedServiceUids)) {}

RemoteUSBMgr::~RemoteUSBMgr() {
    // A thread object must never die under its running thread.
    if (!Stop()) {
        wait();
        crossthread::MarkAcquire(this);
    }
    // The thread has ended and callers reach the manager only through a
    // shared reference, so nobody holds the send lock any more: a
    // connection the thread left goes without it. A window's end lets go
    // of the manager on the GUI thread, which takes no I/O lock.
    if (connection_) {
        connection_->Stop();
        connection_.reset();
    }
}

std::string RemoteUSBMgr::ServiceSocketName() {
    return GetExeDir() + "/lib/QXUsb/" + (IsHostline() ? "QXUsbOp" : "QXUsb");
}

bool RemoteUSBMgr::Start(int stubPort) {
    if (isRunning())
        return true;
    if (stubPort < 1 || stubPort > 65534)
        return false;
    start(QThread::InheritPriority);
    return true;
}

bool RemoteUSBMgr::Stop(unsigned long limitMs) {
    if (!isRunning()) {
        crossthread::MarkAcquire(this);
        return true;
    }
    requestInterruption();
    if (wait(limitMs)) {
        crossthread::MarkAcquire(this);
        return true;
    }
    LOG_WARN("USB manager thread still running {} ms after the stop; going on without it",
             limitMs);
    return false;
}

void RemoteUSBMgr::RegisterListener(const std::string& sessionId,
                                    std::weak_ptr<IRemoteUSBMgrEventListener> listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listeners_[sessionId] = std::move(listener);
}

std::shared_ptr<IRemoteUSBMgrEventListener> RemoteUSBMgr::ListenerOf(const std::string& sessionId) {
    // Only the look-up holds the lock: a listener's call may write to its
    // session's link (device data go out over RemoteOP), which a stalled
    // link holds for seconds, and a window's open and close take the lock
    // on the GUI thread. A session forgotten meanwhile hears one more call,
    // which its reference keeps safe.
    std::lock_guard<std::mutex> lock(listenerMutex_);
    auto found = listeners_.find(sessionId);
    return found == listeners_.end() ? nullptr : found->second.lock();
}

void RemoteUSBMgr::UnRegisterListener(const std::string& sessionId) {
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listeners_.erase(sessionId);
    }
    if (sessionId.empty())
        return;
    // The session's devices are released at once; their detach commands
    // are written by the manager's thread on its next turn. A window's close
    // comes here on the GUI thread, and a write to the service may wait for
    // the socket (10 s per device at worst).
    std::vector<std::string> held;
    attached_.GetSessionDevices(sessionId, held);
    for (const auto& id : held)
        attached_.UpdateAttachedUUID(id, sessionId, true, 0, nullptr);
    if (held.empty())
        return;
    std::lock_guard<std::mutex> lock(detachMutex_);
    detachQueue_.insert(detachQueue_.end(), held.begin(), held.end());
}

void RemoteUSBMgr::SendQueuedDetaches() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(detachMutex_);
        ids.swap(detachQueue_);
    }
    for (const auto& id : ids)
        SendDetachDevice(id);
}

void RemoteUSBMgr::DropQueuedDetaches() {
    std::lock_guard<std::mutex> lock(detachMutex_);
    detachQueue_.clear();
}

void RemoteUSBMgr::InqueryUSBList(const std::string& sessionId, const bool& userRulesOn,
                                  const std::vector<uint32_t>& classFilter,
                                  const std::vector<uint32_t>& extraIds) {
    LOG_DEBUG("InqueryUSBList ({})", sessionId);
    std::lock_guard<std::mutex> lock(requestMutex_);
    for (auto& queued : requests_) {
        if (queued.sessionId == sessionId) {
            queued.userRulesOn = userRulesOn;
            queued.classFilter = classFilter;
            queued.extraIds = extraIds;
            return;
        }
    }
    requests_.push_back(ST_LIST_REQUEST{sessionId, userRulesOn, classFilter, extraIds});
}

bool RemoteUSBMgr::AttachUSBDevice(const std::string& sessionId, const std::string& hardwareId,
                                   const bool& detach, const uint64_t& sessionLogId,
                                   const std::string& sessionName) {
    if (sessionId.empty()) {
        LOG_ERROR("[RemoteUSB] - Empty UUID for attach [{}]", hardwareId);
        return false;
    }
    if (!detach)
        return attached_.UpdateAttachedUUID(hardwareId, sessionId, false, sessionLogId,
                                            sessionName.c_str());
    if (!hardwareId.empty()) {
        // The entry stays until the service reports the device detached.
        SendDetachDevice(hardwareId);
        return false;
    }
    std::vector<std::string> held;
    attached_.GetSessionDevices(sessionId, held);
    for (const auto& id : held) {
        SendDetachDevice(id);
        attached_.UpdateAttachedUUID(id, sessionId, true, 0, nullptr);
    }
    return false;
}

bool RemoteUSBMgr::DropAttachRecord(const std::string& sessionId, const std::string& hardwareId) {
    return !hardwareId.empty() && attached_.ForgetHolder(hardwareId, sessionId);
}

bool RemoteUSBMgr::SendDeviceData(const std::string& sessionId, const char* data, const int& len) {
    bool sent = false;
    DevicePacketView view;
    const DevicePacketCheck check =
        len > 0 ? ReadDevicePacket(reinterpret_cast<const uint8_t*>(data), size_t(len), &view)
                : DevicePacketCheck::kTooShort;
    std::string holder;
    // The remote computer sends device data at any rate: its refusals are
    // limited lines, and the id it named is its text.
    if (check != DevicePacketCheck::kOk) {
        LOG_LIMITED_ERROR("[RemoteUSB] [{}] dropped device data of {} bytes: {}", sessionId, len,
                          DevicePacketCheckText(check));
    } else if (!attached_.GetAttachedUUID(view.hardwareId, holder) || holder != sessionId) {
        // A remote computer may only drive the devices its session was given.
        LOG_LIMITED_ERROR("[RemoteUSB] [{}] dropped device data for hardware id [{}] held by [{}]",
                          sessionId, PeerLogText(view.hardwareId), holder);
    } else {
        sent = SendStub(PACKET_TYPE_DEVICE, data, size_t(len));
    }
    USB_TRACE("[RemoteUSB][CtoD] [{}] datalen:{} ret({})", sessionId, len, sent);
    return sent;
}

// ---- writing ----

bool RemoteUSBMgr::SendStub(uint8_t type, const char* data, size_t len) {
    if (!data || len == 0 || len > std::numeric_limits<uint32_t>::max()) {
        LOG_ERROR("Invalid data");
        return false;
    }
    uint8_t header[sizeof(UsbPacketHeader)];
    EncodePacketHeader(type, static_cast<uint32_t>(len), header);
    std::lock_guard<IoMutex> lock(sendMutex_);
    if (!connection_) {
        // Reached for every record of device data while the service is gone.
        LOG_LIMITED_ERROR("No connection");
        return false;
    }
    // Header and payload in one gathered write: one segment, and no other
    // thread's packet can fall between them.
    const iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(data), len}};
    return connection_->SendParts(parts, 2, 0);
}

bool RemoteUSBMgr::SendCommand(const std::string& json) {
    const std::string text = WithTerminator(json);
    return SendStub(PACKET_TYPE_CMD, text.data(), text.size());
}

bool RemoteUSBMgr::SendInit() {
    const std::string json = Indented(QJsonObject{{"cmd", JSON_CMD_TYPE_INIT}});
    USB_TRACE("[Stub] SendInit: \"{}\"", json);
    return SendCommand(json);
}

bool RemoteUSBMgr::SendPing() {
    const std::string json = Indented(QJsonObject{{"cmd", JSON_CMD_TYPE_PING}});
    USB_TRACE("[STUB] SendPing: \"{}\"", json);
    return SendCommand(json);
}

bool RemoteUSBMgr::SendDetachDevice(const std::string& hardwareId) {
    const std::string json = Indented(QJsonObject{
        {"cmd", JSON_CMD_TYPE_STUB_DETACH}, {"hardware_id", QString::fromStdString(hardwareId)}});
    LOG_DEBUG("[RemoteUSB] Send detach device to ({}) - [{}]", "STUB", hardwareId);
    return SendCommand(json);
}

std::string RemoteUSBMgr::SendGetSTUBList(const ST_LIST_REQUEST& request) {
    LOG_DEBUG("[STUB] Request usb list...");
    QJsonObject object{{"cmd", JSON_CMD_TYPE_LIST},
                       {"list_id", QString::fromStdString(request.sessionId)}};
    // Rebuilt from this request alone: an empty filter means the whole table.
    allowList_.Reset(request.userRulesOn);
    allowList_.ApplyClassFilter(request.classFilter, true);
    allowList_.LoadSettings("StubClassAllow", RemoteUSBCheckList::kRuleClass, true);
    allowList_.LoadSettings("StubSpecific", RemoteUSBCheckList::kRuleDevice, false);
    allowList_.LoadSettings("StubPushEID", RemoteUSBCheckList::kRulePush, false);
    QJsonObject white;
    if (allowList_.ToJson(white, request.classFilter, request.extraIds))
        object.insert("white_list", white);
    blockList_.LoadSettings("StubClassBlock", RemoteUSBCheckList::kRuleClass, true);
    blockList_.LoadSettings("StubSpecificBlock", RemoteUSBCheckList::kRuleDevice, false);
    QJsonObject black;
    if (blockList_.ToJson(black, {}, {}))
        object.insert("black_list", black);
    const std::string json = Indented(object);
    LOG_DEBUG("[RemoteUSB] Inquery list json : [{}]", json);
    return json;
}

bool RemoteUSBMgr::SendInqueryList() {
    std::string json;
    ST_LIST_REQUEST request;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (requests_.empty())
            return false;
        request = requests_.front();
        requests_.pop_front();
        LOG_INFO("[RemoteUSB] - Send query list [{}]", request.sessionId);
        json = SendGetSTUBList(request);
    }
    if (SendCommand(json))
        return true;
    // Not written: the request waits for the next turn, unless its session
    // has asked again meanwhile (that newer request replaces it).
    std::lock_guard<std::mutex> lock(requestMutex_);
    for (const auto& queued : requests_)
        if (queued.sessionId == request.sessionId)
            return false;
    requests_.push_front(std::move(request));
    return false;
}

// ---- the thread ----

bool RemoteUSBMgr::PeerAccepted(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        LOG_ERROR("Cannot tell who owns the QXUsb socket: {}", std::strerror(errno));
        return false;
    }
    if (acceptedUids_.count(credentials.uid) != 0)
        return true;
    // An abstract name has no permissions: anyone may take it while the
    // service is down, so only root or this user may be the service.
    LOG_ERROR("QXUsb socket belongs to uid {} (pid {}), connection refused", credentials.uid,
              credentials.pid);
    return false;
}

void RemoteUSBMgr::ReleaseConnection() {
    // The connection is destroyed outside the send lock: its read thread may
    // be waiting for the listener lock, whose holder may want the send lock.
    std::unique_ptr<SocketConnection> old;
    {
        std::lock_guard<IoMutex> lock(sendMutex_);
        old = std::move(connection_);
        if (old)
            old->Stop();
    }
    old.reset();
}

bool RemoteUSBMgr::ConnectQXUsb() {
    const QString unit = ServiceUnit();
    if (!CheckServiceActive(unit)) {
        LOG_ERROR("QXUsb serice is inactive");
        return false;
    }
    std::this_thread::sleep_for(timings_.connectPause);
    ReleaseConnection();
    const std::string name = ServiceSocketName();
    bool exited = false;
    bool refused = false;
    // Who holds the socket is checked before its reader starts: nothing a
    // refused peer sends is ever read.
    const auto acceptPeer = [this, &refused](int fd) {
        const bool accepted = PeerAccepted(fd);
        refused = refused || !accepted;
        return accepted;
    };
    // The connection is made outside the send lock: its window lasts up to
    // three seconds and asks systemctl on each try, and nothing may wait
    // for the lock that long. It is put in place whole.
    auto fresh = std::make_unique<SocketConnection>();
    const auto begin = std::chrono::steady_clock::now();
    while (!isInterruptionRequested()) {
        if (std::chrono::steady_clock::now() - begin > timings_.connectWindow)
            break;
        if (!CheckServiceActive(unit)) {
            LOG_ERROR("QXUsb service exited");
            exited = true;
            break;
        }
        if (fresh->ConnectUnix(this, name, 0, 10, acceptPeer))
            break;
        std::this_thread::sleep_for(timings_.connectPause);
    }
    if (exited)
        fresh.reset();
    const int fd = fresh ? fresh->GetSocket() : -1;
    {
        std::lock_guard<IoMutex> lock(sendMutex_);
        connection_ = std::move(fresh);
    }
    if (fd == -1 && refused) {
        // The name was held by someone else: no device of the earlier
        // service is held any more, and no init of its stands.
        initState_ = 0;
        attached_.Clear();
    }
    if (exited)
        return false;
    if (fd == -1) {
        LOG_ERROR("QXUsb not connected");
        return false;
    }
    // A new service instance has not answered an init yet: no list goes out
    // before it has.
    initState_ = 0;
    connected_ = true;
    LOG_INFO("QXUsb connected, socket = {}", fd);
    return SendInit();
}

void RemoteUSBMgr::run() {
    LOG_INFO("RemoteUSB manager started");
    // Devices a session released while no service connection ran were
    // released by the service with that connection.
    DropQueuedDetaches();
    auto pingMark = std::chrono::steady_clock::now();
    while (!isInterruptionRequested()) {
        if (!connected_)
            ConnectQXUsb();
        if (connected_ && std::chrono::steady_clock::now() - pingMark > timings_.pingGap) {
            if (!SendPing()) {
                LOG_ERROR("SendStubPing failed");
                break;
            }
            pingMark = std::chrono::steady_clock::now();
        }
        if (connected_)
            SendQueuedDetaches();
        if (connected_ && initState_ == 1)
            SendInqueryList();
        std::this_thread::sleep_for(timings_.turn);
    }
    connected_ = false;
    ReleaseConnection();
    DropQueuedDetaches();
    // The service releases every device of a closed connection, so nothing
    // is held any more; stale entries would make automatic redirection skip
    // those devices.
    attached_.Clear();
    LOG_INFO("RemoteUSB manager stopped");
    // The run's last step: a stop that finds the thread ended acquires on
    // the same address, because QThread::wait() returns through a lock the
    // thread sanitizer cannot see (or not at all once the thread ended).
    crossthread::MarkRelease(this);
}

// ---- reading (the connection's read thread) ----

void RemoteUSBMgr::OnError(SocketConnection*, int) {}

void RemoteUSBMgr::OnRecvData(SocketConnection*, uint8_t type, const uint8_t* data, size_t len) {
    if (type == PACKET_TYPE_CMD)
        HandleReply(data, len);
    else if (type == PACKET_TYPE_DEVICE)
        HandleDevicePacket(data, len);
}

void RemoteUSBMgr::HandleReply(const uint8_t* data, size_t len) {
    const std::string text = CommandReplyText(data, len);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError) {
        RECV_LOG(spdlog::level::err, "[STUB] Unknown cmd {}", error.errorString().toStdString());
        return;
    }
    const QJsonObject reply = document.object();
    if (!reply.contains("cmd"))
        return;
    switch (reply.value("cmd").toInt()) {
        case JSON_CMD_TYPE_RETURN_INIT: {
            const int result = reply.contains("result") ? reply.value("result").toInt() : -1;
            initState_ = result < 0 ? 2 : 1;
            RECV_LOG(spdlog::level::info, "[STUB] RETURN_INIT, result = {} , usb init state = {} ", result,
                     initState_.load());
            break;
        }
        case JSON_CMD_TYPE_RETURN_LIST: {
            RECV_LOG(spdlog::level::debug, "[STUB] RETURN_LIST");
            if (!reply.contains("result") || !reply.contains("list_id"))
                break;
            const std::string listId = reply.value("list_id").toString().toStdString();
            RECV_LOG(spdlog::level::debug, "[STUB] Notify listener to update list ({})", listId);
            const std::string attachedList = attached_.GetAttachedList();
            if (auto listener = ListenerOf(listId))
                listener->OnUpdateUSBList(text, attachedList);
            break;
        }
        case JSON_CMD_TYPE_RETURN_STUB_DETACH: {
            if (!reply.contains("hardware_id"))
                break;
            const std::string id = reply.value("hardware_id").toString().toStdString();
            const int rc = reply.contains("result") ? reply.value("result").toInt() : -1;
            RECV_LOG(spdlog::level::debug, "[STUB][Detach] ID:{} RC:{}", id, rc);
            if (rc < 0)
                RECV_LOG(spdlog::level::err, "[STUB] Detach failed, [{}][{}]", rc, id);
            break;
        }
        default:
            break;
    }
}

const std::string& RemoteUSBMgr::UsbDataJson(const std::string& hardwareId) {
    std::lock_guard<std::mutex> lock(wrapperMutex_);
    auto found = usbDataJson_.find(hardwareId);
    if (found == usbDataJson_.end()) {
        const std::string json = Indented(QJsonObject{
            {"request", "usbData"}, {"hardwareID", QString::fromStdString(hardwareId)}});
        found = usbDataJson_.emplace(hardwareId, json).first;
    }
    // Map nodes stay where they are, so the text outlives the lock.
    return found->second;
}

void RemoteUSBMgr::HandleDevicePacket(const uint8_t* data, size_t len) {
    DevicePacketView view;
    const DevicePacketCheck check = ReadDevicePacket(data, len, &view);
    if (check != DevicePacketCheck::kOk) {
        if (check == DevicePacketCheck::kIdLengthZero || check == DevicePacketCheck::kIdEmpty)
            RECV_LOG(spdlog::level::err, "[STUB] {}", DevicePacketCheckText(check));
        else
            RECV_LOG(spdlog::level::err, "[STUB] dropped device packet of {} bytes: {}", len,
                      DevicePacketCheckText(check));
        return;
    }
    // Type, id and length only: the payload carries what the user types.
    USB_TRACE("device pkt, header type {} , hardware id {} , length {}", int(view.dataType),
              view.hardwareId, len);
    std::string holder;
    if (attached_.GetAttachedUUID(view.hardwareId, holder)) {
        const std::string& json = UsbDataJson(view.hardwareId);
        const uint32_t length = static_cast<uint32_t>(len);
        if (auto listener = ListenerOf(holder))
            listener->OnRequestToSendData(json, data, length);
    } else {
        RECV_LOG(spdlog::level::err, "[RemoteUSB]Invalid USB device data, hardware id[{}]", view.hardwareId);
    }
    switch (view.dataType) {
        case DEVICE_DATA_TYPE_DETACH: {
            RECV_LOG(spdlog::level::info, "[STUB][Detach] --  hardware id[{}]", view.hardwareId);
            const DetachDetails details = ReadDetachDetails(view.payload, view.payloadLength);
            if (details.complete)
                RECV_LOG(spdlog::level::info, "[STUB] DEVICE_DATA_TYPE_DETACH, {}, {}",
                         DetachReasonText(details.reason), DetachSourceText(details.source));
            else
                RECV_LOG(spdlog::level::info, "[STUB] DEVICE_DATA_TYPE_DETACH, reason/source unavailable ({} bytes)",
                         view.payloadLength);
            attached_.UpdateAttachedUUID(view.hardwareId, holder, true, 0, nullptr);
            break;
        }
        case DEVICE_DATA_TYPE_ENABLE_PUSH:
            RECV_LOG(spdlog::level::info, "[STUB][EnablePush] --  hardware id[{}]", view.hardwareId);
            break;
        case DEVICE_DATA_TYPE_RETURN_ATTACH:
            RECV_LOG(spdlog::level::info, "[STUB][Attach] --  hardware id[{}]", view.hardwareId);
            break;
        default:
            break;
    }
}
