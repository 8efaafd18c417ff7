#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

// Work posted to another thread's object goes through these helpers, never
// through a bare queued invokeMethod or queued connection.
//
// Why: Qt 5 is not built with the thread sanitizer, and its queue between
// threads is guarded by its own futex-based lock, which the sanitizer cannot
// see. Without a mark, everything a poster wrote before posting (the functor's
// captures, the signal's arguments, the fields they point to) looks as if it
// raced with the call that reads it on the other thread. The helpers mark the
// hand-over themselves: a release on the posted functor's own address once it
// sits in the queue's slot object, an acquire on that address when it runs or
// is dropped. A write made after posting is still not ordered before the call,
// so a real race through the queue is still reported. Outside a thread-
// sanitizer build the marks compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define TEAMLINE_TSAN_MARKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEAMLINE_TSAN_MARKS 1
#endif
#endif

#if defined(TEAMLINE_TSAN_MARKS)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace crossthread {

inline void MarkRelease(const void* address) {
#if defined(TEAMLINE_TSAN_MARKS)
    __tsan_release(const_cast<void*>(address));
#else
    (void)address;
#endif
}

inline void MarkAcquire(const void* address) {
#if defined(TEAMLINE_TSAN_MARKS)
    __tsan_acquire(const_cast<void*>(address));
#else
    (void)address;
#endif
}

namespace detail {

// The functor as the queue holds it. Qt copies the functor into its slot
// object on the posting thread; every copy releases on its own address after
// its last write, so the copy that ends in the queue has released on the
// address the receiving thread acquires on before it reads anything of it.
template <typename F>
class Marked {
public:
    explicit Marked(F f) : f_(std::move(f)) { MarkRelease(this); }
    Marked(const Marked& other) : f_(other.f_) { MarkRelease(this); }
    Marked(Marked&& other) noexcept(std::is_nothrow_move_constructible<F>::value)
        : f_(std::move(other.f_)) {
        MarkRelease(this);
    }
    Marked& operator=(const Marked&) = delete;
    Marked& operator=(Marked&&) = delete;
    // Whichever thread lets go of the queue's slot object last destroys it:
    // the receiving thread after the call, or one that drops the call (its
    // context went first), or the posting thread itself when the call ran
    // before Qt's invokeMethod had returned there. So the call releases again
    // when it is done, and the destructor acquires.
    ~Marked() { MarkAcquire(this); }

    // Also the forwarder of a connection, which Qt's connection list hands
    // to every emitting thread: it takes the signal's arguments.
    template <typename... Args>
    void operator()(Args&&... args) {
        MarkAcquire(this);
        f_(std::forward<Args>(args)...);
        MarkRelease(this);
    }

private:
    F f_;
};

// A posted call, run once: its captures go on the receiving thread right
// after it ran. Qt frees its slot object on whichever thread lets go of it
// last, which is the posting thread when the call ran before Qt's
// invokeMethod had returned there; a guard captured for the receiving
// thread (a QPointer, whose count Qt drops in code the thread sanitizer
// cannot see) would then be let go on the poster, against the receiver's
// own destruction of its object.
template <typename F>
class Once {
public:
    explicit Once(F f) : f_(std::move(f)) {}
    void operator()() {
        if (!f_)
            return;
        (*f_)();
        f_.reset();
    }

private:
    std::optional<F> f_;
};

// What a blocking post waits on: set when the posted call has run or has been
// dropped. A standard lock, so the sanitizer sees the way back as well.
struct Completion {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;

    void Finish() {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return done; });
    }
};

// Shared by every copy of a blocking call; the last copy to go (the queue's,
// after the call ran or when it was dropped) finishes the wait.
struct FinishOnLast {
    explicit FinishOnLast(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
    FinishOnLast(const FinishOnLast&) = delete;
    FinishOnLast& operator=(const FinishOnLast&) = delete;
    ~FinishOnLast() { completion->Finish(); }
    std::shared_ptr<Completion> completion;
};

// Guards a connection's receiver against its destruction on its own thread
// while another thread is posting to it: the receiver's destroyed signal
// clears the pointer under the same lock the poster holds while it posts.
struct Receiver {
    explicit Receiver(QObject* o) : object(o) {}
    std::mutex lock;
    QObject* object;
};

template <typename T>
using Stored = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename Obj, typename Slot, typename Tuple, std::size_t... I>
void CallSlot(Obj* receiver, Slot slot, Tuple& values, std::index_sequence<I...>) {
    (receiver->*slot)(std::get<I>(values)...);
}

}  // namespace detail

