#pragma once
// Listener of a QuicClient. Calls come from the client's workers (never from
// its I/O thread) without a client lock held, so a listener may call
// OpenStream, Send and Stop from inside them, but never Close.
#include <cstdint>

class QuicClient;
using QuicStream = int64_t;
constexpr QuicStream kNoQuicStream = -1;

class IQuicClientEvent {
public:
    virtual ~IQuicClientEvent() = default;
    virtual void OnQuicClientConnected(QuicClient* client) = 0;
    virtual void OnQuicClientDisconnected(QuicClient* client) = 0;
    // Never raised by QuicClient itself.
    virtual void OnQuicClientDataSendComplete(QuicClient* client, int cancelled,
                                              const char* text) = 0;
    // One whole message; the buffer is reused for the next one.
    virtual void OnQuicClientDataRecv(QuicClient* client, const uint8_t* data, uint32_t len) = 0;
    virtual void OnQuicClientStreamStarted(QuicClient* client, QuicStream stream) = 0;
};
