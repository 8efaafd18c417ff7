// The video player between the real encoded-media store and a recording
// session window: parameters before frames, frames equal to ffmpeg's own
// decode on the GUI thread, size changes, the extra word, skipped frames,
// frames that outlive their decoder and prompt teardown.
extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaType>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "OffGui.h"
#include "MediaTestSupport.h"
#include "ProcessSample.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"
#include "Wait.h"
#include "common/ConnectionInfo.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "media/MediaPlayer.h"
#include "window/VideoPlayer.h"
#include "session/Session.h"
#include "session/SessionReaper.h"

using namespace std::chrono;
using mediatest::LogCapture;
using videotest::AccessUnit;
using videotest::LoadClip;
using videotest::RecordingPresenter;
using videotest::ReferenceHashes;

namespace {

constexpr auto kLong = seconds(60);  // the machine may be loaded: generous

ST_VIDEO_PARAM SessionParams() { return ST_VIDEO_PARAM{-1, -1, 0, 1, 24, 1, 0}; }

uint64_t Packed(int w, int h) { return (uint64_t(uint32_t(h)) << 32) | uint32_t(w); }

class VideoPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAppDir(dir_.path());
        ReleaseUserSettings();
        videotest::EnsureApplication();
        ConnectionInfo info;
        info.server.name = "pc-video";
        info.server.dev_uuid = "dev-video";
        session_ = Session::Create(info, nullptr);
        session_->LoadComputerIdentity();
    }
    void TearDown() override {
        // Windows before their players are gone would be a fault of the
        // test, not of the player.
        players_.clear();
        presenters_.clear();
        store_.reset();
        session_.reset();
        // The session ends on the reaper thread: done before the test is.
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    }
    // The store reads the session's monitor mode, or one window per
    // remote monitor when `multiWindow` says so.
    void MakeStore(bool extraWord, bool multiWindow = false) {
        std::weak_ptr<IMediaPlayerSession> session = session_;
        if (multiWindow) {
            multiWindowView_ = std::make_shared<MultiWindowView>();
            session = multiWindowView_;
        }
        store_ = std::make_shared<MediaPlayer>(session, extraWord);
    }
    struct MultiWindowView : IMediaPlayerSession {
        bool IsMultiWindowMode() const override { return true; }
        int GetSelectedDisplayID() const override { return kUnsetDisplayId; }
    };
    std::shared_ptr<MultiWindowView> multiWindowView_;
    RecordingPresenter* AddWindow(int32_t displayId) {
        presenters_.push_back(std::make_unique<RecordingPresenter>());
        presenters_.back()->displayId = displayId;
        return presenters_.back().get();
    }
    VideoPlayer* StartPlayer(RecordingPresenter* window, bool extraWord = false) {
        players_.push_back(std::make_unique<VideoPlayer>(nullptr, session_, store_, window, extraWord));
        EXPECT_TRUE(players_.back()->Start(SessionParams()));
        return players_.back().get();
    }
    // One access unit into the store, as the video consumer does.
    void Push(int32_t streamId, const AccessUnit& unit, int32_t extraWord = 0,
              const framestages::Marks& stages = {}) {
        auto buffer = store_->GetAvailableEncodedVideoDataBuffer();
        buffer->stages = stages;
        buffer->streamId = streamId;
        buffer->timestamp = ++timestamp_;
        buffer->extraWord = extraWord;
        buffer->length = int32_t(unit.size());
        buffer->data.resize(unit.size());
        std::memcpy(buffer->data.data(), unit.data(), unit.size());
        ASSERT_TRUE(store_->PushEncodedVideoData(buffer));
    }
    void PushAll(int32_t streamId, const std::vector<AccessUnit>& units, size_t from = 0, size_t to = SIZE_MAX,
                 int32_t extraWord = 0) {
        for (size_t i = from; i < std::min(to, units.size()); ++i)
            Push(streamId, units[i], extraWord);
    }
    bool WaitFrames(RecordingPresenter* window, size_t n) {
        return videotest::ProcessUntil([&] { return window->FrameCount() >= n; }, kLong);
    }
    static std::vector<std::string> Slice(const std::vector<std::string>& v, size_t from, size_t to) {
        return std::vector<std::string>(v.begin() + from, v.begin() + std::min(to, v.size()));
    }

    testsupport::TempDir dir_;
    LogCapture log_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<MediaPlayer> store_;
    std::vector<std::unique_ptr<RecordingPresenter>> presenters_;
    std::vector<std::unique_ptr<VideoPlayer>> players_;
    uint32_t timestamp_ = 1000;
};

