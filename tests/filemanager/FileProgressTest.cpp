// The transfer dialog's run engine: the walk over the tree with the
// requests it sends, the task events from other threads, the texts, the
// ends (success, task errors, unanswered or failed remote requests, hostile
// names, planted links, cancel, close) and the idle-logout timer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "FileManagerTestSupport.h"
#include "GuiHeartbeat.h"
#include "Modal.h"
#include "ftc/ITransferTasks.h"
#include "TestSupport.h"
#include "common/Formatting.h"
#include "common/Question.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileProgress.h"
#include "ftc/DataPacket.h"
#include "Wait.h"
#include "WidgetChecks.h"

namespace {

using fmtest::App;
using fmtest::Until;

using testsupport::WriteFile;
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The window side of the dialog: what the window would be told (result 0
// and no text after a completed run, else 2 and the error text).
class ProgressParent : public QWidget {
public:
    std::vector<std::pair<int, std::string>> notes;
};

namespace {

struct Task {
    bool upload;
    std::string name, src, dest;
};

// Stands in for the session's task manager: the tests play each task's
// events from a thread of their own, as a real task does.
class RecordingTasks : public ITransferTasks {
public:
    std::string CreateTransferTask(bool upload, const std::string& name, const std::string& src,
                                   const std::string& dest, IFTCTaskProgressListener*) override {
        tasks.push_back({upload, name, src, dest});
        return "task" + std::to_string(tasks.size());
    }
    std::string GetTaskErrorMsg(const std::string&) override { return peerError; }
    void StopTaskInBackground(const std::string& id) override { stopped.push_back(id); }
    std::vector<Task> tasks;
    std::vector<std::string> stopped;
    std::string peerError;
};

// The idle-logout timer the runs hold, with its mark.
class IdleHold : public IIdleLogoutHold {
public:
    QTimer* Timer() override { return &timer; }
    void SetMarked(bool on) override { marked = on; }
    QTimer timer;
    bool marked = false;
};

class Recorder : public FileProgressListener {
public:
    int ends = 0;
    int results = 0;
    uint64_t bytes = 0;
    void OnFileProgressEnd() override { ++ends; }
    void OnFileProgressResult(uint64_t total) override {
        ++results;
        bytes = total;
    }
};

struct ProgressFixture : ::testing::Test {
    void SetUp() override {
        App();
        const std::string run = dir.path() + "/run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        options.timing.stepMs = 1;
        options.timing.speedMs = 1000000;  // the tests refresh the speed themselves
        options.timing.endShotMs = 1;
        options.timing.countPauseMs = 0;
        // The remote side's answers come from the test's own polling, which
        // a loaded machine may delay: the wait never runs out unless a test
        // wants it to and says so.
        options.timing.answerWaitMs = 100000;
        options.idle = idleHold;
        // Platform code 0: the remote computer separates with '/'.
        session->onSend = [this](const DATAPACKET& p) {
                std::lock_guard<std::mutex> lock(mutex);
                const char* text = reinterpret_cast<const char*>(p.payload);
                std::string arg;
                if (p.format == 0x15)
                    arg = text;
                else if (p.format == 0x14)
                    arg = text + 16;
                else if (p.format == 0x12)
                    arg = text + 12;
                requests.emplace_back(p.format, arg);
                lengths.push_back(p.length);
                return 0;
            };
        manager = std::make_unique<FileManager>(session, 0);
        parent = new ProgressParent();
    }
    void TearDown() override {
        Until([] { return false; }, 20);
        delete parent;
        // Every widget, timer and tree change was the GUI thread's.
        EXPECT_EQ(log.Text().find("changed off the GUI thread"), std::string::npos) << log.Text();
    }
    FileProgress* Make() {
        auto* p = new FileProgress(parent, manager.get(), &taskManager, 0, options);
        p->SetListener(&listener);
        QObject::connect(p, &FileProgress::TransferEnded_signal, parent,
                         [this](int result, std::string error) { parent->notes.emplace_back(result, error); });
        dialog = p;
        p->show();
        return p;
    }
    // The remote side's answer to a change of its current path to `path`.
    void AnswerPathChange(const std::string& path) {
        FM_ParamPathChg changed;
        changed.m_nResult = 0;
        changed.m_csPath = path;
        dialog->OnFileMgrResponse(&changed);
    }
    bool HasRequest(uint8_t format, const std::string& arg) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& r : requests)
            if (r.first == format && r.second == arg)
                return true;
        return false;
    }
    // Plays a whole task from another thread: geometry, start, blocks, end.
    void PlayTask(int blocks, int blockSize = 1024) {
        std::thread worker([&] {
            dialog->OnFTCProgress(uint64_t(blocks) * blockSize, blockSize, blocks);
            dialog->OnFTCStatusUpdate(kFTCStatusStarted, 0);
            for (int i = 1; i <= blocks; ++i)
                dialog->OnFTCStatusUpdate(kFTCStatusProgress, i);
            dialog->OnFTCStatusUpdate(kFTCStatusFinished, 0);
        });
        worker.join();
    }
    bool Ended() const { return !parent->notes.empty(); }
    // The dialog's three lines as it shows them: what is done, the file
    // counter with the time left, the speed.
    QStringList Lines() const { return dialog->labelText().split(QStringLiteral(" \n ")); }
    std::string Counter() const { return Lines().value(1).toStdString(); }
    std::string Speed() const { return Lines().value(2).toStdString(); }
    // Plays the remote computer for path changes and new folders sent so
    // far; listings are answered by the tests themselves.
    void AutoAnswer() {
        std::vector<std::pair<uint8_t, std::string>> fresh;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (; answered < requests.size(); ++answered)
                fresh.push_back(requests[answered]);
        }
        for (auto& r : fresh) {
            if (!dialog)
                return;
            if (r.first == 0x15 && answerPaths) {
                FM_ParamPathChg reply;
                reply.m_nResult = 0;
                reply.m_csPath = r.second;
                dialog->OnFileMgrResponse(&reply);
            } else if (r.first == 0x14 && answerFolders) {
                FM_ParamNewFolder reply;
                reply.m_nResult = 0;
                reply.m_csName = r.second;
                dialog->OnFileMgrResponse(&reply);
            }
        }
    }
    bool RunUntil(const std::function<bool()>& done, int ms = testsupport::kWaitLimitMs) {
        return Until([&] {
            AutoAnswer();
            return done();
        }, ms);
    }
    std::vector<std::pair<uint8_t, std::string>> Requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    testsupport::TempDir dir;
    std::shared_ptr<fmtest::RecordingFileSession> session =
        std::make_shared<fmtest::RecordingFileSession>();
    std::mutex mutex;
    std::vector<std::pair<uint8_t, std::string>> requests;
    std::vector<uint16_t> lengths;
    size_t answered = 0;
    bool answerPaths = true;
    bool answerFolders = true;
    std::unique_ptr<FileManager> manager;
    ProgressParent* parent = nullptr;
    QPointer<FileProgress> dialog;
    fmtest::LogLines log;
    FileProgress::Options options;
    RecordingTasks taskManager;
    std::vector<Task>& tasks = taskManager.tasks;
    std::vector<std::string>& stopped = taskManager.stopped;
    Recorder listener;
    std::shared_ptr<IdleHold> idleHold = std::make_shared<IdleHold>();
    QTimer& idle = idleHold->timer;
    bool& idleMark = idleHold->marked;
};

