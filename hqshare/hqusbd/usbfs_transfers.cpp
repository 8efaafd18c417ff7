// The transfer engine on usbfs: transfers go out as asynchronous URBs in
// chunks, one reaper per device takes finished URBs back, and every
// transfer completes exactly once, from the reaper, from the device's
// completion worker or from the library's no-device worker.
//
// Bookkeeping of all transfers is guarded by one mutex (g_xferMutex); a
// transfer's records are freed once it has completed and none of its URBs
// is still held by the kernel.
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "configmanager.h"
#include "devicemanager.h"
#include "devicemanager_linux.h"
#include "globals.h"
#include "list.h"
#include "usb_platform.h"

namespace {

constexpr int kSmallUrb = 16384;
constexpr int kSmallIso = 196608;
constexpr int kLargeUrb = 52428800;
constexpr int kMaxIsoPacketsPerUrb = 128;

int usbfsBufferSize = kSmallUrb;
int isoChunkSize = kSmallIso;
int controlTransferTimeout = 3;


pthread_mutex_t g_xferMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_xferCond;
bool g_xferCondReady = false;

enum DIRECTION { DIR_IN = 0, DIR_OUT = 1 };

struct COMPLETION_CONTEXT {
    void* context;
    int direction;
    int status;
    uint16_t connectionId;
    int16_t errorCount;
    int actualLength;
    int totalLength;
    void* rxBuffer;
    int startFrame;
    int numberOfFrames;
    ISO_PACKET_DESCRIPTOR* rxIsoPackets;
};

struct URB_COMPLETION_CONTEXT {
    int lastChunkReaped;
    int errorChunk;
    bool completeOnZeroChunk;
    uint32_t address;
    TRANSFER_COMPLETION completionHandler;
    COMPLETION_CONTEXT* completionContext;
    // URBs submitted and not yet reaped (or dropped at removal).
    int outstanding;
    // Every chunk is submitted, or a submission failed.
    bool submitDone;
    // The entry went to the completion worker.
    bool manual;
    bool completed;
};

// The deadline of one control URB. All of them are kept by one watchdog
// thread, so that a control transfer does not cost a thread of its own.
struct WATCHDOG {
    struct timespec deadline;
    uint32_t address;
    void* urb;
    bool armed;
    WATCHDOG* prev;
    WATCHDOG* next;
};

struct URB_CHUNK_CONTEXT {
    int chunkNumber;
    int start;
    int startByte;
    int last;
};

struct URB_CONTEXT {
    URB_CHUNK_CONTEXT chunkContext;
    URB_COMPLETION_CONTEXT* urbCompletionContext;
    WATCHDOG* watchdog;
};

PLIST noDeviceCompletions = nullptr;
pthread_t noDeviceThread;
bool noDeviceThreadStarted = false;

struct timespec msAfter(struct timespec ts, int ms) {
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

struct timespec monotonicDeadline(int ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return msAfter(ts, ms);
}

void initCondMonotonic(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void ensureXferCond() {
    if (!g_xferCondReady) {
        initCondMonotonic(&g_xferCond);
        g_xferCondReady = true;
    }
}

int controlTimeoutMs() {
    const int fixed = Platform_get()->timings.controlTimeoutMs;
    if (fixed > 0)
        return fixed;
    return controlTransferTimeout * 1000;
}

// ---- delivering a completion ----

struct DELIVERY {
    TRANSFER_COMPLETION handler;
    void* context;
    int status;
    int actualLength;
    int16_t errorCount;
    int startFrame;
    uint16_t connectionId;
};

// Under g_xferMutex: marks the transfer complete and takes what the
// completion needs.
DELIVERY takeDeliveryLocked(URB_COMPLETION_CONTEXT* ucc) {
    COMPLETION_CONTEXT* cc = ucc->completionContext;
    ucc->completed = true;
    return DELIVERY{ucc->completionHandler, cc->context,    cc->status,      cc->actualLength,
                    cc->errorCount,         cc->startFrame, cc->connectionId};
}

void deliver(const DELIVERY& d) {
    if (d.handler)
        d.handler(d.context, d.status, d.actualLength, d.errorCount, d.startFrame, d.connectionId);
}

// Under g_xferMutex: whether nothing refers to the transfer any more.
bool releasableLocked(const URB_COMPLETION_CONTEXT* ucc) {
    return ucc->completed && ucc->outstanding == 0;
}

void freeTransfer(URB_COMPLETION_CONTEXT* ucc) {
    std::free(ucc->completionContext);
    std::free(ucc);
}

URB_COMPLETION_CONTEXT* newTransfer(uint32_t address, void* context, uint16_t connectionId,
                                    int direction, TRANSFER_COMPLETION completion) {
    COMPLETION_CONTEXT* cc =
        static_cast<COMPLETION_CONTEXT*>(std::calloc(1, sizeof(COMPLETION_CONTEXT)));
    cc->context = context;
    cc->connectionId = connectionId;
    cc->direction = direction;
    URB_COMPLETION_CONTEXT* ucc =
        static_cast<URB_COMPLETION_CONTEXT*>(std::calloc(1, sizeof(URB_COMPLETION_CONTEXT)));
    ucc->lastChunkReaped = -1;
    ucc->errorChunk = -1;
    ucc->address = address;
    ucc->completionHandler = completion;
    ucc->completionContext = cc;
    return ucc;
}

// The transfer completes with -19 from the no-device worker.
void queueNoDevice(URB_COMPLETION_CONTEXT* ucc) {
    pthread_mutex_lock(&g_xferMutex);
    ucc->submitDone = true;
    pthread_mutex_unlock(&g_xferMutex);
    if (noDeviceCompletions) {
        list_add(noDeviceCompletions, ucc);
        return;
    }
    pthread_mutex_lock(&g_xferMutex);
    ucc->completionContext->status = -19;
    ucc->completionContext->actualLength = 0;
    DELIVERY d = takeDeliveryLocked(ucc);
    pthread_mutex_unlock(&g_xferMutex);
    deliver(d);
    freeTransfer(ucc);
}

// Hands the transfer to the device's completion worker, or, when the device
// has none any more, to the no-device worker.
void queueManual(uint32_t address, URB_COMPLETION_CONTEXT* ucc) {
    bool added = false;
    pthread_mutex_lock(&g_xferMutex);
    ucc->manual = true;
    ucc->submitDone = true;
    pthread_mutex_unlock(&g_xferMutex);
    Devicemanager_with(address, [&](DEVICE* d) {
        if (d->manualCompletions && d->manualCompletionThreadStarted) {
            list_add(d->manualCompletions, ucc);
            added = true;
        }
    });
    if (!added) {
        pthread_mutex_lock(&g_xferMutex);
        ucc->manual = false;
        ucc->completionContext->status = -19;
        pthread_mutex_unlock(&g_xferMutex);
        queueNoDevice(ucc);
    }
}

// ---- in-flight list ----

char matchPointer(void* element, void* key) {
    return element == key;
}

bool addInflight(uint32_t address, struct usbdevfs_urb* urb) {
    bool added = false;
    Devicemanager_with(address, [&](DEVICE* d) {
        if (d->inflightURBs) {
            list_add(d->inflightURBs, urb);
            added = true;
        }
    });
    return added;
}

// A URB leaves the in-flight list only under g_xferMutex, and it is freed
// only after it left the list. A discard looks the URB up in the list and
// asks the kernel for it under the same mutex, so it never hands the kernel
// a URB that has been freed (or whose memory already holds another URB).
void removeInflight(uint32_t address, struct usbdevfs_urb* urb) {
    pthread_mutex_lock(&g_xferMutex);
    Devicemanager_with(address, [&](DEVICE* d) {
        if (d->inflightURBs)
            list_remove(d->inflightURBs, matchPointer, nullptr, urb, nullptr);
    });
    pthread_mutex_unlock(&g_xferMutex);
}

// Under g_xferMutex: asks the kernel to give one URB back.
void discardOne(int fd, void* urb, const char* devPath, const char* reason) {
    if (Platform_get()->nodeIoctl(fd, USBDEVFS_DISCARDURB, urb) != 0) {
        int err = errno;
        if (err != ENODEV) {
            Globals_syslog(LOG_LEVEL_WARNING, "Error %d discarding urb %p for device %s, %s (%s)",
                           err, urb, devPath, strerror(err), reason);
        }
    }
}

// Discards the device's URBs in flight on endpoint ep (every endpoint when
// ep is negative). The list is read and the URBs are discarded under
// g_xferMutex, so none of them can be reaped and freed meanwhile.
void discardInflight(uint32_t deviceAddress, int ep, const char* reason) {
    struct Collected {
        int ep;
        std::vector<void*> urbs;
    } c{ep, {}};
    pthread_mutex_lock(&g_xferMutex);
    int fd = -1;
    char devPath[255] = {0};
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        if (d->fd < 0 || !d->inflightURBs)
            return;
        list_operation(
            d->inflightURBs, nullptr,
            [](void* element, void* arg) {
                Collected* col = static_cast<Collected*>(arg);
                auto* urb = static_cast<struct usbdevfs_urb*>(element);
                if (col->ep < 0 || urb->endpoint == static_cast<uint8_t>(col->ep))
                    col->urbs.push_back(element);
            },
            nullptr, &c, HINT_MULTIPLE);
        if (!c.urbs.empty())
            fd = Platform_get()->nodeDup(d->fd);
        std::memcpy(devPath, d->devPath, sizeof(devPath) - 1);
    });
    if (fd >= 0) {
        for (void* urb : c.urbs)
            discardOne(fd, urb, devPath, reason);
        Platform_get()->nodeClose(fd);
    }
    pthread_mutex_unlock(&g_xferMutex);
}

int deviceFd(uint32_t address) {
    int fd = -1;
    Devicemanager_with(address, [&](DEVICE* d) { fd = d->fd; });
    return fd;
}

// ---- watchdog ----

pthread_mutex_t g_watchMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_watchCond;      // the list or the stop flag changed
pthread_cond_t g_watchDoneCond;  // a discard of the watchdog finished
bool g_watchCondsReady = false;
WATCHDOG* g_watchHead = nullptr;
// The deadline being discarded right now, outside the mutex.
WATCHDOG* g_watchFiring = nullptr;
pthread_t g_watchThread;
bool g_watchStarted = false;
bool g_watchStop = false;
// What the thread sleeps until; a new deadline wakes it only when earlier.
bool g_watchSleepsTimed = false;
struct timespec g_watchWakeAt;

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// `ms` from now on the platform's clock, which the deadlines are kept on.
struct timespec platformDeadline(int ms) {
    struct timespec ts;
    Platform_get()->clockMonotonic(&ts);
    return msAfter(ts, ms);
}

// The moment on the kernel's monotonic clock (which the condition variable
// waits on) that lies as far ahead as `until` lies after `from`. With the
// real platform the two clocks are one; a clock that differs is looked at
// again when the wait ends.
struct timespec kernelWakeFor(const struct timespec& from, const struct timespec& until) {
    long long ns = (static_cast<long long>(until.tv_sec) - from.tv_sec) * 1000000000LL +
                   (until.tv_nsec - from.tv_nsec);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ns += ts.tv_nsec;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
}

void unlinkWatchLocked(WATCHDOG* w) {
    if (w->prev)
        w->prev->next = w->next;
    else
        g_watchHead = w->next;
    if (w->next)
        w->next->prev = w->prev;
    w->prev = w->next = nullptr;
    w->armed = false;
}

void* controlWatchdogThreadRoutine(void*) {
    pthread_mutex_lock(&g_watchMutex);
    while (!g_watchStop) {
        WATCHDOG* earliest = nullptr;
        for (WATCHDOG* w = g_watchHead; w; w = w->next) {
            if (!earliest || before(w->deadline, earliest->deadline))
                earliest = w;
        }
        if (!earliest) {
            g_watchSleepsTimed = false;
            pthread_cond_wait(&g_watchCond, &g_watchMutex);
            continue;
        }
        struct timespec now;
        Platform_get()->clockMonotonic(&now);
        if (before(now, earliest->deadline)) {
            g_watchSleepsTimed = true;
            g_watchWakeAt = earliest->deadline;
            const struct timespec wake = kernelWakeFor(now, earliest->deadline);
            int rc = pthread_cond_timedwait(&g_watchCond, &g_watchMutex, &wake);
            if (rc != 0 && rc != ETIMEDOUT) {
                Globals_syslog(LOG_LEVEL_WARNING,
                               "Error %d when watchdog called pthread_cond_timedwait", rc);
            }
            continue;
        }
        // Expired. The URB stays valid while it is firing: whoever frees it
        // first stops its watchdog, and that waits for the discard to end.
        unlinkWatchLocked(earliest);
        g_watchFiring = earliest;
        pthread_mutex_unlock(&g_watchMutex);
        discardURB(earliest->address, earliest->urb, "control timeout");
        pthread_mutex_lock(&g_watchMutex);
        g_watchFiring = nullptr;
        pthread_cond_broadcast(&g_watchDoneCond);
    }
    g_watchSleepsTimed = false;
    pthread_mutex_unlock(&g_watchMutex);
    return nullptr;
}

// Under g_watchMutex.
void ensureWatchThreadLocked() {
    if (!g_watchCondsReady) {
        initCondMonotonic(&g_watchCond);
        pthread_cond_init(&g_watchDoneCond, nullptr);
        g_watchCondsReady = true;
    }
    if (!g_watchStarted) {
        g_watchStop = false;
        g_watchStarted =
            Globals_createThread(&g_watchThread, controlWatchdogThreadRoutine, nullptr) == 0;
    }
}

WATCHDOG* startWatchdog(uint32_t address, void* urb) {
    WATCHDOG* w = static_cast<WATCHDOG*>(std::calloc(1, sizeof(WATCHDOG)));
    w->deadline = platformDeadline(controlTimeoutMs());
    w->address = address;
    w->urb = urb;
    pthread_mutex_lock(&g_watchMutex);
    ensureWatchThreadLocked();
    w->next = g_watchHead;
    if (g_watchHead)
        g_watchHead->prev = w;
    g_watchHead = w;
    w->armed = true;
    if (!g_watchSleepsTimed || before(w->deadline, g_watchWakeAt))
        pthread_cond_signal(&g_watchCond);
    pthread_mutex_unlock(&g_watchMutex);
    return w;
}

// Disarms the deadline; when it is being discarded right now, waits until
// the discard is over, so the URB may be freed after this returns.
void stopWatchdog(WATCHDOG* w) {
    if (!w)
        return;
    pthread_mutex_lock(&g_watchMutex);
    if (w->armed)
        unlinkWatchLocked(w);
    while (g_watchFiring == w)
        pthread_cond_wait(&g_watchDoneCond, &g_watchMutex);
    pthread_mutex_unlock(&g_watchMutex);
    std::free(w);
}

void stopWatchThread() {
    pthread_mutex_lock(&g_watchMutex);
    bool join = g_watchStarted;
    g_watchStop = true;
    if (g_watchCondsReady)
        pthread_cond_signal(&g_watchCond);
    pthread_mutex_unlock(&g_watchMutex);
    if (join)
        pthread_join(g_watchThread, nullptr);
    pthread_mutex_lock(&g_watchMutex);
    g_watchStarted = false;
    g_watchStop = false;
    pthread_mutex_unlock(&g_watchMutex);
}

// ---- URBs ----

struct usbdevfs_urb* allocUrb(int packets) {
    size_t size = sizeof(struct usbdevfs_urb) +
                  static_cast<size_t>(packets) * sizeof(struct usbdevfs_iso_packet_desc);
    return static_cast<struct usbdevfs_urb*>(std::calloc(1, size));
}

void freeUrb(struct usbdevfs_urb* urb) {
    URB_CONTEXT* uc = static_cast<URB_CONTEXT*>(urb->usercontext);
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
        std::free(urb->buffer);
    std::free(uc);
    std::free(urb);
}

// Submits one chunk; false after a failure has been handled.
//
// The transfer counts as fully submitted before its last chunk goes out,
// so that the reaper delivers it as soon as the last URB comes back, on
// its own thread. A zero-latency device often completes the URB before
// the submit call returns; marking the transfer afterwards would leave it
// to the completion worker and cost every transfer another thread switch.
// Once the last chunk is out, the transfer may already be delivered and
// freed: the caller must not touch it after a true return for that chunk.
bool submitChunk(uint32_t address, int fd, struct usbdevfs_urb* urb, URB_COMPLETION_CONTEXT* ucc,
                 bool bulk, bool control, bool last) {
    URB_CONTEXT* uc = static_cast<URB_CONTEXT*>(urb->usercontext);
    pthread_mutex_lock(&g_xferMutex);
    ucc->outstanding++;
    if (last)
        ucc->submitDone = true;
    pthread_mutex_unlock(&g_xferMutex);
    addInflight(address, urb);
    if (control)
        uc->watchdog = startWatchdog(address, urb);
    int rc = Platform_get()->nodeIoctl(fd, USBDEVFS_SUBMITURB, urb);
    if (rc == 0)
        return true;
    int err = errno;
    if (control) {
        stopWatchdog(uc->watchdog);
        uc->watchdog = nullptr;
    }
    removeInflight(address, urb);
    pthread_mutex_lock(&g_xferMutex);
    ucc->outstanding--;
    // In the same step as the count drops: the reaper, taking back an
    // earlier chunk, must leave this transfer to the completion worker.
    ucc->manual = true;
    ucc->submitDone = true;
    int status = -err;
    // A short packet ended the transfer before this chunk: no error.
    if (bulk && uc->chunkContext.chunkNumber > 0 && err == EREMOTEIO)
        status = 0;
    if (err == ENODEV)
        status = -19;
    if (status < 0 || ucc->completionContext->status == 0)
        ucc->completionContext->status = status;
    ucc->errorChunk = uc->chunkContext.chunkNumber;
    pthread_mutex_unlock(&g_xferMutex);
    freeUrb(urb);
    queueManual(address, ucc);
    return false;
}

// ---- reaping ----

// Accounts one reaped URB and frees it; returns whether the transfer is
// to be delivered now (d filled) and whether its records may be freed.
void accountUrb(struct usbdevfs_urb* urb, bool* doDeliver, DELIVERY* d, bool* doFree) {
    URB_CONTEXT* uc = static_cast<URB_CONTEXT*>(urb->usercontext);
    URB_COMPLETION_CONTEXT* ucc = uc->urbCompletionContext;
    COMPLETION_CONTEXT* cc = ucc->completionContext;
    const URB_CHUNK_CONTEXT& chunk = uc->chunkContext;
    *doDeliver = false;
    pthread_mutex_lock(&g_xferMutex);
    ucc->outstanding--;
    if (!ucc->completed) {
        bool in = cc->direction == DIR_IN;
        if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
            bool ok = urb->status >= 0 || (in && (urb->status == -121 || urb->status == -104));
            if (ok) {
                cc->actualLength += urb->actual_length;
            } else {
                cc->status = urb->status;
            }
        } else {
            if (urb->status < 0)
                cc->status = urb->status;
            cc->errorCount = static_cast<int16_t>(cc->errorCount + urb->error_count);
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL && in && cc->rxBuffer &&
                urb->buffer_length > 8) {
                int n = urb->buffer_length - 8;
                if (chunk.startByte + n > cc->totalLength)
                    n = cc->totalLength - chunk.startByte;
                if (n > 0) {
                    std::memcpy(static_cast<uint8_t*>(cc->rxBuffer) + chunk.startByte,
                                static_cast<uint8_t*>(urb->buffer) + 8, static_cast<size_t>(n));
                }
            }
            cc->actualLength += urb->actual_length;
            if (urb->type == USBDEVFS_URB_TYPE_ISO && cc->rxIsoPackets) {
                for (int k = 0; k < urb->number_of_packets; ++k) {
                    int index = chunk.start + k;
                    if (index >= cc->numberOfFrames)
                        break;
                    cc->rxIsoPackets[index].length = urb->iso_frame_desc[k].length;
                    cc->rxIsoPackets[index].actual_length = urb->iso_frame_desc[k].actual_length;
                    cc->rxIsoPackets[index].status =
                        static_cast<int32_t>(urb->iso_frame_desc[k].status);
                }
            }
        }
        if (ucc->lastChunkReaped < chunk.chunkNumber)
            ucc->lastChunkReaped = chunk.chunkNumber;
        // A transfer completes once every chunk is out and back; an entry
        // with the completion worker is delivered there.
        if (!ucc->manual && ucc->submitDone && ucc->outstanding == 0) {
            *d = takeDeliveryLocked(ucc);
            *doDeliver = true;
        }
        if (ucc->manual)
            pthread_cond_broadcast(&g_xferCond);
    }
    *doFree = releasableLocked(ucc) && !*doDeliver;
    pthread_mutex_unlock(&g_xferMutex);
}

