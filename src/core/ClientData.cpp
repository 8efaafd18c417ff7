/*
 * Holds the client's shared state: login, team policy, teams, push channel, connection record and
 * computers. Data comes in through setters and refreshes, and getters mostly hand out copies made
 * under mutex_, so callers don't hold references into the store. Computers live in two maps, the
 * refreshed list and the support computers added from launch links. A refresh only parks new list
 * fields in a slot; the next lookup of that computer merges them into its record. refresh_mutex_
 * and view_mutex_ put whole refreshes and view changes in order, and each is taken before mutex_,
 * an order new code must keep.
 */
#include "core/ClientData.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>
#include <new>

#include "common/Constants.h"
#include "common/Formatting.h"
#include "common/UserSettings.h"

namespace {

const char kKeyQapConnectAsAdmin[] = "QAPCnntAsAdmin";

// Passes the size along, so a NUL byte inside the text does not end it. Each byte becomes one
// character, so two different keys stay different after the conversion.
QString Latin1(const std::string& s) {
    return QString::fromLatin1(s.data(), static_cast<int>(s.size()));
}

// The port of a typed address, read as any leading number is. Only 1 to
// 65535 is a port; anything else (no digits, 0, negative, too large) is
// refused rather than wrapped or taken as 0.
bool ParsePort(const std::string& text, uint16_t& port) {
    const std::optional<int32_t> value = ReadLeadingDecimal(text);
    if (!value || *value < 1 || *value > 65535)
        return false;
    // The range check above makes this narrowing lossless. On a refusal port keeps the value the
    // caller gave it.
    port = static_cast<uint16_t>(*value);
    return true;
}

// Removes one occurrence, wherever in the text it stands; a text without it stays as it is.
void EraseFirst(std::string& text, const std::string& what) {
    const size_t pos = text.find(what);
    if (pos != std::string::npos)
        text.erase(pos, what.size());
}

}  // namespace

ClientData::ClientData() {
    // The flags are packed 32 to a word: flag 40 would be bit 8 of word 1. TestLocalFlag uses the
    // same split, so both must change together.
    local_flags_[kInitialLocalFlag / 32] |= 1U << (kInitialLocalFlag % 32);
}

ClientData::~ClientData() {
    // Both clear calls lock mutex_ themselves, and a std::mutex must not be locked twice by one
    // thread, so the guard below comes after them.
    ClearServers();
    ClearSupportServers();
    std::lock_guard<std::mutex> lock(mutex_);
    teams_.reset();
}

// ---- Account and profile ----

void ClientData::SetServiceStrings(const std::string& account, const std::string& password,
                                   const std::string& third) {
    std::lock_guard<std::mutex> lock(mutex_);
    login_.account_name = account;
    login_.account_password = password;
    login_.third_text = third;
}

void ClientData::SetProfileStrings(const std::string& name, const std::string& mainAlias,
                                   const std::string& supportAlias) {
    std::lock_guard<std::mutex> lock(mutex_);
    login_.profile_name = name;
    login_.main_alias = mainAlias;
    login_.support_alias = supportAlias;
}

bool ClientData::GetProfileStrings(std::string& name, std::string& mainAlias,
                                   std::string& supportAlias) const {
    std::lock_guard<std::mutex> lock(mutex_);
    name = login_.profile_name;
    mainAlias = login_.main_alias;
    supportAlias = login_.support_alias;
    return true;
}

void ClientData::SetKeepLogin(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    login_.keep_login = keep ? 1 : 0;
}

bool ClientData::GetKeepLogin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return login_.keep_login != 0;
}

