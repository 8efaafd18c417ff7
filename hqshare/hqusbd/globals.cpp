/*
 * Holds the library's shared state and the helpers its other code leans on: logging, ids, in-place
 * and copying string edits, and threads. Log lines go to the registered callback under the log
 * mutex, while the device callback is handed out as a copy under a mutex of its own. Short-lived
 * workers sit in a mutex-guarded list from creation until they are joined. Each spawn also clears
 * away workers that have finished, and a final join empties the list.
 */
#include "globals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "usb_platform.h"

bool g_bInit = false;
int g_nMaxBindingNum = 4;
OnQxuscLog g_cbLog = nullptr;
OnQxuscDeviceMsg g_cbDeviceMsg = nullptr;
void* g_pCbParam = nullptr;
PLATFORM platform = {};
MAIN_STATE g_mainState = {};

namespace {

// Guards the log callback and the one-time openlog. It is held while the callback runs, so that
// callback must not log through Globals_syslog itself.
pthread_mutex_t g_logMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_cbMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_idMutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t g_lastId = 0;
bool g_syslogOpened = false;

// Heap record of one running thread. It stays in g_workers until the reaper unlinks, joins and
// frees it; done and next are touched only under g_workerMutex.
struct WORKER {
    pthread_t thread;
    bool done;
    void* (*routine)(void*);
    void* arg;
    WORKER* next;
};
pthread_mutex_t g_workerMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_workerCond = PTHREAD_COND_INITIALIZER;
WORKER* g_workers = nullptr;

void* workerEntry(void* p) {
    WORKER* w = static_cast<WORKER*>(p);
    w->routine(w->arg);
    pthread_mutex_lock(&g_workerMutex);
    w->done = true;
    pthread_cond_broadcast(&g_workerCond);
    pthread_mutex_unlock(&g_workerMutex);
    return nullptr;
}

// Joins finished workers; the caller holds nothing.
void reapFinishedWorkers(bool waitAll) {
    for (;;) {
        WORKER* finished = nullptr;
        pthread_mutex_lock(&g_workerMutex);
        // Unlinks one finished worker per pass. With waitAll it sleeps until a worker reports done
        // and then rescans from the head, so workers added meanwhile are waited for too.
        for (;;) {
            WORKER** link = &g_workers;
            while (*link && !(*link)->done)
                link = &(*link)->next;
            if (*link) {
                finished = *link;
                *link = finished->next;
                break;
            }
            if (!waitAll || g_workers == nullptr)
                break;
            pthread_cond_wait(&g_workerCond, &g_workerMutex);
        }
        pthread_mutex_unlock(&g_workerMutex);
        if (!finished)
            return;
        // Joined outside the lock, so other workers can still report done and new ones can
        // register.
        pthread_join(finished->thread, nullptr);
        std::free(finished);
    }
}

}  // namespace

// Takes both mutexes because the log path and the device path read g_pCbParam under different
// ones; neither can then see a new callback with an old parameter. It also waits for a log
// callback in progress.
void Globals_setCallbacks(OnQxuscLog cbLog, OnQxuscDeviceMsg cbDeviceMsg, void* param) {
    pthread_mutex_lock(&g_logMutex);
    pthread_mutex_lock(&g_cbMutex);
    g_cbLog = cbLog;
    g_cbDeviceMsg = cbDeviceMsg;
    g_pCbParam = param;
    pthread_mutex_unlock(&g_cbMutex);
    pthread_mutex_unlock(&g_logMutex);
}

void Globals_getDeviceMsgCallback(OnQxuscDeviceMsg* cb, void** param) {
    pthread_mutex_lock(&g_cbMutex);
    *cb = g_cbDeviceMsg;
    *param = g_pCbParam;
    pthread_mutex_unlock(&g_cbMutex);
}

// Without a log callback the message is dropped unformatted. Text is cut to 4,095 characters.
void Globals_syslog(int level, const char* fmt, ...) {
    (void)level;
    pthread_mutex_lock(&g_logMutex);
    if (!g_syslogOpened) {
        g_syslogOpened = true;
        // openlog keeps the pointer: the identity lives on the heap so that
        // it outlives an unloaded library.
        char exe[4096] = {0};
        Globals_getSelfExePath(exe, sizeof(exe) - 1);
        openlog(strdup(Globals_trimPath(exe)), LOG_CONS | LOG_PID, LOG_DAEMON);
    }
    if (g_cbLog) {
        char text[4096];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof(text), fmt, args);
        va_end(args);
        g_cbLog(text, g_pCbParam);
    }
    pthread_mutex_unlock(&g_logMutex);
}

uint16_t Globals_getId() {
    pthread_mutex_lock(&g_idMutex);
    // Zero is never handed out: the first id is 1, and 65535 is followed by 1.
    g_lastId = g_lastId == 65535 ? 1 : static_cast<uint16_t>(g_lastId + 1);
    uint16_t id = g_lastId;
    pthread_mutex_unlock(&g_idMutex);
    return id;
}

