// The service client's thread and requests against a scripted service: what
// it writes, when it writes it, and how it treats a service that misbehaves
// or goes away.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <cstring>

#include "Common/UsbDeviceData.h"
#include "FakeService.h"
#include "GuiHeartbeat.h"
#include "OffGui.h"
#include "ServeEvents.h"
#include "StalledWrite.h"
#include "UsbClientTestSupport.h"
#include "usb/RemoteUSBMgr.h"

namespace {

using usbclienttest::Numbers;

using usbclienttest::FakeService;
using usbclienttest::RecordingSession;
using usbclienttest::UsbClientTest;
using usbclienttest::WaitFor;

RemoteUSBMgrTimings Fast() {
    RemoteUSBMgrTimings t;
    t.turn = std::chrono::milliseconds(10);
    t.pingGap = std::chrono::milliseconds(100);
    t.connectWindow = std::chrono::milliseconds(300);
    t.connectPause = std::chrono::milliseconds(10);
    return t;
}

class ServiceClientTest : public UsbClientTest {
protected:
    void TearDown() override {
        mgr_.Stop();
        UsbClientTest::TearDown();
    }
    RemoteUSBMgr mgr_{Fast()};
};

TEST_F(ServiceClientTest, StartChecksThePortAndStartsOneThread) {
    SetUnitActive(false);
    EXPECT_FALSE(mgr_.Start(0));
    EXPECT_FALSE(mgr_.Start(65535));
    EXPECT_FALSE(mgr_.isRunning());
    EXPECT_TRUE(mgr_.Start(9457));
    EXPECT_TRUE(mgr_.Start(9457));
    EXPECT_TRUE(WaitFor([&] { return capture_->Count("RemoteUSB manager started") >= 1; }));
    mgr_.Stop();
    EXPECT_EQ(capture_->Count("[run] RemoteUSB manager started"), 1);
    EXPECT_EQ(capture_->Count("[run] RemoteUSB manager stopped"), 1);
}

TEST_F(ServiceClientTest, InactiveUnitOpensNoSocket) {
    SetUnitActive(false);
    FakeService service(SocketName());
    ASSERT_TRUE(service.bound());
    ASSERT_TRUE(mgr_.Start(9457));
    EXPECT_TRUE(WaitFor(
        [&] { return capture_->Count("[ConnectQXUsb] QXUsb serice is inactive") >= 3; }));
    EXPECT_EQ(service.Connections(), 0);
    // It answers as soon as the unit is up.
    SetUnitActive(true);
    EXPECT_TRUE(WaitFor([&] { return !service.CommandsOf(2).empty(); }));
    EXPECT_TRUE(WaitFor([&] { return capture_->Count("usb init state = 1") >= 1; }));
}

TEST_F(ServiceClientTest, NoSocketInTimeAndUnitExitingAreRetried) {
    SetUnitActive(true);
    ASSERT_TRUE(mgr_.Start(9457));
    EXPECT_TRUE(
        WaitFor([&] { return capture_->Count("[ConnectQXUsb] QXUsb not connected") >= 2; }));
    SetUnitActive(false);
    EXPECT_TRUE(WaitFor([&] {
        return capture_->Count("[ConnectQXUsb] QXUsb service exited") +
                   capture_->Count("QXUsb serice is inactive") >= 1;
    }));
    // A service coming up is found on a later turn.
    FakeService service(SocketName());
    SetUnitActive(true);
    EXPECT_TRUE(WaitFor([&] { return capture_->Count("QXUsb connected, socket = ") >= 1; }));
}

TEST_F(ServiceClientTest, UnitStoppingDuringAnAttemptEndsIt) {
    RemoteUSBMgrTimings slow = Fast();
    slow.connectWindow = std::chrono::seconds(10);
    RemoteUSBMgr mgr(slow);
    SetUnitActive(true);
    ASSERT_TRUE(mgr.Start(9457));
    // Inside the attempt's ten seconds of connection tries: the unit is
    // asked about once before them and again at each try.
    const auto asked = [&] {
        size_t n = 0;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(stateDir_ + "/args")))
            n += line == "is-active" ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return asked() >= 2; }));
    EXPECT_EQ(capture_->Count("QXUsb not connected"), 0);
    SetUnitActive(false);
    EXPECT_TRUE(WaitFor([&] { return capture_->Count("[ConnectQXUsb] QXUsb service exited") == 1; }));
}

