#pragma once
// The session's file manager (remote browsing and transfers). For now it
// keeps its settings and records the session's calls.
#include <cstdint>
#include <memory>

class Session;

class FileManager {
public:
    FileManager(std::shared_ptr<Session> session, uint8_t remoteOsType, bool flag);
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    void SetSessionLogId(uint64_t id) { sessionLogId_ = id; }
    bool Destroy();

private:
    std::weak_ptr<Session> session_;
    uint8_t remoteOsType_;
    bool flag_;
    uint64_t sessionLogId_ = 0;
};
