/*
 * Runs the real dialog against a fake session and lets a test drive both ends from the GUI thread.
 * Device lists go from Dev values through JSON into a RemoteUSBInfo and on to the registered
 * listener; the dialog's own calls come back through the IRemoteUSBSessionOps overrides, which
 * record them or forward them to that same RemoteUSBInfo. Tests then wait with ProcessUntil, which
 * keeps events flowing, and read the rows from the models. One mutex guards the listener and stays
 * locked during a callback, another guards the recorded calls. The fixture's SetUp must run before
 * any widget is made.
 */
#pragma once
// A stand-in session for the dialog and the worker: a real device list
// (RemoteUSBInfo) fed with service-style JSON, counters of every request,
// and switches for the RemoteOP connection and the send result. Also a
// captured log, a Qt application, and helpers that answer modal boxes and
// drive the mouse over a view.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "GuiHeartbeat.h"
#include "RedirectionDialogParts.h"
#include "common/Logger.h"
#include "usb/IRemoteUSBSessionOps.h"
#include "usb/DeviceRedirectionDialog.h"
#include "usb/DeviceRowInfo.h"
#include "usb/ISessionRemoteUSBUIListener.h"
#include "usb/RemoteUSBInfo.h"
#include "Wait.h"
#include "ServeEvents.h"

namespace usbdialogtest {

// The uuid of this computer in every device list of the tests.
inline constexpr char kOwn[] = "PC-OWN-UUID";

// Qt allows one application object per process, so the first test creates it and later ones find
// it.
inline void EnsureApp() {
    if (QCoreApplication::instance())
        return;
    // The platform is read when the application is constructed, so it must be set before that. A
    // value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these must
    // not be locals of this call.
    static int argc = 1;
    static char name[] = "usbdialog_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the process
}

// The base class locks its own mutex around sink_it_, but Count does not pass through the base.
// linesMutex_ therefore protects the lines when a worker logs while a test counts.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    int Count(const std::string& needle) {
        std::lock_guard<std::mutex> lock(linesMutex_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(linesMutex_);
        // The payload is a view into the logger's buffer and ends with the call, so the text is
        // copied. It is the bare message, without time or level.
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

// One device object of the service's list answer.
struct Dev {
    std::string id;
    std::string name;
    std::string maker;
    int cls = 3;
    bool attached = false;
};

// Values are inserted without escaping, so ids and names must not contain quotes or backslashes.
// The vendor and product numbers are the same for every device; tests tell devices apart by
// hardware id.
inline std::string DeviceListJson(const std::vector<Dev>& devs) {
    std::string s = R"({"cmd":-256,"result":0,"device_array":[)";
    for (size_t i = 0; i < devs.size(); ++i) {
        const Dev& d = devs[i];
        s += (i ? "," : "");
        s += R"({"hardware_id":")" + d.id + R"(","product_name":")" + d.name +
             R"(","manufacturer":")" + d.maker + R"(","class":)" + std::to_string(d.cls) +
             R"(,"vendor_id":4660,"product_id":22136,"support":true,"attached":)" +
             (d.attached ? "true" : "false") + "}";
    }
    return s + "]}";
}

// {hardware id, holding computer}.
inline std::string AttachedListJson(const std::vector<std::pair<std::string, std::string>>& a) {
    // With no pairs the result is no JSON at all, not an object with an empty array.
    if (a.empty())
        return std::string();
    std::string s = R"({"attached_list":[)";
    for (size_t i = 0; i < a.size(); ++i)
        s += std::string(i ? "," : "") + R"({"hardware_id":")" + a[i].first +
             R"(","attachedUUID":")" + a[i].second + R"("})";
    return s + "]}";
}

// The switches and counters are atomic because the dialog may call in from a worker while the test
// sets or reads them on the GUI thread. The vectors behind the getters are guarded by timesMutex_
// instead.
class FakeSession : public IRemoteUSBSessionOps {
public:
    explicit FakeSession(std::string uuid = "PC-OWN-UUID") : uuid_(std::move(uuid)) {}