using fmtest::Entry;

}  // namespace

TEST_F(ProgressFixture, SingleDownloadRunsToTheEnd) {
    const std::string target = dir / "target";
    ::mkdir(target.c_str(), 0755);
    idle.start(100000);
    STFILEINFO file = Entry("small.bin", 0, 4, 3000);
    std::vector<std::pair<int, STFILEINFO*>> items{{4, &file}};
    Make()->StartTransfer(false, &items, "/srv", target);
    EXPECT_FALSE(idle.isActive());
    EXPECT_TRUE(idleMark);
    // Its lines are there before the remote side has answered anything.
    EXPECT_EQ(dialog->labelText().toStdString(), "Downloading / Uploading \n -- \n Transfer speed: --/s");
    // The remote current path is set to the source folder first.
    ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
    AnswerPathChange("/srv");
    ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
    EXPECT_FALSE(tasks[0].upload);
    EXPECT_EQ(tasks[0].name, "small.bin");
    EXPECT_EQ(tasks[0].src, "/srv/");
    EXPECT_EQ(tasks[0].dest, target + "/");
    EXPECT_EQ(Counter(), "(File 1 of 1) Calculating time");

    PlayTask(3);
    ASSERT_TRUE(Until([&] { return dialog && dialog->maximum() == 3 && dialog->value() == 3; }) ||
                Ended());
    ASSERT_TRUE(Until([&] { return Ended(); }));
    ASSERT_EQ(parent->notes.size(), 1u);
    EXPECT_EQ(parent->notes[0], std::make_pair(0, std::string()));
    EXPECT_EQ(listener.results, 1);
    EXPECT_EQ(listener.bytes, 3000u);
    EXPECT_EQ(listener.ends, 1);
    ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
    // Gone: the idle timer runs again, once, and the mark is clear.
    EXPECT_TRUE(idle.isActive());
    EXPECT_TRUE(idle.isSingleShot());
    EXPECT_FALSE(idleMark);
}