void Globals_copyText(char* field, size_t size, const char* text) {
    // Size 0 must leave here, since size - 1 would wrap to a huge bound.
    if (!text || size == 0)
        return;
    size_t n = strnlen(text, size - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Returns a heap copy the caller frees, even when nothing is replaced.
char* Globals_strReplace(const char* string, const char* substr, const char* replacement) {
    if (!string)
        return nullptr;
    if (!substr || !replacement || !*substr)
        return strdup(string);
    size_t subLen = std::strlen(substr);
    size_t repLen = std::strlen(replacement);
    size_t count = 0;
    for (const char* p = std::strstr(string, substr); p; p = std::strstr(p + subLen, substr)) {
        ++count;
    }
    // Replacing "." by "--" in "a.b.c" gives 5 + 2*2 - 2*1 = 7 characters. The copy loop must step
    // over matches exactly as the counting loop did, or this size no longer fits.
    size_t outLen = std::strlen(string) + count * repLen - count * subLen;
    char* out = static_cast<char*>(std::malloc(outLen + 1));
    char* w = out;
    const char* r = string;
    for (const char* p = std::strstr(r, substr); p; p = std::strstr(r, substr)) {
        std::memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        std::memcpy(w, replacement, repLen);
        w += repLen;
        r = p + subLen;
    }
    std::strcpy(w, r);
    return out;
}

void Globals_replace(char* s, char find, char replace) {
    for (; s && *s; ++s) {
        if (*s == find)
            *s = replace;
    }
}

void Globals_charReplace(char* string, char from, char to) {
    if (string)
        Globals_replace(string, from, to);
}

// Cuts in place at the first newline, dropping whatever follows: "ab\ncd" becomes "ab".
char* Globals_stripNewLine(char* str) {
    if (!str)
        return nullptr;
    char* nl = std::strchr(str, '\n');
    if (nl)
        *nl = '\0';
    return str;
}

bool Globals_endsWith(const char* str, const char* suffix) {
    if (!str || !suffix)
        return false;
    size_t a = std::strlen(str), b = std::strlen(suffix);
    // The length test comes first, keeping str + a - b inside the string. An empty suffix matches.
    return b <= a && std::strcmp(str + a - b, suffix) == 0;
}

void Globals_strToUpper(char* s) {
    for (; s && *s; ++s)
        *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

bool Globals_fileExists(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

// Returns a pointer into the input, not a copy, so it lives only as long as that buffer.
const char* Globals_trimPath(const char* in) {
    if (!in)
        return nullptr;
    const char* slash = std::strrchr(in, '/');
    return slash ? slash + 1 : in;
}

// Returns the byte count or -1. readlink writes no terminator, so callers pass a zeroed buffer and
// one byte less than its size.
ssize_t Globals_getSelfExePath(char* buffer, size_t bufferLen) {
    char link[4096];
    if (!Platform_procPath(link, sizeof(link), "/proc/self/exe"))
        return -1;
    ssize_t n = ::readlink(link, buffer, bufferLen);
    if (n < 0)
        n = ::readlink("/proc/self/exe", buffer, bufferLen);
    return n;
}

void Globals_milliSleep(unsigned milliseconds) {
    struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep stores the unslept rest in left, so a signal resumes the wait instead of
    // restarting or shortening it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool Globals_hasSudoAccess() {
    return ::geteuid() == 0;
}

int Globals_createThread(pthread_t* thread, void* (*routine)(void*), void* arg) {
    // The new thread inherits the mask: asynchronous signals stay with the
    // host's threads; faults still reach the thread that causes them.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
        sigdelset(&all, sig);
    }
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int rc = pthread_create(thread, nullptr, routine, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

void Globals_spawnWorker(void* (*routine)(void*), void* arg) {
    reapFinishedWorkers(false);
    WORKER* w = static_cast<WORKER*>(std::calloc(1, sizeof(WORKER)));
    w->routine = routine;
    w->arg = arg;
    // Held across thread creation: the worker cannot report done, nor a joiner find the list
    // empty, before the handle is stored and the record linked.
    pthread_mutex_lock(&g_workerMutex);
    int rc = Globals_createThread(&w->thread, workerEntry, w);
    if (rc == 0) {
        w->next = g_workers;
        g_workers = w;
    }
    pthread_mutex_unlock(&g_workerMutex);
    if (rc != 0) {
        // Without a thread the work still has to happen exactly once.
        std::free(w);
        Globals_syslog(LOG_LEVEL_ERR, "Error %d starting worker thread, %s", rc, strerror(rc));
        // Runs on the caller's thread, after the lock is released, so the spawn call returns only
        // once the work is done.
        routine(arg);
    }
}

// Must not be called from a worker, which would wait for itself forever.
void Globals_joinWorkers() {
    reapFinishedWorkers(true);
}


