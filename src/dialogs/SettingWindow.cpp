/*
 * Shows one computer's details in a fixed-size window and carries out the actions a user picks
 * there. Requests go as jobs to one of two worker threads. A job fills a shared outcome record,
 * which a timer on the GUI thread polls before it runs the callback that changes the widgets. A
 * fetched detail replaces the window's copy, from which permissions, texts and button states are
 * worked out again. A streamer update adds a loop of delayed detail requests, which ends on a
 * version change, a reported failure, a failed request or a time limit.
 */
#include "dialogs/SettingWindow.h"


#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <chrono>
#include <optional>

#include "common/ThreadCheck.h"
#include "cloud/Kibana.h"
#include "cloud/KibanaSendQueue.h"
#include "cloud/ZNBService.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SettingKeys.h"
#include "common/UserSettings.h"
#include "constants/SettingWindowTexts.h"
#include "constants/ToolTipStyle.h"
#include "core/ClientData.h"
#include "core/ClientDataServer.h"
#include "core/GlobalObjects.h"
#include "dialogs/ComputerWaker.h"
#include "dialogs/EditComputerNameDialog.h"
#include "dialogs/NoteDialog.h"

namespace {

// Monotonic time, so a change of the system clock cannot stretch or cut the update time limit. Its
// zero point is arbitrary: only differences between two readings mean something.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calendar time for the start and end stamps of the update statistics. It can jump when the clock
// is set, so the polling limit uses NowMs instead.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The "--" stands until the first detail arrives and the Show methods write the real value.
QLabel* ValueLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(QStringLiteral("--"), parent);
    label->setObjectName(QLatin1String(name));
    // Values come from the service: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* Button(const char* name, const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

// Without a service the account is an empty string, and the settings keys are then built with that
// empty account.
QString AccountName(ZNBService* service) {
    return service ? service->AccountName() : QString();
}

}  // namespace

// ---- Worker ----

SettingWindow::WorkerThread::~WorkerThread() {
    // Stop has to come first: Run leaves its loop only when stop_ is set, so a Join alone would
    // wait forever. Both calls may be repeated, since Join skips a thread it has already
    // collected.
    Stop();
    Join();
}

// A second call while the thread is still joinable does nothing, so there is one thread per
// worker.
void SettingWindow::WorkerThread::Start() {
    if (thread_.joinable())
        return;
    // The gate is captured beside this because EndWait hands the same gate to callers. It is
    // marked as ended after Run has returned, so whoever sees the mark knows that no further job
    // will start and that the thread has just a notification left to do.
    thread_ = std::thread([this, gate = gate_] {
        Run();
        {
            std::lock_guard<std::mutex> hold(gate->mutex);
            gate->ended = true;
        }
        gate->changed.notify_all();
    });
}

// Returns a function that blocks until the thread has left Run; it is meant to be called away from
// the GUI thread. It holds the gate and not the worker itself. Stop must have been called, or the
// wait has no end. A worker that was never started, or is already joined, gives a function that
// returns at once.
std::function<void()> SettingWindow::WorkerThread::EndWait() const {
    if (!thread_.joinable())
        return [] {};
    return [gate = gate_] {
        std::unique_lock<std::mutex> hold(gate->mutex);
        // The predicate covers a thread that ended before this wait began: its notification is
        // long past, but the flag is still set.
        gate->changed.wait(hold, [&] { return gate->ended; });
    };
}

// Queues a job in first-in, first-out order and returns at once. A job posted after Stop stays in
// the queue unrun until Join drops it, and its outcome then reports neither success nor failure.
void SettingWindow::WorkerThread::PostJob(std::function<void()> job,
                                          std::shared_ptr<JobOutcome> outcome) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({std::move(job), std::move(outcome)});
    }
    wake_.notify_one();
}

// Does not interrupt a running job: Run sees the flag after that job returns. Jobs still in the
// queue are skipped, not finished.
void SettingWindow::WorkerThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Wakes a thread that is idle in Run; without this it would sleep on an empty queue and never
    // look at the flag.
    wake_.notify_one();
}

// Waits for the thread, then destroys the jobs that never ran, on the calling thread. If a job is
// still running, this blocks for as long as that job takes.
void SettingWindow::WorkerThread::Join() {
    if (thread_.joinable()) {
        bool ended;
        {
            std::lock_guard<std::mutex> hold(gate_->mutex);
            ended = gate_->ended;
        }
        // The owner waited for the end off the GUI thread (EndWait): the
        // thread has left its loop and only returns.
        std::optional<threadcheck::AllowedWait> collect;
        // The join is declared as an allowed short wait just when the thread has already left Run.
        // A join that has to sit out a running job is not covered by it.
        if (ended)
            collect.emplace("collecting a settings-window job thread that has left its loop",
                            std::chrono::milliseconds(100));
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

// The lock is held whenever the queue or stop_ is looked at and released while a job runs, so
// PostJob and Stop never wait for a job.
void SettingWindow::WorkerThread::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        while (!stop_ && !queue_.empty()) {
            Entry entry = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            // An exception that left the thread function would end the whole process. It is kept
            // here and, if the job has an outcome record, passed to the GUI thread, where
            // StartRequest throws it again.
            try {
                if (entry.job)
                    entry.job();
            } catch (...) {
                failure = std::current_exception();
            }
            if (entry.outcome) {
                if (failure) {
                    std::lock_guard<std::mutex> hold(entry.outcome->mutex);
                    entry.outcome->failure = failure;
                } else {
                    // Set after the job has returned, so the watcher that sees it may read what
                    // the job wrote. Exactly one of failure and done is set for each job that has
                    // an outcome.
                    entry.outcome->done = true;
                }
            }
            // The job's captures go here, off the GUI thread's way.
            entry = Entry();
            lock.lock();
        }
    }
}

// ---- Construction ----

SettingWindow::SettingWindow(const QxsInstanceInfo* info, QWidget* parent, ZNBService* service,
                             SettingWindowOptions options)
    : QMainWindow(parent),
      service_(service),
      options_(std::move(options)),
      computer(info ? *info : QxsInstanceInfo()) {
    qRegisterMetaType<GearLoadingWidget>("GearLoadingWidget");
    // Everything below works on the widgets made here, so this has to run before any of the Show
    // methods.
    BuildForm();
    actionWorker.Start();
    updateWorker.Start();

    setWindowFlags(windowFlags() & ~Qt::WindowMinimizeButtonHint & ~Qt::WindowMaximizeButtonHint);
    setWindowTitle(kTextComputerSettings);
    setFixedSize(500, 720);
    setContentsMargins(20, 10, 20, 20);
    // InitConnectionOptions looks up the computer's record and settings by this id, so it is set
    // before that call.
    deviceId = computer.dev_uuid;
    ui.tabWidget->tabBar()->setExpanding(true);
    InitConnectionOptions();

    connect(&loadingTimer, &QTimer::timeout, this, [this] { DrawLoadingIcon(0); });
    connect(&updateLoadingTimer, &QTimer::timeout, this, [this] { DrawLoadingIcon(1); });
    // The direct connection makes the slot run inside the emit, so the spinner has started or
    // stopped by the time SetBusy goes on. It must be connected before the SetBusy call below, or
    // the first load would show no animation.
    connect(this, &SettingWindow::StartLoadingIcon_signal, this,
            &SettingWindow::StartLoadingIcon_slot, Qt::DirectConnection);
    ShowInitialState();
    SetBusy(true);
    // The first request waits for the event loop, so the constructor returns with the window in
    // its loading state and the detail follows later.
    QTimer::singleShot(0, this, &SettingWindow::UpdateUI_slot);
}

