/*
 * Carries a byte stream to a remote peer over QUIC while hiding the network path from it. Both
 * QUIC clients connect to a loopback UDP socket owned here, and the router in OnUdpSocketRecv
 * wraps their datagrams for the relay server or the peer and unwraps what comes back. The command
 * client registers and asks for a bind; the reply starts hole punching and the data client, which
 * replaces it. Callbacks only set state and flags; the worker thread acts on them, since a client
 * must not be closed from its own callback. candidateMutex_ guards clients, socket and addresses.
 */
#include "p2p/QuicConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/ClientData.h"
#include "common/DeviceIdentity.h"
#include "core/GlobalObjects.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "common/UserSettings.h"
#include "p2p/UdpPacketCmd.h"
#include "p2p/UdpPacketData.h"
#include "p2p/UdpPacketHolePunch.h"
#include "common/ThreadCheck.h"

namespace {

// Both the first size of the receive buffer and the spare room added whenever it has to grow, so
// that a run of small messages does not reallocate each time.
constexpr uint32_t kRecvBufferStep = 1000000;
constexpr uint16_t kCmdReadUnit = 1400;
// Upper bound of one worker wait: the owner may raise abortFlag without a
// wake-up.
constexpr int64_t kWorkerMaxWaitMs = 20;

// Returns a pointer into the given path, not a copy, so it is valid only as long as the path is.
// "src/p2p/A.cpp" gives "A.cpp"; a path without a slash comes back unchanged.
const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// Per-datagram traces carry the source file and line.
#define P2P_TRACE(fmtstr, ...)                                                                 \
    do {                                                                                       \
        auto zl_logger_ = GetLogger().Get();                                                   \
        if (zl_logger_ && zl_logger_->should_log(spdlog::level::trace))                        \
            zl_logger_->trace("[{}:{}] " fmtstr, BaseName(__FILE__), __LINE__, ##__VA_ARGS__); \
    } while (0)

// Supplies the real interfaces, socket and clock. A replacement must fill makeUdpClient and nowMs,
// which are called without a check; only listInterfaces is tested for being empty.
QuicConnection::Environment QuicConnection::DefaultEnvironment() {
    Environment env;
    env.listInterfaces = [](std::vector<std::string>& out) { return ListLocalInterfaces(out); };
    env.makeUdpClient = [](IUdpSocketEvent* l) -> std::unique_ptr<IUdpClient> {
        return std::make_unique<UdpClient>(l);
    };
    // Wall-clock milliseconds. The bind and punch deadlines are sums of this value and a duration,
    // so they can be compared only with later values of the same clock.
    env.nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return env;
}

QuicConnection::QuicConnection(IUdpP2PEvent* listener, QuicConnectionTimings timings,
                               Environment env)
    : listener_(listener), timings_(timings), env_(std::move(env)) {
    // Started in the constructor body, when the members the thread reads are already initialised.
    worker_ = std::thread([this] { ThreadFunc(); });
}

// The worker is joined before Release, because a running worker could still create a data client
// after Release had cleared it. Wake cuts short the wait it may be in.
QuicConnection::~QuicConnection() {
    abortFlag = true;
    Wake();
    if (worker_.joinable())
        worker_.join();
    Release();
    LOG_INFO("QuicConnection Closed");
}

// The flag is set under the mutex the worker holds while it tests the flag and goes to sleep, so a
// wake-up raised just before the wait is not lost: the worker sees the flag and skips the wait.
void QuicConnection::Wake() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wakeSignal_ = true;
    }
    wakeCond_.notify_all();
}

// Only asks for the shutdown; the worker does it. QUIC callbacks run on threads that closing a
// client joins, so closing from there would make a thread wait for itself.
void QuicConnection::RequestClose() {
    closeRequested_ = true;
    Wake();
}

// Tells which client a callback came from. A client that was moved out for release no longer
// matches, so late callbacks from it are ignored. The lock also makes callbacks wait while a
// client is being set up, until its address is known to the router.
bool QuicConnection::IsCmdClient(QuicClient* c) {
    std::lock_guard<std::mutex> lock(candidateMutex_);
    return c && c == cmdClient_.get();
}

bool QuicConnection::IsDataClient(QuicClient* c) {
    std::lock_guard<std::mutex> lock(candidateMutex_);
    return c && c == dataClient_.get();
}

std::string QuicConnection::PinKeyFor(const std::string& deviceId) const {
    if (deviceId.empty())
        return std::string();  // nothing to pin against: the handshake fails
    std::string account;
    if (auto data = GetClientData().lock())
        account = data->GetAccountName();
    // The pin sits in the account's own group, beside its other values.
    const std::string key = "P2PPeerCertSha256/" + deviceId;
    // The explicit length keeps the whole key, and Latin-1 maps each byte to one character, so
    // different device ids cannot collapse into one key through a failed decoding.
    return UserSettings::AccountKey(UserSettings::AccountGroup(account),
                                    QString::fromLatin1(key.data(), static_cast<int>(key.size())))
        .toStdString();
}

// Stores the pin key first, since the data client created much later reads it, then starts the
// server connection. The answer to the registration comes through the listener, not through the
// return value. It blocks on name resolution, hence the check against the GUI thread.
int QuicConnection::Connect(const ConnParam& p) {
    threadcheck::AssertNotGuiThread("QUIC connect");
    LOG_INFO("udp connecting, {}:{}", p.quicServerHost, p.quicServerPort);
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        pinKey_ = PinKeyFor(p.deviceId);
    }
    return ConnectServer(p.quicKey.c_str(), p.quicServerHost.c_str(),
                         static_cast<uint16_t>(p.quicServerPort), nullptr, 0,
                         timings_.serverConnectTimeoutMs, timings_.serverIdleTimeoutMs, false);
}