// Describes the entries as "param WxH" and "frame <hash>" lines, so a
// mismatch shows where the sequences part.
std::vector<std::string> Describe(const std::vector<RecordingPresenter::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (e.isFrame)
            out.push_back("frame " + e.hash);
        else
            out.push_back("param " + std::to_string(int(e.event)) + " " + std::to_string(e.param.width) + "x" +
                          std::to_string(e.param.height));
    }
    return out;
}

std::vector<std::string> Expect(std::initializer_list<std::pair<std::string, std::vector<std::string>>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) {
        if (!part.first.empty())
            out.push_back(part.first);
        for (const auto& h : part.second)
            out.push_back("frame " + h);
    }
    return out;
}

}  // namespace

TEST_F(VideoPlayerTest, ParametersComeBeforeFramesEqualToFfmpegsOnTheGuiThread) {
    MakeStore(false);
    auto* window = AddWindow(0);
    StartPlayer(window);
    PushAll(0, LoadClip("yuv420_640x360"));
    const auto reference = ReferenceHashes("yuv420_640x360");
    ASSERT_TRUE(WaitFrames(window, reference.size()));

    const auto entries = window->Entries();
    EXPECT_EQ(Describe(entries), Expect({{"param 2 640x360", reference}}));
    for (const auto& e : entries)
        EXPECT_EQ(e.thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(session_->GetVideoResolution(0), Packed(640, 360));
    // The player gave every buffer back to the pool: all of it can be taken
    // again without the pool growing.
    const size_t pool = store_->VideoPoolSize();
    std::vector<std::shared_ptr<ST_VIDEO_BUFFER>> taken;
    for (size_t i = 0; i < pool; ++i)
        taken.push_back(store_->GetAvailableEncodedVideoDataBuffer());
    EXPECT_EQ(store_->VideoPoolSize(), pool);
    for (const auto& buffer : taken)
        store_->ReleaseEncodedVideoDataBuffer(buffer);
}

TEST_F(VideoPlayerTest, ASizeChangeReconfiguresBeforeTheNewFrames) {
    MakeStore(false);
    auto* window = AddWindow(0);
    StartPlayer(window);
    const auto big = ReferenceHashes("yuv420_640x360");
    const auto small = ReferenceHashes("yuv420_320x240");
    PushAll(0, LoadClip("yuv420_640x360"));
    ASSERT_TRUE(WaitFrames(window, big.size()));
    EXPECT_EQ(session_->GetVideoResolution(0), Packed(640, 360));
    PushAll(0, LoadClip("yuv420_320x240"));
    ASSERT_TRUE(WaitFrames(window, big.size() + small.size()));
    EXPECT_EQ(Describe(window->Entries()), Expect({{"param 2 640x360", big}, {"param 2 320x240", small}}));
    EXPECT_EQ(session_->GetVideoResolution(0), Packed(320, 240));
}

// A monitor switch moves the single window to another display id while the
// stream goes on without new parameters: its size is recorded under the
// new id, which is where the window's performance figures look.
TEST_F(VideoPlayerTest, TheSizeFollowsTheWindowToItsNewDisplayId) {
    MakeStore(false);
    auto* window = AddWindow(1);
    StartPlayer(window);
    const auto clip = LoadClip("yuv420_640x360");
    ASSERT_GT(clip.size(), 4u);
    PushAll(0, clip, 0, 2);
    ASSERT_TRUE(videotest::ProcessUntil([&] { return session_->GetVideoResolution(1) == Packed(640, 360); }, kLong));
    window->displayId = 0;
    PushAll(0, clip, 2);
    EXPECT_TRUE(videotest::ProcessUntil([&] { return session_->GetVideoResolution(0) == Packed(640, 360); }, kLong));
}

// A stream joined between key frames: the slices before the first
// parameter set reconfigure with the unknown size and do not decode; the
// first parameter set brings the real size.
TEST_F(VideoPlayerTest, ASliceFirstReconfiguresWithTheUnknownSizeFirst) {
    MakeStore(false);
    auto* window = AddWindow(0);
    StartPlayer(window);
    const auto units = LoadClip("yuv420_640x360");
    const auto reference = ReferenceHashes("yuv420_640x360");
    GetLogger().Peek()->set_pattern("%l %v");
    PushAll(0, units, 1);
    ASSERT_TRUE(WaitFrames(window, 30));
    EXPECT_EQ(Describe(window->Entries()),
              Expect({{"param 2 -1x-1", {}}, {"param 2 640x360", Slice(reference, 30, 60)}}));
    // The run is reported by its first frame and its length, not by a line
    // or two for each of its frames.
    EXPECT_EQ(log_.Count("info [HandleBuffer] [pc-video(dev-video)] skip frame"), 1u);
    EXPECT_EQ(log_.Count("debug [HandleBuffer] [pc-video(dev-video)] skip frame"), 28u);
    EXPECT_LE(log_.Count("info [Decode") , 1u);
    EXPECT_TRUE(log_.Contains("frames decode again after 29 skipped"));
}

// Garbage is skipped and counted for the player's whole life, across
// reconfigures; the next key frame decodes again.
TEST_F(VideoPlayerTest, UndecodableUnitsAreSkippedWithARunningCount) {
    MakeStore(false);
    auto* window = AddWindow(0);
    StartPlayer(window);
    std::mt19937 rng(3);
    AccessUnit junk(700);
    for (auto& b : junk)
        b = uint8_t(rng());
    const auto big = LoadClip("yuv420_640x360");
    const auto small = LoadClip("yuv420_320x240");
    PushAll(0, big, 0, 10);
    Push(0, junk);
    PushAll(0, small, 0, 10);
    Push(0, junk);
    PushAll(0, big, 30, 40);
    ASSERT_TRUE(WaitFrames(window, 30));
    EXPECT_TRUE(log_.Contains("[pc-video(dev-video)] skip frame (1)"));
    EXPECT_TRUE(log_.Contains("[pc-video(dev-video)] skip frame (2)"));
    EXPECT_FALSE(log_.Contains("[pc-video(dev-video)] skip frame (3)"));
    const auto ref = ReferenceHashes("yuv420_640x360");
    EXPECT_EQ(Describe(window->Entries()),
              Expect({{"param 2 640x360", Slice(ref, 0, 10)},
                      {"param 2 320x240", Slice(ReferenceHashes("yuv420_320x240"), 0, 10)},
                      {"param 2 640x360", Slice(ref, 30, 40)}}));
}

// Destroying one window's player stops every stream of the store; the other
// window's stream is made anew by its next packet and its frames go on.
TEST_F(VideoPlayerTest, ClosingOneWindowLeavesTheOtherWindowsPictureRunning) {
    MakeStore(false, true);
    auto* first = AddWindow(1);
    auto* second = AddWindow(2);
    StartPlayer(first);
    StartPlayer(second);
    const auto units = LoadClip("yuv420_640x360");
    const auto ref = ReferenceHashes("yuv420_640x360");
    PushAll(1, units, 0, 30);
    PushAll(2, units, 0, 30);
    ASSERT_TRUE(WaitFrames(first, 30));
    ASSERT_TRUE(WaitFrames(second, 30));

    players_.erase(players_.begin());  // the first window's player
    EXPECT_TRUE(store_->HasNoVideoStream());
    PushAll(2, units, 30, 60);
    ASSERT_TRUE(WaitFrames(second, 60));
    EXPECT_EQ(second->FrameHashes(), ref);
}

TEST_F(VideoPlayerTest, ExtraWordSwitchesYuv444AndAsksForReconfigures) {
    MakeStore(true);
    auto* window = AddWindow(0);
    StartPlayer(window, true);
    const auto units = LoadClip("yuv444_640x360");
    const auto ref = ReferenceHashes("yuv444_640x360");
    PushAll(0, units, 0, 30);
    PushAll(0, units, 30, 60, 0x10);  // coded 4:4:4 from the second key frame
    ASSERT_TRUE(WaitFrames(window, 60));
    EXPECT_EQ(window->FrameHashes(), ref);
    EXPECT_EQ(log_.Count("Enable YUV444"), 1u);
    EXPECT_TRUE(session_->IsYUV444Active());
    // The switch alone does not replace the decoder: only the first
    // parameter set did.
    EXPECT_EQ(log_.Count("ReCreateDecoder new size"), 1u);

    PushAll(0, units, 30, 31);
    ASSERT_TRUE(WaitFrames(window, 61));
    EXPECT_EQ(log_.Count("Disable YUV444"), 1u);
    EXPECT_FALSE(session_->IsYUV444Active());

    // Bit 0 on a unit without a parameter set: reconfigure with the size
    // last examined.
    PushAll(0, units, 31, 32, 0x1);
    ASSERT_TRUE(videotest::ProcessUntil([&] { return log_.Count("ReCreateDecoder new size") == 2; }, kLong));
    ASSERT_TRUE(videotest::ProcessUntil([&] { return window->Entries().size() >= 63; }, kLong));
    EXPECT_EQ(Describe(window->Entries()).back(), "param 2 640x360");
}

TEST_F(VideoPlayerTest, WithoutTheExtraWordItsBitsAreIgnored) {
    MakeStore(false);
    auto* window = AddWindow(0);
    StartPlayer(window, false);
    const auto units = LoadClip("yuv420_640x360");
    PushAll(0, units, 0, 20, 0x11);
    ASSERT_TRUE(WaitFrames(window, 20));
    EXPECT_FALSE(log_.Contains("Enable YUV444"));
    EXPECT_FALSE(session_->IsYUV444Active());
    EXPECT_EQ(log_.Count("ReCreateDecoder new size"), 1u);
    EXPECT_EQ(window->FrameHashes(), Slice(ReferenceHashes("yuv420_640x360"), 0, 20));
}

// Frames queued to a window that does not run its event loop stay readable
// after the decoder that made them was replaced or destroyed.
TEST_F(VideoPlayerTest, QueuedFramesOutliveTheirDecoder) {
    for (const bool reconfigure : {false, true}) {
        SCOPED_TRACE(reconfigure ? "decoder replaced" : "player destroyed");
        players_.clear();
        presenters_.clear();
        MakeStore(false);
        auto* window = AddWindow(0);
        window->keepFrames = true;
        window->reportRenderDone = false;
        auto* player = StartPlayer(window);
        // Frames the player sends the window, counted on its decode thread
        // (the count outlives the test's scope, as the player may).
        auto handed = std::make_shared<std::atomic<uint64_t>>(0);
        QObject::connect(player, &VideoPlayer::PushYUVFrame_signal, [handed](SharedAVFrame) { ++*handed; });
        const auto units = LoadClip("yuv420_640x360");
        PushAll(0, units, 0, 10);
        // The GUI thread is held: nothing is delivered while frames queue.
        const auto end = steady_clock::now() + kLong;
        while (handed->load() < 10 && steady_clock::now() < end)
            std::this_thread::sleep_for(milliseconds(5));
        ASSERT_EQ(handed->load(), 10u);
        if (reconfigure) {
            PushAll(0, LoadClip("yuv420_320x240"), 0, 1);
            const auto until = steady_clock::now() + kLong;
            while (handed->load() < 11 && steady_clock::now() < until)
                std::this_thread::sleep_for(milliseconds(5));
        }
        players_.clear();
        EXPECT_EQ(window->FrameCount(), 0u);
        ASSERT_TRUE(WaitFrames(window, 10));
        EXPECT_EQ(Slice(window->FrameHashes(), 0, 10), Slice(ReferenceHashes("yuv420_640x360"), 0, 10));
        for (const auto& frame : window->KeptFrames())
            EXPECT_NE(frame->buf[0], nullptr) << "the window holds a reference of its own";
    }
}

// A decoder that falls behind (its window never reports a draw, so each
// frame waits for render room) while a peer sends its largest packets: the
// player's own queue holds the fetch back by bytes as the store does, so the
// two keep a few store limits, not every packet that came.
TEST_F(VideoPlayerTest, ASlowDecoderKeepsAFewStoreLimitsOfLargePacketsNotAll) {
    auto heldBytes = [] { return testsupport::HeapInUseBytes(); };
    MakeStore(false);
    auto* window = AddWindow(0);
    window->reportRenderDone = false;
    StartPlayer(window);
    const auto units = LoadClip("yuv420_640x360");
    ASSERT_FALSE(units.empty());
    constexpr size_t kPacket = 8u << 20;
    const int64_t before = heldBytes();
    int64_t most = 0;
    for (size_t i = 0; i < 40; ++i) {
        AccessUnit unit = units[i % units.size()];
        unit.resize(kPacket, 0);  // trailing zero bytes, as an encoder may pad
        Push(0, unit);
        most = std::max(most, heldBytes() - before);
    }
    // The store's limit; the player's queue, which fetches while it holds
    // less than that limit, so at most twice it; the packet being decoded
    // with the decoder's copies of it, and the one being pushed.
    EXPECT_LE(most, static_cast<int64_t>(3 * MediaPlayer::kMaxQueuedVideoBytes + 4 * kPacket))
        << most / (1 << 20) << " MiB held";
}

// Destruction must not sit out the store's wait for the next buffer nor the
// fetch pause. The store here waits two minutes, so a destruction that sat
// the wait out is told from a prompt one on any machine, however loaded.
TEST_F(VideoPlayerTest, DestroyingThePlayerIsPromptWhateverItWaitsOn) {
    for (const bool withStream : {false, true}) {
        SCOPED_TRACE(withStream ? "fetch waits in the store" : "no stream yet");
        store_ = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(session_), false,
                                               nullptr, std::chrono::minutes(2));
        auto* window = AddWindow(0);
        auto* player = StartPlayer(window);
        if (withStream) {
            PushAll(0, LoadClip("yuv420_640x360"), 0, 1);
            ASSERT_TRUE(WaitFrames(window, 1));
            (void)player;
        }
        std::this_thread::sleep_for(milliseconds(100));  // both threads wait now
        const auto start = steady_clock::now();
        players_.clear();
        EXPECT_LT(steady_clock::now() - start, testsupport::kWaitLimit);
        presenters_.clear();
    }
}

