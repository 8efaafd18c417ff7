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

TEST(RestLogMaskTest, PeerTextIsMaskedCutAndEscaped) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const std::string longText(2000, 'x');
    const std::vector<Case> cases = {
        // A forged second log line and a terminal escape stay on this line.
        {"bad\n[12/15/26 07:00:00] [main.I]: forged\x1b[2J", 512,
         "bad\\x0A[12/15/26 07:00:00] [main.I]: forged\\x1B[2J"},
        // Secrets of JSON and of header lines are masked before the cut.
        {R"({"request":"x","token":"T0P"})", 512, R"({"request":"x","token":"***"})"},
        {"HTTP/1.1 407 No\r\nProxy-Authorization: Basic YWxpY2U6cHc=\r\n\r\n", 512,
         "HTTP/1.1 407 No\\x0D\\x0AProxy-Authorization: Basic ***\\x0D\\x0A\\x0D\\x0A"},
        // A cut JSON text still has its secret masked.
        {R"({"password":"hunter2hunter2","a":")" + longText, 20,
         R"({"password":"***","a)" + std::string("...(2034 bytes)")},
        {longText, 8, "xxxxxxxx...(2000 bytes)"},
        {"", 512, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerLogText(c.in, c.max), c.out) << c.in.substr(0, 40);
    // A megabyte is never parsed or logged whole.
    const std::string huge(1u << 20, '{');
    const std::string logged = PeerLogText(huge);
    EXPECT_EQ(logged, std::string(kMaxPeerLogText, '{') + "...(1048576 bytes)");
    EXPECT_EQ(PeerLogText(nullptr, 5), "");
}