int QuicConnection::ConnectServer(const char* key, const char* host, uint16_t port,
                                  const char* localAddress, uint16_t localPort,
                                  uint32_t connectTimeoutMs, uint32_t idleTimeoutMs, bool verify) {
    addrinfo hints{};
    // Only IPv4 results are asked for, and the first one is used; the cast to sockaddr_in below
    // depends on this family.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (!host || !*host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        LOG_ERROR("cannot get ip from hostname, {}", host ? host : "");
        if (res)
            freeaddrinfo(res);
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof(text));
    freeaddrinfo(res);

    // Drops the clients, socket and received bytes of an earlier connection. It must run before
    // the lock below is taken, because it takes the same mutex itself.
    Release();

    std::unique_ptr<IUdpClient> udp = env_.makeUdpClient(this);
    std::lock_guard<std::mutex> lock(candidateMutex_);
    registrationKey_ = key ? key : "";
    serverAddress_ = UdpAddress(AF_INET, text, port);
    verifyName_ = host;
    udp_ = std::move(udp);
    if (!udp_ || !udp_->Open(AF_INET, localAddress, localPort)) {
        LOG_ERROR("failed to init udp client");
        // The socket is moved out and destroyed with the mutex released, as is the Release call,
        // which locks it again. The mutex must be locked once more before returning, because the
        // lock_guard unlocks it on the way out.
        auto dead = std::move(udp_);
        candidateMutex_.unlock();
        dead.reset();
        Release();
        candidateMutex_.lock();
        return 1;
    }
    // This is where the QUIC clients connect instead of the real server. Connect passes no address
    // and port 0, so the loopback address and the port the socket really got are used.
    localUdpAddress_ =
        UdpAddress(AF_INET, localAddress ? localAddress : "127.0.0.1", udp_->LocalPort());
    LOG_INFO("init udp port {}", udp_->LocalPort());

    // The candidate lock stays held across Connect, so the router learns the
    // client's own address before it sees the client's first datagram.
    cmdClient_ = std::make_unique<QuicClient>(this);
    cmdClient_->idleTimeoutMs = idleTimeoutMs;
    cmdClient_->verifyPeer = verify;
    cmdClient_->readUnit = kCmdReadUnit;
    cmdClient_->sendTimeoutMs = timings_.serverSendTimeoutMs;
    // Commands are small and a command the server's flow control holds back
    // must fail its Send, not sit in a queue.
    cmdClient_->sendQueueBytes = 0;
    // The name as given, not the resolved address: the client's QUIC peer address is loopback, so
    // the certificate has to be matched against the host name.
    cmdClient_->verifyName = host;
    if (cmdClient_->Connect(AF_INET, localUdpAddress_.AddressText().c_str(),
                            localUdpAddress_.Port(), connectTimeoutMs) != 0) {
        LOG_ERROR("failed to init cmd quic client");
        // Unlocked by hand because Release takes this mutex and also waits for client threads that
        // may want it; locked again for the lock_guard.
        candidateMutex_.unlock();
        Release();
        candidateMutex_.lock();
        return 1;
    }
    // The router recognises the command client by this source address: loopback plus the port the
    // client's own socket was given.
    cmdClientAddress_ =
        UdpAddress(AF_INET, localUdpAddress_.AddressText().c_str(), cmdClient_->localPort);
    LOG_INFO("cmd client started {}", cmdClientAddress_.EndpointText());
    return 1;
}

void QuicConnection::ReleaseCmdClient() {
    // The client is moved out under the lock but closed without it. Close joins threads whose
    // callbacks take candidateMutex_, so closing under the lock would deadlock. With the pointer
    // already gone, their callbacks find no matching client and do nothing.
    std::unique_ptr<QuicClient> cmd;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        cmd = std::move(cmdClient_);
        cmdStream_ = kNoQuicStream;
    }
    if (cmd) {
        cmd->Close();
        cmd.reset();
        LOG_DEBUG("release cmd-client");
    }
}

// Clients go before the socket, since their datagrams leave through it. Nothing happens for parts
// that are already gone, so it can be called repeatedly.
void QuicConnection::Release() {
    ReleaseCmdClient();
    ReleaseDataClient();
    std::unique_ptr<IUdpClient> udp;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        // Moved out so that the router finds no socket from here on, and closed without the lock
        // that OnUdpSocketRecv also takes.
        udp = std::move(udp_);
    }
    if (udp) {
        udp->Close();
        udp.reset();
        LOG_DEBUG("release udp");
    }
    std::lock_guard<std::mutex> lock(recvMutex_);
    // Swapping with an empty vector frees the memory, which clear would keep. AppendReceived
    // allocates again when it finds the buffer empty.
    std::vector<uint8_t>().swap(recvBuf_);
    readPos_ = writePos_ = 0;
}

// Closes the data client outside the lock, for the same reason as the command client, and then
// forgets the state of the bind: candidates, peer key and the pending and punching flags. Clearing
// peerStartPending_ keeps the worker from starting another data client.
void QuicConnection::ReleaseDataClient() {
    std::unique_ptr<QuicClient> data;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        data = std::move(dataClient_);
        dataStream_ = kNoQuicStream;
    }
    if (data) {
        data->Close();
        data.reset();
        LOG_INFO("release data-quic client");
    }
    std::lock_guard<std::mutex> lock(candidateMutex_);
    candidates_.clear();
    bindPending_ = false;
    peerKey_.clear();
    holePunching_ = false;
    turnOn_ = false;
    stunReady_ = false;
    peerStartPending_ = false;
}

