// Small programs that show what the sanitizers' suppression files let
// through. Each mode does one thing and ends; the test registered for it reads
// the sanitizer's report (or its silence) from the output.
//
//   leak-qobject    leaks one QObject subclass of ours: LeakSanitizer must
//                   report it, whatever the suppressions name for Qt.
//   race-after-post a worker posts, through the marking helper, a call that
//                   reads a field, then writes the field: a real race that the
//                   helper's marks must not hide.
//   handover        the write before the post, through the helper: no report.
//   handover-signal the same through the helper's queued connection, with the
//                   value read by the slot travelling as the signal's argument
//                   and the field it points to written before the emit.
//   handover-wait   a blocking post that writes into the poster's variable,
//                   which the poster reads after the wait: no report.
//   dropped         a call posted to an object destroyed before it runs: its
//                   captures are destroyed on the object's thread, no report.
//   handover-pool   work run on Qt's pool by RunOnPool writes a field and
//                   returns a string; the outcome's call reads both on the
//                   receiver's thread, which writes the field again after the
//                   job's Wait: no report. A second job forgotten by its
//                   receiver before it ends never calls back.
//   time-zone       threads read local times and the time zone at once, as
//                   Qt and the logger do: glibc's own copy of the zone's name
//                   must not be reported (see TZ in tests/support).
//   report-filter   the thread-sanitizer build's report filter tells the X11
//                   plugin's event hand-over, and the races of Qt Widgets and
//                   PulseAudio with themselves, from every race with an access
//                   or a frame of ours where it matters: a table of stacks.
#include "common/CrossThread.h"
#include "TsanReportRules.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class LeakyWorker : public QObject {
public:
    char payload[512] = {};
};

__attribute__((noinline)) void LeakOneWorker() {
    auto* worker = new LeakyWorker;
    std::snprintf(worker->payload, sizeof worker->payload, "leaked on purpose");
    // Forget the only pointer: nothing of ours reaches the object any more.
    worker = nullptr;
}

struct Box {
    std::string text = "first";
};

// Carries a pointer through a signal, emitted on a worker thread.
class Emitter : public QObject {
    Q_OBJECT
signals:
    void Ready(Box* box, int round);
};

class Reader : public QObject {
    Q_OBJECT
public:
    std::string seen;
    void OnReady(Box* box, int round) {
        seen = box->text + " " + std::to_string(round);
        QCoreApplication::quit();
    }
};

// Runs the event loop until the posted call quits it, and checks what the
// call read: a helper that lost or mangled the call fails here in any build.
int Finish(QCoreApplication& app, std::thread& worker, const std::string& seen,
           const std::string& expected) {
    const int rc = app.exec();
    worker.join();
    std::printf("read: %s\n", seen.c_str());
    if (rc != 0)
        return rc;
    if (!expected.empty() && seen != expected) {
        std::fprintf(stderr, "expected to read \"%s\"\n", expected.c_str());
        return 3;
    }
    return 0;
}

int RunRace(int argc, char** argv, const std::string& mode) {
    QCoreApplication app(argc, argv);
    QObject receiver;
    auto box = std::make_shared<Box>();
    std::string seen;
    auto read = [box, &seen] {
        seen = box->text;
        QCoreApplication::quit();
    };
    std::thread worker;
    // Set, without ordering anything, once the worker's post has returned:
    // the event loop starts only then, so the call never runs (and ends)
    // before the post is done, and the report does not hang on that timing.
    std::atomic<bool> posted{false};
    if (mode == "race-after-post") {
        worker = std::thread([&] {
            crossthread::Post(&receiver, read);
            posted.store(true, std::memory_order_relaxed);
            box->text = "second";
        });
        while (!posted.load(std::memory_order_relaxed))
            std::this_thread::yield();
    } else if (mode == "handover") {
        worker = std::thread([&] {
            box->text = "second";
            crossthread::Post(&receiver, read);
        });
    } else {
        return 2;
    }
    return Finish(app, worker, seen, mode == "handover" ? "second" : "");
}

int RunSignal(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Emitter emitter;
    Reader reader;
    crossthread::Connect(&emitter, &Emitter::Ready, &reader, &Reader::OnReady);
    Box box;
    std::thread worker([&] {
        box.text = "second";
        emit emitter.Ready(&box, 7);
    });
    return Finish(app, worker, reader.seen, "second 7");
}

