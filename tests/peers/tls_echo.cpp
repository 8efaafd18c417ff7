// Test stand-in for a relay server's TLS end: accepts TLS connections on
// 127.0.0.1 (port chosen by the kernel, printed as "PORT <n>") and per
// connection echoes, sinks or sources bytes.
//
//   tls_echo --cert C --key K [--chain F] [--mode echo|sink|source]
//            [--close-after N] [--stop-reading] [--tls13] [--connections N]
//            [--cipher LIST]
//
// --close-after N closes the connection after N bytes were received;
// --stop-reading completes the handshake and then reads nothing more.
// Each connection prints "CLOSE_NOTIFY" when the client sent a TLS close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
struct Options {
    std::string cert, key, chain, cipher, mode = "echo";
    long long closeAfter = -1;
    bool stopReading = false;
    bool tls13 = false;
    int connections = 1000000;
};

void Serve(SSL_CTX* ctx, int fd, const Options& o) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) <= 0) {
        std::printf("HANDSHAKE_FAILED\n");
        std::fflush(stdout);
        SSL_free(ssl);
        return;
    }
    std::printf("HANDSHAKE %s\n", SSL_get_version(ssl));
    std::fflush(stdout);
    std::vector<char> buf(1 << 16);
    long long total = 0;
    if (o.stopReading) {
        // Reads nothing more until the test stops this process.
        for (;;)
            pause();
    }
    if (o.mode == "source") {
        std::memset(buf.data(), 'S', buf.size());
        while (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
    } else {
        for (;;) {
            int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
                    std::printf("CLOSE_NOTIFY\n");
                    std::fflush(stdout);
                }
                break;
            }
            total += n;
            if (o.mode == "echo" && SSL_write(ssl, buf.data(), n) <= 0)
                break;
            if (o.closeAfter >= 0 && total >= o.closeAfter)
                break;
        }
    }
    SSL_free(ssl);
}
}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--cert")
            o.cert = next();
        else if (a == "--key")
            o.key = next();
        else if (a == "--chain")
            o.chain = next();
        else if (a == "--mode")
            o.mode = next();
        else if (a == "--close-after")
            o.closeAfter = std::atoll(next().c_str());
        else if (a == "--stop-reading")
            o.stopReading = true;
        else if (a == "--tls13")
            o.tls13 = true;
        else if (a == "--connections")
            o.connections = std::atoi(next().c_str());
        else if (a == "--cipher")
            o.cipher = next();
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return 2;
    // --chain: a PEM file with the certificate followed by its issuers.
    const bool certOk =
        o.chain.empty() ? SSL_CTX_use_certificate_file(ctx, o.cert.c_str(), SSL_FILETYPE_PEM) == 1
                        : SSL_CTX_use_certificate_chain_file(ctx, o.chain.c_str()) == 1;
    if (!certOk || SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "cannot load certificate\n");
        return 2;
    }
    if (!o.tls13)
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (!o.cipher.empty() && SSL_CTX_set_cipher_list(ctx, o.cipher.c_str()) != 1)
        return 2;

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(ls, 16) != 0)
        return 3;
    socklen_t len = sizeof(addr);
    getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("PORT %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (int c = 0; c < o.connections; ++c) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Serve(ctx, fd, o);
        close(fd);
    }
    return 0;
}
