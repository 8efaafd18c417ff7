// The RemoteOP message reader on a record as the RemoteOP connection hands
// it over: u32 JSON length and u32 data length as announced (little-endian,
// the first 8 bytes), then the bytes present, split by the announced JSON
// length. The reader must keep to the bytes present: it traps when the data
// it points at lies outside them, and when a text it read did not come from
// the JSON part.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session/RemoteOPMessage.h"

namespace {
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    const uint32_t jsonLength = Le32(data);
    const uint32_t dataLength = Le32(data + 4);
    const uint8_t* rest = data + 8;
    const size_t restSize = size - 8;
    // The JSON part holds at most what is present; the data part the rest.
    const size_t jsonAvail = jsonLength < restSize ? jsonLength : restSize;
    std::vector<uint8_t> json(rest, rest + jsonAvail);
    std::vector<uint8_t> payload(rest + jsonAvail, rest + restSize);
    const remoteopmsg::Message m = remoteopmsg::Read(json.data(), jsonLength, json.size(),
                                                     payload.data(), dataLength, payload.size());
    if (m.dataLength > 0) {
        if (m.data != payload.data() || m.dataLength > payload.size())
            __builtin_trap();
    }
    if (m.validJson && jsonLength > json.size())
        __builtin_trap();
    if (m.hasRequest && !m.validJson)
        __builtin_trap();
    return 0;
}
