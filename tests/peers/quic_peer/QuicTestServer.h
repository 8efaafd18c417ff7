/*
 * Turns a caller's UDP datagrams into QUIC connections and stream bytes, and stream bytes back
 * into datagrams, without touching a socket itself. OnDatagram finds or creates the connection for
 * the sender's address and feeds it to ngtcp2, whose callbacks run the hooks and release
 * acknowledged bytes. Whatever a hook queues with Write or Finish stays put until Tick, which
 * serves due timers and then has Flush build packets for the send callback. NextWait bounds the
 * owner's sleep between turns. Nothing here takes a lock, so all calls belong on one thread.
 */
#pragma once
// A small QUIC server (ngtcp2 + GnuTLS, ALPN "STUN") for the test
// stand-ins. One thread drives everything: the owner feeds received
// datagrams in (a batch of them, then Tick), the server hands datagrams out
// through a callback, and stream bytes come and go through per-connection
// hooks. Sent stream bytes are kept until the client acknowledged them.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quictest {

// Nanoseconds of the steady clock, the unit ngtcp2 counts in. Every timestamp given to ngtcp2 must
// come from this one clock, because expiries are compared with it.
inline ngtcp2_tstamp Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void Rand(uint8_t* d, size_t n) {
    gnutls_rnd(GNUTLS_RND_RANDOM, d, n);
}

struct ServerConn;

// The server keeps one copy and each connection points to it. The callbacks run inside
// ngtcp2_conn_read_pkt, so they should queue output with Write or Finish and leave the sending to
// Tick.
struct ServerHooks {
    // A stream's bytes arrived (fin set at its end).
    std::function<void(ServerConn&, int64_t, const uint8_t*, size_t, bool)> onData;
    std::function<void(ServerConn&)> onHandshake;
    // Grant the peer more window after reading; off = "stop reading".
    bool extendWindow = true;
    // Initial window of each stream. With extendWindow off it is also the limit for the whole
    // connection, so the client stalls after this many bytes over all its streams together.
    uint64_t streamWindow = 4 * 1024 * 1024;
    // Streams the client may open; 0 refuses every stream.
    uint64_t maxStreams = 16;
};

// State of one client. ngtcp2 and the TLS session both hold pointers into this object, so it lives
// on the heap and must not move while they exist.
struct ServerConn {
    // The TLS session's user pointer leads here, and GetConn follows it to conn.
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    sockaddr_storage local{}, remote{};
    socklen_t localLen = 0, remoteLen = 0;
    // Send queue of one stream. Chunks before index chunk are fully handed to QUIC and wait for
    // their ACK; the rest is still to go. ngtcp2 refers to the bytes in place, and a deque keeps
    // its elements at their addresses when others are added at the back or removed at the front.
    struct Out {
        std::deque<std::string> chunks;  // kept for retransmission until acknowledged
        size_t chunk = 0, offset = 0;    // next byte to hand to QUIC
        uint64_t base = 0;               // stream offset of chunks.front()
        bool fin = false, finSent = false;
    };
    std::map<int64_t, Out> out;
    const ServerHooks* hooks = nullptr;
    bool closed = false;

    // Only queues. Empty strings are dropped because Advance could not step past an empty last
    // chunk, and Flush would pick the stream again and again.
    void Write(int64_t id, std::string bytes) {
        if (!bytes.empty())
            out[id].chunks.push_back(std::move(bytes));
    }
    // Creates the entry if there is none, so a stream can be ended without any data. The end goes
    // out after the chunks queued so far.
    void Finish(int64_t id) { out[id].fin = true; }
    // The connection goes first, as it uses the session as its TLS handle. Either may be null when
    // Accept gave up halfway.
    ~ServerConn() {
        if (conn)
            ngtcp2_conn_del(conn);
        if (session)
            gnutls_deinit(session);
    }
};

class QuicTestServer {
public:
    using SendFn = std::function<void(const sockaddr*, socklen_t, const uint8_t*, size_t)>;

