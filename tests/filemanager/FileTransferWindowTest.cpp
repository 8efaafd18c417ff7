// The file-transfer window in both modes with a file manager whose requests
// are recorded: its form, states, log, directional control and both panes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <atomic>
#include <QCheckBox>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QFrame>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QStandardItemModel>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "FileWindowView.h"
#include "CloseEnds.h"
#include "WidgetChecks.h"
#include "FileManagerTestSupport.h"
#include "Modal.h"
#include "common/Question.h"
#include "TestSupport.h"
#include "common/ServerRecords.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "common/AppDir.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileList.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileTransferWindow.h"
#include "ScriptedOffSession.h"
#include "mainwindow/QXC_MainWindow.h"
#include "session/OffSession.h"
#include "Wait.h"
#include "ServeEvents.h"

namespace {

using fmtest::App;
using fmtest::Until;

using fmtest::Bytes;

// Serves events for at least the given time. It suits waits that have no condition to test for,
// such as letting a layout settle or giving an unwanted request the chance to appear; where there
// is a condition, the tests use Until, which can end early.
void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        testsupport::ServeEventsBriefly();
}

// The path of the last listing request.
std::string LastListedPath(fmtest::RecordingFileSession& wire) {
    // The lock covers the whole read, since the packet list is shared with whatever records into
    // it. At least one packet must have been recorded, because back() on an empty vector is
    // undefined, and the last one must be a listing request.
    std::lock_guard<std::mutex> lock(wire.mutex);
    // The path starts 24 + 12 = 36 bytes into the packet and is read up to its first zero byte, so
    // nothing that follows that byte shows up in the result.
    return std::string(reinterpret_cast<const char*>(wire.packets.back().data() + 24 + 12));
}

// Gives each test its own folder, settings and computer, then drives one window at a time through
// replies made by hand. Shares() and Listing() play the remote computer's answers, while `wire`
// records what the window asks for. Whatever a window takes at construction (the permission, the
// manager, the main window) must be set before InSession() or the constructor runs.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME is a subfolder of its own, so that the settings and the runtime folder do not turn
        // up in the local pane. Tests that wait for an exact row count in HOME depend on this.
        home = dir.path() + "/home";
        ::mkdir(home.c_str(), 0700);
        const std::string run = dir.path() + "/run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // The settings file lies under this folder. Settings held from an earlier test are
        // released after the folder changes, so that the next use opens the file of this test.
        SetAppDir(dir.path());
        ReleaseUserSettings();
        App();
        computer.name = "Workstation";
        computer.dev_uuid = "uuid-1";
        computer.os = 3;
    }
    void TearDown() override {
        // The pointer is null when the test or the window itself has already deleted the window,
        // and deleting null does nothing. The short pump then runs events still queued by the
        // window while the members it worked with are alive.
        delete window.data();
        Pump(20);
    }
    // Publishes a server record for this computer with the given permission, written in
    // hexadecimal digits. The uuid has to match the computer's, as the window has nothing else
    // here that ties it to the record.
    void Permission(const std::string& hex) {
        auto c = std::make_shared<ST_SERVERBASE>(kServerKindOwn);
        c->dev_uuid = computer.dev_uuid;
        c->name = computer.name;
        c->aggregate_permission = hex;
        GetClientData().lock()->UpdateServers({c});
    }
    // An in-session window over a recording manager, started.
    FileTransferWindow* InSession(uint16_t platform = 5) {
        // Each call makes a new manager over the same wire, so recorded packets carry on from one
        // window to the next. A test that opens a second window deletes the first before this:
        // `window` is overwritten below, and TearDown deletes just the last one.
        manager = std::make_shared<FileManager>(wire, platform);
        // There is no real session behind the window. The null session works because the options
        // already carry the manager, which therefore has to exist before WithManager() is called.
        window = new FileTransferWindow(std::shared_ptr<Session>(), computer, nullptr,
                                        WithManager());
        window->show();
        window->InitFileSession();
        return window;
    }
    // Options of a window that drives `manager` from the start, under the
    // main window the test made (if any).
    FileTransferWindow::Options WithManager() {
        // Copies the manager and the main window as they are at the time of the call. Setting
        // either member afterwards has no effect on options already made.
        FileTransferWindow::Options options;
        options.fileManager = manager;
        options.mainWindow = mainWindow_;
        return options;
    }
    // Not owned. It stays null unless a test points it at its own main window, which has to happen
    // before the options are made.
    IMainWindowHost* mainWindow_ = nullptr;
    template <class T>
    T* Find(const char* name) {
        // Returns null when no child has both this name and this type. Callers use the result
        // directly, so a widget renamed in the form has to be renamed here too; FormOfBothModes
        // checks the names with an assertion.
        return window->findChild<T*>(QLatin1String(name));
    }
    // A shares reply with the given drive letters.
    void Shares(std::initializer_list<char> letters) {
        // The reply is allocated here and handed over to UpdateRemoteModel, which takes care of
        // freeing it, so it must not be touched or deleted after that call. The letter 'C' gives a
        // drive shown as "Disk C".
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
        // Each entry is a name, its attributes and its size in bytes. In the attributes 0x10 marks
        // a folder and 0x02 a hidden entry. A result other than 0 makes it a failed listing.
        // Ownership passes to the window as in Shares().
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
    // In a session, the drives listed, and drive D opened from them.
    QTableView* InDriveD() {
        // Two shares replies are needed: with no folder stored, the first one makes the window ask
        // for the drives again. The double click then requests D:, and the table stays empty until
        // the test supplies a Listing().
        InSession();
        Shares({'D'});
        Shares({'D'});
        auto* table = Find<QTableView>("tableView_remote");
        window->OnRemoteTableDoubleClicked(table->model()->index(0, 0));
        return table;
    }
    // Reads column 0 in the order of the table's rows, including the ".." row, so it checks
    // sorting and content together.
    QStringList RemoteNames() {
        QStringList names;
        auto* table = Find<QTableView>("tableView_remote");
        for (int r = 0; r < table->model()->rowCount(); ++r)
            names << table->model()->index(r, 0).data().toString();
        return names;
    }
    // Builds the same key as the window: the group of the empty account, the setting's name and
    // the computer's uuid. A different uuid would read another computer's values.
    QString Setting(const QString& key) {
        auto settings = GetUserSettings().lock();
        return settings->Value(UserSettings::ComputerKey(UserSettings::AccountGroup(""), key,
                                                         QString::fromStdString(computer.dev_uuid)))
            .toString();
    }
    // The pictures are for people to look at. The result of save() is not checked, so a folder
    // that cannot be written to does not fail a test.
    void Screenshot(const char* name) {
        const QString folder = QStringLiteral(TEAMLINE_TEST_ARTIFACTS);
        QDir().mkpath(folder);
        window->grab().save(folder + "/" + name);
    }

    // Declared first and so destroyed last: the folder outlives the manager and the wire.
    testsupport::TempDir dir;
    std::string home;
    QxsInstanceInfo computer;
    // Shared by all windows of a test. Tests compare Count() before and after a step, or clear the
    // packets, instead of expecting absolute numbers.
    std::shared_ptr<fmtest::RecordingFileSession> wire =
        std::make_shared<fmtest::RecordingFileSession>();
    std::shared_ptr<FileManager> manager;
    // Becomes null by itself when the window is destroyed, also when the window closes on its own;
    // the connection test waits for exactly that.
    QPointer<FileTransferWindow> window;
};

}  // namespace

