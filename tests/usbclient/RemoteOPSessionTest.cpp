// The RemoteOP connection against the remote computer's stand-in
// (tests/peers/remoteop_double.py) over a loopback TCP stream: handshake,
// pings, records in both directions, and a peer that misbehaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "UsbClientTestSupport.h"
#include "usb/RemoteUSBSession.h"

namespace {

using usbclienttest::UsbClientTest;
using usbclienttest::WaitFor;

// A plain TCP stream in place of the relay path.
class TcpTransport : public IRemoteOPTransport {
public:
    explicit TcpTransport(int port) : port_(port) {}
    ~TcpTransport() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Connect(const ConnParam&) override {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
    }
    int Send(const char* data, int length, bool) override {
        sent_ += length;
        return ::send(fd_, data, size_t(length), MSG_NOSIGNAL) == length ? length : -1;
    }
    int Recv(char* data, int length, bool) override {
        int got = 0;
        while (got < length) {
            const ssize_t n = ::recv(fd_, data + got, size_t(length - got), 0);
            if (n <= 0)
                return n == 0 ? 0 : -1;
            got += int(n);
        }
        return got;
    }
    void Stop() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int port_;
    int fd_ = -1;
    int sent_ = 0;
};

class RecordingOwner : public IOPCtrlListener {
public:
    int RequestSessionInfo(const std::string& kind, ConnParam* out, const int&) override {
        kinds.push_back(kind);
        out->relayHost = "127.0.0.1";
        return answer;
    }
    void OnRemoteOPReady() override {}
    void OnRemoteOPDataReceive(RemoteOPRecord* record, const uint32_t*) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(*record);
    }
    void OnRemoteOPClosed() override {}
    std::vector<RemoteOPRecord> Records() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    int answer = 0;
    std::vector<std::string> kinds;
    std::mutex mutex;
    std::vector<RemoteOPRecord> records;
};

class RemoteOPSessionTest : public UsbClientTest {
protected:
    void TearDown() override {
        if (session_)
            session_->stop();
        session_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        UsbClientTest::TearDown();
    }

    void StartDouble(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         testsupport::SourceDir() + "/tests/peers/remoteop_double.py",
                                         "--capture", dir_ / "capture", "--session-id", "FS-1",
                                         "--session-key", "key-secret-0123456789"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = testsupport::SpawnWithFiles(argv, {}, dir_ / "double.out", dir_ / "double.err");
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(WaitFor([&] {
            return testsupport::ReadFile(dir_ / "double.out").find('\n') != std::string::npos;
        }, 10000)) << testsupport::ReadFile(dir_ / "double.err");
        const QJsonObject ready =
            QJsonDocument::fromJson(QByteArray::fromStdString(testsupport::ReadFile(dir_ / "double.out")))
                .object();
        port_ = ready["port"].toInt();
        control_ = ready["control"].toInt();
    }
    void MakeSession(const std::string& key = "key-secret-0123456789") {
        session_ = std::make_unique<RemoteUSBSession>(&owner_, "FS-1", key, "PC", "UUID-1");
        const int port = port_;
        session_->SetTransportFactory(
            [port](const ConnParam&) { return std::make_unique<TcpTransport>(port); });
        RemoteOPTimings t;
        t.cycle = std::chrono::milliseconds(5);
        t.pingGapMs = 20;
        session_->SetTimings(t);
    }
    void Cue(const std::string& line) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(control_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        const std::string text = line + "\n";
        ASSERT_EQ(::send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        char reply[8];
        ASSERT_GT(::recv(fd, reply, sizeof(reply), 0), 0);
        ::close(fd);
    }
    // Captured lines of the given kind.
    std::vector<QJsonObject> Captured(const std::string& kind) {
        std::vector<QJsonObject> out;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(dir_ / "capture"))) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (o["kind"].toString().toStdString() == kind)
                out.push_back(o);
        }
        return out;
    }
    std::vector<int> FrameLengthsOfType(int type) {
        std::vector<int> out;
        for (const auto& f : Captured("frame"))
            if (f["type"].toInt() == type)
                out.push_back(f["length"].toInt());
        return out;
    }

    RecordingOwner owner_;
    std::unique_ptr<RemoteUSBSession> session_;
    int pid_ = -1;
    int port_ = 0, control_ = 0;
};

