// Transfer speed of the USB sharing library on the simulated bus.
//
// A composite device whose endpoints answer at once (bulk IN filled on
// submission, bulk OUT accepted) is bound, and requests go through
// QxuscHandleDeviceMsg to the host callback: bulk IN and OUT of 64 KiB and
// 1 MiB with 1 and 4 transfers outstanding, and 8-byte control IN round
// trips. The baseline, measured in the same run on a fresh bus, submits the
// same URBs to the simulator and reaps them with a bare poll loop on a
// reaper thread of its own.
//
// Targets: bulk throughput at least 80% of the bare loop; control p50 at
// most 4 times the bare loop's. Each row is the median of five rounds, the
// bare loop and the library in turns in each (the order swapping every
// round); bounded in count. Pin it to cores
// no other work uses (taskset -c 6,7 usb_library_transfers).
//
// An argument runs only the bulk cases whose names contain it, without the
// control rows, for a profile of one case (usb_library_transfers
// "OUT  1 MiB x1" under valgrind --tool=callgrind).
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "QXUsbStubCtrl.h"
#include "UsbSim.h"
#include "usb_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "1-2";
constexpr uint32_t kAddress = 12;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;

usbsim::DevicePlan CompositePlan() {
    usbsim::DevicePlan plan;
    plan.name = kDevice;
    plan.parent = "usb1";
    plan.devnum = 3;
    plan.descriptors = usbsim::LoadHexFixture(usbsim::FixturePath("storage_hid_composite.hex"));
    plan.product = "Bench Composite";
    plan.manufacturer = "Bench";
    plan.drivers = {"usb-storage", "usbhid"};
    return plan;
}

struct Case {
    const char* name;
    bool in;
    int length;
    int outstanding;
    int count;
};

// 3,000 transfers a round in every case: with 300 at 1 MiB a round took
// 15-40 ms a side, a few scheduler time slices, so one preemption decided it.
const Case kBulkCases[] = {
    {"bulk IN  64 KiB x1", true, 64 * 1024, 1, 3000},
    {"bulk IN  64 KiB x4", true, 64 * 1024, 4, 3000},
    {"bulk IN   1 MiB x1", true, 1024 * 1024, 1, 3000},
    {"bulk IN   1 MiB x4", true, 1024 * 1024, 4, 3000},
    {"bulk OUT 64 KiB x1", false, 64 * 1024, 1, 3000},
    {"bulk OUT 64 KiB x4", false, 64 * 1024, 4, 3000},
    {"bulk OUT  1 MiB x1", false, 1024 * 1024, 1, 3000},
    {"bulk OUT  1 MiB x4", false, 1024 * 1024, 4, 3000},
};
constexpr int kControlCount = 5000;

// What a bulk case's name must contain to run; empty: every case and the
// control rows.
std::string g_only;

bool Selected(const Case& c) {
    return g_only.empty() || std::string(c.name).find(g_only) != std::string::npos;
}

