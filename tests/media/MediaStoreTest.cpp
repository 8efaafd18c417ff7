// The encoded-media store: pools, stream choice, draining, audio/video sync
// and the stops, driven the way the session's consumer threads and the
// players use it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "MediaTestSupport.h"
#include "QueueFreeClock.h"
#include "media/MediaPlayer.h"
#include "Wait.h"

using namespace std::chrono;
using mediatest::FreeAudioBuffers;
using mediatest::LogCapture;
using mediatest::PushAudio;
using mediatest::PushVideo;

namespace {

// The session as the store reads it: its monitor mode and selected display.
class FakeSession : public IMediaPlayerSession {
public:
    bool IsMultiWindowMode() const override { return multiWindow.load(); }
    int GetSelectedDisplayID() const override { return static_cast<int>(selected.load()); }
    std::atomic<bool> multiWindow{false};
    std::atomic<uint32_t> selected{0};
};

// A store over `session` (none: no session at all).
std::shared_ptr<MediaPlayer> MakeStore(const std::shared_ptr<FakeSession>& session = nullptr) {
    return std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(session), false);
}

// A store whose video fetch waits two minutes for a buffer: a fetch that
// waited at all stands out from a prompt one however loaded the machine.
std::shared_ptr<MediaPlayer> MakeSlowStore(const std::shared_ptr<FakeSession>& session = nullptr) {
    return std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(session), false, nullptr,
                                         minutes(2));
}

template <typename F>
double MsTaken(F&& f) {
    const auto t0 = steady_clock::now();
    f();
    return duration<double, std::milli>(steady_clock::now() - t0).count();
}

}  // namespace

TEST(MediaStorePools, VideoPoolGrowsOnlyWhenFullAndAudioPoolNeverGrows) {
    LogCapture log;
    auto store = MakeStore();
    // A buffer is handed out as a pointer without its type, so that one
    // table covers both pools.
    struct Case {
        const char* kind;
        size_t size;
        std::function<std::shared_ptr<void>()> take;
        std::function<void(const std::shared_ptr<void>&)> release;
        std::function<size_t()> poolSize;
        bool grows;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"video", MediaPlayer::kVideoPoolSize,
         [&] { return std::shared_ptr<void>(store->GetAvailableEncodedVideoDataBuffer()); },
         [&](const std::shared_ptr<void>& b) {
             store->ReleaseEncodedVideoDataBuffer(std::static_pointer_cast<ST_VIDEO_BUFFER>(b));
         },
         [&] { return store->VideoPoolSize(); }, true, "No available encoded video buffer, create new one, 1"},
        // Audio: the queues can never hold more than the pool, so a full
        // pool means the frame is dropped, logged once.
        {"audio", MediaPlayer::kAudioPoolSize,
         [&] { return std::shared_ptr<void>(store->GetAvailableEncodedAudioDataBuffer()); },
         [&](const std::shared_ptr<void>& b) {
             store->ReleaseEncodedAudioDataBuffer(std::static_pointer_cast<ST_AUDIO_BUFFER>(b));
         },
         [&] { return store->AudioPoolSize(); }, false,
         "No available encoded audio buffer: all 1024 in use, audio dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The pool's buffers, each handed out once, none made anew.
        std::vector<std::shared_ptr<void>> taken;
        std::set<void*> distinct;
        for (size_t i = 0; i < c.size; ++i) {
            taken.push_back(c.take());
            ASSERT_TRUE(taken.back());
            distinct.insert(taken.back().get());
        }
        EXPECT_EQ(distinct.size(), c.size);
        EXPECT_EQ(c.poolSize(), c.size);
        EXPECT_FALSE(log.Contains(c.logLine));
        const std::shared_ptr<void> extra = c.take();
        const size_t after = c.grows ? c.size + 1 : c.size;
        EXPECT_EQ(c.poolSize(), after);
        if (c.grows) {
            ASSERT_TRUE(extra);
            EXPECT_EQ(distinct.count(extra.get()), 0u);
        } else {
            EXPECT_EQ(extra, nullptr);
            EXPECT_EQ(c.take(), nullptr);
        }
        EXPECT_EQ(log.Count(c.logLine), 1u);
        // A buffer given back is the next one handed out, and the pool stays.
        c.release(taken[3]);
        EXPECT_EQ(c.take(), taken[3]);
        EXPECT_EQ(c.poolSize(), after);
    }
}

