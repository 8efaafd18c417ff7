#pragma once
// One remote computer as the cloud service describes it. The cloud service
// client fills these records from the computer-list and service-token replies;
// the state store derives its per-computer record from ST_SERVERBASE, and a
// connection record starts with one. Plain records, copied member by member.
#include <cstdint>
#include <string>
#include <vector>

// One relay or network interface of a remote computer ("relay_interface",
// "network_interfaces").
struct NetInterfaceInfo {
    int32_t port = 0;           // "port"
    std::string ip_addr;        // "ip_addr"
    std::string relay_key_qxc;  // "relay_key_qxc" (relay interface only)
    std::string key;            // "key" (network interface of kind 4 only)
    std::string mac_addr;       // "mac_addr" (network interface only)
    std::string text5;          // not set by the cloud readers
    std::string fqdn;           // "fqdn" (relay interface only)
    int16_t kind = 5;           // 3 relay interface, else the entry's "kind"; 5 when absent
    std::string text9;          // not set by the cloud readers
    uint8_t gateway_relay = 0;  // from the caller of the reader
};

// "extra_info"."hw_info" of a computer.
struct HardwareInfo {
    std::string manufacturer;
    std::string brand;
    std::string model;
    std::string device;
    std::string product;
    std::string board;
    std::string hardware;
    int64_t res_w = 0;
    int64_t res_h = 0;
};

// A record of three texts (kept for the cloud service client; nothing here
// reads it).
struct ServerTextRecord {
    std::string text1;
    std::string text2;
    std::string text3;
};

// Computer kinds of ST_SERVERBASE::kind.
enum ServerKind : int32_t {
    kServerKindOwn = 0,       // under "servers"
    kServerKindTeamMain = 1,  // makes the per-computer record's online state 2
    kServerKindShared = 2,    // under "shared_servers"
    kServerKindSupport = 3,   // reached by an attended-support code or a launch link
};

struct ST_SERVERBASE {
    ST_SERVERBASE() = default;
    explicit ST_SERVERBASE(int32_t listKind) : kind(listKind) {}

    // Every text and list emptied, every number back to its default, kind set.
    void Reset(int32_t listKind) { *this = ST_SERVERBASE(listKind); }

    int32_t kind = 0;
    std::string text1;
    std::string name;               // "name"
    std::string host_name;          // "host_name"
    std::string dev_uuid;           // "dev_uuid": the computer's key everywhere
    uint64_t capability = 0;        // "capability"
    std::string capability_hex;     // "capability_hex", least significant group last
    int32_t access_permission = 0;  // "access_permission"
    std::string version;            // "version"
    uint8_t force_auth = 0;         // "extra_info"."force_auth"
    int16_t os =
        -1;  // "os", low 16 bits (-1 is 65535: unknown) (2 Android, 3 Mac, 4 Linux, 5 Windows)
    uint8_t extra_capability = 0;  // "extra_info"."capability"
    int32_t online = 0;            // "online": 1 true, 2 false, 0 absent
    int32_t number1 = -1;
    int32_t number2 = 0;
    uint8_t flag1 = 0;
    std::string pub_ip;      // "pub_ip"
    int32_t port = 0;        // "port"
    std::string os_version;  // "os_version"
    std::string text2;
    std::string text3;
    std::string share_token;  // "share_token", or the attended-support code
    std::string spid;         // "spid"
    std::string text4;
    uint8_t permission = 0;    // attended-support elevation mode (1, 3 or 5)
    int32_t os_logon = -1;     // "os_logon": 1 true, 0 false
    std::string logon_domain;  // "os_logon_info"."domain"
    std::string logon_user;    // "os_logon_info"."user"
    int32_t logon_now = -1;    // "os_logon_info"."logon_now"; -2 without "os_logon_info"
    std::string note;          // "note"
    HardwareInfo hw_info;      // "extra_info"."hw_info"
    int32_t number3 = 0;
    int64_t number4 = 0;
    std::string text5;
    int64_t number5 = 0;
    std::string text6;
    uint8_t flag3 = 0;
    uint8_t flag4 = 0;
    uint8_t flag5 = 0;
    std::string text7;
    int32_t qxs_type = 0;              // "qxs_type", low 16 bits
    std::string aggregate_permission;  // hexadecimal text of the service token
    int32_t number6 = 0;
    uint8_t flag6 = 0;
    uint8_t flag7 = 0;
    std::string text8;
    std::string enforce_relay_url;  // "relay_control"."enforce_qxc_relay_url"
    std::vector<NetInterfaceInfo> interfaces;
    std::vector<ServerTextRecord> records1;
    std::vector<uint64_t> tag_ids;  // "tag_ids" or "tag_id"
    std::vector<int64_t> numbers7;
    std::vector<std::string> domains;  // "extra_info"."domain"
    int32_t connected = 0;             // "connected"
    uint32_t status = 0;               // session-state bits set by the program
};
