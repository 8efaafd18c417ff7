// The window's file operations: delete, new folder and the start of a
// transfer run with its size check and overwrite question.
#include <ftw.h>
#include <algorithm>
#include <sys/stat.h>

#include <QCheckBox>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include "common/FileStream.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileList.h"
#include "filemanager/FileListSortModel.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileProgress.h"
#include "filemanager/FileTransferWindow.h"
#include "filemanager/TransFileList.h"
#include "ftc/FTCTaskManager.h"
#include "session/OffSession.h"
#include "session/Session.h"
#include "session/SessionReaper.h"

namespace {

QString QText(const std::string& s) { return QString::fromStdString(s); }

int unlink_cb(const char* path, const struct stat*, int, struct FTW*) {
    const int rc = ::remove(path);
    if (rc != 0)
        LOG_INFO("[{}] error removing {}", __func__, path);
    return rc;
}

// Deletes are sent in groups so that every request fits one packet.
constexpr size_t kDeleteIdsPerRequest = 702;

}  // namespace

void FileTransferWindow::DoFileDelete(int pane) {
    if (pane == 1 && (!fileManager_ || !fileList_))
        return;
    QTableView* table = pane == 0 ? tableView_local : tableView_remote;
    const QModelIndexList rows =
        table && table->selectionModel() ? table->selectionModel()->selectedRows(0)
                                         : QModelIndexList();
    if (rows.isEmpty()) {
        LOG_DEBUG("[{}] Nothing to delete", __func__);
        return;
    }
    // What the question is about is taken now: a listing that arrives while
    // it is open replaces the rows, and only entries that still exist
    // afterwards are deleted.
    const QString pickedFolder = remotePath_;
    std::vector<std::string> picked;  // remote: names in pickedFolder; local: paths
    for (const QModelIndex& row : rows) {
        if (pane == 1) {
            const int listIndex = RemoteListIndex(row);
            STFILEINFO info;
            if (listIndex >= 0 && fileList_->GetFileInfo(listIndex, info, kListAll))
                picked.push_back(info.name);
        } else {
            picked.push_back(localModel_->filePath(row).toStdString());
        }
    }
    const QString text = rows.size() == 1
                             ? tr("Are you sure you want to delete this file?")
                             : tr("Are you sure you want to delete these %1 file?").arg(rows.size());
    const QuestionResult answer = Question::Message(this, QMessageBox::Question, tr("Delete File"),
                                                    text, QMessageBox::Yes | QMessageBox::No);
    if (!answer.Answered() || answer.code == QMessageBox::No)
        return;
    if (pane == 1) {
        // The session may have gone while the question was open ("Connection
        // lost"): nothing goes to a manager the window no longer holds.
        if (!fileManager_ || !fileList_) {
            LOG_DEBUG("[{}] The file session ended; nothing deleted", __func__);
            return;
        }
        if (remotePath_ != pickedFolder) {
            LOG_DEBUG("[{}] The remote folder changed; nothing deleted", __func__);
            return;
        }
        std::vector<unsigned> ids;
        for (const std::string& name : picked) {
            STFILEINFO info;
            if (fileList_->FindFileInfo(name, info) && info.id >= 0)
                ids.push_back(static_cast<unsigned>(info.id));
        }
        if (ids.empty()) {
            LOG_DEBUG("[{}] Nothing to delete", __func__);
            return;
        }
        for (size_t at = 0; at < ids.size(); at += kDeleteIdsPerRequest) {
            const size_t end = std::min(ids.size(), at + kDeleteIdsPerRequest);
            const uint16_t rc = fileList_->RemoveFile(
                kListAll, std::vector<unsigned>(ids.begin() + at, ids.begin() + end));
            if (rc != 0)
                LOG_DEBUG("[{}] [{}] DoFileDelete ...failed to delete rc({})", __func__, pane, rc);
        }
        return;
    }
    for (const std::string& path : picked) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;  // gone while the question was open
        // Children first, links removed as links and never followed.
        if (::nftw(path.c_str(), unlink_cb, 64, FTW_DEPTH | FTW_PHYS) != 0)
            LOG_ERROR("[{}] Remove failed", __func__);
        else
            LOG_DEBUG("[{}] '{}' removed", __func__, path);
    }
}

