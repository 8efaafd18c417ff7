#pragma once
// The ping ticker of one FTC session: about once a second it asks the
// session to send a ping carrying the send time and the last round trip,
// counts the replies the session's reader passes back and logs when they
// stay away. A ping that cannot be sent ends the ticker; the session takes
// that as the end of its connection.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "ftc/FTCClock.h"

class IFTCSessionBenchmarkListener;

class FTCSessionBenchmark {
public:
    explicit FTCSessionBenchmark(int sessionIndex, FTCClock clock = DefaultFTCClock());
    virtual ~FTCSessionBenchmark();
    FTCSessionBenchmark(const FTCSessionBenchmark&) = delete;
    FTCSessionBenchmark& operator=(const FTCSessionBenchmark&) = delete;

    void SetListener(IFTCSessionBenchmarkListener* listener);
    // Clears the listener when it is the given one; waits for a ping that is
    // being sent.
    void RemoveListener(IFTCSessionBenchmarkListener* listener);
    // Starts the ticker thread; once.
    virtual void Run();
    bool IsRunning() const { return !m_bStop.load(); }
    // Called by the session's reader for every ping reply; takes no lock.
    void OnPingReply(uint32_t sentMs);
    // Stops the ticker and joins its thread; a stop is seen within one pause.
    void JoinThread();

    uint32_t Replies() const { return m_nReplies.load(); }

private:
    void TickLoop();

    std::thread m_thread;
    std::mutex m_mutex;  // guards m_pListener
    int m_nSessionIndex;
    FTCClock m_clock;
    IFTCSessionBenchmarkListener* m_pListener = nullptr;
    std::atomic<uint32_t> m_nLastSendTime{0};
    std::atomic<uint32_t> m_nLastRoundTrip{0};
    std::atomic<uint32_t> m_nReplies{0};
    std::atomic<uint32_t> m_nPingsSinceReply{0};
    std::atomic<uint64_t> m_nPingsSent{0};
    std::atomic<bool> m_bStop{false};
};
