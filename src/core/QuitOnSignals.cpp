/*
 * Turns SIGTERM, SIGHUP and SIGINT into an orderly quit from the event loop. The handler only
 * writes the signal number into a pipe; a socket notifier wakes OnSignalled, which drains the pipe
 * and calls the stored function. The pipe, the pending flag and the previous handlers are
 * process-wide.
 */
#include "core/QuitOnSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "common/Logger.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// One instance per process: the handler reaches the pipe through these.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_pending{false};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

// Runs in signal context, where only async-signal-safe calls are allowed, so logging and quitting
// are left to OnSignalled. errno is put back because the interrupted code may be about to read it.
extern "C" void OnQuitSignal(int signo) {
    const int saved = errno;
    if (g_pending.exchange(true)) {
        // The first request has not been served: the loop is stuck, so the
        // signal does what it would have done without us.
        ::signal(signo, SIG_DFL);
        ::raise(signo);
    } else {
        const char byte = static_cast<char>(signo);
        ssize_t ignored = ::write(g_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(std::function<void()> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {
    // A second instance finds the pipe open and stops here; its notifier_ stays null, so its
    // destructor leaves the first one's handlers and pipe alone.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_ERROR("no pipe for the end signals");
        return;
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitOnSignals::OnSignalled);
    g_pending = false;
    installed_ = true;
    // Handlers come last: a signal may arrive at once and needs the open pipe.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        struct sigaction action {};
        action.sa_handler = OnQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
            LOG_ERROR("the handler of signal {} could not be set", kSignals[i]);
            installed_ = false;
        }
    }
}

QuitOnSignals::~QuitOnSignals() {
    if (notifier_ == nullptr)
        return;
    // The old handlers return before the pipe closes, so OnQuitSignal cannot write to a closed
    // descriptor.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    delete notifier_;
    notifier_ = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void QuitOnSignals::OnSignalled() {
    char bytes[16];
    int signo = 0;
    for (;;) {
        // The pipe is non-blocking, so once it is empty read returns -1 and ends the loop instead
        // of freezing the thread.
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n <= 0)
            break;
        signo = bytes[n - 1];
    }
    if (signo == 0)
        return;
    LOG_INFO("signal {}: the program ends as File -> Exit does", signo);
    if (quit_)
        quit_();
    else
        QCoreApplication::quit();
}
