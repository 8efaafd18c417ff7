/*
 * Joins the bytes a session wrote into one stream, cuts it into frames, and filters those by type
 * into input triples or command messages that a test can compare by value. CommandsTest builds its
 * sessions over one capture client and remembers the latest, so that reading the output can first
 * wait for that session's queue to empty. The fakes stand in for the session's collaborators: they
 * record the arguments of the calls and answer from flags or fixed values. Base SetUp must have
 * run before Make, which hands out the recorders created there.
 */
#pragma once
// Fixtures of the session-command tests: reading what the session wrote
// (input records and command messages, decoded here from the wire tables),
// and recorders for the statistics sender, the file-transfer engine and
// file manager, the RemoteOP connection, the USB manager, the device dialog
// and the file-transfer window.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "cloud/Kibana.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "ftc/DataPacket.h"
#include "session/MultiMonitorInfo.h"
#include "usb/ISessionCallbackListener.h"
#include "usb/ISessionRemoteUSBUIListener.h"

namespace cmdtest {

// Reads four bytes, lowest first: 21 00 0C 00 gives 0x000C0021. The cast to uint8_t comes first
// because char may be signed, and a byte such as 0xF0 would otherwise spread ones over the upper
// bits. The caller must make sure that at + 4 stays within the string.
inline uint32_t Le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

struct SentFrame {
    uint8_t type = 0;
    std::string payload;
};

// Splits the bytes the session wrote into frames: u32 header (type in the
// low byte, payload length in the upper 16 bits), then the payload.
inline std::vector<SentFrame> SplitFrames(const std::vector<std::string>& sends) {
    // Joined before splitting, so a frame spread over two sends, or several frames in one send,
    // decode alike.
    std::string all;
    for (const auto& s : sends)
        all += s;
    std::vector<SentFrame> frames;
    size_t at = 0;
    while (at + 4 <= all.size()) {
        const uint32_t header = Le32(all, at);
        // A header of 0x000C0021 means type 33 with 12 payload bytes, so the frame takes 16 bytes
        // in all.
        const size_t len = header >> 16;
        // A last frame that is cut short is left out without an error, as are fewer than four
        // trailing bytes.
        if (at + 4 + len > all.size())
            break;
        frames.push_back(SentFrame{static_cast<uint8_t>(header & 0xFF), all.substr(at + 4, len)});
        // Moves at least four bytes even when the payload is empty, so the loop ends.
        at += 4 + len;
    }
    return frames;
}

using Input = std::array<uint32_t, 3>;  // kind, param, data

// Keeps the order of sending. A type 33 frame of another size is skipped silently; the size check
// also keeps the read at offset 8 within the payload.
inline std::vector<Input> InputsOf(const std::vector<SentFrame>& frames) {
    std::vector<Input> out;
    for (const auto& f : frames)
        if (f.type == 33 && f.payload.size() == 12)
            out.push_back({Le32(f.payload, 0), Le32(f.payload, 4), Le32(f.payload, 8)});
    return out;
}

// One 64-byte command message: u16 reserved, u16 type, u32 param1, u32
// param2, 52 data bytes.
struct Cmd {
    uint16_t type = 0;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
    std::string data;  // all 52 bytes
};

inline std::vector<Cmd> CommandsOf(const std::vector<SentFrame>& frames) {
    std::vector<Cmd> out;
    for (const auto& f : frames) {
        if (f.type != 37 || f.payload.size() != 64)
            continue;
        Cmd c;
        // Bytes 2 and 3, low byte first: 25 01 gives 0x0125, or 293. The reserved bytes 0 and 1
        // are not looked at.
        c.type = static_cast<uint16_t>(static_cast<uint8_t>(f.payload[2]) |
                                       static_cast<uint8_t>(f.payload[3]) << 8);
        c.p1 = Le32(f.payload, 4);
        c.p2 = Le32(f.payload, 8);
        // 64 - 12 = 52 bytes, zero bytes included, so a shorter expected text does not compare
        // equal to the whole string.
        c.data = f.payload.substr(12);
        out.push_back(c);
    }
    return out;
}

// Type 7 with parameters 1 and 0 reads "7(1,0)". The data bytes are not shown, so commands
// differing only there give the same text.
inline std::string CmdText(const Cmd& c) {
    return std::to_string(c.type) + "(" + std::to_string(c.p1) + "," + std::to_string(c.p2) + ")";
}

using sessiontest::RecordingStats;

class FakeFileTransfer : public ISessionFileTransfer {
public:
    // The engine flag turns true before the arguments are stored, but the lock covers both. A test
    // that waited on HasEngine() must take mutex_ before reading them.
    bool StartEngine(IFTCSessionInfoProvider* provider, const std::string& key,
                     const std::string& fileId, const ConnParam& param, bool flag) override {
        std::lock_guard<std::mutex> lock(mutex_);
        engineStarts++;
        engine = true;
        this->provider = provider;
        sessionKey = key;
        fileSessionID = fileId;
        paramCopy = param;
        blockFlag = flag;
        return true;
    }
    bool HasEngine() override { return engine.load(); }
    // Only counts: HasEngine() stays true after a stop.
    void StopEngine() override { engineStops++; }
    bool MakeFileManager(const std::shared_ptr<Session>&, uint8_t os, uint64_t logId) override {
        managersMade++;
        manager = true;
        osType = os;
        managerLogId = logId;
        return true;
    }
    bool HasFileManager() override { return manager.load(); }
    // Records one "format:file" text per reply, with 0 as the format of a null packet: format 3
    // and file /tmp/a give "3:/tmp/a".
    void ResponseProcess(DATAPACKET* packet, uint32_t*, std::string& file) override {
        std::lock_guard<std::mutex> lock(mutex_);
        replies.push_back(std::to_string(packet ? packet->format : 0) + ":" + file);
        // What the reply's file held when it was handed over.
        std::string bytes;
        // Read during the call, since the file may change or vanish once the caller goes on. An
        // empty name and an empty file both leave an empty string, while a file that cannot be
        // opened leaves "<missing>".
        if (FILE* f = file.empty() ? nullptr : std::fopen(file.c_str(), "rb")) {
            char chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
                bytes.append(chunk, n);
            std::fclose(f);
        } else if (!file.empty()) {
            bytes = "<missing>";
        }
        contents.push_back(bytes);
    }
    void HandleFileCancel(uint16_t id) override { cancels.push_back(id); }
    void CloseFileManager() override { manager = false; }

