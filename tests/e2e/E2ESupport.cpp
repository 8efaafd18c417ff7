/*
 * Starts the demo scene as a child process, talks to its agents and measures what the program
 * shows and plays. The Scene constructor polls the script's output file for a JSON ready line and
 * fills the public fields from it; Step then posts commands to an agent with curl, while
 * CaptureLines reads back what that agent wrote down. WaitFor and Pump keep Qt's event loop
 * turning between checks. Pictures and sound are judged through outside programs: ClipFrame
 * supplies a reference for VideoAreaPsnr, and RecordMonitor supplies samples for FindTone.
 */
#include "E2ESupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <csignal>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "TestSupport.h"
#include "common/Logger.h"
#include "ServeEvents.h"

namespace e2e {

namespace {

// ClipFrame accepts only output of exactly this size, so these have to change together with the
// clip that the scene makes.
constexpr int kClipWidth = 1280;
constexpr int kClipHeight = 720;

// Malformed or empty text gives an empty object instead of an error, so callers see the default of
// each value they look up.
QJsonObject ParseObject(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// Waits up to `ms` for the child to end; true when it did (and was reaped).
bool Reap(int pid, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const int r = waitpid(pid, &status, WNOHANG);
        // A negative result, such as no child with this pid, also counts as ended, since there is
        // nothing left to wait for. The deadline is tested afterwards, so even `ms` = 0 looks
        // once.
        if (r == pid || r < 0)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Failure is not thrown: `ready_` stays false, and the caller checks Ready() and prints Output().
// Both output files lie beside `dir`, not inside it.
Scene::Scene(const std::string& dir, const std::vector<std::string>& extraArgs) : dir_(dir) {
    std::vector<std::string> argv{
        "/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/demo_scene.py", "--dir", dir,
        "--quic-bin", QUIC_BIN_DIR, "--p2p-certs", P2P_CERT_DIR,
        // The clip is made once per build folder and kept for later runs.
        "--clip", testsupport::BinDir() + "/../tests/e2e/clip-1280x720-30.h264"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    pid_ = testsupport::SpawnWithFiles(argv, {}, dir + ".out", dir + ".err");
    if (pid_ <= 0)
        return;
    // Making the clip and the certificates takes a few seconds; a loaded
    // machine may take minutes. A scene that fails ends the wait at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
        for (const std::string& l : testsupport::SplitLines(testsupport::ReadFile(dir + ".out")))
            if (l.find("\"ready\"") != std::string::npos)
                line = l;
        if (!line.empty())
            break;
        int status = 0;
        // The script ended early and has just been reaped. Clearing `pid_` keeps Stop from
        // signalling a number the system may since have given to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After a timeout `line` is empty, so "ready" reads as false. `pid_` is kept in that case, and
    // the destructor stops the script.
    const QJsonObject o = ParseObject(line);
    if (!o.value("ready").toBool())
        return;
    account = o.value("account").toString().toStdString();
    password = o.value("password").toString().toStdString();
    lookupTemplate = o.value("lookup_template").toString().toStdString();
    lookupTemplateAlt = o.value("lookup_template_alt").toString().toStdString();
    clip = o.value("clip").toString().toStdString();
    caBundle = o.value("ca_bundle").toString().toStdString();
    for (const QJsonValue& v : o.value("computers").toArray()) {
        const QJsonObject c = v.toObject();
        // Filled by position, so the values must follow the field order of Computer. The scene's
        // own order is kept because tests pick computers by index.
        computers.push_back({c.value("name").toString().toStdString(),
                             c.value("dev_uuid").toString().toStdString(),
                             c.value("online").toBool(), c.value("agent_control").toInt(),
                             c.value("agent_capture").toString().toStdString(),
                             c.value("path").toString().toStdString()});
    }
    for (const QJsonValue& v : o.value("pids").toArray())
        childPids_.push_back(v.toInt());
    // Tests index `computers` without checking its size, so a scene with another number of
    // computers does not count as ready.
    ready_ = computers.size() == 3 && !clip.empty();
}

Scene::~Scene() { Stop(); }

std::string Scene::Output() const {
    return testsupport::ReadFile(dir_ + ".out") + testsupport::ReadFile(dir_ + ".err");
}

void Scene::TrustForThisProcess() const {
    // Replaces earlier values for the whole process and for children started later. Call it once
    // the scene is ready, as `caBundle` is empty before that.
    setenv("SSL_CERT_FILE", caBundle.c_str(), 1);
    setenv("CURL_CA_BUNDLE", caBundle.c_str(), 1);
}

// The JSON goes in through curl's standard input, and --noproxy keeps a proxy from the environment
// out of the loopback request. curl's own limit of 15 seconds ends before the child's 20, so curl
// normally gives up by itself. The exit code is not looked at: no output simply parses to an empty
// object.
QJsonObject Scene::Step(const Computer& c, const std::string& json) const {
    testsupport::ChildOptions options;
    options.stdinData = json;
    options.timeoutMs = 20000;
    const testsupport::ChildResult r = testsupport::RunChild(
        {"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "15", "-X", "POST",
         "-H", "Content-Type: application/json", "--data-binary", "@-",
         "http://127.0.0.1:" + std::to_string(c.control) + "/step"},
        options);
    return ParseObject(r.out);
}

void Scene::Stop() {
    if (pid_ <= 0)
        return;
    // SIGTERM gives the script the chance to stop the processes it started; SIGKILL would not, so
    // it comes only after ten seconds. Clearing `pid_` at the end makes a later call, such as the
    // destructor's, do nothing.
    kill(pid_, SIGTERM);
    if (!Reap(pid_, 10000)) {
        kill(pid_, SIGKILL);
        Reap(pid_, 5000);
    }
    pid_ = -1;
}

void ServeEvents() {
    testsupport::ServeEventsBriefly();
    // Outside a running exec() loop, processing events does not carry out deleteLater(), so those
    // deletions are sent explicitly. Without this, widgets closed during a wait could linger.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// `done` is tested before the first turn and once more after the time is up, so a limit of 0 still
// gives a true answer. It runs once per turn and may therefore be called many times.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return done();
        ServeEvents();
    }
    return true;
}

// Spends the whole of `ms`, as there is no condition to end it sooner.
void Pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        testsupport::ServeEventsBriefly();
}

std::string LogText() {
    // Lines still buffered in the logger would otherwise be absent from the file read next.
    if (auto logger = GetLogger().Get())
        logger->flush();
    return testsupport::ReadFile(GetLogFilePath());
}

std::string LogTail() {
    const std::string text = LogText();
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

std::string TailOf(const std::string& path, size_t bytes) {
    const std::string text = testsupport::ReadFile(path);
    // The cut is made by bytes, so the first line of the result may be incomplete.
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// A line that does not parse stays in the result as an empty object, so lookups on it must allow
// for defaults.
std::vector<QJsonObject> CaptureLines(const std::string& path) {
    std::vector<QJsonObject> out;
    for (const std::string& line : testsupport::SplitLines(testsupport::ReadFile(path)))
        if (!line.empty())
            out.push_back(ParseObject(line));
    return out;
}

QImage ClipFrame(const std::string& clip, int index, const std::string& workDir) {
    // Callers may pass -1 when an agent named no last frame; the null image then scores 0 in
    // VideoAreaPsnr.
    if (index < 0)
        return {};
    testsupport::ChildOptions options;
    options.workDir = workDir;
    options.timeoutMs = 30000;
    // FFmpeg's own scaler makes the RGB, reading the stream's range and
    // matrix (limited-range BT.601 for an untagged clip) and stretching to
    // full-range RGB, so the reference owes nothing to the program's code.
    // Chroma is interpolated bilinearly, as the window's textures filter it.
    const testsupport::ChildResult r = testsupport::RunChild(
        {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip, "-vf",
         "select=eq(n\\," + std::to_string(index) +
             "),scale=out_range=full:flags=bilinear+accurate_rnd+full_chroma_int",
         "-vsync", "0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        options);
    const int w = kClipWidth, h = kClipHeight;
    const size_t size = static_cast<size_t>(w) * h * 3;
    // An index past the clip's end may produce no picture without an error code, so the length is
    // checked too: 1280 * 720 * 3 = 2764800 bytes.
    if (r.exitCode != 0 || r.out.size() != size)
        return {};
    QImage image(w, h, QImage::Format_RGB888);
    // Copied row by row because QImage pads each row to a multiple of four bytes, while FFmpeg's
    // raw output is packed.
    for (int y = 0; y < h; ++y)
        std::memcpy(image.scanLine(y), r.out.data() + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
    return image;
}

double VideoAreaPsnr(const QImage& shownIn, const QImage& expectedIn) {
    if (shownIn.isNull() || expectedIn.isNull())
        return 0;
    const QImage shown = shownIn.convertToFormat(QImage::Format_RGB888);
    const double W = shown.width(), H = shown.height();
    const double fw = expectedIn.width(), fh = expectedIn.height();
    // The frame fitted into the widget, centred along the side it does not fill.
    const double s = std::min(W / fw, H / fh);
    // For a 1280x720 frame in a 1280x800 widget, s = min(1, 1.11) = 1, so the picture is 1280x720
    // at x = 0, y = 40. The compared area then starts at (1, 41) and measures 1278x718.
    const int pw = static_cast<int>(fw * s), ph = static_cast<int>(fh * s);
    const int x = static_cast<int>((W - pw) / 2), y = static_cast<int>((H - ph) / 2);
    if (pw <= 0 || ph <= 0)
        return 0;
    // A border pixel may be half the letterbox; the comparison leaves it out.
    const QImage area = shown.copy(x + 1, y + 1, pw - 2, ph - 2);
    QImage expected = expectedIn.convertToFormat(QImage::Format_RGB888);
    if (expected.width() != pw || expected.height() != ph)
        expected = expected.scaled(pw, ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The border is cut after scaling, by the same one pixel as in `area`, so that both images
    // stay aligned pixel for pixel.
    expected = expected.copy(1, 1, pw - 2, ph - 2);
    double sum = 0;
    for (int row = 0; row < area.height(); ++row) {
        const uchar* a = area.constScanLine(row);
        const uchar* b = expected.constScanLine(row);
        for (int i = 0; i < area.width() * 3; ++i) {
            const double d = static_cast<double>(a[i]) - b[i];
            sum += d * d;
        }
    }
    const double mse = sum / (static_cast<double>(area.width()) * area.height() * 3);
    // Identical pictures would divide by zero and get 99 instead. A mean squared error of about 65
    // gives 30 dB, since 65025 / 65.025 = 1000.
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int16_t> RecordMonitor(const std::string& workDir, int ms) {
    const std::string raw = workDir + "/monitor.raw";
    const int pid = testsupport::SpawnWithFiles(
        {"/usr/bin/parec", "--device=@DEFAULT_MONITOR@", "--raw", "--format=s16le",
         "--rate=48000", "--channels=1", "--latency-msec=20"},
        {}, raw, workDir + "/parec.err");
    if (pid <= 0)
        return {};
    // parec may take a while to start on a loaded machine: the recording
    // runs until it holds `ms` of sound (or ten seconds more have passed).
    const size_t want = static_cast<size_t>(ms) * 48 * 2;
    // A request for 1500 ms wants 1500 * 48 * 2 = 144000 bytes, at 48 samples a millisecond and
    // two bytes each, and gives up after 11.5 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms + 10000);
    while (testsupport::ReadFile(raw).size() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGTERM);
    if (!Reap(pid, 5000)) {
        kill(pid, SIGKILL);
        Reap(pid, 5000);
    }
    // Read only after the recorder has been stopped, so its last writes are included. The result
    // can be somewhat longer than `ms`, or shorter after a timeout; an odd last byte is dropped.
    const std::string bytes = testsupport::ReadFile(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

ToneFinding FindTone(const std::vector<int16_t>& pcm, int rate) {
    // The last second at most (the start may hold the stream's warm-up).
    const size_t n = std::min<size_t>(pcm.size(), static_cast<size_t>(rate));
    const int16_t* x = pcm.data() + (pcm.size() - n);
    // Correlates the samples with a cosine and a sine of one frequency. The factor 2 / n scales
    // the result so that a pure tone of peak 1000 gives a level of about 1000.
    auto amplitude = [&](double hz) {
        const double w = 2 * M_PI * hz / rate;
        double re = 0, im = 0;
        for (size_t i = 0; i < n; ++i) {
            re += x[i] * std::cos(w * static_cast<double>(i));
            im -= x[i] * std::sin(w * static_cast<double>(i));
        }
        return 2 * std::sqrt(re * re + im * im) / static_cast<double>(n);
    };
    ToneFinding best;
    // No samples gives 0 Hz at level 0; going on would divide by zero.
    if (n == 0)
        return best;
    for (double hz = 100; hz <= 2000; hz += 5) {
        const double a = amplitude(hz);
        // The strict comparison leaves digital silence at 0 Hz and level 0.
        if (a > best.level)
            best = {hz, a};
    }
    // The centre is copied because `best` changes inside the loop and would otherwise move its
    // upper bound. A coarse hit at 440 is refined from 435 to 445 in half-hertz steps.
    const double around = best.hz;
    for (double hz = around - 5; hz <= around + 5; hz += 0.5) {
        const double a = amplitude(hz);
        if (a > best.level)
            best = {hz, a};
    }
    return best;
}

int StreamerStream(const Scene::Computer& c) {
    int stream = -1;
    for (const QJsonObject& line : CaptureLines(c.capture)) {
        const int type = line.value("handshake").toObject().value("msg_type").toInt(-1);
        // Lines without a handshake read as -1 and match nothing. The last matching line wins, so
        // a newer session's stream replaces an older one.
        if (type == 13 || type == 17 || type == 18)
            stream = line.value("stream").toInt(-1);
    }
    return stream;
}

}  // namespace e2e
