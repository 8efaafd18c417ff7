#pragma once
// Scripted stand-ins for the two USB libraries the service loads. A test
// opens the library itself first (the service's own dlopen then returns the
// same handle), fetches the state through the extra export and scripts it:
// the device list, the results, and what happens inside each call.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "QXUsbStubCtrl.h"

struct FakeStubState {
    std::mutex mutex;
    int init_result = 0;
    int init_calls = 0;
    int release_calls = 0;
    int max_binding = 0;
    OnQxuscLog log = nullptr;
    OnQxuscDeviceMsg device_msg = nullptr;
    void* param = nullptr;

    // The first list call answers the count of `devices` (or count_override
    // when not -1); the second fills from `fill` when fill_set, else from
    // `devices`, never more records than asked for.
    std::vector<QXUsbStubCtrl::DeviceInfo> devices;
    std::vector<QXUsbStubCtrl::DeviceInfo> fill;
    bool fill_set = false;
    int count_override = -1;
    int list_result_first = 0;
    int list_result_second = 0;
    int list_calls = 0;

    std::vector<std::vector<uint8_t>> handled;  // copies of every message handed in
    std::vector<uint32_t> detached;
    // Run inside QxuscHandleDeviceMsg / QxuscDetach, on the caller's thread.
    std::function<void(MSG_HEADER*)> on_handle;
    std::function<void(uint32_t)> on_detach;

    // Reports a message to the service, on the calling thread.
    void Emit(std::vector<uint8_t> msg) {
        if (device_msg)
            device_msg(reinterpret_cast<MSG_HEADER*>(msg.data()), param);
    }
    void Log(const char* text) {
        if (log)
            log(text, param);
    }
};

typedef void (*OnFakeVhciLog)(const char*, const void*);
typedef void (*OnFakeVhciDeviceMsg)(const void*, const void*);
typedef void (*OnFakeVhciEvent)(unsigned int, const void*);

struct FakeVhciState {
    std::mutex mutex;
    int init_result = 0;
    int release_calls = 0;
    OnFakeVhciLog log = nullptr;
    OnFakeVhciDeviceMsg device_msg = nullptr;
    OnFakeVhciEvent event = nullptr;
    const void* param = nullptr;
    std::vector<unsigned> attached;
    std::vector<unsigned> detached;
    std::vector<std::vector<uint8_t>> handled;
    std::function<void(unsigned)> on_attach;
    std::function<void(MSG_HEADER*)> on_handle;

    void Emit(std::vector<uint8_t> msg) {
        if (device_msg)
            device_msg(msg.data(), param);
    }
};

extern "C" FakeStubState* FakeStubGetState();
extern "C" FakeVhciState* FakeVhciGetState();
