// Device traffic through a stub-mode QXUsb on the simulated bus, measured
// from the client's end of the service socket, against a raw UNIX stream
// socket echo (one thread reading and writing back whole frames) of the
// same sizes and the same number of requests outstanding.
//
//   bulk OUT + IN throughput, 64 KiB and 1 MiB, 1 and 4 outstanding
//   control IN round trips (GET_DESCRIPTOR, 8 and 255 bytes), p50 and p99
//
// Targets: 1 MiB with 4 outstanding at least half of the echo's throughput,
// 64 KiB at least a quarter; control p50 at most 10 times the echo's.
// Each row runs five rounds, the service and the echo in turns (the order
// swapping every round), and is decided on the median ratio: one round on a
// shared machine says little.
//
//   usb_service_path_bench [QXUsb] [simulated-bus libQXUsbStubCtrl.so]
// Defaults: <build>/bin/QXUsb and <build>/usbsimlib/libQXUsbStubCtrl.so,
// found from this program's own place in <build>/bench.
//
// Pin it to cores no other work uses: taskset -c 6,7 usb_service_path_bench.
// To see where the service's time goes, install perf (apt-get install
// linux-perf) and record the service's threads, for instance
//   perf record -g -- usb_service_path_bench          (on-CPU time)
//   perf sched record -- usb_service_path_bench; perf sched timehist
// (time spent waiting: runnable but not running shows as "sch delay").
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "UsbBenchService.h"
#include "Common/SocketConnection/SocketConnection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using usbbench::BuildDir;
using usbbench::Get32;
using usbbench::Get64;
using usbbench::Message;
using usbbench::Put32;
using usbbench::Record;


// The client end: packets in arrival order.
class Client : public SocketEvent {
public:
    bool Connect(const std::string& name) {
        conn_ = usbbench::ConnectWhenUp(this, name);
        return conn_ != nullptr;
    }
    void Adopt(int fd) {
        conn_ = std::make_unique<SocketConnection>();
        conn_->Accept(this, fd, false, 0, 10);
    }
    void Close() { conn_.reset(); }
    // Header and payload in one gathered write, without copying the payload.
    bool Send(uint8_t type, const std::vector<uint8_t>& payload) {
        uint8_t header[5];
        EncodePacketHeader(type, uint32_t(payload.size()), header);
        const iovec parts[] = {{header, sizeof(header)},
                               {const_cast<uint8_t*>(payload.data()), payload.size()}};
        return conn_->SendParts(parts, 2, 0);
    }
    bool Command(const nlohmann::json& j) {
        std::string t = j.dump();
        std::vector<uint8_t> p(t.begin(), t.end());
        p.push_back(0);
        return Send(PACKET_TYPE_CMD, p);
    }
    // Next packet, or false after `ms` without one.
    bool Next(uint8_t* type, std::vector<uint8_t>* data, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !queue_.empty(); }))
            return false;
        *type = queue_.front().first;
        // The caller's old buffer goes back to the pool: packets of the same
        // size then reuse memory instead of faulting in fresh pages.
        if (data->capacity() > 0)
            spare_.push_back(std::move(*data));
        *data = std::move(queue_.front().second);
        queue_.pop_front();
        return true;
    }
    void OnRecvData(SocketConnection*, uint8_t type, const uint8_t* data, size_t len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint8_t> copy;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
        if (data)
            copy.assign(data, data + len);
        else
            copy.clear();
        queue_.emplace_back(type, std::move(copy));
        cv_.notify_all();
    }
    void OnError(SocketConnection*, int) override {}

private:
    std::unique_ptr<SocketConnection> conn_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<uint8_t, std::vector<uint8_t>>> queue_;
    std::vector<std::vector<uint8_t>> spare_;
};