int RunWait(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QObject receiver;
    std::string seen;
    std::thread worker([&] {
        std::string answer;
        crossthread::PostAndWait(&receiver, [&answer] { answer = "answered"; });
        // Read after the wait: the write above is ordered before it.
        seen = answer;
        crossthread::Post(&receiver, [] { QCoreApplication::quit(); });
    });
    const int rc = app.exec();
    worker.join();
    std::printf("read: %s\n", seen.c_str());
    if (rc != 0)
        return rc;
    return seen == "answered" ? 0 : 3;
}

int RunDropped(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto receiver = std::make_unique<QObject>();
    auto box = std::make_shared<Box>();
    std::weak_ptr<Box> watch = box;
    bool ran = false;
    std::thread worker([&] {
        box->text = "second";
        crossthread::Post(receiver.get(), [box, &ran] {
            box->text = "never";
            ran = true;
        });
        box.reset();
    });
    worker.join();
    // The call never runs: its object goes first, and with it the queued call
    // and the last owner of the box.
    receiver.reset();
    const bool released = watch.expired();
    QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
    const int rc = app.exec();
    std::printf("dropped: ran %d, captures released %d\n", ran, released);
    if (rc != 0)
        return rc;
    return !ran && released ? 0 : 3;
}

int RunPool(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QObject receiver;
    auto box = std::make_shared<Box>();
    std::string seen;
    auto job = crossthread::RunOnPool(
        &receiver,
        [box] {
            box->text = "second";
            return std::string("result");
        },
        [box, &seen](std::string result) {
            seen = result + " " + box->text;
            QCoreApplication::quit();
        });
    const int rc = app.exec();
    job->Wait();
    box->text = "third";
    bool forgottenCalled = false;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    auto forgotten = crossthread::RunOnPool(
        &receiver,
        [box, started] {
            started.wait();
            return box->text.size();
        },
        [&forgottenCalled](size_t) { forgottenCalled = true; });
    forgotten->Forget();
    go.set_value();
    forgotten->Wait();
    QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
    const int rc2 = app.exec();
    std::printf("read: %s; running %d %d; forgotten job called back %d\n", seen.c_str(),
                job->Running(), forgotten->Running(), forgottenCalled);
    if (rc != 0 || rc2 != 0)
        return rc != 0 ? rc : rc2;
    return seen == "result second" && !job->Running() && !forgotten->Running() &&
                   !forgottenCalled
               ? 0
               : 3;
}

