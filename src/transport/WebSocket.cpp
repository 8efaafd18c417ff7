#include "transport/WebSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QDeadlineTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/ProxySetting.h"
#include "common/SecretMask.h"
#include "common/ThreadCheck.h"
#include "transport/CertPin.h"

#define WS_LOG(level, fmtstr, ...) level("[{}] " fmtstr, name, ##__VA_ARGS__)

namespace {

constexpr int kServiceTimeoutMs = 1000;
constexpr size_t kRxBufferSize = 10240;

// "Name: value" lines with each value masked; names stay readable.
std::string MaskHeaderValues(const std::string& headers) {
    std::string out;
    size_t start = 0;
    while (start <= headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos)
            end = headers.size();
        const std::string line = headers.substr(start, end - start);
        const size_t colon = line.find(':');
        if (!out.empty())
            out += "\r\n";
        if (colon == std::string::npos) {
            out += MaskSecret(line);
        } else {
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ')
                ++valueStart;
            out += line.substr(0, valueStart) + MaskSecret(line.substr(valueStart));
        }
        if (end == headers.size())
            break;
        start = end + 2;
    }
    return out;
}

}  // namespace

WebSocket::WebSocket() : WebSocket(Options{}) {}

WebSocket::WebSocket(Options options)
    : QThread(nullptr),
      rxMessage(options.maxMessage),
      pauses(options.pauses ? std::move(options.pauses) : SteadyPauseClock()),
      writeFn(std::move(options.write)) {
    std::memset(protocols, 0, sizeof(protocols));
    protocols[0].callback = &WebSocket::wsCallback;
    protocols[0].rx_buffer_size = kRxBufferSize;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%lu", reinterpret_cast<unsigned long>(this));
    name = std::string("WS_") + buf;
}

WebSocket::~WebSocket() {
    stop();
    wsClearCtx();  // normally a no-op: each run destroys its own context
}

void WebSocket::AddHandshakeHeader(const std::string& line, bool append) {
    if (append && !handshakeHeaders.empty())
        handshakeHeaders += "\r\n" + line;
    else
        handshakeHeaders = line;
}

void WebSocket::run() {
    WS_LOG(LOG_DEBUG, "WebSocket started");
    // A restart begins with no message pending and no earlier context.
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingLength = 0;
        sending = false;
    }
    writeRequested = false;
    rxMessage.Reset();
    wsClearCtx();
    // The thread that made the context destroys it on every way out (refused
    // connect, stop, close), so no connection or TLS state outlives a run and
    // its callbacks never run on another thread.
    struct ContextRelease {
        WebSocket* self;
        ~ContextRelease() {
            self->wsi = nullptr;
            self->clientWsi = nullptr;
            self->wsClearCtx();
            // The run's last touch of the object: stop() acquires on the same
            // address, because QThread::wait() returns through a lock the
            // thread sanitizer cannot see (or not at all once the thread ended).
            crossthread::MarkRelease(self);
        }
    } release{this};
    if (wsInit() != 0) {
        WS_LOG(LOG_ERROR, "WebSocket initialization failed");
        return;
    }
    for (;;) {
        int rc = wsConnectServer();
        if (rc == 0)
            break;
        if (!wsWaitRetry(rc)) {
            WS_LOG(LOG_ERROR, "WebSocket connection failed");
            if (listener)
                listener->onWsError(rc);
            return;
        }
    }
    int result = 0;
    while (!isInterruptionRequested() && state.load() != kStateClosed)
        result = lws_service(context, kServiceTimeoutMs);
    WS_LOG(LOG_DEBUG, "Webscket connection end.. ({})", result);
}

int WebSocket::wsInit() {
    if (wsCreateContext())
        return 0;
    WS_LOG(LOG_ERROR, "Failed to create context");
    return kInitFailed;
}

