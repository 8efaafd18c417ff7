/*
 * Runs a relay path and an optional QUIC path side by side and routes bytes over the active one.
 * Connect makes the relay active, then polls quicState, which the event methods advance from the
 * QUIC path's threads; a peer state seen in time moves activeConn_ to QUIC, otherwise ReleaseQuic
 * retires that path. Events hold eventMutex_ and take connMutex_ inside it. Nothing here takes the
 * two in the opposite order, and new code must not either, or an event and a caller could
 * deadlock.
 */
#include "p2p/ConnectionMgr.h"

#include <chrono>
#include <thread>

#include "common/Logger.h"
#include "p2p/QuicConnection.h"
#include "transport/RelayConnection.h"

namespace {
const char* ConnTypeName(int type) {
    switch (type) {
    case 0: return "Unknown";
    case 1: return "Disconnected";
    case 2: return "Turn";
    case 3: return "Stun";
    case 4: return "Direct";
    default: return "Unknown";
    }
}

// Maps a path kind to its quicState value, for example kP2PConnStun (3) to kQuicStateStun (10).
// Unknown and disconnected give -1, which the callers filter out with a test for > 0, so such a
// kind leaves quicState as it was.
int32_t StateForType(int type) {
    switch (type) {
    case kP2PConnTurn: return kQuicStateTurn;
    case kP2PConnStun: return kQuicStateStun;
    case kP2PConnDirect: return kQuicStateDirect;
    default: return -1;
    }
}

bool IsPeerState(int32_t state) {
    return state == kQuicStateTurn || state == kQuicStateStun || state == kQuicStateDirect;
}

constexpr uint32_t kPeerConnectTimeoutMs = 3000;
constexpr uint32_t kPeerIdleTimeoutMs = 15000;
}  // namespace

ConnectionMgr::PathOps ConnectionMgr::RealPaths() {
    PathOps ops;
    ops.makeRelay = [](const ConnParam& param) -> std::shared_ptr<ConnInterface> {
        return std::make_shared<RelayConnection>(param);
    };
    ops.makeQuic = [](const ConnParam&, IUdpP2PEvent* listener) -> std::shared_ptr<ConnInterface> {
        return std::make_shared<QuicConnection>(listener);
    };
    // ConnectPeer is not reached through the interface, hence the cast. A path of another type
    // gives -1, which OnUdpP2PServerConnected treats as a failed start and answers by releasing
    // the path.
    ops.connectPeer = [](ConnInterface& quic, const ConnParam& param) {
        auto* conn = dynamic_cast<QuicConnection*>(&quic);
        if (!conn)
            return -1;
        return conn->ConnectPeer(param.quicKey.c_str(), param.enableTurn, param.enableStun,
                                 param.enableDirect, kPeerConnectTimeoutMs, kPeerIdleTimeoutMs,
                                 false);
    };
    ops.stopRelay = [](ConnInterface& relay) {
        if (auto* conn = dynamic_cast<RelayConnection*>(&relay))
            conn->StopClient();
    };
    return ops;
}

ConnectionMgr::ConnectionMgr(const ConnParam& param, PathOps paths, IKibanaStatsListener* stats)
    : connParam(param), paths_(std::move(paths)), stats_(stats) {
    InitConnections();
}

ConnectionMgr::~ConnectionMgr() {
    {
        // Taking the mutex waits for a running event to finish; one that arrives later finds
        // closing_ set and returns before it touches a path.
        std::lock_guard<std::recursive_mutex> events(eventMutex_);
        closing_ = true;
    }
    // The pointers are moved out under connMutex_ but released after it is unlocked, because
    // dropping the last reference can join the path's threads. activeConn_ may share its path with
    // quicConn_ or retired_, so that path ends with the last of them.
    std::shared_ptr<ConnInterface> active, quic;
    std::vector<std::shared_ptr<ConnInterface>> retired;
    {
        std::lock_guard<std::mutex> lock(connMutex_);
        active = std::move(activeConn_);
        quic = std::move(quicConn_);
        retired.swap(retired_);
    }
    active.reset();
    quic.reset();
    retired.clear();
    relayConn_.reset();
}

// A maker that throws a std::exception counts as one that returned null, and the manager is still
// built. Without a relay Connect answers 1402; without QUIC it carries on with the relay alone.
void ConnectionMgr::InitConnections() {
    try {
        relayConn_ = paths_.makeRelay ? paths_.makeRelay(connParam) : nullptr;
    } catch (const std::exception& e) {
        LOG_ERROR("relay path: {}", e.what());
        relayConn_.reset();
    }
    if (relayConn_)
        relayConn_->Init();
    else
        LOG_ERROR("Failed to create relay connection");
    if (!connParam.enableQuic)
        return;
    std::shared_ptr<ConnInterface> quic;
    try {
        quic = paths_.makeQuic ? paths_.makeQuic(connParam, this) : nullptr;
    } catch (const std::exception& e) {
        LOG_ERROR("quic path: {}", e.what());
    }
    if (!quic)
        LOG_ERROR("Failed to create quic connection");
    std::lock_guard<std::mutex> lock(connMutex_);
    quicConn_ = std::move(quic);
}

