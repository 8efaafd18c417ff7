// The library's locked list, configuration store and global helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "configmanager.h"
#include "globals.h"
#include "list.h"

namespace {

// Has no lock, so these tests must cause logging only from their own thread.
std::vector<std::string> g_logs;
void RecordLog(const char* text, void*) {
    g_logs.push_back(text);
}

class UtilitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_logs.clear();
        // Set before the configuration is created, so that a message logged during its
        // construction is recorded too.
        Globals_setCallbacks(RecordLog, nullptr, nullptr);
        Config_constructor(nullptr, false);
    }
    void TearDown() override {
        Config_destructor();
        Globals_setCallbacks(nullptr, nullptr, nullptr);
    }
};

char IsEven(void* element, void*) {
    return *static_cast<int*>(element) % 2 == 0;
}

// The matches 4 and 6 are neighbours, so a walk that skips the element after a removed one would
// miss 6. What stays is 1, 3 and 7.
TEST_F(UtilitiesTest, ListRemoveRemovesEveryMatchInOrder) {
    PLIST list = takeList();
    int values[] = {1, 2, 3, 4, 6, 7};
    for (int& v : values)
        list_add(list, &v);
    std::vector<int> removed;
    list_remove(
        list, IsEven,
        [](void* e, void* arg) {
            static_cast<std::vector<int>*>(arg)->push_back(*static_cast<int*>(e));
        },
        nullptr, &removed);
    EXPECT_EQ(removed, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(list_size(list), 3);
    // The elements are local variables, so no callback is passed that could free them.
    list_removeAll(list, nullptr, nullptr);
    releaseList(list);
}

TEST_F(UtilitiesTest, TakeHeadBlockingReturnsAQueuedNullAtOnceAndWaitsOnEmpty) {
    PLIST list = takeList();
    // A null element still counts as an entry. If the list took it for emptiness, the next call
    // would block forever.
    list_add(list, nullptr);
    EXPECT_EQ(list_takeheadblocking(list), nullptr);

    int value = 42;
    std::atomic<bool> taken{false};
    void* got = nullptr;
    std::thread consumer([&] {
        got = list_takeheadblocking(list);
        taken = true;
    });
    // Gives the consumer time to reach the wait. A slow start cannot fail the check, because the
    // list stays empty until the add below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    list_add(list, &value);
    consumer.join();
    // Reading got without a lock is fine here, as join orders it after the consumer's write.
    EXPECT_EQ(got, &value);
    list_waituntilempty(list);
    releaseList(list);
}

// Writes, reads and removes one setting under four spellings. The returned strings belong to the
// caller, hence each free.
TEST_F(UtilitiesTest, SettingsIgnoreLetterCaseOfNames) {
    Config_setSetting("serverName", "A");
    char* v = Config_getSetting("ServerName", "Linux Hub", true);
    EXPECT_STREQ(v, "A");
    free(v);
    Config_setSetting("SERVERNAME", "B");
    v = Config_getSetting("ServerName", nullptr, false);
    EXPECT_STREQ(v, "B");
    free(v);
    Config_removeSetting("servername");
    EXPECT_EQ(Config_getSetting("ServerName", nullptr, false), nullptr);
}

TEST_F(UtilitiesTest, BooleanAndIntegerSettings) {
    struct Case {
        const char* value;
        bool expected;
    } cases[] = {{"true", false}, {"yes", false}, {"01", false}, {"1", true}, {"", false}};
    // Only the exact text "1" counts as true; "01" does not, so the value is not compared as a
    // number. The empty string is a stored value and gives false, although the default is "1".
    for (const Case& c : cases) {
        Config_setSetting("AutoAttachToKernel", c.value);
        EXPECT_EQ(Config_getBoolSetting("AutoAttachToKernel", "1"), c.expected) << c.value;
    }
    Config_removeSetting("AutoAttachToKernel");
    EXPECT_TRUE(Config_getBoolSetting("AutoAttachToKernel", "1"));
    EXPECT_EQ(Config_getIntSetting("ControlTimeout", 3), 3);
    Config_setSetting("ControlTimeout", "x");
    // Only the log entry is checked for this call, not the value it returns.
    Config_getIntSetting("ControlTimeout", 3);
    ASSERT_FALSE(g_logs.empty());
    EXPECT_EQ(g_logs.back(), "Error, property \"ControlTimeout\" is not a number \"x\"");
}

TEST_F(UtilitiesTest, EnvironmentExpansion) {
    setenv("HQ_SELF", "${HQ_SELF}a", 1);
    // An unset HOME is treated as empty, in line with the expected result for an unknown variable.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    std::string longName(70, 'N');
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"${HOME}/x", home + "/x"},
        {"a${HQ_NO_SUCH_VARIABLE}b", "ab"},
        {"${" + longName + "}", "${" + longName + "}"},
        {"${unterminated", "${unterminated"},
    };
    // Covers a known variable, an unknown one that vanishes, and two references that must come
    // back unchanged: a name of 70 characters and one with no closing brace.
    for (const Case& c : cases) {
        Config_setSetting("IgnoredBuses", c.value.c_str());
        char* v = Config_getSetting("IgnoredBuses", nullptr, true);
        EXPECT_EQ(std::string(v), c.expected) << c.value;
        free(v);
    }
    bool warned = false;
    for (const std::string& l : g_logs) {
        warned |=
            l ==
            "Did not find environment variable 'HQ_NO_SUCH_VARIABLE' for property 'IgnoredBuses'";
    }
    EXPECT_TRUE(warned);

    // A value that refers to itself stops after a fixed number of passes.
    Config_setSetting("IgnoredBuses", "${HQ_SELF}");
    char* v = Config_getSetting("IgnoredBuses", nullptr, true);
    // Each pass replaces the reference with itself plus one "a": one pass gives "${HQ_SELF}a", two
    // give "${HQ_SELF}aa". The number of letters therefore equals the number of passes.
    EXPECT_EQ(std::string(v), "${HQ_SELF}" + std::string(kConfigMaxExpansionPasses, 'a'));
    free(v);
    // The environment belongs to the whole process, so the variable is removed before later tests
    // run.
    unsetenv("HQ_SELF");
}