double MiBPerSecond(const Case& c, Clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(c.length) * c.count / (1024.0 * 1024.0) / seconds;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// ---- baseline: the same URBs, a bare submit and reap loop ----

// The simulator completes a zero-latency URB inside the submit call, while
// the library always reaps on a thread of its own and hands the completion
// to the host's thread. So the bare loop reaps on its own thread too and
// hands each URB back through a condition variable, as any reaper would:
// otherwise the baseline measures a single-threaded loop that no real
// driver can be.
class BareLoop {
public:
    explicit BareLoop(usbsim::Bus* bus) : bus_(bus) {
        fd_ = bus_->platform()->nodeOpen(bus_->NodePath(kDevice).c_str(), O_RDWR);
        if (fd_ >= 0)
            reaper_ = std::thread([this] { ReapLoop(); });
    }
    ~BareLoop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        if (reaper_.joinable())
            reaper_.join();
        bus_->platform()->nodeClose(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    Clock::duration RunBulk(const Case& c) {
        std::vector<std::unique_ptr<Slot>> slots;
        for (int i = 0; i < c.outstanding; ++i) {
            auto s = std::make_unique<Slot>();
            s->data.resize(static_cast<size_t>(c.length), 0x5a);
            slots.push_back(std::move(s));
        }
        auto start = Clock::now();
        int submitted = 0, done = 0;
        for (auto& s : slots) {
            if (submitted < c.count)
                Submit(s.get(), USBDEVFS_URB_TYPE_BULK, c.in ? kBulkIn : kBulkOut, c.length),
                    ++submitted;
        }
        while (done < c.count) {
            Slot* s = WaitReaped();
            if (!s)
                return Clock::duration::zero();
            ++done;
            if (submitted < c.count) {
                Submit(s, USBDEVFS_URB_TYPE_BULK, c.in ? kBulkIn : kBulkOut, c.length);
                ++submitted;
            }
            if (done % 256 == 0)
                bus_->ClearUrbs(), bus_->ClearLog();
        }
        return Clock::now() - start;
    }

    std::vector<double> RunControl(int count) {
        Slot s;
        s.data.assign(16, 0);
        std::vector<double> micros;
        micros.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const uint8_t setup[8] = {0x80, 6, 0x00, 0x01, 0, 0, 8, 0};
            std::memcpy(s.data.data(), setup, 8);
            auto start = Clock::now();
            Submit(&s, USBDEVFS_URB_TYPE_CONTROL, 0, 16);
            if (!WaitReaped())
                break;
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (i % 256 == 0)
                bus_->ClearUrbs(), bus_->ClearLog();
        }
        return micros;
    }

private:
    struct Slot {
        std::vector<uint8_t> data;
        struct usbdevfs_urb urb;  // no iso packets: nothing behind it is used
    };
    void Submit(Slot* s, int type, uint8_t ep, int length) {
        std::memset(&s->urb, 0, sizeof(s->urb));
        s->urb.type = static_cast<unsigned char>(type);
        s->urb.endpoint = ep;
        s->urb.buffer = s->data.data();
        s->urb.buffer_length = length;
        s->urb.usercontext = s;
        bus_->platform()->nodeIoctl(fd_, USBDEVFS_SUBMITURB, &s->urb);
    }
    void ReapLoop() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_)
                    return;
            }
            // A short poll, so that the destructor is noticed quickly.
            struct pollfd pfd = {fd_, POLLOUT, 0};
            int rc = bus_->platform()->nodePoll(&pfd, 1, 50);
            if (rc <= 0)
                continue;
            void* reaped = nullptr;
            if (bus_->platform()->nodeIoctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped) != 0)
                continue;
            Slot* s = static_cast<Slot*>(static_cast<struct usbdevfs_urb*>(reaped)->usercontext);
            std::lock_guard<std::mutex> lock(mutex_);
            reaped_.push_back(s);
            cv_.notify_one();
        }
    }
    Slot* WaitReaped() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !reaped_.empty(); }))
            return nullptr;
        Slot* s = reaped_.front();
        reaped_.pop_front();
        return s;
    }

    usbsim::Bus* bus_;
    int fd_ = -1;
    std::thread reaper_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Slot*> reaped_;
    bool stop_ = false;
};

// ---- the library ----

class Host {
public:
    static void OnLog(const char*, void*) {}
    static void OnMsg(MSG_HEADER* msg, void* param) {
        auto* self = static_cast<Host*>(param);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (msg->type == 39) {
            int32_t result;
            std::memcpy(&result, reinterpret_cast<uint8_t*>(msg) + 33, 4);
            self->bindResult_ = result;
        }
        if (msg->request > 0) {
            self->done_.push_back(msg->request);
            if (msg->type == 19) {
                int32_t result;
                std::memcpy(&result, reinterpret_cast<uint8_t*>(msg) + 33, 4);
                if (result < 0)
                    ++self->errors_;
            }
        }
        self->cv_.notify_all();
    }
    int32_t WaitOne() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !done_.empty(); }))
            return -1;
        int32_t r = done_.front();
        done_.pop_front();
        return r;
    }
    bool WaitBind() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return bindResult_ != 0; }) &&
               bindResult_ > 0;
    }
    int errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int32_t> done_;
    int32_t bindResult_ = 0;
    int errors_ = 0;
};

