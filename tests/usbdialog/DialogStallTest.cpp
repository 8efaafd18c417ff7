// Attach and detach leave through the session's RemoteOP connection on a
// worker: while the connection's peer takes no bytes, the GUI thread keeps
// serving events, the lists and the OK button stay disabled with the row
// already in its new list, and once the link takes bytes again the request
// goes out whole, once, and the dialog ends it as before.
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTreeView>
#include <cstring>

#include "OffGui.h"
#include "GuiHeartbeat.h"
#include "UsbDialogTestSupport.h"
#include "usb/DeviceRedirectionDialog.h"
#include "usb/IOPCtrlListener.h"
#include "usb/RemoteUSBSession.h"

using namespace usbdialogtest;

// Named, not anonymous: the test sources are compiled as one unit.
namespace dialogstall {

const char kKbd[] = "11110A0011110B01";

// The RemoteOP peer at the far end of the stream: it accepts the handshake
// and, while stalled, takes no bytes for 5 s, so a write waits as a write to
// a full socket does (and a GUI thread that made it stands still that long).
// What it took is kept as it came off the stream.
class StallingPeer : public IRemoteOPTransport {
public:
    struct Control {
        std::mutex mutex;
        std::condition_variable changed;
        bool stalled = false;
        bool stopped = false;
        int held = 0;  // writes waiting now
        std::string taken;
        // The handshake answer, one frame: type 32, a zero byte, the payload
        // length (little-endian); the payload holds message type 40 and body
        // length 1 (both big-endian) and result 0, accepted.
        std::string toSend = std::string("\x20\x00\x05\x00\x00\x28\x00\x01\x00", 9);

        void SetStalled(bool on) {
            std::lock_guard<std::mutex> lock(mutex);
            stalled = on;
            changed.notify_all();
        }
        int Held() {
            std::lock_guard<std::mutex> lock(mutex);
            return held;
        }
        std::string Taken() {
            std::lock_guard<std::mutex> lock(mutex);
            return taken;
        }
    };

    explicit StallingPeer(std::shared_ptr<Control> control) : c_(std::move(control)) {}

    int Connect(const ConnParam&) override { return 0; }
    int Send(const char* data, int length, bool) override {
        std::unique_lock<std::mutex> lock(c_->mutex);
        ++c_->held;
        c_->changed.wait_for(lock, std::chrono::seconds(5),
                             [this] { return !c_->stalled || c_->stopped; });
        --c_->held;
        if (c_->stopped)
            return -1;
        c_->taken.append(data, size_t(length));
        return length;
    }
    int Recv(char* data, int length, bool) override {
        std::unique_lock<std::mutex> lock(c_->mutex);
        c_->changed.wait(lock, [this] { return !c_->toSend.empty() || c_->stopped; });
        if (c_->toSend.empty())
            return -1;
        const size_t n = std::min(size_t(length), c_->toSend.size());
        std::memcpy(data, c_->toSend.data(), n);
        c_->toSend.erase(0, n);
        return int(n);
    }
    void Stop() override {
        std::lock_guard<std::mutex> lock(c_->mutex);
        c_->stopped = true;
        c_->changed.notify_all();
    }

private:
    std::shared_ptr<Control> c_;
};

// The stand-in session whose attach and detach requests go through a real
// RemoteOP connection to the stalling peer.
class RemoteOPSession : public FakeSession, public IOPCtrlListener {
public:
    RemoteOPSession()
        : FakeSession(kOwn),
          connection_(this, "FS-1", "key-0123456789", "PC", kOwn,
                      RemoteOPOptions{RemoteOPTimings(), [peer = peer](const ConnParam&) {
                                          return std::make_unique<StallingPeer>(peer);
                                      }}) {}
    ~RemoteOPSession() override {
        peer->SetStalled(false);
        // Its thread is joined off the GUI thread, as a session's end does.
        testsupport::OffGui([this] { connection_.stop(); });
    }
    void Connect() { connection_.start(); }

    bool IsRemoteUSBSessionReady() override { return connection_.IsReady(); }
    int AttachRemoteUSB(const std::string& id, bool detach) override {
        FakeSession::AttachRemoteUSB(id, detach);  // counts it
        return connection_.SendFTCData(RequestText(id, detach), nullptr, 0);
    }

