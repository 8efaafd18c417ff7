#pragma once
// What the file-manager tests share: the one application object of the test
// program and a wait that serves events until a condition holds.
#include <QApplication>
#include <QElapsedTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "filemanager/FileProgress.h"
#include "Wait.h"
#include "filemanager/IFileManagerSession.h"

namespace fmtest {

// The test program's application, made on first use. Offscreen unless the
// run asks for the X server (FM_TEST_X with a DISPLAY).
inline QApplication& App() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *app;
    if (qgetenv("DISPLAY").isEmpty() || qgetenv("FM_TEST_X").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "filemanager_tests";
    static char* argv[] = {name, nullptr};
    return *new QApplication(argc, argv);  // lives for the process
}

// Serves events until done holds, at most ms milliseconds; returns done().
inline bool Until(const std::function<bool()>& done, int ms = testsupport::kWaitLimitMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return done();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Outside an event loop deleteLater needs this to take effect.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Progress dialogs that step every `stepMs`, count without a pause and
// wait for the user's answer as long as a test may take.
inline void QuickProgress(int stepMs = 1) {
    FileProgress::Timing timing;
    timing.stepMs = stepMs;
    timing.countPauseMs = 0;
    timing.answerWaitMs = 100000;
    FileProgress::SetTimingForTest(timing);
}

// The session as the file manager reaches it: keeps every data-channel
// record and command message sent (and shows each record to `onSend`, whose
// answer the send returns, when given), the data-channel items released and
// the files offered, and hands received packets to `handler` (none: nothing
// to report).
class RecordingFileSession : public IFileManagerSession {
public:
    using Bytes = std::vector<uint8_t>;
    struct Command {
        int type;
        uint32_t param1;
        uint32_t param2;
    };

    int SendDataChannelData(const void* data, int len) override { return Record(data, len); }
    int SendDataChannelDataLocked(const void* data, int len) override { return Record(data, len); }
    bool SendCommandMsg(int type, uint32_t param1, uint32_t param2, const void*, uint32_t,
                        bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back({type, param1, param2});
        order.push_back("command");
        return true;
    }
    int HandleDataChannelPacket(DATAPACKET& packet, std::string& fileName) override {
        fileName.clear();
        return handler ? handler(packet, fileName) : 0;
    }
    void RemoveDataChannelItem(uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        removed.push_back(id);
        order.push_back("remove");
    }
    void OfferDataChannelFile(const std::string& path, bool offer) override {
        std::lock_guard<std::mutex> lock(mutex);
        offers.emplace_back(path, offer);
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    // Records sent with this command byte.
    size_t Count(uint8_t command) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Bytes& b : packets)
            n += b.size() > 4 && b[4] == command;
        return n;
    }
    // The command byte of the last record sent (0 when none).
    uint8_t LastCommand() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.empty() ? 0 : packets.back()[4];
    }

    std::mutex mutex;
    std::vector<Bytes> packets;
    std::vector<Command> commands;
    std::vector<uint32_t> removed;
    std::vector<std::pair<std::string, bool>> offers;
    std::vector<std::string> order;  // "command" and "remove", as they came
    std::function<int(DATAPACKET&, std::string&)> handler;
    std::function<int(const DATAPACKET&)> onSend;

private:
    int Record(const void* data, int len) {
        const auto* raw = static_cast<const uint8_t*>(data);
        {
            std::lock_guard<std::mutex> lock(mutex);
            packets.emplace_back(raw, raw + len);
        }
        if (!onSend || len != static_cast<int>(sizeof(DATAPACKET)))
            return 0;
        DATAPACKET packet;
        std::memcpy(&packet, data, sizeof packet);
        return onSend(packet);
    }
};

}  // namespace fmtest
