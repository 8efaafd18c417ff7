#pragma once
// Texts of the computer settings window: status placeholders, the
// informative texts of its confirmations and the support-article links.
#include <QString>
#include <string>

#include "constants/ServiceHosts.h"

inline const std::string kTextNaUpdateStreamer = "N/A (Update streamer to enable)";
inline const std::string kTextNa = "N/A";
inline const std::string kTextAtLoginScreen = "Device is at login screen";

// Each notice keeps its own wording: the wake-up notice says "You will need"
// plainly, the others say "You may need" in parentheses.
inline const QString kNoticeWakeUp = QStringLiteral(
    "It may take several minutes for the computer to wake up. Once the computer becomes ready "
    "for remote connection, its status on the computer list will change to online. You will "
    "need to refresh the computer list manually to see the change.");
inline const QString kNoticeGoOffline = QStringLiteral(
    "Your computer will go offline for a short period of time. Once the computer becomes ready "
    "for remote connection, its status on the computer list will change to online. (You may "
    "need to refresh the computer list manually to see the change.)");
inline const QString kNoticeNormalReboot = QStringLiteral(
    "It may take several minutes for the computer to reboot. Once the computer becomes ready "
    "for remote connection, its status on the computer list will change to online. (You may "
    "need to refresh the computer list manually to see the change.)");
inline const QString kNoticeSafeModeReboot = kNoticeNormalReboot;

// Support article on why the streamer cannot be updated. The update-status
// links (201, 202) serve in every edition; the self-hosted pair is unused.
inline const QString kUrlUpdateStreamerHelp = QStringLiteral("https://") +
                                              ServiceHostName(ServiceHost::kSupport) +
                                              QStringLiteral("/articles/streamer-update");
inline const QString kUrlUpdateStreamerHelpHostline1 = kUrlUpdateStreamerHelp;
inline const QString kUrlUpdateStreamerHelpHostline2 = kUrlUpdateStreamerHelp;
inline const QString kUrlUpdateStreamerHelp201 = kUrlUpdateStreamerHelp;
inline const QString kUrlUpdateStreamerHelp202 = kUrlUpdateStreamerHelp;

// Support article behind "Learn more" when device redirection is unavailable.
inline const QString kUrlDeviceRedirectionHelp = QStringLiteral("https://") +
                                                 ServiceHostName(ServiceHost::kSupport) +
                                                 QStringLiteral("/articles/device-redirection");