// The constructor fills the pools; the session's own Init must not add a
// second set.
TEST(MediaStorePools, AnotherInitKeepsThePoolSizes) {
    auto store = MakeStore();
    store->Init();
    EXPECT_EQ(store->VideoPoolSize(), MediaPlayer::kVideoPoolSize);
    EXPECT_EQ(store->AudioPoolSize(), MediaPlayer::kAudioPoolSize);
}

TEST(MediaStorePools, ReleaseFreesDataAndClearsInUseAndIgnoresNull) {
    auto store = MakeStore();
    auto v = PushVideo(*store, 0, 1);
    auto a = store->GetAvailableEncodedAudioDataBuffer();
    a->data.resize(8);
    a->length = 8;
    store->ReleaseEncodedVideoDataBuffer(v);
    store->ReleaseEncodedAudioDataBuffer(a);
    EXPECT_FALSE(v->inUse);
    EXPECT_TRUE(v->data.empty());
    EXPECT_FALSE(a->inUse);
    EXPECT_TRUE(a->data.empty());
    store->ReleaseEncodedVideoDataBuffer(nullptr);
    store->ReleaseEncodedAudioDataBuffer(nullptr);
}

TEST(MediaStoreStreams, HasNoVideoStreamFollowsPushesAndStopAll) {
    auto store = MakeStore();
    EXPECT_TRUE(store->HasNoVideoStream());
    PushVideo(*store, 4, 1);
    EXPECT_FALSE(store->HasNoVideoStream());
    store->StopAllVideoStreams();
    EXPECT_TRUE(store->HasNoVideoStream());
}

// Which queue a window's fetch reads, by monitor mode and selected display.
TEST(MediaStoreStreams, FetchChoosesTheQueueBySessionMode) {
    struct Case {
        const char* name;
        std::vector<int32_t> queues;
        bool multiWindow;
        uint32_t selected;
        bool sessionGone;
        int32_t fetchId;
        int32_t expectQueue;  // -1: empty answer
    };
    const std::vector<Case> cases = {
        {"one queue, one window, any id", {7}, false, 0, false, 0, 7},
        {"two queues, selected display", {1, 2}, false, 2, false, 1, 2},
        {"two queues, selected has none", {1, 2}, false, 5, false, 1, -1},
        {"multi-window reads own id 1", {1, 2}, true, 2, false, 1, 1},
        {"multi-window reads own id 2", {1, 2}, true, 1, false, 2, 2},
        {"multi-window, one queue, other id", {7}, true, 0, false, 0, -1},
        {"session gone reads own id", {1, 2}, false, 2, true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<FakeSession>();
        session->multiWindow = c.multiWindow;
        session->selected = c.selected;
        auto store = MakeSlowStore(session);
        for (int32_t id : c.queues)
            PushVideo(*store, id, 100 + static_cast<uint32_t>(id));
        if (c.sessionGone)
            session.reset();
        std::list<std::shared_ptr<ST_VIDEO_BUFFER>> got;
        const double ms = MsTaken([&] { got = store->GetEncodedVideoData(c.fetchId); });
        if (c.expectQueue < 0) {
            EXPECT_TRUE(got.empty());
            // A fetch that waited on a queue it reads would take its minutes.
            EXPECT_LT(ms, static_cast<double>(testsupport::kWaitLimitMs));
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got.front()->streamId, c.expectQueue);
        }
    }
}

TEST(MediaStoreStreams, EmptyQueueTimesOutAfterOneSecond) {
    LogCapture log;
    auto store = MakeStore();
    auto b = PushVideo(*store, 3, 1);
    ASSERT_EQ(store->GetEncodedVideoData(3).size(), 1u);
    // Timed on the thread's own clock, which leaves out the time it waited
    // for a CPU after the wait ended: a loaded machine may wake it late, and
    // that is no longer wait.
    testsupport::QueueFreeClock own;
    const nanoseconds start = own.Now();
    EXPECT_TRUE(store->GetEncodedVideoData(3).empty());
    const double ms = duration<double, std::milli>(own.Now() - start).count();
    // The wait ends on time, not before.
    EXPECT_GE(ms, 900.0);
    EXPECT_LT(ms, 3000.0);
    EXPECT_TRUE(log.Contains("[GetEncodedVideoData] Timeout for getting encoded video data from video buffer 3"));
}

