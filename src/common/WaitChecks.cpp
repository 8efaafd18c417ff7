// The checked stand-ins of every primitive through which a thread of the
// program waits: each asks the thread check first (common/ThreadCheck.h),
// then does what the primitive does.
//
// Only the test build has them. When it makes the program's library, it
// renames that library's references to the primitives (WaitChecks.map: the
// primitive's symbol, then its stand-in's) so that each call the program
// makes lands here; this file is compiled on its own, outside the library,
// so its own calls reach the real primitives. Waits inside Qt or another
// library (Qt's own threads, the X11 and GL libraries) are theirs, not the
// program's, and are not seen. A primitive added here needs its line in the
// map, and a line in the map needs its stand-in here (the build checks both
// ways).
#include <pthread.h>
#include <pulse/thread-mainloop.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFutureInterfaceBase>
#include <QLocalSocket>
#include <QAbstractSocket>
#include <QMutex>
#include <QProcess>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "Common/ExternalProgram.h"
#include "common/ThreadCheck.h"

namespace {

inline __attribute__((always_inline)) void Check(const char* what) {
    threadcheck::AssertNoWaitOnGuiThread(what);
}

using FutexBase = std::__atomic_futex_unsigned_base;

}  // namespace

extern "C" {

// ---- child processes ----

qxcommon::ProgramResult teamline_checked_RunExternalProgram(
    const std::vector<std::string>& argv, const qxcommon::ProgramOptions& options) {
    // The whole run counts as one wait, whatever limits the options carry. C linkage gives this
    // and the following functions plain symbol names that the map can list.
    Check("child process run");
    return qxcommon::RunExternalProgram(argv, options);
}

pid_t teamline_checked_waitpid(pid_t pid, int* status, int options) {
    // With WNOHANG the call only polls and returns at once, so it is no wait. Options of 0 can
    // block and are checked.
    if (!(options & WNOHANG))
        Check("child process wait");
    // The check comes before the primitive, so logging a finding cannot overwrite the errno that
    // the caller reads after a result of -1.
    return ::waitpid(pid, status, options);
}

pid_t teamline_checked_wait(int* status) {
    // This form takes no options and so cannot poll; it is checked unconditionally.
    Check("child process wait");
    return ::wait(status);
}

int teamline_checked_waitid(idtype_t idtype, id_t id, siginfo_t* info, int options) {
    // The flag is tested as a bit because waitid needs others beside it: WEXITED | WNOHANG polls
    // and passes unchecked, WEXITED alone is checked.
    if (!(options & WNOHANG))
        Check("child process wait");
    return ::waitid(idtype, id, info, options);
}

// The renamed reference is to a member function, whose hidden this pointer arrives as the first
// argument. That is why self leads and the remaining parameters keep Qt's order and types.
bool teamline_checked_QProcess_waitForStarted(QProcess* self, int msecs) {
    Check("child process wait");
    return self->QProcess::waitForStarted(msecs);
}

bool teamline_checked_QProcess_waitForFinished(QProcess* self, int msecs) {
    // Checked for every msecs, both a finite limit and -1, which waits without one.
    Check("child process wait");
    return self->QProcess::waitForFinished(msecs);
}

bool teamline_checked_QProcess_waitForReadyRead(QProcess* self, int msecs) {
    Check("child process wait");
    // This function is virtual in Qt. The qualified name turns virtual dispatch off, so an
    // override that calls the base version is not entered again from here.
    return self->QProcess::waitForReadyRead(msecs);
}

bool teamline_checked_QProcess_waitForBytesWritten(QProcess* self, int msecs) {
    Check("child process wait");
    return self->QProcess::waitForBytesWritten(msecs);
}

// A static member has no this pointer, so there is no self parameter.
int teamline_checked_QProcess_execute(const QString& program, const QStringList& arguments) {
    Check("child process run");
    return QProcess::execute(program, arguments);
}

int teamline_checked_QProcess_execute_command(const QString& command) {
    Check("child process run");
    // Qt marks this form as old; its stand-in must still reach it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return QProcess::execute(command);
#pragma GCC diagnostic pop
}

// ---- threads and pools ----

void teamline_checked_thread_join(std::thread* self) {
    // Checked even when the thread has already finished and the join would return at once.
    Check("thread join");
    self->join();
}

int teamline_checked_pthread_join(pthread_t thread, void** result) {
    Check("thread join");
    // The result is an error number, not -1 with errno; it goes back unchanged.
    return ::pthread_join(thread, result);
}

bool teamline_checked_QThread_wait_deadline(QThread* self, QDeadlineTimer deadline) {
    Check("thread join");
    return self->QThread::wait(deadline);
}

bool teamline_checked_QThread_wait_ms(QThread* self, unsigned long time) {
    Check("thread join");
    return self->QThread::wait(time);
}

bool teamline_checked_QThreadPool_waitForDone(QThreadPool* self, int msecs) {
    // This waits for the pool's tasks as a whole, including those queued by other callers; msecs
    // of -1 sets no limit.
    Check("pool wait");
    return self->QThreadPool::waitForDone(msecs);
}

// ---- condition, future and semaphore waits ----

void teamline_checked_condition_variable_wait(std::condition_variable* self,
                                              std::unique_lock<std::mutex>& lock) {
    // The form with a predicate is a header template that calls this one in a loop. A predicate
    // that is already true therefore makes no check, and several wake-ups can make several. The
    // caller's mutex is held while the check runs.
    Check("condition wait");
    self->wait(lock);
}

int teamline_checked_pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    Check("condition wait");
    return ::pthread_cond_wait(cond, mutex);
}

