#pragma once
// The two-pane file-transfer window: the local file system on the left, the
// remote computer's on the right. Off-session it makes, connects and owns a
// file-only session of its own; in-session it borrows a running screen
// session. Either way the remote side is driven through the session's
// FileManager, whose parsed replies come back to UpdateRemoteModel.
#include <QHash>
#include <QMainWindow>
#include <QModelIndex>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "filemanager/FileManageEventListener.h"
#include "filemanager/FileProgress.h"
#include "filemanager/IFileSessionWindow.h"
#include "session/OfflineSessionEventListener.h"
#include "session/SessionListeners.h"
#include "transport/ConnParam.h"

class QComboBox;
class QFileSystemModel;
class QFileSystemWatcher;
class QFrame;
class QLabel;
class QListWidget;
class QStandardItemModel;
class QTableView;
class QToolButton;
class QCloseEvent;
class FM_ParamBase;
class FileList;
class FileListSortModel;
class FM_ParamFiles;
class FM_ParamShares;
class STFILEINFO;
class FileManager;
class OffSession;
class FileProgress;
class FTCTaskManager;
struct FolderTimes;
class IMainWindowHost;
class Session;

// What a file-transfer window runs with besides its computer; the defaults
// are the program's.
struct FileTransferWindowOptions {
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // The transfer dialogs' waits, clock and idle-logout timer.
    FileProgressOptions progress;
    // The pause between the off-session connection's attempts.
    int retryPauseMs = 1000;
    // The wall clock of the log's hour and minute; empty: the system's.
    Clock clock;
    // The off-session window's file session; null: the window makes one
    // when it connects.
    std::shared_ptr<OffSession> offSession;
    // The file manager the window drives from the start (a window over a
    // manager of its own); null: its session's.
    std::shared_ptr<FileManager> fileManager;
    // The main window, which outlives the windows it is handed to: the
    // service the off-session connection asks, the remote-session button's
    // connection, the sign-out and the file-session notices; a transfer
    // holds its service's idle-logout timer (unless `progress` names a
    // hold) and shows nothing in a headless run. Null: none of these.
    IMainWindowHost* mainWindow = nullptr;
};

