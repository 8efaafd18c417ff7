// The processor against the scripted remote computer: routing, receiving,
// names on disk, offered files, pacing, limits, release and failure.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "DataChannelTestSupport.h"
#include "FtcTestSupport.h"
#include "ProcessSample.h"
#include "QueueFreeClock.h"
#include "ftc/DataPacketFormat.h"

using namespace dctest;
namespace dr = datach_remote;

namespace {

// One processor whose packets a recording sink keeps.
struct Rig {
    explicit Rig(std::shared_ptr<ManualClock> c = nullptr, DataChannelFileHooks hooks = {})
        : clock(c ? c : std::make_shared<ManualClock>()) {
        proc = std::make_unique<DataChannelProcesser>(sink, run.path(), clock, hooks);
        proc->SetAckMode(true);
        proc->SetJsonInfo(true);
        clock->probe = [s = sink.get()] { return s->Count(); };
    }
    ~Rig() {
        proc.reset();
        sink->Stop();
    }
    int Feed(const Bytes& bytes, std::string* name = nullptr) {
        DATAPACKET p = ToPacket(bytes);
        std::string local;
        return proc->RecvHandler(p, name ? *name : local);
    }
    // What the processor's own receive folder holds.
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& n : testsupport::SplitLines(ListDir(Folder())))
            names.push_back(n);
        return names;
    }
    // The receive folder without its trailing "/".
    std::string Folder() {
        const std::string f = proc->GetRecvFolder();
        return f.substr(0, f.size() - 1);
    }
    bool Answers(uint32_t id) { return AnswersResend(*proc, *sink, id); }
    size_t PacketsOf(uint32_t id) { return dctest::PacketsOf(sink->Sent(), id); }
    static std::string ListDir(const std::string& dir);
    std::string In(const std::string& name) { return proc->GetRecvFolder() + name; }
    std::string File(const std::string& name) { return testsupport::ReadFile(In(name)); }
    std::string MakeFile(const std::string& name, const std::string& content) {
        const std::string path = src / name;
        testsupport::WriteFile(path, content);
        return path;
    }

    RuntimeDir run;
    testsupport::TempDir src;
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<DataChannelProcesser> proc;
};

std::string Rig::ListDir(const std::string& dir) {
    std::string out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                out += n + "\n";
        }
        ::closedir(d);
    }
    return out;
}

std::string HexName(uint32_t id, const char* prefix, const char* suffix = "") {
    char text[32];
    std::snprintf(text, sizeof text, "%s%08X%s", prefix, id, suffix);
    return text;
}

// The process's threads: every sending item runs one from its start until
// it ends, and nothing else in these tests starts any. The thread
// sanitizer's runtime starts a thread of its own at the process's first
// thread and keeps it: a thread made and joined before the first count puts
// that one in every count.
int Threads() {
    static const bool runtimeThreadMade = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadMade;
    return testsupport::SampleProcess().threads;
}
// Waits until the sending threads started since `idle` was counted have ended.
bool ThreadsEnded(int idle) {
    return testsupport::WaitFor([idle] { return Threads() <= idle; });
}

// The line a push that finds five items sending logs; ids are in hex.
std::string WaitingLine(uint32_t id) {
    char text[80];
    std::snprintf(text, sizeof text, "[%x] InQueueProcess - waiting for send .. A Que(5)", id);
    return text;
}

std::vector<dr::Header> Headers(const std::vector<Bytes>& sent) {
    std::vector<dr::Header> out;
    for (const auto& b : sent)
        out.push_back(dr::Read(b));
    return out;
}

}  // namespace

TEST(DataChannelProcesser, RoutingTable) {
    Rig rig;
    // Length 23 is refused; 24 is processed (an acknowledgement for nobody).
    Bytes ack = dr::Notice(0x55, 2, 4);
    ack[20] = 23;
    EXPECT_EQ(rig.Feed(ack), -1);
    ack[20] = 24;
    EXPECT_EQ(rig.Feed(ack), 0);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{});
    // Status 0, index 1 of a push makes a receive item, with its temporary file.
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x56, 2, "p.bin", 10)), 0);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{HexName(0x56, ".")});
    // Unknown formats and statuses do nothing: no file, no answer.
    EXPECT_EQ(rig.Feed(dr::Notice(0x57, 0x42, 0)), 0);
    EXPECT_EQ(rig.Feed(dr::Notice(0x57, 2, 0x1234)), 0);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{HexName(0x56, ".")});
    EXPECT_EQ(rig.sink->Count(), 0u);
    // The item is still there: its data completes the file.
    EXPECT_EQ(rig.Feed(dr::Data(0x56, 2, 2, 2, "0123456789")), 1);
    EXPECT_EQ(rig.File("p.bin"), "0123456789");

    // An empty file is pushed only as a reply: its one info packet is all
    // that goes out.
    const size_t before = rig.sink->Count();
    const std::string empty = rig.MakeFile("empty", "");
    rig.proc->PushFile(0, empty, 3, 0, false, nullptr);
    rig.proc->PushFile(0, empty, 0x80, 0, false, nullptr);
    ASSERT_TRUE(rig.sink->WaitForCount(before + 1));
    const auto pushed = Headers(rig.sink->Sent());
    ASSERT_EQ(pushed.size(), before + 1);
    EXPECT_EQ(pushed.back().format, 0x80);
    EXPECT_EQ(pushed.back().total, 1u);

    // An id in both queues leaves both.
    const uint32_t id = rig.proc->FileRequest(0, rig.MakeFile("f", "abc"), 3, 0, false, nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(rig.sink->WaitFor([id](const std::vector<Bytes>& s) { return PacketsOf(s, id) == 2; }));
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(id, 2, "q.bin", 10)), 0);
    ASSERT_TRUE(rig.Answers(id));
    ASSERT_TRUE(testsupport::FileExists(rig.In(HexName(id, "."))));
    rig.proc->RemoveItem(id, false, false);
    EXPECT_FALSE(rig.Answers(id));
    EXPECT_FALSE(testsupport::FileExists(rig.In(HexName(id, "."))));
}

