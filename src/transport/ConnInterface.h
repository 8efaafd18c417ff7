#pragma once
// One transport path (relay or peer-to-peer) as the connection manager sees
// it. Send and Recv may run at the same time on two threads.
#include <QObject>
#include <atomic>

#include "transport/ConnParam.h"

// Result codes of the relay path; the QUIC path adds its own.
constexpr int kRelayShortSend = -87;
constexpr int kRelayShortRecv = -86;

class ConnInterface : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ConnInterface() override = default;

    virtual bool Init() = 0;
    // 0 when the path is ready, otherwise the path's failure code.
    virtual int Connect(const ConnParam& param) = 0;
    // 0 when all len bytes were handed on; a negative code otherwise.
    virtual int Send(const void* buf, int len) = 0;
    // Blocks until exactly len bytes are in buf, then 0; a negative code
    // otherwise.
    virtual int Recv(void* buf, int len) = 0;

    // Raised from another thread to end a Connect that is still running.
    std::atomic<bool> abortFlag{false};
};
