// The computer settings window against the cloud stand-in: the first detail
// refresh and what it shows, the connection options, the management actions
// with their confirmations, wake-on-LAN, the streamer update tracking with
// compressed timers, overlapping requests and the window's lifetime.
#include <dirent.h>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <thread>

#include <QJsonArray>

#include "OffGui.h"
#include "DialogTestSupport.h"
#include "GuiHeartbeat.h"
#include "Wait.h"
#include "WidgetChecks.h"
#include "cloud/Kibana.h"
#include "cloud/KibanaSendQueue.h"
#include "common/SettingKeys.h"
#include "dialogs/SettingWindow.h"

using namespace dialogtest;

namespace {

const std::string kUuid = "dev-box-1";
const std::string kDetailPath = "/api/varnek/v3/servers/" + kUuid;
const std::string kActionPath = "/api/varnek/v3/qxc_action";

// The clock that the windows use for the length of update tracking. It stands still until a test
// moves it, so ten minutes can pass in one step. It is a global because the fixture hands it over
// through a lambda without captures.
std::atomic<int64_t> gNow{0};

// The computer as the first refresh finds it. The tests derive their expectations from these
// values: an idle time of 400 seconds is shown as 6 minutes, and version 3.1 is what a finished
// update has to differ from. No update is pending and no session is open.
QJsonObject Info() {
    return QJsonDocument::fromJson(R"({
        "name": "Box", "host_name": "box-host", "version": "3.1", "os_version": "11 Pro",
        "spid": "SP-7", "online": true, "ip_addr": "198.51.100.7",
        "private_ip_addr": "10.0.0.7", "admin_note": "Admin note", "idle_time": 400,
        "online_since": "2025-01-02 03:04:05", "last_activity_at": "2025-01-02 03:04:05",
        "os_logon_info": {"domain": "CORP", "user": "amy", "logon_now": true}
    })").object();
}

// Everything the account may do with the computer. A button is enabled by its entry here, and the
// three reboot modes stand for restarting the streamer (1), a normal reboot (2) and one into safe
// mode (3). Tests take entries out to disable buttons.
QJsonObject AllActions() {
    return QJsonDocument::fromJson(R"({
        "rename": {"name": "Rename"}, "note": {"name": "Note"},
        "disconnect": {"name": "Disconnect"}, "wakeup": {"name": "Wake"},
        "delete": {"name": "Delete"}, "upgrade": {"name": "Upgrade"},
        "reboot": {"name": "Reboot", "options": [{"mode": 1, "name": "a"},
                   {"mode": 2, "name": "b"}, {"mode": 3, "name": "c"}]}
    })").object();
}

// The client reads a reply from its leading "result" on, so the text keeps
// that member first.
std::string Reply(const QJsonObject& info, const QJsonObject& actions) {
    QJsonObject data;
    data.insert(QStringLiteral("info"), info);
    data.insert(QStringLiteral("action"), actions);
    // Put together as text because QJsonObject sorts its keys: "data" would come before "result"
    // if both were members of one object.
    return "{\"result\":20200,\"data\":" +
           QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString() + "}";
}

// One wake-up packet as it would have left: the target as "address:port", the length, and the
// time, which is compared with the moment of the click.
struct SentPacket {
    std::string to;
    size_t size;
    std::chrono::steady_clock::time_point at;
};

class SettingWindowTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        gNow = 1000;
        SettingWindowTimings& t = options_.timings;
        // The real intervals are cut to a few milliseconds so the tests run through them quickly.
        // The time limit for tracking keeps its ten minutes, as it is measured on the test's clock
        // and not on the real one.
        t.jobWatchMs = 10;
        t.animationMs = 10;
        t.firstPollMs = 30;
        t.nextPollMs = 40;
        t.updateLimitMs = 600000;
        t.closeAfterDeleteMs = 5;
        t.monotonicMs = [] { return gNow.load(); };
        // Takes the statistics records in place of the program's own route and keeps them in the
        // fixture, where the tests count and read them.
        options_.statisticsSink = [this](const SettingWindowUpdateStatistics& r) {
            records_.push_back(r);
        };
        // The state store is the process's: no policy or team of an
        // earlier test may decide here.
        data_->ReplacePolicy(QJsonObject());
        data_->SetTeams(kAccount, {});
        AddComputer();
        editorTimer_.setInterval(15);
        // Editors are modal and hold up the code that opened them, so they can't be filled in from
        // the test's next line. This timer fires inside their event loop and finds them there.
        QObject::connect(&editorTimer_, &QTimer::timeout, [this] { AnswerEditor(); });
        editorTimer_.start();
    }
    // The windows go before the base class tears down the service. The editor timer stops first,
    // so it finds nothing to answer while they are released.
    void TearDown() override {
        editorTimer_.stop();
        // Closed windows stay until their owner lets them go; here that is
        // the test, before the service their jobs use goes.
        std::vector<QPointer<SettingWindow>> windows;
        // Collected before the first one is released: Release() serves events, which may delete
        // other widgets, so the list is made of guarded pointers and each is checked again.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<SettingWindow*>(w))
                windows.emplace_back(window);
        for (const QPointer<SettingWindow>& window : windows)
            if (window)
                Release(window);
        DialogTest::TearDown();
    }

    // Puts the computer into the state store's list. The connected count decides the caption of
    // the wake-up button: "Wake up" for 0 and "Disconnect" for 1. Calling it again replaces the
    // record, which a newly opened window then reads.
    void AddComputer(int connected = 0) {
        ST_SERVERBASE computer;
        computer.dev_uuid = kUuid;
        computer.name = "Box";
        computer.os = 5;
        computer.connected = connected;
        // Capability bit 94: bit 30 of the second group of 16 digits.
        computer.capability_hex = "00000000400000000000000000000000";
        // The wake-up packets are made from this interface: its address gives the direct target
        // and the network's broadcast address, and the port is the first one tried.
        NetInterfaceInfo nic;
        nic.kind = 0;
        nic.ip_addr = "192.168.1.20";
        nic.mac_addr = "001122AABBCC";
        nic.port = 9;
        computer.interfaces = {nic};
        ASSERT_TRUE(data_->UpdateServers({std::make_shared<ST_SERVERBASE>(computer)}));
    }
    // A reply with a hold name waits until the test releases it.
    void QueueDetail(const QJsonObject& info, const QJsonObject& actions = AllActions(),
                     const std::string& hold = "") {
        cloudtest::QueuedReply r;
        r.method = "GET";
        r.path = kDetailPath;
        r.body = Reply(info, actions);
        r.hold = hold;
        cloud_->Queue(r);
    }
    // With an action code, only that action's request takes the reply
    // (requests of two buttons race each other to the service).
    void QueueAction(const std::string& body, double delay = 0, const std::string& actionCode = "",
                     const std::string& hold = "") {
        cloudtest::QueuedReply r;
        r.method = "PUT";
        r.path = kActionPath;
        r.body = body;
        r.delay = delay;
        r.hold = hold;
        if (!actionCode.empty())
            r.when = {{"action_code", actionCode}};
        cloud_->Queue(r);
    }
    QPointer<SettingWindow> Open(const std::string& name = "Box", bool show = true) {
        // This record lives until the function returns, so the window can use the pointer during
        // its construction but must copy whatever it needs later.
        QxsInstanceInfo info;
        info.name = name;
        info.dev_uuid = kUuid;
        info.os = 5;
        QPointer<SettingWindow> w(new SettingWindow(&info, nullptr, service_.get(), options_));
        if (show)
            w->show();
        return w;
    }
    // Opens the window and waits for its first refresh.
    QPointer<SettingWindow> OpenLoaded(const QJsonObject& info = Info(),
                                       const QJsonObject& actions = AllActions()) {
        // Queued before the window opens, because opening it starts the first refresh.
        QueueDetail(info, actions);
        auto w = Open();
        EXPECT_TRUE(WaitFor([&] { return Loaded(w); }));
        return w;
    }
    // The group label reads "--" until the first detail has been shown and "Default group" after
    // it, so it tells a loaded window from one still waiting. A failed refresh leaves it at "--".
    static bool Loaded(const QPointer<SettingWindow>& w) {
        return w && Find<QLabel>(w, "label_group")->text() == "Default group";
    }
    std::vector<QJsonObject> Actions() { return cloud_->LogOf(kActionPath); }
    size_t DetailRequests() { return cloud_->LogOf(kDetailPath).size(); }
    // "code/mode" or "code/name=..." of each action request.
    std::vector<std::string> ActionSummary() {
        std::vector<std::string> out;
        for (const QJsonObject& e : Actions()) {
            std::string s = cloudtest::QueryValue(e, "action_code");
            const std::string mode = cloudtest::QueryValue(e, "mode");
            if (mode != "<none>")
                s += "/" + mode;
            for (const char* key : {"name", "note"}) {
                const std::string v = cloudtest::QueryValue(e, key);
                if (v != "<none>")
                    s += std::string("/") + key + "=" + v;
            }
            out.push_back(s);
        }
        return out;
    }
    // The window's widgets as a user's tools find them: by object name.
    template <typename T>
    static T* Find(SettingWindow* w, const char* name) {
        // A widget that was renamed fails here with the name that was looked for.
        T* found = w->findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // A short way to the window's widgets. It holds a plain pointer, so it may be used just as
    // long as the window exists.
    struct Form {
        SettingWindow* w;
        QLabel* Label(const char* name) const { return Find<QLabel>(w, name); }
        QPushButton* Button(const char* name) const { return Find<QPushButton>(w, name); }
        QComboBox* Combo(const char* name) const { return Find<QComboBox>(w, name); }
        QTextEdit* Text(const char* name) const { return Find<QTextEdit>(w, name); }
    };
    static Form FormOf(SettingWindow* w) { return Form{w}; }
    // The note the note editor opens with: the window's own copy, which an
    // edit is compared against. The editor is cancelled.
    QString NoteInEditor(SettingWindow* w) {
        QString shown;
        bool opened = false;
        // The answer is queued before the button is pressed, since the press opens a modal editor
        // and does not return until that has ended.
        Edit([&](QDialog* d) {
            shown = d->findChild<QTextEdit*>("textEdit_Note")->toPlainText();
            opened = true;
            d->reject();
        });
        Press(FormOf(w).Button("pushButton_EditNote"));
        EXPECT_TRUE(WaitFor([&] { return opened; }));
        return shown;
    }
    // The next editor dialog (rename or note) gets this.
    void Edit(std::function<void(QDialog*)> action) { editors_.push_back(std::move(action)); }
    static std::function<void(QDialog*)> TypeAndOk(const QString& text) {
        // Serves both editors: the rename dialog has the line edit and the note dialog the text
        // edit, so whichever of the two is missing is skipped.
        return [text](QDialog* d) {
            if (auto* line = d->findChild<QLineEdit*>("lineEdit"))
                line->setText(text);
            if (auto* edit = d->findChild<QTextEdit*>("textEdit_Note"))
                edit->setPlainText(text);
            d->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        };
    }
    // Searches all boxes recorded so far in the test, so an earlier box with the same title also
    // counts. A test that needs a fresh answer clears the record first. Without a text the title
    // alone decides.
    bool SawBox(const QString& title, const QString& text = QString()) const {
        for (const auto& b : boxes_)
            if (b.title == title && (text.isNull() || b.text == text))
                return true;
        return false;
    }
    // Boxes the window opened without a modal loop (failures, results).
    static std::vector<QMessageBox*> OpenBoxes(QWidget* w) {
        // Limited to boxes that belong to this window and are visible, so one that was closed but
        // not yet deleted is left out.
        std::vector<QMessageBox*> out;
        for (QMessageBox* b : w->findChildren<QMessageBox*>())
            if (b->isVisible())
                out.push_back(b);
        return out;
    }
    static QMessageBox* BoxTitled(QWidget* w, const QString& title) {
        for (QMessageBox* b : OpenBoxes(w))
            if (b->windowTitle() == title)
                return b;
        return nullptr;
    }
    // A click on a disabled button does nothing and gives no sign, so that case is made a failure
    // with the button's name.
    static void Press(QPushButton* b) {
        ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
        b->click();
    }
    // Takes the place of the step that sends a packet, so nothing leaves the machine. It writes
    // into the caller's vector, which must live as long as the window that was made with it.
    WakeOnLan::SendStep Recorder(std::vector<SentPacket>& sent) {
        return [&sent](int, const uint8_t*, size_t size, const sockaddr_in& to) {
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
            sent.push_back({std::string(ip) + ":" + std::to_string(ntohs(to.sin_port)), size,
                            std::chrono::steady_clock::now()});
        };
    }
    // What the main window does before its service goes: stop the workers,
    // wait for their running jobs off the GUI thread, then delete.
    static void Release(SettingWindow* window) {
        // Stopping is asked for on the GUI thread and gives back a function that waits for the
        // running jobs. That function blocks, so it runs on a thread of its own while this one
        // goes on serving events.
        std::function<void()> wait = window->StopWorkers();
        std::atomic<bool> ended{false};
        std::thread waiter([&] {
            wait();
            ended = true;
        });
        WaitFor([&] { return ended.load(); });
        waiter.join();
        // Deleted once the waiter has been joined, when no job can still be using the window.
        delete window;
    }
    static int ThreadCount() {
        int n = 0;
        // Linux lists each thread of the process as a directory here. The entries "." and ".." are
        // left out by their first character, and a listing that can't be opened gives 0.
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* e = readdir(dir))
                n += e->d_name[0] != '.';
            closedir(dir);
        }
        return n;
    }

    std::vector<SettingWindow::UpdateStatistics> records_;
    // What the fixture's windows are made with: short intervals, the test's
    // clock, and a sink that keeps the statistics records.
    SettingWindowOptions options_;

private:
    void AnswerEditor() {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Message boxes are left to the base class and its own queue of answers. An editor that
        // has had its answer stays modal for some more ticks, so it carries a mark and does not
        // use up the next editor's answer.
        if (!d || qobject_cast<QMessageBox*>(d) || !d->isVisible() ||
            d->property("answered").toBool())
            return;
        d->setProperty("answered", true);
        std::function<void(QDialog*)> action;
        if (!editors_.empty()) {
            action = std::move(editors_.front());
            editors_.pop_front();
        }
        QPointer<QDialog> guard(d);
        // Run from the event loop after this timer's handler has returned, because the action may
        // close the editor or the whole window. The guard covers an editor that has gone by then.
        QTimer::singleShot(0, [guard, action] {
            if (!guard)
                return;
            if (action)
                action(guard);
            else
                guard->reject();
        });
    }
    std::deque<std::function<void(QDialog*)>> editors_;
    QTimer editorTimer_;
};

