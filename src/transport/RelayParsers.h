#pragma once
// The pure readers of the relay exchange and of websocket relay addresses.
// None of them touches a socket: the relay protocol feeds them the bytes it
// received, so each can be tested and fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <string>

// Collects a relay reply header one byte at a time: it is complete after the
// blank line (CR LF CR LF) or once it holds kMaxBytes bytes, whichever comes
// first; later bytes are refused.
class RelayHeaderReader {
public:
    static constexpr size_t kMaxBytes = 200;

    // Adds one byte; true when the header is complete with it.
    bool Add(char byte);
    bool Complete() const { return complete_; }
    const std::string& Text() const { return text_; }
    void Clear();

private:
    std::string text_;
    bool complete_ = false;
};

// The status of a relay reply, from the header's first 12 bytes.
enum class RelayStatus { kOther, kOk10, kOk11, kForbidden, kNotFound, kProxyAuth };
RelayStatus ReadRelayStatus(const std::string& header);

// True when the header asks for the TLS tunnel: "SST:", any spaces, then
// "Ready". "SST:" followed (after spaces) by CR is no marker.
bool ReadRelayTunnelMarker(const std::string& header);

// The decimal value after "Content-Length:" (leading white space and a sign
// allowed, as strtol reads it; saturates instead of overflowing); 0 when
// absent or not positive.
long ReadRelayContentLength(const std::string& header);

// The relay reply header as it may appear in the log: the status line and
// the header names as they came, the values of headers other than a few
// plain ones (length, type, server, date, connection, the tunnel marker)
// masked, since a relay or a proxy in front of it may answer with cookies or
// tokens; every occurrence of the relay key masked; CR dropped and other
// control bytes shown as \xNN so that a reply cannot forge log lines.
std::string RelayHeaderForLog(const std::string& header, const std::string& relayKey);

// The tokens the relay sends after a 200 stream reply, each kSize bytes:
// "QXS:Ready" (recognised by its first 9 bytes) or a heartbeat to echo. The
// reader counts them and ends the exchange after kMaxReads heartbeats.
class RelayTokenReader {
public:
    static constexpr int kSize = 10;
    static constexpr int kMaxReads = 10;
    enum class Token { kReady, kHeartbeat };

    // Reads one token of `length` received bytes (the rest of the token
    // counts as zero bytes).
    Token Read(const char* bytes, size_t length);
    // True once "QXS:Ready" was read or kMaxReads tokens were read.
    bool Done() const { return acknowledged_ || reads_ >= kMaxReads; }
    bool Acknowledged() const { return acknowledged_; }
    int Reads() const { return reads_; }

private:
    int reads_ = 0;
    bool acknowledged_ = false;
};

// Splits a relay URL. True only for "https" and "wss" URLs with a valid host
// and (optional) port 1..65535 (0 when absent); each failure is logged.
bool CrackRelayUrl(const std::string& url, std::string& protocol, std::string& host, uint32_t& port,
                   std::string& path);

// Splits a push-channel websocket URL into host, path ("/" by default), port
// and TLS flag. The scheme counts only at the start: "wss://" gives TLS and
// 443, "ws://" or none gives 80; an explicit ":port" wins (its leading
// decimal digits). False for an empty host or a port outside 1..65535; the
// outputs then hold what was read.
bool ParseWebsocketUrlText(const std::string& url, std::string& host, std::string& path, int& port,
                           bool& secure);