void handleReaped(uint32_t address, struct usbdevfs_urb* urb) {
    URB_CONTEXT* uc = static_cast<URB_CONTEXT*>(urb->usercontext);
    URB_COMPLETION_CONTEXT* ucc = uc->urbCompletionContext;
    if (uc->watchdog) {
        stopWatchdog(uc->watchdog);
        uc->watchdog = nullptr;
    }
    removeInflight(address, urb);
    bool doDeliver = false, doFree = false;
    DELIVERY d;
    accountUrb(urb, &doDeliver, &d, &doFree);
    freeUrb(urb);
    if (doDeliver) {
        deliver(d);
        pthread_mutex_lock(&g_xferMutex);
        doFree = releasableLocked(ucc) && !ucc->manual;
        pthread_mutex_unlock(&g_xferMutex);
    }
    if (doFree)
        freeTransfer(ucc);
}

void* reapURBThreadRoutine(void* arg) {
    uint32_t address = *static_cast<uint32_t*>(arg);
    std::free(arg);
    int fd = deviceFd(address);
    if (fd < 0)
        return nullptr;
    for (;;) {
        bool stop = true;
        Devicemanager_with(address, [&](DEVICE* d) { stop = d->shutdownReapThread; });
        if (stop)
            break;
        struct pollfd pfd = {fd, POLLOUT, 0};
        int rc = Platform_get()->nodePoll(&pfd, 1, Platform_get()->timings.reapPollMs);
        if (rc < 0) {
            int err = errno;
            // A signal is no reason to stop reaping.
            if (err != EINTR) {
                Globals_syslog(LOG_LEVEL_ERR, "Error %d polling USB device file descriptor, %s",
                               err, strerror(err));
            }
            continue;
        }
        if (rc == 0)
            continue;
        // Every URB that is back is taken in one go: one poll per batch,
        // not per URB.
        for (;;) {
            void* reaped = nullptr;
            if (Platform_get()->nodeIoctl(fd, USBDEVFS_REAPURBNDELAY, &reaped) != 0) {
                int err = errno;
                if (err == EAGAIN)
                    break;
                if (err != ENODEV) {
                    Globals_syslog(LOG_LEVEL_ERR, "Error %d reaping device URB , %s", err,
                                   strerror(err));
                }
                return nullptr;
            }
            handleReaped(address, static_cast<struct usbdevfs_urb*>(reaped));
        }
    }
    return nullptr;
}