TEST_F(ServiceClientTest, EachRequestCarriesItsOwnFilterAndSwitch) {
    GetUserSettings().lock()->SetValue("StubClassAllow", "08");
    // Queued before the service answers anything; B's second call replaces
    // its first in place.
    mgr_.InqueryUSBList("A", true, {3}, {});
    mgr_.InqueryUSBList("B", true, {7}, {0x11112222});
    mgr_.InqueryUSBList("B", false, {11}, {});
    FakeService service(SocketName());
    SetUnitActive(true);
    ASSERT_TRUE(mgr_.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(256).size() == 2; }));
    const auto lists = service.CommandsOf(256);
    EXPECT_EQ(lists[0]["list_id"].toString(), "A");
    EXPECT_EQ(lists[1]["list_id"].toString(), "B");
    const QJsonObject a = lists[0]["white_list"].toObject();
    const QJsonObject b = lists[1]["white_list"].toObject();
    EXPECT_EQ(Numbers(a["class"]), (std::vector<double>{8, 3}));
    EXPECT_EQ(Numbers(a["vid_pid"]).size(), 36u);
    EXPECT_EQ(Numbers(b["class"]), std::vector<double>{11});
    EXPECT_EQ(Numbers(b["vid_pid"]),
              (std::vector<double>{double(0x10500406), double(0x10500407), double(0x0CA60010),
                                   double(0x0CA62050), double(0x0BDA0169)}));
    for (const auto& list : lists)
        EXPECT_EQ(Numbers(list["black_list"].toObject()["vid_pid"]),
                  (std::vector<double>{0, 93295936}));

    // A later request without a filter offers the whole table again.
    mgr_.InqueryUSBList("B", false, {}, {});
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(256).size() == 3; }));
    const QJsonObject full = service.CommandsOf(256)[2]["white_list"].toObject();
    EXPECT_EQ(Numbers(full["class"]), (std::vector<double>{3, 7, 11}));
    EXPECT_EQ(Numbers(full["vid_pid"]).size(), 41u);

    // Every command is the JSON text and one NUL counted by the length.
    for (const auto& raw : service.RawCommands()) {
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw.back(), '\0');
        EXPECT_EQ(raw.find('\0'), raw.size() - 1);
    }
}

TEST_F(ServiceClientTest, RefusedInitSendsNoListRequest) {
    FakeService service(SocketName(), -1);
    SetUnitActive(true);
    mgr_.InqueryUSBList("A", true, {}, {});
    ASSERT_TRUE(mgr_.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("usb init state = 2") >= 1; }));
    // Pings keep going; the list waits.
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(1).size() >= 3; }));
    EXPECT_TRUE(service.CommandsOf(256).empty());
    EXPECT_EQ(capture_->Count("[OnRecvData] [STUB] RETURN_INIT, result = -1 , usb init state = 2 "),
              1);
    // Kept, not dropped: an init the service accepts after all lets it go.
    ASSERT_TRUE(service.SendJson({{"cmd", -2}, {"result", 0}}));
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(256).size() == 1; }));
    EXPECT_EQ(service.CommandsOf(256)[0]["list_id"].toString(), "A");
}

TEST_F(ServiceClientTest, ServiceOwnedByAnotherUserIsRefused) {
    FakeService service(SocketName());
    SetUnitActive(true);
    RemoteUSBMgr mgr(Fast(), {987654});
    ASSERT_TRUE(mgr.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("connection refused") >= 2; }));
    EXPECT_EQ(capture_->Count("QXUsb connected, socket = "), 0);
    EXPECT_TRUE(service.Commands().empty());
}

// A process of another user that holds the service's socket name while the
// service is down, and talks first: an init answer, a device list for a
// session and a device packet for a held device, on every connection.
class SquattingService {
public:
    explicit SquattingService(const std::string& name) {
        std::string bytes;
        const auto packet = [&bytes](uint8_t type, const std::string& payload) {
            bytes += char(type);
            for (int i = 0; i < 4; ++i)
                bytes += char((payload.size() >> (8 * i)) & 0xFF);
            bytes += payload;
        };
        packet(2, std::string(R"({"cmd":-2,"result":0})") + '\0');
        packet(2, std::string(R"({"cmd":-256,"result":0,"list_id":"S","device_array":[]})") + '\0');
        // Version 2, id "HW1" (4 with its NUL), type 1, 4 payload bytes.
        std::string device("\x02\x00\x04\x00\x01\x04\x00\x00\x00HW1\0keys", 17);
        packet(3, device);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child: only calls that are safe after a fork.
            ::close(ready[0]);
            if (::geteuid() == 0 && ::setuid(65534) != 0)
                ::_exit(1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path + 1, name.data(), name.size());
            const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0)
                ::_exit(2);
            ::write(ready[1], "r", 1);
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                if (client < 0)
                    continue;
                // Still there to be read after the close.
                ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        }
        ::close(ready[1]);
        char c = 0;
        bound_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~SquattingService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool bound() const { return bound_; }

