/*
 * Checks the values a process keeps once, namely its folders, its main window and the edition
 * flag, and how a real window takes part in them. A window registers itself when built and is
 * forgotten when destroyed, and its title follows the flag read from the settings file. The unset
 * and default values can be seen only before a setter has run in the same process.
 */
#include <QApplication>
#include <QMetaObject>
#include <cstdlib>

#include "CloseEnds.h"
#include "Common/FileMode.h"
#include "CoreTestSupport.h"
#include "cloud/ZNBService.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"
#include "mainwindow/QXC_MainWindow.h"

using testsupport::WriteFile;

namespace {

void WriteSettingsFile(const std::string& appDir, const std::string& text) {
    qxcommon::EnsurePrivateDir(appDir + "/config");
    WriteFile(appDir + "/config/qxc_user_settings.ini", text);
}

// One QApplication per test process (each test case runs in its own).
QApplication& App() {
    // The platform is chosen before the application is built. QApplication keeps references to
    // argc and argv, hence the statics; the object is never deleted, so it outlives the windows of
    // the tests.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "core_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace

TEST(ProcessValues, EmptyBeforeTheyAreSet) {
    EXPECT_EQ(GetMainWindow(), nullptr);
    EXPECT_EQ(GetAppDir(), "");
    SetAppDir("/some/folder");
    EXPECT_EQ(GetAppDir(), "/some/folder");
}

TEST(ProcessValues, ExeDirDefaultsToTheRunningBinary) {
    // Swaps the last path component for tests/bin: a BinDir() of /build/bin would give
    // /build/tests/bin.
    EXPECT_EQ(GetExeDir(),
              testsupport::BinDir().substr(0, testsupport::BinDir().rfind('/')) + "/tests/bin");
    SetExeDir("/opt/elsewhere");
    EXPECT_EQ(GetExeDir(), "/opt/elsewhere");
}

class HostlineTest : public AppDirTest {};

// The first thing the process does with the settings is ask for the edition.
TEST_F(HostlineTest, FirstSettingsUseMayBeIsHostline) {
    WriteSettingsFile(dir_.path(), "[General]\nhost-line=true\n");
    EXPECT_TRUE(IsHostline());
    EXPECT_TRUE(IsHostline());
}

// The flag is read afresh on each call; an answer cached from the first would fail here.
TEST_F(HostlineTest, AbsentIsFalseAndFollowsTheSetting) {
    EXPECT_FALSE(IsHostline());
    GetUserSettings().lock()->SetValue("host-line", true);
    EXPECT_TRUE(IsHostline());
    GetUserSettings().lock()->SetValue("host-line", false);
    EXPECT_FALSE(IsHostline());
}

TEST_F(HostlineTest, StubWindowTitleFollowsEditionAndRegistersItself) {
    App();
    struct Case {
        const char* settings;
        const char* title;
    } cases[] = {
        {"", "Corvantis Teamline"},
        {"[General]\nhost-line=false\n", "Corvantis Teamline"},
        {"[General]\nhost-line=true\n", "Corvantis Hostline"},
    };
    for (const auto& c : cases) {
        WriteSettingsFile(dir_.path(), c.settings);
        // Drops the settings object left from the previous case, so that the next use reads the
        // file just written.
        ReleaseUserSettings();
        {
            QXC_MainWindow window;
            // Declared after window and therefore destroyed first, while the window still exists.
            testsupport::ClosedAtScopeEnd closing(window);
            EXPECT_EQ(window.windowTitle().toStdString(), c.title) << c.settings;
            EXPECT_EQ(GetMainWindow(), &window);
            EXPECT_TRUE(window.Service()->AccountName().isEmpty());
            EXPECT_FALSE(window.IsSignedIn());
        }
        // A destroyed window is never handed out.
        EXPECT_EQ(GetMainWindow(), nullptr);
    }
}

TEST_F(HostlineTest, WindowSlotsAnswerQueuedCallsByName) {
    App();
    QXC_MainWindow window;
    testsupport::ClosedAtScopeEnd closing(window);
    int logouts = 0;
    QObject::connect(&window, &QXC_MainWindow::LogoutSignal, [&] { ++logouts; });
    window.BeginLogin();
    // A device identity reset signs a signed-in window out, once the queued
    // call runs.
    GetUserSettings().lock()->SetValue("Uuid", "0123456789abcdef0123456789abcdef");
    IMainWindowHost* host = GetMainWindow();
    ASSERT_EQ(host, &window);
    // A queued call is posted even within one thread, so the count stays 0 until processEvents()
    // delivers it.
    QMetaObject::invokeMethod(
        host->Widget(), [host] { host->CheckUuidReset(); }, Qt::QueuedConnection);
    EXPECT_EQ(logouts, 0);
    QApplication::processEvents();
    EXPECT_EQ(logouts, 1);
    EXPECT_FALSE(window.IsSignedIn());
    // A launch link received later reaches the window's copy of the
    // parameters.
    EXPECT_EQ(window.LaunchParam("account"), "");
    GetClientData().lock()->SetUriParam("account", "later@example.com");
    window.ReloadUriLaunch();
    EXPECT_EQ(window.LaunchParam("account"), "later@example.com");
}
