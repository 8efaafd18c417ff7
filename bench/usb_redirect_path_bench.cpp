// Bulk loopback through the program's USB redirection path, against the
// stub-mode service alone, in the same run.
//
//   program path: the remote computer's device records arrive as the
//   RemoteOP connection hands them over ("usbData" records into the
//   session), go through the session to RemoteUSBMgr and over the service
//   socket to a stub-mode QXUsb on the simulated bus; the answers come back
//   through the manager and the session to the RemoteOP connection's send,
//   here a stand-in that queues them. The network legs (the TLS relay) have
//   benchmarks of their own.
//   baseline: the same records written by a plain client of the same
//   service, one that reads its answers straight off the socket.
//
// Each transfer is a bulk OUT then a bulk IN of the same size on the
// scenario's loopback pair, one transfer outstanding; the figure is the
// median of seven rounds, the two paths' rounds taken in turn (the order
// swapping every round), decided on the median ratio. Target: the program
// path keeps at least 0.5 of the service alone's throughput at 64 KiB and at
// 1 MiB.
//
//   usb_redirect_path_bench [QXUsb] [simulated-bus libQXUsbStubCtrl.so]
// Defaults: <build>/bin/QXUsb and <build>/usbsimlib/libQXUsbStubCtrl.so,
// found from this program's own place in <build>/bench. The service's unit
// check goes to the stand-in systemctl of the source tree (tests/fakebin).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "UsbBenchService.h"
#include "Common/SocketConnection/SocketConnection.h"
#include "common/ConnectionInfo.h"
#include "common/AppDir.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "usb/RemoteOPRecord.h"
#include "usb/RemoteUSBMgr.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using usbbench::BuildDir;
using usbbench::Get32;
using usbbench::Message;
using usbbench::Put32;
using usbbench::Record;

const char kComputer[] = "bench-pc";

// Device records in arrival order.
class RecordQueue {
public:
    void Push(const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(p, p + n);
        cv_.notify_all();
    }
    bool Pop(std::vector<uint8_t>* out, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !queue_.empty(); }))
            return false;
        *out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;
};

// Where device records go in and come out.
struct Link {
    std::function<bool(const std::vector<uint8_t>&)> send;
    RecordQueue* answers = nullptr;
};

// Bulk OUT then IN of `size` bytes, `transfers` times; MiB/s of both
// directions, 0 on a lost or short answer.
double Bulk(const Link& link, const std::string& id, uint32_t size, int transfers) {
    const uint32_t address = uint32_t(std::stoul(id.substr(8), nullptr, 16));
    auto build = [&](uint32_t endpoint, uint32_t dataSize) {
        auto m = Message(18, address, 13 + dataSize);
        Put32(m, 33, endpoint);
        Put32(m, 38, 3);  // bulk
        Put32(m, 42, size);
        std::memset(m.data() + 46, 0x5A, dataSize);
        return Record(id, 16, m);
    };
    std::vector<uint8_t> out = build(0x02, size), in = build(0x82, 0);
    const size_t handlerAt = 9 + id.size() + 1 + 17;
    double bytes = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 2 * transfers; ++i) {
        std::vector<uint8_t>& record = i % 2 == 0 ? out : in;
        const uint64_t handler = 1000 + uint64_t(i);
        for (int b = 0; b < 8; ++b)
            record[handlerAt + size_t(b)] = uint8_t(handler >> (8 * b));
        if (!link.send(record))
            return 0;
        // The URB answer (type 19) carries the byte count at 33.
        for (;;) {
            std::vector<uint8_t> answer;
            if (!link.answers->Pop(&answer, 10000))
                return 0;
            if (answer.size() < 9 || int8_t(answer[4]) != 16)
                continue;
            const size_t at = 9 + size_t(answer[2] | (answer[3] << 8));
            if (answer.size() < at + 37 || answer[at] != 19)
                continue;
            const int32_t result = int32_t(Get32(answer.data() + at + 33));
            if (result != int32_t(size))
                return 0;
            bytes += result;
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return bytes / (1024.0 * 1024.0) / seconds;
}

// Sends the bind and waits for the service's attach answer.
bool Bind(const Link& link, const std::string& id) {
    const uint32_t address = uint32_t(std::stoul(id.substr(8), nullptr, 16));
    if (!link.send(Record(id, 16, Message(25, address, 0))))
        return false;
    std::vector<uint8_t> answer;
    while (link.answers->Pop(&answer, 20000))
        if (answer.size() >= 9 && int8_t(answer[4]) == -1)
            return true;
    return false;
}

// ---- the service alone ----

class PlainClient : public SocketEvent {
public:
    bool Connect(const std::string& name) {
        conn_ = usbbench::ConnectWhenUp(this, name);
        return conn_ != nullptr;
    }
    void Close() { conn_.reset(); }
    bool Send(uint8_t type, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> packet(5 + payload.size());
        EncodePacketHeader(type, uint32_t(payload.size()), packet.data());
        std::memcpy(packet.data() + 5, payload.data(), payload.size());
        std::lock_guard<std::mutex> lock(sendMutex_);
        return conn_->Send(packet.data(), packet.size(), 0);
    }
    bool Command(const std::string& json) {
        std::vector<uint8_t> p(json.begin(), json.end());
        p.push_back(0);
        return Send(PACKET_TYPE_CMD, p);
    }
    // The hardware id of the one device a list answer offers.
    std::string WaitListedId() {
        std::unique_lock<std::mutex> lock(listMutex_);
        listCv_.wait_for(lock, std::chrono::seconds(20), [&] { return !listedId_.empty(); });
        return listedId_;
    }
    void OnRecvData(SocketConnection*, uint8_t type, const uint8_t* data, size_t len) override {
        if (type == PACKET_TYPE_DEVICE && data) {
            records.Push(data, len);
        } else if (type == PACKET_TYPE_CMD && data) {
            const QJsonObject o =
                QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data),
                                                   int(strnlen(reinterpret_cast<const char*>(data),
                                                               len))))
                    .object();
            if (o.value("cmd").toInt() == -256 && o.value("device_array").toArray().size() == 1) {
                std::lock_guard<std::mutex> lock(listMutex_);
                listedId_ = o.value("device_array").toArray()[0].toObject()
                                .value("hardware_id").toString().toStdString();
                listCv_.notify_all();
            }
        }
    }
    void OnError(SocketConnection*, int) override {}
    RecordQueue records;