    QuicTestServer(const std::string& certFile, const std::string& keyFile, ServerHooks hooks,
                   SendFn send)
        : hooks_(std::move(hooks)), send_(std::move(send)) {
        gnutls_certificate_allocate_credentials(&cred_);
        ok_ = gnutls_certificate_set_x509_key_file(cred_, certFile.c_str(), keyFile.c_str(),
                                                   GNUTLS_X509_FMT_PEM) == 0;
    }
    ~QuicTestServer() {
        // Sessions refer to the credentials, so they must be gone before these are freed; the
        // members' own destruction would come too late.
        conns_.clear();
        gnutls_certificate_free_credentials(cred_);
    }
    bool Ok() const { return ok_; }

    // One received datagram; `local` is the address it arrived on.
    void OnDatagram(const sockaddr* local, socklen_t localLen, const sockaddr* from,
                    socklen_t fromLen, const uint8_t* data, size_t len) {
        // Connections are told apart by the raw bytes of the sender's address and port, not by
        // connection id, so a datagram from a new port goes to Accept.
        const std::string key(reinterpret_cast<const char*>(from), fromLen);
        auto it = conns_.find(key);
        if (it == conns_.end()) {
            auto c = Accept(local, localLen, from, fromLen, data, len);
            if (!c)
                return;
            it = conns_.emplace(key, std::move(c)).first;
        }
        ServerConn& c = *it->second;
        // A closed connection keeps its map entry, so later datagrams from that address are
        // dropped instead of starting a new one.
        if (c.closed)
            return;
        ngtcp2_path path{
            {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&c.local)), c.localLen},
            {const_cast<sockaddr*>(from), fromLen},
            nullptr};
        ngtcp2_pkt_info pi{};
        // Also processes the datagram that Accept has just looked at, since Accept only reads its
        // header. RecvData, Acked and Handshake are called from in here.
        if (ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, Now()) != 0)
            c.closed = true;
        // Nothing is written here: the owner calls Tick once it has read
        // the datagrams at hand, so one ACK covers the whole batch, as in a
        // real endpoint's event loop. Writing after every datagram would
        // ACK every second packet and clock the client in steps of two.
    }

    // Timers and pending writes of every connection.
    void Tick() {
        for (auto& entry : conns_) {
            ServerConn& c = *entry.second;
            if (c.closed)
                continue;
            // Timers come before writing, so data found lost is sent again by the Flush that
            // follows. An error here, such as the idle timeout, ends the connection.
            if (ngtcp2_conn_get_expiry(c.conn) <= Now() &&
                ngtcp2_conn_handle_expiry(c.conn, Now()) != 0) {
                c.closed = true;
                continue;
            }
            Flush(c);
        }
    }

    // Writes packets until ngtcp2 has no more to send or may not send now. Each turn offers the
    // first stream with unsent bytes or an unsent end; with none left, id stays -1 and ngtcp2
    // completes the open packet or writes ACKs and other frames alone.
    void Flush(ServerConn& c) {
        uint8_t buf[1500];
        for (;;) {
            int64_t id = -1;
            ngtcp2_vec vec[8];
            size_t count = 0;
            // Lets ngtcp2 leave a packet open for more stream data. It then returns
            // NGTCP2_ERR_WRITE_MORE, and buf must stay untouched until a later call completes the
            // packet.
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            ServerConn::Out* o = nullptr;
            for (auto& s : c.out) {
                auto& out = s.second;
                if (blocked_.count(s.first))
                    continue;
                if (out.chunk < out.chunks.size() || (out.fin && !out.finSent)) {
                    id = s.first;
                    o = &out;
                    break;
                }
            }
            if (o) {
                size_t ci = o->chunk, off = o->offset;
                // Offers up to eight chunks from the next unsent byte on. With chunks of 100 and
                // 200 bytes and offset 40, the pieces are 60 and 200 bytes long; only the first
                // can start partway.
                while (ci < o->chunks.size() && count < 8) {
                    vec[count].base = reinterpret_cast<uint8_t*>(&o->chunks[ci][off]);
                    vec[count].len = o->chunks[ci].size() - off;
                    ++count;
                    ++ci;
                    off = 0;
                }
                // The end may be flagged only when the last chunk is among those offered. With ten
                // chunks waiting, the first eight go without it.
                if (o->fin && ci == o->chunks.size())
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize written = -1;
            const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
                c.conn, &ps.path, &pi, buf, sizeof(buf), &written, flags, id, vec, count, Now());
            // Must come before the error check, because bytes are also taken when n is
            // NGTCP2_ERR_WRITE_MORE. A count of 0 matters too: it can mean that a lone end was
            // accepted.
            if (o && written >= 0)
                Advance(*o, static_cast<size_t>(written), flags);
            if (n < 0) {
                if (n == NGTCP2_ERR_WRITE_MORE)
                    continue;
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                    n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    // This stream can take nothing now, so it is passed over for the rest of this
                    // call while other streams and ACKs still go out.
                    blocked_.insert(id);
                    continue;
                }
                c.closed = true;
                break;
            }
            if (n == 0)
                break;
            // buf is reused for the next packet, so the callback has to send or copy the bytes
            // before it returns.
            send_(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen,
                  buf, static_cast<size_t>(n));
        }
        // Stream ids repeat between connections, so a leftover entry would hold up the same id on
        // the next connection.
        blocked_.clear();
        // Tells ngtcp2 when this burst went out, so that pacing can set the expiry that NextWait
        // reads.
        ngtcp2_conn_update_pkt_tx_time(c.conn, Now());
    }

    std::map<std::string, std::unique_ptr<ServerConn>>& Conns() { return conns_; }

    // How long the owner may wait for datagrams before the earliest timer of
    // a connection (loss, ACK, pacing) is due; at most capMs.
    timespec NextWait(int capMs = 5) const {
        const ngtcp2_tstamp now = Now();
        // The cap, lowered below to the nearest expiry. With capMs 5 and a timer due in 2 ms the
        // result is 0 s and 2000000 ns; a timer already due gives zero at once, which also keeps
        // the unsigned subtraction from wrapping.
        ngtcp2_tstamp wait = static_cast<ngtcp2_tstamp>(capMs) * NGTCP2_MILLISECONDS;
        for (const auto& entry : conns_) {
            if (entry.second->closed)
                continue;
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(entry.second->conn);
            if (expiry <= now)
                return timespec{0, 0};
            if (expiry - now < wait)
                wait = expiry - now;
        }
        return timespec{static_cast<time_t>(wait / NGTCP2_SECONDS),
                        static_cast<long>(wait % NGTCP2_SECONDS)};
    }