SettingWindow::~SettingWindow() {
    // The owner waited for the running jobs (StopWorkers) before it let the
    // window go; a window deleted without that waits here for its job, which
    // only hands results back through its outcome record.
    StopWorkers();
    actionWorker.Join();
    updateWorker.Join();
}

// Tells both threads to stop and returns at once. The returned function does the waiting and can
// run on another thread; it captures the two gates' waits and nothing of the window. Calling this
// again is harmless, as the destructor does.
std::function<void()> SettingWindow::StopWorkers() {
    actionWorker.Stop();
    updateWorker.Stop();
    return [action = actionWorker.EndWait(), update = updateWorker.EndWait()] {
        action();
        update();
    };
}

void SettingWindow::BuildForm() {
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    // The window's own margins frame the content: no second frame inside,
    // so the longest lines (the last session) fit the fixed width.
    outer->setContentsMargins(0, 0, 0, 0);

    // Header.
    auto* header = new QHBoxLayout;
    auto* iconColumn = new QVBoxLayout;
    ui.label_computerIcon = new QLabel(central);
    ui.label_computerIcon->setObjectName(QStringLiteral("label_computerIcon"));
    // The same bold font is used again for the computer name further down.
    QFont bold = ui.label_computerIcon->font();
    bold.setBold(true);
    ui.label_computerIcon->setFont(bold);
    ui.label_computerIcon->setFixedSize(70, 62);
    ui.label_loadingIcon = new QLabel(central);
    ui.label_loadingIcon->setObjectName(QStringLiteral("label_loadingIcon"));
    ui.label_loadingIcon->setFixedSize(16, 16);
    iconColumn->addWidget(ui.label_computerIcon);
    iconColumn->addWidget(ui.label_loadingIcon, 0, Qt::AlignHCenter);
    iconColumn->addStretch();
    header->addLayout(iconColumn);

    auto* column = new QVBoxLayout;
    ui.pushButton_favorite = Button("pushButton_favorite", QString(), central);
    // The favorite button stays hidden: ShowInitialState and ApplyDetailToWindow hide it again.
    ui.pushButton_favorite->hide();
    column->addWidget(ui.pushButton_favorite);
    auto* nameRow = new QHBoxLayout;
    ui.label_computerName = ValueLabel("label_computerName", central);
    ui.label_computerName->setFont(bold);
    ui.pushButton_EditDisplayName = Button("pushButton_EditDisplayName", QString(), central);
    ui.pushButton_AddShortCutToDesktop =
        Button("pushButton_AddShortCutToDesktop", QString(), central);
    nameRow->addWidget(ui.label_computerName);
    nameRow->addWidget(ui.pushButton_EditDisplayName);
    nameRow->addStretch();
    nameRow->addWidget(ui.pushButton_AddShortCutToDesktop);
    column->addLayout(nameRow);
    ui.label_AccountType = ValueLabel("label_AccountType", central);
    column->addWidget(ui.label_AccountType);
    auto* groupRow = new QHBoxLayout;
    ui.label_group = ValueLabel("label_group", central);
    ui.pushButton_group = Button("pushButton_group", QString(), central);
    groupRow->addWidget(ui.label_group);
    groupRow->addWidget(ui.pushButton_group);
    groupRow->addStretch();
    column->addLayout(groupRow);
    ui.textEdit_Note = new QTextEdit(central);
    ui.textEdit_Note->setObjectName(QStringLiteral("textEdit_Note"));
    ui.textEdit_Note->setReadOnly(true);
    ui.textEdit_Note->setAcceptRichText(false);
    ui.textEdit_Note->setFixedHeight(83);
    ui.textEdit_Note->setPlaceholderText(kTextNotePlaceholder);
    column->addWidget(ui.textEdit_Note);
    auto* noteRow = new QHBoxLayout;
    noteRow->addStretch();
    ui.pushButton_EditNote = Button("pushButton_EditNote", QString(), central);
    noteRow->addWidget(ui.pushButton_EditNote);
    column->addLayout(noteRow);
    header->addLayout(column, 1);
    outer->addLayout(header);

    // Tabs.
    ui.tabWidget = new QTabWidget(central);
    ui.tabWidget->setObjectName(QStringLiteral("tabWidget"));
    ui.tabWidget->setDocumentMode(true);
    ui.tabWidget->setUsesScrollButtons(false);
    ui.tabWidget->setElideMode(Qt::ElideNone);
    auto* info = new QWidget(ui.tabWidget);
    info->setObjectName(QStringLiteral("ComputerInfo"));
    auto* form = new QFormLayout(info);
    form->setVerticalSpacing(0);
    form->setHorizontalSpacing(10);  // captions never run into their values
    ui.label_deviceName_2 = ValueLabel("label_deviceName_2", info);
    form->addRow(QStringLiteral("Device Name"), ui.label_deviceName_2);
    ui.label_osVersion_2 = ValueLabel("label_osVersion_2", info);
    ui.label_osVersion_2->setWordWrap(true);
    form->addRow(QStringLiteral("OS Version"), ui.label_osVersion_2);
    auto* streamerRow = new QHBoxLayout;
    ui.label_streamerVersion_2 = ValueLabel("label_streamerVersion_2", info);
    ui.pushButton_UpdateStreamer = Button("pushButton_UpdateStreamer", kTextUpgrade, info);
    // Stays hidden until ResetUpdateButton finds the update permission in a fetched detail.
    ui.pushButton_UpdateStreamer->hide();
    ui.label_UpdateStreamerResult = new QLabel(info);
    ui.label_UpdateStreamerResult->setObjectName(QStringLiteral("label_UpdateStreamerResult"));
    ui.label_UpdateStreamerResult->hide();
    ui.label_UpdateStreamerLoading = new QLabel(info);
    ui.label_UpdateStreamerLoading->setObjectName(QStringLiteral("label_UpdateStreamerLoading"));
    streamerRow->addWidget(ui.label_streamerVersion_2);
    streamerRow->addWidget(ui.pushButton_UpdateStreamer);
    streamerRow->addWidget(ui.label_UpdateStreamerResult);
    streamerRow->addWidget(ui.label_UpdateStreamerLoading);
    streamerRow->addStretch();
    form->addRow(QStringLiteral("Streamer Version"), streamerRow);
    ui.label_IPAddress_2 = ValueLabel("label_IPAddress_2", info);
    form->addRow(QStringLiteral("WAN IP Address"), ui.label_IPAddress_2);
    ui.label_LanIpaddress_2 = ValueLabel("label_LanIpaddress_2", info);
    form->addRow(QStringLiteral("LAN IP Address"), ui.label_LanIpaddress_2);
    ui.label_LoggedInUser_2 = ValueLabel("label_LoggedInUser_2", info);
    form->addRow(QStringLiteral("Logged-in User"), ui.label_LoggedInUser_2);
    ui.label_UserActivity_2 = ValueLabel("label_UserActivity_2", info);
    form->addRow(QStringLiteral("User Activity"), ui.label_UserActivity_2);
    ui.label_LastSession_2 = ValueLabel("label_LastSession_2", info);
    ui.label_LastSession_2->setWordWrap(false);
    form->addRow(QStringLiteral("Last Session"), ui.label_LastSession_2);
    auto* statusGrid = new QGridLayout;
    ui.label_Status_2 = ValueLabel("label_Status_2", info);
    // A status can be several lines (running sessions) or a long one.
    ui.label_Status_2->setWordWrap(true);
    ui.pushButton_WakeUpOrDisconnect = Button("pushButton_WakeUpOrDisconnect", QString(), info);
    ui.pushButton_WakeUpOrDisconnect->hide();
    statusGrid->addWidget(ui.label_Status_2, 0, 0);
    statusGrid->addWidget(ui.pushButton_WakeUpOrDisconnect, 1, 0, Qt::AlignLeft);
    form->addRow(QStringLiteral("Status"), statusGrid);
    ui.tabWidget->addTab(info, QStringLiteral("Computer Information"));

    auto* options = new QWidget(ui.tabWidget);
    options->setObjectName(QStringLiteral("ConnectionOptions"));
    auto* optionForm = new QFormLayout(options);
    ui.Label_resolution = new QLabel(QStringLiteral("Resolution"), options);
    ui.Label_resolution->setObjectName(QStringLiteral("Label_resolution"));
    ui.ComboBox_resolution = new QComboBox(options);
    ui.ComboBox_resolution->setObjectName(QStringLiteral("ComboBox_resolution"));
    // The order of these rows is part of the data: OnResolutionActivated turns the row number into
    // the stored text, and InitConnectionOptions turns the stored text back into a row number. A
    // row added or moved here needs the same change in both conversions.
    ui.ComboBox_resolution->addItems(
        {QStringLiteral("800 x 600"), QStringLiteral("1024 x 768"), QStringLiteral("1280 x 800"),
         QStringLiteral("1366 x 768"), QStringLiteral("1600 x 900"), QStringLiteral("1920 x 1080"),
         QStringLiteral("Native resolution of remote computer"),
         QStringLiteral("Best fit to local computer")});
    ui.ComboBox_resolution->setCurrentIndex(0);
    optionForm->addRow(ui.Label_resolution, ui.ComboBox_resolution);
    ui.enableQUICLabel = new QLabel(QStringLiteral("Enable QUIC"), options);
    ui.enableQUICLabel->setObjectName(QStringLiteral("enableQUICLabel"));
    auto* quicColumn = new QVBoxLayout;
    ui.enableQUICComboBox = new QComboBox(options);
    ui.enableQUICComboBox->setObjectName(QStringLiteral("enableQUICComboBox"));
    // Row 0 is off and row 1 is on: InitQuicOption selects a row by that rule and
    // OnEnableQuicActivated stores index != 0.
    ui.enableQUICComboBox->addItems({QStringLiteral("Disable"), QStringLiteral("Enable")});
    ui.enableQUICComboBox->setCurrentIndex(0);
    ui.label_QuicNotSupport = new QLabel(options);
    ui.label_QuicNotSupport->setObjectName(QStringLiteral("label_QuicNotSupport"));
    ui.label_QuicNotSupport->setWordWrap(true);
    quicColumn->addWidget(ui.enableQUICComboBox);
    quicColumn->addWidget(ui.label_QuicNotSupport);
    optionForm->addRow(ui.enableQUICLabel, quicColumn);
    ui.tabWidget->addTab(options, QStringLiteral("Connection Options"));
    ui.tabWidget->setCurrentIndex(0);
    outer->addWidget(ui.tabWidget, 1);

    // Actions.
    auto* actions = new QHBoxLayout;
    // The first parameter is a reference to the member in ui, so the helper both creates the
    // button and stores it there. The caption also becomes the accessible name, from which the
    // tooltips are built below and later in ShowActionButtons.
    auto addAction = [&](QPushButton*& slot, const char* name, const QString& caption) {
        auto* col = new QVBoxLayout;
        slot = Button(name, QString(), central);
        slot->setFixedSize(44, 44);
        slot->setAccessibleName(caption);
        auto* label = new QLabel(caption, central);
        label->setAlignment(Qt::AlignHCenter);
        label->setWordWrap(true);
        col->addWidget(slot, 0, Qt::AlignHCenter);
        col->addWidget(label);
        actions->addLayout(col);
    };
    addAction(ui.pushButton_ClearCredentials, "pushButton_ClearCredentials",
              QStringLiteral("Clear Credentials"));
    addAction(ui.pushButton_DeleteComputer, "pushButton_DeleteComputer",
              QStringLiteral("Delete Computer"));
    addAction(ui.pushButton_RestartStreamer, "pushButton_RestartStreamer",
              QStringLiteral("Restart Streamer"));
    addAction(ui.pushButton_NormalReboot, "pushButton_NormalReboot",
              QStringLiteral("Normal Reboot"));
    addAction(ui.pushButton_SafemodeReboot, "pushButton_SafemodeReboot",
              QStringLiteral("Safe-mode Reboot"));
    // These four depend on permissions that come with the detail, so they start disabled. Clearing
    // credentials touches local settings alone and needs no permission.
    ui.pushButton_DeleteComputer->setEnabled(false);
    ui.pushButton_RestartStreamer->setEnabled(false);
    ui.pushButton_NormalReboot->setEnabled(false);
    ui.pushButton_SafemodeReboot->setEnabled(false);
    outer->addLayout(actions);

    auto* okRow = new QHBoxLayout;
    okRow->addStretch();
    ui.pushButton_OK = Button("pushButton_OK", QStringLiteral("OK"), central);
    okRow->addWidget(ui.pushButton_OK);
    outer->addLayout(okRow);

    // Picture-only buttons say what they do, to the pointer and to a
    // screen reader; the action buttons' names are their captions.
    const struct {
        QPushButton* button;
        const QString& name;
    } names[] = {{ui.pushButton_EditDisplayName, kNameEditName},
                 {ui.pushButton_EditNote, kNameEditNote},
                 {ui.pushButton_AddShortCutToDesktop, kNameShortcut},
                 {ui.pushButton_group, kNameGroup}};
    for (const auto& n : names) {
        n.button->setAccessibleName(n.name);
        n.button->setToolTip(n.name);
    }
    for (QPushButton* button :
         {ui.pushButton_ClearCredentials, ui.pushButton_DeleteComputer, ui.pushButton_RestartStreamer,
          ui.pushButton_NormalReboot, ui.pushButton_SafemodeReboot})
        button->setToolTip(button->accessibleName());

    setCentralWidget(central);

    const struct {
        QPushButton* button;
        void (SettingWindow::*slot)();
    } clicks[] = {
        {ui.pushButton_ClearCredentials, &SettingWindow::OnClearCredentialsClicked},
        {ui.pushButton_OK, &SettingWindow::OnOkClicked},
        {ui.pushButton_AddShortCutToDesktop, &SettingWindow::OnAddShortCutToDesktopClicked},
        {ui.pushButton_EditDisplayName, &SettingWindow::OnEditDisplayNameClicked},
        {ui.pushButton_group, &SettingWindow::OnGroupClicked},
        {ui.pushButton_EditNote, &SettingWindow::OnEditNoteClicked},
        {ui.pushButton_WakeUpOrDisconnect, &SettingWindow::OnWakeUpOrDisconnectClicked},
        {ui.pushButton_DeleteComputer, &SettingWindow::OnDeleteComputerClicked},
        {ui.pushButton_RestartStreamer, &SettingWindow::OnRestartStreamerClicked},
        {ui.pushButton_NormalReboot, &SettingWindow::OnNormalRebootClicked},
        {ui.pushButton_SafemodeReboot, &SettingWindow::OnSafemodeRebootClicked},
        {ui.pushButton_UpdateStreamer, &SettingWindow::OnUpdateStreamerClicked},
    };
    for (const auto& c : clicks)
        connect(c.button, &QPushButton::clicked, this, c.slot);
    // The activated signal comes from a choice by the user and not from setCurrentIndex. Filling
    // the boxes in InitConnectionOptions therefore does not write the shown value back as if it
    // had been chosen. The int overload is named because some Qt versions have a second one.
    connect(ui.ComboBox_resolution, QOverload<int>::of(&QComboBox::activated), this,
            &SettingWindow::OnResolutionActivated);
    connect(ui.enableQUICComboBox, QOverload<int>::of(&QComboBox::activated), this,
            &SettingWindow::OnEnableQuicActivated);
}

