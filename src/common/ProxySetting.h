#pragma once
// The user's HTTP proxy as the settings describe it. Readers get a copy made
// under the record's mutex, so a reload on another thread never changes the
// fields they are reading.
#include <cstdint>
#include <string>

#include "common/Constants.h"

struct ProxySetting {
    int type = kProxyDefaultType;  // 0 no proxy, 2 manual HTTP proxy
    std::string protocol = kProxyDefaultProtocol;
    std::string host = kProxyDefaultHost;
    uint16_t port = kProxyDefaultPort;  // 1-65535; a stored value outside is refused
    std::string authScheme = kProxyDefaultAuthScheme;  // "basic" or "ntlm"
    std::string user = kProxyDefaultUser;
    // Deciphered; empty when the stored text does not decipher.
    std::string password = kProxyDefaultPassword;

    // Puts back the starting values.
    void Reset();
    // Resets, then fills from the user settings; without a settings object
    // the starting values stay.
    void Load();
};

// Reloads the process-wide record from the settings and returns a copy.
ProxySetting GetProxySetting();