// The records cross a queued connection under their registered names.
TEST_F(VideoPlayerTest, RecordsCrossAQueuedConnectionUnchanged) {
    auto* window = AddWindow(0);
    EXPECT_NE(QMetaType::type("ST_VIDEO_PARAM"), 0);
    EXPECT_NE(QMetaType::type("UIEvent"), 0);
    EXPECT_NE(QMetaType::type("SharedAVFrame"), 0);
    EXPECT_NE(QMetaType::type("std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>"), 0);
    const ST_VIDEO_PARAM sent{1920, 1080, -7, 200, 24, 3, 0x7FFFFFFF};
    std::thread sender([&] {
        QMetaObject::invokeMethod(window, "UI_ReceiveEvent_slot", Qt::QueuedConnection,
                                  Q_ARG(UIEvent, UI_EVENT_CLEAR_FRAME), Q_ARG(ST_VIDEO_PARAM, sent));
    });
    sender.join();
    ASSERT_TRUE(videotest::ProcessUntil([&] { return !window->Entries().empty(); }, kLong));
    const auto e = window->Entries()[0];
    EXPECT_EQ(e.event, UI_EVENT_CLEAR_FRAME);
    EXPECT_EQ(e.param, sent);
    EXPECT_EQ(e.thread, QCoreApplication::instance()->thread());
}

