// Copying files through the session's file window, as a user does it,
// against the demo scene: the agent's file manager serves a sample folder as
// drive C:, and the session's file-transfer connections reach ftc_peer
// through a relay double. A 20 MiB file of non-repeating bytes is copied
// from the remote computer and another one to it, each compared byte for
// byte by digest; then a download onto a file that is already there is cut
// midway the way a failing network cuts it, and the file there must keep
// its old bytes. Uploads stopped midway, by Cancel or by closing the
// session window, leave nothing on the remote computer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWidgetAction>
#include <algorithm>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "FileWindowView.h"
#include "OffGui.h"
#include "CoreTestSupport.h"
#include "E2EFiles.h"
#include "E2EProgram.h"
#include "E2ESupport.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "common/UserSettings.h"
#include "filemanager/FileProgress.h"
#include "filemanager/FileTransferWindow.h"
#include "mainwindow/QXC_MainWindow.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "ui_QXC_MainWindow.h"
#include "window/VideoPresenter.h"
#include "Wait.h"

using namespace e2e;

namespace {

constexpr uint64_t kBig = 20ull * 1024 * 1024;

// The row of a table whose first column shows `name`.
QModelIndex RowNamed(QTableView* table, const QString& name) {
    QAbstractItemModel* model = table->model();
    const QModelIndex root = table->rootIndex();
    for (int r = 0; model && r < model->rowCount(root); ++r) {
        const QModelIndex i = model->index(r, 0, root);
        if (i.data().toString() == name)
            return i;
    }
    return {};
}

std::string RowNames(QTableView* table) {
    std::string all;
    QAbstractItemModel* model = table->model();
    for (int r = 0; model && r < model->rowCount(table->rootIndex()); ++r)
        all += "[" + model->index(r, 0, table->rootIndex()).data().toString().toStdString() + "] ";
    return all;
}

class FileCopy : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The cut step expects the failed run's error box.
        promptsAreFaults_ = false;
    }
    // The overwrite question is answered as the user would answer it, and
    // so is the question whether to abort a run.
    bool Answer(QWidget* modal) override {
        if (qobject_cast<FileProgress*>(modal))
            return true;
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box && box->text().contains(QStringLiteral("overwrite an existing file"))) {
            ++overwriteQuestions_;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QStringLiteral("Overwrite")) {
                    b->click();
                    return true;
                }
        }
        if (box && box->text().contains(QStringLiteral("Abort transfer")) &&
            box->button(QMessageBox::Yes)) {
            box->button(QMessageBox::Yes)->click();
            return true;
        }
        return false;
    }

    // Selects the rows named in one pane and clicks the arrow that copies
    // them to the other pane; waits for the run's dialog to come and go.
    // False when the run never started or never ended.
    bool CopyAcross(FileTransferWindow* ftw, bool toLocal, const QString& name, int ms,
                    const std::string& shot = std::string()) {
        QPointer<FileProgress> dialog = StartCopy(ftw, toLocal, name);
        if (!dialog)
            return false;
        if (!shot.empty()) {
            // The run as the user watches it, for a look after the test.
            Pump(300);
            testsupport::RunChild({"/usr/bin/import", "-window", "root",
                                   testsupport::ArtifactPath(shot)});
        }
        return WaitFor([&] { return dialog.isNull(); }, ms);
    }

    // Selects the row and clicks the arrow; the run's dialog, or null.
    QPointer<FileProgress> StartCopy(FileTransferWindow* ftw, bool toLocal, const QString& name) {
        auto* table = ftw->findChild<QTableView*>(toLocal ? "tableView_remote" : "tableView_local");
        auto* arrow = ftw->findChild<QToolButton*>(toLocal ? "toolButton_to_local"
                                                           : "toolButton_to_remote");
        if (!table || !arrow)
            return nullptr;
        const QModelIndex row = RowNamed(table, name);
        if (!row.isValid()) {
            std::cout << "[  NOTE    ] no row " << name.toStdString() << ": "
                      << RowNames(table) << "\n";
            return nullptr;
        }
        table->setFocus();
        table->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect |
                                                 QItemSelectionModel::Rows);
        if (!WaitFor([&] { return arrow->isEnabled(); }, testsupport::kWaitLimitMs)) {
            std::cout << "[  NOTE    ] the copy arrow stays disabled\n";
            return nullptr;
        }
        arrow->click();
        return testsupport::OpenTransferDialog(ftw);
    }

    // The program signed in to the scene and connected to its first
    // computer, whose file side goes to `remote`; null (the failure
    // recorded) when a step fails.
    VideoPresenter* SignInAndConnect(const Scene& scene, const std::string& sceneDir, FileSide* remote) {
        const std::vector<FileSide> sides = FileSides(sceneDir);
        if (sides.empty() || sides.front().uuid != scene.computers[0].uuid) {
            ADD_FAILURE() << "the scene names no files of its first computer";
            return nullptr;
        }
        *remote = sides.front();
        if (remote->ftcControl <= 0) {
            ADD_FAILURE() << "the scene started no ftc_peer";
            return nullptr;
        }
        scene.TrustForThisProcess();
        PointAt(scene);
        const ::testing::AssertionResult signedIn = SignIn(scene);
        if (!signedIn) {
            ADD_FAILURE() << signedIn.message();
            return nullptr;
        }
        std::string why;
        VideoPresenter* session = Connect(scene.computers[0], &why);
        if (!session)
            ADD_FAILURE() << why;
        return session;
    }

    // Waits for file transfer on the session, clicks the toolbar's File
    // Transfer button and double-clicks the remote drive, as a user does;
    // the window once it lists the sample folder, or null.
    FileTransferWindow* OpenFileWindow(VideoPresenter* session) {
        // The agent says file transfer is ready once the session is up.
        if (!WaitFor([&] {
                auto s = session->SessionRef().lock();
                return s && s->GetFileTransferStatus() == 1;
            }, 20000)) {
            ADD_FAILURE() << "file transfer never became ready\n" << LogTail();
            return nullptr;
        }
        // (The toolbar comes with the first picture.)
        QToolButton* ftcButton = nullptr;
        if (!WaitFor([&] {
                for (QWidgetAction* a : session->findChildren<QWidgetAction*>())
                    if (a->statusTip() == QStringLiteral("File Transfer"))
                        ftcButton = qobject_cast<QToolButton*>(a->defaultWidget());
                return ftcButton != nullptr;
            }, 20000)) {
            ADD_FAILURE() << "no File Transfer button on the session toolbar";
            return nullptr;
        }
        ftcButton->click();
        FileTransferWindow* ftw = nullptr;
        if (!WaitFor([&] {
                ftw = session->findChild<FileTransferWindow*>();
                return ftw && ftw->isVisible() && ftw->GetFileManager() != nullptr;
            }, 10000)) {
            ADD_FAILURE() << "no file window\n" << Prompts() << LogTail();
            return nullptr;
        }
        ftw->raise();
        auto* remoteTable = ftw->findChild<QTableView*>("tableView_remote");
        if (!remoteTable) {
            ADD_FAILURE() << "no remote pane";
            return nullptr;
        }
        // The remote pane shows the computer's drive; double-clicking it
        // lists the sample folder.
        if (!WaitFor([&] { return remoteTable->model()->rowCount(remoteTable->rootIndex()) > 0; },
                     15000)) {
            ADD_FAILURE() << "the remote pane shows no drive\n" << LogTail();
            return nullptr;
        }
        const QModelIndex drive = remoteTable->model()->index(0, 0, remoteTable->rootIndex());
        remoteTable->scrollTo(drive);
        const QPoint at = remoteTable->visualRect(drive).center();
        QTest::mouseClick(remoteTable->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(remoteTable->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        if (!WaitFor([&] { return RowNamed(remoteTable, "big.bin").isValid(); },
                     testsupport::kWaitLimitMs)) {
            ADD_FAILURE() << "remote rows: " << RowNames(remoteTable) << "\n" << Prompts() << LogTail();
            return nullptr;
        }
        return ftw;
    }

    // Shows `folder` in the local pane and waits until it lists `rows` rows.
    bool OpenLocal(FileTransferWindow* ftw, const std::string& folder, int rows) {
        auto* localTable = ftw->findChild<QTableView*>("tableView_local");
        ftw->OpenLocalFolder(QString::fromStdString(folder));
        return localTable && WaitFor([&] {
            return testsupport::LocalPaneModel(ftw)->rootPath() == QString::fromStdString(folder) &&
                   localTable->model()->rowCount(localTable->rootIndex()) == rows;
        }, 10000);
    }

    int overwriteQuestions_ = 0;
};

TEST_F(FileCopy, TwentyMiBEachWayAndACutDownloadKeepsTheFileThatWasThere) {
    QElapsedTimer clock;
    clock.start();
    const std::string sceneDir = dir_.path() + "/scene";
    Scene scene(sceneDir);
    ASSERT_TRUE(scene.Ready()) << scene.Output();
    // ---- Sign in and connect to the first computer (over the relay).
    FileSide remote;
    VideoPresenter* session = SignInAndConnect(scene, sceneDir, &remote);
    ASSERT_NE(session, nullptr);
    const std::string remoteBig = remote.folder + "/big.bin";
    ASSERT_EQ(FileSize(remoteBig), kBig);
    Ui::QXC_MainWindow& ui = *window_->Form();
    std::cout << "[  STEP    ] connected: " << clock.restart() << " ms\n";

    // ---- The toolbar's file-transfer button opens the file window, which
    // lists the computer's sample folder.
    FileTransferWindow* ftw = OpenFileWindow(session);
    ASSERT_NE(ftw, nullptr);
    auto* remoteTable = ftw->findChild<QTableView*>("tableView_remote");
    EXPECT_TRUE(RowNamed(remoteTable, "readme.txt").isValid());
    EXPECT_TRUE(RowNamed(remoteTable, "Photos").isValid());
    Pump(500);  // drawn before the picture is taken
    testsupport::RunChild({"/usr/bin/import", "-window", "root",
                           testsupport::ArtifactPath("e2e_file_window.png")});
    std::cout << "[  STEP    ] file window lists the remote folder: " << clock.restart() << " ms\n";

    auto openLocal = [&](const std::string& folder, int rows) { return OpenLocal(ftw, folder, rows); };

    // ---- Remote to local: 20 MiB arrive byte for byte.
    const std::string down = dir_.path() + "/down";
    ::mkdir(down.c_str(), 0700);
    ASSERT_TRUE(openLocal(down, 0));
    ASSERT_TRUE(CopyAcross(ftw, true, "big.bin", 60000, "e2e_file_download.png")) << Prompts() << LogTail();
    EXPECT_EQ(FileSize(down + "/big.bin"), kBig);
    EXPECT_EQ(FileDigest(down + "/big.bin"), FileDigest(remoteBig))
        << "the downloaded file differs from the remote one";
    EXPECT_TRUE(prompts_.empty()) << Prompts();
    std::cout << "[  STEP    ] 20 MiB downloaded: " << clock.restart() << " ms\n";

    // ---- Local to remote: 20 MiB of other bytes arrive byte for byte, and
    // the remote pane lists the new file.
    const std::string up = dir_.path() + "/up";
    ::mkdir(up.c_str(), 0700);
    ASSERT_TRUE(WriteSeededFile(up + "/up.bin", kBig, 0x5eed));
    ASSERT_TRUE(openLocal(up, 1));
    ASSERT_TRUE(CopyAcross(ftw, false, "up.bin", 60000)) << Prompts() << LogTail();
    // The agent keeps the file once the client's "closeFile" reaches it over
    // the session, which may be just after the dialog went.
    EXPECT_TRUE(WaitFor([&] { return FileSize(remote.folder + "/up.bin") == kBig; },
                        testsupport::kWaitLimitMs));
    EXPECT_EQ(FileDigest(remote.folder + "/up.bin"), FileDigest(up + "/up.bin"))
        << "the uploaded file differs from the local one";
    EXPECT_TRUE(WaitFor([&] { return RowNamed(remoteTable, "up.bin").isValid(); }, testsupport::kWaitLimitMs))
        << RowNames(remoteTable);
    EXPECT_TRUE(prompts_.empty()) << Prompts();
    std::cout << "[  STEP    ] 20 MiB uploaded: " << clock.restart() << " ms\n";

    // ---- A cut download onto a file that is there: the connection carrying
    // the third block closes mid-reply, every time it is asked for, as a
    // failing network would close it. The run ends and the file keeps its
    // old bytes.
    const std::string keep = dir_.path() + "/keep";
    ::mkdir(keep.c_str(), 0700);
    ASSERT_TRUE(WriteSeededFile(keep + "/big.bin", 3 * 1024 * 1024 + 17, 0x01d));
    const std::string oldDigest = FileDigest(keep + "/big.bin");
    ASSERT_TRUE(openLocal(keep, 1));
    const std::string faultAnswer = FtcControl(
        remote.ftcControl,
        R"({"cmd":"fault","request":"downloadBlock","block":2,"kind":"close","count":-1})");
    ASSERT_FALSE(faultAnswer.empty()) << "ftc_peer took no fault";
    const int overwriteBefore = overwriteQuestions_;
    const size_t promptsBefore = prompts_.size();
    const bool ended = CopyAcross(ftw, true, "big.bin", 90000);
    EXPECT_EQ(overwriteQuestions_, overwriteBefore + 1) << "the overwrite question was not asked";
    if (!ended) {
        // Still running after the limit: the user gives up with Cancel.
        std::cout << "[  NOTE    ] the cut download did not end by itself within 90 s\n";
        if (FileProgress* dialog = testsupport::OpenTransferDialog(ftw))
            dialog->reject();
        WaitFor([&] { return testsupport::OpenTransferDialog(ftw) == nullptr; }, testsupport::kWaitLimitMs);
    }
    EXPECT_TRUE(ended) << "the cut download never ended\n" << LogTail();
    // The user is told that the copy failed (the box opens as the progress
    // dialog goes, and the prompt watch sees it on its next turn).
    ASSERT_TRUE(WaitFor([&] { return prompts_.size() > promptsBefore; }, testsupport::kWaitLimitMs))
        << Prompts();
    ASSERT_EQ(prompts_.size(), promptsBefore + 1) << Prompts();
    EXPECT_EQ(prompts_.back().rfind("File Transfer", 0), 0u) << Prompts();
    EXPECT_EQ(FileSize(keep + "/big.bin"), 3u * 1024 * 1024 + 17);
    EXPECT_EQ(FileDigest(keep + "/big.bin"), oldDigest)
        << "the file that was there lost its bytes to a cut download";
    for (const std::string& name : FolderNames(keep))
        if (name != "big.bin") {
            std::cout << "[  NOTE    ] left in the target folder after the cut: " << name << "\n";
            EXPECT_EQ(name.front(), '.') << "a left-over file under a visible name: " << name;
        }
    std::cout << "[  STEP    ] cut download: " << clock.restart() << " ms; " << Prompts();

    // ---- Sign out: the windows close; the scene stops.
    ui.action_Log_out->trigger();
    EXPECT_TRUE(WaitFor([&] { return SessionWindow() == nullptr; }, testsupport::kWaitLimitMs));
    EndWindow();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    scene.Stop();
}

// The events of one kind ftc_peer noted so far.
std::vector<QJsonObject> PeerEvents(int control, const QString& kind) {
    std::vector<QJsonObject> out;
    const QJsonObject answer =
        QJsonDocument::fromJson(QByteArray::fromStdString(FtcControl(control, R"({"cmd":"events"})")))
            .object();
    for (const QJsonValue& v : answer.value("events").toArray())
        if (v.toObject().value("ev").toString() == kind)
            out.push_back(v.toObject());
    return out;
}

// The largest file waiting in a folder (0: none).
uint64_t LargestIn(const std::string& folder) {
    uint64_t most = 0;
    for (const std::string& name : FolderNames(folder))
        most = std::max(most, FileSize(folder + "/" + name));
    return most;
}

// An upload the user cancels ("Abort transfer?", Yes) and one whose session
// window the user closes while it runs: neither leaves a file, whole or in
// part, on the remote computer. The remote side gets the third block of
// every upload and never answers it, so each upload stays midway until it
// is stopped.
TEST_F(FileCopy, CancelledUploadsLeaveNothingOnTheRemoteComputer) {
    const std::string sceneDir = dir_.path() + "/scene";
    Scene scene(sceneDir);
    ASSERT_TRUE(scene.Ready()) << scene.Output();
    FileSide remote;
    VideoPresenter* session = SignInAndConnect(scene, sceneDir, &remote);
    ASSERT_NE(session, nullptr);
    ASSERT_FALSE(remote.staging.empty());
    Ui::QXC_MainWindow& ui = *window_->Form();
    FileTransferWindow* ftw = OpenFileWindow(session);
    ASSERT_NE(ftw, nullptr);

    ASSERT_FALSE(FtcControl(remote.ftcControl,
                            R"({"cmd":"fault","request":"uploadBlock","block":2,"kind":"noReply","count":-1})")
                     .empty());
    const std::string up = dir_.path() + "/up";
    ::mkdir(up.c_str(), 0700);
    ASSERT_TRUE(WriteSeededFile(up + "/cut.bin", kBig, 0xc07));
    ASSERT_TRUE(WriteSeededFile(up + "/gone.bin", kBig, 0x90e));
    ASSERT_TRUE(OpenLocal(ftw, up, 2));
    // Midway: the first two blocks (5 MiB each) are on the remote side.
    auto midway = [&] { return LargestIn(remote.staging) >= 2 * 5242880ull; };

    // ---- Cancel, confirmed.
    QPointer<FileProgress> dialog = StartCopy(ftw, false, "cut.bin");
    ASSERT_FALSE(dialog.isNull());
    ASSERT_TRUE(WaitFor(midway, testsupport::kWaitLimitMs)) << "the upload never got midway\n" << LogTail();
    auto* cancel = dialog->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();  // the abort question is answered Yes
    ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, testsupport::kWaitLimitMs)) << Prompts();
    EXPECT_TRUE(WaitFor([&] { return !PeerEvents(remote.ftcControl, "cancelFile").empty(); },
                        testsupport::kWaitLimitMs))
        << "the client never told the remote side to drop the upload\n" << LogTail();
    EXPECT_TRUE(WaitFor([&] { return FolderNames(remote.staging).empty(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(FileSize(remote.folder + "/cut.bin"), 0u) << "a cancelled upload left its file";

    // ---- The session window closed while the next upload runs.
    dialog = StartCopy(ftw, false, "gone.bin");
    ASSERT_FALSE(dialog.isNull());
    ASSERT_TRUE(WaitFor(midway, testsupport::kWaitLimitMs)) << "the upload never got midway\n" << LogTail();
    session->close();
    EXPECT_TRUE(WaitFor([&] { return SessionWindow() == nullptr; }, testsupport::kWaitLimitMs));
    EXPECT_TRUE(WaitFor([&] { return FolderNames(remote.staging).empty(); }, testsupport::kWaitLimitMs))
        << "an upload its session left behind is still kept";
    EXPECT_EQ(FileSize(remote.folder + "/gone.bin"), 0u) << "an upload its session left behind shows";
    std::cout << "[  NOTE    ] cancel notices: " << PeerEvents(remote.ftcControl, "cancelFile").size()
              << ", session ends: " << PeerEvents(remote.ftcControl, "sessionEnded").size() << "\n";
    for (const std::string& name : FolderNames(remote.folder))
        EXPECT_TRUE(name != "cut.bin" && name != "gone.bin") << name;

    ui.action_Log_out->trigger();
    EndWindow();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    scene.Stop();
}

}  // namespace
