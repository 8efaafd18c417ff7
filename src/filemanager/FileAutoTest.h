#pragma once
// The scripted file-transfer test of `corvantis-teamline auto_test <file>`:
// reads its parameters from a JSON file whose values are all strings, signs
// in without a window, opens a file-only session to the named computer,
// lists the remote folder, moves one file through the transfer dialog's
// engine and sends the run's usage record. It always ends: every wait is
// bounded. Secrets from the file are held enciphered; nothing from it is
// logged.
//
// Threads: the sign-in, the computer list, the service token, the session's
// start, the listing request and the usage record run on a worker the test
// owns and joins; the worker waits for the listing and for the end of the
// transfer on a condition variable. The transfer dialog is a widget: it is
// made, driven and ended on the GUI thread, by calls the worker posts, and
// its end wakes the worker. The GUI thread never waits and runs no loop of
// its own: the run goes on in the application's event loop.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ConnectionInfo.h"
#include "core/FileAutoTestParams.h"
#include "filemanager/FileManageEventListener.h"
#include "filemanager/FileProgress.h"
#include "session/OfflineSessionEventListener.h"

class FM_ParamBase;
class FileList;
class FileManager;
class KibanaMedia;
class OffSession;
class IMainWindowHost;
struct QxsListInfo;

// The bounds of a run: start attempts and the pause between them, and the
// wait for the first remote listing.
struct FileAutoTestTiming {
    int maxStartAttempts = 5;
    int startPauseMs = 1000;
    int listingWaitMs = 60000;
};

class FileAutoTest : public QObject,
                     public OfflineSessionEventListener,
                     public FileManageEventListener,
                     public FileProgressListener {
    Q_OBJECT
public:
    using Timing = FileAutoTestTiming;

    // `mainWindow` signs in and opens the session; null: the run makes a
    // hidden one of its own when it starts.
    explicit FileAutoTest(const std::string& paramFile, Timing timing = Timing(),
                          IMainWindowHost* mainWindow = nullptr);
    ~FileAutoTest() override;

    // Reads the parameter file; a missing or unparsable file leaves every
    // parameter unset (and is logged). A file that group or others may read
    // is used, with a warning naming it.
    void ParseParamFile(const char* path);
    // The parameters from the file's bytes: a JSON object whose values count
    // only as non-empty strings. False, with every parameter left as it
    // was, for text that is not a JSON document. Does no I/O and logs
    // nothing.
    bool ParseParamText(const QByteArray& text);
    // Starts the run when "uuid", "fileName", "sourcePath" and
    // "targetPath" are all set (and logs nothing otherwise) and returns at
    // once; `finished_signal` comes from the event loop once the run is over
    // and the hidden main window it made (when the process had none) has
    // closed, whatever the outcome (at once for a run without them). Once only; on
    // the GUI thread. Deleting the test ends a run that still goes on and
    // waits for its worker (at most the request or connection limit it is
    // in).
    void DoAutoTest();
    // The run has ended (its worker has nothing left to do).
    bool IsFinished() const { return finished_; }

    bool HasRequiredParams() const;

    // ---- OfflineSessionEventListener ----
    // The test has nobody to ask: any refusal of its OS credentials counts
    // as a failed attempt.
    int OnRequestOSCredential(const ConnectionInfo& computer, uint8_t retry) override;
    // Holds the OS password: handed to the session only, never logged.
    std::string GetFeatureAuthInfo() override;

    // ---- FileManageEventListener (the session's consumer thread) ----
    void OnSvrResponse(FM_ParamBase* param) override;

    // ---- FileProgressListener ----
    void OnFileProgressEnd() override;
    void OnFileProgressResult(uint64_t totalBytes) override;

signals:
    // The transfer dialog's run has ended.
    void stopEventLoop_signal();
    // The whole run is over.
    void finished_signal();

private:
    // ---- The worker ----
    void RunSequence();
    bool Login();
    bool LoadComputerList();
    bool InitOfflineSession();
    bool StartOfflineSession();
    bool AttachFileManager();
    // Handles the listing replies as they come, until the first folder
    // listing has been filled in or the limit has passed.
    bool WaitForListing();
    // The transfer item; false (logged) when there is nothing to transfer.
    bool PrepareTransfer();
    // Hands the transfer to the GUI thread and waits for its end.
    void RunTransfer();
    void SendRecord();
    // Sleeps `ms`, or less when the test is being deleted; false then.
    bool PauseUnlessStopping(int ms);
    bool Stopping();
    void ProcFMShares(FM_ParamBase* param);
    void ProcFMFiles(FM_ParamBase* param);

    // ---- The GUI thread ----
    void BeginTransfer();
    void EndTransfer();
    // A reply for the transfer dialog; deleted by its holder afterwards.
    void ProcFMFileTransfer(FM_ParamBase* param);
    void Finish();
    // Sees the close of the hidden main window go through.
    bool eventFilter(QObject* watched, QEvent* event) override;

    FileAutoTestParams params_;
    const Timing timing_;
    IMainWindowHost* mainWindow_ = nullptr;
    // The hidden window this run made when the process had none.
    std::unique_ptr<IMainWindowHost> ownedMainWindow_;
    std::shared_ptr<const QxsListInfo> computerList_;
    ConnectionInfo connection_;
    std::shared_ptr<OffSession> session_;
    std::unique_ptr<FileList> fileList_;
    std::weak_ptr<FileManager> fileManager_;
    QPointer<FileProgress> dialog_;
    // The transfer item, prepared by the worker and handed to the GUI thread.
    std::vector<std::pair<int, STFILEINFO*>> items_;
    bool upload_ = false;
    std::string transferSource_;
    bool transferred_ = false;
    std::string lastError_;
    std::shared_ptr<KibanaMedia> record_;
    bool started_ = false;
    bool finished_ = false;     // GUI thread
    bool workerEnded_ = false;  // GUI thread: the worker posted its end
    bool closeWatched_ = false;

    // Shared by the worker, the session's consumer thread and the GUI thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    // Listing replies the worker has still to handle; after the transfer has
    // begun, replies go to the dialog instead.
    std::deque<std::shared_ptr<FM_ParamBase>> listingReplies_;
    bool transferBegun_ = false;
    bool transferEnded_ = false;
    std::thread worker_;
};
