#pragma once
// One remote computer's detail record, fetched by the per-computer settings
// window through the cloud service client, which fills it. The state store
// only keeps a copy per computer.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct SessionRecord {
    std::string connected_by;
    std::string connected_at;
};

struct LastSessionInfo {
    std::string connected_by;
    std::string connected_at;
    int32_t duration = 0;
};

struct ActionOption {
    int32_t mode = 0;
    std::string name;
};

struct ActionInfo {
    int32_t code = 0;
    bool enabled = false;
    std::string name;
    std::vector<ActionOption> options;
};

// Session kinds, in the order of the session lists and last-session records.
inline constexpr int kQxsSessionKindCount = 8;

struct ST_QXSDETAILINFO {
    std::string name;
    std::string host_name;
    std::string spid;
    bool online = false;
    std::string version;
    int32_t session_kinds = 0;  // one bit per session kind present
    std::string ip_addr;
    std::string private_ip_addr;
    std::string os_version;
    int32_t number1 = 0;
    std::string logon_domain;
    std::string logon_user;
    int32_t logon_now = 0;
    std::string update_requested_at;
    std::string last_update_failed_at;
    int32_t last_update_failure_code = -1;
    bool shared = false;
    std::string os;
    std::string text1;
    std::string text2;
    std::string last_session_at;
    std::string last_activity_at;
    std::string online_since;
    std::string admin_note;
    int32_t idle_time = -1;  // -1: not reported
    std::array<std::vector<SessionRecord>, kQxsSessionKindCount> sessions;
    std::array<LastSessionInfo, kQxsSessionKindCount> last_sessions;
    std::vector<ActionInfo> actions;
};