bool ClientData::SetHostlineServerUrl(const std::string& typed) {
    if (typed.empty())
        return false;
    std::string rest = typed;
    EraseFirst(rest, "http://");
    EraseFirst(rest, "https://");
    if (rest.empty())
        return false;

    std::string host;
    uint16_t port = 443;
    if (rest[0] == '[') {
        // A bracketed IPv6 literal keeps its brackets, so the address stays
        // a valid URL; its colons are not the port separator.
        const size_t close = rest.find(']');
        // A missing "]" or an empty pair "[]" names no host.
        if (close == std::string::npos || close == 1)
            return false;
        host = rest.substr(0, close + 1);
        const std::string after = rest.substr(close + 1);
        // Only a colon and a port may follow the bracket: "[::1]:8443" gives the host "[::1]" and
        // port 8443, while "[::1]x" is refused.
        if (!after.empty()) {
            if (after[0] != ':' || !ParsePort(after.substr(1), port))
                return false;
        }
    } else {
        const size_t colon = rest.find(':');
        if (colon == std::string::npos) {
            host = rest;
        } else {
            // The port is checked before the host is taken, so "host:0" is refused as a whole and
            // does not fall back to 443.
            if (!ParsePort(rest.substr(colon + 1), port))
                return false;
            host = rest.substr(0, colon);
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    login_.hostline_host = host;
    login_.hostline_port = port;
    if (host.empty())
        return false;
    // Built from the typed bytes unchanged, so a host name typed in UTF-8
    // stays the same name.
    login_.server_address = "https://" + host + ":" + std::to_string(port);
    return true;
}

// The returned copy is made before the guard lets go of the lock, so its fields belong together
// even while another thread changes the login.
LoginInfo ClientData::GetLoginInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return login_;
}

std::string ClientData::GetAccountName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return login_.account_name;
}

// ---- Feature bits and local flags ----

void ClientData::SetTeamFeatureBits(const std::string& hexText) {
    std::lock_guard<std::mutex> lock(mutex_);
    feature_bits_ = hexText;
}

bool ClientData::HasFeatureBit(const int& n) const {
    // The cast turns a negative number into a huge one, so this single comparison refuses both
    // ends: -1 becomes 4294967295, and only 0 to 94 pass.
    if (static_cast<unsigned>(n) > 94)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (feature_bits_.empty())
        return false;
    return ClientDataServer::HexGroupBit(feature_bits_, static_cast<uint32_t>(n));
}

bool ClientData::TestLocalFlag(const int& n) const {
    // Checked before the number is used as an index and a shift count; a number out of range
    // simply reads as not set.
    if (n < 0 || n >= kLocalFlagCount)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return ((local_flags_[n / 32] >> (n % 32)) & 1U) != 0;
}

// ---- Team policy ----

std::shared_ptr<const PolicyQxcInfo> ClientData::CurrentPolicy() {
    // Never gives null: without a policy, a default-built one is stored, and later callers share
    // it until ReplacePolicy. The caller's shared pointer keeps its object alive, so it can be
    // read without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!policy_)
        policy_ = std::make_shared<const PolicyQxcInfo>();
    return policy_;
}

std::shared_ptr<const PolicyQxcInfo> ClientData::GetPolicyInfo() {
    return CurrentPolicy();
}

void ClientData::ReplacePolicy(const QJsonObject& policy) {
    // Built outside the lock; the old object lives on with its readers.
    auto fresh = std::make_shared<const PolicyQxcInfo>(policy);
    // Declared outside the locked block so that, if this is the last reference, the old policy is
    // destroyed only after mutex_ is free again.
    std::shared_ptr<const PolicyQxcInfo> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(policy_);
        policy_ = std::move(fresh);
    }
}

bool ClientData::CheckPolicyA(int item, QJsonValue& value) {
    // The temporary shared pointer lasts until the call returns, so a policy replaced meanwhile is
    // still read to the end. The two checks below work the same way.
    return CurrentPolicy()->ParseUiControl(item, value);
}

bool ClientData::CheckPolicyB(int item, QJsonValue& value) {
    return CurrentPolicy()->ParseSecurityControl(item, value);
}

bool ClientData::CheckPolicyC(int item, QJsonValue& value) {
    return CurrentPolicy()->ParseFeatureControl(item, value);
}

// ---- Push channel, connection record, session-log values ----

void ClientData::SetPolicyInfo(const std::string& address, uint16_t pingPong, uint32_t keepAlive,
                               bool flag) {
    // Replaces the push channel values as a whole and leaves policy_ alone, so a reader never sees
    // the address of one call with the ping or keep-alive value of another.
    std::lock_guard<std::mutex> lock(mutex_);
    push_ = PushChannelServer{address, pingPong, keepAlive, flag};
}

PushChannelServer ClientData::GetPushChannelServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return push_;
}

void ClientData::SetCurrentConnection(const ConnectionInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = info;
}

ConnectionInfo ClientData::GetCurrentConnection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
}

void ClientData::SetSessionLogValues(const SessionLogValues& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_log_ = values;
}

SessionLogValues ClientData::GetSessionLogValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_log_;
}

// ---- Per-account settings ----
// The account name is copied under the store's lock; the settings are used
// after it is released.

