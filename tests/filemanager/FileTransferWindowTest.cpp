// The file-transfer window in both modes with a file manager whose requests
// are recorded: its form, states, log, directional control and both panes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QFrame>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "TestSupport.h"
#include "cloud/ServerRecords.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "common/AppDir.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileList.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileTransferWindow.h"
#include "mainwindow/QXC_MainWindow.h"

namespace {

using Bytes = std::vector<uint8_t>;

QApplication& App() {
    static QApplication* app = [] {
        if (qgetenv("DISPLAY").isEmpty() || qgetenv("FM_TEST_X").isEmpty())
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "filemanager_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return done();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct Wire {
    std::mutex mutex;
    std::vector<Bytes> packets;
    FMPacketQueue::Sender Sender() {
        return [this](const DATAPACKET& p) {
            const auto* raw = reinterpret_cast<const uint8_t*>(&p);
            std::lock_guard<std::mutex> lock(mutex);
            packets.emplace_back(raw, raw + sizeof p);
            return 0;
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    uint8_t LastCommand() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.empty() ? 0 : packets.back()[4];
    }
    std::string LastListedPath() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::string(reinterpret_cast<const char*>(packets.back().data() + 24 + 12));
    }
};

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() + "/home";
        ::mkdir(home.c_str(), 0700);
        const std::string run = dir.path() + "/run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        SetAppDir(dir.path());
        ResetUserSettingsForTest();
        App();
        computer.name = "Workstation";
        computer.dev_uuid = "uuid-1";
        computer.os = 3;
    }
    void TearDown() override {
        delete window.data();
        Pump(20);
    }
    void Permission(const std::string& hex) {
        auto c = std::make_shared<ST_SERVERBASE>(kServerKindOwn);
        c->dev_uuid = computer.dev_uuid;
        c->name = computer.name;
        c->aggregate_permission = hex;
        GetClientData().lock()->UpdateServers({c});
    }
    // An in-session window over a recording manager, started.
    FileTransferWindow* InSession(uint16_t platform = 5) {
        manager = std::make_shared<FileManager>(wire.Sender(), platform);
        window = new FileTransferWindow(std::shared_ptr<Session>(), computer, nullptr);
        window->SetFileManagerForTest(manager);
        window->show();
        window->InitFileSession();
        return window;
    }
    template <class T>
    T* Find(const char* name) {
        return window->findChild<T*>(QLatin1String(name));
    }
    // A shares reply with the given drive letters.
    void Shares(std::initializer_list<char> letters) {
        auto* shares = new FM_ParamShares;
        shares->m_nResult = 0;
        for (char letter : letters) {
            FM_Share d;
            d.m_nDriveType = 3;
            d.m_nDriveLetter = static_cast<uint8_t>(letter);
            d.m_csFileName = std::string("Disk ") + letter;
            shares->m_lstShares.push_back(d);
        }
        window->UpdateRemoteModel(shares);
    }
    void Listing(const std::string& root, const std::string& folder,
                 std::vector<std::tuple<std::string, uint32_t, uint64_t>> entries, uint32_t result = 0) {
        auto* files = new FM_ParamFiles;
        files->m_nResult = result;
        files->m_csRoot = root;
        files->m_csFolder = folder;
        int i = 0;
        for (auto& e : entries) {
            FM_File f;
            f.m_nIndex = i++;
            f.m_csFileName = std::get<0>(e);
            f.m_nAttributes = std::get<1>(e);
            f.m_nSize = std::get<2>(e);
            files->m_lstFiles.push_back(f);
        }
        window->UpdateRemoteModel(files);
    }
    QStringList RemoteNames() {
        QStringList names;
        auto* table = Find<QTableView>("tableView_remote");
        for (int r = 0; r < table->model()->rowCount(); ++r)
            names << table->model()->index(r, 0).data().toString();
        return names;
    }
    QString Setting(const QString& key) {
        auto settings = GetUserSettings().lock();
        return settings->Value(UserSettings::ComputerKey(UserSettings::AccountGroup(""), key,
                                                         QString::fromStdString(computer.dev_uuid)))
            .toString();
    }
    void Screenshot(const char* name) {
        const QString folder = QStringLiteral(TEAMLINE_TEST_ARTIFACTS);
        QDir().mkpath(folder);
        window->grab().save(folder + "/" + name);
    }

