#pragma once
// Records that the cloud service client reads out of the service-token reply
// and the codes of the computer-action request.
#include <cstdint>
#include <string>

struct ServiceTokenInfo {
    std::string token;        // "token"
    int32_t category = 0;     // "category"
    int32_t kind = 0;         // "kind"
    int32_t status = 0;       // "status" (bool as 0/1)
    std::string name;         // "info"."name"
    std::string description;  // "info"."desc"
    std::string start_time;   // "info"."start_time"
    int32_t duration = 0;     // "info"."duration"
    std::string host_name;    // "info"."host_name"
    std::string credential;   // "info"."credential"
};

struct WatermarkInfo {
    std::string text;
    std::string qxc_name;
    std::string qxc_public_ip;
    std::string qxc_user;
    std::string qxs_name;
    std::string qxs_public_ip;
    std::string font_size;
    std::string font_color;
    std::string font_border_color;
    std::string layout_density;
};

struct SessionNotificationInfo {
    int32_t mode = 0;
    bool allow_close = false;
    std::string qxc_public_ip;
};

enum QXC_ACTION_DEF : int32_t {
    kQxcActionNone = 0,
    kQxcActionRename = 1,
    kQxcActionNote = 2,
    kQxcActionDisconnect = 3,
    kQxcActionWakeup = 4,
    kQxcActionReboot = 5,
    kQxcActionDelete = 6,
    kQxcActionUpgrade = 7,
};

enum REBOOT_MODE_DEF : int32_t {
    kRebootModeNone = 0,
};