// A deep path does not widen the dialog as the run goes on: its lines are
// shortened to the dialog's one width, and nothing in it is cut.
TEST_F(ProgressFixture, ALongPathKeepsTheDialogsWidthAndNothingIsCut) {
    const std::string name = std::string(160, 'n') + ".bin";
    STFILEINFO file = Entry(name, 0, 4, 3000);
    std::vector<std::pair<int, STFILEINFO*>> items{{4, &file}};
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.data(), testsupport::kWaitLimitMs));
    const int width = dialog->width();
    ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
    AnswerPathChange("/srv");
    ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
    // The name is there, shortened in its middle to the line's width.
    const QString shown = Lines().value(0);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Downloading /srv/nnn"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("nnn.bin"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    Until([] { return false; }, 50);
    EXPECT_EQ(dialog->width(), width);
    EXPECT_LE(dialog->width(), dialog->LineWidth() + 200);
    widgetchecks::SaveShot(dialog.data(), QStringLiteral("transfer_progress_long_path"));
    EXPECT_EQ(widgetchecks::Report(dialog.data()), std::string());
    dialog->EndTransfer(0);
    ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
}

TEST_F(ProgressFixture, IdleTimerThatWasStoppedStaysStopped) {
    STFILEINFO file = Entry("a", 0, 1, 1);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    dialog->EndTransfer(0);
    ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
    EXPECT_FALSE(idle.isActive());
    EXPECT_FALSE(idleMark);
}

TEST_F(ProgressFixture, UploadOfAFolderCreatesEntersThenSends) {
    const std::string up = dir / "up";
    ::mkdir(up.c_str(), 0755);
    WriteFile(up + "/one.txt", "12345");
    STFILEINFO folder = Entry("up", 0x10, 1);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &folder}};
    Make()->StartTransfer(true, &items, dir.path(), "/remote/");
    ASSERT_TRUE(Until([&] { return HasRequest(0x14, "up"); }));
    EXPECT_EQ(Counter(), "(File 1 of 1) Processing directory (/remote/up)");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The new-folder request carries the 28-byte times record.
        EXPECT_EQ(lengths.back(), 24 + 17 + 2 + 28);  // header, name, times
    }
    ASSERT_TRUE(RunUntil([&] { return tasks.size() == 1; }));
    EXPECT_TRUE(tasks[0].upload);
    EXPECT_EQ(tasks[0].name, "one.txt");
    EXPECT_EQ(tasks[0].src, up + "/");
    EXPECT_EQ(tasks[0].dest, "/remote/up/");
    // The folder first, then the remote path into it, then the file.
    const auto sent = Requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), std::make_pair(uint8_t(0x14), std::string("up")));
    EXPECT_EQ(sent.back(), std::make_pair(uint8_t(0x15), std::string("/remote/up")));
    PlayTask(1);
    ASSERT_TRUE(RunUntil([&] { return Ended(); }));
    EXPECT_EQ(parent->notes[0].first, 0);
}