TEST_F(WindowFixture, FormOfBothModes) {
    // inherits() accepts subclasses as well, so a widget may be replaced by one derived from the
    // listed kind without changing this table.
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
    // isVisible() is false for every child of a window that is not shown, so without this call the
    // checks for hidden widgets would pass without proving anything.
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
    // The off-session window has to go before InSession() stores another one in the same pointer.
    delete window.data();

    InSession();
    // The widgets that belong to running a session of its own (computer, reconnect, stop, log) are
    // hidden here, as the window lives inside a session that already has them. They still exist,
    // so Find() returns them.
    for (const char* hidden : {"label_OS_logo", "label_computer_name", "toolButton_remote_session",
                               "toolButton_reconnect_remote", "toolButton_stop_ftc", "line_2",
                               "listWidget_log"})
        EXPECT_FALSE(Find<QWidget>(hidden)->isVisible()) << hidden;
    EXPECT_TRUE(Find<QTableView>("tableView_remote")->isEnabled());
    EXPECT_EQ(wire->LastCommand(), 0x11);  // the drives and shares are asked for at once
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
    // The picture is chosen in the constructor, so the window need not be shown. Code 2, for
    // example, must give ":/png/ServerList/android_icon.png" in the label's style sheet, and codes
    // 3 and 5 share one picture.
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
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    // A negative value lets mktime work out daylight saving itself. As the time is built from
    // local fields and shown as local time, the expected text is the same in every time zone.
    local.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
    FileTransferWindow::Options options;
    // The window asks this function for the time instead of the system, which makes the log text
    // predictable. The time point is captured by value, so the function does not depend on this
    // scope.
    options.clock = [at] { return at; };
    window = new FileTransferWindow(computer, nullptr, options);
    window->AppendLog("hello", 2);
    auto* log = Find<QListWidget>("listWidget_log");
    // The log already holds the line written at the start, so the new one is looked up at the end.
    // Five past nine comes out as 9:5, with no padding for hours or minutes.
    EXPECT_EQ(log->item(log->count() - 1)->text(), "[9:5] hello");
    EXPECT_EQ(log->item(log->count() - 1)->foreground().color(), QColor(168, 23, 23));
}

TEST_F(WindowFixture, DirectionalControl) {
    // The strings are hexadecimal: 0x10000 alone leaves only upload open and 0x20000 alone only
    // download. Neither bit set means no restriction, which is the same outcome as both bits set.
    struct Row {
        const char* permission;
        bool upload, download;
    } rows[] = {{"0", true, true}, {"10000", true, false}, {"20000", false, true}, {"30000", true, true}};
    for (const Row& row : rows) {
        // The record has to be in place before the window is made, or the window would start with
        // the permission of the previous row.
        Permission(row.permission);
        InSession();
        EXPECT_EQ(window->IsUploadAllowed(), row.upload) << row.permission;
        EXPECT_EQ(window->IsDownloadAllowed(), row.download) << row.permission;
        const QString limited = "File transfer capability is limited in this session.";
        // An open direction's button says what it does; a closed one why.
        EXPECT_EQ(Find<QToolButton>("toolButton_to_remote")->toolTip(),
                  row.upload ? QStringLiteral("Upload") : limited);
        EXPECT_EQ(Find<QToolButton>("toolButton_to_local")->toolTip(),
                  row.download ? QStringLiteral("Download") : limited);
        delete window.data();
    }
    // A control command replaces the value completely, applied on the
    // window's own thread.
    Permission("10000");
    InSession();
    // The command carries the direction in its low bits: 2 here is what 0x20000 is in the
    // permission string, shifted down by 16 bits. Upload was the open direction until now, so both
    // directions have to change.
    window->OnSessionFileDirectionalControl(2);
    // Waiting for the tooltip comes first because the change arrives through the event loop. Read
    // straight after the call, the two getters could still give the old values.
    ASSERT_TRUE(Until([&] { return Find<QToolButton>("toolButton_to_local")->toolTip() == "Download"; }));
    EXPECT_FALSE(window->IsUploadAllowed());
    EXPECT_TRUE(window->IsDownloadAllowed());
    EXPECT_TRUE(Find<QToolButton>("toolButton_to_remote")->styleSheet().contains("button_limited-downstream"));
    EXPECT_TRUE(Find<QToolButton>("toolButton_to_local")->styleSheet().contains("lefton_btn"));
}

TEST_F(WindowFixture, StopAndLostConnectionOffSession) {
    QXC_MainWindow main;
    // Declared after the main window, so it is destroyed first and closes the window while it is
    // still whole.
    testsupport::ClosedAtScopeEnd closing(main);
    mainWindow_ = &main;
    manager = std::make_shared<FileManager>(wire, 5);
    window = new FileTransferWindow(computer, nullptr, WithManager());
    // Puts the window in the started state directly, with no connection made. Only from here on is
    // there something for a lost connection to end.
    window->SetFileSessionState(FileTransferWindow::kStateStarted);
    auto* log = Find<QListWidget>("listWidget_log");
    EXPECT_TRUE(Find<QTableView>("tableView_local")->isEnabled());

    // Another computer's loss changes nothing.
    const int lines = log->count();
    emit main.DisconnectSignal("other-uuid");
    EXPECT_EQ(log->count(), lines);
    EXPECT_TRUE(Find<QTableView>("tableView_local")->isEnabled());

    // The signal is sent twice on purpose. The second one must find the session already ended and
    // write nothing, which the two counts of exactly 1 below verify.
    emit main.DisconnectSignal(computer.dev_uuid);
    emit main.DisconnectSignal(computer.dev_uuid);
    int lost = 0, closed = 0;
    for (int i = 0; i < log->count(); ++i) {
        // Each comparison adds 0 or 1, so the sums are the number of lines with that ending; the
        // time in front of the text does not matter.
        lost += log->item(i)->text().endsWith("Connection lost. Please try again later.");
        closed += log->item(i)->text().endsWith("The file session has closed.");
    }
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(Find<QTableView>("tableView_local")->isEnabled());
    EXPECT_EQ(window->GetFileManager(), nullptr);
}

