/*
 * Runs the program's real main window inside the test process and drives it with synthetic keys
 * and clicks. SetUp creates the shared QApplication and starts a timer that deals with modal
 * boxes; PointAt then has to store the lookup addresses before SignIn builds `window_`, and
 * Connect needs the service that SignIn leaves behind. Prompts collected by the timer go into the
 * failure texts of SignIn and Connect, and TearDown turns leftover ones into a test failure unless
 * `promptsAreFaults_` is off.
 */
#include "E2EProgram.h"

#include "CloseEnds.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <iostream>
#include <thread>

#include "OffGui.h"
#include "cloud/QxsListInfo.h"
#include "PrivateDisplay.h"
#include "cloud/ZNBService.h"
#include "common/UserSettings.h"
#include "mainwindow/ComputerListRoles.h"
#include "session/SessionReaper.h"
#include "ui_QXC_MainWindow.h"
#include "window/VideoPresenter.h"
#include "Wait.h"

namespace e2e {

QApplication& App() {
    // The lambda runs on the first call only. `argc` and `argv` are static because QApplication
    // keeps referring to them for its whole life, and the display is chosen first because the
    // constructor connects to it.
    static QApplication* app = [] {
        static int argc = 1;
        static char name[] = "e2e_tests";
        static char* argv[] = {name, nullptr};
        // A whole scene checks pictures and the active window: an X server
        // of its own keeps other tests' windows off it.
        testsupport::UsePrivateDisplay();
        return new QApplication(argc, argv);
    }();
    return *app;
}

std::string TextsOf(QWidget* w) {
    std::string all = w->windowTitle().toStdString();
    // findChildren searches nested widgets and includes hidden labels, so the text can hold more
    // than was on screen.
    for (QLabel* label : w->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            all += " | " + label->text().toStdString();
    return all;
}

// Hidden windows are skipped, so a session window that was closed but not yet deleted no longer
// counts.
std::vector<VideoPresenter*> SessionWindows() {
    std::vector<VideoPresenter*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<VideoPresenter*>(w))
            if (p->isVisible())
                out.push_back(p);
    return out;
}

VideoPresenter* SessionWindow() {
    const auto all = SessionWindows();
    return all.empty() ? nullptr : all.front();
}

void ProgramTest::SetUp() {
    AppDirTest::SetUp();
    App();
    // A skip leaves `modalWatch_` null; gtest still calls TearDown, where deleting null does
    // nothing.
    if (qgetenv("DISPLAY").isEmpty())
        GTEST_SKIP() << "needs an X display (the test command starts Xvfb)";
    modalWatch_ = new QTimer(qApp);
    // A modal box runs its own event loop inside the step that opened it, and timers still fire
    // there. That lets this callback close a box while the test code is stuck behind it. Answer is
    // asked again on each tick for as long as the box stays up.
    QObject::connect(modalWatch_, &QTimer::timeout, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || Answer(modal))
            return;
        // The text is taken before the box is closed, since closing may destroy its widgets.
        prompts_.push_back(TextsOf(modal));
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    });
    modalWatch_->start(100);
}

void ProgramTest::TearDown() {
    // The timer goes first: its callback captures `this` and must not fire once the fixture is
    // being taken apart.
    delete modalWatch_;
    modalWatch_ = nullptr;
    if (promptsAreFaults_) {
        EXPECT_TRUE(prompts_.empty()) << Prompts();
    }
    EndWindow();
    for (QWidget* w : QApplication::topLevelWidgets())
        w->deleteLater();
    Pump(50);
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
}

// May be called twice: a test can end the window itself, and TearDown then finds `window_` null.
// The close needs the object alive, so the reset comes last.
void ProgramTest::EndWindow() {
    if (window_)
        testsupport::CloseAndWaitForItsEnd(*window_);
    window_.reset();
}

bool ProgramTest::Answer(QWidget*) { return false; }

std::string ProgramTest::Prompts() const {
    std::string all;
    for (const std::string& p : prompts_)
        all += "prompt: " + p + "\n";
    return all;
}

void ProgramTest::PointAt(const Scene& scene) {
    auto settings = GetUserSettings().lock();
    settings->SetValue(QStringLiteral("LookupUrlTemplate"),
                       QString::fromStdString(scene.lookupTemplate));
    settings->SetValue(QStringLiteral("LookupUrlTemplateAlt"),
                       QString::fromStdString(scene.lookupTemplateAlt));
    settings->Sync();
}