TEST_F(ProgressFixture, DownloadOfARemoteFolderMakesLocalFoldersWithTheirTime) {
    const std::string target = dir / "target";
    ::mkdir(target.c_str(), 0755);
    STFILEINFO folder = Entry("docs", 0x10, 1);
    folder.modifyTime = UnixToFileTime(1500000000);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &folder}};
    Make()->StartTransfer(false, &items, "/srv", target);
    ASSERT_TRUE(Until([&] { return HasRequest(0x12, "/srv/docs"); }));
    FM_ParamFiles listing;
    listing.m_nResult = 0;
    listing.m_csRoot = "/srv";
    listing.m_csFolder = "docs";
    FM_File f;
    f.m_nIndex = 3;
    f.m_csFileName = "in.txt";
    f.m_nSize = 10;
    listing.m_lstFiles.push_back(f);
    dialog->OnFileMgrResponse(&listing);
    ASSERT_TRUE(RunUntil([&] { return tasks.size() == 1; }));
    EXPECT_EQ(tasks[0].src, "/srv/docs/");
    EXPECT_EQ(tasks[0].dest, target + "/docs/");
    // The remote path went into the folder before its file.
    EXPECT_EQ(Requests().back(), std::make_pair(uint8_t(0x15), std::string("/srv/docs")));
    struct stat st {};
    ASSERT_EQ(::lstat((target + "/docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0775u & ~mask);
    EXPECT_EQ(st.st_mtime, 1500000000);
    PlayTask(2);
    ASSERT_TRUE(RunUntil([&] { return Ended(); }));
    EXPECT_EQ(parent->notes[0].first, 0);
}

TEST_F(ProgressFixture, SpeedAndRemainingFollowTheClock) {
    std::atomic<uint32_t> now{5000};
    options.clock = [&] { return now.load(); };
    STFILEINFO file = Entry("big", 0, 1, 100000);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
    AnswerPathChange("/srv");
    ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
    std::thread([&] {
        dialog->OnFTCProgress(100000, 1000, 100);
        dialog->OnFTCStatusUpdate(kFTCStatusStarted, 0);
    }).join();
    // Before the first second: nothing measured yet.
    dialog->OnTimer(2);
    EXPECT_EQ(Speed(), "Transfer speed: 0 Bps/s");
    EXPECT_EQ(Counter(), "(File 1 of 1) Calculating time remaining for this file");
    // Blocks that moved before a whole second passed (a refresh may come a
    // little early) are counted: 8 blocks in 950 ms.
    std::thread([&] { dialog->OnFTCStatusUpdate(kFTCStatusProgress, 8); }).join();
    now = 5950;
    dialog->OnTimer(2);
    EXPECT_EQ(Speed(), "Transfer speed: " + FormatByteSize(8421) + "/s");
    std::thread([&] { dialog->OnFTCStatusUpdate(kFTCStatusProgress, 20); }).join();
    now = 7000;  // 20 blocks of 1000 bytes in 2 s: 10000 B/s, 80 blocks left: 8 s
    dialog->OnTimer(2);
    const uint32_t eight = 8;
    EXPECT_EQ(Speed(),
              "Transfer speed: " + FormatByteSize(10000) + "/s");
    EXPECT_EQ(Counter(),
              "(File 1 of 1) " + FormatRemainingTime(&eight) + " remaining for this file");
    dialog->EndTransfer(0);
}

// A file of a few blocks: the speed line shows the first block's figure
// when that block arrives, not at the next tick (a run of a few seconds
// would show the "0 KB" read before it throughout), and the three lines
// keep their places.
TEST_F(ProgressFixture, TheSpeedShowsWhenABlockArrivesAndTheLinesKeepTheirPlaces) {
    std::atomic<uint32_t> now{5000};
    options.clock = [&] { return now.load(); };
    const uint64_t block = 5242880;
    STFILEINFO file = Entry("big.bin", 0, 1, 4 * block);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
    AnswerPathChange("/srv");
    ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
    const auto lines = [&] { return Lines(); };
    const QStringList atStart = lines();
    ASSERT_EQ(atStart.size(), 3);
    EXPECT_EQ(atStart[0].toStdString(), "Downloading /srv/big.bin");
    EXPECT_EQ(atStart[1].toStdString(), "(File 1 of 1) Calculating time");
    EXPECT_EQ(atStart[2].toStdString(), "Transfer speed: 0 KB/s");
    std::thread([&] {
        dialog->OnFTCProgress(4 * block, static_cast<int>(block), 4);
        dialog->OnFTCStatusUpdate(kFTCStatusStarted, 0);
    }).join();
    // A tick before the first block has arrived reads nothing yet; the
    // block comes a moment later, after 1.5 s.
    now = 6400;
    dialog->OnTimer(2);
    EXPECT_EQ(Speed(), "Transfer speed: 0 KB/s");
    now = 6500;
    std::thread([&] { dialog->OnFTCStatusUpdate(kFTCStatusProgress, 1); }).join();
    const std::string speed = "Transfer speed: " + FormatByteSize(block * 2 / 3) + "/s";
    ASSERT_TRUE(Until([&] { return Speed() == speed; }))
        << Speed();
    const uint32_t left = 4;  // three blocks at two thirds of a block a second
    const QStringList refreshed = lines();
    ASSERT_EQ(refreshed.size(), 3);
    EXPECT_EQ(refreshed[0], atStart[0]);
    EXPECT_EQ(refreshed[1].toStdString(),
              "(File 1 of 1) " + FormatRemainingTime(&left) + " remaining for this file");
    EXPECT_EQ(refreshed[2].toStdString(), speed);
    // The tick writes the lines in the same places.
    now = 7000;
    dialog->OnTimer(2);
    EXPECT_TRUE(lines()[1].startsWith(QStringLiteral("(File 1 of 1)")));
    EXPECT_TRUE(lines()[2].startsWith(QStringLiteral("Transfer speed: ")));
    dialog->EndTransfer(0);
}

// The count of what is to move stays in view for a moment before the first
// file starts; the program goes on meanwhile (the dialog paints, other
// windows answer): the pause is a timer, not a sleep of the GUI thread.
TEST_F(ProgressFixture, ThePauseAfterCountingHoldsNothing) {
    options.timing.countPauseMs = static_cast<int>(3 * testsupport::kStallLimitMs);
    STFILEINFO file = Entry("f", 0, 1, 10);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
    testsupport::GuiHeartbeat beat;
    QElapsedTimer clock;
    clock.start();
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); },
                      options.timing.countPauseMs + testsupport::kWaitLimitMs));
    // The pause is kept (a coarse timer may end it up to 5 % early).
    EXPECT_GE(clock.elapsed(), options.timing.countPauseMs * 9 / 10);
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    dialog->EndTransfer(0);
}