TEST(DataChannelProcesser, PackageTypeNeedsTheWholeHeader) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "short", Package(250, "").substr(0, 63));
    testsupport::WriteFile(dir / "chat", Package(250, "hi"));
    EXPECT_EQ(DataChannelProcesser::GetFileType(dir / "short"), 0xffffu);
    EXPECT_EQ(DataChannelProcesser::GetFileType(dir / "chat"), 250u);
    EXPECT_EQ(DataChannelProcesser::GetFileType(dir / "missing"), 0xffffu);
}

TEST(DataChannelProcesser, ReceivesOutOfOrderAndDuplicatePackets) {
    Rig rig;
    const std::string content = Pattern(1436 + 700);
    const auto data = dr::DataPackets(0x10, 3, content);
    std::string name;
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x10, 3, "three.bin", content.size()), &name), 0);
    EXPECT_EQ(name, "three.bin");
    // 3 then 2: the first leaves 2 missing, the second fills the gap and
    // completes.
    EXPECT_EQ(rig.Feed(data[1]), 0);
    name.clear();
    EXPECT_EQ(rig.Feed(data[0], &name), 1);
    EXPECT_EQ(name, "three.bin");
    EXPECT_EQ(rig.File("three.bin"), content);
    EXPECT_FALSE(testsupport::FileExists(rig.In(HexName(0x10, "."))));
    // The done notice: format 0x81 for a push of format 3, status 0xffff, length 24.
    const auto last = dr::Read(rig.sink->Sent().back());
    EXPECT_EQ(last.status, 0xffff);
    EXPECT_EQ(last.format, 0x81);
    EXPECT_EQ(last.length, 24);
    EXPECT_TRUE(rig.sink->AllChecksumsOk());
    // A late copy changes nothing.
    EXPECT_EQ(rig.Feed(data[0]), 0);

    // A duplicate marks nothing missing: the last packet completes the file.
    const std::string c2 = Pattern(1436 * 2 + 1, 7);
    const auto d2 = dr::DataPackets(0x11, 2, c2);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x11, 2, "dup.bin", c2.size())), 0);
    EXPECT_EQ(rig.Feed(d2[0]), 0);
    EXPECT_EQ(rig.Feed(d2[0]), 0);
    EXPECT_EQ(rig.Feed(d2[1]), 0);
    EXPECT_EQ(rig.Feed(d2[2]), 1);
    EXPECT_EQ(rig.File("dup.bin"), c2);
    // The caller's removal deletes the file.
    rig.proc->RemoveItem(0x11, false, false);
    EXPECT_FALSE(testsupport::FileExists(rig.In("dup.bin")));
}

TEST(DataChannelProcesser, CompletesOnlyWhenEveryPacketIsIn) {
    // 2 and 4 of 5, then 3 fills the gap: 5 is still missing.
    Rig rig;
    const std::string content = Pattern(1436 * 4);
    const auto data = dr::DataPackets(0x12, 3, content);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x12, 3, "five.bin", content.size())), 0);
    EXPECT_EQ(rig.Feed(data[0]), 0);
    EXPECT_EQ(rig.Feed(data[2]), 0);
    EXPECT_EQ(rig.Feed(data[1]), 0);
    EXPECT_FALSE(testsupport::FileExists(rig.In("five.bin")));
    EXPECT_EQ(rig.Feed(data[3]), 1);
    EXPECT_EQ(rig.File("five.bin"), content);
}

TEST(DataChannelProcesser, RefusesRemoteSizesAndIndexesWithoutWriting) {
    Rig rig;
    const std::string content = Pattern(3000);
    // A total that does not match the size.
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x20, 3, "a.bin", content.size(), false, "/r/", 5)), -4);
    // A size above the free space of the folder.
    const uint64_t huge = 6000000000000ull;  // 6 TB: its packet count still fits 32 bits
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x21, 3, "b.bin", huge, true)), -4);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x21, 3, "b.bin", huge, false)), -4);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{});

    // Indexes outside 2 .. total, and lengths that do not fit the index.
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x22, 3, "c.bin", content.size())), 0);
    const uint32_t total = dr::TotalFor(content.size());
    EXPECT_EQ(rig.Feed(dr::Data(0x22, 3, total, 0xFFFFFFFF, content.substr(0, 1436))), -1);
    EXPECT_EQ(rig.Feed(dr::Data(0x22, 3, total, total + 1, content.substr(0, 1436))), -1);
    EXPECT_EQ(rig.Feed(dr::Data(0x22, 3, total, total, content.substr(0, 1436))), -1);
    struct stat st {};
    ASSERT_EQ(::stat(rig.In(HexName(0x22, ".")).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), content.size());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The refused packets moved nothing on: the transfer completes at its
    // last packet, not before, with the data it was sent.
    const auto data = dr::DataPackets(0x22, 3, content);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(rig.Feed(data[0]), 0);
    EXPECT_EQ(rig.Feed(data[1]), 0);
    EXPECT_EQ(rig.Feed(data[2]), 1);
    EXPECT_EQ(rig.File("c.bin"), content);
}

