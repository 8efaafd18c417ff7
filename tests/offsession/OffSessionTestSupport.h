#pragma once
// Fixtures of the file-only session tests: a test maker exposing the state
// the tests check, a scripted owner, answer frames written from the wire
// table, and a log sink per case.
#include <QCryptographicHash>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "OffGui.h"
#include "SessionTestSupport.h"
#include "common/Logger.h"
#include "filemanager/ProgramFileTransfer.h"
#include "session/OfflineSessionEventListener.h"
#include "session/OffSession.h"

namespace offsessiontest {

class TestOffSession : public OffSession {
public:
    static std::shared_ptr<TestOffSession> Make(const ConnectionInfo& info, ISessionHost* window,
                                                SessionParts parts = {}) {
        return Adopt(new TestOffSession(info, window, WithProgramFileTransfer(std::move(parts))));
    }
    // As the program makes one (OffSession::Create).
    static std::shared_ptr<TestOffSession> Create(const ConnectionInfo& info, ISessionHost* window) {
        return Adopt(new TestOffSession(info, window));
    }
    // Not owned through a shared pointer: the data channel cannot be made.
    static std::unique_ptr<TestOffSession> MakeUnowned(const ConnectionInfo& info,
                                                       ISessionHost* window) {
        return std::unique_ptr<TestOffSession>(
            new TestOffSession(info, window, ProgramSessionParts()));
    }
    // The threads and queues the lifecycle and flood tests look at: a
    // thread's existence and a queue's length have no outside effect.
    bool ReceiveThreadRunning(bool relay) const {
        return relay ? tcpTlvThread.joinable() : tlvThread.joinable();
    }
    bool WatchThreadRunning() const { return pingTimerThread.joinable(); }
    bool HeartbeatThreadRunning() const { return heartbeatThread.joinable(); }
    std::shared_ptr<RelayClient> GetRelayClient() const { return std::atomic_load(&m_client); }
    using Session::audioThread;
    using Session::dataPacketThread;
    using Session::fileSessionID;
    using Session::fileTransferStatus;
    using Session::lastAuthAck;
    using Session::pingTimerThread;
    using Session::sessionKey;
    using Session::videoThread;

protected:
    TestOffSession(const ConnectionInfo& info, ISessionHost* window, SessionParts parts = {})
        : OffSession(info, window, std::move(parts)) {}
};

// The owner: one feature-request text per call (the last one repeating) and
// one answer per credential request (the last one repeating).
class FakeOwner : public OfflineSessionEventListener {
public:
    std::vector<std::string> texts{"{}"};
    std::vector<int> answers{0};
    std::vector<int> retries;           // the retry flag of each credential request
    std::vector<std::string> askedFor;  // the computer of each request
    int textCalls = 0;

    std::string GetFeatureAuthInfo() override {
        const size_t i = std::min<size_t>(static_cast<size_t>(textCalls++), texts.size() - 1);
        return texts[i];
    }
    int OnRequestOSCredential(const ConnectionInfo& computer, uint8_t retry) override {
        const size_t i = std::min(retries.size(), answers.size() - 1);
        retries.push_back(retry);
        askedFor.push_back(computer.server.dev_uuid);
        return answers[i];
    }
};

// One answer as a TLV 32 frame: u16 big-endian type, u16 big-endian body
// length (the body's own unless `announced` is given), result byte, text,
// and a NUL unless `nul` is false.
inline std::string AnswerFrame(uint16_t type, uint8_t code, const std::string& text,
                               bool nul = true, int announced = -1) {
    std::string body(1, static_cast<char>(code));
    body += text;
    if (nul)
        body += '\0';
    const uint16_t len = static_cast<uint16_t>(announced >= 0 ? announced : body.size());
    std::string payload;
    payload += static_cast<char>(type >> 8);
    payload += static_cast<char>(type & 0xFF);
    payload += static_cast<char>(len >> 8);
    payload += static_cast<char>(len & 0xFF);
    return sessiontest::Frame(32, payload + body);
}

// The log lines of one case, in order.
class TextSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string Text() {
        std::lock_guard<std::mutex> lock(textMutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(textMutex_);
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::mutex textMutex_;
    std::string text_;
};

struct ScopedSink {
    ScopedSink() : sink(std::make_shared<TextSink>()) {
        GetLogger().Get()->sinks().push_back(sink);
    }
    ~ScopedSink() {
        // Sessions of the case end on the reaper thread, which still logs:
        // the sink leaves only once they are gone.
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        auto& sinks = GetLogger().Get()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    bool Has(const std::string& needle) { return Text().find(needle) != std::string::npos; }
    std::string Text() { return sink->Text(); }
    std::shared_ptr<TextSink> sink;
};

inline std::string Sha1(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha1)
        .toStdString();
}

}  // namespace offsessiontest
