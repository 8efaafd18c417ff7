#pragma once
// Base of the video decoders. Besides the decoding interface it holds the one
// operation all decoders share: examining an H.264 access unit (Annex B byte
// stream) for a sequence parameter set and the picture size it announces.
// Free of FFmpeg, so it can be tested and fuzzed on its own.
#include <cstdint>
#include <memory>

#include "media/VideoRecords.h"

class VideoDecoder {
public:
    VideoDecoder() = default;
    virtual ~VideoDecoder() = 0;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Keeps the parameters the decoder is made for; width and height are
    // what the examination compares with.
    virtual bool Init(const ST_VIDEO_PARAM& params);
    // What a decode reports besides its result: the library's own result and
    // whether the legacy interface produced a picture.
    struct DecodeStatus {
        int32_t avResult = 0;
        int32_t gotPicture = 0;
    };
    // Results of both Decode variants.
    static constexpr int32_t kDecoded = 0;
    static constexpr int32_t kBadArguments = -1;
    static constexpr int32_t kDecodeError = -2;
    static constexpr int32_t kInvalidData = 3;

    // Decodes one access unit and copies the picture into plain planes.
    virtual int32_t Decode(const uint8_t* data, int32_t length, DecodeStatus& status,
                           std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>* package) = 0;
    // Decodes one access unit and hands out the picture; the player's path.
    // With yuv444 set the picture is handed out as planar YUV 4:4:4. pts
    // travels with the packet, so a frame can be traced to its record.
    virtual int32_t Decode(const uint8_t* data, int32_t length, DecodeStatus& status, SharedAVFrame& frame,
                           bool yuv444, int64_t pts = 0) = 0;
    // Looks for a sequence parameter set in one access unit. When one is
    // read, its picture size goes into size and changed says whether it
    // differs from the decoder's (the first one always counts as a change).
    // A buffer without a leading four-byte start code, or one that starts
    // with a slice, leaves both alone; a damaged set sets changed to false
    // and leaves size alone.
    virtual void ExamineVideoData(const uint8_t* data, uint32_t length, int32_t size[2], bool& changed);
    virtual bool IsReady() = 0;
    virtual void ReleaseFrames() {}

    // Exp-Golomb readers over a bit string, most significant bit first.
    // Nothing past byteCount is read; bits past the end read as 0, and the
    // end stops a run of leading zeros as a one bit would. ReadUE answers -1
    // for a code that does not fit in 31 bits (more than 30 leading zeros
    // would already overflow a signed value).
    static int32_t ReadUE(const uint8_t* data, uint32_t byteCount, uint32_t& bitPos);
    static int32_t ReadSE(const uint8_t* data, uint32_t byteCount, uint32_t& bitPos);

    // Tells a decoder made for a size just read from a parameter set that it
    // has seen one: its next set of the same size is no change.
    void ParameterSetSeen() { firstExamination_ = false; }
    // Its failure lines at debug level: set while a run of frames fails, so
    // a run is reported by its first frame, not a line per frame.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    // Limits on what a sequence parameter set may announce.
    static constexpr int32_t kMinSize = 16;
    static constexpr int32_t kMaxSize = 16384;
    static constexpr int64_t kMaxRefFramesInPocCycle = 255;

protected:
    ST_VIDEO_PARAM param_{};
    bool firstExamination_ = true;
    bool quiet_ = false;
};
