#pragma once
// What the computer settings window shows of a computer's detail record, as
// pure functions: the lines, the header icon, the permissions and the
// streamer update status. No widget, no I/O: the window and the fuzz target
// call the same code.
#include <QString>
#include <cstdint>
#include <string>

#include "common/QxsDetailInfo.h"

namespace detailview {

// "Active now", "Inactive for %1 minutes/hours/days" or "N/A".
QString UserActivityText(const ST_QXSDETAILINFO& detail, uint8_t osType);
// Hours, minutes and seconds, two digits each at least: 3725 → "01:02:05".
// Negative durations read as 0.
QString DurationText(int64_t seconds);
// The latest of the last sessions (a lower kind wins a tie), or
// "N/A (Update streamer to enable)".
QString LastSessionText(const ST_QXSDETAILINFO& detail);
bool HasActiveSessions(const ST_QXSDETAILINFO& detail);
// One line per running session, or "%1 active sessions" from two on.
QString ActiveSessionsText(const ST_QXSDETAILINFO& detail);
// Running sessions, else "Online since …" or "Offline since …".
QString StatusText(const ST_QXSDETAILINFO& detail);
// `policyAllows`: the team policy's "show_os_logon" read as true.
QString LoggedInUserText(const ST_QXSDETAILINFO& detail, bool policyAllows);
// Style sheet of the header's platform icon. `detail` null: before the
// first detail, the computer counts as offline.
QString ComputerIconStyle(uint8_t osType, const ST_QXSDETAILINFO* detail);
// Adds the bits of the enabled actions (codes 1 to 7) and of every reboot
// mode the reboot entry offers. Codes and modes outside 1 to 31 are ignored.
void ApplyActionPermissions(const ST_QXSDETAILINFO& detail, uint32_t& actions,
                            uint32_t& rebootModes);
inline bool HasBit(uint32_t set, int bit) {
    return bit >= 0 && bit < 32 && (set >> bit) & 1u;
}
// The loading animation: the frame after `frame` (1 to 12, then 1) and
// the style sheet that shows it.
int NextLoadingFrame(int frame);
QString LoadingFrameStyle(int frame);
// Enabled and disabled looks of the 44-pixel action buttons and the
// 16-pixel buttons.
QString ActionButtonStyle(const QString& image, bool enabled);
QString SmallButtonStyle(const QString& image, bool hover);

// ---- Streamer update ----
// 105 offline, 103 nobody logged on, 102 in a session; -1 when none applies.
int DerivedUpdateStatus(const ST_QXSDETAILINFO& detail);
// The text of an update status ("%1"/"%2" the computer's name, inserted as
// typed). `failedAtLocal`: the last failure time in local time; with
// `withLastFailure` the failure texts carry it as a prefix. Empty when the
// status has no text.
QString ComposeUpdateStatusText(int status, const std::string& name,
                                const std::string& requestedAt, const std::string& failedAtLocal,
                                bool withLastFailure);
// Whether the failure texts of 201 and 202 point to the support article.
bool HasSupportArticle(int status);
// Rich text of a status text with its "support article" made a link to
// `url`; everything else escaped.
QString WithSupportLink(const QString& text, const QString& url);

// Why tracking ends after a refresh, or kContinue.
enum class UpdateEnd { kContinue, kVersionChanged, kFailureChanged, kUnavailable };
// One refresh during tracking: `shownVersion` the version the window shows,
// `failureSnapshot` and `status` the tracking state (reset before the
// refresh). `status` may be set from the detail's state.
UpdateEnd ParseUpdateResult(const std::string& shownVersion, const ST_QXSDETAILINFO& detail,
                            const std::string& failureSnapshot, int& status);

}  // namespace detailview
