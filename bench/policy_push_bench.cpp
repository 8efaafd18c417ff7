// Two halves, each against a baseline measured in the same run:
//   1. The policy reply's merge and look-ups: merging a reply into the
//      stored policy and 13 look-ups, against QJsonDocument::fromJson of the
//      same reply text. Target: at most 3 times the parse.
//   2. Push latency, against the cloud stand-in: a signed-in main window
//      (cloud edition) gets a pushed "update_policy" through its push
//      channel; measured from the push until the policy request arrives at
//      the stand-in, p50 and p99 over the pushes. Baseline, per push: the
//      same message's arrival at a bare listener on the same gateway
//      (bench/push_listener.py) plus one curl runner PUT of the same route
//      with the same headers. Target: at most 1.2 times. Pushes and their
//      baselines alternate; the rounds are five groups of pushes.
//
//   policy_push_bench [pushes]        (default 100)
#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchCloud.h"
#include "BenchSupport.h"
#include "cloud/CurlClient.h"
#include "common/DeviceIdentity.h"
#include "common/PolicyQxcInfo.h"
#include "cloud/ZNBService.h"
#include "common/SystemQuery.h"
#include "transport/PushWebSocket.h"
#include "core/Globals.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixed reply behind both sides of the first half: the baseline parses the whole text, while
// the merge side gets just the object under data.policy. Changing it moves both figures.
const char kReply[] = R"({"result":20200,"data":{"policy":{
 "ui_control":{"show_os_logon":true,"access_computer_notes":false,"qap_invitation_link":true,
   "conn_bubble":{"show_remote_bubble":true,"show_file_bubble":false,"show_cmpt_bubble":true}},
 "security_control":{"save_credential":true,"save_security_code":false,"anti_screen_capture":false},
 "feature_control":{"share_screen":true,"audio_quality":2,"quic":true,"qap_quic":false},
 "websocket":{"api_gateway":"wss://gateway.example/v1/ws","ping_pong":30}}}})";

// The queued /features reply, the search for the window's policy request and the runner's PUT all
// build their route from this prefix, so it has to match what the window sends.
const std::string kApi = "/api/varnek/v3";

// Mean time of one call in nanoseconds. The clock is read once before and once after the whole
// loop, so its own cost is spread over the rounds; `rounds` must be above zero.
template <typename F>
double NsPerRound(int rounds, F f) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

// Parses the reply once outside the timed part, so the first side costs the merge and look-ups
// alone and the second the parse alone.
bool MergeHalf() {
    const QByteArray text(kReply);
    const QJsonObject reply = QJsonDocument::fromJson(text).object();
    const QJsonObject policy = reply.value("data").toObject().value("policy").toObject();
    PolicyQxcInfo stored(policy);
    constexpr int kRounds = 20000;
    // Volatile, so that the compiler has to keep each addition and cannot drop the look-ups or the
    // parse as unused. The sum itself has no meaning.
    volatile int sink = 0;
    // Each side runs 20,000 calls per round and gives microseconds: 100 ms for a round is 5,000 ns
    // a call, or 5 us after the division by 1000.
    const bench::Rounds r = bench::Alternate(
        bench::kMinRounds,
        [&] {
            return NsPerRound(kRounds, [&] {
                       // Built anew in each round from `stored`, which is not written to here, so
                       // every round merges the same two objects and no result carries over.
                       const PolicyQxcInfo next(PolicyQxcInfo::Merged(stored.Policy(), policy));
                       // Six, three and four items make the 13 look-ups named in the row below; a
                       // change to these lists has to change that label too.
                       const int ui[] = {0, 1, 2, 3, 7, 11};
                       const int security[] = {4, 5, 6};
                       const int feature[] = {0, 4, 6, 7};
                       QJsonValue value;
                       for (int item : ui)
                           sink = sink + next.ParseUiControl(item, value);
                       for (int item : security)
                           sink = sink + next.ParseSecurityControl(item, value);
                       for (int item : feature)
                           sink = sink + next.ParseFeatureControl(item, value);
                   }) /
                   1000;
        },
        [&] {
            return NsPerRound(kRounds,
                              [&] { sink = sink + QJsonDocument::fromJson(text).object().size(); }) /
                   1000;
        });
    // The limit and its printed text are separate arguments, so they have to be changed together.
    return bench::RatioRow("policy merge + 13 look-ups", r, "us", bench::AtMost(3, "<= 3.00"),
                           "(fromJson)");
}