    // Stores a device list as the session's list handler does and tells the
    // registered dialog; raises the pending flag.
    void SetDevices(const std::vector<Dev>& devs,
                    const std::vector<std::pair<std::string, std::string>>& attached = {}) {
        const std::string list = DeviceListJson(devs);
        const std::string att = AttachedListJson(attached);
        // The list is stored and the pending flag raised before the listener hears of it, so a
        // dialog that queries the session from the callback already sees the new state.
        info.UpdateUSBList(list, att);
        pending.store(true);
        // The lock is held through the callback, so a listener cannot be unregistered in the
        // middle of one. In turn, the callback must not set or reset the listener on the same
        // thread: the mutex is not recursive and would block forever.
        std::lock_guard<std::mutex> lock(listenerMutex_);
        if (listener_)
            listener_->OnRemoteUSBUpdateList(list, att);
    }
    void SendStatus(uint32_t s) {
        // Stored first, so that DeviceRedirectionStatus gives the value the callback carries.
        status.store(s);
        std::lock_guard<std::mutex> lock(listenerMutex_);
        if (listener_)
            listener_->OnRemoteUSBStatusResponse(s);
    }
    void SendAnswer(const std::string& id, int code, bool detach = false) {
        info.UpdateAutoRedirectResponse(id, code);
        // Only a negative code raises the pending flag; 0 leaves it as it was.
        if (code < 0)
            pending.store(true);
        std::lock_guard<std::mutex> lock(listenerMutex_);
        if (listener_)
            listener_->OnRemoteUSBAttachResponse(id, code, detach);
    }
    ISessionRemoteUSBUIListener* Listener() {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        return listener_;
    }

    bool IsRemoteUSBSessionReady() override { return ready.load(); }
    bool IsRemoteUSBSessionStarting() override { return starting.load(); }
    // A started session stays "starting" until the test changes it, and becomes ready at once only
    // with readyOnStart. As ready is true from the beginning, a test of a session that is still
    // coming up has to clear it first.
    void StartRemoteUSBSession() override {
        ++starts;
        starting.store(true);
        if (readyOnStart.load())
            ready.store(true);
    }
    // Only notes the request and its time. No list comes back until the test calls SetDevices.
    void InqueryRemoteUSBList() override {
        ++listRequests;
        std::lock_guard<std::mutex> lock(timesMutex_);
        listRequestTimes.push_back(std::chrono::steady_clock::now());
    }
    void CreateAutoRedirectHelperWhenDialogReady() override { ++workerRequests; }
    int AttachRemoteUSB(const std::string& id, bool detach) override {
        {
            // Locked in a block of its own, so the mutex is free again when whileSending runs and
            // that callback can call Requests() without blocking itself.
            std::lock_guard<std::mutex> lock(timesMutex_);
            requests.emplace_back(id, detach);
        }
        // What the remote computer does while the request is still being
        // sent (its answer can come back before the send returns).
        if (whileSending)
            whileSending(id, detach);
        // Read after whileSending, so the callback can still decide how this send ends.
        return sendResult.load();
    }
    void SendDeviceRedirectionReport(std::shared_ptr<DeviceRecord> device, int result) override {
        // The delay comes before the lock, so a slow report does not hold up a test that reads the
        // records meanwhile.
        if (reportDelayMs.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reportDelayMs.load()));
        std::lock_guard<std::mutex> lock(timesMutex_);
        reports.emplace_back(device ? device->hardwareId : std::string(), result);
        // Added under the same lock as the report, so equal positions in the two vectors belong
        // together and show which thread sent which report.
        reportThreads.push_back(std::this_thread::get_id());
    }
    RemoteUSBInfo::USBInfoMap GetUSBInfoList() override { return info.GetUSBInfoList(); }
    std::shared_ptr<DeviceRecord> GetUSBInfo(const std::string& id) override {
        return info.GetUSBInfo(id);
    }
    bool IsAutoRedirect(const std::string& id) override { return info.IsAutoRedirect(id); }
    bool SwitchAutoRedirect(const std::string& id) override {
        ++switches;
        return info.SwitchAutoRedirect(id);
    }
    std::string GetRequestAutoRedirectID() override {
        ++nextIdQueries;
        return info.GetRequestAutoRedirectID();
    }
    void SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* l) override {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener_ = l;
    }
    // Waits for a callback running on another thread. Once this returns, none is in progress and
    // none will start until a listener is set again.
    void ResetRemoteUSBUIListener() override {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener_ = nullptr;
    }
    uint32_t DeviceRedirectionStatus() override { return status.load(); }
    std::string RemoteComputerUuid() override { return uuid_; }
    bool IsAutoRedirectPending() override { return pending.load(); }
    void ClearAutoRedirectPending() override { pending.store(false); }

    // Returns a copy made under the lock, so a test can go through it while a worker adds more.
    std::vector<std::pair<std::string, bool>> Requests() {
        std::lock_guard<std::mutex> lock(timesMutex_);
        return requests;
    }
    std::vector<std::pair<std::string, int>> Reports() {
        std::lock_guard<std::mutex> lock(timesMutex_);
        return reports;
    }
    std::vector<std::thread::id> ReportThreads() {
        std::lock_guard<std::mutex> lock(timesMutex_);
        return reportThreads;
    }

    RemoteUSBInfo info;
    std::atomic<uint32_t> status{8};
    std::atomic<bool> ready{true};
    std::atomic<bool> starting{false};
    std::atomic<bool> readyOnStart{false};
    std::atomic<bool> pending{false};
    std::atomic<int> sendResult{0};
    std::atomic<int> reportDelayMs{0};
    // Set before the dialog sends anything; runs inside AttachRemoteUSB.
    std::function<void(const std::string& id, bool detach)> whileSending;
    std::atomic<int> starts{0};
    std::atomic<int> listRequests{0};
    std::atomic<int> workerRequests{0};
    std::atomic<int> switches{0};
    std::atomic<int> nextIdQueries{0};
    std::vector<std::chrono::steady_clock::time_point> listRequestTimes;