// The intake's stage marks go on with the decoded frame, with the moments
// the decode started and ended added; without measuring, frames carry none.
TEST_F(VideoPlayerTest, StageMarksTravelWithTheFrameOnlyWhileMeasuring) {
    struct Restore {
        ~Restore() { framestages::SetMeasuring(false); }
    } restore;
    MakeStore(false);
    auto* window = AddWindow(0);
    window->keepFrames = true;
    StartPlayer(window);
    const auto clip = LoadClip("yuv420_640x360");
    ASSERT_GE(clip.size(), 4u);
    framestages::Marks intake;
    intake.ns[framestages::kFirstBytes] = 1;
    intake.ns[framestages::kWhole] = 2;

    for (size_t i = 0; i < 2; ++i)
        Push(0, clip[i], 0, intake);
    ASSERT_TRUE(WaitFrames(window, 2));
    framestages::SetMeasuring(true);
    const int64_t before = framestages::NowNs();
    for (size_t i = 2; i < 4; ++i)
        Push(0, clip[i], 0, intake);
    ASSERT_TRUE(WaitFrames(window, 4));
    const int64_t after = framestages::NowNs();

    const auto frames = window->KeptFrames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const framestages::Marks* m = FrameStagesOf(frames[i]);
        ASSERT_NE(m, nullptr);
        if (i < 2) {
            for (int64_t ns : m->ns)
                EXPECT_EQ(ns, 0);
            continue;
        }
        EXPECT_EQ(m->ns[framestages::kFirstBytes], 1);
        EXPECT_EQ(m->ns[framestages::kWhole], 2);
        EXPECT_GE(m->ns[framestages::kDecodeStart], before);
        EXPECT_GE(m->ns[framestages::kDecoded], m->ns[framestages::kDecodeStart]);
        EXPECT_LE(m->ns[framestages::kDecoded], after);
        EXPECT_EQ(m->ns[framestages::kUploaded], 0);  // the window's, not the player's
    }
}
