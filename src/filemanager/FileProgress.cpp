/*
 * Runs one upload or download of a set of files and folders behind a progress dialog, a small step
 * at a time. StartTransfer() builds the tree of items, and the step timer drives RunStep() through
 * counting, transferring and finishing. A step asks for one thing, such as a listing, a path
 * change, a new folder or a file task, and the answer, coming in through OnFileMgrResponse() or
 * HandleTaskStatus(), starts the timer for the next. Success, errors and cancelling meet in
 * EndTransfer(), which closing_ lets run once. Block counts are shared with the transfer engine
 * under blockMutex_; the tree, timers and labels belong to the GUI thread.
 */
#include "filemanager/FileProgress.h"

#include <sys/stat.h>

#include <QCloseEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QStyle>
#include <QTimer>
#include <cerrno>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/FileStream.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/TransFileList.h"
#include "ftc/ITransferTasks.h"

namespace {

// Lets the dialog stop and restart the service's idle timer without depending on the service
// itself. With no service, Timer() gives null and SetMarked() does nothing.
class ServiceIdleLogoutHold : public IIdleLogoutHold {
public:
    explicit ServiceIdleLogoutHold(ZNBService* service) : service_(service) {}
    QTimer* Timer() override { return service_ ? &service_->IdleTimer() : nullptr; }
    void SetMarked(bool marked) override {
        if (service_)
            service_->SetIdleTransferPause(marked);
    }

private:
    // The main window owns the service; a dialog left over at its end
    // finds none.
    QPointer<ZNBService> service_;
};

// The last character is kept even if it is a separator: "/home/a//" becomes "/home/a", but the
// root "/" stays "/".
void TrimTrailingSeparators(std::string& text, char sep) {
    while (text.size() > 1 && text.back() == sep)
        text.pop_back();
}

}  // namespace

// A null service is allowed and gives a hold without a timer. The dialog's constructor relies on
// this when its options bring no hold, so idle_ can be used without a null check.
std::shared_ptr<IIdleLogoutHold> ServiceIdleHold(ZNBService* service) {
    return std::make_shared<ServiceIdleLogoutHold>(service);
}

// Logs a change made on the wrong thread; it does not prevent it.
void FileProgress::Touch(const char* what) const {
    if (QThread::currentThread() != thread())
        LOG_ERROR("[FileProgress] {} changed off the GUI thread", what);
}

FileProgress::FileProgress(QWidget* parent, FileManager* manager, ITransferTasks* tasks,
                           const int& tag, Options options)
    : QProgressDialog(parent),
      timing_(options.timing),
      clock_(std::move(options.clock)),
      idle_(options.idle ? std::move(options.idle) : ServiceIdleHold(nullptr)),
      headless_(options.headless),
      tag_(tag),
      fileManager_(manager),
      taskManager_(tasks) {
    InitDialog();
}

// The clock can be supplied through the options. Its 32-bit milliseconds wrap, so times are to be
// compared by subtracting them.
uint32_t FileProgress::NowMs() const { return clock_ ? clock_() : GetTickCountMs(); }

FileProgress::~FileProgress() {
    // The idle timer is started again only if this dialog stopped it, and it then counts its full
    // interval from the beginning. The mark is removed even if the timer is gone by now.
    if (idlePaused_) {
        if (QTimer* timer = idle_->Timer()) {
            timer->setSingleShot(true);
            timer->start();
        }
        idle_->SetMarked(false);
    }
    if (stepTimer_)
        stepTimer_->deleteLater();
    if (speedTimer_)
        speedTimer_->deleteLater();
    if (answerTimer_)
        answerTimer_->deleteLater();
    // Null after a normal end, because CloseProgress() has already deleted the tree.
    delete root_;
}

void FileProgress::InitDialog() {
    setAttribute(Qt::WA_DeleteOnClose);
    // Each file brings the bar to its maximum, where QProgressDialog would by default reset and
    // hide itself between two files.
    setAutoReset(false);
    setAutoClose(false);
    setRange(0, 100);
    // Cancel must neither reset nor hide the dialog: it asks first.
    disconnect(this, &QProgressDialog::canceled, nullptr, nullptr);
    connect(this, &QProgressDialog::canceled, this, &FileProgress::OnCanceled);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    // One width for the whole run: the lines are shortened to it (SetLabel)
    // rather than the dialog growing with every longer path.
    setMinimumWidth(LineWidth() + 2 * style()->pixelMetric(QStyle::PM_LayoutLeftMargin) +
                    2 * fontMetrics().averageCharWidth());
    InitTexts();
    // The timers have no parent, so the destructor has to delete them. This one is single-shot: a
    // step runs once, and the next has to be asked for by the step itself or by an answer.
    stepTimer_ = new QTimer();
    stepTimer_->setSingleShot(true);
    stepTimer_->setInterval(timing_.stepMs);
    speedTimer_ = new QTimer();
    speedTimer_->setInterval(timing_.speedMs);
    answerTimer_ = new QTimer();
    answerTimer_->setSingleShot(true);
    answerTimer_->setInterval(timing_.answerWaitMs);
    connect(stepTimer_, &QTimer::timeout, this, [this] { OnTimer(1); });
    connect(speedTimer_, &QTimer::timeout, this, [this] { OnTimer(2); });
    // Armed with each request that needs an answer. If none comes in time, the run ends with this
    // text instead of waiting for ever.
    connect(answerTimer_, &QTimer::timeout, this, [this] {
        if (!stopping_ && !closing_)
            Fail("The remote computer did not answer in time.");
    });
    // These signals may be emitted from other threads, while a QTimer can be started and stopped
    // only on its own. The slots therefore run on the dialog's thread.
    crossthread::Connect(this, &FileProgress::timeoutTimer_signal, this,
            &FileProgress::timeoutTimer_slot);
    crossthread::Connect(this, &FileProgress::startTimer_signal, this,
            &FileProgress::startTimer_slot);
    crossthread::Connect(this, &FileProgress::UpdateProgress_signal, this,
            &FileProgress::UpdateProgress_slot);
    // Starts the first step. StartTransfer() starts no timer itself, so it should be called before
    // this step comes due.
    emit startTimer_signal(1);
}

