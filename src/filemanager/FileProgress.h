#pragma once
// The dialog that runs one transfer run: it builds the run's transfer tree,
// lists remote folders and reads local ones, creates destination folders,
// changes the remote current folder and starts one FTC task per file, and
// shows the item, the file counter, the speed and the remaining time.
// Everything it does to widgets, timers and the tree happens on the GUI
// thread; transfer tasks report on their own threads and are handed over
// by queued calls.
#include <QProgressDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "filemanager/FileListBase.h"
#include "ftc/IFTCTaskProgressListener.h"

class FileManager;
class ITransferTasks;
class FM_ParamBase;
class QTimer;
class TransFileList;
class ZNBService;
struct FolderTimes;

// The idle-logout timer a transfer run holds: a run stops a running timer
// and marks that it did; when the run's dialog goes, a marked timer runs
// again (single-shot) and the mark is cleared.
class IIdleLogoutHold {
public:
    virtual ~IIdleLogoutHold() = default;
    // The timer; null when there is none (no service).
    virtual QTimer* Timer() = 0;
    virtual void SetMarked(bool marked) = 0;
};

// The idle-logout timer of a service client, and the mark that a transfer
// stopped it (the mark lives in the service, which owns the timer). Holds
// nothing once the service is gone, or with none.
std::shared_ptr<IIdleLogoutHold> ServiceIdleHold(ZNBService* service);

// Told of the end of every run (success or not), and of the bytes of a
// completed one.
class FileProgressListener {
public:
    virtual void OnFileProgressEnd() = 0;
    virtual void OnFileProgressResult(uint64_t totalBytes) = 0;
    virtual ~FileProgressListener() = default;
};

// The intervals of a transfer dialog's step timer, speed timer, end shot,
// pause after counting and wait for an unanswered remote request.
struct FileProgressTiming {
    int stepMs = 200;
    int speedMs = 1000;
    int endShotMs = 100;
    int countPauseMs = 500;
    int answerWaitMs = 30000;
};

// What a transfer dialog runs with; the defaults are the program's.
struct FileProgressOptions {
    FileProgressTiming timing;
    // The millisecond clock (wrapping); empty: the system's tick count.
    std::function<uint32_t()> clock;
    // The idle-logout timer runs hold; null: none.
    std::shared_ptr<IIdleLogoutHold> idle;
    // The scripted transfer test's hidden run: the dialog never shows and
    // asks nothing.
    bool headless = false;
};

class FileProgress : public QProgressDialog, public IFTCTaskProgressListener {
    Q_OBJECT

public:
    enum Phase : int32_t { kIdle = 0, kCounting = 1, kTransferring = 2, kFinishing = 3, kEnding = -1 };

    using Timing = FileProgressTiming;
    using Options = FileProgressOptions;

    // `tasks` (may be null: every task fails) starts, follows and stops the
    // run's tasks; the session's task manager.
    FileProgress(QWidget* parent, FileManager* manager, ITransferTasks* tasks, const int& tag,
                 Options options = {});
    ~FileProgress() override;

    void StartTransfer(bool upload, std::vector<std::pair<int, STFILEINFO*>>* items,
                       const std::string& sourceFolder, const std::string& destFolder);
    int OnFileMgrResponse(FM_ParamBase* response);
    bool IsTransferring() const { return root_ != nullptr; }
    void EndTransfer(int reason);
    bool CreateRemoteFolder(uint8_t kind, const std::string& name, const char* parent,
                            void* times);
    bool CreateLocalFolder(uint8_t kind, const std::string& name, const char* parent,
                           const FolderTimes* times);
    void SetListener(FileProgressListener* listener) { listener_ = listener; }

    virtual void KillSpeedTimer();
    virtual void AskAbortTransfer();
    void OnFTCProgress(uint64_t fileSize, const int& blockSize, const int& blockCount) override;
    void OnFTCStatusUpdate(const int& kind, const int& value) override;
    virtual void CloseProgress();

