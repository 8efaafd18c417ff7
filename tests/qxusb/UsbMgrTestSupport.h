#pragma once
// In-process harness for the service core: a CUsbMgr whose client end is a
// socketpair, the scripted libraries of tests/fakestub, and byte-level
// builders for device records, USB-sharing messages and descriptors written
// from the wire tables (independent of the service's own structs).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeStub.h"
#include "QxUsbTestSupport.h"
#include "UsbMgr.h"
#include "Wait.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

inline std::string FakeDir() {
    return std::string(FAKESTUB_DIR);
}

inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get16(const Bytes& b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
inline uint64_t Get64(const Bytes& b, size_t at) {
    return uint64_t(Get32(b, at)) | uint64_t(Get32(b, at + 4)) << 32;
}

// Message: type at 0, timeout 1, request 5, response 9, chain 13, handler 17,
// address 25, size 29, payload from 33.
inline Bytes Msg(uint8_t type, uint32_t address, Bytes payload = {}, int32_t request = 0,
                 uint64_t handler = 0) {
    Bytes b(33 + payload.size(), 0);
    b[0] = type;
    Put32(b, 5, static_cast<uint32_t>(request));
    Put64(b, 17, handler);
    Put32(b, 25, address);
    Put32(b, 29, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), b.begin() + 33);
    return b;
}
inline uint8_t MsgType(const Bytes& m) {
    return m[0];
}
inline int32_t MsgRequest(const Bytes& m) {
    return static_cast<int32_t>(Get32(m, 5));
}
inline uint64_t MsgHandler(const Bytes& m) {
    return Get64(m, 17);
}
inline uint32_t MsgAddress(const Bytes& m) {
    return Get32(m, 25);
}

// Bind acknowledgement: result at 33, serial at 65719, payload 65878 bytes.
inline Bytes BindAck(uint32_t address, int32_t result, const std::string& serial = "") {
    Bytes payload(65878, 0);
    Put32(payload, 0, static_cast<uint32_t>(result));
    std::memcpy(payload.data() + 65719 - 33, serial.data(), serial.size());
    return Msg(39, address, payload);
}

