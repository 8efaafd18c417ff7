#pragma once
// Records that cross between the session, its video player, the decoders and
// the session window, several of them through queued Qt connections.
#include <QMetaType>

#include <cstdint>
#include <memory>

#include "common/FrameStages.h"

struct AVFrame;

// The video parameters of one stream; only width and height are read.
struct ST_VIDEO_PARAM {
    int32_t width = 0;   // -1: the computer's own resolution, not yet told
    int32_t height = 0;
    int32_t field3 = 0;
    uint8_t field4 = 0;
    int32_t field5 = 0;
    uint8_t field6 = 0;
    int32_t field7 = 0;

    bool operator==(const ST_VIDEO_PARAM& o) const {
        return width == o.width && height == o.height && field3 == o.field3 && field4 == o.field4 &&
               field5 == o.field5 && field6 == o.field6 && field7 == o.field7;
    }
};

// One decoded 4:2:0 picture copied into plain planes (new[] arrays, freed
// once by the destructor). Not copyable: a copy would free the planes twice.
struct ST_VIDEO_DECODED_PACKAGE {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int32_t yStride = 0;
    int32_t uStride = 0;
    int32_t vStride = 0;
    int32_t width = 0;
    int32_t height = 0;

    ST_VIDEO_DECODED_PACKAGE() = default;
    ST_VIDEO_DECODED_PACKAGE(const ST_VIDEO_DECODED_PACKAGE&) = delete;
    ST_VIDEO_DECODED_PACKAGE& operator=(const ST_VIDEO_DECODED_PACKAGE&) = delete;
    ~ST_VIDEO_DECODED_PACKAGE() {
        delete[] y;
        delete[] u;
        delete[] v;
    }
};

// What goes with new video parameters to the window.
enum UIEvent : int32_t {
    UI_EVENT_ERROR = 0,
    UI_EVENT_VIDEO_PARAM_CHANGED = 2,
    UI_EVENT_CLEAR_FRAME = 3,
};

// A decoded frame handed to the window. Reference-counted so that it stays
// readable for as long as the window holds it, whatever the decoder does
// next; the deleter frees the frame.
using SharedAVFrame = std::shared_ptr<AVFrame>;

// The deleter of the frames the decoder hands out. It keeps the library that
// frees the frame loaded, and carries the stage marks of the access unit the
// picture came from for as long as the frame lives (filled only while
// measuring).
struct AVFrameRelease {
    std::shared_ptr<void> library;
    void (*freeFrame)(AVFrame**) = nullptr;
    framestages::Marks stages;

    void operator()(AVFrame* frame) const {
        if (freeFrame)
            freeFrame(&frame);
    }
};

// The stage marks that travel with `frame`; null for a frame made elsewhere.
inline framestages::Marks* FrameStagesOf(const SharedAVFrame& frame) {
    AVFrameRelease* release = frame ? std::get_deleter<AVFrameRelease>(frame) : nullptr;
    return release ? &release->stages : nullptr;
}

Q_DECLARE_METATYPE(ST_VIDEO_PARAM)
Q_DECLARE_METATYPE(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>)
Q_DECLARE_METATYPE(UIEvent)
Q_DECLARE_METATYPE(SharedAVFrame)

// Registers the records under their names for queued connections; safe to
// call more than once.
void RegisterVideoRecordTypes();
