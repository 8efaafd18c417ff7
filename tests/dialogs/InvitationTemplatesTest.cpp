// The template reply reader and the list built from it, without a dialog.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "dialogs/InvitationTemplates.h"

namespace {

QJsonObject Json(const std::string& text) {
    // Text that is not valid JSON gives an empty object here, not an error, so a typo in a reply
    // literal shows up as a refused ApplyReply(), the same as a reply without data.
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// Flattens the entries to (text, data) pairs so that a whole list compares in one line, order
// included. A separator becomes "---", and the enabled flag is dropped, so tests that care about
// it look at Entries() themselves.
std::vector<std::pair<std::string, int>> Listed(const InvitationTemplates& t, bool local = false) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : t.Entries(local))
        out.push_back({e.separator ? "---" : e.text.toStdString(), e.data});
    return out;
}

using Listing = std::vector<std::pair<std::string, int>>;

TEST(InvitationTemplatesTest, GlobalEntryNeedsTeamTemplates) {
    // An empty list and an absent key must come out the same: no "Global Template" entry.
    for (const char* team : {R"("team_templates":[],)", ""}) {
        SCOPED_TRACE(team);
        InvitationTemplates t;
        ASSERT_TRUE(t.ApplyReply(Json(std::string(R"({"data":{)") + team +
                                      R"("corvantis_template":{"subject":"S","text":"T"},)"
                                      R"("allow_customization":true}})")));
        EXPECT_EQ(Listed(t), (Listing{{"New Invitation Template", -3}}));
        // The service's own template is still what the global kind shows.
        EXPECT_EQ(t.Global().subject, "S");
    }
}

TEST(InvitationTemplatesTest, CustomizationDecidesCustomEntriesAndTheNewEntry) {
    const std::string customs =
        R"("customized_templates":[{"id":4,"name":"May","updated_at":"2024-05-01T10:00:00Z"},)"
        R"({"id":5,"name":"June","updated_at":"2024-06-01T09:00:00Z"}])";
    InvitationTemplates off;
    ASSERT_TRUE(off.ApplyReply(Json(R"({"data":{"allow_customization":false,)" + customs + "}}")));
    const auto offEntries = off.Entries(true);
    // Passing true adds the local template's entry. With customization off, May and June stay out
    // although the reply carries them, and the new entry is still listed but disabled.
    EXPECT_EQ(Listed(off, true), (Listing{{"Saved Local Template", -2}, {"---", 0},
                                          {"New Invitation Template", -3}}));
    EXPECT_FALSE(offEntries.back().enabled);

    InvitationTemplates on;
    ASSERT_TRUE(on.ApplyReply(Json(
        R"({"data":{"allow_customization":true,"team_templates":[{"id":7,"subject":"a"}],)" +
        customs + "}}")));
    // June, updated a month after May, is listed ahead of it although the reply sends May first.
    // Custom entries carry their own id as data; the built-in ones use negative numbers, so the
    // two cannot be confused as long as ids are positive.
    EXPECT_EQ(Listed(on), (Listing{{"Global Template", -1}, {"June", 5}, {"May", 4}, {"---", 0},
                                   {"New Invitation Template", -3}}));
    EXPECT_TRUE(on.Entries(false).back().enabled);
}

TEST(InvitationTemplatesTest, AbsentKeysKeepEarlierValuesAndFirstTeamTemplateWins) {
    InvitationTemplates t;
    ASSERT_TRUE(t.ApplyReply(Json(
        R"({"result":20200,"data":{"allow_customization":true,)"
        R"("team_templates":[{"id":9,"subject":"first","text":"1"},{"id":2,"subject":"second"}],)"
        R"("customized_templates":[{"id":3,"name":"A"},{"id":3,"name":"A2"},{"id":8,"name":"B"}]}})")));
    // First means first in the reply, not lowest id: 9 wins over 2.
    EXPECT_EQ(t.Global().subject, "first");
    EXPECT_EQ(t.Global().name, "Global Template");
    // A repeated id stands for one template, the later one.
    EXPECT_EQ(t.CustomCount(), 2u);
    EXPECT_EQ(t.Custom(3)->name, "A2");

    // Null customization and absent lists change nothing.
    ASSERT_TRUE(t.ApplyReply(Json(R"({"data":{"allow_customization":null}})")));
    EXPECT_TRUE(t.CustomizationAllowed());
    EXPECT_EQ(t.CustomCount(), 2u);
    // The team templates stay: the global entry still shows the first.
    EXPECT_EQ(t.Global().subject, "first");
    // No data object: nothing at all.
    EXPECT_FALSE(t.ApplyReply(Json(R"({"result":20200,"data":null})")));
    EXPECT_FALSE(t.ApplyReply(Json(R"({"result":20200})")));
    EXPECT_EQ(t.CustomCount(), 2u);
    // Wrongly typed values read as empty, never as something else.
    ASSERT_TRUE(t.ApplyReply(Json(R"({"data":{"customized_templates":{"id":1}}})")));
    // A key that is present with the wrong type replaces the list with an empty one, so the count
    // drops from 2 to 0; an absent key would have kept both.
    EXPECT_EQ(t.CustomCount(), 0u);
}

TEST(InvitationTemplatesTest, SavedIdOfCreateAndUpdateReplies) {
    // Three outcomes to keep apart: the id itself, 0 when the data object lacks an id, and no
    // value when there is no data object at all.
    EXPECT_EQ(InvitationTemplates::SavedId(Json(R"({"data":{"id":12}})")), 12);
    EXPECT_EQ(InvitationTemplates::SavedId(Json(R"({"data":{}})")), 0);
    EXPECT_EQ(InvitationTemplates::SavedId(Json(R"({"data":null})")), std::nullopt);
    EXPECT_EQ(InvitationTemplates::SavedId(Json(R"({"result":20200})")), std::nullopt);
}

}  // namespace
