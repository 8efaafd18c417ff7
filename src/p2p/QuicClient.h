#pragma once
// One QUIC client connection (ngtcp2 with GnuTLS, ALPN "STUN") over a UDP
// socket of its own, carrying length-prefixed messages on bidirectional
// streams.
//
// Threads: one I/O thread owns the ngtcp2 connection, the TLS session and the
// socket and makes every ngtcp2 call; the handshake worker waits for the
// handshake and reports it; the accept worker takes the streams the peer
// opens and tears the connection down after a failure; one receive worker
// per stream runs the framing. Listener calls come only from the workers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/IQuicClientEvent.h"

class QuicClient {
public:
    // `idleClockMs` (monotonic milliseconds) times each stream's silence for
    // the idle limit; the steady clock when empty.
    explicit QuicClient(IQuicClientEvent* listener, std::function<int64_t()> idleClockMs = {});
    virtual ~QuicClient();
    QuicClient(const QuicClient&) = delete;
    QuicClient& operator=(const QuicClient&) = delete;

    // 0 when the handshake was started (the outcome comes through the
    // listener); -97 for an empty host or port 0; -96 when a set-up step
    // failed.
    int Connect(uint16_t family, const char* host, uint16_t port, uint32_t connectTimeoutMs);
    // 0 with the new local bidirectional stream; -85 not connected or
    // stopped; -91 the stream could not be opened.
    int OpenStream(QuicStream* stream);
    // Sends one message and waits until all of it was handed to QUIC under
    // flow control: 0; -97 bad data or unknown stream; -85 not connected or
    // stopped (also while waiting); -87 the connection failed or the send
    // limit ran out.
    int Send(QuicStream stream, const void* data, uint32_t len);
    // Raises the stop flag; workers and waiting senders notice it at once.
    void Stop();
    // Stops and joins every thread and frees the connection. Never from a
    // listener call.
    void Close();

    // Settings, set by the owner before Connect.
    uint16_t readUnit = 14000;
    uint32_t idleTimeoutMs = 60000;
    // Kept for the owner's bookkeeping: certificate checks do not depend on
    // it. What is checked is the verify name or the pin key below.
    bool verifyPeer = true;
    // The peer's certificate must chain to the trust store (SSL_CERT_FILE
    // when set, else the system bundle) and carry this name or address.
    std::string verifyName;
    // Full settings key of the peer certificate's SHA-256 (hex): stored on
    // first use, required to match later. Used when verifyName is empty.
    std::string pinKey;
    uint32_t sendTimeoutMs = 15000;
    // Bytes a stream may hold that QUIC has not taken yet. Send returns once
    // its message is queued within this bound, so the congestion window, not
    // one caller's message at a time, limits what is in flight; a full queue
    // makes Send wait (back-pressure, up to sendTimeoutMs). 0: Send waits
    // until QUIC took the whole message, so a peer that holds back its flow
    // control fails the Send itself.
    uint64_t sendQueueBytes = 4 * 1024 * 1024;
    uint32_t connectTimeoutMs = 30000;
    // Own UDP port (host order), valid once Connect returned 0.
    uint16_t localPort = 0;

    struct Impl;

private:
    void InitThread();
    void AcceptThread();
    void ReceiveThread(QuicStream stream);
    void StartReceiver(QuicStream stream);
    void Teardown();

    IQuicClientEvent* listener_;
    const std::function<int64_t()> idleClockMs_;
    std::mutex lock_;           // Connect set-up, OpenStream, the stream table
    std::mutex teardownMutex_;  // one teardown at a time
    std::shared_ptr<Impl> impl_;
    std::map<QuicStream, std::thread> streamThreads_;
    std::thread initThread_;
    std::thread acceptThread_;
    std::atomic<bool> initRunning_{false};
    std::atomic<bool> acceptRunning_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
};
