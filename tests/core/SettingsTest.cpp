/*
 * Tests the user settings store through its public calls and through the INI file it leaves on
 * disk. Settings() fetches the shared store, tests write or remove values under keys built by
 * AccountKey and ComputerKey, and Sync, an event loop turn or a normal exit brings them to the
 * file. ParseIni then splits that file into sections to show where each value landed. Tests that
 * need an existing file write it before they first fetch the store. File modes, outside changes
 * and many threads at once are covered too.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "Common/FileMode.h"
#include "CoreTestSupport.h"
#include "common/SettingKeys.h"
#include "common/UserSettings.h"

using namespace settingkeys;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Turns the weak pointer into an owning one, so the store stays alive for as long as the test
// holds the result.
std::shared_ptr<UserSettings> Settings() {
    auto s = GetUserSettings().lock();
    EXPECT_TRUE(s);
    return s;
}

// Sections of an INI text: section name -> (key -> value). Keys before the
// first section go to "General", as Qt writes them.
std::map<std::string, std::map<std::string, std::string>> ParseIni(const std::string& text) {
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::string section = "General";
    for (const auto& line : testsupport::SplitLines(text)) {
        // Must come before the bracket test, since front() and back() are undefined on an empty
        // string.
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        // Splits at the first '=', so a value may itself contain that sign. Lines without one are
        // skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos)
            sections[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
    return sections;
}

}  // namespace

class SettingsTest : public AppDirTest {};

// Reads settings with nothing stored, so each result is the default held with the key itself.
TEST_F(SettingsTest, CatalogueDefaultsWithNoFile) {
    auto s = Settings();
    EXPECT_TRUE(ReadSetting(*s, kEnableTls11));
    EXPECT_TRUE(ReadSetting(*s, kEnableTls12));
    EXPECT_FALSE(ReadSetting(*s, kEnableTls13));
    EXPECT_FALSE(ReadSetting(*s, kEnableFips));
    EXPECT_EQ(ReadSetting(*s, kProxyAuthScheme), "basic");
    // The same setting has two defaults depending on who reads it: "US" for the cloud service and
    // empty for the main window.
    EXPECT_EQ(ReadSetting(*s, kCloudRegion.forCloudService), "US");
    EXPECT_EQ(ReadSetting(*s, kCloudRegion.forMainWindow), "");
    EXPECT_EQ(ReadSetting(*s, kStubPort), 9457);
    EXPECT_FALSE(ReadSetting(*s, kHostLine));
    const QString acct = "alice@example.com";
    // The default still applies when the value is looked up under an account's key instead of the
    // bare name.
    EXPECT_EQ(ReadSetting(*s, kFPS, UserSettings::AccountKey(acct, kFPS.Name())), 15);
    EXPECT_EQ(ReadSetting(*s, kLastOpenedTemplate,
                          UserSettings::AccountKey(acct, kLastOpenedTemplate.Name())),
              -1);
    EXPECT_TRUE(ReadSetting(*s, kViewShowFavorites,
                            UserSettings::AccountKey(acct, kViewShowFavorites.Name())));
    EXPECT_FALSE(ReadSetting(*s, kViewShowFavoritesTop));
    // Keys with no default read as empty, false or 0.
    EXPECT_EQ(ReadSetting(*s, kGlobalRegion), "");
    EXPECT_EQ(ReadSetting(*s, kCloudServerID), 0u);
    // Reading creates nothing on disk.
    EXPECT_FALSE(testsupport::FileExists(SettingsPath()));
}

TEST_F(SettingsTest, StoredValuesOverrideDefaults) {
    qxcommon::EnsurePrivateDir(dir_.path() + "/config");
    // The file is in place before this test fetches the store. 18446744073709551615 is the largest
    // unsigned 64-bit value, so a read through a signed or floating type would show.
    WriteFile(SettingsPath(),
              "[General]\nEnableTls11=false\nStubPort=1234\nCloudRegion=EU\nLogLevel=1\n"
              "LastCheckUpdate=18446744073709551615\n\n[bob]\nFPS=30\n");
    auto s = Settings();
    EXPECT_FALSE(ReadSetting(*s, kEnableTls11));
    EXPECT_EQ(ReadSetting(*s, kStubPort), 1234);
    EXPECT_EQ(ReadSetting(*s, kCloudRegion.forMainWindow), "EU");
    EXPECT_EQ(ReadSetting(*s, kLogLevel), "1");
    EXPECT_EQ(ReadSetting(*s, kLastCheckUpdate), 18446744073709551615ull);
    EXPECT_EQ(ReadSetting(*s, kFPS, UserSettings::AccountKey("bob", "FPS")), 30);
    // Only bob has a stored FPS, so carol gets the default of 15 and not bob's 30.
    EXPECT_EQ(ReadSetting(*s, kFPS, UserSettings::AccountKey("carol", "FPS")), 15);
}

TEST_F(SettingsTest, RemovingSecurityCodeKeepsOtherAccounts) {
    auto s = Settings();
    for (const QString acct : {"alice", "bob"}) {
        for (const QString uuid : {"u-1", "u-2"}) {
            s->SetValue(UserSettings::ComputerKey(acct, "SecurityCode", uuid), acct + uuid);
            s->SetValue(UserSettings::ComputerKey(acct, "osAcct", uuid), "os-" + acct);
        }
    }
    // The key names a group, alice/SecurityCode, and removing it takes the entries of both
    // computers below it. The osAcct entries and bob's codes are in other groups and must stay.
    s->Remove(UserSettings::AccountKey("alice", "SecurityCode"));
    for (const QString uuid : {"u-1", "u-2"}) {
        EXPECT_FALSE(s->Contains(UserSettings::ComputerKey("alice", "SecurityCode", uuid)));
        EXPECT_EQ(s->Value(UserSettings::ComputerKey("alice", "osAcct", uuid)).toString(),
                  "os-alice");
        EXPECT_EQ(s->Value(UserSettings::ComputerKey("bob", "SecurityCode", uuid)).toString(),
                  "bob" + uuid);
    }
    // The same holds on disk, in the file layout other readers expect.
    s->Sync();
    auto ini = ParseIni(ReadFile(SettingsPath()));
    EXPECT_EQ(ini["alice"].count("SecurityCode\\u-1"), 0u);
    EXPECT_EQ(ini["alice"]["osAcct\\u-2"], "os-alice");
    EXPECT_EQ(ini["bob"]["SecurityCode\\u-1"], "bobu-1");
}

// Without an account the key gets no leading slash. "FPS/u-9" then makes FPS the section, while a
// key with a single part goes to General.
TEST_F(SettingsTest, EmptyAccountPutsKeysAtTopLevel) {
    EXPECT_EQ(UserSettings::AccountKey("", "FPS"), "FPS");
    EXPECT_EQ(UserSettings::ComputerKey("", "FPS", "u-9"), "FPS/u-9");
    EXPECT_EQ(UserSettings::ComputerKey("dave", "FPS", "u-9"), "dave/FPS/u-9");
    auto s = Settings();
    s->SetValue(UserSettings::AccountKey("", "ViewCompactView"), true);
    s->SetValue(UserSettings::ComputerKey("", "FPS", "u-9"), 24);
    s->Sync();
    auto ini = ParseIni(ReadFile(SettingsPath()));
    EXPECT_EQ(ini["General"]["ViewCompactView"], "true");
    EXPECT_EQ(ini["FPS"]["u-9"], "24");
    // The two lookups above would have added their sections if absent, so a count of 2 shows that
    // nothing landed in a third.
    EXPECT_EQ(ini.size(), 2u);
}

TEST_F(SettingsTest, SyncSeesAnotherWritersUuid) {
    auto s = Settings();
    s->SetValue("Uuid", "first-uuid");
    s->Sync();
    ASSERT_EQ(s->Value("Uuid").toString(), "first-uuid");
    // Another process rewrites the file (a different length, so the change
    // shows whatever the clock's resolution).
    WriteFile(SettingsPath(), "[General]\nUuid=0b9e2c1a-second-writer-uuid\nMachineId=abc\n");
    // Nothing is pending here, so this Sync only takes in what the other writer left, including a
    // key this store never had.
    s->Sync();
    EXPECT_EQ(s->Value("Uuid").toString(), "0b9e2c1a-second-writer-uuid");
    EXPECT_EQ(s->Value("MachineId").toString(), "abc");
}

TEST_F(SettingsTest, FolderAndFilePrivateAfterWriteWhateverTheUmask) {
    // With a umask of 0 the system strips no permission bits, so the private modes must come from
    // the settings code itself.
    const mode_t old = umask(0);
    {
        auto s = Settings();
        s->SetValue("Account", "alice");
        s->Sync();
        EXPECT_EQ(qxcommon::FileModeBits(dir_.path() + "/config"), 0700);
        EXPECT_EQ(qxcommon::FileModeBits(SettingsPath()), 0600);
        // A later write keeps them private.
        s->SetValue("Url", "https://hostline.example");
        s->Sync();
        EXPECT_EQ(qxcommon::FileModeBits(SettingsPath()), 0600);
    }
    // umask returns the mask it replaces; 0 here shows that the settings code left the process's
    // mask as it found it. The call also restores the mask for later tests.
    EXPECT_EQ(umask(old), 0u);
}

TEST_F(SettingsTest, OldWideOpenFileIsMadePrivate) {
    ASSERT_EQ(mkdir((dir_.path() + "/config").c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod is needed to make the folder truly open to
    // everyone. The file below gets the same treatment.
    chmod((dir_.path() + "/config").c_str(), 0777);
    WriteFile(SettingsPath(), "[General]\nPC=secret\n");
    chmod(SettingsPath().c_str(), 0666);
    // Fetching the store and reading one value is enough to tighten both modes; no write is
    // involved.
    auto s = Settings();
    EXPECT_EQ(s->Value("PC").toString(), "secret");
    EXPECT_EQ(qxcommon::FileModeBits(dir_.path() + "/config"), 0700);
    EXPECT_EQ(qxcommon::FileModeBits(SettingsPath()), 0600);
}

// A write returns once the value is in memory; the file follows through the
// event loop of the object's thread, as Qt's own settings do.
TEST_F(SettingsTest, EventLoopWritesPendingChangesToTheFile) {
    // QCoreApplication keeps references to argc and argv for its whole life, so they are static
    // and outlast this test.
    static int argc = 1;
    static char name[] = "core_tests";
    static char* argv[] = {name, nullptr};
    // A process may have only one application object, so an existing one is reused. A new one is
    // left in place for later tests.
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    auto s = Settings();
    s->SetValue("Account", "first");
    s->SetValue("SSOAccount", "later");
    s->Remove("Account");
    s->Batch([](QSettings& q) { q.setValue("Url", "batched"); });
    EXPECT_EQ(s->Value("SSOAccount").toString(), "later");
    // SetValue, Remove and Batch have changed only the memory so far; the file appears once events
    // are processed.
    EXPECT_FALSE(testsupport::FileExists(SettingsPath()));

    QCoreApplication::processEvents();
    const std::string text = ReadFile(SettingsPath());
    EXPECT_NE(text.find("SSOAccount=later"), std::string::npos) << text;
    EXPECT_NE(text.find("Url=batched"), std::string::npos) << text;
    // Account was set and removed before the first write, so its value must never reach the file.
    EXPECT_EQ(text.find("Account=first"), std::string::npos) << text;
    EXPECT_EQ(qxcommon::FileModeBits(SettingsPath()), 0600);

    // Later changes are written by a later turn of the loop.
    s->SetValue("Url", "changed");
    QCoreApplication::processEvents();
    EXPECT_NE(ReadFile(SettingsPath()).find("Url=changed"), std::string::npos);
}

// A program that writes a value and then ends normally (no event loop turn
// in between) still leaves the value in the file.
TEST_F(SettingsTest, ValueWrittenJustBeforeNormalExitIsInTheFile) {
    // Empties the stdio buffers before the fork; otherwise the child's exit would print its copy
    // of any waiting output a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        GetUserSettings().lock()->SetValue("Account", "written-at-exit");
        // _exit would skip those destructors, and with them the last chance to write the pending
        // value.
        std::exit(0);  // runs the destructors of process-wide objects
    }
    int status = 0;
    // Waiting for the child to end makes sure its exit-time write is finished before the file is
    // read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(ReadFile(SettingsPath()).find("Account=written-at-exit"), std::string::npos);
    EXPECT_EQ(qxcommon::FileModeBits(SettingsPath()), 0600);
}

// If the group stayed open after the batch, the next SetValue would store erin/Account instead of
// the top-level Account.
TEST_F(SettingsTest, BatchClosesGroupsLeftOpen) {
    auto s = Settings();
    s->Batch([](QSettings& q) {
        q.beginGroup("erin");
        q.setValue("FPS", 10);  // group left open on purpose
    });
    s->SetValue("Account", "top");
    s->Sync();
    auto ini = ParseIni(ReadFile(SettingsPath()));
    EXPECT_EQ(ini["erin"]["FPS"], "10");
    EXPECT_EQ(ini["General"]["Account"], "top");
}

// Many threads write under their own account while another removes keys:
// every value must land in its own account's section.
TEST_F(SettingsTest, ConcurrentAccountsKeepTheirOwnSections) {
    constexpr int kThreads = 8;
    constexpr int kValues = 1000;
    // This test is about where values land, not about the disk: its file
    // is kept in memory when it can be.
    std::optional<testsupport::TempDir> memoryDir;
    std::string settingsPath = SettingsPath();
    if (access("/dev/shm", W_OK) == 0) {
        const char* old = getenv("TMPDIR");
        // Copied because the setenv call below may invalidate the pointer getenv returned.
        const std::string saved = old ? old : "";
        // TMPDIR is changed only while the folder is created and then put back, or unset if it was
        // not set before.
        setenv("TMPDIR", "/dev/shm", 1);
        memoryDir.emplace();
        if (old)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
        SetAppDir(memoryDir->path());
        // Drops the store opened for the old folder, so the next Settings() call opens one in the
        // new folder.
        ReleaseUserSettings();
        settingsPath = memoryDir->path() + "/config/qxc_user_settings.ini";
    }
    auto s = Settings();
    std::atomic<bool> writersDone{false};
    // The threads count mismatches here, and the test checks the total once after they have ended.
    std::atomic<int> mismatches{0};
    auto account = [](int t) { return QString("account%1").arg(t); };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const QString acct = account(t);
            for (int i = 0; i < kValues; ++i) {
                const QString value = QString("v-%1-%2").arg(t).arg(i);
                const QString uuid = QString("uuid-%1").arg(i);
                // Odd values go through SetValue and even ones through an open group, 500 of each
                // per thread. A group leaking out of its batch would send another thread's value
                // to the wrong section.
                if (i % 2) {
                    s->SetValue(UserSettings::ComputerKey(acct, "SecurityCode", uuid), value);
                } else {
                    // The grouped form callers may still need, under one lock.
                    s->Batch([&](QSettings& q) {
                        q.beginGroup(acct);
                        q.setValue("SecurityCode/" + uuid, value);
                        q.endGroup();
                    });
                }
                // Gives the remover something to delete: 100 scratch values per account, in a
                // group apart from the codes.
                if (i % 10 == 0)
                    s->SetValue(UserSettings::AccountKey(acct, "Scratch/" + uuid), value);
                // Only this thread writes these codes and the remover touches only Scratch, so the
                // value just written must read back the same.
                if (s->Value(UserSettings::ComputerKey(acct, "SecurityCode", uuid)).toString() !=
                    value)
                    ++mismatches;
            }
        });
    }
    std::thread remover([&] {
        int round = 0;
        // Goes round the accounts until all writers have been joined, so removals overlap with the
        // writing from start to end.
        while (!writersDone) {
            s->Remove(UserSettings::AccountKey(account(round % kThreads), "Scratch"));
            ++round;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto& th : threads)
        th.join();
    writersDone = true;
    remover.join();
    EXPECT_EQ(mismatches, 0);

    s->Sync();
    auto ini = ParseIni(ReadFile(settingsPath));
    for (const auto& [section, keys] : ini) {
        for (const auto& [key, value] : keys) {
            // Skips anything that is not one of the written values, which all start with "v-".
            if (value.rfind("v-", 0) != 0)
                continue;
            // "v-<thread>-<i>" belongs in section "account<thread>".
            const std::string thread = value.substr(2, value.find('-', 2) - 2);
            EXPECT_EQ(section, "account" + thread) << key << "=" << value;
            const std::string index = value.substr(value.find('-', 2) + 1);
            EXPECT_TRUE(key == "SecurityCode\\uuid-" + index || key == "Scratch\\uuid-" + index)
                << section << ": " << key << "=" << value;
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        const auto& keys = ini["account" + std::to_string(t)];
        // Only the codes are counted, because how many scratch values survive depends on timing.
        // Each account must have all 1000.
        int codes = 0;
        for (const auto& kv : keys)
            codes += kv.first.rfind("SecurityCode\\", 0) == 0;
        EXPECT_EQ(codes, kValues) << "account" << t;
    }
}
