// The hand-over channel as the primary instance reads it: the bytes of one
// connection, handed to the frame reader exactly as the socket code does
// (one header or one body at a time, only once all of it has arrived).
#include <cstddef>
#include <cstdint>

#include "core/SingleInstanceFrames.h"

using single_instance::FrameReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameReader reader(QByteArrayLiteral("fuzz-block"));
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t pos = 0;
    while (!reader.IsClosed()) {
        const qint64 needed = reader.Needed();
        if (needed < 0 || needed > single_instance::kMaxMessageLength)
            __builtin_trap();
        if (static_cast<size_t>(needed) > size - pos)
            break;
        const FrameReader::Stage before = reader.stage();
        const FrameReader::Event event = reader.Consume(bytes + pos, needed);
        pos += static_cast<size_t>(needed);
        switch (event.type) {
            case FrameReader::Event::Message:
                if (before != FrameReader::MessageBody || event.message.size() != needed)
                    __builtin_trap();
                break;
            case FrameReader::Event::HandshakeAccepted:
                if (before != FrameReader::HandshakeBody)
                    __builtin_trap();
                break;
            case FrameReader::Event::Rejected:
                if (!reader.IsClosed())
                    __builtin_trap();
                break;
            default:
                break;
        }
    }
    // Whatever a closed reader is given is refused.
    if (reader.IsClosed() && reader.Consume(bytes, 0).type != FrameReader::Event::Rejected)
        __builtin_trap();
    return 0;
}
