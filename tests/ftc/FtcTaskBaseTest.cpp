// The shared task base, through a small concrete task in a temporary folder,
// and the engine's file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "FtcTestSupport.h"
#include "TestSupport.h"
#include "common/FileStream.h"
#include "common/Formatting.h"
#include "ftc/FTCTaskBase.h"
#include "ftc/FileHelpers.h"
#include "ftc/IFTCTaskProgressListener.h"

using namespace ftctest;
using testsupport::TempDir;

namespace {

// Drives the shared task base through a small subclass, then checks the file helpers on their own.
// The base's thread calls ProcTask over and over; the stop flag ends it, and reaching
// kStepFinished leads to the statistics line. The pass counter is atomic because the test reads it
// while the thread runs, whereas finishAfter is a plain field and has to be set before Run. The
// tests look straight into the base's table and names to see what each call changed.
class SmallTask : public FTCTaskBase {
public:
    SmallTask() : FTCTaskBase(nullptr) {}
    // The thread may still be in ProcTask, which uses this class's members.
    ~SmallTask() override { JoinTaskThread(); }
    void StopTask(int) override { SetStopFlag(); }
    void OnFTCDataReceived(int, const char*, int, const char*) override {}
    void OnFTCDataSentFailed(int, const char*, int, const char*) override {}
    void Run() override { StartTaskThread(); }
    void ProcTask() override {
        ++passes;
        if (onPass)
            onPass(this);
        // With the default of -1 the task never finishes by itself and runs until it is stopped.
        if (finishAfter >= 0 && passes >= finishAfter)
            SetTaskStep(kStepFinished);
    }
    // Writes the table directly under the base's lock, replacing a block whose id is already
    // there. In these tests state 0 is a block that can be handed out, 1 one already taken and 2
    // one that is done.
    void AddBlocks(std::initializer_list<std::pair<int, uint8_t>> blocks) {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        for (auto [id, state] : blocks) {
            ST_FTC_BLOCKINFO info;
            info.nState = state;
            info.strBlockID = std::to_string(id);
            m_mapBlock[id] = info;
        }
    }
    std::atomic<int> passes{0};
    int finishAfter = -1;
    std::function<void(SmallTask*)> onPass;
};

// Counts each call before it may throw, so the count includes the one that fails; only the status
// call throws.
struct ThrowingListener : IFTCTaskProgressListener {
    int calls = 0;
    void OnFTCProgress(uint64_t, const int&, const int&) override { ++calls; }
    void OnFTCStatusUpdate(const int&, const int&) override {
        ++calls;
        throw std::runtime_error("dialog gone");
    }
};

}  // namespace