    static std::string RequestText(const std::string& id, bool detach) {
        return std::string(R"({"request":")") + (detach ? "usbDetach" : "usbAttach") +
               R"(","hardwareID":")" + id + "\"}";
    }

    // IOPCtrlListener
    void OnRemoteOPReady() override {}
    int RequestSessionInfo(const std::string&, ConnParam*, const int&) override { return 0; }
    void OnRemoteOPDataReceive(RemoteOPRecord*, const uint32_t*) override {}
    void OnRemoteOPClosed() override {}

    std::shared_ptr<StallingPeer::Control> peer = std::make_shared<StallingPeer::Control>();

private:
    RemoteUSBSession connection_;
};

// The JSON texts of the records (type-49 frames: an 8-byte header of the
// JSON and data lengths, little-endian, then the JSON bytes) in a stream.
std::vector<std::string> RecordTexts(const std::string& stream) {
    std::vector<std::string> texts;
    std::string json;
    size_t want = 0;
    for (size_t at = 0; at + 4 <= stream.size();) {
        const uint8_t type = uint8_t(stream[at]);
        const size_t length = uint8_t(stream[at + 2]) | size_t(uint8_t(stream[at + 3])) << 8;
        const std::string payload = stream.substr(at + 4, length);
        at += 4 + length;
        if (type != 49)
            continue;
        if (want == 0 && payload.size() == 8) {
            want = uint8_t(payload[0]) | size_t(uint8_t(payload[1])) << 8;
            json.clear();
            continue;
        }
        json += payload;
        if (json.size() >= want) {
            texts.push_back(json);
            want = 0;
        }
    }
    return texts;
}

class DialogStall : public UsbDialogTest {
protected:
    void TearDown() override {
        delete dlg_.data();
        session_.reset();
        UsbDialogTest::TearDown();
    }
    std::shared_ptr<RemoteOPSession> session_;
    QPointer<DeviceRedirectionDialog> dlg_;
};

TEST_F(DialogStall, AttachAndDetachWaitForAStalledLinkOffTheGuiThread) {
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detach" : "attach");
        session_ = std::make_shared<RemoteOPSession>();
        session_->SetDevices({{kKbd, "Keyboard", "Logi", 3, detach}},
                             detach ? std::vector<std::pair<std::string, std::string>>{{kKbd, kOwn}}
                                    : std::vector<std::pair<std::string, std::string>>{});
        session_->Connect();
        ASSERT_TRUE(ProcessUntil([&] { return session_->IsRemoteUSBSessionReady(); }));
        dlg_ = new DeviceRedirectionDialog(LockOf(session_), nullptr);
        dlg_->show();
        ProcessFor(20);
        ASSERT_EQ(InLocalList(dlg_, kKbd), !detach);

        session_->peer->SetStalled(true);
        testsupport::GuiHeartbeat beat;
        ASSERT_TRUE(dlg_->ProcessAttachUSBDevice(kKbd, detach));
        // The request is with the connection, which the peer holds.
        ASSERT_TRUE(ProcessUntil([&] { return session_->Requests().size() == 1; }));
        EXPECT_GT(session_->peer->Held(), 0);
        ProcessFor(int(testsupport::kStallLimitMs) + 500);
        EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
        EXPECT_TRUE(ListsDisabled(dlg_));
        EXPECT_EQ(InLocalList(dlg_, kKbd), detach);
        EXPECT_TRUE(RecordTexts(session_->peer->Taken()).empty());
        if (!detach)
            SavePicture(dlg_, "device_redirection_attach_in_flight.png");

        // The link takes bytes again: the request goes out once, whole.
        session_->peer->SetStalled(false);
        const std::vector<std::string> sent{RemoteOPSession::RequestText(kKbd, detach)};
        ASSERT_TRUE(ProcessUntil([&] { return RecordTexts(session_->peer->Taken()) == sent; }));
        if (!detach) {
            EXPECT_TRUE(ListsDisabled(dlg_));  // an attach waits for the remote answer
            session_->SendAnswer(kKbd, 0);
        }
        ASSERT_TRUE(ProcessUntil([&] { return ListsEnabled(dlg_) && dlg_->AttachId().empty(); }));
        EXPECT_EQ(InLocalList(dlg_, kKbd), detach);
        EXPECT_EQ(RecordTexts(session_->peer->Taken()), sent);
        delete dlg_.data();
    }
}

}  // namespace dialogstall
