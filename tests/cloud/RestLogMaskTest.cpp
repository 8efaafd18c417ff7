// The masked forms of REST log text.
#include <gtest/gtest.h>

#include "cloud/RestLogMask.h"

TEST(RestLogMaskTest, SecretsAreReplacedEverywhere) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> forms = {
        {"a=1&password=p&b=2", "a=1&password=***&b=2"},
        {"refresh_token=r&security_code=s&xauth_token=x&token=t&credential=c",
         "refresh_token=***&security_code=***&xauth_token=***&token=***&credential=***"},
        {"passwordx=1&email=a", "passwordx=1&email=a"},
        {"", ""},
    };
    for (const auto& c : forms)
        EXPECT_EQ(MaskFormText(c.in), c.out) << c.in;
    EXPECT_EQ(MaskUrl("https://h:1/p?x=1&password=pw#frag"), "https://h:1/p?x=1&password=***#frag");
    EXPECT_EQ(MaskUrl("https://h/p"), "https://h/p");
    EXPECT_EQ(MaskHeaderLine("Authorization: Bearer abc"), "Authorization: Bearer ***");
    EXPECT_EQ(MaskHeaderLine("authorization: E1:12 cipher"), "authorization: E1:12 ***");
    EXPECT_EQ(MaskHeaderLine("Authorization: lonely"), "Authorization: ***");
    EXPECT_EQ(MaskHeaderLine("X-VN-DevUUID: u"), "X-VN-DevUUID: u");
    EXPECT_EQ(MaskProxyCredentials("alice:pw:x"), "alice:***");

    const std::string json = MaskJsonText(
        R"({"result":20200,"data":{"access_token":"A","list":[{"key":"K","relay_key_qxc":"R",)"
        R"("name":"n"}],"share_token":"S","refresh_token":null}})");
    for (const char* secret : {"\"A\"", "\"K\"", "\"R\"", "\"S\""})
        EXPECT_EQ(json.find(secret), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"n\""), std::string::npos);
    // Cut-off JSON is masked by hand.
    EXPECT_EQ(MaskJsonText(R"(xx{"token": "abc\"d", "auth_token":"q)"),
              R"(xx{"token": "***", "auth_token":"***)");
}
