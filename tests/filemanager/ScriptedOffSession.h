#pragma once
// A file session whose relay probe and authentication answer as scripted;
// nothing goes on the network. Its steps run on the window's connect worker,
// so what the test reads and sets is atomic.
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ConnectionInfo.h"
#include "filemanager/ProgramFileTransfer.h"
#include "session/OffSession.h"
#include "session/SessionReaper.h"
#include "OffGui.h"

namespace fmtest {

// The reaper's thread, as work posted to it finds it: once the work queued
// before has ended, so not while a held stop occupies the reaper.
inline std::thread::id ReaperThread() {
    return testsupport::OffGui([] {
        std::promise<std::thread::id> seen;
        std::future<std::thread::id> id = seen.get_future();
        SessionReaper::Post([&seen] { seen.set_value(std::this_thread::get_id()); });
        return id.get();
    });
}

class ScriptedOffSession : public OffSession {
public:
    static std::shared_ptr<ScriptedOffSession> Make(const ConnectionInfo& info) {
        return Adopt(new ScriptedOffSession(info));
    }
    int RequestPassword(int) override { return 0; }
    int ProbeRelayServer() override {
        ++probes;
        return probeAnswer.load();
    }
    int AuthCheck(unsigned) override { return 0; }
    // The stop joins the session's threads, which may sit in a write to a
    // stalled link: with holdStop set it waits until the test lets it go.
    void Stop() override {
        stopThread = std::this_thread::get_id();
        stopBegan = true;
        {
            std::unique_lock<std::mutex> lock(stopMutex);
            stopWake.wait(lock, [this] { return !holdStop; });
        }
        OffSession::Stop();
        stops.fetch_add(1);
    }
    void LetStopGo() {
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            holdStop = false;
        }
        stopWake.notify_all();
    }
    std::atomic<int> probes{0};
    std::atomic<int> probeAnswer{1410};
    std::atomic<int> stops{0};
    std::atomic<bool> stopBegan{false};
    std::atomic<std::thread::id> stopThread{};
    std::mutex stopMutex;
    std::condition_variable stopWake;
    bool holdStop = false;

private:
    explicit ScriptedOffSession(const ConnectionInfo& info) : OffSession(info, nullptr, ProgramSessionParts()) {}
};

}  // namespace fmtest
