/*
 * Parses the peer's bytes into a JSON object once, in the constructor, and answers each getter by
 * a lookup in it. The two lookup helpers absorb a missing group, a missing key or a wrong type, so
 * the getters need no checks of their own. The constructor also logs the text, which has to follow
 * the parsing because the key to mask is read from the parsed object.
 */
#include "transport/RelayInfo.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>

#include "common/Logger.h"
#include "common/SecretMask.h"

namespace {

std::string StringMember(const QJsonObject& parent, const char* group, const char* key) {
    const QJsonValue value =
        parent.value(QLatin1String(group)).toObject().value(QLatin1String(key));
    return value.isString() ? value.toString().toStdString() : std::string();
}

// A null group reads the key from the top level. A number sent as text, such as "port": "443",
// gives 0.
int IntMember(const QJsonObject& parent, const char* group, const char* key) {
    const QJsonObject inner = group ? parent.value(QLatin1String(group)).toObject() : parent;
    const QJsonValue value = inner.value(QLatin1String(key));
    return value.isDouble() ? value.toInt() : 0;
}

}  // namespace

RelayInfo::RelayInfo(const std::vector<uint8_t>& bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    const QByteArray latin1(reinterpret_cast<const char*>(bytes.data()),
                            static_cast<int>(end - bytes.begin()));
    const QString text = QString::fromLatin1(latin1);
    // Latin-1 gives every byte a character, so the parser gets well-formed UTF-8 whatever bytes
    // came in.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (doc.isObject())
        json_ = doc.object();

    // The relay key joins a session: only its masked form reaches the log.
    std::string shown = text.toStdString();
    const std::string key = GetRelayKey();
    if (!key.empty()) {
        const std::string masked = MaskSecret(key);
        for (size_t pos = shown.find(key); pos != std::string::npos;
             pos = shown.find(key, pos + masked.size()))
            shown.replace(pos, key.size(), masked);
    }
    LOG_DEBUG("Relay session info [{}]", shown);
}

std::string RelayInfo::GetType() const {
    return StringMember(json_, "relay_info", "type");
}
std::string RelayInfo::GetFqdn() const {
    return StringMember(json_, "relay_info", "fqdn");
}
std::string RelayInfo::GetIpAddr() const {
    return StringMember(json_, "relay_info", "ip_addr");
}

std::string RelayInfo::GetAddress() const {
    // Tests the raw value, because GetFqdn returns "" for a missing and an empty name alike. A
    // value of the wrong type, such as a number, does not fall back to ip_addr either.
    const QJsonValue fqdn = json_.value(QLatin1String("relay_info")).toObject().value("fqdn");
    if (fqdn.isUndefined() || fqdn.isNull())
        return GetIpAddr();
    return GetFqdn();
}

std::string RelayInfo::GetRelayKey() const {
    return StringMember(json_, "relay_info", "relay_key_qxc");
}
std::string RelayInfo::GetEnforceRelayUrl() const {
    return StringMember(json_, "relay_info", "enforce_qxc_relay_url");
}
std::string RelayInfo::GetQuicServerHost() const {
    return StringMember(json_, "quic_info", "server_host");
}
int RelayInfo::GetPort() const {
    return IntMember(json_, "relay_info", "port");
}
int RelayInfo::GetQuicVersion() const {
    return IntMember(json_, "quic_info", "version");
}
int RelayInfo::GetQuicServerPort() const {
    return IntMember(json_, "quic_info", "server_port");
}
int RelayInfo::GetPremiumRelay() const {
    return IntMember(json_, nullptr, "premiumRelay");
}
