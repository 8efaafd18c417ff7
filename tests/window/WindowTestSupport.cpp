/*
 * Supports window tests with in-memory video frames, colour values worked out independently of the
 * program, and recorders that take the place of the session's surroundings. Before main runs, a
 * static initialiser moves the process to its own X server, and EnsureApplication later creates
 * the Qt application there. The recorders store what a session or window hands them, and tests
 * read it back afterwards. Bytes captured from a session's sender thread are decoded only on
 * reading, after the watched sessions' queues have emptied. Mutexes guard the captured bytes and
 * the statistics list.
 */
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <QApplication>

#include "PrivateDisplay.h"
#include "Wait.h"
#include <QElapsedTimer>
#include <QKeyEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cloud/Kibana.h"
#include "common/Logger.h"
#include "ServeEvents.h"

namespace windowtest {

// The ring holds 10000 lines; once it is full, each new line pushes out the oldest, so Count sees
// only the latest ones.
LogLines::LogLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
    GetLogger();  // the program's own logger first, so this one stays installed
    auto logger = std::make_shared<spdlog::logger>("ZNB", sink_);
    logger->set_level(spdlog::level::trace);
    // Keeps the bare message, so a search cannot match a timestamp, level or logger name.
    logger->set_pattern("%v");
    GetLogger().Install(std::move(logger));
}

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t LogLines::Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : sink_->last_formatted())
        n += line.find(text) != std::string::npos;
    return n;
}

void KindCounter::Send(Kibana& record, int kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(record.Name(), kind);
}

size_t KindCounter::Count(const std::string& name, int kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count(sent_.begin(), sent_.end(), std::make_pair(name, kind)));
}

// A DISPLAY that is set but empty counts as no display.
bool HaveDisplay() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

namespace {
// The window tests read the screen, the active window and the keyboard's
// state: each test process takes an X server of its own before anything
// connects, so other tests' windows and keys never reach it.
const bool g_ownDisplay = [] {
    if (HaveDisplay())
        testsupport::UsePrivateDisplay();
    return true;
}();
}  // namespace

void EnsureApplication() {
    if (QCoreApplication::instance())
        return;
    qputenv("QT_QPA_PLATFORM", "xcb");
    // QApplication keeps references to argc and argv, so both must outlive it; hence the statics.
    static int argc = 1;
    static char name[] = "window_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the process
}

namespace {
// The frame's data pointers point into these vectors, so the pixels and the frame must be freed
// together.
struct FrameOwner {
    AVFrame frame;
    std::vector<uint8_t> planes[3];
};
}  // namespace

SharedAVFrame MakeFrame(int width, int height, int format, const PlaneFill& fill, int padding, uint8_t padByte) {
    auto* owner = new FrameOwner();
    std::memset(&owner->frame, 0, sizeof(AVFrame));
    AVFrame& f = owner->frame;
    f.width = width;
    f.height = height;
    f.format = format;
    // Any format other than YUV444P is laid out as 4:2:0.
    const bool full = format == AV_PIX_FMT_YUV444P;
    for (int p = 0; p < 3; ++p) {
        // Chroma of an odd-sized 4:2:0 picture covers it with a rounded-up half.
        const int w = p == 0 || full ? width : (width + 1) / 2;
        const int h = p == 0 || full ? height : (height + 1) / 2;
        // For a 4:2:0 picture 5 wide with padding 2, luma rows take 7 bytes and chroma rows 3 + 2
        // = 5.
        const int stride = w + padding;
        owner->planes[p].assign(static_cast<size_t>(stride) * h, padByte);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                owner->planes[p][static_cast<size_t>(y) * stride + x] = fill.at(p, x, y);
        f.data[p] = owner->planes[p].data();
        f.linesize[p] = stride;
    }
    // The deleter ignores the frame pointer it is given and deletes the whole owner, which
    // releases the planes too.
    return SharedAVFrame(&owner->frame, [owner](AVFrame*) { delete owner; });
}

SharedAVFrame MakeUniformFrame(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    PlaneFill fill{[=](int p, int, int) { return p == 0 ? y : p == 1 ? u : v; }};
    return MakeFrame(width, height, AV_PIX_FMT_YUV420P, fill);
}

