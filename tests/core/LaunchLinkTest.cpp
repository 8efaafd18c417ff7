/*
 * Follows a launch link from the command line to its effects. The link is recognised in the first
 * argument, decoded, split into pairs and stored in the client data; a reset request also replaces
 * the stored Uuid and signs out a signed-in window through the event loop. The remaining tests
 * cover the helpers for masking secrets in log text and for reading a leading number, and the
 * fixed key names.
 */
#include <QApplication>
#include <map>
#include <regex>

#include "CloseEnds.h"
#include "core/ClientData.h"
#include "CoreTestSupport.h"
#include "mainwindow/QXC_MainWindow.h"
#include "core/GlobalObjects.h"
#include "core/LaunchLink.h"
#include "common/Formatting.h"
#include "common/LaunchLinkKeys.h"
#include "common/Logger.h"

namespace {

using Params = std::map<std::string, std::string>;

// Copied into a sorted map, so comparisons do not depend on the order in which pairs are stored.
Params StoredParams() {
    Params params;
    for (const auto& [key, value] : GetClientData().lock()->GetUriParams())
        params[key] = value;
    return params;
}

class LaunchLink : public AppDirTest {
protected:
    std::string StoredUuid() {
        return GetUserSettings().lock()->Value("Uuid").toString().toStdString();
    }
};

}  // namespace

TEST_F(LaunchLink, ParseTable) {
    // A false result does not mean that nothing was stored. In uuid=x&junk&qap=1 the piece without
    // "=" ends the parse, so uuid is kept and qap is not; after qap=1& the empty last piece fails
    // in the same way. A pair splits at its first "=", and "+" stays a plus: password=a=b+c stores
    // a=b+c. The reset cases return false as well.
    struct Case {
        std::string link;
        bool result;
        Params stored;
        bool uuidChanged;
    } cases[] = {
        {"/usr/bin/open com.corvantis.teamline:uuid=abc&account=bob",
         true,
         {{"uuid", "abc"}, {"account", "bob"}},
         false},
        {"com.corvantis.teamline:account=alice%40example.com&mac=02%3A00%3A00",
         true,
         {{"account", "alice@example.com"}, {"mac", "02:00:00"}},
         false},
        // Decoding comes first: an encoded "&" splits like a plain one.
        {"com.corvantis.teamline:password=a%26b=c", true, {{"password", "a"}, {"b", "c"}}, false},
        {"com.corvantis.teamline:password=a=b+c", true, {{"password", "a=b+c"}}, false},
        {"com.corvantis.teamline:uuid=one&uuid=two", true, {{"uuid", "two"}}, false},
        {"com.corvantis.teamline:uuid=x&qap=1&", false, {{"uuid", "x"}, {"qap", "1"}}, false},
        {"com.corvantis.teamline:uuid=x&junk&qap=1", false, {{"uuid", "x"}}, false},
        {"com.corvantis.teamline:qap=", true, {{"qap", ""}}, false},
        {"com.corvantis.teamline:Resolution=1&sessiontype=view",
         true,
         {{"Resolution", "1"}, {"sessiontype", "view"}},
         false},
        {"com.corvantis.crestline:uuid=z", true, {{"uuid", "z"}}, false},
        {"com.corvantis.teamline?uuid=z", true, {{"uuid", "z"}}, false},
        {"com.corvantis.teamline", false, {}, false},
        {"com.corvantis.teamline:", false, {}, false},
        {"Com.Corvantis.Teamline:uuid=z", false, {}, false},
        {"https://example.test/?uuid=z", false, {}, false},
        {"com.corvantis.teamline:resetuuid=1", false, {{"resetuuid", "1"}}, true},
        {"com.corvantis.teamline:uuid=q&resetuuid=+1x",
         false,
         {{"uuid", "q"}, {"resetuuid", "+1x"}},
         true},
        {"com.corvantis.teamline:resetuuid=0", false, {{"resetuuid", "0"}}, false},
        {"com.corvantis.teamline:resetuuid=yes", false, {{"resetuuid", "yes"}}, false},
        {"com.corvantis.teamline:resetuuid=4294967297",
         false,
         {{"resetuuid", "4294967297"}},
         false},
    };
    for (const auto& c : cases) {
        // Planted so that pairs surviving from an earlier link would show up; even a rejected link
        // has to clear them.
        GetClientData().lock()->SetUriParam("left", "over");
        GetUserSettings().lock()->SetValue("Uuid", "original-id");
        EXPECT_EQ(LaunchUri(c.link), c.result) << c.link;
        EXPECT_EQ(StoredParams(), c.stored) << c.link;
        const std::string uuid = StoredUuid();
        // The Uuid changes for 1 and for +1x, whose leading number is 1. It stays for 0, for yes
        // and for 4294967297, which is 2^32 + 1 and would pass as 1 if cut to 32 bits.
        if (c.uuidChanged) {
            EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{32}")))
                << c.link << " -> " << uuid;
        } else {
            EXPECT_EQ(uuid, "original-id") << c.link;
        }
    }
}