// ---- Connection options ----

void SettingWindow::InitConnectionOptions() {
    ClientDataServer record;
    auto data = GetClientData().lock();
    if (!data || !data->GetServerInfo(deviceId, record))
        return;
    ui.ComboBox_resolution->setCurrentIndex(
        static_cast<int>(ParseResolutionText(record.view.resolution)));
    InitQuicOption();
}

// Two separate conditions apply: the computer's capability decides whether the box can be used,
// and the team feature decides whether the row is seen at all. Without a state store both are
// false, so the row is hidden. The selected row is worked out in every case.
void SettingWindow::InitQuicOption() {
    auto data = GetClientData().lock();
    const bool supported = data && data->HasServerCapability(deviceId, 94);
    const bool allowed = data && data->GetTeamFeatureBool(1, 26);
    ui.enableQUICComboBox->setEnabled(supported);
    if (!supported) {
        // Rich text is needed for the link, unlike the value labels, which stay plain. The address
        // is escaped because it goes into an attribute.
        ui.label_QuicNotSupport->setTextFormat(Qt::RichText);
        ui.label_QuicNotSupport->setText(kTextQuicNotSupported.arg(
            QStringLiteral("<a href='%1'>%2</a>").arg(kUrlQuicHelp.toHtmlEscaped(), kTextLearnMore)));
        ui.label_QuicNotSupport->setStyleSheet(QStringLiteral("QLabel { color : gray; }"));
        ui.label_QuicNotSupport->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                                         Qt::LinksAccessibleByMouse |
                                                         Qt::LinksAccessibleByKeyboard);
        ui.label_QuicNotSupport->setOpenExternalLinks(true);
    }
    if (!allowed) {
        ui.enableQUICLabel->hide();
        ui.enableQUICComboBox->hide();
        ui.label_QuicNotSupport->hide();
    }
    // Null stands when no policy is delivered, and toBool(false) then reads it as off.
    QJsonValue policy = QJsonValue::Null;
    if (data)
        data->CheckPolicyC(6, policy);
    const bool policyDefault = policy.toBool(false);
    bool choice = policyDefault;
    // The most specific value wins: each level serves as the default for the next, from policy to
    // account to this computer. With the policy off, the account value on and nothing stored for
    // the computer, row 1 is selected; a stored false for the computer turns that into row 0. If
    // the settings are gone, the policy alone decides.
    if (auto settings = GetUserSettings().lock()) {
        const QString account = AccountName(service_);
        const bool teamDefault =
            settings->Value(UserSettings::AccountKey(account, settingkeys::kEnableQuicCentralize.Name()),
                            policyDefault)
                .toBool();
        choice = settings
                     ->Value(UserSettings::ComputerKey(account, settingkeys::kEnableQuic.Name(),
                                                       QString::fromStdString(deviceId)),
                             teamDefault)
                     .toBool();
    }
    ui.enableQUICComboBox->setCurrentIndex(choice ? 1 : 0);
}