private:
    std::string uuid_;
    std::mutex listenerMutex_;
    ISessionRemoteUSBUIListener* listener_ = nullptr;
    std::mutex timesMutex_;
    std::vector<std::pair<std::string, bool>> requests;
    std::vector<std::pair<std::string, int>> reports;
    std::vector<std::thread::id> reportThreads;
};

// The returned function holds the session weakly: it does not keep it alive, and it yields null
// once the test has dropped it. Callers must check the result each time.
inline RemoteUSBSessionLock LockOf(const std::shared_ptr<FakeSession>& s) {
    std::weak_ptr<FakeSession> weak = s;
    return [weak]() -> std::shared_ptr<IRemoteUSBSessionOps> { return weak.lock(); };
}

// Runs the event loop until pred holds or the time is up.
inline bool ProcessUntil(const std::function<bool()>& pred, int timeoutMs = testsupport::kWaitLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so one that already holds succeeds without running
    // any events, and one that came true during the last round still counts after the deadline.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        testsupport::ServeEventsBriefly();
        // Closed dialogs go away as they would in the application's loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Gives worker threads time to run and keeps the wait from using a whole core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void ProcessFor(int ms) {
    // The condition never holds, so the wait lasts the full time; its false result means nothing
    // here.
    ProcessUntil([] { return false; }, ms);
}