TEST_F(UtilitiesTest, IdsWrapToOneNeverZero) {
    // One full turn of the counter from wherever earlier tests left it.
    uint16_t id = Globals_getId();
    // The bound ends the loop even if the counter never reaches 65535; the assertion after it then
    // fails. Starting from 5, it takes 65530 more calls.
    for (int taken = 0; id != 65535 && taken < 65536; ++taken) {
        ASSERT_NE(id, 0);
        id = Globals_getId();
    }
    ASSERT_EQ(id, 65535);
    EXPECT_EQ(Globals_getId(), 1);
    EXPECT_EQ(Globals_getId(), 2);
}

TEST_F(UtilitiesTest, StringHelpers) {
    // The replacement contains the search text, so this also shows that inserted text is not
    // searched again.
    char* s = Globals_strReplace("aXb", "X", "XX");
    EXPECT_STREQ(s, "aXXb");
    free(s);
    s = Globals_strReplace("$A$-$A$", "$A$", "");
    EXPECT_STREQ(s, "-");
    free(s);
    // A null search text yields an unchanged copy, which the caller still has to free.
    s = Globals_strReplace("abc", nullptr, "x");
    EXPECT_STREQ(s, "abc");
    free(s);
    char line[] = "one\ntwo";
    EXPECT_STREQ(Globals_stripNewLine(line), "one");
    EXPECT_STREQ(Globals_trimPath("/sys/bus/usb/devices/1-1.2"), "1-1.2");
}

TEST_F(UtilitiesTest, LongLogLinesAreCutAt4095Characters) {
    std::string text(5000, 'q');
    Globals_syslog(LOG_LEVEL_INFO, "%s", text.c_str());
    // One entry means that the 905 characters beyond the limit are dropped and not logged as a
    // second line.
    ASSERT_EQ(g_logs.size(), 1u);
    EXPECT_EQ(g_logs[0], std::string(4095, 'q'));
}

}  // namespace