// Holds the first reply to look at the window before it, then releases it and checks the lines and
// buttons against Info() and the actions allowed. At the end a policy is put in place and a second
// refresh must follow it.
TEST_F(SettingWindowTest, FirstRefreshFillsHeaderLinesAndPermissions) {
    QJsonObject actions = AllActions();
    actions.remove("note");
    actions["reboot"] = QJsonDocument::fromJson(
                            R"({"name":"Reboot","options":[{"mode":1,"name":"a"},{"mode":3,"name":"c"}]})")
                            .object();
    QueueDetail(Info(), actions, "detail");
    auto w = Open();
    const Form ui = FormOf(w);
    EXPECT_EQ(w->windowTitle(), "Computer Settings");
    EXPECT_EQ(w->size(), QSize(500, 720));
    // Before the first detail: offline icon, busy, nothing allowed.
    EXPECT_TRUE(ui.Label("label_computerIcon")
                    ->styleSheet()
                    .startsWith("image:url(:/png/ServerList/PC_win(off).png)"));
    EXPECT_FALSE(ui.Button("pushButton_EditDisplayName")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_DeleteComputer")->isEnabled());
    EXPECT_EQ(ui.Label("label_group")->text(), "--");
    cloud_->Release("detail");
    ASSERT_TRUE(WaitFor([&] { return Loaded(w); }));

    EXPECT_EQ(ui.Label("label_computerName")->text(), "Box");
    EXPECT_EQ(ui.Label("label_AccountType")->text(), "SP-7");
    EXPECT_EQ(ui.Text("textEdit_Note")->toPlainText(), "Admin note");
    EXPECT_EQ(ui.Label("label_deviceName_2")->text(), "box-host");
    EXPECT_EQ(ui.Label("label_osVersion_2")->text(), "11 Pro");
    EXPECT_EQ(ui.Label("label_streamerVersion_2")->text(), "3.1");
    EXPECT_EQ(ui.Label("label_IPAddress_2")->text(), "198.51.100.7");
    EXPECT_EQ(ui.Label("label_LanIpaddress_2")->text(), "10.0.0.7");
    EXPECT_EQ(ui.Label("label_LoggedInUser_2")->text(), "CORP/amy");  // no policy forbids it
    EXPECT_EQ(ui.Label("label_UserActivity_2")->text(), "Inactive for 6 minutes");
    EXPECT_EQ(ui.Label("label_LastSession_2")->text(), "N/A (Update streamer to enable)");
    EXPECT_TRUE(ui.Label("label_Status_2")->text().startsWith("Online since "));
    EXPECT_TRUE(ui.Label("label_computerIcon")
                    ->styleSheet()
                    .startsWith("image:url(:/png/ServerList/PC_win.png)"));
    // The caption follows the list record, where nobody is connected, and not the detail's
    // "online" state.
    EXPECT_EQ(ui.Button("pushButton_WakeUpOrDisconnect")->text(), "Wake up");
    EXPECT_TRUE(ui.Button("pushButton_WakeUpOrDisconnect")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_AddShortCutToDesktop")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_group")->isEnabled());
    // The waiting picture is drawn by a style sheet, so an empty one means that it has stopped.
    EXPECT_TRUE(ui.Label("label_loadingIcon")->styleSheet().isEmpty());
    // "rename" without "note": both edit buttons follow rename.
    EXPECT_TRUE(ui.Button("pushButton_EditDisplayName")->isEnabled());
    EXPECT_TRUE(ui.Button("pushButton_EditNote")->isEnabled());
    EXPECT_TRUE(ui.Button("pushButton_DeleteComputer")->isEnabled());
    EXPECT_TRUE(ui.Button("pushButton_RestartStreamer")->isEnabled());
    // Mode 2 is missing from the options, which disables the normal reboot alone; modes 1 and 3
    // keep the streamer restart and the safe-mode reboot available.
    EXPECT_FALSE(ui.Button("pushButton_NormalReboot")->isEnabled());
    EXPECT_TRUE(ui.Button("pushButton_SafemodeReboot")->isEnabled());
    EXPECT_TRUE(ui.Button("pushButton_UpdateStreamer")->isVisibleTo(w));
    EXPECT_TRUE(ui.Button("pushButton_ClearCredentials")->isEnabled());
    Picture(w, "setting_window");

    // The group and shortcut buttons only log.
    emit ui.Button("pushButton_group")->clicked();
    emit ui.Button("pushButton_AddShortCutToDesktop")->clicked();
    EXPECT_NE(LogText().find("[OnGroupClicked] on_pushButton_group_clicked"), std::string::npos);
    EXPECT_NE(LogText().find(
                  "[OnAddShortCutToDesktopClicked] on_pushButton_AddShortCutToDesktop_clicked"),
              std::string::npos);

    // A policy whose "ui_control" lacks "show_os_logon" hides the user.
    data_->ReplacePolicy(QJsonDocument::fromJson(R"({"ui_control":{}})").object());
    QueueDetail(Info());
    // Refreshes the open window through its slot. The user name depends on the policy at the time
    // of the refresh: without any policy it was shown, and with a "ui_control" that does not
    // mention it the line reads "N/A".
    QMetaObject::invokeMethod(w, "UpdateUI_slot");
    EXPECT_TRUE(WaitFor([&] { return ui.Label("label_LoggedInUser_2")->text() == "N/A"; }));
    w->close();
}

// At its fixed size the window shows every line and picture whole; each
// button looks the way it works, a disabled action says why, and the edit
// buttons open their editors when clicked.
TEST_F(SettingWindowTest, TheWindowAsAUserSeesIt) {
    QJsonObject actions = AllActions();
    // An action may be listed and still be marked as read-only. Its button must then be disabled,
    // as if the action were missing.
    actions["delete"] = QJsonDocument::fromJson(R"({"name":"Delete","readonly":true})").object();
    auto w = OpenLoaded(Info(), actions);
    const Form ui = FormOf(w);
    widgetchecks::SaveShot(w, QStringLiteral("setting_window_loaded"));
    // The check returns its findings as text, so an empty string means none and a failure prints
    // what is cut off.
    EXPECT_EQ(widgetchecks::Report(w), std::string());

    const QString notPermitted = QStringLiteral("not available for this computer with your account's permissions");
    struct Row {
        QPushButton* button;
        const char* image;
        bool enabled;
    } rows[] = {
        {ui.Button("pushButton_ClearCredentials"), "clear credentials", true},
        {ui.Button("pushButton_DeleteComputer"), "delete", false},
        {ui.Button("pushButton_RestartStreamer"), "streamer restart", true},
        {ui.Button("pushButton_NormalReboot"), "computer restart", true},
        {ui.Button("pushButton_SafemodeReboot"), "reboot_safe mode", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.image);
        EXPECT_EQ(r.button->isEnabled(), r.enabled);
        EXPECT_TRUE(r.button->styleSheet().contains(
            QStringLiteral("%1(%2).png").arg(QLatin1String(r.image), r.enabled ? "n" : "d")));
        EXPECT_FALSE(r.button->accessibleName().isEmpty());
        EXPECT_EQ(r.button->toolTip().contains(notPermitted), !r.enabled);
    }

    // A click on each edit button opens its editor.
    std::vector<QString> opened;
    for (QPushButton* button :
         {ui.Button("pushButton_EditDisplayName"), ui.Button("pushButton_EditNote")}) {
        EXPECT_TRUE(button->styleSheet().contains("edit_active.png"));
        Edit([&opened](QDialog* d) {
            opened.push_back(d->windowTitle());
            d->reject();
        });
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(WaitFor([&] {
            // The list of opened editors grows over the loop: one entry is expected after the name
            // button and two after the note button.
            return opened.size() ==
                   static_cast<size_t>(button == ui.Button("pushButton_EditNote")) + 1;
        }));
    }
    EXPECT_EQ(opened, (std::vector<QString>{"Edit computer name", "Add note"}));

    // While a request runs the edit buttons look as disabled as they are.
    QueueAction(R"({"result":20200})", 0, "", "action");
    Edit(TypeAndOk(QStringLiteral("Box 2")));
    Press(ui.Button("pushButton_EditDisplayName"));
    // One running request locks both edit buttons, not just the one that was used. The held reply
    // keeps this state up until the test has looked at it.
    ASSERT_FALSE(ui.Button("pushButton_EditNote")->isEnabled());
    EXPECT_TRUE(ui.Button("pushButton_EditNote")->styleSheet().contains("edit_disabled.png"));
    EXPECT_TRUE(ui.Button("pushButton_EditNote")->toolTip().contains("wait"));
    cloud_->Release("action");
    EXPECT_TRUE(WaitFor([&] { return ui.Button("pushButton_EditNote")->isEnabled(); }));
    EXPECT_TRUE(ui.Button("pushButton_EditNote")->styleSheet().contains("edit_active.png"));
    w->close();
}

// With "note" allowed but "rename" missing both edit buttons are off, which is the counterpart of
// the first test, where "rename" alone turned both on.
TEST_F(SettingWindowTest, NoteWithoutRenameAndDeleteWhileBusy) {
    QJsonObject actions = AllActions();
    actions.remove("rename");
    auto w = OpenLoaded(Info(), actions);
    const Form ui = FormOf(w);
    EXPECT_FALSE(ui.Button("pushButton_EditDisplayName")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_EditNote")->isEnabled());
    // While a request runs, Delete stays available; the reboots do not.
    QueueAction(R"({"result":20200})", 0, "", "action");
    Answer(Click(QMessageBox::Ok));
    // The confirmation runs inside this click. When it returns the request is on its way and its
    // reply is held, so the next lines see the window busy.
    Press(ui.Button("pushButton_RestartStreamer"));
    EXPECT_TRUE(ui.Button("pushButton_DeleteComputer")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_NormalReboot")->isEnabled());
    cloud_->Release("action");
    EXPECT_TRUE(WaitFor([&] { return ui.Button("pushButton_NormalReboot")->isEnabled(); }));
    EXPECT_EQ(ActionSummary(), std::vector<std::string>{"reboot_qxs/1"});
}

// Without a detail the window knows of no permitted action, so every button checked here must stay
// disabled. The name is the one it was opened with.
TEST_F(SettingWindowTest, FailedFirstRefreshShowsTheServiceTextAndAllowsNothing) {
    cloud_->Queue({"GET", kDetailPath, 200, R"({"result":45000,"messages":["<b>No</b> access"]})"});
    auto w = Open();
    ASSERT_TRUE(WaitFor([&] { return BoxTitled(w, "Computer setting") != nullptr; }));
    QMessageBox* box = BoxTitled(w, "Computer setting");
    // The service's message followed by its code in brackets, shown as plain text with the tags
    // visible.
    EXPECT_EQ(box->text(), "<b>No</b> access(45000)");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // A box that does not block the window is not answered through the queue, so the test looks it
    // up among the window's children.
    EXPECT_FALSE(box->isModal());
    const Form ui = FormOf(w);
    EXPECT_FALSE(ui.Button("pushButton_EditDisplayName")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_EditNote")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_RestartStreamer")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_NormalReboot")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_SafemodeReboot")->isEnabled());
    EXPECT_FALSE(ui.Button("pushButton_DeleteComputer")->isEnabled());
    EXPECT_EQ(ui.Label("label_group")->text(), "--");
    EXPECT_EQ(ui.Label("label_computerName")->text(), "Box");
    w->close();
}

