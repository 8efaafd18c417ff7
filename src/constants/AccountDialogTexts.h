#pragma once
// Shown by the account information dialog in a field whose value is empty.
#include <QString>

inline const QString kTextEmptyValue = QStringLiteral("--");
