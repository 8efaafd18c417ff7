#pragma once
// Launch-link schemes and parameter keys. A link is a scheme, one separator
// character and key=value pairs joined by "&"; keys compare case-sensitively.
#include <string>
#include <vector>

// Tried in this order; neither contains the other.
inline const std::vector<std::string> kUriSchemeList = {
    "com.corvantis.teamline",
    "com.corvantis.crestline",
};

inline const std::string kUriUrl = "url";
inline const std::string kUriAccount = "account";
inline const std::string kUriPassword = "password";
inline const std::string kUriAutologin = "autologin";
inline const std::string kUriResolution = "resolution";
inline const std::string kUriSessionType = "sessiontype";
inline const std::string kUriUuid = "uuid";
inline const std::string kUriQap = "qap";
inline const std::string kUriSecurityCode = "securitycode";
inline const std::string kUriResetUuid = "resetuuid";
inline const std::string kUriMac = "mac";
inline const std::string kUriInfraGen = "infra_gen";
inline const std::string kUriAuthM = "auth_m";
inline const std::string kUriAuthI = "auth_i";
inline const std::string kUriGateway = "gateway";