std::vector<uint8_t> BulkRequest(int32_t request, bool in, int length) {
    size_t payload = 13 + (in ? 0 : static_cast<size_t>(length));
    std::vector<uint8_t> b(sizeof(MSG_HEADER) + payload, 0);
    MSG_HEADER* h = reinterpret_cast<MSG_HEADER*>(b.data());
    h->type = 18;
    h->request = request;
    h->address = kAddress;
    h->size = static_cast<uint32_t>(payload);
    uint8_t* p = b.data() + sizeof(MSG_HEADER);
    uint32_t ep = in ? kBulkIn : kBulkOut, type = 3, len = static_cast<uint32_t>(length);
    std::memcpy(p, &ep, 4);
    std::memcpy(p + 5, &type, 4);
    std::memcpy(p + 9, &len, 4);
    return b;
}

std::vector<uint8_t> ControlRequest(int32_t request) {
    std::vector<uint8_t> b(sizeof(MSG_HEADER) + 16, 0);
    MSG_HEADER* h = reinterpret_cast<MSG_HEADER*>(b.data());
    h->type = 13;
    h->request = request;
    h->address = kAddress;
    h->size = 16;
    const uint8_t setup[8] = {0x80, 6, 0x00, 0x01, 0, 0, 8, 0};
    std::memcpy(b.data() + sizeof(MSG_HEADER) + 8, setup, 8);
    return b;
}

Clock::duration LibraryBulk(usbsim::Bus* bus, Host* host, const Case& c, int32_t* next) {
    // The request stays the caller's only during the call, so one image is
    // built before the clock starts and sent again with a new request id.
    std::vector<uint8_t> image = BulkRequest(0, c.in, c.length);
    MSG_HEADER* msg = reinterpret_cast<MSG_HEADER*>(image.data());
    auto send = [&] {
        msg->request = ++*next;
        QxuscHandleDeviceMsg(msg);
    };
    auto start = Clock::now();
    int submitted = 0, done = 0;
    for (; submitted < c.outstanding && submitted < c.count; ++submitted)
        send();
    while (done < c.count) {
        if (host->WaitOne() < 0)
            return Clock::duration::zero();
        ++done;
        if (submitted < c.count) {
            send();
            ++submitted;
        }
        if (done % 256 == 0)
            bus->ClearUrbs(), bus->ClearLog();
    }
    return Clock::now() - start;
}

std::vector<double> LibraryControl(usbsim::Bus* bus, Host* host, int count, int32_t* next) {
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> request = ControlRequest(++*next);
        auto start = Clock::now();
        QxuscHandleDeviceMsg(reinterpret_cast<MSG_HEADER*>(request.data()));
        if (host->WaitOne() < 0)
            break;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (i % 256 == 0)
            bus->ClearUrbs(), bus->ClearLog();
    }
    return micros;
}

// Every round's figures. Each round runs the bare loop and the library in
// turn, so a ratio is taken within one round; the rows print the median of
// the rounds (and the lowest ratio), control the round with the median p50.
struct Figures {
    std::vector<std::map<std::string, double>> bulk;
    std::vector<std::vector<double>> control;
    void Merge(const std::map<std::string, double>& bulkRound, std::vector<double> controlRound) {
        bulk.push_back(bulkRound);
        control.push_back(std::move(controlRound));
    }
};

bool RunBare(Figures* out) {
    usbsim::Bus bus("6.1.0-sim");
    bus.AddDevice(CompositePlan());
    BareLoop loop(&bus);
    if (!loop.ok()) {
        std::fprintf(stderr, "cannot open the simulated device node\n");
        return false;
    }
    std::map<std::string, double> bulk;
    for (const Case& c : kBulkCases)
        if (Selected(c))
            bulk[c.name] = MiBPerSecond(c, loop.RunBulk(c));
    out->Merge(bulk, g_only.empty() ? loop.RunControl(kControlCount) : std::vector<double>{});
    return true;
}