// ---- completion workers ----

struct MANUAL_ARGS {
    uint32_t address;
    PLIST list;
};

void* manualCompletionThreadRoutine(void* arg) {
    MANUAL_ARGS* args = static_cast<MANUAL_ARGS*>(arg);
    uint32_t address = args->address;
    PLIST list = args->list;
    std::free(args);
    for (;;) {
        URB_COMPLETION_CONTEXT* ucc =
            static_cast<URB_COMPLETION_CONTEXT*>(list_takeheadblocking(list));
        if (!ucc)
            break;
        pthread_mutex_lock(&g_xferMutex);
        struct timespec deadline = monotonicDeadline(Platform_get()->timings.unresponsiveMs);
        bool timedOut = false;
        while (ucc->outstanding > 0) {
            bool shuttingDown = false;
            Devicemanager_with(address, [&](DEVICE* d) { shuttingDown = d->shutdownReapThread; });
            if (shuttingDown)
                break;
            struct timespec step = monotonicDeadline(20);
            if (step.tv_sec > deadline.tv_sec ||
                (step.tv_sec == deadline.tv_sec && step.tv_nsec > deadline.tv_nsec))
                step = deadline;
            int rc = pthread_cond_timedwait(&g_xferCond, &g_xferMutex, &step);
            if (rc == ETIMEDOUT && step.tv_sec == deadline.tv_sec &&
                step.tv_nsec == deadline.tv_nsec && ucc->outstanding > 0) {
                timedOut = true;
                break;
            }
        }
        if (ucc->outstanding > 0 && !timedOut) {
            // The device goes away: its removal completes this transfer
            // once the URBs it still holds are dropped.
            ucc->manual = false;
            pthread_mutex_unlock(&g_xferMutex);
            continue;
        }
        pthread_mutex_unlock(&g_xferMutex);
        if (timedOut) {
            Globals_syslog(LOG_LEVEL_ERR, "Error, the USB device at address %u is non responsive!",
                           address);
        }
        pthread_mutex_lock(&g_xferMutex);
        DELIVERY d = takeDeliveryLocked(ucc);
        ucc->manual = false;
        bool doFree = releasableLocked(ucc);
        pthread_mutex_unlock(&g_xferMutex);
        deliver(d);
        if (doFree)
            freeTransfer(ucc);
    }
    return nullptr;
}

