// The RemoteOP stream as the client reads it: the first frame's payload as
// a handshake answer, every frame as a ping answer, and the type-49 frames
// through the record reassembler. Frames are cut from the input by their
// own 4-byte headers. Traps on a record larger than announced.
#include <cstddef>
#include <cstdint>

#include "usb/RemoteOPWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace remoteop;
    RecordAssembler assembler;
    size_t at = 0;
    bool first = true;
    while (size - at >= kTlvHeaderSize) {
        const TlvHeader header = DecodeTlvHeader(data + at);
        at += kTlvHeaderSize;
        const size_t length = header.length < size - at ? header.length : size - at;
        const uint8_t* payload = data + at;
        at += length;
        if (first) {
            (void)ReadHandshakeAnswer(payload, length);
            first = false;
            continue;
        }
        uint32_t tick = 0;
        if (header.type == kTlvCommandReply)
            (void)ReadPingAnswer(payload, length, &tick);
        if (header.type != kTlvJson)
            continue;
        const auto status = assembler.Feed(payload, length);
        if (status == RecordAssembler::Status::kProtocolError)
            return 0;
        if (status == RecordAssembler::Status::kComplete) {
            auto record = assembler.Take();
            if (!record || record->json.size() != size_t(record->jsonLength) + 1 ||
                record->data.size() != size_t(record->dataLength) + 1 ||
                record->jsonLength > kMaxJsonLength || record->dataLength > kMaxDataLength)
                __builtin_trap();
        }
    }
    return 0;
}
