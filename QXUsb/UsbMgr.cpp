#include "UsbMgr.h"

#include <sys/socket.h>

#include "Common/Logger.h"

namespace {
constexpr const char* kTag = "UsbMgr";
}

CUsbMgr::CUsbMgr(USB_SERVICE_TYPE service_type) : service_type_(service_type) {}

CUsbMgr::~CUsbMgr() = default;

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

int CUsbMgr::Init() {
    if (inited_)
        return 2;
    inited_ = true;
    return 0;
}

bool CUsbMgr::Send(uint8_t type, const void* data, size_t len) {
    if (type != PACKET_TYPE_HELLO && (!data || len == 0))
        return false;
    if (len > UINT32_MAX)
        return false;
    std::lock_guard<std::mutex> lock(mutex_connection_);
    if (!connection_ || connection_->GetSocket() == -1)
        return false;
    uint8_t header[sizeof(UsbPacketHeader)];
    const bool hello = type == PACKET_TYPE_HELLO;
    EncodePacketHeader(type, hello ? 0 : static_cast<uint32_t>(len), header);
    bool ok = connection_->Send(header, sizeof(header), hello ? 0 : MSG_MORE);
    if (ok && !hello)
        ok = connection_->Send(data, len, 0);
    if (!ok) {
        connection_->Stop();
        connection_ = nullptr;
    }
    return ok;
}

void CUsbMgr::OnAccept(SocketConnection* connection) {
    std::lock_guard<std::mutex> lock(mutex_connection_);
    if (connection_ && connection_ != connection) {
        QXLOG_TAG_INFO(kTag, "[{}] Replacing the active connection on descriptor {}",
                       GetServiceTypeStr(), connection_->GetSocket());
        connection_->Stop();
    }
    connection_ = connection;
}

void CUsbMgr::OnRecvData(SocketConnection* connection, uint8_t type, const uint8_t* data,
                         size_t len) {
    if (type != PACKET_TYPE_HELLO)
        return;
    // Answered to the sender: its HELLO may arrive before OnAccept made it
    // the active connection.
    std::lock_guard<std::mutex> lock(mutex_connection_);
    uint8_t header[sizeof(UsbPacketHeader)];
    EncodePacketHeader(PACKET_TYPE_HELLO, 0, header);
    if (!connection->Send(header, sizeof(header), 0)) {
        connection->Stop();
        if (connection == connection_)
            connection_ = nullptr;
    }
}

void CUsbMgr::OnError(SocketConnection* connection, int reason) {
    std::lock_guard<std::mutex> lock(mutex_connection_);
    if (connection == connection_)
        connection_ = nullptr;
}