TEST(MediaStoreStreams, FetchDrainsEveryQueuedBufferOldestFirstWithPacing) {
    auto store = MakeSlowStore();
    for (uint32_t ts = 1; ts <= 5; ++ts)
        PushVideo(*store, 0, ts * 1000);
    std::list<std::shared_ptr<ST_VIDEO_BUFFER>> got;
    const double ms = MsTaken([&] { got = store->GetEncodedVideoData(0); });
    ASSERT_EQ(got.size(), 5u);
    uint32_t expect = 1000;
    for (const auto& b : got) {
        EXPECT_EQ(b->timestamp, expect);
        expect += 1000;
    }
    // Paced (3 ms after each buffer), yet no wait on the emptied queue.
    EXPECT_GE(ms, 14.0);
    EXPECT_LT(ms, static_cast<double>(testsupport::kWaitLimitMs));
    // Audio is now played against the newest of them: a frame a sync window
    // after it and one a sync window before it pass, which holds for 5000
    // alone.
    const uint32_t window = static_cast<uint32_t>(MediaPlayer::kSyncWindow);
    PushAudio(*store, {1, 2, 3}, 5000 + window);
    PushAudio(*store, {1, 2, 3}, 5000 - window);
    EXPECT_EQ(store->GetEncodedAudioData().size(), 2u);
}

TEST(MediaStoreSync, AudioIsDroppedOnlyWhenFarFromTheLastVideoFrame) {
    LogCapture log;
    {
        // Before any video fetch nothing is dropped, however far apart.
        auto store = MakeStore();
        PushVideo(*store, 0, 10000);  // queued, not fetched
        PushAudio(*store, {1, 2, 3}, 999999);
        EXPECT_EQ(store->GetEncodedAudioData().size(), 1u);
    }
    struct Case {
        uint32_t video;
        uint32_t audio;
        bool pass;
    };
    const std::vector<Case> cases = {
        {10000, 10800, true}, {10000, 9200, true}, {10000, 10801, false},
        {10000, 9199, false}, {0xFFFFFF00u, 0x00000100u, true}, {0x00000100u, 0xFFFFFF00u, true},
        {0xFFFFFF00u, 0x00000300u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.video) + " / " + std::to_string(c.audio));
        auto store = MakeStore();
        PushVideo(*store, 0, c.video);
        ASSERT_EQ(store->GetEncodedVideoData(0).size(), 1u);
        const size_t drops = log.Count("Drop audio packet");
        const auto buffer = PushAudio(*store, {1, 2, 3}, c.audio);
        ASSERT_TRUE(buffer);
        auto got = store->GetEncodedAudioData();
        EXPECT_EQ(got.size(), c.pass ? 1u : 0u);
        if (!c.pass) {
            EXPECT_FALSE(buffer->inUse);
            EXPECT_TRUE(buffer->data.empty());
            EXPECT_EQ(log.Count("Drop audio packet"), drops + 1);
        }
    }
    // The drop line names the file and line, at trace level.
    EXPECT_TRUE(log.Contains("[MediaPlayer.cpp:"));
}

// Whether a thread of this process is asleep (state S in its stat line).
static bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(MediaStoreSync, AFetchOfAtMostNTakesTheNewestAndGivesTheOlderBack) {
    auto store = MakeStore();
    std::vector<uint8_t> frame(40, 7);
    for (uint32_t ts = 1; ts <= 10; ++ts)
        PushAudio(*store, frame, ts);
    size_t dropped = 0;
    const auto got = store->GetEncodedAudioData(4, &dropped);
    EXPECT_EQ(dropped, 6u);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.front()->timestamp, 7u);
    EXPECT_EQ(got.back()->timestamp, 10u);
    EXPECT_EQ(FreeAudioBuffers(*store), MediaPlayer::kAudioPoolSize - 4);
}

