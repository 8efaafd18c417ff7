/*
 * Supplies the wording for numbered status kinds of a session. Kinds 0, 2 and 18 have a main line
 * followed by a second line, while 14 to 17 have one line each. None of the texts holds a
 * placeholder, so they need no filling in.
 */
#pragma once
// Texts of the session window's status panel (main line, second line).
#include <QString>

// Status kind 0.
inline const QString kNoticePrivilegePaused =
    QStringLiteral("Remote screen is paused because system privilege is requested.");
// Second line of kind 0, telling the user what the pause is waiting for.
inline const QString kNoticeWaitForGrant =
    QStringLiteral("Please wait for the remote user to grant access.");
// Status kind 2.
inline const QString kNoticeTerminalInactive = QStringLiteral("This terminal session is inactive.");
// Second line of kind 2; it names two possible causes because the text does not settle which one
// applies.
inline const QString kNoticeProbablyDisconnected =
    QStringLiteral("The session is probably disconnected or the session window is minimized.");
// Status kinds 14 to 17: terminal-session switching, one line each.
inline const QString kNoticeSwitchWaiting =
    QStringLiteral("Waiting for user response to switch terminal sessions...");
// Covers silence from the remote user; an explicit refusal has its own text below.
inline const QString kNoticeSwitchExpired =
    QStringLiteral("Request expired. User did not respond in time.");
inline const QString kNoticeSwitchRejected =
    QStringLiteral("User rejected the request to switch terminal sessions.");
inline const QString kNoticeSwitchGranted =
    QStringLiteral("Permission granted. Switching terminal sessions.");
// Status kind 18.
inline const QString kNoticeCaptureRevoked =
    QStringLiteral("The remote user has revoked the screen capture permission.");
// Second line of kind 18: the picture stays frozen until a reconnect asks for permission again.
inline const QString kNoticeCannotUpdate = QStringLiteral(
    "The screen can not update anymore. You can reconnect to request the permission again.");