// Used by StartTransfer() as well, so that a run begins with fresh lines instead of those of an
// earlier one.
void FileProgress::InitTexts() {
    labelTemplate_ = QStringLiteral("%1 \n %2 \n %3");
    counterTemplate_ = QStringLiteral("(File %1 of %2) %3 remaining for this file");
    speedTemplate_ = QStringLiteral("Transfer speed: %1/s");
    line1_ = QStringLiteral("Downloading / Uploading");
    speedLine_ = speedTemplate_.arg(QStringLiteral("--"));
    counterLine_ = QStringLiteral("--");
    if (!Headless()) {
        setWindowTitle(QStringLiteral("Transfer in Progress"));
        SetValue(0);
        // Shown from the start: a dialog that waits for the remote folder's
        // listing would otherwise stand there empty.
        SetLabel(line1_, counterLine_, speedLine_);
    }
}

int FileProgress::LineWidth() const { return 60 * fontMetrics().averageCharWidth(); }

void FileProgress::SetLabel(const QString& a, const QString& b, const QString& c) {
    if (Headless())
        return;
    Touch("label");
    // A line longer than the dialog (a deep path) is shown shortened in its
    // middle, where a path is least telling.
    const QFontMetrics metrics = fontMetrics();
    const int width = LineWidth();
    auto fit = [&](const QString& line) { return metrics.elidedText(line, Qt::ElideMiddle, width); };
    // The three texts go into a single arg() call. Chained calls would also replace a "%2" that
    // happens to be part of a file's path.
    setLabelText(labelTemplate_.arg(fit(a), fit(b), fit(c)));
}

void FileProgress::SetValue(int value) {
    if (Headless())
        return;
    Touch("value");
    setValue(value);
}

// Sets up a run without starting it. The remote side is the destination of an upload and the
// source of a download, and its separator goes with it; without a file manager '/' is assumed. The
// counters and the tree of an earlier run are dropped first.
void FileProgress::StartTransfer(bool upload, std::vector<std::pair<int, STFILEINFO*>>* items,
                                 const std::string& sourceFolder, const std::string& destFolder) {
    upload_ = upload ? 1 : 0;
    filesDone_ = filesTotal_ = foldersTotal_ = 0;
    const char remoteSep = fileManager_ ? fileManager_->GetRemoteSeparator() : '/';
    destSep_ = upload ? remoteSep : '/';
    srcSep_ = upload ? '/' : remoteSep;
    destBase_ = destFolder;
    // Trimmed so that the joins in ProcTransferFiles() put exactly one separator between base and
    // subfolder.
    TrimTrailingSeparators(destBase_, destSep_);
    // Holds the folder the remote side is taken to be in. Uploading into the base folder finds
    // this value equal and asks for no path change; a download compares it with its source folder,
    // so it normally begins by asking for one.
    m_csChangedPath = destBase_;
    waitPathChange_ = false;
    delete root_;
    root_ = nullptr;
    if (items && !items->empty()) {
        Touch("tree");
        // Only a download gives the tree the file manager, since only then are its folders on the
        // remote side.
        root_ = new TransFileList(upload ? nullptr : fileManager_, sourceFolder, destBase_,
                                  destSep_, items);
    }
    phase_ = kCounting;
    InitTexts();
    QTimer* idle = idle_->Timer();
    // A long transfer must not be cut short by the idle logout. A timer that was not running is
    // left alone, and idlePaused_ tells the destructor which case it was.
    if (idle && idle->isActive()) {
        idle->stop();
        idle_->SetMarked(true);
        idlePaused_ = true;
    }
}

// Timer 1 is the step timer and timer 2 the one for the speed line, the same numbers that the
// start and timeout signals carry. Ticks that come after the end are ignored.
void FileProgress::OnTimer(int timer) {
    if (stopping_ || closing_)
        return;
    if (timer == 1)
        RunStep();
    else if (timer == 2 && (taskManager_ || !currentFileId_.empty()))
        UpdateSpeedText();
}

// A timer already running is left alone, so several requests in a row lead to one step and do not
// push it back.
void FileProgress::startTimer_slot(int timer) {
    if (stopping_ || closing_)
        return;
    Touch("timer");
    if (timer == 1 && !stepTimer_->isActive()) {
        stepTimer_->start(timing_.stepMs);
    } else if (timer == 2 && !speedTimer_->isActive()) {
        speedTimer_->start(timing_.speedMs);
    }
}