bool RunLibrary(Figures* out, int* errors) {
    usbsim::Bus bus("6.1.0-sim");
    bus.AddDevice(CompositePlan());
    Platform_set(bus.platform());
    Host host;
    if (QxuscInit(4, Host::OnLog, Host::OnMsg, &host) != QXUsbStubCtrl::RESULT_OK) {
        std::fprintf(stderr, "QxuscInit failed\n");
        Platform_set(nullptr);
        return false;
    }
    QxuscAttach(kAddress);
    if (!host.WaitBind()) {
        std::fprintf(stderr, "the simulated device did not bind\n");
        QxuscRelease();
        Platform_set(nullptr);
        return false;
    }
    int32_t next = 0;
    std::map<std::string, double> bulk;
    for (const Case& c : kBulkCases)
        if (Selected(c))
            bulk[c.name] = MiBPerSecond(c, LibraryBulk(&bus, &host, c, &next));
    out->Merge(bulk, g_only.empty() ? LibraryControl(&bus, &host, kControlCount, &next)
                                    : std::vector<double>{});
    *errors += host.errors();
    QxuscRelease();
    Platform_set(nullptr);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        g_only = argv[1];
    // The machine may be busy with other work: both sides run in turns,
    // several rounds, and each row prints the median of its rounds.
    constexpr int kRounds = 5;
    Figures bareFigures, libraryFigures;
    int errors = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The order swaps every round, so neither side always runs first.
        const bool ran = round % 2 == 0
                             ? RunBare(&bareFigures) && RunLibrary(&libraryFigures, &errors)
                             : RunLibrary(&libraryFigures, &errors) && RunBare(&bareFigures);
        if (!ran)
            return bench::kFailed;
    }

    bool met = true;
    std::printf("%-20s %12s %12s %8s %8s\n", "case", "bare MiB/s", "lib MiB/s", "ratio", "lowest");
    for (const Case& c : kBulkCases) {
        if (!Selected(c))
            continue;
        bench::Rounds r;
        for (int round = 0; round < kRounds; ++round) {
            r.base.push_back(bareFigures.bulk[size_t(round)][c.name]);
            r.ours.push_back(libraryFigures.bulk[size_t(round)][c.name]);
        }
        const std::vector<double> ratios = r.Ratios();
        std::printf("%-20s %12.1f %12.1f %7.0f%% %7.0f%%\n", c.name, bench::Median(r.base),
                    bench::Median(r.ours), bench::Median(ratios) * 100,
                    *std::min_element(ratios.begin(), ratios.end()) * 100);
        met &= bench::RatioRow(c.name, r, "MiB/s", bench::AtLeast(0.8, ">= 0.80"), "bare");
    }
    if (!g_only.empty())
        return errors ? bench::kFailed : bench::ExitStatus(met);
    // The round whose p50 is the median of the rounds' p50s.
    auto medianRound = [](const std::vector<std::vector<double>>& rounds) {
        std::vector<std::pair<double, size_t>> p50s;
        for (size_t i = 0; i < rounds.size(); ++i)
            p50s.emplace_back(Percentile(rounds[i], 0.5), i);
        std::sort(p50s.begin(), p50s.end());
        return rounds[p50s[p50s.size() / 2].second];
    };
    const std::vector<double> bareControl = medianRound(bareFigures.control);
    const std::vector<double> libraryControl = medianRound(libraryFigures.control);
    double bareP50 = Percentile(bareControl, 0.5), bareP99 = Percentile(bareControl, 0.99);
    double libP50 = Percentile(libraryControl, 0.5), libP99 = Percentile(libraryControl, 0.99);
    std::printf("control IN 8 bytes    bare p50 %.1f us p99 %.1f us | library p50 %.1f us p99 %.1f us"
                " (the round of median p50)\n",
                bareP50, bareP99, libP50, libP99);
    bench::Rounds control;
    for (int round = 0; round < kRounds; ++round) {
        control.base.push_back(Percentile(bareFigures.control[size_t(round)], 0.5));
        control.ours.push_back(Percentile(libraryFigures.control[size_t(round)], 0.5));
    }
    met &= bench::RatioRow("control IN 8 bytes p50", control, "us", bench::AtMost(4, "<= 4"), "bare");
    if (errors) {
        std::fprintf(stderr, "transfers that failed: %d\n", errors);
        return bench::kFailed;
    }
    return bench::ExitStatus(met);
}
