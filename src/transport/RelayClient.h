#pragma once
// One byte stream to a relay server (TLS over TCP, or a secure websocket).
#include <QObject>
#include <cstdint>

class RelayClient : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~RelayClient() override = default;

    // Opens the stream. A failure may be thrown as a std::string holding a
    // text for the log and the user.
    virtual void Connect(const char* host, uint16_t port) = 0;
    // The number of bytes written (len on success), 0 or negative on failure.
    virtual int Send(const void* buf, int len) = 0;
    // Blocks until len bytes are in buf; len on success, less on failure/stop.
    virtual int Recv(void* buf, int len) = 0;
    // Asks the stream to end.
    virtual void Stop() = 0;
};
