#pragma once
// User texts of connecting: the session manager's when it cannot connect to
// a computer ("%1" is the program that must run on the remote computer), and
// the one for an attended-support code that leads nowhere.
#include <QString>

inline const QString kMsgCannotConnect =
    QStringLiteral("Cannot connect. \n\nPlease make sure network is available and %1 is running.");

inline constexpr char kMsgIncorrectSessionCode[] = "The session code is incorrect. Please try again.";