void ClientData::SetAccountValue(const std::string& key, const QVariant& value,
                                 const std::string& group) {
    // An empty key would name the group itself and overwrite another value.
    if (key.empty())
        return;
    auto settings = GetUserSettings().lock();
    // The settings object is held only weakly and may be gone, for example during shutdown; the
    // value is then dropped without notice to the caller.
    if (!settings)
        return;
    settings->SetValue(UserSettings::AccountKey(UserSettings::AccountGroup(group), Latin1(key)),
                       value);
}

// An empty key or missing settings object gives an invalid QVariant, which the getters below turn
// into an empty text or 0.
QVariant ClientData::GetAccountValue(const std::string& key, const std::string& group) const {
    if (key.empty())
        return QVariant();
    auto settings = GetUserSettings().lock();
    if (!settings)
        return QVariant();
    return settings->Value(UserSettings::AccountKey(UserSettings::AccountGroup(group), Latin1(key)));
}

void ClientData::SetQapInviteMsgA(const std::string& text) {
    SetAccountValue(kSettingInviteMsg, QString::fromStdString(text), GetAccountName());
}

std::string ClientData::GetQapInviteMsgA() const {
    return GetAccountValue(kSettingInviteMsg, GetAccountName()).toString().toStdString();
}

// Here the account name is the key and the setting name the group, the reverse of the A pair;
// setter and getter must keep the same order. With no account name the key is empty, so nothing is
// stored and the getter returns an empty text.
void ClientData::SetQapInviteMsgB(const std::string& text) {
    SetAccountValue(GetAccountName(), QString::fromStdString(text), kSettingInviteMsg);
}

std::string ClientData::GetQapInviteMsgB() const {
    return GetAccountValue(GetAccountName(), kSettingInviteMsg).toString().toStdString();
}

void ClientData::SetQapConnectAsAdmin(int choice) {
    SetAccountValue(kKeyQapConnectAsAdmin, choice, GetAccountName());
}

int ClientData::GetQapConnectAsAdmin() const {
    return GetAccountValue(kKeyQapConnectAsAdmin, GetAccountName()).toInt();
}

// A choice that was never stored reads as 0 and so lands in the default, as does any number other
// than 1 and 2.
int ClientData::GetQapConnectAsAdminMode() const {
    switch (GetQapConnectAsAdmin()) {
        case 1:
            return 3;
        case 2:
            return 5;
        default:
            return 1;
    }
}

// ---- Launch-link parameters ----

void ClientData::SetUriParam(const std::string& key, const std::string& value) {
    // A repeated key overwrites its earlier value.
    uri_params_[key] = value;
}

// A missing key and a key with an empty value both give an empty text; HasUriParam tells them
// apart.
std::string ClientData::GetUriParam(const std::string& key) const {
    const auto it = uri_params_.find(key);
    return it == uri_params_.end() ? std::string() : it->second;
}

bool ClientData::HasUriParam(const std::string& key) const {
    return uri_params_.count(key) != 0;
}

std::unordered_map<std::string, std::string> ClientData::GetUriParams() const {
    return uri_params_;
}

void ClientData::ClearUriParams() {
    uri_params_.clear();
}

// ---- Teams ----

void ClientData::SetTeams(const std::string& account, const std::vector<TeamRecord>& records) {
    // The new list is built before the lock is taken, and the old one is released after it, when
    // the outer pointer goes out of scope. Readers wait only for the pointer swap.
    auto fresh = std::make_unique<TeamList>(account, records);
    std::unique_ptr<TeamList> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(teams_);
        teams_ = std::move(fresh);
    }
}

bool ClientData::UpdateTeams(const std::string& account, const std::vector<TeamRecord>& records,
                             const bool& full) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Merging needs a list to merge into, so SetTeams has to come first; until then the records
    // are ignored and false is returned.
    if (!teams_)
        return false;
    return teams_->Merge(account, records, full);
}

std::optional<TeamRecord> ClientData::GetTeam(const int& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!teams_)
        return std::nullopt;
    return teams_->FindTeam(kind);
}

bool ClientData::IsTeamActive(const int& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return teams_ && teams_->IsKindActive(kind);
}