TEST(DataChannelProcesser, OpenTransfersTogetherMustFitTheFreeSpace) {
    // A small file system whose free space the test sets: what the sparse
    // temporary files will take is only counted once it is written.
    std::atomic<uint64_t> free{10000};
    DataChannelFileHooks hooks;
    hooks.freeSpace = [&](const std::string&) { return free.load(); };
    Rig rig(nullptr, hooks);
    ftctest::LogCapture log;
    const std::string a = Pattern(6000);
    const std::string b = Pattern(6000);
    // Each fits alone; together they do not.
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x30, 3, "a.bin", a.size())), 0);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x31, 3, "b.bin", b.size())), -4);
    EXPECT_TRUE(log.Contains("info refused: size 6000 and the 6000 bytes other transfers "
                             "announced are above the 10000 bytes free"));

    // The first one is given up: its claim goes with it.
    rig.proc->RemoveItem(0x30, false, false);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x31, 3, "b.bin", b.size())), 0);

    // What is written is the file system's to count: one packet in, the
    // free space down by it, the rest of the claim stays.
    const auto data = dr::DataPackets(0x31, 3, b);
    EXPECT_EQ(rig.Feed(data[0]), 0);
    EXPECT_EQ(rig.Feed(data[0]), 0);  // a copy claims nothing back twice
    free = 10000 - 1436;
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x32, 3, "c.bin", 4001)), -4);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x33, 3, "d.bin", 4000)), 0);

    // A completed file claims nothing more.
    for (size_t i = 1; i < data.size(); ++i)
        rig.Feed(data[i]);
    EXPECT_EQ(rig.File("b.bin"), b);
    free = 10000 - 6000;
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x34, 3, "e.bin", 1)), -4);  // d still claims all 4000
    rig.proc->RemoveItem(0x33, false, false);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x34, 3, "e.bin", 4000)), 0);
}

TEST(DataChannelProcesser, FailedWriteAndRenameAreNeverReportedComplete) {
    std::atomic<int> failWrites{0};
    std::atomic<bool> failRename{false};
    DataChannelFileHooks hooks;
    hooks.write = [&](int fd, const void* data, size_t n, off_t at) {
        if (failWrites > 0) {
            --failWrites;
            errno = ENOSPC;
            return false;
        }
        return ::pwrite(fd, data, n, at) == static_cast<ssize_t>(n);
    };
    hooks.rename = [&](const std::string& from, const std::string& to) {
        if (failRename) {
            errno = EACCES;
            return false;
        }
        return ::rename(from.c_str(), to.c_str()) == 0;
    };
    Rig rig(nullptr, hooks);
    const std::string content = Pattern(1436 + 10);
    const auto data = dr::DataPackets(0x30, 3, content);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x30, 3, "w.bin", content.size())), 0);
    failWrites = 1;
    EXPECT_EQ(rig.Feed(data[0]), -6);
    EXPECT_EQ(rig.Feed(data[1]), 0);  // last index in, but 2 is missing
    EXPECT_FALSE(testsupport::FileExists(rig.In("w.bin")));
    EXPECT_EQ(rig.Feed(data[0]), 1);  // sent again, written this time
    EXPECT_EQ(rig.File("w.bin"), content);

    failRename = true;
    const size_t before = rig.sink->Count();
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x31, 2, "r.bin", 5)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0x31, 2, 2, 2, "12345")), -6);
    EXPECT_FALSE(testsupport::FileExists(rig.In("r.bin")));
    const auto sent = rig.sink->Sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(dr::Read(sent.back()).status, 0xfffc);
    EXPECT_EQ(dr::Read(sent.back()).format, 0x80);
}

TEST(DataChannelProcesser, InfoPacketsThatAreRefused) {
    Rig rig;
    // Data before the info packet makes no item (an item would hold the
    // data's text as its name and refuse the info packet); the info packet
    // names it, and a later info packet (of another name) changes nothing.
    EXPECT_EQ(rig.Feed(dr::Data(0x40, 3, 2, 2, "early")), 0);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{});
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x40, 3, "first.bin", 5)), 0);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x40, 3, "other.bin", 5)), 0);
    std::string name;
    EXPECT_EQ(rig.Feed(dr::Data(0x40, 3, 2, 2, "later"), &name), 1);
    EXPECT_EQ(name, "first.bin");
    EXPECT_EQ(rig.File("first.bin"), "later");
    EXPECT_EQ(rig.sink->Count(), 1u);  // the done notice, and nothing for the early data
    rig.proc->RemoveItem(0x40, false, false);
    // JSON info that is not JSON, not an object, or has no string name: -4.
    const char* bad[] = {"{not json", "[1,2]", R"({"filename":12,"size":1})", R"({"size":1})"};
    uint32_t id = 0x41;
    for (const char* json : bad) {
        EXPECT_EQ(rig.Feed(dr::JsonInfo(id, 0x80, json, 2)), -4) << json;
        ++id;
    }
    EXPECT_EQ(rig.Files(), std::vector<std::string>{});
}

TEST(DataChannelProcesser, ReceivedNamesNeverLeaveTheFolder) {
    Rig rig;
    const std::string sentinel = rig.run.parent() / "x";
    testsupport::WriteFile(sentinel, "sentinel");
    struct Case {
        std::string name;
        bool json;
    };
    const Case cases[] = {{"../x", false}, {"a/b", false}, {".", false}, {"..", false},
                          {"../x", true}, {std::string("a\0b", 3), true}};
    uint32_t id = 0x5000;
    for (const auto& c : cases) {
        ++id;
        std::string name;
        int r;
        if (c.json) {
            std::string escaped;
            for (char ch : c.name)
                escaped += ch == '\0' ? std::string("\\u0000") : std::string(1, ch);
            r = rig.Feed(dr::JsonInfo(id, 0x80, "{\"filename\":\"" + escaped + "\",\"size\":3}", 2), &name);
            ASSERT_EQ(r, 0);
            r = rig.Feed(dr::Data(id, 0x80, 2, 2, "abc"), &name);
        } else {
            ASSERT_EQ(rig.Feed(dr::BinaryInfo(id, 3, c.name, 3), &name), 0);
            r = rig.Feed(dr::Data(id, 3, 2, 2, "abc"), &name);
        }
        EXPECT_EQ(r, 1);
        EXPECT_EQ(name, HexName(id, ".", "_2"));
        EXPECT_EQ(rig.File(name), "abc");
        rig.proc->RemoveItem(id, false, false);
        EXPECT_FALSE(testsupport::FileExists(rig.In(name)));
    }
    EXPECT_EQ(testsupport::ReadFile(sentinel), "sentinel");
    EXPECT_EQ(rig.Files(), std::vector<std::string>{});
}

