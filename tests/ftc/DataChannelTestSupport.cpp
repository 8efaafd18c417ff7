/*
 * Stands in for the link and for time in data channel tests. Send runs on the sender's thread:
 * unless told to fail, it records the packet, applies the drop, hold and duplicate sets, and
 * queues what passes. Run takes packets off that queue on a second thread, feeds them to the
 * target's RecvHandler and records the results. One mutex guards the queue and the records, and
 * one condition variable wakes both Run and the tests in WaitFor. DeliverTo must come before the
 * first packet, Stop before the target goes.
 */
#include "DataChannelTestSupport.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dctest {

// The bytes must hold at least sizeof(DATAPACKET); the copy does not check it.
DATAPACKET ToPacket(const Bytes& bytes) {
    DATAPACKET p;
    std::memcpy(&p, bytes.data(), sizeof p);
    return p;
}

Bytes ToBytes(const DATAPACKET& packet) { return datach_remote::FromRaw(&packet); }

RuntimeDir::RuntimeDir() : path_(parent_ / "run") {
    ::mkdir(path_.c_str(), 0700);
    ::chmod(path_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

// Any packet sent during the call counts as the answer, so the sink must otherwise be quiet.
bool AnswersResend(DataChannelProcesser& proc, FakeSink& sink, uint32_t id) {
    const size_t before = sink.Count();
    DATAPACKET request = ToPacket(datach_remote::Resend(id, 0, 2));
    std::string name;
    proc.RecvHandler(request, name);
    return sink.Count() > before;
}

size_t PacketsOf(const std::vector<Bytes>& sent, uint32_t id) {
    size_t n = 0;
    for (const auto& b : sent)
        n += datach_remote::Read(b).id == id ? 1 : 0;
    return n;
}

bool ManualClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t ms,
                          const std::function<bool()>& pred) {
    const uint64_t deadline = now_.load() + ms;
    {
        std::lock_guard<std::mutex> own(mutex_);
        waits_.push_back(ms);
        // The probe runs with mutex_ held, so it must not call Waits or WaitProbes.
        probes_.push_back(probe ? probe() : 0);
    }
    if (autoAdvance_) {
        if (!pred()) {
            uint64_t now = now_.load();
            if (now < deadline) {
                // Time jumps straight to the deadline: a 500 ms wait begun at 1000000 leaves now_
                // at 1000500, and epoch_ moves by the same 500.
                now_ = deadline;
                epoch_ += static_cast<int64_t>(deadline - now);
            }
        }
        return pred();
    }
    // Advance does not notify cv, so the loop looks at the clock again every 2 ms.
    while (!pred() && now_.load() < deadline)
        cv.wait_for(lock, std::chrono::milliseconds(2));
    return pred();
}

std::vector<uint32_t> ManualClock::Waits() {
    std::lock_guard<std::mutex> own(mutex_);
    return waits_;
}

std::vector<size_t> ManualClock::WaitProbes() {
    std::lock_guard<std::mutex> own(mutex_);
    return probes_;
}

FakeSink::FakeSink() = default;

FakeSink::~FakeSink() { Stop(); }

void FakeSink::DeliverTo(DataChannelProcesser* target) {
    target_ = target;
    thread_ = std::thread([this] { Run(); });
}

int FakeSink::Send(const DATAPACKET& packet) {
    const int r = result.load();
    if (r == -1)
        return -1;
    // Calls are counted only while failWith is set. With failAt 3, two more calls pass and the
    // third fails.
    if (failWith.load() != 0 && ++calls_ >= failAt.load())
        return failWith.load();
    Bytes bytes = ToBytes(packet);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!datach_remote::ChecksumOk(bytes))
            badChecksum_ = true;
        sent_.push_back(bytes);
        if (target_) {
            const auto h = datach_remote::Read(bytes);
            const bool data = (h.status == 0 || h.status == 3) && h.index >= 2 &&
                              (h.format == 2 || h.format == 3 || h.format == 0x80 || h.format == 0x81);
            // erase succeeds once per index, so a resend of a dropped packet gets through.
            // Dropping wins over holding, and holding over duplicating.
            if (data && dropOnce.erase(h.index)) {
                // dropped
            } else if (data && hold.count(h.index)) {
                held_.push_back(bytes);
            } else {
                queue_.push_back(bytes);
                if (data && duplicate.count(h.index))
                    queue_.push_back(bytes);
            }
        }
    }
    cv_.notify_all();
    return r;
}

// Held packets join the end of the queue: with 3 held, sending 2, 3, 4 delivers 2, 4, 3.
void FakeSink::ReleaseHeld() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold.clear();
        for (auto& b : held_)
            queue_.push_back(b);
        held_.clear();
    }
    cv_.notify_all();
}

void FakeSink::Run() {
    for (;;) {
        Bytes bytes;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // Stopping wins over a filled queue; packets still in it are not delivered.
            if (stop_)
                return;
            bytes = queue_.front();
            queue_.pop_front();
        }
        const auto h = datach_remote::Read(bytes);
        // The session keeps link-nonzero packets and formats 0x11 .. 0x17 for itself.
        if (h.link != 0 || (h.format >= 0x11 && h.format <= 0x17))
            continue;
        DATAPACKET packet = ToPacket(bytes);
        std::string name;
        // Called without mutex_, so senders and waiting tests are not blocked while the handler
        // works.
        const int r = target_->RecvHandler(packet, name);
        Completed done;
        if (r == 1) {
            const std::string path = target_->GetRecvFolder() + name;
            done.id = h.id;
            done.name = name;
            done.existedAfterReturn = testsupport::FileExists(path);
            done.content = testsupport::ReadFile(path);
            done.type = DataChannelProcesser::GetFileType(path);
            target_->RemoveItem(h.id, false, false);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(r);
        if (r == 1)
            completed_.push_back(done);
        cv_.notify_all();
    }
}

// Waits for a RecvHandler call in progress to return. A second call, as from the destructor, does
// no harm.
void FakeSink::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::vector<Bytes> FakeSink::Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

size_t FakeSink::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
}

bool FakeSink::WaitForCount(size_t n, int timeoutMs) {
    return WaitFor([n](const std::vector<Bytes>& s) { return s.size() >= n; }, timeoutMs);
}

// The predicate runs with mutex_ held, so it must use its argument and not call Sent or Count.
bool FakeSink::WaitFor(const std::function<bool(const std::vector<Bytes>&)>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(sent_); });
}

bool FakeSink::AllChecksumsOk() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !badChecksum_;
}

std::vector<FakeSink::Completed> FakeSink::CompletedFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

std::vector<int> FakeSink::Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
}

// Type and body length are stored low byte first, at offsets 8 and 16. Type 3 with an 11-byte body
// puts 3 in byte 8 and 11 in byte 16, 75 bytes in all.
std::string Package(uint32_t type, const std::string& body) {
    std::string header(64, '\0');
    std::memcpy(&header[0], "1.0.0.0", 7);
    for (int i = 0; i < 4; ++i)
        header[8 + i] = static_cast<char>(type >> (8 * i));
    const uint64_t length = body.size();
    for (int i = 0; i < 8; ++i)
        header[16 + i] = static_cast<char>(length >> (8 * i));
    return header + body;
}

// The same seed gives the same bytes, and a shorter size gives a prefix of a longer one.
std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace dctest