TEST_F(WindowFixture, StopLeavesEverythingDisabled) {
    manager = std::make_shared<FileManager>(wire, 5);
    window = new FileTransferWindow(computer, nullptr, WithManager());
    window->show();
    window->SetFileSessionState(FileTransferWindow::kStateStarted);
    // The button is offered only in the started state, so this also shows that the state took
    // effect before the click.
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

// The file-only window's Stop and a lost connection hand the session's stop
// (it joins threads that may sit in a write to a stalled link) to the
// reaper: the window goes on at once, while the stop still waits.
TEST_F(WindowFixture, StopAndLostConnectionStopTheSessionOnTheReaper) {
    QXC_MainWindow main;
    testsupport::ClosedAtScopeEnd closing(main);
    mainWindow_ = &main;
    // Both ways of ending are run through the same checks: false clicks Stop, true reports the
    // connection as lost.
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost);
        auto session = fmtest::ScriptedOffSession::Make(ConnectionInfo());
        // Makes the session's stop wait until LetStopGo(). A window that stopped the session on
        // its own thread would hang in the click or the signal below instead of reaching the
        // checks.
        session->holdStop = true;
        FileTransferWindow::Options options = WithManager();
        options.offSession = session;
        manager = std::make_shared<FileManager>(wire, 5);
        // WithManager() above copied the member as it was then: null in the first pass, the
        // manager of the previous pass in the second. The new manager therefore has to be put into
        // the options by hand.
        options.fileManager = manager;
        window = new FileTransferWindow(computer, nullptr, options);
        window->show();
        window->SetFileSessionState(FileTransferWindow::kStateStarted);
        if (lost)
            emit main.DisconnectSignal(computer.dev_uuid);
        else
            Find<QToolButton>("toolButton_stop_ftc")->click();
        EXPECT_FALSE(Find<QTableView>("tableView_local")->isEnabled());
        EXPECT_TRUE(Find<QToolButton>("toolButton_reconnect_remote")->isVisible());
        // No stop has finished at this point, yet the panes are already disabled and reconnect is
        // offered. This is the proof that the window did not wait.
        EXPECT_EQ(session->stops.load(), 0);
        EXPECT_TRUE(Until([&] { return session->stopBegan.load(); }));
        // The stop must be released before the pass ends, or the reaper would stay blocked and the
        // stop of the next pass could not run.
        session->LetStopGo();
        EXPECT_TRUE(Until([&] { return session->stops.load() == 1; }));
        EXPECT_EQ(session->stopThread.load(), fmtest::ReaperThread());  // never the GUI's
        delete window.data();
    }
}

TEST_F(WindowFixture, InSessionStopSendsNothingMore) {
    QXC_MainWindow main;
    testsupport::ClosedAtScopeEnd closing(main);
    mainWindow_ = &main;
    InSession();
    Shares({'C'});
    // Taken after the shares reply, so that the follow-up request which that reply triggers is not
    // counted as sent after the loss.
    const size_t before = wire->Count();
    emit main.DisconnectSignal(computer.dev_uuid);
    EXPECT_EQ(window->GetFileManager(), nullptr);
    for (const char* button : {"toolButton_remote_refresh", "toolButton_remote_home",
                               "toolButton_remote_folder", "toolButton_remote_trash",
                               "toolButton_to_remote", "toolButton_to_local"}) {
        EXPECT_FALSE(Find<QToolButton>(button)->isEnabled()) << button;
        // A disabled button ignores click(), so the slot is called by its name, such as
        // "on_toolButton_remote_refresh_clicked". The slots themselves must send nothing once the
        // manager is gone.
        QMetaObject::invokeMethod(window, (std::string("on_") + button + "_clicked").c_str());
    }
    EXPECT_EQ(wire->Count(), before);
}

TEST_F(WindowFixture, ANewListingKeepsTheChosenSortWithTheParentRowFirst) {
    QTableView* table = InDriveD();
    Listing("D:", "", {{"b.txt", 0, 10}, {"a.txt", 0, 30}, {"c.txt", 0, 20}});
    EXPECT_EQ(RemoteNames(), QStringList({"..", "a.txt", "b.txt", "c.txt"}));
    // The user sorts by size, largest first; the next listing of the folder
    // (a refresh) comes back in that order, ".." still on top.
    table->sortByColumn(1, Qt::DescendingOrder);
    // By size the order is 30, 20, 10, hence a, c, b. The parent row takes no part in the sort and
    // stays first in descending order too.
    EXPECT_EQ(RemoteNames(), QStringList({"..", "a.txt", "c.txt", "b.txt"}));
    window->OnRemoteRefreshClicked();
    Listing("D:", "", {{"d.txt", 0, 25}, {"b.txt", 0, 10}, {"a.txt", 0, 30}, {"c.txt", 0, 20}});
    // The new entry of 25 bytes has to land between 30 and 20, so the order can only come from
    // sorting the new listing, not from keeping the old rows in place.
    EXPECT_EQ(RemoteNames(), QStringList({"..", "a.txt", "d.txt", "c.txt", "b.txt"}));
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), 1);
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
}

// A listing of tens of thousands of entries goes into the table between
// events. A change of folder meanwhile ends it, and the table shows the new
// folder's listing alone; showing hidden entries meanwhile starts it again
// and keeps the chosen order.
TEST_F(WindowFixture, ALargeListingGivesWayToAChangeOfFolderAndKeepsTheOrder) {
    QTableView* table = InDriveD();
    table->sortByColumn(1, Qt::DescendingOrder);
    std::vector<std::tuple<std::string, uint32_t, uint64_t>> large;
    // The sizes grow with the index, so descending by size is exactly big-29999 down to big-0 with
    // no ties. Entry 7 alone is hidden, which makes the row count tell whether hidden entries are
    // shown.
    for (int i = 0; i < 30000; ++i)
        large.emplace_back("big-" + std::to_string(i), i == 7 ? 0x02 : 0, 100 + i);
    // Runs what the event loop holds so far, a fill's next slice among it.
    auto settle = [] {
        bool reached = false;
        // A timer of zero fires once the loop has dealt with what was already waiting. The
        // assertion sits inside the lambda, so a failure leaves the lambda and not the test.
        QTimer::singleShot(0, [&reached] { reached = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, testsupport::kWaitLimitMs));
    };

    Listing("D:", "", large);
    window->OnRemoteRefreshClicked();
    settle();
    // The refresh emptied the table while the first fill was under way. Had that fill not been
    // ended, its next slice would have added rows by now.
    EXPECT_EQ(RemoteNames(), QStringList());
    Listing("D:", "", {{"c.txt", 0, 20}, {"a.txt", 0, 30}, {"b.txt", 0, 10}});
    settle();
    EXPECT_EQ(RemoteNames(), QStringList({"..", "a.txt", "c.txt", "b.txt"}));

    window->OnRemoteRefreshClicked();
    Listing("D:", "", large);
    // Thirty thousand rows take far longer than one slice on any machine.
    EXPECT_LT(table->model()->rowCount(), 30000) << "the listing went in at one go";
    // Comes while the fill is unfinished. The listing is started over with entry 7 included; if
    // the old fill went on beside the new one, entries would appear twice.
    window->OnRemoteHiddenClicked();
    // 30000 entries, the hidden one among them, plus the parent row. Without hidden entries the
    // count would stop at 30000.
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->model()->rowCount() == 30001; }, testsupport::kWaitLimitMs))
        << table->model()->rowCount() << " rows";
    // The wait above ends as soon as the count is reached. One more turn of the loop gives a
    // leftover slice the chance to push it past 30001.
    settle();
    EXPECT_EQ(table->model()->rowCount(), 30001);
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), "..");
    EXPECT_EQ(table->model()->index(1, 0).data().toString(), "big-29999");
    EXPECT_EQ(table->model()->index(30000, 0).data().toString(), "big-0");
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), 1);
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    // Sorting has to be on when the fill is done, or clicks on the header would no longer reorder
    // the rows.
    EXPECT_TRUE(table->isSortingEnabled());
}

