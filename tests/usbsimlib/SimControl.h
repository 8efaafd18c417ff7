#pragma once
// Client side of the simulated-bus library's control socket.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace usbsimlib {

// Sends one command to the bus of process `pid` and returns the whole reply
// ("" when the socket is not there).
inline std::string SimCommand(pid_t pid, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "qxusb-sim-" + std::to_string(pid);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        const std::string line = command + "\n";
        if (::write(fd, line.data(), line.size()) == ssize_t(line.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof(buf))) > 0)
                reply.append(buf, size_t(n));
        }
    }
    ::close(fd);
    return reply;
}

// The "ioctl" lines of a log reply, without their prefix.
inline std::vector<std::string> IoctlLines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("ioctl ", 0) == 0)
            out.push_back(line.substr(6));
    return out;
}

// Peak URBs in flight for a device endpoint; -1 when never used.
inline int PeakInFlight(const std::string& log, const std::string& device, unsigned endpoint) {
    char want[32];
    std::snprintf(want, sizeof(want), " %02x ", endpoint & 0xff);
    const std::string prefix = "peak " + device + want;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stoi(line.substr(prefix.size()));
    return -1;
}

// What was written to the driver bind file ("bind") or to drivers_probe
// ("probe"), newlines shown as "\\n".
inline std::string WrittenText(const std::string& log, const std::string& file) {
    std::istringstream lines(log);
    std::string line;
    const std::string prefix = file + " ";
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return "";
}

}  // namespace usbsimlib
