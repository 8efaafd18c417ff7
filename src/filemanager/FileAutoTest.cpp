#include "filemanager/FileAutoTest.h"


#include <sys/stat.h>

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "common/ThreadCheck.h"
#include "cloud/Kibana.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/DeviceIdentity.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/SettingsCipher.h"
#include "common/Version.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileList.h"
#include "filemanager/FileManager.h"
#include "filemanager/ProgramFileTransfer.h"
#include "filemanager/RemoteName.h"
#include "ftc/FTCTaskManager.h"
#include "session/OffSession.h"

// The run's own failures are logged under the name of the command's step,
// whichever function of the worker finds them.
#define RUN_ERROR(fmtstr, ...) NAMED_LOG(spdlog::level::err, "DoAutoTest", fmtstr, ##__VA_ARGS__)

FileAutoTest::FileAutoTest(const std::string& paramFile, Timing timing,
                           IMainWindowHost* mainWindow)
    : QObject(nullptr), timing_(timing), record_(std::make_shared<KibanaMedia>()) {
    mainWindow_ = mainWindow;
    ParseParamFile(paramFile.c_str());
}

FileAutoTest::~FileAutoTest() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A run that still goes on stops at its next step; one in a request or
    // a connection attempt ends with it. A run that has finished posted its
    // end as the worker's last act: the join only collects the thread.
    if (worker_.joinable()) {
        std::optional<threadcheck::AllowedWait> collect;
        if (workerEnded_)
            collect.emplace("collecting the scripted run's ended worker",
                            std::chrono::milliseconds(100));
        worker_.join();
    }
    // Nothing may call into this object once it is gone.
    if (auto fm = fileManager_.lock())
        fm->SetEventListener(nullptr);
    if (session_)
        session_->SetOfflineSessionEventListener(nullptr);
    delete dialog_.data();
    for (auto& entry : items_)
        delete entry.second;
    items_.clear();
    fileManager_.reset();
    fileList_.reset();
    // The session ends on the reaper thread once the last holder lets go.
    session_.reset();
    ownedMainWindow_.reset();
}

