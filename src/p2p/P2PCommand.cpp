/*
 * Builds the register and bind commands as JSON text and reads incoming commands back.
 * ParseCommandMessage turns a received buffer into an object that has a "cmd" member, and
 * ReadBindReply takes the bind answer apart, naming the first member it misses. Peer addresses
 * pass through ReadAddress for their form and IsPunchableCandidate for their use before they are
 * kept.
 */
#include "p2p/P2PCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>
#include <algorithm>
#include <cstring>

namespace {

std::string Render(const QJsonObject& object) {
    // Qt's indented form: four spaces per level, members in key order, a
    // line feed after the closing brace.
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

// {"ip", "port", "family"} or the name of the first missing member.
bool ReadAddress(const QJsonObject& o, UdpAddress& out, std::string& missing) {
    // Only presence is checked, in this order, and out is untouched on failure. A port that is not
    // a number reads as 0, which IsPunchableCandidate later refuses for a candidate; a family
    // other than AF_INET6 is taken as AF_INET.
    for (const char* key : {"ip", "port", "family"}) {
        if (!o.contains(QLatin1String(key))) {
            missing = key;
            return false;
        }
    }
    const std::string ip = o.value("ip").toString().toStdString();
    const auto port = static_cast<uint16_t>(o.value("port").toInt());
    const int family = o.value("family").toInt();
    out = UdpAddress(family == AF_INET6 ? AF_INET6 : AF_INET, ip.c_str(), port);
    return true;
}

}  // namespace

std::string BuildRegText(const std::string& key) {
    QJsonObject reg;
    reg.insert("key", QString::fromStdString(key));
    QJsonObject msg;
    msg.insert("cmd", kP2PCmdReg);
    msg.insert("reg", reg);
    return Render(msg);
}

std::string BuildBindText(const std::string& peerKey, bool turn, bool stun, bool direct,
                          const std::vector<std::string>& localAddresses, uint16_t localPort) {
    QJsonObject bind;
    bind.insert("peer_key", QString::fromStdString(peerKey));
    bind.insert("turn", QJsonObject{{"enable", turn}});
    bind.insert("stun", QJsonObject{{"enable", stun}});
    QJsonObject directObj{{"enable", direct}};
    // The address list is present only when direct is enabled, and may then be empty. Each entry
    // carries the same localPort and is marked AF_INET, so localAddresses must hold IPv4 texts.
    if (direct) {
        QJsonArray list;
        for (const auto& a : localAddresses) {
            list.append(QJsonObject{{"ip", QString::fromStdString(a)},
                                    {"port", static_cast<int>(localPort)},
                                    {"family", AF_INET}});
        }
        directObj.insert("address", list);
    }
    bind.insert("direct", directObj);
    QJsonObject msg;
    msg.insert("cmd", kP2PCmdBind);
    msg.insert("bind", bind);
    return Render(msg);
}

CmdParseStatus ParseCommandMessage(const uint8_t* data, uint32_t len, QJsonObject& object,
                                   std::string& error) {
    if (!data || len == 0)
        return CmdParseStatus::kEmpty;
    // The last byte is the terminator whatever it holds.
    const uint32_t textMax = len - 1;
    // Text ends at the first zero byte, or before the last byte if there is none. For the six
    // bytes {}, 0, a, b, 0 textMax is 5, the zero is found at index 2, and just {} is parsed.
    const void* nul = std::memchr(data, 0, textMax);
    const uint32_t textLen =
        nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - data) : textMax;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(textLen)), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString().toStdString();
        return CmdParseStatus::kBadJson;
    }
    // A document that is an array gives an empty object and so ends as kNoCmd. The caller's object
    // is overwritten in that case too, but not for kEmpty or kBadJson.
    object = doc.object();
    if (!object.contains("cmd"))
        return CmdParseStatus::kNoCmd;
    return CmdParseStatus::kOk;
}

// Stops at the first missing member with its bare name in missingKey; what was read before it
// stays set, so callers must look at missingKey first. A member of the wrong type is not reported
// as such: a "turn" that is a number becomes an empty object and fails on "enable", while an
// "enable" that is not a boolean reads as false.
BindReply ReadBindReply(const QJsonObject& object) {
    BindReply r;
    auto need = [&r](const QJsonObject& o, const char* key) {
        if (o.contains(QLatin1String(key)))
            return true;
        r.missingKey = key;
        return false;
    };
    if (!need(object, "bind"))
        return r;
    const QJsonObject bind = object.value("bind").toObject();
    if (!need(bind, "turn"))
        return r;
    const QJsonObject turn = bind.value("turn").toObject();
    if (!need(turn, "enable"))
        return r;
    r.turn = turn.value("enable").toBool();
    if (!need(bind, "stun"))
        return r;
    const QJsonObject stun = bind.value("stun").toObject();
    if (!need(stun, "enable"))
        return r;
    r.stun = stun.value("enable").toBool();
    // Required even when stun is disabled, unlike the direct addresses below, which are read only
    // when direct is enabled.
    if (!need(stun, "address"))
        return r;
    if (!ReadAddress(stun.value("address").toObject(), r.publicAddress, r.missingKey))
        return r;
    r.hasPublicAddress = true;
    if (!need(bind, "direct"))
        return r;
    const QJsonObject direct = bind.value("direct").toObject();
    if (!need(direct, "enable"))
        return r;
    r.direct = direct.value("enable").toBool();
    if (!r.direct)
        return r;
    if (!need(direct, "address"))
        return r;
    // Every element must be well-formed (one that is not fails the reply),
    // but only the punchable ones, up to the cap, are kept.
    std::vector<UdpAddress> list;
    size_t dropped = 0;
    for (const QJsonValue& v : direct.value("address").toArray()) {
        UdpAddress a;
        if (!ReadAddress(v.toObject(), a, r.missingKey))
            return r;
        // Unusable, repeated and surplus entries are counted together: two equal good addresses
        // and one with port 0 give one candidate and a count of 2.
        if (list.size() >= kMaxPeerCandidates || !IsPunchableCandidate(a) ||
            std::find(list.begin(), list.end(), a) != list.end()) {
            ++dropped;
            continue;
        }
        list.push_back(a);
    }
    // Stored only after the whole array was read, so a malformed entry leaves no partial list
    // behind.
    r.candidates = std::move(list);
    r.droppedCandidates = dropped;
    return r;
}

bool IsPunchableCandidate(const UdpAddress& address) {
    if (address.Port() == 0)
        return false;
    if (address.Family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address.SockAddr());
        const uint32_t ip = ntohl(in->sin_addr.s_addr);
        const uint32_t top = ip >> 24;
        if (top == 0)
            return false;  // unspecified, "this network"
        if (top >= 224)
            return false;  // multicast, reserved, broadcast
        return true;
    }
    if (address.Family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.SockAddr());
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&in6->sin6_addr))
            return false;
        return true;
    }
    return false;
}