// A package name is the agent's text: with CR, LF and ESC in it, it reaches
// the log escaped, so it can neither end the line nor forge the next one.
TEST(DataChannelProcesser, PackageNamesReachTheLogEscaped) {
    ftctest::LogCapture log;
    Rig rig;
    const std::string name = "a\r\n[ZNB.I]:[Complete] forged\x1b[31mred";
    std::string got;
    // A one-packet package: its info packet completes it.
    ASSERT_EQ(rig.Feed(dr::BinaryInfo(0x6001, 3, name, 0), &got), 1);
    ASSERT_TRUE(log.WaitFor("strFullPathName:["));
    const std::string all = log.All();
    EXPECT_NE(all.find("a\\x0D\\x0A[ZNB.I]:[Complete] forged\\x1B[31mred"), std::string::npos)
        << all;
    // Each entry is one message as the file gets it: none holds a line
    // break or an escape of its own.
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    rig.proc->RemoveItem(0x6001, false, false);
}

TEST(DataChannelProcesser, EntriesNamedLikeThePackageStayUntouched) {
    Rig rig;
    // The runtime folder holds the desktop's own entries: a socket, a file
    // and links. Packages named like them land in the processor's folder.
    const std::string runtime = rig.run.path();
    ASSERT_EQ(rig.proc->GetRecvFolder().rfind(runtime + "/", 0), 0u);
    ASSERT_NE(rig.Folder(), runtime);
    struct stat folder {};
    ASSERT_EQ(::lstat(rig.Folder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    testsupport::WriteFile(rig.run / "t.txt", "planted file");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = rig.run / "bus";
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct stat sockBefore {};
    ASSERT_EQ(::lstat(sockPath.c_str(), &sockBefore), 0);
    const std::string victim = rig.run.parent() / "victim";
    testsupport::WriteFile(victim, "victim");
    ASSERT_EQ(::symlink(victim.c_str(), (rig.run / HexName(0x60, ".")).c_str()), 0);

    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x60, 3, "t.txt", 4)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0x60, 3, 2, 2, "data")), 1);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x61, 3, "bus", 5)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0x61, 3, 2, 2, "hello")), 1);
    EXPECT_EQ(rig.File("t.txt"), "data");
    EXPECT_EQ(rig.File("bus"), "hello");
    const auto untouched = [&] {
        EXPECT_EQ(testsupport::ReadFile(rig.run / "t.txt"), "planted file");
        EXPECT_EQ(testsupport::ReadFile(victim), "victim");
        struct stat st {};
        ASSERT_EQ(::lstat(sockPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_ino, sockBefore.st_ino);
        ASSERT_EQ(::lstat((rig.run / HexName(0x60, ".")).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    };
    untouched();
    // Releasing deletes the received files only.
    rig.proc->RemoveItem(0x60, false, false);
    rig.proc->RemoveItem(0x61, false, false);
    untouched();
    // The processor's folder goes with it; the runtime folder keeps its own.
    const std::string own = rig.Folder();
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x62, 3, "left.bin", 3000)), 0);
    rig.proc.reset();
    EXPECT_FALSE(testsupport::FileExists(own));
    untouched();
    ::close(sock);
}

TEST(DataChannelProcesser, NamesInUseAreNeverReplaced) {
    Rig rig;
    // A completed file still waits for its caller when a second transfer
    // of the same name completes: the second takes its fallback name.
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x63, 2, "reply.dat", 5)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0x63, 2, 2, 2, "first")), 1);
    std::string name;
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x64, 2, "reply.dat", 6)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0x64, 2, 2, 2, "second"), &name), 1);
    EXPECT_EQ(name, HexName(0x64, ".", "_2"));
    EXPECT_EQ(rig.File("reply.dat"), "first");
    EXPECT_EQ(rig.File(name), "second");
    // A received file named like another transfer's temporary file makes
    // that transfer fail; the file stays.
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x65, 2, HexName(0x66, "."), 3)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0x65, 2, 2, 2, "own")), 1);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x66, 2, "late.bin", 3)), -6);
    EXPECT_EQ(rig.File(HexName(0x66, ".")), "own");
    rig.proc->RemoveItem(0x66, false, false);
    EXPECT_EQ(rig.File(HexName(0x66, ".")), "own");
}

