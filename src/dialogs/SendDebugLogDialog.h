#pragma once
// "Send Debug Log": the user's way to hand the diagnostic files to support.
// The upload runs as a task on Qt's global pool (its future is kept); the
// window may be closed meanwhile and shows the busy state or the result when
// it is opened again.
#include <QDialog>
#include <QFutureWatcher>
#include <QTimer>
#include <memory>
#include <mutex>

#include "dialogs/DebugLogUpload.h"

class QLabel;
class QPushButton;
class ZNBService;

class SendDebugLogDialog : public QDialog {
    Q_OBJECT
public:
    // `service` null: the main window's service.
    explicit SendDebugLogDialog(QWidget* parent, ZNBService* service = nullptr);
    ~SendDebugLogDialog() override;

    void UploadLogs();
    bool Uploading() const { return watcher_.isRunning(); }

Q_SIGNALS:
    void StartLoadingIcon_signal(bool start);

private Q_SLOTS:
    void OnOpenLogFolderLinkActivated(const QString& link);
    void OnSendClicked();
    void StartLoadingIcon_slot(bool start);
    void DrawLoadingIcon();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ShowLastUpload();
    void ShowResult(bool success);
    void Finished();

    // What a run found, handed from the pool thread to the GUI thread under
    // its own lock (the future itself carries no result).
    struct RunResult {
        std::mutex mutex;
        DebugLogUpload::Outcome outcome;
    };

    ZNBService* service_;
    QTimer timer_;
    int counter_ = 0;
    QFutureWatcher<void> watcher_;
    std::shared_ptr<RunResult> result_;
    QPushButton* send_ = nullptr;
    QLabel* loading_ = nullptr;
    QLabel* lastUpload_ = nullptr;
    QLabel* message_ = nullptr;
};