// ---- Registration and commands ----

bool QuicConnection::SendCmdText(const std::string& text) {
    // The pointer is copied under the lock and used without it, because Send can block under flow
    // control and the router needs the lock to move the very datagrams it waits for.
    QuicClient* cmd = nullptr;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        cmd = cmdClient_.get();
    }
    // The client is closed and deleted only after its threads (the callers
    // here) have ended, or by the owner of this call.
    if (!cmd)
        return false;
    // One more than the text length, so the terminating NUL travels with the message: a text of 20
    // characters is sent as 21 bytes.
    return cmd->Send(cmdStream_, text.c_str(), static_cast<uint32_t>(text.size() + 1)) == 0;
}

// Runs once the handshake is done and opens the stream this side will use. It then calls the
// stream-started handler itself, so a locally opened stream takes the same path as a reported one:
// the command stream sends REG, the data stream completes the bind.
void QuicConnection::OnQuicClientConnected(QuicClient* client) {
    if (IsCmdClient(client)) {
        QuicStream s = kNoQuicStream;
        if (client->OpenStream(&s) != 0) {
            LOG_ERROR("failed to open cmd stream");
            client->Stop();
            if (listener_)
                listener_->OnUdpP2PServerDisconnected(1, 0);
            s = kNoQuicStream;
        }
        cmdStream_ = s;
        OnQuicClientStreamStarted(client, cmdStream_);
    } else if (IsDataClient(client)) {
        QuicStream s = kNoQuicStream;
        if (client->OpenStream(&s) != 0) {
            LOG_ERROR("failed to open data stream");
            client->Stop();
            dataStream_ = kNoQuicStream;
            if (listener_)
                listener_->OnUdpP2PServerDisconnected(1, 0);
            RequestClose();
        } else {
            dataStream_ = s;
        }
        OnQuicClientStreamStarted(client, dataStream_);
    }
}

// A stream other than the stored one is ignored, so REG is sent and the peer reported only for the
// stream opened here.
void QuicConnection::OnQuicClientStreamStarted(QuicClient* client, QuicStream stream) {
    if (IsCmdClient(client)) {
        if (stream != cmdStream_)
            return;
        std::string key;
        {
            std::lock_guard<std::mutex> lock(candidateMutex_);
            key = registrationKey_;
        }
        const std::string text = BuildRegText(key);
        // The text is built a second time with the key masked, so the registration key stays out
        // of the log.
        LOG_DEBUG("send cmd 'REG', {}", BuildRegText(MaskSecret(key)));
        if (!SendCmdText(text)) {
            client->Stop();
            LOG_ERROR("failed to send data to relay");
            if (listener_)
                listener_->OnUdpP2PServerDisconnected(0, 0);
        }
    } else if (IsDataClient(client)) {
        // bindPending_ lets the peer be reported once per bind, and clearing it also ends the
        // worker's deadline check. After a failed OpenStream the stream is kNoQuicStream and
        // nothing is reported.
        if (bindPending_ && stream != kNoQuicStream && stream == dataStream_) {
            LOG_INFO("data stream ready");
            bindPending_ = false;
            if (listener_)
                listener_->OnUdpP2PPeerConnected();
        }
    }
}

// Reports the loss and leaves the closing to the worker. When the worker itself releases the
// command client before starting the data client, the client no longer matches, so that planned
// end is not reported as a lost server.
void QuicConnection::OnQuicClientDisconnected(QuicClient* client) {
    if (IsCmdClient(client)) {
        cmdStream_ = kNoQuicStream;
        if (listener_)
            listener_->OnUdpP2PServerDisconnected(1, 0);
        RequestClose();
    } else if (IsDataClient(client)) {
        dataStream_ = kNoQuicStream;
        if (listener_)
            listener_->OnUdpP2PPeerDisconnected(1, 0);
        RequestClose();
    }
}

// Affects nothing but the log: the sent text is parsed again to name its command. The length
// includes the NUL, as it did when the text was sent.
void QuicConnection::OnQuicClientDataSendComplete(QuicClient* client, int cancelled,
                                                  const char* text) {
    if (!IsCmdClient(client) || !text)
        return;
    QJsonObject obj;
    std::string error;
    const std::string t(text);
    switch (ParseCommandMessage(reinterpret_cast<const uint8_t*>(t.c_str()),
                                static_cast<uint32_t>(t.size() + 1), obj, error)) {
        case CmdParseStatus::kOk:
            LOG_DEBUG("cmd send complete, cmd {}, cancel {}", obj.value("cmd").toInt(),
                      cancelled ? "Y" : "N");
            break;
        case CmdParseStatus::kNoCmd:
            LOG_ERROR("cmd send complete, invalid format '{}'", "cmd");
            break;
        default:
            LOG_ERROR("cmd send complete, invalid format {}", error);
            break;
    }
}

void QuicConnection::OnQuicClientDataRecv(QuicClient* client, const uint8_t* data, uint32_t len) {
    if (IsCmdClient(client)) {
        // A message that cannot be handled ends the whole connection, not just the command: the
        // client is stopped, the listener gets code 3 and the worker closes.
        if (!RecvCmd(data, len)) {
            client->Stop();
            if (listener_)
                listener_->OnUdpP2PServerDisconnected(3, 0);
            RequestClose();
        }
    } else if (IsDataClient(client)) {
        AppendReceived(data, len);
    }
}

