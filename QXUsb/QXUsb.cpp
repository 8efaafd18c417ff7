// Entry of the USB service: command line, log, crash dumps, listeners, and
// the orderly stop on SIGINT (at once on SIGTERM).
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Common/Logger.h"
#include "Common/SocketConnection/SocketServer.h"
#include "Common/Utils.h"
#include "ServiceLog.h"
#include "ServiceType.h"
#include "UsbMgr.h"

namespace {

constexpr const char* kVersion = "1.0.1.0";
constexpr const char* kBuildTag = "e5b9a4d";
constexpr const char* kTag = "QXUsb";

uint32_t num_sig_int = 0;

// Owners of the service's objects; main empties them in a fixed order. The
// signal thread stops the servers under g_owners_mutex.
std::mutex g_owners_mutex;
// Both servers receive raw pointers to usb_mgr, so it must be destroyed after them.
std::unique_ptr<CUsbMgr> usb_mgr;
std::unique_ptr<SocketServer> unix_server;
std::unique_ptr<SocketServer> tcp_server;

void PrintHelp() {
    std::printf("Corvantis QXUsb v%s %s\n\n", kVersion, kBuildTag);
    static const char* const kLines[] = {
        "Usage: QXUsb [<options>]\n",
        "Options",
        "    --log_level <[0-6]>   Log level, default info",
        "                          0: trace, 1: debug, 2: info, 3: warn, 4: error, 5: critical, "
        "6: off",
        "    --mode <vhci|stub>    Operation mode, default vhci",
        "    --unix <path>         Listening UNIX abstract socket address, default self's path",
        "    --ip <ip_address>     Listening IPv4 address",
        "    --port <port>         Listening port",
        "    --version             Show version",
    };
    for (const char* line : kLines)
        std::printf("%s\n", line);
    std::fflush(stdout);
}

// Collects the options into a map keyed by option name and sets g_ServiceType from the mode.
// --version and --help end the process here, before any thread or log exists; --version wins when
// both are given.
std::map<std::string, std::string> ParseCommand(int argc, char** argv) {
    static const option kOptions[] = {
        {"log_level", required_argument, nullptr, 0}, {"mode", required_argument, nullptr, 0},
        {"unix", required_argument, nullptr, 0},      {"ip", required_argument, nullptr, 0},
        {"port", required_argument, nullptr, 0},      {"help", no_argument, nullptr, 0},
        {"version", no_argument, nullptr, 0},         {nullptr, 0, nullptr, 0},
    };
    std::map<std::string, std::string> values;
    for (;;) {
        int index = -1;
        const int rc = getopt_long_only(argc, argv, "", kOptions, &index);
        if (rc == -1)
            break;
        // Each entry has a null flag and value 0, so a recognised option returns 0 and index tells
        // which one it was.
        if (rc != 0 || index < 0)
            continue;  // reported by getopt on standard error
        // An option without an argument is stored as "1"; a repeated option keeps its last value.
        values[kOptions[index].name] = optarg ? optarg : "1";
    }
    if (values.count("version")) {
        std::printf("%s\n", kVersion);
        std::fflush(stdout);
        std::exit(0);
    }
    if (values.count("help")) {
        PrintHelp();
        std::exit(0);
    }
    // operator[] creates the entry when the option is absent, so the default also reaches the
    // returned map.
    std::string& mode = values["mode"];
    if (mode.empty())
        mode = "vhci";
    if (mode == "vhci") {
        g_ServiceType = USB_SERVICE_TYPE_VHCI;
    } else if (mode == "stub") {
        g_ServiceType = USB_SERVICE_TYPE_STUB;
    } else {
        PrintHelp();
    }
    return values;
}

// Falls back to 2 (info) for empty, non-numeric or out-of-range text: "4" gives 4, while "abc" and
// "9" give 2.
int ParseLogLevel(const std::string& text) {
    if (text.empty())
        return 2;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 2;
    if (value < 0 || value > 6)
        return 2;
    return static_cast<int>(value);
}

// SIGINT and SIGTERM are blocked in every thread and taken here with
// sigwait, so that logging, stopping the listeners and ending the process
// never run inside an asynchronous signal handler.
class SignalThread {
public:
    enum Request { kNone, kOrderlyStop, kTerminate };