void ExpectedRgb(uint8_t y, uint8_t u, uint8_t v, int& r, int& g, int& b, Conversion conversion) {
    // Coefficients as the standards' derived tables print them (per 8-bit
    // step), not computed from the luma weights the way the program does.
    struct Coefficients {
        double lumaOffset, luma, crR, cbG, crG, cbB;
    };
    Coefficients k{16, 1.164383, 1.596027, 0.391762, 0.812968, 2.017232};
    if (conversion == Conversion::kFull601)
        k = {0, 1.0, 1.402, 0.344136, 0.714136, 1.772};
    else if (conversion == Conversion::kLimited709)
        k = {16, 1.164383, 1.792741, 0.213249, 0.532909, 2.112402};
    const double Y = (y - k.lumaOffset) * k.luma;
    const double Cb = u - 128.0;
    const double Cr = v - 128.0;
    // Clamps before rounding, since valid inputs can leave the range: limited BT.601 (81, 90, 240)
    // gives about 254.4, -0.5 and -1.0, hence 254, 0, 0.
    auto to8 = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 255.0))); };
    r = to8(Y + k.crR * Cr);
    g = to8(Y - k.cbG * Cb - k.crG * Cr);
    b = to8(Y + k.cbB * Cb);
}

void RecordingMainWindow::PresenterWindowClose_slot(std::weak_ptr<Session>,
                                                    const std::string& uuid) {
    ++closes;
    lastUuid = uuid;
}

bool RecordingMainWindow::IsSessionWindowActive(std::weak_ptr<Session>) {
    ++activeQueries;
    return active;
}

// Copies the values out instead of keeping the event pointer. Events other than key press and
// release get key 0.
void RecordingInputListener::OnInputEvent(QEvent* event, int value) {
    int key = 0;
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        key = static_cast<QKeyEvent*>(event)->key();
    entries.push_back({event->type(), value, key});
}

// The time is checked between passes, so the last one may overrun; zero or less runs none.
void Spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        testsupport::ServeEventsBriefly();
}

}  // namespace windowtest

namespace windowtest {

// Reports the whole buffer as written. Chunk boundaries don't matter, because decoding runs over
// the joined bytes.
int CommandCapture::Send(const void* buf, int len) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.append(static_cast<const char*>(buf), static_cast<size_t>(len));
    return len;
}

// Held weakly, so watching does not prolong a session's life.
void CommandCapture::Watch(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.push_back(session);
}

void CommandCapture::WaitUntilWritten() {
    std::vector<std::weak_ptr<Session>> watched;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the lock is released before waiting: the sender thread needs the same
        // mutex in Send, and holding it here would keep the queue from draining.
        watched = watched_;
    }
    for (const auto& weak : watched) {
        if (auto session = weak.lock()) {
            // A timeout fails the test but does not stop it; the caller still decodes what has
            // arrived.
            EXPECT_TRUE(testsupport::WaitFor([&] { return session->QueuedFrameCount() == 0; }))
                << "the session's sender thread did not write its queued frames";
        }
    }
}

std::vector<CommandCapture::Command> CommandCapture::Commands() {
    // Must come before the lock, as it takes the same non-recursive mutex.
    WaitUntilWritten();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Command> out;
    auto u32 = [](const unsigned char* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data());
    size_t at = 0;
    while (at + 4 <= bytes_.size()) {
        const uint32_t header = u32(data + at);
        // Bytes 25 00 40 00 read as 0x00400025: type 37, length 64, so the next frame starts 68
        // bytes on.
        const size_t length = header >> 16;
        // A frame whose payload is still incomplete ends the decoding; its bytes stay for a later
        // call.
        if (at + 4 + length > bytes_.size())
            break;
        const unsigned char* payload = data + at + 4;
        // Twelve bytes cover the fields read here; any data after them is skipped.
        if ((header & 0xFF) == 37 && length >= 12)
            out.push_back({payload[2] | payload[3] << 8, u32(payload + 4), u32(payload + 8)});
        at += 4 + length;
    }
    return out;
}

std::vector<std::array<uint32_t, 3>> CommandCapture::InputRecords() {
    WaitUntilWritten();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::array<uint32_t, 3>> out;
    auto u32 = [](const unsigned char* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data());
    size_t at = 0;
    while (at + 4 <= bytes_.size()) {
        const uint32_t header = u32(data + at);
        const size_t length = header >> 16;
        if (at + 4 + length > bytes_.size())
            break;
        const unsigned char* payload = data + at + 4;
        // Unlike commands, an input record must be exactly three 32-bit values long.
        if ((header & 0xFF) == 33 && length == 12)
            out.push_back({u32(payload), u32(payload + 4), u32(payload + 8)});
        at += 4 + length;
    }
    return out;
}

// Forgets the bytes but keeps the watched sessions. It does not wait, so frames still queued are
// recorded afterwards.
void CommandCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.clear();
}

// Lets GoogleTest print commands as readable values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const CommandCapture::Command& c) {
    return os << "{" << c.type << ", " << c.param1 << ", " << c.param2 << "}";
}

}  // namespace windowtest
