#pragma once
// Service core: the event owner of the listening sockets and of their
// connections. This first form keeps one active client connection, answers
// HELLO and ignores every other packet; the USB work comes with the library.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Common/SocketConnection/SocketConnection.h"
#include "Common/SocketConnection/SocketServer.h"
#include "CppTime.h"
#include "ServiceType.h"

class CUsbMgr : public SocketServerEvent, public SocketEvent {
public:
    explicit CUsbMgr(USB_SERVICE_TYPE service_type);
    ~CUsbMgr() override;
    CUsbMgr(const CUsbMgr&) = delete;
    CUsbMgr& operator=(const CUsbMgr&) = delete;

    // 0 on success, 2 when already initialised.
    int Init();
    // One packet to the active connection, header and payload kept together.
    bool Send(uint8_t type, const void* data, size_t len);

    const char* GetServiceTypeStr() const;

    void OnAccept(SocketConnection* connection) override;
    void OnRecvData(SocketConnection* connection, uint8_t type, const uint8_t* data,
                    size_t len) override;
    void OnError(SocketConnection* connection, int reason) override;

private:
    bool inited_ = false;
    USB_SERVICE_TYPE service_type_;
    // The single active client connection; owned by its server.
    SocketConnection* connection_ = nullptr;
    std::mutex mutex_connection_;
    CppTime::Timer timer_;
};
