#pragma once
// The relay client over TLS on TCP: TCP to the relay (directly or through the
// user's HTTP proxy with a CONNECT tunnel), TLS with a verified relay
// certificate, exact-count Send and Recv, and the hand-over to a second TLS
// session with the remote streamer inside the relay stream.
//
// Threads: one reader and several writers may use one object at once. Every
// SSL_* call runs under sslMutex_ on a non-blocking socket; a call that must
// wait releases the mutex and waits in poll(). Each Send holds sendMutex_ for
// the whole frame, so frames of different writers never interleave. Stop and
// Abort shut the socket down to wake a blocked reader; the descriptor is
// closed by the destructor or a later Connect.
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/IoMutex.h"
#include "transport/RelayClient.h"
#include "transport/TcpClient.h"

class SslClient : public RelayClient {
    Q_OBJECT
public:
    struct Timeouts {
        int readIdleMs = 60000;  // a read that sees no byte for this long fails
        int writeMs = 15000;     // a write that makes no progress for this long fails
    };

    // Makes the TLS context; the default is SSL_CTX_new_ex (tests pass one
    // that fails).
    using ContextFactory = std::function<SSL_CTX*(OSSL_LIB_CTX*, const SSL_METHOD*)>;

    SslClient();
    explicit SslClient(const Timeouts& timeouts, ContextFactory contextFactory = {});
    ~SslClient() override;

    void Connect(const char* host, uint16_t port) override;
    int Send(const void* buf, int len) override;
    int Recv(void* buf, int len) override;
    void Stop() override;

    // Ends a blocked Recv on another thread; every later Recv gives -1 and
    // Connect returns without connecting.
    void Abort();
    int DumpSSLError(int apiResult);
    void DumpSSLProtocolVersion();
    // 1 when the streamer session has taken over; 0 or less otherwise (the
    // relay session then stays in use).
    int CreateSSLTunnelWithStreamer();

    // The remote computer whose streamer certificate the tunnel pins.
    void SetDeviceId(const std::string& deviceId);

private:
    void Init(const std::string& host);
    void FreeTls();
    SSL_CTX* MakeContext(OSSL_LIB_CTX* libCtx, const SSL_METHOD* method) const;
    // Runs op on the current session (or on `session` when given) until it
    // succeeds, fails for good, times out or the client is aborted. Returns
    // op's last result; *kind gets SSL_get_error of a failure.
    // kNoSession when there is no session to run it on.
    template <typename Op>
    int RunSsl(SSL* session, const Op& op, int timeoutMs, int* kind);
    static constexpr int kNoSession = -1000000;
    int DumpSSLErrorOn(SSL* session, int apiResult);
    bool CheckStreamerPin(SSL* streamer);
    static int VerifyCertificate(int preverifyOk, X509_STORE_CTX* store);

    TcpClient tcp_;
    Timeouts timeouts_;
    ContextFactory contextFactory_;
    SSL* ssl_ = nullptr;
    SSL_CTX* sslCtx_ = nullptr;
    OSSL_LIB_CTX* libCtx_ = nullptr;
    std::atomic<bool> aborted_{false};
    bool enableFips_ = false;
    bool enableTls11_ = true;
    bool enableTls12_ = true;
    bool enableTls13_ = false;
    bool used_ = false;
    std::string acceptedPin_;  // Hostline: SHA-256 the user accepted for this host
    std::string deviceId_;
    std::mutex sslMutex_;
    // Held across a whole write and a whole read (their polls included).
    IoMutex sendMutex_{"I/O lock: TLS relay writes"};
    IoMutex recvMutex_{"I/O lock: TLS relay reads"};
    // Small reads are served from one decrypted piece of the stream read
    // ahead of them (under recvMutex_), so a 16-byte read costs no TLS call
    // and no sslMutex_. rxGen_ is the session the bytes came from: a new
    // session drops them. rxHeld_ tells the tunnel set-up that bytes wait.
    std::vector<char> rxBuf_;
    size_t rxPos_ = 0;
    size_t rxEnd_ = 0;
    uint64_t rxGen_ = 0;
    std::atomic<uint64_t> sessionGen_{0};
    std::atomic<bool> rxHeld_{false};
};
