/*
 * Runs one QUIC client connection over a connected UDP socket and hands the length-prefixed
 * messages of its streams to a listener. After Connect, one I/O thread (Impl::Run) drives ngtcp2:
 * it reads datagrams, serves timers, applies requests and writes packets. Other threads meet it
 * through the queues, counters and flags of Impl under Impl::m, plus an eventfd that wakes it.
 * Received bytes go from RecvStreamDataCb through a stream's rx to its ReceiveThread, while Send
 * appends to tx, which WritePackets drains and AckedCb frees. Connect must succeed before
 * OpenStream or Send, and Teardown joins the receive workers before it stops the I/O thread.
 */
#include "p2p/QuicClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "common/Logger.h"
#include "common/UserSettings.h"
#include "p2p/StreamBuffer.h"

namespace {

constexpr char kAlpn[] = "STUN";
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";
// Receive windows: what the peer may send ahead of what our workers took.
constexpr uint64_t kStreamWindow = 4 * 1024 * 1024;
// Shared by all streams of the connection: four streams with full 4 MiB windows use it up.
constexpr uint64_t kConnWindow = 16 * 1024 * 1024;
// Taken bytes at the front of a receive buffer that are dropped once they
// are half of it.
constexpr size_t kCompactBytes = 256 * 1024;
// Bytes the receive workers take before they wake the I/O thread to widen
// the windows.
constexpr size_t kWindowWakeBytes = kStreamWindow / 8;
// The per-stream idle check must see silence before QUIC's own idle timer
// closes the whole connection, so QUIC's timer gets this much more.
constexpr uint32_t kQuicIdleMarginMs = 1000;

// Mapped results in the log, the same numbers for the same events whatever
// the QUIC library underneath.
constexpr int kMappedFin = 0;
constexpr int kMappedPeerReset = -205;
constexpr int kMappedConnClosed = -206;
constexpr int kMappedOther = -999;

// Nanoseconds on the steady clock. ngtcp2 compares these stamps with each other, so
// settings.initial_ts and the later calls have to use this one clock.
ngtcp2_tstamp Now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RandomBytes(uint8_t* dest, size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
        static thread_local std::mt19937 gen{std::random_device{}()};
        for (size_t i = 0; i < len; ++i)
            dest[i] = static_cast<uint8_t>(gen());
    }
}

// Two lower-case digits per byte, high half first: 0xA7 gives "a7". PinVerifyCb compares this text
// with the stored pin, so another format would make existing pins mismatch.
std::string ToHex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

}  // namespace

// Everything the I/O thread owns, plus the queues it shares with the workers
// and senders under `m`.
struct QuicClient::Impl {
    // One stream's buffers and state, guarded by Impl::m. On the send side txBase <= txWritten <=
    // txQueued holds, all counted from the start of the stream. With messages of 100 and 50 bytes
    // queued and 120 bytes given to QUIC, they are 0, 120 and 150; an acknowledgement up to 100
    // then drops the first message and moves txBase to 100.
    struct Stream {
        // Received bytes not yet taken by the receive worker: those of rx
        // from rxHead on. The worker takes them in pieces; the front is
        // dropped once a good part of the buffer was taken.
        std::vector<uint8_t> rx;
        size_t rxHead = 0;
        size_t RxSize() const { return rx.size() - rxHead; }
        // The peer ended the stream. ReceiveThread acts on this and on reset only once rx is
        // empty, so bytes that came earlier are still delivered.
        bool fin = false;
        bool reset = false;
        // Bytes the worker took; the I/O thread widens the window by them.
        uint64_t consumed = 0;
        // Sent messages, kept until the peer acknowledged them (QUIC may
        // resend from them); txBase is the stream offset of the first one.
        std::deque<std::vector<uint8_t>> tx;
        uint64_t txBase = 0;
        uint64_t txQueued = 0;
        uint64_t txWritten = 0;
        // A waiting sender may go on once txWritten reaches this: the I/O
        // thread wakes senders then, not after every packet it wrote.
        uint64_t txWakeAt = UINT64_MAX;
        // Nothing more can be written: WritePackets skips the stream and Send returns -87.
        bool writeFailed = false;
        std::condition_variable rxCv;
    };

    // The GnuTLS session points at this member, so it must stay at one address while the session
    // exists.
    ngtcp2_crypto_conn_ref connRef{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    int fd = -1;
    // An eventfd that Run polls beside the socket, so a request does not have to wait for a packet
    // or a timer.
    int wakeFd = -1;
    std::string verifyName;
    std::string pinKey;

    // Guards the fields below except the thread itself, and the contents of each Stream. The
    // ngtcp2 callbacks lock it from inside ngtcp2 calls and it is not recursive, so calls that can
    // run a callback, above all reading and writing packets, must be made with it released.
    std::mutex m;
    std::condition_variable cv;  // handshake, open requests, senders, accepts
    int handshake = 0;           // 0 pending, 1 done, -1 failed
    bool failed = false;         // the connection is gone
    bool ioStop = false;
    // Requests not yet taken by ApplyRequests. The answers in opened carry no owner: a waiting
    // OpenStream takes whichever comes first, as new streams are interchangeable.
    int openRequests = 0;
    std::deque<QuicStream> opened;  // results of open requests (-1 refused)
    std::deque<QuicStream> accepted;
    // Entries stay after a stream closes, so a receive worker started late still finds the bytes
    // and the end flags.
    std::map<QuicStream, std::shared_ptr<Stream>> streams;
    std::thread io;

    // Connect may give up halfway, so each handle is tested before it is released. The connection
    // goes before the TLS session it works with, and the session before the credentials, which
    // GnuTLS requires to outlive it.
    ~Impl() {
        if (conn)
            ngtcp2_conn_del(conn);
        if (session)
            gnutls_deinit(session);
        if (cred)
            gnutls_certificate_free_credentials(cred);
        if (fd >= 0)
            close(fd);
        if (wakeFd >= 0)
            close(wakeFd);
    }

    void Wake() {
        // Writes add to the eventfd's counter and one read clears it, so many calls before the I/O
        // thread's next turn cost a single wake-up. May be called with or without m held.
        const uint64_t one = 1;
        if (wakeFd >= 0)
            (void)!write(wakeFd, &one, sizeof(one));
    }

    // ---- I/O thread ----
    static constexpr size_t kTxBatch = 32;
    // Room for the largest packet path MTU discovery may try; QUIC itself
    // sends 1,200-byte packets until a larger probe got through.
    static constexpr size_t kTxDatagramBytes = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
    std::vector<uint8_t> txBatch;  // kTxBatch packets of the largest size
    size_t txLens[kTxBatch] = {};
    size_t txCount = 0;
    // Runs of packets of one size leave as one segmented send (UDP_SEGMENT)
    // until the kernel refuses one; then each packet goes alone.
    bool segmentedSends = true;

    static constexpr size_t kRxBatch = 32;
    // Larger than any datagram the peer may send (our max_udp_payload_size).
    static constexpr size_t kRxDatagramBytes = 2048;
    std::vector<uint8_t> rxBatch;

    bool rxPending = false;  // stream bytes arrived since the last wake-up (under m)

    void Run();
    bool ReadPackets();
    void NotifyReceivers();
    bool WritePackets();
    void FlushBatch();
    void ApplyRequests();
    void Fail() {
        // Ends the waits of the other threads once the I/O loop is over. Only a pending handshake
        // turns into -1: a finished one stays 1, so InitThread still reports the connection before
        // its loss is handled.
        std::lock_guard<std::mutex> lock(m);
        failed = true;
        if (handshake == 0)
            handshake = -1;
        for (auto& s : streams)
            s.second->rxCv.notify_all();
        cv.notify_all();
    }
    void SendClose();
};

namespace {

// Looks the connection up at call time, because the TLS session is set up before
// ngtcp2_conn_client_new fills conn.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicClient::Impl*>(ref->user_data)->conn;
}

void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    RandomBytes(dest, len);
}

