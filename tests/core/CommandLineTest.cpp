// The commands of the command line: what they print, what they store and
// whether the graphical client starts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "CoreTestSupport.h"
#include "Wait.h"
#include "core/CommandLine.h"

namespace {

// When proceed is false the command line was handled as a command and the graphical client must
// not start; out is what was printed on the way.
struct RunResult {
    bool proceed;
    std::string out;
};

// Builds the arguments as main() would get them: the program name first and a null pointer last.
// The null is not counted, so "config" and "-fips" give a count of 3 and an array of 4. The words
// are taken by value because argv needs writable characters, and they stay alive until the call
// has returned.
RunResult RunWords(std::vector<std::string> words) {
    std::vector<char*> argv;
    std::string program = "corvantis-teamline";
    argv.push_back(program.data());
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Capture begins right before the call and ends right after it, so the text holds what the
    // command printed and nothing from the test around it.
    testing::internal::CaptureStdout();
    const bool proceed = HandleCommandLine(static_cast<int>(words.size() + 1), argv.data());
    return {proceed, testing::internal::GetCapturedStdout()};
}

class CommandLineTest : public AppDirTest {
protected:
    // Syncs before reading, so the answer agrees with the settings file and not just with values
    // waiting to be written.
    QVariant Stored(const char* key) {
        auto settings = GetUserSettings().lock();
        settings->Sync();
        return settings->Value(QString::fromLatin1(key));
    }
};

// Compared with the output character by character, so tabs, blank lines and the final newline
// count too. A new config option needs its line here.
const char kConfigUsage[] =
    "\nCorvantis Teamline Configuration\n"
    "Usage: corvantis-teamline config [options]\n"
    "Options:\n"
    "\t-resetuuid\t\tRegenerate Corvantis Teamline ID\n"
    "\t-fips\t\tEnable/Disable FIPS mode. <1|0>\n"
    "\t-tls11\t\tEnable/Disable TLS 1.1. <1|0> (default: enabled)\n"
    "\t-tls12\t\tEnable/Disable TLS 1.2. <1|0> (default: enabled)\n"
    "\t-tls13\t\tEnable/Disable TLS 1.3. <1|0> (default: disabled)\n"
    "\t-autoscale\t\tEnable/Disable Qt auto scaling. <1|0>\n"
    "\t-allowclass [Class1;Class2;...]\t\tAllow device class for redirection.\n"
    "\t-blockclass [Class1;Class2;...]\t\tBlock device class for redirection.\n"
    "\t-allowspecific [VidPid1;VidPid2;...]\t\tAllow device redirection for VidPid.\n"
    "\t-blockspecific [VidPid1;VidPid2;...]\t\tBlock device redirection for VidPid.\n"
    "\t-allowpush [EID1;EID2;...]\t\tEnable push mode when redirecting devices.\n"
    "\t-usewebsocket\t\tEnable/Disable websocket for relay connection. <1|0>\n";

const char kHelp[] =
    "\n\nCorvantis Teamline Commands\n\n"
    "Usage:\n"
    "corvantis-teamline [COMMAND] <help|config|debug|version>\n"
    "Type corvantis-teamline [COMMAND] for more information\n"
    "\n\n";

}  // namespace