// First what a stored setting selects, then what a choice stores. The setting is read when the
// window is made, so each case opens a window of its own and need not show it.
TEST_F(SettingWindowTest, ResolutionChoices) {
    const QString key = UserSettings::ComputerKey(QString::fromStdString(kAccount),
                                                  QStringLiteral("Resolutions"),
                                                  QString::fromStdString(kUuid));
    struct Case {
        const char* stored;
        QString shown;
    };
    // "1366*768" maps to its entry, the fitted size is found whatever its letter case, and an
    // empty setting means the remote computer's own resolution. A size that the list does not
    // offer, such as 640*480, becomes 800 x 600.
    const Case cases[] = {
        {"1366*768", "1366 x 768"},
        {"best FIT to CLIENT screen", "Best fit to local computer"},
        {"", "Native resolution of remote computer"},
        {"640*480", "800 x 600"},
    };
    for (const Case& c : cases) {
        GetUserSettings().lock()->SetValue(key, QString::fromUtf8(c.stored));
        auto w = Open("Box", false);
        EXPECT_EQ(FormOf(w).Combo("ComboBox_resolution")->currentText(), c.shown) << c.stored;
        Release(w);
    }
    auto w = Open("Box", false);
    auto* combo = FormOf(w).Combo("ComboBox_resolution");
    combo->setCurrentIndex(6);
    // The setting is written when a user makes a choice. Moving the index alone sends no
    // activated(), so the signal is added by hand.
    Q_EMIT combo->activated(6);
    EXPECT_EQ(GetUserSettings().lock()->Value(key).toString(), "Server native resolution");
    Release(w);
}

// The choice is looked up from the nearest setting to the farthest: this computer's, then the
// account's, then the policy's, and off if none is set. Each step adds a nearer setting with the
// opposite value, so the result has to flip.
TEST_F(SettingWindowTest, QuicChoiceFallsBackAndFollowsCapabilityAndFeature) {
    const QString perComputer = UserSettings::ComputerKey(
        QString::fromStdString(kAccount), QStringLiteral("EnableQuic"), QString::fromStdString(kUuid));
    // The box is filled when the window is made, so each look opens a new window and lets it go
    // again.
    auto choice = [&] {
        auto w = Open("Box", false);
        const int index = FormOf(w).Combo("enableQUICComboBox")->currentIndex();
        Release(w);
        return index;
    };
    EXPECT_EQ(choice(), 0);  // nothing set anywhere
    data_->ReplacePolicy(QJsonDocument::fromJson(R"({"feature_control":{"quic":true}})").object());
    EXPECT_EQ(choice(), 1);
    SetAccountSetting("EnableQuicCentralize", false);
    EXPECT_EQ(choice(), 0);
    GetUserSettings().lock()->SetValue(perComputer, true);
    EXPECT_EQ(choice(), 1);

    auto w = Open("Box", false);
    auto* quic = FormOf(w).Combo("enableQUICComboBox");
    quic->setCurrentIndex(0);
    Q_EMIT quic->activated(0);
    EXPECT_FALSE(GetUserSettings().lock()->Value(perComputer).toBool());
    // Switching it off stores false and does not remove the key. With the key gone the account's
    // or the policy's value would decide again, and the user's choice would be lost.
    EXPECT_TRUE(GetUserSettings().lock()->Contains(perComputer));
    // Supported computer, feature not set: the row is hidden.
    EXPECT_TRUE(quic->isEnabled());
    EXPECT_TRUE(quic->isHidden());
    Release(w);

    // Without capability bit 94 the box is off with its note and link; with
    // feature 26 the row shows.
    TeamRecord main;
    main.kind = 1;
    main.name = "Team";
    main.feature_json = R"({"performance_stun":true})";
    data_->SetTeams(kAccount, {main});
    ST_SERVERBASE plain;
    plain.dev_uuid = kUuid;
    plain.name = "Box";
    // Replaces the record under the same device id by one without any capability, so the box must
    // be disabled however the settings stand.
    plain.capability_hex = "0";
    ASSERT_TRUE(data_->UpdateServers({std::make_shared<ST_SERVERBASE>(plain)}));
    w = Open("Box", false);
    EXPECT_FALSE(FormOf(w).Combo("enableQUICComboBox")->isEnabled());
    // The two conditions are separate: the team's feature decides whether the row is shown, and
    // the computer's capability whether it can be used.
    EXPECT_FALSE(FormOf(w).Combo("enableQUICComboBox")->isHidden());
    const QString note = FormOf(w).Label("label_QuicNotSupport")->text();
    EXPECT_TRUE(note.startsWith("(The feature is not supported on your remote device. <a href="));
    EXPECT_TRUE(note.contains(">Learn more</a>)"));
    EXPECT_TRUE(FormOf(w).Label("label_QuicNotSupport")->openExternalLinks());
    Release(w);
}