// ngtcp2 chooses the id length; the reset token has a fixed size. A return value other than 0
// would make ngtcp2 fail the connection.
int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    RandomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// Runs on the I/O thread inside an ngtcp2 call and wakes InitThread, which waits for the outcome.
int HandshakeCompletedCb(ngtcp2_conn*, void* user) {
    auto* impl = static_cast<QuicClient::Impl*>(user);
    std::lock_guard<std::mutex> lock(impl->m);
    impl->handshake = 1;
    impl->cv.notify_all();
    return 0;
}

// Appends to the stream's rx. ngtcp2 delivers stream data in order and without gaps, so the offset
// argument is not needed.
int RecvStreamDataCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void* user, void*) {
    auto* impl = static_cast<QuicClient::Impl*>(user);
    std::lock_guard<std::mutex> lock(impl->m);
    auto it = impl->streams.find(id);
    if (it == impl->streams.end())
        return 0;
    auto& s = *it->second;
    // The worker took everything: clearing keeps the vector's capacity, so the next bytes usually
    // need no allocation.
    if (s.rxHead == s.rx.size()) {
        s.rx.clear();
        s.rxHead = 0;
    } else if (s.rxHead >= kCompactBytes && s.rxHead * 2 >= s.rx.size()) {
        // With 300,000 of 550,000 bytes taken, the 250,000 unread ones move to the front. The part
        // moved is at most as large as the part dropped, which keeps the copying in proportion to
        // the data received.
        s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rxHead));
        s.rxHead = 0;
    }
    // This may move the buffer, so ReceiveThread copies its piece out under m and keeps no pointer
    // into rx. Unread bytes stay within the stream window, which is widened only by what was
    // taken.
    s.rx.insert(s.rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
        it->second->fin = true;
    // The receive worker is woken once the datagrams at hand were all read
    // (ReadPackets), not once per packet.
    impl->rxPending = true;
    return 0;
}

int StreamOpenCb(ngtcp2_conn*, int64_t id, void* user) {
    auto* impl = static_cast<QuicClient::Impl*>(user);
    if (!ngtcp2_is_bidi_stream(id))
        return 0;
    std::lock_guard<std::mutex> lock(impl->m);
    // The entry is made under the same lock as the push to accepted, so the worker started for
    // this id finds its stream.
    impl->streams[id] = std::make_shared<QuicClient::Impl::Stream>();
    impl->accepted.push_back(id);
    impl->cv.notify_all();
    return 0;
}

// Wakes the worker directly, since a reset does not set rxPending and NotifyReceivers would pass
// it by.
int StreamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    auto* impl = static_cast<QuicClient::Impl*>(user);
    std::lock_guard<std::mutex> lock(impl->m);
    auto it = impl->streams.find(id);
    if (it != impl->streams.end()) {
        it->second->reset = true;
        it->second->rxCv.notify_all();
    }
    return 0;
}

int StreamCloseCb(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto* impl = static_cast<QuicClient::Impl*>(user);
    std::lock_guard<std::mutex> lock(impl->m);
    auto it = impl->streams.find(id);
    if (it != impl->streams.end()) {
        // A stream closed before all its bytes were read was cut short.
        if (!it->second->fin)
            it->second->reset = true;
        // With 150 bytes queued and 120 written the rest can no longer go out, and a waiting Send
        // has to return. If everything was written this stays false; a later message then meets
        // the stream error in WritePackets, which sets it.
        it->second->writeFailed = it->second->txWritten < it->second->txQueued;
        it->second->rxCv.notify_all();
        impl->cv.notify_all();
    }
    return 0;
}

// Frees sent messages. ngtcp2 keeps pointers into them for resending, so a message may go only
// when its last byte is acknowledged.
int AckedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    auto* impl = static_cast<QuicClient::Impl*>(user);
    std::lock_guard<std::mutex> lock(impl->m);
    auto it = impl->streams.find(id);
    if (it == impl->streams.end())
        return 0;
    auto& s = *it->second;
    // Example: messages of 100 and 50 bytes with txBase 0. An acknowledgement up to 120 drops the
    // first (end 100) and sets txBase to 100; the second (end 150) stays until 150 is reached.
    const uint64_t ackedEnd = offset + len;
    while (!s.tx.empty() && s.txBase + s.tx.front().size() <= ackedEnd &&
           s.txBase + s.tx.front().size() <= s.txWritten) {
        s.txBase += s.tx.front().size();
        s.tx.pop_front();
    }
    return 0;
}

// Nothing to do: WritePackets starts each turn with an empty list of blocked streams, so a stream
// with a wider window is tried again by itself.
int ExtendMaxStreamDataCb(ngtcp2_conn*, int64_t, uint64_t, void*, void*) {
    return 0;
}

