// The computer settings window (offscreen): the detail completion step
// (every line, permissions, buttons) for a detail with 8 kinds of 200
// running sessions each and all seven actions, against copying the same
// record and setting twelve label texts directly; the resident memory
// after 50 windows opened, filled and closed, over its value after the
// first; and the longest gap of a 10 ms GUI-thread heartbeat while a window
// runs 50 detail refreshes and 50 streamer-update requests (each tracked to
// its end) back to back against the cloud stand-in, beside the same
// heartbeat idle for as long. Target: at most 10 ms more than idle. The
// completion step alternates rounds with its baseline; the memory and
// heartbeat rows are measured once (each is itself a long series).
#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QTimer>

#include "BenchCloud.h"
#include "BenchSupport.h"
#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "dialogs/SettingWindow.h"

namespace {

ST_QXSDETAILINFO BigDetail() {
    ST_QXSDETAILINFO d;
    d.name = "Bench computer";
    d.host_name = "bench-host";
    d.version = "3.8.0.0";
    d.os_version = "11";
    d.spid = "SP-1";
    d.online = true;
    d.ip_addr = "198.51.100.7";
    d.private_ip_addr = "10.0.0.7";
    d.admin_note = "A note for the bench";
    d.idle_time = 4000;
    d.logon_now = 1;
    d.logon_user = "amy";
    d.online_since = "2025-01-02 03:04:05";
    d.session_kinds = 0xff;
    for (int k = 0; k < kQxsSessionKindCount; ++k) {
        for (int i = 0; i < 200; ++i)
            d.sessions[k].push_back({"user" + std::to_string(i), "2025-01-01 10:00:00"});
        d.last_sessions[k] = {"last" + std::to_string(k), "2025-01-0" + std::to_string(k + 1) +
                                                              " 10:00:00", 3725};
    }
    for (int code = 1; code <= 7; ++code) {
        ActionInfo a;
        a.code = code;
        a.enabled = true;
        a.name = "action";
        if (code == 5)
            a.options = {{1, "streamer"}, {2, "normal"}, {3, "safe"}};
        d.actions.push_back(a);
    }
    return d;
}

long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

template <typename F>
double MicrosEach(int runs, F step) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        step();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           runs;
}

// The longest gap between the ticks of a 10 ms GUI-thread timer while the
// event loop runs until `done` holds (or `limitMs` pass).
// Gaps over 100 ms are listed with `label()` (what ran then).
double LongestHeartbeatGapMs(const std::function<bool()>& done, int limitMs,
                             const std::function<std::string()>& label = nullptr) {
    QTimer beat;
    auto last = std::chrono::steady_clock::now();
    double longest = 0;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        longest = std::max(longest, gap);
        if (gap > 100 && label)
            std::printf("  heartbeat gap %.0f ms during %s\n", gap, label().c_str());
        last = now;
    });
    beat.start(10);
    last = std::chrono::steady_clock::now();
    const auto end = last + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < end)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    beat.stop();
    return longest;
}

