#pragma once
// The per-computer "Computer Settings" window: what the cloud service knows
// about one remote computer, its two locally stored connection options
// (resolution, QUIC), clearing its saved credentials, the management actions
// (rename, note, disconnect, wake up, restart streamer, reboots, delete) and
// the streamer update with its tracking.
//
// Everything that talks to the service runs as a job on one of the window's
// two worker threads; the GUI thread polls each request's own outcome record
// every 100 ms, so a slow request never blocks the window and two requests in
// flight never take each other's outcome. Jobs only hand results back: the
// detail a refresh fetched is assigned to the window on the GUI thread.
//
// Closing hides the window: it stays a child of the main window and goes
// with it, so closing never waits for a job in flight. Before the service
// the jobs use goes, the owner calls StopWorkers and waits, off the GUI
// thread, for the jobs still running; the destructor then only joins
// threads that have ended.
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/QxsDetailInfo.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ServiceRecords.h"
#include "dialogs/ComputerDetailView.h"
#include "dialogs/WakeOnLan.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTabWidget;
class KibanaQXSUpdate;
class QTextEdit;
class ZNBService;

// Argument of DrawLoadingIcon: 0 the header loading icon, 1 the streamer
// update's.
using GearLoadingWidget = int;

// The window's intervals and its clock. The limit is measured on the
// monotonic clock.
struct SettingWindowTimings {
    int jobWatchMs = 100;
    int animationMs = 100;
    int firstPollMs = 3000;
    int nextPollMs = 60000;
    int64_t updateLimitMs = 600000;
    int closeAfterDeleteMs = 5;
    std::function<int64_t()> monotonicMs;  // default: steady clock
};

// One update statistics record (type 19) as the window hands it over.
struct SettingWindowUpdateStatistics {
    int connectionType = 0;
    int status = -1;  // 102, 103 or 105 are reported, anything else as -1
    std::string version;
    std::string deviceId;
    std::string name;
    int64_t startMs = 0;
    int64_t endMs = 0;
};

struct SettingWindowOptions {
    SettingWindowTimings timings;
    // Sees a copy of the window's update statistics record once it has gone
    // to the process's statistics queue (none by default).
    std::function<void(const SettingWindowUpdateStatistics&)> statisticsSink;
    // The wake-on-LAN send step (default: sendto).
    WakeOnLan::SendStep wakeSendStep;
};

class SettingWindow : public QMainWindow {
    Q_OBJECT
public:
    // The outcome of one request: set by the job's worker, read and cleared
    // by the request's own watch timer on the GUI thread.
    struct JobOutcome {
        std::atomic<bool> done{false};
        std::mutex mutex;
        std::exception_ptr failure;
    };

    // A job thread: jobs run one at a time in posting order; Stop lets the
    // running job finish and drops the queued ones.
    class WorkerThread {
    public:
        WorkerThread() = default;
        ~WorkerThread();
        WorkerThread(const WorkerThread&) = delete;
        WorkerThread& operator=(const WorkerThread&) = delete;
        void Start();
        // A wait that returns once the thread has left its loop (at once
        // when it never started); it holds no reference to this object.
        std::function<void()> EndWait() const;
        // The job's return or throw is written into `outcome` (may be null)
        // before the next job starts.
        void PostJob(std::function<void()> job, std::shared_ptr<JobOutcome> outcome);
        void Stop();
        void Join();

    private:
        void Run();
        struct Entry {
            std::function<void()> job;
            std::shared_ptr<JobOutcome> outcome;
        };
        std::thread thread_;
        std::mutex mutex_;
        std::condition_variable wake_;
        std::deque<Entry> queue_;
        bool stop_ = false;
        // Set by the thread as it leaves its loop.
        struct EndGate {
            std::mutex mutex;
            std::condition_variable changed;
            bool ended = false;
        };
        std::shared_ptr<EndGate> gate_ = std::make_shared<EndGate>();
    };

    using UpdateStatistics = SettingWindowUpdateStatistics;

