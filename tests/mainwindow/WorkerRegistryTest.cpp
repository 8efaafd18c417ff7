// Work the service may ask for at any rate: however often it is asked, one
// task does it, one run at a time, and once more after the last request.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Wait.h"
#include "mainwindow/WorkerRegistry.h"

namespace {

// A run the test holds until it lets it go.
class HeldRuns {
public:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        ++running_;
        most_ = std::max(most_, running_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_ >= started_; });
        --running_;
        ++ended_;
        changed_.notify_all();
    }
    bool WaitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::kWaitLimit, [&] { return started_ >= n; });
    }
    bool WaitEnded(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::kWaitLimit, [&] { return ended_ >= n; });
    }
    void ReleaseOne() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    int Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    int MostAtOnce() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0, running_ = 0, most_ = 0, ended_ = 0, released_ = 0;
};

TEST(WorkerRegistryTest, RequestsWhileARunGoesOnAreDoneOnceMoreAfterIt) {
    WorkerRegistry workers;
    HeldRuns runs;
    ASSERT_TRUE(workers.StartMergedPoolTask("upload", [&] { runs.Run(); }));
    ASSERT_TRUE(runs.WaitStarted(1));
    // Far more requests than the pool has threads: before the merge covered
    // running tasks, each one took a thread of its own and waited there.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(workers.StartMergedPoolTask("upload", [&] { runs.Run(); }));
    EXPECT_EQ(1, workers.Running());
    runs.ReleaseOne();
    ASSERT_TRUE(runs.WaitStarted(2));
    runs.ReleaseOne();
    ASSERT_TRUE(runs.WaitEnded(2));
    workers.WaitIdle();
    EXPECT_EQ(2, runs.Started());
    EXPECT_EQ(1, runs.MostAtOnce());
    // Done: the next request starts afresh.
    ASSERT_TRUE(workers.StartMergedPoolTask("upload", [&] { runs.Run(); }));
    ASSERT_TRUE(runs.WaitStarted(3));
    runs.ReleaseOne();
    workers.WaitIdle();
    EXPECT_EQ(3, runs.Started());
}

TEST(WorkerRegistryTest, NamesAreMergedApartAndAClosedRegistryRunsNothingMore) {
    WorkerRegistry workers;
    HeldRuns runs;
    ASSERT_TRUE(workers.StartMergedPoolTask("policy", [&] { runs.Run(); }));
    ASSERT_TRUE(workers.StartMergedPoolTask("upload", [&] { runs.Run(); }));
    ASSERT_TRUE(runs.WaitStarted(2));
    EXPECT_EQ(2, runs.MostAtOnce());
    EXPECT_TRUE(workers.StartMergedPoolTask("policy", [&] { runs.Run(); }));
    workers.Close();
    EXPECT_FALSE(workers.StartMergedPoolTask("upload", [&] { runs.Run(); }));
    runs.ReleaseOne();
    runs.ReleaseOne();
    workers.WaitIdle();
    // The policy's second request is not run after the close.
    EXPECT_EQ(2, runs.Started());
}

}  // namespace