private:
    std::unique_ptr<SocketConnection> conn_;
    std::mutex sendMutex_;
    std::mutex listMutex_;
    std::condition_variable listCv_;
    std::string listedId_;
};

// ---- the program path ----

// The RemoteOP connection as the session sees it: always ready; what the
// session sends to the remote computer is queued.
class QueueRemoteOP : public ISessionRemoteOP {
public:
    bool IsReady() override { return true; }
    bool IsStarting() override { return false; }
    void Start() override {}
    void Stop() override {}
    int SendFTCData(const std::string&, const void* data, uint64_t length) override {
        if (data && length)
            records.Push(static_cast<const uint8_t*>(data), size_t(length));
        return 0;
    }
    RecordQueue records;
};

class BenchSession : public Session {
public:
    static std::shared_ptr<BenchSession> Make(const ConnectionInfo& info, SessionParts parts) {
        return Adopt(new BenchSession(info, std::move(parts)));
    }

private:
    BenchSession(const ConnectionInfo& info, SessionParts parts)
        : Session(info, nullptr, std::move(parts)) {}
};

// One "usbData" record as the RemoteOP receive thread delivers it.
RemoteOPRecord UsbData(const std::string& id, const std::vector<uint8_t>& data) {
    const std::string json = "{\n    \"hardwareID\": \"" + id + "\",\n    \"request\": \"usbData\"\n}\n";
    RemoteOPRecord r;
    r.jsonLength = uint32_t(json.size());
    r.dataLength = uint32_t(data.size());
    r.json.assign(json.begin(), json.end());
    r.json.push_back(0);
    r.data.reserve(data.size() + 1);
    r.data.assign(data.begin(), data.end());
    r.data.push_back(0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const std::string build = BuildDir();
    const std::string qxusb = argc > 1 ? argv[1] : build + "/bin/QXUsb";
    const std::string simlib = argc > 2 ? argv[2] : build + "/usbsimlib/libQXUsbStubCtrl.so";
    const std::string dir = bench::TempDir("usb-redirect-bench");
    if (dir.empty())
        return bench::kFailed;
    // The service where the program looks for it, beside the simulated bus.
    const std::string serviceDir = dir + "/app/lib/QXUsb";
    fs::create_directories(serviceDir);
    fs::create_directories(dir + "/units");
    fs::copy_file(qxusb, serviceDir + "/QXUsb");
    fs::copy_file(simlib, serviceDir + "/libQXUsbStubCtrl.so");
    std::ofstream(dir + "/bench.scenario") << usbbench::LoopScenario("Redirect Loop", "R1", 0x03);
    std::ofstream(dir + "/units/QXUsb.service.active") << "active";
    SetAppDir(dir);
    SetExeDir(dir + "/app");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(TEAMLINE_SOURCE_DIR) + "/tests/fakebin:" + path).c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_STATE", (dir + "/units").c_str(), 1);
    const std::string socketName = RemoteUSBMgr::ServiceSocketName();

    // Two services on the same scenario: the plain client's, and the one
    // where the program looks. Rounds alternate between the two paths, so a
    // change in the machine's load falls on both alike.
    const std::string plainName = "qx-redirect-bench-" + std::to_string(::getpid());
    std::vector<pid_t> services;
    for (const std::string& name : {plainName, socketName}) {
        const pid_t pid = usbbench::StartStubService(serviceDir, name, dir + "/bench.scenario");
        services.push_back(pid);
    }
    auto finish = [&](int code) {
        for (pid_t pid : services)
            usbbench::StopStubService(pid);
        std::error_code ec;
        fs::remove_all(dir, ec);
        return code;
    };

    struct Size {
        uint32_t bytes;
        int transfers;
    } sizes[] = {{64 * 1024, 256}, {1024 * 1024, 32}};
    constexpr int kRounds = 7;
    std::vector<double> plain[2], program[2];

    // The service alone.
    PlainClient client;
    if (!client.Connect(plainName)) {
        std::fprintf(stderr, "no service at %s\n", plainName.c_str());
        return finish(bench::kFailed);
    }
    client.Command(R"({"cmd":1})");
    client.Command(R"({"cmd":2,"white_list":{"class":[3]}})");
    client.Command(R"({"cmd":256,"white_list":{"class":[3]}})");
    const std::string plainId = client.WaitListedId();
    Link plainLink{[&](const std::vector<uint8_t>& r) { return client.Send(PACKET_TYPE_DEVICE, r); },
                   &client.records};
    if (plainId.size() != 16 || !Bind(plainLink, plainId)) {
        std::fprintf(stderr, "the service alone could not bind the device\n");
        return finish(bench::kFailed);
    }

    // Through the session and the manager.
    RemoteUSBMgrTimings t;
    t.turn = std::chrono::milliseconds(20);
    auto mgr = std::make_shared<RemoteUSBMgr>(t);
    ConnectionInfo info;
    info.server.dev_uuid = kComputer;
    info.server.name = "bench";
    auto op = std::make_shared<QueueRemoteOP>();
    SessionParts parts;
    parts.remoteOP = op;
    auto session = BenchSession::Make(info, std::move(parts));
    session->LoadComputerIdentity();
    session->SetSessionCallbackListener(mgr);
    mgr->RegisterListener(kComputer, session);
    mgr->InqueryUSBList(kComputer, true, {3}, {});
    auto stopProgram = [&] {
        mgr->Stop();
        session.reset();
        SessionReaper::WaitIdle();
    };
    if (!mgr->Start(9457)) {
        std::fprintf(stderr, "the manager did not start\n");
        stopProgram();
        return finish(bench::kFailed);
    }
    std::string id;
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (id.empty() && Clock::now() < limit) {
        const auto devices = session->GetUSBInfoList();
        if (!devices.empty())
            id = devices.begin()->first;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Link programLink{[&](const std::vector<uint8_t>& r) {
                         RemoteOPRecord record = UsbData(id, r);
                         session->OnRemoteOPDataReceive(&record, nullptr);
                         return true;
                     },
                     &op->records};
    // The session's attach tells the manager which session holds it.
    if (id.size() != 16 || session->AttachRemoteUSB(id, false) != 0 || !Bind(programLink, id)) {
        std::fprintf(stderr, "the program path could not bind the device\n");
        stopProgram();
        return finish(bench::kFailed);
    }

    for (int round = 0; round < kRounds; ++round)
        for (int s = 0; s < 2; ++s) {
            const auto plainOnce = [&] {
                plain[s].push_back(Bulk(plainLink, plainId, sizes[s].bytes, sizes[s].transfers));
            };
            const auto programOnce = [&] {
                program[s].push_back(Bulk(programLink, id, sizes[s].bytes, sizes[s].transfers));
            };
            if (round % 2 == 0) {
                plainOnce();
                programOnce();
            } else {
                programOnce();
                plainOnce();
            }
        }
    stopProgram();
    client.Close();

    bool ok = true;
    for (int s = 0; s < 2; ++s) {
        char what[96];
        std::snprintf(what, sizeof(what), "USB redirect bulk OUT+IN %u KiB (program path / service alone)",
                      sizes[s].bytes / 1024);
        ok &= bench::RatioRow(what, bench::Rounds{program[s], plain[s]}, "MiB/s",
                              bench::AtLeast(0.5, ">= 0.5"), "service alone");
    }
    return finish(bench::ExitStatus(ok));
}
