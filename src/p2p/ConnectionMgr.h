#pragma once
// One byte stream to the remote computer over two possible paths: the relay
// path (always made, must succeed) and the peer-to-peer QUIC path (made when
// the parameters enable it). Connect starts QUIC without blocking, sets up
// the relay, then waits a bounded time for QUIC to reach the peer and
// switches to it when it does. The manager is also the QUIC path's event
// listener and records in public fields how far QUIC got and how long each
// stage took.
//
// Threads: Connect, Send, Recv and Stop run on the owner's threads; the
// events arrive on the QUIC path's threads, also while Connect polls. The
// path pointers sit behind one small mutex: a caller copies the pointer
// under it and calls outside it. A QUIC path released by an event is kept
// until the manager is destroyed, because the event runs on one of that
// path's own threads, which its destructor joins.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/IUdpP2PEvent.h"
#include "transport/ConnInterface.h"
#include "transport/ConnParam.h"

class IKibanaStatsListener;

// quicState values.
constexpr int32_t kQuicStateNone = 0;
constexpr int32_t kQuicStateWebsocket = 6;
constexpr int32_t kQuicStateServerConnected = 8;
constexpr int32_t kQuicStateTurn = 9;
constexpr int32_t kQuicStateStun = 10;
constexpr int32_t kQuicStateDirect = 11;
constexpr int32_t kQuicStateFailed = 12;

class ConnectionMgr : public IUdpP2PEvent {
public:
    // How the manager makes and drives its paths; the real paths by default,
    // fakes in tests. A maker returns null when it cannot make its path.
    struct PathOps {
        std::function<std::shared_ptr<ConnInterface>(const ConnParam&)> makeRelay;
        std::function<std::shared_ptr<ConnInterface>(const ConnParam&, IUdpP2PEvent*)> makeQuic;
        // Starts binding to the peer; 0 when started.
        std::function<int(ConnInterface& quic, const ConnParam&)> connectPeer;
        // Asks the relay path's client to end (wakes blocked reads).
        std::function<void(ConnInterface& relay)> stopRelay;
    };
    static PathOps RealPaths();

    explicit ConnectionMgr(const ConnParam& param, PathOps paths = RealPaths(),
                           IKibanaStatsListener* stats = nullptr);
    ~ConnectionMgr() override;
    ConnectionMgr(const ConnectionMgr&) = delete;
    ConnectionMgr& operator=(const ConnectionMgr&) = delete;

    void InitConnections();
    // The relay path's result (0 when it is set up), whichever path becomes
    // active.
    int Connect(const ConnParam& param);
    // len when sent, 0 without an active path, else the failing path's code.
    int Send(const void* buf, int len, bool alsoRelay);
    // len when len bytes are in buf, else the path's negative code.
    int Recv(void* buf, int len, bool fromRelay);
    void Stop();

    // The path pointers as they are now (copies).
    std::shared_ptr<ConnInterface> ActiveConn();
    std::shared_ptr<ConnInterface> QuicConn();
    // True while the active path is the QUIC path made for this manager.
    bool IsQuicActive();

    // IUdpP2PEvent (the QUIC path's threads).
    void OnUdpP2PServerConnected() override;
    void OnUdpP2PServerDisconnected(int reason, int code) override;
    void OnUdpP2PPeerRecvConnInfo(int info) override;
    void OnUdpP2PPeerConnected() override;
    void OnUdpP2PPeerDisconnected(int reason, int code) override;
    void OnUdpP2PPeerConnTypeChanged(int type) override;

    // 1 after construction; 2 for the file-only session. Relay mirroring of
    // Send happens only while it is 1.
    std::atomic<int64_t> sessionType{1};
    const ConnParam connParam;
    std::atomic<int32_t> quicState{kQuicStateNone};
    std::atomic<int32_t> peerConnType{0};
    std::atomic<int32_t> quicError{0};
    std::atomic<int64_t> quicStartTime{0};
    std::atomic<int64_t> serverConnectedTime{0};
    std::atomic<int64_t> peerInfoTime{0};
    std::atomic<int64_t> peerConnectedTime{0};
    std::atomic<int64_t> connectStartTime{0};
    std::atomic<int64_t> relayConnectTime{0};

private:
    // Drops quicConn. On one of the path's own threads the path is kept
    // until the manager goes (its destructor joins those threads).
    void ReleaseQuic(bool onPathThread);
    static int64_t NowMs();

    PathOps paths_;
    IKibanaStatsListener* stats_;  // kept, never called
    std::shared_ptr<ConnInterface> relayConn_;
    std::mutex connMutex_;  // guards activeConn_, quicConn_ and retired_
    std::shared_ptr<ConnInterface> activeConn_;
    std::shared_ptr<ConnInterface> quicConn_;
    std::vector<std::shared_ptr<ConnInterface>> retired_;
    // Held by every event for its whole run; the destructor takes it once to
    // shut events out, so no event holds the last reference of a path while
    // the paths are released. Recursive: a path may report an event from
    // inside a call an event made.
    std::recursive_mutex eventMutex_;
    bool closing_ = false;
};
