#pragma once
// "Send Debug Log": the user's way to hand the diagnostic files to support.
// The upload runs as a job on Qt's global pool (its handle is kept); the
// window may be closed meanwhile and shows the busy state or the result when
// it is opened again.
#include <QDialog>
#include <QTimer>
#include <memory>

#include "common/CrossThread.h"
#include "dialogs/DebugLogUpload.h"

class QLabel;
class QPushButton;
class ZNBService;

class SendDebugLogDialog : public QDialog {
    Q_OBJECT
public:
    // `service` null: no service (nothing is asked of one).
    explicit SendDebugLogDialog(QWidget* parent, ZNBService* service = nullptr);
    ~SendDebugLogDialog() override;

    void UploadLogs();
    bool Uploading() const { return upload_ && upload_->Running(); }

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
    void Finished(const DebugLogUpload::Outcome& outcome);

    ZNBService* service_;
    QTimer timer_;
    int counter_ = 0;
    std::shared_ptr<crossthread::PoolJob> upload_;
    QPushButton* send_ = nullptr;
    QLabel* loading_ = nullptr;
    QLabel* lastUpload_ = nullptr;
    QLabel* message_ = nullptr;
};
