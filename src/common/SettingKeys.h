#pragma once
// Every key of the user settings file, with its scope, its type and the
// default its readers give. Read through ReadSetting() so the default and the
// conversion are the same everywhere.
//
// Scopes: top-level keys sit directly in the file; account keys under the
// signed-in account's name (the top level when no account is signed in);
// computer keys under the account as <key>/<device uuid>. Build the paths
// with UserSettings::AccountKey / ComputerKey.
//
// A default of std::nullopt means the catalogue gives none: the value reads
// as false, 0 or empty text. `fallback` names where a reader takes its
// default from when it is not a constant. `enciphered` marks values stored
// only through the settings cipher, never in clear.
#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>

#include "common/UserSettings.h"

namespace settingkeys {

enum class Scope { kTopLevel, kAccount, kComputer };

// Text values are held as UTF-8 literals.
using Text = const char*;

template <typename T>
struct Key {
    const char* name;
    Scope scope;
    std::optional<T> defaultValue;
    const char* fallback = nullptr;
    bool enciphered = false;

    QString Name() const { return QString::fromLatin1(name); }
};

namespace detail {
template <typename T>
QVariant ToVariant(const T& v) {
    return QVariant::fromValue(v);
}
template <>
inline QVariant ToVariant<Text>(const Text& v) {
    return QString::fromUtf8(v);
}
template <typename T>
T FromVariant(const QVariant& v);
template <>
inline bool FromVariant<bool>(const QVariant& v) {
    return v.toBool();
}
template <>
inline int FromVariant<int>(const QVariant& v) {
    return v.toInt();
}
template <>
inline unsigned FromVariant<unsigned>(const QVariant& v) {
    return v.toUInt();
}
template <>
inline std::uint64_t FromVariant<std::uint64_t>(const QVariant& v) {
    return v.toULongLong();
}
template <typename T>
using ReadType = std::conditional_t<std::is_same_v<T, Text>, QString, T>;
}  // namespace detail

// The key's catalogue default as a QVariant (invalid when it has none).
template <typename T>
QVariant DefaultVariant(const Key<T>& key) {
    return key.defaultValue ? detail::ToVariant<T>(*key.defaultValue) : QVariant();
}

// Reads the value at `path` (a full key path) converted to the key's type,
// with the catalogue default.
template <typename T>
detail::ReadType<T> ReadSetting(const UserSettings& settings, const Key<T>& key,
                                const QString& path) {
    const QVariant v = settings.Value(path, DefaultVariant(key));
    if constexpr (std::is_same_v<T, Text>) {
        return v.toString();
    } else {
        return detail::FromVariant<T>(v);
    }
}

// Top-level keys read directly by name.
template <typename T>
detail::ReadType<T> ReadSetting(const UserSettings& settings, const Key<T>& key) {
    return ReadSetting(settings, key, key.Name());
}

constexpr Scope kTop = Scope::kTopLevel;
constexpr Scope kAcct = Scope::kAccount;
constexpr Scope kComp = Scope::kComputer;

// ---- Top level: identity, edition and start-up ----
inline constexpr Key<bool> kHostLine{"host-line", kTop, false};
inline constexpr Key<bool> kEnableQtAutoScale{"EnableQtAutoScale", kTop, false};
// Read as text and converted to a number; absent leaves the logger at info.
inline constexpr Key<Text> kLogLevel{"LogLevel", kTop, std::nullopt};
inline constexpr Key<Text> kUuid{"Uuid", kTop, ""};
inline constexpr Key<Text> kMachineId{"MachineId", kTop, std::nullopt};
inline constexpr Key<Text> kFfmpegPath{"FfmpegPath", kTop, ""};

// ---- Top level: sign-in and cloud service ----
inline constexpr Key<Text> kAccount{"Account", kTop, std::nullopt};
inline constexpr Key<Text> kSSOAccount{"SSOAccount", kTop, std::nullopt};
inline constexpr Key<bool> kKeepLogin{"KeepLogin", kTop, false};
inline constexpr Key<bool> kKeepSingleLogin{"KeepSingleLogin", kTop, false};
inline constexpr Key<Text> kPC{"PC", kTop, std::nullopt, nullptr, true};
// The self-hosted server address "PC" was typed for; a "PC" without it
// belongs to the "Url" stored at start.
inline constexpr Key<Text> kPCServer{"PCServer", kTop, std::nullopt};
// A self-hosted server certificate the user accepted, per host:
// "AcceptedCertSha256/<host>" the certificate's SHA-256 in lower-case hex,
// "AcceptedKeySha256/<host>" its public key's as "sha256//" + Base64.
inline constexpr const char* kAcceptedCertSha256Prefix = "AcceptedCertSha256/";
inline constexpr const char* kAcceptedKeySha256Prefix = "AcceptedKeySha256/";
inline constexpr Key<Text> kUrl{"Url", kTop, ""};
// No default; when absent the cloud service client stores 240, or 245 in the
// self-hosted edition.
inline constexpr Key<unsigned> kCloudServerID{
    "CloudServerID", kTop, std::nullopt,
    "240, or 245 in the self-hosted edition, stored when absent"};
inline constexpr unsigned kCloudServerIdTeamline = 240;
inline constexpr unsigned kCloudServerIdHostline = 245;
inline constexpr Key<Text> kGlobalRegion{"GlobalRegion", kTop, std::nullopt};

// "CloudRegion" has two readers with different defaults.
struct CloudRegionKey {
    const char* name;
    Scope scope;
    Key<Text> forCloudService;  // the cloud service client reads "US"
    Key<Text> forMainWindow;    // the main window reads no default
    QString Name() const { return QString::fromLatin1(name); }
};
inline constexpr CloudRegionKey kCloudRegion{
    "CloudRegion", kTop, {"CloudRegion", kTop, "US"}, {"CloudRegion", kTop, std::nullopt}};

inline constexpr Key<int> kInfraGenStatus{"InfraGenStatus", kTop, 0};
// Read only when present (self-hosted edition).
inline constexpr Key<bool> kIgnoreCert{"IgnoreCert", kTop, std::nullopt};
// Hours since the Unix epoch of the last update check.
inline constexpr Key<std::uint64_t> kLastCheckUpdate{"LastCheckUpdate", kTop, 0};
inline constexpr Key<Text> kLastUploadLog{"LastUploadLog", kTop, std::nullopt};
// Top-level copy; the account group has its own with default true.
inline constexpr Key<bool> kViewShowFavoritesTop{"ViewShowFavorites", kTop, false};

// ---- Top level: connection, proxy and USB ----
inline constexpr Key<bool> kEnableFips{"EnableFips", kTop, false};
inline constexpr Key<bool> kEnableTls11{"EnableTls11", kTop, true};
inline constexpr Key<bool> kEnableTls12{"EnableTls12", kTop, true};
inline constexpr Key<bool> kEnableTls13{"EnableTls13", kTop, false};
inline constexpr Key<bool> kUseWebsocket{"UseWebsocket", kTop, false};
// 0 none, 2 manual proxy.
inline constexpr Key<int> kProxyEnable{"ProxyEnable", kTop, 0};
inline constexpr Key<Text> kProxyAuthScheme{"ProxyAuthScheme", kTop, "basic"};
inline constexpr Key<Text> kManualProxyURL{"ManualProxyURL", kTop, ""};
inline constexpr Key<int> kManualProxyPort{"ManualProxyPort", kTop, 0};
inline constexpr Key<Text> kManualProxyUser{"ManualProxyUser", kTop, ""};
inline constexpr Key<Text> kManualProxyPassword{"ManualProxyPassword", kTop, "", nullptr, true};
inline constexpr Key<int> kStubPort{"StubPort", kTop, 9457};
inline constexpr Key<Text> kStubClassAllow{"StubClassAllow", kTop, ""};
inline constexpr Key<Text> kStubClassBlock{"StubClassBlock", kTop, ""};
inline constexpr Key<Text> kStubSpecific{"StubSpecific", kTop, ""};
inline constexpr Key<Text> kStubSpecificBlock{"StubSpecificBlock", kTop, ""};
inline constexpr Key<Text> kStubPushEID{"StubPushEID", kTop, ""};
inline constexpr Key<bool> kShowHiddenFileLocalInSession{"ShowHiddenFileLocalInSession", kTop,
                                                         std::nullopt};
inline constexpr Key<bool> kShowHiddenFileLocalOffSession{"ShowHiddenFileLocalOffSession", kTop,
                                                          std::nullopt};
inline constexpr Key<bool> kShowHiddenFileRemoteInSession{"ShowHiddenFileRemoteInSession", kTop,
                                                          std::nullopt};
inline constexpr Key<bool> kShowHiddenFileRemoteOffSession{"ShowHiddenFileRemoteOffSession", kTop,
                                                           std::nullopt};

// ---- Account group ----
inline constexpr Key<bool> kViewCompactView{"ViewCompactView", kAcct, false};
inline constexpr Key<bool> kViewShowDeviceName{"ViewShowDeviceName", kAcct, false};
inline constexpr Key<int> kViewUserDisplayMode{"ViewUserDisplayMode", kAcct, 0};
inline constexpr Key<bool> kViewShowNotes{"ViewShowNotes", kAcct, false};
inline constexpr Key<bool> kViewShowFavorites{"ViewShowFavorites", kAcct, true};
inline constexpr Key<int> kFPS{"FPS", kAcct, 15};
inline constexpr Key<int> kVideoQuality{"VideoQuality", kAcct, 0};
inline constexpr Key<bool> kLegacyCompatible{"LegacyCompatible", kAcct, false};
inline constexpr Key<bool> kLegacyCompatibleQAP{"LegacyCompatibleQAP", kAcct, false};
inline constexpr Key<bool> kEnableQuicCentralize{"EnableQuicCentralize", kAcct, std::nullopt,
                                                 "the team policy's QUIC value"};
inline constexpr Key<bool> kEnableQuicQAP{"EnableQuicQAP", kAcct, std::nullopt,
                                          "the team policy's attended-support QUIC value"};
inline constexpr Key<int> kLastOpenedTemplate{"LastOpenedTemplate", kAcct, -1};
// 0, 1 or 2, through the client state store.
inline constexpr Key<int> kQAPCnntAsAdmin{"QAPCnntAsAdmin", kAcct, std::nullopt};
inline constexpr Key<Text> kInviteMsg{"InviteMsg", kAcct, std::nullopt};
// The group "InviteMsg" with the account's name as key holds the second
// invitation text: path "InviteMsg/<account>".
inline constexpr Key<Text> kInviteMsgGroup{"InviteMsg", kTop, std::nullopt};

// ---- Computer keys (inside the account group: <key>/<device uuid>) ----
inline constexpr Key<Text> kSecurityCode{"SecurityCode", kComp, std::nullopt, nullptr, true};
inline constexpr Key<bool> kSaveSecurityCode{"saveSecurityCode", kComp, std::nullopt};
inline constexpr Key<Text> kOSDomain{"oSDomain", kComp, std::nullopt, nullptr, true};
inline constexpr Key<Text> kOsAcct{"osAcct", kComp, std::nullopt, nullptr, true};
inline constexpr Key<Text> kOsPwd{"osPwd", kComp, std::nullopt, nullptr, true};
inline constexpr Key<bool> kOsSaveCredentials{"osSaveCredentials", kComp, std::nullopt};
inline constexpr Key<Text> kStubAutoRedirect{"StubAutoRedirect", kComp, ""};
inline constexpr Key<int> kVideoQualityComputer{"VideoQuality", kComp, std::nullopt,
                                                "the account's \"VideoQuality\""};
inline constexpr Key<bool> kEnableQuic{
    "EnableQuic", kComp, std::nullopt,
    "the account's \"EnableQuicCentralize\", or \"EnableQuicQAP\" for "
    "attended support"};
inline constexpr Key<Text> kLastFTCLocal{"LastFTCLocal", kComp, std::nullopt,
                                         "the HOME environment value"};
inline constexpr Key<Text> kLastFTCRemote{"LastFTCRemote", kComp, ""};
inline constexpr Key<Text> kLastFTCRoot{"LastFTCRoot", kComp, ""};
inline constexpr Key<Text> kLastFTCFolder{"LastFTCFolder", kComp, ""};
// The file window appends this to the three names above without a screen
// session (LastFTCRemoteOffSession/<uuid>).
inline constexpr char kOffSessionSuffix[] = "OffSession";
// Saved view settings of a computer, in their stored forms: integers 0/1
// where a flag is stored, sizes and positions as blank-separated text.
inline constexpr Key<Text> kResolutions{"Resolutions", kComp, "Server native resolution"};
inline constexpr Key<int> kShowRemoteCursor{"ShowRemoteCursor", kComp, 1};
inline constexpr Key<unsigned> kFPSComputer{"FPS", kComp, std::nullopt, "the account's \"FPS\""};
// "%1 %2 %3 %4" and "%1 %2"; absent gives zeros.
inline constexpr Key<Text> kWindowSize{"WindowSize", kComp, std::nullopt};
inline constexpr Key<Text> kWindowPosition{"WindowPosition", kComp, std::nullopt};
inline constexpr Key<unsigned> kMonitor{"Monitor", kComp, std::nullopt};
inline constexpr Key<int> kFullscreen{"Fullscreen", kComp, std::nullopt};
inline constexpr Key<int> kSizeRule{"SizeRule", kComp, std::nullopt};

// The keys removed, with all their computer keys, inside the account group
// on every sign-out.
inline constexpr const Key<Text>* kSignOutTextKeys[] = {&kOSDomain, &kOsAcct, &kOsPwd,
                                                        &kSecurityCode};
inline constexpr const Key<bool>* kSignOutBoolKeys[] = {&kOsSaveCredentials, &kSaveSecurityCode};

}  // namespace settingkeys
