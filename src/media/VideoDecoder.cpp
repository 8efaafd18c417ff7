/*
 * Finds the H.264 sequence parameter set in an access unit, works out the cropped picture size and
 * tells whether it differs from the size stored by Init. ExamineVideoData walks the start codes,
 * then reads the set's fields in bitstream order through BitReader, where each read moves the
 * position for the next. A damaged code only raises a flag, which is checked before any size
 * leaves the method.
 */
#include "media/VideoDecoder.h"

#include "common/Logger.h"

VideoDecoder::~VideoDecoder() = default;

bool VideoDecoder::Init(const ST_VIDEO_PARAM& params) {
    param_ = params;
    return true;
}

namespace {

// Bit reader over one NAL unit; remembers when a read went wrong so that the
// examination can reject the set as a whole.
class BitReader {
public:
    BitReader(const uint8_t* data, uint32_t bytes, uint32_t pos) : data_(data), bits_(uint64_t(bytes) * 8), pos_(pos) {}

    uint32_t Bit() {
        uint32_t b = 0;
        if (pos_ < bits_)
            b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        ++pos_;
        return b;
    }
    void Skip(uint32_t n) { pos_ += n; }
    bool PeekBit(uint32_t offset) const {
        const uint64_t p = uint64_t(pos_) + offset;
        return p < bits_ && ((data_[p >> 3] >> (7 - (p & 7))) & 1u);
    }
    // -1 when the code is longer than a 32-bit value allows.
    int64_t UE() {
        if (pos_ >= bits_) {
            ++pos_;
            return 0;
        }
        uint32_t zeros = 0;
        while (pos_ < bits_ && !PeekBit(0)) {
            ++zeros;
            ++pos_;
            if (zeros > 31) {
                damaged = true;
                return -1;
            }
        }
        ++pos_;  // the one bit (or the end, which stands for it)
        uint64_t value = 0;
        for (uint32_t i = 0; i < zeros; ++i)
            value = (value << 1) | Bit();
        // Bits 00101: two zeros, then the one bit, then 01, so 3 + 1 = 4.
        const uint64_t result = (uint64_t(1) << zeros) - 1 + value;
        if (result > 0x7FFFFFFFu) {
            damaged = true;
            return -1;
        }
        return int64_t(result);
    }
    int64_t SE() {
        const int64_t k = UE();
        if (k < 0)
            return 0;
        // Odd codes are positive and even ones negative or zero: 3 gives 2, 4 gives -2.
        return (k & 1) ? (k + 1) / 2 : -(k / 2);
    }
    uint32_t Pos() const { return pos_; }

    bool damaged = false;

private:
    const uint8_t* data_;
    uint64_t bits_;
    uint32_t pos_;
};

// Bit 2 is masked out, so types 1 and 5 both match: 0x41 and 0x65 each leave 1.
bool IsSlice(uint8_t header) {
    return (header & 0x0B) == 1;
}
bool IsSps(uint8_t header) {
    return (header & 0x0F) == 7;
}

}  // namespace

int32_t VideoDecoder::ReadUE(const uint8_t* data, uint32_t byteCount, uint32_t& bitPos) {
    BitReader r(data, byteCount, bitPos);
    const int64_t v = r.UE();
    bitPos = r.Pos();
    return int32_t(v);
}

// SE turns an oversized code into 0, and the damaged flag goes away with the local reader, so the
// caller sees a plain 0.
int32_t VideoDecoder::ReadSE(const uint8_t* data, uint32_t byteCount, uint32_t& bitPos) {
    BitReader r(data, byteCount, bitPos);
    const int64_t v = r.SE();
    bitPos = r.Pos();
    return int32_t(v);
}

