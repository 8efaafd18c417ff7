// The fake virtual host controller library on its own: loaded with dlopen
// like the service loads it, with this test playing the device side.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "FakeVhciTranscript.h"
#include "HqWire.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Checks the controller library from the using side: it loads the exports, and a Device object
// answers the host's messages as a small composite device would. Host threads deliver messages to
// Device::OnMsg, which records and queues them; the Device's own thread builds the replies and
// hands them back through handle_msg. The tests then compare the messages received and the
// transcript with the expected sequence. The library keeps one global state, so a test that
// initialises it has to release it, and before its Device is destroyed.
typedef void (*LogCb)(const char*, const void*);
typedef void (*MsgCb)(const void*, const void*);
typedef void (*EventCb)(unsigned, const void*);

struct Api {
    void* handle = nullptr;
    int (*init)(LogCb, MsgCb, EventCb, const void*) = nullptr;
    int (*attach)(unsigned) = nullptr;
    int (*detach)(unsigned) = nullptr;
    int (*handle_msg)(void*) = nullptr;
    void (*release)() = nullptr;
};

// A failed dlopen returns an Api with all pointers null; SetUp checks the handle first and then
// the five functions. The handle is not closed, so a further Load in the same process gets the
// same library with its state intact.
Api Load() {
    Api api;
    api.handle = dlopen(FAKEVHCI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!api.handle)
        return api;
    api.init = reinterpret_cast<decltype(api.init)>(dlsym(api.handle, "QxuvcInit"));
    api.attach = reinterpret_cast<decltype(api.attach)>(dlsym(api.handle, "QxuvcAttach"));
    api.detach = reinterpret_cast<decltype(api.detach)>(dlsym(api.handle, "QxuvcDetach"));
    api.handle_msg =
        reinterpret_cast<decltype(api.handle_msg)>(dlsym(api.handle, "QxuvcHandleDeviceMsg"));
    api.release = reinterpret_cast<decltype(api.release)>(dlsym(api.handle, "QxuvcRelease"));
    return api;
}

// Composite test device: HID with interrupt IN 0x81 (8 bytes), vendor
// interface with bulk OUT 0x02 and bulk IN 0x82; product string "Sim".
const std::vector<uint8_t> kDevice = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x34,
                                      0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0,  1};
// The total length 57, 0 in the first row must equal the sum of the descriptor lengths, 9 + 9 + 9
// + 7 + 9 + 7 + 7 = 57, because the host reads it there to size its second request.
const std::vector<uint8_t> kConfig = {
    9, 2,    57,   0,    2,  1,    0,    0x80, 50,  // configuration, 2 interfaces
    9, 4,    0,    0,    1,  3,    0,    0,    0,   // interface 0: HID
    9, 0x21, 0x11, 0x01, 0,  1,    0x22, 30,   0,   // HID descriptor
    7, 5,    0x81, 3,    8,  0,    4,               // interrupt IN 0x81
    9, 4,    1,    0,    2,  0xFF, 0,    0,    0,   // interface 1: vendor
    7, 5,    0x02, 2,    64, 0,    0,               // bulk OUT 0x02
    7, 5,    0x82, 2,    64, 0,    0,               // bulk IN 0x82
};
const std::vector<uint8_t> kProduct = {8, 3, 'S', 0, 'i', 0, 'm', 0};

// Plays the device side: answers from its own thread, as the service does.
class Device {
public:
    explicit Device(Api api) : api_(api) {
        thread_ = std::thread([this] { Run(); });
    }
    // Stops the answering thread without working off the queue. The library has to be released
    // before this, since it holds a pointer to the object until then.
    ~Device() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }

    // Runs on a host thread of the library. The message is copied because the sender's buffer
    // lives only as long as the call: 33 header bytes plus the size found at offset 29.
    static void OnMsg(const void* msg, const void* param) {
        auto* self = const_cast<Device*>(static_cast<const Device*>(param));
        const uint8_t* p = static_cast<const uint8_t*>(msg);
        std::vector<uint8_t> m(p, p + 33 + hqwire::Get32(p + 29));
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->received_.push_back(m);
        self->callerThreads_.push_back(std::this_thread::get_id());
        // Byte 33 of a submit is the endpoint address. Masking off the direction bit leaves the
        // endpoint number, so 0x81 counts as a poll while 0x02 and 0x82 do not.
        if (m[0] == hqwire::kSubmitUrb && (m[33] & 0x7F) == 1) {
            ++self->pollsInFlight_;
            self->maxPollsInFlight_ = std::max(self->maxPollsInFlight_, self->pollsInFlight_);
        }
        self->queue_.push_back(std::move(m));
        self->cv_.notify_all();
    }

    void SetBindResult(int32_t r) { bindResult_ = r; }
    void HoldPolls(bool hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdPolls_ = hold;
        cv_.notify_all();
    }

    // Waits until `pred` holds over the received messages.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
        // pred runs with mutex_ held, so it must work on the list it is given and not call
        // Received or another locking getter.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(received_); });
    }
    std::vector<std::vector<uint8_t>> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<std::thread::id> CallerThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return callerThreads_;
    }
    int MaxPollsInFlight() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxPollsInFlight_;
    }