// Answers a transfer of a device that is gone with -19 and frees it.
void completeWithNoDevice(URB_COMPLETION_CONTEXT* ucc) {
    pthread_mutex_lock(&g_xferMutex);
    ucc->completionContext->status = -19;
    ucc->completionContext->actualLength = 0;
    DELIVERY d = takeDeliveryLocked(ucc);
    pthread_mutex_unlock(&g_xferMutex);
    deliver(d);
    freeTransfer(ucc);
}

void* noDeviceCompletionThreadRoutine(void* arg) {
    PLIST list = static_cast<PLIST>(arg);
    for (;;) {
        URB_COMPLETION_CONTEXT* ucc =
            static_cast<URB_COMPLETION_CONTEXT*>(list_takeheadblocking(list));
        if (!ucc)
            break;
        completeWithNoDevice(ucc);
    }
    return nullptr;
}

void setUrbSizes() {
    usbfsBufferSize = kSmallUrb;
    isoChunkSize = kSmallIso;
    char path[4096];
    Platform_procPath(path, sizeof(path), "/proc/sys/kernel/osrelease");
    FILE* f = std::fopen(path, "re");
    if (!f) {
        int err = errno;
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, failed quering oslrease for the linux version, defaulting to "
                       "small URB sizes, %d (%s)",
                       err, strerror(err));
        return;
    }
    char line[256] = {0};
    if (!std::fgets(line, sizeof(line), f)) {
        int err = errno;
        std::fclose(f);
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, failed quering linux version (1), defaulting to small URB sizes, "
                       "%d (%s)",
                       err, strerror(err));
        return;
    }
    std::fclose(f);
    Globals_stripNewLine(line);
    char copy[256];
    std::memcpy(copy, line, sizeof(copy));
    char* save = nullptr;
    char* major = strtok_r(copy, ".", &save);
    if (!major) {
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, failed quering major linux version '%s', defaulting to small URB "
                       "sizes",
                       line);
        return;
    }
    char* minor = strtok_r(nullptr, ".", &save);
    if (!minor) {
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, failed quering minor linux version '%s', defaulting to small URB "
                       "sizes",
                       line);
        return;
    }
    long ma = std::strtol(major, nullptr, 10), mi = std::strtol(minor, nullptr, 10);
    if (ma > 3 || (ma == 3 && mi > 2)) {
        usbfsBufferSize = kLargeUrb;
        isoChunkSize = kLargeUrb;
        Globals_syslog(LOG_LEVEL_INFO, "Using large URB's");
    } else {
        Globals_syslog(LOG_LEVEL_INFO, "Using small URB's");
    }
}