// The certificate check of a pinned peer: trust on first use under the pin
// key, the same certificate required afterwards.
int PinVerifyCb(gnutls_session_t session) {
    // The session pointer is the connection reference that ngtcp2's GnuTLS glue expects there, and
    // Impl is reached through its user_data.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* impl = static_cast<QuicClient::Impl*>(ref->user_data);
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count == 0 || impl->pinKey.empty()) {
        LOG_ERROR("peer certificate refused, no pin key or no certificate");
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    uint8_t digest[32];
    // The hash covers the whole first certificate, the peer's own, not just its public key: a
    // renewed certificate with the same key counts as a different one.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, digest) != 0)
        return GNUTLS_E_CERTIFICATE_ERROR;
    const std::string hex = ToHex(digest, sizeof(digest));
    // Without the settings the pin can be neither read nor stored, so the certificate is refused.
    auto settings = GetUserSettings().lock();
    if (!settings)
        return GNUTLS_E_CERTIFICATE_ERROR;
    const QString key = QString::fromStdString(impl->pinKey);
    const std::string stored = settings->Value(key, QString()).toString().toStdString();
    // An empty stored value counts as no pin: clearing the setting makes the next certificate the
    // pinned one.
    if (stored.empty()) {
        settings->SetValue(key, QString::fromStdString(hex));
        settings->Sync();
        LOG_INFO("peer certificate pinned, {}", hex);
        return 0;
    }
    // The error fails the handshake, which ends Run; Fail then sets handshake to -1 and InitThread
    // reports the disconnect.
    if (stored != hex) {
        LOG_ERROR("peer certificate does not match its pin, {}", hex);
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

}  // namespace

// Carries out what the other threads asked for. Requests are copied out under m and the ngtcp2
// calls made after releasing it.
void QuicClient::Impl::ApplyRequests() {
    std::vector<uint64_t> extendStream;
    std::vector<QuicStream> extendIds;
    int opens;
    {
        std::lock_guard<std::mutex> lock(m);
        opens = openRequests;
        openRequests = 0;
        // Zeroing the counter together with the copy means that bytes a worker takes meanwhile are
        // counted on the next turn, neither lost nor credited twice.
        for (auto& s : streams) {
            if (s.second->consumed) {
                extendIds.push_back(s.first);
                extendStream.push_back(s.second->consumed);
                s.second->consumed = 0;
            }
        }
    }
    for (size_t i = 0; i < extendIds.size(); ++i) {
        ngtcp2_conn_extend_max_stream_offset(conn, extendIds[i], extendStream[i]);
        // The connection window has to grow with the stream's. Without this line the peer would
        // stop for good after 16 MiB over all streams together.
        ngtcp2_conn_extend_max_offset(conn, extendStream[i]);
    }
    for (int i = 0; i < opens; ++i) {
        int64_t id = -1;
        // Fails, for example, while the peer's limit on open streams is reached.
        const int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
        std::lock_guard<std::mutex> lock(m);
        if (rv == 0)
            streams[id] = std::make_shared<Stream>();
        // A refused request is answered too, with -1: its caller waits without a time limit for
        // one entry. A new stream is in the map before its id appears here, so Send and the worker
        // can find it.
        opened.push_back(rv == 0 ? id : -1);
        cv.notify_all();
    }
}

// rxPending does not say which stream got bytes, so every worker is woken; one with nothing to
// take tests its condition and waits again.
void QuicClient::Impl::NotifyReceivers() {
    std::lock_guard<std::mutex> lock(m);
    if (!rxPending)
        return;
    rxPending = false;
    for (auto& s : streams)
        s.second->rxCv.notify_all();
}

// Reads until the socket is empty. False means that the connection is over or the socket failed in
// an unexpected way, and it ends Run.
bool QuicClient::Impl::ReadPackets() {
    // A destructor wakes the workers on every return path, so bytes stored before an error are
    // still picked up promptly.
    struct NotifyOnExit {
        Impl* impl;
        ~NotifyOnExit() { impl->NotifyReceivers(); }
    } notifyOnExit{this};
    // Datagrams come in batches of one system call: at full speed the
    // socket holds dozens of them at each wake-up.
    if (rxBatch.empty())
        rxBatch.resize(kRxBatch * kRxDatagramBytes);
    mmsghdr msgs[kRxBatch];
    iovec parts[kRxBatch];
    for (;;) {
        for (size_t i = 0; i < kRxBatch; ++i) {
            parts[i] = {rxBatch.data() + i * kRxDatagramBytes, kRxDatagramBytes};
            // The kernel writes results into these headers, so they are set up afresh for each
            // batch.
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &parts[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
        // An empty socket or an interrupted call is normal. ECONNREFUSED is an ICMP answer to an
        // earlier packet, as when the server is not listening yet; QUIC's resends and timers
        // decide whether to give up.
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                   errno == ECONNREFUSED;
        const ngtcp2_tstamp now = Now();
        for (int i = 0; i < got; ++i) {
            const size_t n = msgs[i].msg_len;
            // A cut datagram (larger than any QUIC packet we allow) is dropped.
            if (n == 0 || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC))
                continue;
            // The socket is connected to a single peer, so each datagram belongs to the
            // connection's current path.
            ngtcp2_path path = *ngtcp2_conn_get_path(conn);
            ngtcp2_pkt_info pi{};
            // The receive, acknowledgement and stream callbacks run inside this call and lock m,
            // so it must not be held here.
            const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, static_cast<uint8_t*>(parts[i].iov_base), n, now);
            if (rv != 0) {
                LOG_DEBUG("quic read, {}", ngtcp2_strerror(rv));
                // Only the one packet was unusable, so the batch goes on. Other errors mean that
                // the connection cannot continue.
                if (rv == NGTCP2_ERR_DISCARD_PKT)
                    continue;
                return false;
            }
        }
        // A batch that is not full has emptied the socket; after a full one there may be more.
        if (static_cast<size_t>(got) < kRxBatch)
            return true;
    }
}

// Sends the txCount packets collected in txBatch and sets the count back to 0, whether or not the
// kernel took them. With no packets it does nothing.
void QuicClient::Impl::FlushBatch() {
    // One message per run of packets: a run is packets of one size, the last
    // of them possibly shorter, which the kernel cuts apart again at that
    // size. Without segmented sends every run is one packet.
    mmsghdr msgs[kTxBatch];
    iovec parts[kTxBatch];
    size_t firstOf[kTxBatch];  // the first packet of each message
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union Control {
        char buf[CMSG_SPACE(sizeof(uint16_t))];
        cmsghdr align;
    } controls[kTxBatch];
    size_t packet = 0;
    // Goes round a second time only after a refused segmented send. Runs then hold one packet
    // each, so that refusal cannot happen again.
    while (packet < txCount) {
        size_t runs = 0;
        // One entry per packet, in order, so a run is simply a stretch of neighbouring entries and
        // nothing is copied.
        for (size_t i = packet; i < txCount; ++i) {
            parts[i] = {txBatch.data() + i * kTxDatagramBytes, txLens[i]};
        }
        // Example: packets of 1200, 1200, 1200, 700 and 1200 bytes form two runs, the first four
        // and the last one. The 700-byte packet closes its run because only the last segment may
        // be shorter.
        for (size_t i = packet; i < txCount;) {
            size_t end = i + 1;
            size_t bytes = txLens[i];
            if (segmentedSends) {
                // Equal sizes, then at most one shorter packet to close the
                // run; a run stays within one UDP datagram's 64 KiB.
                while (end < txCount && txLens[end] <= txLens[i] && bytes + txLens[end] <= 65000) {
                    bytes += txLens[end];
                    const bool shorter = txLens[end] < txLens[i];
                    ++end;
                    if (shorter)
                        break;
                }
            }
            mmsghdr& msg = msgs[runs];
            msg = {};
            msg.msg_hdr.msg_iov = &parts[i];
            msg.msg_hdr.msg_iovlen = end - i;
            if (end - i > 1) {
                msg.msg_hdr.msg_control = controls[runs].buf;
                msg.msg_hdr.msg_controllen = sizeof(controls[runs].buf);
                cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // The size of the first packet is where the kernel cuts; a shorter last packet is
                // what remains.
                const uint16_t size = static_cast<uint16_t>(txLens[i]);
                std::memcpy(CMSG_DATA(c), &size, sizeof(size));
            }
            firstOf[runs++] = i;
            i = end;
        }
        size_t done = 0;
        bool refused = false;
        while (done < runs) {
            // sendmmsg reports an error only when the first message it was given failed, so on
            // failure msgs[done] is the one concerned.
            const int sent = sendmmsg(fd, msgs + done, static_cast<unsigned>(runs - done), 0);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            const int err = errno;
            if (msgs[done].msg_hdr.msg_iovlen > 1 &&
                (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
                // This socket or its device cannot segment: the rest of the
                // batch, from this run on, goes one packet a message.
                LOG_DEBUG("quic segmented send refused ({}), sending packets one by one", err);
                segmentedSends = false;
                refused = true;
                break;
            }
            if (err != EAGAIN && err != ECONNREFUSED && err != EINTR)
                LOG_DEBUG("quic send, {}", err);
            ++done;  // QUIC's loss recovery resends what was dropped here
        }
        if (!refused)
            break;
        // Earlier runs were already sent and are not repeated. With runs starting at packets 0, 4
        // and 8 and the second refused, done is 1 and the next round starts at packet 4.
        packet = firstOf[done];
    }
    txCount = 0;
}

// Builds packets until QUIC has nothing more it may send. False means that ngtcp2 reported an
// error that ends the connection.
bool QuicClient::Impl::WritePackets() {
    // Packets leave in batches of one system call: on the loopback hop the
    // cost of a datagram is mostly the call and the wake-up of its reader.
    if (txBatch.empty())
        txBatch.resize(kTxBatch * kTxDatagramBytes);
    // Sends what was already built when an error returns early; on the normal path the batch is
    // empty by then.
    struct FlushOnExit {
        Impl* impl;
        ~FlushOnExit() { impl->FlushBatch(); }
    } flushOnExit{this};
    // Streams held back by flow control on this turn. The list is local, so the next turn tries
    // them again.
    std::vector<QuicStream> blocked;
    // Waiting senders are woken once per turn, and only when one of them can
    // go on: waking them for every packet QUIC took would cost a thread
    // switch per packet.
    bool wakeSenders = false;
    struct NotifyOnExit {
        Impl* impl;
        bool& wake;
        ~NotifyOnExit() {
            if (wake) {
                std::lock_guard<std::mutex> lock(impl->m);
                impl->cv.notify_all();
            }
        }
    } notifyOnExit{this, wakeSenders};
    for (;;) {
        // The next stream with bytes not yet handed to QUIC.
        QuicStream id = -1;
        std::shared_ptr<Stream> stream;
        // These entries point into the stream's tx and are used after m is released. That holds
        // because only AckedCb removes messages, on this same thread, and a push_back by Send does
        // not move the existing ones.
        ngtcp2_vec vec[16];
        size_t vecCount = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            for (auto& s : streams) {
                if (s.second->txWritten < s.second->txQueued && !s.second->writeFailed &&
                    std::find(blocked.begin(), blocked.end(), s.first) == blocked.end()) {
                    id = s.first;
                    stream = s.second;
                    break;
                }
            }
            if (stream) {
                // Example: txBase 100, messages of 50 and 80 bytes, txWritten 120. The first ends
                // at 150, so 20 bytes are skipped and 30 offered; the second starts at 150 and is
                // offered whole.
                uint64_t offset = stream->txBase;
                for (auto& chunk : stream->tx) {
                    const uint64_t end = offset + chunk.size();
                    if (end > stream->txWritten) {
                        const size_t skip = static_cast<size_t>(
                            stream->txWritten > offset ? stream->txWritten - offset : 0);
                        vec[vecCount].base = chunk.data() + skip;
                        vec[vecCount].len = chunk.size() - skip;
                        if (++vecCount == 16)
                            break;
                    }
                    offset = end;
                }
            }
        }
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize written = -1;
        // With MORE, ngtcp2 may leave the packet open and return WRITE_MORE so that further data
        // fits in. The next round must then pass the same buffer, which it does because txCount
        // has not moved. Once no stream has data, a call without the flag and with id -1 finishes
        // the packet; such calls also send acknowledgements and resends.
        const uint32_t flags = stream ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
        uint8_t* buf = txBatch.data() + txCount * kTxDatagramBytes;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, kTxDatagramBytes,
                                      &written, flags, id, vec, vecCount, Now());
        // Comes before the look at n: with WRITE_MORE n is negative although stream bytes were
        // taken. Left uncounted, they would be offered twice.
        if (stream && written > 0) {
            std::lock_guard<std::mutex> lock(m);
            stream->txWritten += static_cast<uint64_t>(written);
            if (stream->txWritten >= stream->txWakeAt) {
                stream->txWakeAt = UINT64_MAX;
                wakeSenders = true;
            }
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE)
                continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                blocked.push_back(id);
                continue;
            }
            // The stream no longer takes data. Marking it keeps the search above from picking it
            // again, and wakes its waiting senders so that they return.
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                std::lock_guard<std::mutex> lock(m);
                stream->writeFailed = true;
                cv.notify_all();
                continue;
            }
            LOG_DEBUG("quic write, {}", ngtcp2_strerror(static_cast<int>(n)));
            return false;
        }
        // Nothing is left to send, or congestion control or pacing allows no more now; a timer or
        // an acknowledgement brings the loop back.
        if (n == 0)
            break;
        txLens[txCount++] = static_cast<size_t>(n);
        if (txCount == kTxBatch)
            FlushBatch();
    }
    FlushBatch();
    // Marks the end of the burst, from which ngtcp2 works out when pacing allows the next one; Run
    // sees that time through the expiry.
    ngtcp2_conn_update_pkt_tx_time(conn, Now());
    return true;
}

