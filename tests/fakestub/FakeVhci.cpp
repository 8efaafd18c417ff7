// A small scripted libQXUsbVhciCtrl with the five exports the service binds,
// driven by the test through FakeVhciGetState().
#include "FakeStub.h"
#include "QXUsb/QXUsbVhciCtrl.h"

// Records what the service hands to a virtual host controller library and lets a test script the
// outcome. The exports work on the one FakeVhciState that FakeVhciGetState returns: init stores
// the callbacks through which the test later emits messages, while attach and message calls note
// their argument and then run an optional hook on the caller's thread.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
FakeVhciState& State() {
    static FakeVhciState state;
    return state;
}
}  // namespace

FAKE_EXPORT FakeVhciState* FakeVhciGetState() {
    return &State();
}

FAKE_EXPORT QXUsbVhciCtrl::RESULT QxuvcInit(OnFakeVhciLog cb_log, OnFakeVhciDeviceMsg cb_msg,
                                            OnFakeVhciEvent cb_event, const void* param) {
    FakeVhciState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log = cb_log;
    s.device_msg = cb_msg;
    s.event = cb_event;
    s.param = param;
    return static_cast<QXUsbVhciCtrl::RESULT>(s.init_result);
}

FAKE_EXPORT QXUsbVhciCtrl::RESULT QxuvcAttach(unsigned address) {
    FakeVhciState& s = State();
    std::function<void(unsigned)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.attached.push_back(address);
        // The hook is copied under the lock but run after it is dropped, so it may lock the state
        // or call another export, such as QxuvcDetach, without blocking on itself.
        hook = s.on_attach;
    }
    if (hook)
        hook(address);
    return QXUsbVhciCtrl::RESULT_OK;
}

FAKE_EXPORT QXUsbVhciCtrl::RESULT QxuvcDetach(unsigned address) {
    FakeVhciState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.detached.push_back(address);
    return QXUsbVhciCtrl::RESULT_OK;
}

FAKE_EXPORT QXUsbVhciCtrl::RESULT QxuvcHandleDeviceMsg(MSG_HEADER* msg) {
    FakeVhciState& s = State();
    std::function<void(MSG_HEADER*)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
        s.handled.emplace_back(bytes, bytes + sizeof(MSG_HEADER) + msg->size);
        hook = s.on_handle;
    }
    if (hook)
        hook(msg);
    return QXUsbVhciCtrl::RESULT_OK;
}

// Counts the call and leaves the stored callbacks set.
FAKE_EXPORT void QxuvcRelease() {
    FakeVhciState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.release_calls;
}
