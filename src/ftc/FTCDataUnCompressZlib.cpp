/*
 * Inflates one complete zlib block in a single call and reports the result only on success.
 */
#include "ftc/FTCDataUnCompressZlib.h"

#include <zlib.h>

#include "common/Logger.h"

bool FTCDataUnCompressZlib::UnCompressData(int inLen, const char* in, int outCap, char* out,
                                           int* outLen) {
    if (inLen < 0 || outCap < 0 || !in || !out || !outLen) {
        LOG_INFO("UnCompressData failed error:[{}]", Z_STREAM_ERROR);
        return false;
    }
    // Goes in as the room in out and comes back as the bytes written, so a larger result fails
    // instead of overrunning.
    uLongf produced = static_cast<uLongf>(outCap);
    const int rc = uncompress(reinterpret_cast<Bytef*>(out), &produced,
                              reinterpret_cast<const Bytef*>(in), static_cast<uLong>(inLen));
    if (rc != Z_OK) {
        LOG_INFO("UnCompressData failed error:[{}]", rc);
        return false;
    }
    *outLen = static_cast<int>(produced);
    return true;
}