// 50 refreshes and 50 tracked update requests through one window against
// the stand-in; the heartbeat's longest gap meanwhile and idle.
// Whether the row was met; nothing when the series could not be run.
std::optional<bool> HeartbeatRow(const std::string& dir, const QxsInstanceInfo& info) {
    bench::CloudStandIn cloud(dir);
    if (!cloud.Ready()) {
        std::fprintf(stderr, "stand-in not ready\n");
        return std::nullopt;
    }
    cloud.WriteHostlineSettings();
    // No main window: the service reports to nobody.
    ZNBService service;
    service.SetMainWindow(nullptr, [] { return true; });
    service.Init();
    // Signed in: an access token as the service's renewal reply hands it out.
    int renewed = 20200;
    service.HandleRefreshTokenResult(
        QJsonObject{{"result", 20200}, {"data", QJsonObject{{"access_token", "AT-X"}}}}, renewed);
    int ended = 0;
    SettingWindowOptions options;
    options.timings.jobWatchMs = 10;
    options.timings.firstPollMs = 1;
    options.timings.nextPollMs = 1;
    options.statisticsSink = [&](const SettingWindowUpdateStatistics&) { ++ended; };
    const std::string detailPath = "/api/varnek/v3/servers/" + info.dev_uuid;
    auto queueNewVersion = [&](int i) {
        const std::string body =
            R"({"result":20200,"data":{"info":{"name":"Bench computer","host_name":"bench-host",)"
            R"("version":"4.0.0.)" + std::to_string(i) +
            R"(","os_version":"11","spid":"SP-1","online":true,"ip_addr":"198.51.100.7",)"
            R"("os_logon_info":{"domain":"CORP","user":"amy","logon_now":true}},)"
            R"("action":{"upgrade":{"name":"Upgrade"},"rename":{"name":"Rename"}}}})";
        QJsonObject r{{"method", "GET"},
                      {"path", QString::fromStdString(detailPath)},
                      {"status", 200},
                      {"body", QString::fromStdString(body)}};
        cloud.Control("POST", "/queue", QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString());
    };

    auto* window = new SettingWindow(&info, nullptr, &service, options);
    window->show();
    // The first refresh of the constructor.
    LongestHeartbeatGapMs([&] { return !window->Detail().version.empty(); }, 20000);
    int step = 0;
    int refreshed = 0;
    bool waiting = false;
    const auto start = std::chrono::steady_clock::now();
    const double busy = LongestHeartbeatGapMs(
        [&] {
            if (waiting)
                return false;
            if (step >= 100)
                return true;
            waiting = true;
            const int i = step++;
            if (i % 2 == 0) {
                window->GetQxsDetails([&] { ++refreshed, waiting = false; },
                                      [&](const QString&) { waiting = false; });
            } else {
                queueNewVersion(i);
                const int before = ended;
                window->OnUpdateStreamerClicked();
                // Tracking ends at the first poll, which sees the new version.
                QTimer* poll = new QTimer(window);
                QObject::connect(poll, &QTimer::timeout, [&, poll, before] {
                    if (ended > before && !window->UpdateTracking()) {
                        poll->deleteLater();
                        waiting = false;
                    }
                });
                poll->start(5);
            }
            return false;
        },
        120000,
        [&] {
            return std::string(step % 2 == 1 ? "refresh " : "update ") + std::to_string(step - 1);
        });
    const double busyMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double idle = LongestHeartbeatGapMs([] { return false; }, static_cast<int>(busyMs),
                                              [] { return std::string("idle"); });
    std::printf("heartbeat: %d refreshes, %d tracked updates in %.0f ms\n", refreshed, ended,
                busyMs);
    delete window;
    if (step < 100 || refreshed != 50 || ended != 50) {
        std::fprintf(stderr, "the series did not complete: %d steps, %d refreshes, %d updates\n",
                     step, refreshed, ended);
        return std::nullopt;
    }
    return bench::Row("GUI heartbeat's longest gap, 50 refreshes + 50 updates",
                      bench::Figure(busy, "ms"), bench::Figure(idle, "ms idle"),
                      idle > 0 ? busy / idle : 0, "<= idle + 10 ms",
                      busy <= idle + 10);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                  : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const std::string dir = bench::TempDir("setting_window_bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    ReleaseUserSettings();
    QxsInstanceInfo info;
    info.name = "Bench computer";
    info.dev_uuid = "bench-dev";
    info.os = 5;
    const ST_QXSDETAILINFO detail = BigDetail();
    bool met = true;

    // The window is never given an event loop turn, so its own first
    // refresh (which would need a service) never starts.
    auto* window = new SettingWindow(&info, nullptr);
    const int runs = 200;
    window->ShowFetchedDetail(detail);
    std::vector<QLabel*> labels;
    for (int i = 0; i < 12; ++i)
        labels.push_back(new QLabel);
    ST_QXSDETAILINFO copy;
    const bench::Rounds step = bench::Alternate(
        bench::kMinRounds, [&] { return MicrosEach(runs, [&] { window->ShowFetchedDetail(detail); }); },
        [&] {
            return MicrosEach(runs, [&] {
                copy = detail;
                for (size_t i = 0; i < labels.size(); ++i)
                    labels[i]->setText(QString::fromStdString(copy.host_name) + QString::number(i));
            });
        });
    met &= bench::RatioRow("detail completion step, 1,600 sessions", step, "us",
                           bench::AtMost(5, "<= 5"), "(copy + 12 labels)");
    delete window;
    qDeleteAll(labels);

    // Memory over 50 windows.
    auto openFillClose = [&] {
        auto* w = new SettingWindow(&info, nullptr);
        w->ShowFetchedDetail(detail);
        delete w;
    };
    openFillClose();
    const long first = ResidentKiB();
    for (int i = 0; i < 50; ++i)
        openFillClose();
    const long after = ResidentKiB();
    std::printf("resident after the first window: %ld KiB, after 50 more: %ld KiB\n", first,
                after);
    met &= bench::LimitRow("resident growth over 50 windows", {static_cast<double>(after - first)},
                           "KiB", "2048 KiB", bench::AtMost(2048, "<= 2048 KiB"));
    const std::optional<bool> heartbeat = HeartbeatRow(dir, info);
    if (!heartbeat)
        return bench::kFailed;
    return bench::ExitStatus(met && *heartbeat);
}
