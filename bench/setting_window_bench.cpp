// The computer settings window (offscreen): the detail completion step
// (every line, permissions, buttons) for a detail with 8 kinds of 200
// running sessions each and all seven actions, against copying the same
// record and setting twelve label texts directly; and the resident memory
// after 50 windows opened, filled and closed, over its value after the
// first.
#include <QApplication>
#include <QLabel>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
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

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                  : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const std::string dir = bench::TempDir("setting_window_bench");
    SetAppDir(dir);
    ResetUserSettingsForTest();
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
    const double step = MicrosEach(runs, [&] { window->ShowFetchedDetail(detail); });
    std::vector<QLabel*> labels;
    for (int i = 0; i < 12; ++i)
        labels.push_back(new QLabel);
    ST_QXSDETAILINFO copy;
    const double baseline = MicrosEach(runs, [&] {
        copy = detail;
        for (size_t i = 0; i < labels.size(); ++i)
            labels[i]->setText(QString::fromStdString(copy.host_name) + QString::number(i));
    });
    met &= bench::Row("detail completion step, 1,600 sessions", bench::Figure(step, "us"),
                      bench::Figure(baseline, "us (copy + 12 labels)"), step / baseline, "<= 5",
                      step <= 5 * baseline);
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
    met &= bench::Row("resident growth over 50 windows", bench::Figure(after - first, "KiB"),
                      "2048 KiB", double(after - first) / 2048.0, "<= 1", after - first <= 2048);
    std::printf("GUI heartbeat against the cloud stand-in: not measured by this program\n");
    return met ? 0 : 1;
}
