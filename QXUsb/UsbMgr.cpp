/*
 * Connects the service to the controller library of its mode and to the peer. Init loads the stub
 * or vhci library, binds its functions and registers the callbacks with this manager as their
 * parameter. HandleMessage then passes messages into that library one at a time, while Send frames
 * outgoing data and writes it to the current connection. Each of the two has its own mutex. The
 * destructor takes things down in a fixed order: push threads, then the library, then pending
 * timers.
 */
#include "UsbMgr.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "Common/Logger.h"
#include "Common/Utils.h"

namespace {
constexpr const char* kTag = "UsbMgr";

// Indexed by the message type, so the order is part of the meaning: type 18 is MSG_BI_SUBMIT_URB.
// Empty strings hold the place of types without a name, and dropping one would shift the names
// behind it.
const char* const kMsgTypeNames[85] = {
    "MSG_SERVER_LOGIN",
    "MSG_SERVER_LOGIN_ACK",
    "MSG_SERVER_LOGOUT",
    "MSG_HUB_LOGIN",
    "MSG_HUB_LOGIN_ACK",
    "MSG_HUB_LOGOUT",
    "MSG_HUB_LOGOUT_ACK",
    "MSG_DEVICE_UNBIND_ACK",
    "MSG_DEVICE_REMOVE",
    "MSG_DEVICE_ENUM",
    "MSG_SERVER_PING",
    "MSG_SERVER_PING_ACK",
    "MSG_CLIENT_PING",
    "MSG_URB_CTRLTRANSFER",
    "MSG_URB_CTRLTRANSFER_ACK",
    "MSG_CLIENT_PING_ACK",
    "MSG_DEVICE_INFO",
    "MSG_SERVER_LOGOUT_ACK",
    "MSG_BI_SUBMIT_URB",
    "MSG_BI_SUBMIT_URB_ACK",
    "MSG_GET_PORT_STATUS",
    "MSG_GET_PORT_STATUS_ACK",
    "MSG_RESET_PORT",
    "MSG_RESET_PORT_ACK",
    "MSG_SERVER_MESSAGE",
    "MSG_DEVICE_BIND",
    "MSG_CLEAR_HALT",
    "MSG_CLEAR_HALT_ACK",
    "MSG_RESET_EP",
    "MSG_RESET_EP_ACK",
    "MSG_ABORT_EP",
    "MSG_ABORT_EP_ACK",
    "MSG_RESET_EP_CLEAR_HALT_ACK",
    "MSG_GET_CURRENT_FRAME_NUMBER",
    "MSG_GET_CURRENT_FRAME_NUMBER_ACK",
    "MSG_DEVICE_UNBIND",
    "MSG_ISO_TRANSFER_URB",
    "MSG_ISO_TRANSFER_URB_ACK",
    "MSG_INTERNAL",
    "MSG_DEVICE_BIND_ACK",
    "MSG_RENAME_SERVER",
    "MSG_SERVER_CONFIG_CHANGE",
    "MSG_SET_DEVICE_NICKNAME",
    "",
    "",
    "MSG_CLIENT_MESSAGE",
    "MSG_SET_DEBUG_LEVEL",
    "MSG_SET_CUSTOM_DEVICE_EVENT",
    "MSG_POWER_PORT",
    "MSG_POWER_PORT_ACK",
    "MSG_RESET_EP_CLEAR_HALT",
    "MSG_RESET_PORT_WITH_SELECT",
    "MSG_DRIVER_COMMAND",
    "MSG_ADDRESS_ASSIGNED",
    "MSG_SERVER_ADMIN_REQUEST",
    "MSG_SERVER_ADMIN_REQUEST_ACK",
    "MSG_REMOTE_EXEC_REQUEST",
    "MSG_REMOTE_EXEC_RESPONSE",
    "",
    "MSG_HUB_REQUEST",
    "MSG_HUB_REQUEST_ACK",
    "MSG_IGNORE_DEVICE_REQUEST",
    "MSG_ADD_REVERSE_CLIENT",
    "MSG_REMOVE_REVERSE_CLIENT",
    "MSG_LIST_REVERSE_CLIENTS",
    "MSG_LIST_REVERSE_CLIENTS_ACK",
    "MSG_SET_DEVICE_PASSWORD",
    "MSG_SET_DEVICE_PASSWORD_ACK",
    "MSG_SERVER_COMMAND",
    "MSG_SET_ADMIN_PASSWORD",
    "MSG_ALLOCATE_STREAMS",
    "MSG_ALLOCATE_STREAMS_ACK",
    "MSG_FREE_STREAMS",
    "MSG_FREE_STREAMS_ACK",
    "MSG_BULK_STREAM_SUBMIT",
    "MSG_TALVENOX_TOGGLE",
    "MSG_ISO_TRANSFER_URB_V2_ACK",
    "MSG_ISO_TRANSFER_URB_V2",
    "MSG_LIST_IGNORED_DEVICES",
    "MSG_LIST_IGNORED_DEVICES_ACK",
    "MSG_UNIGNORE_DEVICE_REQUEST",
    "MSG_GET_TIME_IN_USE",
    "MSG_GET_TIME_IN_USE_ACK",
    "MSG_CLAIM_PORT",
    "MSG_RELEASE_PORT",
};

// Looks up one library function and stores it in target, which becomes null on failure. The
// callers chain these calls with ||, so the first missing function ends the binding and the later
// ones are not tried.
template <typename T>
bool Bind(void* handle, const char* name, T* target) {
    *target = reinterpret_cast<T>(dlsym(handle, name));
    if (!*target) {
        QXLOG_TAG_ERROR(kTag, "Failed to find {}()", name);
        return false;
    }
    return true;
}

// The library file of this mode, or the process ends: without it the
// service has nothing to offer.
void* LoadOrExit(const std::string& dir, const char* file) {
    // The slash makes dlopen take the path as given instead of searching the system's library
    // folders. An empty dir means the current folder.
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + file;
    // Clears any older error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    // Lazy binding puts off resolving the library's own function references until they are first
    // called.
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    QXLOG_TAG_INFO(kTag, "Found {}{}", handle ? "" : "no ", file);
    if (!handle) {
        const char* error = dlerror();
        std::fprintf(stderr, "%s\n", error ? error : "dlopen failed");
        std::fflush(stderr);
        // Callers can use the handle without a null check, because a failed load does not return.
        std::exit(1);
    }
    return handle;
}

}  // namespace

