#pragma once
// Cache key of a file icon that the remote computer sends under a number.
#include <QString>
#include <cstdint>

inline const QString kCloudIconKeyPrefix = QStringLiteral("@CLOUDICON@_");

// The prefix and the number in unsigned decimal, zero-padded to eight
// digits (a longer number is written in full). The number comes from the
// remote computer: it is never read as signed, so no two numbers share a key.
QString CloudIconKey(uint32_t iconNumber);
