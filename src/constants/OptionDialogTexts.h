#pragma once
// Fixed texts of the options window.
#include <QString>

// Path of the support article on QUIC, below the support site's host.
inline const QString kQuicArticlePath = QStringLiteral("/hc/articles/quic-connections");
