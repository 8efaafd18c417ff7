#pragma once
// One websocket client connection serviced by a thread of its own. The
// thread makes a libwebsockets context, connects (three attempts when the
// connect request is refused at once, with pauses between them that stop
// cuts short), reassembles received messages and writes one queued binary
// message at a time. What differs between users
// (records, events, messages) is asked of an IWebsocketListener.
//
// Threads: run, every libwebsockets callback and every listener call run on
// the object's own thread. wsSend and stop may be called from any other
// thread. A listener call must never wait for the thread that destroys the
// object (the destructor joins the thread).
#include <libwebsockets.h>

#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/PauseClock.h"
#include "transport/RelayParsers.h"
#include "transport/WsReassembly.h"

class IWebsocketListener {
public:
    virtual ~IWebsocketListener() = default;
    virtual void onWsConnected() = 0;
    virtual void onWsDisconnected() = 0;
    virtual void onWsWriteable() = 0;
    // 11: the connect attempts are used up; 10: stop was asked while connecting.
    virtual void onWsError(const int& code) = 0;
    // One complete message; the bytes are reused after the call.
    virtual void onWsReceiveData(const void* data, const uint64_t& length) = 0;
    // Fills address, port, ssl_connection, path, host, origin and protocol of
    // a zeroed record; the texts are buffers that outlive the connect call.
    virtual void OnFillConnectInfo(lws_client_connect_info& info, lws_protocols* protocols,
                                   std::string& text1, std::string& text2, std::string& text3) = 0;
    // Fills the zeroed context record (at least protocols and port) and
    // entry 0 of the protocol table. A client TLS context put in the record
    // is handed over with one reference: the run lets go of it after its
    // libwebsockets context is destroyed, on its own thread, so a listener
    // that keeps the context for itself takes a reference of its own first.
    virtual void onWsRequestContextInfo(lws_context_creation_info& info,
                                        lws_protocols* protocols) = 0;
};

class WebSocket : public QThread {
    Q_OBJECT
public:
    enum : int {
        kStateStopped = 0,
        kStateConnecting = 1,
        kStateConnected = 2,
        kStateClosed = 8,
        kInitFailed = 3,
        kConnectFailed = 5,
        kErrorStopped = 10,
        kErrorAttemptsUsedUp = 11,
    };

    // The write of one queued message.
    using WriteFn = std::function<int(lws* wsi, unsigned char* data, size_t length)>;
    // What differs from the program's own connection (tests pass their own).
    struct Options {
        // The clock of the pauses between connect attempts; null: the
        // steady clock.
        std::shared_ptr<IPauseClock> pauses;
        // Empty: one binary lws_write.
        WriteFn write;
        // The cap on one whole received message.
        uint64_t maxMessage = WsReassembly::kMaxMessage;
    };

    WebSocket();
    explicit WebSocket(Options options);
    // Stops and joins the thread; the thread destroys its context as it ends.
    ~WebSocket() override;

    // Sets (append false, or no headers yet) or extends the upgrade request's
    // extra header lines. Before start only.
    void AddHandshakeHeader(const std::string& line, bool append);

    // Queues one binary message. True when it was queued; false for length 0,
    // when not connected, or when the connection ended while this waited for
    // the message in flight.
    bool wsSend(const void* data, uint32_t len);
    // Waits up to timeoutMs until no queued message is left to write (or the
    // connection ended). True when nothing is left.
    bool WaitSendIdle(int timeoutMs);
    // Ends the thread and waits for it, at most limitMs (negative: as long
    // as it takes). False when the thread still runs then: the object must
    // stay alive until the process ends. Never from the object's own thread.
    bool stop(int limitMs = -1);
    int State() const { return state.load(); }

    // Hostline: the SHA-256 (lower-case hex) of a server certificate the user
    // accepted; such a certificate passes although no trusted CA issued it.
    void SetAcceptedCertSha256(const std::string& pin) { acceptedPin = pin; }

    // Set by the owner before start; not owned.
    IWebsocketListener* listener = nullptr;
    // The object's name in every log line.
    std::string name;
    // Whether a lost connection may still lead to a restart: true when made,
    // false once connected and again when the connection is torn down; the
    // listener's error handler reads and sets it. Only on the object's own
    // thread.
    bool restartFlag = true;

    // The libwebsockets protocol callback (the user data is ignored; the
    // object comes from the context).
    static int wsCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

public slots:
    void onConnected();
    void onDisconnected();
    // Gathers one fragment; a whole message goes to the listener. Returns -1
    // when the message passes the cap, which closes the connection (the
    // listener then hears onWsDisconnected), else 0.
    int onMsgRecv(const void* in, size_t len, bool final);
    int onMsgSend(lws* wsi);
    void onWriteable();
    int OnAppendHandshakeHeader(char** p, size_t len);
    void wsSendPing(lws* wsi);

protected:
    void run() override;

private:
    int wsInit();
    bool wsCreateContext();
    int wsConnectServer();
    bool wsWaitRetry(int& rc);
    // Ends a pause between connect attempts at once (stop asks for it).
    void WakePause();
    void wsClearCtx();
    // Drops the message in flight and releases waiting senders.
    void ReleaseSenders();
    int VerifyServerCert(void* storeCtx, size_t preverifyOk);

    lws_context* context = nullptr;
    // The TLS context the listener handed to this run (one reference), let go
    // of after `context`. Only the run's thread touches it (and the
    // destructor, once that thread has ended).
    SSL_CTX* runSslCtx = nullptr;
    lws* wsi = nullptr;
    lws* clientWsi = nullptr;  // the connection we started; libwebsockets may clear `wsi`
    lws_protocols protocols[2];
    std::string handshakeHeaders;
    std::atomic<int> state{kStateConnecting};
    int retryCount = 0;
    WsReassembly rxMessage;

    std::mutex pendingMutex;
    uint32_t pendingLength = 0;
    std::vector<uint8_t> sendBuffer;  // LWS_PRE bytes of head room, then the message
    std::condition_variable sendDone;
    bool sending = false;
    std::atomic<bool> writeRequested{false};

    std::mutex contextMutex;  // guards `context` against cancel calls from other threads
    std::string acceptedPin;
    // The pause between connect attempts waits here; stop wakes it.
    std::shared_ptr<IPauseClock> pauses;
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
    WriteFn writeFn;
};

// Splits the push channel's websocket URL (from the client data) into host,
// path, port and TLS flag, as ParseWebsocketUrlText does.
bool ParseWebsocketUrl(std::string& host, std::string& path, int& port, bool& secure);