// Freed on the GUI thread, a large listing's blocks wait for the heap lock
// of the thread parsing the next reply.
TEST_F(WindowFixture, AReplyIsFreedOnTheReaperThreadNeverTheGuiThread) {
    InDriveD();
    // A listing like any other, except that its destructor notes the thread it runs on. That works
    // through the base pointer because the base class destructor is virtual.
    struct Probe : FM_ParamFiles {
        explicit Probe(std::atomic<std::thread::id>& freedOn) : freedOn_(freedOn) {}
        ~Probe() override { freedOn_.store(std::this_thread::get_id()); }
        std::atomic<std::thread::id>& freedOn_;
    };
    // Starts as the id that belongs to no thread, which here means not freed yet. It is written
    // from another thread, so it is atomic, and the wait below keeps it in scope until the
    // destructor has run.
    std::atomic<std::thread::id> freedOn{};
    auto* listing = new Probe(freedOn);
    listing->m_nResult = 0;
    listing->m_csRoot = "D:";
    FM_File file;
    file.m_csFileName = "a.txt";
    listing->m_lstFiles.push_back(file);
    window->UpdateRemoteModel(listing);
    // The rows are there as soon as the call returns: a small listing is filled in at once, and
    // only the freeing of the reply is left to the other thread.
    EXPECT_EQ(RemoteNames(), QStringList({"..", "a.txt"}));
    ASSERT_TRUE(Until([&] { return freedOn.load() != std::thread::id(); }));
    EXPECT_EQ(freedOn.load(), fmtest::ReaperThread());
}

TEST_F(WindowFixture, RemoteBrowsingRestoreAndHiddenEntries) {
    InSession();
    auto* hidden = Find<QToolButton>("toolButton_remote_hidden");
    Shares({'C', 'D'});
    // Nothing stored: the first shares reply asks for the drives once more.
    EXPECT_EQ(wire->LastCommand(), 0x11);
    Shares({'C', 'D'});
    EXPECT_EQ(RemoteNames(), QStringList({"Disk C", "Disk D"}));
    EXPECT_FALSE(hidden->isEnabled());  // at the drives and shares
    EXPECT_EQ(Find<QComboBox>("comboBox_remote_ftc")->count(), 2);

    // Open D: by double click.
    auto* table = Find<QTableView>("tableView_remote");
    // The drive is looked up by its label, so the test does not depend on the row it is sorted
    // into.
    QModelIndex d;
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 0).data().toString() == "Disk D")
            d = table->model()->index(r, 0);
    window->OnRemoteTableDoubleClicked(d);
    EXPECT_EQ(wire->LastCommand(), 0x12);
    EXPECT_EQ(LastListedPath(*wire), "D:");
    EXPECT_TRUE(RemoteNames().isEmpty());  // until the listing arrives
    Listing("D:", "", {{"Users", 0x10, 0}, {"a.txt", 0, 2048}, {"secret", 0x02, 1}});
    EXPECT_EQ(RemoteNames().first(), "..");
    EXPECT_FALSE(RemoteNames().contains("secret"));
    // The parent row, Users and a.txt; the entry with attribute 0x02 is left out until hidden
    // entries are switched on.
    EXPECT_EQ(RemoteNames().size(), 3);
    // The remote computer never announced the hidden-files feature.
    EXPECT_FALSE(hidden->isEnabled());
    const size_t sent = wire->Count();
    // The slot is called directly because the button is disabled. It still works, since the full
    // listing is kept and only the display leaves entries out.
    window->OnRemoteHiddenClicked();
    EXPECT_TRUE(RemoteNames().contains("secret"));
    EXPECT_EQ(wire->Count(), sent);  // re-listed from memory

    // A file's double click sends nothing.
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 0).data().toString() == "a.txt")
            window->OnRemoteTableDoubleClicked(table->model()->index(r, 0));
    EXPECT_EQ(wire->Count(), sent);

    // Into Users: the keys follow.
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 0).data().toString() == "Users")
            window->OnRemoteTableDoubleClicked(table->model()->index(r, 0));
    EXPECT_EQ(LastListedPath(*wire), "D:\\Users");
    // The path is stored whole and also split into root and folder, so "D:\Users" gives "D:" and
    // "Users". The key for windows outside a session must stay empty, because the two modes
    // remember their folders separately.
    EXPECT_EQ(Setting("LastFTCRemote"), "D:\\Users");
    EXPECT_EQ(Setting("LastFTCRoot"), "D:");
    EXPECT_EQ(Setting("LastFTCFolder"), "Users");
    EXPECT_EQ(Setting("LastFTCRemoteOffSession"), "");

    // A new window for the same computer lists the stored folder again.
    delete window.data();
    // Cleared so that the checks below can only see requests of the new window; the wire still
    // held the same path from the old one.
    wire->packets.clear();
    InSession();
    Shares({'C', 'D'});
    // With a folder stored, the first shares reply leads straight to a listing (0x12). At the
    // start of this test, with nothing stored, the same reply led to another request for the
    // drives (0x11).
    EXPECT_EQ(wire->LastCommand(), 0x12);
    EXPECT_EQ(LastListedPath(*wire), "D:\\Users");

    // A folder that is gone: back to the drives and shares.
    Listing("", "", {}, kFMListFailed);
    // The stored path is dropped as well, or the next window would ask for the missing folder
    // again.
    EXPECT_EQ(Setting("LastFTCRemote"), "");
    EXPECT_EQ(wire->LastCommand(), 0x11);

    // The next shares reply has as many drives as the path box: it is left alone.
    auto* box = Find<QComboBox>("comboBox_remote_ftc");
    // The changed text serves as a marker: filling the box again would overwrite it. Two drives
    // are in the box and two arrive, so the marker must survive, although the table does change to
    // the new drives.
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
    // Counted after the change of path, whose own listing request must not be mistaken for the one
    // that follows the failed delete.
    const size_t before = wire->Count();
    QString text;
    QObject looking;
    // The watch has to be set before the reply is handed over. The message box runs its own event
    // loop inside UpdateRemoteModel, which returns only once the handler has accepted the box; the
    // text is therefore complete afterwards.
    testsupport::OnModal(
        [&](QWidget* modal) {
            text = static_cast<QMessageBox*>(modal)->text();
            static_cast<QMessageBox*>(modal)->accept();
        },
        [](QWidget* modal) { return qobject_cast<QMessageBox*>(modal) != nullptr; }, &looking);
    auto* reply = new FM_ParamDeleteFile;
    reply->m_nResult = 1606;
    window->UpdateRemoteModel(reply);
    EXPECT_EQ(text, "Operation error (1606).");
    // Exactly one request, for the folder that was already open: entries may have been deleted
    // before the failure, so the listing is fetched again.
    EXPECT_EQ(wire->Count(), before + 1);
    EXPECT_EQ(LastListedPath(*wire), "D:\\x");
}

