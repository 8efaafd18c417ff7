// Connect requests started and cancelled by closing their windows: the
// longest event-loop stall (10 ms probe timer) while 100 requests start and
// their windows close, against the same probe with nothing running, in the
// same run. Target: at most 16 ms above that baseline, and every connect
// thread joined when the window goes. Runs offscreen; the service lookup is
// a stand-in that waits until its request is cancelled, and no session is
// made.
//
//   connect_request_bench [requests]   (default 100)
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "mainwindow/QXC_MainWindow.h"
#include "mainwindow/SessionMgr.h"
#include "window/VideoPresenter.h"

namespace {

// Serves the event loop for `ms` while a 10 ms timer notes its longest gap.
class Probe {
public:
    Probe() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, gap_.restart());
        });
    }
    void Start() {
        longest_ = 0;
        gap_.start();
        timer_.start(10);
    }
    qint64 Stop() {
        timer_.stop();
        return longest_;
    }

private:
    QTimer timer_;
    QElapsedTimer gap_;
    qint64 longest_ = 0;
};

void Serve(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename Done>
bool ServeUntil(Done done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string dir = bench::TempDir("connect-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    QApplication app(argc, argv);
    std::vector<QPointer<VideoPresenter>> windows;
    std::atomic<int> lookupsDone{0};
    // The makers run once the window exists.
    QXC_MainWindow* w = nullptr;
    SessionMgr::Makers makers;
    makers.window = [&windows](const QxsInstanceInfo* computer,
                               ISessionWindowHost* host) -> VideoPresenter* {
        auto* presenter = new VideoPresenter(computer, nullptr, host);
        windows.push_back(presenter);
        return presenter;
    };
    makers.session = [](const ConnectionInfo&, ISessionHost*) -> SessionMgr::SessionPtr {
        return nullptr;
    };
    makers.connectionInfo = [&w, &lookupsDone](const QxsInstanceInfo* computer,
                                               ConnectionInfo& out) {
        for (int i = 0; i < 2000; ++i) {
            bool cancelled = false;
            for (const std::string& id : w->ConnectIds())
                cancelled = cancelled || w->IsConnectCancelled(id);
            if (cancelled)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        out.server.dev_uuid = computer ? computer->dev_uuid : std::string();
        ++lookupsDone;
    };
    auto window = std::make_unique<QXC_MainWindow>(nullptr, false, std::move(makers));
    w = window.get();

    // Each round: the idle event loop's longest stall, then the requests';
    // the order swaps every round. The row is the stall over idle.
    Probe probe;
    bool drained = true, madeWindows = true;
    int made = 0;
    const bench::Rounds r = bench::Alternate(
        bench::kMinRounds,
        [&] {
            probe.Start();
            for (int i = 0; i < requests; ++i) {
                auto* computer = new QxsInstanceInfo;
                computer->dev_uuid = "D-" + std::to_string(made++);
                computer->online = true;
                const size_t before = windows.size();
                window->ConnectToQxs(computer);
                if (!ServeUntil([&] { return windows.size() == before + 1; }, 5000)) {
                    std::fprintf(stderr, "request %d made no window\n", i);
                    madeWindows = false;
                    return -1.0;
                }
                windows.back()->close();
            }
            drained &= ServeUntil([&] { return window->ConnectEntryCount() == 0; }, 10000);
            return static_cast<double>(probe.Stop());
        },
        [&] {
            probe.Start();
            Serve(1000);
            return static_cast<double>(probe.Stop());
        });
    window.reset();
    if (!madeWindows)
        return bench::kFailed;
    // A request whose window closed before its lookup began never looks up.
    std::printf("requests: %d per round, lookups returned: %d, registry drained: %s\n", requests,
                lookupsDone.load(), drained ? "yes" : "no");
    std::vector<double> over;
    for (size_t i = 0; i < r.ours.size(); ++i)
        over.push_back(r.ours[i] - r.base[i]);
    bool met = bench::LimitRow("longest stall over idle, " + std::to_string(requests) +
                                   " connects cancelled",
                               over, "ms", bench::Figure(bench::Median(r.base), "ms") + " idle",
                               bench::AtMost(16, "<= 16 ms"));
    met &= bench::Row("connect registry drained after every round", drained ? "yes" : "no", "-",
                      drained ? 1 : 0, "yes", drained);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return bench::ExitStatus(met);
}