void SettingWindow::OnResolutionActivated(int index) {
    if (auto data = GetClientData().lock())
        {
        const unsigned choice = static_cast<unsigned>(index);
        data->SetServerResolution(deviceId, MakeResolutionText(&choice));
    }
}

// Stores the choice for this account and this computer, the last level that InitQuicOption reads,
// so it outranks the policy and the account value from then on.
void SettingWindow::OnEnableQuicActivated(int index) {
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(UserSettings::ComputerKey(AccountName(service_),
                                                     settingkeys::kEnableQuic.Name(),
                                                     QString::fromStdString(deviceId)),
                           index != 0);
}

// Removes the sign-out keys, text and bool, for this computer under the current account. The
// account and the computer id are both part of each key, so the entries are addressed for this
// pair alone.
void SettingWindow::ClearSavedCredentials() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    const QString account = AccountName(service_);
    const QString uuid = QString::fromStdString(deviceId);
    for (const auto* key : settingkeys::kSignOutTextKeys)
        settings->Remove(UserSettings::ComputerKey(account, key->Name(), uuid));
    for (const auto* key : settingkeys::kSignOutBoolKeys)
        settings->Remove(UserSettings::ComputerKey(account, key->Name(), uuid));
}

// ---- Showing the detail ----

void SettingWindow::ShowInitialState() {
    // The permission sets come first, because the Show methods below read them to decide what is
    // enabled. They are worked out from a detail that has not been fetched yet.
    detailview::ApplyActionPermissions(detail, allowedActions, allowedRebootModes);
    ShowComputerIcon();
    ShowComputerName(true);
    ui.pushButton_favorite->hide();
    ui.pushButton_AddShortCutToDesktop->setStyleSheet(
        detailview::SmallButtonStyle(QStringLiteral("share_disabled.png"), false) + kPlainToolTipRule);
    ui.pushButton_AddShortCutToDesktop->setEnabled(false);
    ui.pushButton_AddShortCutToDesktop->setToolTip(kReasonNotOffered.arg(kNameShortcut));
    ShowGroup(true);
    ShowNote(true);
    ShowWakeOrDisconnect(true);
    ShowActionButtons(true);
}

void SettingWindow::ShowComputerIcon() {
    // Before the first detail the computer counts as offline.
    ui.label_computerIcon->setStyleSheet(
        detailview::ComputerIconStyle(computer.os, loadedOnce_ ? &detail : nullptr));
}

// Gives the reason for a disabled button, and the order of the tests matters. Before the first
// detail the permissions are unknown, so the tip says loading and not "not permitted". After that,
// a permitted button that is disabled can only be waiting for a request.
QString SettingWindow::ButtonTip(const QString& name, bool enabled, bool permitted) const {
    if (enabled)
        return name;
    if (!loadedOnce_)
        return kReasonLoading.arg(name);
    return permitted ? kReasonBusy.arg(name) : kReasonNotPermitted.arg(name);
}

void SettingWindow::ShowEditButton(QPushButton* button, const QString& name, bool busy) {
    // Both edit buttons follow the "rename" permission.
    const bool permitted = detailview::HasBit(allowedActions, 1);
    const bool on = !busy && permitted;
    button->setStyleSheet(detailview::SmallButtonStyle(
                              on ? QStringLiteral("edit_active.png") : QStringLiteral("edit_disabled.png"), on) +
                          kPlainToolTipRule);
    button->setEnabled(on);
    button->setToolTip(ButtonTip(name, on, permitted));
}

void SettingWindow::ShowComputerName(bool busy) {
    ui.label_computerName->setText(QString::fromStdString(computer.name));
    ShowEditButton(ui.pushButton_EditDisplayName, kNameEditName, busy);
}

void SettingWindow::ShowNote(bool busy) {
    ShowEditButton(ui.pushButton_EditNote, kNameEditNote, busy);
    if (detail.admin_note.empty())
        return;
    const QString text = QString::fromStdString(detail.admin_note);
    // A refresh that brings the note already shown keeps its laid-out
    // document: laying the text out again was most of a refresh's time.
    if (text == noteText)
        return;
    noteText = text;
    SetNoteDocument(noteText);
}

void SettingWindow::SetNoteDocument(const QString& text) {
    // The note's documents are the editor's, and the one a new note replaces
    // goes at once; as children of the window they lived until it closed,
    // one more with every refresh.
    const QPointer<QTextDocument> previous = ui.textEdit_Note->document();
    auto* document = new QTextDocument(ui.textEdit_Note);
    document->setPlainText(text);
    ui.textEdit_Note->setDocument(document);
    if (previous && previous->parent() == ui.textEdit_Note)
        delete previous.data();
}

