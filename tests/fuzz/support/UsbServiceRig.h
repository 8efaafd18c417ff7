#pragma once
// The USB service core in-process for the fuzz targets: a CUsbMgr of either
// mode on the scripted libraries, fed packets through its receive entry. A
// rig is made fresh for every input so that no input leaves state (filter
// lists, attach slots, devices) behind for the next one.
#include <dlfcn.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeStub.h"
#include "UsbMgr.h"

namespace fuzzusb {

using Bytes = std::vector<uint8_t>;

// The service logs through the registered logger; a null sink at trace level
// still formats every message, so the log lines built from peer values run
// too.
inline void InstallNullLogger() {
    static const bool installed = [] {
        auto logger = spdlog::create<spdlog::sinks::null_sink_mt>("OBJ");
        logger->set_level(spdlog::level::trace);
        return true;
    }();
    (void)installed;
}

inline void* OpenLibrary(const char* file) {
    const std::string path = std::string(FUZZ_FAKESTUB_DIR) + "/" + file;
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        std::fprintf(stderr, "fuzz rig: %s\n", dlerror());
        std::abort();
    }
    return handle;
}

// The scripted libraries stay open for the whole run, so the service's own
// dlopen shares their state.
inline FakeStubState* StubState() {
    static FakeStubState* state = [] {
        auto get = reinterpret_cast<FakeStubState* (*)()>(
            dlsym(OpenLibrary("libQXUsbStubCtrl.so"), "FakeStubGetState"));
        return get ? get() : nullptr;
    }();
    return state;
}
inline FakeVhciState* VhciState() {
    static FakeVhciState* state = [] {
        auto get = reinterpret_cast<FakeVhciState* (*)()>(
            dlsym(OpenLibrary("libQXUsbVhciCtrl.so"), "FakeVhciGetState"));
        return get ? get() : nullptr;
    }();
    return state;
}

inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// A library message: type 0, request 5, handler 17, address 25, size 29,
// payload from 33.
inline Bytes Msg(uint8_t type, uint32_t address, size_t payload = 0) {
    Bytes b(33 + payload, 0);
    b[0] = type;
    Put32(b, 25, address);
    Put32(b, 29, static_cast<uint32_t>(payload));
    return b;
}

// The id of the first listed device (stub mode) and of the device the
// virtual-mode rig attaches.
constexpr const char* kRigDeviceId = "1111000100000005";
constexpr uint32_t kRigDeviceAddress = 5;

inline Bytes MsgWith(uint8_t type, uint32_t address, const Bytes& payload, uint64_t handler) {
    Bytes b = Msg(type, address, payload.size());
    for (int i = 0; i < 8; ++i)
        b[17 + i] = uint8_t(handler >> (8 * i));
    std::copy(payload.begin(), payload.end(), b.begin() + 33);
    return b;
}

// A bind acknowledgement in its full size, with the serial at its place.
inline Bytes BindAck(uint32_t address, int32_t result, const char* serial) {
    Bytes b = Msg(39, address, 65878);
    Put32(b, 33, static_cast<uint32_t>(result));
    std::memcpy(b.data() + 65719, serial, std::strlen(serial));
    return b;
}

// Device-data record: version 2, id length with its NUL, type, payload
// length, id, payload.
inline Bytes Record(const char* hardware_id, int8_t type, const Bytes& payload) {
    const size_t id_length = std::strlen(hardware_id) + 1;
    Bytes b(9, 0);
    Put16(b, 0, 2);
    Put16(b, 2, static_cast<uint16_t>(id_length));
    b[4] = static_cast<uint8_t>(type);
    Put32(b, 5, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), hardware_id, hardware_id + id_length);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Device, configuration, interface (class cls) and one interrupt-IN 0x81.
inline Bytes Descriptors(uint16_t vid, uint16_t pid, uint8_t cls) {
    Bytes d(18 + 9 + 9 + 7, 0);
    d[0] = 18, d[1] = 1;
    Put16(d, 8, vid);
    Put16(d, 10, pid);
    d[17] = 1;
    d[18] = 9, d[19] = 2, d[22] = 1;
    d[27] = 9, d[28] = 4, d[31] = 1, d[32] = cls;
    d[36] = 7, d[37] = 5, d[38] = 0x81, d[39] = 3;
    return d;
}

