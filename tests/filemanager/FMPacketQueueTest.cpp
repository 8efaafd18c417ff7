// The packet queue against a sender that takes a send lock, as the session
// does, while replies are handled on a second thread that holds that lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "filemanager/FileManager.h"
#include "Wait.h"

TEST(FMPacketQueue, RepliesUnderTheSendLockNeverDeadlockWithPushes) {
    std::mutex sendLock;
    std::mutex wireMutex;
    std::multiset<std::string> wire;
    FMPacketQueue queue([&](const DATAPACKET& p) {
        std::lock_guard<std::mutex> lock(sendLock);
        std::lock_guard<std::mutex> w(wireMutex);
        wire.insert(std::string(reinterpret_cast<const char*>(p.payload + 12)));
        return 0;
    });
    constexpr int kPushes = 10000;
    std::atomic<bool> done{false};
    auto run = std::async(std::launch::async, [&] {
        std::thread replies([&] {
            DATAPACKET reply;
            std::memset(&reply, 0, sizeof reply);
            int n = 0;
            while (!done) {
                std::lock_guard<std::mutex> lock(sendLock);  // as the consumer thread holds it
                reply.format = (n++ % 2) ? 0x92 : 0x93;      // matching and non-matching replies
                queue.OnReply(&reply);
            }
        });
        for (int i = 0; i < kPushes; ++i) {
            DATAPACKET p;
            std::memset(&p, 0, sizeof p);
            p.format = 0x12;
            p.totalPackets = 1;
            p.packetIndex = 1;
            const std::string path = "/p/" + std::to_string(i);
            std::memcpy(p.payload + 12, path.c_str(), path.size() + 1);
            p.length = static_cast<uint16_t>(12 + path.size());
            queue.Push(&p);
        }
        done = true;
        replies.join();
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlock";
    std::lock_guard<std::mutex> w(wireMutex);
    ASSERT_EQ(wire.size(), static_cast<size_t>(kPushes));
    for (int i = 0; i < kPushes; ++i)
        ASSERT_EQ(wire.count("/p/" + std::to_string(i)), 1u) << i;
}

TEST(FMPacketQueue, ClearingBlocksNothingAfterwards) {
    int sent = 0;
    FMPacketQueue queue([&](const DATAPACKET&) {
        ++sent;
        return 0;
    });
    EXPECT_FALSE(queue.Push(nullptr));
    queue.Clear();
    DATAPACKET p;
    std::memset(&p, 0, sizeof p);
    p.format = 0x11;
    EXPECT_TRUE(queue.Push(&p));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(queue.Size(), 0u);
}

// A request pushed while the queue is being cleared is refused and never
// reaches the wire; it does not wait for the clearing to end and go out
// then. Clearing is brief, so pushes from this thread are repeated while a
// second thread clears without pause, until one lands inside a clearing.
TEST(FMPacketQueue, PushWhileClearingIsRefusedAndNotSent) {
    std::mutex wireMutex;
    std::set<int> wire;
    FMPacketQueue queue([&](const DATAPACKET& p) {
        int n = 0;
        std::memcpy(&n, p.payload, sizeof n);
        std::lock_guard<std::mutex> lock(wireMutex);
        wire.insert(n);
        return 0;
    });
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop)
            queue.Clear();
    });
    std::vector<int> refused;
    int n = 0;
    const bool seen = testsupport::WaitFor(
        [&] {
            for (int i = 0; i < 1000 && refused.empty(); ++i, ++n) {
                DATAPACKET p;
                std::memset(&p, 0, sizeof p);
                p.format = 0x12;
                std::memcpy(p.payload, &n, sizeof n);
                p.length = sizeof n;
                if (!queue.Push(&p))
                    refused.push_back(n);
            }
            return !refused.empty();
        },
        testsupport::kWaitLimit, [] {});
    stop = true;
    clearer.join();
    ASSERT_TRUE(seen) << "no push was refused in " << n << " pushes while clearing";
    // Nothing is sent on behalf of a push after it returned.
    queue.Clear();
    {
        std::lock_guard<std::mutex> lock(wireMutex);
        for (int r : refused)
            EXPECT_EQ(wire.count(r), 0u) << r;
    }
    // With no clear running, a push goes out again (whether any push got
    // between the clears above depends on the scheduler).
    DATAPACKET p;
    std::memset(&p, 0, sizeof p);
    p.format = 0x12;
    const int last = -1;
    std::memcpy(p.payload, &last, sizeof last);
    p.length = sizeof last;
    EXPECT_TRUE(queue.Push(&p));
    std::lock_guard<std::mutex> lock(wireMutex);
    EXPECT_EQ(wire.count(last), 1u);
}
