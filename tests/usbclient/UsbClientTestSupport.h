/*
 * Gives a test a prepared environment and ways to observe work done on other threads.
 * UsbClientTest lays out the folders, sets the environment and hooks a CaptureSink into the
 * logger; StartService relies on that set-up, and TearDown undoes the hook. RecordingSession is
 * what a test registers with the manager. Both recorders store copies under a lock and hand out
 * copies, so a test can read while other threads still write. Results that come later are awaited
 * with WaitFor, or with PumpUntil when Qt events must run, which needs EnsureApplication first.
 */
#pragma once
// Shared pieces of the USB client tests: a captured log, a recording
// session listener, and a fixture that installs the real QXUsb under the
// test's executable folder with the stand-in systemctl on PATH.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonValue>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "Process.h"
#include "Wait.h"
#include "common/AppDir.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "usb/IRemoteUSBMgrEventListener.h"
#include "ServeEvents.h"

namespace usbclienttest {

// The numbers of a JSON array, in order.
inline std::vector<double> Numbers(const QJsonValue& value) {
    // A value that is not an array gives an empty vector, and an element that is not a number
    // counts as 0.
    std::vector<double> out;
    for (const auto& v : value.toArray())
        out.push_back(v.toDouble());
    return out;
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }
    // Counts lines, not occurrences: a line that holds the needle twice adds 1.
    int Count(const std::string& needle) {
        int n = 0;
        for (const auto& l : Lines())
            if (l.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    std::string All() {
        std::string text;
        for (const auto& l : Lines())
            text += l + "\n";
        return text;
    }

protected:
    // The payload is the bare message, without time or level. It is a view that need not outlive
    // this call, so the text is copied by its length.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

// Checks the condition before the clock, so one that already holds succeeds even with a timeout of
// 0. It only sleeps between checks: a condition that needs this thread's Qt events would never
// come true here.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = testsupport::kWaitLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The tests that show windows: one offscreen application for the process.
inline void EnsureApplication() {
    if (QCoreApplication::instance())
        return;
    // Must be set before the QApplication is built, which picks its platform then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "usbclient_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// WaitFor that serves the application's events meanwhile.
inline bool PumpUntil(const std::function<bool()>& pred,
                      int timeoutMs = testsupport::kWaitLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        testsupport::ServeEventsBriefly();
        // Objects given deleteLater() are destroyed here, as processEvents alone may leave them
        // waiting when no event loop runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Until the next event or a short tick: the condition may change on
        // another thread without posting anything here.
        QTimer::singleShot(2, QCoreApplication::instance(), [] {});
        // Blocks until something arrives; without the timer above, a quiet queue would keep the
        // time limit from being checked.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A session as the manager sees it: records what it is handed.
class RecordingSession : public IRemoteUSBMgrEventListener {
public:
    struct Data {
        std::string json;
        std::vector<uint8_t> bytes;
    };
    void OnUpdateUSBList(const std::string& usbList, const std::string& attachedList) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lists_.emplace_back(usbList, attachedList);
    }
    void OnRequestToSendData(const std::string& json, const void* data,
                             const uint32_t& len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* p = static_cast<const uint8_t*>(data);
        // The bytes are copied at once, so the record does not depend on the caller's buffer after
        // the call.
        data_.push_back(Data{json, std::vector<uint8_t>(p, p + len)});
    }
    std::vector<std::pair<std::string, std::string>> Lists() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lists_;
    }
    std::vector<Data> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> lists_;
    std::vector<Data> data_;
};

// Data folder, executable folder with lib/QXUsb/ (QXUsb and the simulated
// bus library side by side), stand-in systemctl in state mode, and a
// capturing log at trace level.
class UsbClientTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        exeDir_ = dir_.path() + "/app";
        serviceDir_ = exeDir_ + "/lib/QXUsb";
        stateDir_ = dir_.path() + "/units";
        // copy_file does not create missing folders, so they have to exist before the copies
        // below.
        std::filesystem::create_directories(serviceDir_);
        std::filesystem::create_directories(stateDir_);
        SetExeDir(exeDir_);
        namespace fs = std::filesystem;
        fs::copy_file(QXUSB_BINARY, serviceDir_ + "/QXUsb", fs::copy_options::overwrite_existing);
        fs::copy_file(SIMLIB_LIBRARY, serviceDir_ + "/libQXUsbStubCtrl.so",
                      fs::copy_options::overwrite_existing);
        setenv("PATH", (std::string(FAKEBIN_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
        setenv("FAKE_SYSTEMCTL_STATE", stateDir_.c_str(), 1);
        setenv("FAKE_ARGS_FILE", (stateDir_ + "/args").c_str(), 1);
        // A new sink for each test, so counts start at 0.
        capture_ = std::make_shared<CaptureSink>();
        auto logger = GetLogger().Get();
        logger->sinks().push_back(capture_);
        logger->set_level(spdlog::level::trace);
    }
    void TearDown() override {
        // Stopped while the sink is still attached, so messages logged during the stop are
        // captured too. Does nothing if no service was started.
        StopService();
        auto logger = GetLogger().Get();
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
    }

    void SetUnitActive(bool active) {
        testsupport::WriteFile(stateDir_ + "/QXUsb.service.active", active ? "active" : "inactive");
    }
    // The same string that StartService passes after --unix, so both ends use one name.
    std::string SocketName() const { return serviceDir_ + "/QXUsb"; }

    void StartService() {
        SetUnitActive(true);
        // A failed start leaves this function only, not the calling test, and running_ stays
        // false, so StopService will not signal a process that never ran.
        ASSERT_TRUE(service_.Start({serviceDir_ + "/QXUsb", "--mode", "stub", "--unix", SocketName()},
                                   {"QXUSB_SIM_SCENARIO=" + std::string(SIMLIB_SCENARIO),
                                    "QXUSB_SIM_RECORD=" + dir_ / "sim-record"},
                                   serviceDir_, dir_ / "stub"));
        running_ = true;
    }
    void StopService() {
        if (!running_)
            return;
        // Asks for an orderly end and waits up to the limit. The unit's state file is left as it
        // was; a test that wants it inactive calls SetUnitActive(false).
        service_.Signal(SIGINT);
        service_.Wait(testsupport::kWaitLimitMs);
        running_ = false;
    }
    std::string ServiceLog() {
        return testsupport::ReadFile(serviceDir_ + "/log/QXUsbStub.log") +
               testsupport::ReadFile(service_.errPath());
    }

    std::string exeDir_, serviceDir_, stateDir_;
    usbrelay::Process service_;
    bool running_ = false;
    std::shared_ptr<CaptureSink> capture_;
};

}  // namespace usbclienttest
