/*
 * Carries the relay's byte stream over a websocket that runs on its own thread. Connect starts
 * that thread, Send queues on it, and its listener calls append to the receive buffer that Recv
 * drains. Both waits, in Connect and in Recv, sleep on rxChanged_, which is signalled for new data
 * and for connects, disconnects, errors and the thread's end. wsMutex_ covers just the pointer, so
 * callers take their own shared_ptr and work on the socket without that lock. Where both mutexes
 * are needed, rxMutex_ is taken first.
 */
#include "transport/WebSocketClient.h"

#include <QString>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "common/CrossThread.h"
#include "common/LaunchLinkKeys.h"
#include "common/Logger.h"
#include "transport/CertPin.h"
#include "common/ThreadCheck.h"

namespace {

constexpr uint32_t kRxChunk = 1000000;
constexpr const char* kDefaultPath = "/relay/websocket";

}  // namespace

const std::string& RelayWebsocketProtocol() {
    // Returned by reference because its c_str() is stored in the websocket library's structs; a
    // temporary string would leave them dangling. front() needs a list that is not empty.
    return kUriSchemeList.front();
}

WebSocketClient::WebSocketClient(const ConnParam& param) : WebSocketClient(param, Limits{}) {}

WebSocketClient::WebSocketClient(const ConnParam& param, const Limits& limits)
    : RelayClient(nullptr), connParam_(param), limits_(limits) {
    webSocket_ = MakeWebSocket();
}

// The socket goes before the buffer and sslCtx_, since its thread's listener calls use both.
WebSocketClient::~WebSocketClient() {
    std::shared_ptr<WebSocket> old;
    {
        std::lock_guard<std::mutex> lock(wsMutex_);
        old.swap(webSocket_);
    }
    old.reset();  // joins the thread; rxMutex_ is not held
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        delete[] rxBuffer_;
        rxBuffer_ = nullptr;
    }
    if (sslCtx_)
        SSL_CTX_free(sslCtx_);
}

std::shared_ptr<WebSocket> WebSocketClient::MakeWebSocket() {
    auto ws = std::make_shared<WebSocket>();
    // The thread's end wakes Connect and Recv; the call runs on the ending
    // thread itself, as its last step: the socket's stop acquires on the
    // same address after its wait.
    WebSocket* socket = ws.get();
    // The lambda holds a raw pointer: a shared_ptr kept in the socket's own connection would be a
    // cycle, and the socket would never be destroyed.
    QObject::connect(
        socket, &QThread::finished, this,
        [this, socket] {
            NotifyEnded();
            crossthread::MarkRelease(socket);
        },
        Qt::DirectConnection);
    return ws;
}

std::shared_ptr<WebSocket> WebSocketClient::CurrentWebSocket() {
    std::lock_guard<std::mutex> lock(wsMutex_);
    return webSocket_;
}

void WebSocketClient::NotifyEnded() {
    {
        // Raised under the mutex that Recv holds while it checks and samples the counter, so an
        // event cannot slip in between that check and the wait.
        std::lock_guard<std::mutex> lock(rxMutex_);
        ++generation_;
    }
    rxChanged_.notify_all();
}

void WebSocketClient::Connect(const char* /*host*/, uint16_t /*port*/) {
    threadcheck::AssertNotGuiThread("websocket relay connect");
    auto ws = CurrentWebSocket();
    if (!ws)
        return;
    // A second Connect on a running thread returns at once and does not wait for the connection.
    if (ws->isRunning()) {
        LOG_DEBUG("Skip connected websocket!");
        return;
    }
    LOG_DEBUG("Init websocket object.");
    // The listener and the accepted certificate are set before start(), so the new thread finds
    // them in place.
    ws->listener = this;
    ws->SetAcceptedCertSha256(AcceptedCertSha256(connParam_.relayHost));
    LOG_DEBUG("Do connect websocket..");
    // Read before start(), because the new thread may change the state at once.
    const int startState = ws->State();
    ws->start();
    if (startState != WebSocket::kStateConnecting)
        return;
    std::unique_lock<std::mutex> lock(rxMutex_);
    // NotifyEnded makes this condition run again, from onWsConnected as well as from the failure
    // paths. A timeout returns just like success, and the thread is left running.
    rxChanged_.wait_for(lock, limits_.connectWait, [&] {
        return ws->State() != WebSocket::kStateConnecting || ws->isFinished();
    });
}

