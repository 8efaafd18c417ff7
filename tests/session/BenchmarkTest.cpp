// The Benchmark's counters on an injected clock and ticks run by hand, then
// its ticker thread with a short period.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "ProcessSample.h"
#include "SessionTestSupport.h"
#include "Wait.h"
#include "session/Benchmark.h"
#include "session/SessionListeners.h"

using namespace sessiontest;

namespace {

struct ManualClock {
    std::atomic<int64_t> now{1700000000000};
    Benchmark::Clock Fn() {
        return [this] { return now.load(); };
    }
};

class RecordingListener : public IBenchmarkListener {
public:
    bool OnSendPing(const uint32_t& nowMs) override {
        pings.push_back(nowMs);
        ++pingCalls;
        if (throwOnPing)
            throw std::runtime_error("ping broke");
        return true;
    }
    bool OnSendLatencyProbe(const uint32_t& sentMs) override {
        threadId = testsupport::ThisThreadId();
        probes.push_back(sentMs);
        ++probeCalls;
        return probeResult;
    }
    bool IsReady() override { return true; }
    // Read only after the ticker is joined; the counts may be read while it
    // runs, to wait for it.
    std::vector<uint32_t> pings, probes;
    std::atomic<int> pingCalls{0}, probeCalls{0};
    std::atomic<int> threadId{0};  // the ticker's, once it probed
    bool probeResult = true;
    bool throwOnPing = false;
};

}  // namespace

class BenchmarkTest : public SessionTest {};

