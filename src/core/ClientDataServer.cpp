/*
 * Keeps one remote computer's record up to date and moves its view settings to and from the user
 * settings file. List fields arrive as a block through InitFrom or UpdateFrom, and both end in
 * AfterUpdate, which recomputes what depends on them. Save and Load build the same keys from the
 * account, the setting's name and dev_uuid, so the list fields must be in place before either
 * runs. The bit tests parse their hexadecimal texts on each call and store no result.
 */
#include "core/ClientDataServer.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cmath>

#include "common/Formatting.h"
#include "common/UserSettings.h"

namespace {

// These names are part of the saved keys: after a rename, Load would no longer find values saved
// earlier and would fall back to its defaults.
const QString kKeyResolutions = QStringLiteral("Resolutions");
const QString kKeyShowRemoteCursor = QStringLiteral("ShowRemoteCursor");
const QString kKeyFps = QStringLiteral("FPS");
const QString kKeyWindowSize = QStringLiteral("WindowSize");
const QString kKeyWindowPosition = QStringLiteral("WindowPosition");
const QString kKeyMonitor = QStringLiteral("Monitor");
const QString kKeyFullscreen = QStringLiteral("Fullscreen");
const QString kKeySizeRule = QStringLiteral("SizeRule");

// Account and device texts are taken as Latin-1, so the same bytes always
// name the same settings section.
QString Latin1Text(const std::string& s) {
    return QString::fromLatin1(s.data(), static_cast<int>(s.size()));
}

// Up to N unsigned decimal numbers separated by white space; a number that
// cannot be read, or is missing, is 0.
template <size_t N>
std::array<uint32_t, N> ReadNumbers(const QVariant& v) {
    std::array<uint32_t, N> out{};
    // simplified() turns tabs and runs of white space into single blanks, so one split is enough.
    // An unreadable part keeps its place: "800 x 600" gives 800, 0, 600.
    const QStringList parts = v.toString().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (size_t i = 0; i < N && i < static_cast<size_t>(parts.size()); ++i) {
        bool ok = false;
        const uint32_t n = parts[static_cast<int>(i)].toUInt(&ok, 10);
        out[i] = ok ? n : 0;
    }
    return out;
}

uint32_t ReadTruncated(const QVariant& v) {
    bool ok = false;
    const double d = v.toDouble(&ok);
    // The range is checked before the cast, because converting a double outside the range of
    // uint32_t is undefined. "2.7" gives 2; "-1" and plain words give 0.
    if (!ok || !std::isfinite(d) || d < 0 || d > 4294967295.0)
        return 0;
    return static_cast<uint32_t>(d);
}

}  // namespace

bool ClientDataServer::HasPermission(const uint8_t& mask) const {
    // Comparing with mask rather than with 0 demands all its bits: permission 0x05 passes mask
    // 0x04 but fails 0x06. A mask of 0 passes.
    return (permission & mask) == mask;
}

void ClientDataServer::InitFrom(const ST_SERVERBASE& list) {
    // Assigning through the base reference replaces the list fields alone, so each member of the
    // derived class needs its own reset below, and so would a new one.
    static_cast<ST_SERVERBASE&>(*this) = list;
    view = ServerViewSettings();
    detail = ST_QXSDETAILINFO();
    aux = ServerAuxInfo();
    interface_list.clear();
    token_texts = ServerTokenTexts();
    token_flags = ServerTokenFlags();
    max_session_duration = 0;
    warning_time = 0;
    AfterUpdate();
}

void ClientDataServer::UpdateFrom(const ST_SERVERBASE& list) {
    // The status word comes with the list fields, so bits changed by SetBit since the last list
    // are overwritten here.
    static_cast<ST_SERVERBASE&>(*this) = list;
    AfterUpdate();
}

void ClientDataServer::AfterUpdate() {
    // Must run after the list fields are copied, and in InitFrom after aux is reset, or these two
    // values would be overwritten again.
    if (kind == kServerKindTeamMain) {
        online = 2;
        aux.number2 = 1;
    }
    RebuildInterfaceList();
}

void ClientDataServer::RebuildInterfaceList() {
    // UpdateFrom comes here with a filled list; without the clear, each refresh would append the
    // same entries again.
    interface_list.clear();
    for (const NetInterfaceInfo& i : interfaces) {
        if (i.kind != 0)
            continue;
        interface_list.push_back(
            ServerInterface{i.ip_addr, i.mac_addr, i.text5, static_cast<uint16_t>(i.port)});
    }
}