private:
    pid_t pid_ = -1;
    bool bound_ = false;
};

TEST_F(ServiceClientTest, AnotherUsersSocketIsRefusedBeforeAnythingIsRead) {
    // Run as root the holder is another user (nobody); otherwise this user
    // is taken off the accepted ones.
    RemoteUSBMgr mgr(Fast(), ::geteuid() != 0 ? std::set<uid_t>{0} : std::set<uid_t>{});
    auto session = std::make_shared<RecordingSession>();
    mgr.RegisterListener("S", session);
    // A device the earlier service gave the session.
    ASSERT_TRUE(mgr.AttachUSBDevice("S", "HW1", false, 1, "x"));
    {
        SquattingService squatter(SocketName());
        ASSERT_TRUE(squatter.bound());
        SetUnitActive(true);
        ASSERT_TRUE(mgr.Start(9457));
        ASSERT_TRUE(WaitFor([&] { return capture_->Count("connection refused") >= 3; }));
        ASSERT_TRUE(WaitFor([&] { return capture_->Count("QXUsb not connected") >= 1; }));
        EXPECT_EQ(capture_->Count("QXUsb connected, socket = "), 0);
        EXPECT_TRUE(session->Lists().empty());
        EXPECT_TRUE(session->Received().empty());
        EXPECT_EQ(capture_->Count("RETURN_INIT"), 0);
        EXPECT_EQ(capture_->Count("RETURN_LIST"), 0);
        // Nothing of the earlier service is held any more.
        EXPECT_EQ(mgr.GetAttachedList(), "");
        mgr.Stop();
    }
    // The service itself is answered as before.
    FakeService service(SocketName());
    ASSERT_TRUE(mgr.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("usb init state = 1") >= 1; }));
    mgr.InqueryUSBList("S", true, {}, {});
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(256).size() == 1; }));
    service.SendJson({{"cmd", -256}, {"result", 0}, {"list_id", "S"}, {"device_array", QJsonArray{}}});
    ASSERT_TRUE(WaitFor([&] { return session->Lists().size() == 1; }));
}

TEST_F(ServiceClientTest, ListAnswersGoOnlyToTheSessionThatAsked) {
    FakeService service(SocketName());
    SetUnitActive(true);
    auto a = std::make_shared<RecordingSession>();
    auto b = std::make_shared<RecordingSession>();
    mgr_.RegisterListener("A", a);
    mgr_.RegisterListener("B", b);
    ASSERT_TRUE(mgr_.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("usb init state = 1") >= 1; }));
    ASSERT_TRUE(mgr_.AttachUSBDevice("B", "HW1", false, 5, "Bee"));
    // Not for anyone: no result, unknown id, gone session.
    service.SendJson({{"cmd", -256}, {"list_id", "A"}});
    service.SendJson({{"cmd", -256}, {"result", 0}, {"list_id", "Z"}});
    service.SendJson({{"cmd", -256}, {"result", 0}});
    service.SendJson({{"cmd", -256}, {"result", -1}, {"list_id", "A"}, {"device_array", QJsonArray{}}});
    // Answers are handled in the order they came: when A's arrived, the
    // three before it had been handled.
    ASSERT_TRUE(WaitFor([&] { return a->Lists().size() == 1; }));
    EXPECT_EQ(a->Lists().size(), 1u);
    EXPECT_TRUE(b->Lists().empty());
    const auto [list, attached] = a->Lists()[0];
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(list)).object()["list_id"], "A");
    EXPECT_NE(attached.find("\"attachedUUID\": \"B\""), std::string::npos) << attached;
}