class FileTransferWindow : public QMainWindow,
                           public OfflineSessionEventListener,
                           public SessionStatusListener,
                           public IFileManagerWindow,
                           public IFileSessionWindow {
    Q_OBJECT

public:
    enum State : int { kStateNone = 0, kStateClosed = 1, kStateStarting = 2, kStateStarted = 3 };

    using Clock = FileTransferWindowOptions::Clock;
    using Options = FileTransferWindowOptions;

    // Off-session: the window makes and owns its own file session.
    FileTransferWindow(const QxsInstanceInfo& computer, QWidget* parent, Options options = {});
    // In-session: borrows the running screen session (weak reference only).
    FileTransferWindow(std::shared_ptr<Session> session, const QxsInstanceInfo& computer,
                       QWidget* parent, Options options = {});
    ~FileTransferWindow() override;

    // The file manager's replies come to this window's thread.
    QObject* WindowObject() override { return this; }

    // Starts or attaches the session and fills both panes; the opener calls
    // it once, 100 ms after showing the window. Off-session it returns at
    // once: the connection runs off the GUI thread, and the window fills its
    // panes (or closes) when it ends.
    void InitFileSession() override;
    void SetFileSessionState(int state);
    // Appends "[h:m] text" to the status log; kind 2 is drawn in red.
    void AppendLog(const std::string& text, int kind);

    bool IsUploadAllowed() const;
    bool IsDownloadAllowed() const;
    void UpdateDirectionButtons();
    void ParseDirectionalControl();

    void OnSessionFileDirectionalControl(int mode) override;

    // The file session's feature authentication and credential prompt.
    int OnRequestOSCredential(const ConnectionInfo& computer, uint8_t retry) override;
    std::string GetFeatureAuthInfo() override;

    // The off-session connection's steps.
    bool LoadCredentialsByPolicy();
    bool LoadSavedCredentials();
    // Connects the file session the window holds (relay probe, authentication,
    // feature request, with pauses between attempts) off the GUI thread; the
    // window shows the session when it is up and closes when it is not.
    void ConnectOffSession();
    bool SaveCredentials();
    // Attempts of the relay probe and feature authentication before the
    // connection gives up, and the pause between them.
    static constexpr int kMaxConnectAttempts = 5;

    std::shared_ptr<FileManager> GetFileManager() const { return fileManager_; }

    // Pane operations (also used by the reply dispatch).
    void InitFileModels();
    // Puts a new local model in the pane, with the filter of the hidden
    // button, and lets the one it replaces go.
    void MakeLocalModel();
    void ChangeRemotePath(const std::string& path, bool force);
    void RefreshRemoteModel(bool clear);
    void UpdateHiddenButton(int pane);
    void UpdateSelectionInfo(int pane);
    static void SizeColumns(QTableView* table, int dateColumn);
    void OpenLocalFolder(const QString& path);
    // A pane's notice under its path box (empty text hides it).
    void ShowPathError(int pane, const QString& text);
    QStandardItemModel* GetRemoteModel() const { return remoteModel_; }

    // File operations of the panes (0 local, 1 remote).
    void DoFileDelete(int pane);
    void DoFileNewFolder(int pane);
    bool CreateLocalFolder(uint8_t kind, const std::string& name, const char* parent,
                           const FolderTimes* times);
    void DoFileTransfer(int sourcePane, int targetPane);
    int ConfirmOverwrite(int targetPane, const std::string& name, const std::string& targetFolder,
                         bool* applyToAll);
    bool TargetExists(int targetPane, const std::string& name, const std::string& targetFolder);
    bool IsFileSizeSupported(uint64_t size) const;
    // The session's transfer-task manager for the runs this window starts,
    // held weakly: each run keeps it (and its session) alive until the run's
    // dialog is gone, so a session that stops its engine meanwhile only
    // makes the run fail.
    void SetTaskManager(const std::shared_ptr<FTCTaskManager>& tasks) { sessionTasks_ = tasks; }

signals:
    void rootPathChanged(QString newPath);

public slots:
    void UpdateRemoteModel(FM_ParamBase* pRtn) override;
    void CloseFTCWindow();
    void OnFileProgressNotify(int nType, std::string err);
    void StopFTC(std::string uuid);
    void CloseFTC(std::string uuid);
    void localRootPathChanged(QString csPath);

    void OnLocalTableClicked(const QModelIndex& index);
    void OnRemoteTableClicked(const QModelIndex& index);
    void OnLocalTableDoubleClicked(const QModelIndex& index);
    void OnRemoteTableDoubleClicked(const QModelIndex& index);
    void OnLocalParentClicked();
    void OnRemoteParentClicked();
    void OnToRemoteClicked();
    void OnToLocalClicked();
    void OnLocalRefreshClicked();
    void OnRemoteRefreshClicked();
    void OnLocalHomeClicked();
    void OnRemoteHomeClicked();
    void OnLocalFolderClicked();
    void OnRemoteFolderClicked();
    void OnLocalTrashClicked();
    void OnRemoteTrashClicked();
    void OnRemoteSessionClicked();
    void OnReconnectRemoteClicked();
    void OnStopFtcClicked();
    void OnLocalHiddenClicked();
    void OnRemoteHiddenClicked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildForm();
    void ApplyWindowSettings();
    void SetPaneControlsEnabled(bool enabled);
    struct ConnectJob;
    // The service token and the session, then ConnectOffSession.
    void StartOffSession();
    std::shared_ptr<ConnectJob> NewConnectJob();
    void ConnectAttempt(const std::shared_ptr<ConnectJob>& job, int attempt);
    void PauseBeforeRetry(const std::shared_ptr<ConnectJob>& job, int attempt);
    void ConnectEnded(bool connected);
    void CancelConnect();
    void WatchLogout();
    // Fills the panes from the file manager the window now holds.
    void ShowFileSession();
    void StopOwnSession();
    void DropSession();
    QString RemoteKeyName(const char* name) const;
    QString ReadComputerValue(const QString& key, const QString& fallback) const;
    void WriteComputerValue(const QString& key, const QVariant& value);
    void LoadHiddenFileSettings();
    QString LocalHiddenKey() const;
    QString RemoteHiddenKey() const;
    void FillLocalCombo();
    void FillRemoteCombo();
    // The pixmap of a remote icon, made here on the GUI thread from the
    // cache's picture, once per picture: the rows that show it share it.
    QPixmap RemoteIcon(int index);
    void WatchLocalParent(const QString& path);
    void CheckLocalFolder();
    bool RemoteListsHidden() const;
    bool OffSessionListsHidden() const;
    int RemoteListIndex(const QModelIndex& proxyIndex) const;
    void AddRemoteRow(const STFILEINFO& entry);
    void ProcFMShares(FM_ParamShares* reply);
    void ProcFMFolderList(FM_ParamFiles* reply);

    QxsInstanceInfo computer_;
    bool offSession_ = false;

    std::weak_ptr<Session> screenSession_;
    std::shared_ptr<OffSession> fileSession_;
    std::shared_ptr<FileManager> fileManager_;
    QHash<int, QPair<qint64, QPixmap>> remoteIcons_;  // by icon cache index
    bool replyErrorOpen_ = false;  // a reply's error box is open
    ConnParam credentials_;
    bool offerSavedCredentials_ = false;
    bool savedCredentialsOffered_ = false;

    int state_ = kStateNone;
    int directionalControl_ = 0;
    bool showHiddenLocal_ = false;
    bool showHiddenRemote_ = false;

    QFileSystemModel* localModel_ = nullptr;
    QStandardItemModel* remoteModel_ = nullptr;
    FileListSortModel* remoteSortModel_ = nullptr;
    // A remote listing goes into the model in slices between events, so
    // that a folder of tens of thousands of entries does not hold the
    // window; the sort model is detached meanwhile. A new listing, or a
    // change of folder, replaces a fill under way.
    struct RemoteFill {
        bool active = false;
        uint64_t generation = 0;
        uint8_t kind = 0;
        unsigned count = 0;
        unsigned next = 0;
    };
    RemoteFill remoteFill_;
    void FillRemoteSlice(uint64_t generation);
    void EndRemoteFill();
    std::unique_ptr<FileList> fileList_;
    QString remotePath_;
    bool remoteFolderRestored_ = false;
    QFileSystemWatcher* watcher_ = nullptr;

    QPointer<FileProgress> progress_;
    std::weak_ptr<FTCTaskManager> sessionTasks_;
    // The session whose engine the next run uses (null when none is held).
    std::shared_ptr<Session> CurrentSession() const;
    void EndTransferDialog();

    IMainWindowHost* const mainWindow_;
    const FileProgressOptions progressOptions_;
    const Clock clock_;
    const int retryPauseMs_;
    bool closing_ = false;
    // The off-session connection under way (and, once connected, the
    // session's owner for its questions); null when none.
    std::shared_ptr<ConnectJob> connectJob_;
    // Sign-out closes the window (off-session, from its first step on).
    bool logoutWatched_ = false;
    bool registeredInSession_ = false;
    bool localComboWired_ = false;
    bool remoteComboWired_ = false;

    // The form.
    QWidget* centralwidget = nullptr;
    QLabel* label_OS_logo = nullptr;
    QLabel* label_computer_name = nullptr;
    QToolButton* toolButton_remote_session = nullptr;
    QToolButton* toolButton_reconnect_remote = nullptr;
    QToolButton* toolButton_stop_ftc = nullptr;
    QFrame* line_2 = nullptr;
    QLabel* label_local = nullptr;
    QLabel* label_local_computer = nullptr;
    QComboBox* comboBox_local_ftc = nullptr;
    QToolButton* toolButton_local_refresh = nullptr;
    QToolButton* toolButton_local_home = nullptr;
    QToolButton* toolButton_local_parent = nullptr;
    QToolButton* toolButton_local_folder = nullptr;
    QToolButton* toolButton_local_hidden = nullptr;
    QToolButton* toolButton_local_trash = nullptr;
    QTableView* tableView_local = nullptr;
    QToolButton* toolButton_to_remote = nullptr;
    QToolButton* toolButton_to_local = nullptr;
    QLabel* label_remote = nullptr;
    QLabel* label_remote_computer = nullptr;
    QComboBox* comboBox_remote_ftc = nullptr;
    QToolButton* toolButton_remote_refresh = nullptr;
    QToolButton* toolButton_remote_home = nullptr;
    QToolButton* toolButton_remote_parent = nullptr;
    QToolButton* toolButton_remote_folder = nullptr;
    QToolButton* toolButton_remote_hidden = nullptr;
    QToolButton* toolButton_remote_trash = nullptr;
    QTableView* tableView_remote = nullptr;
    QLabel* label_localSize = nullptr;
    QLabel* label_remoteSize = nullptr;
    QLabel* label_localPathError = nullptr;
    QLabel* label_remotePathError = nullptr;
    QFrame* line = nullptr;
    QListWidget* listWidget_log = nullptr;
};
