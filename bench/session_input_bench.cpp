// The session's input records: synthesised mouse moves and key presses and
// releases through Session::OnInputEvent into a counting relay client, alone
// and while a second thread sends 64 KiB frames through the same session.
// Baseline in the same run: the same 12-byte records written with
// Session::SendData directly, alone and beside the same 64 KiB sender.
// Targets: the event rate at least 0.8 of the direct rate; the p99 per event
// beside the 64 KiB sender at most 2 times the direct p99 beside it.
// Each figure is the median of several alternating rounds.
//
//   session_input_bench [events per round] [rounds]
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "core/Globals.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "transport/RelayClient.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchSession : public Session {
public:
    static std::shared_ptr<BenchSession> Make(SessionParts parts) {
        return Adopt(new BenchSession(std::move(parts)));
    }

private:
    explicit BenchSession(SessionParts parts) : Session(ConnectionInfo(), nullptr, std::move(parts)) {}
};

// Takes every byte at once and counts what it was given.
class CountingClient : public RelayClient {
public:
    void Connect(const char*, uint16_t) override {}
    int Send(const void*, int len) override {
        bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
        calls.fetch_add(1, std::memory_order_relaxed);
        return len;
    }
    int Recv(void*, int) override { return 0; }
    void Stop() override {}
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> calls{0};
};

struct Figures {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

Figures Measure(int events, const std::function<void(int)>& one) {
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(events));
    const auto start = Clock::now();
    for (int i = 0; i < events; ++i) {
        const auto t0 = Clock::now();
        one(i);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(lat.begin(), lat.end());
    Figures f;
    f.perSecond = events / s;
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    return f;
}

// Sends 64 KiB frames through the session until stopped.
class BulkSender {
public:
    explicit BulkSender(Session& session) : buf_(65535, 'v') {
        thread_ = std::thread([this, &session] {
            while (!stop_.load(std::memory_order_relaxed)) {
                session.SendData(6, buf_.data(), static_cast<int>(buf_.size()));
                frames_.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~BulkSender() {
        stop_ = true;
        thread_.join();
    }
    uint64_t Frames() const { return frames_.load(); }

private:
    std::vector<char> buf_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
    // A p99 moves from round to round on a shared machine: more rounds than
    // the least, so the median holds.
    const int rounds = argc > 2 ? std::max(bench::kMinRounds, std::atoi(argv[2])) : 9;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string dir = bench::TempDir("input-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);

    auto client = std::make_shared<CountingClient>();
    SessionParts parts;
    parts.relayClient = client;
    auto session = BenchSession::Make(std::move(parts));

    // The events of one round: moves, then a key press and its release.
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 20), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a");
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a");
    auto viaEvents = [&](int i) {
        switch (i % 4) {
        case 0:
        case 1:
            session->OnInputEvent(&move, (i & 0x3ff) << 16 | (i & 0x1ff));
            break;
        case 2:
            session->OnInputEvent(&press, 0);
            break;
        default:
            session->OnInputEvent(&release, 0);
            break;
        }
    };
    uint8_t record[12] = {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    auto direct = [&](int i) {
        record[11] = static_cast<uint8_t>(i);
        session->SendData(0, record, sizeof record);
    };

    std::vector<double> eventRate, directRate, eventP99Loaded, directP99Loaded;
    std::vector<double> eventP50, directP50, eventP99, directP99;
    std::printf("%-5s %-22s %12s %9s %9s\n", "round", "case", "events/s", "p50 us", "p99 us");
    for (int r = 0; r < rounds; ++r) {
        // Alternating order, so neither side always runs first.
        const bool eventsFirst = r % 2 == 0;
        Figures e, d, el, dl;
        for (int pass = 0; pass < 2; ++pass) {
            if ((pass == 0) == eventsFirst)
                e = Measure(events, viaEvents);
            else
                d = Measure(events, direct);
        }
        {
            BulkSender bulk(*session);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int pass = 0; pass < 2; ++pass) {
                if ((pass == 0) == eventsFirst)
                    el = Measure(events / 4, viaEvents);
                else
                    dl = Measure(events / 4, direct);
            }
        }
        std::printf("%-5d %-22s %12.0f %9.2f %9.2f\n", r, "OnInputEvent", e.perSecond, e.p50us,
                    e.p99us);
        std::printf("%-5d %-22s %12.0f %9.2f %9.2f\n", r, "SendData direct", d.perSecond, d.p50us,
                    d.p99us);
        std::printf("%-5d %-22s %12.0f %9.2f %9.2f\n", r, "OnInputEvent + 64 KiB", el.perSecond,
                    el.p50us, el.p99us);
        std::printf("%-5d %-22s %12.0f %9.2f %9.2f\n", r, "direct + 64 KiB", dl.perSecond,
                    dl.p50us, dl.p99us);
        eventRate.push_back(e.perSecond);
        directRate.push_back(d.perSecond);
        eventP50.push_back(e.p50us);
        directP50.push_back(d.p50us);
        eventP99.push_back(e.p99us);
        directP99.push_back(d.p99us);
        eventP99Loaded.push_back(el.p99us);
        directP99Loaded.push_back(dl.p99us);
    }
    std::printf("records handed to the client: %llu\n",
                static_cast<unsigned long long>(client->calls.load()));

    // Per-round ratios: each round's two sides ran back to back.
    bool met = bench::RatioRow("input records per second (OnInputEvent)",
                               bench::Rounds{eventRate, directRate}, "/s",
                               bench::AtLeast(0.8, ">= 0.80"), "SendData direct");
    std::printf("median p50/p99 alone: events %.2f/%.2f us, direct %.2f/%.2f us\n",
                bench::Median(eventP50), bench::Median(eventP99), bench::Median(directP50),
                bench::Median(directP99));
    met &= bench::RatioRow("input p99 beside a 64 KiB sender",
                           bench::Rounds{eventP99Loaded, directP99Loaded}, "us",
                           bench::AtMost(2, "<= 2.00"), "direct beside it");

    client->Stop();
    session.reset();
    SessionReaper::Shutdown();
    return bench::ExitStatus(met);
}
