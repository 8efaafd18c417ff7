/*
 * Provides the base set-up step, which stores the format unconditionally.
 */
#include "media/AudioOutput.h"

bool AudioOutput::Init(const AudioFormat& format) {
    format_ = format;
    return true;
}
