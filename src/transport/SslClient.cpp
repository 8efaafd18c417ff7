#include "transport/SslClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/OpenSslProvider.h"
#include "common/ProxySetting.h"
#include "common/UserSettings.h"
#include "transport/CertPin.h"
#include "transport/ProxyTunnel.h"
#include "common/ThreadCheck.h"

namespace {

// Reads smaller than this are served from a piece of the stream read ahead
// (one TLS record holds at most this much).
constexpr size_t kReadAheadBytes = 16384;

// OpenSSL writes to the socket with write(): a peer that is gone must give
// an error, not end the process.
void IgnoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    });
}

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string SignedInAccount() {
    auto data = GetClientData().lock();
    return data ? data->GetAccountName() : std::string();
}

int ListProvider(OSSL_PROVIDER* provider, void*) {
    LOG_DEBUG("Loaded provider name: {}", OSSL_PROVIDER_get0_name(provider));
    return 1;
}

// The OpenSSL error queue and the session state in one text, for the log.
std::string FormatSslErrors(SSL* session, int apiResult) {
    std::vector<char> buf(4096, 0);
    const int fd = SSL_get_fd(session);
    const int kind = SSL_get_error(session, apiResult);
    int used = std::snprintf(buf.data(), buf.size(), "so_error(%d): ssl(%p), ret %d, err %d", fd,
                             static_cast<void*>(session), apiResult, kind);
    if (used < 0)
        return std::string();
    size_t pos = std::min(static_cast<size_t>(used), buf.size() - 1);
    if (kind != SSL_ERROR_SYSCALL) {
        for (;;) {
            unsigned long code = ERR_get_error();
            if (code == 0 || buf.size() - pos <= 256)
                break;
            char text[256];
            ERR_error_string_n(code, text, sizeof(text));
            const char* reason = ERR_reason_error_string(code);
            int n = std::snprintf(buf.data() + pos, buf.size() - pos,
                                  "\nso_error(%d): ssl(%p), e %lu, %s", fd,
                                  static_cast<void*>(session), code, text);
            if (n > 0)
                pos = std::min(pos + static_cast<size_t>(n), buf.size() - 1);
            n = std::snprintf(buf.data() + pos, buf.size() - pos,
                              "\nso_error(%d): ssl(%p), reason: %s", fd,
                              static_cast<void*>(session), reason ? reason : "");
            if (n > 0)
                pos = std::min(pos + static_cast<size_t>(n), buf.size() - 1);
        }
    }
    return std::string(buf.data());
}

}  // namespace

SslClient::SslClient() : SslClient(Timeouts{}) {}

SslClient::SslClient(const Timeouts& timeouts, ContextFactory contextFactory)
    : RelayClient(nullptr), timeouts_(timeouts), contextFactory_(std::move(contextFactory)) {
    IgnoreSigpipeOnce();
}

SSL_CTX* SslClient::MakeContext(OSSL_LIB_CTX* libCtx, const SSL_METHOD* method) const {
    if (contextFactory_)
        return contextFactory_(libCtx, method);
    return libCtx ? SSL_CTX_new_ex(libCtx, nullptr, method) : SSL_CTX_new(method);
}

SslClient::~SslClient() {
    LOG_INFO("Close sslclient");
    FreeTls();
    LOG_DEBUG("Close sslclient done");
}

void SslClient::FreeTls() {
    std::lock_guard<std::mutex> lock(sslMutex_);
    if (sslCtx_)
        SSL_CTX_free(sslCtx_);
    sslCtx_ = nullptr;
    if (ssl_)
        SSL_free(ssl_);
    ssl_ = nullptr;
    sessionGen_.fetch_add(1);
    if (libCtx_)
        OSSL_LIB_CTX_free(libCtx_);
    libCtx_ = nullptr;
}

void SslClient::SetDeviceId(const std::string& deviceId) {
    deviceId_ = deviceId;
}

