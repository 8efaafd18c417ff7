// Team look-ups through the store over the two-team fixture: which team a
// feature id reads, the frame-rate and video-profile pairs, roles and the
// display name.
#include <string>
#include <vector>

#include "core/ClientData.h"
#include "CoreTestSupport.h"

namespace {

std::string Fixture(const char* name) {
    return testsupport::ReadFile(testsupport::SourceDir() + "/tests/fixtures/" + name);
}

// Later tests lean on these values: the lower-case role, team type 3 and a session count above
// zero each decide an answer in the role, activity and display name checks.
TeamRecord MainTeam(const std::string& json) {
    TeamRecord r;
    r.kind = kTeamKindMain;
    r.name = "Main";
    r.role = "admin";
    r.team_type = 3;
    r.qap_sessions = 2;
    r.type_name = "teamline_team";
    r.feature_json = json;
    return r;
}

// Leaves the team type and session count at the record's defaults, so whatever a support team
// changes in the answers comes from its being there, not from sessions.
TeamRecord SupportTeam(const std::string& json) {
    TeamRecord r;
    r.kind = kTeamKindSupport;
    r.name = "Support";
    r.role = "member";
    r.type_name = "support_team";
    r.feature_json = json;
    return r;
}

// kNone means SetTeams is not called at all, so the store has no team list rather than an empty
// one.
enum class Teams { kBoth, kMainOnly, kSupportOnly, kNone };

void Install(ClientData& store, Teams teams) {
    std::vector<TeamRecord> records;
    if (teams == Teams::kBoth || teams == Teams::kMainOnly)
        records.push_back(MainTeam(Fixture("team_features_main.json")));
    if (teams == Teams::kBoth || teams == Teams::kSupportOnly)
        records.push_back(SupportTeam(Fixture("team_features_support.json")));
    if (teams != Teams::kNone)
        store.SetTeams("acct", records);
}

}  // namespace

// Kind 4 chooses a team for each id. Ids from 38 up read the support team when there is one and
// otherwise the main team; lower ids read the main team only. So with both teams id 45 reads the
// support team and id 8 the main team, and with only a support team id 8 finds nothing. Kinds 1
// and 2 name their team directly.
TEST(ClientDataTeams, WhichTeamAFeatureIdReads) {
    struct Case {
        Teams teams;
        int kind;
        int id;
        bool b;
        int i;
        // Says whether the chosen team was found, not whether the id names a key: 61 is true when
        // the team exists. A negative id is false even then.
        bool has;
        const char* why;
    } cases[] = {
        {Teams::kBoth, 4, 45, true, 0, true, "support team's qap_viewonly"},
        {Teams::kBoth, 4, 8, true, 0, true, "main team's share_screen despite a support team"},
        {Teams::kMainOnly, 4, 45, false, 0, true,
         "main team's qap_viewonly without a support team"},
        {Teams::kBoth, 4, 50, false, 12, true, "support team's qap_conn_fps"},
        {Teams::kBoth, 4, 22, false, 5, true, "main team's conn_fps"},
        {Teams::kBoth, 4, 37, true, 0, true, "37 is below the attended-support ids"},
        {Teams::kBoth, 4, 38, false, 0, true, "38 is the first attended-support id"},
        {Teams::kBoth, 1, 45, false, 0, true, "kind 1 is always the main team"},
        {Teams::kBoth, 2, 8, false, 0, true, "kind 2 is always the support team"},
        {Teams::kSupportOnly, 4, 8, false, 0, false, "kind 4 never falls back to the support team"},
        {Teams::kSupportOnly, 1, 8, false, 0, false, "no main team"},
        {Teams::kBoth, 3, 8, false, 0, false, "no team of kind 3"},
        {Teams::kBoth, 4, 61, false, 0, true, "61 names no key; the team exists"},
        {Teams::kBoth, 1, 200, false, 0, true, "far above 60; the team exists"},
        {Teams::kSupportOnly, 1, 61, false, 0, false, "61 without the chosen team"},
        {Teams::kBoth, 4, -1, false, 0, false, "negative id"},
        {Teams::kBoth, 1, -1000, false, 0, false, "negative id"},
        {Teams::kNone, 4, 8, false, 0, false, "no team list"},
    };
    for (const auto& c : cases) {
        ClientData store;
        Install(store, c.teams);
        // Both getters are asked about the same id because a value answers only in its own type:
        // id 45 holds a boolean and reads 0 as a number, while id 50 holds 12 and reads false as a
        // boolean.
        EXPECT_EQ(store.GetTeamFeatureBool(c.kind, c.id), c.b) << c.why;
        EXPECT_EQ(store.GetTeamFeatureInt(c.kind, c.id), c.i) << c.why;
        EXPECT_EQ(store.HasTeamFeature(c.kind, c.id), c.has) << c.why;
    }
}

