#pragma once
// Draws the computer rows of the main window's computer tree and turns mouse
// actions on a row into actions: the favourite star, the connect, file and
// information buttons of the selected row, and a double-click connect. Group
// rows keep the standard look. GUI thread only.
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>
#include <memory>
#include <string>
#include <unordered_set>

#include "common/QxsDetailInfo.h"
#include "cloud/QxsListInfo.h"

class FileTransferWindow;
class QAbstractItemView;

class QxsDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Regions of a computer row; kNone is what a look-up of no entry gives.
    enum Region : int32_t { kConnect = 0, kFileTransfer = 1, kInformation = 2, kStar = 3, kNone = 4 };

    // Makes the file window of a computer.
    using FileWindowMaker = std::function<FileTransferWindow*(const QxsInstanceInfo&)>;

    // `connect` takes over the heap copy it is handed. `parent` is the tree
    // view; the delegate repaints it through its parent. Without
    // `makeFileWindow`, a computer's file window is the real one, a child of
    // the main window.
    QxsDelegate(std::function<void(const QxsInstanceInfo*)> connect, QObject* parent,
                FileWindowMaker makeFileWindow = {});
    ~QxsDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The resource path of a computer's platform image.
    static QString PlatformIconPath(uint8_t os, bool online, bool connected, bool compact);

    // How many times the delegate looked a computer up in the state store
    // since the process started (one per painted computer row); read by
    // tests and the list benchmark.
    static uint64_t ServerLookups();

    // The region a row's hover or pressed entry holds (kNone without one).
    int32_t HoverRegion(const QModelIndex& index) const;
    int32_t PressedRegion(const QModelIndex& index) const;

Q_SIGNALS:
    void connection_signal(QModelIndex index);
    void file_transfer_signal(QModelIndex index);
    void information_signal(QModelIndex index);

public Q_SLOTS:
    void onConnectionClicked(const QModelIndex& index);
    void onInformationClicked(const QModelIndex& index);
    void onFileTransferClicked(const QModelIndex& index);
    void onGetQxsDetail(uint8_t os, const ST_QXSDETAILINFO& detail, const QModelIndex& index);

private:
    struct ButtonImages {
        QPixmap normal;
        QPixmap hover;
        QPixmap pressed;
    };

    QAbstractItemView* View() const;
    void RepaintRow(const QModelIndex& index) const;
    void RepaintView() const;
    // Online rows only: hands a new heap copy of the row's record over.
    void ConnectRow(const QModelIndex& index) const;
    // Why a click on an offline computer does nothing, shown at its row.
    void ShowOfflineNotice(const QModelIndex& index, const QString& text) const;
    static constexpr int kOfflineNoticeMs = 8000;
    bool HandleStar(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                    const QModelIndex& index);

    std::function<void(const QxsInstanceInfo*)> connect_;
    FileWindowMaker make_file_window_;
    ButtonImages buttons_[3];
    // One region per row. Rows move when the model sorts or filters, which
    // would reorder persistent indexes inside an ordered container; a short
    // list searched by equality stays right (it holds a row or two).
    class RegionMap {
    public:
        int32_t Get(const QModelIndex& index) const;
        void Set(const QModelIndex& index, int32_t region);
        // True when the row had an entry.
        bool Erase(const QModelIndex& index);
        // Forgets rows the model no longer holds.
        void DropRemovedRows();

    private:
        std::vector<std::pair<QPersistentModelIndex, int32_t>> entries_;
    };
    RegionMap hover_;
    RegionMap pressed_;
    // Computers whose star change the service has not answered yet: their
    // star takes no click meanwhile (GUI thread only).
    std::unordered_set<std::string> favourite_pending_;
};
