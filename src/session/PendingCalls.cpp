#include "session/PendingCalls.h"

#include <memory>
#include <mutex>

namespace {
std::mutex& HookMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<std::function<void(const std::string&)>>& Hook() {
    // Never destroyed: sessions ending on the reaper thread while the
    // process exits still call through here.
    static auto* h = new std::shared_ptr<std::function<void(const std::string&)>>();
    return *h;
}
}  // namespace

void RecordPendingCall(const std::string& call) {
    std::shared_ptr<std::function<void(const std::string&)>> hook;
    {
        std::lock_guard<std::mutex> lock(HookMutex());
        hook = Hook();
    }
    if (hook && *hook)
        (*hook)(call);
}

void SetPendingCallHookForTest(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(HookMutex());
    Hook() = hook ? std::make_shared<std::function<void(const std::string&)>>(std::move(hook))
                  : nullptr;
}