// An active support team is enough by itself; an active main team counts only if it has the
// support-session property. The helpers lock mutex_ themselves, so this method must not hold it
// when calling them.
bool ClientData::HasAnyActiveTeam(int mode) const {
    if (mode != 0)
        return false;
    if (IsTeamActive(kTeamKindSupport))
        return true;
    return IsTeamActive(kTeamKindMain) &&
           GetTeamFeatureByKind(kTeamKindMain, kTeamPropertyHasSupportSessions);
}

bool ClientData::HasActiveMainTeam() const {
    return IsTeamActive(kTeamKindSupport);
}

bool ClientData::GetTeamFeatureByKind(const int& kind, const int& property) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a team list the pointer test ends the expression, so this query and those like it
    // answer false before SetTeams has run.
    return teams_ && teams_->HasTeamProperty(kind, property);
}

bool ClientData::IsMainTeamRole(const int& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return teams_ && teams_->TeamTypeIs(value);
}

bool ClientData::GetTeamFeatureBool(const int& kind, const int& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return teams_ && teams_->GetFeatureBool(kind, id);
}

int ClientData::GetTeamFeatureInt(const int& kind, const int& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives 0 without a team list, so a caller that must tell a missing feature from a stored 0
    // asks HasTeamFeature first, as the two methods below do.
    return teams_ ? teams_->GetFeatureInt(kind, id) : 0;
}

bool ClientData::HasTeamFeature(const int& kind, const int& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return teams_ && teams_->HasFeature(kind, id);
}

int ClientData::GetVideoProfileFeature(int kind, int computerKind) const {
    const bool support = computerKind == kServerKindSupport;
    const int profileId = support ? 51 : 23;  // "qap_video_profile" / "video_profile"
    const int performanceId =
        support ? 57 : 32;  // "qap_performance_profile" / "performance_profile"
    // A profile the team carries wins, even when its value is 0. Only without one does the
    // performance switch decide: a support computer with no feature 51 but feature 57 on gets 1.
    if (HasTeamFeature(kind, profileId))
        return GetTeamFeatureInt(kind, profileId);
    return GetTeamFeatureBool(kind, performanceId) ? 1 : 0;
}

int ClientData::GetFpsFeature(int kind, int computerKind) const {
    const bool support = computerKind == kServerKindSupport;
    const int fpsId = support ? 50 : 22;          // "qap_conn_fps" / "conn_fps"
    const int performanceId = support ? 59 : 34;  // "qap_performance_fps" / "performance_fps"
    // Same precedence as for the video profile, but the fallback is 3 with the performance switch
    // on and 2 with it off.
    if (HasTeamFeature(kind, fpsId))
        return GetTeamFeatureInt(kind, fpsId);
    return GetTeamFeatureBool(kind, performanceId) ? 3 : 2;
}

std::string ClientData::GetTeamDisplayName(int computerKind) const {
    bool useMain = true;
    if (computerKind == kServerKindSupport) {
        // An account with only a main team that runs attended-support
        // sessions speaks under its main alias.
        useMain = IsTeamActive(kTeamKindMain) && !IsTeamActive(kTeamKindSupport) &&
                  GetTeamFeatureByKind(kTeamKindMain, kTeamPropertyHasSupportSessions);
    }
    // Taken only now because the team queries above lock mutex_ themselves. The alias is copied
    // out before the guard is released.
    std::lock_guard<std::mutex> lock(mutex_);
    return useMain ? login_.main_alias : login_.support_alias;
}

// ---- Computers ----