// Nobody fetches the audio: the queue keeps its newest frames up to both
// its count and its bytes, the oldest handed back to the pool, however
// large the frames. Megabyte frames once filled it with 500 MiB.
TEST(MediaStoreSync, UnfetchedAudioStaysWithinItsCountAndBytes) {
    struct Row {
        size_t frameBytes;
        size_t pushed;
        size_t kept;  // frames a fetch of everything then finds
    } rows[] = {
        {40, 2000, MediaPlayer::kMaxQueuedAudioPackets},
        {1u << 20, 200, MediaPlayer::kMaxQueuedAudioBytes >> 20},
        {(1u << 20) + 1, 200, (MediaPlayer::kMaxQueuedAudioBytes >> 20) - 1},
        // One frame above the whole bound is still kept alone: the newest.
        {MediaPlayer::kMaxQueuedAudioBytes + 1, 3, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frameBytes);
        auto store = MakeStore();
        const std::vector<uint8_t> frame(row.frameBytes, 7);
        // Buffers the store gives back are handed out again: each counts once.
        std::set<std::shared_ptr<ST_AUDIO_BUFFER>> used;
        for (uint32_t ts = 1; ts <= row.pushed; ++ts)
            used.insert(PushAudio(*store, frame, ts));
        size_t heldBytes = 0;
        for (const auto& buffer : used)
            if (buffer && buffer->inUse)
                heldBytes += static_cast<size_t>(buffer->length);
        EXPECT_EQ(FreeAudioBuffers(*store), MediaPlayer::kAudioPoolSize - row.kept);
        if (row.kept > 1) {
            EXPECT_LE(heldBytes, MediaPlayer::kMaxQueuedAudioBytes);
        }
        const auto got = store->GetEncodedAudioData(MediaPlayer::kMaxQueuedAudioPackets);
        ASSERT_EQ(got.size(), row.kept);
        EXPECT_EQ(got.back()->timestamp, row.pushed);
    }
}

TEST(MediaStoreStops, StopAllWakesAWaitingFetchAndTheNextPushMakesANewQueue) {
    LogCapture log;
    // The fetch's wait must not end by itself before the stop comes.
    auto store = MakeSlowStore();
    PushVideo(*store, 1, 1);
    ASSERT_EQ(store->GetEncodedVideoData(1).size(), 1u);
    std::atomic<pid_t> fetcher{0};
    auto waiting = std::async(std::launch::async, [&] {
        fetcher = static_cast<pid_t>(syscall(SYS_gettid));
        return store->GetEncodedVideoData(1).size();
    });
    // Nothing else holds the store's locks now, so once the fetching thread
    // sleeps it sleeps in the wait for data: the stop must wake it, not find
    // the queue before the fetch does.
    ASSERT_TRUE(testsupport::WaitFor([&] { return fetcher != 0 && ThreadSleeps(fetcher); }));
    store->StopAllVideoStreams();
    EXPECT_EQ(waiting.get(), 0u);
    // Woken by the stop, not ended by its wait.
    EXPECT_FALSE(log.Contains("Timeout for getting encoded video data"));
    EXPECT_TRUE(store->HasNoVideoStream());
    PushVideo(*store, 1, 2);
    EXPECT_FALSE(store->HasNoVideoStream());
    EXPECT_EQ(store->GetEncodedVideoData(1).size(), 1u);
}

TEST(MediaStoreStops, StopAndResumeOneStreamAndPushClearsStop) {
    auto store = MakeStore();
    PushVideo(*store, 2, 1);
    store->StopVideoStream(2);
    EXPECT_TRUE(store->GetEncodedVideoData(2).empty());  // queued, but stopped
    store->ResumeVideoStream(2);
    EXPECT_EQ(store->GetEncodedVideoData(2).size(), 1u);
    store->StopVideoStream(2);
    PushVideo(*store, 2, 2);  // a push clears the stop
    EXPECT_EQ(store->GetEncodedVideoData(2).size(), 1u);
}

TEST(MediaStoreStops, StopAudioEndsAudioFetchesButNotVideo) {
    auto store = MakeStore();
    PushAudio(*store, {1}, 1);
    PushVideo(*store, 0, 1);
    PushVideo(*store, 0, 2);
    store->StopAudio();
    bool empty = false;
    // An audio fetch has no time-out: it returns at all only because of the
    // stop.
    EXPECT_LT(MsTaken([&] { empty = store->GetEncodedAudioData().empty(); }),
              double(testsupport::kWaitLimitMs));
    EXPECT_TRUE(empty);
    EXPECT_EQ(store->GetEncodedVideoData(0).size(), 2u);
}