bool ClientDataServer::Save(const char* account) const {
    // The locked pointer keeps the settings object alive until the function returns.
    auto settings = GetUserSettings().lock();
    if (!settings)
        return false;
    const QString acct = UserSettings::AccountGroup(account ? account : "");
    const QString uuid = Latin1Text(dev_uuid);
    const auto key = [&](const QString& name) {
        return UserSettings::ComputerKey(acct, name, uuid);
    };
    const ServerViewSettings v = view;
    settings->Batch([&](QSettings& s) {
        s.setValue(key(kKeyResolutions), QString::fromStdString(v.resolution));
        s.setValue(key(kKeyShowRemoteCursor), v.show_remote_cursor ? 1 : 0);
        s.setValue(key(kKeyFps), v.fps);
        // Blank-separated decimals are the form ReadNumbers takes apart in Load.
        s.setValue(key(kKeyWindowSize), QStringLiteral("%1 %2 %3 %4")
                                            .arg(v.window_size[0])
                                            .arg(v.window_size[1])
                                            .arg(v.window_size[2])
                                            .arg(v.window_size[3]));
        s.setValue(key(kKeyWindowPosition),
                   QStringLiteral("%1 %2").arg(v.window_position[0]).arg(v.window_position[1]));
        s.setValue(key(kKeyMonitor), v.monitor);
        s.setValue(key(kKeyFullscreen), v.fullscreen ? 1 : 0);
        s.setValue(key(kKeySizeRule), v.size_rule ? 1 : 0);
    });
    return true;
}

void ClientDataServer::Load(const char* account) {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    const QString acct = UserSettings::AccountGroup(account ? account : "");
    const QString uuid = Latin1Text(dev_uuid);
    const auto key = [&](const QString& name) {
        return UserSettings::ComputerKey(acct, name, uuid);
    };
    // Only the eight saved members are replaced; the rest of the view block, such as view_text2,
    // keeps its values.
    view.resolution =
        settings->Value(key(kKeyResolutions), QStringLiteral("Server native resolution"))
            .toString()
            .toStdString();
    // With nothing saved the cursor is shown, although a fresh ServerViewSettings starts with
    // false.
    view.show_remote_cursor = settings->Value(key(kKeyShowRemoteCursor), 1).toInt() != 0;
    // The computer's own rate wins, then the account's, then 15: with 30 saved for the account and
    // nothing for the computer, the result is 30.
    const int accountFps = settings->Value(UserSettings::AccountKey(acct, kKeyFps), 15).toInt();
    view.fps = static_cast<uint32_t>(settings->Value(key(kKeyFps), accountFps).toInt());
    view.window_size = ReadNumbers<4>(settings->Value(key(kKeyWindowSize)));
    view.window_position = ReadNumbers<2>(settings->Value(key(kKeyWindowPosition)));
    view.monitor = ReadTruncated(settings->Value(key(kKeyMonitor), 0));
    view.fullscreen = settings->Value(key(kKeyFullscreen), 0).toInt() != 0;
    view.size_rule = settings->Value(key(kKeySizeRule), 0).toInt() != 0;
}

bool ClientDataServer::Assign(const char* account, const ServerViewSettings& v, bool save) {
    // Set before saving, since Save writes the member and not the argument.
    view = v;
    if (save)
        Save(account);
    return true;
}

void ClientDataServer::SetBit(const uint32_t& mask, bool on) {
    if (on) {
        status |= mask;
    } else {
        status &= ~mask;
    }
}

void ClientDataServer::SetTokenTexts(const ServerTokenTexts& texts) {
    token_texts = texts;
}

void ClientDataServer::SetTokenFlags(const ServerTokenFlags& flags) {
    token_flags = flags;
}

bool ClientDataServer::HexGroupBit(const std::string& text, uint32_t bit) {
    // Example with 20 digits and bit 70: group is 1 and end is 16, so stop is 4 and start is 0.
    // The first four digits are read and their bit 6 is tested.
    const size_t group = bit / 64;
    const size_t length = text.size();
    const size_t end = 16 * group;  // digits after the group
    if (length <= end)
        return false;
    const size_t stop = length - end;
    const size_t start = stop > 16 ? stop - 16 : 0;
    const uint64_t value = HexStringToUInt64(text.substr(start, stop - start));
    return ((value >> (bit % 64)) & 1U) != 0;
}

bool ClientDataServer::HasCapabilityBit(const uint32_t& bit) const {
    if (bit > 126 || capability_hex.empty())
        return false;
    return HexGroupBit(capability_hex, bit);
}

bool ClientDataServer::HasAggregatePermissionBit(const uint32_t& bit) const {
    if (aggregate_permission.empty())
        return false;
    // The remainder keeps the shift below 64, as a wider one would be undefined; bit 70 tests bit
    // 6.
    return ((HexStringToUInt64(aggregate_permission) >> (bit % 64)) & 1U) != 0;
}

bool ClientDataServer::HasViewSettings() const {
    for (const auto& list : detail.sessions) {
        if (!list.empty())
            return true;
    }
    return false;
}

void ClientDataServer::AssignDetail(const ST_QXSDETAILINFO& d) {
    detail = d;
}