// Returns false when the connection must be given up, true when it can go on. A refused bind also
// returns true, since its handler has already told the listener and asked for the close.
bool QuicConnection::RecvCmd(const uint8_t* data, uint32_t len) {
    QJsonObject obj;
    std::string error;
    switch (ParseCommandMessage(data, len, obj, error)) {
        case CmdParseStatus::kEmpty:
            return false;
        case CmdParseStatus::kBadJson:
            LOG_ERROR("invalid format {}", error);
            return false;
        case CmdParseStatus::kNoCmd:
            LOG_ERROR("cmd send complete, invalid format '{}'", "cmd");
            return false;
        case CmdParseStatus::kOk:
            break;
    }
    const int cmd = obj.value("cmd").toInt();
    if (cmd == kP2PCmdRegR)
        return HandleCmdRegR(obj);
    if (cmd == kP2PCmdBindR)
        return HandleCmdBindR(obj);
    LOG_ERROR("unknown cmd type {}", cmd);
    return false;
}

bool QuicConnection::HandleCmdRegR(const QJsonObject& obj) {
    LOG_INFO("HandleCmdRegR");
    if (!obj.contains("result")) {
        LOG_ERROR("invalid format '{}'", "result");
        return false;
    }
    // toInt gives 0 for a value that is not a number, so such a result counts as a refusal.
    const int result = obj.value("result").toInt();
    if (result == 1) {
        if (listener_)
            listener_->OnUdpP2PServerConnected();
        return true;
    }
    LOG_ERROR("'REG_R' result {}", result);
    if (listener_)
        listener_->OnUdpP2PServerDisconnected(5, result);
    return false;
}

// Handles the server's answer to BIND: sends it again while the peer is not ready, gives up on
// other refusals, and on success stores what the server allows and starts the peer connection.
bool QuicConnection::HandleCmdBindR(const QJsonObject& obj) {
    LOG_INFO("HandleCmdBindR");
    if (!obj.contains("result")) {
        LOG_ERROR("invalid format '{}'", "result");
        return false;
    }
    const int result = obj.value("result").toInt();
    if (result != 1) {
        LOG_INFO("'BIND_R' result {}", result);
        // The count is tested before it is raised, so a maximum of 3 allows three repeats with the
        // count at 0, 1 and 2; the fourth not-ready answer finds 3 and reports the failure.
        // Repeats do not extend the deadline set in ConnectPeer, so the worker can time out first.
        if (result == kBindResultPeerNotReady && bindRetry_ < timings_.bindRetryMax) {
            ++bindRetry_;
            // Sleeps on the callback's own thread, without a lock held, so the router keeps
            // running.
            std::this_thread::sleep_for(std::chrono::milliseconds(timings_.bindRetryDelayMs));
            LOG_INFO("send cmd 'BIND' again");
            std::string text;
            {
                // bindText_ is the request exactly as ConnectPeer built it, so a repeat offers the
                // same modes and local addresses.
                std::lock_guard<std::mutex> lock(candidateMutex_);
                text = bindText_;
            }
            if (!SendCmdText(text)) {
                LOG_ERROR("failed to send data to relay");
                return false;
            }
            return true;
        }
        if (listener_)
            listener_->OnUdpP2PPeerDisconnected(6, result);
        RequestClose();
        return true;
    }
    BindReply reply = ReadBindReply(obj);
    turnAllowed_ = reply.turn;
    stunAllowed_ = reply.stun;
    if (reply.hasPublicAddress) {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        peerPublicAddress_ = reply.publicAddress;
    }
    if (reply.hasPublicAddress)
        LOG_DEBUG("peer public addr {}", reply.publicAddress.EndpointText());
    directAllowed_ = reply.direct;
    // An incomplete reply returns false, which makes the caller close the connection with code 3.
    if (!reply.missingKey.empty()) {
        LOG_ERROR("invalid format '{}'", reply.missingKey);
        return false;
    }
    for (const auto& c : reply.candidates)
        LOG_DEBUG("peer local addr {}", c.EndpointText());
    if (reply.droppedCandidates > 0)
        LOG_WARN("{} peer local addresses left out: not unicast, repeated or beyond the first {}",
                 reply.droppedCandidates, kMaxPeerCandidates);
    if (listener_)
        listener_->OnUdpP2PPeerRecvConnInfo(0);
    // Last use of the candidates: they are moved away, so logging and counting have to come
    // before.
    InitPeerConn(std::move(reply.candidates));
    std::string peerKey;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        peerKey = peerKey_;
    }
    LOG_INFO("start peer connection... remote peer {}", MaskSecret(peerKey));
    return true;
}