// The group button is disabled in both states; busy only decides whether the group text is filled
// in.
void SettingWindow::ShowGroup(bool busy) {
    if (!busy)
        ui.label_group->setText(kTextDefaultGroup);
    ui.pushButton_group->setStyleSheet(
        detailview::SmallButtonStyle(QStringLiteral("group_setting_disabled.png"), false) +
        kPlainToolTipRule);
    ui.pushButton_group->setEnabled(false);
    ui.pushButton_group->setToolTip(kReasonNotOffered.arg(kNameGroup));
}

void SettingWindow::ShowDeviceInfo() {
    ui.label_deviceName_2->setText(QString::fromStdString(detail.host_name));
    ui.label_osVersion_2->setText(QString::fromStdString(detail.os_version));
    // The update code reads this label back as the version known before the update.
    // ParseQXSUpdateResult and ShowUpdateResult compare it with detail.version, so writing it
    // while an update is being polled would hide the change they look for.
    ui.label_streamerVersion_2->setText(QString::fromStdString(detail.version));
    ui.label_IPAddress_2->setText(QString::fromStdString(detail.ip_addr));
    ui.label_LanIpaddress_2->setText(QString::fromStdString(detail.private_ip_addr));
}

// The caption set here also selects the action: OnWakeUpOrDisconnectClicked reads the button's
// text. Any sign of a connection in the stored record gives Disconnect, otherwise Wake up, and
// each has its own permission bit.
void SettingWindow::ShowWakeOrDisconnect(bool busy) {
    ClientDataServer record;
    if (auto data = GetClientData().lock())
        data->GetServerInfo(deviceId, record);
    if (record.connected != 0 || record.status != 0 || record.HasViewSettings()) {
        wakeButtonMode = 2;
        ui.pushButton_WakeUpOrDisconnect->setText(kTextDisconnect);
        ui.pushButton_WakeUpOrDisconnect->setEnabled(!busy &&
                                                     detailview::HasBit(allowedActions, 3));
    } else {
        wakeButtonMode = 1;
        ui.pushButton_WakeUpOrDisconnect->setText(kTextWakeUp);
        ui.pushButton_WakeUpOrDisconnect->setEnabled(!busy &&
                                                     detailview::HasBit(allowedActions, 4));
    }
    ui.pushButton_WakeUpOrDisconnect->setVisible(wakeButtonMode != 0);
}

// Clear and delete ignore the busy state, while the restart and reboot buttons need both a
// permission and an idle window. For example, with restart permitted and busy true, the restart
// button is disabled and its tip gives the busy reason; without the permission the tip says so
// instead.
void SettingWindow::ShowActionButtons(bool busy) {
    auto apply = [this](QPushButton* button, const char* image, bool permitted, bool on) {
        button->setStyleSheet(detailview::ActionButtonStyle(QLatin1String(image), on) + kPlainToolTipRule);
        button->setEnabled(on);
        button->setToolTip(ButtonTip(button->accessibleName(), on, permitted));
    };
    apply(ui.pushButton_ClearCredentials, "clear credentials", true, true);
    const bool canDelete = detailview::HasBit(allowedActions, 6);
    apply(ui.pushButton_DeleteComputer, "delete", canDelete, canDelete);
    const bool canRestart = detailview::HasBit(allowedRebootModes, 1);
    apply(ui.pushButton_RestartStreamer, "streamer restart", canRestart, !busy && canRestart);
    const bool canReboot = detailview::HasBit(allowedRebootModes, 2);
    apply(ui.pushButton_NormalReboot, "computer restart", canReboot, !busy && canReboot);
    const bool canSafeMode = detailview::HasBit(allowedRebootModes, 3);
    apply(ui.pushButton_SafemodeReboot, "reboot_safe mode", canSafeMode, !busy && canSafeMode);
}

// Redraws the window from detail, which the caller has already replaced. The polling of a streamer
// update does not pass through here, so that the old version stays in its label until the result
// has been judged.
void SettingWindow::ApplyDetailToWindow() {
    // Set before the icon and the tips are drawn: both treat a window without a loaded detail
    // differently.
    loadedOnce_ = true;
    detailview::ApplyActionPermissions(detail, allowedActions, allowedRebootModes);
    ShowComputerIcon();
    ui.pushButton_favorite->hide();
    ShowComputerName(false);
    ui.label_AccountType->setText(QString::fromStdString(detail.spid));
    ui.pushButton_AddShortCutToDesktop->setEnabled(false);
    ShowGroup(false);
    ShowNote(false);
    ShowDeviceInfo();
    // Without a state store the value stays true and the logged-in user is shown. A policy answer
    // that is not a bool counts as false.
    QJsonValue show(true);
    if (auto data = GetClientData().lock())
        data->CheckPolicyA(0, show);
    ui.label_LoggedInUser_2->setText(detailview::LoggedInUserText(detail, show.toBool(false)));
    ui.label_UserActivity_2->setText(detailview::UserActivityText(detail, computer.os));
    ui.label_LastSession_2->setText(detailview::LastSessionText(detail));
    ui.label_Status_2->setText(detailview::StatusText(detail));
    ShowWakeOrDisconnect(false);
    // The snapshot sets updateStatus_, which ResetUpdateButton passes on into the result text, so
    // it comes first. ShowDeviceInfo has already written the version label, so an ordinary refresh
    // finds equal versions and does not report a finished update.
    TakeUpdateSnapshot();
    ResetUpdateButton();
    ShowActionButtons(false);
    if (detailCallback)
        detailCallback(computer.os, detail);
}

// ---- Busy state and animation ----

void SettingWindow::SetBusy(bool busy) {
    Q_EMIT StartLoadingIcon_signal(busy);
    ApplyBusyState(busy);
    // Has to follow ApplyBusyState, which switches the restart and reboot buttons by the busy
    // state alone. This call puts their permissions, pictures and tips back in place.
    ShowActionButtons(busy);
}

void SettingWindow::ApplyBusyState(bool busy) {
    // The edit buttons change their look with their state: a disabled one
    // must not look clickable.
    ShowEditButton(ui.pushButton_EditDisplayName, kNameEditName, busy);
    ShowEditButton(ui.pushButton_EditNote, kNameEditNote, busy);
    // The group button never changes a group: it stays disabled.
    ui.pushButton_NormalReboot->setEnabled(!busy);
    ui.pushButton_RestartStreamer->setEnabled(!busy);
    ui.pushButton_SafemodeReboot->setEnabled(!busy);
    ui.pushButton_WakeUpOrDisconnect->setEnabled(!busy);
}

void SettingWindow::StartLoadingIcon_slot(bool start) {
    if (start) {
        loadingTimer.start(options_.timings.animationMs);
        return;
    }
    // Clearing the style removes the last drawn frame, which would otherwise stay on screen as a
    // still picture.
    ui.label_loadingIcon->setStyleSheet(QString());
    loadingTimer.stop();
}

// Type 1 draws beside the streamer version, any other value in the header. Both timers advance the
// same frame counter, so when both run, each spinner skips the frames drawn by the other.
void SettingWindow::DrawLoadingIcon(GearLoadingWidget type) {
    loadingFrame = detailview::NextLoadingFrame(loadingFrame);
    QLabel* target = type == 1 ? ui.label_UpdateStreamerLoading : ui.label_loadingIcon;
    target->setStyleSheet(detailview::LoadingFrameStyle(loadingFrame));
}

// ---- Requests ----

