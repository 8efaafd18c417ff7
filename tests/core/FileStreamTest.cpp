// File streams with 64-bit sizes, the JSON presence test and file times.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonObject>
#include <QJsonValue>
#include <chrono>
#include <regex>

#include "Common/FileMode.h"
#include "CoreTestSupport.h"
#include "Wait.h"
#include "common/FileStream.h"
#include "common/Formatting.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Fixture with a private log and a work_ folder. LogLines lets a test take a count before and
// after, which proves how many lines a failure adds and not just that one is there.
class FileStreamTest : public AppDirTest {
protected:
    std::string Log() const {
        if (auto logger = GetLogger().Get())
            logger->flush();
        return ReadFile(dir_.path() + "/log/corvantis-teamline.log");
    }
    size_t LogLines() const { return testsupport::SplitLines(Log()).size(); }
    TempDir work_;
};

// Its length matches the 68 bytes by which the sparse file below exceeds 2^32.
const std::string k68(68, 'z');

}  // namespace

TEST_F(FileStreamTest, ReaderReadsExactlyTheFile) {
    std::string content;
    // The running alphabet makes a wrong position visible: byte 8 is 'I', so a second read that
    // started over would put 'A' there.
    for (int i = 0; i < 68; ++i)
        content.push_back(static_cast<char>('A' + i % 26));
    WriteFile(work_ / "f", content);
    FileReader reader(work_ / "f", std::ios::in | std::ios::binary);
    EXPECT_EQ(reader.Size(), 68u);
    char buffer[80] = {};
    EXPECT_FALSE(reader.Read(buffer, 69));  // more than the file: nothing read
    EXPECT_TRUE(reader.Read(buffer, 8));     // from the start: the refusal moved nothing
    // After 8 of 68 bytes, 60 remain. Asking for 61 is refused as a whole and the position stays,
    // so the next read still gets all 60.
    EXPECT_FALSE(reader.Read(buffer + 8, 61));
    EXPECT_TRUE(reader.Read(buffer + 8, 60));
    EXPECT_EQ(std::string(buffer, 68), content);
    EXPECT_FALSE(reader.Read(buffer, 1));
    // A read refused for its size is an ordinary result and is not logged as an exception.
    EXPECT_EQ(Log().find("Exception"), std::string::npos) << Log();
}

TEST_F(FileStreamTest, ReaderOnMissingFileLogsOnceAndFailsEveryRead) {
    const size_t before = LogLines();
    {
        FileReader reader(work_ / "missing", std::ios::in | std::ios::binary);
        EXPECT_EQ(reader.Size(), 0u);
        char c;
        EXPECT_FALSE(reader.Read(&c, 1));
        EXPECT_FALSE(reader.Read(&c, 1));
    }
    const std::string log = Log();
    // The reader is already destroyed at this point, so the single line covers opening, both
    // failed reads and closing.
    EXPECT_EQ(LogLines(), before + 1) << log;
    // The pattern also demands some text in parentheses after the path.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\[ZNB\.E\]:\[FileReader\] Exception opening file: .*/missing \(.+\))")))
        << log;
}

TEST_F(FileStreamTest, WriterInMissingFolderLogsOnceAndFailsEveryWrite) {
    const size_t before = LogLines();
    {
        FileWriter writer(work_ / "no/such/folder/f", std::ios::out);
        EXPECT_FALSE(writer.Write("abc", 3));
        EXPECT_FALSE(writer.Write("abc", 3));
    }
    const std::string log = Log();
    EXPECT_EQ(LogLines(), before + 1) << log;
    EXPECT_NE(log.find("[FileWriter] Exception opening file: " + (work_ / "no/such/folder/f")),
              std::string::npos)
        << log;
    // The writer must not create the missing parent folders on its way to failing.
    EXPECT_FALSE(FileExists(work_ / "no"));
}

TEST_F(FileStreamTest, WriterCreatesPrivateFilesAndTruncates) {
    // With the mask cleared, the mode 0600 can only come from the writer itself. The mask belongs
    // to the whole process, so it is put back before the checks.
    const mode_t old = umask(0);
    {
        FileWriter writer(work_ / "new", std::ios::out | std::ios::binary);
        EXPECT_TRUE(writer.Write(k68.data(), k68.size()));
    }
    umask(old);
    EXPECT_EQ(qxcommon::FileModeBits(work_ / "new"), 0600);
    EXPECT_EQ(ReadFile(work_ / "new"), k68);
    {
        // Two bytes over 68: without truncation the file would still end in 66 old 'z' characters.
        FileWriter writer(work_ / "new", std::ios::out);
        EXPECT_TRUE(writer.Write("ab", 2));
    }
    EXPECT_EQ(ReadFile(work_ / "new"), "ab");
}