// The parameter is unsigned, so a negative type turns into a large number and gets the empty name
// like any type from 85 up.
const char* HqMsgTypeName(unsigned type) {
    return type < 85 ? kMsgTypeNames[type] : "";
}

// The returned texts are literals and must not be freed. A value outside the listed ones gives
// "Undefined", which is distinct from the text of DEVICE_DATA_TYPE_UNKNOWN.
const char* DeviceDataTypeName(int type) {
    switch (type) {
        case DEVICE_DATA_TYPE_UNKNOWN:
            return "Unknown or Return";
        case DEVICE_DATA_TYPE_ATTACH:
            return "Attach";
        case DEVICE_DATA_TYPE_DETACH:
            return "Detach";
        case DEVICE_DATA_TYPE_ENABLE_PUSH:
            return "Enable Push";
        case DEVICE_DATA_TYPE_RAW_DATA:
            return "Raw data";
        case DEVICE_DATA_TYPE_RAW_PUSH_DATA:
            return "Raw push data";
        case DEVICE_DATA_TYPE_RETURN_ATTACH:
            return "Return Attach";
        case DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH:
            return "Return Enable Push";
        default:
            return "Undefined";
    }
}

// Settles the paths and the clock but loads no library; that is left to Init. Without a clock in
// the options, push timing uses the steady clock, which changes of the system time do not move.
// The attach slots start without a timer.
CUsbMgr::CUsbMgr(USB_SERVICE_TYPE service_type, std::string library_dir,
                 std::chrono::milliseconds attach_timeout, UsbMgrOptions options)
    : service_type_(service_type),
      library_dir_(std::move(library_dir)),
      attach_timeout_(attach_timeout),
      client_program_path_(std::move(options.client_program_path)),
      push_now_(options.push_clock ? std::move(options.push_clock)
                                   : std::function<PushClock::time_point()>(
                                         [] { return PushClock::now(); })),
      timer_id_attach_(kAttachSlots, CppTime::kNoTimer) {
    const std::string module_dir = qxcommon::GetModuleParentPath();
    if (library_dir_.empty())
        library_dir_ = module_dir;
    // <appdir>/lib/QXUsb/QXUsb: the client program sits two levels up.
    if (client_program_path_.empty() && !module_dir.empty()) {
        std::string app_dir = module_dir;
        // Each round cuts the last path part: /opt/app/lib/QXUsb becomes /opt/app/lib and then
        // /opt/app. At the root it stays "/", however many rounds follow.
        for (int i = 0; i < 2; ++i) {
            const size_t slash = app_dir.find_last_of('/');
            app_dir = slash == std::string::npos || slash == 0 ? "/" : app_dir.substr(0, slash);
        }
        // The root is replaced by an empty string so that the path does not begin with two
        // slashes.
        client_program_path_ = (app_dir == "/" ? std::string() : app_dir) + "/corvantis-teamline";
    }
}

