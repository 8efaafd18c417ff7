#pragma once
// Binding of libavutil, opened at run time. Functions the library lacks stay
// empty; callers check before they call.
#include <cstddef>
#include <cstdint>

#include "common/DlLoader.h"
#include "media/FfmpegTypes.h"

class AvutilLoader : public dlLoader {
public:
    // Throws std::runtime_error when the library cannot be opened.
    explicit AvutilLoader(const char* path);

    AVFrame* (*av_frame_alloc)() = nullptr;
    void (*av_frame_free)(AVFrame** frame) = nullptr;
    void (*av_frame_unref)(AVFrame* frame) = nullptr;
    int (*av_strerror)(int errnum, char* buf, size_t size) = nullptr;
    int (*av_frame_get_buffer)(AVFrame* frame, int align) = nullptr;
    int (*av_frame_copy)(AVFrame* dst, const AVFrame* src) = nullptr;
    int (*av_frame_copy_props)(AVFrame* dst, const AVFrame* src) = nullptr;
    void* (*av_mallocz)(size_t size) = nullptr;
    void (*av_freep)(void* ptr) = nullptr;
    int (*av_image_alloc)(uint8_t* pointers[4], int linesizes[4], int w, int h, int pixFmt,
                          int align) = nullptr;
    unsigned (*avutil_version)() = nullptr;
    // Reference-counted hand-over of frames and decoder options by name.
    AVFrame* (*av_frame_clone)(const AVFrame* src) = nullptr;
    int (*av_frame_is_writable)(AVFrame* frame) = nullptr;
    int (*av_dict_set)(AVDictionary** dict, const char* key, const char* value, int flags) = nullptr;
    void (*av_dict_free)(AVDictionary** dict) = nullptr;
};
