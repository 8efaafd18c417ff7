// The window's file operations: delete and new folder on both sides, the
// size limit, the overwrite question, refused remote names and the end of
// a run as the window hears it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>

#include "FileWindowView.h"
#include "OffGui.h"
#include "FileManagerTestSupport.h"
#include "Modal.h"
#include "TestSupport.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileList.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileProgress.h"
#include "filemanager/FileTransferWindow.h"
#include "ftc/DataPacket.h"
#include "session/SessionReaper.h"

namespace {

using fmtest::App;
using fmtest::Until;

// Answers the next message box as soon as it shows: records its text, ticks
// its check box when asked and presses the button whose text is given (or
// the first one). A question that never comes is looked for until the
// Answer goes.
struct Answer {
    QString text;
    int count = 0;
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
};
void AnswerNext(Answer* seen, const QString& button, bool tick = false) {
    testsupport::OnModal(
        [=](QWidget* modal) {
            auto* box = static_cast<QMessageBox*>(modal);
            seen->text = box->text();
            ++seen->count;
            if (tick && box->checkBox())
                box->checkBox()->setChecked(true);
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button || button.isEmpty()) {
                    b->click();
                    return;
                }
        },
        [](QWidget* modal) { return qobject_cast<QMessageBox*>(modal) != nullptr; },
        seen->owner.get());
}

// Answers each of the next `times` overwrite questions the same way,
// counting them.
void AnswerAll(Answer* seen, const QString& button, bool tick, int times) {
    for (int i = 0; i < times; ++i)
        AnswerNext(seen, button, tick);
}

class OpsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() + "/home";
        ::mkdir(home.c_str(), 0700);
        const std::string run = dir.path() + "/run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        SetAppDir(dir.path());
        ReleaseUserSettings();
        App();
        options.progress = fmtest::QuickProgress();
        computer.name = "Workstation";
        computer.dev_uuid = "uuid-ops";
        computer.os = 3;
    }
    void TearDown() override {
        delete window.data();
        Until([] { return false; }, 20);
        session.reset();
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    }
    // An in-session window over a recording manager ('/' separator), its
    // screen session without large files unless told.
    void Open() {
        manager = std::make_shared<FileManager>(wire, 0);
        session = fmtest::SessionOver(manager, computer.dev_uuid);
        window = new FileTransferWindow(session, computer, nullptr, options);
        window->show();
        window->InitFileSession();
    }
    void RemoteFolder(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& entries,
                      uint64_t size = 10) {
        auto* shares = new FM_ParamShares;
        shares->m_nResult = 0;
        FM_Share d;
        d.m_csFileName = "root";
        d.m_csSharePath = "/";
        shares->m_lstShares.push_back(d);
        window->UpdateRemoteModel(shares);
        window->ChangeRemotePath(path, true);
        Relist(path, entries, size);
    }
    // A new listing of the folder shown, as the remote computer sends it.
    void Relist(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& entries,
                uint64_t size = 10) {
        auto* files = new FM_ParamFiles;
        files->m_nResult = 0;
        files->m_csRoot = "";
        files->m_csFolder = path;
        int i = 0;
        for (auto& e : entries) {
            FM_File f;
            f.m_nIndex = i++;
            f.m_csFileName = e.first;
            f.m_nAttributes = e.second;
            f.m_nSize = size;
            files->m_lstFiles.push_back(f);
        }
        window->UpdateRemoteModel(files);
        // A large listing goes into the table between events: the table
        // shows it (".." first) once the whole of it is in.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Table("tableView_remote")->model()->rowCount() > 0; },
                                    testsupport::kWaitLimitMs));
    }
    // The result of a delete sent earlier: the window lists its folder again.
    void EarlierDeleteLands() {
        auto* done = new FM_ParamDeleteFile;
        done->m_nResult = 0;
        window->UpdateRemoteModel(done);
    }
    QTableView* Table(const char* name) { return window->findChild<QTableView*>(name); }
    void SelectRemote(const std::function<bool(const QString&)>& pick) {
        auto* table = Table("tableView_remote");
        table->selectionModel()->clearSelection();
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            const QModelIndex i = table->model()->index(r, 0);
            if (pick(i.data().toString()))
                table->selectionModel()->select(
                    i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    void ShowLocal(const std::string& folder, int rows) {
        window->OpenLocalFolder(QString::fromStdString(folder));
        auto* model = testsupport::LocalPaneModel(window);
        auto* table = Table("tableView_local");
        ASSERT_TRUE(Until([&] { return model->rowCount(table->rootIndex()) == rows; }));
    }
    void SelectLocal(const std::vector<std::string>& paths) {
        auto* model = testsupport::LocalPaneModel(window);
        auto* table = Table("tableView_local");
        table->selectionModel()->clearSelection();
        for (const auto& p : paths)
            table->selectionModel()->select(model->index(QString::fromStdString(p)),
                                            QItemSelectionModel::Select |
                                                QItemSelectionModel::Rows);
    }

    testsupport::TempDir dir;
    std::string home;
    QxsInstanceInfo computer;
    std::shared_ptr<fmtest::RecordingFileSession> wire =
        std::make_shared<fmtest::RecordingFileSession>();
    std::shared_ptr<FileManager> manager;
    std::shared_ptr<Session> session;
    FileTransferWindow::Options options;
    QPointer<FileTransferWindow> window;
};

using testsupport::WriteFile;

// The number of files the transfer dialog says the run holds, as its label
// shows it once counting is done ("N file(s) / M directory(s) need to
// transfer", then "(File i of N)"); -1 before that.
int FilesShown(const FileProgress* dialog) {
    static const QRegularExpression counted(QStringLiteral(
        "(\\d+) file\\(s\\) / \\d+ directory\\(s\\) need to transfer|\\(File \\d+ of (\\d+)\\)"));
    const QRegularExpressionMatch m = counted.match(dialog->labelText());
    if (!m.hasMatch())
        return -1;
    return (m.captured(1).isEmpty() ? m.captured(2) : m.captured(1)).toInt();
}

}  // namespace