bool WebSocket::wsCreateContext() {
    if (!listener) {
        WS_LOG(LOG_ERROR, "No listener");
        return false;
    }
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    listener->onWsRequestContextInfo(info, protocols);
    // The run holds the handed-over TLS context from here on, whether or not
    // the libwebsockets context can be made.
    runSslCtx = info.provided_client_ssl_ctx;
    // Callbacks find this object through the context.
    info.user = this;
    lws_context* made = lws_create_context(&info);
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        context = made;
    }
    if (!made) {
        WS_LOG(LOG_ERROR, "Failed to create lws context");
        return false;
    }

    const ProxySetting proxy = GetProxySetting();
    if (proxy.type != 2 || proxy.protocol != "http" || proxy.host.empty() || proxy.port == 0)
        return true;
    lws_vhost* vhost = lws_get_vhost_by_name(made, "default");
    if (!vhost) {
        WS_LOG(LOG_ERROR, "failed to get vhost");
        return false;
    }
    std::string text = proxy.host + ":" + std::to_string(static_cast<int>(proxy.port));
    if (!proxy.user.empty() && !proxy.password.empty())
        text = proxy.user + ":" + proxy.password + "@" + text;
    const int rc = lws_set_proxy(vhost, text.c_str());
    // The text holds the password; wipe it before it is freed.
    std::fill(text.begin(), text.end(), '\0');
    if (rc != 0) {
        WS_LOG(LOG_ERROR, "Failed to set proxy");
        return false;
    }
    return true;
}

int WebSocket::wsConnectServer() {
    int timeoutSeconds = 0;
    if (auto data = GetClientData().lock())
        timeoutSeconds = static_cast<int>(data->GetPushChannelServer().keep_alive);
    if (!listener) {
        WS_LOG(LOG_ERROR, "No listener");
        return kConnectFailed;
    }
    lws_client_connect_info info;
    std::memset(&info, 0, sizeof(info));
    std::string text1, text2, text3;
    listener->OnFillConnectInfo(info, protocols, text1, text2, text3);
    info.context = context;
    info.userdata = this;
    info.pwsi = &wsi;
    clientWsi = nullptr;
    // libwebsockets keeps the connection it half made for a record without an
    // address: refuse such a record here, as it would.
    if (!info.address || !*info.address) {
        WS_LOG(LOG_ERROR, "Failed to connect to server: no address");
        return kConnectFailed;
    }
    wsi = lws_client_connect_via_info(&info);
    clientWsi = wsi;
    if (!wsi) {
        WS_LOG(LOG_ERROR, "Failed to connect to server");
        return kConnectFailed;
    }
    // The record holds seconds (60); 0 clears any pending time-out.
    lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, timeoutSeconds);
    return 0;
}

bool WebSocket::wsWaitRetry(int& rc) {
    if (isInterruptionRequested()) {
        rc = kErrorStopped;
        return false;
    }
    if (retryCount > 1) {
        rc = kErrorAttemptsUsedUp;
        return false;
    }
    const int ms = retryCount == 0 ? 3000 : 6000;
    {
        std::unique_lock<std::mutex> lock(pauseMutex);
        pauses->Pause(lock, pauseWake, ms, [this] { return isInterruptionRequested(); });
    }
    ++retryCount;
    if (isInterruptionRequested()) {
        rc = kErrorStopped;
        return false;
    }
    return true;
}

void WebSocket::WakePause() {
    // The interruption is asked before this: the pause's check, made under
    // the mutex, either sees it or is waiting for this notice.
    { std::lock_guard<std::mutex> lock(pauseMutex); }
    pauseWake.notify_all();
}

void WebSocket::wsClearCtx() {
    lws_context* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        old = context;
        context = nullptr;
    }
    if (old) {
        lws_context_destroy(old);
        WS_LOG(LOG_DEBUG, "lws context destroyed.");
    }
    // libwebsockets never frees a provided TLS context; with its context
    // gone nothing of this run uses it any more.
    if (runSslCtx) {
        SSL_CTX_free(runSslCtx);
        runSslCtx = nullptr;
    }
}

bool WebSocket::stop(int limitMs) {
    const QDeadlineTimer deadline =
        limitMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limitMs);
    if (isRunning()) {
        requestInterruption();
        WakePause();
        state = kStateClosed;
        ReleaseSenders();
        {
            std::lock_guard<std::mutex> lock(contextMutex);
            if (context)
                lws_cancel_service(context);
        }
        if (!wait(deadline)) {
            WS_LOG(LOG_ERROR, "WebSocket thread still running {} ms after the stop", limitMs);
            return false;
        }
    } else if (QThread::currentThread() != this) {
        // isRunning() is false already while the ended thread emits
        // finished(), and the owner's handler of that signal runs there and
        // then: it must be done before the owner may go away. A thread that
        // never ran returns at once.
        const threadcheck::AllowedWait collect(
            "collecting a push thread that has stopped running (its finished() handlers)",
            std::chrono::milliseconds(100));
        if (!wait(deadline))
            return false;
    }
    crossthread::MarkAcquire(this);
    state = kStateStopped;
    retryCount = 0;
    ReleaseSenders();
    rxMessage.Reset();
    WS_LOG(LOG_INFO, "WebSocket stopped");
    return true;
}