void FileProgress::timeoutTimer_slot(int timer) {
    if (stopping_ || closing_)
        return;
    Touch("timer");
    // For the step timer this means "run the pending step now". The interval of 0 does not stick,
    // because startTimer_slot() passes its own each time.
    if (timer == 1 && stepTimer_->isActive())
        stepTimer_->start(0);
    else if (timer == 2)
        speedTimer_->stop();
}

void FileProgress::UpdateProgress_slot(int value) {
    if (stopping_ || closing_)
        return;
    SetValue(value);
}

// Runs one step of the current phase and then decides how to go on. A step returns the phase to be
// in next: counting gives 1 to stay and 2 to move on, transferring gives 2 to stay and 3 when
// nothing is left.
void FileProgress::RunStep() {
    int r = 0;
    if (phase_ == kCounting)
        r = ProcCalculateAllListInfo();
    else if (phase_ == kTransferring)
        r = ProcTransferFiles();
    else if (phase_ == kFinishing) {
        EndTransfer(1);
        r = 0;
    }
    // The step may have ended the run itself through Fail() or EndTransfer(); nothing may be
    // started after that.
    if (closing_)
        return;
    // HandleTaskStatus() sets this phase after an engine error and starts the step timer, so the
    // run ends here with the text left in error_.
    if (phase_ == kEnding) {
        EndTransfer(0);
    } else if (phase_ >= 1 && phase_ < r) {
        const bool counted = phase_ == kCounting;
        phase_ = r;
        if (counted && timing_.countPauseMs > 0) {
            // The count stays in view for a moment before the first file:
            // a timer, so that the dialog paints it (and the program goes
            // on) meanwhile.
            Touch("timer");
            stepTimer_->start(timing_.countPauseMs);
        } else {
            emit startTimer_signal(1);
        }
    }
}

// Called again after each listing until the whole tree is known. While folders are still open it
// returns 1, and the listing's reply brings the next call through OnListReply().
int FileProgress::ProcCalculateAllListInfo() {
    if (!root_)
        return -2;
    LOG_DEBUG("[{}] [ProcCalculateAllListInfo]...", __func__);
    Touch("tree");
    if (!root_->ExpandAll(true)) {
        ArmAnswerWait();
        return 1;
    }
    DisarmAnswerWait();
    RecountItems();
    return 2;
}

// Also called for each listing that arrives, so the totals grow in view while the folders are
// being read.
void FileProgress::RecountItems() {
    unsigned files = 0, folders = 0;
    root_->CountItems(files, folders);
    filesTotal_ = files;
    foldersTotal_ = folders;
    UpdateLabel(0, 0, std::string());
}

// Walks rel one part at a time: for "a/b" it tests base/a and then base/a/b. lstat() does not
// follow links, so a link to a folder fails the test just as a missing folder does. The base
// itself is not tested, and an empty rel gives true.
bool FileProgress::IsLocalFolderBelow(const std::string& base, const std::string& rel) const {
    // Every folder below the chosen target must be a real folder: a link
    // planted there would carry the download elsewhere.
    std::string path = base;
    size_t at = 0;
    while (at < rel.size()) {
        size_t end = rel.find('/', at);
        if (end == std::string::npos)
            end = rel.size();
        // Skips the empty part that a doubled or trailing slash leaves.
        if (end > at) {
            path += "/" + rel.substr(at, end - at);
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        }
        at = end + 1;
    }
    return true;
}