// The library message inside a RAW_DATA record, in place; empty for
// anything else.
struct MessageView {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    size_t size() const { return length; }
    uint8_t operator[](size_t i) const { return bytes[i]; }
};
MessageView RawMessage(uint8_t type, const std::vector<uint8_t>& data) {
    if (type != PACKET_TYPE_DEVICE || data.size() < 9 || int8_t(data[4]) != 16)
        return {};
    const size_t idLen = size_t(data[2] | (data[3] << 8));
    if (9 + idLen + 33 > data.size())
        return {};
    return {data.data() + 9 + idLen, data.size() - 9 - idLen};
}

struct Figures {
    double mibPerSecond = 0;
    double p50us = 0, p99us = 0;
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// ---- through the service ----

class ServicePath {
public:
    bool Start(const std::string& qxusb, const std::string& simlib) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/usbbench.XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            return false;
        dir_ = tmpl;
        fs::copy_file(qxusb, dir_ + "/QXUsb");
        fs::copy_file(simlib, dir_ + "/libQXUsbStubCtrl.so");
        std::ofstream(dir_ + "/bench.scenario") << usbbench::LoopScenario("Bench Loop", "B1", 0x02);
        const std::string name = "qx-bench-" + std::to_string(::getpid());
        pid_ = usbbench::StartStubService(dir_, name, dir_ + "/bench.scenario");
        if (!client_.Connect(name))
            return false;
        return Bind();
    }
    void Stop() {
        client_.Close();
        usbbench::StopStubService(pid_);
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }

