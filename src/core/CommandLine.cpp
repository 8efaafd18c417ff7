/*
 * Acts on the program's launch arguments: a launch link, or a console command that prints text,
 * changes user settings or starts a transfer test. HandleCommandLine looks for a link first, then
 * runs the first command word it finds with the two arguments after it. A transfer test outlives
 * that call: Work() owns its object until ConsoleRunEnded has it removed or EndConsoleWork
 * destroys it. The auto_test command can start a run only if SetAutoTestRunner was called before
 * it.
 */
#include "core/CommandLine.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "common/CrossThread.h"
#include "common/DeviceIdentity.h"
#include "common/Formatting.h"
#include "common/UserSettings.h"
#include "common/Version.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"
#include "core/LaunchLink.h"

namespace {

// Guards g_autoTestRunner alone, not the list in Work().
std::mutex g_autoTestMutex;
AutoTestRunner g_autoTestRunner;

// The runs console commands started; the GUI thread's only.
struct ConsoleRun {
    std::unique_ptr<QObject> owner;
    // Set as soon as the run ends, while its object still waits to be destroyed, so
    // ConsoleWorkRunning stops counting it at once.
    bool ended = false;
};
struct ConsoleWork {
    std::list<ConsoleRun> runs;
    std::function<void()> whenIdle;
};
ConsoleWork& Work() {
    static ConsoleWork work;
    return work;
}

// Called from the event loop by the run whose owner is `owner`, from one of
// its own signals: it is destroyed by a later call, not under its own feet.
void ConsoleRunEnded(QObject* owner) {
    ConsoleWork& work = Work();
    for (ConsoleRun& run : work.runs)
        if (run.owner.get() == owner)
            run.ended = true;
    // The captured pointer is only compared, never followed, so the call does no harm if
    // EndConsoleWork has emptied the list in the meantime.
    crossthread::Post(QCoreApplication::instance(), [owner] {
        Work().runs.remove_if([owner](const ConsoleRun& run) { return run.owner.get() == owner; });
    });
    // Works only because the ended flag is set above. With two runs going, the end of the first
    // leaves one unfinished and whenIdle waits for the second.
    if (!ConsoleWorkRunning() && work.whenIdle)
        work.whenIdle();
}

enum class Command { kNone, kVersion, kHelp, kDebug, kConfig, kAutoTest };

// Words must match exactly, case included: "Version" is no command. Only version and help also
// have forms with dashes.
Command CommandOf(const char* word) {
    if (!word)
        return Command::kNone;
    const std::string w = word;
    if (w == "version" || w == "-version" || w == "--version")
        return Command::kVersion;
    if (w == "help" || w == "-help" || w == "--help" || w == "-h")
        return Command::kHelp;
    if (w == "debug")
        return Command::kDebug;
    if (w == "config")
        return Command::kConfig;
    if (w == "auto_test")
        return Command::kAutoTest;
    return Command::kNone;
}

// The entry at index, or null past the end.
const char* Arg(int argc, char** argv, int index) {
    return index < argc ? argv[index] : nullptr;
}

// An absent argument is null and an empty one is "". This is false for both; code that must tell
// them apart tests the pointer itself.
bool NonEmpty(const char* text) {
    return text && *text;
}

void PrintHelp() {
    printf("\n\n");
    printf("Corvantis Teamline Commands\n\n");
    printf("Usage:\n");
    printf("corvantis-teamline [COMMAND] <help|config|debug|version>\n");
    printf("Type corvantis-teamline [COMMAND] for more information\n");
    printf("\n\n");
}

void PrintConfigUsage() {
    printf("\nCorvantis Teamline Configuration\n");
    printf("Usage: corvantis-teamline config [options]\n");
    printf("Options:\n");
    printf("\t-resetuuid\t\tRegenerate Corvantis Teamline ID\n");
    printf("\t-fips\t\tEnable/Disable FIPS mode. <1|0>\n");
    printf("\t-tls11\t\tEnable/Disable TLS 1.1. <1|0> (default: enabled)\n");
    printf("\t-tls12\t\tEnable/Disable TLS 1.2. <1|0> (default: enabled)\n");
    printf("\t-tls13\t\tEnable/Disable TLS 1.3. <1|0> (default: disabled)\n");
    printf("\t-autoscale\t\tEnable/Disable Qt auto scaling. <1|0>\n");
    printf("\t-allowclass [Class1;Class2;...]\t\tAllow device class for redirection.\n");
    printf("\t-blockclass [Class1;Class2;...]\t\tBlock device class for redirection.\n");
    printf("\t-allowspecific [VidPid1;VidPid2;...]\t\tAllow device redirection for VidPid.\n");
    printf("\t-blockspecific [VidPid1;VidPid2;...]\t\tBlock device redirection for VidPid.\n");
    printf("\t-allowpush [EID1;EID2;...]\t\tEnable push mode when redirecting devices.\n");
    printf("\t-usewebsocket\t\tEnable/Disable websocket for relay connection. <1|0>\n");
}

void RunDebug(const char* option, const char* value) {
    if (!option) {
        printf("\nCorvantis Teamline Debug\n");
        printf("\tcorvantis-teamline debug [OPTION] <upload|level|site>\n\n");
        return;
    }
    const std::string opt = option;
    if (opt == "level") {
        printf("level changed\n");
        if (NonEmpty(value)) {
            if (auto settings = GetUserSettings().lock())
                settings->SetValue(QStringLiteral("LogLevel"), ParseLogLevelName(value));
        }
    } else if (opt == "site") {
        if (IsHostline())
            return;
        printf("site changed\n");
        if (NonEmpty(value)) {
            if (auto settings = GetUserSettings().lock()) {
                settings->SetValue(QStringLiteral("CloudServerID"), ParseSiteName(value));
                // Emptied together with the change of site, so that a region stored earlier does
                // not outlive it.
                settings->SetValue(QStringLiteral("GlobalRegion"), QString());
            }
        }
    }
    // "upload" and anything else: nothing.
}

// format goes to printf with one text argument, so it must hold exactly one %s and no other
// conversion.
struct SwitchOption {
    const char* option;
    const char* key;
    const char* format;
};

// RunConfig walks this table, so a new on/off option needs a row here and a line in
// PrintConfigUsage, but no further code.
const SwitchOption kSwitches[] = {
    {"-fips", "EnableFips", "FIPS %s\n"},
    {"-tls11", "EnableTls11", "TLS 1.1 %s\n"},
    {"-tls12", "EnableTls12", "TLS 1.2 %s\n"},
    {"-tls13", "EnableTls13", "TLS 1.3 %s\n"},
    {"-autoscale", "EnableQtAutoScale", "Qt auto scale %s\n"},
    {"-usewebsocket", "UseWebsocket", "websocket %s\n"},
};

// key is both the settings key and the label RunConfig prints before the list.
struct ListOption {
    const char* option;
    const char* key;
};

const ListOption kLists[] = {
    {"-allowclass", "StubClassAllow"},  {"-blockclass", "StubClassBlock"},
    {"-allowspecific", "StubSpecific"}, {"-blockspecific", "StubSpecificBlock"},
    {"-allowpush", "StubPushEID"},
};

void ResetUuid() {
    printf("resetuuid\n");
    const std::string uuid = GenerateUuidString();
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(QStringLiteral("Uuid"), QString::fromStdString(uuid));
    IMainWindowHost* window = GetMainWindow();
    // Posted after the new value is written, so the window's check runs with it in place. Without
    // a signed-in window the value is just stored.
    if (window && window->IsSignedIn())
        crossthread::Post(
            window->Widget(), [window] { window->CheckUuidReset(); });
}

void RunConfig(const char* option, const char* value) {
    if (!option) {
        PrintConfigUsage();
        return;
    }
    const std::string opt = option;
    if (opt == "-resetuuid") {
        ResetUuid();
        return;
    }
    for (const SwitchOption& sw : kSwitches) {
        if (opt != sw.option)
            continue;
        if (!NonEmpty(value))
            return;
        auto settings = GetUserSettings().lock();
        if (!settings)
            return;
        // A value that is not a 32-bit decimal number changes nothing: taking
        // "yes" for 0 would switch the feature off.
        const std::optional<int32_t> number = ReadLeadingDecimal(value);
        if (!number)
            return;
        // Any number but 0 switches on: "-tls13 2" stores true and prints "TLS 1.3 enabled".
        const bool on = *number != 0;
        settings->SetValue(QString::fromLatin1(sw.key), on);
        printf(sw.format, on ? "enabled" : "disabled");
        return;
    }
    // Reached only when no switch matched. An option found in neither table ends the function
    // without output.
    for (const ListOption& list : kLists) {
        if (opt != list.option)
            continue;
        auto settings = GetUserSettings().lock();
        if (!settings)
            return;
        const QString key = QString::fromLatin1(list.key);
        // No argument prints the stored list, a non-empty one replaces the whole list rather than
        // adding to it, and an empty one does neither.
        if (!value) {
            const QByteArray stored = settings->Value(key).toString().toUtf8();
            printf("%s: %s\n", list.key, stored.constData());
        } else if (*value) {
            settings->SetValue(key, QString::fromUtf8(value));
            printf("%s: %s\n", list.key, value);
        }
        return;
    }
}

void RunAutoTest(const char* path) {
    if (!path) {
        printf("\nCorvantis Teamline File Auto Test\n");
        printf("Usage: corvantis-teamline auto_test [path]\n");
        return;
    }
    AutoTestRunner runner;
    {
        std::lock_guard<std::mutex> lock(g_autoTestMutex);
        // Copied so that the runner is called without the lock; a runner that called
        // SetAutoTestRunner would otherwise block on the mutex its own thread holds.
        runner = g_autoTestRunner;
    }
    if (!runner) {
        fprintf(stderr, "auto_test: the transfer test is not part of this program\n");
        return;
    }
    // The run calls back from the event loop, never from inside the runner.
    auto owner = std::make_shared<QObject*>(nullptr);
    // The callback needs the object's address, which is known only once the runner returns, so it
    // reads it from a shared cell filled in below. The callback's copy of the pointer keeps that
    // cell alive after this function ends; while the cell is null, the callback does nothing.
    std::unique_ptr<QObject> run = runner(path, GetMainWindow(), [owner] {
        if (*owner)
            ConsoleRunEnded(*owner);
    });
    if (!run)
        return;
    *owner = run.get();
    // The event loop does not run between filling the cell and this line, so a callback finds its
    // run in the list.
    Work().runs.push_back(ConsoleRun{std::move(run), false});
}

}  // namespace