TEST(DataChannelProcesser, ReceiveItemsAndOpenFilesAreCapped) {
    Rig rig;
    // The process's descriptors, and those open on received files.
    const auto descriptors = [&rig](bool received) {
        size_t n = 0;
        for (const auto& fd : testsupport::SplitLines(Rig::ListDir("/proc/self/fd"))) {
            char target[4096] = {};
            ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            n += !received || std::string(target).rfind(rig.proc->GetRecvFolder(), 0) == 0;
        }
        return n;
    };
    // A completed file waiting for its caller.
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x10000, 2, "kept.bin", 4)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0x10000, 2, 2, 2, "kept")), 1);
    // A thousand transfers announced and never finished.
    size_t peakFiles = 0;
    size_t halfway = 0;
    for (uint32_t id = 1; id <= 1000; ++id) {
        rig.Feed(dr::BinaryInfo(id, 3, "p" + std::to_string(id), 3000));
        rig.Feed(dr::Data(id, 3, dr::TotalFor(3000), 2, Pattern(1436)));
        peakFiles = std::max(peakFiles, descriptors(true));
        if (id == 500)
            halfway = descriptors(false);
    }
    EXPECT_EQ(peakFiles, DataChannelProcesser::kMaxOpenReceiveFiles);
    // The second five hundred took no descriptor more than the first.
    EXPECT_EQ(descriptors(false), halfway);
    // The oldest went first, with their temporary files; the completed
    // file and the newest transfers are still there.
    EXPECT_FALSE(testsupport::FileExists(rig.In(HexName(1, "."))));
    EXPECT_TRUE(testsupport::FileExists(rig.In(HexName(1000, "."))));
    EXPECT_EQ(rig.File("kept.bin"), "kept");
    EXPECT_LE(rig.Files().size(), DataChannelProcesser::kMaxReceiveItems);

    // Announcements that are refused keep no file, and no more items than
    // the cap. An item the processor still holds refuses a second
    // announcement under another name; one it dropped starts afresh. The
    // unfinished transfers go first, then the oldest refused ones: the cap
    // leaves the completed file and the newest 63.
    for (uint32_t id = 5000; id < 5200; ++id)
        EXPECT_EQ(rig.Feed(dr::BinaryInfo(id, 3, "bad", 3000, false, "/r/", 9)), -4);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{"kept.bin"});
    static_assert(DataChannelProcesser::kMaxReceiveItems == 64, "the newest 63 refused ones stay");

    // Data for ids that never announced themselves makes nothing: no file,
    // no answer, and no item that would push out one of the 63.
    const size_t answered = rig.sink->Count();
    for (uint32_t id = 2000; id < 3000; ++id)
        EXPECT_EQ(rig.Feed(dr::Data(id, 3, 5, 2 + id % 3, Pattern(1436))), 0);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{"kept.bin"});
    EXPECT_EQ(rig.sink->Count(), answered);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(5199, 3, "other", 3000)), -4);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(5137, 3, "other", 3000)), -4);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(5136, 3, "other", 3000)), 0);
    EXPECT_EQ(rig.File("kept.bin"), "kept");

    // A newest transfer still completes.
    const std::string content = Pattern(3000, 5);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x20000, 3, "honest.bin", content.size())), 0);
    const auto data = dr::DataPackets(0x20000, 3, content);
    EXPECT_EQ(rig.Feed(data[0]), 0);
    EXPECT_EQ(rig.Feed(data[1]), 0);
    EXPECT_EQ(rig.Feed(data[2]), 1);
    EXPECT_EQ(rig.File("honest.bin"), content);
}

TEST(DataChannelProcesser, ReleasingAnUnfinishedReceiveDeletesItsTemporaryFile) {
    Rig rig;
    const std::string content = Pattern(3000);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0x70, 3, "u.bin", content.size())), 0);
    EXPECT_EQ(rig.Feed(dr::DataPackets(0x70, 3, content)[0]), 0);
    EXPECT_TRUE(testsupport::FileExists(rig.In(HexName(0x70, "."))));
    rig.proc->RemoveItem(0x70, false, false);
    EXPECT_EQ(rig.Files(), std::vector<std::string>{});
}

TEST(DataChannelProcesser, OnlyOfferedFilesAreAnswered) {
    ftctest::LogCapture log;
    Rig rig;
    testsupport::TempDir home;
    ::mkdir((home / ".ssh").c_str(), 0700);
    const std::string key = home / ".ssh/id_ed25519";
    const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- not for the peer";
    testsupport::WriteFile(key, secret);

    struct Case {
        std::string path;
        uint8_t format;
        uint8_t replyFormat;
    };
    const std::string unterminated(1436, 'A');
    const Case cases[] = {{key, 0, 0x80}, {key, 1, 0x81}, {"relative/file", 0, 0x80}, {unterminated, 1, 0x81}};
    uint32_t id = 0x900;
    for (const auto& c : cases) {
        const size_t before = rig.sink->Count();
        EXPECT_EQ(rig.Feed(dr::Request(++id, c.format, c.path)), 0);
        const auto sent = rig.sink->Sent();
        ASSERT_EQ(sent.size(), before + 1) << c.path.substr(0, 40);
        const auto h = dr::Read(sent.back());
        EXPECT_EQ(h.status, 0xfffc);
        EXPECT_EQ(h.format, c.replyFormat);
        EXPECT_EQ(h.id, id);
        EXPECT_TRUE(dr::ChecksumOk(sent.back()));
    }
    EXPECT_TRUE(log.Contains(key));
    EXPECT_TRUE(log.Contains("relative/file"));
    // Nothing was kept to answer from.
    EXPECT_FALSE(rig.Answers(0x901));
    EXPECT_FALSE(rig.Answers(0x902));

    // Offered, then withdrawn.
    rig.proc->OfferFile(key);
    EXPECT_EQ(rig.Feed(dr::Request(0x990, 0, key)), 0);
    ASSERT_TRUE(rig.sink->WaitFor([](const std::vector<Bytes>& s) {
        return !s.empty() && dr::Read(s.back()).id == 0x990 && dr::Read(s.back()).index == 2;
    }));
    rig.proc->WithdrawFile(key);
    const size_t before = rig.sink->Count();
    EXPECT_EQ(rig.Feed(dr::Request(0x991, 0, key)), 0);
    const auto sent = rig.sink->Sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(dr::Read(sent.back()).status, 0xfffc);
    // No refused packet carries a byte of the file.
    for (const auto& b : sent) {
        const auto h = dr::Read(b);
        if (h.id != 0x990) {
            EXPECT_EQ(dr::Payload(b).find("OPENSSH"), std::string::npos);
        }
    }
}

