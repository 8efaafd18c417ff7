/*
 * Sends a ping through the listener about once a second on its own thread and measures the round
 * trip from the replies. TickLoop passes the last measured latency along with each ping, and
 * OnPingReply, called from outside that loop, updates the latency and counters it reads. A failed
 * send or JoinThread ends the loop for good, since nothing here clears the stop flag.
 */
#include "ftc/FTCSessionBenchmark.h"

#include <chrono>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/IFTCSessionBenchmarkListener.h"

FTCClock DefaultFTCClock() {
    FTCClock clock;
    clock.now = [] { return GetTickCountMs(); };
    clock.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return clock;
}

FTCSessionBenchmark::FTCSessionBenchmark(int sessionIndex, FTCClock clock)
    : m_nSessionIndex(sessionIndex), m_clock(std::move(clock)) {
    // Both functions are replaced if either is empty, so a custom clock must supply the two
    // together.
    if (!m_clock.now || !m_clock.sleep)
        m_clock = DefaultFTCClock();
}

FTCSessionBenchmark::~FTCSessionBenchmark() { JoinThread(); }

void FTCSessionBenchmark::SetListener(IFTCSessionBenchmarkListener* listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pListener = listener;
}

void FTCSessionBenchmark::RemoveListener(IFTCSessionBenchmarkListener* listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pListener == listener)
        m_pListener = nullptr;
}

void FTCSessionBenchmark::Run() {
    if (m_thread.joinable() || m_bStop)
        return;
    m_thread = std::thread([this] { TickLoop(); });
}

void FTCSessionBenchmark::OnPingReply(uint32_t sentMs) {
    m_nLastRoundTrip = m_clock.now() - sentMs;
    ++m_nReplies;
    m_nPingsSinceReply = 0;
}

void FTCSessionBenchmark::JoinThread() {
    m_bStop = true;
    // A thread cannot join itself, so a call from the ticker only sets the flag.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void FTCSessionBenchmark::TickLoop() {
    // The lines name the loop as the ticker's own body does.
    static const char* const kName = "operator()";
    auto logger = [] { return GetLogger().Get(); };
    m_nLastSendTime = m_clock.now();
    while (!m_bStop) {
        bool stopped = false;
        // Unsigned subtraction survives counter wrap: from 0xFFFFFF00 to 0x2E8 gives 1000, which
        // ends the wait. Sleeping in 100 ms slices lets a stop be noticed early.
        while (static_cast<uint32_t>(m_clock.now() - m_nLastSendTime.load()) <= 999) {
            if (m_bStop) {
                stopped = true;
                break;
            }
            m_clock.sleep(100);
        }
        if (stopped || m_bStop)
            break;
        const uint32_t now = m_clock.now();
        m_nLastSendTime = now;
        bool sent = false;
        {
            // Held through the callback, so once RemoveListener returns no ping is still running
            // in that listener. OnSendPing must not call SetListener or RemoveListener, which
            // would deadlock.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pListener && !m_bStop)
                sent = m_pListener->OnSendPing(static_cast<int>(now),
                                               static_cast<int>(m_nLastRoundTrip.load()));
        }
        if (!sent) {
            if (auto l = logger(); l && l->should_log(spdlog::level::err))
                l->error("[{}] [{}] FTC send ping failed", kName, m_nSessionIndex);
            m_bStop = true;
            break;
        }
        ++m_nPingsSent;
        const uint32_t replies = m_nReplies.load();
        // Zero passes too, so every ping is logged until the first reply.
        if (replies % 300 == 0) {
            if (auto l = logger(); l && l->should_log(spdlog::level::err))
                l->error("[{}] [{}] FTC send ping command, ({}) to({})", kName, m_nSessionIndex,
                         replies + 1, m_nPingsSinceReply.load());
        }
        // Unanswered pings are logged at 15, 30 and so on, but the loop keeps pinging.
        const uint32_t missed = ++m_nPingsSinceReply;
        if (missed % 15 == 0) {
            if (auto l = logger(); l && l->should_log(spdlog::level::err))
                l->error("[{}] [{}] FTC ping timeout ({}).", kName, m_nSessionIndex, missed);
        }
    }
    if (auto l = logger(); l && l->should_log(spdlog::level::info))
        l->info("[{}] [{}] FTC ping [{}/{}]", kName, m_nSessionIndex, m_nPingsSent.load(),
                m_nReplies.load());
}
