#include "dialogs/TextLimit.h"

#include <algorithm>

namespace {

// Drops `count` units from the end of `part`, and one more when that would
// leave the first half of a surrogate pair.
void ChopWhole(QString& part, int count) {
    part.chop(count);
    if (!part.isEmpty() && part.at(part.size() - 1).isHighSurrogate())
        part.chop(1);
}

}  // namespace

TextLimit::Cut TextLimit::Apply(const QString& text, int cursor, int limit) {
    Cut cut{text, std::clamp(cursor, 0, static_cast<int>(text.size()))};
    const int excess = text.size() - limit;
    if (excess <= 0)
        return cut;
    QString before = text.left(cut.cursor);
    QString after = text.mid(cut.cursor);
    const int fromBefore = std::min(excess, static_cast<int>(before.size()));
    if (fromBefore > 0)
        ChopWhole(before, fromBefore);
    const int fromEnd = excess - fromBefore;
    if (fromEnd > 0)
        ChopWhole(after, fromEnd);
    // A cut that ends on the second half of a pair at the cursor's right.
    if (!after.isEmpty() && after.at(0).isLowSurrogate() &&
        (before.isEmpty() || !before.at(before.size() - 1).isHighSurrogate()))
        after.remove(0, 1);
    cut.text = before + after;
    cut.cursor = before.size();
    return cut;
}