void FileAutoTest::ParseParamFile(const char* path) {
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        LOG_ERROR("Param file not found");
        return;
    }
    // The file holds two passwords: say so when others may read it.
    struct stat st {};
    if (::fstat(file.handle(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        LOG_WARN("Param file {} can be read by other users; it holds passwords", path);
    if (!ParseParamText(file.readAll()))
        LOG_ERROR("Parse param file failed");
}

bool FileAutoTest::ParseParamText(const QByteArray& text) {
    if (!params_.Parse(text))
        return false;
    record_->SetValue(2, static_cast<uint64_t>(params_.h));
    record_->SetValue(1, static_cast<uint64_t>(params_.w));
    return true;
}

bool FileAutoTest::HasRequiredParams() const { return params_.HasRequired(); }

void FileAutoTest::DoAutoTest() {
    if (started_)
        return;
    started_ = true;
    if (!HasRequiredParams()) {
        crossthread::Post(this, [this] { Finish(); });
        return;
    }
    if (!mainWindow_) {
        // A hidden main window, made here as widgets are: it becomes the
        // process-wide one and sets up its service client as every main
        // window does.
        ownedMainWindow_ = MakeMainWindow(true);
        mainWindow_ = ownedMainWindow_.get();
    }
    worker_ = std::thread([this] { RunSequence(); });
}

void FileAutoTest::RunSequence() {
    auto steps = [this] {
        if (!Login()) {
            RUN_ERROR("Login failed");
            return;
        }
        if (!InitOfflineSession()) {
            RUN_ERROR("Session init failed");
            return;
        }
        if (!StartOfflineSession() || !AttachFileManager()) {
            RUN_ERROR("Session start failed");
            return;
        }
        if (!WaitForListing()) {
            if (!Stopping())
                RUN_ERROR("Listing timeout");
            return;
        }
        if (PrepareTransfer())
            RunTransfer();
        if (!Stopping())
            SendRecord();
    };
    try {
        steps();
    } catch (const std::string& text) {
        RUN_ERROR("{}", text);
    } catch (const std::exception& e) {
        RUN_ERROR("{}", e.what());
    } catch (...) {
        // Nothing crosses the worker's entry; the run still ends.
        RUN_ERROR("unknown error");
    }
    crossthread::Post(this, [this] { Finish(); });
}

void FileAutoTest::Finish() {
    workerEnded_ = true;
    // The hidden main window the run made ends as the program's does:
    // through its close, whose waits run off this thread; the run is over
    // once that has gone through (its window's last close event).
    if (ownedMainWindow_ && !ownedMainWindow_->CloseEnded()) {
        if (!closeWatched_) {
            closeWatched_ = true;
            ownedMainWindow_->Widget()->installEventFilter(this);
        }
        ownedMainWindow_->Quit();
        return;
    }
    finished_ = true;
    emit finished_signal();
}

bool FileAutoTest::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && ownedMainWindow_ &&
        watched == ownedMainWindow_->Widget() && ownedMainWindow_->CloseEnded())
        QMetaObject::invokeMethod(this, [this] { Finish(); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

bool FileAutoTest::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool FileAutoTest::PauseUnlessStopping(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool FileAutoTest::Login() {
    if (!mainWindow_)
        return false;
    ZNBService* service = mainWindow_->Service();
    if (!service)
        return false;
    std::string password;
    DecryptFromBase64(params_.passwordEnc, password);
    service->SetAccount(params_.spid, password);
    std::fill(password.begin(), password.end(), '\0');
    return mainWindow_->HeadlessLogin();
}

bool FileAutoTest::LoadComputerList() {
    ZNBService* service = mainWindow_ ? mainWindow_->Service() : nullptr;
    if (!service)
        return false;
    // The hidden window shows no list, so the test asks for it itself. It
    // keeps the list to itself: the window's record is the GUI thread's.
    try {
        service->QxsListAPI();
    } catch (const std::string& text) {
        LOG_ERROR("Computer list failed: {}", text);
        return false;
    } catch (const std::exception& e) {
        LOG_ERROR("Computer list failed: {}", e.what());
        return false;
    }
    computerList_ = service->GetServerList();
    return computerList_ != nullptr;
}

bool FileAutoTest::InitOfflineSession() {
    LoadComputerList();
    // The token is asked for a file-only session, as the file-transfer
    // window asks for its own.
    if (auto data = GetClientData().lock()) {
        SessionLogValues values = data->GetSessionLogValues();
        values.session_type = 2;
        data->SetSessionLogValues(values);
    }
    // The computer from the test's own list, as the window looks it up in
    // its record: the first entry with that device id.
    const QxsInstanceInfo* listed = nullptr;
    if (computerList_) {
        for (const QxsInstanceInfo& computer : computerList_->instances) {
            if (computer.dev_uuid == params_.uuid) {
                listed = &computer;
                break;
            }
        }
    }
    ZNBService* service = mainWindow_->Service();
    if (!listed || !service) {
        LOG_ERROR("Qxsinstance {} not found", params_.uuid);
        return false;
    }
    try {
        QxsInstanceInfo computer = *listed;
        service->GetServiceToken(&computer, connection_);
    } catch (const std::string& text) {
        // The service refused the token; its reason is already logged.
        LOG_ERROR("Service token failed");
        return false;
    }
    if (!session_)
        session_ = OffSession::Create(connection_, mainWindow_->SessionHost(),
                                      ProgramSessionParts());
    if (!session_)
        return false;
    session_->SetOfflineSessionEventListener(this);
    return session_->Init();
}

bool FileAutoTest::StartOfflineSession() {
    if (!session_ || session_->RequestPassword(0) != 0)
        return false;
    try {
        // A computer that keeps refusing must not hold the test for ever.
        for (int attempt = 1;; ++attempt) {
            const int probe = session_->ProbeRelayServer();
            if (probe != 0 && probe != 1410)
                return false;
            if (probe == 0) {
                session_->AuthCheck(2);
                const int auth = session_->FeatureAuthCheck();
                if (auth == 314)
                    return false;
                if (auth == 0)
                    break;
            }
            if (attempt >= timing_.maxStartAttempts || !PauseUnlessStopping(timing_.startPauseMs))
                return false;
        }
        session_->InitFileMgr();
        return session_->StartThreads() == 0;
    } catch (const std::exception& e) {
        LOG_ERROR("Session start error: {}", e.what());
        return false;
    }
}

bool FileAutoTest::AttachFileManager() {
    std::shared_ptr<FileManager> fm = session_ ? session_->GetFileManager() : nullptr;
    if (!fm)
        return false;
    fileManager_ = fm;
    fm->SetEventListener(this);
    fileList_ = std::make_unique<FileList>();
    fileList_->Attach(fm->GetIconCache(), fm.get());
    fileList_->ChangePath(params_.action == 0 ? params_.targetPath : params_.sourcePath);
    return true;
}

bool FileAutoTest::WaitForListing() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timing_.listingWaitMs);
    for (;;) {
        std::shared_ptr<FM_ParamBase> reply;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_until(lock, deadline,
                                     [this] { return stopping_ || !listingReplies_.empty(); }))
                return false;
            if (stopping_)
                return false;
            reply = std::move(listingReplies_.front());
            listingReplies_.pop_front();
        }
        if (reply->m_nType == kFMShares) {
            ProcFMShares(reply.get());
        } else {
            ProcFMFiles(reply.get());
            return true;
        }
    }
}