int teamline_checked_pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                            const struct timespec* deadline) {
    // The timed waits of std::condition_variable are header templates that end in pthread calls
    // such as this one, so they are caught here and not under their C++ names. The deadline is an
    // absolute time, not a duration.
    Check("condition wait");
    return ::pthread_cond_timedwait(cond, mutex, deadline);
}

int teamline_checked_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                            clockid_t clock, const struct timespec* deadline) {
    // Differs from the timed wait above in that the caller names the clock that the deadline is
    // measured on, such as the monotonic one.
    Check("condition wait");
    return ::pthread_cond_clockwait(cond, mutex, clock, deadline);
}

bool teamline_checked_QWaitCondition_wait_mutex_ms(QWaitCondition* self, QMutex* mutex,
                                                   unsigned long time) {
    // QWaitCondition::wait has four forms, from two lock types and two ways to give the limit, and
    // each is a symbol of its own.
    Check("condition wait");
    return self->QWaitCondition::wait(mutex, time);
}

bool teamline_checked_QWaitCondition_wait_mutex_deadline(QWaitCondition* self, QMutex* mutex,
                                                         QDeadlineTimer deadline) {
    Check("condition wait");
    return self->QWaitCondition::wait(mutex, deadline);
}

bool teamline_checked_QWaitCondition_wait_rwlock_ms(QWaitCondition* self, QReadWriteLock* lock,
                                                    unsigned long time) {
    Check("condition wait");
    return self->QWaitCondition::wait(lock, time);
}

bool teamline_checked_QWaitCondition_wait_rwlock_deadline(QWaitCondition* self,
                                                          QReadWriteLock* lock,
                                                          QDeadlineTimer deadline) {
    // Qt releases the lock during the wait and takes it again before returning, so the time spent
    // can also include waiting for that lock.
    Check("condition wait");
    return self->QWaitCondition::wait(lock, deadline);
}

void teamline_checked_pa_threaded_mainloop_wait(pa_threaded_mainloop* loop) {
    // The caller holds the loop's lock, which PulseAudio releases while it waits for a signal.
    // There is no time limit to pass.
    Check("condition wait");
    ::pa_threaded_mainloop_wait(loop);
}

// std::future's waits.
bool teamline_checked_futex_wait_until(FutexBase* self, unsigned* address, unsigned value,
                                       bool hasTimeout, std::chrono::seconds s,
                                       std::chrono::nanoseconds ns) {
    // Sleeps while the word at address still equals value. The two durations together form one
    // absolute time, used only when hasTimeout is true; a false result means that time ran out.
    // The parameters must match the standard library's internal function exactly.
    Check("future wait");
    return self->_M_futex_wait_until(address, value, hasTimeout, s, ns);
}

bool teamline_checked_futex_wait_until_steady(FutexBase* self, unsigned* address, unsigned value,
                                              bool hasTimeout, std::chrono::seconds s,
                                              std::chrono::nanoseconds ns) {
    // The same wait with its limit on the steady clock, which changes to the system time do not
    // move.
    Check("future wait");
    return self->_M_futex_wait_until_steady(address, value, hasTimeout, s, ns);
}

void teamline_checked_QFutureInterfaceBase_waitForFinished(QFutureInterfaceBase* self) {
    Check("future wait");
    self->QFutureInterfaceBase::waitForFinished();
}

void teamline_checked_QFutureInterfaceBase_waitForResult(QFutureInterfaceBase* self,
                                                         int resultIndex) {
    // Waits for one result, which may be ready long before the whole future is finished.
    Check("future wait");
    self->QFutureInterfaceBase::waitForResult(resultIndex);
}

bool teamline_checked_QFutureInterfaceBase_waitForNextResult(QFutureInterfaceBase* self) {
    Check("future wait");
    return self->QFutureInterfaceBase::waitForNextResult();
}

void teamline_checked_QFutureInterfaceBase_waitForResume(QFutureInterfaceBase* self) {
    Check("future wait");
    self->QFutureInterfaceBase::waitForResume();
}

void teamline_checked_QSemaphore_acquire(QSemaphore* self, int n) {
    // The check asks whether a call can wait, not whether it will: acquiring is checked even when
    // n units are free.
    Check("semaphore wait");
    self->QSemaphore::acquire(n);
}