    testsupport::TempDir dir;
    std::string home;
    QxsInstanceInfo computer;
    Wire wire;
    std::shared_ptr<FileManager> manager;
    QPointer<FileTransferWindow> window;
};

}  // namespace

TEST_F(WindowFixture, FormOfBothModes) {
    struct Named {
        const char* name;
        const char* kind;
    } named[] = {
        {"label_OS_logo", "QLabel"},         {"label_computer_name", "QLabel"},
        {"toolButton_remote_session", "QToolButton"}, {"toolButton_reconnect_remote", "QToolButton"},
        {"toolButton_stop_ftc", "QToolButton"}, {"line_2", "QFrame"},
        {"label_local", "QLabel"},          {"label_local_computer", "QLabel"},
        {"comboBox_local_ftc", "QComboBox"}, {"toolButton_local_refresh", "QToolButton"},
        {"toolButton_local_home", "QToolButton"}, {"toolButton_local_parent", "QToolButton"},
        {"toolButton_local_folder", "QToolButton"}, {"toolButton_local_hidden", "QToolButton"},
        {"toolButton_local_trash", "QToolButton"}, {"tableView_local", "QTableView"},
        {"toolButton_to_remote", "QToolButton"}, {"toolButton_to_local", "QToolButton"},
        {"label_remote", "QLabel"},         {"label_remote_computer", "QLabel"},
        {"comboBox_remote_ftc", "QComboBox"}, {"toolButton_remote_refresh", "QToolButton"},
        {"toolButton_remote_home", "QToolButton"}, {"toolButton_remote_parent", "QToolButton"},
        {"toolButton_remote_folder", "QToolButton"}, {"toolButton_remote_hidden", "QToolButton"},
        {"toolButton_remote_trash", "QToolButton"}, {"tableView_remote", "QTableView"},
        {"label_localSize", "QLabel"},      {"label_remoteSize", "QLabel"},
        {"line", "QFrame"},                 {"listWidget_log", "QListWidget"},
    };
    window = new FileTransferWindow(computer, nullptr);
    window->show();
    for (const Named& n : named) {
        QObject* o = window->findChild<QObject*>(QLatin1String(n.name));
        ASSERT_NE(o, nullptr) << n.name;
        EXPECT_TRUE(o->inherits(n.kind)) << n.name;
    }
    EXPECT_EQ(window->windowTitle(), "File Transfer");
    EXPECT_TRUE(Find<QListWidget>("listWidget_log")->isVisible());
    // Starting: reconnect offered, nothing to stop yet.
    EXPECT_TRUE(Find<QToolButton>("toolButton_reconnect_remote")->isVisible());
    EXPECT_FALSE(Find<QToolButton>("toolButton_stop_ftc")->isVisible());
    EXPECT_EQ(Find<QLabel>("label_computer_name")->text(), "Workstation");
    EXPECT_TRUE(Find<QListWidget>("listWidget_log")->item(0)->text().endsWith("Starting a file session..."));
    EXPECT_FALSE(Find<QTableView>("tableView_local")->isEnabled());
    Pump(50);
    Screenshot("filetransfer_offsession.png");
    delete window.data();

    InSession();
    for (const char* hidden : {"label_OS_logo", "label_computer_name", "toolButton_remote_session",
                               "toolButton_reconnect_remote", "toolButton_stop_ftc", "line_2",
                               "listWidget_log"})
        EXPECT_FALSE(Find<QWidget>(hidden)->isVisible()) << hidden;
    EXPECT_TRUE(Find<QTableView>("tableView_remote")->isEnabled());
    EXPECT_EQ(wire.LastCommand(), 0x11);  // the drives and shares are asked for at once
    Shares({'C', 'D'});
    Listing("", "", {});
    Pump(50);
    Screenshot("filetransfer_insession.png");
}

