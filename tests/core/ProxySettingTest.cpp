/*
 * Checks how stored settings turn into the copy that GetProxySetting() returns: mode 2 reads the
 * manual keys, and the other modes tried give plain defaults. Tests store a full set of manual
 * values first, so a default result cannot come from missing keys. They then change one setting
 * through the shared user settings and expect the next copy to show it, with no reload call in
 * between.
 */
#include <atomic>
#include <thread>

#include "CoreTestSupport.h"
#include "common/Logger.h"
#include "common/ProxySetting.h"
#include "common/SettingsCipher.h"

namespace {

class ProxySettingTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        // Level 0 is trace, so the log level hides no message that CountInLog looks for.
        GetLogger().SetLoggerLevel(0);
    }
    // Flushes first, so that lines still buffered are counted. The log grows through a test, so
    // callers compare a count before with one after.
    size_t CountInLog(const std::string& text) {
        if (auto logger = GetLogger().Get())
            logger->flush();
        const std::string log = testsupport::ReadFile(GetLogFilePath());
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    std::shared_ptr<UserSettings> Settings() { return GetUserSettings().lock(); }
    // Leaves ProxyEnable alone: each test picks the mode itself. The password is stored enciphered
    // because the reader deciphers it, and EncryptToBase64 reports success as nonzero.
    void WriteManualKeys() {
        std::string stored;
        ASSERT_NE(EncryptToBase64("pr0xy pass", stored), 0);
        auto s = Settings();
        s->SetValue("ManualProxyURL", "proxy.example.test");
        s->SetValue("ManualProxyPort", 3128);
        s->SetValue("ManualProxyUser", "DOMAIN\\alice");
        s->SetValue("ManualProxyPassword", QString::fromStdString(stored));
        s->SetValue("ProxyAuthScheme", "ntlm");
    }
    // Compares every field the tests use, so a single manual value left behind is noticed.
    static bool IsDefault(const ProxySetting& p) {
        return p.type == 0 && p.protocol == "http" && p.host.empty() && p.port == 0 &&
               p.authScheme == "basic" && p.user.empty() && p.password.empty();
    }
};

}  // namespace

TEST_F(ProxySettingTest, AnyModeButManualKeepsTheDefaults) {
    WriteManualKeys();
    for (const QVariant& mode :
         {QVariant(), QVariant(0), QVariant(1), QVariant(3), QVariant("manual")}) {
        // An invalid QVariant stands for a key that is not there at all. The text "manual" is not
        // the number 2 and so does not switch the manual mode on.
        if (mode.isValid())
            Settings()->SetValue("ProxyEnable", mode);
        else
            Settings()->Remove("ProxyEnable");
        EXPECT_TRUE(IsDefault(GetProxySetting())) << mode.toString().toStdString();
    }
}

TEST_F(ProxySettingTest, ManualModeReadsEveryField) {
    WriteManualKeys();
    Settings()->SetValue("ProxyEnable", 2);
    ProxySetting p = GetProxySetting();
    EXPECT_EQ(p.type, 2);
    EXPECT_EQ(p.protocol, "http");
    EXPECT_EQ(p.host, "proxy.example.test");
    EXPECT_EQ(p.port, 3128);
    EXPECT_EQ(p.authScheme, "ntlm");
    EXPECT_EQ(p.user, "DOMAIN\\alice");
    EXPECT_EQ(p.password, "pr0xy pass");

    // A missing key falls back by itself, while the other manual values stay in use.
    Settings()->Remove("ProxyAuthScheme");
    EXPECT_EQ(GetProxySetting().authScheme, "basic");

    // Switching the proxy off again brings back every default.
    Settings()->SetValue("ProxyEnable", 0);
    EXPECT_TRUE(IsDefault(GetProxySetting()));
}

TEST_F(ProxySettingTest, PasswordThatDoesNotDecipherIsEmpty) {
    WriteManualKeys();
    Settings()->SetValue("ProxyEnable", 2);
    // None of these deciphers, and "###" is not even Base64. The failure empties the password
    // alone; the host is still read.
    for (const char* stored : {"bm90IGEgY2lwaGVyIHRleHQ=", "###", "QUFBQUFBQUFBQUFBQUFBQQ=="}) {
        Settings()->SetValue("ManualProxyPassword", stored);
        const ProxySetting p = GetProxySetting();
        EXPECT_EQ(p.password, "") << stored;
        EXPECT_EQ(p.host, "proxy.example.test");
    }
    Settings()->Remove("ManualProxyPassword");
    EXPECT_EQ(GetProxySetting().password, "");
}

// A stored port outside 1-65535 is refused, not cut to 16 bits (74616 would
// become 8080, some other service of the proxy host): the default port 0
// stays, which leaves the proxy unused, and the refusal is logged.
TEST_F(ProxySettingTest, PortOutsideTheRangeIsRefused) {
    WriteManualKeys();
    Settings()->SetValue("ProxyEnable", 2);
    struct Case {
        QVariant stored;
        uint16_t port;
        bool logged;
    };
    // 65536 + 8080 is 73616, whose low 16 bits are 8080. The low 32 bits of 1 << 40 are 0, so its
    // logged refusal shows the range is checked before the value is narrowed. A stored 0 is the
    // default and is not logged, and the text "3128" is taken as a number.
    const Case cases[] = {
        {65536 + 8080, 0, true}, {65536, 0, true},   {-1, 0, true},
        {QVariant("x"), 0, true}, {qlonglong(1) << 40, 0, true}, {0, 0, false},
        {1, 1, false},           {65535, 65535, false}, {QVariant("3128"), 3128, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        Settings()->SetValue("ManualProxyPort", c.stored);
        // Earlier rows have logged the same text, so only the difference tells what this row
        // added.
        const size_t before = CountInLog("Ignored the proxy port setting");
        const ProxySetting p = GetProxySetting();
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.host, "proxy.example.test");
        EXPECT_EQ(CountInLog("Ignored the proxy port setting") - before, c.logged ? 1u : 0u);
    }
    Settings()->Remove("ManualProxyPort");
    EXPECT_EQ(GetProxySetting().port, 0);
}

// Readers on several threads while the settings flip between no proxy and
// the manual proxy: every copy is whole, never half of each.
TEST_F(ProxySettingTest, CopiesStayWholeWhileOthersReload) {
    WriteManualKeys();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const ProxySetting p = GetProxySetting();
                const bool manual = p.type == 2 && p.host == "proxy.example.test" &&
                                    p.port == 3128 && p.user == "DOMAIN\\alice" &&
                                    p.password == "pr0xy pass" && p.authScheme == "ntlm";
                // Only ProxyEnable changes during the run, so a whole copy is either fully manual
                // or fully default. Anything else mixes the two.
                if (!manual && !IsDefault(p))
                    ++torn;
            }
        });
    }
    // Even steps store 0 and odd steps store 2, which makes each step a change between the two
    // states.
    for (int i = 0; i < 200; ++i)
        Settings()->SetValue("ProxyEnable", i % 2 ? 2 : 0);
    stop = true;
    // Joined before torn is read, so every reader's last copy is counted.
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
}
