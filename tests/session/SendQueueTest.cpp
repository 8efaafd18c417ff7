// The GUI thread's frames leave through the session's send queue and its
// sender thread: typing into a session whose link has stopped taking bytes
// never stalls the GUI, keys arrive in order with each press and release
// once the link recovers, and pointer moves are merged instead of piling up.
// The receive path hands video to its intake through a bounded queue that
// drops the oldest packets, so a flood of tiny packets neither grows memory
// nor holds the receive thread.
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <atomic>
#include <thread>

#include "CommandsTestSupport.h"
#include "GuiHeartbeat.h"
#include "core/Xcb.h"
#include "session/SessionWire.h"

using namespace cmdtest;
using namespace sessiontest;

namespace {

// The capture client with a link that stops taking bytes while stalled:
// each Send waits until the stall ends (or the client is stopped).
class StallingClient : public CaptureClient {
public:
    int Send(const void* buf, int len) override {
        {
            std::unique_lock<std::mutex> lock(stallMutex_);
            ++sendsStarted_;
            stallChanged_.notify_all();
            stallChanged_.wait(lock, [this] { return !stalled_ || stopped_; });
        }
        return CaptureClient::Send(buf, len);
    }
    void Stop() override {
        {
            std::lock_guard<std::mutex> lock(stallMutex_);
            stopped_ = true;
        }
        stallChanged_.notify_all();
        CaptureClient::Stop();
    }
    void SetStalled(bool stalled) {
        {
            std::lock_guard<std::mutex> lock(stallMutex_);
            stalled_ = stalled;
        }
        stallChanged_.notify_all();
    }
    // Waits until a Send is held by the stall.
    bool WaitSendStarted() {
        std::unique_lock<std::mutex> lock(stallMutex_);
        return stallChanged_.wait_for(lock, testsupport::kWaitLimit,
                                      [this] { return sendsStarted_ > 0; });
    }

private:
    std::mutex stallMutex_;
    std::condition_variable stallChanged_;
    bool stalled_ = false;
    bool stopped_ = false;
    int sendsStarted_ = 0;
};

QMouseEvent Move() {
    return QMouseEvent(QEvent::MouseMove, QPointF(1, 1), QPointF(1, 1), QPointF(1, 1),
                       Qt::NoButton, Qt::NoButton, Qt::NoModifier);
}

class SendQueue : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        stalling_ = std::make_shared<StallingClient>();
        client_ = stalling_;
    }
    void TearDown() override {
        stalling_->SetStalled(false);
        CommandsTest::TearDown();
    }
    std::shared_ptr<StallingClient> stalling_;
};

// Empty video packets as the byte stream has them with feature bit 25
// clear (length 0, then the timestamp), numbered from `first`.
std::string EmptyVideoPackets(size_t first, size_t count) {
    std::string bytes(count * 8, '\0');
    for (size_t i = 0; i < count; ++i)
        sessionwire::PutU32(reinterpret_cast<uint8_t*>(&bytes[i * 8 + 4]),
                            static_cast<uint32_t>(first + i));
    return bytes;
}

// Counts what the intake hands on and the holes it reports.
class CountingSink : public ISessionMediaSink {
public:
    void PushVideo(uint32_t, uint32_t timestamp, uint32_t, std::vector<uint8_t>&&,
                   const framestages::Marks&) override {
        ++packets;
        lastTimestamp = timestamp;
    }
    void PushAudio(uint32_t, std::vector<uint8_t>&&) override {}
    bool InitAudioPlayer(const AudioFormat&) override { return true; }
    void DropHeldVideo(uint32_t) override { ++holes; }
    std::atomic<size_t> packets{0};
    std::atomic<size_t> holes{0};
    std::atomic<uint32_t> lastTimestamp{0};
};

}  // namespace

