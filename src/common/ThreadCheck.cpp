#include "common/ThreadCheck.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <mutex>

#if defined(TEAMLINE_THREAD_CHECK)
#include <cxxabi.h>
#include <execinfo.h>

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

}  // namespace

void RecordIfGuiThread(const char* what) {
    if (!OnGuiThread())
        return;
    Violation violation{what ? what : "?", CurrentStack()};
    LOG_ERROR("blocking network call on the GUI thread: {}", violation.what);
    std::lock_guard<std::mutex> lock(RecordMutex());
    Records().push_back(std::move(violation));
}

std::vector<Violation> TakeViolations() {
    std::lock_guard<std::mutex> lock(RecordMutex());
    std::vector<Violation> taken;
    taken.swap(Records());
    return taken;
}
#else
std::vector<Violation> TakeViolations() { return {}; }
#endif

}  // namespace threadcheck