TEST_F(RemoteOPSessionTest, HandshakePingAndRecordFrames) {
    StartDouble();
    MakeSession();
    std::vector<uint8_t> data(10, 0xAB);
    EXPECT_EQ(session_->SendFTCData("{}", nullptr, 0), 327);
    session_->start();
    ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); })) << capture_->All();
    EXPECT_FALSE(session_->IsConnecting());
    EXPECT_EQ(owner_.kinds, std::vector<std::string>{"usbOp"});
    ASSERT_EQ(Captured("handshake").size(), 1u);
    EXPECT_TRUE(Captured("handshake")[0]["ok"].toBool());
    // The key never reaches the log in clear.
    EXPECT_EQ(capture_->Count("key-secret-0123456789"), 0);

    // Pings are answered and measured.
    ASSERT_TRUE(WaitFor([&] { return FrameLengthsOfType(37).size() >= 3; }));
    EXPECT_EQ(FrameLengthsOfType(37)[0], 64);
    EXPECT_LT(session_->UnansweredPings(), 3u);

    EXPECT_EQ(session_->SendFTCData("", nullptr, 0), 343);
    EXPECT_EQ(session_->SendFTCData(std::string(1920, 'j'), nullptr, 0), 0);
    EXPECT_EQ(session_->SendFTCData(std::string(1921, 'k'), nullptr, 0), 0);
    EXPECT_EQ(session_->SendFTCData("", data.data(), data.size()), 0);
    ASSERT_TRUE(WaitFor([&] { return Captured("record").size() == 3; }));
    EXPECT_EQ(FrameLengthsOfType(49), (std::vector<int>{8, 1920, 8, 1920, 1, 8, 10}));
    const auto records = Captured("record");
    EXPECT_EQ(records[2]["jsonLength"].toInt(), 0);
    EXPECT_EQ(records[2]["data"].toString(), "abababababababababab");

    // A record from the remote computer reaches the session whole.
    Cue("usbdata 1209000100010002 0102ff");
    ASSERT_TRUE(WaitFor([&] { return owner_.Records().size() == 1; }));
    const RemoteOPRecord r = owner_.Records()[0];
    EXPECT_EQ(r.dataLength, 3u);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 0xff, 0}));
    EXPECT_EQ(r.json.back(), 0);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(r.json.data())))
                  .object()["hardwareID"],
              "1209000100010002");

    session_->stop();
    EXPECT_FALSE(session_->IsReady());
    EXPECT_EQ(capture_->Count("[stop] RemoteOP Session stopped"), 1);
}

TEST_F(RemoteOPSessionTest, HandshakeAnswers) {
    struct Case {
        const char* mode;
        bool ready;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"refuse", false, "[RemoteOP] Ack accept (1)"},
        {"short", false, "MsgType=40 MsgSize=1 "},
        {"type", false, "MsgType=41 MsgSize=1 "},
        {"long", true, "[RemoteOP] Ack accept (0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        StartDouble({"--answer", c.mode});
        MakeSession();
        session_->start();
        if (c.ready) {
            ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); }));
            // The stream stayed in step after the long answer: pings go on.
            ASSERT_TRUE(WaitFor([&] { return FrameLengthsOfType(37).size() >= 2; }));
            EXPECT_LT(session_->UnansweredPings(), 2u);
        } else {
            ASSERT_TRUE(session_->wait(10000));
            EXPECT_FALSE(session_->IsReady());
            // Still "starting": the worker does not retry on its own.
            EXPECT_TRUE(session_->IsConnecting());
        }
        EXPECT_GE(capture_->Count(c.line), 1) << capture_->All();
        session_->stop();
        session_.reset();
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        testsupport::WriteFile(dir_ / "capture", "");
    }
}

TEST_F(RemoteOPSessionTest, UnansweredPingsAreCountedNotFatal) {
    StartDouble({"--pings", "silent"});
    MakeSession();
    session_->start();
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("ping timeout (30)") == 1; }));
    EXPECT_EQ(capture_->Count("[SendPing] [PC(UUID-1)] ping timeout (15)"), 1);
    EXPECT_TRUE(session_->IsReady());
}

TEST_F(RemoteOPSessionTest, PeerTroubleEndsTheConnectionAndAStartReconnects) {
    for (const char* cue : {"close_mid", "short_header", "huge_json", "huge_data"}) {
        SCOPED_TRACE(cue);
        StartDouble();
        MakeSession();
        session_->start();
        ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); }));
        Cue(cue);
        ASSERT_TRUE(session_->wait(5000));
        EXPECT_FALSE(session_->IsReady());
        EXPECT_FALSE(session_->IsConnecting());
        EXPECT_EQ(session_->SendFTCData("{}", nullptr, 0), 327);
        // A new start makes a second handshake.
        session_->start();
        ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); }));
        EXPECT_EQ(Captured("handshake").size(), 2u);
        session_->stop();
        session_.reset();
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        testsupport::WriteFile(dir_ / "capture", "");
    }
    EXPECT_EQ(capture_->Count("RemoteOP protocol error: record header frame of 3 bytes"), 1);
    EXPECT_EQ(capture_->Count("RemoteOP protocol error: jsonLength 100000 above 65536"), 1);
    EXPECT_EQ(capture_->Count("RemoteOP protocol error: dataLength 4294967295 above"), 1);
}

TEST_F(RemoteOPSessionTest, StopDuringAnAttemptAndWithoutAStart) {
    MakeSession();
    session_->stop();  // never started: nothing to do
    EXPECT_EQ(capture_->Count("RemoteOP Session stopped"), 0);

    StartDouble({"--answer", "silence"});
    MakeSession();
    session_->start();
    ASSERT_TRUE(WaitFor([&] { return Captured("handshake").size() == 1; }));
    EXPECT_TRUE(session_->IsConnecting());
    session_->stop();
    EXPECT_TRUE(session_->isFinished());
    EXPECT_FALSE(session_->IsReady());

    // Without parameters no connection is made.
    owner_.answer = 5;
    MakeSession();
    session_->start();
    ASSERT_TRUE(session_->wait(5000));
    EXPECT_FALSE(session_->IsReady());
}

TEST_F(RemoteOPSessionTest, TooLongHandshakeTextIsNotSent) {
    StartDouble();
    MakeSession(std::string(1600, 'k'));
    session_->start();
    ASSERT_TRUE(session_->wait(5000));
    EXPECT_FALSE(session_->IsReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Captured("frame").empty());
    EXPECT_EQ(capture_->Count(std::string(1600, 'k')), 0);
}

}  // namespace
