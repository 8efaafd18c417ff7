#pragma once
// The computer list as the list reply gives it: one summary per computer
// (what the list view, session windows and dialogs are handed), the tags and
// the full records. A published list never changes: readers hold it through
// std::shared_ptr<const QxsListInfo> for as long as they read it.
#include <QJsonObject>
#include <QMetaType>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ServerRecords.h"

// One remote computer as the computer list holds it.
struct QxsInstanceInfo {
    std::string name;       // "name"
    std::string host_name;  // "host_name"
    std::string dev_uuid;   // "dev_uuid"
    std::string version;    // "version" (token reply only)
    bool online = false;
    bool connected = false;
    uint8_t os = 0;                // low 8 bits of the top-level "os"
    std::vector<int32_t> tag_ids;  // "tag_ids" (numbers) or "tag_id"
    QJsonObject os_logon_info;     // as received
    int32_t access_permission = 0;
    std::string share_token;  // or the support session code of a support target
    std::string capability_hex;
    int32_t list_kind = 0;        // the record's list kind when the entry has "qxs_type"
    bool support_target = false;  // set by the main window for a support session code
};

struct TagInfo {
    uint32_t tag_id = 0;
    std::string tag_name;
    bool manageable = false;
};

struct QxsListInfo {
    std::vector<QxsInstanceInfo> instances;               // "servers" first, then "shared_servers"
    std::multimap<uint32_t, TagInfo> tags;                // equal ids all kept
    std::vector<std::shared_ptr<ST_SERVERBASE>> servers;  // same order as the summaries
    std::string oobe_instruction;
    std::string oobe_link;
    // The sign-in (ZNBService::SignInSerial) whose request fetched the list:
    // a reply that arrives after that sign-in ended is not shown.
    uint64_t sign_in = 0;
};

using ComputerListRecord = QxsListInfo;

Q_DECLARE_METATYPE(std::shared_ptr<const QxsListInfo>)
Q_DECLARE_METATYPE(QxsInstanceInfo)
