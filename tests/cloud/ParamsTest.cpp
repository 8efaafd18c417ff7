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
        // This computer's identity, as the owner's Init reads it.
        SetSetting("Uuid", "dev-1");
        service_->UpdateDeviceInfo();
        host_ = GetHostName();
        service_->SetAccountName("a+b@x.y");
        service_->SetPassword("pw");
    }
    Pairs Build(int kind) {
        return Parse(service_->BuildRequestParams(static_cast<RequestKind>(kind)));
    }
    const std::string uuid_ = "dev-1";
    std::string host_;
    // "auth_i" names a key of the table (B for 3, else A) and "password" is
    // `plain` enciphered under it.
    static void ExpectEnciphered(Pairs& p, const std::string& plain, int table) {
        const int index = CipherKeyIndex(p["auth_i"], table);
        ASSERT_GE(index, 0) << p["auth_i"];
        std::string text;
        EncryptWithKeyAt(index, plain, text, table);
        EXPECT_EQ(p["password"], PercentEncode(text));
    }
};

TEST_F(ParamsTest, SignInModes) {
    const std::string cap = CapabilityHex(kClientCapabilityBits).toStdString();
    // Cloud edition: E1 with the enciphered password.
    Pairs p = Build(0);
    ExpectEnciphered(p, "pw", 2);
    EXPECT_EQ(p, (Pairs{{"email", "a%2Bb%40x.y"},
                        {"password", p["password"]},
                        {"auth_i", p["auth_i"]},
                        {"auth_m", "E1"},
                        {"os", "6"},
                        {"dev_uuid", uuid_},
                        {"dev_name", host_},
                        {"auto_login", "0"},
                        {"capability_hex", cap},
                        {"security_method", "0"},
                        {"security_code", ""},
                        {"security_trust", "0"}}));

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
    ExpectEnciphered(p, "pw", 3);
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
        std::string built;
        EXPECT_NO_THROW(built = service_->BuildRequestParams(RequestKind::kSignIn));
        p = Parse(built);
        EXPECT_EQ(p["auth_m"], "E1");
        ExpectEnciphered(p, "pw", 2);
    }
    // The store outlives the test: later tests must not see this link.
    data->ClearUriParams();
}

TEST_F(ParamsTest, RefreshTokenAndTwoStepFields) {
    SetSetting("KeepLogin", false);
    // Not signed in: the two-step fields go with every sign-in.
    Pairs p = Build(0);
    EXPECT_EQ(p["security_method"], "0");
    EXPECT_EQ(p["auto_login"], "0");
    EXPECT_EQ(p.count("refresh_token"), 0u);

    // A sign-in reply's refresh token makes the next one a renewal; signed
    // in (state 2), it carries no two-step fields.
    HandSignInTokens(*service_, "at", "rt", "");
    p = Build(0);
    EXPECT_EQ(p["auto_login"], "1");
    EXPECT_EQ(p["refresh_token"], "rt");
    EXPECT_EQ(p.count("security_method"), 0u);

    // A page change resets the two-step state; the refresh token stays.
    service_->ResetTwoSVInfo();
    p = Build(0);
    EXPECT_EQ(p["security_method"], "0");
    EXPECT_EQ(p["security_trust"], "0");
    EXPECT_EQ(p["refresh_token"], "rt");
}

TEST_F(ParamsTest, OtherKinds) {
    auto data = GetClientData().lock();
    const std::string ua = PercentEncode(GetUserAgent());

    EXPECT_EQ(
        Build(3),
        (Pairs{
            {"dev_uuid", uuid_}, {"share_mode", "1"}, {"simple_mode", "2"}, {"category", "3"}}));
    EXPECT_EQ(Build(1), (Pairs{{"dev_uuid", uuid_},
                               {"name", host_},
                               {"platform", PercentEncode(GetOsName())},
                               {"macaddr", GetMacAddress()},
                               {"capability_hex", CapabilityHex(kClientCapabilityBits).toStdString()},
                               {"infra_gen_status", "50462722"}}));

    // Kind 5 before any token request: a computer without a share token.
    // "file" once.
    SessionLogValues values;
    values.session_type = 2;
    data->SetSessionLogValues(values);
    Pairs p = Build(5);
    EXPECT_EQ(p["multi_session"], "file");
    EXPECT_EQ(p["category"], "4");
    EXPECT_EQ(Build(5)["multi_session"], "remote");

    // Kind 7 is kind 6 without the computer.
    EXPECT_EQ(Build(7), (Pairs{{"dev_uuid", uuid_}, {"version", ua}, {"build_mode", "official"}}));

    // Nothing chosen to force off: no field.
    EXPECT_EQ(Build(25), Pairs{});
    for (int kind : {4, 12, 14, 16, 17, 19, 20, 24, 26, 30, 33, 99})
        EXPECT_EQ(Build(kind), Pairs{}) << kind;
}
