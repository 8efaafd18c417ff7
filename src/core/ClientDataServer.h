#pragma once
// One remote computer as the state store keeps it: the computer's list
// fields, the viewing choices the user made for it (saved per account and
// computer in the user settings file), its detail record and the data the
// service-token reply adds. No lock of its own: the store holds its lock
// while it works on a record and hands out copies.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/QxsDetailInfo.h"
#include "common/ServerRecords.h"

// The view settings of one computer; the store's setters copy the block out,
// change one member and hand the whole block back (ClientDataServer::Assign).
struct ServerViewSettings {
    std::string resolution = "Server native resolution";  // saved as "Resolutions"
    std::string view_text2;
    bool view_flag1 = true;
    bool show_remote_cursor = false;  // saved as "ShowRemoteCursor"
    uint32_t fps = 15;                // saved as "FPS"
    bool view_flag2 = false;
    uint32_t monitor = 1;  // saved as "Monitor"
    uint32_t view_number1 = 0;
    uint32_t view_number2 = 0;
    bool view_flag3 = false;
    bool view_flag4 = false;
    bool view_flag5 = false;
    std::array<uint32_t, 4> window_size{};      // saved as "WindowSize"
    std::array<uint32_t, 2> window_position{};  // saved as "WindowPosition"
    bool fullscreen = false;                    // saved as "Fullscreen"
    bool size_rule = false;  // saved as "SizeRule": false zoom to fit, true own size
};

// Written by the session window and the cloud service client.
struct ServerAuxInfo {
    std::string text1;
    int32_t number1 = 0;
    std::string text2;
    int32_t number2 = 4;
    std::string text3;
    int32_t number3 = 0;
};

// One entry of the derived interface list (interfaces of kind 0).
struct ServerInterface {
    std::string ip_addr;
    std::string mac_addr;
    std::string text3;
    uint16_t port = 0;
};

// The session-notification data of a service-token reply.
struct ServerTokenFlags {
    uint32_t options = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    std::string text;
};

inline constexpr int kServerTokenTextCount = 10;
using ServerTokenTexts = std::array<std::string, kServerTokenTextCount>;

class ClientDataServer : public ST_SERVERBASE {
public:
    ClientDataServer() = default;
    explicit ClientDataServer(const ST_SERVERBASE& list) { InitFrom(list); }
    ClientDataServer(const ClientDataServer&) = default;
    ClientDataServer& operator=(const ClientDataServer&) = default;
    virtual ~ClientDataServer() = default;

    // True when every bit of mask is set in the permission byte.
    virtual bool HasPermission(const uint8_t& mask) const;

    // Takes the list fields, resets everything else to its default.
    void InitFrom(const ST_SERVERBASE& list);
    // Takes the list fields (status word included); view settings, detail
    // record and token data stay.
    void UpdateFrom(const ST_SERVERBASE& list);

    // The eight saved view settings, under "<account>/<key>/<dev_uuid>".
    // False when the settings object is gone.
    bool Save(const char* account) const;
    // Reads them back; without a settings object the record stays as it is.
    void Load(const char* account);
    // Takes the whole view block; with save, writes it. Always true.
    bool Assign(const char* account, const ServerViewSettings& view, bool save);

    void SetBit(const uint32_t& mask, bool on);
    void SetTokenTexts(const ServerTokenTexts& texts);
    void SetTokenFlags(const ServerTokenFlags& flags);

    // Bits 0 to 126 of capability_hex.
    bool HasCapabilityBit(const uint32_t& bit) const;
    // Bit (bit mod 64) of the value of aggregate_permission.
    bool HasAggregatePermissionBit(const uint32_t& bit) const;
    // Any of the detail record's session lists holds an entry.
    bool HasViewSettings() const;
    void AssignDetail(const ST_QXSDETAILINFO& detail);

    // Bit n of a text of hexadecimal digits, most significant first, read in
    // groups of 16 digits from its end (group 0 = the last 16 digits). A
    // group shorter than 16 digits at the start takes what is there; a group
    // with no digits is 0.
    static bool HexGroupBit(const std::string& text, uint32_t bit);

    ServerViewSettings view;
    ST_QXSDETAILINFO detail;
    ServerAuxInfo aux;
    std::vector<ServerInterface> interface_list;
    ServerTokenTexts token_texts;
    ServerTokenFlags token_flags;
    // A time-limited session's maximum duration and the warning time before
    // its end (0: no limit); the cloud service fills them.
    uint64_t max_session_duration = 0;
    uint64_t warning_time = 0;

private:
    void AfterUpdate();
    void RebuildInterfaceList();
};