void WebSocket::ReleaseSenders() {
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingLength = 0;
        sending = false;
    }
    sendDone.notify_all();
}

bool WebSocket::WaitSendIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(pendingMutex);
    return sendDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !sending || state.load() != kStateConnected;
    }) && !sending;
}

bool WebSocket::wsSend(const void* data, uint32_t len) {
    if (len == 0 || state.load() != kStateConnected)
        return false;
    {
        std::unique_lock<std::mutex> lock(pendingMutex);
        sendDone.wait(lock, [this] { return !sending || state.load() != kStateConnected; });
        if (state.load() != kStateConnected)
            return false;
        if (pendingLength != 0) {
            WS_LOG(LOG_ERROR, "send event not finished, skip");
            return false;
        }
        if (sendBuffer.size() < static_cast<size_t>(len) + LWS_PRE)
            sendBuffer.resize(static_cast<size_t>(len) + 1024 + LWS_PRE);
        std::memcpy(sendBuffer.data() + LWS_PRE, data, len);
        pendingLength = len;
        sending = true;
    }
    // libwebsockets wants the writable request on its own thread: wake it and
    // let it ask in the wake-up callback.
    writeRequested = true;
    std::lock_guard<std::mutex> lock(contextMutex);
    if (context)
        lws_cancel_service(context);
    return true;
}

int WebSocket::onMsgSend(lws* connection) {
    std::unique_lock<std::mutex> lock(pendingMutex);
    if (pendingLength == 0)
        return 0;
    const uint32_t length = pendingLength;
    unsigned char* message = sendBuffer.data() + LWS_PRE;
    const int written = writeFn ? writeFn(connection, message, length)
                                : lws_write(connection, message, length, LWS_WRITE_BINARY);
    pendingLength = 0;
    sending = false;
    lock.unlock();
    // Both a waiting sender and a flushing Stop may wait here.
    sendDone.notify_all();
    if (written < static_cast<int>(length)) {
        // A lost frame would shift the byte stream: end the connection.
        WS_LOG(LOG_ERROR, "write of {} bytes failed ({}), closing", length, written);
        return -1;
    }
    return 0;
}

void WebSocket::onWriteable() {
    if (listener)
        listener->onWsWriteable();
}

void WebSocket::onConnected() {
    WS_LOG(LOG_INFO, "WebSocket connected");
    state = kStateConnected;
    retryCount = 0;
    restartFlag = false;
    if (listener)
        listener->onWsConnected();
    if (wsi) {
        const int rc = lws_callback_on_writable(wsi);
        LOG_TRACE("[{}:{}] [{}] Request callback writable - {}", __FILE__, __LINE__, name, rc);
    }
}

void WebSocket::onDisconnected() {
    WS_LOG(LOG_INFO, "WebSocket disconnected");
    state = kStateClosed;
    restartFlag = false;
    ReleaseSenders();
    if (listener)
        listener->onWsDisconnected();
}

int WebSocket::onMsgRecv(const void* in, size_t len, bool final) {
    switch (rxMessage.Add(in, len, final)) {
        case WsReassembly::Result::kPartial:
            return 0;
        case WsReassembly::Result::kComplete:
            if (listener)
                listener->onWsReceiveData(rxMessage.Data(), rxMessage.Length());
            return 0;
        case WsReassembly::Result::kTooLarge:
            break;
    }
    // A peer that never ends its message must not grow our buffer without
    // bound: drop what came and close; the destroy callback tells the
    // listener the connection is gone.
    WS_LOG(LOG_ERROR, "received message longer than {} bytes, closing", rxMessage.Cap());
    return -1;
}