// Queues `call` to run on `context`'s thread; dropped, unrun, when `context`
// is destroyed first. The caller keeps `context` alive while it posts, as for
// any queued call. Returns false when Qt refused the call.
template <typename F>
bool Post(QObject* context, F&& call) {
    if (!context)
        return false;
    using Call = detail::Once<std::decay_t<F>>;
    return QMetaObject::invokeMethod(context, detail::Marked<Call>(Call(std::forward<F>(call))),
                                     Qt::QueuedConnection);
}

namespace detail {

// The calls PostMerged has queued and that have not run yet, one per
// context and kind. An entry goes when its call runs or when Qt drops it
// with its context; the work inside may be replaced until then.
struct MergedSlot {
    std::function<void()> work;
};

class MergedCalls {
public:
    using Key = std::pair<const QObject*, uint64_t>;

    static MergedCalls& Instance() {
        static MergedCalls* calls = new MergedCalls;  // never destroyed: posts may outlive main
        return *calls;
    }
    // The waiting slot of the key, after putting `work` in it, or a new slot
    // holding `work` that the caller must queue (null when one was waiting).
    std::shared_ptr<MergedSlot> Merge(const Key& key, std::function<void()> work) {
        std::lock_guard<std::mutex> guard(lock_);
        auto& slot = waiting_[key];
        if (slot) {
            slot->work = std::move(work);
            return nullptr;
        }
        slot = std::make_shared<MergedSlot>();
        slot->work = std::move(work);
        return slot;
    }
    // The slot's work, taken out for its run; later merges queue anew.
    std::function<void()> Take(const Key& key, const std::shared_ptr<MergedSlot>& slot) {
        std::lock_guard<std::mutex> guard(lock_);
        Forget(key, slot);
        return std::move(slot->work);
    }
    // The slot leaves the table if it is still the key's (its call was
    // dropped, or never queued).
    void Release(const Key& key, const std::shared_ptr<MergedSlot>& slot) {
        std::function<void()> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            Forget(key, slot);
            dropped = std::move(slot->work);
        }
        // Destroyed outside the lock: the captures' destructors may post.
    }
private:
    void Forget(const Key& key, const std::shared_ptr<MergedSlot>& slot) {
        const auto it = waiting_.find(key);
        if (it != waiting_.end() && it->second == slot)
            waiting_.erase(it);
    }
    std::mutex lock_;
    std::map<Key, std::shared_ptr<MergedSlot>> waiting_;
};

// Shared by every copy of one queued merged call: when the last copy goes
// (after the run, or when Qt drops the call with its context) the slot is
// released, so a later post of the kind queues again.
struct MergedTicket {
    MergedTicket(MergedCalls::Key k, std::shared_ptr<MergedSlot> s)
        : key(k), slot(std::move(s)) {}
    MergedTicket(const MergedTicket&) = delete;
    MergedTicket& operator=(const MergedTicket&) = delete;
    ~MergedTicket() { MergedCalls::Instance().Release(key, slot); }
    MergedCalls::Key key;
    std::shared_ptr<MergedSlot> slot;
};

}  // namespace detail

// Queues `call` to run on `context`'s thread, unless a call of the same
// `kind` posted this way to `context` is still waiting there: then `call`
// takes the waiting one's place and nothing more is queued. For calls that
// carry a state a peer may change at any rate (a notice, a banner, a
// refreshed list): however fast they come, at most one per context and kind
// waits in the receiving thread's queue, and it runs the newest state.
// Calls of different kinds keep their own places. Returns false when Qt
// refused the call.
template <typename F>
bool PostMerged(QObject* context, uint64_t kind, F&& call) {
    if (!context)
        return false;
    const detail::MergedCalls::Key key(context, kind);
    auto slot = detail::MergedCalls::Instance().Merge(key, std::function<void()>(std::forward<F>(call)));
    if (!slot)
        return true;
    auto ticket = std::make_shared<detail::MergedTicket>(key, slot);
    return Post(context, [ticket] {
        std::function<void()> work = detail::MergedCalls::Instance().Take(ticket->key, ticket->slot);
        if (work)
            work();
    });
}

