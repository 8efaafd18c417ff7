#pragma once
// Texts of the session window's status panel (main line, second line).
#include <QString>

// Status kind 0.
inline const QString kNoticePrivilegePaused =
    QStringLiteral("Remote screen is paused because system privilege is requested.");
inline const QString kNoticeWaitForGrant =
    QStringLiteral("Please wait for the remote user to grant access.");
// Status kind 2.
inline const QString kNoticeTerminalInactive = QStringLiteral("This terminal session is inactive.");
inline const QString kNoticeProbablyDisconnected =
    QStringLiteral("The session is probably disconnected or the session window is minimized.");