    // Must run on the main thread before other threads exist, because a new thread inherits its
    // creator's mask. A thread with these signals unblocked could take one with its default
    // action, which ends the process.
    static void BlockSignals() {
        sigset_t set = Signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }

    // Waits until a signal asks main to stop.
    Request Wait() {
        // The predicate also covers a signal handled before main got here: request_ is already set
        // and the wait returns at once.
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return request_ != kNone; });
        return request_;
    }

    // From now on the objects are being destroyed: a further signal ends the
    // process at once.
    void BeginTeardown() {
        std::lock_guard<std::mutex> lock(mutex_);
        teardown_ = true;
    }

    // Ends and joins the thread; does nothing if it was never started or is already joined. main
    // calls it before signals goes out of scope, since destroying a joinable std::thread
    // terminates the process.
    void Shutdown() {
        if (!thread_.joinable())
            return;
        // Set before the wake-up signal, so that Run sees it when sigwait returns. SIGUSR2 is
        // blocked and stays pending if the thread is busy in Handle.
        quit_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }

private:
    // Used for both the mask and sigwait, so the signals waited for are the ones blocked.
    static sigset_t Signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR2);  // wakes the thread for its own end
        return set;
    }

    void Run() {
        const sigset_t set = Signals();
        for (;;) {
            int signo = 0;
            if (sigwait(&set, &signo) != 0)
                continue;
            if (signo == SIGUSR2) {
                if (quit_)
                    return;
                // A SIGUSR2 that did not come from Shutdown is ignored.
                continue;
            }
            Handle(signo);
        }
    }

    // Stops the servers, then records the request and wakes main, which does the destruction.
    // Locks are taken in the order mutex_, then g_owners_mutex; code holding g_owners_mutex must
    // not wait for mutex_.
    void Handle(int signo) {
        QXLOG_TAG_INFO(kTag, "Got signal {}({})", signo, strsignal(signo));
        std::unique_lock<std::mutex> lock(mutex_);
        if (teardown_) {
            QXLOG_TAG_INFO(kTag, "Force exit");
            // _exit skips static destructors and exit handlers, which could touch objects main is
            // destroying at this moment.
            _exit(0);
        }
        {
            // main moves the pointers out under this same lock, so a server cannot be destroyed
            // while Stop runs on it. During startup it also makes this thread wait until a server
            // being started is ready or has failed.
            std::lock_guard<std::mutex> owners(g_owners_mutex);
            if (unix_server) {
                QXLOG_TAG_INFO(kTag, "Stopping unix_server");
                unix_server->Stop();
            }
            if (tcp_server) {
                QXLOG_TAG_INFO(kTag, "Stopping tcp_server");
                tcp_server->Stop();
            }
        }
        if (signo == SIGINT)
            ++num_sig_int;
        if (num_sig_int > 1 || signo == SIGTERM) {
            QXLOG_TAG_INFO(kTag, "Force exit");
            request_ = kTerminate;
        } else {
            request_ = kOrderlyStop;
        }
        // Set while mutex_ is still held, so the next signal takes the forced exit above.
        teardown_ = true;
        cond_.notify_all();
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    Request request_ = kNone;
    bool teardown_ = false;
    std::atomic<bool> quit_{false};
};

