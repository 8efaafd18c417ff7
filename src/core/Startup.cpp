#include "core/Startup.h"

#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSettings>
#include <QStringList>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/CrashHandler.h"
#include "Common/FileMode.h"
#include "common/Abandoned.h"
#include "common/AppDir.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "common/Version.h"
#include "core/CommandLine.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"
#include "core/MessageReceiver.h"
#include "core/QuitOnSignals.h"
#include "core/SingleApplication.h"

namespace {

IMainWindowHost* g_startupWindow = nullptr;
// Local time offset taken when the crash handler is installed: the handler
// may not call localtime.
long g_utcOffsetSeconds = 0;

void WriteOut(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// How long a second start waits for the running instance to take its
// command line, per step (connection and handshake, then the message): the
// running instance answers from its event loop, which a start-up, a sign-in
// or a loaded machine can keep busy for a few seconds.
constexpr int kHandOverWaitMs = 5000;

bool IsSetAndNotEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A signal or the desktop session's end closes the program as File -> Exit
// does: through the main window's close, which ends the loop when done.
void QuitThroughMainWindow() {
    if (IMainWindowHost* window = g_startupWindow)
        window->Quit();
    else
        QCoreApplication::quit();
}

// The close gave up work that still runs on other threads: the destructors
// and waits of a normal end could meet those threads (or wait for them for
// good). What the run leaves in shared places (the single-instance socket,
// lock and block, the runtime folder, the settings, the log) is settled
// here, and the process ends without the rest.
[[noreturn]] void EndWithoutWaiting(SingleApplication& app, int status) {
    LOG_WARN("the program ends without waiting for: {}", abandoned::What());
    app.EndInstance();
    RemoveOwnRuntimeFolders();
    if (auto settings = GetUserSettings().lock())
        settings->Sync();
    if (auto logger = GetLogger().Get())
        logger->flush();
    fflush(nullptr);
    _exit(status);
}

}  // namespace

QVariant ReadSettingBeforeApp(const QString& key) {
    const QString path =
        QString::fromStdString(DefaultAppDir()) + QStringLiteral("/config/qxc_user_settings.ini");
    QSettings settings(path, QSettings::IniFormat);
    return settings.value(key, false);
}

QtScaleOutcome ApplyQtAutoScale(const char* qtVersion,
                                const std::function<QVariant(const QString&)>& readSetting) {
    const QStringList parts =
        QString::fromLatin1(qtVersion ? qtVersion : "").split(QLatin1Char('.'));
    if (parts.size() <= 2) {
        printf("Cannot parse Qt version\n");
        fflush(stdout);
        return QtScaleOutcome::kUnparsable;
    }
    const int version = (parts[0].toInt() << 16) | (parts[1].toInt() << 8) | parts[2].toInt();
    if (version <= 0x505FF)
        return QtScaleOutcome::kTooOld;
    if (!readSetting || !readSetting(QStringLiteral("EnableQtAutoScale")).toBool())
        return QtScaleOutcome::kNotWanted;
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    return QtScaleOutcome::kEnabled;
}

bool SelectOffscreenWithoutDisplay() {
    if (std::getenv("QT_QPA_PLATFORM"))
        return false;
    if (IsSetAndNotEmpty("DISPLAY") || IsSetAndNotEmpty("WAYLAND_DISPLAY"))
        return false;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

bool OnCrashDumpWritten(const qxcommon::CrashDump& dump, void*) {
    if (!dump.succeeded) {
        static const char kFailed[] = "Failed to write crash dump\n";
        WriteOut(kFailed, sizeof(kFailed) - 1);
        return false;
    }
    char name[4096 + 512];
    const bool named = qxcommon::BuildDumpName(
        name, sizeof(name), dump.directory, dump.prefix,
        static_cast<long long>(time(nullptr)) + g_utcOffsetSeconds,
        qxcommon::DumpNameStyle::kCompact, 0);

    char line[4096 + 600];
    qxcommon::SafeText message(line, sizeof(line));
    if (!named || rename(dump.path, name) != 0)
        message.Add("Failed to rename: ").Add(dump.path).Add("\n");
    else
        message.Add("Dump path: ").Add(name).Add("\n");
    WriteOut(message.c_str(), message.Length());
    return true;
}

bool InstallProgramCrashHandler(const std::string& dumpDir, bool hostline) {
    // Errors are left to the handler: it reports a dump it cannot write.
    qxcommon::EnsurePrivateDir(dumpDir);
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local))
        g_utcOffsetSeconds = local.tm_gmtoff;
    return qxcommon::InstallCrashHandler(dumpDir,
                                         hostline ? "corvantis-hostline" : "corvantis-teamline",
                                         OnCrashDumpWritten, nullptr);
}