TEST_F(ProgressFixture, TaskErrorsEndTheRunWithTheirText) {
    struct Row {
        int code;
        std::string peer, expected;
    } rows[] = {
        {3, "Disk full on peer", "Disk full on peer"},
        {3, "", "INTERNAL ERROR"},
        {9, "ignored", "INTERNAL ERROR"},
        {7, "", "Read file error"},
        {2, "", "DATA ERROR"},
    };
    for (const Row& row : rows) {
        parent->notes.clear();
        listener = Recorder();
        tasks.clear();
        stopped.clear();
        STFILEINFO file = Entry("f", 0, 1, 10);
        std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
        taskManager.peerError = row.peer;
        Make();
        dialog->StartTransfer(false, &items, "/srv", dir.path());
        ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
        FM_ParamPathChg changed;
        changed.m_nResult = 0;
        changed.m_csPath = "/srv";
        dialog->OnFileMgrResponse(&changed);
        ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
        const int code = row.code;
        std::thread([&] { dialog->OnFTCStatusUpdate(kFTCStatusError, code); }).join();
        ASSERT_TRUE(Until([&] { return Ended(); })) << row.code;
        EXPECT_EQ(parent->notes[0], std::make_pair(2, row.expected)) << row.code;
        EXPECT_EQ(listener.ends, 1);
        EXPECT_EQ(listener.results, 0);
        EXPECT_FALSE(stopped.empty());
        ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();
    }
}

