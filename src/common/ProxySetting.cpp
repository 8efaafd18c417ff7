#include "common/ProxySetting.h"

#include <mutex>

#include "common/Constants.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"

namespace {
std::mutex g_proxyMutex;
ProxySetting g_proxy;

std::string TextSetting(UserSettings& settings, const char* key, const std::string& fallback) {
    return settings.Value(QString::fromLatin1(key), QString::fromStdString(fallback))
        .toString()
        .toStdString();
}
}  // namespace

void ProxySetting::Reset() {
    type = kProxyDefaultType;
    protocol = kProxyDefaultProtocol;
    host = kProxyDefaultHost;
    port = kProxyDefaultPort;
    authScheme = kProxyDefaultAuthScheme;
    user = kProxyDefaultUser;
    password = kProxyDefaultPassword;
}

void ProxySetting::Load() {
    Reset();
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    if (settings->Value(QStringLiteral("ProxyEnable"), 0).toInt() != 2)
        return;
    type = 2;
    protocol = "http";
    host = TextSetting(*settings, "ManualProxyURL", "");
    port = static_cast<uint16_t>(settings->Value(QStringLiteral("ManualProxyPort"), 0).toInt() &
                                 0xffff);
    authScheme = TextSetting(*settings, "ProxyAuthScheme", kProxyDefaultAuthScheme);
    user = TextSetting(*settings, "ManualProxyUser", "");
    const std::string stored = TextSetting(*settings, "ManualProxyPassword", "");
    std::string plain;
    if (!stored.empty() && DecryptFromBase64(stored, plain) == 0)
        plain.clear();
    password = plain;
}

ProxySetting GetProxySetting() {
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    g_proxy.Load();
    return g_proxy;
}
