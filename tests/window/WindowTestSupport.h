#pragma once
// Helpers of the tests that need the X server: the application object on
// Qt's xcb platform, frames built in memory, a recording main window and a
// recording input listener.
#include <QEvent>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/VideoRecords.h"
#include "session/SessionListeners.h"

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

// The colour the window's shader gives for (Y, U, V), each 0..255.
void ExpectedRgb(uint8_t y, uint8_t u, uint8_t v, int& r, int& g, int& b);

// Stands in for the application's main window: records closes and answers
// IsSessionWindowActive as told.
class RecordingMainWindow : public QObject {
    Q_OBJECT
public:
    std::atomic<int> closes{0};
    std::string lastUuid;
    bool active = false;
    std::atomic<int> activeQueries{0};

public slots:
    void PresenterWindowClose_slot(std::weak_ptr<Session> session, std::string uuid);
    bool IsSessionWindowActive(std::weak_ptr<Session> session);
};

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

// Runs the event loop for `ms` milliseconds.
void Spin(int ms);

}  // namespace windowtest
