/*
 * Registers four record types with Qt; call_once makes concurrent callers wait until the first has
 * finished registering them all.
 */
#include "media/VideoRecords.h"

#include <mutex>

void RegisterVideoRecordTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<ST_VIDEO_PARAM>("ST_VIDEO_PARAM");
        qRegisterMetaType<std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>>("std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>");
        qRegisterMetaType<UIEvent>("UIEvent");
        qRegisterMetaType<SharedAVFrame>("SharedAVFrame");
    });
}
