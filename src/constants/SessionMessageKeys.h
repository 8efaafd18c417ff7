#pragma once
// Member names and member values of the JSON messages exchanged with the
// remote computer's streamer over a session and its side channels. These
// are wire names: the remote peer reads them exactly as written here.
// Some constants share a value; each message uses the constant of its own
// role, and readers compare by value.
#include <QString>

inline const QString kKeyCommand = QStringLiteral("command");
// Session kind named in the multi-session auth request.
inline const QString kKeyType = QStringLiteral("type");
inline const QString kKeyPremiumRelay = QStringLiteral("premiumRelay");
// Offered QUIC version, always a JSON string: "3" with QUIC, else "0".
inline const QString kKeyQuicVersion = QStringLiteral("quicVersion");
inline const QString kKeyQuicTimeout = QStringLiteral("quicTimeout");
// Value of "command" in the multi-session auth request.
inline const QString kKeyNewSession = QStringLiteral("newSession");
inline const QString kKeyOsDomain = QStringLiteral("osDomain");
inline const QString kKeyOsAcct = QStringLiteral("osAcct");
inline const QString kKeyOsPwd = QStringLiteral("osPwd");
inline const QString kKeyDeviceName = QStringLiteral("deviceName");
inline const QString kKeySpid = QStringLiteral("spid");
inline const QString kKeyDisplayName = QStringLiteral("displayName");
inline const QString kKeyUuid = QStringLiteral("uuid");
inline const QString kKeyVersion = QStringLiteral("version");
// Client device type, always the JSON number 4.
inline const QString kKeyDeviceType = QStringLiteral("deviceType");
inline const QString kKeyHideBubble = QStringLiteral("hideBubble");
inline const QString kKeyRequest = QStringLiteral("request");
// Session kind asked for in the new-session-info request.
inline const QString kKeyRequestType = QStringLiteral("type");
inline const QString kKeyAskUserForCredentials = QStringLiteral("askUserForCredentials");
inline const QString kKeyAutoLogin = QStringLiteral("autoLogin");
inline const QString kKeyFileSessionID = QStringLiteral("fileSessionID");
inline const QString kKeyRemoteSessionID = QStringLiteral("remoteSessionID");
inline const QString kKeySessionKey = QStringLiteral("sessionKey");
inline const QString kKeyTier = QStringLiteral("tier");
inline const QString kKeyFeatureOp = QStringLiteral("featureOp");
// Value of "request" in the new-session-info request and its reply
// (compared exactly, case included).
inline const QString kKeyRequestNewSession = QStringLiteral("newSession");
inline const QString kKeyFileOp = QStringLiteral("fileOp");
inline const QString kKeyHeartbeat = QStringLiteral("heartbeat");
inline const QString kKeyUsbOp = QStringLiteral("usbOp");
inline const QString kKeyPremium = QStringLiteral("premium");
inline const QString kKeyHardwareID = QStringLiteral("hardwareID");
inline const QString kKeyErrorCode = QStringLiteral("errorCode");
inline const QString kKeyUsbAttach = QStringLiteral("usbAttach");
inline const QString kKeyUsbDetach = QStringLiteral("usbDetach");
inline const QString kKeyUsbData = QStringLiteral("usbData");
