#include "common/ProxySetting.h"

#include <mutex>

#include "common/Logger.h"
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

// The stored proxy port, when it is one (1-65535). Anything else is refused
// rather than cut to 16 bits, which would send the traffic to some other
// port of the proxy host: the default (no port, so no proxy) is used.
uint16_t PortSetting(UserSettings& settings) {
    const QVariant stored = settings.Value(QStringLiteral("ManualProxyPort"));
    if (!stored.isValid())
        return kProxyDefaultPort;
    bool ok = false;
    const qlonglong value = stored.toLongLong(&ok);
    if (ok && value >= 1 && value <= 65535)
        return static_cast<uint16_t>(value);
    if (!ok || value != 0)
        LOG_ERROR("Ignored the proxy port setting {}: not a port (1-65535)",
                  stored.toString().toStdString());
    return kProxyDefaultPort;
}
}  // namespace

void ProxySetting::Reset() {
    *this = ProxySetting();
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
    port = PortSetting(*settings);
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
