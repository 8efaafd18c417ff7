#pragma once
// One RemoteOP message in either direction: a JSON part and a data part. On
// delivery each part is followed by one extra zero byte (not counted in its
// length), so the JSON reads as a NUL-terminated text.
#include <cstdint>
#include <vector>

struct RemoteOPRecord {
    uint32_t jsonLength = 0;
    uint32_t dataLength = 0;
    std::vector<uint8_t> json;
    std::vector<uint8_t> data;
};