    std::mutex mutex_;
    std::atomic<int> engineStarts{0};
    std::atomic<int> engineStops{0};
    std::atomic<int> managersMade{0};
    std::atomic<bool> engine{false};
    std::atomic<bool> manager{false};
    IFTCSessionInfoProvider* provider = nullptr;
    std::string sessionKey, fileSessionID;
    // Entry i holds the bytes for replies[i]; both are added under the same lock.
    std::vector<std::string> contents;  // beside replies
    ConnParam paramCopy;
    bool blockFlag = false;
    uint8_t osType = 0;
    uint64_t managerLogId = 0;
    std::vector<std::string> replies;
    std::vector<uint16_t> cancels;
};

// Start and Stop only count. The test itself moves ready and starting, and picks the result that
// SendFTCData returns.
class FakeRemoteOP : public ISessionRemoteOP {
public:
    struct Send {
        std::string json;
        std::string data;
    };
    bool IsReady() override { return ready.load(); }
    bool IsStarting() override { return starting.load(); }
    void Start() override { starts++; }
    void Stop() override { stops++; }
    int SendFTCData(const std::string& json, const void* data, uint64_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies the caller's buffer, zero bytes included. Null data is recorded as an empty
        // string whatever the length says.
        sends.push_back(Send{json, data ? std::string(static_cast<const char*>(data), length)
                                        : std::string()});
        return result.load();
    }
    std::vector<Send> Sends() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends;
    }
    std::atomic<bool> ready{false};
    std::atomic<bool> starting{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> result{0};

private:
    std::mutex mutex_;
    std::vector<Send> sends;
};

// The calls share one list, so a test can check their order across methods.
class FakeUsbManager : public ISessionCallbackListener {
public:
    void InqueryUSBList(const std::string& id, const bool& flag,
                        const std::vector<uint32_t>& classes,
                        const std::vector<uint32_t>&) override {
        std::string text = "list(" + id + "," + (flag ? "1" : "0");
        // For id dev-1, a true flag and classes 3 and 8 the entry is "list(dev-1,1,3,8)".
        for (uint32_t c : classes)
            text += "," + std::to_string(c);
        Add(text + ")");
    }
    bool AttachUSBDevice(const std::string& id, const std::string& hw, const bool& detach,
                         const uint64_t& logId, const std::string& name) override {
        Add(std::string(detach ? "detach(" : "attach(") + id + "," + hw + "," +
            std::to_string(logId) + "," + name + ")");
        // An attach is answered with true and a detach with false; both are recorded.
        return !detach;
    }
    bool DropAttachRecord(const std::string& id, const std::string& hw) override {
        Add("drop(" + id + "," + hw + ")");
        return true;
    }
    bool SendDeviceData(const std::string& id, const char* data, const int& len) override {
        // Locks here instead of calling Add, so the entry and lastData change together. Calling
        // Add under this lock would deadlock, as std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("data(" + id + "," + std::to_string(len) + ")");
        // Takes the length from len, so zero bytes survive; len must not be negative. Each call
        // replaces the bytes of the one before.
        lastData.assign(data, static_cast<size_t>(len));
        return true;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::string lastData;

private:
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(s);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeUsbDialog : public ISessionRemoteUSBUIListener {
public:
    void OnRemoteUSBStatusResponse(const uint32_t& status) override {
        Add("status(" + std::to_string(status) + ")");
    }
    void OnRemoteUSBUpdateList(const std::string&, const std::string&) override { Add("list"); }
    void OnRemoteUSBAttachResponse(const std::string& id, const int& code,
                                   const bool& detach) override {
        Add("answer(" + id + "," + std::to_string(code) + "," + (detach ? "true" : "false") + ")");
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::atomic<int> inCall{0};

protected:
    // Protected, so a derived dialog can override a callback and still record into the same list.
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(s);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeFileWindow : public SessionStatusListener {
public:
    void OnSessionFileDirectionalControl(int mode) override { modes.push_back(mode); }
    std::vector<int> modes;
};

// A session with a capture transport, its recorders, and helpers for the
// client data it reads.
class CommandsTest : public sessiontest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        client_ = std::make_shared<sessiontest::CaptureClient>();
        stats_ = std::make_shared<RecordingStats>();
    }
    void TearDown() override {
        // Done before the base teardown, so one test's feature bits do not carry over to the next.
        // The client data is held weakly and may already be gone.
        if (auto data = GetClientData().lock())
            data->SetTeamFeatureBits("");
        SessionTest::TearDown();
    }
    // A session over the capture transport and the statistics recorder,
    // made with `parts` besides.
    std::shared_ptr<sessiontest::TestSession> Make(int os = 5, const std::string& uuid = "dev-1",
                                                   SessionParts parts = {}) {
        ConnectionInfo info = sessiontest::MakeInfo("pc-1", uuid);
        info.server.os = os;
        // Set after the caller's parts are taken, so a relay client or statistics sender passed in
        // `parts` is replaced.
        parts.relayClient = client_;
        parts.statsSender = stats_;
        auto s = sessiontest::TestSession::Make(info, window_.get(), std::move(parts));
        s->LoadComputerIdentity();
        last_ = s;
        return s;
    }
    // What the session wrote, once the frames the test queued on the GUI
    // thread have left.
    std::vector<SentFrame> Frames() {
        // Waits for the latest session only, though all sessions of a test write to the same
        // client_. If that session is gone there is no wait, and what was captured is decoded as
        // it stands.
        if (auto s = last_.lock())
            testsupport::WaitFor([&] { return s->QueuedFrameCount() == 0; });
        return SplitFrames(client_->Sent());
    }
    // Forgets what was written so far, once the frames the test queued on
    // the GUI thread have left.
    void ClearSent() {
        // Called only for its wait: a frame still queued would otherwise arrive after the clearing
        // and count as new.
        Frames();
        client_->ClearSent();
    }
    // Each of these helpers waits and splits anew. To compare inputs and commands from the same
    // moment, pass one Frames() result to InputsOf and CommandsOf.
    std::vector<Input> Inputs() { return InputsOf(Frames()); }
    std::vector<Cmd> Commands() { return CommandsOf(Frames()); }
    std::vector<std::string> CommandTexts() {
        std::vector<std::string> out;
        for (const auto& c : Commands())
            out.push_back(CmdText(c));
        return out;
    }
    // Adds this computer to the client data's list with the given
    // hexadecimal feature word and saved monitor.
    void AddComputer(const std::string& uuid, const std::string& features, int monitor = 0) {
        ST_SERVERBASE c(kServerKindShared);
        c.dev_uuid = uuid;
        c.name = "pc-1";
        c.aggregate_permission = features;
        auto data = GetClientData().lock();
        // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
        ASSERT_TRUE(data);
        data->AddOrUpdateServer(c);
        // 0 means no change, so it does not clear a monitor saved earlier.
        if (monitor != 0)
            data->SetServerMonitor(uuid, monitor);
    }
    // Replaces the session's display list with the given JSON text.
    static void SetDisplays(sessiontest::TestSession& s, const char* json) {
        // Held over both the swap and the parsing, so a thread that takes displayMutex never meets
        // a list still being filled.
        std::lock_guard<std::mutex> lock(s.displayMutex);
        s.monitorInfo = std::make_shared<MultiMonitorInfo>();
        s.monitorInfo->ParseData(json);
    }

    std::shared_ptr<sessiontest::CaptureClient> client_;
    std::shared_ptr<RecordingStats> stats_;
    // Weak, so the fixture does not prolong a session that the test has let go.
    std::weak_ptr<Session> last_;
};

// A command as the agent would send it, decoded as the session reads it.
inline sessionwire::CommandMsg Msg(uint16_t type, uint32_t p1, uint32_t p2 = 0,
                                   const std::string& data = std::string()) {
    // Goes through the wire form instead of filling the fields directly, so the message has passed
    // the same decoding as received bytes.
    const std::string wire = sessiontest::Command(type, p1, p2, data);
    sessionwire::CommandMsg msg;
    sessionwire::DecodeCommand(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), msg);
    return msg;
}

// A key event with the X keysym and keycode the window reads.
inline QKeyEvent Key(QEvent::Type type, uint32_t keysym, uint32_t keycode) {
    // Qt takes the native scan code before the native virtual key, hence keycode before keysym,
    // the reverse of this function's parameters. The Qt key itself is 0, so only code reading the
    // native values can tell such keys apart.
    return QKeyEvent(type, 0, Qt::NoModifier, keycode, keysym, 0);
}

}  // namespace cmdtest