TEST_F(WindowFixture, PlatformPictures) {
    struct Row {
        uint8_t os;
        const char* picture;
    } rows[] = {{2, "android_icon"}, {3, "PC_win"}, {4, "PC_mac"}, {5, "PC_win"}, {6, "pc_linux"}};
    for (const Row& row : rows) {
        computer.os = row.os;
        window = new FileTransferWindow(computer, nullptr);
        EXPECT_TRUE(Find<QLabel>("label_OS_logo")->styleSheet().contains(
            QStringLiteral(":/png/ServerList/%1.png").arg(row.picture)))
            << int(row.os);
        delete window.data();
    }
}

TEST_F(WindowFixture, LogTimesHaveNoLeadingZeros) {
    window = new FileTransferWindow(computer, nullptr);
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
    window->SetClockForTest([at] { return at; });
    window->AppendLog("hello", 2);
    auto* log = Find<QListWidget>("listWidget_log");
    EXPECT_EQ(log->item(log->count() - 1)->text(), "[9:5] hello");
    EXPECT_EQ(log->item(log->count() - 1)->foreground().color(), QColor(168, 23, 23));
}

TEST_F(WindowFixture, DirectionalControl) {
    struct Row {
        const char* permission;
        bool upload, download;
    } rows[] = {{"0", true, true}, {"10000", true, false}, {"20000", false, true}, {"30000", true, true}};
    for (const Row& row : rows) {
        Permission(row.permission);
        InSession();
        EXPECT_EQ(window->IsUploadAllowed(), row.upload) << row.permission;
        EXPECT_EQ(window->IsDownloadAllowed(), row.download) << row.permission;
        const QString limited = "File transfer capability is limited in this session.";
        EXPECT_EQ(Find<QToolButton>("toolButton_to_remote")->toolTip(),
                  row.upload ? QString() : limited);
        EXPECT_EQ(Find<QToolButton>("toolButton_to_local")->toolTip(),
                  row.download ? QString() : limited);
        delete window.data();
    }
    // A control command replaces the value completely, applied on the
    // window's own thread.
    Permission("10000");
    InSession();
    window->OnSessionFileDirectionalControl(2);
    ASSERT_TRUE(WaitFor([&] { return window->GetDirectionalControl() == 2; }));
    EXPECT_FALSE(window->IsUploadAllowed());
    EXPECT_TRUE(window->IsDownloadAllowed());
    EXPECT_TRUE(Find<QToolButton>("toolButton_to_remote")->styleSheet().contains("button_limited-downstream"));
    EXPECT_TRUE(Find<QToolButton>("toolButton_to_local")->styleSheet().contains("lefton_btn"));
}

TEST_F(WindowFixture, StopAndLostConnectionOffSession) {
    QXC_MainWindow main;
    window = new FileTransferWindow(computer, nullptr);
    manager = std::make_shared<FileManager>(wire.Sender(), 5);
    window->SetFileManagerForTest(manager);
    window->SetFileSessionState(FileTransferWindow::kStateStarted);
    auto* log = Find<QListWidget>("listWidget_log");
    EXPECT_TRUE(Find<QTableView>("tableView_local")->isEnabled());

    // Another computer's loss changes nothing.
    const int lines = log->count();
    emit main.DisconnectSignal("other-uuid");
    EXPECT_EQ(log->count(), lines);
    EXPECT_EQ(window->GetFileSessionState(), FileTransferWindow::kStateStarted);

    emit main.DisconnectSignal(computer.dev_uuid);
    emit main.DisconnectSignal(computer.dev_uuid);
    int lost = 0;
    for (int i = 0; i < log->count(); ++i)
        lost += log->item(i)->text().endsWith("Connection lost. Please try again later.");
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(window->GetFileSessionState(), FileTransferWindow::kStateClosed);
    EXPECT_EQ(window->GetFileManager(), nullptr);
}