TEST(DataChannelProcesser, AnswersOfferedFilesAndResendsOnRequest) {
    Rig rig;
    rig.proc->SetJsonInfo(false);
    const std::string content = Pattern(1436 + 100, 3);
    const std::string path = rig.MakeFile("offer.bin", content);
    rig.proc->OfferFile(path);
    EXPECT_EQ(rig.Feed(dr::Request(0xA1, 1, path)), 0);
    ASSERT_TRUE(rig.sink->WaitForCount(3));
    auto sent = rig.sink->Sent();
    const auto info = dr::Read(sent[0]);
    EXPECT_EQ(info.format, 0x81);
    EXPECT_EQ(info.total, 3u);
    dr::Info parsed;
    ASSERT_TRUE(dr::ReadBinaryInfo(sent[0], parsed));
    EXPECT_EQ(parsed.name, "offer.bin");
    EXPECT_EQ(parsed.size, content.size());
    EXPECT_EQ(parsed.folder, rig.src.path() + "/");
    std::string got;
    ASSERT_TRUE(dr::Assemble(sent, 0xA1, got));
    EXPECT_EQ(got, content);

    // Resend requests: index 1 is the info packet again, index 3 the data from 1436.
    EXPECT_EQ(rig.Feed(dr::Resend(0xA1, 1, 1)), 0);
    EXPECT_EQ(rig.Feed(dr::Resend(0xA1, 1, 3)), 0);
    sent = rig.sink->Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3], sent[0]);
    EXPECT_EQ(dr::Read(sent[4]).index, 3u);
    EXPECT_EQ(dr::Payload(sent[4]), content.substr(1436));
    EXPECT_TRUE(rig.sink->AllChecksumsOk());

    // The remote computer's done notice for the answer releases it.
    EXPECT_EQ(rig.Feed(dr::Notice(0xA1, 0x80, 0xffff)), 0);
    EXPECT_FALSE(rig.Answers(0xA1));
    EXPECT_TRUE(testsupport::FileExists(path));  // an answer's file is the user's: never deleted
    // Its place is free again: five answers send at once. (A sixth would
    // drop the others, which have no push time and count as overdue, so
    // one place still taken would lose an answer here.)
    for (uint32_t id = 0xA2; id <= 0xA6; ++id)
        EXPECT_EQ(rig.Feed(dr::Request(id, 1, path)), 0);
    ASSERT_TRUE(rig.sink->WaitFor([](const std::vector<Bytes>& s) {
        for (uint32_t id = 0xA2; id <= 0xA6; ++id)
            if (PacketsOf(s, id) < 3)
                return false;
        return true;
    }));
    for (uint32_t id = 0xA2; id <= 0xA6; ++id)
        EXPECT_TRUE(rig.Answers(id)) << std::hex << id;
}

TEST(DataChannelProcesser, AckModeStopsAtTheCheckpointUntilAcknowledged) {
    Rig rig;  // the clock does not move by itself
    const std::string content = Pattern(1436 * 299);
    const uint32_t id = rig.proc->FileRequest(0, rig.MakeFile("big.bin", content), 3, 0, false, nullptr);
    ASSERT_TRUE(rig.sink->WaitForCount(257));
    // The sender has begun its wait for the acknowledgement: nothing more
    // goes out until it comes.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (size_t seen : rig.clock->WaitProbes())
            if (seen >= 257)
                return true;
        return false;
    }));
    auto sent = rig.sink->Sent();
    ASSERT_EQ(sent.size(), 257u);
    const auto checkpoint = dr::Read(sent[256]);
    EXPECT_EQ(checkpoint.index, 257u);
    EXPECT_EQ(checkpoint.flags & 0x04, 0x04);
    EXPECT_EQ(dr::Read(sent[255]).flags & 0x04, 0);
    EXPECT_EQ(rig.Feed(dr::Ack(sent[256])), 0);
    ASSERT_TRUE(rig.sink->WaitForCount(300));
    sent = rig.sink->Sent();
    std::string got;
    ASSERT_TRUE(dr::Assemble(sent, id, got));
    EXPECT_EQ(got, content);
    EXPECT_TRUE(rig.sink->AllChecksumsOk());
}

TEST(DataChannelProcesser, WithoutAckModeTheCheckpointPauses) {
    auto clock = std::make_shared<ManualClock>(true);
    Rig rig(clock);
    rig.proc->SetAckMode(false);
    rig.proc->FileRequest(0, rig.MakeFile("big.bin", Pattern(1436 * 299)), 3, 0, false, nullptr);
    ASSERT_TRUE(rig.sink->WaitForCount(300));
    const auto waits = clock->Waits();
    const auto probes = clock->WaitProbes();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], 300u);
    EXPECT_EQ(probes[0], 256u);  // info and 255 data packets before the pause
    for (const auto& h : Headers(rig.sink->Sent()))
        EXPECT_EQ(h.flags & 0x04, 0);
}

TEST(DataChannelProcesser, AcknowledgementsReachAnAnswersSender) {
    Rig rig;
    rig.proc->SetJsonInfo(true);
    const std::string path = rig.MakeFile("answer.bin", Pattern(1436 * 299));
    rig.proc->OfferFile(path);
    EXPECT_EQ(rig.Feed(dr::Request(0xB1, 1, path)), 0);
    ASSERT_TRUE(rig.sink->WaitForCount(257));
    const auto sent = rig.sink->Sent();
    EXPECT_EQ(dr::Read(sent[0]).format, 0x81);
    EXPECT_EQ(dr::PayloadText(sent[0]), "{\"filename\":\"answer.bin\",\"size\":429364}");
    // The remote computer acknowledges a 0x81 packet with format 2.
    const Bytes ack = dr::Ack(sent[256]);
    ASSERT_EQ(dr::Read(ack).format, 2);
    EXPECT_EQ(rig.Feed(ack), 0);
    EXPECT_TRUE(rig.sink->WaitForCount(300));
}

TEST(DataChannelProcesser, ReceiverAcknowledgesWhenAsked) {
    Rig rig;
    // A 0x81 packet is acknowledged with format 2, a pushed one with its own.
    EXPECT_EQ(rig.Feed(dr::JsonInfo(0xC1, 0x81, R"({"filename":"r.bin","size":3000})", 4)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0xC1, 0x81, 4, 2, Pattern(1436), 0x04)), 0);
    auto last = dr::Read(rig.sink->Sent().back());
    EXPECT_EQ(last.status, 4);
    EXPECT_EQ(last.format, 2);
    EXPECT_EQ(last.index, 2u);
    EXPECT_EQ(rig.Feed(dr::BinaryInfo(0xC2, 3, "p.bin", 3000)), 0);
    EXPECT_EQ(rig.Feed(dr::Data(0xC2, 3, 4, 2, Pattern(1436), 0x04)), 0);
    last = dr::Read(rig.sink->Sent().back());
    EXPECT_EQ(last.status, 4);
    EXPECT_EQ(last.format, 3);
    EXPECT_TRUE(rig.sink->AllChecksumsOk());
}

