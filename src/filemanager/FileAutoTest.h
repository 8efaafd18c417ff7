#pragma once
// The scripted file-transfer test of `corvantis-teamline auto_test <file>`:
// reads its parameters from a JSON file whose values are all strings, signs
// in without a window, opens a file-only session to the named computer,
// lists the remote folder, moves one file through the transfer dialog's
// engine and sends the run's usage record. It always ends: every wait is
// bounded. Secrets from the file are held enciphered; nothing from it is
// logged.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <string>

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
class QEventLoop;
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

    explicit FileAutoTest(const std::string& paramFile, Timing timing = Timing());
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
    // Runs the transfer when "uuid", "fileName", "sourcePath" and
    // "targetPath" are all set (and logs nothing otherwise); returns when it
    // is over, whatever the outcome.
    void DoAutoTest();

    // Parameters as read (secrets enciphered as in the settings file).
    using Params = FileAutoTestParams;
    const Params& GetParams() const { return params_; }
    // The run's usage record (items 1 and 2 are the width and height).
    const KibanaMedia& MediaRecord() const { return *record_; }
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
    void stopEventLoop_signal();
    void listingArrived_signal();

private:
    bool Login();
    bool LoadComputerList();
    bool InitOfflineSession();
    bool StartOfflineSession();
    bool AttachFileManager();
    bool WaitForListing();
    void RunTransfer();
    void SendRecord();
    // Runs on this object's thread: the reply goes to the file list or the
    // transfer dialog and is deleted afterwards.
    void HandleResponse(FM_ParamBase* param);
    void ProcFMShares(FM_ParamBase* param);
    void ProcFMFiles(FM_ParamBase* param);
    void ProcFMFileTransfer(FM_ParamBase* param);

    Params params_;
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
    bool listed_ = false;
    bool transferred_ = false;
    std::string lastError_;
    std::shared_ptr<KibanaMedia> record_;
};
