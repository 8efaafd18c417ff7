#pragma once
// Paints the rows of the device views, tracks the device row under the
// mouse and places the overlay buttons over it: Redirect on the local list,
// auto-redirect and detach on the remote tree's rows of the session's own
// computer. A button reads the hovered row's id from the model when it is
// clicked, so a click never acts on a row that is no longer under the mouse.
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <string>

#include "usb/DeviceRowInfo.h"

class QAbstractItemView;
class QPushButton;
class DeviceRedirectionDialog;

class DeviceDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    DeviceDelegate(QAbstractItemView* view, DeviceRedirectionDialog* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    void SetComputerUuid(const std::string& uuid) { computerUuid_ = uuid; }

    // Place or hide the overlay buttons for the current hover row.
    void UpdateRedirectButton(QAbstractItemView* view);
    void UpdateRemoteButtons(QAbstractItemView* view);

public slots:
    void clearHoverState();

signals:
    void hoverChanged();
    void onRedirectButtonClicked(std::string strHardwareID, bool detach);
    void onDetachButtonClicked(std::string strHardwareID, bool detach);
    void onAutoRedirectButtonClicked(std::string strHardwareID);

private:
    // The hovered row's id as the model holds it now; empty when the row
    // has gone.
    std::string HoveredIdNow() const;
    bool HoverValid() const;

    QPersistentModelIndex hoverIndex_;
    STITEMINFO hoverRow_;
    QAbstractItemView* view_;
    std::string computerUuid_;
    QPushButton* redirectButton_ = nullptr;
    QPushButton* detachButton_ = nullptr;
    QPushButton* autoRedirectButton_ = nullptr;
    QString autoRedirectStyle_;
};