// Takes the next item from the tree and does the one thing it needs now: change the remote folder,
// transfer a file, create a folder or enter it. It returns 2 after each of these, even when it has
// called Fail(), and 3 once the tree has no more items. The path cases must come first, since a
// file task expects the remote side to be in the right folder.
int FileProgress::ProcTransferFiles() {
    if (!root_)
        return -2;
    std::string srcBase, relSrc, destBase, relDest;
    STFILEINFO record;
    int id = 0, status = 0;
    Touch("tree");
    if (!root_->GetReqTransferFile(srcBase, relSrc, destBase, relDest, record, id, status))
        return 3;
    LOG_DEBUG("[{}] [ProcTransferFiles] csSrcBaseFolder({}) csSrcSubFolder({}) "
              "csDestBaseFolder({}) csDestSubFolder({})",
              __func__, srcBase, relSrc, destBase, relDest);
    std::string sourceFolder = srcBase;
    std::string destFolder = destBase;
    // Without a subfolder both bases are used as they are, which avoids a trailing separator.
    // Otherwise "/home/a" and "b/c" make "/home/a/b/c".
    if (!relSrc.empty()) {
        sourceFolder = srcBase + srcSep_ + relSrc;
        destFolder = destBase + destSep_ + relDest;
    }
    const bool upload = upload_ != 0;
    // Tested for each item of a download, not once per run, because a folder can be replaced by a
    // link while the transfer is going on.
    if (!upload && !IsLocalFolderBelow(destBase, relDest)) {
        Fail("Cannot write into " + destFolder + ": it is not a folder.");
        return 2;
    }
    if (!upload && m_csChangedPath != sourceFolder) {
        // Noted before the answer comes, so that the next step finds the paths equal and goes on
        // to the item itself. waitPathChange_ lets OnPathChangeReply() accept an answer that the
        // tree does not match.
        m_csChangedPath = sourceFolder;
        waitPathChange_ = true;
        ArmAnswerWait();
        // Without a file manager (the session went) no answer comes: the
        // answer wait ends the transfer, as on the upload path.
        if (fileManager_)
            fileManager_->RequestChangePath(m_csChangedPath);
        return 2;
    }
    if (upload && m_csChangedPath != destFolder) {
        LOG_DEBUG("[{}] [ProcTransferFiles] Remote path changed: m_csChangedPath({}) => "
                  "csDestFolder({})",
                  __func__, m_csChangedPath, destFolder);
        // No reply will come for the local source folder of an upload, so the tree is given a
        // made-up one. The real request below is for the remote destination.
        FM_ParamPathChg made;
        made.m_nResult = 0;
        made.m_nReserved = static_cast<uint32_t>(tag_);
        made.m_csPath = sourceFolder;
        root_->OnPathChangeResp(&made, true);
        m_csChangedPath = destFolder;
        waitPathChange_ = true;
        ArmAnswerWait();
        if (fileManager_)
            fileManager_->RequestChangePath(m_csChangedPath);
        return 2;
    }
    const bool folder = (record.attributes & 0x10) != 0;
    if (!folder) {
        fileSize_ = record.size;
        // Counted when the file starts, not when it ends; the sum goes to the listener after the
        // last file.
        totalBytes_ += record.size;
        currentFilePath_ = sourceFolder + srcSep_ + record.name;
        LOG_DEBUG("[{}] [ProcTransferFiles][{}] File trans : Path({}) ==> ({})", __func__,
                  upload_, currentFilePath_, destFolder);
        UpdateLabel(1, status, currentFilePath_);
        fileStartMs_ = NowMs();
        // A finished file leaves its id here, so this normally stops the previous file's task
        // before a new one is created.
        if (!currentFileId_.empty()) {
            StopTaskById(currentFileId_);
            currentFileId_.clear();
        }
        {
            // Cleared before the task exists. Its first OnFTCProgress() may come from another
            // thread, and clearing afterwards could wipe the new figures.
            std::lock_guard<std::mutex> lock(blockMutex_);
            blockSize_ = blockCount_ = blocksDone_ = 0;
        }
        taskName_ = record.name;
        taskSrcFolder_ = sourceFolder + srcSep_;
        taskDestFolder_ = destFolder + destSep_;
        currentFileId_ = CreateTask(upload, taskName_, taskSrcFolder_, taskDestFolder_);
        if (currentFileId_.empty()) {
            Fail("INTERNAL ERROR");
            return 2;
        }
        // Only the speed timer is started. The next step waits for the end of this file, which
        // OnFileDoneReply() reports.
        emit startTimer_signal(2);
        return 2;
    }
    if (status == TransFileList::kCreateRequested) {
        LOG_DEBUG("[{}] [ProcTransferFiles][{}] Create new folder: Path({}) Label({})", __func__,
                  upload_, destFolder, record.name);
        UpdateLabel(1, status, destFolder + destSep_ + record.name);
        // Kept until the folder is reported as made. The remote side's reply names the
        // destination, while the tree looks for the source, and OnNewFolderReply() puts these
        // names in its place.
        pendingName_ = record.name;
        pendingDestFolder_ = destFolder;
        pendingSrcFolder_ = sourceFolder;
        FolderTimes times{};
        times.flag = 0;
        uint32_t low = 0, high = 0;
        // The item's modification time serves for all three times at first. An upload then
        // replaces them with the local folder's own, if those can be read.
        SplitUInt64(record.modifyTime, &low, &high);
        times.createLow = times.modifyLow = times.accessLow = low;
        times.createHigh = times.modifyHigh = times.accessHigh = high;
        if (upload) {
            uint64_t changed = 0, accessed = 0, modified = 0;
            if (GetFileTimes(sourceFolder + srcSep_ + record.name, &changed, &accessed,
                             &modified)) {
                SplitUInt64(changed, &times.createLow, &times.createHigh);
                SplitUInt64(modified, &times.modifyLow, &times.modifyHigh);
                SplitUInt64(accessed, &times.accessLow, &times.accessHigh);
            } else {
                LOG_DEBUG("[{}] Failed to get file time err({})", __func__, errno);
            }
            ArmAnswerWait();
            CreateRemoteFolder(0, record.name, destFolder.c_str(), &times);
        } else {
            // The result is not tested, as false also means that the folder already exists.
            // Whether a real folder is there is checked when the run enters it. Nobody answers for
            // a local folder, so the tree gets a made-up reply and the step timer is started here.
            CreateLocalFolder(2, record.name, destFolder.c_str(), &times);
            FM_ParamNewFolder made;
            made.m_nResult = 0;
            made.m_nReserved = static_cast<uint32_t>(tag_);
            made.m_csParent = pendingSrcFolder_;
            made.m_csName = pendingName_;
            root_->OnNewFolderResp(&made);
            pendingName_.clear();
            pendingDestFolder_.clear();
            pendingSrcFolder_.clear();
            emit startTimer_signal(1);
        }
        return 2;
    }
    // The folder exists and is now entered. m_csChangedPath takes the new path at once, so that
    // items inside it do not ask for the same change again.
    if (status == TransFileList::kChangeRequested) {
        if (!upload) {
            // The folder made above must be a real folder before anything
            // is written into it.
            if (!IsLocalFolderBelow(destBase, relDest.empty() ? record.name
                                                              : relDest + "/" + record.name)) {
                Fail("Cannot write into " + destFolder + "/" + record.name +
                     ": it is not a folder.");
                return 2;
            }
            m_csChangedPath = sourceFolder + srcSep_ + record.name;
            // For a download the answer has to match the tree. An upload has already told the tree
            // with a made-up reply, so the remote side's answer would find no match there; the
            // flag in the other branch lets it count all the same.
            waitPathChange_ = false;
        } else {
            FM_ParamPathChg made;
            made.m_nResult = 0;
            made.m_nReserved = static_cast<uint32_t>(tag_);
            made.m_csPath = sourceFolder + srcSep_ + record.name;
            root_->OnPathChangeResp(&made, true);
            m_csChangedPath = destFolder + destSep_ + record.name;
            waitPathChange_ = true;
        }
        LOG_DEBUG("[{}] [ProcTransferFiles][{}] Chg path : Path({})", __func__, upload_,
                  m_csChangedPath);
        ArmAnswerWait();
        if (fileManager_)
            fileManager_->RequestChangePath(m_csChangedPath);
        return 2;
    }
    // Nothing was asked for, so no answer will come and the next step must be started here.
    if (status == TransFileList::kDone)
        emit startTimer_signal(1);
    return 2;
}

