/*
 * Fills a two-column table with live figures read from the session and rewrites its status cells
 * as they change. BuildTable turns the row layout into rows_, whose indexes match the table's
 * rows, and FormatValue produces the text of each cell. Each update slot takes the refresh mutex,
 * rebuilds the table if the session's window mode has changed, then refreshes its own items. The
 * session is held weakly, so an open dialog does not keep it alive and shows "--" once it is gone.
 */
#include "window/PerformanceStatusDialog.h"

#include <QBrush>
#include <QColor>
#include <QHeaderView>
#include <QLayout>
#include <QScreen>
#include <QTableWidgetItem>

#include "constants/PerformanceStatusLabels.h"
#include "session/MultiMonitorInfo.h"
#include "session/Session.h"
#include "session/SessionPackages.h"
#include "ui_PerformanceStatusDialog.h"
#include "window/VideoPresenter.h"

namespace {

// Converts bytes to bits and divides by 1024 * 1024, padded with zeros to five characters: 655360
// bytes per second gives "05.00 Mbps".
QString Mbps(double bytesPerSecond) {
    return QStringLiteral("%1 Mbps").arg(bytesPerSecond * 8.0 / 1048576.0, 5, 'f', 2, QLatin1Char('0'));
}

}  // namespace

// A type without a case of its own is shown as a relay, zero included.
QString PerformanceStatusDialog::ConnectionTypeName(uint32_t type) {
    switch (type) {
    case 1:
    case 2:
    case 3:
        return QStringLiteral("LAN");
    case 6:
        return QStringLiteral("WSS Relay");
    case 9:
    case 10:
    case 11:
        return QStringLiteral("QUIC");
    default:
        return QStringLiteral("Relay");
    }
}

// FormatValue compares the result with "--" to detect a profile outside 0 to 3, so that text must
// stay the same in both places.
QString PerformanceStatusDialog::QualityName(int profile) {
    switch (profile) {
    case 0:
        return QStringLiteral("Original");
    case 1:
        return QStringLiteral("Best quality");
    case 2:
        return QStringLiteral("Best speed");
    case 3:
        return QStringLiteral("Best quality (with YUV444 support)");
    default:
        return QStringLiteral("--");
    }
}

PerformanceStatusDialog::PerformanceStatusDialog(std::weak_ptr<Session> session, uint32_t displayId,
                                                 QWidget* parent, PerformanceRefreshIntervals intervals)
    : QDialog(parent), form_(std::make_unique<Ui::PerformanceStatusDialog>()), session_(std::move(session)),
      displayId_(displayId) {
    form_->setupUi(this);
    resize(583, 330);
    setWindowTitle(tr("Performance Status"));
    form_->verticalLayout->setAlignment(form_->buttonRow, Qt::AlignRight);
    // The status column fits its figures; the padding keeps them off the
    // scroll bar and the item texts off the column edges.
    form_->tableWidget->setStyleSheet(
        QStringLiteral("QTableWidget::item{padding-left:4px; padding-right:18px;}"));
    // Closing the dialog deletes it, so it must be created with new and callers must not keep a
    // plain pointer to it past the close.
    setAttribute(Qt::WA_DeleteOnClose);
    connect(form_->closeButton, &QPushButton::clicked, this, &QDialog::close);

    // The rows must exist before FitRows measures them.
    BuildTable();
    FitRows();

    connect(&benchmarkTimer_, &QTimer::timeout, this, &PerformanceStatusDialog::UpdateBenchmark);
    connect(&colourSpaceTimer_, &QTimer::timeout, this, &PerformanceStatusDialog::UpdateColorSpace);
    benchmarkTimer_.start(intervals.benchmark);
    colourSpaceTimer_.start(intervals.colourSpace);
}

PerformanceStatusDialog::~PerformanceStatusDialog() {
    benchmarkTimer_.stop();
    colourSpaceTimer_.stop();
}

