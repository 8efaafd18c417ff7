#pragma once
// Fixtures of the receive-path tests: a media sink that records what the
// intake hands on, a data channel that maps request ids to prepared package
// files, package files built from the wire tables, and a base that gives
// each case a private runtime folder.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>

#include <thread>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "TestSupport.h"
#include "common/SystemQuery.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/DataPacket.h"
#include "media/MediaPlayer.h"
#include "p2p/ConnectionMgr.h"
#include "Wait.h"

namespace sessiontest {

inline std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// A video packet as the agent sends it: length, timestamp, the stream id and
// the extra word when announced, payload.
inline std::string VideoPacket(const std::string& payload, uint32_t ts, bool withId = false,
                               uint32_t id = 0, bool withExtra = false, uint32_t extra = 0) {
    std::string p = LE32(static_cast<uint32_t>(payload.size())) + LE32(ts);
    if (withId)
        p += LE32(id);
    if (withExtra)
        p += LE32(extra);
    return p + payload;
}

inline std::string AudioPacket(const std::string& payload, uint32_t ts) {
    return LE32(static_cast<uint32_t>(payload.size())) + LE32(ts) + payload;
}

// The 64-byte package header: version, type at 8, size at 16.
inline std::string PackageHeader(uint32_t type, uint32_t size) {
    std::string h(64, '\0');
    std::memcpy(&h[0], "1.0.0.0", 8);
    std::memcpy(&h[8], LE32(type).data(), 4);
    std::memcpy(&h[16], LE32(size).data(), 4);
    return h;
}

// A clipboard package whose item header announces `announced` bytes.
inline std::string ClipboardPackage(const std::string& data, uint32_t announced) {
    std::string item(72, '\0');
    std::memcpy(&item[0], "1.0", 4);
    item[16] = 1;
    std::memcpy(&item[68], LE32(announced).data(), 4);
    return PackageHeader(253, 72 + announced) + item + data;
}

// A data record (DATAPACKET) with the fields the routing reads.
inline std::string DataRecord(uint8_t format, uint32_t requestId, int16_t status = 0,
                              uint16_t link = 0) {
    std::string r(kDataRecordSize, '\0');
    r[2] = static_cast<char>(link & 0xFF);
    r[3] = static_cast<char>(link >> 8);
    r[4] = static_cast<char>(format);
    r[6] = static_cast<char>(status & 0xFF);
    r[7] = static_cast<char>((status >> 8) & 0xFF);
    std::memcpy(&r[8], LE32(requestId).data(), 4);
    return r;
}

class RecordingSink : public ISessionMediaSink {
public:
    struct Video {
        uint32_t streamId, timestamp, extra;
        std::string payload;
        framestages::Marks stages;
    };
    struct Audio {
        uint32_t timestamp;
        std::string payload;
    };
    void PushVideo(uint32_t streamId, uint32_t timestamp, uint32_t extra,
                   std::vector<uint8_t>&& payload, const framestages::Marks& stages) override {
        std::lock_guard<std::mutex> lock(mutex_);
        videos_.push_back({streamId, timestamp, extra, std::string(payload.begin(), payload.end()), stages});
        changed_.notify_all();
    }
    void PushAudio(uint32_t timestamp, std::vector<uint8_t>&& payload) override {
        std::lock_guard<std::mutex> lock(mutex_);
        audios_.push_back({timestamp, std::string(payload.begin(), payload.end())});
        changed_.notify_all();
    }
    bool InitAudioPlayer(const AudioFormat& format) override {
        std::lock_guard<std::mutex> lock(mutex_);
        formats_.push_back(format);
        if (answers_.empty())
            return true;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    // Records the hole; what was pushed before it stays recorded.
    void DropHeldVideo(uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++holesSeen_;
    }
    size_t HolesSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return holesSeen_;
    }
    void SetFormatAnswers(std::deque<bool> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(answers);
    }
    bool WaitVideo(size_t n, int ms = testsupport::kWaitLimitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return videos_.size() >= n; });
    }
    bool WaitAudio(size_t n, int ms = testsupport::kWaitLimitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return audios_.size() >= n; });
    }
    std::vector<Video> Videos() {
        std::lock_guard<std::mutex> lock(mutex_);
        return videos_;
    }
    std::vector<Audio> Audios() {
        std::lock_guard<std::mutex> lock(mutex_);
        return audios_;
    }
    std::vector<AudioFormat> Formats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return formats_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Video> videos_;
    size_t holesSeen_ = 0;
    std::vector<Audio> audios_;
    std::vector<AudioFormat> formats_;
    std::deque<bool> answers_;
};