namespace {

// Field-by-field equality of list records, so that a refresh touches only
// the computers a reply changed. The size checks stop the build when a field
// is added to a record without being compared here.
static_assert(sizeof(void*) != 8 || sizeof(NetInterfaceInfo) == 248,
              "compare the new field of NetInterfaceInfo in SameListFields");
// Like its neighbours, this check applies only where pointers have 8 bytes, since strings and
// vectors have other sizes elsewhere.
static_assert(sizeof(void*) != 8 || sizeof(HardwareInfo) == 240,
              "compare the new field of HardwareInfo in SameListFields");
static_assert(sizeof(void*) != 8 || sizeof(ServerTextRecord) == 96,
              "compare the new field of ServerTextRecord in SameListFields");
static_assert(sizeof(void*) != 8 || sizeof(ST_SERVERBASE) == 1192,
              "compare the new field of ST_SERVERBASE in SameListFields");

// std::tie collects references, so comparing two records copies no text. The resulting tuple must
// not outlive the record it was made from.
auto Tie(const NetInterfaceInfo& i) {
    return std::tie(i.port, i.ip_addr, i.relay_key_qxc, i.key, i.mac_addr, i.text5, i.fqdn, i.kind,
                    i.text9, i.gateway_relay);
}
auto Tie(const HardwareInfo& h) {
    return std::tie(h.manufacturer, h.brand, h.model, h.device, h.product, h.board, h.hardware,
                    h.res_w, h.res_h);
}
auto Tie(const ServerTextRecord& r) {
    return std::tie(r.text1, r.text2, r.text3);
}
// Leaves out hw_info, interfaces and records1, which SameListFields compares through their own Tie
// overloads. A new field of those types needs its comparison there, not here.
auto TieScalars(const ST_SERVERBASE& c) {
    return std::tie(c.kind, c.text1, c.name, c.host_name, c.dev_uuid, c.capability,
                    c.capability_hex, c.access_permission, c.version, c.force_auth, c.os,
                    c.extra_capability, c.online, c.number1, c.number2, c.flag1, c.pub_ip, c.port,
                    c.os_version, c.text2, c.text3, c.share_token, c.spid, c.text4, c.permission,
                    c.os_logon, c.logon_domain, c.logon_user, c.logon_now, c.note, c.number3,
                    c.number4, c.text5, c.number5, c.text6, c.flag3, c.flag4, c.flag5, c.text7,
                    c.qxs_type, c.aggregate_permission, c.number6, c.flag6, c.flag7, c.text8,
                    c.enforce_relay_url, c.tag_ids, c.numbers7, c.domains, c.connected, c.status);
}

template <typename T>
bool SameList(const std::vector<T>& a, const std::vector<T>& b) {
    // With both end iterators given, lists of different length are unequal and neither is read
    // past its end. Order counts: the same interfaces in another order are a change.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const T& x, const T& y) { return Tie(x) == Tie(y); });
}

bool SameListFields(const ST_SERVERBASE& a, const ST_SERVERBASE& b) {
    return TieScalars(a) == TieScalars(b) && Tie(a.hw_info) == Tie(b.hw_info) &&
           SameList(a.interfaces, b.interfaces) && SameList(a.records1, b.records1);
}

}  // namespace

// Call with mutex_ held, and use the pointer only while it stays held, because ClearServers may
// free the record afterwards. Even a plain query can change the slot here, as this is where parked
// list fields reach the record.
ClientDataServer* ClientData::FindListLocked(const std::string& devId) const {
    const auto it = servers_.find(devId);
    if (it == servers_.end())
        return nullptr;
    ListSlot& slot = it->second;
    if (slot.pending) {
        // An existing record is updated in place because it also carries view settings, details
        // and token data from other calls, which a newly built record would lack.
        if (slot.record)
            slot.record->UpdateFrom(*slot.pending);
        else
            slot.record = std::make_unique<ClientDataServer>(*slot.pending);
        // Pending fields must be applied once only. Left in place, they would be merged again at
        // each lookup and undo later changes, such as a bit set by UpdateServerStatusBits.
        slot.pending.reset();
    }
    return slot.record.get();
}

// Call with mutex_ held. The list is searched first, so a computer present in both maps is
// answered from its list record.
ClientDataServer* ClientData::FindBothLocked(const std::string& devId) const {
    if (ClientDataServer* r = FindListLocked(devId))
        return r;
    if (support_servers_.empty())
        return nullptr;
    const auto it = support_servers_.find(devId);
    return it == support_servers_.end() ? nullptr : it->second.get();
}

void ClientData::AddOrUpdateLocked(const ST_SERVERBASE& computer) {
    // Any list fields still pending are older than this computer's.
    if (ClientDataServer* r = FindListLocked(computer.dev_uuid)) {
        r->UpdateFrom(computer);
    } else {
        servers_.emplace(computer.dev_uuid,
                         ListSlot{std::make_unique<ClientDataServer>(computer), nullptr});
    }
    // Marks that the record no longer matches the last list reply. If that reply said offline and
    // this call says online, a next reply saying offline again would look unchanged and be
    // skipped; the mark makes UpdateServers apply it.
    diverged_.insert(computer.dev_uuid);
}

bool ClientData::AddOrUpdateServer(const ST_SERVERBASE& computer) {
    std::lock_guard<std::mutex> lock(mutex_);
    AddOrUpdateLocked(computer);
    return true;
}