// Milliseconds since the epoch: connectStartTime and quicStartTime hold such timestamps, the other
// time fields hold differences between them.
int64_t ConnectionMgr::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<ConnInterface> ConnectionMgr::ActiveConn() {
    std::lock_guard<std::mutex> lock(connMutex_);
    return activeConn_;
}

std::shared_ptr<ConnInterface> ConnectionMgr::QuicConn() {
    std::lock_guard<std::mutex> lock(connMutex_);
    return quicConn_;
}

// The null test matters, since with no path at all both pointers are null and would compare equal.
// After ReleaseQuic this is false even while activeConn_ still holds the QUIC path.
bool ConnectionMgr::IsQuicActive() {
    std::lock_guard<std::mutex> lock(connMutex_);
    return activeConn_ && activeConn_ == quicConn_;
}

// A second call finds quicConn_ empty and does nothing. activeConn_ is not touched, so a QUIC path
// dropped while active remains the target of Send and Recv.
void ConnectionMgr::ReleaseQuic(bool onPathThread) {
    std::shared_ptr<ConnInterface> dropped;
    {
        std::lock_guard<std::mutex> lock(connMutex_);
        if (!quicConn_)
            return;
        dropped = std::move(quicConn_);
        quicConn_.reset();
        // Kept to the end: an event of the path may hold a copy while we drop
        // ours, and the path must never end on one of its own threads.
        retired_.push_back(dropped);
    }
    // Not chosen: quiet the path's worker until the manager goes.
    if (!onPathThread && dropped != ActiveConn())
        dropped->abortFlag = true;
}

int ConnectionMgr::Connect(const ConnParam& param) {
    connectStartTime = NowMs();
    bool quicStarted = false;
    if (param.enableQuic) {
        // Stamped before quic->Connect, because events may arrive during that call and measure
        // their stage from this time.
        quicStartTime = NowMs();
        if (auto quic = QuicConn())
            quicStarted = quic->Connect(param) == 1;
    }

    int result = 1402;  // no relay path could be made
    if (auto relay = relayConn_)
        result = relay->Connect(param);
    relayConnectTime = NowMs() - connectStartTime;
    {
        // The relay becomes active whatever its result, so it is already in place if the wait
        // below ends without QUIC.
        std::lock_guard<std::mutex> lock(connMutex_);
        activeConn_ = relayConn_;
    }

    bool quicActive = false;
    // A QUIC path that never started (its server name did not resolve) can
    // bring no event: waiting for it would only hold the relay back.
    if (param.enableQuic && quicStarted) {
        // The wait counts from quicStartTime, not from here: with quicWaitMs at 500 and a relay
        // set-up of 400 ms, about 100 ms of polling remain. No state yet and server connected both
        // mean still pending.
        for (;;) {
            // Time first: a QUIC path that came up during a relay set-up longer
            // than the wait is not taken.
            if (NowMs() - quicStartTime >= param.quicWaitMs)
                break;
            const int32_t state = quicState.load();
            if (state == kQuicStateNone || state == kQuicStateServerConnected) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (state == kQuicStateFailed)
                break;
            // An event may have released the path since the state was read; quicConn_ is then null
            // and the relay stays active.
            std::lock_guard<std::mutex> lock(connMutex_);
            if (quicConn_) {
                activeConn_ = quicConn_;
                quicActive = true;
            }
            break;
        }
    }

    // Reached alike when QUIC was disabled, did not start, failed or came too late.
    if (!quicActive) {
        if (connParam.useWebsocket)
            quicState = kQuicStateWebsocket;
        ReleaseQuic(false);
    }
    if (result != 0 && !quicStarted)
        return result;
    LOG_INFO("using {} connection", quicActive ? "udp" : "tcp");
    return result;
}

int ConnectionMgr::Send(const void* buf, int len, bool alsoRelay) {
    std::shared_ptr<ConnInterface> active, quic;
    {
        std::lock_guard<std::mutex> lock(connMutex_);
        active = activeConn_;
        quic = quicConn_;
    }
    if (!active)
        return 0;
    // A path reports success as 0, while this method's 0 means no active path, so success is
    // turned into len at the end.
    int r = active->Send(buf, len);
    if (r != 0)
        return r;
    // Mirrors only while QUIC is active; with the relay active the bytes have already gone there
    // and would be sent twice. Once the QUIC path is released quic is null, which ends the
    // mirroring too.
    if (alsoRelay && sessionType.load() == 1 && quic && active == quic && relayConn_) {
        r = relayConn_->Send(buf, len);
        if (r != 0)
            return r;
    }
    return len;
}

