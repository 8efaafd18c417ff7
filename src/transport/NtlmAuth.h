#pragma once
// NTLM version 1 for HTTP proxies: the negotiate (type 1) message, the
// proxy's challenge (type 2) and the authenticate (type 3) message with LM
// and NT responses. Each message travels as "NTLM <Base64>". MD4 and DES come
// from OpenSSL's legacy provider. One object lives for one exchange.
#include <cstddef>
#include <cstdint>
#include <string>

class NtlmAuth {
public:
    // Names (domain, user, workstation) longer than this fail the type-3 build.
    static constexpr size_t kMaxNameChars = 1024;

    // Splits "domain\user", keeps the password, takes this computer's host
    // name. False for an empty user or password or without a host name.
    bool Init(const std::string& user, const std::string& password);

    bool BuildType1Message(char* buf, int size);
    bool ParseType2Message(const char* header, size_t len);
    bool BuildType3Message(char* buf, int size);

    // 21-byte hash buffers (the last five bytes zero).
    bool CalcLMHash(uint8_t* out, int size);
    bool CalcNTLMHash(uint8_t* out, int size);
    // 21 hash bytes and 8 challenge bytes give 24 response bytes. False when a
    // DES step fails; out is then not to be used.
    bool CalcResponse(const uint8_t* hash, const uint8_t* challenge, uint8_t* out);

    const std::string& User() const { return user_; }
    const std::string& Domain() const { return domain_; }
    const std::string& Workstation() const { return workstation_; }

private:
    std::string user_;
    std::string password_;
    std::string domain_;
    std::string workstation_;
    uint8_t challenge_[8] = {};
};
