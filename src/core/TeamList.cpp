/*
 * Answers questions about an account's teams from a small list of records, and folds newly fetched
 * records into that list. Look-ups take mutex_ and then go through FindLocked or ChooseLocked,
 * whose pointers lead into records_ and hold good only until the lock is released, so results
 * leave as copies or plain values. Feature questions first choose a record, then hand its
 * feature_json to feature_set_ for parsing.
 */
#include "core/TeamList.h"

const std::array<const char*, 4> kTeamRoleNames = {"", "owner", "admin", "member"};

TeamList::TeamList(const std::string& account, const std::vector<TeamRecord>& records)
    : account_(account), records_(records) {}

const TeamRecord* TeamList::FindLocked(int kind) const {
    for (const TeamRecord& r : records_) {
        if (r.kind == kind)
            return &r;
    }
    return nullptr;
}

// With both teams stored, kind 4 and id 40 read the support team, while kind 4 and id 10 read the
// main team. Without a support team, id 40 falls back to the main team as well. Kinds other than 4
// are looked up as they are.
const TeamRecord* TeamList::ChooseLocked(int kind, int id) const {
    if (kind == kTeamKindForSupport) {
        const TeamRecord* support = FindLocked(kTeamKindSupport);
        if (support && id >= kFirstSupportFeatureId && id <= kLastSupportFeatureId)
            return support;
        return FindLocked(kTeamKindMain);
    }
    return FindLocked(kind);
}

std::optional<TeamRecord> TeamList::FindTeam(int kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const TeamRecord* r = FindLocked(kind);
    if (!r)
        return std::nullopt;
    return *r;
}

bool TeamList::IsKindActive(int kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return FindLocked(kind) != nullptr;
}

bool TeamList::HasTeamProperty(int kind, int property) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const TeamRecord* r = FindLocked(kind);
    if (!r)
        return false;
    switch (property) {
        case kTeamPropertyOwner:
        case kTeamPropertyAdmin:
        case kTeamPropertyMember:
            // The case labels limit property to 1 to 3 here, which keeps the index inside the
            // four-entry name table.
            return r->role == kTeamRoleNames[static_cast<size_t>(property)];
        case kTeamPropertyHasSupportSessions:
            return r->qap_sessions != 0;
        case kTeamPropertyNoSupportSessions:
            return r->qap_sessions == 0;
        default:
            return false;
    }
}

bool TeamList::TeamTypeIs(int value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const TeamRecord* r = FindLocked(kTeamKindMain);
    return r && r->team_type == value;
}

bool TeamList::GetFeatureBool(int kind, int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const TeamRecord* r = ChooseLocked(kind, id);
    return r && feature_set_.GetFeatureBool(id, r->feature_json);
}

int TeamList::GetFeatureInt(int kind, int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const TeamRecord* r = ChooseLocked(kind, id);
    return r ? feature_set_.GetFeatureInt(id, r->feature_json) : 0;
}

bool TeamList::HasFeature(int kind, int id) const {
    // A negative id names no feature, whichever team is chosen.
    if (id < 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const TeamRecord* r = ChooseLocked(kind, id);
    return r && feature_set_.HasFeature(id, r->feature_json);
}

bool TeamList::Merge(const std::string& account, const std::vector<TeamRecord>& records,
                     bool full) {
    std::lock_guard<std::mutex> lock(mutex_);
    account_ = account;
    if (records_.empty()) {
        records_ = records;
        return true;
    }
    std::vector<bool> matched(records.size(), false);
    std::vector<TeamRecord> kept;
    kept.reserve(records_.size() + records.size());
    for (TeamRecord& existing : records_) {
        size_t i = 0;
        // The first record of the same kind does the refresh. A second one of that kind would stay
        // unmatched and be appended below, so callers should pass each kind once.
        while (i < records.size() && records[i].kind != existing.kind)
            ++i;
        if (i == records.size())
            continue;  // no longer one of the account's teams
        const TeamRecord& fresh = records[i];
        existing.name = fresh.name;
        existing.owner_email = fresh.owner_email;
        existing.role = fresh.role;
        if (full) {
            existing.team_type = fresh.team_type;
            existing.qap_sessions = fresh.qap_sessions;
        } else {
            existing.id_text = fresh.id_text;
        }
        matched[i] = true;
        // Moving is fine because this element is not read again and records_ is replaced after the
        // loops. Surviving teams keep their old order, ahead of new kinds.
        kept.push_back(std::move(existing));
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (!matched[i])
            kept.push_back(records[i]);
    }
    records_ = std::move(kept);
    return true;
}

std::string TeamList::Account() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return account_;
}

std::vector<TeamRecord> TeamList::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}
