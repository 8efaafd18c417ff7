// The window's runs make their tasks with the session's transfer engine,
// which a run keeps alive after the session has stopped it, until the run's
// dialog is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QTableView>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "FileWindowView.h"
#include "FileManagerTestSupport.h"
#include "ScriptedOffSession.h"
#include "TestSupport.h"
#include "common/ConnectionInfo.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileProgress.h"
#include "filemanager/FileTransferWindow.h"
#include "ftc/DataPacket.h"
#include "ftc/FTCTaskManager.h"
#include "session/Session.h"
#include "session/SessionReaper.h"

namespace {

using fmtest::App;
using fmtest::Until;

// The session's file transfer with a recording file manager and an engine
// that is never started (its tasks find no connection and wait).
class EngineTransfer : public ISessionFileTransfer {
public:
    std::shared_ptr<FileManager> manager;
    std::shared_ptr<FTCTaskManager> engine;
    int stops = 0;
    bool StartEngine(IFTCSessionInfoProvider*, const std::string&, const std::string&,
                     const ConnParam&, bool) override {
        return true;
    }
    bool HasEngine() override { return engine != nullptr; }
    void StopEngine() override {
        ++stops;
        if (engine)
            engine->Stop();
        engine.reset();
    }
    bool MakeFileManager(const std::shared_ptr<Session>&, uint8_t, uint64_t) override {
        return true;
    }
    bool HasFileManager() override { return manager != nullptr; }
    void ResponseProcess(DATAPACKET*, uint32_t*, std::string&) override {}
    void HandleFileCancel(uint16_t) override {}
    void CloseFileManager() override { manager.reset(); }
    std::shared_ptr<FileManager> GetFileManager() override { return manager; }
    std::shared_ptr<FTCTaskManager> GetEngine() override { return engine; }
};

// Whether this process holds the file open.
bool OpenHere(const std::string& path) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(fd.path(), unreadable) == path)
            return true;
    }
    return false;
}

}  // namespace

TEST(SessionEngine, RunsUseTheSessionsEngineAndKeepItUntilTheirDialogIsGone) {
    testsupport::TempDir dir;
    const std::string home = dir.path() + "/home";
    ::mkdir(home.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    SetAppDir(dir.path());
    ReleaseUserSettings();
    App();
    const std::string work = home + "/up";
    ::mkdir(work.c_str(), 0755);
    std::ofstream(work + "/a.txt") << "payload";

    ConnectionInfo info;
    info.server.dev_uuid = "uuid-engine";
    info.server.os = 3;
    auto transfer = std::make_shared<EngineTransfer>();
    SessionParts parts;
    parts.fileTransfer = transfer;
    std::shared_ptr<Session> session = Session::Create(info, nullptr, parts);
    transfer->manager =
        std::make_shared<FileManager>(std::make_shared<fmtest::RecordingFileSession>(), 0);
    // Ending an engine joins its threads: its last holder lets go of it on
    // the reaper thread, never on the GUI thread.
    std::atomic<bool> ended{false};
    std::atomic<std::thread::id> endedOn{};
    transfer->engine = std::shared_ptr<FTCTaskManager>(new FTCTaskManager("K-1", "F-1"),
                                                       [&ended, &endedOn](FTCTaskManager* e) {
                                                           endedOn = std::this_thread::get_id();
                                                           ended = true;
                                                           e->Stop();
                                                           e->Destroy();
                                                           delete e;
                                                       });
    std::weak_ptr<FTCTaskManager> engine = transfer->engine;

    QxsInstanceInfo computer;
    computer.name = "Workstation";
    computer.dev_uuid = "uuid-engine";
    computer.os = 3;
    FileTransferWindow::Options options;
    options.progress = fmtest::QuickProgress();
    QPointer<FileTransferWindow> window = new FileTransferWindow(session, computer, nullptr, options);
    window->show();
    window->InitFileSession();
    ASSERT_EQ(window->GetFileManager(), transfer->manager);

    // The remote pane shows a folder, the local pane the file.
    auto* shares = new FM_ParamShares;
    FM_Share share;
    share.m_csFileName = "root";
    share.m_csSharePath = "/";
    shares->m_lstShares.push_back(share);
    window->UpdateRemoteModel(shares);
    window->ChangeRemotePath("/data", true);
    auto* files = new FM_ParamFiles;
    files->m_csFolder = "/data";
    window->UpdateRemoteModel(files);
    window->OpenLocalFolder(QString::fromStdString(work));
    auto* local = window->findChild<QTableView*>("tableView_local");
    QFileSystemModel* model = testsupport::LocalPaneModel(window);
    ASSERT_TRUE(Until([&] { return model->rowCount(local->rootIndex()) == 1; }));
    local->selectionModel()->select(model->index(QString::fromStdString(work + "/a.txt")),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);

    window->DoFileTransfer(0, 1);
    QPointer<FileProgress> dialog = testsupport::OpenTransferDialog(window);
    ASSERT_NE(dialog.data(), nullptr);
    // The file's task is made by the session's engine, the only one here:
    // no "INTERNAL ERROR", and the task opens the file it is to send.
    ASSERT_TRUE(Until([&] { return !engine.expired() && OpenHere(work + "/a.txt"); }))
        << (dialog ? dialog->GetErrorText() : std::string("dialog gone"));
    EXPECT_TRUE(dialog && dialog->GetErrorText().empty());

    // The session stops its engine (as its teardown does) while the run is
    // on: the object stays until the run's dialog is gone.
    session->DestroyFTCTaskMgr();
    EXPECT_EQ(transfer->stops, 1);
    EXPECT_FALSE(engine.expired());
    if (dialog)
        dialog->EndTransfer(2);
    ASSERT_TRUE(Until([&] { return dialog.isNull(); }));
    ASSERT_TRUE(Until([&] { return engine.expired(); }));
    // The last holder's count reaches zero before its deleter runs.
    EXPECT_TRUE(Until([&] { return ended.load(); }));
    EXPECT_EQ(endedOn.load(), fmtest::ReaperThread());

    delete window.data();
    session.reset();
}