bool teamline_checked_QSemaphore_tryAcquire_timeout(QSemaphore* self, int n, int timeout) {
    // Zero only tries and returns at once. A negative timeout waits without limit, so the test is
    // for unequal to zero, not for greater: tryAcquire(1, 0) passes unchecked, tryAcquire(1, -1)
    // is checked.
    if (timeout != 0)
        Check("semaphore wait");
    return self->QSemaphore::tryAcquire(n, timeout);
}

int teamline_checked_sem_wait(sem_t* semaphore) {
    Check("semaphore wait");
    // A signal can end this wait early with -1 and EINTR; that goes back to the caller, and no
    // retry is made here.
    return ::sem_wait(semaphore);
}

int teamline_checked_sem_timedwait(sem_t* semaphore, const struct timespec* deadline) {
    Check("semaphore wait");
    return ::sem_timedwait(semaphore, deadline);
}

// ---- sleeps ----

int teamline_checked_nanosleep(const struct timespec* duration, struct timespec* remaining) {
    Check("sleep");
    // When a signal cuts the sleep short, the time left is written to remaining, as the caller
    // expects.
    return ::nanosleep(duration, remaining);
}

int teamline_checked_clock_nanosleep(clockid_t clock, int flags, const struct timespec* time,
                                     struct timespec* remaining) {
    Check("sleep");
    // With TIMER_ABSTIME in flags, time is a point on the clock, otherwise a duration. Errors come
    // back as the result itself, not through errno.
    return ::clock_nanosleep(clock, flags, time, remaining);
}

int teamline_checked_usleep(useconds_t microseconds) {
    Check("sleep");
    return ::usleep(microseconds);
}

unsigned teamline_checked_sleep(unsigned seconds) {
    Check("sleep");
    // The result is the number of seconds left when a signal ended the sleep early, so it must be
    // passed on.
    return ::sleep(seconds);
}

void teamline_checked_this_thread_sleep_for(std::chrono::seconds s, std::chrono::nanoseconds ns) {
    Check("sleep");
    // The library's header splits a duration into whole seconds and the rest, and the sum restores
    // it: 1.5 seconds arrives as 1 s and 500000000 ns and becomes 1500000000 ns.
    std::this_thread::sleep_for(s + ns);
}

void teamline_checked_QThread_msleep(unsigned long msecs) {
    // The QThread sleeps are static and act on the calling thread, which is also the thread that
    // the check looks at.
    Check("sleep");
    QThread::msleep(msecs);
}

void teamline_checked_QThread_usleep(unsigned long usecs) {
    Check("sleep");
    QThread::usleep(usecs);
}

void teamline_checked_QThread_sleep(unsigned long secs) {
    Check("sleep");
    QThread::sleep(secs);
}

// ---- local and network sockets' blocking waits ----

bool teamline_checked_QLocalSocket_waitForConnected(QLocalSocket* self, int msecs) {
    // A local socket stays on this machine, but the other process may answer late, so its waits
    // count too.
    Check("local socket wait");
    return self->QLocalSocket::waitForConnected(msecs);
}

bool teamline_checked_QLocalSocket_waitForDisconnected(QLocalSocket* self, int msecs) {
    Check("local socket wait");
    return self->QLocalSocket::waitForDisconnected(msecs);
}

bool teamline_checked_QLocalSocket_waitForReadyRead(QLocalSocket* self, int msecs) {
    Check("local socket wait");
    return self->QLocalSocket::waitForReadyRead(msecs);
}

bool teamline_checked_QLocalSocket_waitForBytesWritten(QLocalSocket* self, int msecs) {
    Check("local socket wait");
    return self->QLocalSocket::waitForBytesWritten(msecs);
}

bool teamline_checked_QAbstractSocket_waitForConnected(QAbstractSocket* self, int msecs) {
    // Recorded as a wait, not as a network call, so an AllowedWait on the calling thread covers
    // it.
    Check("socket wait");
    return self->QAbstractSocket::waitForConnected(msecs);
}

bool teamline_checked_QAbstractSocket_waitForDisconnected(QAbstractSocket* self, int msecs) {
    Check("socket wait");
    // The qualified name runs QAbstractSocket's own version, the one that the renamed reference
    // meant, even if self is of a derived class.
    return self->QAbstractSocket::waitForDisconnected(msecs);
}

bool teamline_checked_QAbstractSocket_waitForReadyRead(QAbstractSocket* self, int msecs) {
    Check("socket wait");
    return self->QAbstractSocket::waitForReadyRead(msecs);
}

bool teamline_checked_QAbstractSocket_waitForBytesWritten(QAbstractSocket* self, int msecs) {
    // As with the other socket waits, msecs is not looked at: even 0 is checked, unlike the
    // semaphore's try.
    Check("socket wait");
    return self->QAbstractSocket::waitForBytesWritten(msecs);
}

}  // extern "C"