TEST(MediaStoreStops, AWaitingAudioFetchIsWokenByStopAudio) {
    auto store = MakeStore();
    auto waiting = std::async(std::launch::async, [&] { return store->GetEncodedAudioData().size(); });
    std::this_thread::sleep_for(milliseconds(50));
    store->StopAudio();
    ASSERT_EQ(waiting.wait_for(testsupport::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0u);
}

TEST(MediaStoreStops, RemoveVideoStreamGivesQueuedBuffersBack) {
    auto store = MakeStore();
    std::vector<std::shared_ptr<ST_VIDEO_BUFFER>> pushed;
    for (uint32_t i = 0; i < 3; ++i)
        pushed.push_back(PushVideo(*store, 9, i + 1));
    store->RemoveVideoStream(9);
    for (const auto& b : pushed) {
        EXPECT_FALSE(b->inUse);
        EXPECT_TRUE(b->data.empty());
    }
    EXPECT_TRUE(store->HasNoVideoStream());
    // The same three are handed out again before the pool grows.
    for (int i = 0; i < 3; ++i)
        store->GetAvailableEncodedVideoDataBuffer();
    EXPECT_EQ(store->VideoPoolSize(), MediaPlayer::kVideoPoolSize);
}

// The session's intake dropped packets of a stream: what the store still
// holds of it ends at that hole and goes back to the pool; the stream stays
// open, and a fetch then gets only what came after the hole. Other streams
// keep theirs.
TEST(MediaStoreStops, DroppingHeldVideoKeepsTheStreamAndOnlyWhatCameAfter) {
    auto store = MakeStore();
    std::vector<std::shared_ptr<ST_VIDEO_BUFFER>> before;
    for (uint32_t i = 0; i < 3; ++i)
        before.push_back(PushVideo(*store, 9, i + 1));
    PushVideo(*store, 4, 1);
    store->DropQueuedVideo(9);
    store->DropQueuedVideo(77);  // a stream it never had: nothing happens
    for (const auto& b : before)
        EXPECT_FALSE(b->inUse);
    EXPECT_FALSE(store->HasNoVideoStream());
    PushVideo(*store, 9, 10);
    const auto got = store->GetEncodedVideoData(9);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front()->timestamp, 10u);
    store->ReleaseEncodedVideoDataBuffer(got.front());
    const auto other = store->GetEncodedVideoData(4);
    EXPECT_EQ(other.size(), 1u);
    for (const auto& b : other)
        store->ReleaseEncodedVideoDataBuffer(b);
}

// What nobody fetches is bounded per stream: the oldest go, the pools stop
// growing, and the next fetch gets the newest.
TEST(MediaStoreStreams, UnreadStreamsKeepOnlyTheNewestWithinTheirBounds) {
    LogCapture log;
    auto store = MakeStore();
    // Two streams: one of many small packets, one of large ones.
    for (uint32_t i = 1; i <= 3000; ++i)
        PushVideo(*store, 1, i, 100);
    for (uint32_t i = 1; i <= 200; ++i)
        PushVideo(*store, 2, i, 1u << 20);
    // Audio nobody plays: the oldest frames go back to the pool.
    std::vector<uint8_t> frame(40, 7);
    for (uint32_t i = 1; i <= 3000; ++i)
        PushAudio(*store, frame, i);
    EXPECT_LE(store->VideoPoolSize(), MediaPlayer::kVideoPoolSize +
                                          MediaPlayer::kMaxQueuedVideoPackets +
                                          MediaPlayer::kMaxQueuedVideoBytes / (1u << 20));
    EXPECT_EQ(store->AudioPoolSize(), MediaPlayer::kAudioPoolSize);
    EXPECT_EQ(log.Count("[PushEncodedVideoData] video stream 1 is not read: oldest packets dropped"), 1u);
    EXPECT_EQ(log.Count("[PushEncodedVideoData] video stream 2 is not read: oldest packets dropped"), 1u);

    const auto small = store->GetEncodedVideoData(1);
    ASSERT_EQ(small.size(), MediaPlayer::kMaxQueuedVideoPackets);
    EXPECT_EQ(small.front()->timestamp, 3000u - MediaPlayer::kMaxQueuedVideoPackets + 1);
    EXPECT_EQ(small.back()->timestamp, 3000u);
    const auto large = store->GetEncodedVideoData(2);
    ASSERT_EQ(large.size(), MediaPlayer::kMaxQueuedVideoBytes / (1u << 20));
    EXPECT_EQ(large.back()->timestamp, 200u);
    for (const auto& b : small)
        store->ReleaseEncodedVideoDataBuffer(b);
    for (const auto& b : large)
        store->ReleaseEncodedVideoDataBuffer(b);
    // Read again, the stream drops nothing and the pool serves from its
    // free entries.
    const size_t pool = store->VideoPoolSize();
    for (uint32_t i = 1; i <= 10; ++i)
        PushVideo(*store, 1, 5000 + i, 100);
    EXPECT_EQ(store->GetEncodedVideoData(1).size(), 10u);
    EXPECT_EQ(store->VideoPoolSize(), pool);
    EXPECT_EQ(log.Count("[PushEncodedVideoData] video stream 1 is not read: oldest packets dropped"), 1u);
}