    Figures Bulk(uint32_t size, int outstanding, int transfers) {
        // Both records are built once; each send only sets the handler.
        auto build = [&](uint32_t endpoint, uint32_t dataSize) {
            auto m = Message(18, address_, 13 + dataSize, 0);
            Put32(m, 33, endpoint);
            Put32(m, 38, 3);
            Put32(m, 42, size);
            std::memset(m.data() + 46, 0x5A, dataSize);
            return Record(id_, 16, m);
        };
        std::vector<uint8_t> outRecord = build(0x02, size), inRecord = build(0x82, 0);
        const size_t handlerAt = 9 + id_.size() + 1 + 17;
        auto send = [&](std::vector<uint8_t>& record, uint64_t h) {
            for (int i = 0; i < 8; ++i)
                record[handlerAt + size_t(i)] = uint8_t(h >> (8 * i));
            client_.Send(PACKET_TYPE_DEVICE, record);
        };
        auto out = [&](uint64_t h) { send(outRecord, h); };
        auto in = [&](uint64_t h) { send(inRecord, h); };
        // Handler: slot * 2 + phase (0 OUT, 1 IN), offset to stay clear of 0.
        int started = 0, done = 0;
        double bytes = 0;
        const auto t0 = Clock::now();
        for (int s = 0; s < outstanding && started < transfers; ++s, ++started)
            out(1000 + uint64_t(s) * 2);
        // Kept across packets, as the echo's is: Next() hands the old buffer
        // back to the client's pool, so no packet faults in fresh pages.
        uint8_t type;
        std::vector<uint8_t> data;
        while (done < transfers) {
            if (!client_.Next(&type, &data))
                break;
            auto m = RawMessage(type, data);
            if (m.size() < 37 || m[0] != 19)
                continue;
            const uint64_t h = Get64(m.bytes + 17) - 1000;
            const int32_t result = int32_t(Get32(m.bytes + 33));
            if (result > 0)
                bytes += result;
            if (h % 2 == 0) {
                in(1000 + h + 1);
            } else {
                ++done;
                if (started < transfers) {
                    out(1000 + h - 1);
                    ++started;
                }
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return {bytes / (1024.0 * 1024.0) / seconds, 0, 0};
    }

    Figures Control(uint16_t length, int rounds) {
        std::vector<double> us;
        const auto limit = Clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < rounds && Clock::now() < limit; ++i) {
            auto m = Message(13, address_, 16, 5000 + uint64_t(i));
            m[41] = 0x80;
            m[42] = 6;
            m[44] = length == 8 ? 1 : 2;  // device descriptor, or configuration
            m[47] = uint8_t(length);
            m[48] = uint8_t(length >> 8);
            const auto t0 = Clock::now();
            client_.Send(PACKET_TYPE_DEVICE, Record(id_, 16, m));
            for (;;) {
                uint8_t type;
                std::vector<uint8_t> data;
                if (!client_.Next(&type, &data))
                    return {};
                auto r = RawMessage(type, data);
                if (r.size() >= 33 && r[0] == 14 && Get64(r.bytes + 17) == 5000 + uint64_t(i))
                    break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return {0, Percentile(us, 0.5), Percentile(us, 0.99)};
    }

private:
    bool Bind() {
        client_.Command({{"cmd", 2}, {"white_list", {{"class", {3}}}}});
        client_.Command({{"cmd", 256}});
        uint8_t type;
        std::vector<uint8_t> data;
        while (client_.Next(&type, &data)) {
            if (type != PACKET_TYPE_CMD)
                continue;
            auto j =
                nlohmann::json::parse(reinterpret_cast<const char*>(data.data()), nullptr, false);
            if (j.is_object() && j["cmd"] == -256 && j["device_array"].size() == 1) {
                id_ = j["device_array"][0]["hardware_id"];
                break;
            }
        }
        if (id_.size() != 16)
            return false;
        address_ = uint32_t(std::stoul(id_.substr(8), nullptr, 16));
        client_.Send(PACKET_TYPE_DEVICE, Record(id_, 16, Message(25, address_, 0, 0)));
        while (client_.Next(&type, &data)) {
            auto m = RawMessage(type, data);
            if (m.size() >= 37 && m[0] == 39)
                return Get32(m.bytes + 33) == 1;
        }
        return false;
    }

    std::string dir_;
    pid_t pid_ = -1;
    Client client_;
    std::string id_;
    uint32_t address_ = 0;
};

// ---- baseline: whole frames echoed over a UNIX stream socket ----

// One thread reads each whole frame (5-byte header, payload whose first 4
// bytes give the answer's length) and writes an answer frame back. The
// client end is the same socket connection the service path uses.
class Echo {
public:
    Echo() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        client_.Adopt(fds_[0]);
        thread_ = std::thread([this] { Run(); });
    }
    ~Echo() {
        client_.Close();  // closes fds_[0]; the echo thread sees the end
        thread_.join();
        ::close(fds_[1]);
    }
    // The service path's shape: an OUT of `size` answered by 37 bytes, then
    // an IN request answered by `size` + 37 bytes.
    Figures Bulk(uint32_t size, int outstanding, int transfers) {
        int started = 0, done = 0;
        double bytes = 0;
        std::vector<uint8_t> out(size + 46, 0x5A), in(46, 0);
        auto send = [&](bool isOut) {
            auto& f = isOut ? out : in;
            Put32(f, 0, isOut ? 37u : size + 37u);
            client_.Send(PACKET_TYPE_DEVICE, f);
        };
        const auto t0 = Clock::now();
        for (int s = 0; s < outstanding && started < transfers; ++s, ++started)
            send(true);
        uint8_t type;
        std::vector<uint8_t> frame;
        while (done < transfers && client_.Next(&type, &frame)) {
            bytes += size;
            if (frame.size() <= 64) {
                send(false);
            } else {
                ++done;
                if (started < transfers) {
                    send(true);
                    ++started;
                }
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return {bytes / (1024.0 * 1024.0) / seconds, 0, 0};
    }
    Figures Control(uint16_t length, int rounds) {
        std::vector<double> us;
        std::vector<uint8_t> f(33 + 16 + 26, 0), frame;
        Put32(f, 0, 33u + 16u + length);
        uint8_t type;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            client_.Send(PACKET_TYPE_DEVICE, f);
            if (!client_.Next(&type, &frame))
                break;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return {0, Percentile(us, 0.5), Percentile(us, 0.99)};
    }

private:
    static bool ReadAll(int fd, uint8_t* p, size_t n) {
        while (n) {
            const ssize_t r = ::read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    static bool WriteAll(int fd, const uint8_t* p, size_t n) {
        while (n) {
            const ssize_t r = ::write(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    void Run() {
        std::vector<uint8_t> frame, reply;
        uint8_t head[5];
        while (ReadAll(fds_[1], head, 5)) {
            const auto parsed = ParsePacketHeader(head, 5);
            frame.resize(parsed.length);
            if (parsed.verdict != HeaderVerdict::kPayload ||
                !ReadAll(fds_[1], frame.data(), frame.size()) || frame.size() < 4)
                return;
            reply.assign(5 + Get32(frame.data()), 0xA5);
            EncodePacketHeader(PACKET_TYPE_DEVICE, uint32_t(reply.size() - 5), reply.data());
            if (!WriteAll(fds_[1], reply.data(), reply.size()))
                return;
        }
    }
    int fds_[2];
    Client client_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string build = BuildDir();
    const std::string qxusb = argc > 1 ? argv[1] : build + "/bin/QXUsb";
    const std::string simlib = argc > 2 ? argv[2] : build + "/usbsimlib/libQXUsbStubCtrl.so";
    ServicePath service;
    if (!service.Start(qxusb, simlib)) {
        std::fprintf(stderr, "could not start and bind through %s with %s\n", qxusb.c_str(),
                     simlib.c_str());
        service.Stop();
        return bench::kFailed;
    }
    Echo echo;
    bool ok = true;
    std::printf("%-28s %12s %12s %8s %s\n", "bulk OUT+IN", "service", "echo", "ratio", "target");
    struct Row {
        uint32_t size;
        int outstanding;
        double target;  // 0: no target
    } rows[] = {
        {64 * 1024, 1, 0}, {64 * 1024, 4, 0.25}, {1024 * 1024, 1, 0}, {1024 * 1024, 4, 0.5}};
    constexpr int kRounds = 5;
    for (const auto& r : rows) {
        const int transfers = r.size >= 1024 * 1024 ? 64 : 512;
        const bench::Rounds rates = bench::Alternate(
            kRounds, [&] { return service.Bulk(r.size, r.outstanding, transfers).mibPerSecond; },
            [&] { return echo.Bulk(r.size, r.outstanding, transfers).mibPerSecond; });
        const std::vector<double> ratios = rates.Ratios();
        const double ratio = bench::Median(ratios);
        const double lowest = *std::min_element(ratios.begin(), ratios.end());
        char label[64];
        std::snprintf(label, sizeof(label), "%u KiB x%d outstanding", r.size / 1024, r.outstanding);
        std::printf("%-28s %9.1f MiB/s %9.1f MiB/s %8.3f (%.3f) %s\n", label,
                    bench::Median(rates.ours), bench::Median(rates.base), ratio, lowest,
                    r.target == 0 ? "-" : "(row below)");
        if (r.target > 0) {
            char target[32];
            std::snprintf(target, sizeof(target), ">= %.2f", r.target);
            ok &= bench::RatioRow(std::string("bulk OUT+IN ") + label, rates, "MiB/s",
                                  bench::AtLeast(r.target, target), "echo");
        }
    }
    std::printf("%-28s %12s %12s %8s %s\n", "control IN round trip", "service p50/p99",
                "echo p50/p99", "ratio", "target");
    for (uint16_t length : {uint16_t(8), uint16_t(255)}) {
        std::vector<double> serviceP99, echoP99;
        const bench::Rounds p50 = bench::Alternate(
            kRounds,
            [&] {
                const Figures f = service.Control(length, 400);
                serviceP99.push_back(f.p99us);
                return f.p50us;
            },
            [&] {
                const Figures f = echo.Control(length, 400);
                echoP99.push_back(f.p99us);
                return f.p50us;
            });
        std::printf("%-28s %6.0f/%6.0f us %6.0f/%6.0f us (medians)\n",
                    (std::to_string(length) + " bytes").c_str(), bench::Median(p50.ours),
                    bench::Median(serviceP99), bench::Median(p50.base), bench::Median(echoP99));
        ok &= bench::RatioRow("control IN " + std::to_string(length) + " bytes p50", p50, "us",
                              bench::AtMost(10, "<= 10"), "echo");
    }
    service.Stop();
    return bench::ExitStatus(ok);
}