    // `service` null: no service (nothing is asked of one). The first
    // detail refresh starts from the event loop once the constructor has
    // returned.
    SettingWindow(const QxsInstanceInfo* computer, QWidget* parent, ZNBService* service = nullptr,
                  SettingWindowOptions options = SettingWindowOptions());
    ~SettingWindow() override;

    // Stops both workers without waiting: the job each runs finishes, the
    // queued ones are dropped. The returned wait returns once both threads
    // have ended; it may run on any thread and outlive the window.
    std::function<void()> StopWorkers();

    // Called on the GUI thread after every successful detail refresh.
    std::function<void(uint8_t osType, ST_QXSDETAILINFO detail)> detailCallback;

    // Shown again for the same computer: its record as the list has it now,
    // the connection options and a fresh detail, as a new window would.
    void Refresh(const QxsInstanceInfo& info);

    // Read access for the actions.
    const QxsInstanceInfo& Computer() const { return computer; }
    const ST_QXSDETAILINFO& Detail() const { return detail; }
    const std::string& DeviceId() const { return deviceId; }
    bool UpdateTracking() const { return updateStartMs_ != -1; }

    // Takes a fetched detail and shows it as the first refresh does: every
    // line, the permissions, the buttons and the detail callback.
    void ShowFetchedDetail(const ST_QXSDETAILINFO& fetched);
    // Posts a detail refresh; `done` runs on the GUI thread with the fetched
    // detail already assigned, `failed` with the failure text.
    void GetQxsDetails(std::function<void()> done, std::function<void(const QString&)> failed);
    void SetBusy(bool busy);
    void ClearSavedCredentials();
    void SendWakeOnLan();
    // Opens a non-blocking box; `text` is shown as plain text unless
    // `richText` (only the window's own links are ever rich).
    static QMessageBox* ShowMessage(QWidget* parent, const QString& title, const QString& text,
                                    bool richText = false);

Q_SIGNALS:
    void StartLoadingIcon_signal(bool start);

public Q_SLOTS:
    void OnClearCredentialsClicked();
    void OnOkClicked();
    void OnAddShortCutToDesktopClicked();
    void OnEditDisplayNameClicked();
    void OnGroupClicked();
    void OnEditNoteClicked();
    void OnWakeUpOrDisconnectClicked();
    void OnDeleteComputerClicked();
    void OnRestartStreamerClicked();
    void OnNormalRebootClicked();
    void OnSafemodeRebootClicked();
    void OnUpdateStreamerClicked();
    void OnResolutionActivated(int index);
    void OnEnableQuicActivated(int index);
    void DrawLoadingIcon(GearLoadingWidget type);
    void UpdateUI_slot();
    void StartLoadingIcon_slot(bool start);

private:
    void BuildForm();
    void InitConnectionOptions();
    void InitQuicOption();
    void ShowInitialState();
    void ApplyBusyState(bool busy);
    void ShowComputerIcon();
    void ShowComputerName(bool busy);
    void ShowNote(bool busy);
    void SetNoteDocument(const QString& text);
    void ShowGroup(bool busy);
    void ShowDeviceInfo();
    void ShowWakeOrDisconnect(bool busy);
    void ShowActionButtons(bool busy);
    // An edit button's look, state and tool tip (with the reason when it is
    // disabled).
    void ShowEditButton(QPushButton* button, const QString& name, bool busy);
    QString ButtonTip(const QString& name, bool enabled, bool permitted) const;
    void ApplyDetailToWindow();

    // One request: its job on a worker, a watch timer over its own outcome.
    // `failed` null: the failure is shown in a box titled `title`.
    void StartRequest(WorkerThread& worker, std::function<void()> job, const QString& title,
                      std::function<void()> done,
                      std::function<void(const QString&)> failed = nullptr);
    bool Confirm(const QString& title, const QString& text, const QString& informative);
    void RunAction(QXC_ACTION_DEF action, const std::string& text, const QString& title,
                   std::function<void()> done);
    void RunReboot(REBOOT_MODE_DEF mode, const QString& title);
    QString DisplayName() const;
    int64_t NowMs() const;

