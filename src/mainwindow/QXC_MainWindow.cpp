// Construction, lifetime, the key and mouse filter of the sign-in pages, the
// loading animations and the small operations other parts call.
#include "mainwindow/QXC_MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QSpacerItem>
#include <QStandardItemModel>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <thread>

#include "cloud/AutoUpdater.h"
#include "cloud/KibanaSendQueue.h"
#include "cloud/ZNBService.h"
#include "common/Abandoned.h"
#include "common/Constants.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/ThreadCheck.h"
#include "constants/MainWindowConstants.h"
#include "constants/ToolTipStyle.h"
#include "core/ClientData.h"
#include "transport/PushWebSocket.h"
#include "core/Globals.h"
#include "dialogs/QapDialog.h"
#include "dialogs/SendDebugLogDialog.h"
#include "dialogs/SettingWindow.h"
#include "filemanager/FileTransferWindow.h"
#include "mainwindow/ComputerListSearch.h"
#include "mainwindow/FileSessionHost.h"
#include "mainwindow/SessionMgr.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "ui_QXC_MainWindow.h"
#include "usb/RemoteUSBMgr.h"

namespace {

const char kRefreshButtonStyle[] =
    "*{border-image:url(:/png/refresh_d.png);min-width: 30px;min-height: 30px;max-width: "
    "30px;max-height: 30px;}:hover {border-image: url(:/png/refresh_o.png);}:pressed "
    "{border-image: url(:/png/refresh_c.png);}";

int64_t SystemClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

QXC_MainWindow::QXC_MainWindow(QWidget* parent, bool headless,
                               SessionMgr::Makers sessionMakers,
                               std::shared_ptr<IPauseClock> pauses, MainWindowClocks clocks)
    : QMainWindow(parent), ui_(new Ui::QXC_MainWindow),
      clock_(clocks.epochMs ? std::move(clocks.epochMs) : &SystemClockMs),
      headless_(headless), sessionMakers_(std::move(sessionMakers)),
      pauses_(pauses ? std::move(pauses) : SteadyPauseClock()),
      file_session_host_(std::make_unique<FileSessionHost>(*this)) {
    // Set before anything starts that reads them.
    close_timings_ = clocks.close;
    hour_clock_ = std::move(clocks.hours);
    restart_wait_ms_ = clocks.restartWaitMs;
    policy_interval_ms_ = clocks.policyIntervalMs;
    active_window_pid_ = std::move(clocks.activeWindowPid);
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<const QxsInstanceInfo*>("const QxsInstanceInfo*");
    qRegisterMetaType<std::weak_ptr<Session>>("std::weak_ptr<Session>");
    qRegisterMetaType<std::shared_ptr<const QxsListInfo>>("std::shared_ptr<const QxsListInfo>");
    ui_->setupUi(this);
    // Before Init: filling the sign-in fields from the settings must reach
    // the same slots as typing does.
    ConnectForm();
    Init();
}

void QXC_MainWindow::ConnectForm() {
    Ui::QXC_MainWindow& f = *ui_;
    using W = QXC_MainWindow;
    const struct {
        QAction* action;
        void (W::*slot)();
    } actions[] = {
        {f.action_Check_for_Update, &W::OnCheckForUpdateTriggered},
        {f.action_About, &W::OnAboutTriggered},
        {f.action_Option, &W::OnOptionTriggered},
        {f.action_Account_Information, &W::OnAccountInformationTriggered},
        {f.action_Send_debug_log, &W::OnSendDebugLogTriggered},
        {f.actionExpand_All_Groups, &W::OnExpandAllGroupsTriggered},
        {f.actionCollapse_All_Groups, &W::OnCollapseAllGroupsTriggered},
        {f.action_Connect_to_User_s_Device, &W::OnConnectToUsersDeviceTriggered},
        {f.action_Invite_User, &W::OnInviteUserTriggered},
        {f.action_Learn_More_About_Corvantis_QAP, &W::OnLearnMoreAboutQapTriggered},
        {f.action_Log_out, &W::OnLogOutTriggered},
        {f.actionShow_Compact_View, &W::OnShowCompactViewTriggered},
        {f.actionShow_Device_Name, &W::OnShowDeviceNameTriggered},
        {f.actionShow_Notes, &W::OnShowNotesTriggered},
        {f.actionShow_Favorites, &W::OnShowFavoritesTriggered},
        {f.actionShow_Logged_in_User, &W::OnShowLoggedInUserTriggered},
        {f.action_Exit, &W::OnExitTriggered},
        {f.actionRefresh_Computer_List, &W::OnRefreshComputerListTriggered},
    };
    for (const auto& a : actions)
        connect(a.action, &QAction::triggered, this, a.slot);

    const struct {
        QAbstractButton* button;
        void (W::*slot)();
    } clicks[] = {
        {f.pushButton_connect, &W::OnQapConnectClicked},
        {f.btn_qap, &W::OnQapClicked},
        {f.pushButton_SendEmail, &W::OnSendEmailClicked},
        {f.toolButton_CopyLink, &W::OnCopyLinkClicked},
        {f.btn_corvantisLoginChoice, &W::OnCorvantisLoginChoiceClicked},
        {f.btn_corvantisLoginChoice_RAZUV, &W::OnCorvantisLoginChoiceRazuvClicked},
        {f.btn_singleLoginChoice, &W::OnSingleLoginChoiceClicked},
        {f.btn_singleLoginChoice_RAZUV, &W::OnSingleLoginChoiceRazuvClicked},
        {f.btn_login, &W::OnLoginClicked},
        {f.btn_Login_RAZUV, &W::OnLoginRazuvClicked},
        {f.btn_singleLogin, &W::OnSingleLoginClicked},
        {f.btn_singleLogin_RAZUV, &W::OnSingleLoginRazuvClicked},
        {f.btn_forgetPassword, &W::OnForgetPasswordClicked},
        {f.btn_forgetPassword_RAZUV, &W::OnForgetPasswordRazuvClicked},
        {f.btn_signup, &W::OnSignupClicked},
        {f.btn_refresh, &W::OnRefreshClicked},
    };
    for (const auto& c : clicks)
        connect(c.button, &QAbstractButton::clicked, this, c.slot);

    const struct {
        QLineEdit* edit;
        void (W::*slot)(const QString&);
    } edits[] = {
        {f.lineEdit_qap, &W::OnQapCodeTextChanged},
        {f.lineEdit_account, &W::OnAccountTextChanged},
        {f.lineEdit_account_RAZUV, &W::OnAccountRazuvTextChanged},
        {f.lineEdit_accountSingleLogin, &W::OnAccountSingleLoginTextChanged},
        {f.lineEdit_accountSingleLogin_RAZUV, &W::OnAccountSingleLoginRazuvTextChanged},
        {f.lineEdit_password, &W::OnPasswordTextChanged},
        {f.lineEdit_password_RAZUV, &W::OnPasswordRazuvTextChanged},
        {f.lineEdit_url_RAZUV, &W::OnUrlRazuvTextChanged},
        {f.lineEdit_url_singleLogin, &W::OnUrlSingleLoginTextChanged},
    };
    for (const auto& e : edits)
        connect(e.edit, &QLineEdit::textChanged, this, e.slot);

    const struct {
        QCheckBox* box;
        void (W::*slot)(int);
    } boxes[] = {
        {f.checkBox_adminRequired, &W::OnAdminRequiredStateChanged},
        {f.checkBox_keepLogin, &W::OnKeepLoginStateChanged},
        {f.checkBox_keepLogin_RAZUV, &W::OnKeepLoginRazuvStateChanged},
        {f.checkBox_keepLogin_single, &W::OnKeepLoginSingleStateChanged},
        {f.checkBox_keepLogin_single_RAZUV, &W::OnKeepLoginSingleRazuvStateChanged},
    };
    for (const auto& b : boxes)
        connect(b.box, &QCheckBox::stateChanged, this, b.slot);

    connect(f.radioButton_technician, &QRadioButton::toggled, this, &W::OnTechnicianToggled);
    connect(f.radioButton_remoteUser, &QRadioButton::toggled, this, &W::OnRemoteUserToggled);
}

QXC_MainWindow* QXC_MainWindow::Current() {
    return dynamic_cast<QXC_MainWindow*>(GetMainWindow());
}

QXC_MainWindow::~QXC_MainWindow() {
    closing_ = true;
    close_abandon_timer_.stop();
    // The off-session file windows are children of this window; they go
    // first, while the registry they leave still exists.
    for (const QPointer<FileTransferWindow>& window : OpenFileWindows())
        delete window.data();
    WakeRestartWait();
    EndServiceWork();
    // Only a window deleted without its close still holds the websocket.
    EndWebSocket(TakeWebSocket(), close_timings_.webSocketStopMs);
    delete updater_.data();
    StopRemoteUSBMgr();
    delete service_;
    service_ = nullptr;
    // Workers must not reach a window that is gone.
    ClearMainWindow(this);
    ReleaseListModels(true);
    delete ui_;
    ui_ = nullptr;
}

void QXC_MainWindow::Init() {
    LoadUriLaunchParams();
    InitService();
    InitConnecting();
    ApplyUriInfraGen();
    InitUi();
    InitTokenTimers();
    CreateRemoteUSBMgr();
    SetMainWindow(this);
    emit checkUpdateSignal();
}

std::string QXC_MainWindow::LaunchParam(const std::string& key) const {
    const auto it = launch_params_.find(key);
    return it == launch_params_.end() ? std::string() : it->second;
}

bool QXC_MainWindow::HasLaunchParam(const std::string& key) const {
    return launch_params_.count(key) != 0;
}

void QXC_MainWindow::InitService() {
    service_ = new ZNBService(this);
    service_->SetHeadless(headless_);
    service_->SetMainWindow(this, [this] { return signed_in_.load(); });
    service_->Init();
    connect(service_, &ZNBService::singleSignOnPageNotOpened, this,
            &QXC_MainWindow::ShowSingleSignOnAddress);
    // The statistics records of sessions and windows go out through the
    // process's queue from now until EndServiceWork closes it.
    KibanaSendQueue::Instance().Open(service_);
    // Closing wakes whatever waits inside the client, so the workers end.
    workers_.AddCancelHook([this] {
        if (!service_)
            return;
        service_->CancelTwoSV();
        service_->CancelLogin();
    });
}

void QXC_MainWindow::InitUi() {
    setWindowTitle(GetWindowTitle());
    LoadStyleSheet();
    ShowDefaultLoginPage();
    InitLearnMoreLink();
    // Before any list connects to the search field.
    list_search_ = new ComputerListSearch(ui_->treeView, ui_->lineEdit_search, this);
    InitListModeButton();
    InitLoadingIcon();
    InitHostlineLoginPages();
    SetAccount();
    InitPasswordEdits();
    InitRefreshButton();
    RestoreKeepLogin();
    LoadViewOptions();
    InitUserDisplayMenu();
    for (int i = 0; i < 4; ++i)
        ui_->mainUiPage->widget(i)->installEventFilter(this);
    connect(this, &QXC_MainWindow::ShowMainPage_signal, this, &QXC_MainWindow::ShowMainPage_slot);
    connect(this, &QXC_MainWindow::ShowQAPPage_signal, this, &QXC_MainWindow::ShowQAPPage_slot);
    connect(this, &QXC_MainWindow::SetLoginState_signal, this, &QXC_MainWindow::SetLoginState_slot);
    connect(this, &QXC_MainWindow::checkUpdateSignal, this, &QXC_MainWindow::CheckAutoUpdate);
    connect(this, &QXC_MainWindow::policyQxcSignal, this, &QXC_MainWindow::PolicyQxc);
    crossthread::Connect(this, &QXC_MainWindow::CreateRenderWindow_signal, this,
            &QXC_MainWindow::CreateRenderWindow_slot, Qt::BlockingQueuedConnection);
    crossthread::Connect(this, &QXC_MainWindow::CreateRenderWindow_signal, this,
            &QXC_MainWindow::StartRemoteUSBMgrForWindow);
    // Emitted on the connect threads.
    crossthread::Connect(this, &QXC_MainWindow::ErrorRenderWindow_signal, this,
            qOverload<const QxsInstanceInfo*, const std::string&>(
                &QXC_MainWindow::ErrorRenderWindow_slot));
    // Emitted on the list request's thread.
    crossthread::Connect(this, &QXC_MainWindow::RefreshQxsListDone_signal, this,
            &QXC_MainWindow::RefreshQxsListDone_slot);
    HideQapButton();
}

QString QXC_MainWindow::GetWindowTitle() {
    return IsHostline() ? kProductNameHostline : kProductNameTeamline;
}

void QXC_MainWindow::LoadStyleSheet() {
    QFile file(QStringLiteral(":/qss/main.qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    setStyleSheet(QString::fromUtf8(file.readAll()));
}

void QXC_MainWindow::InitLearnMoreLink() {
    ui_->label_DetailedZNB->setText(
        QStringLiteral("<a href=\"%1\"> Learn more about Corvantis Teamline </a>")
            .arg(kUrlLoginLearnMore));
    ui_->label_DetailedZNB->setOpenExternalLinks(true);
}

void QXC_MainWindow::InitLoadingIcon() {
    CurrentLoadingLabel()->setFixedSize(48, 48);
    connect(&login_spinner_timer_, &QTimer::timeout, this, &QXC_MainWindow::DrawLoadingIcon);
}

void QXC_MainWindow::InitPasswordEdits() {
    // A later launch link runs this again: one connection each.
    connect(ui_->lineEdit_password, &QLineEdit::textChanged, this,
            &QXC_MainWindow::AccountChanged, Qt::UniqueConnection);
    connect(ui_->lineEdit_password_RAZUV, &QLineEdit::textChanged, this,
            &QXC_MainWindow::RAZUVLoginInfoChanged, Qt::UniqueConnection);
    if (HasLaunchParam("password")) {
        const QString password = QString::fromStdString(LaunchParam("password"));
        ui_->lineEdit_password->setText(password);
        ui_->lineEdit_password_RAZUV->setText(password);
    }
}

void QXC_MainWindow::InitRefreshButton() {
    connect(&refresh_spinner_timer_, &QTimer::timeout, this,
            &QXC_MainWindow::DrawRefreshLoadingIcon);
    ui_->btn_refresh->setFixedSize(30, 30);
    ui_->btn_refresh->setStyleSheet(QString::fromLatin1(kRefreshButtonStyle) + kPlainToolTipRule);
    ui_->btn_refresh->setToolTip(tr("Refresh Computer List"));
    ui_->btn_refresh->setAccessibleName(ui_->btn_refresh->toolTip());
    ui_->btn_refresh->update();
}

void QXC_MainWindow::HideQapButton() {
    ui_->btn_qap->hide();
}

void QXC_MainWindow::InitTokenTimers() {
    connect(&access_timer_, &QTimer::timeout, this, &QXC_MainWindow::AccessTokenUpdate);
    connect(&refresh_timer_, &QTimer::timeout, this, &QXC_MainWindow::RefreshTokenUpdate);
    connect(&deadline_timer_, &QTimer::timeout, this, &QXC_MainWindow::DeadlineCheck);
}

void QXC_MainWindow::CreateRemoteUSBMgr() {
    std::lock_guard<std::mutex> lock(usb_mutex_);
    usb_manager_ = std::make_shared<RemoteUSBMgr>();
}

std::shared_ptr<RemoteUSBMgr> QXC_MainWindow::UsbManager() {
    std::lock_guard<std::mutex> lock(usb_mutex_);
    return usb_manager_;
}

void QXC_MainWindow::StopRemoteUSBMgr() {
    std::shared_ptr<RemoteUSBMgr> manager = UsbManager();
    // Stopping a manager that is not running does nothing, so this may run
    // once from the close and again from the destructor.
    if (manager && !manager->Stop()) {
        // Its thread is stuck (in a call to the USB service): the close goes
        // on, and the manager is kept for the rest of the process, since its
        // thread still uses it.
        new std::shared_ptr<RemoteUSBMgr>(manager);
    }
}

// ---- Animations ----

QString QXC_MainWindow::AdvanceSpinner() {
    spinner_frame_ = (spinner_frame_ % 12) + 1;
    return spinner_frame_ < 10
               ? QStringLiteral(":/png/Loading/scanning_0%1.png").arg(spinner_frame_)
               : QStringLiteral(":/png/Loading/scanning_%1.png").arg(spinner_frame_);
}

void QXC_MainWindow::DrawLoadingIcon() {
    const QString path = AdvanceSpinner();
    CurrentLoadingLabel()->setPixmap(QPixmap(path));
}

void QXC_MainWindow::DrawRefreshLoadingIcon() {
    const QString path = AdvanceSpinner();
    ui_->btn_refresh->setStyleSheet(
        QStringLiteral("*{border-image:url(%1);min-width: 30px;min-height: 30px;max-width: "
                       "30px;max-height: 30px;}")
                .arg(path) +
        kPlainToolTipRule);
}

void QXC_MainWindow::ShowRefreshLoading(bool on) {
    if (on) {
        refresh_spinner_timer_.start(100);
        return;
    }
    refresh_spinner_timer_.stop();
    ui_->btn_refresh->setStyleSheet(QString::fromLatin1(kRefreshButtonStyle) + kPlainToolTipRule);
}

// ---- Input filter of the sign-in pages ----

bool QXC_MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter is not Return: it reaches the filter as
        // Qt::Key_Enter and does nothing here.
        if (key->key() == Qt::Key_Return && !signed_in_) {
            QAbstractButton* button = CurrentLoginButton();
            if (button && button->isEnabled())
                button->click();
        }
        return true;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            raise();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Closing ----

namespace {

using CloseClock = std::chrono::steady_clock;

int MsUntil(CloseClock::time_point deadline) {
    if (deadline == CloseClock::time_point::max())
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CloseClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::vector<QXC_MainWindow::CloseWait> QXC_MainWindow::StopServiceWork() {
    // A single sign-on in progress is revoked at close. The request goes on
    // a worker (the wait for the workers below covers it; the request has
    // the service's own time limit).
    if (service_ && sso_running_) {
        ZNBService* service = service_;
        workers_.StartPoolTask("XAuthRevoke", [service] { service->XAuthRevoke(); });
    }
    workers_.Close();
    workers_.CancelAll();
    std::vector<CloseWait> waits;
    WorkerRegistry* workers = &workers_;
    waits.push_back({"the main window's workers", [workers](CloseClock::time_point deadline) {
                         return workers->WaitIdleUntil(deadline);
                     }});
    // Closed settings windows stay, hidden, until this window goes; a job
    // one of them still runs uses the service. Their ends are waited for on
    // the pool, which the next wait covers.
    for (SettingWindow* window : findChildren<SettingWindow*>(QString(), Qt::FindDirectChildrenOnly))
        crossthread::StartOnPool(window->StopWorkers());
    // Tasks the service started on the global pool itself (update checks,
    // log uploads, settings windows freed at sign-out, push websocket ends)
    // may still use it.
    waits.push_back({"tasks of the thread pool", [](CloseClock::time_point deadline) {
                         return crossthread::WaitForPool(QThreadPool::globalInstance(),
                                                         MsUntil(deadline));
                     }});
    // Sessions closed above end on the reaper thread, where their final
    // statistics records and the session-log request still reach the
    // service: they finish first.
    waits.push_back({"sessions being ended", [](CloseClock::time_point deadline) {
                         return SessionReaper::WaitIdleUntil(deadline);
                     }});
    // Statistics records still queued (those of the sessions just ended
    // among them) go out now, within a short drain time; none is handed to
    // the service once it is gone.
    const int drainMs = close_timings_.statisticsDrainMs;
    waits.push_back({"the statistics queue", [drainMs](CloseClock::time_point deadline) {
                         const int left = MsUntil(deadline);
                         KibanaSendQueue::Instance().Close(std::chrono::milliseconds(
                             left < 0 ? drainMs : std::min(drainMs, left)));
                         return true;
                     }});
    return waits;
}

void QXC_MainWindow::CollectCloseWaiter() {
    if (!close_waiter_.joinable())
        return;
    // A wait on this thread, short by design: a helper joined here has
    // already posted its report, its last act, and only returns.
    const threadcheck::AllowedWait collect("collecting the close's helper after its report",
                                           std::chrono::milliseconds(100));
    close_waiter_.join();
}

void QXC_MainWindow::StartCloseWaits(std::vector<CloseWait> waits) {
    CollectCloseWaiter();
    // The workers may post blocking calls to this thread while they end: the
    // waits run on a helper, and this thread goes on serving events until
    // the helper reports back.
    const CloseClock::time_point deadline = close_deadline_;
    close_waiter_ = std::thread([this, deadline, waits = std::move(waits)] {
        std::vector<std::string> unfinished;
        for (const CloseWait& wait : waits)
            if (!wait.wait(deadline))
                unfinished.push_back(wait.what);
        crossthread::Post(this, [this, unfinished = std::move(unfinished)]() mutable {
            FinishClose(std::move(unfinished));
        });
    });
}

void QXC_MainWindow::BeginClose() {
    if (close_started_ || service_work_ended_)
        return;
    close_started_ = true;
    closing_ = true;
    close_deadline_ = CloseClock::now() + std::chrono::milliseconds(close_timings_.giveUpMs);
    LOG_INFO("closing: the work under way has {} ms to end", close_timings_.giveUpMs);
    // The loop ends when that work has ended (FinishClose), not with the
    // last window the close puts away: a file window closed below would
    // otherwise end it at once, and the work would be cut short.
    QApplication::setQuitOnLastWindowClosed(false);
    // Nothing of the program stays on screen while its work ends.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            window->hide();
    // A sign-out or a renewal that would fire now has nothing left to do.
    StopTimers();
    // The sessions end on the reaper thread; their windows go.
    CloseAllSessions();
    // The off-session file windows end their transfer dialogs as a user's
    // close would, and go now rather than later: their sessions reach the
    // reaper before the close waits for it.
    for (const QPointer<FileTransferWindow>& window : OpenFileWindows()) {
        if (window)
            window->close();
        delete window.data();
    }
    WakeRestartWait();
    std::vector<CloseWait> waits = StopServiceWork();
    // The push websocket ends on the pool, which the waits cover; one whose
    // thread does not stop in its time is kept, and the end of the process
    // does not wait for it.
    EndPushWebSocket(nullptr);
    // The USB service client stops once the sessions that used it have ended.
    std::shared_ptr<RemoteUSBMgr> manager = UsbManager();
    waits.push_back({"the USB service client", [this, manager](CloseClock::time_point deadline) {
                         if (!manager)
                             return true;
                         const int left = MsUntil(deadline);
                         const unsigned long limit =
                             left < 0 ? RemoteUSBMgr::kStopLimitMs
                                      : std::min<unsigned long>(RemoteUSBMgr::kStopLimitMs,
                                                                static_cast<unsigned long>(left));
                         if (manager->Stop(limit))
                             return true;
                         // Its thread still uses it: kept for the rest of
                         // the process, and no later stop waits for it again.
                         abandoned::Keep("the USB service client's thread", manager);
                         std::lock_guard<std::mutex> lock(usb_mutex_);
                         if (usb_manager_ == manager)
                             usb_manager_.reset();
                         return false;
                     }});
    StartCloseWaits(std::move(waits));
    // Requests still running when the service's share of the close is used
    // up are killed: their threads then end at once.
    close_abandon_timer_.setSingleShot(true);
    connect(&close_abandon_timer_, &QTimer::timeout, this, [this] {
        if (!service_work_ended_ && service_)
            service_->AbandonRequests();
    }, Qt::UniqueConnection);
    close_abandon_timer_.start(close_timings_.abandonRequestsMs);
}

void QXC_MainWindow::FinishClose(std::vector<std::string> unfinished) {
    // The helper posted this call as its last step.
    CollectCloseWaiter();
    if (service_work_ended_)
        return;
    // A session that a window's deferred deletion handed to the reaper after
    // the helper looked is waited for as well, within the same deadline.
    const bool lateWork =
        !SessionReaper::Idle() || QThreadPool::globalInstance()->activeThreadCount() != 0;
    if (unfinished.empty() && lateWork) {
        if (CloseClock::now() < close_deadline_) {
            StartCloseWaits(StopServiceWork());
            return;
        }
        unfinished.push_back("work begun during the close");
    }
    close_abandon_timer_.stop();
    service_work_ended_ = true;
    if (unfinished.empty()) {
        // No wait: the helper stopped the USB client, and nothing runs in
        // the service any more.
        StopRemoteUSBMgr();
        delete service_;
        service_ = nullptr;
    } else {
        // Threads that still run use the service, the window and their own
        // objects: nothing of them is deleted, and the end of the process
        // does not wait for them.
        std::string what;
        for (const std::string& name : unfinished)
            what += (what.empty() ? "" : ", ") + name;
        abandoned::Keep(what, nullptr);
        if (service_)
            service_->AbandonRequests();
    }
    LOG_INFO("closing: done");
    // Now the close goes through, and with it the program. Only a running
    // loop is asked to quit: asked with none running, Qt would end every
    // later loop at once.
    close();
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::quit();
}

void QXC_MainWindow::EndServiceWork() {
    if (service_work_ended_)
        return;
    if (close_waiter_.joinable())
        close_waiter_.join();
    for (const CloseWait& wait : StopServiceWork())
        wait.wait(CloseClock::time_point::max());
    service_work_ended_ = true;
}

void QXC_MainWindow::Quit() {
    BeginClose();
}

void QXC_MainWindow::closeEvent(QCloseEvent* event) {
    if (service_work_ended_) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The close waits for the service's work first, without holding this
    // thread: the window closes when that has ended.
    event->ignore();
    BeginClose();
}

bool QXC_MainWindow::CloseEnded() const {
    return service_work_ended_;
}

// ---- Operations for other parts ----

void QXC_MainWindow::ShrinkPageSpacers() {
    for (int column : {0, 2}) {
        QLayoutItem* item = ui_->gridLayout->itemAtPosition(0, column);
        if (QSpacerItem* spacer = item ? item->spacerItem() : nullptr)
            spacer->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
    }
    ui_->gridLayout->invalidate();
}

void QXC_MainWindow::RestorePageSpacers() {
    for (int column : {0, 2}) {
        QLayoutItem* item = ui_->gridLayout->itemAtPosition(0, column);
        if (QSpacerItem* spacer = item ? item->spacerItem() : nullptr)
            spacer->changeSize(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    }
    ui_->gridLayout->invalidate();
}

void QXC_MainWindow::EnableQapActions(bool on) {
    ui_->action_Connect_to_User_s_Device->setEnabled(on);
    ui_->action_Invite_User->setEnabled(on);
    ui_->action_Learn_More_About_Corvantis_QAP->setVisible(!on);
}

void QXC_MainWindow::ResetPageState() {
    RestorePageSpacers();
    if (service_)
        service_->ResetTwoSVInfo();
    ui_->lineEdit_qap->clear();
    EnableQapActions(false);
}

void QXC_MainWindow::DetachListModel() {
    ui_->treeView->setModel(nullptr);
}

void QXC_MainWindow::StopTimers() {
    access_timer_.stop();
    refresh_timer_.stop();
    deadline_timer_.stop();
    policy_timer_.stop();
}

FileTransferWindow* QXC_MainWindow::FindFileTransferWindow(const std::string& deviceUuid) {
    std::lock_guard<std::mutex> lock(file_window_mutex_);
    const auto it = file_windows_.find(deviceUuid);
    return it == file_windows_.end() ? nullptr : it->second;
}

void QXC_MainWindow::RegisterFileTransferWindow(const std::string& deviceUuid,
                                                FileTransferWindow* window) {
    std::lock_guard<std::mutex> lock(file_window_mutex_);
    file_windows_[deviceUuid] = window;
}

void QXC_MainWindow::UnregisterFileTransferWindow(const std::string& deviceUuid) {
    std::lock_guard<std::mutex> lock(file_window_mutex_);
    file_windows_.erase(deviceUuid);
}

std::vector<QPointer<FileTransferWindow>> QXC_MainWindow::OpenFileWindows() {
    std::vector<QPointer<FileTransferWindow>> windows;
    std::lock_guard<std::mutex> lock(file_window_mutex_);
    for (const auto& entry : file_windows_)
        windows.emplace_back(entry.second);
    return windows;
}

ISessionHost* QXC_MainWindow::SessionHost() { return file_session_host_.get(); }

QMetaObject::Connection QXC_MainWindow::OnLogout(QObject* context, std::function<void()> onLogout) {
    return connect(this, &QXC_MainWindow::LogoutSignal, context, std::move(onLogout));
}

void QXC_MainWindow::OnFileSessionNotices(QObject* context,
                                          std::function<void(const std::string&)> stop,
                                          std::function<void(const std::string&)> close) {
    connect(this, &QXC_MainWindow::DisconnectSignal, context,
            [stop = std::move(stop)](std::string uuid) { stop(uuid); });
    connect(this, &QXC_MainWindow::CloseFTCSignal, context,
            [close = std::move(close)](std::string uuid) { close(uuid); });
}

// Sign-out hooks the later parts fill.
void QXC_MainWindow::ResetWebSocketStep() {
    EndPushWebSocket(nullptr);
}