bool ConsoleWorkRunning() {
    for (const ConsoleRun& run : Work().runs)
        if (!run.ended)
            return true;
    return false;
}

// Replaces the earlier call and does not fire at once, even when no run is going. An empty
// function turns the notice off.
void SetConsoleWorkIdleCall(std::function<void()> whenIdle) {
    Work().whenIdle = std::move(whenIdle);
}

void EndConsoleWork() {
    // One at a time: a run's end may post calls that look the list up.
    while (!Work().runs.empty()) {
        // Taken out of the list before it is destroyed, so calls made during the destruction see a
        // list without this entry.
        std::unique_ptr<QObject> owner = std::move(Work().runs.front().owner);
        Work().runs.pop_front();
        owner.reset();
    }
    // Dropped last; a run's end reported after this point calls nothing.
    Work().whenIdle = nullptr;
}

void SetAutoTestRunner(AutoTestRunner runner) {
    std::lock_guard<std::mutex> lock(g_autoTestMutex);
    // A RunAutoTest already under way keeps the copy it took.
    g_autoTestRunner = std::move(runner);
}

int ParseLogLevelName(const std::string& name) {
    // The position is the number RunDebug stores under LogLevel, "err" being 4, so reordering the
    // names would change the meaning of saved values.
    static const char* const kNames[] = {"trace", "debug",    "info", "warn",
                                         "err",   "critical", "off"};
    for (int i = 0; i < 7; ++i) {
        if (name == kNames[i])
            return i;
    }
    // An unknown name counts as "info", and so does "DEBUG", because the comparison is
    // case-sensitive.
    return 2;
}