TEST(FtcTaskBase, BlockArithmeticAndTable) {
    // The count is the size divided by 5242880, rounded up: 5242881 gives 2, and 2^34 gives
    // 3276.8, so 3277. That last size needs more than 32 bits, so it also catches a narrowed
    // argument.
    struct {
        uint64_t size;
        int count;
    } sizes[] = {{0, 0}, {5242880, 1}, {5242881, 2}, {1, 1}, {10485760, 2}, {uint64_t(1) << 34, 3277}};
    for (auto c : sizes) {
        int count = -1, size = -1;
        FTCTaskBase::CalcBlockInfo(c.size, count, size);
        EXPECT_EQ(count, c.count) << c.size;
        EXPECT_EQ(size, 5242880);
    }

    SmallTask t;
    EXPECT_TRUE(t.IsAllBlocksDone());  // empty table
    std::string id = "unchanged";
    EXPECT_FALSE(t.GetNextBlockID(id));
    EXPECT_EQ(id, "unchanged");
    // Block 0 is done and block 1 taken, so the first one to hand out is 3; the gap at 2 does not
    // matter.
    t.AddBlocks({{0, 2}, {1, 1}, {3, 0}, {7, 0}});
    ASSERT_TRUE(t.GetNextBlockID(id));
    EXPECT_EQ(id, "3");
    EXPECT_FALSE(t.IsAllBlocksDone());
    t.SetBlockState(3, 1, true, 99);
    t.SetBlockState(42, 2, true, 1);  // not in the table: nothing
    ASSERT_TRUE(t.GetNextBlockID(id));
    EXPECT_EQ(id, "7");
    t.SetBlockMD5("7", "abc");
    t.SetBlockMD5("x", "zero");  // no number: block 0
    EXPECT_EQ(t.m_mapBlock[7].strMD5, "abc");
    EXPECT_EQ(t.m_mapBlock[0].strMD5, "zero");
    EXPECT_EQ(t.m_mapBlock[3].nDataSize, 99);
    // Plain indexing with 42 would have added an entry for a block the file does not have.
    EXPECT_FALSE(t.IsBlockExist(42));
    for (int b : {0, 1, 3, 7})
        t.SetBlockState(b, 2, false, 0);
    EXPECT_TRUE(t.IsAllBlocksDone());
    EXPECT_EQ(FTCTaskBase::CalcDataMD5("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(FTCTaskBase::CalcDataMD5("", 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FtcTaskBase, NamesStepsErrorsAndListener) {
    LogCapture log;
    SmallTask t;
    t.SetFileName("a.txt");
    // An empty name clears m_strFileName but leaves the last real one in m_strCurFileName, which
    // the step log line below still shows. The folder follows the same rule.
    t.SetFileName("");
    EXPECT_EQ(t.m_strFileName, "");
    EXPECT_EQ(t.m_strCurFileName, "a.txt");
    t.SetDestFolder("/tmp/x/");
    t.SetDestFolder("");
    EXPECT_EQ(t.m_strCurDestFolder, "/tmp/x/");

    t.SetTaskStep(3);
    t.SetTaskStep(4);
    t.SetTaskStep(4);
    // Setting step 4 a second time changes nothing and logs nothing, so three calls leave two
    // lines.
    EXPECT_EQ(log.Count("step ["), 2);
    EXPECT_TRUE(log.Contains("[SetTaskStep] [a.txt] step [3] change to [4]"));

    t.SetErrorCode(5);
    t.SetErrorMsg("no such file");
    // After both calls the stored code is 3, not the 5 passed in, so a caller cannot count on
    // reading its own number back.
    EXPECT_EQ(t.m_nErrorCode, 3);
    EXPECT_EQ(t.m_strErrorMsg, "no such file");

    EXPECT_FALSE(t.NotifyStatus(0, 0));  // no listener
    ThrowingListener l;
    t.m_pListener = &l;
    EXPECT_TRUE(t.NotifyProgress(10, 5, 2));
    // The exception stays inside NotifyStatus, which returns false and forgets the listener. The
    // last NotifyProgress therefore reaches nobody, and the count stays at 2.
    EXPECT_FALSE(t.NotifyStatus(1, 1));  // throws: dropped
    EXPECT_EQ(t.m_pListener, nullptr);
    EXPECT_FALSE(t.NotifyProgress(10, 5, 2));
    EXPECT_EQ(l.calls, 2);
}

TEST(FtcTaskBase, ThreadStatisticsAndDeletion) {
    LogCapture log;
    auto* t = new SmallTask;
    t->SetFileName("f.bin");
    t->finishAfter = 3;
    t->m_nFileSize = 12;
    t->AddBlocks({{0, 2}, {1, 2}});
    t->SetBlockState(0, 2, true, -1);  // 0xFFFFFFFF as an unsigned size
    t->SetBlockState(1, 2, true, 5);
    t->Run();
    ASSERT_TRUE(log.WaitFor("PrintBenchMark"));
    // The sum is 4294967295 + 5 = 4294967300; a 32-bit total would wrap to 4. The block total is 0
    // despite two table entries, so it is not taken from the table.
    EXPECT_TRUE(log.Contains("File name:[f.bin], OSize:[12], PSize:[4294967300], total block:[0]"));
    delete t;

    // Stopped before step 7: no statistics line, the delete joins.
    LogCapture log2;
    auto* s = new SmallTask;
    s->Run();
    // Two passes prove that the thread is looping before the stop arrives.
    while (s->passes < 2)
        std::this_thread::yield();
    s->SetStopFlag();
    delete s;
    EXPECT_FALSE(log2.Contains("PrintBenchMark"));
}

TEST(FtcTaskBase, TemporaryFileAndRename) {
    LogCapture log;
    TempDir dir;
    const std::string folder = dir.path() + "/";
    SmallTask t;

    EXPECT_EQ(t.CreateTmpFile("123", dir / "missing/", 10), nullptr);
    EXPECT_TRUE(log.Contains("failed to create tmp file, folder not exist file[" + dir / "missing/"));

    // A user's own file named like the fileID is left alone.
    testsupport::WriteFile(dir / "123", "user data");
    FILE* f = t.CreateTmpFile("123", folder, 1000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testsupport::ReadFile(dir / "123"), "user data");
    // The name 123 is taken, so the task adds .1 and remembers the result; the rename below passes
    // the bare fileID and still moves 123.1.
    EXPECT_EQ(t.m_strTmpFileName, "123.1");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "123.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The 1000 passed in does not stretch the file ahead of the download.
    EXPECT_EQ(st.st_size, 0);
    fputs("downloaded", f);
    fclose(f);

    // A planted link is not followed.
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "777").c_str()), 0);
    SmallTask linked;
    FILE* g = linked.CreateTmpFile("777", folder, 0);
    ASSERT_NE(g, nullptr);
    fclose(g);
    // The link dangles, so opening through it would have created the target.
    EXPECT_FALSE(testsupport::FileExists(dir / "target"));
    EXPECT_EQ(linked.m_strTmpFileName, "777.1");

    // The rename replaces the final file in one step.
    testsupport::WriteFile(dir / "final.txt", "old");
    ASSERT_TRUE(t.RenameTmpFile("123", "final.txt", folder));
    EXPECT_EQ(testsupport::ReadFile(dir / "final.txt"), "downloaded");
    EXPECT_EQ(testsupport::ReadFile(dir / "123"), "user data");

    // A failed rename keeps the old target.
    testsupport::WriteFile(dir / "keep.txt", "keep");
    // This task has made no temporary file, so the name is used as given: 404 is first missing,
    // then written by the test itself.
    SmallTask none;
    EXPECT_FALSE(none.RenameTmpFile("404", "keep.txt", folder));
    EXPECT_EQ(testsupport::ReadFile(dir / "keep.txt"), "keep");
    ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0700), 0);
    testsupport::WriteFile(dir / "adir/x", "x");
    testsupport::WriteFile(dir / "404", "tmp");
    EXPECT_FALSE(none.RenameTmpFile("404", "adir", folder));  // a non-empty folder
    EXPECT_EQ(testsupport::ReadFile(dir / "404"), "tmp");

    // Times set on a file read back as the same 100-ns values.
    const uint64_t modify = UnixToFileTime(1600000000);
    const uint64_t access = UnixToFileTime(1600000100);
    ASSERT_TRUE(SaveBufferToFile(dir / "final.txt", 0, modify, access));
    uint64_t c = 0, m = 0, a = 0, size = 0;
    ASSERT_TRUE(t.GetFileTimeSizeInfo(dir / "final.txt", c, m, a, size));
    EXPECT_EQ(m, modify);
    EXPECT_EQ(a, access);
    // These are the 10 bytes of "downloaded": setting the times left the content alone.
    EXPECT_EQ(size, 10u);
    EXPECT_FALSE(t.GetFileTimeSizeInfo(dir / "none", c, m, a, size));
    EXPECT_TRUE(log.Contains("failed to open file [" + dir / "none"));

    t.DeleteTmpFile("123", folder);
    EXPECT_FALSE(testsupport::FileExists(dir / "123.1"));
    // The rename already took 123.1 away, and the delete must not turn to the user's file instead.
    EXPECT_TRUE(testsupport::FileExists(dir / "123"));
}