// The new-folder question at the size it opens with: its title has room in
// a title bar (a narrow box reads "Creati… Folder"), and nothing is cut.
TEST_F(WindowFixture, TheNewFolderQuestionShowsItsTitleWhole) {
    InSession();
    for (const char* button : {"toolButton_local_folder", "toolButton_remote_folder"}) {
        SCOPED_TRACE(button);
        // The remote pane first needs an open folder to create something in. The local pane shows
        // one from the start.
        if (std::string(button) == "toolButton_remote_folder") {
            Shares({'C'});
            Shares({'C'});
            window->ChangeRemotePath("C:", false);
            Listing("C:", "", {{"readme.txt", 0, 36}});
        }
        std::string title, problems;
        int width = 0, room = 0;
        QObject looking;
        auto ran = testsupport::OnModal(
            [&](QWidget* modal) {
                title = modal->windowTitle().toStdString();
                width = modal->width();
                // The width of the title in the dialog's own font plus the space set aside for the
                // title bar's buttons. Measuring it keeps the check valid for other fonts and
                // scales.
                room = modal->fontMetrics().horizontalAdvance(modal->windowTitle()) +
                       Question::kTitleBarButtonsRoom;
                widgetchecks::SaveShot(modal, QStringLiteral("new_folder_question"));
                problems = widgetchecks::Report(modal);
                // Cancelling gets the click below out of the dialog without creating a folder on
                // either side.
                static_cast<QDialog*>(modal)->reject();
            },
            [](QWidget* modal) { return qobject_cast<QInputDialog*>(modal) != nullptr; }, &looking);
        Find<QToolButton>(button)->click();
        // Without this check a dialog that never came would leave width and room both at 0, and
        // the comparison of the two would pass.
        ASSERT_TRUE(*ran);
        EXPECT_EQ(title, "Creating New Folder");
        EXPECT_GE(width, room);
        EXPECT_EQ(problems, "");
    }
}

TEST_F(WindowFixture, LocalPaneSelectionHiddenButtonAndRemovedFolder) {
    ::mkdir((home + "/folder").c_str(), 0700);
    ::mkdir((home + "/gone").c_str(), 0700);
    InSession();
    auto* model = testsupport::LocalPaneModel(window);
    auto* table = Find<QTableView>("tableView_local");
    window->OpenLocalFolder(QString::fromStdString(home));
    // QFileSystemModel reads folders on a thread of its own, so the rows appear some time after
    // the folder is opened. The two made above are all that HOME contains.
    ASSERT_TRUE(Until([&] { return model->rowCount(table->rootIndex()) == 2; }));
    const QModelIndex folder = model->index(QString::fromStdString(home + "/folder"));
    table->selectionModel()->select(folder, QItemSelectionModel::ClearAndSelect |
                                                QItemSelectionModel::Rows);
    // A selected folder counts as a file in this text and adds nothing to the size.
    EXPECT_EQ(Find<QLabel>("label_localSize")->text(), "1 file selected, 0 KB");
    EXPECT_TRUE(Find<QToolButton>("toolButton_to_remote")->isEnabled());

    auto* hidden = Find<QToolButton>("toolButton_local_hidden");
    window->OpenLocalFolder("/");
    ASSERT_TRUE(Until([&] { return model->rootPath() == "/"; }));
    // In the root folder the button is closed, and it opens again as soon as another folder is
    // shown.
    EXPECT_FALSE(hidden->isEnabled());
    window->OpenLocalFolder("/tmp");
    EXPECT_TRUE(hidden->isEnabled());

    // The shown folder is removed: HOME takes its place.
    window->OpenLocalFolder(QString::fromStdString(home + "/gone"));
    // Gives the model time to list and watch the folder. Removed too early, it might never be
    // noticed as gone.
    Pump(200);
    ::rmdir((home + "/gone").c_str());
    ASSERT_TRUE(Until([&] { return model->rootPath() == QString::fromStdString(home); }, testsupport::kWaitLimitMs));
    // The stored path follows the fallback, so the next window does not start in the removed
    // folder.
    EXPECT_EQ(Setting("LastFTCLocal"), QString::fromStdString(home));
}

