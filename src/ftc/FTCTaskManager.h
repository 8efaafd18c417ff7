#pragma once
// The session's file-transfer task manager. For now it keeps its settings
// and records the session's calls; the engine's threads come with the
// file-transfer engine.
#include <string>

#include "transport/ConnParam.h"

class IFTCSessionInfoProvider;

class FTCTaskManager {
public:
    FTCTaskManager(const std::string& sessionKey, const std::string& fileSessionID);
    ~FTCTaskManager();
    FTCTaskManager(const FTCTaskManager&) = delete;
    FTCTaskManager& operator=(const FTCTaskManager&) = delete;

    void SetSessionInfoProvider(IFTCSessionInfoProvider* provider);
    bool Start();
    void Stop();
    void Destroy();

    // The session fills the copy field by field.
    ConnParam connParam;
    // Download requests carry their block data (feature bit 59).
    bool blockDataWithRequest = false;

private:
    std::string sessionKey_;
    std::string fileSessionID_;
    IFTCSessionInfoProvider* provider_ = nullptr;
};