// Takes replies from the file manager and also the finished-file records that HandleTaskStatus()
// builds on its stack, so the object is borrowed and must not be kept or deleted. Replies that
// come after the end or without a tree are ignored. The return value is 0 in every case.
int FileProgress::OnFileMgrResponse(FM_ParamBase* response) {
    if (!response || phase_ == kEnding || response->m_nType > kFMPathChg || closing_ || !root_)
        return 0;
    Touch("tree");
    switch (response->m_nType) {
    case kFMFiles: OnListReply(response); break;
    case kFMDownload:
    case kFMUpload: OnFileDoneReply(response); break;
    case kFMNewFolder: OnNewFolderReply(response); break;
    case kFMPathChg: OnPathChangeReply(response); break;
    default: break;
    }
    return 0;
}

bool FileProgress::OnListReply(FM_ParamBase* response) {
    auto* files = dynamic_cast<FM_ParamFiles*>(response);
    if (!files || !root_->OnListResp(files))
        return false;
    std::string bad;
    // Checked with each listing, before any name from the remote side is used to create a file or
    // folder.
    if (root_->GetInvalidName(bad)) {
        Fail("Invalid file name from the remote computer: " + bad);
        return true;
    }
    // While folders are still open the wait starts over, so the time limit applies to the gap
    // between two listings and not to the whole count.
    if (root_->IsListed(true))
        DisarmAnswerWait();
    else
        ArmAnswerWait();
    RecountItems();
    emit startTimer_signal(1);
    return true;
}

// A reply that the tree does not recognise changes nothing, which keeps filesDone_ in step with
// the items really finished.
bool FileProgress::OnFileDoneReply(FM_ParamBase* response) {
    if (!root_->OnFileDoneResp(response))
        return false;
    emit timeoutTimer_signal(2);
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        // Fills the bar. With a transfer engine the range is the number of blocks, as set by
        // ResetProgress(); without one it is still 0 to 100.
        SetValue(taskManager_ || !currentFileId_.empty() ? static_cast<int>(blockCount_) : 100);
    }
    ++filesDone_;
    emit startTimer_signal(1);
    return true;
}

bool FileProgress::OnPathChangeReply(FM_ParamBase* response) {
    const bool matched = root_->OnPathChangeResp(response, upload_ == 0);
    // An answer the tree does not know still counts if a path change was asked for outside the
    // tree. Anything else is dropped and leaves the answer wait running.
    if (!matched && !waitPathChange_)
        return false;
    DisarmAnswerWait();
    waitPathChange_ = false;
    emit startTimer_signal(1);
    return true;
}

bool FileProgress::OnNewFolderReply(FM_ParamBase* response) {
    auto* r = dynamic_cast<FM_ParamBaseFile*>(response);
    if (!r)
        return false;
    // No folder is awaited, so this is a late or repeated reply.
    if (pendingName_.empty())
        return false;
    if (r->m_nResult != kFMOk) {
        // Put together before the pending names are cleared, since the message needs them.
        const std::string name = pendingDestFolder_ + destSep_ + pendingName_;
        pendingName_.clear();
        pendingDestFolder_.clear();
        pendingSrcFolder_.clear();
        Fail("Failed to create the folder " + name + " on the remote computer.");
        return false;
    }
    // The reply names the remote folder; the tree matches the source side.
    r->m_csParent = pendingSrcFolder_;
    r->m_csName = pendingName_;
    const bool matched = root_->OnNewFolderResp(r);
    pendingName_.clear();
    pendingDestFolder_.clear();
    pendingSrcFolder_.clear();
    // A reply without a match leaves the answer wait armed, so the run still ends if nothing
    // better comes.
    if (matched) {
        DisarmAnswerWait();
        emit startTimer_signal(1);
    }
    return matched;
}

