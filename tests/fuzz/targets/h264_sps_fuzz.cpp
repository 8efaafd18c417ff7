// An access unit from the remote side examined for its sequence parameter
// set: every count and read is bounded by the buffer, whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/VideoDecoder.h"

namespace {
class ExamOnly : public VideoDecoder {
public:
    int32_t Decode(const uint8_t*, int32_t, DecodeStatus&, std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>*) override {
        return -1;
    }
    int32_t Decode(const uint8_t*, int32_t, DecodeStatus&, SharedAVFrame&, bool, int64_t) override { return -1; }
    bool IsReady() override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read one byte past the end is caught.
    std::vector<uint8_t> unit(data, data + size);
    ExamOnly decoder;
    int32_t dims[2] = {-1, -1};
    bool changed = true;
    decoder.ExamineVideoData(unit.data(), uint32_t(unit.size()), dims, changed);
    if (changed && (dims[0] < VideoDecoder::kMinSize || dims[0] > VideoDecoder::kMaxSize ||
                    dims[1] < VideoDecoder::kMinSize || dims[1] > VideoDecoder::kMaxSize) &&
        !(dims[0] == -1 && dims[1] == -1))
        abort();
    uint32_t pos = 0;
    while (pos < unit.size() * 8 + 8) {
        VideoDecoder::ReadUE(unit.data(), uint32_t(unit.size()), pos);
        VideoDecoder::ReadSE(unit.data(), uint32_t(unit.size()), pos);
    }
    return 0;
}