// Runs `call` on a thread of `pool` (Qt's global pool by default). The pool's
// queue is Qt's as well, so the functor is marked the same way. Its end is
// released on the pool's address, which WaitForPool acquires.
template <typename F>
void StartOnPool(F&& call, QThreadPool* pool = QThreadPool::globalInstance()) {
    auto task = [pool, call = std::decay_t<F>(std::forward<F>(call))]() mutable {
        call();
        MarkRelease(pool);
    };
    pool->start(std::function<void()>(detail::Marked<decltype(task)>(std::move(task))));
}

// QThreadPool::waitForDone, and the mark that everything the tasks StartOnPool
// ran there did comes before what the caller does next (the pool's own wait
// is inside Qt, where the sanitizer cannot see it). False when `msecs` ran
// out first.
inline bool WaitForPool(QThreadPool* pool = QThreadPool::globalInstance(), int msecs = -1) {
    if (!pool->waitForDone(msecs))
        return false;
    MarkAcquire(pool);
    return true;
}

// The handle of a job that RunOnPool started: whether its work still runs,
// a wait for its end, and the way its context says it no longer wants the
// outcome. Its state moves under a standard lock, so the thread sanitizer
// sees that whoever finds the job ended comes after everything the work did.
class PoolJob {
public:
    explicit PoolJob(QObject* context) : context_(context) {}
    PoolJob(const PoolJob&) = delete;
    PoolJob& operator=(const PoolJob&) = delete;

    // True until the work has ended and its outcome is posted (or dropped).
    bool Running() const {
        std::lock_guard<std::mutex> guard(lock_);
        return !ended_;
    }
    // Returns once the work has ended. Never call it from the work itself.
    void Wait() const {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return ended_; });
    }
    // The context no longer wants the outcome: called on its thread, at the
    // latest in its destructor. After it returns nothing is posted to it.
    void Forget() {
        std::lock_guard<std::mutex> guard(lock_);
        context_ = nullptr;
    }

    // Called by the job's pool thread when the work has ended: `post` gets
    // the context still waiting for the outcome, under the lock Forget takes.
    template <typename P>
    void End(P&& post) {
        std::lock_guard<std::mutex> guard(lock_);
        if (context_)
            post(context_);
        ended_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    QObject* context_;
    bool ended_ = false;
};

// Runs `work` on a thread of `pool` and hands what it returns to `done`, run
// on `context`'s thread (`done` takes no argument when `work` returns
// nothing). Replaces QtConcurrent::run with a QFutureWatcher, whose result
// travels inside Qt where the thread sanitizer cannot see it. `work` must not
// throw: one that does ends the job without calling `done`. The context
// calls Forget on the handle before it goes; while it lives it may ask
// Running or Wait.
template <typename Work, typename Done>
std::shared_ptr<PoolJob> RunOnPool(QObject* context, Work&& work, Done&& done,
                                   QThreadPool* pool = QThreadPool::globalInstance()) {
    auto job = std::make_shared<PoolJob>(context);
    StartOnPool(
        [job, work = std::decay_t<Work>(std::forward<Work>(work)),
         done = std::decay_t<Done>(std::forward<Done>(done))]() mutable {
            using Result = std::invoke_result_t<std::decay_t<Work>&>;
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    job->End([&](QObject* to) { Post(to, std::move(done)); });
                } else {
                    Result result = work();
                    job->End([&](QObject* to) {
                        Post(to, [done = std::move(done), result = std::move(result)]() mutable {
                            done(std::move(result));
                        });
                    });
                }
            } catch (...) {
                job->End([](QObject*) {});
            }
        },
        pool);
    return job;
}

namespace detail {

// The context of a job whose owner keeps no handle: a child of the owner,
// made for the one job, that forgets the job when it goes (with its owner,
// or once the outcome has been handed on).
class JobReceiver : public QObject {
public:
    explicit JobReceiver(QObject* owner) : QObject(owner) {}
    ~JobReceiver() override {
        if (job)
            job->Forget();
    }
    std::shared_ptr<PoolJob> job;
};

}  // namespace detail

// RunOnPool for an owner that needs no handle of the job (a window asking
// one question of the system): `done` runs on `owner`'s thread unless
// `owner` has gone by then.
template <typename Work, typename Done>
void RunOnPoolFor(QObject* owner, Work&& work, Done&& done) {
    auto* receiver = new detail::JobReceiver(owner);
    receiver->job = RunOnPool(
        receiver, std::forward<Work>(work),
        [receiver, done = std::decay_t<Done>(std::forward<Done>(done))](auto&&... result) mutable {
            receiver->deleteLater();
            done(std::forward<decltype(result)>(result)...);
        });
}

