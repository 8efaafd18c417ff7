// A stand-in for the outside virtual host controller library: the five
// functions the USB service binds in vhci mode, plus a scripted USB host
// that drives each attached device the way a real host stack would after
// enumeration. Everything it receives is written to a transcript file so
// that tests can check what reached the "controller".
//
// Environment:
//   FAKEVHCI_TRANSCRIPT   file that receives one line per event (appended)
//   FAKEVHCI_SCRIPT       "full" (default) or "bind": bind only, no host traffic
//   FAKEVHCI_INIT_RESULT  value QxuvcInit returns (default 0)
//   FAKEVHCI_WAIT_MS      how long the host waits for each reply (default 10000)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HqWire.h"

// Plays a virtual host controller with a USB host behind it, one thread per attached address.
// Attach starts the thread, which sends a bind through the message callback, waits for the
// acknowledgement and then, unless only the bind is wanted, enumerates the device, tries a bulk
// loopback and polls an interrupt endpoint. Replies come back through Handle, which writes them to
// the transcript and queues them in the inbox of the addressed host, where Wait picks them up.
// Init must succeed before the other calls have an effect, and Release joins the threads before it
// clears the callbacks.
#define FAKEVHCI_EXPORT extern "C" __attribute__((visibility("default")))

typedef void (*OnQxuvcLog)(const char* text, const void* param);
typedef void (*OnQxuvcDeviceMsg)(const void* msg, const void* param);
typedef void (*OnQxuvcEvent)(unsigned int event, const void* param);

namespace {

// FakeVhciTest compares against the bare numbers, for example -3 for an attach before init and -7
// for a second attach of the same address, so the values have to stay.
enum Result : int {
    kOk = 0,
    kError = -1,
    kInvalidParam = -2,
    kNotInit = -3,
    kInitTwice = -4,
    kBindTwice = -7
};

// Shared by the library's tables and the host's own thread, so it stays alive after Detach has
// taken it out of the map. The mutex guards inbox and stop. nextHandler is used by the host thread
// alone and needs no lock; it starts at 1 because Wait takes handler 0 as a match for any message.
struct Host {
    unsigned address = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> inbox;
    bool stop = false;
    uint64_t nextHandler = 1;
};

class Library {
public:
    // A host process that ends without the release call still stops and
    // joins the host threads here.
    ~Library() { Release(); }
    int Init(OnQxuvcLog log, OnQxuvcDeviceMsg msg, OnQxuvcEvent event, const void* param);
    int Attach(unsigned address);
    int Detach(unsigned address);
    int Handle(const void* msg);
    void Release();

private:
    void Transcript(const std::string& line);
    void Log(const std::string& text);
    void Send(const std::vector<uint8_t>& msg);
    void HostRoutine(std::shared_ptr<Host> host);
    // Waits for the next message of `type` (and `handler` when not 0); other
    // messages are skipped. Nothing on stop, time-out or an unbind.
    std::optional<std::vector<uint8_t>> Wait(Host& host, uint8_t type, uint64_t handler,
                                             int waitMs);
    std::optional<std::vector<uint8_t>> Exchange(Host& host, const std::vector<uint8_t>& request,
                                                 uint8_t replyType, const char* step);
    void RunScript(Host& host);

    std::mutex mutex_;  // callbacks, hosts, the transcript descriptor
    bool inited_ = false;
    OnQxuvcLog log_ = nullptr;
    OnQxuvcDeviceMsg msg_ = nullptr;
    const void* param_ = nullptr;
    int transcriptFd_ = -1;
    bool bindOnly_ = false;
    int waitMs_ = 10000;
    std::map<unsigned, std::shared_ptr<Host>> hosts_;
    // Detached hosts whose threads end on their own; joined at release
    // because the detach call itself may come with the caller's device lock
    // held, which the host thread's callback could be waiting for.
    std::vector<std::shared_ptr<Host>> retired_;
    // Innermost lock: Transcript is called with mutex_ held in Attach and with a host's mutex held
    // in Exchange, and nothing else is locked while this one is.
    std::mutex transcriptMutex_;
};

Library g_library;

int Library::Init(OnQxuvcLog log, OnQxuvcDeviceMsg msg, OnQxuvcEvent, const void* param) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inited_)
        return kInitTwice;
    if (!msg)
        return kInvalidParam;
    // A forced failure returns before anything is stored, so inited_ stays false and a later Init
    // is not refused with kInitTwice. A text that atoi reads as 0 gives the normal start.
    const char* forced = std::getenv("FAKEVHCI_INIT_RESULT");
    if (forced && std::atoi(forced) != 0)
        return std::atoi(forced);
    log_ = log;
    msg_ = msg;
    param_ = param;
    const char* script = std::getenv("FAKEVHCI_SCRIPT");
    bindOnly_ = script && std::string(script) == "bind";
    if (const char* wait = std::getenv("FAKEVHCI_WAIT_MS"))
        waitMs_ = std::max(1, std::atoi(wait));
    if (const char* path = std::getenv("FAKEVHCI_TRANSCRIPT")) {
        // This inner scope ends before Transcript is called below, which takes the same
        // non-recursive mutex and would otherwise block on itself.
        std::lock_guard<std::mutex> tlock(transcriptMutex_);
        transcriptFd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    inited_ = true;
    Transcript("init");
    Log("fake vhci ready");
    return kOk;
}