// Tells the peer that the connection ends, in a single datagram. If it is lost, the peer notices
// through its own idle timer. In the closing or draining period the connection is already ending.
void QuicClient::Impl::SendClose() {
    if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn))
        return;
    uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof(buf), &ccerr, Now());
    if (n > 0)
        (void)!send(fd, buf, static_cast<size_t>(n), 0);
}

void QuicClient::Impl::Run() {
    // The client speaks first: this sends the packet that opens the handshake, before there is
    // anything to wait for.
    bool ok = WritePackets();
    while (ok) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (ioStop)
                break;
        }
        // Wait for the next timer to the nanosecond: ACK and pacing timers
        // on loopback are far shorter than a millisecond, and rounding them
        // up would cap the throughput.
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        const ngtcp2_tstamp now = Now();
        // Caps the sleep at 100 ms. A timer 250 microseconds ahead gives a wait of 250,000 ns, one
        // already due gives 0, and a connection without a timer gives the full cap.
        ngtcp2_tstamp wait = 100 * NGTCP2_MILLISECONDS;
        if (expiry <= now)
            wait = 0;
        else if (expiry - now < wait)
            wait = expiry - now;
        const timespec timeout{static_cast<time_t>(wait / NGTCP2_SECONDS),
                               static_cast<long>(wait % NGTCP2_SECONDS)};
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ppoll(fds, 2, &timeout, nullptr);
        // Clearing the counter keeps ppoll from returning at once next time. It comes before
        // ApplyRequests, so a request made after that step leaves the eventfd readable for the
        // next turn.
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd, &count, sizeof(count));
        }
        // POLLERR has to lead to a read as well: recvmmsg collects the pending socket error, which
        // would otherwise end each ppoll at once.
        if (fds[0].revents & (POLLIN | POLLERR))
            ok = ReadPackets();
        if (!ok)
            break;
        // Asked again after reading, because the packets just read may have moved the timer.
        if (ngtcp2_conn_get_expiry(conn) <= Now()) {
            const int rv = ngtcp2_conn_handle_expiry(conn, Now());
            if (rv != 0) {
                LOG_DEBUG("quic expiry, {}", ngtcp2_strerror(rv));
                ok = false;
                break;
            }
        }
        // Runs before the write, so that widened windows and data for new streams leave on this
        // same turn.
        ApplyRequests();
        ok = WritePackets();
    }
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(m);
        stopping = ioStop;
    }
    // A close packet is sent for a requested stop. When the loop ended by an error, the connection
    // is already over for ngtcp2 or the socket does not work.
    if (stopping)
        SendClose();
    Fail();
}

