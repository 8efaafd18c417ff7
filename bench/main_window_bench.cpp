// Main window: (1) construction to the first shown event against building
// the same form on a bare QMainWindow styled with the window's own style
// sheet (styling every widget is work the window must do to look as it
// does; the unstyled form's time is printed beside it), the three
// alternating, the median of the rounds' ratios; (2) the longest event-loop
// stall (10 ms probe timer) from a sign-in click to the list-page signal
// against the cloud stand-in, against the same probe with nothing running;
// (3) peak memory after 20 sign-in and sign-out cycles against after the
// first. Runs offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "BenchSupport.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"

// Measures a window class against a local Python server that runs as a child process. main starts
// the server, reads its port and CA path from one line of JSON, and puts both into the environment
// and the settings before the QApplication and the first window exist. MsToFirstShow then builds
// and destroys windows round by round, after which one long-lived window serves both the stall
// probe and the sign-in cycles. Each check is and-ed into one flag, so a missed target still lets
// the later rows print and only changes the exit status.
extern char** environ;

namespace {

// Records that a Show event reached the watched window; returning false lets the event go on to
// the window as usual.
class ShowWatcher : public QObject {
public:
    bool shown = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Show)
            shown = true;
        return false;
    }
};

// Times make() and show() together. The filter goes on before show(), since the Show event can be
// delivered inside that call. The window is destroyed only after the time is taken, and the events
// this leaves are run here so that they don't count in the next measurement.
template <typename Make>
double MsToFirstShow(Make make) {
    QElapsedTimer t;
    t.start();
    ShowWatcher watcher;
    std::unique_ptr<QMainWindow> w = make();
    w->installEventFilter(&watcher);
    w->show();
    while (!watcher.shown)
        QApplication::processEvents();
    const double ms = t.nsecsElapsed() / 1e6;
    w.reset();
    QApplication::processEvents();
    return ms;
}

// The longest gap between 10 ms probe ticks while `running` holds.
double LongestStallMs(const std::function<bool()>& running) {
    QElapsedTimer since;
    since.start();
    double worst = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // The 10 ms period is taken off each gap, so ticks 35 ms apart count as a 25 ms stall. An
        // early tick gives a negative value, which never replaces the starting 0.
        worst = std::max(worst, since.nsecsElapsed() / 1e6 - 10.0);
        since.restart();
    });
    probe.start(10);
    while (running())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return std::max(0.0, worst);
}