bool rangeOk(int32_t length) {
    return length >= 0;
}

}  // namespace


char deviceManagerStartImpl() {
    pthread_mutex_lock(&g_xferMutex);
    ensureXferCond();
    pthread_mutex_unlock(&g_xferMutex);
    setUrbSizes();
    controlTransferTimeout = Config_getIntSetting("ControlTimeout", 3);
    noDeviceCompletions = takeList();
    noDeviceThreadStarted = Globals_createThread(&noDeviceThread, noDeviceCompletionThreadRoutine,
                                                 noDeviceCompletions) == 0;
    return 1;
}

void deviceManagerStopImpl() {
    // Every device is gone by now, and with it every control URB.
    stopWatchThread();
    if (!noDeviceCompletions)
        return;
    PLIST list = noDeviceCompletions;
    if (noDeviceThreadStarted) {
        list_add(list, nullptr);
        pthread_join(noDeviceThread, nullptr);
        noDeviceThreadStarted = false;
    }
    noDeviceCompletions = nullptr;
    // Entries that arrived behind the end marker still get their answer.
    while (list_size(list) > 0) {
        URB_COMPLETION_CONTEXT* ucc =
            static_cast<URB_COMPLETION_CONTEXT*>(list_takeheadblocking(list));
        if (!ucc)
            continue;
        completeWithNoDevice(ucc);
    }
    releaseList(list);
}


