#pragma once
// A button drawn by a "*{border-image: ...}" rule hands that rule to its
// tool tip, which would then show the button's picture at the button's
// size instead of its text. This rule, added after such a sheet, gives the
// tip back a plain look.
#include <QString>

inline const QString kPlainToolTipRule = QStringLiteral(
    "\nQToolTip{border-image:none; background-color:rgb(255, 255, 225); color:black; "
    "border:1px solid rgb(118, 118, 118); padding:2px; margin:0px; min-width:0px; min-height:0px; "
    "max-width:16777215px; max-height:16777215px;}");
