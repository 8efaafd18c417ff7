// Figures for the session manager (offscreen Qt, a session whose steps
// answer at once): 1,000 connect-and-close cycles through StartSession and
// CloseSession against calling the same session steps directly, in the same
// run (target <= 1.5x), in five rounds of 200 cycles alternating with the
// baseline; peak RSS after the first round and the last (target: no growth).
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "mainwindow/ISessionMgrHost.h"
#include "mainwindow/SessionMgr.h"
#include "session/Session.h"
#include "window/VideoPresenter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both sides of the comparison use this session, so its construction cost falls on each and the
// ratio shows what the manager adds. Steps not overridden here still run the code of Session, so a
// slow step newly added to a cycle needs an override too, or its time enters the figures.
class QuickSession : public Session {
public:
    static std::shared_ptr<Session> Make(const ConnectionInfo& info) {
        return Adopt(new QuickSession(info));
    }
    bool Init() override { return true; }
    int RequestPassword(int) override { return 0; }
    int ProbeRelayServer() override { return 0; }
    int AuthCheck(unsigned) override { return 0; }
    int StartStreaming() override { return 0; }
    void InitFileMgrByPolicy() override {}
    void UpdateConnectionInfo(const ConnectionInfo&) override {}
    void SendSessionDisconnectNotify() override {}
    void StopComsumeDataPacketThread() override {}
    void Stop() override {}
    int GetActiveDisplayID() override { return 0; }

private:
    explicit QuickSession(const ConnectionInfo& info) : Session(info, nullptr) {}
};

// The manager needs a host to call back. OnLogout drops the callback and returns an empty
// connection, so no logout ever reaches the manager in this run.
class Host : public ISessionMgrHost {
public:
    void RegisterRemoteUSBListener(const std::string&, std::weak_ptr<Session>) override {}
    void UnRegisterRemoteUSBListener(const std::string&, std::weak_ptr<Session>) override {}
    QWidget* DialogParent() override { return nullptr; }
    QMetaObject::Connection OnLogout(QObject*, std::function<void()>) override { return {}; }
    IMainWindowHost* MainWindowHost() override { return nullptr; }
    void ShowErrorDialog(const std::string) override {}
    void StopFTC_slot(std::string) override {}
    void CloseFTC_slot(std::string) override {}
    void OpenPrintDialog_slot(std::string) override {}
    void UpdateSessionLog() override {}
};

// VmHWM is the process's high-water mark, so a later reading can't be lower because memory was
// freed. The number starts after the six characters of the prefix; stol skips the blanks before it
// and stops at the unit. Returns 0 when the line is not found.
long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// No exec() loop runs here, and processEvents alone leaves deleteLater objects waiting. Sending
// DeferredDelete events to every receiver frees them within the cycle, so they don't pile up and
// inflate the peak.
void Drain() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the QApplication constructor, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Host host;
    SessionMgr::Makers makers;
    makers.session = [](const ConnectionInfo& info, ISessionHost*) {
        return QuickSession::Make(info);
    };
    makers.connectionInfo = [](const QxsInstanceInfo* c, ConnectionInfo& out) {
        out.server.dev_uuid = c->dev_uuid;
    };
    SessionMgr mgr(&host, nullptr, std::move(makers));
    QxsInstanceInfo computer;
    computer.dev_uuid = "BENCH-1";
    // The row labels below spell out 200 and 1,000 as text, so a change here must be carried over
    // to them.
    const int cycles = 200;  // per round

    long rssFirst = 0;
    // Counts on across rounds, so ids never repeat: the first round uses c0 to c199, the second
    // starts at c200.
    int started = 0;
    const auto ours = [&] {
        return bench::TimeMs([&] {
            for (int i = 0; i < cycles; ++i) {
                const std::string id = "c" + std::to_string(started++);
                mgr.CreateRenderWindow(&computer, id);
                mgr.StartSession(&computer, id);
                // The window's close hands the session back; here the manager is
                // asked directly, as the main window does on that close.
                mgr.CloseAllSessions();
                Drain();
            }
            // Zero means not yet taken, so only the first successful reading is kept.
            if (rssFirst == 0)
                rssFirst = PeakRssKb();
        });
    };
    // Baseline: the same window and session made and released, steps called
    // directly.
    const auto base = [&] {
        return bench::TimeMs([&] {
            for (int i = 0; i < cycles; ++i) {
                ConnectionInfo info;
                // The window comes from the manager's own maker, which keeps its cost equal on
                // both sides.
                auto window = SessionMgr::MakeWindowHandle(mgr.MakeWindow(&computer, nullptr));
                window->show();
                auto session = QuickSession::Make(info);
                window->AttachSession(session, session.get(), info);
                session->Init();
                session->RequestPassword(0);
                session->ProbeRelayServer();
                session->AuthCheck(1);
                session->InitFileMgrByPolicy();
                session->StartStreaming();
                session->SendSessionDisconnectNotify();
                session->Stop();
                // The local pointer keeps the session alive until the window is gone.
                window.reset();
                session.reset();
                Drain();
            }
        });
    };
    const bench::Rounds r = bench::Alternate(bench::kMinRounds, ours, base);
    const long rssLast = PeakRssKb();
    bool met = bench::RatioRow("1,000 connect-and-close cycles (rounds of 200)", r, "ms",
                               bench::AtMost(1.5, "<= 1.5x"), "steps called directly");
    // The limit is in whole KiB: a first peak of 80,000 allows 84,000. A first reading of 0 fails
    // the row and avoids the division. Since &= does not short-circuit, this row is printed even
    // when the ratio row missed.
    met &= bench::Row("peak RSS after cycle 200 and 1,000", bench::Figure(rssLast, "KiB"),
                      bench::Figure(rssFirst, "KiB"), rssFirst ? double(rssLast) / rssFirst : 0,
                      "no growth (<= 1.05x)", rssFirst && rssLast <= rssFirst * 105 / 100);
    return bench::ExitStatus(met);
}
