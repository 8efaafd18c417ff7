// The stream files a copy-paste or drag download hands its blocks through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FtcTaskTestSupport.h"
#include "FtcTestSupport.h"
#include "common/SystemQuery.h"
#include "ftc/DragSourceStreamDataSender.h"

using namespace ftctasktest;

namespace {

// Offers blocks to a reader through files and checks their content, modes and removal. A block
// goes into a .dat file and its record into an .idx file, whose presence means the block is still
// on offer; the tests play the reader by unlinking it. ProcessError leaves a .stp file, and the
// destructor removes all three. The id given to a sender names its files, so each sender here has
// its own.
int Mode(const std::string& path) {
    struct stat st {};
    // A link shows its own mode here, not its target's, and -1 for a missing file matches no
    // expected mode.
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The layout is fixed at 40 bytes in blocks of 16, which makes three: 16, 16 and 8. The data size
// is free, so it need not fit that layout.
ST_FTC_STREAMINDEX Record(uint32_t id, uint32_t size) {
    ST_FTC_STREAMINDEX r;
    r.nBlockCount = 3;
    r.nBlockSize = 16;
    r.nFileSize = 40;
    r.nBlockID = id;
    r.nDataSize = size;
    return r;
}

}  // namespace

TEST(FtcStreamFiles, OneBlockOnOfferAtATimeInPrivateFiles) {
    DragSourceStreamDataSender s("1001");
    EXPECT_EQ(s.Folder(), GetRuntimeDir() + "/Corvantis/Corvantis Remote Client for ZNB/FTC/");
    EXPECT_EQ(s.IndexPath(), s.Folder() + "1001.idx");
    // The closing slash is cut off because lstat resolves a link when the path ends in one.
    EXPECT_EQ(Mode(s.Folder().substr(0, s.Folder().size() - 1)), 0700);

    const auto first = Record(0, 16);
    ASSERT_TRUE(s.SendData("1001", &first, "0123456789abcdef"));
    EXPECT_EQ(Mode(s.Folder() + "1001.dat"), 0600);
    EXPECT_EQ(Mode(s.IndexPath()), 0600);
    const std::string index = ReadFile(s.IndexPath());
    ASSERT_EQ(index.size(), 24u);
    // The record is written as its raw memory, so changing the struct's layout changes the file
    // format the reader gets.
    EXPECT_EQ(std::memcmp(index.data(), &first, 24), 0);

    // The reader has not taken it: refused, nothing changes.
    const auto second = Record(1, 4);
    EXPECT_FALSE(s.SendData("1001", &second, "WXYZ"));
    EXPECT_EQ(ReadFile(s.Folder() + "1001.dat"), "0123456789abcdef");
    EXPECT_EQ(ReadFile(s.IndexPath()), index);

    // Taken: the next block replaces the data file's content.
    ::unlink(s.IndexPath().c_str());
    ASSERT_TRUE(s.SendData("1001", &second, "WXYZ"));
    EXPECT_EQ(ReadFile(s.Folder() + "1001.dat"), "WXYZ");

    // An empty block is never offered.
    ::unlink(s.IndexPath().c_str());
    const auto empty = Record(2, 0);
    // The index file is gone by now, so only the size of 0 can be the reason for the refusal.
    EXPECT_FALSE(s.SendData("1001", &empty, ""));
    EXPECT_FALSE(Exists(s.IndexPath()));

    s.ProcessError("1001");
    EXPECT_TRUE(Exists(s.Folder() + "1001.stp"));
    EXPECT_EQ(Mode(s.Folder() + "1001.stp"), 0600);
}

TEST(FtcStreamFiles, DestructorRemovesAllThreeAndIsSilentWithoutThem) {
    std::string data, index, stop;
    {
        DragSourceStreamDataSender s("1002");
        const auto r = Record(0, 3);
        ASSERT_TRUE(s.SendData("1002", &r, "abc"));
        s.ProcessError("1002");
        data = s.Folder() + "1002.dat";
        index = s.IndexPath();
        stop = s.Folder() + "1002.stp";
    }
    EXPECT_FALSE(Exists(data));
    EXPECT_FALSE(Exists(index));
    EXPECT_FALSE(Exists(stop));
    ftctest::LogCapture log;
    { DragSourceStreamDataSender s("1003"); }
    EXPECT_FALSE(log.Contains("can not delete"));
}

TEST(FtcStreamFiles, AnIndexWriteCutShortLeavesNoIndexFile) {
    DragSourceStreamDataSender s("1004");
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, and passing it raises SIGXFSZ, which kills by
    // default; with the signal ignored the write fails with an error instead.
    rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 20;  // the 10-byte block fits, the 24-byte record does not
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = Record(0, 10);
    // The result is checked only after the old limit is back, as other files the process writes
    // would be cut short too.
    const bool sent = s.SendData("1004", &r, "0123456789");
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(sent);
    // Some of the record's bytes may land before the write fails, and a file left with them would
    // look like a block on offer.
    EXPECT_FALSE(Exists(s.IndexPath()));
}

TEST(FtcStreamFiles, PlantedLinksAreNotFollowedAndAMissingFolderCreatesNothing) {
    const std::string outside = MakeTempDir("outside");
    WriteFile(outside + "/target", "keep");
    {
        DragSourceStreamDataSender s("1005");
        ASSERT_EQ(::symlink((outside + "/target").c_str(), (s.Folder() + "1005.dat").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/target").c_str(), (s.Folder() + "1005.stp").c_str()), 0);
        const auto r = Record(0, 3);
        EXPECT_FALSE(s.SendData("1005", &r, "abc"));
        EXPECT_FALSE(Exists(s.IndexPath()));
        ftctest::LogCapture log;
        s.ProcessError("1005");
        EXPECT_TRUE(log.Contains("can not open error file"));
        EXPECT_EQ(ReadFile(outside + "/target"), "keep");
    }
    // Checked again once the sender is gone, because its clean-up may remove the links but not
    // touch what they point to.
    EXPECT_EQ(ReadFile(outside + "/target"), "keep");

    // The folder replaced by a file: the stop file cannot be made.
    DragSourceStreamDataSender s("1006");
    const std::string folder = s.Folder().substr(0, s.Folder().size() - 1);
    RemoveTree(folder);
    WriteFile(folder, "not a folder");
    ftctest::LogCapture log;
    s.ProcessError("1006");
    EXPECT_TRUE(log.Contains("can not open error file"));
    EXPECT_FALSE(Exists(s.Folder() + "1005.stp"));
    ::unlink(folder.c_str());
    RemoveTree(outside);
}
