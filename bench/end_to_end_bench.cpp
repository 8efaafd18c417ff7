// The two figures only the whole program gives, against the demo scene of
// stand-ins (tests/peers/demo_scene.py, a 1080p60 clip), over the relay and
// over the QUIC path:
//   - per frame, from the agent sending a video record to the picture drawn
//     in the session window (the agent sends one frame at a time while its
//     stream is otherwise paused; both sides read CLOCK_MONOTONIC), beside
//     FFmpeg's bare decode of the same clip in the same run; target: p50
//     within the bare decode's p50 plus one frame interval, p99 within the
//     same bare decode p50 plus three (the bare decode's own p99 follows the
//     machine's load: 159 ms against a p50 of 6 ms at a load of 45, which
//     would let any tail pass); 60 s of the 1080p60 clip (3,600 frames)
//     per path, or BENCH_FRAMES frames for a shorter try; both sessions
//     are open and paused, and their frames are stepped in turn;
//   - from the connect (what a double-click on a row starts) to the first
//     picture, printed.
// The agent's send time is taken before its first byte leaves, so the
// figure also holds the stand-in relay's (or QUIC peer's) hop.
//
// Each frame's latency is also cut into the stages the program marks on its
// way (marks switched on for this run only), printed for both paths side by
// side, p50 and p99 of each:
//   receive     agent's send -> the receive thread hands over the packet's
//               header (the stand-in's hop, the transport, the TLV reader)
//   reassembly  header -> the packet's last byte, packet queued for intake
//   queue       -> the decode thread takes it (intake thread, media store
//               with its pacing, fetch thread, player queue)
//   decode      examination and decode
//   upload      decoded -> the window's paint uploaded the planes and issued
//               the draw (the queued hand-over to the GUI thread, the wait
//               for the paint, the texture upload)
//   draw        -> this program sees the draw count move (Qt's composition
//               and flush of the window, the event-loop turn back here)
// The stages add up to the frame's latency.
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "BenchSupport.h"
#include "common/FrameStages.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "media/MediaLibraries.h"
#include "media/AvcodecLoader.h"
#include "media/AvutilLoader.h"
#include "mainwindow/QXC_MainWindow.h"
#include "session/SessionReaper.h"
#include "ui_QXC_MainWindow.h"
#include "window/OpenglVideoPresenter.h"
#include "window/OpenglWidget.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFrameIntervalMs = 1000.0 / 60;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return done();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// One POST /step to an agent's control port, over a plain socket (no child
// process, so it can run beside the GUI thread without disturbing it).
QJsonObject Step(int port, const std::string& json) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "POST /step HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/json\r\nContent-Length: " +
                                    std::to_string(json.size()) + "\r\n\r\n" + json;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                reply.append(buf, size_t(n));
        }
    }
    close(fd);
    const size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.substr(body + 4))).object();
}

double MonotonicSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

std::vector<std::vector<uint8_t>> Split(const std::string& path) {
    const std::string b = ReadAll(path);
    std::vector<std::vector<uint8_t>> units;
    size_t start = 0;
    for (size_t i = 1; i + 4 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1F) == 9) {
            units.emplace_back(b.begin() + long(start), b.begin() + long(i));
            start = i;
        }
    units.emplace_back(b.begin() + long(start), b.end());
    return units;
}