int WebSocketClient::Send(const void* buf, int len) {
    threadcheck::AssertNotGuiThread("websocket relay send");
    // Tested before the null check, so a null buffer with length 0 gives 0 and not -1.
    if (len == 0)
        return 0;
    if (len < 0 || !buf)
        return -1;
    auto ws = CurrentWebSocket();
    if (!ws || !ws->wsSend(buf, static_cast<uint32_t>(len)))
        return -1;
    return len;
}

int WebSocketClient::Recv(void* buf, int len) {
    threadcheck::AssertNotGuiThread("websocket relay receive");
    if (len <= 0 || !buf)
        return 0;
    // Declared before the lock so that it is destroyed after it: if Reset dropped the other
    // reference meanwhile, the socket must not be released with rxMutex_ held.
    auto ws = CurrentWebSocket();
    const auto need = static_cast<uint32_t>(len);
    std::unique_lock<std::mutex> lock(rxMutex_);
    for (;;) {
        // Buffered bytes are served first, also after the connection ended:
        // they may be the relay's last reply.
        if (rxBuffer_ && rxWrite_ - rxRead_ >= need) {
            std::memcpy(buf, rxBuffer_ + rxRead_, need);
            rxRead_ += need;
            return len;
        }
        if (!ws || !ws->isRunning())
            return 0;
        const uint64_t seen = generation_;
        // The limit starts anew after each arrival or connection event, so it bounds the silence
        // and not the whole call: with 60 s, a chunk every 50 s keeps Recv waiting until enough
        // bytes are there.
        if (!rxChanged_.wait_for(lock, limits_.recvIdle, [&] { return generation_ != seen; })) {
            LOG_ERROR("No data from the relay for {} ms", limits_.recvIdle.count());
            return 0;
        }
    }
}

// The receive buffer is left alone, so Recv can still hand out what had arrived.
void WebSocketClient::Stop() {
    auto ws = CurrentWebSocket();
    if (ws && ws->isRunning()) {
        // A message queued just before (a session's closing disconnect
        // command) is written before the connection goes; a peer that does
        // not take it holds the stop up for a second at most.
        constexpr int kFlushWaitMs = 1000;
        if (!ws->WaitSendIdle(kFlushWaitMs))
            LOG_ERROR("Stopping with a message still queued");
        ws->stop();
        ws->quit();
    }
}

void WebSocketClient::Reset() {
    std::shared_ptr<WebSocket> old;
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        delete[] rxBuffer_;
        rxBuffer_ = nullptr;
        rxCapacity_ = rxRead_ = rxWrite_ = 0;
        std::lock_guard<std::mutex> wsLock(wsMutex_);
        old.swap(webSocket_);
    }
    // Released with neither mutex held, as the ending thread takes rxMutex_ in NotifyEnded. Until
    // the fresh socket is stored, CurrentWebSocket gives null, which Connect, Send, Recv and Stop
    // each check for.
    old.reset();
    auto fresh = MakeWebSocket();
    std::lock_guard<std::mutex> wsLock(wsMutex_);
    webSocket_ = fresh;
}

uint32_t WebSocketClient::RxCapacity() {
    std::lock_guard<std::mutex> lock(rxMutex_);
    return rxCapacity_;
}

int WebSocketClient::RxAllocations() {
    std::lock_guard<std::mutex> lock(rxMutex_);
    return allocations_;
}

void WebSocketClient::onWsConnected() {
    LOG_INFO("Relay websocket connected");
    NotifyEnded();
}

void WebSocketClient::onWsDisconnected() {
    LOG_INFO("Relay websocket disconnected");
    NotifyEnded();
}

void WebSocketClient::onWsWriteable() {}

void WebSocketClient::onWsError(const int& code) {
    LOG_ERROR("Websocket error: {}", code);
    NotifyEnded();
}