// Serves the GUI event loop until `done` holds or `ms` pass.
bool ServeUntil(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // Past the deadline the condition is asked once more, so one that came true during the
        // last pass still counts as met.
        if (Clock::now() > end)
            return done();
        // The 2 ms is an upper limit on handling events, not a wait: with nothing pending the call
        // returns at once and the loop polls `done` again. That keeps the reaction time short at
        // the price of a busy thread.
        QApplication::processEvents(QEventLoop::AllEvents, 2);
        // No exec() loop runs here, and processEvents leaves deleteLater() deletions pending, so
        // they are delivered by hand, for all objects.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Watches the stand-in's request log for policy requests and notes the
// time each one is seen (the file is read from where it was last read).
class PolicyWatch {
public:
    explicit PolicyWatch(std::string path) : path_(std::move(path)) {
        // Started in the body, when all members are already constructed, because Run uses them
        // from its first pass.
        thread_ = std::thread([this] { Run(); });
    }
    ~PolicyWatch() {
        // The flag has to be set before the join, or Run would not end; destroying a thread that
        // is still joinable would terminate the program.
        stop_ = true;
        thread_.join();
    }
    // Grows only: entries stay in seen_ even when the log is emptied, so a count taken before a
    // push is also the index of the next request to be seen.
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    Clock::time_point At(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Throws when request `i` has not been seen yet, so callers wait for Count() to pass `i`
        // first.
        return seen_.at(i);
    }

private:
    void Run() {
        std::string carry;
        std::streamoff offset = 0;
        while (!stop_) {
            // Opened anew on each pass; while the file does not exist yet, the pass does nothing
            // and the next one tries again.
            std::ifstream in(path_, std::ios::binary);
            if (in) {
                in.seekg(0, std::ios::end);
                const std::streamoff size = in.tellg();
                // A log smaller than the last read position must have been cut. With offset 5000
                // and size 300, reading restarts at 0 and takes the 300 bytes in this same pass.
                if (size < offset)
                    offset = 0;  // the log was emptied
                if (size > offset) {
                    std::string chunk(static_cast<size_t>(size - offset), '\0');
                    in.seekg(offset);
                    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                    offset = size;
                    // One time for the whole chunk, taken after the read: requests found in the
                    // same pass share it, and it lags the log by up to about one polling pause.
                    const auto now = Clock::now();
                    // A chunk may end in the middle of an entry. The unfinished tail stays in
                    // `carry` until a later chunk brings its newline, so an entry is neither split
                    // nor counted twice.
                    carry += chunk;
                    size_t line;
                    while ((line = carry.find('\n')) != std::string::npos) {
                        const std::string entry = carry.substr(0, line);
                        carry.erase(0, line + 1);
                        // A plain text match on the raw log line, without parsing it, which keeps
                        // the polling cheap. The runner's PUT matches just as the window's does.
                        if (entry.find("/policy_qxc") != std::string::npos &&
                            entry.find("\"PUT\"") != std::string::npos) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            seen_.push_back(now);
                        }
                    }
                }
            }
            // This pause sets the resolution of the measured push latency.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::string path_;
    // Atomic because the destructor's thread writes it while Run reads it without the mutex.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> seen_;
    std::thread thread_;
};

// The bare listener's arrival times, read from its output.
class BareListener {
public:
    BareListener(const std::vector<std::string>& argv) {
        // When the start fails, no reader thread is made, and both waits below run into their
        // timeouts and return false.
        pid_ = bench::Spawn(argv, &fd_);
        if (pid_ <= 0)
            return;
        reader_ = std::thread([this] {
            for (;;) {
                const std::string line = bench::ReadLine(fd_);
                // An empty line ends the reader; this is how it leaves its loop once the child is
                // gone.
                if (line.empty())
                    break;
                std::lock_guard<std::mutex> lock(mutex_);
                // Any line other than "connected" is taken as an arrival time and gets the next
                // index.
                if (line == "connected")
                    connected_ = true;
                else
                    arrivals_.push_back(std::strtoll(line.c_str(), nullptr, 10));
                changed_.notify_all();
            }
        });
    }
    ~BareListener() {
        // The order matters: stopping the child ends its output, which lets the reader leave its
        // blocking read; only after the join may fd_ be closed, since the reader uses it until
        // then.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool WaitConnected(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a "connected" line that came before this call, so no
        // notification can be missed.
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return connected_; });
    }
    // The arrival of message `n` (0-based), in steady-clock nanoseconds.
    bool Arrival(size_t n, int ms, int64_t& ns) {
        // Arrivals are kept, so a message that came in before the call is found at once.
        // LatencyHalf passes the push number as `n`, which relies on one output line per push.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return arrivals_.size() > n; }))
            return false;
        ns = arrivals_[n];
        return true;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<int64_t> arrivals_;
};

int64_t SteadyNs(Clock::time_point t) {
    // Puts a local time on the same scale as the listener's printed figures, so that the two can
    // be subtracted.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Takes the value at index size * p / 100, capped at the last. Of 100 values, p50 is index 50 and
// p99 index 99, the largest. `v` must not be empty. It is a copy, so the caller's vector keeps its
// push order, which the grouping needs.
double Percentile(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// Whether both rows were met; nothing when the figures could not be taken.
std::optional<bool> LatencyHalf(int pushes, const std::string& dir) {
    bench::CloudStandIn cloud(dir);
    if (!cloud.Ready()) {
        std::fprintf(stderr, "stand-in not ready\n");
        return std::nullopt;
    }
    if (auto settings = GetUserSettings().lock()) {
        settings->SetValue(settingkeys::kHostLine.Name(), false);
        settings->SetValue(QStringLiteral("LookupUrlTemplate"),
                           QString::fromStdString(cloud.Url("/gl%1")));
        settings->SetValue(QStringLiteral("LookupUrlTemplateAlt"),
                           QString::fromStdString(cloud.Url("/gl-alt%1")));
        // The gateway's protocol name is the stand-in's host.
        settings->SetValue(QStringLiteral("GatewayHost"), QStringLiteral("localhost"));
        // No update check from the constructor.
        settings->SetValue(QStringLiteral("LastCheckUpdate"),
                           QVariant::fromValue<qulonglong>(QDateTime::currentSecsSinceEpoch() / 3600));
        settings->Sync();
    }
    // Queued ahead of the sign-in so that it is ready when the window asks. The body is JSON text
    // held in a string, not a nested object.
    QJsonObject features{{"method", "GET"},
                         {"path", QString::fromStdString(kApi + "/features")},
                         {"status", 200},
                         {"body", R"({"result":20200,"data":{"teamline_team":{"team_name":"T",)"
                                  R"("team_type":1,"team_id":1}}})"}};
    cloud.Control("POST", "/queue", QJsonDocument(features).toJson(QJsonDocument::Compact).toStdString());

    bool ok = true;
    {
        // Lives in a block of its own so that it is destroyed before ResetWebSocket runs below.
        QXC_MainWindow window;
        window.show();
        auto& ui = *window.Form();
        ui.lineEdit_account->setText("user@example.com");
        ui.lineEdit_password->setText("secret1");
        ui.btn_login->click();
        if (!ServeUntil([&] { return cloud.Sockets() >= 1; }, 30000)) {
            std::fprintf(stderr, "the push channel did not open\n");
            return std::nullopt;
        }
        // A condition that never holds makes this a fixed wait during which the window's events
        // are still served.
        ServeUntil([] { return false; }, 500);  // the sign-in's own requests settle
        const std::string device = GetDeviceUuid();
        // The route and headers of the window's own policy request, for the
        // runner alone to send again.
        std::vector<std::string> headers;
        std::string token;
        for (const QJsonObject& e : cloud.Log()) {
            if (e.value("path").toString().toStdString() == kApi + "/policy_qxc") {
                // Cleared for each match, so the headers of the last policy request in the log are
                // the ones kept.
                headers.clear();
                for (const QJsonValue& h : e.value("headers").toArray()) {
                    const QJsonArray pair = h.toArray();
                    const std::string name = pair.at(0).toString().toStdString();
                    // These belong to one particular request, and the runner's HTTP library sets
                    // its own.
                    if (name == "Host" || name == "Accept" || name == "Content-Length")
                        continue;
                    const std::string value = pair.at(1).toString().toStdString();
                    headers.push_back(name + ": " + value);
                    // rfind with position 0 tests for a prefix; substr(7) then skips the seven
                    // characters of "Bearer ".
                    if (name == "Authorization" && value.rfind("Bearer ", 0) == 0)
                        token = value.substr(7);
                }
            }
        }
        if (token.empty()) {
            std::fprintf(stderr, "no policy request after the sign-in\n");
            return std::nullopt;
        }
        const std::string listener = bench::SourcePath("bench/push_listener.py");
        // Uses the window's own token, device and user agent, so both connections present
        // themselves alike. SSL_CERT_FILE must be set by now, because a std::string cannot be
        // built from a null pointer.
        BareListener bare({"/usr/bin/python3", listener, cloud.PushUrl(), getenv("SSL_CERT_FILE"),
                           token, device, GetUserAgent(), "localhost"});
        if (!bare.WaitConnected(15000)) {
            std::fprintf(stderr, "the bare listener did not connect\n");
            return std::nullopt;
        }
        PolicyWatch watch(cloud.LogPath());
        CurlClient runner;
        // The reply is of no interest here, only the time the call takes.
        runner.SetSuccessCallback([](const std::string&) {});
        runner.SetFailureCallback([](int) {});
        // Addressed to this window's device id, which goes into the JSON as it is, without
        // escaping.
        const std::string message =
            R"({"dev_uuid":")" + device + R"(","commands":{"update_policy":true}})";
        std::vector<double> pushMs, baseMs, arrivalMs, putMs;
        int lost = 0;
        for (int i = 0; i < pushes; ++i) {
            // Taken before the push, so the first request seen after it has exactly this index.
            const size_t before = watch.Count();
            // One start time serves both the window's latency and the bare arrival, so both are
            // measured from the same push.
            const auto start = Clock::now();
            cloud.Push(message);
            // The wait has to serve the event loop, because the window handles its messages on
            // this thread.
            const bool seen = ServeUntil([&] { return watch.Count() > before; }, 10000);
            int64_t arrived = 0;
            const bool bareSeen = bare.Arrival(static_cast<size_t>(i), 10000, arrived);
            // A lost push adds to none of the four vectors, so pushMs and baseMs stay paired entry
            // by entry.
            if (!seen || !bareSeen) {
                ++lost;
                continue;
            }
            pushMs.push_back(std::chrono::duration<double, std::milli>(watch.At(before) - start).count());
            const double arrival = (arrived - SteadyNs(start)) / 1e6;
            // Let the window's request finish before the runner's own.
            ServeUntil([] { return false; }, 30);
            runner.Headers() = headers;
            const auto putStart = Clock::now();
            try {
                runner.Put(cloud.Url(kApi + "/policy_qxc"));
            } catch (const std::string&) {
            }
            const double put = std::chrono::duration<double, std::milli>(Clock::now() - putStart).count();
            // The runner's own PUT shows in the log too.
            ServeUntil([&] { return watch.Count() > before + 1; }, 2000);
            arrivalMs.push_back(arrival);
            putMs.push_back(put);
            // With an arrival of 1.5 ms and a PUT of 2.0 ms the baseline is 3.5 ms, which allows
            // the window 4.2 ms at 1.2 times.
            baseMs.push_back(arrival + put);
            // Holds after the 20th, 40th, 60th push and so on, once the runner's PUT has been
            // waited for.
            if (i % 20 == 19)
                cloud.Control("POST", "/reset");
        }
        // Percentile reads an element even of an empty vector, so this has to come before any
        // figure is worked out.
        if (pushMs.empty()) {
            std::fprintf(stderr, "no push led to a policy request\n");
            return std::nullopt;
        }
        std::printf("pushes: %d (lost %d)\n", pushes, lost);
        std::printf("  push -> policy request   p50 %.2f ms  p99 %.2f ms\n", Percentile(pushMs, 50),
                    Percentile(pushMs, 99));
        std::printf("  bare arrival             p50 %.2f ms  p99 %.2f ms\n",
                    Percentile(arrivalMs, 50), Percentile(arrivalMs, 99));
        std::printf("  runner PUT               p50 %.2f ms  p99 %.2f ms\n", Percentile(putMs, 50),
                    Percentile(putMs, 99));
        // Pushes and their baselines alternate push by push; five groups of
        // consecutive pushes make the rounds.
        for (int p : {50, 99}) {
            // The percentile is taken inside each group. With 100 pushes and none lost a group has
            // 20, so p50 is its index 10 and p99 its index 19, the slowest push of the group.
            const bench::Rounds r = bench::Grouped(
                pushMs, baseMs, [p](const std::vector<double>& v) { return Percentile(v, p); });
            // `&=` does not short-circuit, so the p99 row is printed even when p50 missed its
            // target.
            ok &= bench::RatioRow("pushed update_policy to policy request, p" + std::to_string(p), r,
                                  "ms", bench::AtMost(1.2, "<= 1.20"), "bare arrival + runner PUT");
        }
        window.close();
    }
    ResetWebSocket();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // At least five pushes, one for each group; text that is not a number reads as 0 and so also
    // becomes five.
    const int pushes = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
    // Has to be set before the QApplication is constructed, which picks its platform plugin then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string dir = bench::TempDir("policy-push-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    QApplication app(argc, argv);
    const bool merged = MergeHalf();
    // Runs whatever the first half gave, so that one call reports on both.
    const std::optional<bool> pushed = LatencyHalf(pushes, dir);
    std::error_code ignored;
    // The error_code overload does not throw, so a failed clean-up cannot change the result.
    std::filesystem::remove_all(dir, ignored);
    // No figures at all is reported as a failure of the run, apart from a missed target, whatever
    // the merge half gave.
    if (!pushed)
        return bench::kFailed;
    return bench::ExitStatus(merged && *pushed);
}
