/*
 * Runs one timed echo between two QUIC connections, the client on the calling thread and the
 * server on a helper thread. EchoThroughput binds both sockets, makes the client's connection and
 * starts the server loop; the server's connection is made inside Read, from the first datagram it
 * can accept. Both loops repeat Read, Expire, Write and Wait: Read feeds packets to ngtcp2, whose
 * callbacks update the Endpoint's counters, and Write turns those counters into packets that Flush
 * sends. An Endpoint must stay at one address once SetupTls has run, because the TLS session and
 * the connection keep pointers to it.
 */
#pragma once
// A bare ngtcp2 client and server on loopback, each on its own thread with
// nothing between the library and its socket: the limit of the QUIC library
// on this machine, against which the product's QUIC path is measured. Tuned
// as the product's client is: the same windows, 1,452-byte packet room,
// batched sends (sendmmsg) and receives (recvmmsg), and a wait to the
// nanosecond for the library's timers (ACK, loss and pacing).
//
// With a hop, every datagram goes through the rendezvous stand-in both ways,
// as on the product's turn path: each carries the stand-in's 8-byte header
// (kind 2, data connection), and the pair sends to the stand-in, which
// forwards between the two.
//
// The client sends `total` bytes on one stream; the server echoes every byte
// back on the same stream; the run ends when the echo is complete. Stream
// bytes are a repeating pattern read from one constant buffer at the stream
// offset, so neither side copies the application's bytes: this is the
// library's own cost.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace barequic {

constexpr uint64_t kStreamWindow = 4 * 1024 * 1024;
constexpr uint64_t kConnWindow = 16 * 1024 * 1024;
constexpr size_t kPacketRoom = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
constexpr size_t kBatch = 32;
// Must hold a relayed packet with its header: 1,452 + 8 = 1,460 bytes fit, and a longer datagram
// would be cut off by the kernel.
constexpr size_t kRxSlot = 2048;
constexpr size_t kPattern = 65536;
// The rendezvous stand-in's datagram header ahead of each relayed packet.
constexpr size_t kHopHead = 8;
constexpr size_t kTxSlot = kPacketRoom + kHopHead;

// Every timestamp given to ngtcp2 comes from this steady clock, since the library needs times that
// do not run backwards.
inline ngtcp2_tstamp Now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

inline const uint8_t* Pattern() {
    // Built once, on first use; C++ makes that initialisation wait for the other thread, and
    // afterwards both threads only read it.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kPattern);
        // The values repeat every 256 bytes (7, 138, 13, ...), and 65,536 is a multiple of 256, so
        // wrapping to the buffer's start continues the pattern without a break.
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 131 + 7);
        return b;
    }();
    return bytes.data();
}

// One side of the pair with all it owns. Copying one would make two destructors free the same
// handles.
struct Endpoint {
    bool server = false;
    int fd = -1;
    sockaddr_in local{}, remote{};
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    int64_t stream = -1;
    bool handshake = false;
    uint64_t toSend = 0;    // client: bytes to send; server: bytes received so far
    uint64_t sent = 0;      // stream bytes handed to QUIC
    uint64_t received = 0;  // stream bytes received
    bool broken = false;
    size_t head = 0;  // kHopHead when the datagrams go through the stand-in
    // Slots of kTxSlot bytes: Write fills slot txCount, and Flush sends slots 0 to txCount - 1 and
    // resets the count.
    std::vector<uint8_t> tx = std::vector<uint8_t>(kBatch * kTxSlot);
    size_t txLens[kBatch] = {};
    size_t txCount = 0;
    std::vector<uint8_t> rx = std::vector<uint8_t>(kBatch * kRxSlot);

    // The order matters: the connection uses the session, and the session uses the credentials, so
    // each goes before what it depends on. Members still at their initial values are skipped,
    // which covers a pair that failed half way.
    ~Endpoint() {
        if (conn)
            ngtcp2_conn_del(conn);
        if (session)
            gnutls_deinit(session);
        if (cred)
            gnutls_certificate_free_credentials(cred);
        if (fd >= 0)
            close(fd);
    }
};

