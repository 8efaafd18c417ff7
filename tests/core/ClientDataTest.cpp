// The state store's account values: feature bits, local flags, the typed
// self-hosted address, per-account settings in the INI file, launch-link
// parameters and the team policy.
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "core/ClientData.h"
#include "CoreTestSupport.h"

namespace {

// The lines of one "[section]" of the INI text.
std::vector<std::string> Section(const std::string& ini, const std::string& name) {
    // Each heading line switches collection on or off, so the keys of the next section never mix
    // with the wanted one. For "[acct]", "InviteMsg=join me", "[other]", "x=1", the result for
    // "acct" is just "InviteMsg=join me". A name that has no heading gives an empty list.
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& line : testsupport::SplitLines(ini)) {
        if (!line.empty() && line[0] == '[') {
            inside = line == "[" + name + "]";
            continue;
        }
        if (inside && !line.empty())
            out.push_back(line);
    }
    return out;
}

// Compares whole lines, so a key whose value has extra text at its end does not count as found.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// The text is one hexadecimal number with its lowest digit last. "8", fourteen zeros and "1" make
// 16 digits, or 64 bits, so bits 63 and 0 are set. "1" before sixteen zeros is bit 64, which shows
// that strings longer than 64 bits are kept whole. Bit numbers below zero or above 94 answer false
// even when every digit is f.
TEST(ClientDataBits, FeatureBitTable) {
    struct Case {
        std::string hex;
        int bit;
        bool expected;
    } cases[] = {
        {"8" + std::string(14, '0') + "1", 0, true},
        {"8" + std::string(14, '0') + "1", 63, true},
        {"8" + std::string(14, '0') + "1", 1, false},
        {"8" + std::string(14, '0') + "1", 64, false},
        {"1" + std::string(16, '0'), 64, true},
        {"1" + std::string(16, '0'), 0, false},
        {"ff", 0, true},
        {"ff", 7, true},
        {"ff", 8, false},
        {"ff", 64, false},
        {std::string(32, 'f'), 94, true},
        {std::string(32, 'f'), 95, false},  // beyond the testable bits
        {std::string(32, 'f'), -1, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        // A new store for each row, so bits of an earlier string can't answer for a later one.
        ClientData store;
        store.SetTeamFeatureBits(c.hex);
        EXPECT_EQ(store.HasFeatureBit(c.bit), c.expected) << c.hex << " bit " << c.bit;
    }
}

// Of the flags tried here only 16 starts set. The neighbours 15 and 17 catch a shift by one, -16
// catches a lost sign, and 1000 and -1 show that numbers out of range answer false.
TEST(ClientDataBits, FreshStoreLocalFlags) {
    ClientData store;
    const std::pair<int, bool> cases[] = {{16, true},   {0, false},   {15, false}, {17, false},
                                          {54, false},  {68, false},  {69, false}, {-1, false},
                                          {-16, false}, {1000, false}};
    for (const auto& [flag, expected] : cases) {
        EXPECT_EQ(store.TestLocalFlag(flag), expected) << flag;
    }
}

// Typed schemes are dropped, even two in a row, and the stored address is https with an explicit
// port, 443 when none was typed. A port is read as a leading number, so a space or plus before it
// and text after it are accepted, but its value must lie in 1 to 65535. 70000 must be refused and
// not wrapped to 4464 in the 16-bit field. An IPv6 host needs its brackets and keeps them in the
// stored host.
TEST(ClientDataHostline, TypedAddressTable) {
    struct Case {
        std::string typed;
        bool result;
        std::string host;
        uint16_t port;
        std::string address;
    } cases[] = {
        {"http://host", true, "host", 443, "https://host:443"},
        {"https://host:8443", true, "host", 8443, "https://host:8443"},
        {"host", true, "host", 443, "https://host:443"},
        {"https://http://host", true, "host", 443, "https://host:443"},
        {"host:8443/path", true, "host", 8443, "https://host:8443"},  // the number ends there
        {"host: +8443", true, "host", 8443, "https://host:8443"},
        {"host:65535", true, "host", 65535, "https://host:65535"},
        {"https://[::1]:8443", true, "[::1]", 8443, "https://[::1]:8443"},
        {"[fe80::1]", true, "[fe80::1]", 443, "https://[fe80::1]:443"},
        // Refused: nothing stored.
        {"", false, "", 0, ""},
        {"http://", false, "", 0, ""},
        {"host:abc", false, "", 0, ""},
        {"host:", false, "", 0, ""},
        {"host:0", false, "", 0, ""},
        {"host:70000", false, "", 0, ""},
        {"host:-443", false, "", 0, ""},
        {"host:99999999999999999999", false, "", 0, ""},
        {"::1", false, "", 0, ""},
        {"[::1", false, "", 0, ""},
        {"[]:443", false, "", 0, ""},
        {"[::1]x", false, "", 0, ""},
        {"[::1]:0", false, "", 0, ""},
        // No host, valid port: the port is stored, the host stays empty.
        {":8443", false, "", 8443, ""},
    };
    for (const auto& c : cases) {
        ClientData store;
        // The result alone doesn't tell whether the store changed: ":8443" returns false and yet
        // leaves its port behind. That is why every row compares all three stored fields as well.
        EXPECT_EQ(store.SetHostlineServerUrl(c.typed), c.result) << c.typed;
        const LoginInfo info = store.GetLoginInfo();
        EXPECT_EQ(info.hostline_host, c.host) << c.typed;
        EXPECT_EQ(info.hostline_port, c.port) << c.typed;
        EXPECT_EQ(info.server_address, c.address) << c.typed;
    }
}

TEST(ClientDataHostline, RefusedAddressKeepsThePreviousOne) {
    // One store serves the whole loop on purpose: each refusal has to leave the good address
    // intact for the next one.
    ClientData store;
    ASSERT_TRUE(store.SetHostlineServerUrl("https://good:8443"));
    for (const char* bad : {"http://", "good:0", "good:70000", "good:x"}) {
        EXPECT_FALSE(store.SetHostlineServerUrl(bad)) << bad;
        const LoginInfo info = store.GetLoginInfo();
        EXPECT_EQ(info.hostline_host, "good") << bad;
        EXPECT_EQ(info.hostline_port, 8443) << bad;
        // The composed address is checked beside its parts, so a refusal can't leave the two out
        // of step.
        EXPECT_EQ(info.server_address, "https://good:8443") << bad;
    }
}

TEST(ClientDataAccount, ProfileKeepLoginAndDefaults) {
    ClientData store;
    EXPECT_TRUE(store.GetKeepLogin());  // keep-login starts set
    const LoginInfo initial = store.GetLoginInfo();
    EXPECT_EQ(initial.number1, 30000u);
    EXPECT_EQ(initial.text1, "0x707");
    store.SetKeepLogin(false);
    EXPECT_FALSE(store.GetKeepLogin());
    // The first service string becomes the account name. The profile name set next is kept apart
    // from it, so GetAccountName still gives "acct" and not "Name".
    store.SetServiceStrings("acct", "secret", "");
    store.SetProfileStrings("Name", "Main Alias", "Support Alias");
    // The three results come back through output arguments of the same type. Three different texts
    // make a swapped pair show up.
    std::string name, mainAlias, supportAlias;
    EXPECT_TRUE(store.GetProfileStrings(name, mainAlias, supportAlias));
    EXPECT_EQ(name, "Name");
    EXPECT_EQ(mainAlias, "Main Alias");
    EXPECT_EQ(supportAlias, "Support Alias");
    EXPECT_EQ(store.GetAccountName(), "acct");
    EXPECT_EQ(store.GetCurrentConnection().server.kind, 2);
    EXPECT_EQ(store.GetCurrentConnection().number, -1);
}

// These cases write account settings to the INI file, so each one needs the private folder that
// AppDirTest sets up.
class ClientDataSettings : public AppDirTest {};

// The two texts are stored in mirrored places. Text A is the key "InviteMsg" in the account's own
// section; text B is a key named after the account in the section "InviteMsg". Swapping section
// and key in either accessor would break settings files already written.
TEST_F(ClientDataSettings, InvitationTextsLandInTheirSections) {
    ClientData store;
    store.SetServiceStrings("acct", "pw", "");
    store.SetQapInviteMsgA("join me");
    store.SetQapInviteMsgB("second text");
    EXPECT_EQ(store.GetQapInviteMsgA(), "join me");
    EXPECT_EQ(store.GetQapInviteMsgB(), "second text");

    GetUserSettings().lock()->Sync();  // the file, not the object's memory
    const std::string ini = testsupport::ReadFile(SettingsPath());
    EXPECT_TRUE(HasLine(Section(ini, "acct"), "InviteMsg=join me")) << ini;
    EXPECT_TRUE(HasLine(Section(ini, "InviteMsg"), "acct=second text")) << ini;

    // Another account sees neither.
    store.SetServiceStrings("other", "pw", "");
    // Both getters look up the signed-in account at the time of the call, so changing the account
    // is enough to hide the first one's texts; nothing has to be cleared.
    EXPECT_EQ(store.GetQapInviteMsgA(), "");
    EXPECT_EQ(store.GetQapInviteMsgB(), "");
}

// The mode is twice the choice plus one for the choices 0, 1 and 2, giving 1, 3 and 5. Other
// choices, such as 7 or -1, fall back to mode 1, the same as with nothing stored.
TEST_F(ClientDataSettings, ConnectAsAdminModeTable) {
    ClientData store;
    store.SetServiceStrings("acct", "pw", "");
    EXPECT_EQ(store.GetQapConnectAsAdmin(), 0);
    EXPECT_EQ(store.GetQapConnectAsAdminMode(), 1);  // nothing stored
    const std::pair<int, int> cases[] = {{0, 1}, {1, 3}, {2, 5}, {7, 1}, {-1, 1}};
    for (const auto& [choice, mode] : cases) {
        store.SetQapConnectAsAdmin(choice);
        // The choice is handed back as it was set, even when it is out of range; only the mode is
        // brought back to a known value.
        EXPECT_EQ(store.GetQapConnectAsAdmin(), choice);
        EXPECT_EQ(store.GetQapConnectAsAdminMode(), mode) << choice;
    }
    GetUserSettings().lock()->Sync();  // the file, not the object's memory
    const std::string ini = testsupport::ReadFile(SettingsPath());
    // The last row leaves -1 behind. Finding it in the file shows that the raw choice is stored
    // and not the mode worked out from it.
    EXPECT_TRUE(HasLine(Section(ini, "acct"), "QAPCnntAsAdmin=-1")) << ini;
}

TEST_F(ClientDataSettings, AccountValuesUseLatin1NamesAndRefuseAnEmptyKey) {
    ClientData store;
    // The byte e9 is a whole letter in Latin-1, but followed by "@" it is broken UTF-8. Decoded as
    // UTF-8 it would turn into a replacement character, and different accounts could then share
    // one section.
    const std::string account = "caf\xe9@example";  // not UTF-8
    store.SetAccountValue("Key", 5, account);
    EXPECT_EQ(store.GetAccountValue("Key", account).toInt(), 5);
    // A missing key gives an invalid value, which a caller can tell from a stored 0.
    EXPECT_FALSE(store.GetAccountValue("Missing", account).isValid());

    // With no account signed in, the second invitation text has no key to
    // go under; it must not overwrite the group's other values.
    store.SetAccountValue("acct", QStringLiteral("kept"), "InviteMsg");
    // No account was set on this store, so its name is empty while the section "InviteMsg" already
    // holds a value for "acct".
    store.SetQapInviteMsgB("lost");
    EXPECT_EQ(store.GetAccountValue("acct", "InviteMsg").toString(), QStringLiteral("kept"));
    EXPECT_EQ(store.GetQapInviteMsgB(), "");
}

TEST(ClientDataUri, SecondValueOfAKeyWins) {
    ClientData store;
    store.SetUriParam("uuid", "first");
    store.SetUriParam("uuid", "second");
    store.SetUriParam("account", "a");
    EXPECT_EQ(store.GetUriParam("uuid"), "second");
    // Three calls leave two entries, because the second "uuid" replaces the first one and is not
    // added beside it.
    EXPECT_EQ(store.GetUriParams().size(), 2u);
    store.ClearUriParams();
    EXPECT_FALSE(store.HasUriParam("uuid"));
}

TEST(ClientDataPolicy, SameObjectUntilANewPolicyIsInstalled) {
    ClientData store;
    // Holding this pointer keeps the first policy object alive after ReplacePolicy, which the
    // checks further down depend on.
    const auto first = store.GetPolicyInfo();
    ASSERT_TRUE(first);
    // Compares the pointers, not the contents: repeated calls hand out the same object until a
    // policy is installed.
    EXPECT_EQ(store.GetPolicyInfo(), first);
    // The value is filled beforehand so that a failed check can be seen to leave it alone.
    QJsonValue value(QStringLiteral("default"));
    EXPECT_FALSE(store.CheckPolicyA(0, value));  // empty policy: readers keep their default
    EXPECT_EQ(value, QJsonValue(QStringLiteral("default")));

    const std::string text =
        testsupport::ReadFile(testsupport::SourceDir() + "/tests/fixtures/policy.json");
    store.ReplacePolicy(QJsonDocument::fromJson(QByteArray::fromStdString(text)).object());
    // Three separate values, so a check that wrote nothing can't pass on the result of the one
    // before it.
    QJsonValue ui, security, feature;
    EXPECT_TRUE(store.CheckPolicyA(1, ui));
    EXPECT_EQ(ui, QJsonValue(false));
    EXPECT_TRUE(store.CheckPolicyB(4, security));
    EXPECT_EQ(security, QJsonValue(true));
    EXPECT_TRUE(store.CheckPolicyC(7, feature));
    EXPECT_EQ(feature, QJsonValue(true));

    // A reader that still holds the old policy sees it unchanged.
    EXPECT_TRUE(first->Policy().isEmpty());
    // Replacing installs another object and does not edit the current one, so readers need no lock
    // while they use a policy they hold.
    EXPECT_NE(store.GetPolicyInfo(), first);

    // This policy carries a single setting. CheckPolicyC(7) goes from true to false with it, while
    // the security value of the earlier policy has to vanish; a merge would have kept it.
    QJsonObject quicOff;
    quicOff.insert(QStringLiteral("feature_control"), QJsonObject{{"qap_quic", false}});
    store.ReplacePolicy(quicOff);
    EXPECT_TRUE(store.CheckPolicyC(7, feature));
    EXPECT_EQ(feature, QJsonValue(false));
    EXPECT_FALSE(store.CheckPolicyB(4, security));  // the whole policy was replaced
}

TEST(ClientDataPush, PolicyInfoAndSessionLogValues) {
    ClientData store;
    // The interval numbers differ so that a mix-up shows: 30 must come back as ping_pong and 60 as
    // keep_alive.
    store.SetPolicyInfo("wss://push.example", 30, 60, false);
    const PushChannelServer push = store.GetPushChannelServer();
    EXPECT_EQ(push.address, "wss://push.example");
    EXPECT_EQ(push.ping_pong, 30);
    EXPECT_EQ(push.keep_alive, 60u);
    store.SetSessionLogValues(SessionLogValues{1, 77, true});
    EXPECT_EQ(store.GetSessionLogValues().session_id, 77u);
}
