#pragma once
// Web addresses and the copyright line of the main window. Its window title
// and the password-reset box use the edition product names of
// common/Constants.h.
#include <QString>

#include "constants/ServiceHosts.h"

// Login page's learn-more link.
inline const QString kUrlLoginLearnMore =
    QStringLiteral("https://") + ServiceHostName(ServiceHost::kMakerWeb) + QStringLiteral("/tw/");
// Sign-up button.
inline const QString kUrlSignUp = QStringLiteral("https://") +
                                  ServiceHostName(ServiceHost::kMakerWeb) +
                                  QStringLiteral("/signup");
// Menu action presenting the attended-support product.
inline const QString kUrlQapLearnMore =
    QStringLiteral("https://") + ServiceHostName(ServiceHost::kMakerWeb) + QStringLiteral("/qap");
// Ends the message for an account that belongs to no team (followed by a
// full stop there).
inline const QString kUrlTeamlineWeb = QStringLiteral("https://") +
                                       ServiceHostName(ServiceHost::kMakerWeb) +
                                       QStringLiteral("/teamline");
// About box; "%1" is the current year.
inline const QString kCopyrightLine =
    QString::fromUtf8("Copyright \u00a9 %1 Corvantis. All rights reserved.");
