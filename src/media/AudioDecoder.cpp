/*
 * Provides the base set-up step, which accepts every format.
 */
#include "media/AudioDecoder.h"

bool AudioDecoder::Init(const AudioFormat& format) {
    format_ = format;
    return true;
}
