/*
 * Reassembles messages with a two-phase state machine, first the length prefix, then the body.
 * Progress lives in the members, so a prefix or body split between calls resumes where the last
 * call stopped.
 */
#include "p2p/StreamBuffer.h"

#include <algorithm>
#include <cstring>

#include "common/Logger.h"

bool StreamBuffer::Feed(const uint8_t* data, size_t len,
                        const std::function<void(const uint8_t*, uint32_t)>& onMessage) {
    size_t pos = 0;
    while (pos < len) {
        if (expected_ == 0 || received_ == expected_) {
            // Takes only the prefix bytes still missing: with 3 stored, one more completes it.
            const size_t take = std::min<size_t>(4 - lengthFilled_, len - pos);
            std::memcpy(lengthBytes_ + lengthFilled_, data + pos, take);
            lengthFilled_ += static_cast<uint32_t>(take);
            pos += take;
            if (lengthFilled_ < 4) {
                LOG_ERROR("len not ready, res data 0 => {}", len - pos);
                return true;
            }
            // Bytes 2C 01 00 00 give 44 + 256 = 300.
            const uint32_t bodyLen = static_cast<uint32_t>(lengthBytes_[0]) |
                                     (static_cast<uint32_t>(lengthBytes_[1]) << 8) |
                                     (static_cast<uint32_t>(lengthBytes_[2]) << 16) |
                                     (static_cast<uint32_t>(lengthBytes_[3]) << 24);
            // On failure lengthFilled_ stays 4, so another call would fail on the same length.
            if (bodyLen == 0) {
                LOG_ERROR("recv data, invalid data len info {}", bodyLen);
                return false;
            }
            if (bodyLen > kWarnBodyLength)
                LOG_ERROR("recv data, invalid data len {}", bodyLen);
            if (bodyLen > kMaxBodyLength)
                return false;
            // The buffer only grows, so its size may exceed the current body.
            if (body_.size() < bodyLen)
                body_.resize(bodyLen);
            expected_ = bodyLen;
            received_ = 0;
        }
        // Stops at the body's end, leaving bytes of the next message for another pass.
        const size_t take = std::min<size_t>(expected_ - received_, len - pos);
        std::memcpy(body_.data() + received_, data + pos, take);
        received_ += static_cast<uint32_t>(take);
        pos += take;
        if (received_ == expected_) {
            // Saved before the reset, which readies the state for the next prefix; the callback's
            // pointer is into body_, which later messages overwrite.
            const uint32_t bodyLen = expected_;
            lengthFilled_ = 0;
            expected_ = 0;
            received_ = 0;
            onMessage(body_.data(), bodyLen);
        }
    }
    return true;
}