TEST_F(WindowFixture, StopLeavesEverythingDisabled) {
    window = new FileTransferWindow(computer, nullptr);
    window->show();
    manager = std::make_shared<FileManager>(wire.Sender(), 5);
    window->SetFileManagerForTest(manager);
    window->SetFileSessionState(FileTransferWindow::kStateStarted);
    EXPECT_TRUE(Find<QToolButton>("toolButton_stop_ftc")->isVisible());
    Find<QToolButton>("toolButton_stop_ftc")->click();
    auto* log = Find<QListWidget>("listWidget_log");
    EXPECT_TRUE(log->item(log->count() - 1)->text().endsWith("The file session has closed."));
    EXPECT_FALSE(Find<QTableView>("tableView_local")->isEnabled());
    EXPECT_FALSE(Find<QTableView>("tableView_remote")->isEnabled());
    EXPECT_TRUE(Find<QToolButton>("toolButton_reconnect_remote")->isVisible());
    EXPECT_FALSE(Find<QToolButton>("toolButton_stop_ftc")->isVisible());
    EXPECT_FALSE(Find<QToolButton>("toolButton_to_remote")->isEnabled());
    EXPECT_FALSE(Find<QToolButton>("toolButton_to_local")->isEnabled());
    EXPECT_EQ(window->GetFileManager(), nullptr);
}

TEST_F(WindowFixture, InSessionStopSendsNothingMore) {
    QXC_MainWindow main;
    InSession();
    Shares({'C'});
    const size_t before = wire.Count();
    emit main.DisconnectSignal(computer.dev_uuid);
    EXPECT_EQ(window->GetFileManager(), nullptr);
    for (const char* button : {"toolButton_remote_refresh", "toolButton_remote_home",
                               "toolButton_remote_folder", "toolButton_remote_trash",
                               "toolButton_to_remote", "toolButton_to_local"}) {
        EXPECT_FALSE(Find<QToolButton>(button)->isEnabled()) << button;
        QMetaObject::invokeMethod(window, (std::string("on_") + button + "_clicked").c_str());
    }
    EXPECT_EQ(wire.Count(), before);
}

TEST_F(WindowFixture, RemoteBrowsingRestoreAndHiddenEntries) {
    InSession();
    auto* hidden = Find<QToolButton>("toolButton_remote_hidden");
    Shares({'C', 'D'});
    // Nothing stored: the first shares reply asks for the drives once more.
    EXPECT_EQ(wire.LastCommand(), 0x11);
    Shares({'C', 'D'});
    EXPECT_EQ(RemoteNames(), QStringList({"Disk C", "Disk D"}));
    EXPECT_FALSE(hidden->isEnabled());  // at the drives and shares
    EXPECT_EQ(Find<QComboBox>("comboBox_remote_ftc")->count(), 2);

    // Open D: by double click.
    auto* table = Find<QTableView>("tableView_remote");
    QModelIndex d;
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 0).data().toString() == "Disk D")
            d = table->model()->index(r, 0);
    window->on_tableView_remote_doubleClicked(d);
    EXPECT_EQ(wire.LastCommand(), 0x12);
    EXPECT_EQ(wire.LastListedPath(), "D:");
    EXPECT_TRUE(RemoteNames().isEmpty());  // until the listing arrives
    Listing("D:", "", {{"Users", 0x10, 0}, {"a.txt", 0, 2048}, {"secret", 0x02, 1}});
    EXPECT_EQ(RemoteNames().first(), "..");
    EXPECT_FALSE(RemoteNames().contains("secret"));
    EXPECT_EQ(RemoteNames().size(), 3);
    // The remote computer never announced the hidden-files feature.
    EXPECT_FALSE(hidden->isEnabled());
    const size_t sent = wire.Count();
    window->on_toolButton_remote_hidden_clicked();
    EXPECT_TRUE(RemoteNames().contains("secret"));
    EXPECT_EQ(wire.Count(), sent);  // re-listed from memory

    // A file's double click sends nothing.
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 0).data().toString() == "a.txt")
            window->on_tableView_remote_doubleClicked(table->model()->index(r, 0));
    EXPECT_EQ(wire.Count(), sent);

    // Into Users: the keys follow.
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 0).data().toString() == "Users")
            window->on_tableView_remote_doubleClicked(table->model()->index(r, 0));
    EXPECT_EQ(wire.LastListedPath(), "D:\\Users");
    EXPECT_EQ(Setting("LastFTCRemote"), "D:\\Users");
    EXPECT_EQ(Setting("LastFTCRoot"), "D:");
    EXPECT_EQ(Setting("LastFTCFolder"), "Users");
    EXPECT_EQ(Setting("LastFTCRemoteOffSession"), "");

    // A new window for the same computer lists the stored folder again.
    delete window.data();
    wire.packets.clear();
    InSession();
    Shares({'C', 'D'});
    EXPECT_EQ(wire.LastCommand(), 0x12);
    EXPECT_EQ(wire.LastListedPath(), "D:\\Users");

    // A folder that is gone: back to the drives and shares.
    Listing("", "", {}, kFMListFailed);
    EXPECT_EQ(window->GetRemotePath(), "");
    EXPECT_EQ(wire.LastCommand(), 0x11);

    // The next shares reply has as many drives as the path box: it is left alone.
    auto* box = Find<QComboBox>("comboBox_remote_ftc");
    box->setItemText(0, "touched");
    Shares({'E', 'F'});
    EXPECT_EQ(box->itemText(0), "touched");
    EXPECT_EQ(RemoteNames(), QStringList({"Disk E", "Disk F"}));
}