// The clock passed in serves just the stream idle check; the connect deadline runs on NowMs.
QuicClient::QuicClient(IQuicClientEvent* listener, std::function<int64_t()> idleClockMs)
    : listener_(listener), idleClockMs_(idleClockMs ? std::move(idleClockMs) : NowMs) {}

QuicClient::~QuicClient() {
    Close();
}

// Starts connecting and returns 0 before the handshake is done; the listener hears the outcome.
// Returns -97 for a bad host or port and -96 when the setup fails, in which case dropping impl
// releases what was acquired. The peer name, the pin key and the timeouts must be set beforehand.
int QuicClient::Connect(uint16_t family, const char* host, uint16_t port,
                        uint32_t connectTimeoutMsArg) {
    // Ends an earlier connection and joins its threads. It stands before the lock because Close
    // takes lock_ itself.
    Close();
    std::lock_guard<std::mutex> guard(lock_);
    connectTimeoutMs = connectTimeoutMsArg;
    if (!host || !*host || port == 0) {
        LOG_ERROR("Invalid address or port");
        return -97;
    }
    auto impl = std::make_shared<Impl>();
    impl->connRef.get_conn = GetConn;
    impl->connRef.user_data = impl.get();
    impl->verifyName = verifyName;
    impl->pinKey = pinKey;

    // The UDP socket, connected to the server so that only its datagrams
    // arrive.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    const std::string portText = std::to_string(port);
    if (getaddrinfo(host, portText.c_str(), &hints, &results) != 0 || !results) {
        LOG_ERROR("Failed to lookup address");
        LOG_ERROR("Failed to create BIO socket");
        return -96;
    }
    sockaddr_storage remote{};
    socklen_t remoteLen = 0;
    for (addrinfo* r = results; r; r = r->ai_next) {
        const int fd = socket(r->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // On a UDP socket this sets the peer and picks a route without contacting anyone, so
        // success does not show that a server is there.
        if (connect(fd, r->ai_addr, r->ai_addrlen) != 0) {
            close(fd);
            continue;
        }
        impl->fd = fd;
        // The address is copied because the result list is freed before the QUIC path needs it.
        std::memcpy(&remote, r->ai_addr, r->ai_addrlen);
        remoteLen = r->ai_addrlen;
        break;
    }
    freeaddrinfo(results);
    if (impl->fd < 0) {
        LOG_ERROR("Failed to create BIO socket");
        return -96;
    }
    // The kernel may grant less. The results are not checked, since smaller buffers only mean more
    // dropped packets at high speed.
    const int bufBytes = 4 * 1024 * 1024;
    setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof(bufBytes));
    setsockopt(impl->fd, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof(bufBytes));
    sockaddr_storage local{};
    socklen_t localLen = sizeof(local);
    // The kernel chose the local address and port during connect; the QUIC path and localPort need
    // them.
    if (getsockname(impl->fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
        LOG_ERROR("Failed to create BIO socket");
        return -96;
    }
    localPort =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    // If this fails the descriptor is -1: Wake does nothing and ppoll ignores the entry, so
    // requests are seen within the 100 ms cap of Run's wait.
    impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    // TLS session: ALPN "STUN" and a certificate check that cannot be
    // switched off.
    LOG_DEBUG("Using ngtcp2 QUIC with GnuTLS");
    if (gnutls_certificate_allocate_credentials(&impl->cred) != 0) {
        LOG_ERROR("Failed to create SSL context for QUIC");
        return -96;
    }
    // A file named by the environment replaces the system's trust store rather than adding to it.
    const char* caFile = getenv("SSL_CERT_FILE");
    const int loaded = caFile && *caFile ? gnutls_certificate_set_x509_trust_file(
                                               impl->cred, caFile, GNUTLS_X509_FMT_PEM)
                                         : gnutls_certificate_set_x509_system_trust(impl->cred);
    if (loaded < 0) {
        LOG_ERROR("Failed to set default verify paths");
        return -96;
    }
    if (gnutls_init(&impl->session, GNUTLS_CLIENT) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(impl->session) != 0 ||
        gnutls_priority_set_direct(impl->session, kPriority, nullptr) != 0 ||
        gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, impl->cred) != 0) {
        LOG_ERROR("Failed to create SSL object");
        return -96;
    }
    gnutls_session_set_ptr(impl->session, &impl->connRef);
    // The length 4 leaves out the terminating NUL. With the mandatory flag the handshake fails
    // when the server does not agree on this protocol.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 4};
    if (gnutls_alpn_set_protocols(impl->session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        LOG_ERROR("Failed to set ALPN");
        return -96;
    }
    if (!verifyName.empty()) {
        // SNI carries DNS names and not addresses, so it is left out for a literal address. The
        // buffer is sized for IPv6 and is large enough for IPv4.
        in6_addr probe{};
        const bool isAddress = inet_pton(AF_INET, verifyName.c_str(), &probe) == 1 ||
                               inet_pton(AF_INET6, verifyName.c_str(), &probe) == 1;
        if (!isAddress && gnutls_server_name_set(impl->session, GNUTLS_NAME_DNS, verifyName.data(),
                                                 verifyName.size()) != 0) {
            LOG_ERROR("Failed to set SNI");
            return -96;
        }
        // GnuTLS keeps the pointer instead of copying the name, so the copy inside Impl is passed,
        // which lives as long as the session.
        gnutls_session_set_verify_cert(impl->session, impl->verifyName.c_str(), 0);
    } else {
        // No name to check: the pin decides (and refuses when there is none).
        gnutls_session_set_verify_function(impl->session, PinVerifyCb);
    }

    // The QUIC connection.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.handshake_completed = HandshakeCompletedCb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_stream_data = RecvStreamDataCb;
    callbacks.acked_stream_data_offset = AckedCb;
    callbacks.stream_open = StreamOpenCb;
    callbacks.stream_close = StreamCloseCb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.rand = RandCb;
    callbacks.get_new_connection_id = NewCidCb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.stream_reset = StreamResetCb;
    callbacks.extend_max_stream_data = ExtendMaxStreamDataCb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

    ngtcp2_cid dcid, scid;
    // A random first id for the server, which picks its own in its reply. QUIC demands at least
    // this length in the first packet.
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    RandomBytes(dcid.data, dcid.datalen);
    scid.datalen = 8;
    RandomBytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    // The handshake worker's own deadline decides; QUIC's timer is a backstop.
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(connectTimeoutMs + kQuicIdleMarginMs) * NGTCP2_MILLISECONDS;
    // The limits equal the initial windows set below, so ngtcp2's automatic tuning cannot grow
    // them.
    settings.max_stream_window = kStreamWindow;
    settings.max_window = kConnWindow;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 16;
    // The peer may open no one-way streams, as every stream here is read and written.
    params.initial_max_streams_uni = 0;
    // Local means streams opened on this side, remote those opened by the peer; both get the same
    // window.
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_data = kConnWindow;
    params.max_udp_payload_size = Impl::kRxDatagramBytes;
    // Example: with idleTimeoutMs at 30,000 QUIC is told 31,000 ms, so ReceiveThread can report
    // the silent stream first.
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(idleTimeoutMs + kQuicIdleMarginMs) * NGTCP2_MILLISECONDS;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), localLen},
                     {reinterpret_cast<sockaddr*>(&remote), remoteLen},
                     nullptr};
    if (ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, nullptr, impl.get()) != 0) {
        LOG_ERROR("Failed to create SSL context for QUIC");
        return -96;
    }
    // Has to be in place before Run starts, because the first write already asks TLS for its
    // opening message.
    ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);

    LOG_DEBUG("Connecting to {}:{}", host, port);
    impl_ = impl;
    // Close above left stop_ set. Both flags are cleared before the threads start, or these would
    // quit at once.
    stop_ = false;
    closed_ = false;
    impl->io = std::thread([impl] { impl->Run(); });
    initRunning_ = true;
    initThread_ = std::thread(&QuicClient::InitThread, this);
    return 0;
}