// Works in three steps: collect the changed computers without mutex_, hand their fields to the
// slots under it, then recycle what was replaced. Computers absent from the reply stay in the
// store, as nothing is removed here. False is returned only for an empty reply.
bool ClientData::UpdateServers(const std::vector<std::shared_ptr<ST_SERVERBASE>>& computers) {
    if (computers.empty())
        return false;
    // Held to the end, so refreshes run one after another; it also guards last_list_ and
    // spare_list_, which are used without mutex_.
    std::lock_guard<std::mutex> refresh(refresh_mutex_);
    std::unordered_set<std::string> diverged;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the marks and leaves an empty set in one step. A computer that diverges after this
        // point is marked anew and handled by the next refresh.
        diverged.swap(diverged_);
    }
    // A forgotten computer counts as new below, so its fields are sent again even if the reply
    // repeats them. The store may well know it already, which the failed insert further down deals
    // with.
    for (const std::string& id : diverged)
        last_list_.erase(id);

    // Outside the store's lock: find what this reply changes, copy those
    // fields once, and make the map nodes of computers new to the list, so
    // that under the lock nothing is copied or allocated.
    struct Change {
        std::shared_ptr<const ST_SERVERBASE> fields;
        ListSlots::node_type node;  // for a computer the refresher has not seen
    };
    std::vector<Change> changes;
    ListSlots made;
    for (const auto& computer : computers) {
        if (!computer)
            continue;
        // For an unknown id this creates a null entry. Being a reference, last also updates
        // last_list_ when assigned, so a second entry with the same id in one reply is compared
        // with the first.
        auto& last = last_list_[computer->dev_uuid];
        if (last && SameListFields(*last, *computer))
            continue;
        // Must be read before last is assigned below, since afterwards it is no longer null.
        const bool seen = last != nullptr;
        if (!spare_list_.empty()) {
            // Assigning into a record of an earlier reply reuses its texts'
            // storage: a reply that changes every computer then allocates
            // about as little as updating the records in place did.
            std::shared_ptr<ST_SERVERBASE> reused = std::move(spare_list_.back());
            spare_list_.pop_back();
            *reused = *computer;
            last = std::move(reused);
        } else {
            last = std::make_shared<const ST_SERVERBASE>(*computer);
        }
        // Shares the pointer rather than the content: last_list_ and the store's slot then refer
        // to the same single copy of the fields.
        Change change{last, {}};
        // A map node can only be obtained from a map, so it is created in the scratch map and
        // taken straight out. The scratch map is therefore empty each time and the emplace cannot
        // meet a duplicate.
        if (!seen)
            change.node = made.extract(made.emplace(computer->dev_uuid, ListSlot{nullptr, last}).first);
        changes.push_back(std::move(change));
    }
    if (changes.empty())
        return true;

    // Fields a record had not taken yet are released after the lock.
    std::vector<std::shared_ptr<const ST_SERVERBASE>> superseded;
    // Each change adds at most one entry, so push_back never has to allocate while mutex_ is held.
    superseded.reserve(changes.size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Change& change : changes) {
            ListSlots::iterator it;
            if (change.node) {
                auto placed = servers_.insert(std::move(change.node));
                // The node brought its pending fields with it, so there is nothing to replace and
                // nothing to release.
                if (placed.inserted)
                    continue;
                // Known to the store after all (a service-token reply added
                // it): the node is freed after the lock.
                change.node = std::move(placed.node);
                it = placed.position;
            } else {
                it = servers_.find(change.fields->dev_uuid);
                // Adds an empty slot if the store lacks the computer, so the iterator is valid for
                // the exchange below.
                if (it == servers_.end())
                    it = servers_.emplace(change.fields->dev_uuid, ListSlot{}).first;
            }
            // Newer fields replace any still waiting. After two replies with no lookup between
            // them the record takes only the second, which loses nothing because each holds the
            // complete list fields.
            superseded.push_back(std::exchange(it->second.pending, change.fields));
        }
    }
    // Fields no record took and no longer listed are this refresher's alone
    // (the store's slot gave them up under the lock, last_list_ holds newer
    // ones): keep them for the next reply to assign into.
    spare_list_.clear();
    for (auto& fields : superseded) {
        // An entry is null when the slot had nothing waiting, for instance because a lookup had
        // already merged its fields.
        if (fields && fields.use_count() == 1)
            spare_list_.push_back(std::const_pointer_cast<ST_SERVERBASE>(std::move(fields)));
    }
    return true;
}

