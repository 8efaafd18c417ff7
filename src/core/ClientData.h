#pragma once
// The one store of what the signed-in client knows about its account: the
// account and profile, feature bits, local flags, teams, team policy, push
// channel, the latest connection record, the launch-link parameters and the
// records of the remote computers.
//
// Locking: one non-recursive mutex guards every member but the launch-link
// parameters (GUI thread only). Lock order: the view-settings mutex or the
// refresh mutex, then this store's mutex, then the team list's mutex; the
// settings wrapper's lock is a leaf and never taken under the store's mutex. No operation calls
// another while it holds the mutex; operations built from others take it for
// each step. Every getter hands out a copy.
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ClientDataServer.h"
#include "core/TeamList.h"
#include "common/ConnectionInfo.h"
#include "common/LoginInfo.h"
#include "common/PolicyQxcInfo.h"
#include "common/QxsDetailInfo.h"
#include "common/ServerRecords.h"

// Where the push websocket connects, from the policy reply.
struct PushChannelServer {
    std::string address;
    uint16_t ping_pong = 0;
    uint32_t keep_alive = 0;
    bool flag = false;
};

// Written by the remote session, read by the cloud service client's
// session-log request and the usage-statistics records.
struct SessionLogValues {
    uint64_t session_type = 0;  // 0 none, 1 screen session, 2 file-only session
    uint64_t session_id = 0;
    bool log_flag = false;
    // The session-log mode (2 for a file-only session). Kept apart from
    // session_type, which the service-token request clears before the
    // session log is sent.
    uint64_t log_mode = 0;
};

class ClientData {
public:
    // Local flags 0 to 68; flag 16 is set at construction.
    static constexpr int kLocalFlagCount = 69;
    static constexpr int kInitialLocalFlag = 16;

    ClientData();
    ~ClientData();
    ClientData(const ClientData&) = delete;
    ClientData& operator=(const ClientData&) = delete;

    // ---- Account and profile ----
    void SetServiceStrings(const std::string& account, const std::string& password,
                           const std::string& third);
    void SetProfileStrings(const std::string& name, const std::string& mainAlias,
                           const std::string& supportAlias);
    bool GetProfileStrings(std::string& name, std::string& mainAlias,
                           std::string& supportAlias) const;
    void SetKeepLogin(bool keep);
    bool GetKeepLogin() const;
    // Normalises a typed self-hosted server address and stores host, port and
    // "https://<host>:<port>". False when it yields no host or no valid port.
    bool SetHostlineServerUrl(const std::string& typed);
    LoginInfo GetLoginInfo() const;
    std::string GetAccountName() const;

    // ---- Feature bits and local flags ----
    void SetTeamFeatureBits(const std::string& hexText);
    // Bits 0 to 94 of the hexadecimal feature text.
    bool HasFeatureBit(const int& n) const;
    // Flag 16 is set at construction and no flag changes afterwards.
    bool TestLocalFlag(const int& n) const;

    // ---- Team policy ----
    // The current policy, made empty on first use. A new policy reply makes
    // a new object (ReplacePolicy); an object handed out never changes.
    std::shared_ptr<const PolicyQxcInfo> GetPolicyInfo();
    void ReplacePolicy(const QJsonObject& policy);
    bool CheckPolicyA(int item, QJsonValue& value);  // "ui_control"
    bool CheckPolicyB(int item, QJsonValue& value);  // "security_control"
    bool CheckPolicyC(int item, QJsonValue& value);  // "feature_control"

    // ---- Push channel ----
    void SetPolicyInfo(const std::string& address, uint16_t pingPong, uint32_t keepAlive,
                       bool flag);
    PushChannelServer GetPushChannelServer() const;

    // ---- Latest connection record and session-log values ----
    void SetCurrentConnection(const ConnectionInfo& info);
    ConnectionInfo GetCurrentConnection() const;
    void SetSessionLogValues(const SessionLogValues& values);
    SessionLogValues GetSessionLogValues() const;

    // ---- Per-account settings ----
    // The key inside the settings group of that name (Latin-1 texts).
    void SetAccountValue(const std::string& key, const QVariant& value, const std::string& group);
    QVariant GetAccountValue(const std::string& key, const std::string& group) const;
    void SetQapInviteMsgA(const std::string& text);
    std::string GetQapInviteMsgA() const;
    void SetQapInviteMsgB(const std::string& text);
    std::string GetQapInviteMsgB() const;
    void SetQapConnectAsAdmin(int choice);
    int GetQapConnectAsAdmin() const;
    // Elevation mode of an attended-support session: 1 → 3, 2 → 5, else 1.
    int GetQapConnectAsAdminMode() const;

    // ---- Launch-link parameters (GUI thread only, no lock) ----
    void SetUriParam(const std::string& key, const std::string& value);
    std::string GetUriParam(const std::string& key) const;
    bool HasUriParam(const std::string& key) const;
    std::unordered_map<std::string, std::string> GetUriParams() const;
    void ClearUriParams();