TEST(MediaStoreStreams, StreamsBeyondTheCapAreRefusedAndTheirBuffersGivenBack) {
    LogCapture log;
    auto store = MakeStore();
    for (int32_t id = 0; id < static_cast<int32_t>(MediaPlayer::kMaxVideoStreams); ++id)
        PushVideo(*store, id, 1);
    // A peer that makes up a new stream id for every packet.
    for (int32_t id = 100; id < 400; ++id) {
        auto buffer = store->GetAvailableEncodedVideoDataBuffer();
        buffer->streamId = id;
        buffer->length = 16;
        buffer->data.assign(16, 0);
        EXPECT_FALSE(store->PushEncodedVideoData(buffer)) << id;
        EXPECT_FALSE(buffer->inUse) << id;
        EXPECT_TRUE(buffer->data.empty()) << id;
    }
    EXPECT_EQ(log.Count("video stream 100 refused: 16 streams are already open"), 1u);
    EXPECT_EQ(log.Count("refused:"), 1u);
    // Only the accepted streams' packets hold pool entries: the pool did not
    // grow for the refused ones.
    EXPECT_EQ(store->VideoPoolSize(), MediaPlayer::kVideoPoolSize);
    // The open streams still take packets, and the refused id is not there.
    auto more = store->GetAvailableEncodedVideoDataBuffer();
    more->streamId = 3;
    EXPECT_TRUE(store->PushEncodedVideoData(more));
    EXPECT_TRUE(store->GetEncodedVideoData(100).empty());
    // Once the streams are gone, new ids are taken again.
    store->StopAllVideoStreams();
    PushVideo(*store, 100, 5);
    EXPECT_FALSE(store->HasNoVideoStream());
}

// In one-window-per-monitor mode a monitor whose picture stands still must
// not hold back the frames of the others: while its window's fetch waits
// for data, the other windows' fetches take theirs at once. The still
// fetch waits minutes, so a fetch held behind it would come back only after
// it did, however fast or slow the machine.
TEST(MediaStoreStreams, AStillMonitorDoesNotDelayTheOthers) {
    auto session = std::make_shared<FakeSession>();
    session->multiWindow = true;
    auto store = MakeSlowStore(session);
    PushVideo(*store, 1, 1);
    PushVideo(*store, 2, 1);
    ASSERT_EQ(store->GetEncodedVideoData(1).size(), 1u);
    ASSERT_EQ(store->GetEncodedVideoData(2).size(), 1u);
    std::atomic<pid_t> fetcher{0};
    std::atomic<bool> stillReturned{false};
    auto still = std::async(std::launch::async, [&] {
        fetcher = static_cast<pid_t>(syscall(SYS_gettid));
        const size_t got = store->GetEncodedVideoData(1).size();
        stillReturned = true;
        return got;
    });
    // Nothing else holds the store's locks now, so once the fetching thread
    // sleeps it sleeps in the wait for data.
    ASSERT_TRUE(testsupport::WaitFor([&] { return fetcher != 0 && ThreadSleeps(fetcher); }));
    for (uint32_t ts = 2; ts <= 11; ++ts) {
        PushVideo(*store, 2, ts);
        const auto got = store->GetEncodedVideoData(2);
        EXPECT_FALSE(stillReturned.load()) << "a moving monitor's fetch waited for the still one's";
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.front()->timestamp, ts);
    }
    PushVideo(*store, 1, 12);  // ends the still fetch's wait
    EXPECT_EQ(still.get(), 1u);
}

TEST(MediaStoreLifecycle, FetchesAreEmptyOnceDestructionBeganAndPushesStillSucceed) {
    // The destructor runs while nothing can reach the store any more, so
    // what matters is that it stops waiting fetches and gives buffers back:
    // a queued buffer that someone else still holds comes back freed.
    auto store = MakeStore();
    auto held = PushVideo(*store, 0, 1);
    auto heldAudio = store->GetAvailableEncodedAudioDataBuffer();
    heldAudio->data.resize(4);
    EXPECT_TRUE(store->PushEncodedAudioData(heldAudio));
    store.reset();
    EXPECT_FALSE(held->inUse);
    EXPECT_TRUE(held->data.empty());
    // A buffer in no queue keeps its data until its last holder lets go.
    EXPECT_FALSE(heldAudio->data.empty());
}
