// The session's frame reader (the one its receive threads and connect steps
// read every frame with) and its command decoder. The first byte sets the
// most a transport read hands over at once (a header is read whole, as the
// transports give it), the second after how many payload reads the session
// starts closing (0: never). Every frame must carry exactly the payload
// length its header announced, lie inside the input at the place it was
// read from, and a command reply's payload is decoded as a command message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "session/SessionWire.h"

using namespace sessionwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t piece = std::max<size_t>(kHeaderSize, (data[0] % 17) + 1);
    const int closeAfter = data[1];
    const uint8_t* input = data + 2;
    const size_t inputSize = size - 2;

    size_t at = 0;  // bytes the transport has handed over
    int payloadReads = 0;
    auto read = [&](uint8_t* out, int n) -> int {
        if (n <= 0)
            __builtin_trap();
        const size_t k = std::min({static_cast<size_t>(n), piece, inputSize - at});
        std::memcpy(out, input + at, k);
        at += k;
        return static_cast<int>(k);
    };
    auto stop = [&] { return closeAfter != 0 && ++payloadReads > closeAfter; };
    FrameReader reader(read, stop);

    std::vector<uint8_t> payload(kMaxPayload);
    size_t framed = 0;  // bytes returned as whole frames so far
    for (;;) {
        FrameReader::Frame frame;
        const FrameReader::Result result = reader.Read(payload.data(), frame);
        if (result != FrameReader::Result::kFrame) {
            // Nothing past the input was read, and a failure is reported
            // only when the transport gave out or the session closed.
            if (at > inputSize)
                __builtin_trap();
            if (result == FrameReader::Result::kHeaderShort && at - framed >= kHeaderSize)
                __builtin_trap();
            break;
        }
        if (frame.length != HeaderLength(frame.header) || frame.length > kMaxPayload)
            __builtin_trap();
        // The reader asked for no byte past the frame: the transport stands
        // at the next header.
        if (at != framed + kHeaderSize + frame.length)
            __builtin_trap();
        if (GetU32(input + framed) != frame.header ||
            (frame.length > 0 &&
             std::memcmp(input + framed + kHeaderSize, payload.data(), frame.length) != 0))
            __builtin_trap();
        framed = at;
        CommandMsg msg;
        const bool decoded = DecodeCommand(payload.data(), frame.length, msg);
        if (decoded != (frame.length >= kCommandSize))
            __builtin_trap();
        if (decoded) {
            uint8_t back[kCommandSize];
            EncodeCommand(msg, back);
            if (std::memcmp(back, payload.data(), kCommandSize) != 0)
                __builtin_trap();
        }
    }
    return 0;
}