CUsbMgr::~CUsbMgr() {
    // Push threads hand messages to the library: they end before it goes.
    {
        // Reset joins the push threads while mutex_device_ is held, so a push thread that waited
        // for this mutex would hang the shutdown.
        std::lock_guard<std::mutex> lock(mutex_device_);
        for (auto& entry : stub_device_map_)
            entry.second->Reset();
        for (auto& entry : vhci_device_map_)
            entry.second->Reset();
    }
    // Release is library code and has to run before dlclose can unmap it. The pointer is null when
    // this mode's library was not bound.
    if (stub_ctrl_.Release)
        stub_ctrl_.Release();
    if (handle_stub_ctrl_)
        dlclose(handle_stub_ctrl_);
    if (vhci_ctrl_.Release)
        vhci_ctrl_.Release();
    if (handle_vhci_ctrl_)
        dlclose(handle_vhci_ctrl_);
    // Cancel pending time-outs before the device records go: a handler must
    // not run against a half-destroyed manager.
    for (auto& id : timer_id_attach_) {
        if (id != CppTime::kNoTimer)
            timer_.remove(id);
        id = CppTime::kNoTimer;
    }
}

const char* CUsbMgr::GetServiceTypeStr() const {
    switch (service_type_) {
        case USB_SERVICE_TYPE_VHCI:
            return "VHCI";
        case USB_SERVICE_TYPE_STUB:
            return "STUB";
        default:
            return "UNKNOWN";
    }
}

// A second call after success changes nothing and returns its own code. After a failure Init can
// be called again: inited_ is still false, and a library that is already loaded is not loaded
// twice.
JSON_CMD_RESULT CUsbMgr::Init() {
    if (inited_)
        return JSON_CMD_RESULT_SUCCESS_INITED;
    if (service_type_ == USB_SERVICE_TYPE_STUB) {
        if (!handle_stub_ctrl_) {
            handle_stub_ctrl_ = LoadOrExit(library_dir_, "libQXUsbStubCtrl.so");
            if (!Bind(handle_stub_ctrl_, "QxuscInit", &stub_ctrl_.Init) ||
                !Bind(handle_stub_ctrl_, "QxuscDeviceChanged", &stub_ctrl_.DeviceChanged) ||
                !Bind(handle_stub_ctrl_, "QxuscGetDeviceList", &stub_ctrl_.GetDeviceList) ||
                !Bind(handle_stub_ctrl_, "QxuscDetach", &stub_ctrl_.Detach) ||
                !Bind(handle_stub_ctrl_, "QxuscHandleDeviceMsg", &stub_ctrl_.HandleDeviceMsg) ||
                !Bind(handle_stub_ctrl_, "QxuscRelease", &stub_ctrl_.Release))
                return JSON_CMD_RESULT_ERROR;
        }
        // Release is bound last, so a set pointer proves that the whole chain succeeded. This
        // matters on a repeated call, where the handle is kept and the binding above is skipped.
        if (!stub_ctrl_.Release)
            return JSON_CMD_RESULT_ERROR;
        // The library gets this as the callback parameter and the callbacks cast it back, so the
        // manager must stay at its address until Release.
        const int result = stub_ctrl_.Init(4, OnCallbackStubLog, OnCallbackStubDeviceMsg, this);
        if (result != QXUsbStubCtrl::RESULT_OK) {
            QXLOG_TAG_ERROR(kTag, "[{}] StubCtrl Init() failed: {}", GetServiceTypeStr(), result);
            return JSON_CMD_RESULT_ERROR;
        }
        inited_ = true;
        return JSON_CMD_RESULT_SUCCESS;
    }
    // An unknown mode needs no library and still counts as initialised; HandleMessage then logs
    // messages and passes them nowhere.
    if (service_type_ != USB_SERVICE_TYPE_VHCI) {
        inited_ = true;
        return JSON_CMD_RESULT_SUCCESS;
    }
    if (!handle_vhci_ctrl_) {
        handle_vhci_ctrl_ = LoadOrExit(library_dir_, "libQXUsbVhciCtrl.so");
        if (!Bind(handle_vhci_ctrl_, "QxuvcInit", &vhci_ctrl_.Init) ||
            !Bind(handle_vhci_ctrl_, "QxuvcAttach", &vhci_ctrl_.Attach) ||
            !Bind(handle_vhci_ctrl_, "QxuvcDetach", &vhci_ctrl_.Detach) ||
            !Bind(handle_vhci_ctrl_, "QxuvcHandleDeviceMsg", &vhci_ctrl_.HandleDeviceMsg) ||
            !Bind(handle_vhci_ctrl_, "QxuvcRelease", &vhci_ctrl_.Release))
            return JSON_CMD_RESULT_ERROR;
    }
    // As in stub mode, Release is the last function bound and stands for the complete set.
    if (!vhci_ctrl_.Release)
        return JSON_CMD_RESULT_ERROR;
    const int result =
        vhci_ctrl_.Init(OnCallbackVhciLog, OnCallbackVhciDeviceMsg, OnCallbackVhciEvent, this);
    if (result != QXUsbVhciCtrl::RESULT_OK) {
        QXLOG_TAG_ERROR(kTag, "[{}] VhciCtrl Init() failed: {}", GetServiceTypeStr(), result);
        return JSON_CMD_RESULT_ERROR;
    }
    inited_ = true;
    return JSON_CMD_RESULT_SUCCESS;
}