// Fills the six saved values for this computer and for another one under the same account. After
// the confirmed click the first set must be gone and the second untouched.
TEST_F(SettingWindowTest, ClearCredentialsRemovesExactlyThisComputersKeys) {
    auto settings = GetUserSettings().lock();
    const QString account = QString::fromStdString(kAccount);
    const QStringList names = {"osAcct", "osPwd", "oSDomain", "osSaveCredentials",
                               "SecurityCode", "saveSecurityCode"};
    auto fill = [&] {
        for (const QString& n : names) {
            settings->SetValue(UserSettings::ComputerKey(account, n, QString::fromStdString(kUuid)), "x");
            settings->SetValue(UserSettings::ComputerKey(account, n, "other-dev"), "y");
        }
    };
    fill();
    auto w = OpenLoaded();
    // Return in the box chooses Cancel.
    Answer([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
    Press(FormOf(w).Button("pushButton_ClearCredentials"));
    ASSERT_TRUE(SawBox("Clear login credentials",
                       "Are you sure you want to clear the saved login credentials for this computer?"));
    // The question was ended by the Return key, which must have chosen Cancel, so nothing may be
    // missing yet.
    for (const QString& n : names)
        EXPECT_TRUE(settings->Contains(UserSettings::ComputerKey(account, n, QString::fromStdString(kUuid))));
    Answer(Click(QMessageBox::Ok));
    Press(FormOf(w).Button("pushButton_ClearCredentials"));
    for (const QString& n : names) {
        EXPECT_FALSE(settings->Contains(UserSettings::ComputerKey(account, n, QString::fromStdString(kUuid))))
            << n.toStdString();
        EXPECT_TRUE(settings->Contains(UserSettings::ComputerKey(account, n, "other-dev")));
    }
    // The credentials are stored on this side alone, so clearing them must not send an action to
    // the service.
    EXPECT_TRUE(Actions().empty());
    w->close();
}

// Goes through the questions one by one in a single window. A cancelled one must send nothing, and
// a confirmed one exactly its action with the reboot mode, if it has one.
TEST_F(SettingWindowTest, ConfirmedActionsSendTheirCodesAndModes) {
    struct Case {
        const char* button;
        bool ok;
        std::vector<std::string> sent;
        QString title;
    };
    // Delete is just cancelled here, because confirming it closes the window that the later steps
    // need; the confirmed case has a test of its own.
    const std::vector<Case> cases = {
        {"pushButton_WakeUpOrDisconnect", false, {}, "Remote Wake"},
        {"pushButton_WakeUpOrDisconnect", true, {"wakeup_qxs"}, "Remote Wake"},
        {"pushButton_RestartStreamer", false, {}, "Restart streamer"},
        {"pushButton_RestartStreamer", true, {"reboot_qxs/1"}, "Restart streamer"},
        {"pushButton_NormalReboot", true, {"reboot_qxs/2"}, "Normal reboot"},
        {"pushButton_SafemodeReboot", true, {"reboot_qxs/3"}, "Safe-mode reboot"},
        {"pushButton_DeleteComputer", false, {}, "Delete computer"},
    };
    // Set before the window is made, as the window gets its options at construction. With this
    // step the confirmed wake-up sends no real packets.
    options_.wakeSendStep = [](int, const uint8_t*, size_t, const sockaddr_in&) {};
    auto w = OpenLoaded();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.ok ? " ok" : " cancel"));
        cloud_->Reset();
        Answer(Click(c.ok ? QMessageBox::Ok : QMessageBox::Cancel));
        Press(w->findChild<QPushButton*>(c.button));
        EXPECT_TRUE(SawBox(c.title));
        // The normal reboot is disabled while a request runs, so its button tells when the action
        // has been answered. For a cancelled question it is enabled at once.
        EXPECT_TRUE(
            WaitFor([&] { return FormOf(w).Button("pushButton_NormalReboot")->isEnabled(); }));
        EXPECT_EQ(ActionSummary(), c.sent);
    }
    // The informative texts go with their confirmations.
    EXPECT_TRUE(SawBox("Safe-mode reboot", "Are you sure you want to reboot Box into safe mode?"));

    // A connected computer offers Disconnect; any other caption does nothing.
    AddComputer(1);
    Release(w);
    w = OpenLoaded();
    auto* status = FormOf(w).Button("pushButton_WakeUpOrDisconnect");
    EXPECT_EQ(status->text(), "Disconnect");
    cloud_->Reset();
    Answer(Click(QMessageBox::Ok));
    Press(status);
    EXPECT_TRUE(WaitFor([&] { return ActionSummary().size() == 1; }));
    EXPECT_EQ(ActionSummary(), std::vector<std::string>{"disconn_qxs"});
    ASSERT_TRUE(WaitFor([&] { return status->isEnabled(); }));
    cloud_->Reset();
    boxes_.clear();
    // The caption decides what a click does. "Wake Up" differs from the window's own "Wake up" in
    // one letter's case, which is enough for the click to ask nothing and send nothing.
    status->setText("Wake Up");
    status->click();
    Pump(100);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(Actions().empty());
    w->close();
}

// The cases run in one window and build on each other: what an accepted change leaves behind is
// what the next text is compared with.
TEST_F(SettingWindowTest, RenameAndNoteSendOnlyRealChanges) {
    auto w = OpenLoaded();
    const Form ui = FormOf(w);
    struct Case {
        const char* button;
        QString typed;
        std::vector<std::string> sent;
    };
    // An unchanged text sends nothing, and neither does an empty name, as a computer must have
    // one. A change of letter case counts as a new name, and an empty note is a real change
    // because a note may be cleared.
    const std::vector<Case> cases = {
        {"pushButton_EditDisplayName", "Box", {}},
        {"pushButton_EditDisplayName", "", {}},
        {"pushButton_EditDisplayName", "BOX", {"rename_qxs/name=BOX"}},
        {"pushButton_EditNote", "Admin note", {}},
        {"pushButton_EditNote", "", {"note_qxs/note="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " '" + c.typed.toStdString() + "'");
        cloud_->Reset();
        Edit(TypeAndOk(c.typed));
        Press(w->findChild<QPushButton*>(c.button));
        // Waits until no request is running any more. The pause after it lets a request that
        // should not have been sent reach the log before it is read.
        EXPECT_TRUE(WaitFor([&] { return ui.Button("pushButton_EditNote")->isEnabled(); }));
        Pump(50);
        EXPECT_EQ(ActionSummary(), c.sent);
    }
    EXPECT_EQ(ui.Label("label_computerName")->text(), "BOX");
    EXPECT_EQ(ui.Text("textEdit_Note")->toPlainText(), "");
    // The window's own copy of the note must follow the accepted change, not just the text on
    // display, since the next edit is compared with that copy.
    EXPECT_EQ(NoteInEditor(w), "");
    // Cancel in the editor sends nothing.
    cloud_->Reset();
    Edit([](QDialog* d) { d->reject(); });
    Press(ui.Button("pushButton_EditDisplayName"));
    Pump(100);
    EXPECT_TRUE(Actions().empty());
    // The rename asked the main window to refresh its list.
    EXPECT_TRUE(WaitFor([&] { return window_.Count("RefreshQxsList_slot()") == 1; }));
    w->close();
}

// The accepted deletion tells the main window first and closes the window a moment later, after
// the short delay set in the fixture.
TEST_F(SettingWindowTest, DeleteClosesTheWindowAfterTheMainWindowWasTold) {
    auto w = OpenLoaded();
    Answer(Click(QMessageBox::Ok));
    Press(FormOf(w).Button("pushButton_DeleteComputer"));
    ASSERT_TRUE(WaitFor([&] { return !w->isVisible(); }));
    // Closing hides the window but does not delete it. It waits for its owner, which here is the
    // fixture's TearDown().
    EXPECT_FALSE(w.isNull());
    EXPECT_EQ(ActionSummary(), std::vector<std::string>{"delete_qxs"});
    // The order matters: the open sessions of the computer are closed first, and then the list is
    // fetched without it.
    EXPECT_EQ(window_.Names(),
              (std::vector<std::string>{"PresentersClose_slot(" + kUuid + ")",
                                        "RefreshQxsList_slot()"}));
}

// Two result codes that mean an expired sign-in, one on a deletion and one on a rename. Neither
// may be taken for success, which would close the window or show a name that the service did not
// store.
TEST_F(SettingWindowTest, ExpiredSignInIsAFailureNotASuccess) {
    auto w = OpenLoaded();
    QueueAction(R"({"result":41405})");
    Answer(Click(QMessageBox::Ok));
    Press(FormOf(w).Button("pushButton_DeleteComputer"));
    ASSERT_TRUE(WaitFor([&] { return BoxTitled(w, "Delete computer") != nullptr; }));
    EXPECT_EQ(BoxTitled(w, "Delete computer")->text(), "Session expired. Please try again.");
    Pump(100);
    EXPECT_FALSE(w.isNull());
    // The main window must not hear of a deletion that did not happen, or it would end sessions to
    // a computer that is still there.
    EXPECT_EQ(window_.Count("PresentersClose_slot(" + kUuid + ")"), 0u);

    QueueAction(R"({"result":41406})");
    Edit(TypeAndOk("New name"));
    Press(FormOf(w).Button("pushButton_EditDisplayName"));
    ASSERT_TRUE(WaitFor([&] { return BoxTitled(w, "Edit computer name") != nullptr; }));
    EXPECT_EQ(FormOf(w).Label("label_computerName")->text(), "Box");
    // Each failure has its own box, beside the window.
    EXPECT_NE(BoxTitled(w, "Delete computer"), nullptr);
    w->close();
}

// The packets must go out during the click and not after the reply, so a service that is slow or
// refuses does not keep the computer asleep. The reply is delayed by two seconds to tell the two
// orders apart.
TEST_F(SettingWindowTest, WakePacketsLeaveBeforeTheServiceAnswers) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "accepted");
        std::vector<SentPacket> sent;
        options_.wakeSendStep = Recorder(sent);
        auto w = OpenLoaded();
        QueueAction(refuse ? R"({"result":45000,"messages":["Cannot wake"]})"
                           : R"({"result":20200})",
                    2.0);
        Answer(Click(QMessageBox::Ok));
        const auto clicked = std::chrono::steady_clock::now();
        Press(FormOf(w).Button("pushButton_WakeUpOrDisconnect"));
        // Three targets on two ports make six packets: the computer's own address, its network's
        // broadcast address and the general broadcast address, first on port 9 and then on port 7.
        ASSERT_EQ(sent.size(), 6u);
        EXPECT_EQ(sent[0].to, "192.168.1.20:9");
        EXPECT_EQ(sent[1].to, "192.168.1.255:9");
        EXPECT_EQ(sent[2].to, "255.255.255.255:9");
        EXPECT_EQ(sent[3].to, "192.168.1.20:7");
        // The size of a wake-up packet: 6 bytes of 0xFF and the 6-byte hardware address 16 times
        // over, 6 + 96 = 102.
        EXPECT_EQ(sent[0].size, 102u);
        // Sent during the click, while the request is still out (its reply
        // comes two seconds later): the button waits for it.
        EXPECT_FALSE(FormOf(w).Button("pushButton_WakeUpOrDisconnect")->isEnabled());
        EXPECT_GE(sent.front().at, clicked);
        ASSERT_TRUE(WaitFor(
            [&] { return FormOf(w).Button("pushButton_WakeUpOrDisconnect")->isEnabled(); }));
        // A refusal brings up its box even though the packets have left, and an accepted request
        // shows none.
        EXPECT_EQ(BoxTitled(w, "Remote Wake") != nullptr, refuse);
        Release(w);
    }
}