// Where a device's row stands in a dialog, and whether its lists and OK
// button take input.
inline bool InLocalList(DeviceRedirectionDialog* d, const std::string& id) {
    auto* m = dialogparts::LocalModel(d);
    for (int i = 0; i < m->rowCount(); ++i)
        if (m->index(i, 0).data(kRoleRecord).value<STITEMINFO>().strID == id)
            return true;
    return false;
}
inline bool InRemoteTree(DeviceRedirectionDialog* d, const std::string& id) {
    auto* m = dialogparts::RemoteModel(d);
    for (int g = 0; g < m->rowCount(); ++g)
        for (int r = 0; r < m->item(g)->rowCount(); ++r)
            if (m->item(g)->child(r)->data(kRoleRecord).value<STITEMINFO>().strID == id)
                return true;
    return false;
}
inline bool ListsEnabled(DeviceRedirectionDialog* d) {
    return dialogparts::LocalView(d)->isEnabled() && dialogparts::RemoteView(d)->isEnabled() &&
           dialogparts::OkButton(d)->isEnabled();
}
// Not the opposite of ListsEnabled: if one of the three widgets differs from the others, both
// functions return false.
inline bool ListsDisabled(DeviceRedirectionDialog* d) {
    return !dialogparts::LocalView(d)->isEnabled() && !dialogparts::RemoteView(d)->isEnabled() &&
           !dialogparts::OkButton(d)->isEnabled();
}

// On a real display (the xcb run) writes the widget's picture to the test
// artifacts.
inline void SavePicture(QWidget* w, const std::string& name) {
    // Without this variable nothing is written, so offscreen runs leave no files unless it is set
    // by hand.
    if (qEnvironmentVariableIsEmpty("USBDIALOG_WRITE_PICTURES"))
        return;
    std::filesystem::create_directories(USBDIALOG_ARTIFACT_DIR);
    w->grab().save(QString::fromStdString(std::string(USBDIALOG_ARTIFACT_DIR) + "/" + name));
    // Keeps the window up for a look at the whole screen.
    if (!qEnvironmentVariableIsEmpty("USBDIALOG_HOLD_MS"))
        ProcessFor(qEnvironmentVariableIntValue("USBDIALOG_HOLD_MS"));
}

// Answers every modal message box that opens, keeping its text.
class BoxAnswerer : public QObject {
public:
    // A modal box runs its own event loop and holds up the code that opened it. The timer also
    // fires in that loop, so the box is answered within about 10 ms and the test goes on.
    BoxAnswerer() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The cast gives null when no modal widget is open or when it is not a message box, so
            // other modal dialogs are left alone.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text().toStdString());
                titles.push_back(box->windowTitle().toStdString());
                box->accept();
            }
        });
        timer_.start();
    }
    std::vector<std::string> texts;
    std::vector<std::string> titles;

private:
    QTimer timer_;
};

// A mouse move over a view's viewport, as the window system delivers it.
inline void MoveMouse(QAbstractItemView* view, QPoint pos) {
    // The event goes to the viewport, with the position in viewport coordinates. sendEvent
    // delivers it before returning, so a test can check the buttons right away; the real mouse
    // pointer does not move.
    QMouseEvent move(QEvent::MouseMove, pos, view->viewport()->mapToGlobal(pos), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
}
inline void LeaveView(QAbstractItemView* view) {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view->viewport(), &leave);
}

// The GUI thread's longest stall (testsupport::GuiHeartbeat) while pred is
// awaited.
inline int64_t LongestGapWhile(const std::function<bool()>& pred, int timeoutMs) {
    testsupport::GuiHeartbeat beat;
    // A timeout is not reported, so the caller has to check separately that the condition came
    // true.
    ProcessUntil(pred, timeoutMs);
    return beat.LongestGapMs();
}

// Application, private settings folder, trace-level captured log.
class UsbDialogTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        EnsureApp();
        // Each test gets a new sink, so Count sees only its own lines. Trace level lets the most
        // detailed messages through to it.
        capture_ = std::make_shared<CaptureSink>();
        auto logger = GetLogger().Get();
        logger->sinks().push_back(capture_);
        logger->set_level(spdlog::level::trace);
    }
    void TearDown() override {
        auto logger = GetLogger().Get();
        auto& sinks = logger->sinks();
        // The logger outlives the test, so exactly this sink is taken out again; otherwise sinks
        // would pile up from test to test. Fixtures that own a dialog delete it before calling
        // this.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
    }
    std::shared_ptr<CaptureSink> capture_;
};

}  // namespace usbdialogtest