TEST_F(ServiceClientTest, DetachRequestsAndRelease) {
    FakeService service(SocketName());
    SetUnitActive(true);
    auto s = std::make_shared<RecordingSession>();
    mgr_.RegisterListener("S", s);
    ASSERT_TRUE(mgr_.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("QXUsb connected, socket = ") >= 1; }));
    EXPECT_FALSE(mgr_.AttachUSBDevice("", "HW1", false, 1, "x"));
    EXPECT_EQ(capture_->Count("[AttachUSBDevice] [RemoteUSB] - Empty UUID for attach [HW1]"), 1);
    EXPECT_EQ(mgr_.GetAttachedList(), "");

    ASSERT_TRUE(mgr_.AttachUSBDevice("S", "HW1", false, 1, "x"));
    ASSERT_TRUE(mgr_.AttachUSBDevice("S", "HW2", false, 1, "x"));
    EXPECT_FALSE(mgr_.AttachUSBDevice("S", "HW1", true, 0, ""));
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(257).size() == 1; }));
    EXPECT_EQ(service.CommandsOf(257)[0],
              (QJsonObject{{"cmd", 257}, {"hardware_id", "HW1"}}));
    // Held until the service says the device is gone.
    EXPECT_NE(mgr_.GetAttachedList().find("HW1"), std::string::npos);

    mgr_.UnRegisterListener("S");
    EXPECT_EQ(mgr_.GetAttachedList(), "");
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(257).size() == 3; }));
    EXPECT_EQ(service.CommandsOf(257)[1]["hardware_id"], "HW1");
    EXPECT_EQ(service.CommandsOf(257)[2]["hardware_id"], "HW2");

    service.SendJson({{"cmd", -257}, {"hardware_id", "HW2"}, {"result", -1}});
    EXPECT_TRUE(
        WaitFor([&] { return capture_->Count("[OnRecvData] [STUB] Detach failed, [-1][HW2]") == 1; }));
}

// A session's device record as the service and the client both frame it.
std::string DeviceRecord(const std::string& id, const std::string& payload) {
    UsbDeviceData header{};
    header.Version = 1;
    header.HardwareIDLen = uint16_t(id.size() + 1);
    header.DataLen = uint32_t(payload.size());
    std::string record(reinterpret_cast<const char*>(&header), sizeof header);
    record += id;
    record.push_back('\0');
    return record + payload;
}

// A session whose link to its remote computer has stopped taking bytes:
// passing on device data (a RemoteOP write) waits.
class StalledLinkSession : public RecordingSession {
public:
    void OnRequestToSendData(const std::string& json, const void* data,
                             const uint32_t& len) override {
        write.Hold();
        RecordingSession::OnRequestToSendData(json, data, len);
    }
    testsupport::StalledWrite write;
};

// A session window closes while the service has stopped reading and the
// session's device data fills the socket (its write waits, holding the
// client's send lock): the close releases the session's devices at once,
// without waiting for that write, and their detach commands go out from the
// manager's thread once the service reads again. With an application
// object, so that the thread check sees the GUI thread too.
TEST_F(UsbClientTest, AWindowsCloseNeverWaitsForAStalledService) {
    usbclienttest::EnsureApplication();
    auto mgr = std::make_unique<RemoteUSBMgr>(Fast());
    FakeService service(SocketName());
    SetUnitActive(true);
    auto s = std::make_shared<RecordingSession>();
    mgr->RegisterListener("S", s);
    ASSERT_TRUE(mgr->Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("usb init state = 1") >= 1; }));
    ASSERT_TRUE(mgr->AttachUSBDevice("S", "HW1", false, 1, "x"));
    ASSERT_TRUE(mgr->AttachUSBDevice("S", "HW2", false, 1, "x"));

    // One device record far larger than the socket holds.
    const std::string record = DeviceRecord("HW1", std::string(4u << 20, 'd'));
    service.SetReading(false);
    std::atomic<bool> written{false};
    std::thread session([&] {
        mgr->SendDeviceData("S", record.data(), int(record.size()));
        written = true;
    });
    // The record's write has begun: more waits unread than the manager's own
    // small commands (pings, list requests) could put there. Any byte would
    // not do: a command alone could be seen before the session's thread has
    // checked that it holds the device, which the close then takes away.
    ASSERT_TRUE(WaitFor([&] { return service.Unread() > 64 * 1024; }));

    testsupport::GuiHeartbeat beat;
    mgr->UnRegisterListener("S");  // what the window's close does
    EXPECT_EQ(mgr->GetAttachedList(), "");
    testsupport::ServeEventsBriefly();
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_FALSE(written);  // the write still waits: nothing waited for it

    service.SetReading(true);
    session.join();
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(257).size() == 2; }));
    EXPECT_EQ(service.CommandsOf(257)[0]["hardware_id"], "HW1");
    EXPECT_EQ(service.CommandsOf(257)[1]["hardware_id"], "HW2");
    // Stopped and freed as the program does it, off the GUI thread.
    testsupport::OffGui([&] { mgr.reset(); });
}