void FileTransferWindow::DoFileNewFolder(int pane) {
    // Without a session there is no remote side to ask.
    if (pane == 1 && (!fileManager_ || !fileList_))
        return;
    QString name;
    const QuestionResult answer =
        Question::Text(this, tr("Creating New Folder"), tr("Folder Name:"), QString(), &name);
    if (!answer.Is(QDialog::Accepted) || name.isEmpty())
        return;
    if (pane == 1 && (!fileManager_ || !fileList_))
        return;  // the session went away while the name was asked
    const std::string n = name.toStdString();
    bool created;
    if (pane == 1)
        created = fileList_ && fileList_->CreateFolder(kListFolders, n, nullptr, nullptr);
    else
        created = CreateLocalFolder(kListFolders, n, nullptr, nullptr);
    if (!created) {
        LOG_DEBUG("[{}] [{}] CreateFolder ...failed to create folder [{}]", __func__, pane, n);
        Question::Message(this, QMessageBox::Warning, windowTitle(), tr("Failed to create folder."));
        return;
    }
    LOG_DEBUG("[{}] [{}] CreateFolder ...new folder [{}]", __func__, pane, n);
}

bool FileTransferWindow::CreateLocalFolder(uint8_t kind, const std::string& name,
                                           const char* parent, const FolderTimes* times) {
    if ((kind != 2 && kind != 4) || name.empty())
        return false;
    // A typed name is one folder, never a path.
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    const std::string base =
        parent ? std::string(parent) : localModel_->rootPath().toStdString();
    const std::string path = base + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return false;
    const int rc = ::mkdir(path.c_str(), 0775);
    if (rc != 0) {
        LOG_DEBUG("[{}] CreateLocalFolder failed!! ({}) \n", __func__, rc);
        return false;
    }
    if (times) {
        uint64_t created = 0, modified = 0, accessed = 0;
        MakeUInt64(&created, times->createLow, times->createHigh);
        MakeUInt64(&modified, times->modifyLow, times->modifyHigh);
        MakeUInt64(&accessed, times->accessLow, times->accessHigh);
        if (SaveBufferToFile(path, created, modified, accessed))
            LOG_DEBUG("[{}] CreateLocalFolder - update new folder time..({})", __func__, true);
        else
            LOG_DEBUG("[{}] CreateLocalFolder - failed to update new folder time..", __func__);
    }
    return true;
}

bool FileTransferWindow::IsFileSizeSupported(uint64_t size) const {
    bool large = offSession_;
    if (!large) {
        if (std::shared_ptr<Session> session = screenSession_.lock())
            large = session->IsFeatureSupported(24);
    }
    return large ? size < 0x1000000000ULL : size < 0xFFFFFFFFULL;
}

bool FileTransferWindow::TargetExists(int targetPane, const std::string& name,
                                      const std::string& targetFolder) {
    if (name.empty())
        return false;
    if (targetPane == 1)
        return fileList_ && targetFolder == remotePath_.toStdString() && fileList_->Exists(name);
    if (targetPane == 0) {
        const bool folder = fileList_ && fileList_->IsFolderName(name);
        struct stat st {};
        if (::stat((targetFolder + "/" + name).c_str(), &st) != 0)
            return false;
        return folder ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode);
    }
    return false;
}