void deviceAddImpl(DEVICE* device) {
    if (!device->manualCompletions)
        device->manualCompletions = takeList();
    uint32_t* a1 = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    *a1 = device->address;
    device->shutdownReapThread = false;
    if (device->fd >= 0 &&
        Globals_createThread(&device->reapThread, reapURBThreadRoutine, a1) == 0) {
        device->reapThreadStarted = true;
        char name[16];
        std::snprintf(name, sizeof(name), "rt%u", device->address);
        pthread_setname_np(device->reapThread, name);
    } else {
        std::free(a1);
    }
    MANUAL_ARGS* args = static_cast<MANUAL_ARGS*>(std::calloc(1, sizeof(MANUAL_ARGS)));
    args->address = device->address;
    args->list = device->manualCompletions;
    if (Globals_createThread(&device->manualCompletionThread, manualCompletionThreadRoutine,
                             args) == 0) {
        device->manualCompletionThreadStarted = true;
    } else {
        std::free(args);
    }
}

void deviceRemoveImpl(uint32_t deviceAddress) {
    // 1. Ask the kernel to give back every URB in flight.
    discardInflight(deviceAddress, -1, "device removed");
    // 2. Give the reaper time to take them.
    if (getInflightsCount(deviceAddress) > 0) {
        Globals_milliSleep(static_cast<unsigned>(Platform_get()->timings.removeFirstWaitMs));
        if (getInflightsCount(deviceAddress) > 0)
            Globals_milliSleep(static_cast<unsigned>(Platform_get()->timings.removeSecondWaitMs));
    }
    // 3. Stop the reaper.
    pthread_t reaper;
    bool joinReaper = false;
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        d->shutdownReapThread = true;
        if (d->reapThreadStarted) {
            reaper = d->reapThread;
            joinReaper = true;
            d->reapThreadStarted = false;
        }
    });
    if (joinReaper)
        pthread_join(reaper, nullptr);
    // 4. Stop the completion worker; entries still waiting for URBs are
    // left to step 6.
    pthread_mutex_lock(&g_xferMutex);
    pthread_cond_broadcast(&g_xferCond);
    pthread_mutex_unlock(&g_xferMutex);
    pthread_t worker;
    bool joinWorker = false;
    PLIST completions = nullptr;
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        completions = d->manualCompletions;
        if (d->manualCompletionThreadStarted && completions) {
            list_add(completions, nullptr);
            worker = d->manualCompletionThread;
            joinWorker = true;
            d->manualCompletionThreadStarted = false;
        }
    });
    if (joinWorker)
        pthread_join(worker, nullptr);
    // 5. Close the nodes: the kernel lets go of every URB of this device.
    int fd = -1, hubFd = -1;
    bool deleteNode = false;
    char devName[255] = {0};
    PLIST inflight = nullptr;
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        fd = d->fd;
        hubFd = d->hubFd;
        d->fd = -1;
        d->hubFd = -1;
        d->manualCompletions = nullptr;
        deleteNode = d->onRemoveDeleteDevName;
        std::memcpy(devName, d->devName, sizeof(devName) - 1);
        inflight = d->inflightURBs;
    });
    if (fd >= 0)
        Platform_get()->nodeClose(fd);
    if (hubFd >= 0)
        Platform_get()->nodeClose(hubFd);
    // 6. URBs that never came back: their transfers complete with -19.
    if (inflight) {
        int n = list_size(inflight);
        if (n > 0) {
            char devPath[255] = {0};
            getDevPath(deviceAddress, devPath);
            Globals_syslog(LOG_LEVEL_WARNING,
                           "Warning, unbinding device at %s with %u outstanding in-flight URBs",
                           devPath, static_cast<unsigned>(n));
        }
        for (;;) {
            struct usbdevfs_urb* urb = nullptr;
            list_operation(
                inflight, nullptr,
                [](void* element, void* arg) {
                    auto** out = static_cast<struct usbdevfs_urb**>(arg);
                    if (!*out)
                        *out = static_cast<struct usbdevfs_urb*>(element);
                },
                nullptr, &urb, HINT_ONE_ONLY);
            if (!urb)
                break;
            pthread_mutex_lock(&g_xferMutex);
            list_remove(inflight, matchPointer, nullptr, urb, nullptr);
            pthread_mutex_unlock(&g_xferMutex);
            URB_CONTEXT* uc = static_cast<URB_CONTEXT*>(urb->usercontext);
            URB_COMPLETION_CONTEXT* ucc = uc->urbCompletionContext;
            if (uc->watchdog) {
                stopWatchdog(uc->watchdog);
                uc->watchdog = nullptr;
            }
            freeUrb(urb);
            pthread_mutex_lock(&g_xferMutex);
            ucc->outstanding--;
            bool doDeliver = false;
            DELIVERY d;
            if (!ucc->completed && ucc->outstanding == 0) {
                ucc->completionContext->status = -19;
                ucc->completionContext->actualLength = 0;
                d = takeDeliveryLocked(ucc);
                doDeliver = true;
            }
            bool doFree = releasableLocked(ucc);
            pthread_mutex_unlock(&g_xferMutex);
            if (doDeliver)
                deliver(d);
            if (doFree)
                freeTransfer(ucc);
        }
    }
    // 7. Entries left in the completion list (none in order) are freed.
    if (completions) {
        list_removeAll(completions, nullptr, nullptr);
        releaseList(completions);
    }
    if (deleteNode && devName[0])
        ::unlink(devName);
}