// The engine announces how a file is divided before its blocks move. It may call from its own
// thread, so nothing but the counters under blockMutex_ is touched here.
void FileProgress::OnFTCProgress(uint64_t, const int& blockSize, const int& blockCount) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    blockSize_ = static_cast<uint32_t>(blockSize);
    blockCount_ = static_cast<uint32_t>(blockCount);
    blocksDone_ = 0;
}

// The count is stored at once and the rest is posted to the GUI thread. A speed line worked out
// before the posted call runs therefore already uses the newest count.
void FileProgress::OnFTCStatusUpdate(const int& kind, const int& value) {
    if (kind == kFTCStatusStarted || kind == kFTCStatusProgress) {
        std::lock_guard<std::mutex> lock(blockMutex_);
        blocksDone_ = kind == kFTCStatusStarted ? 0 : static_cast<uint32_t>(value);
    }
    // Everything else happens on the GUI thread, in the order the events came.
    const int k = kind;
    const int v = value;
    crossthread::Post(this, [this, k, v] { HandleTaskStatus(k, v); });
}

void FileProgress::HandleTaskStatus(int kind, int value) {
    // Calls posted before the end may still arrive after it.
    if (stopping_ || closing_)
        return;
    switch (kind) {
    case kFTCStatusStarted: {
        uint32_t count;
        {
            std::lock_guard<std::mutex> lock(blockMutex_);
            count = blockCount_;
        }
        LOG_DEBUG("[{}] FTC start transfer (0/{})", __func__, count);
        ResetProgress();
        break;
    }
    case kFTCStatusProgress:
        SetValue(value);
        // A block that arrived is a new figure: shown now, not at the next
        // tick, or a transfer of a few blocks would show a reading taken
        // before its first block ("0 KB") until it ends. After the first
        // block, ticks and blocks together refresh the line at most every
        // kSpeedRefreshMs.
        if (!speedShownBlocks_ || NowMs() - speedShownMs_ >= kSpeedRefreshMs)
            UpdateSpeedText();
        break;
    case kFTCStatusFinished: {
        uint32_t count;
        {
            std::lock_guard<std::mutex> lock(blockMutex_);
            // Set to the full count, in case the last progress event did not carry it.
            blocksDone_ = blockCount_;
            count = blockCount_;
        }
        LOG_DEBUG("[{}] FTC transfered ({}/{})", __func__, count, count);
        speedTimer_->stop();
        SetValue(static_cast<int>(count));
        if (upload_) {
            // An engine's finished file takes the same way as a reply from the file manager, so
            // the counting and the start of the next step exist in one place.
            FM_ParamUpload done;
            done.m_csLocalPath = currentFilePath_;
            OnFileMgrResponse(&done);
        } else {
            FM_ParamDownload done;
            done.m_csLocalPath = currentFilePath_;
            OnFileMgrResponse(&done);
        }
        if (filesDone_ == filesTotal_) {
            if (listener_)
                listener_->OnFileProgressResult(totalBytes_);
            // The last file also starts the step timer, whose steps find the tree done and end the
            // run as well. Whichever comes first closes the dialog; the checks here and in
            // EndTransfer() stop the other.
            QTimer::singleShot(timing_.endShotMs, this, [this] {
                if (!stopping_ && !closing_)
                    EndTransfer(1);
            });
        }
        break;
    }
    case kFTCStatusResend:
        // The engine sends a block again: the transfer goes on.
        LOG_DEBUG("[{}] FTC block {} sent again", __func__, value);
        break;
    case kFTCStatusError: {
        std::string text;
        switch (value) {
        case 3:
            // The task is asked for its message first, because its id is cleared a few lines
            // below.
            text = currentFileId_.empty() ? std::string() : TaskErrorText(currentFileId_);
            if (text.empty())
                text = "INTERNAL ERROR";
            break;
        case 7: text = "Read file error"; break;
        case 2: text = "DATA ERROR"; break;
        default: text = "INTERNAL ERROR"; break;
        }
        error_ = text;
        if (!currentFileId_.empty()) {
            StopTaskById(currentFileId_);
            currentFileId_.clear();
        }
        // From now on OnFileMgrResponse() ignores replies, and the next step ends the run through
        // EndTransfer(0), which reports error_.
        phase_ = kEnding;
        speedTimer_->stop();
        emit startTimer_signal(1);
        break;
    }
    case 5: LOG_TRACE("[{}:{}] HandleEventFTCTaskAborted", __FILE__, __LINE__); break;
    default: LOG_ERROR("[{}] unknown transfer status kind {}", __func__, kind); break;
    }
}

void FileProgress::ResetProgress() {
    uint32_t count;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        count = blockCount_;
    }
    if (!Headless()) {
        Touch("range");
        setRange(0, static_cast<int>(count));
        setValue(0);
    }
    LOG_DEBUG("[{}] ResetProgress", __func__);
}