void WebSocketClient::onWsReceiveData(const void* data, const uint64_t& length) {
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        const uint64_t unread = rxWrite_ - rxRead_;
        // Never let the 32-bit offsets wrap: a stream this far behind is lost.
        if (unread + length + kRxChunk > UINT32_MAX) {
            LOG_ERROR("Receive buffer limit reached ({} unread, {} new)", unread, length);
            return;
        }
        // Allocated on the first message and again after Reset. A first message of 1,500,000 bytes
        // does not fit the initial chunk, so it goes on to the growing branch and counts two
        // allocations.
        if (rxCapacity_ == 0 || !rxBuffer_) {
            rxBuffer_ = new uint8_t[kRxChunk];
            ++allocations_;
            rxCapacity_ = kRxChunk;
            rxRead_ = rxWrite_ = 0;
        }
        // Three cases, by example with capacity 1,000,000, read at 600,000 and write at 900,000,
        // so 300,000 unread. A message of 100,000 fits at the end. One of 200,000 fits once the
        // unread bytes move to the front, and write ends at 500,000. One of 800,000 needs a new
        // buffer of 2,100,000.
        if (rxCapacity_ - rxWrite_ >= length) {
            // fits at the end
        } else if (length <= rxCapacity_ - unread) {
            // memmove, because the old and new places of the unread bytes can overlap.
            std::memmove(rxBuffer_, rxBuffer_ + rxRead_, unread);
            rxRead_ = 0;
            rxWrite_ = static_cast<uint32_t>(unread);
        } else {
            const uint64_t size = unread + length + kRxChunk;
            auto* grown = new uint8_t[size];
            ++allocations_;
            std::memcpy(grown, rxBuffer_ + rxRead_, unread);
            delete[] rxBuffer_;
            rxBuffer_ = grown;
            rxCapacity_ = static_cast<uint32_t>(size);
            rxRead_ = 0;
            rxWrite_ = static_cast<uint32_t>(unread);
        }
        std::memcpy(rxBuffer_ + rxWrite_, data, length);
        rxWrite_ += static_cast<uint32_t>(length);
        ++generation_;
    }
    rxChanged_.notify_all();
}

void WebSocketClient::OnFillConnectInfo(lws_client_connect_info& info, lws_protocols* /*protocols*/,
                                        std::string& text1, std::string& text2,
                                        std::string& text3) {
    // The info struct keeps bare pointers, so the strings are built in the caller's text1 to
    // text3, which outlive this call.
    text1 = connParam_.relayHost;
    text2 = connParam_.websocketPath.empty() ? std::string(kDefaultPath) : connParam_.websocketPath;
    text3 = "wss://" + connParam_.relayHost;
    info.address = text1.c_str();
    info.host = text1.c_str();
    info.port = connParam_.relayPort > 0 ? connParam_.relayPort : 443;
    // The relay's certificate is verified (trusted CA and host name); a
    // self-hosted server's accepted certificate passes through the pin.
    info.ssl_connection = LCCSCF_USE_SSL;
    info.path = text2.c_str();
    info.origin = text3.c_str();
    info.protocol = RelayWebsocketProtocol().c_str();
}

void WebSocketClient::onWsRequestContextInfo(lws_context_creation_info& info,
                                             lws_protocols* protocols) {
    protocols[0].name = RelayWebsocketProtocol().c_str();
    protocols[0].rx_buffer_size = 4096;
    info.protocols = protocols;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.timeout_secs = 60;
    info.keepalive_timeout = 60;
    info.ka_time = 600;
    info.ka_probes = 1;
    info.ka_interval = 30;
    // Created once and reused by later runs. The client's own reference is dropped in the
    // destructor; each run gets an extra one through SSL_CTX_up_ref, without which the first run's
    // end would free the context under the next.
    if (!sslCtx_) {
        sslCtx_ = SSL_CTX_new(TLS_client_method());
        if (sslCtx_) {
            // The system's trust store (SSL_CERT_FILE is honoured).
            SSL_CTX_set_default_verify_paths(sslCtx_);
            SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
        }
    }
    // The run lets go of the reference it is handed; this client keeps its
    // own for the next run.
    if (sslCtx_ && SSL_CTX_up_ref(sslCtx_) == 1)
        info.provided_client_ssl_ctx = sslCtx_;
}