namespace {

// Ties one URB to its transfer and its place in it.
void attachChunk(struct usbdevfs_urb* urb, URB_COMPLETION_CONTEXT* ucc, int chunk, int startByte,
                 int firstPacket, bool last) {
    URB_CONTEXT* uc = static_cast<URB_CONTEXT*>(std::calloc(1, sizeof(URB_CONTEXT)));
    uc->chunkContext.chunkNumber = chunk;
    uc->chunkContext.start = firstPacket;
    uc->chunkContext.startByte = startByte;
    uc->chunkContext.last = last ? 1 : 0;
    uc->urbCompletionContext = ucc;
    urb->usercontext = uc;
}

// Submits a control, bulk or interrupt transfer of total bytes as URBs of at
// most usbfsBufferSize bytes each, in order (one URB when total is 0).
// build(chunk, startByte, length, last) makes the URB of one chunk. Stops
// after the last chunk or a failed submission; the transfer must not be
// touched afterwards.
template <typename BuildUrb>
void submitInChunks(uint32_t deviceAddress, int fd, URB_COMPLETION_CONTEXT* ucc, int total,
                    bool bulk, bool control, BuildUrb build) {
    const int chunkSize = usbfsBufferSize;
    int startByte = 0;
    for (int chunk = 0;; ++chunk) {
        int length = total - startByte;
        if (length > chunkSize)
            length = chunkSize;
        const bool last = startByte + length >= total;
        struct usbdevfs_urb* urb = build(chunk, startByte, length, last);
        attachChunk(urb, ucc, chunk, startByte, 0, last);
        if (!submitChunk(deviceAddress, fd, urb, ucc, bulk, control, last) || last)
            return;
        startByte += length;
    }
}

}  // namespace

void ctrlTransferImpl(uint32_t deviceAddress, uint8_t ep, uint32_t flags, uint8_t bmRequestType,
                      uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                      void* txBuffer, void* rxBuffer, void* context, uint16_t connectionId,
                      TRANSFER_COMPLETION completion) {
    bool in = (bmRequestType & 0x80) != 0;
    URB_COMPLETION_CONTEXT* ucc =
        newTransfer(deviceAddress, context, connectionId, in ? DIR_IN : DIR_OUT, completion);
    COMPLETION_CONTEXT* cc = ucc->completionContext;

    bool direct = true;
    int result = 0;
    if (bmRequestType == 0x00 && bRequest == 9) {
        result = setConfigurationImpl(deviceAddress, wValue == 0 ? -1 : wValue);
    } else if (bmRequestType == 0x01 && bRequest == 11) {
        result = setInterfaceImpl(deviceAddress, wIndex, wValue);
    } else if (bmRequestType == 0x02 && bRequest == 1 && wValue == 0) {
        result = clearHaltImpl(deviceAddress, wIndex);
    } else {
        direct = false;
    }
    if (direct) {
        cc->status = result;
        queueManual(deviceAddress, ucc);
        return;
    }
    int fd = deviceFd(deviceAddress);
    if (fd < 0) {
        queueNoDevice(ucc);
        return;
    }
    cc->totalLength = wLength;
    if (in)
        cc->rxBuffer = rxBuffer;
    submitInChunks(deviceAddress, fd, ucc, wLength, false, true,
                   [&](int, int startByte, int length, bool) {
                       struct usbdevfs_urb* urb = allocUrb(0);
                       urb->type = USBDEVFS_URB_TYPE_CONTROL;
                       urb->endpoint = ep;
                       urb->flags = (in && (flags & 2)) ? USBDEVFS_URB_SHORT_NOT_OK : 0;
                       // Each chunk carries its own setup packet.
                       uint8_t* buffer = static_cast<uint8_t*>(
                           std::calloc(1, static_cast<size_t>(length) + 8));
                       buffer[0] = bmRequestType;
                       buffer[1] = bRequest;
                       buffer[2] = static_cast<uint8_t>(wValue);
                       buffer[3] = static_cast<uint8_t>(wValue >> 8);
                       buffer[4] = static_cast<uint8_t>(wIndex);
                       buffer[5] = static_cast<uint8_t>(wIndex >> 8);
                       buffer[6] = static_cast<uint8_t>(length);
                       buffer[7] = static_cast<uint8_t>(length >> 8);
                       if (!in && length > 0 && txBuffer)
                           std::memcpy(buffer + 8, static_cast<uint8_t*>(txBuffer) + startByte,
                                       static_cast<size_t>(length));
                       urb->buffer = buffer;
                       urb->buffer_length = length + 8;
                       return urb;
                   });
}