// Waits for the handshake and reports the result to the listener, starting the accept worker on
// success.
void QuicClient::InitThread() {
    const auto impl = impl_;
    const int64_t start = NowMs();
    bool connected = false;
    {
        std::unique_lock<std::mutex> lock(impl->m);
        while (!stop_ && !closed_) {
            if (impl->handshake == 1) {
                connected = true;
                break;
            }
            const int64_t elapsed = NowMs() - start;
            if (impl->handshake == -1) {
                LOG_ERROR("failed to connect to server, {}, {}", -1, kMappedConnClosed);
                break;
            }
            if (static_cast<int64_t>(connectTimeoutMs) < elapsed) {
                LOG_ERROR("connect timeout, {}ms > {}ms", elapsed, connectTimeoutMs);
                break;
            }
            // The short wait makes the deadline take effect even when nobody signals.
            impl->cv.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    if (connected) {
        // The worker starts before the listener is told, so peer streams are served however long
        // that callback takes. The flag is set first because Close joins the thread only when it
        // is set.
        acceptRunning_ = true;
        acceptThread_ = std::thread(&QuicClient::AcceptThread, this);
        if (listener_)
            listener_->OnQuicClientConnected(this);
        return;
    }
    // Also reached when Stop ended the wait. The I/O thread is left running here; Close joins it
    // later.
    if (listener_)
        listener_->OnQuicClientDisconnected(this);
}

// Gives each stream opened by the peer its receive worker, and takes the connection down when a
// worker has raised closed_.
void QuicClient::AcceptThread() {
    const auto impl = impl_;
    for (;;) {
        QuicStream next = kNoQuicStream;
        {
            std::unique_lock<std::mutex> lock(impl->m);
            impl->cv.wait(
                lock, [&] { return stop_ || closed_ || impl->failed || !impl->accepted.empty(); });
            // Stop was called: the thread leaves without a callback, and Close, which joins it,
            // does the teardown.
            if (stop_)
                return;
            if (closed_ || (impl->failed && impl->accepted.empty() && impl->streams.empty()))
                break;
            if (impl->accepted.empty()) {
                // The connection is gone; the stream workers report it by
                // raising the closed flag.
                impl->cv.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            next = impl->accepted.front();
            impl->accepted.pop_front();
        }
        LOG_INFO("accept peer stream");
        StartReceiver(next);
    }
    if (stop_)
        return;
    // Joins the receive workers first, so the listener gets no more data of this connection after
    // the disconnect call.
    Teardown();
    if (listener_)
        listener_->OnQuicClientDisconnected(this);
}

void QuicClient::StartReceiver(QuicStream stream) {
    std::lock_guard<std::mutex> guard(lock_);
    // Teardown sets stop_ and then empties streamThreads_ under the same lock, so no worker can be
    // added after it collected the threads to join.
    if (stop_)
        return;
    streamThreads_[stream] = std::thread(&QuicClient::ReceiveThread, this, stream);
}

// Asks the I/O thread for a stream and waits for the answer. Returns -85 when the client is not
// connected or is stopped, and -91 when the connection is gone or QUIC refused the stream.
int QuicClient::OpenStream(QuicStream* stream) {
    if (stream)
        *stream = kNoQuicStream;
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard<std::mutex> guard(lock_);
        impl = impl_;
        if (!impl || stop_) {
            LOG_ERROR("object not inited or closed");
            return -85;
        }
    }
    QuicStream id;
    {
        std::unique_lock<std::mutex> lock(impl->m);
        if (impl->failed) {
            LOG_ERROR("failed to create stream, {}", kMappedConnClosed);
            return -91;
        }
        impl->openRequests++;
        impl->Wake();
        impl->cv.wait(lock, [&] { return !impl->opened.empty() || impl->failed || stop_; });
        // The queue is tested before the flags, so an answer that arrived is used even if the
        // connection failed meanwhile.
        if (impl->opened.empty()) {
            LOG_ERROR("failed to create stream, {}", kMappedConnClosed);
            return stop_ ? -85 : -91;
        }
        id = impl->opened.front();
        impl->opened.pop_front();
    }
    if (id < 0) {
        LOG_ERROR("failed to create stream, {}", kMappedOther);
        return -91;
    }
    LOG_INFO("create local stream");
    // The worker starts before the id is handed out, so the listener may get data of this stream
    // before the caller knows its id.
    StartReceiver(id);
    if (stream)
        *stream = id;
    return 0;
}

// Takes bytes from one stream, cuts them into messages and passes these to the listener on this
// thread. It ends on stop, at the end of the stream, on a broken message format or after too long
// a silence.
void QuicClient::ReceiveThread(QuicStream id) {
    const auto impl = impl_;
    std::shared_ptr<Impl::Stream> stream;
    {
        std::lock_guard<std::mutex> lock(impl->m);
        auto it = impl->streams.find(id);
        if (it != impl->streams.end())
            stream = it->second;
    }
    if (!stream)
        return;
    // Keeps a partly received message between chunks, so each stream needs its own.
    StreamBuffer framer;
    std::vector<uint8_t> chunk;
    const size_t maxRead = static_cast<size_t>(readUnit) * 2;
    int64_t lastActivity = idleClockMs_();
    bool brokenFraming = false;
    size_t consumedSinceWake = 0;
    while (!stop_) {
        int mapped = 1;
        {
            std::unique_lock<std::mutex> lock(impl->m);
            stream->rxCv.wait_for(lock, std::chrono::milliseconds(50), [&] {
                return stop_ || stream->RxSize() > 0 || stream->fin || stream->reset ||
                       impl->failed;
            });
            if (stop_)
                break;
            const size_t take = std::min(maxRead, stream->RxSize());
            const uint8_t* from = stream->rx.data() + stream->rxHead;
            // Copied under m so that the listener runs without it; a slow callback then holds up
            // neither the I/O thread nor the senders.
            chunk.assign(from, from + take);
            stream->rxHead += take;
            stream->consumed += take;
            // The end of the stream matters only once rx is empty. If none of the flags is set,
            // the 50 ms wait passed in silence and -998 leads to the idle check.
            if (take == 0) {
                if (stream->fin)
                    mapped = kMappedFin;
                else if (stream->reset)
                    mapped = kMappedPeerReset;
                else if (impl->failed)
                    mapped = kMappedConnClosed;
                else
                    mapped = -998;
            }
        }
        if (!chunk.empty()) {
            // The I/O thread widens the window by what was taken on its next
            // turn; it is woken for it only once a good part of the window
            // was used, not for every packet.
            if (consumedSinceWake += chunk.size(); consumedSinceWake >= kWindowWakeBytes) {
                consumedSinceWake = 0;
                impl->Wake();
            }
            lastActivity = idleClockMs_();
            const bool ok =
                framer.Feed(chunk.data(), chunk.size(), [this](const uint8_t* body, uint32_t len) {
                    if (listener_)
                        listener_->OnQuicClientDataRecv(this, body, len);
                });
            if (!ok) {
                brokenFraming = true;
                break;
            }
            continue;
        }
        if (mapped == -998) {
            // The comparison is strict: with a limit of 30,000 ms, 30,000 ms of silence pass and
            // 30,001 end the stream.
            const int64_t idle = idleClockMs_() - lastActivity;
            if (static_cast<int64_t>(idleTimeoutMs) < idle) {
                LOG_ERROR("idle timeout, stream, {}ms > {}ms", idle, idleTimeoutMs);
                break;
            }
            continue;
        }
        LOG_ERROR("failed to read stream, {}, {}", 0, mapped);
        break;
    }
    // A stream that ends for any reason but Stop takes the whole client down, even when the peer
    // finished it in order: closed_ makes AcceptThread tear down and tell the listener. It is set
    // under m so that the worker cannot miss it between its test and its sleep.
    if (!stop_) {
        LOG_ERROR("internal error, stream, err {}", brokenFraming ? 1 : 0);
        std::lock_guard<std::mutex> lock(impl->m);
        closed_ = true;
        impl->cv.notify_all();
    }
}

// Queues one message behind a 4-byte length, lowest byte first: 300 bytes get the prefix 2C 01 00
// 00. 0 means queued and within the bound, not received by the peer. Messages of several senders
// on a stream stay whole and go out in the order in which they took m.
int QuicClient::Send(QuicStream id, const void* data, uint32_t len) {
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard<std::mutex> guard(lock_);
        impl = impl_;
        if (!impl || stop_) {
            LOG_ERROR("object not inited or closed");
            return -85;
        }
    }
    if (!data || len == 0) {
        LOG_ERROR("invalid send data");
        return -97;
    }
    // Length prefix and body, written once (no zero fill of the body first).
    const uint8_t prefix[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    std::vector<uint8_t> framed;
    framed.reserve(static_cast<size_t>(len) + 4);
    framed.insert(framed.end(), prefix, prefix + 4);
    const auto* body = static_cast<const uint8_t*>(data);
    framed.insert(framed.end(), body, body + len);

    std::unique_lock<std::mutex> lock(impl->m);
    auto it = impl->streams.find(id);
    if (it == impl->streams.end()) {
        LOG_ERROR("invalid stream handle");
        return -97;
    }
    auto stream = it->second;
    if (impl->failed || stream->writeFailed) {
        LOG_ERROR("failed to send data, stream, {}, {}", 0, kMappedConnClosed);
        return -87;
    }
    stream->txQueued += framed.size();
    // The stream offset just after this message; the wait below measures against it, so messages
    // queued later do not prolong it.
    const uint64_t end = stream->txQueued;
    stream->tx.push_back(std::move(framed));
    impl->Wake();
    // The message is owned by the stream now; wait only while the queue is
    // over its bound.
    const uint64_t bound = sendQueueBytes;
    // Example: with a bound of 1,000 and end at 5,000, the wait is over once txWritten reaches
    // 4,000. The min keeps the unsigned difference at 0 when later messages were written past end.
    const auto queued = [&] { return end - std::min(end, stream->txWritten) <= bound; };
    const bool done = impl->cv.wait_for(lock, std::chrono::milliseconds(sendTimeoutMs), [&] {
        if (stop_ || impl->failed || stream->writeFailed || queued())
            return true;
        // Ask the I/O thread to wake us once QUIC took enough.
        stream->txWakeAt = std::min(stream->txWakeAt, end - bound);
        // The lowest mark of several senders wins. After a wake-up the mark is cleared, and a
        // sender that still has to wait sets its own again here.
        return false;
    });
    // Tested anew instead of relying on done, because the wait also ends for a stop or a failure.
    if (!impl->failed && !stream->writeFailed && queued())
        return 0;
    if (stop_)
        return -85;
    // After a timeout the message remains queued and may still be sent, so -87 does not prove that
    // the peer will not get it.
    LOG_ERROR("failed to send data, stream, {}, {}", 0, done ? kMappedConnClosed : -998);
    return -87;
}

// Only signals and joins nothing, so a listener callback may call it. The I/O thread runs on until
// Teardown.
void QuicClient::Stop() {
    stop_ = true;
    // Any thread may stop the client while its accept worker tears it down
    // and resets the pointer: read it under the lock that guards it.
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard<std::mutex> guard(lock_);
        impl = impl_;
    }
    if (impl) {
        // Taking m closes the gap between a waiter's test and its sleep, in which the notification
        // would be lost.
        std::lock_guard<std::mutex> lock(impl->m);
        for (auto& s : impl->streams)
            s.second->rxCv.notify_all();
        impl->cv.notify_all();
    }
}

// Stops the client and waits for its threads, so it must not be called on one of them, for example
// from a listener callback: a thread cannot join itself. The init thread is joined first because
// it is the one that creates the accept thread.
void QuicClient::Close() {
    Stop();
    if (initRunning_.exchange(false) && initThread_.joinable())
        initThread_.join();
    if (acceptRunning_.exchange(false) && acceptThread_.joinable())
        acceptThread_.join();
    Teardown();
}

// Called by Close and by AcceptThread; the mutex lets one finish before the other starts. A
// repeated call finds no threads and no connection and changes nothing.
void QuicClient::Teardown() {
    std::lock_guard<std::mutex> teardown(teardownMutex_);
    Stop();
    std::map<QuicStream, std::thread> threads;
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The threads are moved out so that they can be joined without lock_: a worker inside a
        // listener callback may need it for Send.
        threads.swap(streamThreads_);
        impl = impl_;
    }
    for (auto& t : threads)
        if (t.second.joinable())
            t.second.join();
    if (impl) {
        {
            std::lock_guard<std::mutex> lock(impl->m);
            // Set after the workers are joined and before the wake-up, so that Run sees it on the
            // turn this starts.
            impl->ioStop = true;
        }
        impl->Wake();
        if (impl->io.joinable())
            impl->io.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Clears the pointer only if it still names the connection that was just taken down.
    if (impl_ == impl)
        impl_.reset();
}
