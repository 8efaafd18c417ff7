/*
 * Runs callbacks at their due time on a single worker thread. add stores an event in events and
 * its due time in time_events, then wakes the worker; run sleeps until the earliest due time,
 * calls the handler without the lock, and queues the next firing if there is a period. remove
 * marks an event invalid and drops its due time. The mutex m guards both containers and done,
 * while cond announces each change to them.
 */
#include "CppTime.h"

#include <pthread.h>

#include <utility>

namespace CppTime {

Timer::Timer() {
    worker = std::thread([this] { run(); });
}

Timer::~Timer() {
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cond.notify_all();
    // The worker must have ended before the containers are cleared, since a handler may still be
    // running when done is set.
    worker.join();
    events.clear();
    time_events.clear();
}

timer_id Timer::add(duration when, handler_t handler, duration period) {
    const timestamp now = clock::now();
    const timestamp first = now + when;
    timer_id id;
    {
        std::lock_guard<std::mutex> lock(m);
        id = any_allocated ? id_allocated + 1 : 0;
        // After the counter wraps, this skips the reserved id and ids still in events.
        while (id == kNoTimer || events.count(id) != 0)
            ++id;
        id_allocated = id;
        any_allocated = true;
        detail::Event& event = events[id];
        event.id = id;
        event.start = first;
        event.period = period;
        event.handler = std::move(handler);
        event.valid = true;
        // A multiset keeps equal times in order of entry.
        time_events.insert(detail::Time_event{first, id});
    }
    // The new event may be due before the one the worker is sleeping for.
    cond.notify_all();
    return id;
}

timer_id Timer::add(std::uint64_t when_seconds, handler_t handler, duration period) {
    return add(std::chrono::duration_cast<duration>(std::chrono::seconds(when_seconds)),
               std::move(handler), period);
}

bool Timer::remove(timer_id id) {
    handler_t dropped;
    {
        std::lock_guard<std::mutex> lock(m);
        if (id == kNoTimer || events.empty())
            return false;
        auto found = events.find(id);
        if (found == events.end())
            return false;
        found->second.valid = false;
        // Destroyed outside the lock (a running handler holds its own copy).
        dropped = std::move(found->second.handler);
        found->second.handler = nullptr;
        // The set is ordered by time alone, so finding an id takes a linear scan. An event has at
        // most one entry.
        for (auto it = time_events.begin(); it != time_events.end(); ++it) {
            if (it->ref == id) {
                time_events.erase(it);
                break;
            }
        }
    }
    cond.notify_all();
    return true;
}

void Timer::run() {
    pthread_setname_np(pthread_self(), "CppTime::Timer");
    std::unique_lock<std::mutex> lock(m);
    while (!done) {
        if (time_events.empty()) {
            cond.wait(lock);
            continue;
        }
        const detail::Time_event first = *time_events.begin();
        if (clock::now() < first.next) {
            cond.wait_until(lock, first.next);
            continue;
        }
        time_events.erase(time_events.begin());
        detail::Event& event = events[first.ref];
        // The handler runs on its own copy, without the lock, so it may add
        // or remove events (its own included).
        handler_t handler = event.handler;
        const timer_id id = event.id;
        lock.unlock();
        if (handler)
            handler(id);
        handler = nullptr;
        lock.lock();
        detail::Event& after = events[id];
        if (after.valid && after.period.count() > 0) {
            // Counting from the due time avoids drift: with a 100 ms period, an event due at 1000
            // whose handler ends at 1250 fires for 1100 and 1200 straight away.
            time_events.insert(detail::Time_event{first.next + after.period, id});
        } else {
            after.valid = false;
            handler_t dropped = std::move(after.handler);
            after.handler = nullptr;
            lock.unlock();
            dropped = nullptr;  // captured state goes without the lock held
            lock.lock();
        }
    }
}

}  // namespace CppTime