TEST_F(OpsFixture, RemoteDeleteAsksAndSendsInGroups) {
    Open();
    std::vector<std::pair<std::string, uint32_t>> many;
    for (int i = 0; i < 800; ++i)
        many.emplace_back("f" + std::to_string(i), 0);
    RemoteFolder("/data", many);
    SelectRemote([](const QString& n) { return n == "f1"; });
    Answer seen;
    const size_t before = wire->Count(0x14);
    AnswerNext(&seen, "&No");
    window->DoFileDelete(1);
    EXPECT_EQ(seen.text, "Are you sure you want to delete this file?");
    EXPECT_EQ(wire->Count(0x14), before);

    SelectRemote([](const QString& n) { return n != ".."; });
    AnswerNext(&seen, "&Yes");
    window->DoFileDelete(1);
    EXPECT_EQ(seen.text, "Are you sure you want to delete these 800 file?");
    EXPECT_EQ(wire->Count(0x14), before + 2);
}

TEST_F(OpsFixture, LocalDeleteRemovesTheTreeButNotALinksTarget) {
    const std::string work = home + "/work";
    ::mkdir(work.c_str(), 0755);
    ::mkdir((work + "/tree").c_str(), 0755);
    ::mkdir((work + "/tree/sub").c_str(), 0755);
    WriteFile(work + "/tree/sub/a", "a");
    const std::string outside = dir / "outside";
    ::mkdir(outside.c_str(), 0755);
    WriteFile(outside + "/keep", "keep");
    ASSERT_EQ(::symlink(outside.c_str(), (work + "/tree/link").c_str()), 0);
    Open();
    ShowLocal(work, 1);
    SelectLocal({work + "/tree"});
    Answer seen;
    AnswerNext(&seen, "&Yes");
    window->DoFileDelete(0);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.text, "Are you sure you want to delete this file?");
    struct stat st {};
    EXPECT_NE(::lstat((work + "/tree").c_str(), &st), 0);
    EXPECT_EQ(::lstat((outside + "/keep").c_str(), &st), 0);
}