TEST_F(ProgressFixture, ABlockSentAgainDoesNotEndTheRun) {
    STFILEINFO file = Entry("f", 0, 1, 10);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
    AnswerPathChange("/srv");
    ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
    std::thread([&] { dialog->OnFTCStatusUpdate(kFTCStatusResend, 2); }).join();
    Until([] { return false; }, 50);
    EXPECT_FALSE(Ended());
    PlayTask(2);
    ASSERT_TRUE(Until([&] { return Ended(); }));
    EXPECT_EQ(parent->notes[0].first, 0);
}

TEST_F(ProgressFixture, UnansweredRequestsEndTheRunAfterTheWait) {
    // 0: a listing, 1: a remote new folder, 2: the path change into it.
    const std::string up = dir / "d";
    ::mkdir(up.c_str(), 0755);
    // The last case answers the new folder from the test's polling, which
    // must come within the wait; the path change after it then goes
    // unanswered.
    options.timing.answerWaitMs = 2000;
    for (int which = 0; which < 3; ++which) {
        parent->notes.clear();
        STFILEINFO folder = Entry("d", 0x10, 1);
        std::vector<std::pair<int, STFILEINFO*>> items{{1, &folder}};
        answerFolders = which == 2;
        answerPaths = false;
        Make();
        if (which == 0)
            dialog->StartTransfer(false, &items, "/srv", dir.path());
        else
            dialog->StartTransfer(true, &items, dir.path(), "/remote");
        ASSERT_TRUE(RunUntil([&] { return Ended(); }, testsupport::kWaitLimitMs)) << which;
        EXPECT_EQ(parent->notes[0],
                  std::make_pair(2, std::string("The remote computer did not answer in time.")))
            << which;
        if (which == 2) {
            EXPECT_TRUE(HasRequest(0x15, "/remote/d"));
        }
        ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();
        lengths.clear();
        answered = 0;
    }
}

TEST_F(ProgressFixture, RemoteNewFolderFailureEndsAtOnce) {
    const std::string up = dir / "up";
    ::mkdir(up.c_str(), 0755);
    STFILEINFO folder = Entry("up", 0x10, 1);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &folder}};
    Make()->StartTransfer(true, &items, dir.path(), "/remote");
    ASSERT_TRUE(Until([&] { return HasRequest(0x14, "up"); }));
    FM_ParamNewFolder failed;
    failed.m_nResult = kFMFailed;
    dialog->OnFileMgrResponse(&failed);
    ASSERT_TRUE(Until([&] { return Ended(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(parent->notes[0],
              std::make_pair(2, std::string("Failed to create the folder /remote/up on the "
                                            "remote computer.")));
}

TEST_F(ProgressFixture, HostileListingNamesWriteNothing) {
    for (const std::string bad : {"../x", "a/b", ".", "..", ""}) {
        parent->notes.clear();
        tasks.clear();
        testsupport::TempDir area;
        const std::string target = area / "target";
        ::mkdir(target.c_str(), 0755);
        WriteFile(area / "sentinel", "keep");
        STFILEINFO folder = Entry("docs", 0x10, 1);
        std::vector<std::pair<int, STFILEINFO*>> items{{1, &folder}};
        Make()->StartTransfer(false, &items, "/srv", target);
        ASSERT_TRUE(Until([&] { return HasRequest(0x12, "/srv/docs"); }));
        FM_ParamFiles listing;
        listing.m_nResult = 0;
        listing.m_csRoot = "/srv";
        listing.m_csFolder = "docs";
        FM_File f;
        f.m_csFileName = bad;
        f.m_nAttributes = 0x10;
        listing.m_lstFiles.push_back(f);
        dialog->OnFileMgrResponse(&listing);
        ASSERT_TRUE(Until([&] { return Ended(); })) << bad;
        EXPECT_EQ(parent->notes[0].first, 2);
        EXPECT_EQ(parent->notes[0].second.rfind("Invalid file name from the remote computer: ", 0),
                  0u)
            << parent->notes[0].second;
        EXPECT_TRUE(tasks.empty());
        EXPECT_EQ(ReadFile(area / "sentinel"), "keep");
        struct stat st {};
        EXPECT_NE(::lstat((target + "/docs").c_str(), &st), 0) << bad;
        EXPECT_NE(::lstat((area / "x").c_str(), &st), 0) << bad;
        ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();
    }
}

TEST_F(ProgressFixture, PlantedLinkAsDestinationFolderIsNotEntered) {
    const std::string target = dir / "target";
    const std::string elsewhere = dir / "elsewhere";
    ::mkdir(target.c_str(), 0755);
    ::mkdir(elsewhere.c_str(), 0755);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (target + "/docs").c_str()), 0);
    STFILEINFO folder = Entry("docs", 0x10, 1);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &folder}};
    Make()->StartTransfer(false, &items, "/srv", target);
    ASSERT_TRUE(Until([&] { return HasRequest(0x12, "/srv/docs"); }));
    FM_ParamFiles listing;
    listing.m_nResult = 0;
    listing.m_csRoot = "/srv";
    listing.m_csFolder = "docs";
    FM_File f;
    f.m_csFileName = "in.txt";
    listing.m_lstFiles.push_back(f);
    dialog->OnFileMgrResponse(&listing);
    ASSERT_TRUE(RunUntil([&] { return Ended(); }));
    EXPECT_EQ(parent->notes[0].first, 2);
    EXPECT_TRUE(tasks.empty());
    EXPECT_FALSE(HasRequest(0x15, "/srv/docs"));
}