void bulkInterruptTransferImpl(uint32_t deviceAddress, uint8_t ep, uint32_t flags, uint8_t type,
                               int32_t length, void* txBuffer, void* rxBuffer, uint32_t streamId,
                               void* context, uint16_t connectionId,
                               TRANSFER_COMPLETION completion) {
    bool in = (ep & 0x80) != 0;
    URB_COMPLETION_CONTEXT* ucc =
        newTransfer(deviceAddress, context, connectionId, in ? DIR_IN : DIR_OUT, completion);
    COMPLETION_CONTEXT* cc = ucc->completionContext;
    int fd = deviceFd(deviceAddress);
    if (fd < 0 || !rangeOk(length)) {
        queueNoDevice(ucc);
        return;
    }
    uint8_t urbType = streamId != 0 ? USBDEVFS_URB_TYPE_BULK : type;
    // The type comes from the peer. Any other URB type would make the
    // reaper treat the caller's buffer as a control or iso buffer of its
    // own (copy within it, free it), so it is refused here.
    if (urbType != USBDEVFS_URB_TYPE_BULK && urbType != USBDEVFS_URB_TYPE_INTERRUPT) {
        cc->status = -EINVAL;
        queueManual(deviceAddress, ucc);
        return;
    }
    cc->totalLength = length;
    if (in)
        cc->rxBuffer = rxBuffer;
    uint8_t* base = static_cast<uint8_t*>(in ? rxBuffer : txBuffer);
    submitInChunks(deviceAddress, fd, ucc, length, true, false,
                   [&](int chunk, int startByte, int chunkLength, bool last) {
                       struct usbdevfs_urb* urb = allocUrb(0);
                       urb->type = urbType;
                       urb->endpoint = ep;
                       unsigned urbFlags = 0;
                       if (in && (flags & 2))
                           urbFlags |= USBDEVFS_URB_SHORT_NOT_OK;
                       if (chunk > 0)
                           urbFlags |= USBDEVFS_URB_BULK_CONTINUATION;
                       if (in && !last)
                           urbFlags |= USBDEVFS_URB_SHORT_NOT_OK;
                       urb->flags = urbFlags;
                       urb->buffer = base ? base + startByte : nullptr;
                       urb->buffer_length = chunkLength;
                       urb->stream_id = streamId;
                       return urb;
                   });
}

void isoTransferImpl(uint32_t deviceAddress, uint8_t ep, uint16_t numberOfPackets,
                     int32_t transferBufferLength, void* txBuffer, void* rxBuffer,
                     ISO_PACKET_DESCRIPTOR* rxIsoFrames, ISO_PACKET_DESCRIPTOR* txIsoFrames,
                     void* context, uint16_t connectionId, TRANSFER_COMPLETION completion) {
    bool in = (ep & 0x80) != 0;
    URB_COMPLETION_CONTEXT* ucc =
        newTransfer(deviceAddress, context, connectionId, in ? DIR_IN : DIR_OUT, completion);
    COMPLETION_CONTEXT* cc = ucc->completionContext;
    int fd = deviceFd(deviceAddress);
    if (fd < 0) {
        queueNoDevice(ucc);
        return;
    }
    if (numberOfPackets == 0 || !txIsoFrames) {
        // Nothing to submit: answered with an error, never left unanswered.
        cc->status = -EINVAL;
        queueManual(deviceAddress, ucc);
        return;
    }
    cc->totalLength = transferBufferLength;
    cc->numberOfFrames = numberOfPackets;
    cc->rxIsoPackets = rxIsoFrames;
    if (in)
        cc->rxBuffer = rxBuffer;
    uint8_t* base = static_cast<uint8_t*>(in ? rxBuffer : txBuffer);
    int startByte = 0;
    int first = 0;
    for (int chunk = 0; first < numberOfPackets; ++chunk) {
        int count = 0;
        int64_t sum = 0;
        while (first + count < numberOfPackets && count < kMaxIsoPacketsPerUrb &&
               sum + txIsoFrames[first + count].length <= static_cast<uint32_t>(isoChunkSize)) {
            sum += txIsoFrames[first + count].length;
            ++count;
        }
        // A packet larger than a whole chunk cannot go out: the URB without
        // packets is the last one tried.
        bool last = first + count >= numberOfPackets || count == 0;
        struct usbdevfs_urb* urb = allocUrb(count);
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = ep;
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->number_of_packets = count;
        urb->buffer = base ? base + startByte : nullptr;
        urb->buffer_length = static_cast<int>(sum);
        for (int k = 0; k < count; ++k) {
            urb->iso_frame_desc[k].length = txIsoFrames[first + k].length;
            urb->iso_frame_desc[k].actual_length = txIsoFrames[first + k].actual_length;
            urb->iso_frame_desc[k].status = static_cast<unsigned>(txIsoFrames[first + k].status);
        }
        attachChunk(urb, ucc, chunk, startByte, first, last);
        if (!submitChunk(deviceAddress, fd, urb, ucc, false, false, last) || last)
            return;
        startByte += static_cast<int>(sum);
        first += count;
    }
}

int abortEndpointImpl(uint32_t deviceAddress, int ep) {
    discardInflight(deviceAddress, ep, "abort endpoint");
    return 0;
}

void discardURB(uint32_t deviceAddress, void* urb, const char* reason) {
    pthread_mutex_lock(&g_xferMutex);
    int fd = -1;
    char devPath[255] = {0};
    // A private duplicate: the removal may close the device's own node.
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        if (d->fd >= 0 && d->inflightURBs && list_contains(d->inflightURBs, matchPointer, urb))
            fd = Platform_get()->nodeDup(d->fd);
        std::memcpy(devPath, d->devPath, sizeof(devPath) - 1);
    });
    if (fd >= 0) {
        discardOne(fd, urb, devPath, reason);
        Platform_get()->nodeClose(fd);
    }
    pthread_mutex_unlock(&g_xferMutex);
}