// FFmpeg's bare decode of every access unit, with the options the program
// uses: per-frame times in ms.
std::vector<double> BareDecode(const std::vector<std::vector<uint8_t>>& units) {
    auto c = GetAvcodecLoader().lock();
    auto u = GetAvutilLoader().lock();
    std::vector<double> ms;
    if (!c || !u)
        return ms;
    const AVCodec* codec = c->avcodec_find_decoder_by_name("h264");
    AVCodecContext* ctx = c->avcodec_alloc_context3(codec);
    AVDictionary* opts = nullptr;
    u->av_dict_set(&opts, "threads", "4", 0);
    u->av_dict_set(&opts, "thread_type", "frame+slice", 0);
    u->av_dict_set(&opts, "flags", "+low_delay", 0);
    c->avcodec_open2(ctx, codec, &opts);
    u->av_dict_free(&opts);
    AVPacket* pkt = c->av_packet_alloc();
    AVFrame* frame = u->av_frame_alloc();
    for (const auto& unit : units) {
        const auto start = Clock::now();
        pkt->data = const_cast<uint8_t*>(unit.data());
        pkt->size = int(unit.size());
        c->avcodec_send_packet(ctx, pkt);
        if (c->avcodec_receive_frame(ctx, frame) == 0)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    pkt->data = nullptr;
    pkt->size = 0;
    u->av_frame_free(&frame);
    c->av_packet_free(&pkt);
    c->avcodec_free_context(&ctx);
    return ms;
}

struct Computer {
    std::string name, uuid, path;
    int control = 0;
};

struct Scene {
    int pid = -1;
    QJsonObject ready;
    std::vector<Computer> computers;
    ~Scene() { Stop(); }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    bool Start(const std::string& dir) {
        const std::string out = dir + "/scene.out";
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(TEAMLINE_SOURCE_DIR) + "/tests/peers/demo_scene.py",
                                      "--dir", dir + "/scene", "--size", "1920x1080", "--fps", "60",
                                      "--quic-bin", QUIC_BIN_DIR, "--p2p-certs", P2P_CERT_DIR};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid = -1;
            return false;
        }
        for (int i = 0; i < 1800 && ready.isEmpty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string text = ReadAll(out);
            if (text.find('\n') != std::string::npos)
                ready = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        }
        for (const QJsonValue& v : ready.value("computers").toArray()) {
            const QJsonObject o = v.toObject();
            computers.push_back({o.value("name").toString().toStdString(),
                                 o.value("dev_uuid").toString().toStdString(),
                                 o.value("path").toString().toStdString(),
                                 o.value("agent_control").toInt()});
        }
        return computers.size() == 3;
    }
};

const char* const kStageNames[] = {"receive", "reassembly", "queue", "decode", "upload", "draw"};
constexpr size_t kStages = sizeof kStageNames / sizeof kStageNames[0];

// Per stage, one duration in ms per frame that carried every mark.
struct StageTimes {
    std::vector<double> ms[kStages];

    // Adds a frame sent at `sentAt` and seen drawn at `drawnAt` (seconds of
    // CLOCK_MONOTONIC) whose marks are `m`; false when a mark is missing or
    // out of order (the frame is then left out).
    bool Add(double sentAt, double drawnAt, const framestages::Marks& m) {
        double at[kStages + 1];
        at[0] = sentAt * 1e3;
        for (int s = 0; s < framestages::kStageCount; ++s) {
            if (m.ns[s] == 0)
                return false;
            at[s + 1] = double(m.ns[s]) / 1e6;
        }
        at[kStages] = drawnAt * 1e3;
        for (size_t s = 0; s < kStages; ++s)
            if (at[s + 1] < at[s] - 0.001)
                return false;
        for (size_t s = 0; s < kStages; ++s)
            ms[s].push_back(at[s + 1] - at[s]);
        return true;
    }
};

OpenglVideoPresenter* NewSessionWindow(const std::set<QWidget*>& known) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = dynamic_cast<OpenglVideoPresenter*>(w))
            if (p->isVisible() && !known.count(p))
                return p;
    return nullptr;
}

