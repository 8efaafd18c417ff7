/*
 * Lets the user upload the debug log or open its folder to send the files by hand. A click on Send
 * checks the sign-in, starts one run on a pool thread and ends in Finished, which shows the
 * result, stores the upload number and restores the button. The spinner is driven by a queued
 * signal that starts and stops a timer. Closing the window only hides it, so a run can go on
 * behind it.
 */
#include "dialogs/SendDebugLogDialog.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"

namespace {
// Settings key shared by Finished, which writes the number, and ShowLastUpload, which reads it;
// changing it would lose sight of numbers already stored.
const char kLastUploadLog[] = "LastUploadLog";
}

SendDebugLogDialog::SendDebugLogDialog(QWidget* parent, ZNBService* service)
    : QDialog(parent), service_(service) {
    setObjectName(QStringLiteral("SendDebugLogDialog"));
    resize(509, 220);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->setContentsMargins(15, layout->contentsMargins().top(), 15, 25);
    auto* label = new QLabel(tr("Send debug log when requested by our support team. The log "
                                "includes diagnostic info to help us resolve your issues."),
                             this);
    label->setObjectName(QStringLiteral("label"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("horizontalLayout_2"));
    send_ = new QPushButton(tr("Send"), this);
    send_->setObjectName(QStringLiteral("pushButton"));
    loading_ = new QLabel(this);
    loading_->setObjectName(QStringLiteral("loadingIconLabel"));
    row->addStretch();
    row->addWidget(send_);
    row->addWidget(loading_);
    row->addStretch();
    layout->addLayout(row);
    lastUpload_ = new QLabel(this);
    lastUpload_->setObjectName(QStringLiteral("lastUploadLabel"));
    lastUpload_->setAlignment(Qt::AlignCenter);
    // The number comes from stored settings, so plain text keeps markup in it from being rendered.
    lastUpload_->setTextFormat(Qt::PlainText);
    layout->addWidget(lastUpload_);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("uploadMsgLabel"));
    message_->setAlignment(Qt::AlignCenter);
    layout->addWidget(message_, 0, Qt::AlignHCenter);
    auto* linkRow = new QHBoxLayout();
    linkRow->setObjectName(QStringLiteral("horizontalLayout"));
    auto* link = new QLabel(this);
    link->setObjectName(QStringLiteral("openLogFolderLabel"));
    link->setAlignment(Qt::AlignCenter);
    link->setWordWrap(true);
    linkRow->addWidget(link);
    layout->addLayout(linkRow);
    connect(link, &QLabel::linkActivated, this, &SendDebugLogDialog::OnOpenLogFolderLinkActivated);
    connect(send_, &QPushButton::clicked, this, &SendDebugLogDialog::OnSendClicked);

    setWindowTitle(tr("Send Debug Log"));
    setFixedSize(509, 220);
    // Queued, so the slot runs from the event loop after the emitting method returns; start and
    // stop still arrive in the order they were emitted.
    connect(this, &SendDebugLogDialog::StartLoadingIcon_signal, this,
            &SendDebugLogDialog::StartLoadingIcon_slot, Qt::QueuedConnection);
    connect(&timer_, &QTimer::timeout, this, &SendDebugLogDialog::DrawLoadingIcon);
    ShowLastUpload();
    link->setTextFormat(Qt::RichText);
    // The href is only a placeholder that makes the words clickable. A label does not open links
    // itself by default but emits linkActivated, and the slot ignores the target and works out the
    // folder.
    link->setText(tr("<a href=\" \">Open log folder</a> to manually retrieve the debug log and "
                     "send to us through email. Please send all the log files in the folder."));
    // Only the button goes; the folder link and the last upload number stay available.
    if (IsHostline())
        send_->hide();
}

SendDebugLogDialog::~SendDebugLogDialog() {
    // The run holds the service and the upload folder, not this window.
    if (upload_) {
        upload_->Forget();
        upload_->Wait();
    }
}

void SendDebugLogDialog::OnSendClicked() {
    // With no service or no signed-in user nothing is started, and the user gets the same failure
    // text as for a failed upload, which points to the log folder.
    if (!service_ || !service_->IsMainWindowSignedIn()) {
        ShowResult(false);
        return;
    }
    UploadLogs();
}