// Touches only the support computers. True means that a record was created or removed; false
// covers an update of an existing one, a failed allocation and a removal that found nothing. The
// mode is kept in 8 bits.
bool ClientData::AddServerFromUri(const ST_SERVERBASE& computer, const std::string& devId, int mode,
                                  bool add) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = support_servers_.find(devId);
    if (add) {
        if (it != support_servers_.end()) {
            // A known computer gets only its permission and system refreshed; its name, share
            // token and the rest stay as they were first added.
            it->second->permission = static_cast<uint8_t>(mode);
            it->second->os = computer.os;
            return false;
        }
        // Only the fields needed from a link are copied, and the device id doubles as the name.
        // The remaining fields keep what ST_SERVERBASE starts with.
        ST_SERVERBASE base;
        base.kind = kServerKindSupport;
        base.dev_uuid = computer.dev_uuid;
        base.name = computer.dev_uuid;
        base.share_token = computer.share_token;
        base.spid = computer.spid;
        base.aggregate_permission = computer.aggregate_permission;
        base.os = computer.os;
        base.permission = static_cast<uint8_t>(mode);
        // In C++17 the right side of the assignment is evaluated before operator[] adds the key,
        // so if building the record fails, no null entry is left for FindBothLocked to return.
        try {
            support_servers_[devId] = std::make_unique<ClientDataServer>(base);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    if (it == support_servers_.end())
        return false;
    support_servers_.erase(it);
    return true;
}

bool ClientData::GetServerInfo(const std::string& devId, ClientDataServer& out) {
    // The settings are read outside the store's lock; view_mutex_ keeps a
    // view setter from slipping between the read and the record's update.
    std::lock_guard<std::mutex> order(view_mutex_);
    std::string account;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const ClientDataServer* r = FindBothLocked(devId);
        if (!r)
            return false;
        out = *r;
        account = login_.account_name;
    }
    // Runs on the caller's copy with the account name copied above, so mutex_ is free while the
    // settings are read.
    out.Load(account.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the record may have been removed while mutex_ was free. The caller's
    // copy is complete either way, so the result is still true.
    if (ClientDataServer* r = FindBothLocked(devId))
        r->view = out.view;
    return true;
}

std::string ClientData::GetServerName(const std::string& devId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const ClientDataServer* r = FindBothLocked(devId);
    return r ? r->name : std::string();
}

// Stores the given detail in the list record rather than returning anything from it. An unknown
// computer is ignored and the result is still true.
bool ClientData::GetServerResolutions(const std::string& devId, const ST_QXSDETAILINFO& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ClientDataServer* r = FindListLocked(devId))
        r->AssignDetail(detail);
    return true;
}

int ClientData::GetServerTmmValue(const std::string& devId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const ClientDataServer* r = FindListLocked(devId);
    // An unknown computer gives 0, the same as a stored monitor value of 0.
    return r ? static_cast<int>(r->view.monitor) : 0;
}

bool ClientData::HasServerCapability(const std::string& devId, const int& n) const {
    // Refused before the cast below, which would turn -1 into bit number 4294967295.
    if (n < 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const ClientDataServer* r = FindListLocked(devId);
    return r && r->HasCapabilityBit(static_cast<uint32_t>(n));
}

bool ClientData::HasServerFeatureBit(const std::string& devId, const int& n) const {
    if (n < 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const ClientDataServer* r = FindListLocked(devId);
    return r && r->HasAggregatePermissionBit(static_cast<uint32_t>(n));
}

bool ClientData::SetServerTokenInfo(const std::string& devId, const ServerTokenTexts& texts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Token texts reach support computers too, whereas the token flags below are set on list
    // records only.
    if (ClientDataServer* r = FindBothLocked(devId))
        r->SetTokenTexts(texts);
    return true;
}

bool ClientData::SetServerTokenFlags(const std::string& devId, const ServerTokenFlags& flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ClientDataServer* r = FindListLocked(devId))
        r->SetTokenFlags(flags);
    return true;
}

void ClientData::UpdateServerStatusBits(const std::string& devId, bool set, const unsigned& mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup merges waiting list fields first, so an older status word cannot arrive after
    // this change and undo it.
    if (ClientDataServer* r = FindListLocked(devId)) {
        r->SetBit(mask, set);
        diverged_.insert(devId);  // the next list's status word wins again
    }
}

// Common path of the view setters: copy the view, let change edit it, store it in the record, then
// save it for the account. change runs with mutex_ held, so it must not call methods that lock it.
// An unknown computer gives false and nothing is saved.
template <typename Change>
bool ClientData::ChangeView(const std::string& devId, bool listOnly, Change change) {
    // Saved outside the store's lock; view_mutex_ keeps the saves of two
    // setters in the order of their changes.
    std::lock_guard<std::mutex> order(view_mutex_);
    std::string account;
    ClientDataServer saved;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ClientDataServer* r = listOnly ? FindListLocked(devId) : FindBothLocked(devId);
        if (!r)
            return false;
        // Starting from the record's own view keeps the settings that change does not touch.
        ServerViewSettings view = r->view;
        change(view);
        r->Assign(login_.account_name.c_str(), view, false);
        // Copied together with the view, so the save goes to the account under which the change
        // was made, even if the login changes once mutex_ is free.
        account = login_.account_name;
        saved.dev_uuid = r->dev_uuid;
        // Moved from only after Assign has used it. The scratch record gets just the id and the
        // view, which spares copying the whole computer.
        saved.view = std::move(view);
    }
    saved.Save(account.c_str());
    return true;
}