TEST_F(OpsFixture, NewLocalFolderTwiceFailsTheSecondTime) {
    const std::string work = home + "/nf";
    ::mkdir(work.c_str(), 0755);
    Open();
    ShowLocal(work, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Answer seen;
        testsupport::OnModal(
            [](QWidget* modal) {
                auto* input = static_cast<QInputDialog*>(modal);
                input->setTextValue("made");
                input->accept();
            },
            [](QWidget* modal) { return qobject_cast<QInputDialog*>(modal) != nullptr; },
            seen.owner.get());
        AnswerNext(&seen, "");
        window->DoFileNewFolder(0);
        if (attempt == 0) {
            Until([] { return false; }, 300);
            EXPECT_EQ(seen.count, 0);
        } else {
            EXPECT_TRUE(Until([&] { return seen.count > 0; }));
            EXPECT_EQ(seen.text, "Failed to create folder.");
        }
    }
    struct stat st {};
    EXPECT_EQ(::stat((work + "/made").c_str(), &st), 0);
}

TEST_F(OpsFixture, SizeLimits) {
    Open();
    EXPECT_TRUE(window->IsFileSizeSupported(4294967294ULL));
    EXPECT_FALSE(window->IsFileSizeSupported(4294967295ULL));
    session->SetFeature(24, true);  // the agent takes large files
    EXPECT_TRUE(window->IsFileSizeSupported(68719476735ULL));
    EXPECT_FALSE(window->IsFileSizeSupported(68719476736ULL));
    delete window.data();
    window = new FileTransferWindow(computer, nullptr);
    EXPECT_TRUE(window->IsFileSizeSupported(68719476735ULL));
    EXPECT_FALSE(window->IsFileSizeSupported(68719476736ULL));
}

TEST_F(OpsFixture, OversizedRemoteFileEndsTheWholeCommand) {
    Open();
    RemoteFolder("/data", {{"huge", 0}, {"small", 0}}, 4294967295ULL);
    SelectRemote([](const QString& n) { return n != ".."; });
    Answer seen;
    AnswerNext(&seen, "");
    window->DoFileTransfer(1, 0);
    EXPECT_EQ(seen.text, "Files larger than 64GB are not supported");
    EXPECT_EQ(testsupport::OpenTransferDialog(window), nullptr);
}

TEST_F(OpsFixture, RemoteParentRowIsNeverDownloaded) {
    Open();
    RemoteFolder("/data", {{"ok", 0}});
    SelectRemote([](const QString& n) { return true; });
    Answer seen;
    AnswerNext(&seen, "");
    window->DoFileTransfer(1, 0);
    EXPECT_EQ(seen.text, "Invalid file name from the remote computer: ..");
    EXPECT_EQ(testsupport::OpenTransferDialog(window), nullptr);
}

TEST_F(OpsFixture, UploadAtTheDrivesDoesNothing) {
    const std::string work = home + "/up";
    ::mkdir(work.c_str(), 0755);
    WriteFile(work + "/a", "a");
    Open();
    ShowLocal(work, 1);
    SelectLocal({work + "/a"});
    Answer seen;
    AnswerNext(&seen, "");
    window->DoFileTransfer(0, 1);
    Until([] { return false; }, 120);
    EXPECT_EQ(seen.count, 0);
    EXPECT_EQ(testsupport::OpenTransferDialog(window), nullptr);
}