TEST(FtcFileHelpers, Table) {
    LogCapture log;
    TempDir dir;
    testsupport::WriteFile(dir / "empty", "");
    testsupport::WriteFile(dir / "five", "12345");
    EXPECT_EQ(GetFileSize(dir / "empty"), 0u);
    EXPECT_EQ(GetFileSize(dir / "five"), 5u);
    // The error is -1 in an unsigned type, so without the cast a missing file looks like an
    // enormous one.
    EXPECT_EQ(static_cast<int64_t>(GetFileSize(dir / "missing")), -1);
    EXPECT_TRUE(log.Contains("[GetFileSize] GetFileSize err:2"));

    // A missing file and an empty path count as nothing to delete, so neither may add a log line.
    const size_t before = log.Lines().size();
    DeleteFile(dir / "missing");
    DeleteFile("");
    EXPECT_EQ(log.Lines().size(), before);
    ASSERT_EQ(::mkdir((dir / "full").c_str(), 0700), 0);
    testsupport::WriteFile(dir / "full/x", "x");
    DeleteFile(dir / "full");  // fails for everybody, root included
    EXPECT_TRUE(log.Contains(dir / "full"));
    EXPECT_TRUE(log.Contains("Is a directory"));
    // A folder of that name is never removed, not even an empty one.
    ASSERT_EQ(::mkdir((dir / "hollow").c_str(), 0700), 0);
    DeleteFile(dir / "hollow");
    struct stat st {};
    EXPECT_EQ(::stat((dir / "hollow").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // With false the file is neither created nor emptied: a missing one gives null, and the
    // existing one keeps its content.
    EXPECT_EQ(OpenFile(dir / "missing", false), nullptr);
    FILE* f = OpenFile(dir / "five", false);
    ASSERT_NE(f, nullptr);
    CloseFile(f);
    EXPECT_EQ(testsupport::ReadFile(dir / "five"), "12345");
    EXPECT_EQ(CloseFile(nullptr), 0);

    testsupport::WriteFile(dir / "a", "A");
    EXPECT_TRUE(RenameFile(dir / "a", dir / "five"));
    EXPECT_EQ(testsupport::ReadFile(dir / "five"), "A");
    // The first rename moved the source away, so the second finds nothing.
    EXPECT_FALSE(RenameFile(dir / "a", dir / "b"));

    // Failure is reported as 0, which is also the time of a file dated at the Unix epoch.
    EXPECT_EQ(GetFileModifyTime(dir / "missing"), 0);
    ASSERT_TRUE(SaveBufferToFile(dir / "five", 0, UnixToFileTime(1500000000), UnixToFileTime(1500000000)));
    EXPECT_EQ(GetFileModifyTime(dir / "five"), 1500000000);
}