private:
    // Builds the reply to one message, or returns an empty vector for a type that gets none, in
    // which case Run sends nothing.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& m) {
        auto h = *hqwire::ParseHeader(m.data(), m.size());
        if (h.type == hqwire::kDeviceBind) {
            auto ack = hqwire::MakeMessage(hqwire::kDeviceBindAck, h.address,
                                           uint32_t(hqwire::kBindAckSize));
            hqwire::Put32(ack, hqwire::kBindAckResult, uint32_t(bindResult_));
            return ack;
        }
        if (h.type == hqwire::kCtrlTransfer) {
            const uint8_t rt = m[41], req = m[42];
            const uint16_t value = hqwire::Get16(&m[43]), length = hqwire::Get16(&m[47]);
            std::vector<uint8_t> data;
            if (rt == 0x80 && req == 6) {
                const uint8_t type = uint8_t(value >> 8);
                data = type == 1 ? kDevice : type == 2 ? kConfig : kProduct;
                if (data.size() > length)
                    data.resize(length);
            }
            // An IN reply reserves the whole requested length even when less data exists. The
            // product string request asks for 255 bytes and gets 8, so the body is 16 + 255 = 271
            // bytes while the count stored at offset 45 is 8.
            const uint16_t room = (rt & 0x80) ? length : 0;
            auto r =
                hqwire::MakeMessage(hqwire::kCtrlTransferAck, h.address, 16u + room, h.handler);
            // The eight setup bytes are echoed at the start of the body, which lets the test find
            // the product reply by its descriptor type.
            std::copy(m.begin() + 41, m.begin() + 49, r.begin() + 33);
            hqwire::Put32(r, 45, uint32_t(data.size()));
            std::copy(data.begin(), data.end(), r.begin() + 49);
            return r;
        }
        if (h.type == hqwire::kSubmitUrb) {
            const uint8_t ep = m[33];
            const uint32_t length = hqwire::Get32(&m[42]);
            if (!(ep & 0x80)) {
                // OUT data begins at offset 46 and is kept so that the next IN on 0x82 returns it,
                // which is what makes the host report the loopback as ok.
                kept_.assign(m.begin() + 46, m.end());
                auto r = hqwire::MakeMessage(hqwire::kSubmitUrbAck, h.address, 4, h.handler);
                hqwire::Put32(r, 33, length);
                return r;
            }
            std::vector<uint8_t> data = ep == 0x82 ? kept_ : std::vector<uint8_t>(length, 0xA5);
            if (data.size() > length)
                data.resize(length);
            auto r = hqwire::MakeMessage(hqwire::kSubmitUrbAck, h.address, 4 + length, h.handler);
            hqwire::Put32(r, 33, uint32_t(data.size()));
            std::copy(data.begin(), data.end(), r.begin() + 37);
            return r;
        }
        return {};
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] {
                if (stop_)
                    return true;
                for (auto& m : queue_)
                    if (!(holdPolls_ && m[0] == hqwire::kSubmitUrb && (m[33] & 0x7F) == 1))
                        return true;
                return false;
            });
            if (stop_)
                return;
            // Uses the same condition as the wait above, with the lock held in between, so a match
            // is certain. If the two conditions ever differed, the iterator could be the end of
            // the queue and the move below would be invalid.
            auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& m) {
                return !(holdPolls_ && m[0] == hqwire::kSubmitUrb && (m[33] & 0x7F) == 1);
            });
            std::vector<uint8_t> m = std::move(*it);
            queue_.erase(it);
            // Counted down before the reply goes out: the host sends its next poll as soon as it
            // has the answer, and a later decrement could make one poll at a time look like two.
            if (m[0] == hqwire::kSubmitUrb && (m[33] & 0x7F) == 1)
                --pollsInFlight_;
            auto reply = Answer(m);
            // The lock is dropped for the call into the library, so host threads can deliver
            // through OnMsg meanwhile.
            lock.unlock();
            if (!reply.empty())
                api_.handle_msg(reply.data());
            lock.lock();
        }
    }

    Api api_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<std::vector<uint8_t>> received_;
    std::vector<std::thread::id> callerThreads_;
    std::vector<uint8_t> kept_;
    // Atomic because SetBindResult writes it without mutex_. The default 1 is what the host takes
    // as a successful bind.
    std::atomic<int32_t> bindResult_{1};
    int pollsInFlight_ = 0;
    int maxPollsInFlight_ = 0;
    bool holdPolls_ = false;
    bool stop_ = false;
    std::thread thread_;
};

