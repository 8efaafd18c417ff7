#pragma once
// Cuts a text that grew past its limit the way an editor should: what was
// just typed or pasted (the units before the cursor) goes first, then the
// end; a UTF-16 surrogate pair is never split, so the result may be one
// unit shorter than the limit.
#include <QString>

class TextLimit {
public:
    struct Cut {
        QString text;
        int cursor = 0;  // the cursor's new position
    };
    // `text` with the cursor at `cursor` (0 to its length), cut to `limit`.
    static Cut Apply(const QString& text, int cursor, int limit);
};