QMessageBox* SettingWindow::ShowMessage(QWidget* parent, const QString& title, const QString& text,
                                        bool richText) {
    auto* box = new QMessageBox(parent);
    // The box deletes itself when it is closed, so a caller may use the returned pointer only
    // until then. It is not modal, and the call returns while the box is still open.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(title);
    box->setTextFormat(richText ? Qt::RichText : Qt::PlainText);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowModality(Qt::NonModal);
    box->show();
    box->activateWindow();
    box->raise();
    return box;
}

// Runs job on the worker and done or failed on the GUI thread. The job must not touch the window;
// it works on copies and hands results over through what it shares with done. Without a failed
// callback the error appears in a message box under the given title. The busy state ends here on
// both paths, but setting it is left to the caller.
void SettingWindow::StartRequest(WorkerThread& worker, std::function<void()> job,
                                 const QString& title, std::function<void()> done,
                                 std::function<void(const QString&)> failed) {
    auto outcome = std::make_shared<JobOutcome>();
    worker.PostJob(std::move(job), outcome);
    auto* timer = new QTimer(this);
    jobWatchTimer = timer;
    // A weak pointer, so that finish does nothing if the timer has already been deleted.
    QPointer<QTimer> self(timer);
    connect(timer, &QTimer::timeout, this, [this, self, outcome, title, done, failed] {
        auto finish = [this, self] {
            if (!self)
                return;
            self->stop();
            self->deleteLater();
            // A callback may have started another request, which put its own timer in
            // jobWatchTimer. The member is cleared only if it still names this one.
            if (jobWatchTimer == self)
                jobWatchTimer = nullptr;
        };
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            // Swapping the failure out leaves the record empty, so a later tick cannot report the
            // same error again.
            std::swap(failure, outcome->failure);
        }
        if (failure) {
            QString text = kTextUnexpectedError;
            try {
                std::rethrow_exception(failure);
            } catch (const std::string& userText) {
                text = QString::fromStdString(userText);
            } catch (...) {
            }
            finish();
            SetBusy(false);
            if (failed)
                failed(text);
            else
                ShowMessage(this, title, text);
            return;
        }
        // The exchange takes the mark back, so done runs once even if the timer ticks again before
        // finish has stopped it.
        if (outcome->done.exchange(false)) {
            // Comes before done, so the state that done sets, such as fresh permissions or a new
            // request's busy state, is not overwritten afterwards.
            SetBusy(false);
            if (done)
                done();
            finish();
        }
    });
    timer->start(options_.timings.jobWatchMs);
}

// Fetches into a record of its own. If the request fails, detail keeps its last good content and
// done is not called.
void SettingWindow::GetQxsDetails(std::function<void()> done,
                                  std::function<void(const QString&)> failed) {
    auto fetched = std::make_shared<ST_QXSDETAILINFO>();
    // The job gets copies of the computer's data and a plain pointer to the service, so it reads
    // no member of the window. The service has to stay alive until the worker has ended.
    ZNBService* service = service_;
    const QxsInstanceInfo target = computer;
    const std::string id = deviceId;
    auto job = [service, target, id, fetched] {
        // A missing service is reported as a failed request, through the same path as an error
        // from the service itself.
        if (!service)
            throw std::string(kTextUnexpectedError.toStdString());
        service->GetQxsDetail(&target, *fetched);
        if (auto data = GetClientData().lock())
            data->GetServerResolutions(id, *fetched);
    };
    // The fetched record becomes the window's only here, on the GUI thread.
    auto assign = [this, fetched, done] {
        detail = *fetched;
        if (done)
            done();
    };
    StartRequest(actionWorker, std::move(job), kTitleDetailRefresh, std::move(assign),
                 std::move(failed));
}

// A record for another computer is ignored, but the window still reloads its own. The busy state
// is not set here, so the buttons stay usable while the new detail is fetched.
void SettingWindow::Refresh(const QxsInstanceInfo& info) {
    if (info.dev_uuid == deviceId)
        computer = info;
    InitConnectionOptions();
    UpdateUI_slot();
}

void SettingWindow::UpdateUI_slot() {
    // No failure callback is given, so StartRequest shows the error in a box and the window keeps
    // what it displayed.
    GetQxsDetails([this] { ApplyDetailToWindow(); }, nullptr);
}

void SettingWindow::ShowFetchedDetail(const ST_QXSDETAILINFO& fetched) {
    detail = fetched;
    ApplyDetailToWindow();
}

// Until a detail with a name has arrived, the name the window was opened with is used.
QString SettingWindow::DisplayName() const {
    return QString::fromStdString(detail.name.empty() ? computer.name : detail.name);
}

// The clock can be replaced through the options; the steady clock is the default. Start and end of
// one measurement must both come from here.
int64_t SettingWindow::NowMs() const {
    return options_.timings.monotonicMs ? options_.timings.monotonicMs() : SteadyMs();
}

// Returns true for OK alone. OK is the default button here, so Enter confirms.
bool SettingWindow::Confirm(const QString& title, const QString& text, const QString& informative) {
    auto* box = new QMessageBox(this);
    box->setContentsMargins(0, 0, 20, 0);
    box->setWindowTitle(title);
    // A computer name is shown as typed, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (!informative.isEmpty())
        box->setInformativeText(informative);
    box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Ok);
    // False also when the window was closed or deleted meanwhile.
    return Question::Ask(this, box).Is(QMessageBox::Ok);
}

// Busy is set before the job is posted and ends when StartRequest sees the outcome. If done is
// empty, success shows itself only by the window becoming idle.
void SettingWindow::RunAction(QXC_ACTION_DEF action, const std::string& text,
                              const QString& title, std::function<void()> done) {
    SetBusy(true);
    ZNBService* service = service_;
    const std::string id = deviceId;
    StartRequest(
        actionWorker,
        [service, id, action, text] {
            if (!service)
                throw std::string(kTextUnexpectedError.toStdString());
            service->QxcAction(id, action, text);
        },
        title, std::move(done));
    // The local wake-up is sent right after the request is queued, without waiting for the
    // service, so it goes out even if the service then reports an error.
    if (action == kQxcActionWakeup)
        SendWakeOnLan();
}

void SettingWindow::RunReboot(REBOOT_MODE_DEF mode, const QString& title) {
    SetBusy(true);
    ZNBService* service = service_;
    const std::string id = deviceId;
    StartRequest(
        actionWorker,
        [service, id, mode] {
            if (!service)
                throw std::string(kTextUnexpectedError.toStdString());
            // Unlike RunAction, this passes a reboot mode and not a text.
            service->QxcAction(id, kQxcActionReboot, mode);
        },
        title, nullptr);
}

void SettingWindow::SendWakeOnLan() {
    ComputerWaker::Wake(deviceId, options_.wakeSendStep);
}

// ---- Action slots ----

void SettingWindow::OnOkClicked() {
    close();
}

void SettingWindow::OnAddShortCutToDesktopClicked() {
    LOG_INFO("on_pushButton_AddShortCutToDesktop_clicked");
}

void SettingWindow::OnGroupClicked() {
    LOG_INFO("on_pushButton_group_clicked");
}

void SettingWindow::OnClearCredentialsClicked() {
    // Built here and not through Confirm because Cancel is the default button: pressing Enter must
    // not throw away saved credentials.
    auto* box = new QMessageBox(this);
    box->setWindowTitle(kTitleClearCredentials);
    box->setTextFormat(Qt::PlainText);
    box->setText(kTextClearCredentials);
    box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    if (Question::Ask(this, box).Is(QMessageBox::Ok))
        ClearSavedCredentials();
}