size_t CountPolls(const std::vector<std::vector<uint8_t>>& all) {
    return size_t(std::count_if(all.begin(), all.end(), [](const auto& m) {
        return m[0] == hqwire::kSubmitUrb && m[33] == 0x81;
    }));
}

class FakeVhciTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library reads this variable inside init, so it has to be set before that. The file
        // lies in the test's own directory because the library appends to it.
        setenv("FAKEVHCI_TRANSCRIPT", (dir_ / "transcript").c_str(), 1);
        api_ = Load();
        ASSERT_NE(api_.handle, nullptr) << dlerror();
        ASSERT_TRUE(api_.init && api_.attach && api_.detach && api_.handle_msg && api_.release);
    }
    std::vector<fakevhci::Entry> Transcript() {
        return fakevhci::ParseTranscript(testsupport::ReadFile(dir_ / "transcript"));
    }
    // Waits until the host of `address` has written `event` to the
    // transcript; it writes each step after the messages of that step.
    bool WaitForHostEvent(unsigned address, const std::string& event) {
        return testsupport::WaitFor([&] {
            const auto events = fakevhci::HostEvents(Transcript(), address);
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    testsupport::TempDir dir_;
    Api api_;
};

TEST_F(FakeVhciTest, AttachBindsFromItsOwnThreadAndRunsTheHostScript) {
    Device device(api_);
    ASSERT_EQ(api_.init(nullptr, &Device::OnMsg, nullptr, &device), 0);
    // Set before attach, when no host exists yet, so the first poll cannot slip through.
    device.HoldPolls(true);
    ASSERT_EQ(api_.attach(3), 0);
    // Polls are held back: exactly one stays outstanding, none follows it
    // (the most ever in flight is checked below).
    ASSERT_TRUE(device.WaitFor([](const auto& all) { return CountPolls(all) >= 1; }));
    EXPECT_EQ(CountPolls(device.Received()), 1u);
    device.HoldPolls(false);
    ASSERT_TRUE(device.WaitFor([](const auto& all) { return CountPolls(all) >= 50; }));
    EXPECT_EQ(device.MaxPollsInFlight(), 1);

    const auto received = device.Received();
    ASSERT_GE(received.size(), 8u);
    // The bind comes first, for the attached address, never on the caller's
    // thread.
    EXPECT_EQ(received[0][0], hqwire::kDeviceBind);
    EXPECT_EQ(hqwire::Get32(&received[0][25]), 3u);
    for (auto id : device.CallerThreads())
        EXPECT_NE(id, std::this_thread::get_id());

    // Enumeration in order: device, configuration header, whole
    // configuration, product string in US English with room for 255 bytes,
    // then configuration 1.
    struct Setup {
        uint8_t rt, req;
        uint16_t value, index, length;
    };
    // The values follow from the test device: 57 is the total length in kConfig, and 0x0302
    // combines string type 3 with the product index 2 from byte 15 of kDevice.
    const Setup expected[] = {{0x80, 6, 0x0100, 0, 18},
                              {0x80, 6, 0x0200, 0, 9},
                              {0x80, 6, 0x0200, 0, 57},
                              {0x80, 6, 0x0302, 0x0409, 255},
                              {0x00, 9, 1, 0, 0}};
    for (size_t i = 0; i < 5; ++i) {
        const auto& m = received[1 + i];
        SCOPED_TRACE(i);
        ASSERT_EQ(m[0], hqwire::kCtrlTransfer);
        EXPECT_EQ(hqwire::Get32(&m[25]), 3u);
        EXPECT_EQ(m[41], expected[i].rt);
        EXPECT_EQ(m[42], expected[i].req);
        EXPECT_EQ(hqwire::Get16(&m[43]), expected[i].value);
        EXPECT_EQ(hqwire::Get16(&m[45]), expected[i].index);
        EXPECT_EQ(hqwire::Get16(&m[47]), expected[i].length);
    }
    // Bulk loopback: OUT 0x02 with data, then IN 0x82 of the same length.
    EXPECT_EQ(received[6][0], hqwire::kSubmitUrb);
    EXPECT_EQ(received[6][33], 0x02);
    EXPECT_EQ(received[6][38], hqwire::kUrbBulk);
    EXPECT_EQ(received[7][33], 0x82);
    EXPECT_EQ(hqwire::Get32(&received[7][42]), 64u);
    EXPECT_EQ(received[8][33], 0x81);
    EXPECT_EQ(received[8][38], hqwire::kUrbInterrupt);
    EXPECT_EQ(hqwire::Get32(&received[8][42]), 8u);

    ASSERT_EQ(api_.detach(3), 0);
    // The host may have passed its stop test just before the detach, so one more poll is allowed.
    // Waiting for "stopped" makes the count final.
    const size_t pollsAtDetach = CountPolls(device.Received());
    ASSERT_TRUE(WaitForHostEvent(3, "stopped"));
    EXPECT_LE(CountPolls(device.Received()), pollsAtDetach + 1);
    api_.release();

    const auto transcript = Transcript();
    auto events = fakevhci::HostEvents(transcript, 3);
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(events[0], "sent bind");
    EXPECT_EQ(events[1], "bound");
    EXPECT_EQ(events[2], "device-descriptor " + hqwire::Hex(kDevice.data(), kDevice.size()));
    EXPECT_EQ(events[3], "config-descriptor " + hqwire::Hex(kConfig.data(), kConfig.size()));
    EXPECT_EQ(events[4], "product-string actual=8 data=" + hqwire::Hex(kProduct.data(), 8));
    EXPECT_EQ(events[5], "set-configuration 0");
    EXPECT_EQ(events[6].rfind("loopback ok ", 0), 0u) << events[6];
    EXPECT_EQ(events[7], "poll start 129");
    EXPECT_EQ(transcript.front().kind, "init");
    // Holds because the library joins its host threads before it writes the release line.
    EXPECT_EQ(transcript.back().kind, "release");
    EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(),
                            [](const auto& e) { return e.kind == "detach" && e.address == 3; }));
    // Every reply the library received is in the transcript whole.
    const auto product = std::find_if(transcript.begin(), transcript.end(), [](const auto& e) {
        // The body starts with the echoed setup bytes, so data[3] is the high byte of the
        // requested value; 3 marks a string descriptor, as in 0x0302.
        return e.kind == "msg" && e.header.type == hqwire::kCtrlTransferAck && e.data.size() > 16 &&
               e.data[3] == 3;
    });
    ASSERT_NE(product, transcript.end());
    EXPECT_EQ(product->header.size, 16u + 255u);
    EXPECT_EQ(std::vector<uint8_t>(product->data.begin() + 16, product->data.begin() + 24),
              kProduct);
}