// Refresh shows what a file holds now: one listed while it was still empty
// (being written) shows its size once it has grown, and the user's sort by
// size stays.
TEST_F(WindowFixture, LocalRefreshShowsTheSizeAFileHasNow) {
    const std::string grown = home + "/grown.bin";
    { std::ofstream(grown, std::ios::binary); }
    { std::ofstream(home + "/small.bin", std::ios::binary) << "abc"; }
    InSession();
    auto* table = Find<QTableView>("tableView_local");
    window->OpenLocalFolder(QString::fromStdString(home));
    auto sizeOf = [&](const std::string& path) {
        // The model is fetched on each call instead of being kept, so the size comes from
        // whichever model the pane uses at that moment, before and after the refresh.
        QFileSystemModel* model = testsupport::LocalPaneModel(window);
        return model->size(model->index(QString::fromStdString(path)));
    };
    ASSERT_TRUE(Until([&] { return testsupport::LocalPaneModel(window)->rowCount(table->rootIndex()) == 2; }));
    // Confirms that the pane has seen the file empty. Otherwise the later 5000 could come from the
    // first listing and would say nothing about the refresh.
    ASSERT_EQ(sizeOf(grown), 0);
    table->sortByColumn(1, Qt::DescendingOrder);
    {
        // The inner block closes the stream, so all 5000 bytes are in the file before the refresh
        // is clicked.
        std::ofstream out(grown, std::ios::binary | std::ios::app);
        out << std::string(5000, 'x');
    }
    Find<QToolButton>("toolButton_local_refresh")->click();
    EXPECT_TRUE(Until([&] { return sizeOf(grown) == 5000; })) << sizeOf(grown);
    EXPECT_EQ(testsupport::LocalPaneModel(window)->rootPath(), QString::fromStdString(home));
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), 1);
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    // The largest file leads the pane sorted by size, as before the refresh.
    ASSERT_TRUE(Until([&] { return testsupport::LocalPaneModel(window)->rowCount(table->rootIndex()) == 2; }));
    // At the time of sorting the sizes were 0 and 3, which put small.bin first. Only a sort that
    // uses the new size of 5000 brings grown.bin to the top.
    EXPECT_TRUE(Until([&] {
        return table->model()->index(0, 0, table->rootIndex()).data().toString() == "grown.bin";
    }));
}

// ---- The off-session credentials ----

namespace {

// AnswerPrompt() keeps a pointer to this record and fills it in later. `owner` is declared last
// and so destroyed first, which ends the watch before the fields it writes to are gone.
struct PromptAnswer {
    bool shown = false;
    bool passwordEmpty = false;
    QString errorText;
    // A prompt that never comes is looked for until this answer goes.
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
};

// Answers the next OS-credential prompt as soon as it shows: types the given
// account and password (or cancels when account is null) and records what it
// showed.
void AnswerPrompt(PromptAnswer* seen, const char* account, const char* password, bool save) {
    // The prompt is recognised by its object name, so another modal that happens to be open is
    // left alone.
    auto isPrompt = [](QWidget* modal) { return modal->objectName() == "OSCredentialDialog"; };
    testsupport::OnModal([=](QWidget* modal) {
        seen->shown = true;
        auto* pwd = modal->findChild<QLineEdit*>("lineEdit_Pwd");
        // Read before anything is typed, as this is about what the window put into the field, not
        // what the test enters.
        seen->passwordEmpty = pwd && pwd->text().isEmpty();
        if (auto* error = modal->findChild<QLabel*>("label_errMsg"))
            seen->errorText = error->text();
        auto* dialog = qobject_cast<QDialog*>(modal);
        // Leaving without accepting is what a user's Cancel does; the window then answers the
        // request with 314.
        if (!account) {
            dialog->reject();
            return;
        }
        modal->findChild<QLineEdit*>("lineEdit_UserName")->setText(account);
        pwd->setText(password);
        modal->findChild<QCheckBox*>("checkBox_SaveCredentials")->setChecked(save);
        dialog->accept();
    }, isPrompt, seen->owner.get());
}

}  // namespace

// Adds what a request for credentials needs: a policy, saved values, and the connection record
// passed along with the request. The record's OS code of 5 applies to the request and is
// independent of the computer's own code of 3.
class CredentialFixture : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        record.server.os = 5;
        record.server.name = "Workstation";
    }
    void Policy(bool saveAllowed) {
        QJsonObject security;
        // When saving is not allowed the key is left out instead of being set to false, so the
        // tests cover a policy that does not mention it.
        if (saveAllowed)
            security.insert("save_credential", true);
        QJsonObject policy;
        policy.insert("security_control", security);
        GetClientData().lock()->ReplacePolicy(policy);
    }
    void StoreSaved(const std::string& account, const std::string& password) {
        auto settings = GetUserSettings().lock();
        auto key = [&](const char* name) {
            return UserSettings::ComputerKey(UserSettings::AccountGroup(""), name,
                                             QString::fromStdString(computer.dev_uuid));
        };
        // Both values are stored encrypted, in the form the window expects to read, together with
        // the flag that says they were saved. All three go under the same per-computer group that
        // the window uses.
        std::string a, p;
        EncryptToBase64(account, a);
        EncryptToBase64(password, p);
        settings->SetValue(key("osAcct"), QString::fromStdString(a));
        settings->SetValue(key("osPwd"), QString::fromStdString(p));
        settings->SetValue(key("osSaveCredentials"), true);
    }
    // The account fields the window hands to the file session's feature
    // request: where the credentials it holds go.
    std::string Sent(const char* field) {
        // A field that is missing reads as an empty string, just like one that is empty.
        // FeatureRequestFields checks separately that the password field is present.
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(window->GetFeatureAuthInfo())).object();
        return o.value(QLatin1String(field)).toString().toStdString();
    }
    ConnectionInfo record;
};

TEST_F(CredentialFixture, WithoutThePolicyNothingIsReadAndEveryRequestPrompts) {
    // Runs once with no policy at all and once with one that does not allow saving. Values are
    // stored both times, so an empty account shows that they were ignored, not that there were
    // none.
    for (bool policyPresent : {false, true}) {
        if (policyPresent)
            Policy(false);
        StoreSaved("saved", "secret");
        window = new FileTransferWindow(computer, nullptr);
        window->LoadCredentialsByPolicy();
        EXPECT_TRUE(Sent("osAcct").empty());
        PromptAnswer seen;
        AnswerPrompt(&seen, nullptr, nullptr, false);
        // 314 is the answer for a cancelled prompt, while 0 means that credentials are ready to be
        // sent.
        EXPECT_EQ(window->OnRequestOSCredential(record, 0), 314);
        EXPECT_TRUE(seen.shown);
        delete window.data();
    }
}

TEST_F(CredentialFixture, SavedCredentialsAreOfferedOnceThenPrompted) {
    Policy(true);
    StoreSaved("saved", "secret");
    window = new FileTransferWindow(computer, nullptr);
    window->LoadCredentialsByPolicy();
    EXPECT_EQ(Sent("osAcct"), "saved");
    {
        // Its look for a prompt ends here, before the next one is asked.
        PromptAnswer none;
        // This watch would cancel a prompt, so one that came up by mistake would change the result
        // as well as `shown`. It must end with this block, or it would catch and cancel the prompt
        // that the next watch is meant to answer.
        AnswerPrompt(&none, nullptr, nullptr, false);
        EXPECT_EQ(window->OnRequestOSCredential(record, 0), 0);
        Pump(100);
        EXPECT_FALSE(none.shown);
    }

    // Refused again: the password is cleared and the prompt asks.
    PromptAnswer seen;
    AnswerPrompt(&seen, ".\\admin", "pw", false);
    EXPECT_EQ(window->OnRequestOSCredential(record, 1), 0);
    EXPECT_TRUE(seen.shown);
    EXPECT_TRUE(seen.passwordEmpty);
    // OS code 5: ".\admin" is the local account admin.
    EXPECT_EQ(Sent("osAcct"), "admin");
    // The typed name is split at the backslash: "." is the domain and "admin" the account, each in
    // its own field of the request.
    EXPECT_EQ(Sent("osDomain"), ".");
    EXPECT_EQ(Sent("osPwd"), "pw");

    // The save option was left off: the older values stay as they were.
    window->SaveCredentials();
    auto settings = GetUserSettings().lock();
    const QString acctKey = UserSettings::ComputerKey(UserSettings::AccountGroup(""), "osAcct",
                                                      QString::fromStdString(computer.dev_uuid));
    std::string plain;
    DecryptFromBase64(settings->Value(acctKey).toString().toStdString(), plain);
    // Compared after decryption, as the stored text is encrypted. The account typed into the
    // prompt must not have replaced it.
    EXPECT_EQ(plain, "saved");
}

