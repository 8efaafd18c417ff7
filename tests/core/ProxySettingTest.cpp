#include <atomic>
#include <thread>

#include "CoreTestSupport.h"
#include "common/ProxySetting.h"
#include "common/SettingsCipher.h"

namespace {

class ProxySettingTest : public AppDirTest {
protected:
    std::shared_ptr<UserSettings> Settings() { return GetUserSettings().lock(); }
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

    Settings()->Remove("ProxyAuthScheme");
    EXPECT_EQ(GetProxySetting().authScheme, "basic");

    // Switching the proxy off again brings back every default.
    Settings()->SetValue("ProxyEnable", 0);
    EXPECT_TRUE(IsDefault(GetProxySetting()));
}

TEST_F(ProxySettingTest, PasswordThatDoesNotDecipherIsEmpty) {
    WriteManualKeys();
    Settings()->SetValue("ProxyEnable", 2);
    for (const char* stored : {"bm90IGEgY2lwaGVyIHRleHQ=", "###", "QUFBQUFBQUFBQUFBQUFBQQ=="}) {
        Settings()->SetValue("ManualProxyPassword", stored);
        const ProxySetting p = GetProxySetting();
        EXPECT_EQ(p.password, "") << stored;
        EXPECT_EQ(p.host, "proxy.example.test");
    }
    Settings()->Remove("ManualProxyPassword");
    EXPECT_EQ(GetProxySetting().password, "");
}

TEST_F(ProxySettingTest, PortKeepsItsLow16Bits) {
    WriteManualKeys();
    Settings()->SetValue("ProxyEnable", 2);
    Settings()->SetValue("ManualProxyPort", 65536 + 8080);
    EXPECT_EQ(GetProxySetting().port, 8080);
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
                if (!manual && !IsDefault(p))
                    ++torn;
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        Settings()->SetValue("ProxyEnable", i % 2 ? 2 : 0);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
}
