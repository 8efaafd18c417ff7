// The allow and block lists as the device-list request carries them: built-in
// tables, the user's settings and the request's own classes and ids.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "UsbClientTestSupport.h"
#include "constants/UsbTables.h"
#include "usb/RemoteUSBCheckList.h"

namespace {

using usbclienttest::Numbers;

using usbclienttest::UsbClientTest;

// Ids in table order, because the tests compare whole lists and not sets. The cast to uint32_t
// comes before the one to double, so an id with its top bit set is expected as a large positive
// number, as JSON has to carry it.
std::vector<double> AllDefaultIds() {
    std::vector<double> out;
    for (const auto& row : kUsbDefaultAllowDevices)
        out.push_back(double(uint32_t(row.second)));
    return out;
}

class CheckListTest : public UsbClientTest {
protected:
    // Settings are read at the moment LoadSettings runs, so a value must be set before Load() to
    // have an effect.
    void Set(const char* key, const char* value) {
        GetUserSettings().lock()->SetValue(key, QString::fromUtf8(value));
    }
    // The two objects of one request, loaded as the service client loads them.
    struct Lists {
        // What ToJson returned for each list: false means that it wrote no object, so a test
        // asserts these before it looks inside.
        bool hasAllow = false, hasBlock = false;
        QJsonObject allow, block;
    };
    // Reset and the class filter come before the settings, since Reset decides whether the allow
    // list takes any user rules. The second argument of LoadSettings picks the kind of rule: 0 for
    // classes, 1 for ids, 2 for push entries. The block list gets neither Reset nor filter, so its
    // rules load whatever userRulesOn says.
    Lists Load(bool userRulesOn = true, std::vector<uint32_t> filter = {}) {
        RemoteUSBCheckList allow(true), block(false);
        allow.Reset(userRulesOn);
        allow.ApplyClassFilter(filter, true);
        allow.LoadSettings("StubClassAllow", 0, true);
        allow.LoadSettings("StubSpecific", 1, false);
        allow.LoadSettings("StubPushEID", 2, false);
        block.LoadSettings("StubClassBlock", 0, true);
        block.LoadSettings("StubSpecificBlock", 1, false);
        Lists lists;
        lists.hasAllow = allow.ToJson(lists.allow, filter, {});
        lists.hasBlock = block.ToJson(lists.block, {}, {});
        return lists;
    }
};

TEST_F(CheckListTest, NothingSetGivesTheBuiltInTables) {
    const Lists lists = Load();
    ASSERT_TRUE(lists.hasAllow);
    ASSERT_TRUE(lists.hasBlock);
    EXPECT_EQ(Numbers(lists.allow["class"]), (std::vector<double>{3, 7, 11}));
    EXPECT_EQ(Numbers(lists.allow["vid_pid"]), AllDefaultIds());
    EXPECT_EQ(Numbers(lists.allow["vid_pid"]).size(), 41u);
    EXPECT_FALSE(lists.allow.contains("push_mode_list"));
    EXPECT_EQ(Numbers(lists.block["class"]), std::vector<double>{});
    EXPECT_EQ(Numbers(lists.block["vid_pid"]), (std::vector<double>{0, 93295936}));
    // Plain unsigned numbers in the text, never strings or negatives.
    const std::string text = QJsonDocument(lists.allow).toJson().toStdString();
    EXPECT_NE(text.find("1094459667"), std::string::npos) << text;  // 413C2113
}

TEST_F(CheckListTest, UserSettingsTable) {
    struct Case {
        const char* key;
        const char* value;
        std::vector<double> classes;     // expected allow "class"
        std::vector<double> extraIds;    // expected ids after the 41 built-in ones
    };
    // Expected classes start with the user's new ones, then the built-in 3, 7, 11. In the first
    // row 7 and 0b (11) are dropped as duplicates and only 8 is added. 046DC52B adds nothing
    // because it is built in. 1234ABCD and 1234abcd are one value, kept once. Colon, dash and
    // blank inside an id are skipped, so "12:34-ab cd" is the same id again. "11" is read as hex,
    // giving 17.
    const std::vector<Case> cases = {
        // 7 and 11 are built in already; hex, so 08 is 8.
        {"StubClassAllow", "0x07; 0b,,08", {8, 3, 7, 11}, {}},
        {"StubSpecific", "046DC52B", {3, 7, 11}, {}},
        {"StubSpecific", "1234ABCD,1234abcd", {3, 7, 11}, {double(0x1234ABCD)}},
        {"StubSpecific", "12:34-ab cd", {3, 7, 11}, {double(0x1234ABCD)}},
        {"StubClassAllow", "11", {17, 3, 7, 11}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Both keys are removed each time, or the value of one row would still be set when the
        // next row sets the other key.
        GetUserSettings().lock()->Remove("StubClassAllow");
        GetUserSettings().lock()->Remove("StubSpecific");
        Set(c.key, c.value);
        const Lists lists = Load();
        EXPECT_EQ(Numbers(lists.allow["class"]), c.classes);
        std::vector<double> ids = AllDefaultIds();
        ids.insert(ids.end(), c.extraIds.begin(), c.extraIds.end());
        EXPECT_EQ(Numbers(lists.allow["vid_pid"]), ids);
    }
}

// An entry is 16 hex digits: the upper eight are the device id, the lower eight the endpoint.
// 046DC52B gives 74302763 and 00000081 gives 129. Unlike classes and ids, equal push entries are
// not merged.
TEST_F(CheckListTest, PushEntriesAreKeptTwiceAsWritten) {
    Set("StubPushEID", "046DC52B00000081;046DC52B00000081");
    const Lists lists = Load();
    const QJsonArray push = lists.allow["push_mode_list"].toArray();
    ASSERT_EQ(push.size(), 2);
    for (const auto& entry : push) {
        EXPECT_EQ(entry.toObject()["vid_pid"].toDouble(), 74302763.0);
        EXPECT_EQ(entry.toObject()["endpointid"].toDouble(), 129.0);
    }
}

// Both loads return false, and only the log tells them apart: a text made of separators has
// content but yields no rule, while the key that was not set is reported as empty.
TEST_F(CheckListTest, SeparatorsOnlyIsNotEmptyButGivesNothing) {
    Set("StubClassAllow", ",,;");
    RemoteUSBCheckList allow(true);
    EXPECT_FALSE(allow.LoadSettings("StubClassAllow", 0, true));
    EXPECT_EQ(capture_->Count("Setting is empty."), 0);
    EXPECT_FALSE(allow.LoadSettings("StubSpecific", 1, false));
    EXPECT_EQ(capture_->Count("[LoadSettings] [RemoteUSB] Setting is empty."), 1);
}

TEST_F(CheckListTest, UserRulesOffStillSendsBuiltInsAndBlockRules) {
    Set("StubClassAllow", "08");
    Set("StubClassBlock", "09");
    Set("StubSpecificBlock", "11112222");
    const Lists lists = Load(false);
    EXPECT_EQ(Numbers(lists.allow["class"]), (std::vector<double>{3, 7, 11}));
    EXPECT_EQ(Numbers(lists.allow["vid_pid"]), AllDefaultIds());
    // The block list has no built-in class, so the user's 9 stands alone, while the user's id
    // follows the two built-in ones.
    EXPECT_EQ(Numbers(lists.block["class"]), std::vector<double>{9});
    EXPECT_EQ(Numbers(lists.block["vid_pid"]),
              (std::vector<double>{0, 93295936, double(0x11112222)}));
    EXPECT_GE(capture_->Count("Ignored to load settings."), 1);
}

TEST_F(CheckListTest, ClassFilterAndRequestValues) {
    // {7}: class 7, no id; the request's classes replace the built-in ones
    // and its ids follow the others.
    RemoteUSBCheckList allow(true);
    allow.ApplyClassFilter({7}, true);
    QJsonObject out;
    ASSERT_TRUE(allow.ToJson(out, {}, {}));
    EXPECT_EQ(Numbers(out["class"]), std::vector<double>{7});
    EXPECT_EQ(Numbers(out["vid_pid"]), std::vector<double>{});
    QJsonObject withRequest;
    // The filter {7} left no ids, so the request's id stands alone. 0xFFFFFFFF must come out as
    // 4294967295 and not as -1.
    ASSERT_TRUE(allow.ToJson(withRequest, {3}, {0xFFFFFFFFu}));
    EXPECT_EQ(Numbers(withRequest["class"]), std::vector<double>{3});
    EXPECT_EQ(Numbers(withRequest["vid_pid"]), std::vector<double>{4294967295.0});
}

TEST_F(CheckListTest, PushEntriesAloneWriteNoObject) {
    RemoteUSBCheckList allow(true);
    // No built-in class or id passes the filter {99}, which leaves the push rule as the only
    // content. ToJson then returns false and must not touch the object it was given.
    allow.ApplyClassFilter({99}, true);
    ASSERT_TRUE(allow.AddRule(0x046DC52B00000081ull, RemoteUSBCheckList::kRulePush));
    QJsonObject out{{"untouched", true}};
    EXPECT_FALSE(allow.ToJson(out, {}, {}));
    EXPECT_EQ(out, (QJsonObject{{"untouched", true}}));
}

// Duplicates are looked for on the full 64-bit value, but only the low 32 bits are written.
// 0x100000003 differs from the built-in 3 and is accepted, then is cut to 3, so the list holds 3
// twice. A plain 3 is refused as a duplicate.
TEST_F(CheckListTest, WideValuesAreNeverDuplicatesAndAreCut) {
    RemoteUSBCheckList allow(true);
    EXPECT_TRUE(allow.AddRule(0x100000003ull, RemoteUSBCheckList::kRuleClass));
    EXPECT_FALSE(allow.AddRule(3, RemoteUSBCheckList::kRuleClass));
    QJsonObject out;
    ASSERT_TRUE(allow.ToJson(out, {}, {}));
    EXPECT_EQ(Numbers(out["class"]), (std::vector<double>{3, 3, 7, 11}));
}

}  // namespace