TEST(ClientDataTeams, UnreadableFeatureJsonAnswersNothingForEveryId) {
    // An empty object counts as unreadable, just like cut-off text, an array or null.
    // HasTeamFeature is therefore false although the team itself is in the list.
    for (const std::string json : {"{\"chat\": tr", "{}", "[]", "null", ""}) {
        ClientData store;
        store.SetTeams("acct", {MainTeam(json)});
        // 60 is the last id that names a key, so the loop covers every named feature.
        for (int id = 0; id <= 60; ++id) {
            EXPECT_FALSE(store.GetTeamFeatureBool(1, id)) << json << " " << id;
            EXPECT_EQ(store.GetTeamFeatureInt(1, id), 0) << json << " " << id;
            EXPECT_FALSE(store.HasTeamFeature(1, id)) << json << " " << id;
        }
    }
}

// The numeric key is looked at first. If it is present but not a number the answer is 0, with no
// fall back: "fast" beside a true performance_fps gives 0, not 3. Only when it is absent does the
// performance flag choose, 3 or 2 for the frame rate and 1 or 0 for the profile.
TEST(ClientDataTeams, FrameRateAndVideoProfilePairs) {
    struct Case {
        std::string json;
        // Kind 3 reads only the keys with the qap_ prefix and never falls back to the plain ones:
        // in the last row conn_fps is 9, yet the answer is the default 2.
        int computerKind;
        int fps;
        int profile;
    } cases[] = {
        {R"({"conn_fps": 9, "video_profile": 2})", 0, 9, 2},
        {R"({"conn_fps": "fast", "performance_fps": true})", 0, 0, 0},  // present but not a number
        {R"({"performance_fps": true, "performance_profile": true})", 0, 3, 1},
        {R"({"performance_fps": false, "performance_profile": false})", 0, 2, 0},
        {R"({"chat": true})", 2, 2, 0},
        // Computers reached by a support code read the attended-support pair.
        {R"({"qap_conn_fps": 4, "conn_fps": 9, "qap_video_profile": 3, "video_profile": 2})", 3, 4,
         3},
        {R"({"qap_performance_fps": true, "conn_fps": 9, "qap_performance_profile": true})", 3, 3,
         1},
        {R"({"conn_fps": 9, "video_profile": 2})", 3, 2, 0},
    };
    for (const auto& c : cases) {
        ClientData store;
        // Only a main team is installed, so the qap_ keys are read from its JSON when there is no
        // support team.
        store.SetTeams("acct", {MainTeam(c.json)});
        EXPECT_EQ(store.GetFpsFeature(kTeamKindForSupport, c.computerKind), c.fps) << c.json;
        EXPECT_EQ(store.GetVideoProfileFeature(kTeamKindForSupport, c.computerKind), c.profile)
            << c.json;
    }
}

TEST(ClientDataTeams, NoTeamListAnswersNothing) {
    ClientData store;
    EXPECT_FALSE(store.IsTeamActive(1));
    // The same 2 that a team without any frame-rate key gives, so callers get a usable number
    // before a team list arrives.
    EXPECT_EQ(store.GetFpsFeature(4, 0), 2);
    EXPECT_EQ(store.GetVideoProfileFeature(4, 0), 0);
    EXPECT_FALSE(store.GetTeam(1).has_value());
    EXPECT_FALSE(store.HasAnyActiveTeam(0));
    EXPECT_FALSE(store.GetTeamFeatureByKind(1, 2));
    EXPECT_FALSE(store.IsMainTeamRole(0));
    EXPECT_FALSE(store.UpdateTeams("acct", {MainTeam("{}")}, false));
    EXPECT_FALSE(store.IsTeamActive(1));  // an update does not create a list
}