TEST(DataChannelProcesser, FiveSendAtOnceAndCountsMoveByOne) {
    ftctest::LogCapture log;
    Rig rig;  // acknowledgements never come by themselves: every item waits at 257
    const auto push = [&rig](const std::string& name) {
        return rig.proc->FileRequest(0, rig.MakeFile(name, Pattern(1436 * 299, name.size())), 3, 0,
                                     false, nullptr);
    };
    std::vector<uint32_t> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(push("f" + std::to_string(i)));
    EXPECT_TRUE(log.Contains(WaitingLine(ids[5])));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(log.Contains(WaitingLine(ids[i])));
    ASSERT_TRUE(rig.sink->WaitForCount(5 * 257));
    EXPECT_EQ(rig.PacketsOf(ids[5]), 0u);
    // A completion starts the waiting item.
    EXPECT_EQ(rig.Feed(dr::Notice(ids[0], 0x81, 0xffff)), 0);
    ASSERT_TRUE(rig.sink->WaitFor([&](const std::vector<Bytes>& s) { return PacketsOf(s, ids[5]) == 257; }));
    // Five run again, not one; a completion and a release make it three:
    // two more pushes start, the third waits.
    EXPECT_EQ(rig.Feed(dr::Notice(ids[1], 0x81, 0xffff)), 0);
    rig.proc->RemoveItem(ids[2], false, false);
    const uint32_t a = push("a");
    const uint32_t b = push("b");
    const uint32_t c = push("c");
    EXPECT_FALSE(log.Contains(WaitingLine(a)));
    EXPECT_FALSE(log.Contains(WaitingLine(b)));
    EXPECT_TRUE(log.Contains(WaitingLine(c)));
    ASSERT_TRUE(rig.sink->WaitFor([&](const std::vector<Bytes>& s) {
        return PacketsOf(s, a) == 257 && PacketsOf(s, b) == 257;
    }));
}

TEST(DataChannelProcesser, PurgeStopsOverdueItemsAndNeverFreesARunningThread) {
    ftctest::LogCapture log;
    Rig rig;
    const int idle = Threads();
    const auto push = [&rig](const std::string& name, const std::string& content) {
        return rig.proc->FileRequest(0, rig.MakeFile(name, content), 3, 0, false, nullptr);
    };
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(push("f" + std::to_string(i), Pattern(1436 * 299, i)));
    ASSERT_TRUE(rig.sink->WaitForCount(5 * 257));
    rig.clock->AdvanceEpoch(6000);
    // The sixth push finds five overdue items sending: they are dropped, it
    // starts at once and sends its file.
    const uint32_t sixth = push("g", "late");
    EXPECT_FALSE(log.Contains(WaitingLine(sixth)));
    ASSERT_TRUE(rig.sink->WaitFor([&](const std::vector<Bytes>& s) { return PacketsOf(s, sixth) == 2; }));
    for (uint32_t id : ids)
        EXPECT_FALSE(rig.Answers(id));
    // Their threads left the wait for an acknowledgement and ended; each
    // kept its item while it ran.
    EXPECT_TRUE(ThreadsEnded(idle));
    // One item runs: four more start, the next waits.
    std::vector<uint32_t> more;
    for (int i = 0; i < 5; ++i)
        more.push_back(push("h" + std::to_string(i), Pattern(1436 * 299, i)));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(log.Contains(WaitingLine(more[i])));
    EXPECT_TRUE(log.Contains(WaitingLine(more[4])));
}

TEST(DataChannelProcesser, PushesGetDistinctIdsWithoutWaiting) {
    Rig rig;
    const std::string a = rig.MakeFile("a", "aaa");
    const std::string b = rig.MakeFile("b", "bbb");
    const uint32_t first = rig.proc->FileRequest(0, a, 3, 0, false, nullptr);
    // On the thread's own clock, which leaves out its waits for a CPU: a
    // sleep until the clock's next second would show, a loaded machine not.
    testsupport::QueueFreeClock own;
    const auto start = own.Now();
    const uint32_t second = rig.proc->FileRequest(0, b, 3, 0, false, nullptr);
    const auto took = own.Now() - start;
    EXPECT_NE(first, second);
    EXPECT_LT(took, std::chrono::seconds(1));
    // Both are queued: each answers a resend once it has read its file.
    ASSERT_TRUE(rig.sink->WaitFor([&](const std::vector<Bytes>& s) {
        return PacketsOf(s, first) == 2 && PacketsOf(s, second) == 2;
    }));
    EXPECT_TRUE(rig.Answers(first));
    EXPECT_TRUE(rig.Answers(second));
}

TEST(DataChannelProcesser, ReleaseAndFailuresEndTheSendingThread) {
    ftctest::LogCapture log;
    Rig rig;
    const int idle = Threads();
    // Released while it waits for an acknowledgement.
    const uint32_t id = rig.proc->FileRequest(0, rig.MakeFile("big", Pattern(1436 * 299)), 3, 0, false, nullptr);
    ASSERT_TRUE(rig.sink->WaitForCount(257));
    rig.proc->RemoveItem(id, false, false);
    EXPECT_TRUE(ThreadsEnded(idle));

    // An acknowledgement that never comes: failed after 10 s on the clock.
    const size_t before = rig.sink->Count();
    rig.proc->FileRequest(0, rig.MakeFile("big2", Pattern(1436 * 299)), 3, 0, false, nullptr);
    ASSERT_TRUE(rig.sink->WaitForCount(before + 257));
    // Its wait must have begun before time moves (the first item waited
    // once); it asks the clock for the whole 10 s, so nothing fails before.
    ASSERT_TRUE(testsupport::WaitFor([&] { return rig.clock->Waits().size() == 2; }));
    EXPECT_EQ(rig.clock->Waits()[1], ItemTransfer::kAckWaitMs);
    rig.clock->Advance(9000);
    EXPECT_FALSE(log.Contains("No acknowledgement for big2"));
    rig.clock->Advance(1001);
    EXPECT_TRUE(log.WaitFor("No acknowledgement for big2 at packet 257 within 10000 ms"));
    EXPECT_TRUE(ThreadsEnded(idle));
    EXPECT_EQ(rig.sink->Count(), before + 257);
}