// The session's file manager is already gone when a run starts: nothing can
// be asked of the remote computer, so the run ends with the unanswered-wait
// text instead of crashing or waiting for good, and makes no task.
TEST_F(ProgressFixture, RunWithoutAFileManagerEndsWithAnError) {
    manager.reset();
    options.timing.answerWaitMs = 200;  // nothing can answer: let it run out
    const std::string up = dir / "up";
    ::mkdir(up.c_str(), 0755);
    WriteFile(up + "/one.txt", "1");
    struct Row {
        const char* what;
        bool upload;
        uint32_t attributes;
    };
    for (const Row& row : {Row{"download of a file", false, 0}, Row{"download of a folder", false, 0x10},
                           Row{"upload of a folder", true, 0x10}}) {
        SCOPED_TRACE(row.what);
        parent->notes.clear();
        STFILEINFO item = Entry(row.upload ? "up" : "remote", row.attributes, 1, 10);
        std::vector<std::pair<int, STFILEINFO*>> items{{1, &item}};
        const int ends = listener.ends;
        if (row.upload)
            Make()->StartTransfer(true, &items, dir.path(), "/remote");
        else
            Make()->StartTransfer(false, &items, "/srv", dir.path());
        ASSERT_TRUE(Until([&] { return Ended(); }));
        EXPECT_EQ(parent->notes[0],
                  std::make_pair(2, std::string("The remote computer did not answer in time.")));
        EXPECT_EQ(listener.ends, ends + 1);
        EXPECT_TRUE(tasks.empty());
        EXPECT_TRUE(Requests().empty());
        ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
    }
}

TEST_F(ProgressFixture, CancelAsksAndOnlyYesEnds) {
    options.timing = fmtest::QuickProgress().timing;
    STFILEINFO file = Entry("f", 0, 1, 10);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    QString seen;
    QObject looking;
    auto answer = [&looking](QMessageBox::StandardButton button, QString* seen) {
        testsupport::OnModal(
            [button, seen](QWidget* modal) {
                auto* box = static_cast<QMessageBox*>(modal);
                *seen = box->text();
                // Wide enough that a window manager shows the title whole.
                EXPECT_EQ(box->windowTitle(), "Transfer in Progress");
                EXPECT_GE(box->width(), box->fontMetrics().horizontalAdvance(box->windowTitle()) +
                                            Question::kTitleBarButtonsRoom);
                box->button(button)->click();
            },
            [](QWidget* modal) { return qobject_cast<QMessageBox*>(modal) != nullptr; }, &looking);
    };
    answer(QMessageBox::No, &seen);
    dialog->OnCanceled();
    EXPECT_EQ(seen, "Abort transfer?");
    Until([] { return false; }, 30);
    EXPECT_FALSE(Ended());
    ASSERT_FALSE(dialog.isNull());
    seen.clear();
    answer(QMessageBox::Yes, &seen);
    dialog->OnCanceled();
    EXPECT_EQ(seen, "Abort transfer?");
    ASSERT_TRUE(Until([&] { return Ended(); }));
    EXPECT_EQ(parent->notes[0].first, 2);
    EXPECT_EQ(listener.ends, 1);
}