int ConnectionMgr::Recv(void* buf, int len, bool fromRelay) {
    std::shared_ptr<ConnInterface> path;
    // A relay read without a relay path falls back to the active path.
    if (fromRelay && relayConn_) {
        path = relayConn_;
    } else {
        // Held only for the copy, so a blocking read does not keep Stop or an event from the
        // pointers.
        std::lock_guard<std::mutex> lock(connMutex_);
        path = activeConn_;
    }
    if (!path)
        return kRelayShortRecv;
    const int r = path->Recv(buf, len);
    return r == 0 ? len : r;
}

void ConnectionMgr::Stop() {
    if (auto relay = relayConn_) {
        // The flag goes up before stopRelay wakes blocked reads, so a woken reader can already see
        // it.
        relay->abortFlag = true;
        if (paths_.stopRelay)
            paths_.stopRelay(*relay);
    }
    std::shared_ptr<ConnInterface> quic, active;
    {
        std::lock_guard<std::mutex> lock(connMutex_);
        quic = quicConn_;
        active = activeConn_;
    }
    if (quic)
        quic->abortFlag = true;
    // A QUIC path that failed while active is no longer in quicConn but
    // still carries the reads; raise its flag too so they end.
    if (active && active != relayConn_)
        active->abortFlag = true;
}

void ConnectionMgr::OnUdpP2PServerConnected() {
    std::lock_guard<std::recursive_mutex> events(eventMutex_);
    if (closing_)
        return;
    serverConnectedTime = NowMs() - quicStartTime;
    LOG_INFO("quic server connected, {}", serverConnectedTime.load());
    quicState = kQuicStateServerConnected;
    // The copy keeps the path alive during connectPeer, and connMutex_ is free by then: an event
    // reported from inside that call may need it, and it is not recursive.
    if (auto quic = QuicConn()) {
        const int r = paths_.connectPeer ? paths_.connectPeer(*quic, connParam) : -1;
        if (r != 0)
            ReleaseQuic(true);
    }
    // quicError follows the progress: -101 from here, -102 once the peer's information arrives, 0
    // when the peer is connected.
    quicError = -101;
}

void ConnectionMgr::OnUdpP2PServerDisconnected(int reason, int code) {
    std::lock_guard<std::recursive_mutex> events(eventMutex_);
    if (closing_)
        return;
    // Reason 1 does not overwrite a value of -200 or below, so -207 stays while -101 becomes -5.
    // Reasons not listed leave quicError unchanged.
    if (reason == 3)
        quicError = -2;
    else if (reason == 5)
        quicError = code - 200;
    else if (reason == 1 && quicError.load() > -200)
        quicError = -5;
    LOG_INFO("quic server disconnected, {}, {}", reason, code);
    // The path stays in quicConn_; if Connect is still polling, it sees this state, stops waiting
    // and releases it.
    quicState = kQuicStateFailed;
}

void ConnectionMgr::OnUdpP2PPeerRecvConnInfo(int) {
    std::lock_guard<std::recursive_mutex> events(eventMutex_);
    if (closing_)
        return;
    peerInfoTime = NowMs() - quicStartTime;
    LOG_INFO("recv peer conn info, {}", peerInfoTime.load());
    quicError = -102;
}

void ConnectionMgr::OnUdpP2PPeerConnected() {
    std::lock_guard<std::recursive_mutex> events(eventMutex_);
    if (closing_)
        return;
    LOG_INFO("quic peer connected");
    peerConnectedTime = NowMs() - quicStartTime;
    // The kind comes from an earlier type event. If that left unknown or disconnected, quicState
    // does not move to a peer state here.
    const int32_t state = StateForType(peerConnType.load());
    if (state > 0)
        quicState = state;
    quicError = 0;
}

void ConnectionMgr::OnUdpP2PPeerDisconnected(int reason, int code) {
    std::lock_guard<std::recursive_mutex> events(eventMutex_);
    if (closing_)
        return;
    // As for the server, but with -300 as the limit: on reason 1, -302 is kept and -102 becomes
    // -5.
    if (reason == 4)
        quicError = -102;
    else if (reason == 6)
        quicError = code - 300;
    else if (reason == 1 && quicError.load() > -300)
        quicError = -5;
    LOG_INFO("quic peer disconnected, {}, {}", reason, code);
    // Only a peer that had been reached makes the path fail here. Before that just quicError
    // changes, and Connect goes on polling until its time is up.
    if (QuicConn() && IsPeerState(quicState.load())) {
        quicState = kQuicStateFailed;
        ReleaseQuic(true);
    }
}

void ConnectionMgr::OnUdpP2PPeerConnTypeChanged(int type) {
    std::lock_guard<std::recursive_mutex> events(eventMutex_);
    if (closing_)
        return;
    peerConnectedTime = NowMs() - quicStartTime;
    LOG_INFO("quic conn type changed, {}, {}", ConnTypeName(type), peerConnectedTime.load());
    peerConnType = type;
    const int32_t state = StateForType(type);
    // Before the peer is connected the kind is only remembered, for OnUdpP2PPeerConnected to use;
    // moving quicState now would let Connect switch to QUIC too early.
    if (IsPeerState(quicState.load()) && state > 0)
        quicState = state;
}
