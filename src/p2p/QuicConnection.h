#pragma once
// The peer-to-peer transport path of a session. One UDP socket carries
// everything: the command QUIC connection to the rendezvous server, the data
// QUIC connection to the peer and the hole punches. Both QUIC clients talk to
// the socket's own port on loopback (the local hop); the router recognises
// them by their source address, adds or strips the 8-byte datagram header
// and forwards to the server or the peer.
//
// Threads: the worker (owned here, started by the constructor) runs the peer
// deadline, the punch bursts, the data-client start and the close step; the
// UDP socket's receive thread runs the router; the QUIC clients' workers
// deliver commands and stream bytes. The destructor joins all of them, so it
// must never run on one of those threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/IoMutex.h"
#include "p2p/IQuicClientEvent.h"
#include "p2p/IUdpP2PEvent.h"
#include "p2p/IUdpSocketEvent.h"
#include "p2p/P2PCommand.h"
#include "p2p/QuicClient.h"
#include "p2p/UdpAddress.h"
#include "p2p/UdpClient.h"
#include "transport/ConnInterface.h"

class QJsonObject;
class UdpPacket;

// Result codes of the peer-to-peer path.
constexpr int kP2PClosed = -85;
constexpr int kP2PNotReady = -93;
constexpr int kP2PBadArgument = -97;
constexpr int kP2PBusy = -100;

// Waits and intervals of the path.
struct QuicConnectionTimings {
    uint32_t punchIntervalMs = 200;
    uint32_t punchDurationMs = 10000;
    uint32_t bindRetryDelayMs = 100;
    int bindRetryMax = 20;
    // Command connection handshake, and its idle time, as Connect uses them.
    uint32_t serverConnectTimeoutMs = 3000;
    uint32_t serverIdleTimeoutMs = 60000;
    // How long a command may wait for the server's flow control.
    uint32_t serverSendTimeoutMs = 15000;
};

class QuicConnection : public ConnInterface, public IQuicClientEvent, public IUdpSocketEvent {
    Q_OBJECT
public:
    // Replaceable pieces: the local interface list of BIND, the UDP socket
    // and the clock (milliseconds).
    struct Environment {
        std::function<bool(std::vector<std::string>&)> listInterfaces;
        std::function<std::unique_ptr<IUdpClient>(IUdpSocketEvent*)> makeUdpClient;
        std::function<int64_t()> nowMs;
    };
    static Environment DefaultEnvironment();

    explicit QuicConnection(IUdpP2PEvent* listener, QuicConnectionTimings timings = {},
                            Environment env = DefaultEnvironment());
    ~QuicConnection() override;

    bool Init() override { return true; }
    // 1 once the command handshake was started (or a later step failed and
    // everything was released), -1 when the host does not resolve.
    int Connect(const ConnParam& param) override;
    int Send(const void* data, int len) override;
    int Recv(void* buf, int len) override;

    int ConnectServer(const char* key, const char* host, uint16_t port, const char* localAddress,
                      uint16_t localPort, uint32_t connectTimeoutMs, uint32_t idleTimeoutMs,
                      bool verify);
    int ConnectPeer(const char* peerKey, bool turn, bool stun, bool direct,
                    uint32_t connectTimeoutMs, uint32_t idleTimeoutMs, bool verify);
    void Release();

    // IUdpSocketEvent: the router.
    void OnUdpSocketRecv(const UdpAddress& from, const uint8_t* data, int len) override;
    // IQuicClientEvent.
    void OnQuicClientConnected(QuicClient* client) override;
    void OnQuicClientDisconnected(QuicClient* client) override;
    void OnQuicClientStreamStarted(QuicClient* client, QuicStream stream) override;
    void OnQuicClientDataSendComplete(QuicClient* client, int cancelled, const char* text) override;
    void OnQuicClientDataRecv(QuicClient* client, const uint8_t* data, uint32_t len) override;

public slots:
    void InitDataClient();
    void ReleaseDataClient();
    void SendHolePunchPkt();
    void PeerConnectTimeout();

private:
    friend class QuicConnectionTestPeer;

    bool RecvCmd(const uint8_t* data, uint32_t len);
    bool HandleCmdRegR(const QJsonObject& obj);
    bool HandleCmdBindR(const QJsonObject& obj);
    void InitPeerConn(std::vector<UdpAddress> candidates);
    bool SendCmdText(const std::string& text);
    void AppendReceived(const uint8_t* data, uint32_t len);
    void ThreadFunc();
    void Wake();
    void RequestClose();
    void ReleaseCmdClient();
    bool IsCmdClient(QuicClient* c);
    bool IsDataClient(QuicClient* c);
    // Routing helpers (router and worker).
    void RouteFromPeer(const UdpAddress& from, const uint8_t* data, int len);
    bool SendUdp(const UdpAddress& to, const void* data, uint32_t len);
    bool SendUdpWrapped(const UdpAddress& to, const UdpPacket& pkt);
    std::string PinKeyFor(const std::string& deviceId) const;

    IUdpP2PEvent* listener_;
    const QuicConnectionTimings timings_;
    const Environment env_;

    // Guards the client and socket pointers and the addresses below (the
    // candidate lock; taken before the UDP socket's own lock).
    std::mutex candidateMutex_;
    std::unique_ptr<IUdpClient> udp_;
    std::unique_ptr<QuicClient> cmdClient_;
    std::unique_ptr<QuicClient> dataClient_;
    UdpAddress serverAddress_;
    UdpAddress localUdpAddress_;
    UdpAddress cmdClientAddress_;
    UdpAddress dataClientAddress_;
    UdpAddress peerPublicAddress_;
    UdpAddress directAddress_;      // port 0: none confirmed yet
    UdpAddress firstPunchAddress_;  // port 0: none yet
    std::vector<UdpAddress> candidates_;
    std::string registrationKey_;
    std::string peerKey_;
    std::string bindText_;
    std::string verifyName_;
    std::string pinKey_;

    std::mutex dataClientMutex_;  // the whole of InitDataClient
    // Send against the release of the data client; held across a write.
    IoMutex sendMutex_{"I/O lock: QUIC writes"};

    std::atomic<QuicStream> cmdStream_{kNoQuicStream};
    std::atomic<QuicStream> dataStream_{kNoQuicStream};
    std::atomic<int> bindRetry_{0};
    std::atomic<bool> turnAllowed_{false}, stunAllowed_{false}, directAllowed_{false};
    std::atomic<uint32_t> connectTimeoutMs_{30000}, idleTimeoutMs_{60000};
    std::atomic<bool> verify_{false};
    std::atomic<bool> holePunching_{false};
    std::atomic<int64_t> nextPunchMs_{0}, punchEndMs_{0}, peerDeadlineMs_{0};
    std::atomic<bool> turnOn_{false}, stunReady_{false}, directReady_{false};
    std::atomic<bool> closeRequested_{false};
    std::atomic<bool> peerStartPending_{false};
    std::atomic<bool> bindPending_{false};

    std::mutex recvMutex_;
    std::condition_variable recvCond_;
    std::vector<uint8_t> recvBuf_;
    uint32_t readPos_ = 0, writePos_ = 0;

    std::mutex wakeMutex_;
    std::condition_variable wakeCond_;
    bool wakeSignal_ = false;
    std::thread worker_;
};
