// A minimal client of the service for the peer checks: connects to the
// abstract socket named by argv[1], sends a PING and prints what came back.
// Exit 0 when the PING was answered, 2 when the service closed the
// connection without an answer, 1 on other failures.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2)
        return 1;
    const std::string name = argv[1];
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(sizeof(address.sun_family) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return 1;
    const char ping[] = "{\"cmd\":1}";
    uint8_t header[5] = {2};
    const uint32_t size = sizeof(ping);
    std::memcpy(header + 1, &size, 4);
    if (send(fd, header, 5, MSG_NOSIGNAL) != 5 || send(fd, ping, size, MSG_NOSIGNAL) != size)
        return 2;
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    uint8_t answer[256];
    if (recv(fd, answer, 5, MSG_WAITALL) != 5)
        return 2;
    uint32_t answer_length = 0;
    std::memcpy(&answer_length, answer + 1, 4);
    if (answer_length == 0 || answer_length > sizeof(answer) ||
        recv(fd, answer, answer_length, MSG_WAITALL) != static_cast<ssize_t>(answer_length))
        return 2;
    std::fwrite(answer, 1, answer_length, stdout);
    return 0;
}