std::optional<int> ParseLogLevelSetting(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

void SetupLogger() {
    qxcommon::EnsurePrivateDir(GetAppDir() + "/log");
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    const QString text = settings->Value(QStringLiteral("LogLevel")).toString();
    if (text.isEmpty())
        return;
    if (const std::optional<int> level = ParseLogLevelSetting(text)) {
        GetLogger().SetLoggerLevel(*level);
    } else {
        LOG_WARN("LogLevel is not a number; keeping the default level");
    }
}

void SetStartupMainWindow(IMainWindowHost* window) {
    g_startupWindow = window;
}

void OnSecondInstanceMessage(const QByteArray& message) {
    IMainWindowHost* window = g_startupWindow;
    if (!window)
        return;
    QWidget* widget = window->Widget();
    if (widget && !widget->isActiveWindow()) {
        widget->raise();
        widget->activateWindow();
    }
    const QString text = QString::fromUtf8(
        message.constData(),
        static_cast<int>(strnlen(message.constData(), static_cast<size_t>(message.size()))));
    const QStringList pieces = text.split(QLatin1Char(' '));
    std::vector<QByteArray> storage;
    storage.reserve(static_cast<size_t>(pieces.size()));
    for (const QString& piece : pieces)
        storage.push_back(piece.toUtf8());
    std::vector<char*> args;
    args.reserve(storage.size() + 2);
    args.push_back(nullptr);  // the program-name slot
    for (QByteArray& piece : storage)
        args.push_back(piece.data());
    args.push_back(nullptr);
    if (HandleCommandLine(static_cast<int>(storage.size() + 1), args.data()))
        window->ReloadUriLaunch();
}

int StartupMain(int argc, char** argv, const StartupSteps& steps) {
    // The one data folder decision comes first: the settings file, the dump
    // folder and the log all live under it.
    SetAppDir(DefaultAppDir());
    const bool noDisplay = SelectOffscreenWithoutDisplay();
    ApplyQtAutoScale(qVersion(), ReadSettingBeforeApp);

    int status = 0;
    {
        // The desktop session's end runs the program's own close (below). Qt's
        // fallback would close every window instead and, as the main window
        // accepts its close only once its work has ended, cancel the log-out.
        QGuiApplication::setFallbackSessionManagementEnabled(false);
        SingleApplication app(argc, argv, true, SingleApplication::PerUser, 1000);
        InstallProgramCrashHandler(GetAppDir() + "/dump", IsHostline());
        MessageReceiver receiver(&OnSecondInstanceMessage);

        if (app.isSecondaryInstance()) {
            QStringList arguments = app.arguments();
            if (arguments.size() > 1) {
                arguments.removeFirst();
                if (!app.sendToPrimary(arguments.join(QLatin1Char(' ')).toUtf8(),
                                       kHandOverWaitMs)) {
                    // A link the user clicked must not vanish without a word.
                    LOG_ERROR("The running instance did not take the command line handed over");
                    fprintf(stderr,
                            "The running Corvantis Teamline did not take this command line; "
                            "nothing was done.\n");
                    status = 1;
                }
            }
        } else {
            QObject::connect(&app, &SingleApplication::receivedMessage, &receiver,
                             &MessageReceiver::receivedMessage);
            // A log-out, `systemctl --user stop` or `kill` ends the run as
            // File -> Exit does, leaving nothing behind; a signal before the
            // event loop runs is served as soon as it does.
            QuitOnSignals quitOnSignals(&QuitThroughMainWindow);
            SetupLogger();
            if (!app.handOverError().isEmpty())
                LOG_ERROR("Second starts cannot hand over to this instance: {}",
                          app.handOverError().toStdString());
            if (!HandleCommandLine(argc, argv)) {
                // A command whose work goes on (an auto_test run) runs in the
                // application's loop, which ends with it; the exit status of
                // a command stays 0.
                if (ConsoleWorkRunning()) {
                    // Its windows (the transfer dialog) come and go: only its
                    // end, or a signal, ends the loop.
                    app.setQuitOnLastWindowClosed(false);
                    SetConsoleWorkIdleCall([] { QCoreApplication::quit(); });
                    app.exec();
                }
                EndConsoleWork();
                status = 0;
            } else if (noDisplay) {
                fprintf(stderr, "No display available: set DISPLAY or WAYLAND_DISPLAY\n");
                status = 1;
            } else {
                if (steps.beforeMainWindow)
                    steps.beforeMainWindow();
                if (auto logger = GetLogger().Get()) {
                    try {
                        logger->info("[{}] ==== Corvantis Taemline v{} start, git rev: {} ====",
                                     "main", kTeamlineVersion, kTeamlineRevision);
                    } catch (...) {
                    }
                }
                std::unique_ptr<IMainWindowHost> window = MakeMainWindow(false);
                if (!window) {
                    fprintf(stderr, "No main window to start\n");
                    status = 1;
                } else {
                    SetStartupMainWindow(window.get());
                    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                                     [](QSessionManager&) { QuitThroughMainWindow(); });
                    window->Widget()->show();
                    status = app.exec();
                    // A loop that ended without the close (the desktop
                    // session's end quits the application itself) runs on
                    // until the close has gone through: nothing of it runs
                    // in the destructors below.
                    while (!window->CloseEnded()) {
                        window->Quit();
                        app.exec();
                    }
                    // Runs a second start handed over end before the window
                    // they use.
                    EndConsoleWork();
                    SetStartupMainWindow(nullptr);
                    if (steps.endBeforeMainWindowGoes && !steps.endBeforeMainWindowGoes())
                        abandoned::Keep("work ended as the event loop ended", nullptr);
                    if (abandoned::Any())
                        EndWithoutWaiting(app, status);
                }
            }
        }
    }
    // The main window is gone: what it left behind (sessions its users let
    // go) ends now, before the log is closed.
    if (steps.afterMainWindow)
        steps.afterMainWindow();
    // Nothing of the run uses the settings any more: write them out now,
    // not in the static destructors after the log has closed.
    ReleaseUserSettings();
    RemoveOwnRuntimeFolders();
    // Everything the run owned is gone: write out what the log still holds.
    spdlog::shutdown();
    return status;
}
