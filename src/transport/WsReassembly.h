#pragma once
// Joins the fragments of one received websocket message. A whole message is
// capped: a peer that keeps sending fragments cannot make the buffer grow
// without bound. No I/O, so it can be tested and fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <vector>

class WsReassembly {
public:
    // The largest whole message taken, as the other transports cap theirs.
    static constexpr uint64_t kMaxMessage = 16 * 1024 * 1024;

    enum class Result {
        kPartial,   // more fragments are expected
        kComplete,  // Data()/Length() hold the whole message until the next Add
        kTooLarge,  // the message passed the cap; what was gathered is dropped
    };

    explicit WsReassembly(uint64_t cap = kMaxMessage) : cap_(cap) {}

    // Appends one fragment; `final` ends the message. After kComplete the
    // next Add starts a new message; after kTooLarge the gathered bytes are
    // gone and the next Add also starts a new message.
    Result Add(const void* data, size_t len, bool final);
    const uint8_t* Data() const { return buffer_.data(); }
    uint64_t Length() const { return length_; }
    uint64_t Cap() const { return cap_; }
    // Forgets a partly received message; the storage is kept for reuse.
    void Reset();

private:
    uint64_t cap_;
    std::vector<uint8_t> buffer_;
    uint64_t length_ = 0;
    bool complete_ = false;  // the last Add ended a message
};
