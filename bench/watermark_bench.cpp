// Building the session window's watermark overlay on the X server: the
// whole build (text block, tile, overlay, label) for windows of 1920 × 1080
// and 3840 × 2160 with the "medium"/"low" and "large"/"high" settings,
// against the composition alone measured in the same run (a transparent
// pixmap of the window's size filled and the finished tile drawn over the
// same grid). The overlay is rebuilt on every resize event of a window
// being dragged, so a build must stay close to that copy.
//
// Each build is followed by its composition; five groups of consecutive
// pairs make the rounds.
//
// Also: 200 resize events leave one label, and once the drag has ended the
// resident size is within 5 MB of where it started (measured once).
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "window/ISessionWindowHost.h"
#include "window/OpenglVideoPresenter.h"
#include "window/WatermarkLayout.h"

using Clock = std::chrono::steady_clock;

namespace {

// The main window, as far as a session window needs one: only a window with
// a host ends a drag (its resize timer), as every window of the program has.
class WindowHost : public QObject, public ISessionWindowHost {
public:
    QObject* HostObject() override { return this; }
    void SessionWindowClosing(const std::string&) override {}
    void PresenterWindowClose_slot(std::weak_ptr<Session>, const std::string&) override {}
    bool IsSessionWindowActive(std::weak_ptr<Session>) override { return true; }
    QMetaObject::Connection OnLogout(QObject*, std::function<void()>) override { return {}; }
    IMainWindowHost* MainWindowHost() override { return nullptr; }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

watermark::Texts TextsFor(const char* size, const char* density) {
    watermark::Texts t;
    t[watermark::kText] = "Confidential - do not share";
    t[watermark::kQxcName] = "alice-laptop";
    t[watermark::kQxcPublicIp] = "203.0.113.7";
    t[watermark::kQxcUser] = "alice@example.com";
    t[watermark::kQxsName] = "Office PC";
    t[watermark::kQxsPublicIp] = "198.51.100.20";
    t[watermark::kFontSize] = size;
    t[watermark::kFontColor] = "#FF000040";
    t[watermark::kFontBorderColor] = "#FFFFFF40";
    t[watermark::kLayoutDensity] = density;
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs an X display (DISPLAY)\n");
        return bench::kFailed;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const std::string dir = bench::TempDir("watermark_bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    ReleaseUserSettings();

    ConnectionInfo info;
    info.server.dev_uuid = "dev-bench";
    info.server.os = 5;
    auto session = Session::Create(info, nullptr);
    // The window finds the texts by the session's device id, which the
    // connect steps load; without it nothing is built at all.
    session->LoadComputerIdentity();
    // The watermark texts come with the computer's record, as the service's
    // token reply stores them.
    auto data = GetClientData().lock();
    ST_SERVERBASE record(kServerKindOwn);
    record.dev_uuid = info.server.dev_uuid;
    data->AddOrUpdateServer(record);
    QxsInstanceInfo computer;
    computer.name = "Bench PC";
    computer.dev_uuid = "dev-bench";

    struct Case {
        int width, height;
        const char* size;
        const char* density;
    };
    const Case cases[] = {
        {1920, 1080, "medium", "low"},
        {1920, 1080, "large", "high"},
        {3840, 2160, "medium", "low"},
        {3840, 2160, "large", "high"},
    };
    bool allMet = true;
    for (const Case& c : cases) {
        data->SetServerTokenInfo(info.server.dev_uuid, TextsFor(c.size, c.density));
        OpenglVideoPresenter window(&computer);
        window.AttachSession(session, nullptr, info);
        window.resize(c.width, c.height);
        window.show();
        app.processEvents();

        const int rounds = 30;
        std::vector<double> build, compose;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            window.BuildWatermark();
            const auto t1 = Clock::now();
            build.push_back(Ms(t1 - t0));
            app.processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the replaced label goes

            // The composition alone: the same pixmap, tile and grid.
            const QPixmap& tile = window.WatermarkTile();
            const watermark::Grid grid = window.WatermarkGrid();
            const auto t2 = Clock::now();
            QPixmap overlay(window.size());
            overlay.fill(Qt::transparent);
            QPainter painter(&overlay);
            painter.setRenderHint(QPainter::Antialiasing);
            for (int r = 0; r < grid.rows; ++r)
                for (int col = 0; col < grid.cols; ++col)
                    painter.drawPixmap(col * grid.hstep, grid.top + r * grid.vstep, tile);
            painter.end();
            compose.push_back(Ms(Clock::now() - t2));
        }
        char what[96];
        std::snprintf(what, sizeof what, "watermark build %dx%d %s/%s", c.width, c.height, c.size, c.density);
        const bench::Rounds r = bench::Grouped(build, compose, [](const std::vector<double>& v) { return Median(v); });
        allMet &= bench::RatioRow(what, r, "ms", bench::AtMost(1.5, "<= 1.5x"), "composition alone");
        if (c.width == 1920)
            allMet &= bench::LimitRow(std::string(what) + ", absolute", r.ours, "ms", "-",
                                      bench::AtMost(8, "< 8 ms"));
    }

    // Resizing as a drag does: one label stays, memory comes back.
    {
        data->SetServerTokenInfo(info.server.dev_uuid, TextsFor("medium", "low"));
        WindowHost host;
        OpenglVideoPresenter window(&computer, nullptr, &host);
        window.AttachSession(session, nullptr, info);
        window.resize(1600, 900);
        window.show();
        app.processEvents();
        window.BuildWatermark();
        app.processEvents();
        // Warm up: the first rounds settle the allocators' pools.
        for (int i = 0; i < 20; ++i) {
            window.resize(1600 - (i % 40), 900 - (i % 30));
            app.processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // Each side is measured once the drag has ended: the window settles
        // 50 ms after its last resize.
        auto settle = [&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (window.ResizeSettling() && std::chrono::steady_clock::now() < limit) {
                app.processEvents(QEventLoop::WaitForMoreEvents);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
            app.processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !window.ResizeSettling();
        };
        if (!settle()) {
            std::fprintf(stderr, "the window did not settle after its warm-up resizes\n");
            return 2;
        }
        const long before = ResidentKb();
        for (int i = 0; i < 200; ++i) {
            window.resize(1600 - (i % 40), 900 - (i % 30));
            app.processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        if (!settle()) {
            std::fprintf(stderr, "the window did not settle after the 200 resizes\n");
            return 2;
        }
        const long after = ResidentKb();
        // Overlays are the labels that let the mouse through.
        int watermarkLabels = 0;
        for (QLabel* l : window.findChildren<QLabel*>())
            if (l->testAttribute(Qt::WA_TransparentForMouseEvents))
                ++watermarkLabels;
        const double grownMb = (after - before) / 1024.0;
        allMet &= bench::Row("watermark labels after 200 resizes", std::to_string(watermarkLabels), "1",
                             static_cast<double>(watermarkLabels), "exactly 1", watermarkLabels == 1);
        allMet &= bench::Row("resident growth over 200 resizes", bench::Figure(grownMb, "MB"), "0 MB", grownMb,
                             "< 5 MB", grownMb < 5.0);
    }
    session.reset();
    SessionReaper::Shutdown();
    return bench::ExitStatus(allMet);
}