void VideoDecoder::ExamineVideoData(const uint8_t* data, uint32_t length, int32_t size[2], bool& changed) {
    if (!data || length <= 4 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1)
        return;
    const uint8_t first = data[4];
    if (IsSlice(first))
        return;
    uint32_t at = 4;
    if (!IsSps(first)) {
        // Matching three bytes finds both start code lengths, since the four-byte form ends in the
        // same 00 00 01. The bound keeps the header byte at p + 3 and one byte after it inside the
        // buffer.
        for (uint32_t p = 5; p + 4 < length; ++p) {
            if (data[p] != 0 || data[p + 1] != 0 || data[p + 2] != 1)
                continue;
            const uint8_t g = data[p + 3];
            if (IsSlice(g))
                return;
            if (IsSps(g)) {
                at = p + 3;
                break;
            }
        }
    }
    // From here on each early return reports no change and leaves size as it was.
    changed = false;
    // IsSps ignores bit 4, so type 23 gets this far, as does a buffer in which no set was found;
    // the full five-bit type sorts out both.
    if ((data[at] & 0x1F) != 7)
        return;
    const uint32_t bytes = length - at;
    // Header, profile, constraint flags and level must all be there.
    if (bytes < 4)
        return;
    const uint8_t* nal = data + at;
    const uint8_t profile = nal[1];
    BitReader r(nal, bytes, 32);
    r.UE();  // seq_parameter_set_id
    int64_t chroma = 1;
    switch (profile) {
        case 44: case 83: case 86: case 100: case 110: case 118:
        case 122: case 128: case 138: case 144: case 244:
            chroma = r.UE();
            if (chroma == 3)
                r.Skip(1);  // separate_colour_plane_flag
            r.UE();  // bit_depth_luma_minus8
            r.UE();  // bit_depth_chroma_minus8
            // Scaling lists are not read: present-flags taken as 0.
            r.Skip(r.PeekBit(1) ? 10 : 2);
            break;
        default:
            break;
    }
    r.UE();  // log2_max_frame_num_minus4
    const int64_t pocType = r.UE();
    if (pocType == 0) {
        r.UE();
    } else if (pocType == 1) {
        r.Skip(1);
        r.SE();
        r.SE();
        const int64_t cycle = r.UE();
        // The standard allows at most 255; a larger count is damage and
        // would cost billions of reads.
        if (cycle > kMaxRefFramesInPocCycle)
            return;
        for (int64_t i = 0; i < cycle && !r.damaged; ++i)
            r.SE();
    }
    r.UE();      // max_num_ref_frames
    r.Skip(1);   // gaps_in_frame_num_value_allowed_flag
    const int64_t widthMbs = r.UE() + 1;
    const int64_t heightMapUnits = r.UE() + 1;
    const int64_t frameMbsOnly = r.Bit();
    if (!frameMbsOnly)
        r.Skip(1);
    r.Skip(1);  // direct_8x8_inference_flag
    int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.Bit()) {
        left = r.UE();
        right = r.UE();
        top = r.UE();
        bottom = r.UE();
    }
    if (r.damaged)
        return;
    // Crop offsets count in chroma samples, and vertically in pairs of field lines when
    // frameMbsOnly is 0.
    int64_t cropX = 1, cropY = 2 - frameMbsOnly;
    if (chroma == 1) {
        cropX = 2;
        cropY = 2 * (2 - frameMbsOnly);
    } else if (chroma == 2) {
        cropX = 2;
    }
    // For 1080p, 120 * 16 = 1920 wide; 68 * 16 = 1088 high, less cropY 2 times bottom 4, gives
    // 1080.
    const int64_t width = 16 * widthMbs - cropX * (left + right);
    const int64_t height = 16 * (2 - frameMbsOnly) * heightMapUnits - cropY * (top + bottom);
    // This also stops crop offsets larger than the picture, which make the size negative.
    if (width < kMinSize || width > kMaxSize || height < kMinSize || height > kMaxSize)
        return;
    size[0] = int32_t(width);
    size[1] = int32_t(height);
    // param_ is not updated here, so a set of another size counts as a change each time until Init
    // stores new parameters.
    changed = width != param_.width || height != param_.height || firstExamination_;
    firstExamination_ = false;
    LOG_INFO("[ExamineVideoData] Resolution change({}) ({}:{}) => ({}:{})", changed, uint32_t(param_.width),
             uint32_t(param_.height), width, height);
}