TEST_F(ProgressFixture, ClosingByTheWindowManagerWhileAFileMovesEndsWithTwo) {
    STFILEINFO file = Entry("f", 0, 1, 10);
    std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
    Make()->StartTransfer(false, &items, "/srv", dir.path());
    ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
    AnswerPathChange("/srv");
    ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
    dialog->close();
    ASSERT_TRUE(Until([&] { return Ended(); }));
    EXPECT_EQ(parent->notes[0].first, 2);
    EXPECT_EQ(stopped, std::vector<std::string>{"task1"});
    ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
}


namespace {

// Records every message box the program shows, so a test knows a question
// was asked even when the program ends it before the test could look.
class ShownBoxes : public QObject {
public:
    ShownBoxes() { qApp->installEventFilter(this); }
    ~ShownBoxes() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* box = qobject_cast<QMessageBox*>(watched))
                texts.push_back(box->text());
        return false;
    }
    std::vector<QString> texts;
};

}  // namespace

// The run ends by itself while "Abort transfer?" is open (its last file
// finishing, a task error, the answer timer): the dialog is closed and
// deleted inside the question's own loop. The question ends as cancelled,
// nothing is touched after the deletion, and the run's own end is what
// the window is told.
TEST_F(ProgressFixture, TheRunEndingWhileAbortIsAskedCancelsTheQuestion) {
    enum End { kLastFileFinishes, kTaskError, kAnswerTimer };
    struct Row {
        End end;
        std::pair<int, std::string> note;
    } rows[] = {
        {kLastFileFinishes, {0, ""}},
        {kTaskError, {2, "Read file error"}},
        {kAnswerTimer, {2, "The remote computer did not answer in time."}},
    };
    for (const Row& row : rows) {
        parent->notes.clear();
        listener = Recorder();
        tasks.clear();
        stopped.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.clear();
            answered = 0;
        }
        FileProgress::Timing timing;
        timing.stepMs = 1;
        timing.countPauseMs = 0;
        timing.answerWaitMs = row.end == kAnswerTimer ? 300 : 100000;
        options.timing = timing;
        answerPaths = false;
        STFILEINFO file = Entry("f", 0, 1, 10);
        std::vector<std::pair<int, STFILEINFO*>> items{{1, &file}};
        Make()->StartTransfer(false, &items, "/srv", dir.path());
        ASSERT_TRUE(Until([&] { return HasRequest(0x15, "/srv"); }));
        if (row.end != kAnswerTimer) {
            FM_ParamPathChg changed;
            changed.m_nResult = 0;
            changed.m_csPath = "/srv";
            dialog->OnFileMgrResponse(&changed);
            ASSERT_TRUE(Until([&] { return tasks.size() == 1; }));
        }
        ShownBoxes shown;
        QPointer<QMessageBox> asked;
        // Inside the question's loop: once the box is up, the run ends.
        QTimer driver;
        driver.setInterval(2);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || asked)
                return;
            asked = box;
            if (row.end == kLastFileFinishes)
                PlayTask(1);
            else if (row.end == kTaskError)
                std::thread([&] { dialog->OnFTCStatusUpdate(kFTCStatusError, 7); }).join();
        });
        driver.start();
        // A question the program failed to end is answered No at the limit,
        // so that the test ends and reports it.
        bool leftOpen = false;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                leftOpen = true;
                box->button(QMessageBox::No)->click();
            }
        });
        limit.start(testsupport::kWaitLimitMs);
        dialog->OnCanceled();
        driver.stop();
        limit.stop();
        EXPECT_FALSE(leftOpen) << row.end;
        ASSERT_EQ(shown.texts, std::vector<QString>{"Abort transfer?"}) << row.end;
        ASSERT_TRUE(Until([&] { return Ended(); })) << row.end;
        ASSERT_EQ(parent->notes.size(), 1u) << row.end;
        EXPECT_EQ(parent->notes[0], row.note) << row.end;
        EXPECT_EQ(listener.ends, 1) << row.end;
        ASSERT_TRUE(Until([&] { return dialog.isNull() && asked.isNull(); })) << row.end;
    }
}
