#pragma once
// The user's HTTP proxy as the settings describe it. Readers get a copy made
// under the record's mutex, so a reload on another thread never changes the
// fields they are reading.
#include <cstdint>
#include <string>

struct ProxySetting {
    int type = 0;  // 0 no proxy, 2 manual HTTP proxy
    std::string protocol = "http";
    std::string host;
    uint16_t port = 0;
    std::string authScheme = "basic";  // "basic" or "ntlm"
    std::string user;
    std::string password;  // deciphered; empty when the stored text does not decipher

    // Puts back the starting values.
    void Reset();
    // Resets, then fills from the user settings; without a settings object
    // the starting values stay.
    void Load();
};

// Reloads the process-wide record from the settings and returns a copy.
ProxySetting GetProxySetting();