// A command word is also found behind unknown words, as in "foo version", and words with no
// command among them let the client start. Switches read a leading number: "5" and " -2xyz" both
// enable because they are not zero, while "yes", an empty word and 99999999999, too big for an
// int, store and print nothing. Unknown level names store 2, so "verbose" counts as "info".
TEST_F(CommandLineTest, CommandsPrintStoreAndDecide) {
    struct Case {
        // The words after the program name; RunWords adds the name itself.
        std::vector<std::string> words;
        bool proceed;
        std::string out;
        const char* key;                 // setting to check, or null
        std::optional<QVariant> stored;  // its value; nullopt: absent
    } cases[] = {
        {{}, true, "", nullptr, {}},
        {{"foo", "bar"}, true, "", nullptr, {}},
        {{"foo", "version"}, false, "\nCorvantis Teamline v3.8.0.0\n\n", nullptr, {}},
        {{"--version"}, false, "\nCorvantis Teamline v3.8.0.0\n\n", nullptr, {}},
        {{"-h"}, false, kHelp, nullptr, {}},
        {{"config"}, false, kConfigUsage, nullptr, {}},
        {{"config", "-tls13", "0"}, false, "TLS 1.3 disabled\n", "EnableTls13", QVariant(false)},
        {{"config", "-tls13", "5"}, false, "TLS 1.3 enabled\n", "EnableTls13", QVariant(true)},
        {{"config", "-tls13", " -2xyz"}, false, "TLS 1.3 enabled\n", "EnableTls13", QVariant(true)},
        {{"config", "-tls13"}, false, "", "EnableTls13", std::nullopt},
        {{"config", "-tls13", "yes"}, false, "", "EnableTls13", std::nullopt},
        {{"config", "-tls13", "99999999999"}, false, "", "EnableTls13", std::nullopt},
        {{"config", "-tls13", ""}, false, "", "EnableTls13", std::nullopt},
        {{"config", "-usewebsocket"}, false, "", "UseWebsocket", std::nullopt},
        {{"config", "-fips", "1"}, false, "FIPS enabled\n", "EnableFips", QVariant(true)},
        {{"config", "-tls11", "0"}, false, "TLS 1.1 disabled\n", "EnableTls11", QVariant(false)},
        {{"config", "-tls12", "1"}, false, "TLS 1.2 enabled\n", "EnableTls12", QVariant(true)},
        {{"config", "-autoscale", "1"},
         false,
         "Qt auto scale enabled\n",
         "EnableQtAutoScale",
         QVariant(true)},
        {{"config", "-usewebsocket", "0"},
         false,
         "websocket disabled\n",
         "UseWebsocket",
         QVariant(false)},
        {{"config", "-allowclass"}, false, "StubClassAllow: \n", "StubClassAllow", std::nullopt},
        {{"config", "-allowclass", "3;7"},
         false,
         "StubClassAllow: 3;7\n",
         "StubClassAllow",
         QVariant("3;7")},
        {{"config", "-allowclass", ""}, false, "", "StubClassAllow", std::nullopt},
        {{"config", "-blockspecific", "046d:c52b"},
         false,
         "StubSpecificBlock: 046d:c52b\n",
         "StubSpecificBlock",
         QVariant("046d:c52b")},
        {{"config", "-allowpush", "E1;E2"},
         false,
         "StubPushEID: E1;E2\n",
         "StubPushEID",
         QVariant("E1;E2")},
        {{"config", "-unknown", "1"}, false, "", nullptr, {}},
        {{"debug"},
         false,
         "\nCorvantis Teamline Debug\n\tcorvantis-teamline debug [OPTION] <upload|level|site>\n\n",
         nullptr,
         {}},
        {{"debug", "level", "warn"}, false, "level changed\n", "LogLevel", QVariant(3)},
        {{"debug", "level", "verbose"}, false, "level changed\n", "LogLevel", QVariant(2)},
        {{"debug", "level", "trace"}, false, "level changed\n", "LogLevel", QVariant(0)},
        {{"debug", "level"}, false, "level changed\n", "LogLevel", std::nullopt},
        {{"debug", "site", "staging"}, false, "site changed\n", "CloudServerID", QVariant(241)},
        {{"debug", "site", "production"}, false, "site changed\n", "CloudServerID", QVariant(240)},
        {{"debug", "upload"}, false, "", nullptr, {}},
        {{"auto_test"},
         false,
         "\nCorvantis Teamline File Auto Test\nUsage: corvantis-teamline auto_test [path]\n",
         nullptr,
         {}},
    };
    for (const Case& c : cases) {
        // Names the row in failure messages, for example "[config][-tls13][]"; the brackets make
        // an empty last word visible.
        std::string name;
        for (const auto& w : c.words)
            name += "[" + w + "]";
        SCOPED_TRACE(name);
        // Each case starts from an empty settings file.
        GetUserSettings().lock()->Batch([](QSettings& s) { s.clear(); });
        const RunResult r = RunWords(c.words);
        EXPECT_EQ(r.proceed, c.proceed);
        EXPECT_EQ(r.out, c.out);
        // Rows without a key check only the output and the decision. Their stored field is empty
        // as well, so without this step they would go on to look up a null key.
        if (!c.key)
            continue;
        const QVariant value = Stored(c.key);
        // An absent key is not the same as a stored false: absent leaves the program's default in
        // force, so a refused option must not create the key.
        if (!c.stored) {
            EXPECT_FALSE(value.isValid()) << value.toString().toStdString();
        } else if (c.stored->type() == QVariant::Bool) {
            // The INI format keeps text, so a bool may come back as the string "true". Comparing
            // text accepts either type.
            EXPECT_EQ(value.toString(), c.stored->toBool() ? "true" : "false");
        } else {
            // Numbers are compared as text for the same reason: 241 matches a value read back as
            // "241".
            EXPECT_EQ(value.toString(), c.stored->toString());
        }
    }
}

TEST_F(CommandLineTest, SiteSetsEmptyRegionAndDoesNothingInHostline) {
    auto settings = GetUserSettings().lock();
    // A region is stored first, so that the site command has something to overwrite.
    settings->SetValue(QStringLiteral("GlobalRegion"), QStringLiteral("eu"));
    EXPECT_EQ(RunWords({"debug", "site", "staging"}).out, "site changed\n");
    // The key must still exist with empty text. Emptying the region and removing it are different
    // results, and toString() alone would give "" for both.
    EXPECT_TRUE(Stored("GlobalRegion").isValid());
    EXPECT_EQ(Stored("GlobalRegion").toString(), "");

    // Clears what the first half stored; otherwise the two absence checks at the end would find
    // old values.
    settings->Batch([](QSettings& s) { s.clear(); });
    // With this setting on, the command is still recognised, so the client doesn't start, but it
    // prints nothing and touches neither key.
    settings->SetValue(QStringLiteral("host-line"), true);
    const RunResult r = RunWords({"debug", "site", "staging"});
    EXPECT_FALSE(r.proceed);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Stored("CloudServerID").isValid());
    EXPECT_FALSE(Stored("GlobalRegion").isValid());
}