// Device-data record: version, id length (with NUL), type, payload length,
// id, payload.
inline Bytes Record(const std::string& hardware_id, int8_t type, const Bytes& payload,
                    uint16_t version = 2) {
    Bytes b(9, 0);
    Put16(b, 0, version);
    Put16(b, 2, static_cast<uint16_t>(hardware_id.size() + 1));
    b[4] = static_cast<uint8_t>(type);
    Put32(b, 5, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), hardware_id.begin(), hardware_id.end());
    b.push_back(0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

struct Rec {
    uint16_t version = 0;
    std::string hardware_id;
    int8_t type = 0;
    Bytes payload;
};

inline bool ParseRecord(const Bytes& b, Rec* r) {
    if (b.size() < 9)
        return false;
    r->version = Get16(b, 0);
    const uint16_t id_len = Get16(b, 2);
    r->type = static_cast<int8_t>(b[4]);
    const uint32_t len = Get32(b, 5);
    if (9u + id_len + len != b.size() || id_len == 0)
        return false;
    r->hardware_id.assign(reinterpret_cast<const char*>(b.data() + 9), id_len - 1);
    r->payload.assign(b.begin() + 9 + id_len, b.end());
    return true;
}

inline std::string HwId(uint16_t vid, uint16_t pid, uint32_t address) {
    char text[17];
    std::snprintf(text, sizeof(text), "%04X%04X%08X", vid, pid, address);
    return text;
}

// Descriptor builders.
inline Bytes DeviceDesc(uint16_t vid, uint16_t pid, uint8_t device_class, uint8_t iproduct = 2) {
    Bytes d(18, 0);
    d[0] = 18;
    d[1] = 1;
    d[4] = device_class;
    Put16(d, 8, vid);
    Put16(d, 10, pid);
    d[15] = iproduct;
    d[17] = 1;
    return d;
}
inline Bytes ConfigDesc(uint8_t interfaces) {
    Bytes d(9, 0);
    d[0] = 9;
    d[1] = 2;
    d[4] = interfaces;
    return d;
}
inline Bytes InterfaceDesc(uint8_t number, uint8_t endpoints, uint8_t cls, uint8_t sub = 0,
                           uint8_t proto = 0) {
    Bytes d(9, 0);
    d[0] = 9;
    d[1] = 4;
    d[2] = number;
    d[4] = endpoints;
    d[5] = cls;
    d[6] = sub;
    d[7] = proto;
    return d;
}
inline Bytes EndpointDesc(uint8_t address, uint8_t attributes = 3) {
    Bytes d(7, 0);
    d[0] = 7;
    d[1] = 5;
    d[2] = address;
    d[3] = attributes;
    return d;
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A single-interface device of the given class with one interrupt-IN 0x81.
inline Bytes SimpleDescriptors(uint16_t vid, uint16_t pid, uint8_t cls) {
    return Concat(
        {DeviceDesc(vid, pid, 0), ConfigDesc(1), InterfaceDesc(0, 1, cls), EndpointDesc(0x81)});
}

inline QXUsbStubCtrl::DeviceInfo Device(uint16_t vid, uint16_t pid, uint32_t address,
                                        const Bytes& descriptors, const std::string& product,
                                        const std::string& vendor = "Maker",
                                        const std::string& serial = "") {
    QXUsbStubCtrl::DeviceInfo info;
    std::memset(&info, 0, sizeof(info));
    info.VendorID = vid;
    info.ProductID = pid;
    std::snprintf(info.VendorName, sizeof(info.VendorName), "%s", vendor.c_str());
    std::snprintf(info.ProductName, sizeof(info.ProductName), "%s", product.c_str());
    std::memcpy(info.Descriptors, descriptors.data(),
                std::min(descriptors.size(), sizeof(info.Descriptors)));
    std::snprintf(info.Serial, sizeof(info.Serial), "%s", serial.c_str());
    info.Speed = 2;
    info.Address = address;
    const std::string id = HwId(vid, pid, address);
    std::memcpy(info.HardwareID, id.c_str(), 17);
    return info;
}

struct Packet {
    uint8_t type = 0;
    Bytes data;
    std::string Text() const {
        return std::string(reinterpret_cast<const char*>(data.data()),
                           strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    Rec Record() const {
        Rec r;
        EXPECT_TRUE(ParseRecord(data, &r));
        return r;
    }
};

// Opens a scripted library before the service does, so both share its state.
class LibraryHandle {
public:
    explicit LibraryHandle(const std::string& path) {
        handle_ = dlopen(path.c_str(), RTLD_NOW);
        EXPECT_NE(nullptr, handle_) << dlerror();
    }
    ~LibraryHandle() {
        if (handle_)
            dlclose(handle_);
    }
    template <typename T>
    T* Get(const char* getter) {
        auto fn = reinterpret_cast<T* (*)()>(dlsym(handle_, getter));
        return fn ? fn() : nullptr;
    }

private:
    void* handle_ = nullptr;
};

// The service core with one client on a socketpair.
class Harness {
public:
    Harness(USB_SERVICE_TYPE type, const std::string& library_dir,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(100),
            UsbMgrOptions options = UsbMgrOptions())
        : mgr_(std::make_unique<CUsbMgr>(type, library_dir, timeout, std::move(options))) {}
    ~Harness() {
        Disconnect();
        mgr_.reset();
    }
    CUsbMgr& mgr() { return *mgr_; }

    void Connect() {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        client_ = fds[0];
        connection_ = std::make_unique<SocketConnection>();
        ASSERT_TRUE(connection_->Accept(mgr_.get(), fds[1], false, 0, 0));
        mgr_->OnAccept(connection_.get());
    }
    void Disconnect() {
        if (client_ != -1)
            close(client_);
        client_ = -1;
        connection_.reset();
    }
    int client() const { return client_; }
    SocketConnection* connection() { return connection_.get(); }

    void SendPacket(uint8_t type, const Bytes& payload) {
        ASSERT_TRUE(qxtest::WriteAll(client_, qxtest::Header(type, uint32_t(payload.size()))));
        if (!payload.empty()) {
            ASSERT_TRUE(qxtest::WriteAll(client_, payload));
        }
    }
    void Cmd(const std::string& json) {
        Bytes payload(json.begin(), json.end());
        payload.push_back(0);
        SendPacket(2, payload);
    }
    void SendRecord(const Bytes& record) { SendPacket(3, record); }

    bool Read(Packet* packet, int timeout_ms = testsupport::kWaitLimitMs) {
        uint8_t header[5];
        if (!qxtest::ReadExact(client_, header, 5, timeout_ms))
            return false;
        packet->type = header[0];
        uint32_t length;
        std::memcpy(&length, header + 1, 4);
        packet->data.resize(length);
        return length == 0 || qxtest::ReadExact(client_, packet->data.data(), length, timeout_ms);
    }
    // The next packet, which must be a command answer.
    std::string ReadJson(int timeout_ms = testsupport::kWaitLimitMs) {
        Packet p;
        if (!Read(&p, timeout_ms))
            return "<nothing>";
        if (p.type != 2)
            return "<packet type " + std::to_string(p.type) + ">";
        EXPECT_FALSE(p.data.empty());
        EXPECT_EQ(0, p.data.back()) << "the answer ends with its NUL";
        return p.Text();
    }
    Rec ReadRecord(int timeout_ms = testsupport::kWaitLimitMs) {
        Packet p;
        if (!Read(&p, timeout_ms) || p.type != 3) {
            ADD_FAILURE() << "no device packet";
            return Rec();
        }
        return p.Record();
    }
    // Nothing was sent to the client before the answer to a ping sent now.
    // Commands, records and the library's calls on this thread are handled in
    // order, so whatever they had to answer would have come first.
    bool Silent() {
        Cmd("{\"cmd\":1}");
        return ReadJson() == "{\"cmd\":-1,\"result\":0}";
    }

private:
    std::unique_ptr<CUsbMgr> mgr_;
    std::unique_ptr<SocketConnection> connection_;
    int client_ = -1;
};

// Whether the service knows the device: a message the library reports for
// its address reaches the client as that device's record, while one for an
// address it does not know goes nowhere.
inline bool ForwardsFor(Harness& h, FakeStubState* state, uint32_t address,
                        const std::string& hardware_id) {
    state->Emit(Msg(14, address, Bytes(16, 0)));
    // What the report sent comes before the answer to a ping sent now.
    h.Cmd("{\"cmd\":1}");
    Packet p;
    if (!h.Read(&p)) {
        ADD_FAILURE() << "no answer";
        return false;
    }
    if (p.type == 2)
        return false;
    const Rec r = p.Record();
    EXPECT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
    EXPECT_EQ(hardware_id, r.hardware_id);
    return r.hardware_id == hardware_id;
}

inline rapidjson::Document ParseJson(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

}  // namespace usbtest

namespace usbtest {

// Stub mode on the scripted library, with one listed HID device that the
// rules allow.
class StubBase : public ::testing::Test {
protected:
    StubBase() = default;
    explicit StubBase(UsbMgrOptions options)
        : h{USB_SERVICE_TYPE_STUB, FakeDir(), std::chrono::milliseconds(100), std::move(options)} {}

    static constexpr uint16_t kVid = 0x1111;
    static constexpr uint16_t kPid = 0x0001;
    static constexpr uint32_t kAddress = 5;

    void SetUp() override {
        state = lib.Get<FakeStubState>("FakeStubGetState");
        ASSERT_NE(nullptr, state);
        ASSERT_EQ(0, h.mgr().Init());
        h.Connect();
    }
    void ListDevices(const std::vector<QXUsbStubCtrl::DeviceInfo>& devices,
                     const std::string& lists = ",\"white_list\":{\"class\":[3]}") {
        state->devices = devices;
        h.Cmd("{\"cmd\":256" + lists + "}");
        ASSERT_EQ(0, ParseJson(h.ReadJson())["result"].GetInt());
    }
    void ListOne() {
        ListDevices({Device(kVid, kPid, kAddress, SimpleDescriptors(kVid, kPid, 3), "Pad")});
    }
    std::string Id() const { return HwId(kVid, kPid, kAddress); }
    // The "attached" flag a list reply gives the device: set while the
    // client has a bind of it under way. The list keeps the filters.
    bool ListedAttached(const std::string& hardware_id) {
        h.Cmd("{\"cmd\":256}");
        const auto reply = ParseJson(h.ReadJson());
        for (const auto& e : reply["device_array"].GetArray())
            if (hardware_id == e["hardware_id"].GetString())
                return e["attached"].GetBool();
        ADD_FAILURE() << hardware_id << " is not listed";
        return false;
    }
    // Raw message record for the listed device.
    Bytes Raw(const Bytes& msg) const { return Record(Id(), DEVICE_DATA_TYPE_RAW_DATA, msg); }
    size_t Handled() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->handled.size();
    }
    Bytes HandledAt(size_t i) {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->handled.at(i);
    }
    void Ping() {
        h.Cmd("{\"cmd\":1}");
        ASSERT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
    }
    std::vector<uint32_t> Detached() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->detached;
    }
    // The device's push state as the service tells it when a client refuses
    // an offer: an offer that stands takes the refusal (and still stands),
    // any other state is named in the line that turns the answer away.
    // -1 when the service said neither.
    int PushState(const std::string& hardware_id) {
        h.SendRecord(Record(hardware_id, DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH, Bytes(14, 0)));
        Ping();
        const std::string prefix = "[" + hardware_id + "] recv device-data, push-mode return, ";
        const auto lines = log.Lines();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const size_t at = line->find(prefix);
            if (at == std::string::npos)
                continue;
            std::string said = line->substr(at + prefix.size());
            said.erase(said.find_last_not_of("\r\n") + 1);  // the line's end
            if (said == "not enable")
                return PUSH_TRY_ENABLE;
            if (said.rfind("status error ", 0) == 0)
                return std::stoi(said.substr(13));
            break;
        }
        return -1;
    }

    qxtest::CapturedLog log;
    LibraryHandle lib{FakeDir() + "/libQXUsbStubCtrl.so"};
    FakeStubState* state = nullptr;
    Harness h{USB_SERVICE_TYPE_STUB, FakeDir()};
};

}  // namespace usbtest
