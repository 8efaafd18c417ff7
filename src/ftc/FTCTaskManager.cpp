#include "ftc/FTCTaskManager.h"

#include "session/PendingCalls.h"

FTCTaskManager::FTCTaskManager(const std::string& sessionKey, const std::string& fileSessionID)
    : sessionKey_(sessionKey), fileSessionID_(fileSessionID) {
    RecordPendingCall("FTCTaskManager::FTCTaskManager");
}

FTCTaskManager::~FTCTaskManager() { RecordPendingCall("FTCTaskManager::~FTCTaskManager"); }

void FTCTaskManager::SetSessionInfoProvider(IFTCSessionInfoProvider* provider) {
    provider_ = provider;
    RecordPendingCall("FTCTaskManager::SetSessionInfoProvider");
}

bool FTCTaskManager::Start() {
    RecordPendingCall("FTCTaskManager::Start");
    return true;
}

void FTCTaskManager::Stop() { RecordPendingCall("FTCTaskManager::Stop"); }

void FTCTaskManager::Destroy() { RecordPendingCall("FTCTaskManager::Destroy"); }
