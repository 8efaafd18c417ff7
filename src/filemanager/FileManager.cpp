#include "filemanager/FileManager.h"

#include "session/PendingCalls.h"

FileManager::FileManager(std::shared_ptr<Session> session, uint8_t remoteOsType, bool flag)
    : session_(session), remoteOsType_(remoteOsType), flag_(flag) {
    RecordPendingCall("FileManager::FileManager");
}

FileManager::~FileManager() { RecordPendingCall("FileManager::~FileManager"); }

bool FileManager::Destroy() {
    RecordPendingCall("FileManager::Destroy");
    return true;
}