// The service hands a device's data to a session whose link has stalled:
// the manager's thread waits in that session's write. Another window's close
// and a new window's open meanwhile never wait for it.
TEST_F(UsbClientTest, WindowsOpenAndCloseWhileAnotherSessionsLinkStalls) {
    usbclienttest::EnsureApplication();
    auto mgr = std::make_unique<RemoteUSBMgr>(Fast());
    FakeService service(SocketName());
    SetUnitActive(true);
    auto closing = std::make_shared<RecordingSession>();
    auto stalled = std::make_shared<StalledLinkSession>();
    auto opening = std::make_shared<RecordingSession>();
    mgr->RegisterListener("S", closing);
    mgr->RegisterListener("T", stalled);
    ASSERT_TRUE(mgr->Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("usb init state = 1") >= 1; }));
    ASSERT_TRUE(mgr->AttachUSBDevice("S", "HW1", false, 1, "x"));
    ASSERT_TRUE(mgr->AttachUSBDevice("T", "HW2", false, 1, "x"));
    ASSERT_TRUE(service.SendPacket(PACKET_TYPE_DEVICE, DeviceRecord("HW2", "data")));
    ASSERT_TRUE(stalled->write.WaitHeld());

    testsupport::GuiHeartbeat beat;
    mgr->UnRegisterListener("S");  // what a window's close does
    mgr->RegisterListener("U", opening);  // and a window's open
    testsupport::ServeEventsBriefly();
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_EQ(mgr->GetAttachedList().find("HW1"), std::string::npos);

    stalled->write.Release();
    ASSERT_TRUE(WaitFor([&] { return stalled->Received().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return service.CommandsOf(257).size() == 1; }));
    EXPECT_EQ(service.CommandsOf(257)[0]["hardware_id"], "HW1");
    testsupport::OffGui([&] { mgr.reset(); });
}

// A list request whose write fails is not lost: it goes out again on a
// later turn (here the service is gone and no ping ends the thread).
TEST_F(ServiceClientTest, AListRequestWhoseWriteFailsStaysQueued) {
    RemoteUSBMgrTimings timings = Fast();
    timings.pingGap = std::chrono::hours(1);
    RemoteUSBMgr mgr(timings);
    auto service = std::make_unique<FakeService>(SocketName());
    SetUnitActive(true);
    ASSERT_TRUE(mgr.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("usb init state = 1") >= 1; }));
    service.reset();
    mgr.InqueryUSBList("A", true, {}, {});
    const std::string line = "[SendInqueryList] [RemoteUSB] - Send query list [A]";
    ASSERT_TRUE(WaitFor([&] { return capture_->Count(line) >= 2; }));
    // A newer request of the same session replaces it instead of queueing
    // behind it, however many turns fail after.
    mgr.InqueryUSBList("A", false, {3}, {});
    const int seen = capture_->Count(line);
    ASSERT_TRUE(WaitFor([&] { return capture_->Count(line) >= seen + 3; }));
    // A service that comes back gets the newer request alone, still queued
    // after all those failed writes. A request of another session, queued
    // behind it, marks the end of what was waiting.
    testsupport::OffGui([&] { mgr.Stop(); });
    mgr.InqueryUSBList("B", true, {}, {});
    FakeService back(SocketName());
    ASSERT_TRUE(mgr.Start(9457));
    ASSERT_TRUE(WaitFor([&] {
        const auto lists = back.CommandsOf(256);
        return !lists.empty() && lists.back()["list_id"].toString() == "B";
    }));
    const auto lists = back.CommandsOf(256);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0]["list_id"].toString(), "A");
    EXPECT_EQ(Numbers(lists[0]["white_list"].toObject()["class"]), std::vector<double>{3});
}

TEST_F(ServiceClientTest, ServiceGoneStopsTheThreadAndEmptiesTheTable) {
    auto service = std::make_unique<FakeService>(SocketName());
    SetUnitActive(true);
    ASSERT_TRUE(mgr_.Start(9457));
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("QXUsb connected, socket = ") >= 1; }));
    ASSERT_TRUE(mgr_.AttachUSBDevice("S", "HW1", false, 1, "x"));
    service.reset();
    ASSERT_TRUE(WaitFor([&] { return !mgr_.isRunning(); }));
    EXPECT_EQ(capture_->Count("[run] SendStubPing failed"), 1);
    EXPECT_EQ(mgr_.GetAttachedList(), "");
    // Data for the service now is dropped with its line.
    EXPECT_FALSE(mgr_.SendDeviceData("S", "x", 1));
}

}  // namespace