TEST_F(CredentialFixture, SavedPasswordIsNeverClearInTheSettings) {
    Policy(true);
    window = new FileTransferWindow(computer, nullptr);
    PromptAnswer seen;
    AnswerPrompt(&seen, "alice", "Tr0ub4dor&3", true);
    EXPECT_EQ(window->OnRequestOSCredential(record, 0), 0);
    window->SaveCredentials();
    // Settings may still be held in memory. Writing them out first is needed because the file is
    // read directly below.
    GetUserSettings().lock()->Sync();
    std::ifstream ini(dir.path() + "/config/qxc_user_settings.ini");
    const std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    // Shows that the password entry did reach the file. Without this, an empty or missing file
    // would pass the search for the clear text on the next line.
    EXPECT_NE(text.find("osPwd"), std::string::npos);
    EXPECT_EQ(text.find("Tr0ub4dor&3"), std::string::npos);
    // A new window with the policy reads them back.
    delete window.data();
    window = new FileTransferWindow(computer, nullptr);
    window->LoadCredentialsByPolicy();
    EXPECT_EQ(Sent("osPwd"), "Tr0ub4dor&3");
}

TEST_F(CredentialFixture, FeatureRequestFields) {
    // The bubble is hidden only if "conn_bubble" exists and does not say true for
    // "show_file_bubble". An empty "conn_bubble" therefore hides it, while a policy without that
    // object leaves it shown.
    struct Row {
        const char* policy;
        bool hideBubble;
    } rows[] = {
        {"{}", false},
        {"{\"ui_control\":{}}", false},
        {"{\"ui_control\":{\"conn_bubble\":{}}}", true},
        {"{\"ui_control\":{\"conn_bubble\":{\"show_file_bubble\":false}}}", true},
        {"{\"ui_control\":{\"conn_bubble\":{\"show_file_bubble\":true}}}", false},
    };
    for (const Row& row : rows) {
        GetClientData().lock()->ReplacePolicy(QJsonDocument::fromJson(row.policy).object());
        window = new FileTransferWindow(computer, nullptr);
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(window->GetFeatureAuthInfo())).object();
        // Compared as a JSON value, so the type counts too: the number 4 passes and the string "4"
        // does not.
        EXPECT_EQ(o.value("deviceType"), QJsonValue(4)) << row.policy;
        EXPECT_EQ(o.value("featureOp").toString(), "00080800") << row.policy;
        EXPECT_EQ(o.value("hideBubble").toBool(), row.hideBubble) << row.policy;
        EXPECT_EQ(o.value("version").toString(), "3.8.0.0");
        // The password field is part of the request even though this window holds no credentials.
        EXPECT_TRUE(o.contains("osPwd"));
        delete window.data();
    }
}

// ---- The connection loop ----

