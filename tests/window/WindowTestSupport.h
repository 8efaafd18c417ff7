#pragma once
// Helpers of the tests that need the X server: the application object on
// Qt's xcb platform, frames built in memory, a recording main window and a
// recording input listener.
#include <QEvent>
#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "filemanager/ProgramFileTransfer.h"
#include "media/VideoRecords.h"
#include "session/MultiMonitorInfo.h"
#include "session/Session.h"
#include "session/SessionListeners.h"
#include "transport/RelayClient.h"
#include "window/ISessionWindowHost.h"

class Session;

namespace windowtest {

// False (and the test should skip) without DISPLAY.
bool HaveDisplay();
// Makes the process's QApplication on the xcb platform once.
void EnsureApplication();

// A planar frame owned by the returned pointer. 4:2:0 (format 0) or 4:4:4
// (format 5); `padding` bytes are added to every row of every plane and
// filled with `padByte`.
struct PlaneFill {
    // Value of plane p at (x, y) of that plane.
    std::function<uint8_t(int plane, int x, int y)> at;
};
SharedAVFrame MakeFrame(int width, int height, int format, const PlaneFill& fill, int padding = 0,
                        uint8_t padByte = 0xEE);
SharedAVFrame MakeUniformFrame(int width, int height, uint8_t y, uint8_t u, uint8_t v);

// The colour (Y, Cb, Cr), each 0..255, stands for, by the published integer
// forms of the conversions: limited-range BT.601 unless told otherwise.
enum class Conversion { kLimited601, kFull601, kLimited709 };
void ExpectedRgb(uint8_t y, uint8_t u, uint8_t v, int& r, int& g, int& b,
                 Conversion conversion = Conversion::kLimited601);

// Stands in for the application's main window where a session window
// reports (ISessionWindowHost): records closes and answers
// IsSessionWindowActive as told.
class RecordingMainWindow : public QObject, public ISessionWindowHost {
    Q_OBJECT
public:
    std::atomic<int> closes{0};
    std::atomic<int> closings{0};
    std::string lastUuid;
    bool active = false;
    std::atomic<int> activeQueries{0};

    QObject* HostObject() override { return this; }
    void SessionWindowClosing(const std::string&) override { ++closings; }
    void PresenterWindowClose_slot(std::weak_ptr<Session> session,
                                   const std::string& uuid) override;
    bool IsSessionWindowActive(std::weak_ptr<Session> session) override;
    QMetaObject::Connection OnLogout(QObject* context, std::function<void()> onLogout) override {
        return connect(this, &RecordingMainWindow::LogoutSignal, context, std::move(onLogout));
    }
    IMainWindowHost* MainWindowHost() override { return nullptr; }

signals:
    // As the application's main window says when the user signs out.
    void LogoutSignal();
};

// A session whose remote-side state a test sets directly, as the session's
// receive path would after the agent's messages.
class WindowTestSession : public Session {
public:
    static std::shared_ptr<WindowTestSession> Make(const ConnectionInfo& info,
                                                   SessionParts parts = {}) {
        return Adopt(new WindowTestSession(info, WithProgramFileTransfer(std::move(parts))));
    }
    void SetStreamerSettings(const StreamerSettings& settings) { streamerSettings = settings; }
    void SetFileTransferStatus(int status) { fileTransferStatus.store(status); }
    void SetUsbOp(uint64_t value) { usbOp = value; }
    void SetPasteAsKeystrokes(bool on) { pasteAsKeystrokes.store(on); }
    // The remote display list, as the agent's layout package gives it.
    void SetMonitorJson(const char* json) {
        auto info = std::make_shared<MultiMonitorInfo>();
        info->ParseData(json);
        std::lock_guard<std::mutex> lock(displayMutex);
        monitorInfo = info;
    }
    // The remote computer's terminal sessions, as its package lists them.
    void SetTerminalSessions(const std::vector<TerminalSessionRecord>& list) {
        std::lock_guard<std::mutex> lock(displayMutex);
        terminalSessions.clear();
        for (const TerminalSessionRecord& r : list)
            terminalSessions[r.id] = r;
    }
    // One window per remote monitor, as the agent's answer switches it.
    void SetMultiWindowMode(bool on) { multiWindowMode.store(on ? 1 : 0); }
    // The attended-support privilege of the authentication answer.
    void SetPrivilegeState(int state) { qapPrivilegeState = state; }

private:
    WindowTestSession(const ConnectionInfo& info, SessionParts parts)
        : Session(info, nullptr, std::move(parts)) {}
};

// The session's byte stream to the remote side: records every frame the
// session writes and decodes its command messages by the wire layout
// (frame header: little-endian length << 16 | type; command: u16 0,
// u16 type, u32 param1, u32 param2, 52 data bytes).
class CommandCapture : public RelayClient {
public:
    struct Command {
        int type;
        uint32_t param1;
        uint32_t param2;
        bool operator==(const Command& o) const {
            return type == o.type && param1 == o.param1 && param2 == o.param2;
        }
    };
    void Connect(const char*, uint16_t) override {}
    int Send(const void* buf, int len) override;
    int Recv(void*, int) override { return 0; }
    void Stop() override {}
    // The session whose writes this records: frames the GUI thread sends
    // leave through the session's sender thread, so a read first waits until
    // none is left to write.
    void Watch(const std::shared_ptr<Session>& session);
    // Command messages (frames of type 37) in the order written.
    std::vector<Command> Commands();
    // Input records (frames of type 33): kind, param, data.
    std::vector<std::array<uint32_t, 3>> InputRecords();
    void Clear();

private:
    void WaitUntilWritten();
    std::mutex mutex_;
    std::string bytes_;
    std::vector<std::weak_ptr<Session>> watched_;  // under mutex_
};
std::ostream& operator<<(std::ostream& os, const CommandCapture::Command& c);

// Records what the window hands to its session.
class RecordingInputListener : public IInputListener {
public:
    struct Entry {
        QEvent::Type type;
        int value;
        int key;  // key events only
    };
    std::vector<Entry> entries;
    void OnInputEvent(QEvent* event, int value) override;
    uint32_t KeysymToVirtualKey(uint32_t) override { return 0; }
    bool IsExtendedKey(uint32_t) override { return false; }
};

// Counts the statistics records a session sends, by record name and kind.
class KindCounter : public ISessionStatsSender {
public:
    void Send(Kibana& record, int kind) override;
    size_t Count(const std::string& name, int kind);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> sent_;
};

// The program's log at every level from construction on: the lines replace
// the log's own output for the rest of the process.
class LogLines {
public:
    LogLines();
    // Lines holding `text`.
    size_t Count(const std::string& text) const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Runs the event loop for `ms` milliseconds.
void Spin(int ms);

}  // namespace windowtest