// Asks the server to bind to a peer and returns once the request is sent; the outcome comes
// through the listener. It needs an open command stream, no bind in progress, no data stream and
// at least one enabled mode.
int QuicConnection::ConnectPeer(const char* peerKey, bool turn, bool stun, bool direct,
                                uint32_t connectTimeoutMs, uint32_t idleTimeoutMs, bool verify) {
    if (!peerKey)
        return kP2PBadArgument;
    if (cmdStream_ == kNoQuicStream) {
        LOG_ERROR("cmd stream not ready");
        return kP2PNotReady;
    }
    if (bindPending_ || dataStream_ != kNoQuicStream) {
        std::string stored;
        {
            std::lock_guard<std::mutex> lock(candidateMutex_);
            stored = peerKey_;
        }
        LOG_ERROR("another peer connecting... {}", MaskSecret(stored));
        return kP2PBusy;
    }
    if (!turn && !stun && !direct) {
        LOG_ERROR("at least one connection mode needs to be enabled");
        return kP2PBusy;
    }
    LOG_INFO("start to bind peer, client mode, conn type {} {} {}, key {}", turn ? 1 : 0,
             stun ? 1 : 0, direct ? 1 : 0, MaskSecret(peerKey));
    // Local addresses are collected only for the direct mode; otherwise the list goes out empty.
    std::vector<std::string> local;
    if (direct && env_.listInterfaces)
        env_.listInterfaces(local);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        // The port is that of the shared UDP socket, not of a QUIC client, because peers must
        // reach the router, which forwards to the data client.
        bindText_ = BuildBindText(peerKey, turn, stun, direct, local, localUdpAddress_.Port());
        text = bindText_;
    }
    bindRetry_ = 0;
    LOG_INFO("send cmd 'BIND'");
    // Set before sending: BIND_R may arrive before SendCmdText returns.
    turnAllowed_ = stunAllowed_ = directAllowed_ = false;
    connectTimeoutMs_ = connectTimeoutMs;
    idleTimeoutMs_ = idleTimeoutMs;
    verify_ = verify;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        peerKey_ = peerKey;
    }
    // The deadline is stored before bindPending_ is raised. The worker tests the flag first and
    // the deadline second, so in the other order it could compare with an old deadline and time
    // out at once.
    peerDeadlineMs_ = env_.nowMs() + connectTimeoutMs;
    bindPending_ = true;
    if (!SendCmdText(text)) {
        bindPending_ = false;
        return kP2PBusy;
    }
    // Lets the worker work out its sleep again with the new deadline.
    Wake();
    return 0;
}

// Turns the server's permissions into work for the worker: it marks the data client as due, opens
// the relay path if allowed and schedules hole punching. No packet is sent here.
void QuicConnection::InitPeerConn(std::vector<UdpAddress> candidates) {
    if (!turnAllowed_)
        LOG_INFO("disable turn");
    if (!stunAllowed_)
        LOG_INFO("disable stun");
    if (!directAllowed_)
        LOG_INFO("disable direct");
    // Past the deadline the reply is late, whether or not the worker has
    // reported the time-out yet (it still does, once).
    if (!bindPending_ || env_.nowMs() > peerDeadlineMs_.load()) {
        std::string peerKey;
        {
            std::lock_guard<std::mutex> lock(candidateMutex_);
            peerKey = peerKey_;
        }
        LOG_ERROR("wait cmd 'BIND_R' timeout... {}", MaskSecret(peerKey));
        return;
    }
    peerStartPending_ = true;
    if (turnAllowed_) {
        turnOn_ = true;
        LOG_INFO("start turn");
        if (listener_)
            listener_->OnUdpP2PPeerConnTypeChanged(kP2PConnTurn);
    }
    if (directAllowed_) {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        candidates_ = std::move(candidates);
        // A peer may have punched before this reply arrived, and the assignment above has just
        // replaced the list RouteFromPeer added its address to. It is put back unless the server
        // named it too.
        if (firstPunchAddress_.Port() != 0 && std::find(candidates_.begin(), candidates_.end(),
                                                        firstPunchAddress_) == candidates_.end()) {
            LOG_INFO("behind NAT detected, {}", firstPunchAddress_.EndpointText());
            candidates_.push_back(firstPunchAddress_);
        }
    }
    if (stunAllowed_ || directAllowed_) {
        const int64_t now = env_.nowMs();
        // Times are set before holePunching_, which the worker tests first. With now at 1000 and a
        // duration of 5000, punching ends after 6000; the next punch is due at 1000, so the first
        // round leaves on the worker's next pass.
        punchEndMs_ = now + timings_.punchDurationMs;
        nextPunchMs_ = now;
        holePunching_ = true;
        if (directAllowed_)
            LOG_INFO("start direct");
        if (stunAllowed_)
            LOG_INFO("start stun");
    }
    Wake();
}

// Runs on the worker, which finds the close request later in the same pass.
void QuicConnection::PeerConnectTimeout() {
    LOG_ERROR("peer connection timeout");
    if (listener_)
        listener_->OnUdpP2PPeerDisconnected(4, 0);
    RequestClose();
}

// ---- Worker ----