// Kind 0 shows the totals while counting; any other kind shows the start of an item, with the bar
// back at zero.
void FileProgress::UpdateLabel(int kind, int status, const std::string& path) {
    if (Headless())
        return;
    if (kind == 0) {
        speedLine_ = QStringLiteral("Calculating");
        counterLine_ = QStringLiteral(" %1 file(s) / %2 directory(s) need to transfer")
                           .arg(filesTotal_)
                           .arg(foldersTotal_);
        SetLabel(line1_, counterLine_, speedLine_);
        return;
    }
    SetValue(0);
    // Lets the first block of the new file refresh the speed line at once, without waiting for
    // kSpeedRefreshMs.
    speedShownBlocks_ = false;
    line1_ = QStringLiteral("%1 %2").arg(upload_ ? QStringLiteral("Uploading")
                                                 : QStringLiteral("Downloading"),
                                         QString::fromStdString(path));
    speedLine_ = speedTemplate_.arg(QStringLiteral("0 KB"));
    // The path goes in with the last arg(), so a "%1" within it is not replaced by a later one.
    if (status == TransFileList::kCreateRequested)
        counterLine_ = QStringLiteral("(File %1 of %2) Processing directory (%3)")
                           .arg(filesDone_ + 1)
                           .arg(filesTotal_)
                           .arg(QString::fromStdString(path));
    else
        counterLine_ = QStringLiteral("(File %1 of %2) %3")
                           .arg(filesDone_ + 1)
                           .arg(filesTotal_)
                           .arg(QStringLiteral("Calculating time"));
    SetLabel(line1_, counterLine_, speedLine_);
}

// Uses the average since the file started. With 40 of 100 blocks of 65,536 bytes done after 2,000
// ms, the speed is 1,310,720 bytes per second, and the 60 blocks left need 3 seconds.
void FileProgress::CalcSpeedAndRemaining(QString& speedText, QString& remainingText) {
    // Milliseconds: a refresh that comes a little before the first whole
    // second still shows the blocks that moved.
    const uint32_t elapsedMs = NowMs() - fileStartMs_;
    const double elapsed = elapsedMs / 1000.0;
    if (fileStartMs_ != 0 && elapsedMs != 0) {
        double speed;
        uint32_t count, done, size;
        {
            std::lock_guard<std::mutex> lock(blockMutex_);
            count = blockCount_;
            done = blocksDone_;
            size = blockSize_;
        }
        speed = static_cast<double>(done) * size / elapsed;
        speedText = QString::fromStdString(FormatByteSize(static_cast<uint64_t>(speed)));
        if (speed > 0) {
            // The comparison comes first because the counts are unsigned: more blocks done than
            // announced would otherwise give a huge remainder.
            const double left = static_cast<double>(count > done ? count - done : 0) * size / speed;
            const uint32_t seconds = static_cast<uint32_t>(left);
            remainingText = QString::fromStdString(FormatRemainingTime(&seconds));
        } else {
            remainingText = QStringLiteral("Calculating time");
        }
    } else {
        speedText = QStringLiteral("0 Bps");
        remainingText = QStringLiteral("Calculating time");
    }
}

void FileProgress::UpdateSpeedText() {
    QString speed, remaining;
    CalcSpeedAndRemaining(speed, remaining);
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        // Read under the lock, as the engine may be changing the count. With the time below it
        // decides whether the next block refreshes the line or waits for kSpeedRefreshMs.
        speedShownBlocks_ = blocksDone_ > 0;
    }
    speedShownMs_ = NowMs();
    speedLine_ = speedTemplate_.arg(speed);
    // Once the last of 3 files is done, filesDone_ + 1 would be 4; the limit keeps the line at
    // "File 3 of 3".
    counterLine_ = counterTemplate_.arg(std::min(filesDone_ + 1, filesTotal_))
                       .arg(filesTotal_)
                       .arg(remaining);
    // In the order the item's start showed them: the lines keep their places.
    SetLabel(line1_, counterLine_, speedLine_);
}

bool FileProgress::CreateRemoteFolder(uint8_t, const std::string& name, const char* parent,
                                      void* times) {
    // Without a file manager (the session went) nothing is asked: the answer
    // wait ends the run with its error, in every kind of build.
    if (!fileManager_)
        return false;
    // A null parent stands for the base folder of the destination. The times, passed as a plain
    // pointer, must be a FolderTimes or null.
    const std::string folder = parent ? std::string(parent) : destBase_;
    if (folder.empty())
        return false;
    return fileManager_->Cmd_NewFolder(folder, name, static_cast<const FolderTimes*>(times));
}

// Creates one folder and gives it the modification and access times passed in. Any kind but 2 and
// 4 is refused, and a null parent leaves the path empty, for which mkdir() fails. True means that
// the folder was newly made, even if its times could not be set.
bool FileProgress::CreateLocalFolder(uint8_t kind, const std::string& name, const char* parent,
                                     const FolderTimes* times) {
    if ((kind != 2 && kind != 4) || name.empty())
        return false;
    const std::string path = parent ? std::string(parent) + "/" + name : std::string();
    struct stat st {};
    // lstat() also finds a link that points nowhere, so whatever already has this name is left
    // untouched.
    if (::lstat(path.c_str(), &st) == 0)
        return false;
    const int rc = ::mkdir(path.c_str(), 0775);
    if (rc != 0) {
        LOG_DEBUG("[{}] CreateFolder failed!! ({}) \n", __func__, rc);
        return false;
    }
    if (times) {
        uint64_t modified = 0, accessed = 0;
        MakeUInt64(&modified, times->modifyLow, times->modifyHigh);
        MakeUInt64(&accessed, times->accessLow, times->accessHigh);
        const bool ok = SaveBufferToFile(path, 0, modified, accessed);
        if (ok)
            LOG_DEBUG("[{}] CreateFolder - update new folder time..({})", __func__, ok);
        else
            LOG_DEBUG("[{}] CreateFolder - failed to update new folder time..", __func__);
    }
    return true;
}