    // Streamer update tracking.
    void checkUpdatePollingResult();
    void StopUpdatePolling(const QString& reason);
    bool ParseQXSUpdateResult();
    bool DeriveUpdateStatus();
    void TakeUpdateSnapshot();
    bool IsUpdatePollingExpired() const;
    void SendUpdateStatistics();
    void SetUpdateInProgress(bool on);
    void ShowUpdateProgress(bool on);
    void ResetUpdateButton();
    void ShowUpdateResult();

    ZNBService* service_;
    const SettingWindowOptions options_;
    WorkerThread actionWorker;
    QxsInstanceInfo computer;
    ST_QXSDETAILINFO detail;
    uint32_t allowedActions = 0;
    uint32_t allowedRebootModes = 0;
    std::string deviceId;
    QString noteText;
    QTimer loadingTimer;
    int loadingFrame = 0;
    QPointer<QTimer> jobWatchTimer;
    int wakeButtonMode = 0;
    bool loadedOnce_ = false;  // a detail was shown
    QTimer updateLoadingTimer;
    WorkerThread updateWorker;

    // Update tracking state (GUI thread only).
    bool updateRequestedHere_ = false;
    int64_t updateStartMs_ = -1;
    int updateStatus_ = -1;
    std::string requestTimeSnapshot_;
    std::string failureTimeSnapshot_;
    bool statisticsSent_ = true;
    std::unique_ptr<UpdateStatistics> statistics_;
    // The usage-statistics record of the request being tracked: made at the
    // click when none exists, dropped once sent.
    std::shared_ptr<KibanaQXSUpdate> statisticsRecord_;

    // The widgets of the form, by their object names.
    struct Form {
        QLabel* label_computerIcon = nullptr;
        QLabel* label_loadingIcon = nullptr;
        QPushButton* pushButton_favorite = nullptr;
        QLabel* label_computerName = nullptr;
        QPushButton* pushButton_EditDisplayName = nullptr;
        QPushButton* pushButton_AddShortCutToDesktop = nullptr;
        QLabel* label_AccountType = nullptr;
        QLabel* label_group = nullptr;
        QPushButton* pushButton_group = nullptr;
        QTextEdit* textEdit_Note = nullptr;
        QPushButton* pushButton_EditNote = nullptr;
        QTabWidget* tabWidget = nullptr;
        QLabel* label_deviceName_2 = nullptr;
        QLabel* label_osVersion_2 = nullptr;
        QLabel* label_streamerVersion_2 = nullptr;
        QPushButton* pushButton_UpdateStreamer = nullptr;
        QLabel* label_UpdateStreamerResult = nullptr;
        QLabel* label_UpdateStreamerLoading = nullptr;
        QLabel* label_IPAddress_2 = nullptr;
        QLabel* label_LanIpaddress_2 = nullptr;
        QLabel* label_LoggedInUser_2 = nullptr;
        QLabel* label_UserActivity_2 = nullptr;
        QLabel* label_LastSession_2 = nullptr;
        QLabel* label_Status_2 = nullptr;
        QPushButton* pushButton_WakeUpOrDisconnect = nullptr;
        QLabel* Label_resolution = nullptr;
        QComboBox* ComboBox_resolution = nullptr;
        QLabel* enableQUICLabel = nullptr;
        QComboBox* enableQUICComboBox = nullptr;
        QLabel* label_QuicNotSupport = nullptr;
        QPushButton* pushButton_ClearCredentials = nullptr;
        QPushButton* pushButton_DeleteComputer = nullptr;
        QPushButton* pushButton_RestartStreamer = nullptr;
        QPushButton* pushButton_NormalReboot = nullptr;
        QPushButton* pushButton_SafemodeReboot = nullptr;
        QPushButton* pushButton_OK = nullptr;
    };
    Form ui;
};
