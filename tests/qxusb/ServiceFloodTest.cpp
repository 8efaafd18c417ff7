// What a local client of the USB service can make it keep. For every kind of
// packet the service's dispatch takes (the 5-byte header: u8 type, u32
// little-endian length; HELLO, JSON commands, device records), a client
// sends packets at full rate for a few seconds, well-formed at their largest
// and malformed, while the test samples the service process: its resident
// memory, threads, open files and log. Each row asserts the bounds written
// in it, then that the service still answers a ping on a new connection.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "QxUsbTestSupport.h"
#include "ServiceProcess.h"
#include "TestSupport.h"
#include "Wait.h"

using namespace qxtest;

namespace {

constexpr uint8_t kHello = 1;
constexpr uint8_t kCommand = 2;
constexpr uint8_t kDevice = 3;

std::vector<uint8_t> Packet(uint8_t type, const std::string& payload) {
    std::vector<uint8_t> p = Header(type, static_cast<uint32_t>(payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::string Json(const std::string& text) { return text + std::string(1, '\0'); }

// A device record: u16 version 2, u16 id length (with its NUL), i8 type,
// u32 data length, the id, the data.
std::string Device(int8_t type, const std::string& id, const std::string& data, uint16_t version = 2) {
    std::string r;
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            r += static_cast<char>(v >> (8 * i));
    };
    put(version, 2);
    put(id.size() + 1, 2);
    r += static_cast<char>(type);
    put(data.size(), 4);
    return r + id + '\0' + data;
}

struct Bounds {
    int residentMiB;
    int threads;
    int files;
    int logKiB;
};

struct Row {
    std::string kind;
    std::string dispatch;
    std::vector<std::vector<uint8_t>> packets;  // sent in turn
    Bounds bounds;
    bool ends = false;  // the service drops this connection (and goes on serving)
};

// A figure of another process's /proc status.
int64_t StatusField(pid_t pid, const char* field) {
    for (const auto& line :
         testsupport::SplitLines(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + std::strlen(field));
    return 0;
}

int OpenFiles(pid_t pid) {
    int n = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

int64_t FolderBytes(const std::string& folder) {
    int64_t total = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir)) {
            struct stat st {};
            if (e->d_name[0] != '.' && stat((folder + "/" + e->d_name).c_str(), &st) == 0)
                total += st.st_size;
        }
        closedir(dir);
    }
    return total;
}

#if defined(__SANITIZE_ADDRESS__)
// The service's address-sanitizer build pads every block with red zones and
// rounds it to coarser size classes whose free lists stay resident: the
// same records take up to twice the memory of the plain build.
constexpr int kResidentScale = 2;
constexpr bool kResidentIsTheCodes = true;
#elif defined(__SANITIZE_THREAD__)
// Its thread-sanitizer build keeps shadow memory for every byte the code
// touched and its own records of every lock and thread: +17 MiB where the
// plain build's rows stay within 16, and five to six times a row's large
// buffers (+320 MiB for 16 MiB commands, +205 MiB for device records). The
// figure is the sanitizer's; the plain and address builds check the bound.
constexpr int kResidentScale = 1;
constexpr bool kResidentIsTheCodes = false;
#else
constexpr int kResidentScale = 1;
constexpr bool kResidentIsTheCodes = true;
#endif

class ServiceFlood : public testing::Test {
protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        // An address-sanitizer build of the service keeps every freed block
        // resident in its quarantine (up to 256 MiB) for a while: the
        // resident figure would count that as kept by the service. Its child
        // runs without the quarantine; the rows measure what it holds.
        const char* given = std::getenv("ASAN_OPTIONS");
        const std::string before = given ? given : "";
        setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
        service_.Start({"--mode", "stub"});
        if (given)
            setenv("ASAN_OPTIONS", before.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
#else
        service_.Start({"--mode", "stub"});
#endif
        ASSERT_TRUE(service_.WaitForLog("Listening on UNIX"));
    }
    void TearDown() override {
        kill(service_.pid(), SIGINT);
        EXPECT_EQ(0, service_.Wait());
    }

    // A ping on a connection of its own gets the service's answer.
    bool Answers() {
        const int fd = ConnectAbstract(service_.name());
        if (fd < 0)
            return false;
        bool ok = WriteAll(fd, Packet(kHello, "")) && WriteAll(fd, Packet(kCommand, Json("{\"cmd\":1}")));
        uint8_t header[5];
        ok = ok && ReadExact(fd, header, 5);  // the HELLO back
        std::string answer;
        while (ok && answer.find("\"cmd\":-1") == std::string::npos) {
            ok = ReadExact(fd, header, 5);
            uint32_t length = 0;
            std::memcpy(&length, header + 1, 4);
            std::string body(length, '\0');
            ok = ok && ReadExact(fd, body.data(), length);
            answer += body;
        }
        close(fd);
        return ok;
    }

    void RunRow(const Row& row) {
        SCOPED_TRACE(row.kind);
        const pid_t pid = service_.pid();
        // The peak starts afresh from what the service holds now.
        testsupport::WriteFile("/proc/" + std::to_string(pid) + "/clear_refs", "5");
        const int64_t resident0 = StatusField(pid, "VmRSS:");
        const int threads0 = static_cast<int>(StatusField(pid, "Threads:"));
        const int files0 = OpenFiles(pid);
        const int64_t log0 = FolderBytes(service_.dir() + "/log");
        int threadsMax = threads0, filesMax = files0;
        std::atomic<bool> done{false};
        int64_t sent = 0;
        std::thread client([&] {
            const int fd = ConnectAbstract(service_.name());
            if (fd < 0) {
                done = true;
                return;
            }
            WriteAll(fd, Packet(kHello, ""));
            // Whatever the service answers is read and dropped, so that its
            // writes never hold it up.
            std::thread drain([fd] {
                char buffer[65536];
                while (read(fd, buffer, sizeof buffer) > 0) {
                }
            });
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < end) {
                bool ok = true;
                for (const auto& p : row.packets) {
                    ok = WriteAll(fd, p);
                    if (!ok)
                        break;
                    ++sent;
                }
                if (!ok)
                    break;
            }
            shutdown(fd, SHUT_RDWR);
            drain.join();
            close(fd);
            done = true;
        });
        while (!done.load()) {
            threadsMax = std::max<int>(threadsMax, static_cast<int>(StatusField(pid, "Threads:")));
            filesMax = std::max(filesMax, OpenFiles(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        client.join();
        const bool answers = Answers();
        const int64_t residentMiB = std::max<int64_t>(0, StatusField(pid, "VmHWM:") - resident0) / 1024;
        const int64_t logKiB = (FolderBytes(service_.dir() + "/log") - log0) / 1024;
        std::ostringstream m;
        m << "resident +" << residentMiB << " MiB, threads +" << threadsMax - threads0 << ", files +"
          << filesMax - files0 << ", log +" << logKiB << " KiB (" << sent << " packets)";
        std::cout << "[  FLOOD   ] " << row.kind << ": " << m.str() << "\n";
        std::cout << "| " << row.kind << " | " << row.dispatch << " | " << m.str() << " |\n";
        EXPECT_GT(sent, 0);
        if (kResidentIsTheCodes) {
            EXPECT_LE(residentMiB, kResidentScale * row.bounds.residentMiB) << m.str();
        }
        EXPECT_LE(threadsMax - threads0, row.bounds.threads) << m.str();
        EXPECT_LE(filesMax - files0, row.bounds.files) << m.str();
        EXPECT_LE(logKiB, row.bounds.logKiB) << m.str();
        EXPECT_TRUE(answers) << "the service no longer answers\n" << service_.Log();
    }

    ServiceProcess service_;
};

TEST_F(ServiceFlood, EveryPacketKindStaysWithinItsBounds) {
    const std::string id = "1-1:" + std::string(200, 'h');
    const std::string largestData(16 * 1024 * 1024, '\x5a');
    const std::vector<Row> rows = {
        {"HELLO", "OnRecvData, PACKET_TYPE_HELLO", {Packet(kHello, "")}, {16, 2, 2, 64}},
        {"ping", "HandleCommand, JSON_CMD_TYPE_PING", {Packet(kCommand, Json("{\"cmd\":1}"))}, {16, 2, 2, 64}},
        {"ping answers", "HandleCommand, JSON_CMD_TYPE_RETURN_PING", {Packet(kCommand, Json("{\"cmd\":-1}"))},
         {16, 2, 2, 64}},
        {"init", "HandleCommand, JSON_CMD_TYPE_INIT", {Packet(kCommand, Json("{\"cmd\":2}"))}, {16, 2, 2, 64}},
        {"type", "HandleCommand, JSON_CMD_TYPE_GET_TYPE", {Packet(kCommand, Json("{\"cmd\":3}"))}, {16, 2, 2, 64}},
        {"device list", "HandleCommand, JSON_CMD_TYPE_LIST", {Packet(kCommand, Json("{\"cmd\":256}"))},
         {16, 2, 2, 64}},
        {"detach of a device never attached", "HandleCommand, JSON_CMD_TYPE_STUB_DETACH",
         {Packet(kCommand, Json("{\"cmd\":257,\"hardware_id\":\"" + id + "\"}"))}, {16, 2, 2, 64}},
        {"vhci attach and detach in stub mode", "HandleCommand, JSON_CMD_TYPE_VHCI_*",
         {Packet(kCommand, Json("{\"cmd\":512,\"hardware_id\":\"x\"}")),
          Packet(kCommand, Json("{\"cmd\":513,\"hardware_id\":\"x\"}"))},
         {16, 2, 2, 64}},
        {"unknown command", "HandleCommand, default", {Packet(kCommand, Json("{\"cmd\":77}"))}, {16, 2, 2, 64}},
        {"command text that is not JSON (64 KiB)", "HandleCommand, CheckCommandText",
         {Packet(kCommand, Json(std::string(65536, '{')))}, {16, 2, 2, 64}},
        {"command of 16 MiB", "HandleCommand, CheckCommandText",
         {Packet(kCommand, Json("{\"cmd\":1,\"pad\":\"" + std::string(16 * 1024 * 1024 - 32, 'p') + "\"}"))},
         {96, 2, 2, 64}},
        {"device records of every type, unknown device", "RecvDeviceData",
         {Packet(kDevice, Device(1, id, "a")), Packet(kDevice, Device(2, id, "abc")),
          Packet(kDevice, Device(3, id, "a")), Packet(kDevice, Device(16, id, std::string(4096, 'd'))),
          Packet(kDevice, Device(17, id, "a")), Packet(kDevice, Device(-1, id, "a")),
          Packet(kDevice, Device(99, id, "a"))},
         {32, 2, 2, 64}},
        {"device data at its largest (16 MiB)", "RecvDeviceData",
         {Packet(kDevice, Device(16, id, largestData))}, {96, 2, 2, 64}},
        {"device records whose lengths do not match", "RecvDeviceData refuses",
         {Packet(kDevice, Device(16, id, "abcd").substr(0, 20))}, {16, 2, 2, 64}},
        {"device records of another version", "RecvDeviceData refuses",
         {Packet(kDevice, Device(16, id, "abcd", 7))}, {16, 2, 2, 64}},
        {"packets of an unknown type", "OnRecvData, default", {Packet(9, std::string(1000, 'u'))},
         {16, 2, 2, 64}},
    };
    for (const Row& row : rows)
        RunRow(row);
}

// A header announcing more than a packet may hold ends that connection,
// with its reason in the log; the service goes on serving others. Clients
// that come and go at once must not leave the service holding one of them:
// such churn once made it use a connection it had deleted.
TEST_F(ServiceFlood, AHeaderAnnouncingTooMuchEndsOnlyItsConnection) {
    const int64_t log0 = FolderBytes(service_.dir() + "/log");
    for (int i = 0; i < 1000; ++i) {
        const int fd = ConnectAbstract(service_.name());
        ASSERT_GE(fd, 0);
        WriteAll(fd, Header(kCommand, 0x7FFFFFF0u));
        EXPECT_TRUE(ReadsEndOfStream(fd));
        close(fd);
    }
    EXPECT_TRUE(service_.WaitForLog("above the limit"));
    EXPECT_TRUE(Answers());
    EXPECT_LE(OpenFiles(service_.pid()), 16);
    EXPECT_LE((FolderBytes(service_.dir() + "/log") - log0) / 1024, 64);
}

}  // namespace