int FileTransferWindow::ConfirmOverwrite(int targetPane, const std::string& name,
                                         const std::string& targetFolder, bool* applyToAll) {
    if (name.empty())
        return 0;
    if (targetPane == 1) {
        if (targetFolder != remotePath_.toStdString() || !fileList_ || !fileList_->Exists(name))
            return 1;
    } else if (targetPane == 0) {
        const bool sourceFolder = fileList_ && fileList_->IsFolderName(name);
        struct stat st {};
        if (::stat((targetFolder + "/" + name).c_str(), &st) != 0)
            return 1;
        if (S_ISDIR(st.st_mode) != sourceFolder)
            return 1;
    } else {
        return 1;
    }
    auto* box = new QMessageBox(
        QMessageBox::Question, windowTitle(),
        tr("This will overwrite an existing file (%1). Are you sure?").arg(QText(name)),
        QMessageBox::Ok | QMessageBox::Cancel, this);
    box->button(QMessageBox::Ok)->setText(tr("Overwrite"));
    box->button(QMessageBox::Cancel)->setText(tr("Skip"));
    box->setDefaultButton(QMessageBox::Ok);
    auto* all = new QCheckBox(tr("Apply to all remaining files"), box);
    box->setCheckBox(all);
    const QuestionResult answer = Question::Ask(this, box);
    if (!answer.Answered())
        return -1;
    // The box is deleted only once control is back in the event loop.
    if (applyToAll)
        *applyToAll = all->isChecked();
    return answer.code == QMessageBox::Ok ? 2 : 0;
}

