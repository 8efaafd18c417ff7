/*
 * Paints the device list's rows and floats real push buttons over the row under the mouse.
 * editorEvent tracks that row in hoverIndex_ and keeps a copy of its record in hoverRow_, then
 * emits hoverChanged. UpdateRedirectButton and UpdateRemoteButtons turn this state into button
 * positions and visibility, so one of them has to run after each change for the buttons to follow.
 * A click reads the device id from the model at that moment and passes it on as a signal.
 */
#include "usb/DeviceDelegate.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>

#include "constants/UsbTables.h"
#include "usb/DeviceRedirectionDialog.h"

namespace {

const char kRedirectStyle[] =
    "*{background-color: white; border: 0px; border-radius: 5px; color: rgb(0, 120, 212);}\n"
    ":hover {background-color: rgb(244, 248, 255); border: 0px; border-radius: 5px; color: "
    "rgb(0, 120, 212);}\n";
const char kDetachStyle[] =
    "QPushButton{border-image: url(:/png/RemoteUSB/icon-24px_close_default.png);}\n"
    ":hover {border-image: url(:/png/RemoteUSB/icon-24px_close_hover.png);}\n";

// The two picture sets differ only by "ed" in the name: a marked device gets
// auto-redirected_default.png, an unmarked one auto-redirect_default.png, and likewise for hover.
QString AutoRedirectStyle(bool marked) {
    const QString s = marked ? QStringLiteral("ed") : QString();
    return QStringLiteral("QPushButton{border-image: url(:/png/RemoteUSB/icon-24px_auto-redirect") +
           s + QStringLiteral("_default.png);}\n:hover {border-image: "
                              "url(:/png/RemoteUSB/icon-24px_auto-redirect") +
           s + QStringLiteral("_hover.png);}\n");
}

bool IsGroupRow(const QModelIndex& index) {
    const QVariant v = index.data(kRoleIsGroup);
    return v.isValid() && v.toBool();
}

// Scaled class icons are kept, so painting a row does not decode a picture.
QPixmap ClassIcon(int usbClass, bool autoRedirect, int side) {
    const std::string& path = FindUsbClassIcon(usbClass, autoRedirect).path;
    // The side is part of the key, so rows of different heights do not share a picture of the
    // wrong size.
    const QString key = QString::fromStdString(path) + QLatin1Char('@') + QString::number(side);
    QPixmap pm;
    if (QPixmapCache::find(key, &pm))
        return pm;
    pm = QPixmap(QString::fromStdString(path))
             .scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QPixmapCache::insert(key, pm);
    return pm;
}

}  // namespace

DeviceDelegate::DeviceDelegate(QAbstractItemView* view, DeviceRedirectionDialog* parent)
    : QStyledItemDelegate(parent), view_(view) {
    RegisterDeviceRowTypes();
}

// The persistent index turns invalid by itself when its row is removed or the model is reset, so
// this has to be asked before each use.
bool DeviceDelegate::HoverValid() const {
    return hoverIndex_.isValid() && hoverIndex_.row() >= 0 && hoverIndex_.column() >= 0 &&
           hoverIndex_.model() != nullptr;
}

// Reads through the persistent index, which follows its row when others are inserted or removed,
// so a click acts on the row's present record. Gives an empty string without a hovered row or a
// device record, and the click handlers then emit nothing.
std::string DeviceDelegate::HoveredIdNow() const {
    if (!HoverValid())
        return std::string();
    const QVariant v = hoverIndex_.data(kRoleRecord);
    if (!v.canConvert<STITEMINFO>())
        return std::string();
    return v.value<STITEMINFO>().strID;
}

void DeviceDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    // Rows without a record are left wholly to the standard painting.
    if (!index.data(kRoleRecord).isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt(option);
    const QRect r = opt.rect;
    const int height = r.height();
    if (IsGroupRow(index)) {
        opt.font.setWeight(75);
        // Each branch saves the painter once for the single restore() after them; a new branch
        // must do the same or the painter's state stack gets out of balance.
        painter->save();
        const QVariant title = index.data(kRoleGroupTitle);
        if (title.isValid()) {
            QFont f(QStringLiteral("Arial"), 10, 75);
            painter->setFont(f);
            painter->drawText(QRect(QPoint(r.left() + 10, r.top() + 10),
                                    QPoint(r.right() + 10, r.top() + height / 2 + 4)),
                              Qt::AlignLeft | Qt::AlignVCenter, title.toString());
        }
    } else {
        if (hoverIndex_.isValid() && index == QModelIndex(hoverIndex_))
            painter->fillRect(r, QColor(235, 242, 252));
        painter->save();
        const STITEMINFO row = index.data(kRoleRecord).value<STITEMINFO>();
        // Leaves 5 pixels above and below. A row of 35 gives an icon of 25, which ends 35 pixels
        // from the left, 5 short of the text. At a height of 10 or less no icon is drawn.
        const int side = height - 10;
        if (side > 0)
            painter->drawPixmap(r.left() + 10, r.top() + 5,
                                ClassIcon(row.nClass, row.bAutoRedirect, side));
        painter->setFont(QFont(QStringLiteral("Arial"), 10, 75));
        painter->drawText(QRect(QPoint(r.left() + 40, r.top() + 5),
                                QPoint(r.right() + 40, r.top() + height / 2 - 1)),
                          Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(row.strName));
        // The line between name and manufacturer. In a row of 35, half is 17 in whole numbers, so
        // the name spans offsets 5 to 16, m is at 16, and the manufacturer spans 18 to 29.
        const int m = r.top() + height / 2 - 1;
        painter->setFont(QFont(QStringLiteral("Arial"), 8));
        painter->drawText(QRect(QPoint(r.left() + 40, m + 2),
                                QPoint(r.right() + 40, m + height / 2 - 4)),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QString::fromStdString(row.strManufacturer));
    }
    painter->restore();
    // The rows carry no text or decoration, so the standard pass only adds
    // the style's frame and focus.
    QStyledItemDelegate::paint(painter, opt, index);
}

QSize DeviceDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const int width = option.widget ? option.widget->width() : 0;
    // The buttons' fixed offsets are measured for this height; a change here means checking them
    // and the text positions in paint.
    return QSize(width, 35);
}

QWidget* DeviceDelegate::createEditor(QWidget*, const QStyleOptionViewItem&,
                                      const QModelIndex&) const {
    // Null means that no editor opens; actions go through the floating buttons.
    return nullptr;
}