bool FileAutoTest::PrepareTransfer() {
    upload_ = params_.action == 0;
    auto* item = new STFILEINFO;
    transferSource_ = params_.sourcePath;
    if (upload_) {
        item->name = params_.fileName;
        while (transferSource_.size() > 1 && transferSource_.back() == '/')
            transferSource_.pop_back();
        const QFileInfo local(QString::fromStdString(transferSource_ + "/" + params_.fileName));
        if (local.isDir())
            item->attributes = 0x10;
        else
            item->size = static_cast<uint64_t>(std::max<qint64>(local.size(), 0));
    } else if (fileList_) {
        fileList_->FindFileInfo(params_.fileName, *item);
    }
    if (!upload_ && !IsSafeRemoteName(item->name)) {
        // Not in the listing (the record stayed empty) or a name that would
        // leave the target folder: nothing is written.
        NAMED_LOG(spdlog::level::err, "RunTransfer",
                  "Transfer failed: the file is not an entry of the remote folder's listing");
        record_->SetValue(4, 1);
        record_->SetValue(4, 0);
        delete item;
        return false;
    }
    items_.emplace_back(item->id, item);
    return true;
}

void FileAutoTest::RunTransfer() {
    {
        // From here on the session's replies belong to the dialog.
        std::lock_guard<std::mutex> lock(mutex_);
        transferBegun_ = true;
        listingReplies_.clear();
    }
    crossthread::Post(this, [this] { BeginTransfer(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || transferEnded_; });
}

void FileAutoTest::BeginTransfer() {
    std::shared_ptr<FileManager> fm = fileManager_.lock();
    std::shared_ptr<FTCTaskManager> engine = session_ ? session_->GetFTCTaskMgr() : nullptr;
    delete dialog_.data();
    // The transfer holds the window's idle-logout timer, and shows nothing
    // when the window is hidden.
    FileProgressOptions options;
    options.idle = ServiceIdleHold(mainWindow_->Service());
    options.headless = mainWindow_->IsHeadless();
    dialog_ = new FileProgress(nullptr, fm.get(), engine.get(), 0, options);
    // Queued: the dialog's end has finished before the run goes on.
    connect(this, &FileAutoTest::stopEventLoop_signal, this, &FileAutoTest::EndTransfer,
            Qt::QueuedConnection);
    dialog_->SetListener(this);
    record_->SetValue(4, 1);
    transferred_ = false;
    lastError_.clear();
    dialog_->StartTransfer(upload_, &items_, transferSource_, params_.targetPath);
}

void FileAutoTest::EndTransfer() {
    record_->SetValue(4, 0);
    for (auto& entry : items_)
        delete entry.second;
    items_.clear();
    if (dialog_)
        dialog_->SetListener(nullptr);
    if (transferred_)
        NAMED_LOG(spdlog::level::info, "RunTransfer", "Transfer done");
    else
        NAMED_LOG(spdlog::level::err, "RunTransfer", "Transfer failed{}{}",
                  lastError_.empty() ? "" : ": ", lastError_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transferEnded_ = true;
    }
    changed_.notify_all();
}

void FileAutoTest::SendRecord() {
    // A copy of the computer's record goes with the record; the record is
    // sent whatever the outcome of the transfer.
    const ConnectionInfo info = connection_;
    record_->Send(mainWindow_->Service(), 8, info.server);
    record_ = std::make_shared<KibanaMedia>();
}

// ---- Listeners ----

int FileAutoTest::OnRequestOSCredential(const ConnectionInfo&, uint8_t) { return 1; }

std::string FileAutoTest::GetFeatureAuthInfo() {
    std::string name, mainAlias, supportAlias;
    if (auto data = GetClientData().lock())
        data->GetProfileStrings(name, mainAlias, supportAlias);
    std::string osPwd;
    DecryptFromBase64(params_.oscPwdEnc, osPwd);
    QJsonObject o;
    o.insert(QStringLiteral("osDomain"), QString::fromStdString(params_.oscDomain));
    o.insert(QStringLiteral("osAcct"), QString::fromStdString(params_.oscAcc));
    o.insert(QStringLiteral("osPwd"), QString::fromStdString(osPwd));
    o.insert(QStringLiteral("deviceName"), QString::fromStdString(name));
    o.insert(QStringLiteral("displayName"), QString::fromStdString(name));
    o.insert(QStringLiteral("deviceType"), 4);
    o.insert(QStringLiteral("spid"), QString::fromStdString(params_.spid));
    o.insert(QStringLiteral("uuid"), QString::fromStdString(GetDeviceUuid()));
    o.insert(QStringLiteral("version"), QString::fromLatin1(kTeamlineVersion));
    o.insert(QStringLiteral("featureOp"), QString::fromStdString(UInt64ToString(0x800)));
    std::fill(osPwd.begin(), osPwd.end(), '\0');
    return QJsonDocument(o).toJson().toStdString();
}

void FileAutoTest::OnSvrResponse(FM_ParamBase* param) {
    LOG_DEBUG("OnSvrResponse");
    if (!param)
        return;
    // Called on the session's consumer thread. Listing replies before the
    // transfer go to the worker, which owns the file list; the rest go to
    // the dialog on the GUI thread. Should this object go first, the
    // functor, and the reply with it, is dropped.
    std::shared_ptr<FM_ParamBase> owned(param);
    const bool listing = param->m_nType == kFMShares || param->m_nType == kFMFiles;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listing && !transferBegun_) {
            listingReplies_.push_back(std::move(owned));
            changed_.notify_all();
            return;
        }
    }
    switch (param->m_nType) {
        case kFMFiles:
        case kFMDownload:
        case kFMUpload:
        case kFMNewFolder:
        case kFMPathChg:
            crossthread::Post(this, [this, owned] {
                // A folder listing goes to the dialog only while it transfers.
                if (owned->m_nType != kFMFiles || (dialog_ && dialog_->IsTransferring()))
                    ProcFMFileTransfer(owned.get());
            });
            break;
        default:
            break;
    }
}

void FileAutoTest::ProcFMShares(FM_ParamBase* param) {
    if (!fileList_)
        return;
    if (!fileList_->FillShares(dynamic_cast<FM_ParamShares*>(param)))
        LOG_ERROR("Handle FM response failed!! (shares)...");
}

void FileAutoTest::ProcFMFiles(FM_ParamBase* param) {
    if (!fileList_)
        return;
    if (!fileList_->FillFolder(dynamic_cast<FM_ParamFiles*>(param)))
        LOG_ERROR("Handle FM response failed!! (file)...");
}

void FileAutoTest::ProcFMFileTransfer(FM_ParamBase* param) {
    if (!dialog_) {
        LOG_ERROR("Empty FileProgress object pointer!");
        return;
    }
    dialog_->OnFileMgrResponse(param);
}

void FileAutoTest::OnFileProgressEnd() {
    // Told from inside the dialog's end, while it still holds its text.
    if (dialog_)
        lastError_ = dialog_->GetErrorText();
    emit stopEventLoop_signal();
}

void FileAutoTest::OnFileProgressResult(uint64_t totalBytes) {
    transferred_ = true;
    record_->SetValue(3, totalBytes);
}
