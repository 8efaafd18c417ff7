// Two real processors joined by two sinks whose delivery threads play the
// session's receive path: packages pushed one way, requested files answered
// the other way, with packets lost, duplicated and reordered on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "DataChannelTestSupport.h"
#include "FtcTestSupport.h"
#include "Wait.h"

using namespace dctest;
namespace dr = datach_remote;

namespace {

struct Side {
    Side() {
        // Each processor takes XDG_RUNTIME_DIR when it is made.
        proc = std::make_unique<DataChannelProcesser>(std::weak_ptr<IDataChannelSink>(sink));
        proc->SetAckMode(true);
        proc->SetJsonInfo(true);
    }
    RuntimeDir run;
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    std::unique_ptr<DataChannelProcesser> proc;
};

struct Pair {
    Pair() {
        a.sink->DeliverTo(b.proc.get());
        b.sink->DeliverTo(a.proc.get());
    }
    ~Pair() {
        a.sink->Stop();
        b.sink->Stop();
    }
    Side a;
    Side b;
    testsupport::TempDir src;
};

// The done notice `to` sent for the transfer has been handled by the
// other processor (its delivery thread reports each packet it handed on).
bool DoneHandled(FakeSink& to, uint32_t id) {
    return testsupport::WaitFor([&] {
        const auto sent = to.Sent();
        if (to.Results().size() != sent.size())
            return false;
        for (const auto& b : sent) {
            const auto h = dr::Read(b);
            if (h.id == id && h.status == 0xffff)
                return true;
        }
        return false;
    });
}

// What a processor's receive folder holds.
size_t Entries(DataChannelProcesser& proc) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(proc.GetRecvFolder()))
        ++n;
    return n;
}

}  // namespace

TEST(DataChannelLoopback, ChatPackageArrivesAndTheSentFileIsDeleted) {
    Pair pair;
    // Each processor receives into a private folder of its own inside the
    // process's folder in the program's folder in the runtime folder.
    const std::string prefix = pair.a.run.path() + "/corvantis-teamline/run-";
    const std::string folder = pair.a.proc->GetRecvFolder();
    ASSERT_EQ(folder.rfind(prefix, 0), 0u) << folder;
    EXPECT_NE(folder.find("/received-", prefix.size()), std::string::npos) << folder;
    EXPECT_NE(folder, pair.b.proc->GetRecvFolder());
    const std::string package = Package(250, "hello from A, " + Pattern(5000));
    const std::string path = pair.src / "chat.pkg";
    testsupport::WriteFile(path, package);
    ftctest::LogCapture log;
    pair.a.proc->PushFile(0, path, 3, 0, true, nullptr);
    ASSERT_TRUE(testsupport::WaitFor([&] { return pair.a.sink->CompletedFiles().size() == 1; }));
    const auto done = pair.a.sink->CompletedFiles()[0];
    EXPECT_EQ(done.content, package);
    EXPECT_EQ(done.type, 250u);
    EXPECT_TRUE(done.existedAfterReturn);
    // B's done notice reaches A, which deletes what it pushed and lets the
    // item go: nothing is left sending.
    const uint32_t id = dr::Read(pair.a.sink->Sent()[0]).id;
    ASSERT_TRUE(testsupport::WaitFor([&] { return !testsupport::FileExists(path); }));
    ASSERT_TRUE(DoneHandled(*pair.b.sink, id));
    char removed[64];
    std::snprintf(removed, sizeof removed, "[%x RemoveItem - Que(0)", id);
    EXPECT_TRUE(log.Contains(removed)) << log.All();
    EXPECT_FALSE(AnswersResend(*pair.a.proc, *pair.a.sink, id));
    // B's caller took the file, and B kept nothing of it.
    EXPECT_EQ(Entries(*pair.b.proc), 0u);
    EXPECT_TRUE(pair.a.sink->AllChecksumsOk());
    EXPECT_TRUE(pair.b.sink->AllChecksumsOk());
}