TEST_F(FileStreamTest, ReaderHandlesFilesBeyondFourGiB) {
    const std::string path = work_ / "sparse";
    WriteFile(path, k68);
    // Extends the file to 4294967364 = 2^32 + 68 bytes. The added part is a hole that reads as
    // zeros and takes hardly any disk space.
    const auto truncate = testsupport::RunChild({"/usr/bin/truncate", "-s", "4294967364", path});
    ASSERT_EQ(truncate.exitCode, 0) << truncate.err;
    FileReader reader(path, std::ios::in | std::ios::binary);
    EXPECT_EQ(reader.Size(), 4294967364ull);
    char buffer[68];
    EXPECT_TRUE(reader.Read(buffer, 68));
    EXPECT_EQ(std::string(buffer, 68), k68);
    // 2^32 bytes remain: a count cut to 32 bits would leave none. One more
    // than remains is refused before anything is read.
    EXPECT_FALSE(reader.Read(buffer, 4294967297ull));
    // The refused count, 2^32 + 1, would become 1 if cut to 32 bits and would then succeed. The
    // zeros read here come from right behind the first 68 bytes, so the position did not move.
    EXPECT_TRUE(reader.Read(buffer, 68));
    EXPECT_EQ(std::string(buffer, 68), std::string(68, '\0'));
}

TEST_F(FileStreamTest, JsonPresenceTest) {
    // The message about an absent key is a trace line (ZNB.T), which needs the lowest level to
    // reach the log.
    GetLogger().SetLoggerLevel(0);
    QJsonObject object;
    // A JSON null counts as present: the test is for the key, not for a usable value.
    object.insert(QStringLiteral("present"), QJsonValue(QJsonValue::Null));
    object.insert(QStringLiteral("text"), QStringLiteral("x"));
    EXPECT_TRUE(JsonParserHelper::GetValue(object, "present"));
    EXPECT_TRUE(JsonParserHelper::GetValue(object, "text"));
    EXPECT_FALSE(JsonParserHelper::GetValue(object, "absent"));
    EXPECT_TRUE(std::regex_search(
        Log(),
        std::regex(R"(\[ZNB\.T\]:\[src/common/JsonParserHelper:\d+\] Failed to find absent)")))
        << Log();
}

TEST_F(FileStreamTest, SaveBufferToFileSetsTimesOfExistingFilesOnly) {
    EXPECT_FALSE(
        SaveBufferToFile(work_ / "missing", 0, UnixToFileTime(1000), UnixToFileTime(2000)));
    EXPECT_FALSE(FileExists(work_ / "missing"));

    WriteFile(work_ / "f", "data");
    // The two times differ so that swapped arguments would show up in the checks below.
    const std::int64_t modified = 1600000000;
    const std::int64_t accessed = 1700000000;
    EXPECT_TRUE(SaveBufferToFile(work_ / "f", UnixToFileTime(1), UnixToFileTime(modified),
                                 UnixToFileTime(accessed)));
    struct stat info {};
    ASSERT_EQ(stat((work_ / "f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, modified);
    EXPECT_EQ(info.st_atime, accessed);

    // A folder (what a transfer also makes) gets its times too.
    ASSERT_EQ(mkdir((work_ / "d").c_str(), 0700), 0);
    EXPECT_TRUE(
        SaveBufferToFile(work_ / "d", 0, UnixToFileTime(modified), UnixToFileTime(accessed)));
    ASSERT_EQ(stat((work_ / "d").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, modified);
}

// A FIFO in the file's place neither blocks the caller (no writer ever
// comes) nor gets times; a symbolic link gets its own times, never those of
// the file it points to.
TEST_F(FileStreamTest, SaveBufferToFileRefusesFifosAndKeepsLinkTargets) {
    ASSERT_EQ(mkfifo((work_ / "fifo").c_str(), 0600), 0);
    // The steady clock is used because a change of the system time must not affect the measured
    // wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SaveBufferToFile(work_ / "fifo", 0, UnixToFileTime(1000), UnixToFileTime(2000)));
    // Opening it for writing would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
    struct stat info {};
    ASSERT_EQ(stat((work_ / "fifo").c_str(), &info), 0);
    EXPECT_NE(info.st_mtime, 1000);

    WriteFile(work_ / "target", "data");
    ASSERT_EQ(stat((work_ / "target").c_str(), &info), 0);
    // The target was written just now, so its time is far from the 1500000000 given to the link.
    // If the call followed the link, the comparison below would fail.
    const time_t targetTime = info.st_mtime;
    ASSERT_EQ(symlink((work_ / "target").c_str(), (work_ / "link").c_str()), 0);
    EXPECT_TRUE(SaveBufferToFile(work_ / "link", 0, UnixToFileTime(1500000000),
                                 UnixToFileTime(1500000000)));
    ASSERT_EQ(stat((work_ / "target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, targetTime);
    // lstat reads the link itself, where stat would follow it to the target.
    ASSERT_EQ(lstat((work_ / "link").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1500000000);
}
