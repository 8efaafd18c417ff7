#include "transport/WsReassembly.h"

#include <cstring>

WsReassembly::Result WsReassembly::Add(const void* data, size_t len, bool final) {
    if (complete_) {
        // The previous message was handed on; its bytes are no longer needed.
        length_ = 0;
        complete_ = false;
    }
    // Checked before anything is copied: the sum cannot overflow as both
    // terms stay far below 2^63 once the cap holds.
    if (len > cap_ || length_ > cap_ - len) {
        Reset();
        return Result::kTooLarge;
    }
    if (len > 0) {
        if (buffer_.size() < length_ + len)
            buffer_.resize(static_cast<size_t>(length_ + len));
        std::memcpy(buffer_.data() + length_, data, len);
        length_ += len;
    }
    if (!final)
        return Result::kPartial;
    complete_ = true;
    return Result::kComplete;
}

void WsReassembly::Reset() {
    length_ = 0;
    complete_ = false;
}