namespace detail {

// Posts `call`; the completion it returns is finished once the call has run or
// been dropped. Null when Qt refused the call.
template <typename F>
std::shared_ptr<Completion> PostWaitable(QObject* context, F&& call) {
    auto completion = std::make_shared<Completion>();
    auto finish = std::make_shared<FinishOnLast>(completion);
    if (!Post(context, [call = std::forward<F>(call), finish]() mutable { call(); }))
        return nullptr;
    return completion;
}

}  // namespace detail

// Runs `call` on `context`'s thread and returns when it has run (or been
// dropped because `context` went first). Called on `context`'s own thread it
// runs at once: blocking there would never return.
template <typename F>
void PostAndWait(QObject* context, F&& call) {
    if (!context)
        return;
    if (context->thread() == QThread::currentThread()) {
        call();
        return;
    }
    if (auto completion = detail::PostWaitable(context, std::forward<F>(call)))
        completion->Wait();
}

namespace detail {

// The function the signal calls directly on the emitting thread: copies the
// arguments and posts the slot's call through the marked queue.
template <typename Obj, typename Slot, typename... Args>
auto ConnectForwarder(std::shared_ptr<Receiver> guard, Obj* receiver, Slot slot,
                      bool blocking, QtPrivate::List<Args...>) {
    return [guard, receiver, slot, blocking](Args... args) {
        constexpr std::size_t taken = QtPrivate::FunctionPointer<Slot>::ArgumentCount;
        auto call = [receiver, slot,
                     values = std::make_tuple(detail::Stored<Args>(args)...)]() mutable {
            detail::CallSlot(receiver, slot, values, std::make_index_sequence<taken>{});
        };
        if (!blocking) {
            std::lock_guard<std::mutex> hold(guard->lock);
            if (guard->object)
                Post(guard->object, std::move(call));
            return;
        }
        std::shared_ptr<Completion> completion;
        {
            std::lock_guard<std::mutex> hold(guard->lock);
            if (!guard->object)
                return;
            if (guard->object->thread() == QThread::currentThread()) {
                // Run below, outside the lock: the slot may destroy the
                // receiver.
            } else {
                completion = PostWaitable(guard->object, std::move(call));
                if (!completion)
                    return;
            }
        }
        if (completion)
            completion->Wait();
        else
            call();
    };
}

}  // namespace detail

// A queued typed connection between threads: `slot` of `receiver` runs on the
// receiver's thread with copies of the signal's arguments taken when it was
// emitted. Qt::BlockingQueuedConnection makes the emitting thread wait until
// the slot has run. The connection goes with the sender or the receiver, as
// Qt's own does; a signal emitted while the receiver is being destroyed is
// dropped.
template <typename Sender, typename Signal, typename Obj, typename Slot>
QMetaObject::Connection Connect(const Sender* sender, Signal signal, Obj* receiver, Slot slot,
                                Qt::ConnectionType type = Qt::QueuedConnection) {
    using SignalArgs = typename QtPrivate::FunctionPointer<Signal>::Arguments;
    using SlotInfo = QtPrivate::FunctionPointer<Slot>;
    static_assert(SlotInfo::IsPointerToMemberFunction, "the slot is a member of the receiver");
    static_assert(static_cast<int>(SlotInfo::ArgumentCount) <=
                      static_cast<int>(QtPrivate::FunctionPointer<Signal>::ArgumentCount),
                  "the slot takes more arguments than the signal gives");
    auto guard = std::make_shared<detail::Receiver>(receiver);
    QObject::connect(receiver, &QObject::destroyed, [guard] {
        std::lock_guard<std::mutex> hold(guard->lock);
        guard->object = nullptr;
    });
    const bool blocking = type == Qt::BlockingQueuedConnection;
    // The forwarder (and the guard it holds) is made here and called on the
    // emitting threads, through Qt's connection list: marked like a posted
    // call.
    auto forwarder = detail::ConnectForwarder<Obj, Slot>(guard, receiver, slot, blocking, SignalArgs{});
    return QObject::connect(sender, signal, receiver,
                            detail::Marked<decltype(forwarder)>(std::move(forwarder)),
                            Qt::DirectConnection);
}

}  // namespace crossthread