void SettingWindow::OnWakeUpOrDisconnectClicked() {
    // Read before the question is asked, so a refresh that changes the caption while the box is
    // open cannot turn a confirmed disconnect into a wake-up.
    const QString text = ui.pushButton_WakeUpOrDisconnect->text();
    if (text == kTextDisconnect) {
        if (Confirm(kTitleDisconnect, kTextDisconnectConfirm, QString()))
            RunAction(kQxcActionDisconnect, std::string(), kTitleDisconnect, nullptr);
    } else if (text == kTextWakeUp) {
        if (Confirm(kTitleRemoteWake, QString(kTextWakeConfirm).replace("%1", DisplayName()),
                    kNoticeWakeUp))
            RunAction(kQxcActionWakeup, std::string(), kTitleRemoteWake, nullptr);
    }
}

void SettingWindow::OnDeleteComputerClicked() {
    if (!Confirm(kTitleDeleteComputer, QString(kTextDeleteConfirm).replace("%1", DisplayName()),
                 QString()))
        return;
    // The window closes after a short delay, and only if the deletion succeeded; after a failure
    // it stays open with the error box. The timer is tied to the window, so nothing runs if the
    // user closes it earlier.
    RunAction(kQxcActionDelete, std::string(), kTitleDeleteComputer, [this] {
        QTimer::singleShot(options_.timings.closeAfterDeleteMs, this, [this] { close(); });
    });
}

void SettingWindow::OnRestartStreamerClicked() {
    if (Confirm(kTitleRestartStreamer, QString(kTextRestartConfirm).replace("%1", DisplayName()),
                kNoticeGoOffline))
        RunReboot(static_cast<REBOOT_MODE_DEF>(1), kTitleRestartStreamer);
}

void SettingWindow::OnNormalRebootClicked() {
    if (Confirm(kTitleNormalReboot, QString(kTextRebootConfirm).replace("%1", DisplayName()),
                kNoticeNormalReboot))
        RunReboot(static_cast<REBOOT_MODE_DEF>(2), kTitleNormalReboot);
}

void SettingWindow::OnSafemodeRebootClicked() {
    if (Confirm(kTitleSafeModeReboot, QString(kTextSafeModeConfirm).replace("%1", DisplayName()),
                kNoticeSafeModeReboot))
        RunReboot(static_cast<REBOOT_MODE_DEF>(3), kTitleSafeModeReboot);
}

void SettingWindow::OnEditDisplayNameClicked() {
    const QString current = ui.label_computerName->text();
    bool accepted = false;
    QString name;
    {
        auto* dialog = new EditComputerNameDialog(&accepted, current, this);
        // An unanswered question ends here, before the dialog is read.
        if (!Question::Ask(this, dialog).Answered())
            return;
        name = dialog->Name();
    }
    // An empty or unchanged name sends nothing to the service.
    if (!accepted || name.isEmpty() || name == current)
        return;
    QPointer<QLabel> label(ui.label_computerName);
    // The label changes only after the service has accepted the name, so a failed rename leaves
    // the old one on screen.
    RunAction(kQxcActionRename, name.toStdString(), kTitleEditName, [label, name] {
        if (label)
            label->setText(name);
    });
}

void SettingWindow::OnEditNoteClicked() {
    bool accepted = false;
    QString note;
    {
        auto* dialog = new NoteDialog(&accepted, noteText, this);
        if (!Question::Ask(this, dialog).Answered())
            return;
        note = dialog->Note();
    }
    // Unlike a computer name, an empty note is accepted, which is how a note is removed.
    if (!accepted || note == noteText)
        return;
    RunAction(kQxcActionNote, note.toStdString(), kTitleAddNote, [this, note] {
        SetNoteDocument(note);
        // Kept equal to the document shown, so that ShowNote recognises the same note in the next
        // refresh and does not lay it out again.
        noteText = note;
    });
}

// ---- Streamer update ----

void SettingWindow::OnUpdateStreamerClicked() {
    SetUpdateInProgress(true);
    updateStartMs_ = NowMs();
    failureTimeSnapshot_.clear();
    updateStatus_ = -1;
    statisticsSent_ = false;
    // A record left by a click whose request failed is used again with a new start time.
    if (!statistics_)
        statistics_ = std::make_unique<UpdateStatistics>();
    statistics_->startMs = WallMs();
    if (!statisticsRecord_)
        statisticsRecord_ = std::make_shared<KibanaQXSUpdate>();
    statisticsRecord_->SetValue(1, 1);
    ZNBService* service = service_;
    const std::string id = deviceId;
    StartRequest(
        updateWorker,
        [service, id] {
            if (!service)
                throw std::string(kTextUnexpectedError.toStdString());
            service->QxcAction(id, kQxcActionUpgrade, std::string());
        },
        kTitleUpdateRequest,
        [this] {
            TakeUpdateSnapshot();
            DeriveUpdateStatus();
            QTimer::singleShot(options_.timings.firstPollMs, this,
                               &SettingWindow::checkUpdatePollingResult);
        },
        [this](const QString& text) {
            // The request never reached the computer: the button comes back
            // and the statistics record waits for the next click.
            ShowUpdateProgress(false);
            updateRequestedHere_ = false;
            updateStartMs_ = -1;
            ShowMessage(this, kTitleUpdateRequest, text);
        });
}

// One round of polling. Each round plans the next one only after its own answer has been handled,
// so rounds never overlap. One failed detail request ends the tracking.
void SettingWindow::checkUpdatePollingResult() {
    if (IsUpdatePollingExpired()) {
        StopUpdatePolling(QString());
        return;
    }
    LOG_INFO("Polling - update QXS info...");
    failureTimeSnapshot_.clear();
    updateStatus_ = -1;
    GetQxsDetails(
        [this] {
            // The order matters. The snapshot takes over the reported failure code, which
            // SetUpdateInProgress(false) then displays. That display treats the update as tracked
            // only while updateStartMs_ is not -1, so the start time is cleared after it. The
            // statistics go last, with the final status.
            if (ParseQXSUpdateResult()) {
                TakeUpdateSnapshot();
                SetUpdateInProgress(false);
                updateStartMs_ = -1;
                // Must follow the snapshot, since the status sent is the one it has just stored.
                SendUpdateStatistics();
            } else if (IsUpdatePollingExpired()) {
                StopUpdatePolling(QString());
            } else {
                LOG_INFO("Try next polling ...");
                QTimer::singleShot(options_.timings.nextPollMs, this,
                                   &SettingWindow::checkUpdatePollingResult);
            }
        },
        [this](const QString& text) { StopUpdatePolling(text); });
}

// A start of -1 means that nothing is being tracked and counts as expired. The limit itself is
// already too late: with updateLimitMs at 1000, 999 ms elapsed gives 999 > 999, false, and 1000 ms
// gives true. The unsigned comparison turns a negative elapsed time into a huge one, which also
// counts as expired.
bool SettingWindow::IsUpdatePollingExpired() const {
    if (updateStartMs_ == -1)
        return true;
    return static_cast<uint64_t>(NowMs() - updateStartMs_) >
           static_cast<uint64_t>(options_.timings.updateLimitMs - 1);
}

// Ends the tracking without a result, after a timeout or a failed poll; the reason is empty for a
// timeout. The status -2 is set before the display and the statistics, which both read it.
void SettingWindow::StopUpdatePolling(const QString& reason) {
    LOG_ERROR("Polling timeout {}", reason.toStdString());
    updateStatus_ = -2;
    SetUpdateInProgress(false);
    updateStartMs_ = -1;
    SendUpdateStatistics();
}