    // ---- Teams ----
    // Installs a new team list (the previous one is dropped).
    void SetTeams(const std::string& account, const std::vector<TeamRecord>& records);
    // Merges into the list; false when there is no list yet.
    bool UpdateTeams(const std::string& account, const std::vector<TeamRecord>& records,
                     const bool& full);
    std::optional<TeamRecord> GetTeam(const int& kind) const;
    bool IsTeamActive(const int& kind) const;
    // Mode 0: the support team is active, or the main team is active and has
    // attended-support sessions. Any other mode: false.
    bool HasAnyActiveTeam(int mode) const;
    // Kept as the callers rely on it: asks whether the support team (kind 2)
    // is active, not the main team.
    bool HasActiveMainTeam() const;
    bool GetTeamFeatureByKind(const int& kind, const int& property) const;
    bool IsMainTeamRole(const int& value) const;
    bool GetTeamFeatureBool(const int& kind, const int& id) const;
    int GetTeamFeatureInt(const int& kind, const int& id) const;
    // True for ids above 60 whenever the chosen team exists (they name no key).
    bool HasTeamFeature(const int& kind, const int& id) const;
    int GetVideoProfileFeature(int kind, int computerKind) const;
    int GetFpsFeature(int kind, int computerKind) const;
    std::string GetTeamDisplayName(int computerKind) const;

    // ---- Computers ----
    bool AddOrUpdateServer(const ST_SERVERBASE& computer);
    // False for an empty vector; otherwise adds or refreshes each computer.
    // Only computers whose fields changed cost anything under the lock, and
    // there only the linking in of fields copied before it; all of one
    // reply's changes appear at once. Records are never removed by a list.
    bool UpdateServers(const std::vector<std::shared_ptr<ST_SERVERBASE>>& computers);
    // add true: a new support computer (true) or a refresh of the permission
    // byte and OS type of a known one (false). add false: removes it.
    bool AddServerFromUri(const ST_SERVERBASE& computer, const std::string& devId, int mode,
                          bool add);
    // Reloads the record's saved view settings for the signed-in account and
    // copies the whole record out.
    bool GetServerInfo(const std::string& devId, ClientDataServer& out);
    std::string GetServerName(const std::string& devId) const;
    bool GetServerResolutions(const std::string& devId, const ST_QXSDETAILINFO& detail);
    int GetServerTmmValue(const std::string& devId) const;
    bool HasServerCapability(const std::string& devId, const int& n) const;
    // Bit n mod 64 of the computer's aggregate permission (kept as callers
    // expect: 64 tests the same bit as 0).
    bool HasServerFeatureBit(const std::string& devId, const int& n) const;
    bool SetServerTokenInfo(const std::string& devId, const ServerTokenTexts& texts);
    bool SetServerTokenFlags(const std::string& devId, const ServerTokenFlags& flags);
    void UpdateServerStatusBits(const std::string& devId, bool set, const unsigned& mask);

    // View setters: replace one view setting and save the computer's view
    // settings under the signed-in account. False for an unknown device id.
    bool SetServerResolution(const std::string& devId, const std::string& resolution);
    bool SetServerShowRemoteCursor(const std::string& devId, int show);
    bool SetServerFps(const std::string& devId, const int& fps);  // list computers only
    // Each value packs x in its low half and y in its high half; the window
    // size becomes y1, x1, y2, x2.
    bool SetServerWindowRect(const std::string& devId, uint64_t first, uint64_t second);
    bool SetServerWindowState(const std::string& devId, int x, int y);
    bool SetServerMonitor(const std::string& devId, int monitor);
    bool SetServerFullscreen(const std::string& devId, bool fullscreen);
    bool SetServerSizeRule(const std::string& devId, int rule);

    void ClearServers();
    void ClearSupportServers();

private:
    using ServerMap = std::unordered_map<std::string, std::unique_ptr<ClientDataServer>>;
    // A list computer: its record, made the first time an operation looks it
    // up, and the list fields a refresh handed over that the record has not
    // taken yet. A refresh only links fields prepared outside the lock into
    // these slots; the record copies them in on its next look-up.
    struct ListSlot {
        std::unique_ptr<ClientDataServer> record;
        std::shared_ptr<const ST_SERVERBASE> pending;
    };
    using ListSlots = std::unordered_map<std::string, ListSlot>;
    using ListFields = std::unordered_map<std::string, std::shared_ptr<const ST_SERVERBASE>>;

    ClientDataServer* FindListLocked(const std::string& devId) const;
    ClientDataServer* FindBothLocked(const std::string& devId) const;
    void AddOrUpdateLocked(const ST_SERVERBASE& computer);
    // Copies the view block of the record found, lets change() edit it and
    // assigns and saves it under the signed-in account.
    template <typename Change>
    bool ChangeView(const std::string& devId, bool listOnly, Change change);
    std::shared_ptr<const PolicyQxcInfo> CurrentPolicy();

    std::unique_ptr<TeamList> teams_;
    mutable std::mutex mutex_;
    LoginInfo login_;
    ConnectionInfo connection_;
    SessionLogValues session_log_;
    // Records are made and brought up to date on look-up (under the lock),
    // also by const getters.
    mutable ListSlots servers_;
    // Computers whose list fields changed since the last refresh by other
    // means (a service-token reply, status bits): the next list reply hands
    // their fields over even where they equal the previous reply's.
    std::unordered_set<std::string> diverged_;
    // The refresher's own (guarded by refresh_mutex_ alone): the list fields
    // of every computer as the replies so far gave them, so that a refresh
    // finds what changed without the store's lock.
    ListFields last_list_;
    // Field records of the last refresh that nothing refers to any more,
    // reused by the next one (also the refresher's own).
    std::vector<std::shared_ptr<ST_SERVERBASE>> spare_list_;
    std::mutex refresh_mutex_;  // one refresh at a time; taken before mutex_
    // Orders the settings-file reads and writes of view settings, which run
    // outside mutex_; taken before it.
    std::mutex view_mutex_;
    ServerMap support_servers_;
    std::unordered_map<std::string, std::string> uri_params_;
    uint32_t local_flags_[3] = {0, 0, 0};
    std::string feature_bits_;
    std::shared_ptr<const PolicyQxcInfo> policy_;
    PushChannelServer push_;
};
