// The session's frame reader and command decoder. The first byte sets the
// size of the pieces the rest is handed over in (as bytes arrive from the
// transport); every complete frame must carry exactly the payload length its
// header announced, lie inside the input, and a command reply's payload is
// decoded as a command message.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "session/SessionWire.h"

using namespace sessionwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t piece = (data[0] % 17) + 1;
    const uint8_t* input = data + 1;
    const size_t inputSize = size - 1;

    FrameReader reader;
    size_t fed = 0;
    size_t framed = 0;  // bytes returned as frames so far
    while (fed < inputSize) {
        const size_t n = inputSize - fed < piece ? inputSize - fed : piece;
        if (reader.Feed(input + fed, n) != n)
            __builtin_trap();
        fed += n;
        FrameReader::Frame frame;
        while (reader.Next(frame)) {
            if (frame.length != HeaderLength(frame.header) || frame.length > kMaxPayload)
                __builtin_trap();
            // The frame's bytes are the input's bytes at the same place.
            const size_t at = framed;
            framed += kHeaderSize + frame.length;
            if (framed > fed)
                __builtin_trap();
            if (GetU32(input + at) != frame.header ||
                (frame.length > 0 &&
                 std::memcmp(input + at + kHeaderSize, frame.payload, frame.length) != 0))
                __builtin_trap();
            CommandMsg msg;
            const bool decoded = DecodeCommand(frame.payload, frame.length, msg);
            if (decoded != (frame.length >= kCommandSize))
                __builtin_trap();
            if (decoded) {
                uint8_t back[kCommandSize];
                EncodeCommand(msg, back);
                if (std::memcmp(back, frame.payload, kCommandSize) != 0)
                    __builtin_trap();
            }
        }
    }
    if (framed + reader.Pending() != inputSize)
        __builtin_trap();
    return 0;
}
