#include "LiveObjects.h"

#include <QObject>
#include <QtGlobal>
#include <atomic>
#include <mutex>

// The hook table QtCore exports for debugging tools (its layout is fixed
// within Qt 5: version, size, Qt version, then the add, remove and startup
// callbacks).
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace testsupport {

namespace {

constexpr int kAddObject = 3;
constexpr int kRemoveObject = 4;
using ObjectCallback = void (*)(QObject*);

std::atomic<int64_t> growth{0};
// Read by whichever thread makes or destroys an object once the hooks are
// in: Qt reads its hook table without our instrumentation, so nothing else
// orders these reads after the writes that installed them.
std::atomic<ObjectCallback> previousAdd{nullptr};
std::atomic<ObjectCallback> previousRemove{nullptr};

void Added(QObject* object) {
    growth.fetch_add(1, std::memory_order_relaxed);
    if (ObjectCallback previous = previousAdd.load(std::memory_order_acquire))
        previous(object);
}

void Removed(QObject* object) {
    growth.fetch_sub(1, std::memory_order_relaxed);
    if (ObjectCallback previous = previousRemove.load(std::memory_order_acquire))
        previous(object);
}

}  // namespace

void StartCountingObjects() {
    static std::once_flag once;
    std::call_once(once, [] {
        previousAdd.store(reinterpret_cast<ObjectCallback>(qtHookData[kAddObject]), std::memory_order_release);
        previousRemove.store(reinterpret_cast<ObjectCallback>(qtHookData[kRemoveObject]),
                             std::memory_order_release);
        qtHookData[kRemoveObject] = reinterpret_cast<quintptr>(&Removed);
        qtHookData[kAddObject] = reinterpret_cast<quintptr>(&Added);
    });
}

int64_t ObjectGrowth() { return growth.load(std::memory_order_relaxed); }

}  // namespace testsupport
