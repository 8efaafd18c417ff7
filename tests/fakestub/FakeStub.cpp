// A libQXUsbStubCtrl with the six exports the service binds, driven by the
// test through FakeStubGetState(). Built also without one symbol to show how
// the service reacts to an incomplete library.
#include "FakeStub.h"

#include <cstring>

// Records what the service asks for and answers with what the test has set up. The exports that
// use the state share one instance and hold its mutex while touching it, so the test must take the
// same mutex to read or change it while calls may be running. Detach and message calls also run a
// hook supplied by the test, after the lock is released.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
FakeStubState& State() {
    static FakeStubState state;
    return state;
}

// The size field counts only the bytes after the header, so a size of 0 copies the header alone.
std::vector<uint8_t> Copy(const MSG_HEADER* msg) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    return std::vector<uint8_t>(bytes, bytes + sizeof(MSG_HEADER) + msg->size);
}
}  // namespace

FAKE_EXPORT FakeStubState* FakeStubGetState() {
    return &State();
}

#ifndef FAKESTUB_WITHOUT_INIT
FAKE_EXPORT QXUsbStubCtrl::RESULT QxuscInit(int max_binding_num, OnQxuscLog cb_log,
                                            OnQxuscDeviceMsg cb_device_msg, void* cb_param) {
    FakeStubState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.init_calls;
    s.max_binding = max_binding_num;
    s.log = cb_log;
    s.device_msg = cb_device_msg;
    s.param = cb_param;
    return static_cast<QXUsbStubCtrl::RESULT>(s.init_result);
}
#endif

FAKE_EXPORT QXUsbStubCtrl::RESULT QxuscDeviceChanged() {
    return QXUsbStubCtrl::RESULT_OK;
}

FAKE_EXPORT QXUsbStubCtrl::RESULT QxuscGetDeviceList(QXUsbStubCtrl::DeviceInfo* list, int* count) {
    FakeStubState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.list_calls;
    if (!count)
        return QXUsbStubCtrl::RESULT_ERROR_INVALID_PARAM;
    // A null list asks only for the number of devices. An override of 0 or more replaces the real
    // number: with 2 devices and an override of 5, the caller is told 5.
    if (!list) {
        *count = s.count_override >= 0 ? s.count_override : static_cast<int>(s.devices.size());
        return static_cast<QXUsbStubCtrl::RESULT>(s.list_result_first);
    }
    const auto& source = s.fill_set ? s.fill : s.devices;
    // A negative capacity counts as 0. The count is not written back: with room for 3 and a source
    // of 1, one entry is filled and the count stays 3.
    const size_t n = std::min(source.size(), static_cast<size_t>(*count < 0 ? 0 : *count));
    for (size_t i = 0; i < n; ++i)
        std::memcpy(&list[i], &source[i], sizeof(QXUsbStubCtrl::DeviceInfo));
    return static_cast<QXUsbStubCtrl::RESULT>(s.list_result_second);
}

FAKE_EXPORT QXUsbStubCtrl::RESULT QxuscDetach(uint32_t address) {
    FakeStubState& s = State();
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.detached.push_back(address);
        // Copied under the lock but called outside it, because the mutex is not recursive and a
        // hook that locks the state or calls another export would deadlock.
        hook = s.on_detach;
    }
    if (hook)
        hook(address);
    return QXUsbStubCtrl::RESULT_OK;
}

FAKE_EXPORT QXUsbStubCtrl::RESULT QxuscHandleDeviceMsg(MSG_HEADER* msg) {
    FakeStubState& s = State();
    std::function<void(MSG_HEADER*)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copied before the hook runs, so the record keeps the message as it arrived.
        s.handled.push_back(Copy(msg));
        hook = s.on_handle;
    }
    if (hook)
        hook(msg);
    return QXUsbStubCtrl::RESULT_OK;
}

#ifndef FAKESTUB_WITHOUT_RELEASE
FAKE_EXPORT void QxuscRelease() {
    FakeStubState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.release_calls;
}
#endif
