#pragma once
// How the samples of a decoded picture become RGB on screen. H.264 streams
// are limited ("video") range unless they say otherwise: luma 16..235 and
// chroma 16..240 around 128 must be stretched to the full 0..255, or blacks
// show grey and whites dim. The colour matrix is the one the stream signals
// (BT.709, BT.2020, SMPTE 240M); a stream that signals none is taken as
// BT.601, the matrix of standard-definition video and of FFmpeg's own
// default.
//
// Pure arithmetic, no OpenGL: the fragment shader applies the result as
//   rgb = matrix * (sample - offset)
// with samples read from the textures as 0..1.

enum class YuvRange { kLimited, kFull };
enum class YuvMatrix { kBt601, kBt709, kBt2020, kSmpte240 };

struct YuvToRgb {
    float matrix[9];  // column-major 3x3, as OpenGL takes it: columns Y, Cb, Cr
    float offset[3];  // subtracted from the Y, Cb, Cr samples first
};

// From the frame's pixel format (the YUVJ formats are full range whatever
// their tag says) and its AVColorRange tag: full only when full is
// signalled.
YuvRange YuvRangeOf(int pixelFormat, int colorRange);
// From the frame's AVColorSpace tag.
YuvMatrix YuvMatrixOf(int colorSpace);
YuvToRgb MakeYuvToRgb(YuvRange range, YuvMatrix matrix);