// Lets the crypto helpers get from a TLS session to its connection. The pointer is looked up at
// each call, so SetupTls can run before the connection exists.
inline ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Endpoint*>(ref->user_data)->conn;
}
inline void Rand(uint8_t* d, size_t n, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, d, n);
}
inline int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}
// The client's loop waits for this flag before it opens the stream.
inline int Handshake(ngtcp2_conn*, void* user) {
    static_cast<Endpoint*>(user)->handshake = true;
    return 0;
}
inline int RecvData(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, const uint8_t*, size_t len,
                    void* user, void*) {
    auto* e = static_cast<Endpoint*>(user);
    // ngtcp2 delivers stream bytes in order and once each, so a plain sum tells how far the stream
    // has come.
    e->received += len;
    if (e->server) {
        // The server learns the stream from its first data; until then stream is -1 and Write
        // offers no stream bytes.
        e->stream = id;
        e->toSend += len;  // echoed back
    }
    // The bytes count as consumed at once, so both windows are reopened by the same amount.
    // Without this the sender would stop after the first 4 MiB of the stream.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
}

inline ngtcp2_callbacks Callbacks(bool server) {
    ngtcp2_callbacks cb{};
    // The sides differ only in how they start: the client derives the first keys and begins the
    // handshake, while the server derives its keys from the client's first packet. A Retry goes
    // only to clients.
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = Handshake;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = RecvData;
    cb.rand = Rand;
    cb.get_new_connection_id = NewCid;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
}

inline void Settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    // Must come from the same clock as the times passed to later calls.
    s.initial_ts = Now();
    // The caps equal the initial windows set below, so window auto-tuning has no room to grow and
    // the limits stay fixed through a run.
    s.max_stream_window = kStreamWindow;
    s.max_window = kConnWindow;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = 4;
    // "Local" covers streams this side opens and "remote" those the peer opens. The client depends
    // on the first and the server on the second, and one function serves both.
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_data = kConnWindow;
    p.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // Tells the peer the largest datagram that a receive slot can take.
    p.max_udp_payload_size = kRxSlot;
}

