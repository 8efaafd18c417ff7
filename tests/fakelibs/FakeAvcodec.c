/* A libavcodec stand-in. Without a variant it only reports version 1.2.3, so
 * a test can tell it from the system's library. The variants supply just
 * enough of one library generation to show which decode path a decoder
 * chooses; none of them decodes anything:
 *   FAKE_AVCODEC_LEGACY  avcodec_decode_video2 only, no send/receive and no
 *                        av_packet_alloc (the packet is the caller's memory)
 *   FAKE_AVCODEC_NONE    neither decode path
 *   FAKE_AVCODEC_V61     version 61 with send/receive
 * What the decoder passed in is kept for the test, which reads it through
 * the fake_avcodec_* functions. */
#include <libavutil/dict.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(FAKE_AVCODEC_LEGACY) || defined(FAKE_AVCODEC_NONE) || defined(FAKE_AVCODEC_V61)
#define FAKE_AVCODEC_DECODER 1
#endif

unsigned avcodec_version(void) {
#if defined(FAKE_AVCODEC_V61)
    return (61u << 16) | (3u << 8) | 100u;
#elif defined(FAKE_AVCODEC_DECODER)
    return (58u << 16) | (134u << 8) | 100u;
#else
    return (1u << 16) | (2u << 8) | 3u;
#endif
}

#ifdef FAKE_AVCODEC_DECODER
/* The leading fields of the codec description, the only ones read. */
struct FakeCodec {
    const char* name;
    const char* long_name;
    int type;
    int id;
    int capabilities;
};
static const struct FakeCodec g_codec = {"h264", "fake H.264", 0, 27, 0};

/* -1: avcodec_open2 not called; 0: called without options; 1: with some. */
static int g_openOptions = -1;
/* The options avcodec_open2 was given, "name=value;" each, in order. */
static char g_openOptionText[512];
static int g_unrefCalls = 0;
static int g_decodeCalls = 0;

int fake_avcodec_open_options(void) { return g_openOptions; }
const char* fake_avcodec_open_option_text(void) { return g_openOptionText; }
int fake_avcodec_unref_calls(void) { return g_unrefCalls; }
int fake_avcodec_decode_calls(void) { return g_decodeCalls; }

const void* avcodec_find_decoder_by_name(const char* name) {
    return strcmp(name, "h264") == 0 ? &g_codec : NULL;
}

void* avcodec_alloc_context3(const void* codec) {
    (void)codec;
    return calloc(1, 4096);
}

int avcodec_open2(void* ctx, const void* codec, void** options) {
    (void)ctx;
    (void)codec;
    g_openOptions = options && *options ? 1 : 0;
    g_openOptionText[0] = '\0';
    const AVDictionaryEntry* e = NULL;
    while (options && (e = av_dict_get((const AVDictionary*)*options, "", e, AV_DICT_IGNORE_SUFFIX))) {
        const size_t used = strlen(g_openOptionText);
        snprintf(g_openOptionText + used, sizeof g_openOptionText - used, "%s=%s;", e->key, e->value);
    }
    return 0;
}

void avcodec_free_context(void** ctx) {
    if (ctx) {
        free(*ctx);
        *ctx = NULL;
    }
}

/* Resets the fields a caller reads; the legacy packet is 96 bytes. */
void av_packet_unref(void* packet) {
    ++g_unrefCalls;
    memset(packet, 0, 96);
}

#ifdef FAKE_AVCODEC_LEGACY
int avcodec_decode_video2(void* ctx, void* frame, int* gotPicture, const void* packet) {
    (void)ctx;
    (void)frame;
    (void)packet;
    ++g_decodeCalls;
    *gotPicture = 0;
    return 1;
}
#endif

#ifdef FAKE_AVCODEC_V61
void* av_packet_alloc(void) { return calloc(1, 256); }
void av_packet_free(void** packet) {
    if (packet) {
        free(*packet);
        *packet = NULL;
    }
}
int avcodec_send_packet(void* ctx, const void* packet) {
    (void)ctx;
    (void)packet;
    ++g_decodeCalls;
    return 0;
}
/* The decoder always wants more input. */
int avcodec_receive_frame(void* ctx, void* frame) {
    (void)ctx;
    (void)frame;
    return -11; /* AVERROR(EAGAIN) */
}
#endif
#endif
