#pragma once
// User text of the session manager when it cannot connect to a computer;
// "%1" is the program that must run on the remote computer.
#include <QString>

inline const QString kMsgCannotConnect =
    QStringLiteral("Cannot connect. \n\nPlease make sure network is available and %1 is running.");
