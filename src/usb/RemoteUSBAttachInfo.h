#pragma once
// Which session holds which local USB device: hardware id -> holder. Every
// operation holds the table lock for its whole run and calls out to nothing
// but the logger, so callers may hold their own locks around it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ST_ATTACHED_SESSION_INFO {
    std::string attachedUUID;  // holder's session id, never empty
    std::string sessionName;
    uint64_t sessionLogId = 0;
};

class RemoteUSBAttachInfo {
public:
    RemoteUSBAttachInfo() = default;
    virtual ~RemoteUSBAttachInfo();

    bool UpdateAttachedUUID(const std::string& hardwareId, const std::string& sessionId,
                            const bool& detach, const uint64_t& sessionLogId, const char* name);
    bool GetAttachedUUID(const std::string& hardwareId, std::string& holder);
    // Removes the entry only while this session holds the device.
    bool ForgetHolder(const std::string& hardwareId, const std::string& sessionId);
    bool GetSessionDevices(const std::string& sessionId, std::vector<std::string>& hardwareIds);
    // {"attached_list": [...]} in Qt's indented form, "" when nothing is held.
    std::string GetAttachedList();
    // Forgets every entry (the service connection that bound them is gone).
    void Clear();
    size_t Size();

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ST_ATTACHED_SESSION_INFO>> entries_;
};