TEST_F(FakeVhciTest, FailedBindStartsNoHostTraffic) {
    Device device(api_);
    device.SetBindResult(0);
    ASSERT_EQ(api_.init(nullptr, &Device::OnMsg, nullptr, &device), 0);
    ASSERT_EQ(api_.attach(1), 0);
    ASSERT_TRUE(device.WaitFor([](const auto& all) { return !all.empty(); }));
    ASSERT_TRUE(WaitForHostEvent(1, "bind failed 0"));
    EXPECT_EQ(device.Received().size(), 1u);
    api_.release();
    auto events = fakevhci::HostEvents(Transcript(), 1);
    // These are "sent bind" and the failure; "stopped" is written only by a host that was bound.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "bind failed 0");
}

TEST_F(FakeVhciTest, RefusesCallsOutOfOrderAndBadAddresses) {
    Device device(api_);
    EXPECT_EQ(api_.attach(1), -3);  // before init
    setenv("FAKEVHCI_SCRIPT", "bind", 1);
    ASSERT_EQ(api_.init(nullptr, &Device::OnMsg, nullptr, &device), 0);
    EXPECT_EQ(api_.init(nullptr, &Device::OnMsg, nullptr, &device), -4);
    // Accepted addresses run from 1 to 254, so 0 and 255 are the nearest refused values on either
    // side.
    EXPECT_EQ(api_.attach(0), -2);
    EXPECT_EQ(api_.attach(255), -2);
    EXPECT_EQ(api_.attach(7), 0);
    EXPECT_EQ(api_.attach(7), -7);
    EXPECT_EQ(api_.detach(8), -1);
    // Bind only: after the acknowledgement the host stays silent.
    ASSERT_TRUE(device.WaitFor([](const auto& all) { return !all.empty(); }));
    ASSERT_TRUE(WaitForHostEvent(7, "bound"));
    EXPECT_EQ(device.Received().size(), 1u);
    api_.release();
    // The environment outlives the test within this process; left set, the variable would keep a
    // later test from running the host script.
    unsetenv("FAKEVHCI_SCRIPT");
}

TEST_F(FakeVhciTest, InitResultCanBeForced) {
    setenv("FAKEVHCI_INIT_RESULT", "-6", 1);
    // The null parameter is not used here, because the forced result returns before the callbacks
    // are stored. For the same reason no release is needed afterwards.
    EXPECT_EQ(api_.init(nullptr, &Device::OnMsg, nullptr, nullptr), -6);
    unsetenv("FAKEVHCI_INIT_RESULT");
}

}  // namespace
