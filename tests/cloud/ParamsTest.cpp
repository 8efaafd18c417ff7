// Request parameters by kind, read back into pairs.
#include <map>
#include <stdexcept>

#include "core/ClientData.h"
#include "ServiceTestSupport.h"
#include "constants/LookupConstants.h"
#include "common/Formatting.h"
#include "core/GlobalObjects.h"
#include "common/SettingsCipher.h"
#include "common/SystemQuery.h"

namespace {

using Pairs = std::map<std::string, std::string>;

Pairs Parse(const std::string& text) {
    Pairs pairs;
    if (text.empty())
        return pairs;
    for (const auto& piece : SplitString(text, "&")) {
        const size_t eq = piece.find('=');
        EXPECT_TRUE(pairs.emplace(piece.substr(0, eq), piece.substr(eq + 1)).second) << piece;
    }
    return pairs;
}

}  // namespace

class ParamsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        SetCipherClock([] { return int64_t{1700000000123}; });
        service_->device_id_ = "dev-1";
        service_->host_name_ = "host";
        service_->os_name_ = "Debian 12";
        service_->mac_address_ = "AABBCC";
        service_->account_name_ = "a+b@x.y";
        service_->password_ = "pw";
    }
    void TearDown() override {
        SetCipherClock(nullptr);
        ServiceTest::TearDown();
    }
    Pairs Build(int kind) {
        service_->request_kind_ = kind;
        return Parse(service_->BuildRequestParams());
    }
    static std::string KeyNumber(int table) {
        std::string key;
        return std::to_string(table == 3 ? PickKeyFromTableB(key) : PickKeyFromTableA(key));
    }
    static std::string Cipher(const std::string& plain, int table) {
        std::string text;
        EncryptWithKeyIndex(plain, text, table);
        return PercentEncode(text);
    }
};