TEST_F(SendQueue, TypingIntoAStalledLinkKeepsTheGuiAndEveryKeyInOrder) {
    std::shared_ptr<Xcb> xcb = GetXcb().lock();
    ASSERT_TRUE(xcb) << "needs the X server of the test script";
    SessionParts parts;
    parts.xcb = xcb;
    // Letters on the keys of three rows of the keyboard, typed twice over,
    // with the pointer moving between keys far more often than the queue
    // keeps moves for.
    std::vector<uint32_t> keycodes;
    for (uint32_t k = 24; k <= 33; ++k)
        keycodes.push_back(k);
    for (uint32_t k = 38; k <= 46; ++k)
        keycodes.push_back(k);
    for (uint32_t k = 52; k <= 58; ++k)
        keycodes.push_back(k);
    const auto type = [&](Session& s, int& moves) {
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < keycodes.size(); ++i) {
                auto down = Key(QEvent::KeyPress, 0x61 + static_cast<uint32_t>(i), keycodes[i]);
                auto up = Key(QEvent::KeyRelease, 0x61 + static_cast<uint32_t>(i), keycodes[i]);
                s.OnInputEvent(&down, 0);
                for (int m = 0; m < 20; ++m, ++moves) {
                    auto move = Move();
                    s.OnInputEvent(&move, moves);
                }
                s.OnInputEvent(&up, 0);
                QCoreApplication::processEvents();
            }
        }
    };
    const auto keysOf = [](const std::vector<Input>& inputs) {
        std::vector<Input> keys;
        for (const Input& in : inputs)
            if (in[0] == 1 || in[0] == 2)
                keys.push_back(in);
        return keys;
    };

    // The records the same typing gives on a link that takes every byte.
    // That session has a link of its own: sessions end on the reaper's
    // thread, and its end stops its link, which for the stalling one would
    // end the stall below whenever the reaper got to it.
    int referenceMoves = 0;
    std::vector<Input> expected;
    client_ = std::make_shared<sessiontest::CaptureClient>();
    {
        auto reference = Make(5, "dev-1", parts);
        type(*reference, referenceMoves);
        expected = keysOf(Inputs());
    }
    ASSERT_EQ(expected.size(), 4 * keycodes.size());
    for (size_t i = 0; i < expected.size(); i += 2) {
        EXPECT_EQ(expected[i][0], 1u);
        EXPECT_EQ(expected[i + 1][0], 2u);
    }
    client_ = stalling_;

    auto s = Make(5, "dev-1", parts);
    testsupport::GuiHeartbeat heartbeat;
    stalling_->SetStalled(true);
    // The first frame is taken by the sender thread and held by the link.
    QEvent enter(QEvent::Enter);
    s->OnInputEvent(&enter, 1);
    ASSERT_TRUE(stalling_->WaitSendStarted());
    int moves = 0;
    type(*s, moves);
    EXPECT_LT(heartbeat.LongestGapMs(), testsupport::kStallLimitMs) << heartbeat.LongestGapText();
    EXPECT_LE(s->QueuedFrameCount(), Session::kSendQueueMoveLimit + expected.size() + 2);

    stalling_->SetStalled(false);
    ASSERT_TRUE(testsupport::WaitFor([&] { return s->QueuedFrameCount() == 0; }));
    const std::vector<Input> inputs = Inputs();
    // Every press with its release, in the order typed.
    EXPECT_EQ(keysOf(inputs), expected);
    // The moves were merged, never reordered, and the last place arrived.
    int movesSent = 0;
    int lastMove = -1;
    bool movesInOrder = true;
    for (const Input& in : inputs) {
        if (in[0] != 10)
            continue;
        ++movesSent;
        movesInOrder = movesInOrder && static_cast<int>(in[2]) > lastMove;
        lastMove = static_cast<int>(in[2]);
    }
    EXPECT_TRUE(movesInOrder);
    EXPECT_LT(movesSent, moves);
    EXPECT_EQ(lastMove, moves - 1);
}

TEST_F(SendQueue, FramesOfTheGuiThreadLeaveBeforeALaterWriteOfAnotherThread) {
    auto s = Make();
    stalling_->SetStalled(true);
    s->SendCommandMsg(2, 30, 30);
    ASSERT_TRUE(stalling_->WaitSendStarted());
    s->SendCommandMsg(3, 1, 0);
    std::thread worker([&] { s->SendCommandMsg(23, 6, 1); });
    stalling_->SetStalled(false);
    worker.join();
    ASSERT_TRUE(testsupport::WaitFor([&] { return s->QueuedFrameCount() == 0; }));
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"2(30,30)", "3(1,0)", "23(6,1)"}));
}

TEST_F(SendQueue, AFloodOfTinyVideoPacketsStaysWithinTheIntakeBound) {
    auto sink = std::make_shared<CountingSink>();
    SessionParts parts;
    parts.mediaSink = sink;
    auto s = Make(5, "dev-1", parts);
    stalling_->SetStalled(true);
    s->StartComsumeVideoDataThread();
    // 8 records of 8,000 empty packets each, numbered by their timestamps:
    // the intake writes an acknowledgement per packet and the link takes
    // none of them.
    constexpr size_t kRecords = 8;
    constexpr size_t kPerRecord = 8000;
    std::atomic<bool> fed{false};
    std::atomic<size_t> most{0};
    std::thread receiver([&] {
        for (size_t i = 0; i < kRecords; ++i) {
            const std::string payload = EmptyVideoPackets(i * kPerRecord + 1, kPerRecord);
            const uint32_t header =
                sessionwire::MakeHeader(34, static_cast<uint32_t>(payload.size()));
            s->DispatchRecvTLV(header, reinterpret_cast<const uint8_t*>(payload.data()),
                               static_cast<uint32_t>(payload.size()), false);
            most = std::max(most.load(), s->QueuedVideoPackets());
        }
        fed = true;
    });
    // The receive path never waits for the stalled intake.
    const bool done = testsupport::WaitFor([&] { return fed.load(); });
    stalling_->SetStalled(false);
    receiver.join();
    ASSERT_TRUE(done) << "the receive path waited for the intake";
    EXPECT_LE(most.load(), Session::kMaxIntakeVideoPackets);
    EXPECT_GT(most.load(), 0u);
    // Every packet is acknowledged once the link takes bytes again, the
    // dropped ones too.
    const size_t total = kRecords * kPerRecord;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        size_t acks = 0;
        for (const SentFrame& f : Frames())
            acks += f.type == 34;
        return acks == total;
    }));
    EXPECT_EQ(s->QueuedVideoPackets(), 0u);
    // The sink was told of the hole, got far fewer packets than were sent,
    // and the newest of them last.
    EXPECT_GT(sink->holes.load(), 0u);
    EXPECT_LT(sink->packets.load(), total);
    EXPECT_EQ(sink->lastTimestamp.load(), static_cast<uint32_t>(total));
}