// True means that polling can stop, for a success as well as for a failure. A new version is
// tested first, so it wins over any failure data in the same detail.
bool SettingWindow::ParseQXSUpdateResult() {
    // The label still holds the version from before the update, because polling replaces detail
    // without redrawing the window.
    const std::string shown = ui.label_streamerVersion_2->text().toStdString();
    if (shown != detail.version) {
        LOG_INFO("QXS Update - version updated {} => {}", shown, detail.version);
        return true;
    }
    if (requestTimeSnapshot_ != detail.update_requested_at)
        requestTimeSnapshot_ = detail.update_requested_at;
    const detailview::UpdateEnd end =
        detailview::ParseUpdateResult(shown, detail, failureTimeSnapshot_, updateStatus_);
    if (end == detailview::UpdateEnd::kFailureChanged) {
        LOG_ERROR("QXS Update - fail status changed");
        return true;
    }
    if (end == detailview::UpdateEnd::kUnavailable) {
        LOG_ERROR("QXS Update - unavailable state");
        return true;
    }
    return false;
}

bool SettingWindow::DeriveUpdateStatus() {
    // Fills in a status only where none is known: a code already reported, or the -2 of a stopped
    // polling, is kept.
    if (updateStatus_ != -1)
        return false;
    const int derived = detailview::DerivedUpdateStatus(detail);
    if (derived == -1)
        return false;
    updateStatus_ = derived;
    return true;
}

void SettingWindow::TakeUpdateSnapshot() {
    requestTimeSnapshot_ = detail.update_requested_at;
    failureTimeSnapshot_ = detail.last_update_failed_at;
    updateStatus_ = detail.last_update_failure_code;
}

void SettingWindow::SetUpdateInProgress(bool on) {
    // The display comes before the flag. When the update ends, ShowUpdateResult must still see
    // updateRequestedHere_ as true, or the user would get the plain hint and no message box.
    ShowUpdateProgress(on);
    updateRequestedHere_ = on;
}

void SettingWindow::ShowUpdateProgress(bool on) {
    if (on) {
        ui.label_UpdateStreamerResult->hide();
        ui.pushButton_UpdateStreamer->hide();
        updateLoadingTimer.start(options_.timings.animationMs);
        return;
    }
    updateLoadingTimer.stop();
    ui.label_UpdateStreamerLoading->setStyleSheet(QString());
    ResetUpdateButton();
}

void SettingWindow::ResetUpdateButton() {
    ui.pushButton_UpdateStreamer->setText(kTextUpgrade);
    // The permission decides first; ShowUpdateResult at the end may still hide the button when it
    // finds a new version.
    ui.pushButton_UpdateStreamer->setVisible(detailview::HasBit(allowedActions, 7));
    ui.pushButton_UpdateStreamer->setToolTip(kTextUpgradeTooltip);
    ui.label_UpdateStreamerResult->hide();
    ShowUpdateResult();
}

// There are three endings. A changed version shows the completed mark, no request on record leaves
// the label hidden, and otherwise an icon with an explaining tooltip appears.
void SettingWindow::ShowUpdateResult() {
    if (ui.label_streamerVersion_2->text().toStdString() != detail.version) {
        ui.pushButton_UpdateStreamer->hide();
        // Writing the new version here makes the label equal to detail again, so the next call no
        // longer sees a finished update.
        ui.label_streamerVersion_2->setText(QString::fromStdString(detail.version));
        ui.label_UpdateStreamerResult->setPixmap(
            QPixmap(QStringLiteral(":/png/Settings/update_complete.png")));
        // Names the shown picture in a property, since a pixmap does not say which file it came
        // from.
        ui.label_UpdateStreamerResult->setProperty("resultIcon", QStringLiteral("update_complete"));
        ui.label_UpdateStreamerResult->show();
        return;
    }
    if (detail.update_requested_at.empty())
        return;
    // Tracked means that the update was started in this window and its clock is still running. A
    // request from elsewhere, or from an earlier session of the window, gets the hint icon and no
    // message box.
    const bool tracked = updateRequestedHere_ && updateStartMs_ != -1;
    const QString icon = tracked ? QStringLiteral("update_info_warning")
                                 : QStringLiteral("update_info_hint");
    ui.label_UpdateStreamerResult->setPixmap(QPixmap(QStringLiteral(":/png/Settings/%1.png").arg(icon)));
    ui.label_UpdateStreamerResult->setProperty("resultIcon", icon);
    // Needed before the text is composed: a status of -1 is replaced by one derived from the
    // detail, if there is one.
    DeriveUpdateStatus();
    // The time of the last failure is added for an untracked request only. A tracked one passes an
    // empty text and false.
    const bool withLastFailure = !tracked && !detail.last_update_failed_at.empty();
    const QString text = detailview::ComposeUpdateStatusText(
        updateStatus_, detail.name, detail.update_requested_at,
        withLastFailure ? FormatDateTimeText(detail.last_update_failed_at) : std::string(),
        withLastFailure);
    // The tooltip shows the text as typed, whatever the name holds.
    ui.label_UpdateStreamerResult->setToolTip(
        text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
    ui.label_UpdateStreamerResult->show();
    // The box is for a user who is waiting for this update; a hidden window or an empty text
    // raises none.
    if (!tracked || !isVisible() || text.isEmpty())
        return;
    // A text with a link has to be shown as rich text, hence the last argument. Status 201 has its
    // own article, and any other status that has one gets the second address.
    if (detailview::HasSupportArticle(updateStatus_))
        ShowMessage(this, kTitleUpdateResult,
                    detailview::WithSupportLink(text, updateStatus_ == 201
                                                          ? kUrlUpdateStreamerHelp201
                                                          : kUrlUpdateStreamerHelp202),
                    true);
    else
        ShowMessage(this, kTitleUpdateResult, text);
}

// Sends one record per update click. The sent flag and the missing record both stop a second call
// until OnUpdateStreamerClicked prepares a new one.
void SettingWindow::SendUpdateStatistics() {
    if (statisticsSent_ || !statistics_)
        return;
    // The computer's record as the state store has it; a computer the store
    // no longer knows is described by what the window holds.
    ClientDataServer server;
    bool known = false;
    if (auto data = GetClientData().lock())
        known = data->GetServerInfo(deviceId, server);
    if (!known) {
        server.dev_uuid = deviceId;
        server.name = computer.name;
    }
    UpdateStatistics record = *statistics_;
    record.endMs = WallMs();
    const int status = updateStatus_;
    // The record keeps three status codes and turns the rest into -1. With status 201, the sink
    // gets -1 while the queued message below carries 201.
    record.status = (status == 102 || status == 103 || status == 105) ? status : -1;
    record.version = detail.version;
    record.deviceId = deviceId;
    record.name = detail.name;
    record.connectionType = Kibana::GetConnectionType(static_cast<uint32_t>(server.kind),
                                                      static_cast<uint32_t>(server.qxs_type),
                                                      server.spid.empty());
    // The pending data is given up before anything is sent. The moved-from pointer is null, so the
    // next click creates a fresh record.
    statisticsSent_ = true;
    statistics_.reset();
    std::shared_ptr<KibanaQXSUpdate> kibana = std::move(statisticsRecord_);
    if (!kibana)
        kibana = std::make_shared<KibanaQXSUpdate>();
    kibana->SetValue(3, static_cast<uint64_t>(record.connectionType));
    kibana->SetValue(1, 0);
    // A negative status is carried as its 64-bit pattern: the -2 of a stopped polling becomes
    // 18446744073709551614.
    kibana->SetValue(2, static_cast<uint64_t>(static_cast<int64_t>(status)));
    kibana->SetText(1, record.version);
    kibana->SetText(2, record.deviceId);
    kibana->SetText(3, record.name);
    // Formatted here, sent by the queue's worker: the window never waits
    // for the statistics request.
    KibanaSendQueue::Instance().Post(*kibana, 10, server);
    if (options_.statisticsSink)
        options_.statisticsSink(record);
}