int WebSocket::OnAppendHandshakeHeader(char** p, size_t len) {
    if (handshakeHeaders.empty())
        return 0;
    if (len < handshakeHeaders.size() + 4) {
        WS_LOG(LOG_ERROR, "Skip to add header: {} : {}", len, handshakeHeaders.size());
        return 1;
    }
    const int n = std::snprintf(*p, len, "%s\r\n", handshakeHeaders.c_str());
    if (n > 0)
        *p += std::min(static_cast<size_t>(n), len - 1);
    WS_LOG(LOG_DEBUG, "Add header\n<{}>", MaskHeaderValues(handshakeHeaders));
    return 0;
}

void WebSocket::wsSendPing(lws* connection) {
    unsigned char buf[LWS_PRE + 1] = {};
    const int rc = lws_write(connection, buf + LWS_PRE, 0, LWS_WRITE_PING);
    if (rc < 0)
        WS_LOG(LOG_ERROR, "sending ping failed: {}", rc);
}

int WebSocket::VerifyServerCert(void* storeCtx, size_t preverifyOk) {
    if (preverifyOk)
        return 0;
    auto* store = static_cast<X509_STORE_CTX*>(storeCtx);
    const int err = X509_STORE_CTX_get_error(store);
    // Only a certificate the user accepted passes, and never an expired one.
    if (!acceptedPin.empty() && err != X509_V_ERR_CERT_HAS_EXPIRED &&
        CertSha256Hex(X509_STORE_CTX_get_current_cert(store)) == acceptedPin) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 0;
    }
    WS_LOG(LOG_ERROR, "server certificate refused: {} ({})", err,
           X509_verify_cert_error_string(err));
    return 1;
}

int WebSocket::wsCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    (void)user;
    lws_context* ctx = wsi ? lws_get_context(wsi) : nullptr;
    auto* self = ctx ? static_cast<WebSocket*>(lws_context_user(ctx)) : nullptr;
    if (!self)
        return 0;
    const std::string& name = self->name;
    switch (static_cast<int>(reason)) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            WS_LOG(LOG_ERROR, "LWS_CALLBACK_CLIENT_CONNECTION_ERROR");
            break;
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            WS_LOG(LOG_INFO, "LWS_CALLBACK_CLIENT_ESTABLISHED");
            self->onConnected();
            break;
        case LWS_CALLBACK_CLOSED:
            WS_LOG(LOG_DEBUG, "LWS_CALLBACK_CLOSED");
            break;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            return self->onMsgRecv(
                in, len, lws_remaining_packet_payload(wsi) == 0 && lws_is_final_fragment(wsi));
        case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
            WS_LOG(LOG_DEBUG, "LWS_CALLBACK_CLIENT_RECEIVE_PONG");
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            self->onWriteable();
            return self->onMsgSend(wsi);
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
            WS_LOG(LOG_DEBUG, "LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER");
            return self->OnAppendHandshakeHeader(static_cast<char**>(in), len);
        case LWS_CALLBACK_WSI_DESTROY:
            WS_LOG(LOG_INFO, "LWS_CALLBACK_WSI_DESTROY");
            // Only the client connection ends the loop, not the context's own
            // helper connections.
            if (wsi == self->clientWsi) {
                self->clientWsi = nullptr;
                self->onDisconnected();
            }
            break;
        case LWS_CALLBACK_CLIENT_CLOSED:
            WS_LOG(LOG_DEBUG, "LWS_CALLBACK_CLIENT_CLOSED");
            break;
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            if (self->writeRequested.exchange(false) && self->clientWsi &&
                self->state.load() == kStateConnected)
                lws_callback_on_writable(self->clientWsi);
            break;
        case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
            return self->VerifyServerCert(user, len);
        case 2:
        case 5:
        case 21:
        case 22:
        case 23:
        case 27:
        case 28:
        case 29:
        case 31:
        case 32:
        case 33:
        case 34:
        case 35:
        case 36:
            break;
        default:
            LOG_TRACE("[{}:{}] [{}] callback unknown reason: {}", __FILE__, __LINE__, name,
                      static_cast<int>(reason));
            break;
    }
    return 0;
}

bool ParseWebsocketUrl(std::string& host, std::string& path, int& port, bool& secure) {
    std::string url;
    if (auto data = GetClientData().lock())
        url = data->GetPushChannelServer().address;
    return ParseWebsocketUrlText(url, host, path, port, secure);
}