// Rebuilds everything from the session's present mode. A session that is already gone gives the
// single-window layout.
void PerformanceStatusDialog::BuildTable() {
    QTableWidget* table = form_->tableWidget;
    table->clear();
    table->setColumnCount(2);
    table->setHorizontalHeaderLabels({tr("Item"), tr("Status")});
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);

    bool multi = false;
    if (auto session = session_.lock()) {
        multi = session->IsMultiWindowMode();
        if (multi) {
            monitorIds_.clear();
            if (auto monitors = session->GetMonitorInfo())
                monitors->GetMainMonitorIDs(monitorIds_);
        }
    }
    const int monitorCount = static_cast<int>(monitorIds_.size());
    std::vector<PerformanceStatusRow> layout = PerformanceStatusRowLayout(monitorCount, multi);
    rows_.clear();
    std::vector<QString> captions;
    for (const PerformanceStatusRow& r : layout) {
        // Frame rate, video bit rate and resolution are the figures kept per stream; in
        // multi-window mode each such row is tied to one monitor.
        const bool perMonitor = r.entryId == 0 || r.entryId == 1 || r.entryId == 12;
        uint32_t stream = WindowDisplayId();
        const bool follows = !(multi && perMonitor);
        if (!follows) {
            // Without a monitor a per-monitor item has nothing to show.
            if (monitorCount == 0)
                continue;
            // The layout counts monitors from 1, so monitor 2 reads monitorIds_[1]; a 0 takes the
            // first monitor.
            stream = monitorIds_[r.monitor > 0 ? r.monitor - 1 : 0];
        }
        // Both lists grow together, after the skip above, so that one index serves the caption,
        // the row record and the table row.
        rows_.push_back({r.entryId, stream, follows});
        captions.push_back(r.caption);
    }

    table->setRowCount(static_cast<int>(rows_.size()));
    const QBrush grey(QColor(232, 232, 232));
    const QBrush white(QColor(255, 255, 255));
    for (size_t i = 0; i < rows_.size(); ++i) {
        const int row = static_cast<int>(i);
        auto* label = new QTableWidgetItem(captions[i]);
        auto* status = new QTableWidgetItem(FormatValue(rows_[i].key, rows_[i].streamId));
        const QBrush& background = row % 2 == 0 ? grey : white;
        label->setBackground(background);
        status->setBackground(background);
        // The table takes ownership of both items and deletes them when it is cleared.
        table->setItem(row, 0, label);
        table->setItem(row, 1, status);
    }
}

// Runs before each refresh, because a mode switch changes which rows exist and which stream they
// show. With the session gone the rows stay, and the refresh that follows writes "--" into them.
void PerformanceStatusDialog::CheckDisplayMode() {
    auto session = session_.lock();
    if (!session)
        return;
    const bool multi = session->IsMultiWindowMode();
    if (multi != builtMultiWindow_) {
        builtMultiWindow_ = multi;
        BuildTable();
        FitRows();
    }
}

void PerformanceStatusDialog::FitRows() {
    // Tall enough to show every row without scrolling (within the screen):
    // the table is short, and a row out of view is a figure not seen. The
    // layouts say how tall the dialog is with the table that tall.
    QTableWidget* table = form_->tableWidget;
    // The vertical header's length is the sum of all row heights.
    const int rows = table->verticalHeader()->length();
    const int needed = table->horizontalHeader()->sizeHint().height() + rows + 2 * table->frameWidth();
    const int before = table->minimumHeight();
    // Raised only while the layout is asked for its minimum, then put back, so that the user can
    // still make the dialog smaller.
    table->setMinimumHeight(needed);
    int height = layout()->minimumSize().height();
    table->setMinimumHeight(before);
    // Four text lines stay free for the window frame: 1040 available pixels and a font height of
    // 16 cap the dialog at 976.
    if (const QScreen* shown = screen())
        height = qMin(height, shown->availableGeometry().height() - 4 * fontMetrics().height());
    // Only grows, so a rebuild with fewer rows keeps the present size.
    if (height > this->height())
        resize(width(), height);
}

int PerformanceStatusDialog::RowOfItem(int key) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].key == key)
            return static_cast<int>(i);
    return -1;
}

// A row without a status item is ignored.
void PerformanceStatusDialog::SetStatus(int row, const QString& text) {
    if (QTableWidgetItem* item = form_->tableWidget->item(row, 1))
        item->setText(text);
}