void Library::Transcript(const std::string& line) {
    std::lock_guard<std::mutex> lock(transcriptMutex_);
    if (transcriptFd_ < 0)
        return;
    std::string whole = line + "\n";
    // One write per line keeps lines whole even with several writers.
    const char* p = whole.data();
    size_t left = whole.size();
    while (left > 0) {
        ssize_t n = ::write(transcriptFd_, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

void Library::Log(const std::string& text) {
    if (log_)
        log_(text.c_str(), param_);
}

// Copies the callback and its parameter under mutex_ and makes the call with the lock released.
// The receiver may therefore answer through Handle from inside the callback, although Handle takes
// mutex_ itself.
void Library::Send(const std::vector<uint8_t>& msg) {
    OnQxuvcDeviceMsg cb;
    const void* param;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cb = msg_;
        param = param_;
    }
    if (cb)
        cb(msg.data(), param);
}

int Library::Attach(unsigned address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inited_)
        return kNotInit;
    Transcript("attach " + std::to_string(address));
    if (address == 0 || address > 254)
        return kInvalidParam;
    if (hosts_.count(address))
        return kBindTwice;
    auto host = std::make_shared<Host>();
    host->address = address;
    hosts_[address] = host;
    // mutex_ is still held while the thread starts, so its first Send waits until Attach is done:
    // the bind cannot reach the callback before the host is in the map and its thread member is
    // set. The lambda keeps its own reference to the host.
    host->thread = std::thread([this, host] { HostRoutine(host); });
    return kOk;
}

// Moves the host from the map to retired_ and tells its thread to stop, without waiting for it.
// From then on messages for the address are written to the transcript but not queued, and the
// address can be attached again with a fresh host.
int Library::Detach(unsigned address) {
    std::shared_ptr<Host> host;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inited_)
            return kNotInit;
        Transcript("detach " + std::to_string(address));
        auto it = hosts_.find(address);
        if (it == hosts_.end())
            return kError;
        host = it->second;
        hosts_.erase(it);
        retired_.push_back(host);
    }
    std::lock_guard<std::mutex> hlock(host->mutex);
    host->stop = true;
    host->cv.notify_all();
    return kOk;
}

// Expects one complete message: a header with the payload size at offset 29, then that many bytes.
// The copy lets the caller reuse its buffer once the call returns. A message for an address
// without a host is still recorded and answered with kOk.
int Library::Handle(const void* msg) {
    if (!msg)
        return kInvalidParam;
    const uint8_t* p = static_cast<const uint8_t*>(msg);
    const uint32_t size = hqwire::Get32(p + 29);
    std::vector<uint8_t> copy(p, p + hqwire::kHeaderSize + size);
    auto h = hqwire::ParseHeader(copy.data(), copy.size());
    std::shared_ptr<Host> host;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inited_)
            return kNotInit;
        auto it = hosts_.find(h->address);
        if (it != hosts_.end())
            host = it->second;
    }
    // Recorded before it is queued, so the line stands ahead of whatever the host writes in
    // response.
    Transcript("msg type=" + std::to_string(h->type) + " address=" + std::to_string(h->address) +
               " request=" + std::to_string(h->request) + " handler=" + std::to_string(h->handler) +
               " size=" + std::to_string(h->size) +
               " data=" + hqwire::Hex(copy.data() + hqwire::kHeaderSize, h->size));
    if (!host)
        return kOk;
    std::lock_guard<std::mutex> hlock(host->mutex);
    host->inbox.push_back(std::move(copy));
    host->cv.notify_all();
    return kOk;
}

