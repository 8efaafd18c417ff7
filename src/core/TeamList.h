#pragma once
// The account's teams: at most one main team (kind 1) and one support team
// (kind 2), each with its feature JSON. Owned by the state store, which
// always takes its own lock before this list's mutex.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/TeamFeatureSet.h"

// Team kinds. kTeamKindForSupport names no stored team: it stands for the
// support team for the attended-support feature ids when the account has
// one, otherwise the main team.
inline constexpr int kTeamKindMain = 1;
inline constexpr int kTeamKindSupport = 2;
inline constexpr int kTeamKindForSupport = 4;

// Role names by role number (0 has none).
extern const std::array<const char*, 4> kTeamRoleNames;

// Properties asked by TeamList::HasTeamProperty.
inline constexpr int kTeamPropertyOwner = 1;
inline constexpr int kTeamPropertyAdmin = 2;
inline constexpr int kTeamPropertyMember = 3;
inline constexpr int kTeamPropertyHasSupportSessions = 4;
inline constexpr int kTeamPropertyNoSupportSessions = 5;

struct TeamRecord {
    int32_t kind = 0;
    std::string id_text;       // team reply: "id" in decimal
    std::string name;          // "team_name" / "name"
    std::string owner_email;   // "owner_email" / "owner"
    std::string role;          // "role" / "user"."role"
    uint64_t privilege = 0;    // "privilege"
    int32_t team_type = 0;     // "team_type"
    int32_t team_id = 0;       // "team_id"
    int32_t qap_sessions = 0;  // "feature_set"."qap_sessions"
    std::string type_name;     // "teamline_team" or "support_team"
    std::string feature_json;  // "feature_set" as JSON text
};

class TeamList {
public:
    TeamList(const std::string& account, const std::vector<TeamRecord>& records);
    TeamList(const TeamList&) = delete;
    TeamList& operator=(const TeamList&) = delete;

    std::optional<TeamRecord> FindTeam(int kind) const;
    bool IsKindActive(int kind) const;
    // Properties 1 to 3: the role name equals kTeamRoleNames of that number
    // exactly; 4: the team has attended-support sessions; 5: it has none.
    bool HasTeamProperty(int kind, int property) const;
    // The main team exists and its team type equals value.
    bool TeamTypeIs(int value) const;

    bool GetFeatureBool(int kind, int id) const;
    int GetFeatureInt(int kind, int id) const;
    bool HasFeature(int kind, int id) const;

    // Existing teams of a kind the new records carry are refreshed (name,
    // owner, role, and with full the team type and session count, else the
    // id text; the feature JSON stays); the others are removed; new kinds
    // are appended. An empty list takes the new records whole.
    bool Merge(const std::string& account, const std::vector<TeamRecord>& records, bool full);

    std::string Account() const;
    std::vector<TeamRecord> Records() const;

private:
    const TeamRecord* FindLocked(int kind) const;
    // The record a feature look-up reads, or nullptr.
    const TeamRecord* ChooseLocked(int kind, int id) const;

    mutable std::mutex mutex_;
    std::string account_;
    std::vector<TeamRecord> records_;
    std::string text2_;
    TeamFeatureSet feature_set_;
};
