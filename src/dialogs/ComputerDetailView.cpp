/*
 * Maps one detail record to the strings, style sheets and bit sets a window shows, keeping nothing
 * between calls. StatusText asks HasActiveSessions first and lets running sessions outrank the
 * online flag. DerivedUpdateStatus uses the same test, and ParseUpdateResult falls back on it
 * while an update is tracked. The resulting status code is worded by ComposeUpdateStatusText, and
 * WithSupportLink can then turn that plain text into rich text.
 */
#include "dialogs/ComputerDetailView.h"

#include <QStringList>

#include "constants/SettingWindowTexts.h"

namespace detailview {

namespace {

QString Utf8(const std::string& text) {
    return QString::fromStdString(text);
}

// Two values at once, so a "%1" inside the first value is never replaced
// again by the second.
QString Fill(const char* form, const QString& a, const QString& b) {
    return QString::fromUtf8(form).arg(a, b);
}

}  // namespace

// `idle_time` is in seconds and whole units are cut, not rounded: 299 is active, 3599 gives 59
// minutes, 7199 gives 1 hour. Zero counts as active only for types 3 and 4; for the others it
// reads as not available.
QString UserActivityText(const ST_QXSDETAILINFO& detail, uint8_t osType) {
    if (!detail.online)
        return QString::fromStdString(kTextNa);
    const int32_t s = detail.idle_time;
    if (s == 0)
        return (osType == 3 || osType == 4) ? kTextActiveNow : QString::fromStdString(kTextNa);
    if (s < 300)
        return kTextActiveNow;
    if (s < 3600)
        return kTextInactiveMinutes.arg(s / 60);
    if (s < 86400)
        return kTextInactiveHours.arg(s / 3600);
    return kTextInactiveDays.arg(s / 86400);
}

QString DurationText(int64_t seconds) {
    if (seconds < 0)
        seconds = 0;
    // Hours do not roll over into days: 90061 seconds give "25:01:01".
    const int64_t h = seconds / 3600;
    const int64_t m = (seconds % 3600) / 60;
    const int64_t s = seconds % 60;
    return QStringLiteral("%1:%2:%3")
        .arg(h, 2, 10, QLatin1Char('0'))
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'));
}

QString LastSessionText(const ST_QXSDETAILINFO& detail) {
    int kept = -1;
    for (int k = 0; k < kQxsSessionKindCount; ++k) {
        const std::string& at = detail.last_sessions[k].connected_at;
        if (at.empty())
            continue;
        // Times are compared as text, which finds the latest only while all kinds use one format
        // that sorts by time.
        if (kept < 0 || at > detail.last_sessions[kept].connected_at)
            kept = k;
    }
    if (kept < 0)
        return QString::fromStdString(kTextNaUpdateStreamer);
    const LastSessionInfo& last = detail.last_sessions[kept];
    // A kind with an empty form shows nothing, although it won the comparison; no earlier session
    // takes its place.
    if (kSessionLastForms[kept][0] == '\0')
        return QString();
    return Fill(kSessionLastForms[kept], Utf8(last.connected_at), DurationText(last.duration)) +
           QStringLiteral("\n(") + Utf8(last.connected_by) + QStringLiteral(")");
}

bool HasActiveSessions(const ST_QXSDETAILINFO& detail) {
    for (const auto& list : detail.sessions)
        if (!list.empty())
            return true;
    return false;
}

QString ActiveSessionsText(const ST_QXSDETAILINFO& detail) {
    QStringList lines;
    int count = 0;
    for (int k = 0; k < kQxsSessionKindCount; ++k) {
        for (const SessionRecord& s : detail.sessions[k]) {
            // Sessions of a kind without a form count too. A single session gives its own line,
            // blank for such a kind; one session in each of two kinds gives the count text with 2.
            ++count;
            if (count > 1)
                continue;  // the text becomes the count anyway
            lines << (kSessionSinceForms[k][0] == '\0'
                          ? QString()
                          : Fill(kSessionSinceForms[k], Utf8(s.connected_at), Utf8(s.connected_by)));
        }
    }
    if (count >= 2)
        return kTextActiveSessions.arg(count);
    return lines.join(QLatin1Char('\n'));
}

QString StatusText(const ST_QXSDETAILINFO& detail) {
    if (HasActiveSessions(detail))
        return ActiveSessionsText(detail);
    if (detail.online)
        return kTextOnline + kTextSince + Utf8(detail.online_since);
    return kTextOffline + kTextSince + Utf8(detail.last_activity_at);
}

QString LoggedInUserText(const ST_QXSDETAILINFO& detail, bool policyAllows) {
    if (!detail.online || !policyAllows)
        return QString::fromStdString(kTextNa);
    switch (detail.logon_now) {
    case 0:
        return QString::fromStdString(kTextAtLoginScreen);
    case 1:
        if (detail.logon_user.empty())
            return QString::fromStdString(kTextNa);
        if (detail.logon_domain.empty())
            return Utf8(detail.logon_user);
        return Utf8(detail.logon_domain) + QLatin1Char('/') + Utf8(detail.logon_user);
    default:
        return QString::fromStdString(kTextNaUpdateStreamer);
    }
}

// Each platform has a plain picture for online without sessions, "(on)" for online with some and
// "(off)" for offline. Type 4, online with a nonzero `session_kinds`, gives "PC_mac(on).png"; a
// type not listed here uses the "PC_win" set.
QString ComputerIconStyle(uint8_t osType, const ST_QXSDETAILINFO* detail) {
    const char* platform = "PC_win";
    if (osType == 2)
        platform = "android_icon";
    else if (osType == 4)
        platform = "PC_mac";
    else if (osType == 6)
        platform = "pc_linux";
    const bool online = detail && detail->online;
    const QString size = QStringLiteral(
        ";\nmin-width: 70px;\nmin-height: 62px;\nmax-width: 70px;\nmax-height: 62px;");
    if (online && detail->session_kinds == 0)
        return QStringLiteral("image:url(:/png/ServerList/%1.png)").arg(QLatin1String(platform)) +
               size;
    return QStringLiteral("image:url(:/png/ServerList/%1(%2).png)")
               .arg(QLatin1String(platform), QLatin1String(online ? "on" : "off")) +
           size;
}

// Bits are only added, so clear both sets first when old permissions must not linger. An enabled
// code 5 sets 0x20; its modes 1 and 3 set 0x0A, and modes are collected even when the entry is
// disabled.
void ApplyActionPermissions(const ST_QXSDETAILINFO& detail, uint32_t& actions,
                            uint32_t& rebootModes) {
    for (const ActionInfo& a : detail.actions) {
        if (a.enabled && a.code >= 1 && a.code <= 31)
            actions |= 1u << a.code;
        if (a.code != 5)
            continue;
        // A mode the service invents must not shift past the set.
        for (const ActionOption& o : a.options)
            if (o.mode >= 1 && o.mode <= 31)
                rebootModes |= 1u << o.mode;
    }
}

int NextLoadingFrame(int frame) {
    // The double remainder brings a negative frame into 0 to 11 before 1 is added: 12 gives 1, and
    // -5 gives 8.
    return (frame % 12 + 12) % 12 + 1;
}

QString LoadingFrameStyle(int frame) {
    const QString image = frame < 10 ? QStringLiteral(":/png/Loading/scanning_0%1").arg(frame)
                                     : QStringLiteral(":/png/Loading/scanning_%1").arg(frame);
    return QStringLiteral(
               "image:url(%1);\nmin-width: 16px;\nmin-height: 16px;\nmax-width: 16px;\nmax-height: "
               "16px;\n")
        .arg(image);
}

QString ActionButtonStyle(const QString& image, bool enabled) {
    // The closing brace sits in the size text, so it ends the "*{" block in both looks and the
    // hover rule can follow as a rule of its own.
    const QString size =
        QStringLiteral(";\nmin-width: 44px;\nmin-height: 44px;\nmax-width: 44px;\nmax-height: 44px;\n}\n");
    if (enabled)
        return QStringLiteral("*{border-image:url(:/png/Settings/%1(n).png)").arg(image) + size +
               QStringLiteral(":hover{ border-image: url(:/png/Settings/%1(h).png);}").arg(image);
    return QStringLiteral("*{border-image:url(:/png/Settings/%1(d).png)").arg(image) + size;
}

// `image` must bring its file extension, unlike in ActionButtonStyle. The hover picture is the
// same whatever `image` is.
QString SmallButtonStyle(const QString& image, bool hover) {
    QString style = QStringLiteral(
                        "*{border-image:url(:/png/Settings/%1);\nmin-width: 16px;\nmin-height: "
                        "16px;\nmax-width: 16px;\nmax-height: 16px;\noutline:none; margin:0px; "
                        "padding:0px;}")
                        .arg(image);
    if (hover)
        style += QStringLiteral("\n:hover { border-image: url(:/png/Settings/edit_hover.png);}");
    return style;
}

// The order matters: an offline computer gives 105 whatever its logon and session fields hold.
int DerivedUpdateStatus(const ST_QXSDETAILINFO& detail) {
    if (!detail.online)
        return 105;
    if (detail.logon_now != 1)
        return 103;
    if (HasActiveSessions(detail))
        return 102;
    return -1;
}

// The codes that return at once do not carry the failure prefix. The shared texts are copied
// before `replace`, which edits in place and does not look again at what it inserted, so a name
// holding "%1" stays as typed.
QString ComposeUpdateStatusText(int status, const std::string& name,
                                const std::string& requestedAt, const std::string& failedAtLocal,
                                bool withLastFailure) {
    const QString who = Utf8(name);
    QString text;
    switch (status) {
    case -2:
        return kTextUpdateScheduled;
    case -1:
        return requestedAt.empty() ? QString() : kTextUpdateScheduled;
    case 0:
        return QString();
    case 105:
        return kTextUpdate105;
    case 101:
        text = kTextUpdate101;
        break;
    case 102:
        text = withLastFailure ? QString(kTextUpdate102Past).replace(QStringLiteral("%2"), who)
                               : QString(kTextUpdate102).replace(QStringLiteral("%1"), who);
        break;
    case 103:
        text = withLastFailure ? kTextUpdate103Past : kTextUpdate103;
        break;
    case 104:
        text = kTextUpdate104;
        break;
    case 201:
        text = kTextUpdate201;
        break;
    case 202:
        text = kTextUpdate202;
        break;
    default:
        text = kTextUpdateUnknown;
        break;
    }
    if (withLastFailure)
        text = QString(kTextLastFailurePrefix).replace(QStringLiteral("%1"), Utf8(failedAtLocal)) +
               text;
    return text;
}

bool HasSupportArticle(int status) {
    return status == 201 || status == 202;
}

// Escaping comes first, since it would otherwise turn the added tags into text. Both link values
// go in with one `arg` call, so a "%20" in the address is not taken for a place marker.
QString WithSupportLink(const QString& text, const QString& url) {
    QString html = text.toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    html.replace(kTextSupportArticle, QStringLiteral("<a href='%1'>%2</a>")
                                          .arg(url.toHtmlEscaped(), kTextSupportArticle));
    return html;
}

// A new version is checked first, so it outranks a failure report. A failure counts when its time
// changed, or when its code is neither -1 nor the tracked `status`: with 102 tracked, 102 goes on
// and 201 ends it. `status` is written only when it was -1 and the detail gives a derived code.
UpdateEnd ParseUpdateResult(const std::string& shownVersion, const ST_QXSDETAILINFO& detail,
                            const std::string& failureSnapshot, int& status) {
    if (shownVersion != detail.version)
        return UpdateEnd::kVersionChanged;
    if (failureSnapshot != detail.last_update_failed_at ||
        (detail.last_update_failure_code != status && detail.last_update_failure_code != -1))
        return UpdateEnd::kFailureChanged;
    if (status == -1) {
        const int derived = DerivedUpdateStatus(detail);
        if (derived != -1) {
            status = derived;
            return UpdateEnd::kUnavailable;
        }
    }
    return UpdateEnd::kContinue;
}

}  // namespace detailview