int ParseSiteName(const std::string& name) {
    // Any name but the test site's, a misspelt one included, selects production.
    return name == kTestSiteName ? kSiteTest : kSiteProduction;
}

bool HandleCommandLine(int argc, char** argv) {
    if (IsUriLaunch(argc, argv))
        return LaunchUri(argv[1]);
    if (argc < 2)
        return true;
    // Words that name no command are skipped: "foo config -fips 1" still runs config, with option
    // "-fips" and value "1".
    for (int i = 1; i < argc; ++i) {
        const Command command = CommandOf(argv[i]);
        if (command == Command::kNone)
            continue;
        // Null when the command is the last word, which makes config, debug and auto_test print
        // their usage.
        const char* option = Arg(argc, argv, i + 1);
        const char* value = Arg(argc, argv, i + 2);
        switch (command) {
            case Command::kVersion:
                printf("\nCorvantis Teamline v%s\n\n", kTeamlineVersion);
                break;
            case Command::kHelp:
                PrintHelp();
                break;
            case Command::kDebug:
                RunDebug(option, value);
                break;
            case Command::kConfig:
                RunConfig(option, value);
                break;
            case Command::kAutoTest:
                RunAutoTest(option);
                break;
            case Command::kNone:
                break;
        }
        // A handed-over command prints on the running instance's output,
        // which may be a pipe or a file: show it now.
        fflush(stdout);
        // Ends at the first command, so "version help" prints only the version. A transfer test
        // may still be going at this point; ConsoleWorkRunning tells.
        return false;
    }
    return true;
}