// Completes the package named for a record's request id; records the
// records it is handed and what the session pushes, releases and offers.
class FakeDataChannel : public ISessionDataChannel {
public:
    int RecvHandler(DATAPACKET& packet, std::string& fileName) override {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.emplace_back(reinterpret_cast<const char*>(&packet), sizeof packet);
        auto it = names_.find(packet.id);
        fileName = it == names_.end() ? std::string() : it->second;
        // An announced transfer names its file before its data is in.
        return fileName.empty() || announced_.count(packet.id) ? 0 : 1;
    }
    uint32_t GetFileType(const std::string& path) override {
        return DataChannelProcesser::GetFileType(path);
    }
    // The tests write their packages into the runtime folder.
    std::string ReceiveFolder() override { return GetRuntimeDir() + "/"; }
    void PushFile(uint32_t, const std::string& path, int format) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pushes_.push_back({path, format});
    }
    void RemoveItem(const uint32_t& id, int, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        removed_.push_back(id);
    }
    void OfferFile(const std::string& path, bool offer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        offers_.emplace_back(path, offer);
    }
    void Complete(uint32_t id, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_[id] = name;
        announced_.erase(id);
    }
    // The info packet of a longer transfer: the name is known, the file not
    // yet complete.
    void Announce(uint32_t id, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_[id] = name;
        announced_.insert(id);
    }
    std::vector<std::pair<std::string, int>> Pushes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pushes_;
    }
    std::vector<uint32_t> Removed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return removed_;
    }
    // The records handed over, 1460 bytes each.
    std::vector<std::string> Packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    std::vector<std::pair<std::string, bool>> Offers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offers_;
    }

private:
    std::mutex mutex_;
    std::map<uint32_t, std::string> names_;
    std::set<uint32_t> announced_;
    std::vector<std::pair<std::string, int>> pushes_;
    std::vector<uint32_t> removed_;
    std::vector<std::string> packets_;
    std::vector<std::pair<std::string, bool>> offers_;
};

// Each case gets a private runtime folder (0700) as XDG_RUNTIME_DIR.
class ReceiveTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        runtime_ = std::make_unique<testsupport::TempDir>();
        chmod(runtime_->path().c_str(), 0700);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        savedRuntime_ = old ? old : "";
        hadRuntime_ = old != nullptr;
        setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    }
    void TearDown() override {
        SessionTest::TearDown();
        if (hadRuntime_)
            setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        runtime_.reset();
    }
    // Writes a package file into the runtime folder; its name.
    std::string WritePackage(const std::string& name, const std::string& bytes) {
        testsupport::WriteFile(runtime_->path() + "/" + name, bytes);
        return name;
    }
    std::string RuntimePath(const std::string& name) { return runtime_->path() + "/" + name; }

    std::unique_ptr<testsupport::TempDir> runtime_;
    std::string savedRuntime_;
    bool hadRuntime_ = false;
};

}  // namespace sessiontest

namespace sessiontest {

inline void DispatchFrame(Session& s, uint8_t type, const std::string& payload,
                          bool relay = false) {
    s.DispatchRecvTLV(sessionwire::MakeHeader(type, static_cast<uint32_t>(payload.size())),
                      reinterpret_cast<const uint8_t*>(payload.data()),
                      static_cast<uint32_t>(payload.size()), relay);
}

// A command record (TLV 38) from the agent.
inline void Dispatch38(Session& s, uint16_t type, uint32_t param1, uint32_t param2 = 0) {
    DispatchFrame(s, 38, Command(type, param1, param2));
}

// The remote-agent stand-in running its script behind the relay stand-in
// (TLS), and a connection manager that reached it through the relay; mgr
// stays null when either stand-in did not come up.
struct AgentBehindRelay {
    AgentBehindRelay(const std::string& dir, const QJsonArray& steps)
        : capture(dir + "/agent-capture.jsonl") {
        const std::string script = dir + "/script.json";
        testsupport::WriteFile(script, QJsonDocument(steps).toJson().toStdString());
        agent = std::make_unique<transporttest::Process>(std::vector<std::string>{
            "/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/agent_double.py",
            "--capture", capture, "--script", script});
        const QJsonObject ready =
            QJsonDocument::fromJson(QByteArray::fromStdString(agent->WaitLine("\"ready\"")))
                .object();
        const int dataPort = ready.value("data").toInt();
        if (dataPort <= 0)
            return;
        relay = std::make_unique<transporttest::RelayDouble>(
            "tls", dir, R"([{}, {"after": "forward"}])", "127.0.0.1:" + std::to_string(dataPort));
        if (relay->port <= 0)
            return;
        ConnParam param;
        param.relayHost = "127.0.0.1";
        param.relayPort = relay->port;
        param.relayKey = "RelayKey-0123456789abc";
        param.deviceId = "dev-1";
        param.relayPause = [](int) {};  // the schedule's pauses pass at once
        auto connected = std::make_shared<ConnectionMgr>(param);
        // A blocking connect, on a thread of its own as the program's
        // connect threads make it (never on the GUI thread).
        int result = -1;
        std::thread connecting([&] { result = connected->Connect(param); });
        connecting.join();
        if (result == 0)
            mgr = connected;
    }
    std::string capture;
    std::unique_ptr<transporttest::Process> agent;
    std::unique_ptr<transporttest::RelayDouble> relay;
    std::shared_ptr<ConnectionMgr> mgr;
};

}  // namespace sessiontest