TEST_F(SettingWindowTest, NamesAndServiceTextsAreShownAsTyped) {
    QJsonObject info = Info();
    // The name ends up inside the question's text. If the box read it as rich text the tags would
    // vanish and the name would appear bold.
    info["name"] = "<b>x</b>";
    auto w = OpenLoaded(info);
    Answer(Click(QMessageBox::Cancel));
    Press(FormOf(w).Button("pushButton_DeleteComputer"));
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(boxes_.back().text,
              "Are you sure you want to permanently delete <b>x</b> from this account?");
    EXPECT_EQ(boxes_.back().format, Qt::PlainText);
    QueueAction(R"({"result":45000,"messages":["<img src='/etc/x'>"]})");
    Answer(Click(QMessageBox::Ok));
    Press(FormOf(w).Button("pushButton_RestartStreamer"));
    ASSERT_TRUE(WaitFor([&] { return BoxTitled(w, "Restart streamer") != nullptr; }));
    EXPECT_EQ(BoxTitled(w, "Restart streamer")->textFormat(), Qt::PlainText);
    EXPECT_EQ(BoxTitled(w, "Restart streamer")->text(), "<img src='/etc/x'>(45000)");
    w->close();
}

// ---- Streamer update ----

QJsonObject Pending(QJsonObject info) {
    // A detail with this time set says that the service still holds an update request for the
    // computer, so tracking has to find the reason in the other fields.
    info["update_requested_at"] = "2025-03-01 10:00:00";
    return info;
}

TEST_F(SettingWindowTest, UpdateTrackingEndsForEachReason) {
    // One way for tracking to end. The polled detail is what the first poll gets; the remaining
    // fields are what the window must show and report for it.
    struct Case {
        const char* what;
        std::function<QJsonObject()> polled;
        int status;        // the window's status when tracking ended
        QString icon;      // result icon
        QString boxStart;  // start of the result box (the status's text), empty: none
        int reported;      // the statistics record's status
    };
    auto named = [](QJsonObject i) {
        i["name"] = "<b>x</b>";
        return i;
    };
    // In the pending cases a single change to the detail gives the reason. A failed download is
    // shown with its own text but reported as -1, while the scheduled cases report the same number
    // as their status.
    const std::vector<Case> cases = {
        {"new version",
         [] {
             QJsonObject i = Info();
             i["version"] = "3.2";
             return i;
         },
         -1, "update_complete", "", -1},
        {"download error",
         [] {
             QJsonObject i = Pending(Info());
             i["last_update_failed_at"] = "2025-03-01 10:05:00";
             i["last_update_failure_code"] = 201;
             return i;
         },
         201, "update_info_warning", "Update failed. Error downloading update, refer to this ",
         -1},
        {"offline",
         [] {
             // Being offline explains the wait by itself, although the logged-on user from Info()
             // is still in the detail.
             QJsonObject i = Pending(Info());
             i["online"] = false;
             return i;
         },
         105, "update_info_warning", "Update scheduled. We will try to update once", 105},
        {"not logged on",
         [] {
             QJsonObject i = Pending(Info());
             // Taking out the logon information is what makes the computer count as being at its
             // sign-in screen.
             i.remove("os_logon_info");
             return i;
         },
         103, "update_info_warning", "Update scheduled. The remote computer is on pre-login", 103},
        {"in a session",
         [named] {
             QJsonObject i = named(Pending(Info()));
             i["sessions"] = QJsonDocument::fromJson(
                                 R"({"remote":[{"connected_by":"bob","connected_at":"2025-01-01 10:00:00"}]})")
                                 .object();
             return i;
         },
         102, "update_info_warning", "Update scheduled. <b>x</b> is currently in a Corvantis", 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        records_.clear();
        cloud_->Reset();
        // This first refresh gives version 3.1 as the starting point that the polled version is
        // compared with.
        auto w = OpenLoaded();
        const Form ui = FormOf(w);
        // Queued before the click, because the first poll follows it after 30 ms and must find
        // this reply.
        QueueDetail(c.polled());
        Press(ui.Button("pushButton_UpdateStreamer"));
        // The button gives way to the waiting picture as soon as the request starts, so a second
        // update can't be asked for during tracking.
        EXPECT_FALSE(ui.Button("pushButton_UpdateStreamer")->isVisible());
        EXPECT_TRUE(w->UpdateTracking());
        ASSERT_TRUE(WaitFor([&] { return !w->UpdateTracking(); }));
        Pump(50);
        EXPECT_EQ(ui.Label("label_UpdateStreamerResult")->property("resultIcon").toString(),
                  c.icon);
        EXPECT_TRUE(ui.Label("label_UpdateStreamerResult")->isVisible());
        EXPECT_EQ(ActionSummary(), std::vector<std::string>{"upgrade_qxs"});
        QMessageBox* box = BoxTitled(w, "Update Streamer");
        if (c.boxStart.isEmpty()) {
            EXPECT_EQ(box, nullptr);
            EXPECT_EQ(ui.Label("label_streamerVersion_2")->text(), "3.2");
            // No status text either.
            EXPECT_TRUE(ui.Label("label_UpdateStreamerResult")->toolTip().isEmpty());
        } else {
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->text().startsWith(c.boxStart)) << box->text().toStdString();
            if (c.status == 201) {
                // The failed download is the one text with a link, so its box has to be rich text.
                // The tooltip can't be clicked and carries the text without the link.
                EXPECT_EQ(box->textFormat(), Qt::RichText);
                EXPECT_TRUE(box->text().contains("<a href='https://"));
                EXPECT_TRUE(box->text().contains("'>support article</a>"));
                EXPECT_FALSE(ui.Label("label_UpdateStreamerResult")->toolTip().contains("<a"));
            } else {
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                // The tooltip shows the name as typed too.
                EXPECT_FALSE(ui.Label("label_UpdateStreamerResult")->toolTip().contains("<b>x"));
            }
        }
        // However tracking ends it sends one record, and not one for each poll.
        ASSERT_EQ(records_.size(), 1u);
        EXPECT_EQ(records_[0].status, c.reported);
        EXPECT_EQ(records_[0].deviceId, kUuid);
        Release(w);
    }
}

TEST_F(SettingWindowTest, UpdateTrackingGivesUpAfterTenMinutes) {
    // The update is already pending when the window opens, so polls that return the same detail
    // bring no reason to stop.
    auto w = OpenLoaded(Pending(Info()));
    // Polls see nothing new.
    for (int i = 0; i < 8; ++i)
        QueueDetail(Pending(Info()));
    Press(FormOf(w).Button("pushButton_UpdateStreamer"));
    // The opening's refresh and two polls: tracking goes on after a poll without news, and no
    // record has been sent yet.
    ASSERT_TRUE(WaitFor([&] { return DetailRequests() >= 3; }));
    EXPECT_TRUE(w->UpdateTracking());
    EXPECT_TRUE(records_.empty());
    // Moves the test's clock from 1000 to 601000, the full ten minutes of the limit. The timers
    // keep running in real time, so the next poll comes within milliseconds and finds the time
    // used up.
    gNow += 600000;  // the next poll is due past the limit
    ASSERT_TRUE(WaitFor([&] { return !w->UpdateTracking(); }));
    // Given up: the box says the update is only scheduled.
    ASSERT_NE(BoxTitled(w, "Update Streamer"), nullptr);
    EXPECT_EQ(BoxTitled(w, "Update Streamer")->text(),
              "Update scheduled. Will proceed once the computer is available to update.");
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].status, -1);
    // After giving up the user may ask for the update again.
    EXPECT_TRUE(FormOf(w).Button("pushButton_UpdateStreamer")->isVisible());
    Release(w);
}

