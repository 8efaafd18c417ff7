// The processor's answers to the remote computer (an acknowledgement, a
// refusal, a packet sent again) are written on the thread that received the
// packet. With the link stalled that write waits for seconds; the calls the
// GUI thread makes meanwhile (a clipboard copy's push, an upload's cancel,
// offering and withdrawing a file) never wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DataChannelTestSupport.h"
#include "GuiHeartbeat.h"
#include "ServeEvents.h"
#include "ftc/DataPacketFormat.h"

using namespace dctest;
namespace dr = datach_remote;

namespace {

// The session's way out with a link that has stopped taking bytes: a send
// waits until the stall ends. As a stalled peer gives up only after seconds,
// a send here waits three seconds at most, so a step that waits for it
// shows as a gap of that length rather than hanging the test.
class StallingSink : public IDataChannelSink {
public:
    int Send(const DATAPACKET& packet) override {
        std::unique_lock<std::mutex> lock(mutex_);
        held_.push_back(ToBytes(packet));
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(3), [this] { return !stalled_; });
        return 0;
    }
    // What the held sends carried, for a failure's message.
    std::string Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const Bytes& b : held_) {
            const dr::Header h = dr::Read(b);
            text += " id " + std::to_string(h.id) + " format " + std::to_string(h.format) +
                    " status " + std::to_string(h.status) + " index " + std::to_string(h.index) + ";";
        }
        return text;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stalled_ = false;
        }
        changed_.notify_all();
    }
    // Waits until `count` sends of packets that `match` accepts are held.
    bool WaitHeld(const std::function<bool(const dr::Header&)>& match, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::kWaitLimit, [&] {
            size_t seen = 0;
            for (const Bytes& b : held_)
                seen += match(dr::Read(b)) ? 1 : 0;
            return seen >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> held_;
    bool stalled_ = true;
};

}  // namespace

TEST(DataChannelStall, AnswersOnAStalledLinkNeverHoldTheGuiThreadsCalls) {
    // A packet of the remote computer, sent once `afterHeld` sends of the
    // case's answer are held.
    struct Step {
        Bytes packet;
        size_t afterHeld = 0;
    };
    struct Case {
        const char* name;
        // What the remote computer sends (on the receive thread), given a
        // file this side offered.
        std::function<std::vector<Step>(const std::string& offered)> packets;
        // The answer whose write the stall holds, and how many such sends
        // come up to it.
        std::function<bool(const dr::Header&)> held;
        size_t count;
    };
    const Case cases[] = {
        {"acknowledgement of received data",
         [](const std::string&) {
             return std::vector<Step>{
                 {dr::JsonInfo(0xD1, 0x81, R"({"filename":"r.bin","size":3000})", 4)},
                 {dr::Data(0xD1, 0x81, 4, 2, Pattern(1436), 0x04)}};
         },
         [](const dr::Header& h) { return h.id == 0xD1 && h.status == 4; }, 1},
        {"refusal of a file never offered",
         [](const std::string&) { return std::vector<Step>{{dr::Request(0xD2, 0, "/etc/hostname")}}; },
         [](const dr::Header& h) { return h.id == 0xD2 && h.status == 0xfffc; }, 1},
        {"a packet sent again",
         [](const std::string& offered) {
             // Asked again once the answer's own thread has sized the file
             // and sent the info packet (before that there is nothing to
             // send again); the resend is the second one held.
             return std::vector<Step>{{dr::Request(0xD3, 1, offered)}, {dr::Resend(0xD3, 1, 1), 1}};
         },
         [](const dr::Header& h) { return h.id == 0xD3 && h.index == 1 && h.format == 0x81; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeDir run;
        testsupport::TempDir src;
        auto sink = std::make_shared<StallingSink>();
        auto proc = std::make_unique<DataChannelProcesser>(sink, run.path());
        proc->SetAckMode(true);
        proc->SetJsonInfo(true);
        const std::string offered = src / "offered.bin";
        testsupport::WriteFile(offered, Pattern(1436 * 2, 5));
        proc->OfferFile(offered);

        std::thread receiver([&] {
            for (const Step& step : c.packets(offered)) {
                if (step.afterHeld > 0 && !sink->WaitHeld(c.held, step.afterHeld))
                    return;
                DATAPACKET packet = ToPacket(step.packet);
                std::string name;
                proc->RecvHandler(packet, name);
            }
        });
        if (!sink->WaitHeld(c.held, c.count)) {
            sink->Release();
            receiver.join();
            ADD_FAILURE() << "the answer never reached the link; held:" << sink->Held();
            continue;
        }

        // What the GUI thread does meanwhile, with its beat measured.
        const std::string clip = src / "Chat.dat";
        testsupport::WriteFile(clip, Package(3, "copied text"));
        const std::string upload = src / "upload.bin";
        testsupport::WriteFile(upload, Pattern(1436 * 4, 6));
        testsupport::GuiHeartbeat beat;
        proc->PushFile(0, clip, 3, 0, true, nullptr);  // a copy to the clipboard
        const uint32_t id = proc->FileRequest(0, upload, 3, 0, false, nullptr);
        proc->RemoveItem(id, false, false);  // the upload cancelled
        proc->OfferFile(upload);
        proc->WithdrawFile(upload);
        testsupport::ServeEventsBriefly();
        EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();

        sink->Release();
        receiver.join();
        proc.reset();
    }
}
