/*
 * Turns an icon number into fixed-form cache key text.
 */
#include "constants/FileIconKey.h"

QString CloudIconKey(uint32_t iconNumber) {
    // With iconNumber 42 the key is "@CLOUDICON@_00000042".
    return kCloudIconKeyPrefix +
           QStringLiteral("%1").arg(static_cast<qulonglong>(iconNumber), 8, 10, QLatin1Char('0'));
}