// A list option given without a list only reports. With nothing stored it prints the name and an
// empty text, as the "-allowclass" row of the table shows.
TEST_F(CommandLineTest, ListOptionShowsTheStoredText) {
    GetUserSettings().lock()->SetValue(QStringLiteral("StubClassBlock"), QStringLiteral("8;9"));
    EXPECT_EQ(RunWords({"config", "-blockclass"}).out, "StubClassBlock: 8;9\n");
}

TEST_F(CommandLineTest, ResetUuidStoresANewDeviceId) {
    GetUserSettings().lock()->SetValue(QStringLiteral("Uuid"), QStringLiteral("old"));
    const RunResult first = RunWords({"config", "-resetuuid"});
    EXPECT_FALSE(first.proceed);
    EXPECT_EQ(first.out, "resetuuid\n");
    const QString uuid1 = Stored("Uuid").toString();
    EXPECT_NE(uuid1, "old");
    // A reset gives 32 characters, the length of a random identifier, whereas an id derived from
    // the machine is a SHA-1 of 40 digits.
    EXPECT_EQ(uuid1.size(), 32);
    // The second reset has to differ from the first. An id worked out from the machine would come
    // out the same each time.
    RunWords({"config", "-resetuuid"});
    EXPECT_NE(Stored("Uuid").toString(), uuid1);
}

// An auto_test run goes on after the command has returned: it is console
// work until it calls back from the event loop; then the idle call comes and
// the loop destroys the run's owner. One still going on when the loop ends
// is destroyed by EndConsoleWork.
TEST_F(CommandLineTest, AnAutoTestRunIsConsoleWorkUntilItEnds) {
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both are
    // static and outlive it.
    static int argc = 1;
    static char name[] = "core_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::string given;
    std::function<void()> finish;
    // Watches the run's owner without owning it: the pointer turns null at the moment the object
    // is destroyed.
    QPointer<QObject> run;
    bool handedWindow = true;
    // The runner writes to locals of this test through references, so it must be taken out again
    // before the test returns, which the last line does.
    SetAutoTestRunner([&](const std::string& path, IMainWindowHost* window,
                          std::function<void()> done) {
        given = path;
        handedWindow = window != nullptr;
        auto owner = std::make_unique<QObject>();
        run = owner.get();
        // Keeping the callback instead of calling it leaves the run open after the command has
        // returned.
        finish = std::move(done);
        // Returning the owner hands its life over to the console work; from here on the test holds
        // just the watching pointer.
        return owner;
    });
    EXPECT_FALSE(RunWords({"auto_test", "/tmp/p.json"}).proceed);
    EXPECT_EQ(given, "/tmp/p.json");
    // No main window is up: the run makes its own.
    EXPECT_FALSE(handedWindow);
    EXPECT_TRUE(ConsoleWorkRunning());
    bool idle = false;
    SetConsoleWorkIdleCall([&] { idle = true; });
    // The callback is posted with a zero timer, so it arrives from the event loop as it would in a
    // real run, and not from inside this function.
    QTimer::singleShot(0, &app, [&] { finish(); });
    // Runs pending events for up to 10 ms at a time. Without it the wait would block this thread
    // and neither the timer nor the deletion could happen.
    const auto serve = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); };
    ASSERT_TRUE(testsupport::WaitFor([&] { return run.isNull(); }, testsupport::kWaitLimit, serve));
    EXPECT_TRUE(idle);
    EXPECT_FALSE(ConsoleWorkRunning());

    RunWords({"auto_test", "/tmp/q.json"});
    // The second run has replaced both the watched object and the stored callback. That callback
    // is never called, so only EndConsoleWork can end this run.
    ASSERT_FALSE(run.isNull());
    EXPECT_TRUE(ConsoleWorkRunning());
    EndConsoleWork();
    EXPECT_TRUE(run.isNull());
    EXPECT_FALSE(ConsoleWorkRunning());
    SetAutoTestRunner(nullptr);
}

// Names must match exactly, in lower case. "Warn", "error", the empty name and even the digit "6"
// all give 2, the value of "info". For sites everything but "staging" gives 240, so a mistyped
// name selects production.
TEST(CommandLineNames, LevelAndSiteNames) {
    const std::map<std::string, int> levels = {
        {"trace", 0}, {"debug", 1}, {"info", 2},  {"warn", 3}, {"err", 4}, {"critical", 5},
        {"off", 6},   {"Warn", 2},  {"error", 2}, {"", 2},     {"6", 2}};
    for (const auto& [name, value] : levels)
        EXPECT_EQ(ParseLogLevelName(name), value) << name;
    EXPECT_EQ(ParseSiteName("staging"), 241);
    EXPECT_EQ(ParseSiteName("production"), 240);
    EXPECT_EQ(ParseSiteName("Staging"), 240);
    EXPECT_EQ(ParseSiteName(""), 240);
}
