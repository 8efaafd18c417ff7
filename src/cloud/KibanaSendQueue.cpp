#include "cloud/KibanaSendQueue.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include "cloud/Kibana.h"
#include "common/AbortSignal.h"
#include "common/Logger.h"

KibanaSendQueue& KibanaSendQueue::Instance() {
    // Never destroyed: owners may post while the process exits. The end of
    // the process closes it, so its worker is joined before the objects it
    // uses go away; a forked child has no worker to wait for.
    static KibanaSendQueue* queue = [] {
        auto* q = new KibanaSendQueue;
        static const pid_t owner = getpid();
        std::atexit([] {
            if (getpid() == owner)
                Instance().Close(std::chrono::milliseconds(0));
        });
        return q;
    }();
    return *queue;
}

KibanaSendQueue::~KibanaSendQueue() { Close(std::chrono::milliseconds(0)); }

void KibanaSendQueue::Open(ZNBService* service) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    service_ = service;
}

void KibanaSendQueue::Close(std::chrono::milliseconds drain) {
    std::thread worker;
    std::shared_ptr<AbortSignal> abort;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        if (worker_.joinable()) {
            if (worker_.get_id() == std::this_thread::get_id())
                return;
            stopping_ = true;
            drainUntil_ = std::chrono::steady_clock::now() + drain;
            worker = std::move(worker_);
            abort = std::move(workerAbort_);
        } else {
            dropped = queue_.size();
            queue_.clear();
        }
    }
    wake_.notify_all();
    if (worker.joinable()) {
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ended = idle_.wait_until(lock, drainUntil_, [this] { return !workerRunning_; });
        }
        // A request still under way at the end of the drain time is not
        // waited for: its curl is killed and the worker ends at once.
        if (!ended && abort) {
            LOG_INFO("statistics request abandoned at the end of the close's drain time");
            abort->Fire();
        }
        worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        dropped += queue_.size();
        queue_.clear();
        busy_ = false;
        // The worker has ended: nothing reaches the service any more.
        service_ = nullptr;
    }
    idle_.notify_all();
    if (dropped != 0)
        LOG_INFO("statistics queue closed, {} record(s) not sent", dropped);
}

bool KibanaSendQueue::Post(Kibana& record, int sendKind, const ST_SERVERBASE& server) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) {
            LOG_DEBUG("statistics queue closed, {} kind {} not sent", record.Name(), sendKind);
            return false;
        }
    }
    // Formatting takes the record's own lock and reads the state store; it
    // is done before the queue's lock is taken again.
    std::string text;
    if (!record.Prepare(sendKind, server, text))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        LOG_DEBUG("statistics queue closed, {} kind {} not sent", record.Name(), sendKind);
        return false;
    }
    queue_.push_back(Item{sendKind, std::move(text)});
    if (!worker_.joinable()) {
        try {
            auto abort = std::make_shared<AbortSignal>();
            worker_ = std::thread([this, abort] { Run(abort); });
            workerAbort_ = std::move(abort);
            workerRunning_ = true;
        } catch (const std::system_error& e) {
            LOG_ERROR("statistics worker could not start: {}", e.what());
            queue_.pop_back();
            return false;
        }
    }
    wake_.notify_one();
    return true;
}

void KibanaSendQueue::Run(std::shared_ptr<AbortSignal> abort) {
    // Every request the worker makes gives up when its close says so.
    const AbortSignal::ThreadScope scope(abort);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() || (stopping_ && std::chrono::steady_clock::now() >= drainUntil_)) {
            workerRunning_ = false;
            idle_.notify_all();
            return;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        ZNBService* service = service_;
        lock.unlock();
        try {
            Kibana::SendText(service, item.sendKind, item.text);
        } catch (const std::exception& e) {
            LOG_ERROR("statistics record kind {} failed: {}", item.sendKind, e.what());
        } catch (...) {
            LOG_ERROR("statistics record kind {} failed", item.sendKind);
        }
        lock.lock();
        busy_ = false;
        ++sent_;
        if (queue_.empty())
            idle_.notify_all();
    }
}

bool KibanaSendQueue::WaitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

uint64_t KibanaSendQueue::SentCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}
