#pragma once
// The real main window against the cloud stand-in: one window per test, in
// the test's own data folder, on the X server of the test run (offscreen
// when there is none). Modal prompts are answered by callbacks that run
// inside their own event loop.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QUrl>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "CloseEnds.h"
#include "CloudFixtures.h"
#include "cloud/ZNBService.h"
#include "common/Abandoned.h"
#include "common/UserSettings.h"
#include "core/Globals.h"
#include "dialogs/ErrorDialog.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"
#include "Modal.h"
#include "Wait.h"
#include "ServeEvents.h"

namespace mwtest {

inline const std::string kApi = "/api/varnek/v3";
// The features reply of a user in the main team.
inline const char kMainTeam[] =
    R"({"result":20200,"data":{"teamline_team":{"team_name":"T","team_type":1,"team_id":1}}})";

// Stands in for the desktop's browser: records the pages it was asked to
// open.
class BrowserSink : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> opened;
public Q_SLOTS:
    void OpenUrl(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

inline BrowserSink& Browser() {
    static BrowserSink* sink = new BrowserSink;
    return *sink;
}

inline QApplication& App() {
    static QApplication* app = [] {
        if (qgetenv("DISPLAY").isEmpty())
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "mainwindow_tests";
        static char* argv[] = {name, nullptr};
        // The images and style sheets are compiled into this program too.
        auto* app = new QApplication(argc, argv);
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &Browser(), "OpenUrl");
        return app;
    }();
    return *app;
}

// Serves the event loop until `done` holds or `ms` pass; the final answer.
inline bool WaitFor(const std::function<bool()>& done, int ms = testsupport::kWaitLimitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return done();
        testsupport::ServeEventsBriefly();
        // deleteLater is otherwise left for an event loop that never returns.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

inline void Pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        testsupport::ServeEventsBriefly();
}

using testsupport::OnModal;

// Ends a main window as the program does: its close first (which waits
// for the service's work while this thread serves events), then the delete.
// A close that gave up on work is followed, in the program, by the end of
// the process without destructors, and that work (a push thread that did
// not stop in time, say) may still call the window: such a window is left
// alive here too, reachable to the end of the test's process.
struct CloseThenDelete {
    void operator()(QXC_MainWindow* window) const {
        if (!window)
            return;
        testsupport::CloseAndWaitForItsEnd(*window);
        if (abandoned::Any()) {
            static auto* left = new std::vector<QXC_MainWindow*>;
            left->push_back(window);
            return;
        }
        delete window;
    }
};

class MainWindowTest : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        App();
        cloud_ = &cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud_->Ready());
    }
    void TearDown() override {
        window_.reset();
        for (QWidget* w : QApplication::topLevelWidgets())
            w->deleteLater();
        Pump(20);
    }
    void Hostline(bool untrusted = false) { cloud_->WriteHostlineIni(untrusted); }
    void Cloud() { cloud_->WriteCloudIni(); }
    // `pauses`: the clock of the push channel's pauses (null: the steady one).
    // The window's clocks are `clocks_` as the test set them.
    QXC_MainWindow& MakeWindow(bool headless = false, SessionMgr::Makers sessionMakers = {},
                               std::shared_ptr<IPauseClock> pauses = nullptr) {
        window_.reset(new QXC_MainWindow(nullptr, headless, std::move(sessionMakers),
                                         std::move(pauses), clocks_));
        window_->show();
        return *window_;
    }
    Ui::QXC_MainWindow& ui() { return *window_->Form(); }
    std::shared_ptr<UserSettings> settings() { return GetUserSettings().lock(); }
    QVariant Setting(const char* key) { return settings()->Value(QString::fromLatin1(key)); }
    bool HasSetting(const char* key) { return settings()->Contains(QString::fromLatin1(key)); }

    // The error boxes open now, oldest first.
    static std::vector<ErrorDialog*> ErrorBoxes() {
        std::vector<ErrorDialog*> boxes;
        for (QWidget* w : QApplication::allWidgets())
            if (auto* box = qobject_cast<ErrorDialog*>(w))
                if (box->isVisible())
                    boxes.push_back(box);
        return boxes;
    }
    // The text an error box shows.
    static QString ErrorText(const ErrorDialog* box) {
        auto* label = box->findChild<QLabel*>(QStringLiteral("label"));
        return label ? label->text() : QString();
    }
    static std::string ErrorTexts() {
        std::string all;
        for (ErrorDialog* box : ErrorBoxes())
            all += ErrorText(box).toStdString() + "\n";
        return all;
    }
    // Fills the account page of the edition and signs in by the button.
    void TypeAccount(const char* account, const char* password) {
        const bool hostline = IsHostline();
        (hostline ? ui().lineEdit_account_RAZUV : ui().lineEdit_account)->setText(account);
        (hostline ? ui().lineEdit_password_RAZUV : ui().lineEdit_password)->setText(password);
    }
    size_t SignIns() { return cloud_->LogOf(kApi + "/user/verify").size(); }

    cloudtest::CloudStandIn* cloud_ = nullptr;
    MainWindowClocks clocks_;
    std::unique_ptr<QXC_MainWindow, CloseThenDelete> window_;
};

}  // namespace mwtest