int RunReportFilter() {
    const std::string tsan = "/usr/lib/x86_64-linux-gnu/libtsan.so.2";
    const std::string plugin = "/usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/../../libQt5XcbQpa.so.5";
    const std::string xcb = "/lib/x86_64-linux-gnu/libxcb.so.1";
    const std::string core = "/lib/x86_64-linux-gnu/libQt5Core.so.5";
    const std::string ours = "/build/tests/bin/dialogs_tests";
    struct Case {
        const char* what;
        tsanfilter::ModuleStack first, second;
        bool handOver;
    };
    const Case cases[] = {
        {"event libxcb read, freed by the plugin", {tsan, plugin, ours, ours}, {tsan, xcb}, true},
        {"the same, sides swapped", {tsan, xcb}, {tsan, plugin, core, ours}, true},
        {"queue node the plugin made, freed by it", {tsan, plugin, ours}, {tsan, plugin}, true},
        {"a frame of ours where the memory was made", {tsan, plugin}, {tsan, xcb, ours}, false},
        {"freed by our code, the plugin below it", {tsan, ours, plugin}, {tsan, xcb}, false},
        {"the interceptor's frame left out", {plugin, ours}, {xcb}, true},
        {"a frame of ours below libxcb, interceptor left out", {plugin}, {xcb, ours}, false},
        {"only the sanitizer's frame on one side", {tsan, plugin}, {tsan}, false},
        {"an xcb extension library, not libxcb", {tsan, plugin}, {tsan, "/lib/libxcb-xkb.so.1"}, false},
        {"both sides ours", {tsan, ours}, {tsan, ours}, false},
        {"no frames", {}, {}, false},
    };
    int failed = 0;
    // Each rule against its table of two stacks and the verdict due.
    const auto checkTable = [&failed](const auto& table, bool (*rule)(const tsanfilter::ModuleStack&,
                                                                         const tsanfilter::ModuleStack&),
                                      const char* ruleName) {
        for (const Case& c : table) {
            if (rule(c.first, c.second) != c.handOver) {
                std::fprintf(stderr, "report-filter: wrong for %s: %s\n", ruleName, c.what);
                ++failed;
            }
        }
    };
    checkTable(cases, tsanfilter::IsX11EventHandOver, "the X11 plugin");
    const std::string widgets = "/lib/x86_64-linux-gnu/libQt5Widgets.so.5";
    const Case widgetCases[] = {
        {"its queue freed by its destructor under ours", {tsan, widgets, core, ours},
         {tsan, tsan, widgets}, true},
        {"the same, sides swapped, interceptor left out", {widgets}, {widgets, core, ours}, true},
        {"a frame of ours on its thread", {tsan, widgets, ours}, {tsan, widgets, ours}, false},
        {"freed by our code", {tsan, ours, widgets}, {tsan, widgets}, false},
        {"an access of ours against its thread", {tsan, ours}, {tsan, widgets}, false},
        {"Qt Core's memory call, not Widgets'", {tsan, core, ours}, {tsan, widgets}, false},
    };
    checkTable(widgetCases, tsanfilter::IsQtWidgetsInternal, "Qt Widgets");
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
    const Case loaderCases[] = {
        {"a thread's table freed at its end, grown by an ended thread", {tsan, loader, loader},
         {tsan, loader, loader}, true},
        {"the interceptor's frame left out", {loader}, {loader}, true},
        {"a frame of ours on one side", {tsan, loader, ours}, {tsan, loader}, false},
        {"another library on one side", {tsan, loader}, {tsan, libc, loader}, false},
        {"only the sanitizer's frame on one side", {tsan, loader}, {tsan}, false},
    };
    checkTable(loaderCases, tsanfilter::IsDynamicLoaderInternal, "the loader");
    // The loader frees an ended thread's thread-local memory on another thread.
    using Thread = tsanfilter::AccessThread;
    const Thread freeing{true, false, false};    // a live thread, not the memory's
    const Thread ended{true, true, false};       // wrote, then ended
    const Thread endedMaker{true, true, true};   // the same, named as the block's allocation
    struct BlockOfEndedCase {
        const char* what;
        tsanfilter::ModuleStack first;
        Thread firstThread;
        tsanfilter::ModuleStack second;
        Thread secondThread;
        tsanfilter::ModuleStack allocation;
        bool matched;
    };
    const BlockOfEndedCase endedCases[] = {
        {"its vector grown under our thread-local variable, freed by the loader",
         {tsan, loader, loader}, freeing, {tsan, loader, loader, ours}, ended, {}, true},
        {"the same, sides swapped, the interceptor left out", {tsan, loader, loader, ours}, ended,
         {loader, loader}, freeing, {}, true},
        {"the ended thread's write, its stack dropped", {tsan, loader}, freeing, {}, ended, {},
         true},
        {"a write of ours by the ended thread the loader made the block for", {tsan, loader},
         freeing, {tsan, ours}, endedMaker, {tsan, loader, ours}, true},
        {"a write of ours from a live thread", {tsan, loader}, freeing, {tsan, ours},
         Thread{true, false, true}, {tsan, loader, ours}, false},
        {"the loader's growth on a live thread", {tsan, loader}, freeing,
         {tsan, loader, loader, ours}, Thread{true, false, false}, {}, false},
        {"a write of ours by an ended thread, the block not its own", {tsan, loader}, freeing,
         {tsan, ours}, ended, {tsan, loader, ours}, false},
        {"a write of ours by its maker, a block our code allocated", {tsan, loader}, freeing,
         {tsan, ours}, endedMaker, {tsan, ours}, false},
        {"a read by an ended thread", {tsan, loader}, freeing, {}, Thread{false, true, false}, {},
         false},
        {"freed under a frame of ours", {tsan, loader, ours}, freeing, {}, ended, {}, false},
    };
    for (const BlockOfEndedCase& c : endedCases) {
        if (tsanfilter::IsEndedThreadsLoaderBlock(c.first, c.firstThread, c.second,
                                                  c.secondThread, c.allocation) != c.matched) {
            std::fprintf(stderr, "report-filter: wrong for an ended thread's block: %s\n", c.what);
            ++failed;
        }
    }
    const std::string pulse = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsecommon-16.1.so";
    const std::string libpulse = "/lib/x86_64-linux-gnu/libpulse.so.0";
    struct PulseCase {
        const char* what;
        tsanfilter::ModuleStack first;
        bool firstAllocates;
        tsanfilter::ModuleStack second;
        bool secondAllocates;
        bool internal;
    };
    const PulseCase pulseCases[] = {
        {"two main-loop threads", {tsan, pulse}, false, {tsan, pulse}, false, true},
        {"its allocation under our call, then its thread", {tsan, libpulse, ours}, true,
         {tsan, pulse}, false, true},
        {"our call's access, not an allocation", {tsan, libpulse, ours}, false, {tsan, pulse},
         false, false},
        {"our callback on its thread", {tsan, pulse}, false, {tsan, ours, pulse}, false, false},
        {"our allocation", {tsan, ours}, true, {tsan, pulse}, false, false},
        {"another library's thread", {tsan, pulse}, false, {tsan, xcb}, false, false},
    };
    for (const PulseCase& c : pulseCases) {
        if (tsanfilter::IsPulseAudioInternal(c.first, c.firstAllocates, c.second,
                                             c.secondAllocates) != c.internal) {
            std::fprintf(stderr, "report-filter: wrong for PulseAudio: %s\n", c.what);
            ++failed;
        }
    }
    struct LockCase {
        const char* what;
        tsanfilter::ModuleStack first;
        bool firstAtomic, firstAllocates;
        tsanfilter::ModuleStack second;
        bool secondAtomic, secondAllocates;
        bool own;
    };
    const LockCase lockCases[] = {
        {"its lock under our call, made on its thread", {tsan, pulse, ours}, true, false,
         {tsan, libpulse}, false, true, true},
        {"the same, sides swapped", {tsan, libpulse}, false, true, {tsan, pulse, ours}, true,
         false, true},
        {"a plain read under our call", {tsan, pulse, ours}, false, false, {tsan, libpulse},
         false, true, false},
        {"made on a thread with a frame of ours", {tsan, pulse, ours}, true, false,
         {tsan, libpulse, ours}, false, true, false},
        {"an atomic access of ours", {tsan, ours, pulse}, true, false, {tsan, libpulse}, false,
         true, false},
        {"its thread's access, not the allocation", {tsan, pulse, ours}, true, false,
         {tsan, libpulse}, false, false, false},
    };
    for (const LockCase& c : lockCases) {
        if (tsanfilter::IsPulseAudioLockOfItsOwn(c.first, c.firstAtomic, c.firstAllocates,
                                                 c.second, c.secondAtomic,
                                                 c.secondAllocates) != c.own) {
            std::fprintf(stderr, "report-filter: wrong for a PulseAudio lock: %s\n", c.what);
            ++failed;
        }
    }
    struct BlockCase {
        const char* what;
        tsanfilter::ModuleStack first, second, allocation;
        bool recycled;
    };
    const BlockCase blockCases[] = {
        {"its packet copied under our call, read into on its thread", {tsan, tsan, pulse, ours},
         {tsan, pulse}, {tsan, libpulse}, true},
        {"the same, sides swapped", {tsan, pulse}, {tsan, pulse, ours}, {tsan, libpulse}, true},
        {"allocated under a call of ours", {tsan, pulse, ours}, {tsan, pulse},
         {tsan, libpulse, ours}, false},
        {"an access of ours", {tsan, ours, pulse}, {tsan, pulse}, {tsan, libpulse}, false},
        {"a frame of ours on its thread", {tsan, pulse, ours}, {tsan, pulse, ours},
         {tsan, libpulse}, false},
        {"no allocation known", {tsan, pulse, ours}, {tsan, pulse}, {}, false},
    };
    for (const BlockCase& c : blockCases) {
        if (tsanfilter::IsPulseAudioRecycledBlock(c.first, c.second, c.allocation) != c.recycled) {
            std::fprintf(stderr, "report-filter: wrong for a PulseAudio block: %s\n", c.what);
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}

int RunTimeZone() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                tzset();
                const std::time_t now = std::time(nullptr);
                std::tm local{};
                localtime_r(&now, &local);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report-filter")
        return RunReportFilter();
    if (mode == "time-zone")
        return RunTimeZone();
    if (mode == "leak-qobject") {
        LeakOneWorker();
        return 0;
    }
    if (mode == "handover-signal")
        return RunSignal(argc, argv);
    if (mode == "handover-wait")
        return RunWait(argc, argv);
    if (mode == "dropped")
        return RunDropped(argc, argv);
    if (mode == "handover-pool")
        return RunPool(argc, argv);
    if (mode == "race-after-post" || mode == "handover")
        return RunRace(argc, argv, mode);
    std::fprintf(stderr, "usage: sanitizer_check <mode>\n");
    return 2;
}

#include "SanitizerCheck.moc"
