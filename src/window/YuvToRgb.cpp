/*
 * Turns a frame's format and colour tags into the numbers the shader needs. YuvRangeOf and
 * YuvMatrixOf reduce FFmpeg's values to two enums, from which MakeYuvToRgb computes the factors;
 * no state is kept between calls.
 */
#include "window/YuvToRgb.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

YuvRange YuvRangeOf(int pixelFormat, int colorRange) {
    switch (pixelFormat) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return YuvRange::kFull;
    default:
        break;
    }
    // An unspecified range tag counts as limited.
    return colorRange == AVCOL_RANGE_JPEG ? YuvRange::kFull : YuvRange::kLimited;
}

YuvMatrix YuvMatrixOf(int colorSpace) {
    switch (colorSpace) {
    case AVCOL_SPC_BT709: return YuvMatrix::kBt709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return YuvMatrix::kBt2020;
    case AVCOL_SPC_SMPTE240M: return YuvMatrix::kSmpte240;
    default: return YuvMatrix::kBt601;
    }
}

YuvToRgb MakeYuvToRgb(YuvRange range, YuvMatrix matrix) {
    // Luma weights of red and blue; green's is what is left.
    double kr = 0.299, kb = 0.114;
    switch (matrix) {
    case YuvMatrix::kBt601: break;
    case YuvMatrix::kBt709: kr = 0.2126, kb = 0.0722; break;
    case YuvMatrix::kBt2020: kr = 0.2627, kb = 0.0593; break;
    case YuvMatrix::kSmpte240: kr = 0.212, kb = 0.087; break;
    }
    const double kg = 1.0 - kr - kb;
    const bool limited = range == YuvRange::kLimited;
    // Samples are bytes / 255: the limited ranges are 219 and 224 steps wide.
    const double ys = limited ? 255.0 / 219.0 : 1.0;
    const double cs = limited ? 255.0 / 224.0 : 1.0;
    const double crToR = 2.0 * (1.0 - kr) * cs;
    const double cbToB = 2.0 * (1.0 - kb) * cs;
    // Green is solved from the luma equation, hence the division by its weight: full-range BT.601
    // gives -2 × 0.114 × 0.886 / 0.587, about -0.344.
    const double cbToG = -2.0 * kb * (1.0 - kb) / kg * cs;
    const double crToG = -2.0 * kr * (1.0 - kr) / kg * cs;
    YuvToRgb t{};
    // Each three values form a column, so the zeros mean no Cb in red and no Cr in blue.
    const double m[9] = {ys, ys, ys, 0.0, cbToG, cbToB, crToR, crToG, 0.0};
    for (int i = 0; i < 9; ++i)
        t.matrix[i] = static_cast<float>(m[i]);
    t.offset[0] = static_cast<float>(limited ? 16.0 / 255.0 : 0.0);
    t.offset[1] = t.offset[2] = static_cast<float>(128.0 / 255.0);
    return t;
}
