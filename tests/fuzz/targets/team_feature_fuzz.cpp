// A team's feature JSON as the cloud service sends it: every look-up by
// feature id (the first byte) on the rest of the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/TeamFeatureSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int id = static_cast<int8_t>(data[0]);  // also negative and past the last id
    const std::string json(reinterpret_cast<const char*>(data + 1), size - 1);
    TeamFeatureSet features;
    (void)features.GetFeatureBool(id, json);
    (void)features.GetFeatureInt(id, json);
    (void)features.HasFeature(id, json);
    return 0;
}
