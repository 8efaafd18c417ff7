#include "common/ThreadCheck.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <mutex>

#if defined(TEAMLINE_THREAD_CHECK)
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "common/Logger.h"
#endif

namespace threadcheck {

bool OnGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !qobject_cast<QGuiApplication*>(app))
        return false;
    return app->thread() == QThread::currentThread();
}

const char* KindText(Kind kind) {
    return kind == Kind::kNetwork ? "blocking network call on the GUI thread"
                                  : "wait on the GUI thread";
}

#if defined(TEAMLINE_THREAD_CHECK)
namespace {

std::mutex& RecordMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<Violation>& Records() {
    static std::vector<Violation> records;
    return records;
}

// "module(mangled+0x12) [0x...]" with the name demangled where it can be.
std::string FrameText(const char* symbol) {
    std::string text = symbol;
    const size_t open = text.find('(');
    const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1)
        return text;
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && plain)
        text = text.substr(0, open + 1) + plain + text.substr(plus);
    std::free(plain);
    return text;
}

// Never inlined: the frames it skips are its own and the recorder's.
__attribute__((noinline)) std::string CurrentStack() {
    void* frames[48];
    const int count = backtrace(frames, 48);
    char** symbols = backtrace_symbols(frames, count);
    std::string stack;
    // Frame 0 is this function, 1 the recorder, 2 the inline assertion's
    // caller or the entry point itself.
    for (int i = 2; i < count; ++i) {
        stack += symbols ? FrameText(symbols[i]) : std::string("?");
        stack += '\n';
    }
    std::free(symbols);
    return stack;
}

// Plain values only: the checked waits ask these on every thread, in a
// thread's last moments too, where a thread-local object with a destructor
// may already be gone.
thread_local int allowedDepth = 0;
thread_local bool recording = false;
thread_local int mainThread = 0;  // 0 not known yet, 1 yes, 2 no

// The GUI application is made on the process's main thread; asking that
// first keeps Qt's own thread bookkeeping out of every other thread's waits.
bool OnMainThread() {
    if (mainThread == 0)
        mainThread = ::gettid() == ::getpid() ? 1 : 2;
    return mainThread == 1;
}

}  // namespace

void RecordIfGuiThread(Kind kind, const char* what) {
    // Recording logs and takes a lock of its own: waits made by that are
    // not findings.
    if (recording)
        return;
    if (kind == Kind::kWait && (allowedDepth > 0 || !OnMainThread()))
        return;
    recording = true;
    if (OnGuiThread()) {
        Violation violation{kind, what ? what : "?", CurrentStack()};
        LOG_ERROR("{}: {}", KindText(kind), violation.what);
        std::lock_guard<std::mutex> lock(RecordMutex());
        Records().push_back(std::move(violation));
    }
    recording = false;
}

AllowedWait::AllowedWait(const char* what, std::chrono::milliseconds bound)
    : what_(what), bound_(bound), begin_(std::chrono::steady_clock::now()) {
    ++allowedDepth;
}

AllowedWait::~AllowedWait() {
    --allowedDepth;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin_);
    if (took > bound_)
        LOG_WARN("a wait allowed for {} took {} ms, beyond its bound of {} ms", what_,
                 took.count(), bound_.count());
}

std::vector<Violation> TakeViolations() {
    std::lock_guard<std::mutex> lock(RecordMutex());
    std::vector<Violation> taken;
    taken.swap(Records());
    return taken;
}
#else
AllowedWait::AllowedWait(const char*, std::chrono::milliseconds) {}
AllowedWait::~AllowedWait() {}
std::vector<Violation> TakeViolations() { return {}; }
#endif

}  // namespace threadcheck