void QuicConnection::ThreadFunc() {
    while (!abortFlag) {
        bool busy = false;
        const int64_t now = env_.nowMs();
        // The flag is cleared before reporting, so the time-out is reported once. The deadline
        // itself still counts as in time; only a later moment is too late.
        if (bindPending_ && now > peerDeadlineMs_) {
            bindPending_ = false;
            PeerConnectTimeout();
            busy = true;
        }
        if (holePunching_) {
            if (now > punchEndMs_) {
                LOG_ERROR("hole punching timeout, stop hole punching");
                holePunching_ = false;
            } else if (now >= nextPunchMs_) {
                // Scheduled from the current time, not from the missed slot, so a delayed worker
                // sends one round and does not catch up with a burst.
                nextPunchMs_ = now + timings_.punchIntervalMs;
                SendHolePunchPkt();
            }
        }
        // The flag stays set until InitDataClient finds a usable path, so this is tried on each
        // pass; the release does nothing after the first time. The command connection is gone
        // before the data client starts.
        if (peerStartPending_) {
            ReleaseCmdClient();
            InitDataClient();
        }
        if (closeRequested_) {
            // abortFlag is raised before the send lock is taken, so a sender that gets the lock
            // after the release sees it and returns. The client is stopped first because a sender
            // holds that lock while it waits; without the stop, the worker would wait for the
            // sender.
            abortFlag = true;
            closeRequested_ = false;
            // A Send waiting on the data client returns at once.
            {
                std::lock_guard<std::mutex> lock(candidateMutex_);
                if (dataClient_)
                    dataClient_->Stop();
            }
            {
                std::lock_guard<IoMutex> lock(sendMutex_);
                ReleaseDataClient();
            }
            recvCond_.notify_all();
            break;
        }
        if (busy)
            continue;
        // Sleep until the next deadline or a state change.
        int64_t wait = kWorkerMaxWaitMs;
        if (holePunching_)
            wait = std::min<int64_t>(wait, nextPunchMs_ - env_.nowMs());
        // One millisecond past the deadline, because the check above needs a strictly later time:
        // for a deadline of 5000 it first holds at 5001.
        if (bindPending_)
            wait = std::min<int64_t>(wait, peerDeadlineMs_ + 1 - env_.nowMs());
        // wakeSignal_ is tested and cleared under wakeMutex_. A signal that came during the pass
        // skips the sleep, and a wait of zero or less starts the next pass at once.
        std::unique_lock<std::mutex> lock(wakeMutex_);
        if (wait > 0 && !wakeSignal_)
            wakeCond_.wait_for(lock, std::chrono::milliseconds(wait),
                               [this] { return wakeSignal_; });
        wakeSignal_ = false;
    }
    recvCond_.notify_all();
}

// Creates the data client when a path to the peer exists. With the relay allowed that is at once;
// otherwise it returns with peerStartPending_ still set until a punch reply marks a direct or
// public path ready.
void QuicConnection::InitDataClient() {
    std::lock_guard<std::mutex> guard(dataClientMutex_);
    if (!turnAllowed_ && !stunReady_ && !directReady_)
        return;
    peerStartPending_ = false;
    LOG_INFO("Init quic data client...");
    std::unique_ptr<QuicClient> old;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        // Only the old client is taken out. ReleaseDataClient would also clear the candidates, the
        // relay flag and the pending bind, which the new client still needs.
        old = std::move(dataClient_);
    }
    if (old)
        old->Close();
    old.reset();
    std::unique_lock<std::mutex> lock(candidateMutex_);
    dataClient_ = std::make_unique<QuicClient>(this);
    dataClient_->idleTimeoutMs = idleTimeoutMs_;
    dataClient_->verifyPeer = verify_;
    // verifyName stays empty for this client, so the peer's certificate is held against the pin
    // stored for the device.
    dataClient_->pinKey = pinKey_;
    // The router must know the client's port before its first datagram, so
    // the candidate lock stays held across Connect.
    const int rc =
        dataClient_->Connect(localUdpAddress_.Family(), localUdpAddress_.AddressText().c_str(),
                             localUdpAddress_.Port(), connectTimeoutMs_);
    if (rc == 0) {
        dataClientAddress_ =
            UdpAddress(localUdpAddress_.Family(), localUdpAddress_.AddressText().c_str(),
                       dataClient_->localPort);
        LOG_INFO("data client started {}", dataClientAddress_.EndpointText());
        return;
    }
    // ReleaseDataClient takes this mutex itself and closes the client, whose threads may be
    // waiting for it.
    lock.unlock();
    LOG_ERROR("failed to init data-quic client");
    ReleaseDataClient();
}

// ---- Send and Recv ----

int QuicConnection::Send(const void* data, int len) {
    threadcheck::AssertNotGuiThread("QUIC send");
    // Held for the whole send, so messages from several callers do not run at the same time and
    // the worker cannot release the client in use.
    std::lock_guard<IoMutex> guard(sendMutex_);
    // Tested after the lock is taken: a caller that waited while the worker released the client
    // finds the flag already raised.
    if (abortFlag)
        return kP2PClosed;
    if (!data || len <= 0) {
        LOG_ERROR("no data");
        return kP2PBadArgument;
    }
    QuicClient* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        client = dataClient_.get();
    }
    // The send lock keeps the worker from releasing the client meanwhile;
    // InitDataClient replaces it only before the stream is up.
    if (!client)
        return 0;
    return client->Send(dataStream_, data, static_cast<uint32_t>(len));
}

// Blocks until exactly len bytes are there and then takes them; a shorter remainder stays buffered
// and nothing partial is returned. Message borders are not kept: two messages of 30 bytes satisfy
// one call for 60. A length of 0 returns 0 at once.
int QuicConnection::Recv(void* buf, int len) {
    threadcheck::AssertNotGuiThread("QUIC receive");
    if (len < 0)
        return kP2PBadArgument;
    std::unique_lock<std::mutex> lock(recvMutex_);
    for (;;) {
        // Tested before the data, so bytes still buffered are not handed out after a close.
        if (abortFlag)
            return kP2PClosed;
        if (writePos_ - readPos_ >= static_cast<uint32_t>(len)) {
            if (len > 0)
                std::memcpy(buf, recvBuf_.data() + readPos_, static_cast<size_t>(len));
            readPos_ += static_cast<uint32_t>(len);
            return 0;
        }
        // Bounded: the owner may raise abortFlag without a wake-up.
        recvCond_.wait_for(lock, std::chrono::milliseconds(kWorkerMaxWaitMs));
    }
}