// Resident memory in kB: the number after the six characters of "VmRSS:", where atol skips the
// blanks and stops at the unit. 0 means the line was not found.
long RssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string dir = bench::TempDir("mainwindow-bench");
    if (dir.empty())
        return 1;
    // The server's standard output goes to this file, which the loop below polls for the ready
    // line.
    const std::string out = dir + "/standin.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     bench::SourcePath("tests/peers/cloud_standin.py"), "--dir",
                                     dir + "/state"};
    // These pointers refer to the strings in args, so args must stay unchanged until the spawn;
    // the null ends the list.
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1. The child gets the environment as it is here,
    // before the CA and proxy changes below.
    if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start the stand-in\n");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    QJsonObject ready;
    // Up to 1500 tries 20 ms apart, about 30 s. The file is reopened each time, and a half-written
    // line fails to parse, leaves the object empty and is tried again.
    for (int i = 0; i < 1500 && ready.isEmpty(); ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && !line.empty())
            ready = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready.isEmpty()) {
        kill(pid, SIGTERM);
        std::fprintf(stderr, "stand-in not ready\n");
        return 1;
    }
    setenv("CURL_CA_BUNDLE", ready.value("ca").toString().toStdString().c_str(), 1);
    setenv("SSL_CERT_FILE", ready.value("ca").toString().toStdString().c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
        unsetenv(v);

    SetAppDir(dir);
    if (auto settings = GetUserSettings().lock()) {
        settings->SetValue("host-line", true);
        settings->SetValue("Url", QStringLiteral("https://127.0.0.1:%1")
                                      .arg(ready.value("https").toInt()));
        settings->Sync();
    }
    QApplication app(argc, argv);
    bool ok = true;

    // (1) Construction, the three alternating.
    QString sheet;
    {
        QFile file(QStringLiteral(":/qss/main.qss"));
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            sheet = QString::fromUtf8(file.readAll());
    }
    // Without the sheet the styled form would equal the unstyled one and the ratio would compare
    // the wrong things.
    if (sheet.isEmpty()) {
        std::fprintf(stderr, "the window's style sheet is not in the resources\n");
        kill(pid, SIGTERM);
        return 2;
    }
    auto bareForm = [&sheet](bool styled) {
        auto w = std::make_unique<QMainWindow>();
        if (styled)
            w->setStyleSheet(sheet);
        auto* form = new Ui::QXC_MainWindow;
        form->setupUi(w.get());
        delete form;  // the widgets stay with the window
        return w;
    };
    const int rounds = 21;
    std::vector<double> window, bare, unstyled, ratios;
    for (int i = 0; i < rounds; ++i) {
        window.push_back(MsToFirstShow([] { return std::make_unique<QXC_MainWindow>(); }));
        bare.push_back(MsToFirstShow([&] { return bareForm(true); }));
        unstyled.push_back(MsToFirstShow([&] { return bareForm(false); }));
        // Pairs times from the same round, so a slow spell of the machine affects both sides: 30
        // ms against 20 ms gives 1.5.
        ratios.push_back(window.back() / bare.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // With 21 rounds this is index 10, the middle of the sorted values.
        return v[v.size() / 2];
    };
    const double w50 = median(window), b50 = median(bare), ratio = median(ratios);
    std::printf("construction: window %.1f ms, styled form %.1f ms, unstyled form %.1f ms; "
                "ratio to the styled form %.2f (lowest %.2f, highest %.2f)\n",
                w50, b50, median(unstyled), ratio, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    ok &= bench::Row("window construction to first show (median)", bench::Figure(w50, "ms"),
                     bench::Figure(b50, "ms"), ratio, "<= 2x the styled form", ratio <= 2.0);

    // (2) Event-loop stall during a sign-in.
    QXC_MainWindow w;
    w.show();
    auto& ui = *w.Form();
    ui.lineEdit_account_RAZUV->setText("user@example.com");
    ui.lineEdit_password_RAZUV->setText("secret1");
    QElapsedTimer idle;
    idle.start();
    const double baseline = LongestStallMs([&] { return idle.elapsed() < 2000; });
    bool page = false;
    QObject::connect(&w, &QXC_MainWindow::ShowMainPage_signal, [&] { page = true; });
    // Clicking from a timer makes the handler run inside the probed event loop, so its synchronous
    // part counts as a stall too.
    QTimer::singleShot(0, [&] { ui.btn_Login_RAZUV->click(); });
    QElapsedTimer limit;
    limit.start();
    const double signIn = LongestStallMs([&] { return !page && limit.elapsed() < 20000; });
    // The verdict uses the difference, not the printed ratio: a 2 ms baseline allows 18 ms. A
    // sign-in that times out leaves page false and misses the target.
    ok &= bench::Row("longest stall, sign-in click to list page", bench::Figure(signIn, "ms"),
                     bench::Figure(baseline, "ms"), baseline > 0 ? signIn / baseline : 0,
                     "<= baseline + 16 ms", page && signIn <= baseline + 16);

    // (3) Memory over sign-in and sign-out cycles.
    auto cycle = [&] {
        // The window is still signed in from the previous step, so each cycle signs out first. The
        // flag is cleared before the click so that only the new signal ends the wait.
        w.Logout(true);
        page = false;
        ui.lineEdit_account_RAZUV->setText("user@example.com");
        ui.lineEdit_password_RAZUV->setText("secret1");
        ui.btn_Login_RAZUV->click();
        QElapsedTimer t;
        t.start();
        while (!page && t.elapsed() < 20000)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        // The page signal alone does not end a cycle: this also waits for the log-out action to be
        // enabled, within the same 20 s.
        while (w.IsSignedIn() && !ui.action_Log_out->isEnabled() && t.elapsed() < 20000)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    };
    // The first cycle runs before the reading, so memory allocated once is not counted as growth.
    cycle();
    const long first = RssKb();
    for (int i = 1; i < 20; ++i)
        cycle();
    const long last = RssKb();
    // From 200000 kB to 208000 kB is 4 %, within the limit.
    const double growth = first > 0 ? 100.0 * (last - first) / first : 0;
    std::printf("peak RSS after 1 cycle: %ld kB, after 20: %ld kB\n", first, last);
    ok &= bench::Row("RSS growth over 20 sign-in/sign-out cycles", bench::Figure(growth, "%"),
                     bench::Figure(0, "%"), growth, "< 5 %", growth < 5.0);

    w.close();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return ok ? 0 : 1;
}
