/*
 * Keeps a table from device to holding session and answers queries about it under one mutex.
 * UpdateAttachedUUID both records and removes holders, while ForgetHolder takes an entry back only
 * if the given session still owns it. GetAttachedList turns the table into JSON with the keys that
 * RemoteUSBInfo::ParseAttachedList reads, so the two must change together.
 */
#include "usb/RemoteUSBAttachInfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/Logger.h"

RemoteUSBAttachInfo::~RemoteUSBAttachInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool RemoteUSBAttachInfo::UpdateAttachedUUID(const std::string& hardwareId,
                                             const std::string& sessionId, const bool& detach,
                                             const uint64_t& sessionLogId, const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty hardware id is valid only with detach, where it means every device of the session:
    // with A and C held by s1 and B by s2, detaching "" for s1 leaves just B.
    if (hardwareId.empty()) {
        if (!detach)
            return false;
        bool removed = false;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second->attachedUUID == sessionId) {
                LOG_INFO("[RemoteUSB] - Detach USB device by [{}] - [{}]", sessionId, hardwareId);
                // erase() returns the next valid iterator; advancing the erased one would be
                // undefined, so only the other branch increments.
                it = entries_.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        return removed;
    }
    auto found = entries_.find(hardwareId);
    if (found == entries_.end()) {
        if (detach)
            return false;
        auto info = std::make_shared<ST_ATTACHED_SESSION_INFO>();
        info->attachedUUID = sessionId;
        // Constructing a std::string from a null pointer is undefined, so a null name is stored as
        // "".
        info->sessionName = name ? name : "";
        info->sessionLogId = sessionLogId;
        entries_.emplace(hardwareId, std::move(info));
        return true;
    }
    // Removal goes by hardware id alone and does not compare sessionId with the holder;
    // ForgetHolder is the call that does.
    if (detach) {
        entries_.erase(found);
        LOG_DEBUG("[RemoteUSB][AttachList] Detached USB devcie [{}] - [{}]", sessionId, hardwareId);
        return true;
    }
    // The last attach wins. The record is rewritten in place, after the comparison and the log
    // line that still need the old holder.
    auto& info = *found->second;
    if (info.attachedUUID != sessionId)
        LOG_INFO("[RemoteUSB] - Conflict attach USB device, curr[{}] new[{}], replace it",
                 info.attachedUUID, sessionId);
    else
        LOG_INFO("[RemoteUSB] - Already attached by [{}] - [{}]", sessionId, hardwareId);
    info.attachedUUID = sessionId;
    info.sessionLogId = sessionLogId;
    info.sessionName = name ? name : "";
    return true;
}

bool RemoteUSBAttachInfo::ForgetHolder(const std::string& hardwareId,
                                       const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(hardwareId);
    if (found == entries_.end() || found->second->attachedUUID != sessionId)
        return false;
    entries_.erase(found);
    LOG_DEBUG("[RemoteUSB][AttachList] Attach of [{}] by [{}] did not happen", hardwareId, sessionId);
    return true;
}

bool RemoteUSBAttachInfo::GetAttachedUUID(const std::string& hardwareId, std::string& holder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so a caller reusing the string never sees a previous holder when the device
    // is not found.
    holder.clear();
    auto found = entries_.find(hardwareId);
    if (found != entries_.end())
        holder = found->second->attachedUUID;
    return !holder.empty();
}

bool RemoteUSBAttachInfo::GetSessionDevices(const std::string& sessionId,
                                            std::vector<std::string>& hardwareIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    hardwareIds.clear();
    if (sessionId.empty())
        return false;
    // Ids come out in ascending order, because the map is sorted by hardware id.
    for (const auto& [id, info] : entries_)
        if (info->attachedUUID == sessionId)
            hardwareIds.push_back(id);
    return !hardwareIds.empty();
}

std::string RemoteUSBAttachInfo::GetAttachedList() {
    std::lock_guard<std::mutex> lock(mutex_);
    // No holders gives "" instead of an object with an empty array; ParseAttachedList takes that
    // text as zero entries.
    if (entries_.empty())
        return std::string();
    QJsonArray list;
    for (const auto& [id, info] : entries_) {
        QJsonObject item;
        item.insert("hardware_id", QString::fromStdString(id));
        item.insert("attachedUUID", QString::fromStdString(info->attachedUUID));
        item.insert("sessionName", QString::fromStdString(info->sessionName));
        list.append(item);
    }
    QJsonObject root;
    root.insert("attached_list", list);
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

void RemoteUSBAttachInfo::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

size_t RemoteUSBAttachInfo::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}