// Appends to one flat buffer whose unread bytes lie between readPos_ and writePos_. Space before
// readPos_ is reclaimed only when the tail is too short, which avoids a move for each message.
void QuicConnection::AppendReceived(const uint8_t* data, uint32_t len) {
    if (!data || len == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(recvMutex_);
        if (recvBuf_.empty()) {
            recvBuf_.resize(kRecvBufferStep);
            readPos_ = writePos_ = 0;
        }
        const uint32_t capacity = static_cast<uint32_t>(recvBuf_.size());
        // Example with a capacity of 1000000, readPos_ 900000, writePos_ 990000 and 50000 new
        // bytes: the tail has 10000, but only 90000 are unread, so they move to the front and
        // writePos_ ends at 140000. With readPos_ 0 instead, 990000 are unread, moving cannot
        // help, and the buffer grows to 2040000.
        if (capacity - writePos_ < len) {
            const uint32_t unread = writePos_ - readPos_;
            if (capacity - unread < len) {
                std::vector<uint8_t> grown(static_cast<size_t>(len) + unread + kRecvBufferStep);
                std::memcpy(grown.data(), recvBuf_.data() + readPos_, unread);
                recvBuf_.swap(grown);
            } else {
                // Source and target may overlap, which memmove allows and memcpy does not.
                std::memmove(recvBuf_.data(), recvBuf_.data() + readPos_, unread);
            }
            readPos_ = 0;
            writePos_ = unread;
        }
        std::memcpy(recvBuf_.data() + writePos_, data, len);
        writePos_ += len;
    }
    recvCond_.notify_all();
}

// ---- Router and hole punching ----

bool QuicConnection::SendUdp(const UdpAddress& to, const void* data, uint32_t len) {
    // Called with the candidate lock held (it keeps the socket alive).
    return udp_ && udp_->SendTo(to, data, len);
}

bool QuicConnection::SendUdpWrapped(const UdpAddress& to, const UdpPacket& pkt) {
    // Called with the candidate lock held. The header and the QUIC datagram
    // leave as one datagram without being copied together first.
    return udp_ && udp_->SendToWithHeader(to, pkt.Header(), kUdpPacketHeaderSize, pkt.Payload(),
                                          pkt.PayloadLen());
}

// Routes each datagram by its sender: command client to relay, relay to the client its packet type
// names, data client to the best path, anything else to RouteFromPeer. The lock is held while
// routing, so clients, addresses and socket cannot change between choice and send.
void QuicConnection::OnUdpSocketRecv(const UdpAddress& from, const uint8_t* data, int len) {
    if (!data || len < 0)
        return;
    const uint32_t n = static_cast<uint32_t>(len);
    P2P_TRACE("recv udp data, {} {}", from.EndpointText(), len);
    std::unique_lock<std::mutex> lock(candidateMutex_);
    // An address not yet set has port 0, so the port test keeps it from matching a sender.
    if (cmdClientAddress_.Port() != 0 && from == cmdClientAddress_) {
        P2P_TRACE("recv from cmd-client, len {}", len);
        P2P_TRACE("send 'cmd' to relay, len {}", len);
        UdpPacketCmd pkt(data, n);
        if (!SendUdpWrapped(serverAddress_, pkt))
            LOG_ERROR("failed to send 'cmd' to relay");
        return;
    }
    if (from == serverAddress_) {
        P2P_TRACE("recv from relay, len {}", len);
        auto pkt = UdpPacket::Parse(data, n);
        if (!pkt) {
            // data[0] is logged only when a full header is there; a datagram may be empty.
            if (n < kUdpPacketHeaderSize)
                LOG_ERROR("invalid data from peer {}, len {}", from.EndpointText(), len);
            else
                LOG_ERROR("invalid data from peer {}, len {}, type {}", from.EndpointText(), len,
                          data[0]);
            return;
        }
        if (pkt->Kind() == kUdpPacketCmd) {
            P2P_TRACE("send 'cmd' to cmd-client, len {}", pkt->PayloadLen());
            if (!SendUdp(cmdClientAddress_, pkt->Payload(), pkt->PayloadLen()))
                LOG_ERROR("failed to send 'cmd' to cmd-client");
        } else if (pkt->Kind() == kUdpPacketData) {
            P2P_TRACE("send 'data' to data-client/server, len {}", pkt->PayloadLen());
            if (!SendUdp(dataClientAddress_, pkt->Payload(), pkt->PayloadLen()))
                LOG_ERROR("failed to send 'data' to data-client/server");
        } else {
            LOG_ERROR("recv unknown packet type {} from udp server", pkt->Kind());
        }
        return;
    }
    if (dataClientAddress_.Port() != 0 && from == dataClientAddress_) {
        P2P_TRACE("recv from local data-server/client, len {}", len);
        UdpPacketData pkt(data, n);
        // Direct wins over the public address, and that over the relay. The choice is made anew
        // for each datagram, so a connection begun over the relay moves to a better path once one
        // is ready. The QUIC client does not notice, since it sees only the loopback socket.
        if (directReady_) {
            P2P_TRACE("send 'data' to peer-direct, len {}", len);
            if (!SendUdpWrapped(directAddress_, pkt))
                LOG_ERROR("failed to send 'data' to peer");
        } else if (stunReady_) {
            P2P_TRACE("send 'data' to peer-stun, len {}", len);
            if (!SendUdpWrapped(peerPublicAddress_, pkt))
                LOG_ERROR("failed to send 'data' to peer");
        } else if (turnOn_) {
            P2P_TRACE("send 'data' to server-turn, len {}", len);
            if (!SendUdpWrapped(serverAddress_, pkt))
                LOG_ERROR("failed to send 'data' to relay");
        } else {
            LOG_ERROR("no available udp tunnel");
        }
        return;
    }
    // RouteFromPeer locks the same mutex, which is not recursive.
    lock.unlock();
    RouteFromPeer(from, data, len);
}