// Needs e.server and e.cred to be set beforehand. The session refers to the credentials without
// copying them, so they must outlive it.
inline void SetupTls(Endpoint& e, const char* priority) {
    static const char kAlpn[] = "bare";
    gnutls_init(&e.session, e.server ? GNUTLS_SERVER : GNUTLS_CLIENT);
    if (e.server)
        ngtcp2_crypto_gnutls_configure_server_session(e.session);
    else
        ngtcp2_crypto_gnutls_configure_client_session(e.session);
    gnutls_priority_set_direct(e.session, priority, nullptr);
    gnutls_credentials_set(e.session, GNUTLS_CRD_CERTIFICATE, e.cred);
    // The length 4 leaves out the string's terminator. QUIC requires an agreed application
    // protocol, so the handshake fails if the two sides share none.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 4};
    gnutls_alpn_set_protocols(e.session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    e.ref.get_conn = GetConn;
    e.ref.user_data = &e;
    gnutls_session_set_ptr(e.session, &e.ref);
}

// The port is left at 0, so the kernel picks a free one and getsockname writes it back into local.
// Returns -1 on failure; a failed socket call ends there too, because bind refuses its descriptor.
inline int Bind(sockaddr_in& local) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    local = sockaddr_in{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A request only: the kernel may grant less, up to its own limit.
    const int buffer = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    socklen_t len = sizeof(local);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void Flush(Endpoint& e) {
    mmsghdr msgs[kBatch];
    iovec parts[kBatch];
    static const uint8_t kDataHead[kHopHead] = {2, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < e.txCount; ++i) {
        uint8_t* slot = e.tx.data() + i * kTxSlot;
        // Write left these first bytes of the slot free, so the header goes in without moving the
        // packet. A full packet then leaves as 8 + 1,452 = 1,460 bytes.
        if (e.head)
            std::memcpy(slot, kDataHead, kHopHead);
        parts[i] = {slot, e.head + e.txLens[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &e.remote;
        msgs[i].msg_hdr.msg_namelen = sizeof(e.remote);
        msgs[i].msg_hdr.msg_iov = &parts[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < e.txCount) {
        const int n = sendmmsg(e.fd, msgs + done, static_cast<unsigned>(e.txCount - done), 0);
        // sendmmsg may take only part of the batch. With 32 queued and 20 sent, the next call
        // starts at message 20; if that call fails, message 20 is skipped and the loop goes on at
        // 21, so it always ends.
        done += n > 0 ? static_cast<size_t>(n) : 1;  // a dropped packet is resent by QUIC
    }
    e.txCount = 0;
}

// Packs stream bytes and whatever else is due into packets until ngtcp2 has nothing more it may
// send now. Needs a connection.
inline void Write(Endpoint& e) {
    for (;;) {
        ngtcp2_vec vec{};
        size_t vecCount = 0;
        int64_t id = -1;
        if (e.stream >= 0 && e.sent < e.toSend) {
            const size_t at = static_cast<size_t>(e.sent % kPattern);
            vec.base = const_cast<uint8_t*>(Pattern()) + at;
            // Stops at the buffer's end: with sent at 65,530, this offers 6 bytes and the next
            // turn continues from offset 0.
            vec.len = static_cast<size_t>(std::min<uint64_t>(kPattern - at, e.toSend - e.sent));
            vecCount = 1;
            id = e.stream;
        }
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize written = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
            e.conn, &ps.path, &pi, e.tx.data() + e.txCount * kTxSlot + e.head, kPacketRoom, &written,
            vecCount ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0, id, vecCount ? &vec : nullptr, vecCount,
            Now());
        // Counted before the result is examined, because bytes can be accepted even when no packet
        // is finished yet. Missing them would offer the same bytes twice.
        if (written > 0)
            e.sent += static_cast<uint64_t>(written);
        // The packet still has room. txCount is unchanged, so the next turn goes on filling the
        // same slot, as the library requires; once no stream bytes are left, a call without a
        // stream completes the packet.
        if (n == NGTCP2_ERR_WRITE_MORE)
            continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            // Write what else is due (ACKs) without the stream this turn.
            const int64_t keep = e.stream;
            // With no stream the inner call cannot be blocked this way again, so the recursion is
            // one level deep. It also flushes and updates the pacing time, hence the plain return.
            e.stream = -1;
            Write(e);
            e.stream = keep;
            return;
        }
        if (n < 0) {
            e.broken = true;
            break;
        }
        // Nothing is due, or congestion control or pacing holds the rest back; a later turn goes
        // on from there.
        if (n == 0)
            break;
        e.txLens[e.txCount++] = static_cast<size_t>(n);
        if (e.txCount == kBatch)
            Flush(e);
    }
    Flush(e);
    // Pacing needs this after each burst: it sets when the next packets may leave, which Wait then
    // sees through the connection's expiry.
    ngtcp2_conn_update_pkt_tx_time(e.conn, Now());
}

// Takes in datagrams until the socket is empty. Returns false when the connection cannot go on; an
// empty socket is not a failure.
inline bool Read(Endpoint& e, const gnutls_certificate_credentials_t serverCred,
                 const char* priority) {
    mmsghdr msgs[kBatch];
    iovec parts[kBatch];
    sockaddr_in from[kBatch];
    for (;;) {
        // The headers are rebuilt before each call because the kernel overwrites the lengths in
        // them.
        for (size_t i = 0; i < kBatch; ++i) {
            parts[i] = {e.rx.data() + i * kRxSlot, kRxSlot};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            msgs[i].msg_hdr.msg_iov = &parts[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(e.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            return true;
        for (int i = 0; i < got; ++i) {
            const uint8_t* data = static_cast<uint8_t*>(parts[i].iov_base);
            size_t len = msgs[i].msg_len;
            if (e.head) {
                if (len < e.head || data[0] != 2)
                    continue;
                data += e.head;
                len -= e.head;
            }
            if (!e.conn) {
                // The server's first datagram makes its connection.
                ngtcp2_pkt_hd hd;
                // Datagrams that cannot open a connection are dropped, and the server keeps
                // waiting for one that can.
                if (!e.server || ngtcp2_accept(&hd, data, len) != 0)
                    continue;
                e.remote = from[i];
                // Lent just for SetupTls, which reads it from the endpoint. If it stayed set, the
                // endpoint's destructor would free it as well as its owner.
                e.cred = serverCred;
                SetupTls(e, priority);
                e.cred = nullptr;  // owned by the caller
                ngtcp2_settings s;
                ngtcp2_transport_params p;
                Settings(s, p);
                // The client checks that the server returns the destination ID of its first
                // packet, so it is taken from that packet.
                p.original_dcid = hd.dcid;
                ngtcp2_cid scid;
                scid.datalen = 8;
                gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, 8);
                ngtcp2_path path{{reinterpret_cast<sockaddr*>(&e.local), sizeof(e.local)},
                                 {reinterpret_cast<sockaddr*>(&e.remote), sizeof(e.remote)},
                                 nullptr};
                const ngtcp2_callbacks cb = Callbacks(true);
                // The client's source ID becomes the destination ID of the server's packets, and
                // the random 8-byte scid is what the client will address.
                if (ngtcp2_conn_server_new(&e.conn, &hd.scid, &scid, &path, hd.version, &cb, &s,
                                           &p, nullptr, &e) != 0)
                    return false;
                ngtcp2_conn_set_tls_native_handle(e.conn, e.session);
            }
            ngtcp2_path path{{reinterpret_cast<sockaddr*>(&e.local), sizeof(e.local)},
                             {reinterpret_cast<sockaddr*>(&from[i]), sizeof(from[i])},
                             nullptr};
            ngtcp2_pkt_info pi{};
            const int rv = ngtcp2_conn_read_pkt(e.conn, &path, &pi, data, len, Now());
            // A discarded packet harms nothing; other errors end the connection.
            if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT)
                return false;
        }
        // A short batch means the socket was drained, which saves a further call; a full 32 may
        // have more behind it.
        if (static_cast<size_t>(got) < kBatch)
            return true;
    }
}

// Waits for a datagram or the connection's next timer, whichever is first.
inline void Wait(Endpoint& e) {
    // The cap makes both loops look at their stop conditions at least every 10 ms or so, even when
    // no timer is set.
    ngtcp2_tstamp wait = 10 * NGTCP2_MILLISECONDS;
    if (e.conn) {
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(e.conn), now = Now();
        // The comparison comes first because the times are unsigned and a past expiry would wrap
        // to a huge wait. An expiry 3.5 ms ahead gives 3,500,000 ns.
        wait = expiry <= now ? 0 : std::min<ngtcp2_tstamp>(wait, expiry - now);
    }
    const timespec timeout{static_cast<time_t>(wait / NGTCP2_SECONDS),
                           static_cast<long>(wait % NGTCP2_SECONDS)};
    pollfd p{e.fd, POLLIN, 0};
    ppoll(&p, 1, &timeout, nullptr);
}

// Runs the connection's due timers; packets they call for go out in the Write that follows. False
// means the connection has timed out or failed.
inline bool Expire(Endpoint& e) {
    if (e.conn && ngtcp2_conn_get_expiry(e.conn) <= Now())
        return ngtcp2_conn_handle_expiry(e.conn, Now()) == 0;
    return true;
}

// Bytes per second of `total` bytes sent and echoed back; negative when the
// pair failed. certFile/keyFile: the server's certificate; caFile: its root.
// hop, when given, starts the rendezvous stand-in forwarding to the server's
// port and returns the stand-in's port on 127.0.0.2 (0: it did not start);
// the caller keeps the stand-in running until this returns.
inline double EchoThroughput(const std::string& certFile, const std::string& keyFile,
                             const std::string& caFile, uint64_t total,
                             const std::function<int(uint16_t serverPort)>& hop = nullptr) {
    // QUIC requires TLS 1.3 and forbids its compatibility mode. Both sides use this one string, so
    // the cipher is the same in every run.
    static const char kPriority[] =
        "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
        "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519";
    gnutls_certificate_credentials_t serverCred = nullptr;
    gnutls_certificate_allocate_credentials(&serverCred);
    // Freed after both endpoints (declared after it), whose sessions use it.
    struct CredOwner {
        gnutls_certificate_credentials_t cred;
        ~CredOwner() { gnutls_certificate_free_credentials(cred); }
    } credOwner{serverCred};
    if (gnutls_certificate_set_x509_key_file(serverCred, certFile.c_str(), keyFile.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0)
        return -1;
    Endpoint server, client;
    server.server = true;
    server.fd = Bind(server.local);
    client.fd = Bind(client.local);
    if (server.fd < 0 || client.fd < 0)
        return -1;
    client.remote = server.local;
    if (hop) {
        const int via = hop(ntohs(server.local.sin_port));
        if (via <= 0)
            return -1;
        client.remote.sin_port = htons(static_cast<uint16_t>(via));
        inet_pton(AF_INET, "127.0.0.2", &client.remote.sin_addr);
        // Set before the server thread starts, and on both sides together: Flush adds the header
        // and Read drops datagrams without it.
        client.head = server.head = kHopHead;
    }

    gnutls_certificate_allocate_credentials(&client.cred);
    gnutls_certificate_set_x509_trust_file(client.cred, caFile.c_str(), GNUTLS_X509_FMT_PEM);
    SetupTls(client, kPriority);
    // The name checked is the server's own, even when the datagrams go to 127.0.0.2.
    gnutls_session_set_verify_cert(client.session, "127.0.0.1", 0);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    Settings(s, p);
    ngtcp2_cid dcid, scid;
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    scid.datalen = 8;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&client.local), sizeof(client.local)},
                     {reinterpret_cast<sockaddr*>(&client.remote), sizeof(client.remote)},
                     nullptr};
    const ngtcp2_callbacks cb = Callbacks(false);
    if (ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                               nullptr, &client) != 0)
        return -1;
    ngtcp2_conn_set_tls_native_handle(client.conn, client.session);

    std::atomic<bool> stop{false};
    std::thread serverThread([&] {
        while (!stop && !server.broken) {
            if (!Read(server, serverCred, kPriority) || !Expire(server)) {
                server.broken = true;
                break;
            }
            // No connection exists until Read has accepted the client's first datagram.
            if (server.conn)
                Write(server);
            Wait(server);
        }
    });

    // Covers handshake and transfer together; a run that passes it counts as failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::chrono::steady_clock::time_point start;
    bool ok = false;
    while (std::chrono::steady_clock::now() < deadline && !client.broken && !server.broken) {
        if (!Read(client, nullptr, kPriority) || !Expire(client))
            break;
        // True once: opening sets the stream, and Write restores it after hiding it. The clock
        // starts here, so the handshake is not measured.
        if (client.handshake && client.stream < 0) {
            if (ngtcp2_conn_open_bidi_stream(client.conn, &client.stream, nullptr) != 0)
                break;
            client.toSend = total;
            start = std::chrono::steady_clock::now();
        }
        if (client.stream >= 0 && client.received >= total) {
            ok = true;
            break;
        }
        Write(client);
        Wait(client);
    }
    // Taken before the join, so the server's last wait is not counted.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    // The thread uses this function's locals by reference and must end before they go.
    serverThread.join();
    // The bytes count once though they travel both ways: 100,000,000 bytes echoed in 0.5 s give
    // 200,000,000.
    return ok ? static_cast<double>(total) / seconds : -1;
}

}  // namespace barequic
