// Merging a team reply into the team list, and reading features out of a
// team's feature JSON.
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "core/TeamList.h"

namespace {

// Fills each field with a fixed or derived value, so a test can tell from the value alone which
// record a field came from. Kind 2 with the name "support" gives id_text "id-support", team_id 102
// and type_name "support_team". Any kind other than 1 gets that same type name, kind 3 included.
TeamRecord Team(int kind, const std::string& name) {
    TeamRecord r;
    r.kind = kind;
    r.id_text = "id-" + name;
    r.name = name;
    r.owner_email = name + "@owner.example";
    r.role = "member";
    r.privilege = 0x10;
    r.team_type = 1;
    r.team_id = 100 + kind;
    r.qap_sessions = 1;
    r.type_name = kind == 1 ? "teamline_team" : "support_team";
    r.feature_json = "{\"chat\":true}";
    return r;
}

}  // namespace

TEST(TeamListMerge, RefreshesKeptTeamsRemovesMissingOnesAndAppendsNewKinds) {
    // Both values of the flag must give the same records apart from id_text, team_type and
    // qap_sessions, so the whole scenario runs twice on a fresh list.
    for (bool full : {false, true}) {
        TeamList list("old@acct", {Team(1, "main"), Team(2, "support")});
        // The same kind as a listed team but different in its other fields, so each expectation
        // below shows whether the old or the new value won.
        TeamRecord support2 = Team(2, "support2");
        support2.role = "admin";
        support2.team_type = 7;
        support2.qap_sessions = 9;
        support2.privilege = 0x99;
        support2.team_id = 555;
        support2.feature_json = "{\"chat\":false}";
        support2.type_name = "";
        TeamRecord third = Team(3, "third");
        EXPECT_TRUE(list.Merge("new@acct", {support2, third}, full));

        EXPECT_EQ(list.Account(), "new@acct");
        const std::vector<TeamRecord> records = list.Records();
        // Kind 1 is absent from the reply and goes, kind 2 stays, and kind 3 is appended: 2 - 1 +
        // 1 = 2. The check has to stop the test on failure because records[0] and records[1] are
        // indexed afterwards.
        ASSERT_EQ(records.size(), 2u) << full;
        const TeamRecord& kept = records[0];
        EXPECT_EQ(kept.kind, 2);
        EXPECT_EQ(kept.name, "support2");
        EXPECT_EQ(kept.owner_email, "support2@owner.example");
        EXPECT_EQ(kept.role, "admin");
        // Only one of the two field groups follows the reply.
        EXPECT_EQ(kept.id_text, full ? "id-support" : "id-support2") << full;
        // The opposite choice to id_text: a full merge takes 7 from the reply and keeps the old
        // id, a partial one keeps 1 and takes the new id.
        EXPECT_EQ(kept.team_type, full ? 7 : 1) << full;
        EXPECT_EQ(kept.qap_sessions, full ? 9 : 1) << full;
        // Never taken from the reply.
        EXPECT_EQ(kept.privilege, 0x10u);
        EXPECT_EQ(kept.team_id, 102);
        EXPECT_EQ(kept.type_name, "support_team");
        EXPECT_EQ(kept.feature_json, "{\"chat\":true}");
        EXPECT_EQ(records[1].kind, 3);
        EXPECT_EQ(records[1].name, "third");
        EXPECT_FALSE(list.IsKindActive(1));
    }
}

TEST(TeamListMerge, EmptyListTakesTheNewRecordsWhole) {
    TeamList list("acct", {});
    TeamRecord a = Team(2, "s");
    TeamRecord b = Team(1, "m");
    // Even with the flag false, a kind that was not listed brings its feature_json and privilege
    // along, which a kept team never takes over. The order is that of the reply, kind 2 before
    // kind 1, not sorted by kind.
    list.Merge("acct", {a, b}, false);
    const auto records = list.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, 2);
    EXPECT_EQ(records[0].feature_json, a.feature_json);
    EXPECT_EQ(records[0].privilege, a.privilege);
    EXPECT_EQ(records[1].name, "m");
}

TEST(TeamFeatureSet, MalformedTextsAndOutOfRangeIds) {
    const TeamFeatureSet set;
    struct Case {
        std::string json;
        int id;
        bool b;
        int i;
        bool has;
    } cases[] = {
        {R"({"chat":true,"conn_fps":12})", 2, true, 0, true},
        {R"({"chat":true,"conn_fps":12})", 22, false, 12, true},
        {R"({"chat":true,"conn_fps":"12"})", 22, false, 0, true},  // not a number
        {R"({"chat":true,"conn_fps":2.5})", 22, false, 0, true},   // not an integer
        {R"({"chat":null})", 2, false, 0, true},                   // null is present
        {R"({"chat":true})", 0, false, 0, false},
        {R"({"chat":true})", 61, false, 0, true},  // names no key
        {R"({"chat":true})", 1000, false, 0, true},
        {R"({"chat":true})", -1, false, 0, false},
        {R"({"chat":true})", -100000, false, 0, false},
        {"{}", 2, false, 0, false},
        {"{\"chat\":tru", 2, false, 0, false},
        {"[true]", 2, false, 0, false},
        {"", 2, false, 0, false},
        // Bytes that are not UTF-8 are read as Latin-1: keys still match.
        {"{\"chat\":true,\"note\":\"\xe9\xff\"}", 2, true, 0, true},
    };
    // Each row puts one id to all three readers, because they can disagree: a numeric 12 reads as
    // false, 12 and present, while a null reads as false, 0 and present.
    for (const auto& c : cases) {
        EXPECT_EQ(set.GetFeatureBool(c.id, c.json), c.b) << c.json << " id " << c.id;
        EXPECT_EQ(set.GetFeatureInt(c.id, c.json), c.i) << c.json << " id " << c.id;
        EXPECT_EQ(set.HasFeature(c.id, c.json), c.has) << c.json << " id " << c.id;
    }
}
