#pragma once
// What the file-manager tests share: the one application object of the test
// program and a wait that serves events until a condition holds.
#include <QApplication>
#include <QElapsedTimer>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "filemanager/FileManager.h"
#include "filemanager/FileProgress.h"
#include "ftc/DataPacket.h"
#include "Wait.h"
#include "common/Logger.h"
#include "session/IFileManagerSession.h"
#include "session/Session.h"
#include "ServeEvents.h"

namespace fmtest {

using Bytes = std::vector<uint8_t>;

// The little-endian 16-bit value at `at`.
inline uint16_t U16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// A listing entry as a file list holds it.
inline STFILEINFO Entry(const std::string& name, uint32_t attributes, int id = 1,
                        uint64_t size = 0) {
    STFILEINFO e;
    e.id = id;
    e.name = name;
    e.attributes = attributes;
    e.size = size;
    return e;
}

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
        testsupport::ServeEventsBriefly();
        // Outside an event loop deleteLater needs this to take effect.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Progress dialogs that step every `stepMs`, count without a pause and
// wait for the user's answer as long as a test may take.
inline FileProgress::Options QuickProgress(int stepMs = 1) {
    FileProgress::Options options;
    options.timing.stepMs = stepMs;
    options.timing.countPauseMs = 0;
    options.timing.answerWaitMs = 100000;
    return options;
}

// A screen session's file transfer whose file manager is the test's: an
// in-session window over a session made with it drives that manager.
class ManagerTransfer : public ISessionFileTransfer {
public:
    explicit ManagerTransfer(std::shared_ptr<FileManager> manager) : manager_(std::move(manager)) {}
    bool StartEngine(IFTCSessionInfoProvider*, const std::string&, const std::string&,
                     const ConnParam&, bool) override {
        return false;
    }
    bool HasEngine() override { return false; }
    void StopEngine() override {}
    bool MakeFileManager(const std::shared_ptr<Session>&, uint8_t, uint64_t) override {
        return true;
    }
    bool HasFileManager() override { return manager_ != nullptr; }
    void ResponseProcess(DATAPACKET*, uint32_t*, std::string&) override {}
    void HandleFileCancel(uint16_t) override {}
    void CloseFileManager() override {}
    std::shared_ptr<FileManager> GetFileManager() override { return manager_; }

private:
    std::shared_ptr<FileManager> manager_;
};

// A screen session (of the computer `uuid`) whose file manager is `manager`.
inline std::shared_ptr<Session> SessionOver(std::shared_ptr<FileManager> manager,
                                            const std::string& uuid) {
    ConnectionInfo info;
    info.server.dev_uuid = uuid;
    SessionParts parts;
    parts.fileTransfer = std::make_shared<ManagerTransfer>(std::move(manager));
    auto session = Session::Create(info, nullptr, std::move(parts));
    session->LoadComputerIdentity();
    return session;
}

// Every log line from its making on, in a buffer of its own (it outlives
// the logger that writes into it).
class LogLines {
public:
    LogLines() : sink_(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("fm_test", sink_);
        logger->set_level(spdlog::level::trace);
        logger->set_pattern("%v");
        GetLogger().Install(logger);
    }
    std::string Text() { return sink_->Text(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string Text() {
            std::lock_guard<std::mutex> lock(textMutex_);
            return text_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            std::lock_guard<std::mutex> lock(textMutex_);
            text_.append(line.data(), line.size());
        }
        void flush_() override {}

    private:
        std::mutex textMutex_;
        std::string text_;
    };
    std::shared_ptr<Sink> sink_;
};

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
    std::string DataChannelReceiveFolder() override {
        std::lock_guard<std::mutex> lock(mutex);
        return receiveFolder;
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
    // The indexes each delete request named (command 0x14 with the word 1
    // first in its payload: the count at +4, the indexes from +16).
    std::vector<std::vector<uint16_t>> DeleteIndexes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<uint16_t>> all;
        const size_t at = offsetof(DATAPACKET, payload);
        for (const Bytes& b : packets) {
            if (b.size() < at + 16 || b[4] != 0x14)
                continue;
            uint16_t word = 0, count = 0;
            std::memcpy(&word, b.data() + at, 2);
            std::memcpy(&count, b.data() + at + 4, 2);
            if (word != 1 || b.size() < at + 16 + 2u * count)
                continue;
            std::vector<uint16_t> indexes(count);
            for (uint16_t i = 0; i < count; ++i)
                std::memcpy(&indexes[i], b.data() + at + 16 + 2 * i, 2);
            all.push_back(indexes);
        }
        return all;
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
    std::string receiveFolder;  // the data channel's; empty: none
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

// The remote computer reports the first packets of transfer `id`, as its
// progress replies come: the manager takes the id as its current transfer.
inline void ReportProgress(FileManager& manager, uint32_t id) {
    DATAPACKET progress{};
    progress.format = 0x81;
    progress.id = id;
    progress.packetIndex = 1;
    progress.totalPackets = 3;
    std::string noFile;
    manager.ResponseProcess(&progress, nullptr, noFile);
}

}  // namespace fmtest