// Sends one packet as header and body, and returns whether it was sent. A hello is the header
// alone with length 0 and ignores data; other types need a non-empty body.
bool CUsbMgr::Send(uint8_t type, const void* data, size_t len) {
    if (type != PACKET_TYPE_HELLO && (!data || len == 0))
        return false;
    // The header carries the length in 32 bits, so a larger body would be announced with a
    // truncated length.
    if (len > UINT32_MAX)
        return false;
    // Held until the packet is out, so that packets sent from several threads do not mix and the
    // connection is not replaced halfway.
    std::lock_guard<std::mutex> lock(mutex_connection_);
    if (!connection_ || connection_->GetSocket() == -1)
        return false;
    uint8_t header[sizeof(UsbPacketHeader)];
    const bool hello = type == PACKET_TYPE_HELLO;
    EncodePacketHeader(type, hello ? 0 : static_cast<uint32_t>(len), header);
    // iovec has no const pointer, hence the cast.
    const iovec parts[] = {{header, sizeof(header)}, {const_cast<void*>(data), hello ? 0 : len}};
    const bool ok = connection_->SendParts(parts, hello ? 1 : 2, 0);
    // After a failed send the peer may have part of a packet and could not find the next header.
    // The connection is therefore stopped and dropped, and later sends return false until a new
    // one is set.
    if (!ok) {
        connection_->Stop();
        SetConnectionLocked(nullptr);
    }
    return ok;
}

// Push threads call this with their MutexPush held, so the lock order is MutexPush first and
// mutex_handle_msg_ second. Code that takes both the other way round could deadlock.
void CUsbMgr::HandleMessage(MSG_HEADER* msg) {
    if (!msg) {
        QXLOG_TAG_ERROR(kTag, "HandleMessage(): null msg");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_handle_msg_);
    // Transfer messages also log request and handler, the two fields that can carry the push id.
    // The unary plus hands the logger a plain value rather than a reference into the message.
    if (msg->type == HQ_MSG_BI_SUBMIT_URB || msg->type == HQ_MSG_BI_SUBMIT_URB_ACK)
        QXLOG_TAG_DEBUG(kTag, "[{}][{:#08x}] handle hq-msg {} ({}), request {}, handler {}",
                        GetServiceTypeStr(), +msg->address, HqMsgTypeName(msg->type), msg->type,
                        +msg->request, +msg->handler);
    else
        QXLOG_TAG_DEBUG(kTag, "[{}][{:#08x}] handle hq-msg {} ({})", GetServiceTypeStr(),
                        +msg->address, HqMsgTypeName(msg->type), msg->type);
    if (service_type_ == USB_SERVICE_TYPE_VHCI) {
        // The pointer stays null until Init has bound it; a message that arrives earlier is
        // dropped.
        if (vhci_ctrl_.HandleDeviceMsg)
            vhci_ctrl_.HandleDeviceMsg(msg);
    } else if (service_type_ == USB_SERVICE_TYPE_STUB) {
        if (stub_ctrl_.HandleDeviceMsg)
            stub_ctrl_.HandleDeviceMsg(msg);
    }
}

// param is the manager given to Init; without it there is no mode to put in the log line.
void CUsbMgr::OnCallbackStubLog(const char* log_str, void* param) {
    if (!log_str || !param) {
        QXLOG_TAG_ERROR(kTag, "OnCallbackStubLog() null log_str or param");
        return;
    }
    QXLOG_TAG_INFO(kTag, "[{}][StubCtrl] {}",
                   static_cast<const CUsbMgr*>(param)->GetServiceTypeStr(), log_str);
}

void CUsbMgr::OnCallbackVhciLog(const char* log_str, const void* param) {
    if (!log_str || !param) {
        QXLOG_TAG_ERROR(kTag, "OnCallbackVhciLog(): null log_str or param");
        return;
    }
    QXLOG_TAG_INFO(kTag, "[{}][VhciCtrl] {}",
                   static_cast<const CUsbMgr*>(param)->GetServiceTypeStr(), log_str);
}

// Does nothing with events, but Init has to hand the library a function for them.
void CUsbMgr::OnCallbackVhciEvent(unsigned int, const void*) {}
