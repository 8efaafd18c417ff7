#pragma once
// Doubles for the data channel: a sink that records (and may deliver to a
// second processor on its own thread, dropping, duplicating, reordering or
// holding packets by index), a clock the test drives, and a private runtime
// folder per processor.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DatachRemote.h"
#include "TestSupport.h"
#include "ftc/DataChannelClock.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/IDataChannelSink.h"
#include "Wait.h"

namespace dctest {

using datach_remote::Bytes;

DATAPACKET ToPacket(const Bytes& bytes);
Bytes ToBytes(const DATAPACKET& packet);

class FakeSink;

// Whether the processor still holds the sending item of that id (a push, or
// an answer to a request): only an item it holds answers the remote
// computer's request to send its first data packet again, and it answers
// on the caller's thread. A data packet makes nothing on the other side.
bool AnswersResend(DataChannelProcesser& proc, FakeSink& sink, uint32_t id);
// The packets of one transfer among those sent.
size_t PacketsOf(const std::vector<Bytes>& sent, uint32_t id);

// A 0700 folder inside a temporary folder, set as XDG_RUNTIME_DIR.
class RuntimeDir {
public:
    RuntimeDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const testsupport::TempDir& parent() const { return parent_; }

private:
    testsupport::TempDir parent_;
    std::string path_;
};

// Monotonic and wall time that move only when told; a wait returns when its
// predicate holds, or when the test (or auto-advance) moves time past it.
class ManualClock : public DataChannelClock {
public:
    explicit ManualClock(bool autoAdvance = false) : autoAdvance_(autoAdvance) {}
    uint64_t NowMs() override { return now_.load(); }
    int64_t EpochMs() override { return epoch_.load(); }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t ms,
                 const std::function<bool()>& pred) override;
    void Advance(uint64_t ms) {
        now_ += ms;
        epoch_ += static_cast<int64_t>(ms);
    }
    void AdvanceEpoch(int64_t ms) { epoch_ += ms; }
    // Every wait asked for, in ms.
    std::vector<uint32_t> Waits();
    // How many packets the sink had seen when each wait began.
    std::function<size_t()> probe;
    std::vector<size_t> WaitProbes();

private:
    bool autoAdvance_;
    std::atomic<uint64_t> now_{1000000};
    std::atomic<int64_t> epoch_{1700000000000};
    std::mutex mutex_;
    std::vector<uint32_t> waits_;
    std::vector<size_t> probes_;
};

// Records every packet sent (checking its checksum), and may hand copies to
// a receiving processor on a delivery thread. The filter applies the
// session's own rule: link 0 and a format outside 0x11 .. 0x17.
class FakeSink : public IDataChannelSink {
public:
    FakeSink();
    ~FakeSink() override;
    int Send(const DATAPACKET& packet) override;

    std::vector<Bytes> Sent();
    size_t Count();
    bool WaitForCount(size_t n, int timeoutMs = testsupport::kWaitLimitMs);
    bool WaitFor(const std::function<bool(const std::vector<Bytes>&)>& pred, int timeoutMs = testsupport::kWaitLimitMs);
    bool AllChecksumsOk();

    // Result returned by Send (-1: the session is gone).
    std::atomic<int> result{0};
    // When failWith is not 0: the failAt-th call of Send (counting from 1)
    // and every later one return failWith and deliver nothing.
    std::atomic<size_t> failAt{0};
    std::atomic<int> failWith{0};
    // Delivery to the other side, when set (before packets flow).
    void DeliverTo(DataChannelProcesser* target);
    // Data-packet indexes (status 0 or 3, index >= 2) to drop once,
    // duplicate, or hold back until Release.
    std::set<uint32_t> dropOnce;
    std::set<uint32_t> duplicate;
    std::set<uint32_t> hold;
    void ReleaseHeld();
    // After delivery: results of RecvHandler and completed files (their
    // content and package type read before RemoveItem).
    struct Completed {
        uint32_t id = 0;
        std::string name;
        std::string content;
        uint32_t type = 0;
        bool existedAfterReturn = false;
    };
    std::vector<Completed> CompletedFiles();
    std::vector<int> Results();
    // Stops the delivery thread (before either processor goes).
    void Stop();

private:
    void Run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Bytes> sent_;
    std::atomic<size_t> calls_{0};
    std::deque<Bytes> queue_;
    std::vector<Bytes> held_;
    std::vector<Completed> completed_;
    std::vector<int> results_;
    bool stop_ = false;
    bool badChecksum_ = false;
    DataChannelProcesser* target_ = nullptr;
    std::thread thread_;
};

// A 64-byte package header of the type, then the body.
std::string Package(uint32_t type, const std::string& body);
std::string Pattern(size_t size, unsigned seed = 1);

}  // namespace dctest