// Starting a running timer begins its interval again, so each request gets the full waiting time.
void FileProgress::ArmAnswerWait() {
    Touch("timer");
    answerTimer_->start(timing_.answerWaitMs);
}

void FileProgress::DisarmAnswerWait() { answerTimer_->stop(); }

// The text and the phase are set first: EndTransfer() sends error_ with its signal, and the phase
// keeps late replies out. The dialog is closing when this returns, so callers must return without
// starting anything.
void FileProgress::Fail(const std::string& text) {
    error_ = text;
    phase_ = kEnding;
    EndTransfer(0);
}

// Reason 1 is a completed run and gives code 0 with no text. Any other reason gives code 2 with
// error_, which is empty when the user cancelled and nothing had failed.
void FileProgress::EndTransfer(int reason) {
    if (closing_)
        return;
    // Set before anything is stopped, because close() leads back into closeEvent() and must find
    // the run already ending.
    closing_ = true;
    StopTransfer();
    CloseProgress();
    if (listener_)
        listener_->OnFileProgressEnd();
    // The dialog is still alive at this point: CloseProgress() only schedules its deletion, for
    // when the event loop runs again.
    emit TransferEnded_signal(reason == 1 ? 0 : 2, reason == 1 ? std::string() : error_);
}

void FileProgress::StopTransfer() {
    // Set first, so that timer ticks and posted task events arriving during the stop do nothing.
    stopping_ = true;
    if (!currentFileId_.empty()) {
        StopTaskById(currentFileId_);
        currentFileId_.clear();
    }
    // Also called after a completed run, since EndTransfer() comes through here whatever the
    // reason.
    if (fileManager_)
        fileManager_->AbortTransfer(upload_ == 0);
    speedTimer_->stop();
    answerTimer_->stop();
    stepTimer_->stop();
}

void FileProgress::CloseProgress() {
    closing_ = true;
    stopping_ = true;
    Touch("tree");
    // The tree goes now and not with the dialog. With root_ null, OnFileMgrResponse() ignores
    // replies that come before the deletion, and the destructor has nothing left to free.
    delete root_;
    root_ = nullptr;
    pendingName_.clear();
    pendingDestFolder_.clear();
    pendingSrcFolder_.clear();
    close();
    // Needed besides WA_DeleteOnClose: closeEvent() ignores its event when it ends a run, and Qt
    // deletes on close only if the event was accepted. Asking twice still deletes once.
    deleteLater();
}

// Goes through the signal, so it may be called from any thread.
void FileProgress::KillSpeedTimer() { emit timeoutTimer_signal(2); }

void FileProgress::OnCanceled() {
    if (closing_)
        return;
    // The transfer has been stopped but the dialog is still open, so there is nothing left to ask
    // and it closes at once.
    if (stopping_) {
        if (fileManager_)
            fileManager_->AbortTransfer(upload_ == 0);
        speedTimer_->stop();
        EndTransfer(0);
        return;
    }
    AskAbortTransfer();
}

void FileProgress::AskAbortTransfer() {
    // The run may end while the question is open (its last file finishing,
    // an error, the answer timer); the window is then closed and deleted.
    auto* box = new QMessageBox(QMessageBox::Question, windowTitle(),
                                QStringLiteral("Abort transfer?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    const QuestionResult answer = Question::Ask(this, box);
    // The transfer is not paused while the question is open. "No" therefore needs no action, and a
    // "Yes" that comes after the run has ended must not end it again.
    if (!answer.Is(QMessageBox::Yes) || closing_)
        return;
    SetLabel(line1_, speedLine_, QStringLiteral("Canceling"));
    // Replies that arrive from now on are ignored by OnFileMgrResponse().
    phase_ = kEnding;
    speedTimer_->stop();
    if (fileManager_)
        fileManager_->AbortTransfer(upload_ == 0);
    EndTransfer(0);
}

// Closing the window during a run ends it without a question, unlike the cancel button. The event
// is then ignored because CloseProgress() has already seen to the deletion.
void FileProgress::closeEvent(QCloseEvent* event) {
    if (stopping_ || closing_) {
        event->accept();
        return;
    }
    LOG_DEBUG("[{}] File transfer window closed, stopping transfer", __func__);
    EndTransfer(0);
    event->ignore();
}

// The dialog passes itself as the receiver of the task's events, so the task has to be stopped
// before the dialog goes; StopTransfer() does that. An empty id, also given when there is no task
// manager, makes the caller fail the run.
std::string FileProgress::CreateTask(bool upload, const std::string& name,
                                     const std::string& srcFolder, const std::string& destFolder) {
    if (!taskManager_)
        return std::string();
    return taskManager_->CreateTransferTask(upload, name, srcFolder, destFolder, this);
}

void FileProgress::StopTaskById(const std::string& fileId) {
    // The stop may wait for a stalled link; the task manager does that
    // waiting on its own thread.
    if (taskManager_)
        taskManager_->StopTaskInBackground(fileId);
}

// May be empty; HandleTaskStatus() then falls back on a general text.
std::string FileProgress::TaskErrorText(const std::string& fileId) {
    return taskManager_ ? taskManager_->GetTaskErrorMsg(fileId) : std::string();
}
