// The push channel: the one websocket to the service's gateway while a user
// is signed in, the commands it carries and the restart of a lost
// connection.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QFile>
#include <QThreadPool>
#include <cstring>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/DeviceIdentity.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "constants/LookupConstants.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "transport/PushWebSocket.h"
#include "dialogs/DebugLogUpload.h"
#include "mainwindow/PushCommand.h"
#include "mainwindow/QXC_MainWindow.h"


namespace {

// The merged call a pushed policy update queues to this window (sessions
// queue theirs under keys of their own address).
constexpr uint64_t kPushedPolicyUpdate = 1;

const char kSystemBundles[][56] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

PushChannelServer PushRecord() {
    if (auto data = GetClientData().lock())
        return data->GetPushChannelServer();
    return PushChannelServer();
}

void LoadSystemAnchors(SSL_CTX* ctx) {
    const char* name = "onWsRequestContextInfo";
    bool loaded = false;
    for (const char* path : kSystemBundles) {
        if (access(path, R_OK) == 0 && SSL_CTX_load_verify_locations(ctx, path, nullptr) == 1) {
            NAMED_LOG(spdlog::level::debug, name, "Loaded system certificates from: {}", path);
            loaded = true;
            break;
        }
    }
    if (!loaded && SSL_CTX_load_verify_locations(ctx, nullptr, "/etc/ssl/certs") == 1) {
        NAMED_LOG(spdlog::level::debug, name, "Loaded system certificates from directory: /etc/ssl/certs");
        loaded = true;
    }
    // Also OpenSSL's default paths, which follow SSL_CERT_FILE and
    // SSL_CERT_DIR: a deployment may keep its anchors there.
    if (SSL_CTX_set_default_verify_paths(ctx) == 1) {
        if (!loaded)
            NAMED_LOG(spdlog::level::debug, name, "Loaded system certificates using OpenSSL default paths");
        loaded = true;
    }
    ERR_clear_error();
    if (!loaded)
        NAMED_LOG(spdlog::level::debug, name, "Could not load system certificates from any known path");
}

// The gateway's own chain anchors, compiled in.
void AddGatewayAnchors(SSL_CTX* ctx) {
    QFile file(QStringLiteral(":/certs/gateway_anchors.pem"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray pem = file.readAll();
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (!bio) {
        NAMED_LOG(spdlog::level::err, "onWsRequestContextInfo", "BIO new mem failed!");
        return;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
}

const char* PushKindName(PushCommand::Kind kind) {
    switch (kind) {
        case PushCommand::Kind::kNone: return "no command";
        case PushCommand::Kind::kOtherDevice: return "for another device";
        case PushCommand::Kind::kParseError: return "not JSON";
        case PushCommand::Kind::kUploadLog: return "upload_log";
        case PushCommand::Kind::kUpdatePolicy: return "update_policy";
    }
    return "unknown";
}

}  // namespace

int QXC_MainWindow::ConnectWebsocket() {
    const char* name = "ConnectWebsocket";
    // A restart posted just before the close began opens nothing: the close
    // has ended the push connection already and would not end a new one.
    if (closing_)
        return 0;
    if (push_ends_pending_ > 0) {
        // The connection being ended still borrows the TLS context the new
        // one replaces: the new one starts once it has ended.
        NAMED_LOG(spdlog::level::debug, name, "Connect after the previous websocket has ended");
        push_connect_after_end_ = true;
        return 0;
    }
    std::shared_ptr<WebSocket> ws = GetWebSocket(pauses_).lock();
    const PushChannelServer record = PushRecord();
    if (!ws)
        return 0;
    if (ws->isRunning()) {
        NAMED_LOG(spdlog::level::debug, name, "Skip alive api gateway!");
        return 0;
    }
    if (record.address.empty()) {
        NAMED_LOG(spdlog::level::err, name, "Break api gateway due to empty server info.");
        return 2200;
    }
    // The upgrade request carries the bearer token: never over plain text.
    if (record.address.rfind("wss://", 0) != 0) {
        NAMED_LOG(spdlog::level::err, name, "Refuse api gateway without TLS: {}", record.address);
        return 2200;
    }
    ++websocket_connect_count_;
    NAMED_LOG(spdlog::level::debug, name, "Init websocket object.");
    ws->listener = this;
    ws->name = "WS_BE";
    ws->AddHandshakeHeader("User-Agent: " + GetUserAgent(), false);
    ws->AddHandshakeHeader("X-VN-DevUUID: " + GetDeviceUuid(), true);
    ws->AddHandshakeHeader(service_ ? service_->PushAuthorization() : "Authorization: Bearer ", true);
    NAMED_LOG(spdlog::level::debug, name, "Do connect websocket..");
    ws->start(QThread::InheritPriority);
    return 0;
}

void QXC_MainWindow::onWsRequestContextInfo(lws_context_creation_info& info,
                                            lws_protocols* protocols) {
    const PushChannelServer record = PushRecord();
    static thread_local std::string protocolName;
    protocolName = GetDeploymentAddress(DeploymentAddress::kGatewayHost).toStdString();
    protocols[0].name = protocolName.c_str();
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.ka_time = 10 * static_cast<int>(record.keep_alive);
    info.ka_probes = 1;
    info.ka_interval = 30;

    // Each run gets a context of its own and lets go of it when its
    // connection's context is gone, on its own thread: a push thread kept
    // past its stop keeps its TLS context, and nothing here touches it.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        NAMED_LOG(spdlog::level::err, "onWsRequestContextInfo", "SSL_CTX_new failed err:{}",
                  std::strerror(errno));
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        LoadSystemAnchors(ctx);
        AddGatewayAnchors(ctx);
        info.provided_client_ssl_ctx = ctx;
    }
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT |
                    LWS_SERVER_OPTION_H2_JUST_FIX_WINDOW_UPDATE_OVERFLOW;
}

void QXC_MainWindow::OnFillConnectInfo(lws_client_connect_info& info, lws_protocols*,
                                       std::string& protocolName, std::string& host,
                                       std::string& path) {
    int port = 80;
    bool secure = false;
    ParseWebsocketUrl(host, path, port, secure);
    // Read again for every attempt, retries included: a gateway address
    // that has lost its TLS since the start gets no connection, as the
    // upgrade request carries the bearer token. No address refuses it.
    if (!secure) {
        NAMED_LOG(spdlog::level::err, "OnFillConnectInfo", "Refuse api gateway without TLS: {}",
                  PushRecord().address);
        host.clear();
        return;
    }
    if (path.empty())
        path = "/";
    protocolName = host;
    info.address = host.c_str();
    info.port = port;
    // Certificates are checked in full: no self-signed or host-name exception.
    info.ssl_connection = secure ? LCCSCF_USE_SSL : 0;
    info.path = path.c_str();
    info.host = host.c_str();
    info.origin = host.c_str();
    info.protocol = host.c_str();
}

void QXC_MainWindow::onWsDisconnected() {
    NAMED_LOG(spdlog::level::debug, "onWsDisconnected", "Websocket disconnected, check if websocket is to be restarted");
    crossthread::Post(
        this, [this] { CheckRestartWebSocket(); });
}

void QXC_MainWindow::onWsError(const int& code) {
    if (code != WebSocket::kErrorAttemptsUsedUp)
        return;
    std::shared_ptr<WebSocket> ws = GetWebSocket(pauses_).lock();
    const bool restart = ws && !ws->restartFlag;
    if (restart) {
        NAMED_LOG(spdlog::level::debug, "onWsError", "Websocket error, check if websocket is to be restarted");
        ws->restartFlag = true;
    } else {
        NAMED_LOG(spdlog::level::err, "onWsError", "Skip reconnect websocket");
    }
    // This runs on the push thread. A sign-out may drop the other reference
    // meanwhile, and the object's destructor joins this very thread: the
    // reference goes with the queued call (or with the window if the call
    // never runs), and from there on the pool, as the join must not run on
    // the GUI thread either.
    crossthread::Post(
        this,
        [this, restart, held = std::move(ws)]() mutable {
            if (held)
                crossthread::StartOnPool([held = std::move(held)]() mutable { held.reset(); });
            if (restart)
                CheckRestartWebSocket();
        });
}

void QXC_MainWindow::onWsReceiveData(const void* data, const uint64_t& length) {
    const char* name = "onWsReceiveData";
    const auto* bytes = static_cast<const char*>(data);
    const PushCommand command = ReadPushCommand(bytes, static_cast<size_t>(length),
                                                GetDeviceUuid());
    // By its kind and size only: the message is the service's text, may be
    // large and may carry tokens.
    NAMED_LOG(spdlog::level::debug, name, "push message of {} bytes: {}", length,
              PushKindName(command.kind));
    switch (command.kind) {
        case PushCommand::Kind::kParseError:
            LOG_LIMITED_WITH(GetLogger().Peek(), spdlog::level::err, name, "{}", command.error);
            break;
        case PushCommand::Kind::kUploadLog:
            // On a worker: the push thread stays free, so a sign-out that
            // ends the connection never waits for the upload.
            workers_.StartMergedPoolTask("UploadLogs", [this] { UploadLogs(); });
            break;
        case PushCommand::Kind::kUpdatePolicy:
            // The service may push these at any rate: one waits for the GUI
            // thread at a time, and its request is merged the same way.
            crossthread::PostMerged(this, kPushedPolicyUpdate, [this] { emit policyQxcSignal(); });
            break;
        case PushCommand::Kind::kNone:
        case PushCommand::Kind::kOtherDevice:
            break;
    }
}

void QXC_MainWindow::UploadLogs() {
    // Shares the one upload lock with the debug-log dialog.
    DebugLogUpload::Run(service_, DebugLogUpload::kReasonService);
}

void QXC_MainWindow::UploadLogs_slot() {
    workers_.StartPoolTask("UploadLogs", [this] { UploadLogs(); });
}

void QXC_MainWindow::EndPushWebSocket(std::function<void(bool ended)> ended) {
    std::shared_ptr<WebSocket> socket = TakeWebSocket();
    if (!socket) {
        if (ended)
            ended(true);
        return;
    }
    // Its stop waits for the push thread: on the pool (which the close waits
    // for), never here.
    ++push_ends_pending_;
    const int limitMs = close_timings_.webSocketStopMs;
    crossthread::StartOnPool([this, socket = std::move(socket), limitMs,
                              ended = std::move(ended)]() mutable {
        const bool stopped = EndWebSocket(std::move(socket), limitMs);
        crossthread::Post(this, [this, stopped, ended = std::move(ended)] {
            --push_ends_pending_;
            if (ended)
                ended(stopped);
            if (push_ends_pending_ == 0 && push_connect_after_end_) {
                push_connect_after_end_ = false;
                if (signed_in_ && !closing_)
                    ConnectWebsocket();
            }
        });
    });
}

void QXC_MainWindow::CheckRestartWebSocket() {
    const char* name = "CheckRestartWebSocket";
    EndPushWebSocket(nullptr);
    if (!signed_in_ || closing_) {
        NAMED_LOG(spdlog::level::debug, name, "Account logout, skip restarting websocket");
        return;
    }
    workers_.StartPoolTask("RestartWebSocket", [this, name] {
        {
            std::unique_lock<std::mutex> lock(restart_mutex_);
            pauses_->Pause(lock, restart_cv_, restart_wait_ms_.load(),
                           [this] { return closing_.load(); });
        }
        if (!signed_in_ || closing_ || IsWebSocketRunning())
            return;
        if (websocket_connect_count_ <= 2) {
            NAMED_LOG(spdlog::level::info, name, "Try reconnecting websocket...");
            crossthread::Post(
                this, [this] { ConnectWebsocket(); });
        } else {
            NAMED_LOG(spdlog::level::info, name, "Reached retry count, skip reconnecting websocket.");
        }
    });
}

void QXC_MainWindow::WakeRestartWait() {
    { std::lock_guard<std::mutex> lock(restart_mutex_); }
    restart_cv_.notify_all();
}