bool ClientData::SetServerResolution(const std::string& devId, const std::string& resolution) {
    return ChangeView(devId, false, [&](ServerViewSettings& v) { v.resolution = resolution; });
}

bool ClientData::SetServerShowRemoteCursor(const std::string& devId, int show) {
    return ChangeView(devId, false, [&](ServerViewSettings& v) {
        // Only the low byte counts: -1 switches the cursor on, while 256 leaves 0 and switches it
        // off.
        v.show_remote_cursor = static_cast<uint8_t>(show) != 0;
    });
}

bool ClientData::SetServerFps(const std::string& devId, const int& fps) {
    // The only setter restricted to list records: for a support computer it returns false and
    // saves nothing.
    return ChangeView(devId, true,
                      [&](ServerViewSettings& v) { v.fps = static_cast<uint32_t>(fps); });
}

bool ClientData::SetServerWindowRect(const std::string& devId, uint64_t first, uint64_t second) {
    return ChangeView(devId, false, [&](ServerViewSettings& v) {
        // Each argument packs two 32-bit numbers, the high half first: 0x0000006400000032 unpacks
        // to 100 and 50.
        v.window_size = {static_cast<uint32_t>(first >> 32), static_cast<uint32_t>(first),
                         static_cast<uint32_t>(second >> 32), static_cast<uint32_t>(second)};
    });
}

bool ClientData::SetServerWindowState(const std::string& devId, int x, int y) {
    return ChangeView(devId, false, [&](ServerViewSettings& v) {
        // Negative coordinates, as on a screen left of the main one, are kept modulo 2^32: -10 is
        // stored as 4294967286 and reads as -10 again when converted back to int.
        v.window_position = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    });
}

bool ClientData::SetServerMonitor(const std::string& devId, int monitor) {
    return ChangeView(devId, false,
                      [&](ServerViewSettings& v) { v.monitor = static_cast<uint32_t>(monitor); });
}

bool ClientData::SetServerFullscreen(const std::string& devId, bool fullscreen) {
    return ChangeView(devId, false, [&](ServerViewSettings& v) { v.fullscreen = fullscreen; });
}

bool ClientData::SetServerSizeRule(const std::string& devId, int rule) {
    return ChangeView(devId, false, [&](ServerViewSettings& v) {
        // Reduced to the low byte as for the remote cursor, then to a yes or no.
        v.size_rule = static_cast<uint8_t>(rule) != 0;
    });
}

// List, last reply and marks must go together. If last_list_ survived, an identical next reply
// would count as unchanged and the computers would not come back. refresh_mutex_ keeps a running
// refresh from refilling the store halfway.
void ClientData::ClearServers() {
    std::lock_guard<std::mutex> refresh(refresh_mutex_);
    ListSlots old;
    ListFields oldList;
    std::unordered_set<std::string> oldDiverged;
    oldList.swap(last_list_);
    spare_list_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping is quick whatever the size; the records are destroyed when the locals go out of
        // scope, after mutex_ has been released.
        old.swap(servers_);
        oldDiverged.swap(diverged_);
    }
}

// Needs no refresh_mutex_, since a refresh never touches the support computers. The old records
// are again freed after the lock.
void ClientData::ClearSupportServers() {
    ServerMap old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(support_servers_);
    }
}