TEST_F(LaunchLink, ResetTellsASignedInMainWindowAfterTheEventLoopRuns) {
    int argc = 1;
    char name[] = "core_tests";
    char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    for (bool signedIn : {true, false}) {
        auto window = std::make_unique<QXC_MainWindow>();
        int logouts = 0;
        // The slot refers to logouts, which is declared after window and would be destroyed first,
        // so the window is reset explicitly at the end of each turn.
        QObject::connect(window.get(), &QXC_MainWindow::LogoutSignal, [&] { ++logouts; });
        if (signedIn)
            window->BeginLogin();
        EXPECT_FALSE(ParseURI("com.corvantis.teamline:resetuuid=1"));
        EXPECT_EQ(logouts, 0);
        // The second round gives events queued during the first a chance to run.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // The window's re-sign-in under the new identity starts with a
        // sign-out.
        EXPECT_EQ(logouts, signedIn ? 1 : 0) << signedIn;
        EXPECT_FALSE(window->IsSignedIn());
        testsupport::CloseAndWaitForItsEnd(*window);
        window.reset();
        SetMainWindow(nullptr);
    }
}

TEST_F(LaunchLink, TraceLogHoldsNoSecretValues) {
    GetLogger().SetLoggerLevel(0);
    // The password decodes to Pw=Ok.Zq81, so the log is searched for a part from each side of the
    // dot. The account is not secret and has to stay readable.
    const std::string link =
        "com.corvantis.teamline:account=bob&password=Pw%3DOk.Zq81&securitycode=SC_731955&auth_m=E3&"
        "auth_i=604417"
        "&userPwd=Up_55&mytoken=tk_66&qap=QA_8812";
    EXPECT_TRUE(ParseURI(link));
    // What the link stored is unchanged.
    EXPECT_EQ(GetClientData().lock()->GetUriParam("securitycode"), "SC_731955");
    EXPECT_EQ(GetClientData().lock()->GetUriParam("qap"), "QA_8812");
    // An encoded "&" inside a password cuts it into a piece without "=".
    EXPECT_FALSE(ParseURI("com.corvantis.teamline:password=Tail%26Qv_2209&uuid=1"));
    GetLogger().Get()->flush();
    const std::string log = testsupport::ReadFile(GetLogFilePath());
    // These finds prove that the parser's lines reached the log; without them an empty log would
    // pass the search for secrets.
    EXPECT_NE(log.find("[ParseURI] Uri list:"), std::string::npos) << log;
    EXPECT_NE(log.find("[ParseURI] account=bob"), std::string::npos) << log;
    EXPECT_NE(log.find("[ParseURI] password=***"), std::string::npos) << log;
    for (const char* secret :
         {"Pw=Ok", "Zq81", "Tail", "Qv_2209", "731955", "604417", "Up_55", "tk_66", "QA_8812"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

TEST(LaunchLinkMask, Table) {
    // Key names match in any letter case and also as part of a longer name, as in osPwd or
    // ACCESS_TOKEN. Decoding comes first, so password=a%26b&uuid=1 becomes the pieces password=a,
    // b and uuid=1; the bare b may be the rest of a secret and is masked whole, giving
    // password=***&***&uuid=1. A secret value runs on over spaces up to the next "&".
    struct Case {
        std::string text, masked;
    } cases[] = {
        {"com.corvantis.teamline:password=abc&uuid=u1",
         "com.corvantis.teamline:password=***&uuid=u1"},
        {"/opt/app/corvantis-teamline com.corvantis.teamline:uuid=u1&securitycode=1234&auth_i=7",
         "/opt/app/corvantis-teamline com.corvantis.teamline:uuid=u1&securitycode=***&auth_i=***"},
        {"com.corvantis.teamline%3APASSWORD%3Dsecret%26qap%3D9",
         "com.corvantis.teamline:PASSWORD=***&qap=***"},
        {"com.corvantis.teamline:QAP=418807&uuid=u1", "com.corvantis.teamline:QAP=***&uuid=u1"},
        {"a=1&osPwd=x&Pass_Phrase=y&ACCESS_TOKEN=z&clientSecret=w&auth_m=E3",
         "a=1&osPwd=***&Pass_Phrase=***&ACCESS_TOKEN=***&clientSecret=***&auth_m=E3"},
        {"prog com.corvantis.teamline:uuid=u1 password=two words",
         "prog com.corvantis.teamline:uuid=u1 password=***"},
        {"password=a=b", "password=***"},
        {"password=a%26b&uuid=1", "password=***&***&uuid=1"},
        {"no link here", "no link here"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskLaunchLinkForLog(c.text), c.masked) << c.text;
}

TEST(LaunchLinkDecimal, Table) {
    // Leading blanks and one sign are accepted, and reading stops at the first character that is
    // not a digit, so +12abc gives 12. No digits, or a value outside 32 bits, gives nullopt:
    // 2147483648 is one above INT32_MAX and is neither clamped nor wrapped.
    struct Case {
        std::string text;
        std::optional<int32_t> value;
    } cases[] = {
        {"1", 1},
        {"0", 0},
        {"  7", 7},
        {"\t-3", -3},
        {"+12abc", 12},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"yes", std::nullopt},
        {"-", std::nullopt},
        {"x1", std::nullopt},
        {"1 2", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadLeadingDecimal(c.text), c.value) << "'" << c.text << "'";
}

TEST(LaunchLinkRecognition, FirstArgumentAsGiven) {
    // Only the argument after the program name counts. The scheme may stand inside it, as the x-
    // case shows, but it is compared without decoding and with letter case.
    struct Case {
        std::vector<std::string> args;
        bool expected;
    } cases[] = {
        {{"prog", "com.corvantis.teamline:uuid=1"}, true},
        {{"prog", "x-com.corvantis.crestline://uuid=1"}, true},
        {{"prog", "version", "com.corvantis.teamline:uuid=1"}, false},
        {{"prog"}, false},
        {{"prog", "com%2Ecorvantis%2Eteamline:uuid=1"}, false},
        {{"prog", "COM.CORVANTIS.TEAMLINE:uuid=1"}, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        // Taken by reference: the pointers lead into the strings of c.args, and a copy would be
        // gone before the call.
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(IsUriLaunch(static_cast<int>(c.args.size()), argv.data()), c.expected)
            << c.args.back();
    }
}

TEST(LaunchLinkKeys, TextsSchemesAndResolutionOptions) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {kUriUrl, "url"},
        {kUriAccount, "account"},
        {kUriPassword, "password"},
        {kUriAutologin, "autologin"},
        {kUriResolution, "resolution"},
        {kUriSessionType, "sessiontype"},
        {kUriUuid, "uuid"},
        {kUriQap, "qap"},
        {kUriSecurityCode, "securitycode"},
        {kUriResetUuid, "resetuuid"},
        {kUriMac, "mac"},
        {kUriInfraGen, "infra_gen"},
        {kUriAuthM, "auth_m"},
        {kUriAuthI, "auth_i"},
        {kUriGateway, "gateway"},
    };
    for (const auto& [constant, text] : keys)
        EXPECT_EQ(constant, text);

    ASSERT_EQ(kUriSchemeList.size(), 2u);
    EXPECT_EQ(kUriSchemeList[0], "com.corvantis.teamline");
    EXPECT_EQ(kUriSchemeList[1], "com.corvantis.crestline");
    // Neither scheme contains the other, so a substring search for one cannot hit the other.
    EXPECT_EQ(kUriSchemeList[0].find(kUriSchemeList[1]), std::string::npos);
    EXPECT_EQ(kUriSchemeList[1].find(kUriSchemeList[0]), std::string::npos);
}
