#pragma once
// The in-session statistics window: frame rate, bit rates, ping, the
// connection path, rendering and encoding facts, the quality option, the
// colour space and the picture size of one session, refreshed by timers and
// by the session window's signals. In the session's multi-window mode the
// frame-rate, video bit-rate and resolution rows appear once per remote
// monitor. All slots run on the GUI thread.
#include <QDialog>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Ui {
class PerformanceStatusDialog;
}
class Session;

// How often the window refreshes its figures and its colour space.
struct PerformanceRefreshIntervals {
    std::chrono::milliseconds benchmark{1000};
    std::chrono::milliseconds colourSpace{10000};
};

class PerformanceStatusDialog : public QDialog {
    Q_OBJECT
public:
    PerformanceStatusDialog(std::weak_ptr<Session> session, uint32_t displayId, QWidget* parent = nullptr,
                            PerformanceRefreshIntervals intervals = PerformanceRefreshIntervals());
    ~PerformanceStatusDialog() override;

    // The value shown for item `key` of stream `streamId`; "--" once the
    // session is gone.
    QString FormatValue(int key, uint32_t streamId);
    // The first table row of item `key`; -1 when the item has no row.
    int RowOfItem(int key) const;
    // The names the table gives a connection type and a quality profile.
    static QString ConnectionTypeName(uint32_t type);
    static QString QualityName(int profile);

public slots:
    void UpdateBenchmark();
    void UpdateColorSpace();
    void UpdateResolution();
    void UpdatePerformanceProfile();

private:
    struct Row {
        int key = 0;
        uint32_t streamId = 0;
        // The row shows the stream of the window that opened the dialog,
        // which a monitor switch may move to another display id.
        bool followsWindow = false;
    };
    // The display id of the opening window now; the id given at
    // construction when the dialog has no session window.
    uint32_t WindowDisplayId() const;
    void BuildTable();
    // Grows the dialog to show every row.
    void FitRows();
    void CheckDisplayMode();
    // Writes the status cell of every row of item `key`.
    void RefreshItem(int key);
    void SetStatus(int row, const QString& text);

    std::unique_ptr<Ui::PerformanceStatusDialog> form_;
    std::weak_ptr<Session> session_;
    QTimer benchmarkTimer_;
    QTimer colourSpaceTimer_;
    uint32_t displayId_ = 0;
    std::vector<uint32_t> monitorIds_;
    bool builtMultiWindow_ = false;
    std::vector<Row> rows_;
    std::mutex refreshMutex_;
};
