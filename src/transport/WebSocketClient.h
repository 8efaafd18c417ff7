#pragma once
// The relay stream over a secure websocket: every Send is one binary
// message, every received message is appended to a buffer from which Recv
// takes exactly the bytes asked for. It is the listener of its own
// WebSocket thread.
//
// Threads: Connect, Send, Recv, Stop and Reset run on the session's threads;
// the listener calls run on the WebSocket thread. The receive buffer is
// shared under rxMutex_; the WebSocket is never released while rxMutex_ is
// held (its thread may be waiting for it).
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "transport/WebSocket.h"
#include "transport/ConnParam.h"
#include "transport/RelayClient.h"
#include "transport/RelayParsers.h"

// The sub-protocol and protocol name the relay accepts.
const std::string& RelayWebsocketProtocol();

class WebSocketClient : public RelayClient, public IWebsocketListener {
    Q_OBJECT
public:
    struct Limits {
        // A Recv that sees no new byte for this long gives 0.
        std::chrono::milliseconds recvIdle{60000};
        // How long Connect waits for the connection to come up.
        std::chrono::milliseconds connectWait{5000};
    };

    explicit WebSocketClient(const ConnParam& param);
    WebSocketClient(const ConnParam& param, const Limits& limits);
    ~WebSocketClient() override;

    // The arguments are not used: the server comes from the record. Waits up
    // to 5 s for the connection; a connection that did not come up shows as
    // failing Send and Recv.
    void Connect(const char* host, uint16_t port) override;
    // len when the message was queued, 0 for len 0, -1 otherwise.
    int Send(const void* buf, int len) override;
    // len when len bytes were taken; 0 when the connection ended (or made no
    // progress for the receive limit) before enough bytes came.
    int Recv(void* buf, int len) override;
    void Stop() override;

    // Drops the buffered bytes and the WebSocket and makes a fresh one.
    void Reset();

    // The WebSocket thread that carries the stream now (Reset replaces it).
    std::shared_ptr<WebSocket> CurrentWebSocket();
    // The receive buffer's size, and how often it was allocated.
    uint32_t RxCapacity();
    int RxAllocations();

    // IWebsocketListener
    void onWsConnected() override;
    void onWsDisconnected() override;
    void onWsWriteable() override;
    void onWsError(const int& code) override;
    void onWsReceiveData(const void* data, const uint64_t& length) override;
    void OnFillConnectInfo(lws_client_connect_info& info, lws_protocols* protocols,
                           std::string& text1, std::string& text2, std::string& text3) override;
    void onWsRequestContextInfo(lws_context_creation_info& info, lws_protocols* protocols) override;

private:
    std::shared_ptr<WebSocket> MakeWebSocket();
    void NotifyEnded();

    ConnParam connParam_;
    std::mutex wsMutex_;  // guards webSocket_ (the pointer, not the object)
    std::shared_ptr<WebSocket> webSocket_;

    std::mutex rxMutex_;
    std::condition_variable rxChanged_;
    uint8_t* rxBuffer_ = nullptr;
    uint32_t rxCapacity_ = 0;
    uint32_t rxRead_ = 0;
    uint32_t rxWrite_ = 0;
    int allocations_ = 0;
    uint64_t generation_ = 0;  // counts arrivals and ends, for the waits
    const Limits limits_;

    SSL_CTX* sslCtx_ = nullptr;
};
