#include "VideoTestSupport.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>

#include <fstream>
#include <iterator>
#include <sstream>

#include "TestSupport.h"

namespace videotest {

std::string ClipDir() {
#ifdef TEAMLINE_MEDIA_CLIPS
    return TEAMLINE_MEDIA_CLIPS;
#else
    return {};
#endif
}

std::vector<AccessUnit> LoadClip(const std::string& name) {
    const std::string path = ClipDir() + "/" + name + ".h264";
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << "clip missing: " << path;
    std::vector<AccessUnit> units;
    size_t start = 0;
    // Cuts before each four-byte start code whose NAL type, the low five bits, is 9, the access
    // unit delimiter: 00 00 00 01 09 starts a new unit. Starting at 1 keeps a delimiter at offset
    // 0 from producing an empty first unit.
    for (size_t i = 1; i + 4 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1 &&
            (bytes[i + 4] & 0x1F) == 9) {
            units.emplace_back(bytes.begin() + start, bytes.begin() + i);
            start = i;
        }
    }
    if (start < bytes.size())
        units.emplace_back(bytes.begin() + start, bytes.end());
    return units;
}

std::vector<std::string> ReferenceHashes(const std::string& name) {
    std::ifstream in(ClipDir() + "/" + name + ".framemd5");
    std::vector<std::string> hashes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto comma = line.rfind(',');
        // The hash is the last comma-separated field; without a comma, npos + 1 wraps to 0 and the
        // whole line is taken.
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    EXPECT_FALSE(hashes.empty()) << "reference missing for " << name;
    return hashes;
}

std::string HashFrame(const AVFrame* frame) {
    // Plane geometry of the formats the decoder hands out, worked out here
    // rather than by libavutil: the tests do not link FFmpeg either.
    int chromaShiftW = 0, chromaShiftH = 0;
    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        chromaShiftW = chromaShiftH = 1;
        break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_GBRP:
        break;
    default:
        // This text can equal no MD5, so a comparison fails and shows the format number.
        return "unexpected format " + std::to_string(frame->format);
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    for (int p = 0; p < 3; ++p) {
        // Chroma sizes round up: with a shift of 1, a width of 5 gives (5 + 1) >> 1 = 3 samples.
        const int w = p ? (frame->width + (1 << chromaShiftW) - 1) >> chromaShiftW : frame->width;
        const int h = p ? (frame->height + (1 << chromaShiftH) - 1) >> chromaShiftH : frame->height;
        // Row by row, because linesize may exceed the width and padding bytes must stay out of the
        // hash.
        for (int row = 0; row < h; ++row)
            md5.addData(reinterpret_cast<const char*>(frame->data[p] + size_t(row) * frame->linesize[p]), w);
    }
    return md5.result().toHex().toStdString();
}

void EnsureApplication() {
    if (QCoreApplication::instance())
        return;
    // The windows are never shown: no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "media_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the process
}

bool SystemLibavcodecLoaded() {
    for (const char* name : {"libavcodec.so.59", "libavcodec.so.60", "libavcodec.so.61", "libavcodec.so"}) {
        // RTLD_NOLOAD yields a handle only if the library is already resident; dlclose gives back
        // the reference that handle took.
        if (void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(h);
            return true;
        }
    }
    return false;
}

std::vector<RecordingPresenter::Entry> RecordingPresenter::Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> RecordingPresenter::FrameHashes() {
    std::vector<std::string> out;
    // Entries() locks and returns a copy, so mutex_ must not be held here.
    for (const auto& e : Entries())
        if (e.isFrame)
            out.push_back(e.hash);
    return out;
}

std::vector<SharedAVFrame> RecordingPresenter::KeptFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

size_t RecordingPresenter::FrameCount() { return FrameHashes().size(); }

void RecordingPresenter::PushDecodedData_slot(SharedAVFrame yuvFrame) {
    Entry e;
    e.isFrame = true;
    e.hash = yuvFrame ? HashFrame(yuvFrame.get()) : "null frame";
    e.thread = QThread::currentThread();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(e);
        if (keepFrames)
            kept_.push_back(yuvFrame);
    }
    // Called after the lock is released, so the callback may read the recorded entries without
    // deadlocking.
    if (reportRenderDone && renderDone_)
        renderDone_();
}

void RecordingPresenter::UI_ReceiveEvent_slot(UIEvent event, ST_VIDEO_PARAM videoParam) {
    Entry e;
    e.event = event;
    e.param = videoParam;
    e.thread = QThread::currentThread();
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(e);
}

bool ProcessUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the deadline, so a condition met during the last round still
    // counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace videotest