bool DeviceDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::MouseMove && view_) {
        const auto* me = static_cast<QMouseEvent*>(event);
        const QModelIndex under = view_->indexAt(me->localPos().toPoint());
        // Moves within the hovered device row change nothing and emit nothing, which spares the
        // buttons needless updates.
        if (under != QModelIndex(hoverIndex_)) {
            if (IsGroupRow(index)) {
                // A group heading has no device to act on, so it counts as no hover.
                hoverIndex_ = QPersistentModelIndex();
                hoverRow_.Clear();
            } else {
                hoverIndex_ = QPersistentModelIndex(under);
                // Gives a default record when the mouse is over no row, as the variant is then
                // empty.
                hoverRow_ = under.data(kRoleRecord).value<STITEMINFO>();
            }
            emit hoverChanged();
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

void DeviceDelegate::clearHoverState() {
    hoverIndex_ = QPersistentModelIndex();
    hoverRow_.Clear();
    // Emitted even if nothing was hovered, so listeners must cope with a repeat.
    emit hoverChanged();
}

void DeviceDelegate::UpdateRedirectButton(QAbstractItemView* view) {
    if (!view)
        return;
    if (!redirectButton_) {
        // Made on the first call and reused after that. As a child of the viewport it is deleted
        // with it and shares the coordinates of visualRect; later calls must therefore pass the
        // same view.
        redirectButton_ = new QPushButton(QObject::tr("Redirect"), view->viewport());
        redirectButton_->setObjectName(QStringLiteral("redirectButton"));
        redirectButton_->setStyleSheet(QString::fromLatin1(kRedirectStyle));
        redirectButton_->hide();
        // With this object as context the connection ends when the delegate is destroyed, even if
        // the button lives on.
        connect(redirectButton_, &QPushButton::clicked, this, [this] {
            const std::string id = HoveredIdNow();
            if (!id.empty())
                emit onRedirectButtonClicked(id, false);
        });
    }
    if (!HoverValid()) {
        redirectButton_->hide();
        return;
    }
    const QRect r = view->visualRect(hoverIndex_);
    const int w = view->viewport()->width();
    // Both corners belong to the rectangle: w - 80 to w - 11 is 70 pixels wide, and in a row of 35
    // the button is 29 high.
    redirectButton_->setGeometry(QRect(QPoint(w - 80, r.top() + 3), QPoint(w - 11, r.bottom() - 3)));
    redirectButton_->show();
}

void DeviceDelegate::UpdateRemoteButtons(QAbstractItemView* view) {
    if (!view)
        return;
    if (!detachButton_) {
        detachButton_ = new QPushButton(view->viewport());
        detachButton_->setObjectName(QStringLiteral("detachButton"));
        detachButton_->setStyleSheet(QString::fromLatin1(kDetachStyle));
        detachButton_->setToolTip(QObject::tr("Detach Device"));
        detachButton_->hide();
        connect(detachButton_, &QPushButton::clicked, this, [this] {
            const std::string id = HoveredIdNow();
            if (!id.empty())
                emit onDetachButtonClicked(id, true);
        });
    }
    if (!autoRedirectButton_) {
        autoRedirectButton_ = new QPushButton(view->viewport());
        autoRedirectButton_->setObjectName(QStringLiteral("autoRedirectButton"));
        // Remembers the style last set, so that the later comparison calls setStyleSheet only when
        // the mark changes; setting a style sheet makes Qt parse and apply it again.
        autoRedirectStyle_ = AutoRedirectStyle(false);
        autoRedirectButton_->setStyleSheet(autoRedirectStyle_);
        autoRedirectButton_->hide();
        connect(autoRedirectButton_, &QPushButton::clicked, this, [this] {
            const std::string id = HoveredIdNow();
            if (!id.empty())
                emit onAutoRedirectButtonClicked(id);
        });
    }
    // Only devices held by this session's computer can be detached or
    // marked from here; the comparison is exact.
    if (!HoverValid() || hoverRow_.strAttachedUUID != computerUuid_) {
        detachButton_->hide();
        autoRedirectButton_->hide();
        return;
    }
    const int top = view->visualRect(hoverIndex_).top();
    const int w = view->viewport()->width();
    // The mark may have changed since the mouse arrived.
    const bool marked = hoverIndex_.data(kRoleRecord).value<STITEMINFO>().bAutoRedirect;
    // Keeps the copy in step with the model for this one field.
    hoverRow_.bAutoRedirect = marked;
    const QString style = AutoRedirectStyle(marked);
    if (style != autoRedirectStyle_) {
        autoRedirectStyle_ = style;
        autoRedirectButton_->setStyleSheet(style);
    }
    autoRedirectButton_->setToolTip(marked ? QObject::tr("Disable Auto-Redirect")
                                           : QObject::tr("Enable Auto-Redirect"));
    // Two squares of 24 pixels with a gap of 5: this one covers w - 63 to w - 40, the detach
    // button w - 34 to w - 11. The right edge matches that of the redirect button.
    autoRedirectButton_->setGeometry(QRect(QPoint(w - 63, top + 5), QPoint(w - 40, top + 28)));
    autoRedirectButton_->show();
    detachButton_->setGeometry(QRect(QPoint(w - 34, top + 5), QPoint(w - 11, top + 28)));
    detachButton_->show();
}