TEST(ClientDataTeams, RolesPropertiesAndActiveTeams) {
    ClientData store;
    TeamRecord main = MainTeam("{}");
    store.SetTeams("acct", {main});
    // The second argument picks a property: 1 asks for the owner role, 2 for the admin role and 4
    // for sessions. 0 and 6 lie outside the known properties and answer false.
    EXPECT_TRUE(store.GetTeamFeatureByKind(1, 2));   // "admin"
    EXPECT_FALSE(store.GetTeamFeatureByKind(1, 1));  // not "owner"
    EXPECT_TRUE(store.GetTeamFeatureByKind(1, 4));   // has attended-support sessions
    EXPECT_FALSE(store.GetTeamFeatureByKind(1, 5));
    EXPECT_FALSE(store.GetTeamFeatureByKind(1, 0));
    EXPECT_FALSE(store.GetTeamFeatureByKind(1, 6));
    EXPECT_TRUE(store.IsMainTeamRole(3));
    EXPECT_FALSE(store.IsMainTeamRole(4));
    EXPECT_TRUE(store.HasAnyActiveTeam(0));  // main team with sessions
    // Kept as callers rely on it: this asks for the support team.
    EXPECT_FALSE(store.HasActiveMainTeam());

    main.role = "Admin";
    // The store keeps its own copy of the records, so the changed team has to be handed over again
    // with SetTeams to have an effect.
    main.qap_sessions = 0;
    store.SetTeams("acct", {main});
    EXPECT_FALSE(store.GetTeamFeatureByKind(1, 2));  // role names are case-sensitive
    EXPECT_FALSE(store.HasAnyActiveTeam(0));

    store.SetTeams("acct", {main, SupportTeam("{}")});
    // A main team without sessions does not count as active, as checked above, so it is the added
    // support team that turns this answer true.
    EXPECT_TRUE(store.HasAnyActiveTeam(0));
    EXPECT_TRUE(store.HasActiveMainTeam());
    // Only mode 0 can answer true here; the other modes say no even with both teams present.
    for (int mode : {1, 2, -1})
        EXPECT_FALSE(store.HasAnyActiveTeam(mode)) << mode;

    const auto team = store.GetTeam(2);
    ASSERT_TRUE(team.has_value());
    EXPECT_EQ(team->name, "Support");

    // A team reply refreshes names without touching features.
    TeamRecord renamed = SupportTeam("{\"chat\":true}");
    renamed.name = "Helpdesk";
    // Unlike SetTeams, an update works on the list already held: a team in the reply takes its new
    // name but keeps its old feature_json, and a team missing from the reply is dropped.
    EXPECT_TRUE(store.UpdateTeams("acct", {renamed}, false));
    EXPECT_EQ(store.GetTeam(2)->name, "Helpdesk");
    EXPECT_EQ(store.GetTeam(2)->feature_json, "{}");
    EXPECT_FALSE(store.IsTeamActive(1));  // not in the reply: removed
}

// Kind 0 shows the main alias. Kind 3 shows the support alias, except when the list holds just a
// main team that has sessions, because that team then does the support work.
TEST(ClientDataTeams, DisplayNameTable) {
    struct Case {
        std::vector<TeamRecord> teams;
        int computerKind;
        const char* expected;
    } cases[] = {
        {{}, 3, "support alias"},
        {{}, 0, "main alias"},
        {{MainTeam("{}"), SupportTeam("{}")}, 0, "main alias"},
        {{MainTeam("{}")}, 3, "main alias"},  // only a main team, with sessions
        {{MainTeam("{}"), SupportTeam("{}")}, 3, "support alias"},
        {{SupportTeam("{}")}, 3, "support alias"},
    };
    TeamRecord noSessions = MainTeam("{}");
    noSessions.qap_sessions = 0;
    // Runs one pass beyond the table on purpose. The extra pass tests the main team without
    // sessions and must leave through continue before cases[n] is read.
    for (size_t n = 0; n <= std::size(cases); ++n) {
        ClientData store;
        store.SetProfileStrings("Name", "main alias", "support alias");
        if (n == std::size(cases)) {
            store.SetTeams("acct", {noSessions});
            EXPECT_EQ(store.GetTeamDisplayName(3), "support alias");
            continue;
        }
        // An empty row skips SetTeams, so it tests a store that never received a team list.
        if (!cases[n].teams.empty())
            store.SetTeams("acct", cases[n].teams);
        EXPECT_EQ(store.GetTeamDisplayName(cases[n].computerKind), cases[n].expected) << n;
    }
}