void SslClient::Connect(const char* host, uint16_t port) {
    threadcheck::AssertNotGuiThread("TLS relay connect");
    if (aborted_.load())
        return;
    if (used_) {
        // A connected socket cannot connect again: start from a fresh one.
        FreeTls();
        tcp_.Reopen();
    }
    used_ = true;
    if (tcp_.QuerySocketError())
        return;

    const std::string target = host ? host : "";
    ProxySetting proxy = GetProxySetting();
    const bool useProxy =
        proxy.type == 2 && proxy.protocol == "http" && !proxy.host.empty() && proxy.port != 0;
    if (useProxy) {
        if (!tcp_.Connect(proxy.host.c_str(), proxy.port)) {
            LOG_ERROR("Failed to connect");
            throw std::string("Failed to connect to server");
        }
        std::string scheme;
        if (auto settings = GetUserSettings().lock())
            scheme = settings->Value(QStringLiteral("ProxyAuthScheme"), QStringLiteral("basic"))
                         .toString()
                         .toStdString();
        int status = 0;
        if (scheme.empty() || scheme == "basic")
            status = SetupProxyBasic(tcp_.Fd(), proxy, target, port);
        else if (scheme == "ntlm")
            status = SetupProxyNTLM(tcp_.Fd(), proxy, target, port);
        else
            LOG_ERROR("Unknown auth scheme {}", scheme);
        if (status != 200) {
            LOG_ERROR("Failed to setup proxy");
            throw std::string("Failed to setup proxy");
        }
    } else if (!tcp_.Connect(host, port)) {
        LOG_ERROR("Failed to connect");
        throw std::string("Failed to connect to server");
    }

    Init(target);
    if (host)
        SSL_set_tlsext_host_name(ssl_, host);
    const int fd = tcp_.Fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int kind = 0;
    int r = RunSsl(
        nullptr, [](SSL* s) { return SSL_connect(s); }, timeouts_.readIdleMs, &kind);
    if (r <= 0) {
        LOG_INFO("Tunnel connect fail...({})", kind);
        throw "Failed to connect to server (" + std::to_string(kind) + ")";
    }
}

void SslClient::Init(const std::string& host) {
    LOG_INFO("SslClient Init()");
    acceptedPin_ = AcceptedCertSha256(host);
    if (auto settings = GetUserSettings().lock()) {
        enableFips_ = settings->Value(QStringLiteral("EnableFips"), false).toBool();
        enableTls11_ = settings->Value(QStringLiteral("EnableTls11"), true).toBool();
        enableTls12_ = settings->Value(QStringLiteral("EnableTls12"), true).toBool();
        enableTls13_ = settings->Value(QStringLiteral("EnableTls13"), false).toBool();
    }
    LOG_DEBUG("Fips flag ({})...", enableFips_);
    LOG_DEBUG("TLS 1.1: {}, TLS 1.2: {}, TLS 1.3: {}", enableTls11_, enableTls12_, enableTls13_);

    std::lock_guard<std::mutex> lock(sslMutex_);
    if (enableFips_) {
        OSSL_LIB_CTX* ctx = nullptr;
        int rc = LoadOpenSslProviderConfig(&ctx, QStringLiteral("fips/fips.cnf"));
        if (rc == 0 && !OSSL_PROVIDER_available(ctx, "fips")) {
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
            rc = kProviderConfigLoadFailed;
        }
        if (rc != 0) {
            // Never fall back to the default provider silently.
            LOG_ERROR("failed to load fips config, {}", rc);
            throw std::string("Failed to connect to server (FIPS provider not available)");
        }
        libCtx_ = ctx;
        LOG_INFO("FIPS enabled");
    } else {
        LOG_ERROR("FIPS disabled");
    }
    OSSL_PROVIDER_do_all(libCtx_, ListProvider, nullptr);

    sslCtx_ = MakeContext(libCtx_, TLS_client_method());
    if (!sslCtx_) {
        LOG_ERROR("SSL_CTX_new fail");
        throw std::string("Failed to connect to server (1)");
    }
    uint64_t options = SSL_OP_NO_SSLv3;
    if (!enableTls12_)
        options |= SSL_OP_NO_TLSv1_2;
    if (!enableTls11_)
        options |= SSL_OP_NO_TLSv1_1;
    if (!enableTls13_)
        options |= SSL_OP_NO_TLSv1_3;
    SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
    SSL_CTX_set_options(sslCtx_, options);
    // The system's trust store (tests point SSL_CERT_FILE at their CA) and
    // OpenSSL's own verdict; the callback only adds the log lines and the
    // certificate the user accepted for a self-hosted server.
    SSL_CTX_set_default_verify_paths(sslCtx_);
    SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, &SslClient::VerifyCertificate);

    ssl_ = SSL_new(sslCtx_);
    if (!ssl_) {
        LOG_ERROR("SSL_new fail");
        throw std::string("Failed to connect to server (1)");
    }
    SSL_set_options(ssl_, options);
    SSL_set_app_data(ssl_, this);
    if (!host.empty()) {
        if (IsIpLiteral(host))
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
        else
            SSL_set1_host(ssl_, host.c_str());
    }
    SSL_set_fd(ssl_, tcp_.Fd());
    // A small frame is one small record: without reading ahead each record
    // costs two reads (header, then body) and, when the reader is ahead of
    // the peer, a failed read and a poll. Reading ahead lets one read bring
    // in every record that has arrived. The socket is only ever read through
    // this session, so no buffered byte can be missed by a poll.
    SSL_set_read_ahead(ssl_, 1);
    sessionGen_.fetch_add(1);
    LOG_DEBUG("SSL connection using {}\n", SSL_get_cipher(ssl_));
}