TEST_F(WindowFixture, ARelayThatKeepsRefusingEndsAfterFiveAttempts) {
    ConnectionInfo info;
    info.server.os = 3;
    // Each case gives the answer of every probe, the pause between attempts and the number of
    // probes expected. Only 1410 is tried again; 1409 ends the run at the first probe.
    struct Case {
        const char* name;
        int probeAnswer;
        int pauseMs;
        bool closeDuringPause;
        int probes;
    };
    const std::vector<Case> cases = {
        {"refused five times", 1410, 20, false, FileTransferWindow::kMaxConnectAttempts},
        {"any other probe failure ends at once", 1409, 20, false, 1},
        {"closing the window during a pause ends it", 1410, 200, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = fmtest::ScriptedOffSession::Make(info);
        session->probeAnswer = c.probeAnswer;
        FileTransferWindow::Options options;
        options.offSession = session;
        options.retryPauseMs = c.pauseMs;
        window = new FileTransferWindow(computer, nullptr, options);
        window->show();
        // The connection never waits on this thread: timers keep running
        // and the call returns before any attempt.
        int ticks = 0;
        // Counts turns of the event loop on this thread. If the pauses were spent sleeping here,
        // the count would stay at 0.
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(5);
        QElapsedTimer clock;
        clock.start();
        window->ConnectOffSession();
        if (c.closeDuringPause) {
            // Waits for the first probe, so that the window is closed within the 200 ms pause and
            // not before the run has begun. A second probe would mean that the pause outlived the
            // window.
            ASSERT_TRUE(Until([&] { return session->probes.load() == 1; }));
            window->close();
        }
        // A connection that fails closes its window.
        ASSERT_TRUE(Until([&] { return window.isNull(); }));
        EXPECT_EQ(session->probes.load(), c.probes);
        // Pauses lie between attempts, so there is one fewer than probes: five probes at 20 ms
        // take at least 80 ms, and a single probe has no lower limit.
        EXPECT_GE(clock.elapsed(), (c.probes - 1) * c.pauseMs);
        // Retry pauses are timers on this thread: the loop turned during
        // them. A run that ends at its first probe may end before a tick.
        if (c.probes > 1) {
            EXPECT_GT(ticks, 0);
        }
        EXPECT_TRUE(session->stopFlag.load());
        // Two further pauses give a forgotten retry time to fire. The session is still held by
        // this test, so its probe count can be read although the window is gone.
        Pump(c.pauseMs * 2);
        EXPECT_EQ(session->probes.load(), c.probes);
    }
}

// The window at the size it opens with, both panes listing: names are
// wide enough to read, sizes and times are written alike on both sides,
// nothing is cut, and a typed folder that does not exist says so.
TEST_F(WindowFixture, BothPanesAsAUserSeesThem) {
    // The same 36 bytes are listed for readme.txt on the remote side below, which allows the two
    // size texts to be compared directly.
    std::ofstream(home + "/readme.txt") << std::string(36, 'x');
    std::ofstream(home + "/corvantis-teamline-sample-a.log") << "a";
    std::ofstream(home + "/corvantis-teamline-sample-b.log") << "b";
    ::mkdir((home + "/Photos").c_str(), 0700);
    InSession();
    Shares({'C'});
    Shares({'C'});
    auto* remote = Find<QTableView>("tableView_remote");
    window->OnRemoteTableDoubleClicked(remote->model()->index(0, 0));
    Listing("C:", "", {{"Users", 0x10, 0},
                       {"readme.txt", 0, 36},
                       {"corvantis-teamline-sample-a.log", 0, 20 * 1024 * 1024}});
    auto* local = Find<QTableView>("tableView_local");
    ASSERT_TRUE(Until([&] { return testsupport::LocalPaneModel(window)->rowCount(local->rootIndex()) >= 4; }));
    // The rows are in, but column widths and layout may still follow through the event loop.
    // Pictures and measurements taken before that would show an unfinished window.
    Pump(100);
    widgetchecks::SaveShot(window, QStringLiteral("file_transfer_window"));
    EXPECT_EQ(widgetchecks::Report(window), std::string());

    // The columns share each table's width by what they hold: size and date
    // are in view, whole, without a sideways scroll bar, and the name has
    // the room that is left, enough for the names of the walk; a
    // long name does not push the others out.
    const std::pair<QTableView*, int> dates[] = {{local, 3}, {remote, 2}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& [table, dateColumn] : dates) {
            SCOPED_TRACE(table->objectName().toStdString() + (round ? " with a long name" : ""));
            QHeaderView* header = table->horizontalHeader();
            const QFontMetrics metrics(table->font());
            EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
            for (int column : {1, dateColumn}) {
                // The right edge of the column, measured within the visible part of the table,
                // must not go past that part's width.
                EXPECT_LE(header->sectionViewportPosition(column) + header->sectionSize(column),
                          table->viewport()->width())
                    << column;
                // The widest text actually present in the column, over all rows. The column has to
                // be wider than that, not equal, so that no text is cut to an ellipsis.
                int widest = 0;
                QAbstractItemModel* model = table->model();
                for (int r = 0; r < model->rowCount(table->rootIndex()); ++r)
                    widest = std::max(widest, metrics.horizontalAdvance(
                                                  model->index(r, column, table->rootIndex()).data().toString()));
                EXPECT_GT(header->sectionSize(column), widest) << column;
            }
            // The name column must fit these texts with 40 pixels to spare, since a cell needs
            // room for more than its text.
            for (const char* name : {"big_upload.bin", "Local Disk (C:)"})
                EXPECT_GT(header->sectionSize(0), metrics.horizontalAdvance(QLatin1String(name)) + 40) << name;
        }
        if (round == 0) {
            // A name far longer than the pane: the other columns stay.
            const std::string longName = std::string(120, 'n') + ".txt";
            std::ofstream(home + "/" + longName) << "x";
            ASSERT_TRUE(Until([&] { return testsupport::LocalPaneModel(window)->rowCount(local->rootIndex()) >= 5; }));
            window->ChangeRemotePath("C:\\Users", false);
            Listing("C:", "Users", {{longName, 0, 36}});
            // Confirms that the long name is in the remote table before the second round measures
            // it; the parent row comes first, so it is the last row.
            ASSERT_EQ(RemoteNames().last().toStdString(), longName);
            Pump(100);
            widgetchecks::SaveShot(window, QStringLiteral("file_transfer_window_long_names"));
        }
    }
    window->ChangeRemotePath("C:", false);
    Listing("C:", "", {{"Users", 0x10, 0},
                       {"readme.txt", 0, 36},
                       {"corvantis-teamline-sample-a.log", 0, 20 * 1024 * 1024}});
    // Sizes read alike on both sides, right-aligned.
    auto sizeOf = [](QTableView* table, const QString& name) {
        // Finds the row by name and returns its size cell, or an invalid index when the name is
        // not listed. Such an index is good only until the model changes, so the cells are checked
        // before another folder is opened.
        QAbstractItemModel* model = table->model();
        const QModelIndex root = table->rootIndex();
        for (int r = 0; r < model->rowCount(root); ++r)
            if (model->index(r, 0, root).data().toString() == name)
                return model->index(r, 1, root);
        return QModelIndex();
    };
    const QModelIndex localSize = sizeOf(local, QStringLiteral("readme.txt"));
    const QModelIndex remoteSize = sizeOf(remote, QStringLiteral("readme.txt"));
    ASSERT_TRUE(localSize.isValid());
    ASSERT_TRUE(remoteSize.isValid());
    EXPECT_EQ(localSize.data().toString(), remoteSize.data().toString());
    // The one-letter unit is followed by a space, so it takes as many characters as "MB" and the
    // digits line up in a right-aligned column.
    EXPECT_EQ(localSize.data().toString(), QStringLiteral("36.0b "));
    EXPECT_EQ(sizeOf(remote, QStringLiteral("corvantis-teamline-sample-a.log")).data().toString(),
              QStringLiteral("20.0MB"));
    // The role holds a combination of flags, so the right-align bit is tested alone and any
    // vertical alignment is accepted.
    for (const QModelIndex& size : {localSize, remoteSize})
        EXPECT_TRUE(size.data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight);

    // A typed local folder that does not exist: the list stays, the pane
    // says why; the next folder opened clears the notice.
    auto* error = Find<QLabel>("label_localPathError");
    auto* path = Find<QComboBox>("comboBox_local_ftc");
    path->setCurrentText(QString::fromStdString(home + "/no-such-folder"));
    // Return in the edit field is what makes the window try the typed path; setting the text alone
    // does not count as a user's entry.
    QTest::keyClick(path->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(error->isVisible());
    EXPECT_TRUE(error->text().contains("no-such-folder"));
    EXPECT_EQ(testsupport::LocalPaneModel(window)->rootPath(), QString::fromStdString(home));
    window->OpenLocalFolder(QString::fromStdString(home + "/Photos"));
    EXPECT_TRUE(Until([&] { return !error->isVisible(); }));

    // A remote folder that does not exist: back at the drives, with a notice.
    auto* remoteError = Find<QLabel>("label_remotePathError");
    window->ChangeRemotePath("C:\\Gone", false);
    // The failed reply names neither root nor folder, so the path in the notice has to come from
    // what the window itself had asked for.
    Listing("", "", {}, kFMListFailed);
    EXPECT_EQ(Setting("LastFTCRemote"), "");
    EXPECT_TRUE(remoteError->isVisible());
    EXPECT_TRUE(remoteError->text().contains("C:\\Gone"));
    Shares({'C'});
    window->OnRemoteTableDoubleClicked(remote->model()->index(0, 0));
    // Opening a drive clears the notice at once, before any listing for it has arrived.
    EXPECT_FALSE(remoteError->isVisible());
}