private:
    // Moves the send position past n accepted bytes. With chunks of 100 and 50 bytes and n = 120,
    // it ends at chunk 1, offset 20.
    static void Advance(ServerConn::Out& o, size_t n, uint32_t flags) {
        while (n > 0 && o.chunk < o.chunks.size()) {
            const size_t left = o.chunks[o.chunk].size() - o.offset;
            const size_t take = n < left ? n : left;
            o.offset += take;
            n -= take;
            if (o.offset == o.chunks[o.chunk].size()) {
                ++o.chunk;
                o.offset = 0;
            }
        }
        // The end counts as sent only when every chunk was taken; after a partial write Flush has
        // to offer it again.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && o.chunk == o.chunks.size())
            o.finSent = true;
    }

    static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ServerConn*>(ref->user_data)->conn;
    }
    static void RandCb(uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { Rand(d, n); }
    static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
        Rand(cid->data, len);
        cid->datalen = len;
        Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    static int RecvData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                        const uint8_t* data, size_t len, void* user, void*) {
        auto* c = static_cast<ServerConn*>(user);
        // Both windows have to grow, as either one alone would stop the client. Without this it
        // can send only what the initial limits allow.
        if (c->hooks->extendWindow) {
            ngtcp2_conn_extend_max_stream_offset(conn, id, len);
            ngtcp2_conn_extend_max_offset(conn, len);
        }
        if (c->hooks->onData)
            c->hooks->onData(*c, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
        return 0;
    }
    // A long echo would otherwise keep every byte it ever sent.
    static int Acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
        auto* c = static_cast<ServerConn*>(user);
        auto it = c->out.find(id);
        if (it == c->out.end())
            return 0;
        ServerConn::Out& o = it->second;
        // Drops chunks that are acknowledged to their last byte, never the one still being sent.
        // With chunks of 1000 and 500 bytes, both sent, an ACK up to 1200 frees the first and sets
        // base to 1000; the second waits for 1500. The index drops with each removal to keep
        // pointing at the same chunk.
        while (o.chunk > 0 && o.base + o.chunks.front().size() <= offset + len) {
            o.base += o.chunks.front().size();
            o.chunks.pop_front();
            --o.chunk;
        }
        return 0;
    }
    static int Handshake(ngtcp2_conn*, void* user) {
        auto* c = static_cast<ServerConn*>(user);
        if (c->hooks->onHandshake)
            c->hooks->onHandshake(*c);
        return 0;
    }

    std::unique_ptr<ServerConn> Accept(const sockaddr* local, socklen_t localLen,
                                       const sockaddr* from, socklen_t fromLen, const uint8_t* data,
                                       size_t len) {
        ngtcp2_pkt_hd hd;
        // Anything that cannot open a connection is ignored without a reply, and no entry is made
        // for its sender.
        if (ngtcp2_accept(&hd, data, len) != 0)
            return nullptr;
        auto c = std::make_unique<ServerConn>();
        c->hooks = &hooks_;
        std::memcpy(&c->local, local, localLen);
        c->localLen = localLen;
        std::memcpy(&c->remote, from, fromLen);
        c->remoteLen = fromLen;
        c->ref.get_conn = GetConn;
        c->ref.user_data = c.get();
        // QUIC requires TLS 1.3 and does not allow its middlebox compatibility mode, hence the
        // first option and the single version.
        static const char kPriority[] =
            "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
            "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519";
        gnutls_init(&c->session, GNUTLS_SERVER);
        ngtcp2_crypto_gnutls_configure_server_session(c->session);
        gnutls_priority_set_direct(c->session, kPriority, nullptr);
        gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, cred_);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("STUN")), 4};
        // Mandatory makes the handshake fail when the client does not offer this protocol.
        gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        // The ngtcp2 helpers for GnuTLS expect a ngtcp2_crypto_conn_ref behind the session
        // pointer, not the ServerConn itself.
        gnutls_session_set_ptr(c->session, &c->ref);

        // The library's crypto helpers do the TLS and packet protection work; the callbacks of
        // this class cover stream data, ACKs, the handshake's end, random bytes and new connection
        // ids.
        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.handshake_completed = Handshake;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.recv_stream_data = RecvData;
        cb.acked_stream_data_offset = Acked;
        cb.rand = RandCb;
        cb.get_new_connection_id = NewCid;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = Now();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi = hooks_.maxStreams;
        params.initial_max_stream_data_bidi_local = hooks_.streamWindow;
        params.initial_max_stream_data_bidi_remote = hooks_.streamWindow;
        // With extension on, 16 MiB leaves room for four streams at the default window; with it
        // off, one stream's window limits everything.
        params.initial_max_data = hooks_.extendWindow ? 16 * 1024 * 1024 : hooks_.streamWindow;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.original_dcid = hd.dcid;
        ngtcp2_cid scid;
        scid.datalen = 8;
        Rand(scid.data, 8);
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), localLen},
                         {const_cast<sockaddr*>(from), fromLen},
                         nullptr};
        // The last argument comes back as user in the callbacks, and it stays valid because moving
        // the unique_ptr does not move the object. On failure the destructor frees the session.
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                   &params, nullptr, c.get()) != 0)
            return nullptr;
        ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
        return c;
    }

    ServerHooks hooks_;
    SendFn send_;
    gnutls_certificate_credentials_t cred_ = nullptr;
    bool ok_ = false;
    // Filled and emptied within a single Flush.
    std::set<int64_t> blocked_;
    std::map<std::string, std::unique_ptr<ServerConn>> conns_;
};

}  // namespace quictest