int SslClient::VerifyCertificate(int preverifyOk, X509_STORE_CTX* store) {
    if (preverifyOk)
        return 1;
    const int err = X509_STORE_CTX_get_error(store);
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<SslClient*>(SSL_get_app_data(ssl)) : nullptr;
    if (self && !self->acceptedPin_.empty() &&
        CertSha256Hex(X509_STORE_CTX_get0_cert(store)) == self->acceptedPin_)
        return 1;
    if (err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
        err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
        LOG_ERROR("reject self signed cert, nErr {}", err);
    } else if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CRL_HAS_EXPIRED) {
        LOG_ERROR("reject expired cert, nErr {}", err);
    } else {
        LOG_ERROR("reject cert, nErr {} ({})", err, X509_verify_cert_error_string(err));
    }
    return 0;
}

template <typename Op>
int SslClient::RunSsl(SSL* session, const Op& op, int timeoutMs, int* kind) {
    *kind = SSL_ERROR_SSL;
    for (;;) {
        int r;
        int err;
        int fd;
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            SSL* s = session ? session : ssl_;
            if (!s)
                return kNoSession;
            if (aborted_.load(std::memory_order_relaxed)) {
                *kind = SSL_ERROR_SYSCALL;
                return -1;
            }
            // Only a queue left dirty by an earlier failure needs clearing;
            // SSL_get_error below must see this call's errors alone.
            if (ERR_peek_error() != 0)
                ERR_clear_error();
            r = op(s);
            if (r > 0)
                return r;
            err = SSL_get_error(s, r);
            fd = SSL_get_fd(s);
            if (fd < 0)
                fd = tcp_.Fd();
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            *kind = err;
            return r;
        }
        pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int pr;
        do {
            pr = poll(&p, 1, timeoutMs);
        } while (pr < 0 && errno == EINTR);
        if (pr == 0) {
            LOG_ERROR("no progress within {} ms", timeoutMs);
            *kind = SSL_ERROR_SYSCALL;
            errno = ETIMEDOUT;
            return -1;
        }
        if (pr < 0) {
            *kind = SSL_ERROR_SYSCALL;
            return -1;
        }
    }
}

int SslClient::Send(const void* buf, int len) {
    threadcheck::AssertNotGuiThread("TLS relay send");
    if (len == 0)
        return 0;
    if (!buf || len < 0)
        return -1;
    std::lock_guard<IoMutex> frame(sendMutex_);
    int kind = 0;
    int r = RunSsl(
        nullptr, [buf, len](SSL* s) { return SSL_write(s, buf, len); }, timeouts_.writeMs, &kind);
    if (r == kNoSession)
        return tcp_.Send(buf, len);
    if (r <= 0) {
        if (!aborted_.load())
            DumpSSLError(r);
        return -1;
    }
    return r;
}

int SslClient::Recv(void* buf, int len) {
    threadcheck::AssertNotGuiThread("TLS relay receive");
    if (len == 0)
        return 0;
    if (!buf || len < 0)
        return -1;
    std::lock_guard<IoMutex> reader(recvMutex_);
    const uint64_t gen = sessionGen_.load();
    if (rxGen_ != gen) {
        // Bytes of an earlier session are not this one's.
        rxGen_ = gen;
        rxPos_ = rxEnd_ = 0;
        rxHeld_.store(false);
    }
    char* p = static_cast<char*>(buf);
    int received = 0;
    int remaining = len;
    while (remaining > 0) {
        if (aborted_.load(std::memory_order_relaxed))
            return -1;
        if (rxPos_ < rxEnd_) {
            const size_t take = std::min(rxEnd_ - rxPos_, static_cast<size_t>(remaining));
            std::memcpy(p + received, rxBuf_.data() + rxPos_, take);
            rxPos_ += take;
            received += static_cast<int>(take);
            remaining -= static_cast<int>(take);
            if (rxPos_ == rxEnd_)
                rxHeld_.store(false);
            continue;
        }
        // A large read goes straight into the caller's buffer; a small one
        // brings in what the session has at hand (up to one TLS record) for
        // the reads that follow.
        const bool direct = remaining >= static_cast<int>(kReadAheadBytes);
        if (!direct && rxBuf_.empty())
            rxBuf_.resize(kReadAheadBytes);
        int kind = 0;
        char* at = direct ? p + received : rxBuf_.data();
        const int want = direct ? remaining : static_cast<int>(kReadAheadBytes);
        int r = RunSsl(
            nullptr, [at, want](SSL* s) { return SSL_read(s, at, want); }, timeouts_.readIdleMs,
            &kind);
        const bool haveSession = r != kNoSession;
        if (!haveSession) {
            at = p + received;
            r = tcp_.Recv(at, remaining);
        }
        if (r > 0) {
            if (haveSession && !direct) {
                rxPos_ = 0;
                rxEnd_ = static_cast<size_t>(r);
                rxHeld_.store(true);
                continue;
            }
            received += r;
            remaining -= r;
            continue;
        }
        if (aborted_.load())
            return -1;
        int number = r;
        if (haveSession) {
            received = -1;
            number = DumpSSLError(r);
        }
        LOG_ERROR("recv error ({}) size:{} act:{} remain:{}", number, len, received, remaining);
        break;
    }
    return aborted_.load() ? -1 : received;
}

