#pragma once
// A file-only session: the session machinery (relay transport, the
// authentication steps, the channel-0 receive thread, the data channel and
// the Benchmark pings) without video, audio or input, to transfer files with
// one remote computer. Its owner (the off-session file-transfer window, the
// scripted transfer test) makes it with Create, sets itself as the owner,
// then calls Init, RequestPassword, ProbeRelayServer, AuthCheck(2),
// FeatureAuthCheck, InitFileMgr and StartThreads, all on the owner's thread.
//
// Beyond the base it asks the remote computer for a file session with a set
// of features (the feature request, asking the owner for OS credentials
// while the computer refuses them) and keeps a keep-alive watch that tells
// the main window once when no ping reply came for 60 seconds.
//
// Threads: the keep-alive watch lives in the base's ping-watch slot, so the
// base's Stop joins it. The feature flags are written before StartThreads
// and only read afterwards.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/ConnectionInfo.h"
#include "session/Session.h"

class OfflineSessionEventListener;

// Results of the feature authentication (besides 0 and the session's own
// 325, 326 and 327).
constexpr int kOffAuthRejected = 349;
constexpr int kOffAuthRejectedBusy = 350;        // reject code 19
constexpr int kOffAuthRejectedDenied = 351;      // reject code 2
constexpr int kOffAuthWrongReply = 354;          // not a type-30 answer
constexpr int kOffAuthRejectedError4 = 355;      // code 1, "error" 4
constexpr int kOffAuthRejectedError6 = 356;      // code 1, "error" 6
constexpr int kOffAuthCredentialDeclined = 314;  // the owner declined, or a request too long

// Feature bits the remote computer may grant to a file session.
constexpr uint64_t kOffFeatureBlockData = 0x800;      // first block sent with the file answer
constexpr uint64_t kOffFeatureHiddenFiles = 0x80000;  // hidden files can be listed

class OffSession : public Session {
public:
    // The one maker: the same reaper-backed owner as Session::Create, so the
    // destructor (which joins the session's threads) never runs on the
    // owner's GUI thread.
    static std::shared_ptr<OffSession> Create(const ConnectionInfo& info, ISessionHost* host,
                                              SessionParts parts = {});

    ~OffSession() override;

    // The relay client and the data channel, then the computer's identity.
    // No clipboard subscription, no X11 access, no connect statistics.
    bool Init() override;

    // The owner (not owned; cleared by the owner before it goes).
    void SetOfflineSessionEventListener(OfflineSessionEventListener* owner) { owner_.store(owner); }

    // The whole feature authentication with its credential retries: 0 when
    // the file session was granted, else a result code (see above).
    int FeatureAuthCheck();

    // Pings without latency probes, the keep-alive watch, one receive thread
    // and the data-packet thread: 0, or the Benchmark's error code (nothing
    // started then).
    int StartThreads();
    // Starts the keep-alive watch in the base's ping-watch slot.
    void OffSessionPingTimerThread();

    // True when every bit of `mask` was granted (mask 0 is always true).
    // Hides the base's bit-number form on purpose: an integer literal such
    // as 0x80000 must never select it.
    bool IsFeatureSupported(const uint64_t& mask) const;

    // The pieces of the feature authentication.
    // Fills the 1560-byte request; false without a buffer or when the
    // owner's text does not fit (nothing is written then).
    bool PackMultiSessionFeatureAuthInfo(uint8_t* message, const int& kind);
    // Sends the request and reads the answer into `reply` (at least
    // kFeatureReplyCapacity bytes): 0 with its length in `replyLength`, or
    // 325, 326, 327 or 354.
    int SendAndRecievMultiSessionFeatureAuth(const uint8_t* request, uint8_t* reply,
                                             uint32_t* replyLength, const int& kind);
    // Accept (0, the grant handed to a new task manager) or reject (its
    // result; the code kept as the last reject reason).
    int ParseMultiSessionFeatureAuthAck(const ORLA_MSG* reply, const unsigned& kind);
    static int MapFeatureAuthReject(uint8_t code, const std::string& text);
    // Asks the owner for OS credentials: its answer, or the refusal's
    // result when nobody can be asked.
    int RequestOSCredential(bool retry);

    // A received answer may fill a whole TLV payload.
    static constexpr uint32_t kFeatureReplyCapacity = 65536;
    // OS-credential prompts in one FeatureAuthCheck before a refusal ends it.
    static constexpr int kMaxCredentialPrompts = 3;

protected:
    OffSession(const ConnectionInfo& info, ISessionHost* host, SessionParts parts = {});
    void OffSessionPingLoop(std::weak_ptr<Session> self);

    // The computer's record, handed to the owner when credentials are asked.
    ConnectionInfo offConnectionInfo_;
    std::atomic<OfflineSessionEventListener*> owner_{nullptr};
    std::atomic<uint64_t> featureFlags_{0};
};
