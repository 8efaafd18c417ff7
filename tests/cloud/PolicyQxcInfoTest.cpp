// Look-ups of single policy items over a policy reply's object.
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <functional>

#include "CoreTestSupport.h"
#include "common/PolicyQxcInfo.h"

namespace {

// Text that does not parse gives a null document, whose object() is empty. A broken fixture would
// therefore show as failures of the rows below that expect true, not as a parse error here.
QJsonObject PolicyFixture() {
    const std::string text =
        testsupport::ReadFile(testsupport::SourceDir() + "/tests/fixtures/policy.json");
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

using Parser = bool (PolicyQxcInfo::*)(int, QJsonValue&) const;

// One look-up over the fixture. The parser is a pointer to a const member function, so a single
// loop can drive the look-ups of all three groups; the group text only labels failures.
struct PolicyCase {
    const char* group;
    Parser parser;
    int item;
    bool answer;
    QJsonValue value;  // expected value; the sentinel when it must stay unchanged
};

// A string that no successful row expects, so a look-up that writes anything before answering
// false is caught by the comparison.
const QJsonValue kUntouched(QStringLiteral("untouched"));

}  // namespace

// Item numbers have gaps: "ui" answers 7 and 11 but refuses 4, 12 and -1. An unknown number must
// answer false even though its group is present.
TEST(PolicyQxcInfo, ItemsOfEachGroupOverTheFixture) {
    const PolicyQxcInfo policy(PolicyFixture());
    const PolicyCase cases[] = {
        {"ui", &PolicyQxcInfo::ParseUiControl, 0, true, QJsonValue(true)},
        {"ui", &PolicyQxcInfo::ParseUiControl, 1, true, QJsonValue(false)},
        {"ui", &PolicyQxcInfo::ParseUiControl, 2, true, QJsonValue(true)},
        {"ui", &PolicyQxcInfo::ParseUiControl, 3, true, QJsonValue(QStringLiteral("yes"))},
        {"ui", &PolicyQxcInfo::ParseUiControl, 7, true, QJsonValue(true)},
        {"ui", &PolicyQxcInfo::ParseUiControl, 11, true,
         QJsonValue(QStringLiteral("https://invite.example/join"))},
        {"ui", &PolicyQxcInfo::ParseUiControl, 4, false, kUntouched},
        {"ui", &PolicyQxcInfo::ParseUiControl, 12, false, kUntouched},
        {"ui", &PolicyQxcInfo::ParseUiControl, -1, false, kUntouched},
        {"security", &PolicyQxcInfo::ParseSecurityControl, 4, true, QJsonValue(true)},
        {"security", &PolicyQxcInfo::ParseSecurityControl, 5, true, QJsonValue(false)},
        {"security", &PolicyQxcInfo::ParseSecurityControl, 6, true, QJsonValue(true)},
        {"security", &PolicyQxcInfo::ParseSecurityControl, 0, false, kUntouched},
        {"security", &PolicyQxcInfo::ParseSecurityControl, 7, false, kUntouched},
        {"feature", &PolicyQxcInfo::ParseFeatureControl, 0, true, QJsonValue(true)},
        {"feature", &PolicyQxcInfo::ParseFeatureControl, 4, true, QJsonValue(2)},
        {"feature", &PolicyQxcInfo::ParseFeatureControl, 6, true, QJsonValue(false)},
        {"feature", &PolicyQxcInfo::ParseFeatureControl, 7, true, QJsonValue(true)},
        {"feature", &PolicyQxcInfo::ParseFeatureControl, 1, false, kUntouched},
        {"feature", &PolicyQxcInfo::ParseFeatureControl, 5, false, kUntouched},
    };
    for (const auto& c : cases) {
        // Starts afresh for each row, so a value written by one row cannot make the next one pass.
        QJsonValue value = kUntouched;
        // The inner parentheses are required: a call binds tighter than .*, so without them this
        // would not compile.
        EXPECT_EQ((policy.*c.parser)(c.item, value), c.answer) << c.group << " item " << c.item;
        EXPECT_EQ(value, c.value) << c.group << " item " << c.item;
    }
}

// Items 1 to 3 live in the nested "conn_bubble" object, so its absence must count like an absent
// group for them while item 0, held directly in "ui_control", still answers.
TEST(PolicyQxcInfo, MissingGroupOrBubbleObjectAnswersFalseAndKeepsTheValue) {
    QJsonObject withoutBubble = PolicyFixture();
    // toObject() returns a copy. Removing the key changes only that copy until it is inserted back
    // under the same name.
    QJsonObject ui = withoutBubble.value(QStringLiteral("ui_control")).toObject();
    ui.remove(QStringLiteral("conn_bubble"));
    withoutBubble.insert(QStringLiteral("ui_control"), ui);
    const PolicyQxcInfo noBubble(withoutBubble);
    for (int item : {1, 2, 3}) {
        QJsonValue value = kUntouched;
        EXPECT_FALSE(noBubble.ParseUiControl(item, value)) << item;
        EXPECT_EQ(value, kUntouched) << item;
    }
    QJsonValue value = kUntouched;
    EXPECT_TRUE(noBubble.ParseUiControl(0, value));  // the group itself is still there

    // A group that is absent, or is not an object, answers false for its items.
    QJsonObject wrongType;
    // Only "security_control" has the wrong type here; the other two groups are absent, so this
    // one policy covers both conditions.
    wrongType.insert(QStringLiteral("security_control"), QJsonValue(true));
    // The items 0, 4 and 6 all answer true over the fixture, so a false answer here comes from the
    // group and not from the number.
    const std::pair<std::function<bool(const PolicyQxcInfo&, QJsonValue&)>, const char*> asks[] = {
        {[](const PolicyQxcInfo& p, QJsonValue& v) { return p.ParseUiControl(0, v); }, "ui"},
        {[](const PolicyQxcInfo& p, QJsonValue& v) { return p.ParseSecurityControl(4, v); },
         "security"},
        {[](const PolicyQxcInfo& p, QJsonValue& v) { return p.ParseFeatureControl(6, v); },
         "feature"},
    };
    for (const PolicyQxcInfo& policy : {PolicyQxcInfo(), PolicyQxcInfo(wrongType)}) {
        for (const auto& ask : asks) {
            QJsonValue v = kUntouched;
            EXPECT_FALSE(ask.first(policy, v)) << ask.second;
            EXPECT_EQ(v, kUntouched) << ask.second;
        }
    }
}

// A present group turns a missing key into an answer of true with a null value, unlike a missing
// group, which answers false. Callers must therefore be ready for null after true.
TEST(PolicyQxcInfo, ItemMissingFromAPresentGroupReadsNull) {
    QJsonObject policy;
    policy.insert(QStringLiteral("feature_control"), QJsonObject());
    QJsonValue value = kUntouched;
    EXPECT_TRUE(PolicyQxcInfo(policy).ParseFeatureControl(6, value));
    // QJsonObject::value gives Undefined for a missing key, and isNull() is false for Undefined,
    // so this holds the look-up to a real Null.
    EXPECT_TRUE(value.isNull());
}

TEST(PolicyQxcInfo, LaterReplyMergesKeyByKey) {
    const QJsonObject first = PolicyFixture();
    // Three kinds of change at once: a key inside a nested object, an explicit null over a value,
    // and a number in place of a whole group.
    const QJsonObject later = QJsonDocument::fromJson(R"({
        "ui_control": {"conn_bubble": {"show_file_bubble": false}, "show_os_logon": null},
        "feature_control": 3
    })")
                                  .object();
    const PolicyQxcInfo merged(PolicyQxcInfo::Merged(first, later));
    QJsonValue v;
    EXPECT_TRUE(merged.ParseUiControl(2, v));
    EXPECT_EQ(v, QJsonValue(false));  // replaced inside the nested object
    EXPECT_TRUE(merged.ParseUiControl(1, v));
    EXPECT_EQ(v, QJsonValue(false));  // kept from the first reply
    // The fixture has true for this item and v holds false from the check before, so null can only
    // come from the later reply: an explicit null overwrites and is not skipped.
    EXPECT_TRUE(merged.ParseUiControl(0, v));
    EXPECT_TRUE(v.isNull());
    EXPECT_TRUE(merged.ParseSecurityControl(4, v));  // a group the later reply lacks
    EXPECT_EQ(v, QJsonValue(true));
    v = QJsonValue(QStringLiteral("default"));
    EXPECT_FALSE(merged.ParseFeatureControl(6, v));  // no longer an object
    // Where the two sides are not both objects, the later value replaces the group whole; the
    // fixture's feature items are gone.
    EXPECT_EQ(merged.Policy().value(QStringLiteral("feature_control")), QJsonValue(3));
}