TEST_F(BenchmarkTest, RatesFollowTheClosedTicks) {
    ManualClock clock;
    Benchmark b(false, clock.Fn());
    b.StartThread();  // the ticker waits a second; the test ticks by hand
    RecordingListener listener;
    b.SetListener(&listener);

    struct Row {
        const char* what;
        std::function<void()> step;
        int frameRateOf1, frameRateOf9;
        double bitRateOf1;
    };
    const std::vector<Row> rows = {
        {"nothing counted", [] {}, 0, 0, 0},
        {"one stream before its first tick", [&] { b.AddFrame(1); b.AddBytes(100, 1); }, 0, 0, 0},
        {"one stream answers for any id", [&] { clock.now += 1000; b.Tick(); }, 1, 1, 100},
        {"two streams: unknown id reads 0",
         [&] {
             b.AddFrame(1); b.AddFrame(1); b.AddBytes(300, 1);
             b.AddFrame(2); b.AddBytes(5, 2);
             clock.now += 1000;
             b.Tick();
         },
         2, 0, 300},
        {"an idle stream keeps its entry at 0", [&] { clock.now += 1000; b.Tick(); }, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.step();
        EXPECT_EQ(b.GetFrameRate(1), row.frameRateOf1);
        EXPECT_EQ(b.GetFrameRate(9), row.frameRateOf9);
        EXPECT_EQ(b.GetBitRate(1), row.bitRateOf1);
    }

    // A reset forgets both streams: stream 1, counted anew, is again the one
    // stream and answers for any id (stream 2's entry would read 0).
    b.Reset();
    b.AddFrame(1);
    clock.now += 1000;
    b.Tick();
    EXPECT_EQ(b.GetFrameRate(1), 1);
    EXPECT_EQ(b.GetFrameRate(2), 1);
    OffGui([&] { b.StopAndJoin(); });
}

TEST_F(BenchmarkTest, PingFiguresAcrossTheWrapAndSameMillisecondReplies) {
    ManualClock clock;
    Benchmark b(true, clock.Fn());
    // now mod 2^32 = 0x10, sent just before the wrap.
    clock.now = (int64_t(1) << 40) + 0x10;
    b.OnPingReply(0xFFFFFFF0u);
    EXPECT_EQ(b.PingMinimum(), 32u);
    EXPECT_EQ(b.PingTotal(), 32u);
    // Same millisecond: counted and summed, but 0 still means "no sample".
    b.OnPingReply(static_cast<uint32_t>(clock.now.load()));
    EXPECT_EQ(b.PingCount(), 2u);
    EXPECT_EQ(b.PingTotal(), 32u);
    EXPECT_EQ(b.PingMinimum(), 0u);
    b.OnPingReply(static_cast<uint32_t>(clock.now.load()) - 7);
    EXPECT_EQ(b.PingMinimum(), 7u);
    EXPECT_EQ(b.PingCount(), 3u);
}

TEST_F(BenchmarkTest, AudioRateStaysPositivePastTwoGigabytes) {
    ManualClock clock;
    Benchmark b(false, clock.Fn());
    b.StartThread();
    EXPECT_EQ(b.GetAverageRate(), 0.0);  // under a millisecond: no rate yet
    for (int i = 0; i < 3; ++i)
        b.AddAudioBytes(0x40000000);  // 3 GiB in all
    clock.now += 1000;
    EXPECT_DOUBLE_EQ(b.GetAverageRate(), 3.0 * 0x40000000);
    OffGui([&] { b.StopAndJoin(); });
}

TEST_F(BenchmarkTest, TickerPingsProbesAndEnds) {
    // Probing off: pings only, no stamp.
    {
        RecordingListener listener;
        Benchmark b(false, {}, std::chrono::milliseconds(5));
        ASSERT_TRUE(b.StartThread());
        b.SetListener(&listener);
        ASSERT_TRUE(testsupport::WaitFor([&] { return listener.pingCalls.load() >= 3; }));
        OffGui([&] { b.StopAndJoin(); });
        const size_t pings = listener.pings.size();
        EXPECT_GE(pings, 3u);
        EXPECT_TRUE(listener.probes.empty());
        EXPECT_EQ(listener.pings.size(), pings);  // the thread is joined: nothing after Stop
    }
    // A failed probe ends the ticker for good.
    {
        RecordingListener listener;
        listener.probeResult = false;
        Benchmark b(true, {}, std::chrono::milliseconds(5));
        b.StartThread();
        b.SetListener(&listener);
        ASSERT_TRUE(testsupport::WaitFor([&] { return listener.probeCalls.load() >= 1; }));
        // Ended for good after the failed probe: the ticker thread ends by
        // itself, before anyone stops it, so no tick can come after it.
        const int ticker = listener.threadId.load();
        ASSERT_NE(ticker, 0);
        EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::ThreadState(ticker) == 0; }))
            << "the ticker still runs after its probe failed";
        // Joined first: the listener's records are the ticker thread's.
        OffGui([&] { b.StopAndJoin(); });
        EXPECT_EQ(listener.pings.size(), 1u);
        EXPECT_EQ(listener.probes.size(), 1u);
    }
    // Ticks that come before the owner sets itself send nothing and do not
    // end the ticker: it probes once the listener is there.
    {
        RecordingListener listener;
        std::atomic<int> clockReads{0};
        Benchmark b(true,
                    [&] {
                        ++clockReads;
                        return int64_t(1700000000000);
                    },
                    std::chrono::milliseconds(5));
        ASSERT_TRUE(b.StartThread());
        // One read at the start, one per tick.
        ASSERT_TRUE(testsupport::WaitFor([&] { return clockReads.load() >= 3; }));
        b.SetListener(&listener);
        ASSERT_TRUE(testsupport::WaitFor([&] { return listener.probeCalls.load() >= 2; }));
        OffGui([&] { b.StopAndJoin(); });
        EXPECT_GE(listener.pings.size(), 2u);
    }
    // An exception in a tick is logged and ticking goes on.
    {
        RecordingListener listener;
        listener.throwOnPing = true;
        Benchmark b(false, {}, std::chrono::milliseconds(5));
        b.StartThread();
        b.SetListener(&listener);
        ASSERT_TRUE(testsupport::WaitFor([&] { return listener.pingCalls.load() >= 2; }));
        OffGui([&] { b.StopAndJoin(); });
        EXPECT_GT(listener.pings.size(), 1u);
        EXPECT_TRUE(WaitLog("[Tick] error: ping broke"));
    }
}
