#pragma once
// Carries usage-statistics records to the service off their owners'
// threads. A record's owner posts it: the once-only rule, the send count and
// the text are settled at once on the owner's thread (the record as it
// stands at that moment), and one worker thread hands the texts, in order,
// to the service client the queue was opened with (`Kibana::SendText`). A session's first video frame,
// its heartbeat and a click in a window therefore never wait for the
// statistics request, which holds the service's request lock and may take
// up to the runner's connect timeout.
//
// One queue per process, made on first use under a lock. The main window
// opens it once its service client exists and closes it before that client
// is deleted: Close refuses new records, lets the worker send what is queued
// until the drain time runs out (the rest is dropped and counted in the log),
// kills the curl of a request still under way then, and joins the worker: it
// returns soon after the drain time whatever the statistics host does. Records posted while the queue is closed are dropped
// with a log line. The worker starts on the first post after an Open.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/ServerRecords.h"

class AbortSignal;
class ZNBService;
class Kibana;

class KibanaSendQueue {
public:
    static KibanaSendQueue& Instance();

    KibanaSendQueue() = default;
    ~KibanaSendQueue();
    KibanaSendQueue(const KibanaSendQueue&) = delete;
    KibanaSendQueue& operator=(const KibanaSendQueue&) = delete;

    // Records go to `service` until Close; the caller keeps it until then.
    void Open(ZNBService* service);
    void Close(std::chrono::milliseconds drain = std::chrono::milliseconds(2000));

    // True when the record's text was queued; false when the record was
    // skipped (a once-only kind sent before) or the queue is closed.
    bool Post(Kibana& record, int sendKind, const ST_SERVERBASE& server);

    // Waits until nothing is queued or being sent, at most `limit`; true
    // when idle.
    bool WaitIdle(std::chrono::milliseconds limit) const;
    // Texts handed to the service client since the process started.
    uint64_t SentCount() const;

private:
    struct Item {
        int sendKind;
        std::string text;
    };
    void Run(std::shared_ptr<AbortSignal> abort);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    mutable std::condition_variable idle_;
    std::deque<Item> queue_;
    std::thread worker_;
    // Fired at the end of a close's drain time: the worker's request gives up.
    std::shared_ptr<AbortSignal> workerAbort_;
    bool workerRunning_ = false;
    bool open_ = false;
    // Set by Open, read by the worker under mutex_; kept until the worker
    // has ended, so a drain still reaches it.
    ZNBService* service_ = nullptr;
    bool stopping_ = false;
    bool busy_ = false;
    std::chrono::steady_clock::time_point drainUntil_{};
    uint64_t sent_ = 0;
};
