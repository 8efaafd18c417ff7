/*
 * Builds raw request buffers for the tests and polls the recorder for the answers. Req zero-fills
 * a header plus payload and stores the header fields; Ctrl, Bulk and Iso then write their own
 * fields from offset 33 on, so a field they leave out reads as zero. WaitReply finds an answer by
 * the request number that Req stores at offset 5, so a test needs a different number for each
 * request it waits on.
 */
#pragma once
// Request images written field by field from the wire layout (little
// endian), independent of the library's own records, and a helper that
// waits for the host to receive the reply to one request.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "UsbTestSupport.h"
#include "Wait.h"

namespace usbtest {

struct Req {
    std::vector<uint8_t> b;
    Req(uint8_t type, int32_t request, uint32_t address, size_t payload) : b(33 + payload, 0) {
        b[0] = type;
        U32(5, static_cast<uint32_t>(request));
        U32(25, address);
        U32(29, static_cast<uint32_t>(payload));
    }
    // An offset past the end throws through at(), so a wrong layout fails the test instead of
    // writing outside the buffer.
    void U8(size_t off, uint8_t v) { b.at(off) = v; }
    void U16(size_t off, uint16_t v) {
        b.at(off) = v & 0xff;
        b.at(off + 1) = v >> 8;
    }
    void U32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.at(off + i) = (v >> (8 * i)) & 0xff;
    }
    // Changes only the size field and not the buffer, so a test can declare a size that differs
    // from the bytes present.
    void SetSize(uint32_t size) { U32(29, size); }
    MSG_HEADER* msg() { return reinterpret_cast<MSG_HEADER*>(b.data()); }
};

inline Req Ctrl(int32_t request, uint32_t address, uint8_t rt, uint8_t rq, uint16_t value,
                uint16_t index, uint16_t length, uint32_t flags = 0,
                const std::vector<uint8_t>& out = {}) {
    Req r(13, request, address, 16 + out.size());
    r.U32(37, flags);
    r.U8(41, rt);
    r.U8(42, rq);
    r.U16(43, value);
    r.U16(45, index);
    r.U16(47, length);
    for (size_t i = 0; i < out.size(); ++i)
        r.U8(49 + i, out[i]);
    return r;
}

inline Req Bulk(int32_t request, uint32_t address, uint8_t ep, uint32_t length, uint8_t flags = 0,
                uint8_t type = 3, const std::vector<uint8_t>& out = {}) {
    Req r(18, request, address, 13 + out.size());
    r.U32(33, ep);
    r.U8(37, flags);
    r.U32(38, type);
    r.U32(42, length);
    for (size_t i = 0; i < out.size(); ++i)
        r.U8(46 + i, out[i]);
    return r;
}

inline Req Iso(uint8_t type, int32_t request, uint32_t address, uint8_t ep,
               const std::vector<uint32_t>& lengths, bool withData) {
    uint32_t total = 0;
    for (uint32_t l : lengths)
        total += l;
    // Each packet adds a 12-byte record to the 17 fixed bytes: two packets of 8 bytes give 17 + 24
    // + 16 = 57 with data and 41 without. The total at offset 38 is 16 in both cases.
    Req r(type, request, address, 17 + 12 * lengths.size() + (withData ? total : 0));
    r.U32(33, ep);
    r.U32(38, total);
    r.U32(46, static_cast<uint32_t>(lengths.size()));
    for (size_t k = 0; k < lengths.size(); ++k)
        r.U32(50 + 12 * k, lengths[k]);
    return r;
}

inline int32_t RequestOf(const Recorded& r) {
    int32_t v;
    std::memcpy(&v, r.bytes.data() + 5, 4);
    return v;
}

// The replies whose header carries this request value.
inline std::vector<Recorded> RepliesTo(HostRecorder& host, int32_t request) {
    std::vector<Recorded> out;
    for (const Recorded& r : host.Messages()) {
        if (RequestOf(r) == request)
            out.push_back(r);
    }
    return out;
}

// Looks before it checks the deadline, so even a timeout of 0 gets one look. The oldest match
// wins, and reply may be null.
inline bool WaitReply(HostRecorder& host, int32_t request, Recorded* reply, int timeoutMs = testsupport::kWaitLimitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::vector<Recorded> r = RepliesTo(host, request);
        if (!r.empty()) {
            if (reply)
                *reply = r.front();
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace usbtest
