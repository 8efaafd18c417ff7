#pragma once
// The relay (and optional QUIC rendezvous) description the remote computer
// sends for an extra connection. A bad or partial description yields empty
// texts and zeros; nothing here fails.
#include <QJsonObject>
#include <cstdint>
#include <string>
#include <vector>

class RelayInfo {
public:
    RelayInfo() = default;
    // Reads the bytes up to the first NUL as Latin-1 text and parses it as a
    // JSON object.
    explicit RelayInfo(const std::vector<uint8_t>& bytes);
    virtual ~RelayInfo() = default;

    std::string GetType() const;
    std::string GetFqdn() const;
    std::string GetIpAddr() const;
    // fqdn, or ip_addr when fqdn is missing or null (an empty fqdn stays "").
    std::string GetAddress() const;
    std::string GetRelayKey() const;
    std::string GetEnforceRelayUrl() const;
    std::string GetQuicServerHost() const;
    int GetPort() const;
    int GetQuicVersion() const;
    int GetQuicServerPort() const;
    int GetPremiumRelay() const;

private:
    QJsonObject json_;
};