TEST_F(OpsFixture, OverwriteQuestionAndApplyToAll) {
    const std::string work = home + "/ow";
    ::mkdir(work.c_str(), 0755);
    for (const char* n : {"a", "b", "c", "d"})
        WriteFile(work + "/" + n, n);
    struct Row {
        QString button;
        bool tick;
        int asked;
        unsigned files;
    } rows[] = {
        {"Skip", true, 1, 2},        // b asked, d skipped silently: a and c go
        {"Overwrite", true, 1, 4},   // b asked, d taken without asking
        {"Skip", false, 2, 2},       // asked for b and for d
    };
    // Slow steps: the run is read back after counting, before the first
    // file would need a task manager.
    options.progress = fmtest::QuickProgress(300);
    for (const Row& row : rows) {
        Open();
        RemoteFolder("/data", {{"b", 0}, {"d", 0}});
        ShowLocal(work, 4);
        SelectLocal({work + "/a", work + "/b", work + "/c", work + "/d"});
        Answer seen;
        AnswerAll(&seen, row.button, row.tick, 2);
        window->DoFileTransfer(0, 1);
        EXPECT_EQ(seen.count, row.asked) << row.button.toStdString();
        EXPECT_EQ(seen.text, row.asked == 1
                                 ? "This will overwrite an existing file (b). Are you sure?"
                                 : "This will overwrite an existing file (d). Are you sure?");
        QPointer<FileProgress> dialog = testsupport::OpenTransferDialog(window);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(Until([&] { return !dialog || FilesShown(dialog) >= 0; }));
        ASSERT_TRUE(dialog);
        EXPECT_EQ(FilesShown(dialog), static_cast<int>(row.files)) << row.button.toStdString();
        dialog->EndTransfer(0);
        Until([] { return false; }, 400);
        delete window.data();
    }
}

TEST_F(OpsFixture, RemoteFolderOverLocalFileAsksNothing) {
    const std::string work = home + "/rf";
    ::mkdir(work.c_str(), 0755);
    WriteFile(work + "/docs", "a file");
    Open();
    ShowLocal(work, 1);
    RemoteFolder("/data", {{"docs", 0x10}});
    SelectRemote([](const QString& n) { return n == "docs"; });
    Answer seen;
    AnswerNext(&seen, "");
    window->DoFileTransfer(1, 0);
    Until([] { return false; }, 120);
    EXPECT_EQ(seen.count, 0);
    ASSERT_NE(testsupport::OpenTransferDialog(window), nullptr);
    testsupport::OpenTransferDialog(window)->EndTransfer(0);
}

TEST_F(OpsFixture, EndOfARunAsTheWindowHearsIt) {
    Open();
    RemoteFolder("/data", {{"x", 0}});
    const size_t lists = wire->Count(0x12);
    window->OnFileProgressNotify(0, std::string());
    EXPECT_EQ(wire->Count(0x12), lists + 1);
    Answer seen;
    AnswerNext(&seen, "");
    window->OnFileProgressNotify(2, "Disk full on peer");
    EXPECT_EQ(seen.text, "Disk full on peer");
    seen = Answer();
    AnswerNext(&seen, "");
    window->OnFileProgressNotify(2, std::string());
    Until([] { return false; }, 120);
    EXPECT_EQ(seen.count, 0);
}

namespace {

// Runs `during` once the next question is on screen, inside its loop; a
// question the program failed to end is closed at the limit so that the
// test ends and reports it.
struct DuringQuestion {
    explicit DuringQuestion(std::function<void(QDialog*)> during) : during_(std::move(during)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!box || asked)
                return;
            asked = box;
            during_(box);
        });
        poll_.start(2);
        limit_.setSingleShot(true);
        QObject::connect(&limit_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                leftOpen = true;
                box->reject();
            }
        });
        limit_.start(testsupport::kWaitLimitMs);
    }
    QPointer<QDialog> asked;
    bool leftOpen = false;

private:
    std::function<void(QDialog*)> during_;
    QTimer poll_;
    QTimer limit_;
};

void Press(QDialog* dialog, const QString& text) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog))
        for (QAbstractButton* b : box->buttons())
            if (b->text() == text)
                b->click();
}

}  // namespace

