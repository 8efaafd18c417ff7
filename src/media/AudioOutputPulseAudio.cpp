/*
 * Writes PCM to PulseAudio in two separate ways. Init opens a simple connection, on which
 * PlayAudio writes and blocks. The other path builds a threaded main loop, a context and a corked
 * stream, which a later uncork call starts; its callbacks run on the loop's thread and wake the
 * caller, which waits under the loop's lock. Both paths share sampleFormat_, and the destructor
 * closes whichever of them were opened.
 */
#include "media/AudioOutputPulseAudio.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include "common/Logger.h"

namespace {
const char* kAppName = "corvantis teamline";

void FillSampleFormat(const AudioFormat& format, pa_sample_spec& sample) {
    sample.format = format.bitsPerSample == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    sample.rate = format.sampleRate;
    sample.channels = 2;
}

// Runs on the main loop's thread with its lock held. Only states that end the wait in
// InitAsyncPaulseAudio signal; passing states such as connecting would just wake it to wait again.
void ContextStateCallback(pa_context* context, void* userdata) {
    auto* loop = static_cast<pa_threaded_mainloop*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            pa_threaded_mainloop_signal(loop, 0);
            break;
        default:
            break;
    }
}

void StreamStateCallback(pa_stream* stream, void* userdata) {
    auto* loop = static_cast<pa_threaded_mainloop*>(userdata);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_threaded_mainloop_signal(loop, 0);
            break;
        default:
            break;
    }
}

void StreamWriteCallback(pa_stream*, size_t, void*) {
    LOG_INFO("StreamWriteCallback");
}

// Wakes UncorkAsyncStream, which then checks the operation's state itself.
void StreamSuccessCallback(pa_stream*, int, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
}  // namespace

AudioOutputPulseAudio::~AudioOutputPulseAudio() {
    if (playback_) {
        // Draining blocks until the server has played what it still buffers, so the end of the
        // sound is not cut off.
        if (pa_simple_drain(playback_, &error_) < 0)
            LOG_WARN("pa_simple_drain() failed: {}\n", pa_strerror(error_));
        pa_simple_free(playback_);
        playback_ = nullptr;
    }
    // Stopping joins the loop's thread, so no callback can run while the stream and context are
    // released. The lock must not be held here.
    if (mainloop_)
        pa_threaded_mainloop_stop(mainloop_);
    // The stream belongs to the context and the context uses the loop's API, hence the order
    // stream, context, loop.
    if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (mainloop_) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

bool AudioOutputPulseAudio::Init(const AudioFormat& format) {
    AudioOutput::Init(format);
    FillSampleFormat(format, sampleFormat_);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; only the target length is chosen here.
    attr.maxlength = static_cast<uint32_t>(-1);
    // For 48 kHz, 16-bit stereo, 40 ms is 48000 * 4 * 0.04 = 7680 bytes; floats need 15360.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &sampleFormat_));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    playback_ = pa_simple_new(nullptr, kAppName, PA_STREAM_PLAYBACK, nullptr, "playback", &sampleFormat_,
                              nullptr, &attr, &error_);
    if (!playback_) {
        ZNB_LOG_AT(quiet_ ? spdlog::level::debug : spdlog::level::err, "pa_simple_new() failed: {}\n",
                   pa_strerror(error_));
        return false;
    }
    LOG_DEBUG("AudioOutputPulseAudio init done");
    return true;
}

bool AudioOutputPulseAudio::PlayAudio(const uint8_t* pcm, uint32_t length) {
    if (!playback_ || !pcm)
        return false;
    if (pa_simple_write(playback_, pcm, length, &error_) < 0) {
        LOG_ERROR("pa_simple_write() failed: {}\n", pa_strerror(error_));
        return false;
    }
    return true;
}

bool AudioOutputPulseAudio::InitAsyncPaulseAudio() {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) {
        LOG_ERROR("Unable to create pulseaudio threaded mainloop.");
        return false;
    }
    // Held from here to the end of set-up, except while a wait releases it, so no state change can
    // slip in between a check and its wait.
    pa_threaded_mainloop_lock(mainloop_);
    const auto cleanUp = [this] {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        // Stopping waits for the loop's thread, which may need the lock, so the lock is given up
        // first.
        pa_threaded_mainloop_unlock(mainloop_);
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    };
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), kAppName);
    if (!context_) {
        LOG_ERROR("Unable to create pulseaudio context.");
        cleanUp();
        return false;
    }
    pa_context_set_state_callback(context_, ContextStateCallback, mainloop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        LOG_ERROR("Unable to connect pulseaudio context.");
        cleanUp();
        return false;
    }
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        LOG_ERROR("Unable to start pulseaudio mainloop.");
        cleanUp();
        return false;
    }
    for (;;) {
        const auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            LOG_ERROR("Unable to connect to pulseaudio server.");
            cleanUp();
            return false;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    LOG_INFO("Connected pulseaudio server");

    FillSampleFormat(format_, sampleFormat_);
    stream_ = pa_stream_new(context_, "unknown", &sampleFormat_, nullptr);
    if (!stream_) {
        LOG_ERROR("Unable to create pulseaudio stream.");
        cleanUp();
        return false;
    }
    pa_stream_set_state_callback(stream_, StreamStateCallback, mainloop_);
    pa_stream_set_write_callback(stream_, StreamWriteCallback, nullptr);
    pa_buffer_attr attr;
    attr.maxlength = 131072;
    attr.tlength = 2048;
    // At 16-bit stereo 2048 bytes are 512 samples per channel, about 10.7 ms at 48 kHz.
    attr.prebuf = 2048;
    attr.minreq = 2048;
    attr.fragsize = 0;
    // Corked, the stream connects but plays nothing until UncorkAsyncStream. A refused connect
    // skips the wait loop and lands in the same failure branch as a stream that breaks later.
    bool ready = pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_START_CORKED, nullptr,
                                            nullptr) >= 0;
    while (ready) {
        const auto state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state)) {
            ready = false;
            break;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    if (!ready) {
        LOG_ERROR("Unable to connect pulseaudio stream.");
        // cleanUp knows nothing of the stream, so it is released first, still under the lock.
        pa_stream_unref(stream_);
        stream_ = nullptr;
        cleanUp();
        return false;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    LOG_INFO("InitPaulseAudio done");
    return true;
}

bool AudioOutputPulseAudio::UncorkAsyncStream() {
    if (!mainloop_ || !stream_)
        return false;
    pa_threaded_mainloop_lock(mainloop_);
    pa_operation* op = pa_stream_cork(stream_, 0, StreamSuccessCallback, mainloop_);
    if (op) {
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(mainloop_);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    // Only the pointer's value is compared; the operation itself has been released.
    return op != nullptr;
}