// The order in which the owners go at process exit.
void DestroyAtExit() {
    std::unique_ptr<SocketServer> tcp, unix_listener;
    {
        std::lock_guard<std::mutex> owners(g_owners_mutex);
        tcp = std::move(tcp_server);
        unix_listener = std::move(unix_server);
    }
    tcp.reset();
    unix_listener.reset();
    usb_mgr.reset();
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because the dump and log file names below contain the service type it selects.
    std::map<std::string, std::string> options = ParseCommand(argc, argv);
    const std::string module_path = qxcommon::GetModulePath();
    std::string unix_name = options["unix"];
    if (unix_name.empty())
        unix_name = module_path;

    InitCoreDumper(module_path);
    StartLog(module_path, ParseLogLevel(options["log_level"]));

    // Before the first thread starts, so that every thread inherits the mask.
    SignalThread::BlockSignals();
    // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    SignalThread signals;
    signals.Start();

    QXLOG_TAG_INFO(kTag, "===== START v{} ({}), PID {} =====", kVersion, kBuildTag, getpid());

    // Common exit for startup failures. Teardown is announced first, so a signal during
    // destruction ends the process, and the signal thread is joined last so it can still do that.
    auto fail = [&signals]() {
        signals.BeginTeardown();
        DestroyAtExit();
        signals.Shutdown();
        return 1;
    };

    usb_mgr = std::make_unique<CUsbMgr>(g_ServiceType);
    if (usb_mgr->Init() != 0) {
        QXLOG_TAG_ERROR(kTag, "Failed initializing USB Manager!");
        return fail();
    }

    // The name is empty only when no --unix value was given and the executable path could not be
    // read.
    if (!unix_name.empty()) {
        // Held from creation through the start, so the signal thread sees either no server or one
        // whose start has finished.
        std::unique_lock<std::mutex> owners(g_owners_mutex);
        unix_server = std::make_unique<SocketServer>(usb_mgr.get(), usb_mgr.get());
        if (!unix_server->StartUnix(unix_name)) {
            QXLOG_TAG_ERROR(kTag, "Failed to listen on UNIX abstract socket path = \"{}\"",
                            unix_name);
            // fail takes mutex_ and then g_owners_mutex again; calling it with the lock still held
            // would deadlock.
            owners.unlock();
            return fail();
        }
        QXLOG_TAG_INFO(kTag, "Listening on UNIX abstract socket path = \"{}\"", unix_name);
    }

    const std::string& ip = options["ip"];
    const std::string& port = options["port"];
    // TCP listening is optional and needs both --ip and --port.
    if (!ip.empty() && !port.empty()) {
        std::unique_lock<std::mutex> owners(g_owners_mutex);
        tcp_server = std::make_unique<SocketServer>(usb_mgr.get(), usb_mgr.get());
        if (!tcp_server->StartIPv4(ip, port)) {
            QXLOG_TAG_ERROR(kTag, "Failed to listen on IPv4 {}:{}", ip, port);
            owners.unlock();
            return fail();
        }
        QXLOG_TAG_INFO(kTag, "Listening on IPv4 {}:{}", ip, port);
    }

    // main has no further work until a signal arrives; the service runs on other threads.
    const SignalThread::Request request = signals.Wait();
    if (request == SignalThread::kTerminate) {
        // Without the STOP line, but the library is still released.
        DestroyAtExit();
        signals.Shutdown();
        return 0;
    }

    // Orderly stop.
    {
        std::unique_ptr<SocketServer> unix_listener, tcp;
        {
            std::lock_guard<std::mutex> owners(g_owners_mutex);
            unix_listener = std::move(unix_server);
            tcp = std::move(tcp_server);
        }
        unix_listener.reset();
        tcp.reset();
    }
    // Goes after both servers, which hold pointers to it.
    usb_mgr.reset();
    QXLOG_TAG_INFO(kTag, "===== STOP v{} ({}), PID {}, ret {} =====", kVersion, kBuildTag, getpid(),
                   0);
    // The signal thread outlives the teardown, so a second Ctrl+C can still end a stop that hangs.
    signals.Shutdown();
    return 0;
}
