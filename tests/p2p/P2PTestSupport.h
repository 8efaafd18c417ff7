#pragma once
// Helpers of the peer-to-peer tests: a captured log, a stand-in process that
// prints its port, and the certificate folder.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "common/Logger.h"
#include "Wait.h"

namespace p2ptest {

inline std::string CertPath(const std::string& name) {
    return std::string(P2P_CERT_DIR) + "/" + name;
}

// Every formatted log line, for tests that look for the system's messages.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }
    int Count(const std::string& needle) {
        int n = 0;
        for (const auto& l : Lines())
            if (l.find(needle) != std::string::npos)
                ++n;
        return n;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

// Data folder per test and a capturing log at trace level.
class P2PTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        capture_ = std::make_shared<CaptureSink>();
        auto logger = GetLogger().Get();
        logger->sinks().push_back(capture_);
        logger->set_level(spdlog::level::trace);
    }
    void TearDown() override {
        auto logger = GetLogger().Get();
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
    }
    std::shared_ptr<CaptureSink> capture_;
};

// Waits until pred holds or the time runs out.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = testsupport::kWaitLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A stand-in started with its arguments; its first line "PORT <n>" gives the
// port. Stopped by its pid.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    int Port() const { return port_; }
    void Stop();

private:
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace p2ptest