// Every question of the window, open while the window is closed the way the
// program closes it (the main window's notice that the computer's file
// session ends: the window closes itself 300 ms later and is deleted). The
// question ends as cancelled, nothing is touched after the deletion, and
// nothing the question asked about is done.
TEST_F(OpsFixture, ClosingTheWindowWhileItAsksCancelsTheQuestion) {
    const std::string work = home + "/closing";
    ::mkdir(work.c_str(), 0755);
    WriteFile(work + "/b", "b");
    struct Row {
        const char* name;
        std::function<void()> ask;
    } rows[] = {
        {"delete", [this] {
             SelectRemote([](const QString& n) { return n == "a"; });
             window->DoFileDelete(1);
         }},
        {"overwrite", [this] {
             SelectRemote([](const QString& n) { return n == "b"; });
             window->DoFileTransfer(1, 0);
         }},
        {"new folder", [this] { window->DoFileNewFolder(1); }},
        {"operation error", [this] {
             auto* reply = new FM_ParamDeleteFile;
             reply->m_nResult = 5;
             window->UpdateRemoteModel(reply);
         }},
        {"end of a run", [this] { window->OnFileProgressNotify(2, "Disk full on peer"); }},
    };
    for (const Row& row : rows) {
        Open();
        RemoteFolder("/data", {{"a", 0}, {"b", 0}});
        ShowLocal(work, 1);
        const size_t deletes = wire->Count(0x14);
        DuringQuestion during([this](QDialog*) { window->CloseFTC(computer.dev_uuid); });
        row.ask();
        EXPECT_TRUE(during.asked) << row.name;
        EXPECT_FALSE(during.leftOpen) << row.name;
        ASSERT_TRUE(Until([&] { return window.isNull() && during.asked.isNull(); })) << row.name;
        EXPECT_EQ(wire->Count(0x14), deletes) << row.name;
    }
}

// A listing that arrives while the delete question is open reorders the
// folder and drops one of the selected entries: only the entry that still
// exists is deleted, by its index in the new listing.
TEST_F(OpsFixture, ListingDuringTheDeleteQuestionDeletesOnlyWhatStillExists) {
    Open();
    RemoteFolder("/data", {{"a", 0}, {"b", 0}, {"c", 0}});
    SelectRemote([](const QString& n) { return n == "b" || n == "c"; });
    DuringQuestion during([this](QDialog* box) {
        // An earlier delete's result lands: the folder is listed again.
        EarlierDeleteLands();
        Relist("/data", {{"c", 0}, {"a", 0}});
        Press(box, "&Yes");
    });
    window->DoFileDelete(1);
    ASSERT_TRUE(during.asked);
    EXPECT_FALSE(during.leftOpen);
    const auto deletes = wire->DeleteIndexes();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0], std::vector<uint16_t>{0});
}

// The same during an overwrite question of a download: an entry selected
// before the question and gone after it is not transferred.
TEST_F(OpsFixture, ListingDuringTheOverwriteQuestionTransfersOnlyWhatStillExists) {
    const std::string work = home + "/relist";
    ::mkdir(work.c_str(), 0755);
    WriteFile(work + "/b", "old b");
    // Slow steps: the run is read back after counting.
    options.progress = fmtest::QuickProgress(300);
    Open();
    ShowLocal(work, 1);
    RemoteFolder("/data", {{"a", 0}, {"b", 0}, {"c", 0}});
    SelectRemote([](const QString& n) { return n != ".."; });
    DuringQuestion during([this](QDialog* box) {
        EarlierDeleteLands();
        Relist("/data", {{"c", 0}, {"b", 0}});
        Press(box, "Overwrite");
    });
    window->DoFileTransfer(1, 0);
    ASSERT_TRUE(during.asked);
    EXPECT_FALSE(during.leftOpen);
    QPointer<FileProgress> dialog = testsupport::OpenTransferDialog(window);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(Until([&] { return !dialog || FilesShown(dialog) > 0; }));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(FilesShown(dialog), 2) << dialog->labelText().toStdString();
    dialog->EndTransfer(0);
}