void FileTransferWindow::DoFileTransfer(int sourcePane, int targetPane) {
    if (!fileManager_ || !fileList_)
        return;
    const bool upload = sourcePane == 0;
    const std::string localRoot = localModel_ ? localModel_->rootPath().toStdString() : "";
    const std::string remote = remotePath_.toStdString();
    const std::string targetFolder = upload ? remote : localRoot;
    if (targetFolder.empty())
        return;
    if (progress_) {
        LOG_DEBUG("[{}] a transfer is already running", __func__);
        return;
    }
    const std::string sourceFolder = upload ? localRoot : remote;
    QTableView* table = upload ? tableView_local : tableView_remote;
    const QModelIndexList rows =
        table && table->selectionModel() ? table->selectionModel()->selectedRows(0)
                                         : QModelIndexList();
    // The selection is taken before any question opens: a listing that
    // arrives while one is open replaces the rows.
    struct Pick {
        std::string name;
        std::string localPath;
        uint64_t size = 0;
        int localRow = -1;
        bool localDir = false;
        uint64_t localSize = 0;
        STFILEINFO remote;
    };
    std::vector<Pick> picks;
    for (const QModelIndex& row : rows) {
        Pick pick;
        if (upload) {
            const QFileInfo info(localModel_->filePath(row));
            pick.localPath = info.filePath().toStdString();
            pick.name = info.fileName().toStdString();
            pick.size = info.isDir() ? 0 : static_cast<uint64_t>(info.size());
            pick.localRow = row.row();
            pick.localDir = localModel_->isDir(row);
            // The run counts the bytes it moved from the records.
            if (!pick.localDir)
                pick.localSize = static_cast<uint64_t>(std::max<qint64>(localModel_->size(row), 0));
        } else {
            const int listIndex = RemoteListIndex(row);
            if (listIndex < 0 || !fileList_ ||
                !fileList_->GetFileInfo(listIndex, pick.remote, kListAll))
                continue;
            pick.name = pick.remote.name;
            pick.size = fileList_->GetFileSize(kListAll, static_cast<unsigned>(listIndex));
        }
        picks.push_back(std::move(pick));
    }
    std::vector<std::pair<int, STFILEINFO*>> items;
    std::vector<std::string> itemNames;  // beside items, for the check after the questions
    auto dropItems = [&items] {
        for (auto& item : items)
            delete item.second;
        items.clear();
    };
    int lastAnswer = -1;
    bool applyToAll = false;
    bool asked = false;
    for (const Pick& pick : picks) {
        const std::string& name = pick.name;
        // The remote computer names what will be written here: a name
        // that leaves the target folder ends the command.
        if (!upload && !IsSafeRemoteName(name)) {
            dropItems();
            Question::Message(this, QMessageBox::Warning, tr("File Transfer"),
                              tr("Invalid file name from the remote computer: %1").arg(QText(name)));
            return;
        }
        if (!IsFileSizeSupported(pick.size)) {
            LOG_ERROR("[{}] Abort trasnferring of the file size is more than 64 GB. ", __func__);
            dropItems();
            Question::Message(this, QMessageBox::Warning, tr("File Transfer"),
                              tr("Files larger than 64GB are not supported"));
            return;
        }
        bool take;
        if (applyToAll) {
            take = !(lastAnswer == 0 && TargetExists(targetPane, name, targetFolder));
        } else {
            lastAnswer = ConfirmOverwrite(targetPane, name, targetFolder, &applyToAll);
            if (lastAnswer < 0) {
                // The window was closed or deleted while asking: the command
                // ends, and nothing of the window is touched.
                dropItems();
                return;
            }
            asked = asked || lastAnswer != 1;
            take = lastAnswer != 0;
            if (lastAnswer == 1)
                applyToAll = false;
        }
        if (!take)
            continue;
        auto* record = new STFILEINFO;
        if (upload) {
            record->id = pick.localRow;
            record->name = name;
            record->attributes = pick.localDir ? 0x10 : 0;
            record->size = pick.localSize;
        } else {
            *record = pick.remote;
        }
        items.emplace_back(record->id, record);
        itemNames.push_back(upload ? pick.localPath : name);
    }
    // A listing may have arrived while a question was open: only entries
    // that still exist are transferred, with their current records.
    if (asked) {
        std::vector<std::pair<int, STFILEINFO*>> kept;
        for (size_t i = 0; i < items.size(); ++i) {
            STFILEINFO* record = items[i].second;
            bool exists;
            if (upload) {
                struct stat st {};
                exists = ::lstat(itemNames[i].c_str(), &st) == 0;
            } else {
                STFILEINFO current;
                exists = fileList_ && remotePath_.toStdString() == sourceFolder &&
                         fileList_->FindFileInfo(itemNames[i], current);
                if (exists)
                    *record = current;
            }
            if (!exists) {
                LOG_DEBUG("[{}] '{}' is gone; not transferred", __func__, itemNames[i]);
                delete record;
                continue;
            }
            kept.emplace_back(record->id, record);
        }
        items.swap(kept);
    }
    if (items.empty()) {
        LOG_ERROR("[{}] Abort trasnferring of empty data", __func__);
        return;
    }
    LOG_DEBUG("[{}] Transfer List: ", __func__);
    for (auto& item : items)
        LOG_DEBUG("[{}] {}", __func__, item.second->name);
    // The run holds the session's engine and the session itself (the
    // engine's connection details come from it) until its dialog is gone.
    std::shared_ptr<FTCTaskManager> engine = sessionTasks_.lock();
    std::shared_ptr<Session> session = CurrentSession();
    if (!engine && session) {
        engine = session->GetFTCTaskMgr();
        SetTaskManager(engine);
    }
    auto* dialog = new FileProgress(this, fileManager_.get(), engine.get(), 0, progressOptions_);
    // Queued: the dialog is still inside its end when it says so.
    connect(dialog, &FileProgress::TransferEnded_signal, this,
            &FileTransferWindow::OnFileProgressNotify, Qt::QueuedConnection);
    if (engine) {
        // Held by a connection of the dialog alone (no receiver whose end
        // could drop it early): it goes after the dialog's destructor
        // has stopped its task; the engine goes before its session. When
        // the session stopped the engine meanwhile, this is its last holder,
        // and ending an engine joins its threads, which may sit in a write
        // to a stalled link: the hold is let go on the reaper thread, where
        // the session's own end runs too.
        struct RunHold {
            std::shared_ptr<Session> session;
            std::shared_ptr<FTCTaskManager> engine;
        };
        auto hold = std::make_shared<RunHold>(RunHold{std::move(session), std::move(engine)});
        connect(dialog, &QObject::destroyed, [hold] {
            SessionReaper::Post([run = std::move(*hold)]() mutable {
                run.engine.reset();
                run.session.reset();
            });
        });
    }
    progress_ = dialog;
    dialog->show();
    dialog->StartTransfer(upload, &items, sourceFolder, targetFolder);
    // The tree copied the records.
    dropItems();
}