inline QXUsbStubCtrl::DeviceInfo Device(uint16_t vid, uint16_t pid, uint32_t address, uint8_t cls,
                                        const char* product) {
    QXUsbStubCtrl::DeviceInfo info;
    std::memset(&info, 0, sizeof(info));
    info.VendorID = vid;
    info.ProductID = pid;
    std::snprintf(info.VendorName, sizeof(info.VendorName), "%s", "Maker");
    std::snprintf(info.ProductName, sizeof(info.ProductName), "%s", product);
    const Bytes descriptors = Descriptors(vid, pid, cls);
    std::memcpy(info.Descriptors, descriptors.data(), descriptors.size());
    info.Speed = 2;
    info.Address = address;
    std::snprintf(info.HardwareID, sizeof(info.HardwareID), "%04X%04X%08X", vid, pid, address);
    return info;
}

class Rig {
public:
    explicit Rig(USB_SERVICE_TYPE type) {
        InstallNullLogger();
        if (type == USB_SERVICE_TYPE_STUB) {
            FakeStubState* s = StubState();
            // Two HID devices of the same model (the list numbers them) and
            // a mass-storage device. Set once: every record is 64 KiB.
            static const bool listed = [s] {
                s->devices = {Device(0x1111, 0x0001, 5, 3, "Pad"),
                              Device(0x1111, 0x0001, 6, 3, "Pad"),
                              Device(0x2222, 0x0002, 8, 8, "Disk")};
                return true;
            }();
            (void)listed;
            s->handled.clear();
            s->detached.clear();
        } else {
            FakeVhciState* v = VhciState();
            v->attached.clear();
            v->detached.clear();
            v->handled.clear();
        }
        mgr_ = std::make_unique<CUsbMgr>(type, FUZZ_FAKESTUB_DIR);
        if (mgr_->Init() != JSON_CMD_RESULT_SUCCESS)
            std::abort();
    }
    CUsbMgr& mgr() { return *mgr_; }

    // One command packet as the client sends it: the JSON text and its NUL.
    void Command(const char* json) {
        Bytes text(json, json + std::strlen(json) + 1);
        mgr_->OnRecvData(&connection_, PACKET_TYPE_CMD, text.data(), text.size());
    }
    void Packet(uint8_t type, const uint8_t* data, size_t size) {
        mgr_->OnRecvData(&connection_, type, data, size);
    }

    // Stub mode: the devices listed, HID allowed.
    void ListDevices() { Command("{\"cmd\":256,\"white_list\":{\"class\":[3]}}"); }

    // Virtual mode: an attach of 1111000100000005 whose bind the library has
    // asked for, waiting for the acknowledgement record. rename asks for the
    // product name to be rewritten.
    void PendingAttach(bool rename = false) {
        Command(rename ? "{\"cmd\":512,\"hardware_id\":\"1111000100000005\",\"rename\":true,"
                         "\"new_device_name\":\"Fuzz Pad\"}"
                       : "{\"cmd\":512,\"hardware_id\":\"1111000100000005\"}");
        FakeVhciState* v = VhciState();
        if (!v->attached.empty())
            v->Emit(Msg(25, v->attached.back()));
    }
    // Virtual mode: the attach above, acknowledged: the device is in use.
    void CompleteAttach(bool rename) {
        PendingAttach(rename);
        SendRecord(DEVICE_DATA_TYPE_RAW_DATA, BindAck(kRigDeviceAddress, 1, "SER-1"));
    }
    // Virtual mode, after CompleteAttach: a poll of 0x81 seen, then the
    // peer's push offer for it accepted, so pushed data is queued.
    void EnablePush() {
        FakeVhciState* v = VhciState();
        if (!v->attached.empty())
            v->Emit(MsgWith(18, v->attached.back(), Bytes{0x81, 0, 0, 0}, 0x1234));
        SendRecord(DEVICE_DATA_TYPE_ENABLE_PUSH, Bytes{2, 0, 0, 0, 3, 0x81});
    }
    // Stub mode, after ListDevices: the first device bound for the client.
    void BindStub() {
        SendRecord(DEVICE_DATA_TYPE_RAW_DATA, Msg(25, kRigDeviceAddress));
        StubState()->Emit(BindAck(kRigDeviceAddress, 1, "SER-1"));
    }
    // One device-data record in a buffer of its exact size.
    void SendRecord(int8_t type, const Bytes& payload) {
        Bytes record = Record(kRigDeviceId, type, payload);
        Packet(PACKET_TYPE_DEVICE, record.data(), record.size());
    }

private:
    // Never connected: the service builds every answer, which goes nowhere.
    SocketConnection connection_;
    std::unique_ptr<CUsbMgr> mgr_;
};

}  // namespace fuzzusb
