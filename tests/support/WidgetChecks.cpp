/*
 * Walks the widget tree of a window and returns a line of text for each problem it finds, so an
 * empty list means that check found nothing. Shown picks the widgets and Describe words them for
 * the list checks; the other helpers measure text, button room and scroll freedom. Problems joins
 * three of the lists, while SaveShot stands apart and alone shows the window. CutWidgets and
 * ScrollingPanes read current geometry, so the window needs its size and layout before they run.
 */
#include "WidgetChecks.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "TestSupport.h"
#include "Wait.h"

namespace widgetchecks {

namespace {

// Collects the window itself, shown or not, and the descendants not hidden inside it. isVisibleTo
// asks whether a widget would appear once the window does, so a window not yet shown works too.
// Child dialogs are windows with their own coordinates and are left out.
QList<const QWidget*> Shown(const QWidget* window) {
    QList<const QWidget*> out{window};
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (w->isWindow() || !w->isVisibleTo(window))
            continue;
        out << w;
    }
    return out;
}

// Without an object name, the first 40 characters of a label's or button's text identify it; other
// widgets get the class name alone.
QString Describe(const QWidget* w) {
    QString name = w->objectName();
    if (name.isEmpty()) {
        if (auto* label = qobject_cast<const QLabel*>(w))
            name = QStringLiteral("\"%1\"").arg(label->text().left(40));
        else if (auto* button = qobject_cast<const QAbstractButton*>(w))
            name = QStringLiteral("\"%1\"").arg(button->text().left(40));
    }
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()), name);
}

QString Size(const QRect& r) {
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The resource paths in "url(...)" of a style sheet; a path may hold
// balanced brackets ("delete(n).png") and be quoted.
QStringList Urls(const QString& sheet) {
    QStringList out;
    int at = 0;
    while ((at = sheet.indexOf(QLatin1String("url("), at)) >= 0) {
        at += 4;
        while (at < sheet.size() && sheet[at].isSpace())
            ++at;
        QString path;
        if (at < sheet.size() && (sheet[at] == QLatin1Char('"') || sheet[at] == QLatin1Char('\''))) {
            const QChar quote = sheet[at++];
            const int end = sheet.indexOf(quote, at);
            if (end < 0)
                break;
            path = sheet.mid(at, end - at);
            at = end + 1;
        } else {
            // Only a closing bracket at depth 0 ends the path. In url(:/delete(n).png) the inner
            // bracket raises depth to 1, its partner lowers it to 0, and the last one stops the
            // loop, leaving :/delete(n).png.
            int depth = 0;
            for (; at < sheet.size(); ++at) {
                const QChar c = sheet[at];
                if (c == QLatin1Char('('))
                    ++depth;
                else if (c == QLatin1Char(')') && depth-- == 0)
                    break;
                path += c;
            }
        }
        out << path.trimmed();
    }
    return out;
}

bool InsideLineEdit(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<const QLineEdit*>(p))
            return true;
    return false;
}

// Whether `w` is the content of a scroll area that scrolls it in a
// direction: then it may be larger than the viewport that way.
void ScrollFreedom(const QWidget* w, bool& horizontal, bool& vertical) {
    horizontal = vertical = false;
    const QWidget* viewport = w->parentWidget();
    auto* area = viewport ? qobject_cast<const QAbstractScrollArea*>(viewport->parentWidget())
                          : nullptr;
    // Scroll bars also live in a scroll area, but only a direct child of the viewport can be the
    // content that moves, so nothing else gets any freedom.
    if (!area || area->viewport() != viewport)
        return;
    horizontal = area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    vertical = area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
}

// Gives the widest line in pixels, since a button's text may hold line breaks. An ampersand marks
// a shortcut key and takes no room on screen, so it is dropped before measuring.
int TextWidth(const QWidget* w, const QString& text) {
    QString plain = text;
    plain.remove(QLatin1Char('&'));
    int widest = 0;
    for (const QString& line : plain.split(QLatin1Char('\n')))
        widest = qMax(widest, w->fontMetrics().horizontalAdvance(line));
    return widest;
}

// Room a push button, check box or radio button gives its text and icon.
int ButtonTextRoom(const QAbstractButton* b) {
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = b->text();
    option.icon = b->icon();
    option.iconSize = b->iconSize();
    QStyle::SubElement element = QStyle::SE_PushButtonContents;
    if (qobject_cast<const QCheckBox*>(b))
        element = QStyle::SE_CheckBoxContents;
    else if (qobject_cast<const QRadioButton*>(b))
        element = QStyle::SE_RadioButtonContents;
    const QRect room = b->style()->subElementRect(element, &option, b);
    int width = room.width();
    // A push button's contents hold icon and text together, so the icon and a 4 px gap come off:
    // 80 px of contents with a 16 px icon leave 60 px for the text.
    if (!b->icon().isNull() && element == QStyle::SE_PushButtonContents)
        width -= b->iconSize().width() + 4;
    return width;
}

}  // namespace

QStringList MissingPictures(const QWidget* window) {
    QStringList out;
    for (const QWidget* w : Shown(window)) {
        for (const QString& path : Urls(w->styleSheet())) {
            if (path.startsWith(QLatin1String(":/")) && !QFile::exists(path))
                out << QStringLiteral("%1 names %2").arg(Describe(w), path);
        }
    }
    out.removeDuplicates();
    return out;
}