TEST_F(SettingWindowTest, UpdateTrackingGivesUpOnAFailedRefreshWithoutAComputerBox) {
    auto w = OpenLoaded(Pending(Info()));
    w->hide();  // a hidden window gets its icon and tooltip, no box
    cloud_->Queue({"GET", kDetailPath, 200, R"({"result":45000,"messages":["Down"]})"});
    // Starts the update through the signal, as the window is hidden and Press() is meant for what
    // a user can reach.
    emit FormOf(w).Button("pushButton_UpdateStreamer")->clicked();
    ASSERT_TRUE(WaitFor([&] { return !w->UpdateTracking(); }));
    Pump(50);
    // The failed poll must not bring up the box that a failed refresh shows otherwise, nor may the
    // hidden window open a result box.
    EXPECT_TRUE(OpenBoxes(w).empty());
    EXPECT_EQ(FormOf(w).Label("label_UpdateStreamerResult")->property("resultIcon").toString(),
              "update_info_warning");
    // Given up: the tooltip says the update is only scheduled.
    EXPECT_EQ(FormOf(w).Label("label_UpdateStreamerResult")->toolTip(),
              Qt::convertFromPlainText(
                  "Update scheduled. Will proceed once the computer is available to update.",
                  Qt::WhiteSpaceNormal));
    EXPECT_EQ(records_.size(), 1u);
    Release(w);
}

// Here the upgrade request itself is refused, so no tracking starts, no record is sent, and the
// button comes back in place of the waiting picture.
TEST_F(SettingWindowTest, FailedUpdateRequestShowsItsBoxAndTheButtonAgain) {
    auto w = OpenLoaded();
    QueueAction(R"({"result":45000,"messages":["Busy"]})");
    Press(FormOf(w).Button("pushButton_UpdateStreamer"));
    ASSERT_TRUE(WaitFor([&] { return BoxTitled(w, "Update streamer") != nullptr; }));
    EXPECT_EQ(BoxTitled(w, "Update streamer")->text(), "Busy(45000)");
    EXPECT_FALSE(w->UpdateTracking());
    EXPECT_TRUE(FormOf(w).Button("pushButton_UpdateStreamer")->isVisible());
    EXPECT_TRUE(FormOf(w).Label("label_UpdateStreamerLoading")->styleSheet().isEmpty());
    Pump(100);
    EXPECT_TRUE(records_.empty());
    // The next click sends its record once tracking ends.
    QJsonObject newer = Info();
    newer["version"] = "3.3";
    QueueDetail(newer);
    Press(FormOf(w).Button("pushButton_UpdateStreamer"));
    // One record after two clicks: the refused attempt left nothing behind that would be sent
    // along with the second.
    ASSERT_TRUE(WaitFor([&] { return !w->UpdateTracking() && !records_.empty(); }));
    EXPECT_EQ(records_.size(), 1u);
    Release(w);
}

TEST_F(SettingWindowTest, RenameBesideUpdateTrackingKeepsTheirOutcomesApart) {
    // Keeps the first poll back for a second and a half, so the rename normally gets its answer
    // while tracking is still waiting.
    options_.timings.firstPollMs = 1500;
    for (bool renameFails : {true, false}) {
        SCOPED_TRACE(renameFails ? "rename refused" : "rename accepted");
        records_.clear();
        auto w = OpenLoaded();
        // Bound to the upgrade's action code and delayed, so the rename overtakes it. Without the
        // code the two requests could take each other's replies.
        QueueAction(R"({"result":20200})", 0.3, "upgrade_qxs");
        // The tracking's first poll finds the update done. It is queued now:
        // on a slow machine that poll can come before the rename's outcome,
        // and either order must keep the two outcomes apart.
        QJsonObject newer = Info();
        newer["version"] = "4.0";
        QueueDetail(newer);
        Press(FormOf(w).Button("pushButton_UpdateStreamer"));
        QueueAction(renameFails ? R"({"result":45000,"messages":["Bad name"]})"
                                : R"({"result":20200})",
                    0, "rename_qxs");
        Edit(TypeAndOk("Renamed"));
        Press(FormOf(w).Button("pushButton_EditDisplayName"));
        if (renameFails) {
            ASSERT_TRUE(WaitFor([&] { return BoxTitled(w, "Edit computer name") != nullptr; }));
            EXPECT_EQ(BoxTitled(w, "Edit computer name")->text(), "Bad name(45000)");
            EXPECT_EQ(FormOf(w).Label("label_computerName")->text(), "Box");
        } else {
            ASSERT_TRUE(WaitFor(
                [&] { return FormOf(w).Label("label_computerName")->text() == "Renamed"; }));
        }
        ASSERT_TRUE(WaitFor([&] { return !w->UpdateTracking(); }));
        EXPECT_EQ(FormOf(w).Label("label_streamerVersion_2")->text(), "4.0");
        // A refused rename belongs to the rename's box alone. It must not appear as a failed
        // update, and tracking must still end with its own result and one record.
        EXPECT_EQ(BoxTitled(w, "Update streamer"), nullptr);
        EXPECT_EQ(records_.size(), 1u);
        Release(w);
    }
}

// Refreshes, with the note changed or not, keep one note document: each
// used to leave one more behind in the window until it closed.
TEST_F(SettingWindowTest, RefreshesShowTheNewestNoteAndKeepOneDocument) {
    auto w = OpenLoaded();
    const Form ui = FormOf(w);
    // Counted after the first refresh, so the number includes the documents that the window's text
    // fields hold anyway.
    const int documents = w->findChildren<QTextDocument*>().size();
    ST_QXSDETAILINFO detail = w->Detail();
    for (int i = 0; i < 20; ++i) {
        // Even rounds bring a new text ("Note 0", "Note 2") and odd ones go back to "Admin note".
        // Each detail is then shown twice, which covers a refresh with a changed note and one with
        // the same note.
        detail.admin_note = i % 2 ? "Admin note" : "Note " + std::to_string(i);
        w->ShowFetchedDetail(detail);
        EXPECT_EQ(ui.Text("textEdit_Note")->toPlainText().toStdString(), detail.admin_note);
        w->ShowFetchedDetail(detail);
        EXPECT_EQ(ui.Text("textEdit_Note")->toPlainText().toStdString(), detail.admin_note);
    }
    EXPECT_EQ(w->findChildren<QTextDocument*>().size(), documents);
    // The last round is 19, so the editor must open with "Admin note", the newest text and not the
    // one before it.
    EXPECT_EQ(NoteInEditor(w).toStdString(), detail.admin_note);
    Release(w);
}

// Starts 100 refreshes without waiting in between. Each must end in exactly one of its two
// callbacks, and as every fifth reply is a refusal, 20 must fail.
TEST_F(SettingWindowTest, ManyOverlappingRefreshesAllComplete) {
    auto w = OpenLoaded();
    int done = 0, failed = 0;
    for (int i = 0; i < 100; ++i) {
        if (i % 5 == 0)
            cloud_->Queue({"GET", kDetailPath, 200, R"({"result":45000,"messages":["x"]})"});
        else
            QueueDetail(Info());
        w->GetQxsDetails([&] { ++done; }, [&](const QString&) { ++failed; });
    }
    // A longer limit than usual, as all the requests have to be answered within this one wait.
    ASSERT_TRUE(WaitFor([&] { return done + failed == 100; }, 240000));
    EXPECT_EQ(failed, 20);
    // Refused refreshes in between leave the last good detail in place.
    EXPECT_EQ(w->Detail().host_name, "box-host");
    Release(w);
}

