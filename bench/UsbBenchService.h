#pragma once
// What the USB benchmarks share: a stub-mode QXUsb on the simulated bus with
// one device whose bulk pair loops data back, started as a child process on
// a UNIX socket name of the caller's, and the sharing library's message and
// device-data record forms they both write.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/SocketConnection/SocketConnection.h"

extern char** environ;

namespace usbbench {

// One device whose bulk pair (02 OUT, 82 IN) loops data back with no delay
// and whose control endpoint answers GET_DESCRIPTOR.
inline std::string LoopScenario(const std::string& product, const std::string& serial,
                                uint8_t productId) {
    char id[3];
    std::snprintf(id, sizeof(id), "%02x", productId);
    return "device 1-1\nparent usb1\ndevnum 2\nspeed 480\nmanufacturer Bench\nproduct " + product +
           "\nserial " + serial + "\ndrivers usbhid usbtest\n" +
           "descriptors 12 01 00 02 00 00 00 40 09 12 " + id + " 00 00 01 01 02 03 01\n"
           "descriptors 09 02 39 00 02 01 00 80 32\n"
           "descriptors 09 04 00 00 01 03 00 00 00\n"
           "descriptors 09 21 11 01 00 01 22 1e 00\n"
           "descriptors 07 05 81 03 08 00 04\n"
           "descriptors 09 04 01 00 02 ff 00 00 00\n"
           "descriptors 07 05 02 02 00 02 00\n"
           "descriptors 07 05 82 02 00 02 00\n"
           "endpoint 02 loopback\nendpoint 82 loopback\n";
}

// Starts `serviceDir`/QXUsb (with its simulated-bus library beside it) in
// stub mode on the UNIX socket `socketName`, playing the scenario file.
// Returns the child's pid, or -1.
inline pid_t StartStubService(const std::string& serviceDir, const std::string& socketName,
                              const std::string& scenarioPath) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QXUSB_SIM_SCENARIO", scenarioPath.c_str(), 1);
        const std::string exe = serviceDir + "/QXUsb";
        const char* args[] = {exe.c_str(),        "--mode",      "stub", "--unix",
                              socketName.c_str(), "--log_level", "4",    nullptr};
        if (::chdir(serviceDir.c_str()) != 0)
            ::_exit(126);
        ::execve(args[0], const_cast<char**>(args), environ);
        ::_exit(127);
    }
    return pid;
}

// Stops a service StartStubService started and waits for it.
inline void StopStubService(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
}

// The build folder: the parent of the folder this program runs from
// (<build>/bench).
inline std::string BuildDir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path().parent_path().string();
}

inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}

// A sharing-library message: 33-byte header (type at 0, handler at 17,
// address at 25, size at 29), then `size` bytes of body.
inline std::vector<uint8_t> Message(uint8_t type, uint32_t address, uint32_t size,
                                    uint64_t handler = 0) {
    std::vector<uint8_t> m(33 + size, 0);
    m[0] = type;
    for (int i = 0; i < 8; ++i)
        m[17 + size_t(i)] = uint8_t(handler >> (8 * i));
    Put32(m, 25, address);
    Put32(m, 29, size);
    return m;
}

// A device-data record: 9-byte header (version 2, id length, data type,
// data length), the hardware id and its NUL, the payload.
inline std::vector<uint8_t> Record(const std::string& id, int8_t type,
                                   const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r(9 + id.size() + 1 + data.size(), 0);
    r[0] = 2;
    r[2] = uint8_t(id.size() + 1);
    r[4] = uint8_t(type);
    Put32(r, 5, uint32_t(data.size()));
    std::memcpy(r.data() + 9, id.data(), id.size());
    if (!data.empty())
        std::memcpy(r.data() + 9 + id.size() + 1, data.data(), data.size());
    return r;
}

// A client connection to the service's socket, tried for up to ten
// seconds while the service starts; null when it never answers.
inline std::unique_ptr<SocketConnection> ConnectWhenUp(SocketEvent* events,
                                                       const std::string& name) {
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_unique<SocketConnection>();
        if (c->ConnectUnix(events, name, 0, 10))
            return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

}  // namespace usbbench