TEST_F(ParamsTest, SignInModes) {
    const std::string cap = CapabilityHex(kClientCapabilityBits).toStdString();
    // Cloud edition: E1 with the enciphered password.
    Pairs p = Build(0);
    EXPECT_EQ(p, (Pairs{{"email", "a%2Bb%40x.y"},
                        {"password", Cipher("pw", 2)},
                        {"auth_i", KeyNumber(2)},
                        {"auth_m", "E1"},
                        {"os", "6"},
                        {"dev_uuid", "dev-1"},
                        {"dev_name", "host"},
                        {"auto_login", "0"},
                        {"capability_hex", cap},
                        {"security_method", "0"},
                        {"security_code", ""},
                        {"security_trust", "0"}}));

    // Single sign-on token: no auth_i.
    service_->xauth_token_ = "sso tok";
    p = Build(0);
    EXPECT_EQ(p["auth_m"], "sso");
    EXPECT_EQ(p["password"], "sso%20tok");
    EXPECT_EQ(p.count("auth_i"), 0u);
    service_->xauth_token_.clear();

    // Launch credentials in the cloud edition: the link's (already
    // enciphered) password as held, still E1.
    auto data = GetClientData().lock();
    data->SetUriParam("auth_m", "E3");
    data->SetUriParam("auth_i", "42");
    data->SetUriParam("password", "pw");
    p = Build(0);
    EXPECT_EQ(p["auth_m"], "E1");
    EXPECT_EQ(p["auth_i"], "42");
    EXPECT_EQ(p["password"], "pw");

    // Self-hosted: E3 with launch credentials, E2 (table B key) without.
    SetSetting("host-line", true);
    p = Build(0);
    EXPECT_EQ(p["auth_m"], "E3");
    data->ClearUriParams();
    p = Build(0);
    EXPECT_EQ(p["auth_m"], "E2");
    EXPECT_EQ(p["auth_i"], KeyNumber(3));
    EXPECT_EQ(p["password"], Cipher("pw", 3));
    const int number = std::stoi(p["auth_i"]);
    EXPECT_GE(number, 100);
    EXPECT_LT(number, 200);
    SetSetting("host-line", false);
    EXPECT_LT(std::stoi(Build(0)["auth_i"]), 100);

    // A link that is not the source of the password, or whose key number
    // is not a whole 32-bit number, is ignored with a log line: the
    // password is enciphered here as always and nothing is thrown.
    struct Case {
        const char* what;
        const char* authI;
        const char* linkPassword;  // null: the link carries none
    };
    const Case cases[] = {
        {"not a number", "abc", "pw"},
        {"trailing text", "7x", "pw"},
        {"empty", "", "pw"},
        {"above 32 bits", "2147483648", "pw"},
        {"below 32 bits", "-2147483649", "pw"},
        {"no password in the link", "42", nullptr},
        {"another password typed", "42", "link-secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data->ClearUriParams();
        data->SetUriParam("auth_m", "E3");
        data->SetUriParam("auth_i", c.authI);
        if (c.linkPassword)
            data->SetUriParam("password", c.linkPassword);
        service_->request_kind_ = 0;
        std::string built;
        EXPECT_NO_THROW(built = service_->BuildRequestParams());
        p = Parse(built);
        EXPECT_EQ(p["auth_m"], "E1");
        EXPECT_EQ(p["auth_i"], KeyNumber(2));
        EXPECT_EQ(p["password"], Cipher("pw", 2));
    }
    // The store outlives the test: later tests must not see this link.
    data->ClearUriParams();
}

TEST_F(ParamsTest, RefreshTokenAndTwoStepFields) {
    service_->refresh_token_ = "rt";
    SetSetting("KeepLogin", false);
    Pairs p = Build(0);
    EXPECT_EQ(p["auto_login"], "1");
    EXPECT_EQ(p["refresh_token"], "rt");

    // Signed in (state 2): no two-step fields.
    service_->signed_in_ = true;
    p = Build(0);
    EXPECT_EQ(p.count("security_method"), 0u);
    // Trust set: sent once with "1", then "0" while not signed in.
    service_->signed_in_ = false;
    service_->trust_flag_ = true;
    service_->two_sv_method_ = 2;
    service_->two_sv_code_ = "123456";
    p = Build(0);
    EXPECT_EQ(p["security_trust"], "1");
    EXPECT_EQ(p["security_method"], "2");
    EXPECT_EQ(p["security_code"], "123456");
    EXPECT_FALSE(service_->trust_flag_);
    EXPECT_EQ(Build(0)["security_trust"], "0");
}

TEST_F(ParamsTest, OtherKinds) {
    auto data = GetClientData().lock();
    const std::string ua = PercentEncode(GetUserAgent());

    EXPECT_EQ(
        Build(3),
        (Pairs{
            {"dev_uuid", "dev-1"}, {"share_mode", "1"}, {"simple_mode", "2"}, {"category", "3"}}));
    EXPECT_EQ(Build(1), (Pairs{{"dev_uuid", "dev-1"},
                               {"name", "host"},
                               {"platform", "Debian%2012"},
                               {"macaddr", "AABBCC"},
                               {"capability_hex", CapabilityHex(kClientCapabilityBits).toStdString()},
                               {"infra_gen_status", "50462722"}}));

    // Kind 5: "file" once.
    SessionLogValues values;
    values.session_type = 2;
    data->SetSessionLogValues(values);
    service_->token_record_.server.Reset(0);
    Pairs p = Build(5);
    EXPECT_EQ(p["multi_session"], "file");
    EXPECT_EQ(p["category"], "4");
    EXPECT_EQ(Build(5)["multi_session"], "remote");
    service_->token_record_.server.Reset(2);
    service_->token_record_.server.share_token = "st";
    EXPECT_EQ(Build(5)["category"], "3");

    // Kind 6: the record's computer, with the lookup fields.
    service_->token_record_.server.dev_uuid = "their-uuid";
    EXPECT_EQ(Build(6), (Pairs{{"dev_uuid", "their-uuid"},
                               {"category", "3"},
                               {"version", ua},
                               {"build_mode", "official"}}));

    // Kind 11 by action.
    service_->action_target_uuid_ = "t-1";
    service_->action_text_ = "New name";
    service_->action_code_ = kQxcActionRename;
    EXPECT_EQ(Build(11),
              (Pairs{{"action_code", "rename_qxs"}, {"dev_uuid", "t-1"}, {"name", "New%20name"}}));
    service_->action_code_ = kQxcActionNote;
    EXPECT_EQ(Build(11)["note"], "New%20name");
    service_->action_code_ = kQxcActionReboot;
    service_->reboot_mode_ = static_cast<REBOOT_MODE_DEF>(2);
    EXPECT_EQ(Build(11),
              (Pairs{{"action_code", "reboot_qxs"}, {"dev_uuid", "t-1"}, {"mode", "2"}}));
    service_->action_code_ = kQxcActionNone;
    service_->reboot_mode_ = kRebootModeNone;
    EXPECT_EQ(Build(11), (Pairs{{"action_code", ""}, {"dev_uuid", "t-1"}}));

    service_->upload_reason_ = "r";
    service_->upload_comment_ = "a b&c";
    EXPECT_EQ(Build(13), (Pairs{{"dev_uuid", "dev-1"}, {"reason", "r"}, {"comment", "a%20b%26c"}}));
    service_->xauth_session_id_ = "sid";
    EXPECT_EQ(
        Build(22),
        (Pairs{{"email", "a%2Bb%40x.y"}, {"dev_uuid", "dev-1"}, {"xauth_session_id", "sid"}}));
    EXPECT_EQ(Build(25), Pairs{});
    for (int kind : {4, 12, 14, 16, 17, 19, 20, 24, 26, 30, 33, 99})
        EXPECT_EQ(Build(kind), Pairs{}) << kind;
}