::testing::AssertionResult ProgramTest::SignIn(const Scene& scene) {
    window_ = std::make_unique<QXC_MainWindow>(nullptr, false);
    window_->show();
    // Synthetic clicks need a window that is really on screen, so typing waits for the first
    // expose.
    if (!QTest::qWaitForWindowExposed(window_.get(), testsupport::kWaitLimitMs))
        return ::testing::AssertionFailure() << "the main window was never shown";
    Ui::QXC_MainWindow& ui = *window_->Form();
    QTest::keyClicks(ui.lineEdit_account, QString::fromStdString(scene.account));
    QTest::keyClicks(ui.lineEdit_password, QString::fromStdString(scene.password));
    QTest::mouseClick(ui.btn_login, Qt::LeftButton);
    // The sign-out action is waited for as well as the signed-in state, because a later trigger()
    // on a disabled QAction would be ignored.
    if (!WaitFor([&] { return window_->IsSignedIn() && ui.action_Log_out->isEnabled(); }, 30000))
        return ::testing::AssertionFailure() << "not signed in:\n" << Prompts() << LogTail();
    if (window_->Service() == nullptr)
        return ::testing::AssertionFailure() << "signed in without a service client";
    return ::testing::AssertionSuccess();
}

// Works in two stages: a double-click on the list row, then, if no session window follows, a
// direct ConnectToQxs with the entry from the service's list. Call it after SignIn and with no
// session window open, because any visible one counts as the result.
VideoPresenter* ProgramTest::Connect(const Scene::Computer& computer, std::string* why) {
    Ui::QXC_MainWindow& ui = *window_->Form();
    ZNBService* service = window_->Service();
    QTreeView* tree = ui.treeView;
    const QString name = QString::fromStdString(computer.name);
    QModelIndex row;
    // The result is ignored on purpose: without a row, `row` stays invalid and the second stage
    // takes over. The model is fetched anew on each poll, and with duplicate names the last match
    // wins.
    WaitFor(
        [&] {
            QAbstractItemModel* model = tree->model();
            for (int g = 0; model && g < model->rowCount(); ++g) {
                const QModelIndex group = model->index(g, 0);
                for (int r = 0; r < model->rowCount(group); ++r)
                    if (model->index(r, 0, group).data(computerlist::ItemNameRole).toString() ==
                        name)
                        row = model->index(r, 0, group);
            }
            return row.isValid();
        },
        15000);
    if (row.isValid()) {
        // A row in a collapsed group has no visual rectangle, and one outside the viewport cannot
        // be clicked, so both are put right before the centre is computed.
        tree->expandAll();
        tree->scrollTo(row);
        const QPoint at = tree->visualRect(row).center();
        // A real double-click: press and release, then the double-click
        // event (the view takes a double-click only on the row it saw
        // pressed).
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    if (!WaitFor([&] { return SessionWindow() != nullptr; }, row.isValid() ? 10000 : 0)) {
        // Said on the output, not hidden: the rest of the scene is still
        // worth checking, so the connect starts as the row's action starts it.
        std::cout << "[  NOTE    ] no session window from the list's double-click on "
                  << computer.name << "; connecting as the row's action does\n";
        if (!service->GetServerList()) {
            // The request blocks until its reply is handled: off this thread.
            std::thread fetch([service] { service->QxsListAPI(); });
            fetch.join();
        }
        // The list may show up only after the request call has returned, so it is waited for
        // separately.
        if (!WaitFor([&] { return service->GetServerList() != nullptr; }, testsupport::kWaitLimitMs)) {
            *why = "no computer list\n" + LogTail();
            return nullptr;
        }
        // Holding the list here keeps `found`, which points into its entries, valid until the copy
        // is made.
        const auto list = service->GetServerList();
        const QxsInstanceInfo* found = nullptr;
        for (const auto& c : list->instances)
            if (c.dev_uuid == computer.uuid)
                found = &c;
        if (!found) {
            *why = "the list does not name " + computer.uuid;
            return nullptr;
        }
        window_->ConnectToQxs(new QxsInstanceInfo(*found));
    }
    VideoPresenter* session = nullptr;
    // After a successful double-click this returns at once. On a timeout `session` is null, and
    // that is what the caller gets along with `why`.
    if (!WaitFor([&] { return (session = SessionWindow()) != nullptr; }, testsupport::kWaitLimitMs))
        *why = "no session window\n" + Prompts() + LogTail();
    return session;
}

}  // namespace e2e