// Read anew at each use, since the window's display id can change while the dialog is open. A
// missing parent, or one of another type, makes the cast null.
uint32_t PerformanceStatusDialog::WindowDisplayId() const {
    if (auto* window = qobject_cast<VideoPresenter*>(parentWidget()))
        return static_cast<uint32_t>(window->displayId.load());
    return displayId_;
}

// Goes on after a match, because in multi-window mode one item can have a row for each monitor.
void PerformanceStatusDialog::RefreshItem(int key) {
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].key != key)
            continue;
        // Rows tied to a monitor keep the stream they were built with.
        if (rows_[i].followsWindow)
            rows_[i].streamId = WindowDisplayId();
        SetStatus(static_cast<int>(i), FormatValue(key, rows_[i].streamId));
    }
}

void PerformanceStatusDialog::UpdateBenchmark() {
    // The mutex is not recursive: CheckDisplayMode, BuildTable and RefreshItem run under it and
    // must not lock it themselves.
    std::lock_guard<std::mutex> lock(refreshMutex_);
    CheckDisplayMode();
    for (int key : {0, 1, 2, 3})
        RefreshItem(key);
}

void PerformanceStatusDialog::UpdateColorSpace() {
    std::lock_guard<std::mutex> lock(refreshMutex_);
    CheckDisplayMode();
    RefreshItem(11);
}

// No timer of this dialog drives this slot or UpdatePerformanceProfile; they run when a signal or
// a caller invokes them.
void PerformanceStatusDialog::UpdateResolution() {
    std::lock_guard<std::mutex> lock(refreshMutex_);
    CheckDisplayMode();
    RefreshItem(12);
}

void PerformanceStatusDialog::UpdatePerformanceProfile() {
    std::lock_guard<std::mutex> lock(refreshMutex_);
    CheckDisplayMode();
    RefreshItem(10);
}

// Cases leave the value empty when there is nothing to show, and the last line turns that into
// "--". It takes no lock, because the slots call it with the refresh mutex held.
QString PerformanceStatusDialog::FormatValue(int key, uint32_t streamId) {
    auto session = session_.lock();
    if (!session)
        return QStringLiteral("--");
    QString value;
    switch (key) {
    case 0:
        value = QString::number(session->GetFrameRate(static_cast<int>(streamId)));
        break;
    case 1:
        value = Mbps(session->GetBitRate(static_cast<int>(streamId)));
        break;
    case 2:
        value = Mbps(session->GetAverageBitRate());
        break;
    case 3:
        value = QStringLiteral("%1 ms").arg(session->GetAveragePing());
        break;
    case 4:
        value = ConnectionTypeName(session->GetConnectionType());
        break;
    case 5:
        value = QStringLiteral("OpenGL");
        break;
    case 6:
        value = QString::fromStdString(session->GetStreamerSettings().captor);
        break;
    case 8:
        value = QString::fromStdString(session->GetStreamerSettings().hwAcceleration);
        break;
    case 9:
        value = QStringLiteral("H264");
        break;
    case 10: {
        // When the session does not allow the quality option, the row shows "--" rather than a
        // profile.
        if (!session->IsVideoQualityOptionAllowed(false))
            break;
        // Until the agent reports the profile it encodes with, it is the one
        // the session asked for at its start: the one the View menu ticks.
        int profile = session->GetStreamerSettings().videoProfile;
        if (QualityName(profile) == QLatin1String("--"))
            profile = session->GetVideoPerformanceProfile();
        value = QualityName(profile);
        break;
    }
    case 11:
        value = session->IsYUV444Active() ? QStringLiteral("YUV 444") : QStringLiteral("YUV 420");
        break;
    case 12: {
        // The player packs the height into the high half and the width into the low one: (1080 <<
        // 32) | 1920 is shown as "1920 * 1080". A zero or negative side, as before any size is
        // recorded, leaves "--".
        const uint64_t packed = session->GetVideoResolution(streamId);
        const auto width = static_cast<int32_t>(packed & 0xFFFFFFFFu);
        const auto height = static_cast<int32_t>(packed >> 32);
        if (width > 0 && height > 0)
            value = QStringLiteral("%1 * %2").arg(width).arg(height);
        break;
    }
    default:
        break;
    }
    // This also covers text the streamer settings hold as empty, such as the captor.
    return value.isEmpty() ? QStringLiteral("--") : value;
}