// Accepts packets from the peer's public address, its direct address or a candidate, answers and
// evaluates hole punches, and passes data on to the data client. Other senders are logged and
// dropped.
void QuicConnection::RouteFromPeer(const UdpAddress& from, const uint8_t* data, int len) {
    const uint32_t n = static_cast<uint32_t>(len);
    P2P_TRACE("recv from peer {}, len {}", from.EndpointText(), len);
    auto pkt = UdpPacket::Parse(data, n);
    if (!pkt) {
        if (n < kUdpPacketHeaderSize)
            LOG_ERROR("invalid data from peer {}, len {}", from.EndpointText(), len);
        else
            LOG_ERROR("invalid data from peer {}, len {}, type {}", from.EndpointText(), len,
                      data[0]);
        return;
    }
    // Filled under the lock and reported after it is released, so a listener that calls back into
    // this object does not deadlock.
    int notifyType = 0;
    {
        std::lock_guard<std::mutex> lock(candidateMutex_);
        const bool isPublic = from == peerPublicAddress_;
        bool isDirect = directAddress_.Port() != 0 && from == directAddress_;
        // While no direct address is set, the first candidate heard from becomes it. With
        // candidates A and B, a packet from B fixes B; later packets from A are then dropped
        // unless A is the public address.
        if (!isPublic && !isDirect && directAddress_.Port() == 0) {
            if (std::find(candidates_.begin(), candidates_.end(), from) != candidates_.end()) {
                directAddress_ = from;
                isDirect = true;
            } else if (!bindText_.empty() && pkt->Kind() == kUdpPacketHolePunch &&
                       pkt->Flag() == 0 && firstPunchAddress_.Port() == 0) {
                LOG_INFO("first hole punching from {}", from.EndpointText());
                firstPunchAddress_ = from;
                if (std::find(candidates_.begin(), candidates_.end(), from) == candidates_.end()) {
                    LOG_INFO("behind NAT detected, {}", from.EndpointText());
                    candidates_.push_back(from);
                }
                isDirect = true;
            }
        }
        if (!isDirect && !isPublic) {
            LOG_ERROR("recv packet from unknown addr {}", from.EndpointText());
            return;
        }
        switch (pkt->Kind()) {
            case kUdpPacketHolePunch: {
                LOG_DEBUG("recv hole punch, {}, {}", from.EndpointText(), pkt->Flag());
                // Flag 0 is a request and is answered with flag 1. Receiving flag 1 shows that a
                // request got out and an answer came back, so only that marks a path as ready.
                if (pkt->Flag() == 0) {
                    UdpPacketHolePunch reply(true);
                    reply.Serialize();
                    if (!SendUdp(from, reply.Serialized(), reply.SerializedLen()))
                        LOG_ERROR("failed to return 'hole punch' to peer");
                } else if (pkt->Flag() == 1 && holePunching_.exchange(false)) {
                    if (isDirect) {
                        if (!directReady_) {
                            LOG_INFO("direct ready");
                            directReady_ = true;
                            notifyType = kP2PConnDirect;
                        }
                    } else if (!stunReady_) {
                        LOG_INFO("stun ready");
                        stunReady_ = true;
                        if (!directReady_)
                            notifyType = kP2PConnStun;
                    }
                }
                break;
            }
            case kUdpPacketData:
                P2P_TRACE("send 'data' to data-client/server, len {}", pkt->PayloadLen());
                if (!SendUdp(dataClientAddress_, pkt->Payload(), pkt->PayloadLen()))
                    LOG_ERROR("failed to send 'data' to data-client/server");
                break;
            default:
                LOG_ERROR("recv unknown packet type {}", pkt->Kind());
                break;
        }
    }
    if (notifyType != 0) {
        if (listener_)
            listener_->OnUdpP2PPeerConnTypeChanged(notifyType);
        Wake();  // the data client may start now
    }
}

// Sends one round of requests; the worker repeats it at each interval. The packet is serialised
// once and sent to all targets, under the lock that SendUdp needs and that protects the candidate
// list.
void QuicConnection::SendHolePunchPkt() {
    UdpPacketHolePunch req(false);
    req.Serialize();
    std::lock_guard<std::mutex> lock(candidateMutex_);
    if (directAllowed_) {
        for (const auto& c : candidates_) {
            if (c.Family() != AF_INET) {
                LOG_DEBUG("skip candidate {}, IPv6 is not supported", c.EndpointText());
                continue;
            }
            // rfind with position 0 tests for a prefix only. These are IPv4 link-local addresses,
            // which are not routed beyond their own link.
            if (c.AddressText().rfind("169.254.", 0) == 0)
                continue;
            LOG_DEBUG("send 'hole punch' to peer {}", c.EndpointText());
            if (!SendUdp(c, req.Serialized(), req.SerializedLen()))
                LOG_ERROR("failed to send 'hole punch' to peer local addr, {}", c.EndpointText());
        }
    }
    if (stunAllowed_) {
        if (peerPublicAddress_.Family() != AF_INET) {
            LOG_DEBUG("skip public address {}, IPv6 is not supported",
                      peerPublicAddress_.EndpointText());
        } else if (!SendUdp(peerPublicAddress_, req.Serialized(), req.SerializedLen())) {
            LOG_ERROR("failed to send 'hole punch' to peer public addr, stop hole punching");
            // The flag is shared, so this ends the rounds to the local candidates as well.
            holePunching_ = false;
        }
    }
}