void SslClient::Stop() {
    int kind = 0;
    int r = RunSsl(
        nullptr,
        [](SSL* s) {
            // SSL_shutdown gives 1 when both close notifications are done, 0
            // when ours went out and the peer's is still to come (we do not
            // wait for it) and a negative result when ours could not be sent.
            // So 0 and 1 are the success the log reports, and only a
            // negative result is the failure; reading any non-zero result as
            // success and 0 as failure would report the normal case as a
            // failure and a broken connection as a success.
            int rc = SSL_shutdown(s);
            return rc == 0 ? 1 : rc;
        },
        timeouts_.writeMs, &kind);
    if (r == kNoSession)
        return;
    if (r > 0) {
        LOG_INFO("Ssl shutdown success");
    } else {
        LOG_INFO("Ssl shutdown failed {}", r);
        DumpSSLError(0);
    }
    // Wakes a reader blocked on this socket.
    tcp_.Shutdown();
}

void SslClient::Abort() {
    aborted_.store(true);
    tcp_.Shutdown();
}

int SslClient::DumpSSLError(int apiResult) {
    std::lock_guard<std::mutex> lock(sslMutex_);
    return DumpSSLErrorOn(ssl_, apiResult);
}

int SslClient::DumpSSLErrorOn(SSL* session, int apiResult) {
    if (!session)
        return SSL_ERROR_SSL;
    std::string text = FormatSslErrors(session, apiResult);
    if (!text.empty())
        LOG_LIMITED_ERROR("[sslError][{}]", text);
    const int kind = SSL_get_error(session, apiResult);
    if (kind == SSL_ERROR_SYSCALL) {
        LOG_LIMITED_ERROR("SSL error sys:{}", kind);
        return kind;
    }
    while (unsigned long code = ERR_get_error())
        LOG_LIMITED_ERROR("SSL error apirc({}) ssl err({}) err[%x:{}]", apiResult, kind, code);
    return kind;
}

void SslClient::DumpSSLProtocolVersion() {
    std::lock_guard<std::mutex> lock(sslMutex_);
    if (ssl_)
        LOG_INFO("Protocol Version: {}", SSL_get_version(ssl_));
}

bool SslClient::CheckStreamerPin(SSL* streamer) {
    X509* cert = SSL_get0_peer_certificate(streamer);
    const std::string sha = CertSha256Hex(cert);
    if (sha.empty()) {
        LOG_ERROR("streamer of device {} sent no certificate", deviceId_);
        return false;
    }
    auto settings = GetUserSettings().lock();
    if (!settings) {
        LOG_ERROR("no settings to keep the streamer certificate of device {}", deviceId_);
        return false;
    }
    const QString key = UserSettings::ComputerKey(UserSettings::AccountGroup(SignedInAccount()),
                                                  QStringLiteral("StreamerCertSha256"),
                                                  QString::fromStdString(deviceId_));
    const std::string pinned = settings->Value(key).toString().toStdString();
    if (pinned.empty()) {
        settings->SetValue(key, QString::fromStdString(sha));
        LOG_INFO("pinned the streamer certificate of device {}", deviceId_);
        return true;
    }
    if (pinned != sha) {
        LOG_ERROR("streamer certificate of device {} differs from the pinned one", deviceId_);
        return false;
    }
    return true;
}

