// The relay exchange's readers and the websocket relay address parsers. The
// first byte picks the reader, the rest is its input:
//   0 reply header: bytes fed one at a time as they arrive from the relay,
//     then status, tunnel marker and Content-Length on what was collected,
//     and the form the log shows;
//   1 tokens after the header: 10-byte tokens until Ready or the limit;
//   2 CrackRelayUrl; 3 ParseWebsocketUrlText.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/RelayParsers.h"

namespace {

void Header(const char* data, size_t size) {
    RelayHeaderReader reader;
    size_t used = 0;
    while (used < size && !reader.Add(data[used]))
        ++used;
    const std::string& header = reader.Text();
    if (header.size() > RelayHeaderReader::kMaxBytes)
        __builtin_trap();
    (void)ReadRelayStatus(header);
    (void)ReadRelayTunnelMarker(header);
    if (ReadRelayContentLength(header) < 0)
        __builtin_trap();
    // The logged form: never a control byte (no forged lines) and never the
    // key in the clear.
    const std::string key = "FuzzRelayKey0123456789";
    const std::string shown = RelayHeaderForLog(header + key, key);
    for (char c : shown)
        if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F))
            __builtin_trap();
    if (shown.find(key) != std::string::npos)
        __builtin_trap();
}

void Tokens(const char* data, size_t size) {
    RelayTokenReader reader;
    size_t pos = 0;
    while (!reader.Done() && pos < size) {
        const size_t n =
            size - pos < RelayTokenReader::kSize ? size - pos : RelayTokenReader::kSize;
        reader.Read(data + pos, n);
        pos += n;
    }
    if (reader.Reads() > RelayTokenReader::kMaxReads)
        __builtin_trap();
}

void RelayUrl(const std::string& url) {
    std::string protocol, host, path;
    uint32_t port = 0;
    if (!CrackRelayUrl(url, protocol, host, port, path))
        return;
    if (host.empty() || port > 65535 || (protocol != "https" && protocol != "wss"))
        __builtin_trap();
    if (host.size() + path.size() + protocol.size() > url.size())
        __builtin_trap();
}

void WebsocketUrl(const std::string& url) {
    std::string host, path;
    int port = 0;
    bool secure = false;
    if (!ParseWebsocketUrlText(url, host, path, port, secure))
        return;
    if (host.empty() || port < 1 || port > 65535 || path.empty() || path[0] != '/')
        __builtin_trap();
    if (url.compare(0, 6, "wss://") == 0 ? !secure : secure)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    switch (data[0] % 4) {
        case 0:
            Header(bytes, length);
            break;
        case 1:
            Tokens(bytes, length);
            break;
        case 2:
            RelayUrl(std::string(bytes, length));
            break;
        default:
            WebsocketUrl(std::string(bytes, length));
            break;
    }
    return 0;
}