    // Read back by the window.
    const std::string& GetErrorText() const { return error_; }
    // The widest a line of the label is shown; longer ones are shortened.
    int LineWidth() const;


signals:
    // The run ended: result 0 when it completed, 2 otherwise, with the
    // error text (empty when none).
    void TransferEnded_signal(int result, std::string error);
    void timeoutTimer_signal(int timer);
    void startTimer_signal(int timer);
    void UpdateProgress_signal(int value);

public slots:
    void OnTimer(int timer);
    void timeoutTimer_slot(int timer);
    void startTimer_slot(int timer);
    void UpdateProgress_slot(int value);
    void OnCanceled();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void InitDialog();
    void InitTexts();
    void RunStep();
    int ProcCalculateAllListInfo();
    int ProcTransferFiles();
    void RecountItems();
    bool OnListReply(FM_ParamBase* response);
    bool OnFileDoneReply(FM_ParamBase* response);
    bool OnPathChangeReply(FM_ParamBase* response);
    bool OnNewFolderReply(FM_ParamBase* response);
    void HandleTaskStatus(int kind, int value);
    void ResetProgress();
    void UpdateLabel(int kind, int status, const std::string& path);
    void UpdateSpeedText();
    void CalcSpeedAndRemaining(QString& speed, QString& remaining);
    void StopTransfer();
    void Fail(const std::string& text);
    void SetLabel(const QString& a, const QString& b, const QString& c);
    void SetValue(int value);
    void ArmAnswerWait();
    void DisarmAnswerWait();
    bool IsLocalFolderBelow(const std::string& base, const std::string& rel) const;
    bool Headless() const { return headless_; }
    // Every widget, timer and tree change is the GUI thread's; one made
    // elsewhere is logged.
    void Touch(const char* what) const;
    uint32_t NowMs() const;
    std::string CreateTask(bool upload, const std::string& name, const std::string& srcFolder,
                           const std::string& destFolder);
    void StopTaskById(const std::string& fileId);
    std::string TaskErrorText(const std::string& fileId);

    const Timing timing_;
    const std::function<uint32_t()> clock_;
    std::shared_ptr<IIdleLogoutHold> idle_;
    const bool headless_;
    int32_t tag_ = 0;
    FileManager* fileManager_ = nullptr;
    ITransferTasks* taskManager_ = nullptr;
    std::string currentFileId_;
    std::mutex blockMutex_;
    uint32_t blockSize_ = 0;
    uint32_t blockCount_ = 0;
    uint32_t blocksDone_ = 0;
    uint32_t upload_ = 0;
    int32_t phase_ = kIdle;
    std::string currentFilePath_;
    std::string destBase_;
    uint32_t filesDone_ = 0;
    uint32_t filesTotal_ = 0;
    uint32_t foldersTotal_ = 0;
    bool waitPathChange_ = false;
    std::string m_csChangedPath;
    uint32_t fileStartMs_ = 0;
    // The speed line of the current item was last written at speedShownMs_,
    // from blocks that had arrived or from none.
    static constexpr uint32_t kSpeedRefreshMs = 250;
    bool speedShownBlocks_ = false;
    uint32_t speedShownMs_ = 0;
    uint64_t fileSize_ = 0;
    uint64_t totalBytes_ = 0;
    bool stopping_ = false;
    bool closing_ = false;
    std::string taskName_, taskSrcFolder_, taskDestFolder_;
    QTimer* stepTimer_ = nullptr;
    QTimer* speedTimer_ = nullptr;
    QTimer* answerTimer_ = nullptr;
    TransFileList* root_ = nullptr;
    std::string pendingName_, pendingDestFolder_, pendingSrcFolder_;
    char srcSep_ = '/';
    char destSep_ = '/';
    QString labelTemplate_, line1_, speedLine_, counterLine_, speedTemplate_, counterTemplate_;
    std::string error_;
    FileProgressListener* listener_ = nullptr;
    bool idlePaused_ = false;
};