// A closed window leaves its request to finish behind it: neither the title
// bar's close nor OK waits for a service that takes its time to answer.
TEST_F(SettingWindowTest, ClosingDuringASlowRequestNeverStallsTheGuiThread) {
    for (bool okButton : {false, true}) {
        SCOPED_TRACE(okButton ? "OK" : "close");
        // The log runs on over both passes, so the request of this window is recognised by the
        // count going up by one.
        const size_t asked = DetailRequests();
        // Held until the window has closed: the request is still in flight.
        const std::string hold = okButton ? "detail-ok" : "detail-close";
        QueueDetail(Info(), AllActions(), hold);
        auto w = Open();
        ASSERT_TRUE(WaitFor([&] { return DetailRequests() == asked + 1; }));
        // The first paint of a new window is not the close's.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w, testsupport::kWaitLimitMs));
        Pump(100);
        // Started after the window has been painted and the events have settled, so the longest
        // gap it measures is that of the close.
        testsupport::GuiHeartbeat beat;
        if (okButton)
            FormOf(w).Button("pushButton_OK")->click();
        else
            w->close();
        EXPECT_FALSE(w->isVisible());
        // The request is still in flight; the hidden window outlives it.
        Pump(100);
        // The running job still needs the window, so closing may hide it but not delete it.
        ASSERT_FALSE(w.isNull());
        EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
        cloud_->Release(hold);
        // The job ends on its worker while the GUI thread serves events.
        std::function<void()> wait = w->StopWorkers();
        std::atomic<bool> ended{false};
        std::thread waiter([&] {
            wait();
            ended = true;
        });
        EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
        waiter.join();
        Release(w);
    }
}

TEST_F(SettingWindowTest, ClosedWindowsStayHiddenAndLeaveNoThreadOnceReleased) {
    // One window first: the platform may start threads of its own on the
    // first window shown.
    {
        QueueDetail(Info());
        auto first = Open();
        WaitFor([&] { return Loaded(first); });
        first->close();
        Release(first);
        Pump(200);
    }
    const int before = ThreadCount();
    std::vector<QPointer<SettingWindow>> windows;
    for (int i = 0; i < 20; ++i) {
        QueueDetail(Info());
        windows.push_back(Open());
        // Every second window is loaded before it closes, and the others close while their fetch
        // may still be running, so both kinds are among those released below.
        if (i % 2 == 0)
            WaitFor([&] { return Loaded(windows.back()); });
        windows.back()->close();
    }
    for (const auto& w : windows) {
        ASSERT_FALSE(w.isNull());
        EXPECT_FALSE(w->isVisible());
    }
    for (const auto& w : windows)
        Release(w);
    // At most as many threads as before, and not exactly as many, since threads left from the
    // first window may have ended in the meantime.
    EXPECT_LE(ThreadCount(), before);

    // Every successful refresh calls the detail callback with the computer's
    // system and the fetched detail.
    int calls = 0;
    auto w = OpenLoaded();
    QueueDetail(Info());
    w->detailCallback = [&](uint8_t os, ST_QXSDETAILINFO d) {
        // Counts a call just when both arguments are right, so a call with wrong data leaves the
        // wait below unfulfilled. The callback is set after the first refresh and therefore sees
        // the second one alone.
        calls += os == 5 && d.host_name == "box-host";
    };
    QMetaObject::invokeMethod(w, "UpdateUI_slot");
    ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
    w->close();
}

// The cloud edition with the stand-in as the region's statistics host, so
// the window's record really goes out; undone at the end of the test.
class StatisticsRoute {
public:
    StatisticsRoute(cloudtest::CloudStandIn& cloud, ZNBService& service) {
        cloud.WriteCloudIni();
        auto settings = GetUserSettings().lock();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(cloud.HttpsPort());
        QJsonObject fqdn{{"api", host}, {"tracking_cas", host}};
        QJsonObject region{{"region_code", "US"}, {"fqdn", fqdn}};
        QJsonObject list{{"version", "3.8.0.0"}, {"regions", QJsonArray{region}}};
        settings->SetValue(QStringLiteral("GlobalRegion"),
                           QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
        // No region chosen yet: the service forgets its self-hosted address
        // and takes the default region's hosts from the list.
        settings->Remove(QStringLiteral("CloudRegion"));
        // Done off the GUI thread, and the second check runs just if the first succeeded. A
        // constructor can't use a fatal check, so the result is kept for the test to assert.
        resolved = testsupport::OffGui([&] { return service.ResolveRegionUrl(); }) &&
                   cloudtest::StatisticsReachStandIn(cloud, service);
        KibanaSendQueue::Instance().Open(&service);
    }
    ~StatisticsRoute() {
        // Closed as the program's close closes it, off the GUI thread.
        testsupport::OffGui([] { KibanaSendQueue::Instance().Close(std::chrono::seconds(10)); });
    }
    bool resolved = false;
};

TEST_F(SettingWindowTest, TheUpdateRecordReachesTheStatisticsRouteOnceWithTheComputersFields) {
    StatisticsRoute route(*cloud_, *service_);
    ASSERT_TRUE(route.resolved);
    auto w = OpenLoaded();
    // Empties the log after the window has loaded, so the single survey request found later
    // belongs to the update.
    cloud_->Reset();
    QJsonObject offline = Pending(Info());
    offline["online"] = false;
    offline["name"] = "Box two";
    QueueDetail(offline);
    Press(FormOf(w).Button("pushButton_UpdateStreamer"));
    ASSERT_TRUE(WaitFor([&] { return !w->UpdateTracking(); }));
    // The record is sent by a queue of its own after tracking has ended, so the test waits for the
    // queue to run empty before it reads the log.
    ASSERT_TRUE(testsupport::OffGui(
        [] { return KibanaSendQueue::Instance().WaitIdle(std::chrono::seconds(20)); }));
    Pump(50);
    const auto log = cloud_->LogOf("/survey");
    ASSERT_EQ(log.size(), 1u);
    // The record travels in the request's Referer header and not in a body.
    const std::string line = cloudtest::HeaderOf(log[0], "Referer");
    // The computer of the state store: an own computer (list kind 0) whose
    // list record has no "spid".
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].connectionType, 101);
    // The line mixes both sources: "Box two" and the offline status 105 come from the polled
    // detail, while the version is still 3.1.
    EXPECT_NE(line.find(",t=19,st=101,sid=" + kUuid + ",sv=3.1,scn=Box two,at=1,tb=1,err=105"),
              std::string::npos)
        << line;
    Release(w);
}

}  // namespace

// Every question of the window, open while the program closes the window as
// a sign-out closes it (the window hides until the main window lets it go):
// the question ends as cancelled, and nothing the question asked about is
// done.
TEST_F(SettingWindowTest, ClosingTheWindowWhileItAsksCancelsTheQuestion) {
    auto settings = GetUserSettings().lock();
    const QString saved =
        UserSettings::ComputerKey(QString::fromStdString(kAccount), "osPwd", QString::fromStdString(kUuid));
    // Stands for the saved credentials. If the question about clearing them were taken as
    // confirmed when the window closes, this key would be gone.
    settings->SetValue(saved, "x");
    struct Row {
        const char* button;
        bool editor;
    } rows[] = {
        {"pushButton_WakeUpOrDisconnect", false}, {"pushButton_RestartStreamer", false},
        {"pushButton_NormalReboot", false},       {"pushButton_SafemodeReboot", false},
        {"pushButton_DeleteComputer", false},     {"pushButton_ClearCredentials", false},
        {"pushButton_EditDisplayName", true},     {"pushButton_EditNote", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.button);
        // The wake-up question is among the rows, and this keeps packets from leaving even if it
        // were wrongly taken as confirmed.
        options_.wakeSendStep = [](int, const uint8_t*, size_t, const sockaddr_in&) {};
        auto w = OpenLoaded();
        ASSERT_TRUE(w);
        cloud_->Reset();
        bool asked = false;
        if (row.editor)
            Edit([&](QDialog*) {
                asked = true;
                // Closes the window from inside the question, whose caller is still waiting for
                // the answer. The question has to end as cancelled for the press below to return.
                w->close();
            });
        else
            Answer([&](QMessageBox*) {
                asked = true;
                w->close();
            });
        // The question runs inside this click, so it has been asked and ended when the call
        // returns.
        Press(w->findChild<QPushButton*>(row.button));
        EXPECT_TRUE(asked);
        ASSERT_TRUE(WaitFor([&] { return w.isNull() || !w->isVisible(); }));
        Pump(50);
        // Read after a pause, so an action sent by mistake has had time to reach the log.
        EXPECT_TRUE(Actions().empty());
        EXPECT_TRUE(settings->Contains(saved));
        if (w)
            Release(w);
    }
}
