#pragma once
// Edition, invitation, proxy and logger constants. The cipher key tables are
// in common/CipherKeys.h, which the build generates from resources/cipher_keys.txt.
#include <QString>
#include <string>

inline const QString kProductNameTeamline = QStringLiteral("Corvantis Teamline");
inline const QString kProductNameHostline = QStringLiteral("Corvantis Hostline");
inline const std::string kSettingInviteMsg = "InviteMsg";
inline const std::string kLoggerName = "ZNB";

// Starting and reset values of the proxy record.
inline constexpr int kProxyDefaultType = 0;  // 0 no proxy, 2 manual HTTP proxy
inline const std::string kProxyDefaultProtocol = "http";
inline const std::string kProxyDefaultHost = "";
inline constexpr unsigned short kProxyDefaultPort = 0;
inline const std::string kProxyDefaultAuthScheme = "basic";
inline const std::string kProxyDefaultUser = "";
inline const std::string kProxyDefaultPassword = "";