void SendDebugLogDialog::UploadLogs() {
    if (Uploading())
        return;
    message_->clear();
    send_->setEnabled(false);
    Q_EMIT StartLoadingIcon_signal(true);
    // A local copy lets the worker lambda capture the service pointer alone, so the pool thread
    // never reads the dialog's members. The second lambda does use the dialog.
    ZNBService* service = service_;
    upload_ = crossthread::RunOnPool(
        this, [service] { return DebugLogUpload::Run(service, DebugLogUpload::kReasonUser); },
        [this](const DebugLogUpload::Outcome& outcome) { Finished(outcome); });
}

// Ends a run in one of three ways: not requested leaves the message blank, a failed request shows
// the red text, and a success shows the black one. In each case the spinner stops and Send is
// enabled again.
void SendDebugLogDialog::Finished(const DebugLogUpload::Outcome& outcome) {
    if (outcome.requested) {
        ShowResult(outcome.Succeeded());
        // A success without a number keeps the previously stored one. The value is saved before
        // ShowLastUpload because that method reads it back from the settings.
        if (outcome.Succeeded() && !outcome.sessionCode.empty()) {
            if (auto settings = GetUserSettings().lock())
                settings->SetValue(QLatin1String(kLastUploadLog),
                                   QString::fromStdString(outcome.sessionCode));
            ShowLastUpload();
        }
    }
    Q_EMIT StartLoadingIcon_signal(false);
    send_->setEnabled(true);
}

void SendDebugLogDialog::ShowResult(bool success) {
    message_->setTextFormat(Qt::PlainText);
    if (success) {
        message_->setStyleSheet(QStringLiteral("color: black"));
        message_->setText(tr("Debug log has been sent to Corvantis support team successfully."));
    } else {
        message_->setStyleSheet(QStringLiteral("color: red"));
        message_->setText(tr("Failed. Please try again or use \"open log folder\" to send."));
    }
}

void SendDebugLogDialog::ShowLastUpload() {
    QString code;
    if (auto settings = GetUserSettings().lock())
        code = settings->Value(QLatin1String(kLastUploadLog)).toString();
    // Returning early leaves the label as it was, so it stays blank until a first number has been
    // stored.
    if (code.isEmpty())
        return;
    lastUpload_->setStyleSheet(QStringLiteral("color:grey"));
    lastUpload_->setText(tr("Last successful upload number: ") + code);
}

void SendDebugLogDialog::OnOpenLogFolderLinkActivated(const QString&) {
    // A path, not URL text: "#", "?" or "%" in a folder name stay part of it.
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(GetAppDir()) + QStringLiteral("/log/")));
}

void SendDebugLogDialog::StartLoadingIcon_slot(bool start) {
    if (start) {
        timer_.start(100);
    } else {
        // Stopping the timer alone would leave the last frame on screen; the empty style sheet
        // removes it. The counter is not reset, so the next run continues from the following
        // frame.
        loading_->setStyleSheet(QString());
        timer_.stop();
    }
}

void SendDebugLogDialog::DrawLoadingIcon() {
    // Cycles through frames 1 to 12: 11 becomes 12, and 12 % 12 + 1 wraps to 1. Names carry two
    // digits, so 9 gives scanning_09 and 10 gives scanning_10. At 100 ms a tick, a full turn takes
    // 1.2 seconds.
    counter_ = (counter_ % 12) + 1;
    const QString image = counter_ < 10 ? QStringLiteral(":/png/Loading/scanning_0%1").arg(counter_)
                                        : QStringLiteral(":/png/Loading/scanning_%1").arg(counter_);
    loading_->setStyleSheet(QStringLiteral("image:url(%1);\nmin-width: 16px;\nmin-height: 16px;\n"
                                           "max-width: 16px;\nmax-height: 16px;\n")
                                .arg(image));
}

void SendDebugLogDialog::closeEvent(QCloseEvent* event) {
    // Clears the old result so that it does not greet the user when the window is shown again.
    message_->clear();
    hide();
    // Ignoring the event makes Qt treat the close as refused, so the dialog object survives,
    // hidden, and can be shown again.
    event->ignore();
}
