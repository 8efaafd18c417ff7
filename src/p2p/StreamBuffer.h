#pragma once
// Cuts one QUIC stream's bytes into messages: a 4-byte little-endian body
// length, then the body. Does no I/O; bytes may arrive in any pieces.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class StreamBuffer {
public:
    // Bodies above this are framing errors: no allocation follows a length
    // announced by the peer beyond it.
    static constexpr uint32_t kMaxBodyLength = 1024 * 1024;
    // Bodies above this are logged but still delivered.
    static constexpr uint32_t kWarnBodyLength = 0xFFFF;

    virtual ~StreamBuffer() = default;

    // Feeds bytes; every complete body goes to onMessage in order. False on a
    // framing error (length 0 or above kMaxBodyLength): the stream is broken
    // and nothing more may be fed.
    bool Feed(const uint8_t* data, size_t len,
              const std::function<void(const uint8_t*, uint32_t)>& onMessage);

private:
    uint8_t lengthBytes_[4] = {};
    uint32_t lengthFilled_ = 0;
    std::vector<uint8_t> body_;
    uint32_t expected_ = 0;
    uint32_t received_ = 0;
};