QStringList CutWidgets(const QWidget* window) {
    QStringList out;
    for (const QWidget* w : Shown(window)) {
        if (w == window)
            continue;
        const QWidget* parent = w->parentWidget();
        if (!parent || InsideLineEdit(w))
            continue;
        // Item views place their own editors and index widgets.
        if (qobject_cast<const QAbstractItemView*>(parent->parentWidget()) &&
            static_cast<const QAbstractItemView*>(parent->parentWidget())->viewport() == parent)
            continue;
        // geometry() is in the parent's coordinates and rect() starts at (0, 0), so the two
        // compare directly. right() is the last pixel inside: with a parent 100 px wide it is 99,
        // so a child at x 60 fits with 40 px and leaves with 41.
        const QRect g = w->geometry();
        const QRect r = parent->rect();
        bool freeH = false;
        bool freeV = false;
        ScrollFreedom(w, freeH, freeV);
        const bool outH = g.left() < r.left() || g.right() > r.right();
        const bool outV = g.top() < r.top() || g.bottom() > r.bottom();
        // Each direction is excused on its own: content of an area that scrolls only up and down
        // is still reported when it is too wide.
        if ((outH && !freeH) || (outV && !freeV))
            out << QStringLiteral("%1 at %2 leaves %3 (%4)")
                       .arg(Describe(w), Size(g), Describe(parent), Size(r));
        if (auto* label = qobject_cast<const QLabel*>(w)) {
            if (label->text().isEmpty())
                continue;
            if (label->wordWrap()) {
                const int needed = label->heightForWidth(label->width());
                if (needed > label->height())
                    out << QStringLiteral("%1 needs %2 px of height at %3 px of width, has %4")
                               .arg(Describe(w))
                               .arg(needed)
                               .arg(label->width())
                               .arg(label->height());
            } else if (label->sizeHint().width() > label->width()) {
                out << QStringLiteral("%1 needs %2 px of width, has %3")
                           .arg(Describe(w))
                           .arg(label->sizeHint().width())
                           .arg(label->width());
            }
        } else if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
            if (button->text().isEmpty())
                continue;
            // Tool buttons are judged by their size hint and leave the loop here, because
            // ButtonTextRoom asks only for the contents rectangles of push buttons, check boxes
            // and radio buttons.
            if (qobject_cast<const QToolButton*>(w)) {
                if (button->sizeHint().width() > button->width())
                    out << QStringLiteral("%1 needs %2 px of width, has %3")
                               .arg(Describe(w))
                               .arg(button->sizeHint().width())
                               .arg(button->width());
                continue;
            }
            const int text = TextWidth(button, button->text());
            const int room = ButtonTextRoom(button);
            if (text > room)
                out << QStringLiteral("%1: text of %2 px in %3 px")
                           .arg(Describe(w))
                           .arg(text)
                           .arg(room);
        }
    }
    return out;
}

QStringList UnnamedIconButtons(const QWidget* window) {
    QStringList out;
    for (const QWidget* w : Shown(window)) {
        auto* button = qobject_cast<const QAbstractButton*>(w);
        // Line edits and tab bars place small buttons of their own, such as a clear button or
        // scroll arrows, which are not the window's to name.
        if (!button || !button->text().isEmpty() || InsideLineEdit(w) ||
            qobject_cast<const QTabBar*>(w->parentWidget()))
            continue;
        // The picture may come from the button's own style sheet instead of its icon; the search
        // for "image" also matches background-image and border-image.
        const bool picture = !button->icon().isNull() ||
                             button->styleSheet().contains(QLatin1String("image"));
        if (!picture)
            continue;
        if (button->toolTip().isEmpty() || button->accessibleName().isEmpty())
            out << QStringLiteral("%1 (tool tip \"%2\", accessible name \"%3\")")
                       .arg(Describe(w), button->toolTip(), button->accessibleName());
    }
    return out;
}

QStringList ScrollingPanes(const QWidget* window) {
    QStringList out;
    for (const QWidget* w : Shown(window)) {
        const auto* area = qobject_cast<const QScrollArea*>(w);
        if (!area || !area->widget())
            continue;
        for (const QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()}) {
            // A scroll area sets a bar's maximum to the content size beyond the viewport, so it is
            // the hidden length: 500 px of content in a 420 px viewport gives 80.
            if (bar->maximum() > 0)
                out << QStringLiteral("%1 scrolls %2 px %3 (content %4x%5 in %6x%7)")
                           .arg(Describe(w))
                           .arg(bar->maximum())
                           .arg(QLatin1String(bar->orientation() == Qt::Vertical ? "up and down" : "sideways"))
                           .arg(area->widget()->width())
                           .arg(area->widget()->height())
                           .arg(area->viewport()->width())
                           .arg(area->viewport()->height());
        }
    }
    return out;
}

// ScrollingPanes is not part of this, so a test that forbids scrolling has to call it as well.
QString Problems(const QWidget* window) {
    QStringList all;
    for (const QString& p : MissingPictures(window))
        all << QStringLiteral("missing picture: ") + p;
    for (const QString& p : CutWidgets(window))
        all << QStringLiteral("cut: ") + p;
    for (const QString& p : UnnamedIconButtons(window))
        all << QStringLiteral("unnamed button: ") + p;
    return all.join(QLatin1Char('\n'));
}

std::string Report(const QWidget* window) {
    return Problems(window).toStdString();
}

// Exposure comes first, then the pending layout and paint events, and the grab last, so the
// picture shows a laid-out window. ADD_FAILURE does not stop the test: the caller runs on after
// the early return.
void SaveShot(QWidget* window, const QString& name) {
    window->show();
    window->raise();
    // A window the server never showed would leave a blank picture.
    if (!QTest::qWaitForWindowExposed(window, testsupport::kWaitLimitMs)) {
        ADD_FAILURE() << "window " << name.toStdString() << " was never exposed";
        return;
    }
    QApplication::processEvents();
    window->grab().save(
        QString::fromStdString(testsupport::ArtifactPath(name.toStdString() + ".png")));
}

}  // namespace widgetchecks