// Takes the hosts out under mutex_, stops and joins them without it, then clears the callbacks.
// Host threads need mutex_ in Send, so joining with it held could block for good. The caller must
// not hold a lock that the message callback needs, because the join waits for a callback in
// progress. A second call, as from the destructor, returns at once.
void Library::Release() {
    std::vector<std::shared_ptr<Host>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inited_)
            return;
        for (auto& [address, host] : hosts_)
            all.push_back(host);
        hosts_.clear();
        for (auto& host : retired_)
            all.push_back(host);
        retired_.clear();
    }
    for (auto& host : all) {
        std::lock_guard<std::mutex> hlock(host->mutex);
        host->stop = true;
        host->cv.notify_all();
    }
    for (auto& host : all) {
        if (host->thread.joinable())
            host->thread.join();
    }
    Transcript("release");
    std::lock_guard<std::mutex> lock(mutex_);
    inited_ = false;
    log_ = nullptr;
    msg_ = nullptr;
    param_ = nullptr;
    std::lock_guard<std::mutex> tlock(transcriptMutex_);
    if (transcriptFd_ >= 0)
        ::close(transcriptFd_);
    transcriptFd_ = -1;
}

// The deadline is fixed once, so skipped messages do not extend the wait. Queued messages are
// looked at before stop, which means a reply that has already arrived is still returned after a
// detach.
std::optional<std::vector<uint8_t>> Library::Wait(Host& host, uint8_t type, uint64_t handler,
                                                  int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lock(host.mutex);
    for (;;) {
        while (!host.inbox.empty()) {
            std::vector<uint8_t> m = std::move(host.inbox.front());
            host.inbox.pop_front();
            auto h = hqwire::ParseHeader(m.data(), m.size());
            if (!h)
                continue;
            if (h->type == hqwire::kUnbindAck) {
                host.stop = true;
                return std::nullopt;
            }
            if (h->type == type && (handler == 0 || h->handler == handler))
                return m;
        }
        if (host.stop)
            return std::nullopt;
        // A time-out with something in the inbox goes round once more, so a message that came in
        // just at the deadline is not lost.
        if (host.cv.wait_until(lock, deadline) == std::cv_status::timeout && host.inbox.empty())
            return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> Library::Exchange(Host& host,
                                                      const std::vector<uint8_t>& request,
                                                      uint8_t replyType, const char* step) {
    // Offset 17 holds the 64-bit handler the request was built with, and the reply has to carry
    // the same number: an answer with handler 4 is skipped while 5 is awaited.
    const uint64_t handler = hqwire::Get64(request.data() + 17);
    Send(request);
    auto reply = Wait(host, replyType, handler, waitMs_);
    if (!reply) {
        std::lock_guard<std::mutex> lock(host.mutex);
        if (!host.stop)
            Transcript("host " + std::to_string(host.address) + " timeout " + step);
    }
    return reply;
}

void Library::HostRoutine(std::shared_ptr<Host> host) {
    const std::string tag = "host " + std::to_string(host->address) + " ";
    Send(hqwire::MakeMessage(hqwire::kDeviceBind, host->address, 0));
    Transcript(tag + "sent bind");
    // The using side may take its time to answer a bind: a long wait here
    // stands for the service's own attach time-out.
    auto ack = Wait(*host, hqwire::kDeviceBindAck, 0, std::max(waitMs_, 120000));
    if (!ack) {
        Transcript(tag + "no bind ack");
        return;
    }
    const int32_t result = int32_t(hqwire::Get32(ack->data() + hqwire::kBindAckResult));
    // Only 1 counts as a successful bind. After any other result the thread ends, but the map
    // entry remains, so the address stays taken until it is detached.
    if (result != 1) {
        Transcript(tag + "bind failed " + std::to_string(result));
        return;
    }
    Transcript(tag + "bound");
    if (!bindOnly_)
        RunScript(*host);
    // Stay until detached so that late messages still reach the transcript.
    std::unique_lock<std::mutex> lock(host->mutex);
    host->cv.wait(lock, [&] { return host->stop; });
    Transcript(tag + "stopped");
}

void Library::RunScript(Host& host) {
    const std::string tag = "host " + std::to_string(host.address) + " ";
    const unsigned a = host.address;
    auto control = [&](uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                       const char* step) -> std::optional<hqwire::ControlReply> {
        auto m = hqwire::MakeControl(a, host.nextHandler++, rt, req, value, index, length);
        auto reply = Exchange(host, m, hqwire::kCtrlTransferAck, step);
        if (!reply)
            return std::nullopt;
        return hqwire::ParseControlReply(*reply);
    };

    auto dev = control(0x80, 6, 0x0100, 0, 18, "device-descriptor");
    if (!dev)
        return;
    Transcript(tag + "device-descriptor " + hqwire::Hex(dev->data.data(), dev->data.size()));
    // Byte 15 of the 18-byte device descriptor is the index of the product string, and 0 means
    // there is none. A shorter reply is treated the same way.
    const uint8_t iProduct = dev->data.size() >= 18 ? dev->data[15] : 0;

    auto head = control(0x80, 6, 0x0200, 0, 9, "config-header");
    if (!head)
        return;
    // The nine-byte header carries the total length of the configuration in bytes 2 and 3, low
    // byte first. With 57, 0 there, the next request asks for 57 bytes; if the reply is too short
    // to hold them, it asks for 9.
    uint16_t total = head->data.size() >= 4 ? hqwire::Get16(&head->data[2]) : 9;
    auto config = control(0x80, 6, 0x0200, 0, total, "config-descriptor");
    if (!config)
        return;
    Transcript(tag + "config-descriptor " + hqwire::Hex(config->data.data(), config->data.size()));

    if (iProduct != 0) {
        auto name = control(0x80, 6, uint16_t(0x0300 | iProduct), 0x0409, 255, "product-string");
        if (!name)
            return;
        Transcript(tag + "product-string actual=" + std::to_string(name->actual) +
                   " data=" + hqwire::Hex(name->data.data(), name->data.size()));
    }

    auto set = control(0x00, 9, 1, 0, 0, "set-configuration");
    if (!set)
        return;
    Transcript(tag + "set-configuration " + std::to_string(set->result));

    const auto endpoints = hqwire::ParseEndpoints(config->data);
    const hqwire::Endpoint* bulkIn = nullptr;
    const hqwire::Endpoint* bulkOut = nullptr;
    const hqwire::Endpoint* intIn = nullptr;
    for (const auto& ep : endpoints) {
        // The low two bits of the attributes give the transfer type, 2 for bulk and 3 for
        // interrupt, and bit 7 of the address marks IN. The first endpoint of each kind wins. The
        // pointers stay valid because endpoints is not changed again.
        const int kind = ep.attributes & 3;
        if (kind == 2 && (ep.address & 0x80) && !bulkIn)
            bulkIn = &ep;
        if (kind == 2 && !(ep.address & 0x80) && !bulkOut)
            bulkOut = &ep;
        if (kind == 3 && (ep.address & 0x80) && !intIn)
            intIn = &ep;
    }

    if (bulkIn && bulkOut) {
        std::vector<uint8_t> pattern(64);
        // Runs 3, 10, 17 and so on, wrapping past 255: index 36 gives 255, index 37 gives 6. All
        // 64 bytes differ, so a shifted block does not compare equal.
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = uint8_t(i * 7 + 3);
        auto out = Exchange(host,
                            hqwire::MakeSubmit(a, host.nextHandler++, bulkOut->address,
                                               hqwire::kUrbBulk, 0, pattern),
                            hqwire::kSubmitUrbAck, "bulk-out");
        if (!out)
            return;
        auto in = Exchange(host,
                           hqwire::MakeSubmit(a, host.nextHandler++, bulkIn->address,
                                              hqwire::kUrbBulk, uint32_t(pattern.size())),
                           hqwire::kSubmitUrbAck, "bulk-in");
        if (!in)
            return;
        auto r = hqwire::ParseSubmitReply(*in);
        const bool same = r && r->data == pattern;
        Transcript(tag + (same ? "loopback ok " : "loopback mismatch ") +
                   (r ? hqwire::Hex(r->data.data(), r->data.size()) : std::string("-")));
    } else {
        Transcript(tag + "loopback none");
    }

    if (!intIn) {
        Transcript(tag + "poll none");
        return;
    }
    Transcript(tag + "poll start " + std::to_string(intIn->address));
    // One poll at a time, the next as soon as the previous is answered, as a
    // HID driver does.
    uint64_t polls = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            // Needed although Wait also looks at stop: a poll whose reply was already queued
            // succeeds even after a detach, and without this test another one would be sent.
            if (host.stop)
                break;
        }
        auto reply = Exchange(host,
                              hqwire::MakeSubmit(a, host.nextHandler++, intIn->address,
                                                 hqwire::kUrbInterrupt, intIn->maxPacket),
                              hqwire::kSubmitUrbAck, "poll");
        if (!reply)
            break;
        ++polls;
    }
    Transcript(tag + "poll end " + std::to_string(polls));
}

}  // namespace

FAKEVHCI_EXPORT int QxuvcInit(OnQxuvcLog log, OnQxuvcDeviceMsg msg, OnQxuvcEvent event,
                              const void* param) {
    return g_library.Init(log, msg, event, param);
}

FAKEVHCI_EXPORT int QxuvcAttach(unsigned address) {
    return g_library.Attach(address);
}

FAKEVHCI_EXPORT int QxuvcDetach(unsigned address) {
    return g_library.Detach(address);
}

FAKEVHCI_EXPORT int QxuvcHandleDeviceMsg(void* msg) {
    return g_library.Handle(msg);
}

FAKEVHCI_EXPORT void QxuvcRelease() {
    g_library.Release();
}