TEST(DataChannelLoopback, LargePushSurvivesLossDuplicatesAndReordering) {
    Pair pair;
    // Past two checkpoints, so acknowledgements travel back as well.
    const std::string content = Pattern(1436 * 700 + 17, 9);
    const std::string path = pair.src / "big.bin";
    testsupport::WriteFile(path, content);
    pair.a.sink->duplicate = {2, 300};
    pair.a.sink->hold = {5, 6};
    pair.a.proc->PushFile(0, path, 2, 0, false, nullptr);
    // Everything but the held packets goes through; then they arrive late.
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return pair.a.sink->Count() >= dr::TotalFor(content.size()); }));
    EXPECT_TRUE(pair.a.sink->CompletedFiles().empty());
    pair.a.sink->ReleaseHeld();
    ASSERT_TRUE(testsupport::WaitFor([&] { return pair.a.sink->CompletedFiles().size() == 1; }));
    EXPECT_EQ(pair.a.sink->CompletedFiles()[0].content, content);
    const uint32_t id = dr::Read(pair.a.sink->Sent()[0]).id;
    ASSERT_TRUE(DoneHandled(*pair.b.sink, id));
    EXPECT_FALSE(AnswersResend(*pair.a.proc, *pair.a.sink, id));
    EXPECT_TRUE(testsupport::FileExists(path));  // not pushed with delete-after
}

TEST(DataChannelLoopback, RequestedFileIsAnsweredAndSurvivesUntilRemoved) {
    Pair pair;
    const std::string content = Pattern(1436 * 3 + 5, 4);
    const std::string path = pair.src / "listing.dat";
    testsupport::WriteFile(path, content);
    pair.b.proc->OfferFile(path);
    // A asks B for the file, as the file manager does, and B answers.
    DATAPACKET request = ToPacket(dr::Request(0x13450712, 0, path));
    std::string name;
    ftctest::LogCapture log;
    EXPECT_EQ(pair.b.proc->RecvHandler(request, name), 0);
    EXPECT_EQ(request.format, 0x80);
    ASSERT_TRUE(testsupport::WaitFor([&] { return pair.b.sink->CompletedFiles().size() == 1; }));
    const auto done = pair.b.sink->CompletedFiles()[0];
    EXPECT_EQ(done.content, content);
    EXPECT_TRUE(done.existedAfterReturn);
    EXPECT_EQ(done.name, "listing.dat");
    // The caller's removal deleted the reply file on A; B's answer is released
    // by A's done notice, and B's file stays.
    EXPECT_FALSE(testsupport::FileExists(pair.a.proc->GetRecvFolder() + "listing.dat"));
    EXPECT_EQ(Entries(*pair.a.proc), 0u);
    ASSERT_TRUE(DoneHandled(*pair.a.sink, 0x13450712));
    EXPECT_TRUE(log.Contains("[13450712 RemoveItem - Que(0)")) << log.All();
    EXPECT_FALSE(AnswersResend(*pair.b.proc, *pair.b.sink, 0x13450712));
    EXPECT_EQ(testsupport::ReadFile(path), content);
}

TEST(DataChannelLoopback, EmptyAnswerIsOneInfoPacket) {
    Pair pair;
    const std::string path = pair.src / "empty.txt";
    testsupport::WriteFile(path, "");
    pair.b.proc->OfferFile(path);
    DATAPACKET request = ToPacket(dr::Request(0x2201, 1, path));
    ftctest::LogCapture log;
    std::string name;
    EXPECT_EQ(pair.b.proc->RecvHandler(request, name), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return pair.b.sink->CompletedFiles().size() == 1; }));
    const auto done = pair.b.sink->CompletedFiles()[0];
    EXPECT_EQ(done.content, "");
    EXPECT_TRUE(done.existedAfterReturn);
    const auto sentByB = pair.b.sink->Sent();
    ASSERT_EQ(sentByB.size(), 1u);
    EXPECT_EQ(dr::Read(sentByB[0]).total, 1u);
    EXPECT_EQ(dr::Read(sentByB[0]).format, 0x81);
    ASSERT_TRUE(testsupport::WaitFor([&] { return pair.a.sink->Count() == 1; }));
    const auto notice = dr::Read(pair.a.sink->Sent()[0]);
    EXPECT_EQ(notice.status, 0xffff);
    EXPECT_EQ(notice.format, 0x80);
    ASSERT_TRUE(DoneHandled(*pair.a.sink, 0x2201));
    EXPECT_TRUE(log.Contains("[2201 RemoveItem - Que(0)")) << log.All();
}