TEST(DataChannelProcesser, ItemsThatCannotStartSendNothing) {
    ftctest::LogCapture log;
    Rig rig;
    const int idle = Threads();
    // A sink whose session is gone: the item fails and is not finished, so
    // the done notice leaves the file it was to delete.
    rig.sink->result = -1;
    const std::string g = rig.MakeFile("g", Pattern(5000));
    const uint32_t gone = rig.proc->FileRequest(0, g, 3, 0, true, nullptr);
    EXPECT_TRUE(log.WaitFor("Sending packet 1 of g failed: -1"));
    EXPECT_TRUE(ThreadsEnded(idle));
    EXPECT_EQ(rig.Feed(dr::Notice(gone, 0x81, 0xffff)), 0);
    EXPECT_TRUE(testsupport::FileExists(g));
    rig.sink->result = 0;

    // A file that cannot be opened.
    rig.proc->FileRequest(0, rig.src / "missing", 3, 0, false, nullptr);
    EXPECT_TRUE(log.WaitFor("Failed to open " + rig.src / "missing"));
    EXPECT_TRUE(ThreadsEnded(idle));

    // A file whose folder is too long for the info packet.
    std::string folder = rig.src.path();
    while (folder.size() < 1420) {
        folder += "/" + std::string(200, 'd');
        ::mkdir(folder.c_str(), 0700);
    }
    const std::string deep = folder + "/f";
    testsupport::WriteFile(deep, "data");
    rig.proc->FileRequest(0, deep, 3, 0, false, nullptr);
    EXPECT_TRUE(log.WaitFor("No info packet for " + deep + ", nothing sent"));
    EXPECT_TRUE(ThreadsEnded(idle));
    EXPECT_EQ(rig.sink->Count(), 0u);

    // A sink that no longer exists at all.
    auto lone = std::make_shared<FakeSink>();
    auto proc = std::make_unique<DataChannelProcesser>(lone, rig.run.path(), rig.clock);
    lone.reset();
    proc->FileRequest(0, rig.MakeFile("o", Pattern(5000)), 3, 0, false, nullptr);
    EXPECT_TRUE(log.WaitFor("Sending packet 1 of o failed: -1"));
    EXPECT_TRUE(ThreadsEnded(idle));
}

// A write the session could not make (325) or refused while it stops (327)
// is not a sent packet: the item fails at once and is never finished (the
// done notice leaves the file it was to delete), at the info packet, in
// the middle, or at the last packet.
TEST(DataChannelProcesser, AFailedSendFailsTheItemAtOnce) {
    const struct {
        size_t failAt;  // the send that fails; a 5000-byte file takes 5
        int result;
    } cases[] = {{1, 325}, {3, 327}, {5, 325}, {5, 327}};
    for (const auto& c : cases) {
        SCOPED_TRACE("send " + std::to_string(c.failAt) + " gives " + std::to_string(c.result));
        ftctest::LogCapture log;
        Rig rig;
        const int idle = Threads();
        rig.sink->failAt = c.failAt;
        rig.sink->failWith = c.result;
        const std::string path = rig.MakeFile("f", Pattern(5000));
        const uint32_t id = rig.proc->FileRequest(0, path, 3, 0, true, nullptr);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(log.WaitFor("Sending packet " + std::to_string(c.failAt) + " of f failed: " +
                                std::to_string(c.result)));
        EXPECT_TRUE(ThreadsEnded(idle));
        EXPECT_EQ(rig.sink->Count(), c.failAt - 1);
        EXPECT_EQ(rig.Feed(dr::Notice(id, 0x81, 0xffff)), 0);
        EXPECT_TRUE(testsupport::FileExists(path));
    }
}

TEST(DataChannelProcesser, SessionOptionNamesSetTheItemOptions) {
    // Pauses and waits for acknowledgements pass at once.
    auto clock = std::make_shared<ManualClock>(true);
    Rig rig(clock);
    rig.proc->SetJsonInfo(false);
    const std::string path = rig.MakeFile("answer.bin", Pattern(1436 * 299));
    rig.proc->OfferFile(path);
    // Ack mode off, JSON info on: the answer's info is JSON, no packet asks
    // for an acknowledgement.
    rig.proc->itemOption1 = false;
    rig.proc->itemOption2 = true;
    EXPECT_EQ(rig.Feed(dr::Request(0xD1, 1, path)), 0);
    ASSERT_TRUE(rig.sink->WaitFor([](const std::vector<Bytes>& s) { return PacketsOf(s, 0xD1) == 300; }));
    auto sent = rig.sink->Sent();
    EXPECT_EQ(dr::PayloadText(sent[0]), "{\"filename\":\"answer.bin\",\"size\":429364}");
    for (const auto& h : Headers(sent))
        EXPECT_EQ(h.flags & 0x04, 0);
    // The last assignment wins: ack mode on again, the checkpoint asks.
    rig.proc->ackEnabled = true;
    const size_t before = sent.size();
    EXPECT_EQ(rig.Feed(dr::Request(0xD2, 1, path)), 0);
    ASSERT_TRUE(rig.sink->WaitForCount(before + 257));
    sent = rig.sink->Sent();
    const auto checkpoint = dr::Read(sent[before + 256]);
    EXPECT_EQ(checkpoint.id, 0xD2u);
    EXPECT_EQ(checkpoint.index, 257u);
    EXPECT_EQ(checkpoint.flags & 0x04, 0x04);
}