int SslClient::CreateSSLTunnelWithStreamer() {
    LOG_DEBUG("CreateSSLTunnelWithStreamer");
    if (deviceId_.empty()) {
        LOG_ERROR("Tunnel refused: no device id to check the streamer certificate against");
        return -1;
    }
    if (rxHeld_.load()) {
        // The relay sent bytes before the streamer was asked for anything;
        // they stay readable on the relay session, which stays in use.
        LOG_ERROR("Tunnel refused: relay bytes are waiting to be read");
        return 0;
    }
    SSL_CTX* ctx2 = nullptr;
    SSL* streamer = nullptr;
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (!ssl_)
            return -1;
        ctx2 = MakeContext(libCtx_, TLS_client_method());
        if (!ctx2) {
            LOG_ERROR("Tunnel Create CTX fail");
            return -1;
        }
        SSL_CTX_set_min_proto_version(ctx2, TLS1_2_VERSION);
        // The streamer's certificate is checked against its pin after the
        // handshake.
        SSL_CTX_set_verify(ctx2, SSL_VERIFY_NONE, nullptr);
        streamer = SSL_new(ctx2);
        uint64_t options = SSL_OP_NO_SSLv3;
        if (!enableTls13_)
            options |= SSL_OP_NO_TLSv1_3;
        SSL_CTX_set_options(ctx2, options);
        if (!streamer) {
            LOG_ERROR("Tunnel Create SSL fail {}", errno);
            SSL_CTX_free(ctx2);
            return -1;
        }
        SSL_set_options(streamer, options);
        BIO* filter = BIO_new(BIO_f_ssl());
        if (!filter) {
            SSL_free(streamer);
            SSL_CTX_free(ctx2);
            return -1;
        }
        BIO_set_ssl(filter, ssl_, BIO_NOCLOSE);
        SSL_set_bio(streamer, filter, filter);
        // From here the relay session must not read past the records it is
        // asked for: the streamer's own records follow "SSD:Ready" on the
        // socket, and bytes the relay session read ahead would be lost when
        // the socket changes hands.
        SSL_set_read_ahead(ssl_, 0);
    }
    auto dropStreamer = [&]() {
        std::lock_guard<std::mutex> lock(sslMutex_);
        SSL_free(streamer);  // also frees the filter; the relay session stays
        SSL_CTX_free(ctx2);
        if (ssl_)
            SSL_set_read_ahead(ssl_, 1);
    };

    int kind = 0;
    int r = RunSsl(
        streamer, [](SSL* s) { return SSL_connect(s); }, timeouts_.readIdleMs, &kind);
    if (r <= 0) {
        LOG_ERROR("Tunnel connect fail...");
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            DumpSSLErrorOn(streamer, r);
        }
        dropStreamer();
        return r;
    }
    if (!CheckStreamerPin(streamer)) {
        dropStreamer();
        return -1;
    }
    DumpSSLProtocolVersion();

    static const char kClientReady[10] = "CSD:Ready";
    r = RunSsl(
        nullptr, [](SSL* s) { return SSL_write(s, kClientReady, sizeof(kClientReady)); },
        timeouts_.writeMs, &kind);
    if (r != static_cast<int>(sizeof(kClientReady))) {
        LOG_ERROR("Tunnel SSL write fail...");
        DumpSSLError(r);
        dropStreamer();
        return r > 0 ? 0 : r;
    }
    char answer[11] = {};
    int got = 0;
    int lastRead = 1;
    while (got < 10) {
        lastRead = RunSsl(
            nullptr, [&answer, got](SSL* s) { return SSL_read(s, answer + got, 10 - got); },
            timeouts_.readIdleMs, &kind);
        if (lastRead <= 0) {
            LOG_ERROR("Tunnel SSL read fail...");
            DumpSSLError(lastRead);
            break;
        }
        got += lastRead;
    }
    if (got < 10 || std::memcmp(answer, "SSD:Ready", 9) != 0) {
        LOG_INFO("Tunnel SSL result fail :{} len:{} ret:{}",
                 std::string(answer, strnlen(answer, 10)), 10, got);
        dropStreamer();
        return lastRead <= 0 ? lastRead : 0;
    }

    {
        // The streamer session takes the socket over; the relay's TLS layer
        // leaves the path.
        std::lock_guard<std::mutex> lock(sslMutex_);
        BIO* socketBio = SSL_get_rbio(ssl_);
        BIO_up_ref(socketBio);
        SSL_set_bio(ssl_, nullptr, nullptr);
        SSL_set_bio(streamer, socketBio, socketBio);  // also frees the filter
        SSL_free(ssl_);
        SSL_CTX_free(sslCtx_);
        ssl_ = streamer;
        sslCtx_ = ctx2;
        // The socket is read only through this session now.
        SSL_set_read_ahead(ssl_, 1);
    }
    LOG_INFO("Tunnel SSL result OK");
    return 1;
}