// The stages of the paths side by side: a table, then per stage and
// percentile one row whose figure is the second path's and whose baseline is
// the first path's (relay, then QUIC).
void PrintStages(const std::vector<std::string>& paths, const std::vector<StageTimes>& times) {
    if (paths.empty())
        return;
    std::printf("per-stage latency, ms (frames with every mark:");
    for (size_t p = 0; p < paths.size(); ++p)
        std::printf(" %s %zu", paths[p].c_str(), times[p].ms[0].size());
    std::printf(")\n%-11s", "stage");
    for (const auto& path : paths)
        std::printf("  %14.14s p50  p99", path.c_str());
    std::printf("\n");
    for (size_t s = 0; s < kStages; ++s) {
        std::printf("%-11s", kStageNames[s]);
        for (const auto& t : times)
            std::printf("  %18.2f %5.2f", Percentile(t.ms[s], 0.5), Percentile(t.ms[s], 0.99));
        std::printf("\n");
    }
    if (paths.size() < 2)
        return;
    for (size_t s = 0; s < kStages; ++s)
        for (const double q : {0.5, 0.99}) {
            const double base = Percentile(times[0].ms[s], q);
            const double ours = Percentile(times[1].ms[s], q);
            bench::Row(std::string("stage ") + kStageNames[s] + (q == 0.5 ? " p50, " : " p99, ") +
                           paths[1] + " against " + paths[0],
                       bench::Figure(ours, "ms"), bench::Figure(base, "ms"), base > 0 ? ours / base : 0,
                       "printed", true);
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::printf("needs an X display (DISPLAY)\n");
        return 1;
    }
    const int frames =
        std::getenv("BENCH_FRAMES") ? std::atoi(std::getenv("BENCH_FRAMES")) : 60 * 60;
    const std::string dir = bench::TempDir("end_to_end_bench");
    if (dir.empty())
        return 1;
    SetAppDir(dir);
    framestages::SetMeasuring(true);
    // The rows are the output: the program's own log keeps to errors.
    GetLogger().SetLoggerLevel(4);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    Scene scene;
    if (!scene.Start(dir)) {
        std::printf("the demo scene did not start:\n%s\n", ReadAll(dir + "/scene.out").c_str());
        return 1;
    }
    const std::string bundle = scene.ready.value("ca_bundle").toString().toStdString();
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
    {
        auto settings = GetUserSettings().lock();
        settings->SetValue(QStringLiteral("LookupUrlTemplate"), scene.ready.value("lookup_template").toString());
        settings->SetValue(QStringLiteral("LookupUrlTemplateAlt"),
                           scene.ready.value("lookup_template_alt").toString());
        settings->Sync();
    }

    bool allMet = true;
    {
        QXC_MainWindow window;
        window.show();
        Ui::QXC_MainWindow& ui = *window.Form();
        ui.lineEdit_account->setText(scene.ready.value("account").toString());
        ui.lineEdit_password->setText(scene.ready.value("password").toString());
        ui.btn_login->click();
        if (!WaitFor([&] { return window.IsSignedIn(); }, 60000)) {
            std::printf("sign-in failed\n");
            return 1;
        }
        ZNBService* service = window.Service();
        if (!WaitFor([&] { return service->GetServerList() != nullptr; }, 3000)) {
            std::thread fetch([service] { service->QxsListAPI(); });
            fetch.join();
        }
        const auto list = service->GetServerList();
        if (!list) {
            std::printf("no computer list\n");
            return 1;
        }

        const auto units = Split(scene.ready.value("clip").toString().toStdString());
        std::vector<double> bare;
        for (int round = 0; round < 3; ++round) {
            const auto once = BareDecode(units);
            bare.insert(bare.end(), once.begin(), once.end());
        }
        const double bareP50 = Percentile(bare, 0.5);

        // Both sessions are connected first and then held paused; their
        // frames are stepped in turn (one relay frame, one QUIC frame), so
        // both paths are measured under the same load. (Measured one after
        // the other, the second path ran beside the first one's resumed
        // 60 fps stream, whose paints held up the second's on the GUI
        // thread.)
        struct Path {
            const Computer* computer = nullptr;
            OpenglWidget* gl = nullptr;
            std::vector<double> latency;
            StageTimes stages;
            int64_t lastUploaded = 0;
        };
        std::vector<Path> paths;
        std::set<QWidget*> known;
        for (int n = 0; n < 2; ++n) {
            const Computer& c = scene.computers[size_t(n)];
            const QxsInstanceInfo* record = nullptr;
            for (const auto& i : list->instances)
                if (i.dev_uuid == c.uuid)
                    record = &i;
            if (!record)
                continue;
            const auto start = Clock::now();
            window.ConnectToQxs(new QxsInstanceInfo(*record));
            OpenglVideoPresenter* session = nullptr;
            const bool shown = WaitFor([&] {
                session = NewSessionWindow(known);
                return session && session->VideoWidget() && session->VideoWidget()->DrawCount() > 0;
            }, 60000);
            if (!shown) {
                std::printf("%s: no picture\n", c.path.c_str());
                allMet = false;
                continue;
            }
            known.insert(session);
            const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            bench::Row("connect to first picture, " + c.path, bench::Figure(firstMs, "ms"), "-", 1.0,
                       "printed", true);
            Step(c.control, R"({"op": "media_pause"})");
            Path path;
            path.computer = &c;
            path.gl = session->VideoWidget();
            paths.push_back(std::move(path));
        }
        Pump(500);
        for (int f = 0; f < frames; ++f)
            for (Path& path : paths) {
                OpenglWidget* gl = path.gl;
                const int before = gl->DrawCount();
                QJsonObject answer;
                const int control = path.computer->control;
                std::thread stepper([&] { answer = Step(control, R"({"op": "media_step"})"); });
                const bool drawn = WaitFor([&] { return gl->DrawCount() > before; }, 3000);
                const double drawnAt = MonotonicSeconds();
                stepper.join();
                if (drawn && answer.value("ok").toBool()) {
                    const double sentAt = answer.value("sent_at").toDouble();
                    path.latency.push_back((drawnAt - sentAt) * 1000.0);
                    // Only a frame uploaded since the last one is this frame.
                    const framestages::Marks m = gl->LastDrawnStages();
                    if (m.ns[framestages::kUploaded] != path.lastUploaded)
                        path.stages.Add(sentAt, drawnAt, m);
                    path.lastUploaded = m.ns[framestages::kUploaded];
                }
                Pump(5);
            }
        std::vector<std::string> pathNames;
        std::vector<StageTimes> stageTimes;
        for (const Path& path : paths) {
            const Computer& c = *path.computer;
            const std::vector<double>& latency = path.latency;
            Step(c.control, R"({"op": "media_resume"})");
            pathNames.push_back(c.path);
            stageTimes.push_back(path.stages);
            const double p50 = Percentile(latency, 0.5);
            const double limit = bareP50 + kFrameIntervalMs;
            char detail[160];
            std::snprintf(detail, sizeof detail, "%s: %zu of %d frames drawn, p90 %.2f ms, p99 %.2f ms",
                          c.path.c_str(), latency.size(), frames, Percentile(latency, 0.9),
                          Percentile(latency, 0.99));
            std::printf("%s\n", detail);
            allMet &= bench::Row("1080p record to picture p50, " + c.path, bench::Figure(p50, "ms"),
                                 bench::Figure(bareP50, "ms bare decode"), p50 / limit,
                                 "<= bare + 1 frame", !latency.empty() && p50 <= limit);
            const double p99 = Percentile(latency, 0.99);
            const double limit99 = bareP50 + 3 * kFrameIntervalMs;
            allMet &= bench::Row("1080p record to picture p99, " + c.path, bench::Figure(p99, "ms"),
                                 bench::Figure(bareP50, "ms bare decode"), p99 / limit99,
                                 "<= bare + 3 frames", !latency.empty() && p99 <= limit99);
        }
        PrintStages(pathNames, stageTimes);
        window.Logout(false);
        Pump(1000);
        WaitFor([&] { return NewSessionWindow({}) == nullptr; }, 15000);
    }
    SessionReaper::WaitIdle();
    scene.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return allMet ? 0 : 1;
}
