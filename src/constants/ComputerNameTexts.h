#pragma once
// Rule text of the computer-name editor.
#include <QString>

// Characters a computer name may not hold, in the order the hint shows them.
inline const QString kComputerNameForbiddenChars = QStringLiteral("<>,;:\"*+=\\|?.");
// "%1" takes kComputerNameForbiddenChars.
inline const QString kComputerNameHint =
    QStringLiteral("Maximum 64 characters. Name cannot contain %1");
