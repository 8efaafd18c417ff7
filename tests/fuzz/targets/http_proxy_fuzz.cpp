// A proxy's reply to CONNECT: the header reader (over a socketpair, one byte
// at a time, as on the real socket), the header parse, the body drop, the log
// mask, the CONNECT host check, and the NTLM challenge (type-2) reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/HttpProxyReader.h"
#include "transport/NtlmAuth.h"

namespace {

// Puts the bytes into one end of a fresh socketpair and closes that end, so
// the reader sees exactly them and then the peer's close. Bytes the socket
// buffer cannot hold are left out.
int StreamOf(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    size_t pos = 0;
    while (pos < size) {
        ssize_t n = send(fds[0], data + pos, size - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        pos += static_cast<size_t>(n);
    }
    close(fds[0]);
    return fds[1];
}

void ParseReply(const std::string& header) {
    uint32_t contentLength = 0;
    std::map<std::string, std::string> headers;
    int status = ParseHttpResponse(header, &contentLength, headers);
    if (status < 0)
        __builtin_trap();
    (void)MaskProxyAuthorization(header);
    (void)MaskHeaderValue(header, "Authorization");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // First byte picks the reader; for the stream reader its upper bits also
    // pick a small header limit, so the limit's path is reached too.
    const uint8_t mode = data[0];
    ++data;
    --size;
    const std::string text(reinterpret_cast<const char*>(data), size);
    switch (mode & 3) {
        case 0: {
            ParseReply(text);
            (void)IsSafeConnectHost(text);
            break;
        }
        case 1: {
            int fd = StreamOf(data, size);
            if (fd < 0)
                return 0;
            std::vector<char> buf;
            const size_t limit = (mode & 0x80) ? 16 + (mode >> 2 & 0x1f) * 8 : kProxyHeaderLimit;
            long n = ReadHttpHeader(fd, buf, limit);
            if (n >= 0) {
                if (static_cast<size_t>(n) >= buf.size() || static_cast<size_t>(n) >= limit)
                    __builtin_trap();
                std::string header(buf.data(), static_cast<size_t>(n) + 1);
                uint32_t contentLength = 0;
                std::map<std::string, std::string> headers;
                ParseHttpResponse(header, &contentLength, headers);
                if (contentLength <= kProxyBodyLimit) {
                    if (mode & 0x40) {
                        std::vector<char> body;
                        size_t got = ReadBytes(fd, body, contentLength);
                        if (got > contentLength || body.size() != contentLength)
                            __builtin_trap();
                    } else if (DiscardBytes(fd, contentLength) > contentLength) {
                        __builtin_trap();
                    }
                }
            } else if (n < -1) {
                __builtin_trap();
            }
            close(fd);
            break;
        }
        default: {
            // The eight challenge bytes are copied out of the message: the
            // address sanitizer checks that copy against the decoded length.
            NtlmAuth ntlm;
            (void)ntlm.ParseType2Message(text.data(), text.size());
            break;
        }
    }
    return 0;
}