TEST_F(WindowFixture, FailedDeleteShowsTheErrorAndRelists) {
    InSession();
    Shares({'D'});
    Shares({'D'});
    window->ChangeRemotePath("D:\\x", false);
    const size_t before = wire.Count();
    QString text;
    QTimer::singleShot(100, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            box->accept();
        }
    });
    auto* reply = new FM_ParamDeleteFile;
    reply->m_nResult = 1606;
    window->UpdateRemoteModel(reply);
    EXPECT_EQ(text, "Operation error (1606).");
    EXPECT_EQ(wire.Count(), before + 1);
    EXPECT_EQ(wire.LastListedPath(), "D:\\x");
}

TEST_F(WindowFixture, LocalPaneSelectionHiddenButtonAndRemovedFolder) {
    ::mkdir((home + "/folder").c_str(), 0700);
    ::mkdir((home + "/gone").c_str(), 0700);
    InSession();
    auto* model = window->GetLocalModel();
    auto* table = Find<QTableView>("tableView_local");
    window->OpenLocalFolder(QString::fromStdString(home));
    ASSERT_TRUE(WaitFor([&] { return model->rowCount(table->rootIndex()) == 2; }));
    const QModelIndex folder = model->index(QString::fromStdString(home + "/folder"));
    table->selectionModel()->select(folder, QItemSelectionModel::ClearAndSelect |
                                                QItemSelectionModel::Rows);
    EXPECT_EQ(Find<QLabel>("label_localSize")->text(), "1 file selected, 0 KB");
    EXPECT_TRUE(Find<QToolButton>("toolButton_to_remote")->isEnabled());

    auto* hidden = Find<QToolButton>("toolButton_local_hidden");
    window->OpenLocalFolder("/");
    ASSERT_TRUE(WaitFor([&] { return model->rootPath() == "/"; }));
    EXPECT_FALSE(hidden->isEnabled());
    window->OpenLocalFolder("/tmp");
    EXPECT_TRUE(hidden->isEnabled());

    // The shown folder is removed: HOME takes its place.
    window->OpenLocalFolder(QString::fromStdString(home + "/gone"));
    Pump(200);
    ::rmdir((home + "/gone").c_str());
    ASSERT_TRUE(WaitFor([&] { return model->rootPath() == QString::fromStdString(home); }, 5000));
    EXPECT_EQ(Setting("LastFTCLocal"), QString::fromStdString(home));
}
