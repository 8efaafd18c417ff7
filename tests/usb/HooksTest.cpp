// Event hooks, device filters, ignore requests and client authorization on
// the simulated bus. Commands run through the shell, mostly starting the
// recorder program; what peers and devices choose reaches them as values,
// never as shell text.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "UsbMsgBuilder.h"
#include "UsbTestSupport.h"
#include "configmanager.h"
#include "hooks.h"
#include "network_server.h"

namespace usbtest {
namespace {

// Tests set a hook in the configuration, trigger it, and then read what the recorder program wrote
// down about its arguments and environment. Hooks the library carries out itself leave no such
// record and are checked through the bus log.
class HooksTest : public SimLibraryTest {
protected:
    void SetUp() override {
        SimLibraryTest::SetUp();
        out_ = bus_->root() + "/recorded.txt";
        // The recorder finds its output file through the environment, which the shell and the
        // programs it starts inherit. The path needs bus_, so the base SetUp has to run first.
        setenv("QXUSB_RECORDER_OUT", out_.c_str(), 1);
    }
    void TearDown() override {
        SimLibraryTest::TearDown();
        unsetenv("QXUSB_RECORDER_OUT");
    }
    // The recorder's runs: each a list of "arg=" and "env=" lines.
    std::vector<std::vector<std::string>> Runs() {
        // There is always one open run at the back. An "end" line closes it and opens the next,
        // and the last one is dropped on return. A run still being written is therefore not
        // counted: "arg=a", "end", "arg=b" gives one run. A missing file gives none.
        std::vector<std::vector<std::string>> runs(1);
        std::ifstream in(out_);
        std::string line;
        while (std::getline(in, line)) {
            if (line == "end")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }
    // Keeps the argument lines and cuts off the four characters "arg=". The program's own path is
    // the first argument, so expected lists begin with recorder_.
    static std::vector<std::string> Args(const std::vector<std::string>& run) {
        std::vector<std::string> a;
        for (const std::string& l : run) {
            if (l.rfind("arg=", 0) == 0)
                a.push_back(l.substr(4));
        }
        return a;
    }
    usbsim::DevicePlan Product(const std::string& name, int devnum, uint16_t vid, uint16_t pid,
                               const std::string& serial = "") {
        auto s = Plan(name, "usb1", devnum, "hid_mouse.hex", {"usbhid"});
        // The device descriptor holds the vendor id at bytes 8 and 9 and the product id at 10 and
        // 11, low byte first: 0x046d is stored as 6d 04.
        s.descriptors[8] = vid & 0xff;
        s.descriptors[9] = vid >> 8;
        s.descriptors[10] = pid & 0xff;
        s.descriptors[11] = pid >> 8;
        s.serial = serial;
        return s;
    }
    // A device of vid:pid offering configurations 1 to n (copies of the
    // mouse's one configuration), so that each of them can be selected.
    usbsim::DevicePlan MultiConfig(const std::string& name, int devnum, uint16_t vid, uint16_t pid,
                                   int n) {
        auto s = Product(name, devnum, vid, pid);
        // The first 18 bytes are the device descriptor and the rest is the mouse's only
        // configuration. Byte 17 is the number of configurations, and byte 5 of each copy is the
        // value that selects it. Both must agree, or a configuration would be announced that
        // cannot be chosen.
        std::vector<uint8_t> config(s.descriptors.begin() + 18, s.descriptors.end());
        s.descriptors.resize(18);
        s.descriptors[17] = static_cast<uint8_t>(n);
        for (int value = 1; value <= n; ++value) {
            config[5] = static_cast<uint8_t>(value);
            s.descriptors.insert(s.descriptors.end(), config.begin(), config.end());
        }
        return s;
    }
    // The configurations the device was set to, in order.
    std::vector<std::string> ConfigsSet(const std::string& name) {
        std::vector<std::string> out;
        for (const std::string& l : bus_->IoctlLogFor(name)) {
            // The blank after the word is part of the prefix. Each line also carries the result,
            // so the comparisons check that the setting succeeded.
            if (l.rfind("SETCONFIGURATION ", 0) == 0)
                out.push_back(l);
        }
        return out;
    }
    bool WaitForRuns(size_t n) {
        // Polls by reading the whole file again, which works because unfinished runs are not
        // counted.
        return testsupport::WaitFor([&] { return Runs().size() >= n; });
    }
    bool LogContains(const std::string& part) {
        for (const std::string& l : host_.Logs()) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
    std::string Setting(const char* key) {
        char* v = Config_getSetting(key, nullptr, false);
        // Unset is shown as "<unset>", so that it cannot be confused with a setting that exists
        // but holds no text.
        std::string s = v ? v : "<unset>";
        std::free(v);
        return s;
    }
    std::string out_;
    const std::string recorder_ = USB_RECORDER_PATH;
};

// Table of how the two lists combine. An allow list ignores whatever it does not cover within its
// vendor, while other vendors are not affected by it; an ignore entry wins over a matching allow
// entry. Ids are written without leading zeros.
TEST_F(HooksTest, IgnoreAndAllowLists) {
    struct Case {
        const char* ignored;  // null: unset
        const char* allowed;
        const char* product;
        const char* serial;
        bool expect;
    } cases[] = {
        {nullptr, "46d/*", "46d/c52b/1201", "", false},
        {nullptr, "46d/*", "bda/8153/3000", "", true},
        {nullptr, "46d", "46d/c52b/1201", "", false},
        {nullptr, "46d/c52c", "46d/c52b/1201", "", true},
        {"46d/c52b", "46d/*", "46d/c52b/1201", "", true},
        {"46d/c52b/ABC", nullptr, "46d/c52b/1201", "ABC", true},
        {"46d/c52b/ABC", nullptr, "46d/c52b/1201", "", true},
        {"46d/c52b/ABC", nullptr, "46d/c52b/1201", "XYZ", false},
        {"46d/*", nullptr, "46d/1/1", "", true},
        {"46d/", nullptr, "46d/1/1", "", true},
        {"bda/8153, 46d/c52b", nullptr, "46d/c52b/1201", "", true},
        {nullptr, "", "bda/8153/3000", "", false},
    };
    for (const Case& c : cases) {
        // Both settings are removed before each row, so that a null in the table really means
        // unset and no row inherits from the one before.
        Config_removeSetting("IgnoredDevices");
        Config_removeSetting("AllowedDevices");
        if (c.ignored)
            Config_setSetting("IgnoredDevices", c.ignored);
        if (c.allowed)
            Config_setSetting("AllowedDevices", c.allowed);
        EXPECT_EQ(Devicemanager_isDeviceIgnored("0/0/0", c.product, "/sys/x/1-1", c.serial) != 0,
                  c.expect)
            << (c.ignored ? c.ignored : "-") << " | " << (c.allowed ? c.allowed : "-") << " | "
            << c.product << " " << c.serial;
    }
    EXPECT_FALSE(Devicemanager_isDeviceIgnored("", "46d/c52b/1", "/x/1-1", ""));
    Config_removeSetting("IgnoredDevices");
    Config_removeSetting("AllowedDevices");
    Config_setSetting("IgnoredBuses", "usb2");
    // The bus is matched against the device path, whether "usb2" stands in the middle of it or at
    // its end.
    EXPECT_TRUE(Devicemanager_isDeviceIgnored("0/0/0", "1/2/3", "/sys/devices/usb2/2-1", ""));
    EXPECT_TRUE(Devicemanager_isDeviceIgnored("0/0/0", "1/2/3", "/sys/devices/usb2", ""));
    EXPECT_FALSE(Devicemanager_isDeviceIgnored("0/0/0", "1/2/3", "/sys/devices/usb1/1-1", ""));
}

TEST_F(HooksTest, IgnoreRequestsEditTheListAndRemoveDevices) {
    uint32_t a = Plug(Product("1-2", 3, 0x046d, 0xc52b));
    uint32_t b = Plug(Product("1-3", 4, 0x046d, 0xc52b, "ABC"));
    uint32_t other = Plug(Product("1-4", 5, 0x0bda, 0x8153));
    // Without a serial the entry covers the product as a whole, so both devices go, including the
    // one with serial ABC. The device of the other vendor stays.
    Devicemanager_addDeviceIgnore(1, 0x046d, 0xc52b, nullptr);
    EXPECT_EQ(Setting("IgnoredDevices"), "46d/c52b");
    EXPECT_FALSE(Devicemanager_alreadyHasDevice(a));
    EXPECT_FALSE(Devicemanager_alreadyHasDevice(b));
    EXPECT_TRUE(Devicemanager_alreadyHasDevice(other));
    // Asking again must not add a second copy of the entry.
    Devicemanager_addDeviceIgnore(1, 0x046d, 0xc52b, nullptr);
    EXPECT_EQ(Setting("IgnoredDevices"), "46d/c52b");

    Config_setSetting("IgnoredDevices", "46d/c52b,46d/c52b/ABC");
    // Removal compares whole entries. "46d/c52b/ABC" stays in the list although it begins with the
    // text being removed.
    Devicemanager_removeDeviceIgnore(1, "46d/c52b");
    EXPECT_EQ(Setting("IgnoredDevices"), "46d/c52b/ABC");
}

TEST_F(HooksTest, ApprovalCommandsDecideByExitCode) {
    // Only exit code 1 approves. 0 and 2 refuse, 2 also tells the peer that permission is missing,
    // and an unknown code such as 7 refuses and is logged.
    struct Case {
        int exitCode;
        bool approved;
        bool permissionsMessage;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {7, false, false}};
    for (const Case& c : cases) {
        Config_removeSetting("IgnoredDevices");
        // The recorder's first argument is the exit code it should return, so each row chooses the
        // decision through the command line.
        Config_setSetting("OnDeviceIgnore", (recorder_ + " " + std::to_string(c.exitCode) +
                                             " $VENDOR_ID$:$PRODUCT_ID$ $SERIAL$")
                                                .c_str());
        host_.Clear();
        Devicemanager_addDeviceIgnore(1, 0x046d, 0xc52b, "a b;$(x)");
        // The serial is stored exactly as given, shell characters included.
        EXPECT_EQ(Setting("IgnoredDevices"), c.approved ? "46d/c52b/a b;$(x)" : "<unset>")
            << c.exitCode;
        bool message = false;
        for (const std::string& t : host_.Transcript())
            message = message || t == "SERVER_MESSAGE INSUFFICIENT_PERMISSIONS_MSG";
        EXPECT_EQ(message, c.permissionsMessage) << c.exitCode;
    }
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 4u);
    // The serial "a b;$(x)" reaches the command as one argument, neither split at the blank nor
    // run. Markers give ids with four digits, 046d, where the list entry has 46d.
    EXPECT_EQ(Args(runs[0]), (std::vector<std::string>{recorder_, "0", "046d:c52b", "a b;$(x)"}));
    EXPECT_TRUE(LogContains("Unknown return value 7 from OnDeviceIgnore"));
}

TEST_F(HooksTest, KickApprovalNamesTheKickerAndTheHolder) {
    const uint32_t mouse = Plug(Product("1-2", 3, 0x1234, 0x0001, "SN1"));
    ASSERT_EQ(QxuscAttach(mouse), QXUsbStubCtrl::RESULT_OK);
    ASSERT_TRUE(Devicemanager_isBound(mouse));
    // The order matters: exit code 0 refuses the kick and leaves the device bound, which the
    // second round needs in order to have something to unbind.
    for (int exitCode : {0, 1}) {
        SCOPED_TRACE(exitCode);
        Config_setSetting("OnDeviceKick",
                          (recorder_ + " " + std::to_string(exitCode) +
                           " $VENDOR_ID$:$PRODUCT_ID$ $KICKER_ID$@$KICKER_IP$ "
                           "$CLIENT_ID$@$CLIENT_IP$ $PRODUCT_SERIAL$")
                              .c_str());
        // Another connection than the holder's asks to unbind: a kick.
        Devicemanager_unbind(kHostConnectionId + 1, mouse);
        // The binding survives exactly when the command returned 0.
        EXPECT_EQ(exitCode == 0, Devicemanager_isBound(mouse));
    }
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    // The local host's connections have no peer address (shown as "::"):
    // every marker is replaced all the same.
    EXPECT_EQ(Args(runs[0]), (std::vector<std::string>{recorder_, "0", "1234:0001",
                                                       "Corvantis@::", "Corvantis@::", "SN1"}));
}

TEST_F(HooksTest, EmptyClientAuthorizationRefusesEveryBind) {
    uint32_t mouse = Plug(Product("1-2", 3, 0x1234, 0x0001));
    Config_setSetting("ClientAuthorization", "");
    host_.Clear();
    QxuscAttach(mouse);
    ASSERT_TRUE(host_.WaitForCount(1));
    // Refused with -4, and no process was started to reach that decision.
    EXPECT_EQ(host_.Transcript()[0], "BIND_ACK " + std::to_string(mouse) + " result=-4");
    EXPECT_FALSE(Devicemanager_isBound(mouse));
    EXPECT_TRUE(Runs().empty());

    // A command: exit 1 authorizes; the password travels in the environment.
    Config_setSetting("ClientAuthorization",
                      (recorder_ + " 1 $VENDOR_ID$ [$PASSWORD$] $NUM_BINDINGS$").c_str());
    host_.Clear();
    QxuscAttach(mouse);
    ASSERT_TRUE(host_.WaitForCount(1));
    // Only the beginning of the line is compared, so the result number is left open here. The
    // binding itself is checked next.
    EXPECT_EQ(host_.Transcript()[0].rfind("BIND_ACK " + std::to_string(mouse) + " result=", 0), 0u);
    EXPECT_TRUE(Devicemanager_isBound(mouse));
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    // NUM_BINDINGS is 0 because the command runs before this bind counts.
    EXPECT_EQ(Args(runs[0]), (std::vector<std::string>{recorder_, "1", "1234", "[]", "0"}));
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "env=QXUSB_PASSWORD="), runs[0].end());
}

TEST_F(HooksTest, BuiltInConfigurationRemapRunsNoProcess) {
    uint32_t phone = Plug(Product("1-2", 3, 0x05ac, 0x1293));
    // The device is already configured when it is found, so the bus log is emptied to leave only
    // what the bind does.
    bus_->ClearLog();
    host_.Clear();
    QxuscAttach(phone);
    ASSERT_TRUE(host_.WaitForCount(1));
    std::vector<std::string> log = bus_->IoctlLogFor("1-2");
    auto setAt = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        // Writing '0' to the configuration file shows up on the bus as a request for configuration
        // -1, which clears the configuration.
        return l.rfind("SETCONFIGURATION -1", 0) == 0;
    });
    auto captureAt = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find("CLAIM") != std::string::npos;
    });
    ASSERT_NE(setAt, log.end());
    // Both positions are offsets into the same log, so the smaller one happened first.
    EXPECT_LT(setAt - log.begin(), captureAt - log.begin()) << "cleared before the capture";
    std::string devPath = bus_->SysPath("1-2");
    EXPECT_TRUE(host_.HasLog("Successfully remapped and executed \"echo '0' > " + devPath +
                             "/bConfigurationValue\""));
    // The library performed the write itself: the log names the command as remapped, and the
    // recorder was never started.
    EXPECT_TRUE(Runs().empty());

    // Only the exact file name is remapped: another case or a trailing blank
    // is an ordinary command (here the recorder) and sets nothing.
    for (const char* tail : {"/bconfigurationvalue", "/bConfigurationValue "}) {
        SCOPED_TRACE(tail);
        bus_->ClearLog();
        // The text differs from the remapped path only in its tail. It goes to the recorder as an
        // ordinary argument, and the bus sees no configuration change.
        const std::string hook = recorder_ + " 0 $DEVPATH$" + tail;
        EXPECT_EQ(executeHookImpl(hook.c_str(), "onBind", devPath.c_str(), phone, 0x05ac, 0x1293,
                                  nullptr, nullptr, 0, nullptr),
                  HOOK_DONE);
        EXPECT_TRUE(ConfigsSet("1-2").empty());
    }
    EXPECT_EQ(Runs().size(), 2u);
}

struct ResetDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    // Static so that it fits the plain callback type; the object to complete arrives as the
    // context pointer. It notifies under the lock, because the waiting test owns the object as a
    // local variable.
    static void Complete(int result, void* context) {
        auto* d = static_cast<ResetDone*>(context);
        std::lock_guard<std::mutex> lock(d->mutex);
        d->result = result;
        d->done = true;
        d->cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, testsupport::kWaitLimit, [&] { return done; });
    }
};

TEST_F(HooksTest, ResetHooks) {
    // A driving wheel is never reset: the built-in empty command reports
    // done, the reset reports 1 and no reset reaches the device.
    auto wheel = Product("1-2", 3, 0x046d, 0xc29b);
    // The product text is set along with the ids, since the built-in rule is looked up with both.
    // The other product of vendor 046d tested below has no such rule.
    wheel.product = "G29 DRIVING Force";
    const uint32_t address = Plug(wheel);
    bus_->ClearLog();
    ResetDone reset;
    Devicemanager_resetPort(address, ResetDone::Complete, &reset);
    ASSERT_TRUE(reset.Wait());
    // The result 1 is neither success (0) nor a negative error: the hook stood in for the reset.
    EXPECT_EQ(1, reset.result);
    for (const std::string& line : bus_->IoctlLogFor("1-2"))
        EXPECT_NE(0u, line.rfind("RESET", 0)) << line;
    EXPECT_EQ(Devicemanager_processEventHook("onReset", 0x046d, 0xc29b, "G29 DRIVING Force", "/x",
                                             5, nullptr, nullptr, 0, nullptr),
              HOOK_DONE);
    EXPECT_EQ(Devicemanager_processEventHook("onReset", 0x046d, 0xc52b, "Receiver", "/x", 5,
                                             nullptr, nullptr, 0, nullptr),
              HOOK_NONE);
    // A configured hook with "#continue" runs, logs "continuing" and lets
    // the reset go on; hostile texts stay one argument each.
    Config_setSetting("onReset.1234",
                      (recorder_ + " 3 $ADDRESS$ $SERIAL$ x$PRODUCT$y #continue and more").c_str());
    // Marker and value alternate, and the length passed below is the number of strings, 4, not the
    // number of pairs.
    const char* extra[] = {"$SERIAL$", "a;b $(reboot) 'q\"", "$PRODUCT$", " \t "};
    // Starts at a value none of the commands returns, so that a status left unwritten would show.
    int status = -5;
    EXPECT_EQ(Devicemanager_processEventHook("onReset", 0x1234, 0x0001, "P", "/x", 42, nullptr,
                                             extra, 4, &status),
              HOOK_CONTINUE);
    EXPECT_TRUE(LogContains(", continuing"));
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    // Nothing from "#continue" onward reaches the command. The blanks inside $PRODUCT$ stay within
    // their word, giving "x \t y", and the value comes from the extra pairs, not from the "P"
    // argument.
    EXPECT_EQ(Args(runs[0]),
              (std::vector<std::string>{recorder_, "3", "42", "a;b $(reboot) 'q\"", "x \t y"}));
    // Without it the exit code is handed back and the hook counts as done.
    Config_setSetting("onReset.1234", (recorder_ + " 3").c_str());
    EXPECT_EQ(Devicemanager_processEventHook("onReset", 0x1234, 0x0001, "P", "/x", 42, nullptr,
                                             nullptr, 0, &status),
              HOOK_DONE);
    EXPECT_EQ(status, 3);
    // A program the shell cannot find: its status, as the shell gives it.
    Config_setSetting("onReset.1234", "/nonexistent/command");
    EXPECT_EQ(Devicemanager_processEventHook("onReset", 0x1234, 0x0001, "P", "/x", 42, nullptr,
                                             nullptr, 0, &status),
              HOOK_DONE);
    EXPECT_EQ(status, 127);
}

// The administrator's text is shell text: redirections, pipes, quotes and
// command substitutions work. A marker's value is data wherever the marker
// stands: each row's serial holds every character the shell would act on,
// arrives whole as one argument, and runs nothing.
TEST_F(HooksTest, HooksRunThroughTheShellAndValuesStayData) {
    const std::string root = bus_->root();
    const std::string touched = root + "/touched";
    // Each part would create the file "touched" if it ran: after a semicolon, after &&, through a
    // pipe, in $( ) and in backquotes. Quotes, a line break and a backslash are added to break out
    // of any simple quoting.
    const std::string hostile = "x; touch " + touched + " && touch " + touched + " | $(touch " +
                                touched + ") `touch " + touched + "` \"'\n\\ y";
    struct Row {
        std::string name;
        std::string command;
        int status;
        // Left empty when the recorder is not part of the command, in which case the test expects
        // no run at all.
        std::vector<std::string> args;  // the recorder's, when it runs
        std::string file;                // what the command wrote to root/out
    };
    const std::string out = root + "/out";
    // Single dollars stay with the shell, as in "$v" and $HOME, while a name between two dollars
    // is a marker. The pipe row counts bytes, so a lost or added character would show. The
    // substitution row works because the shell strips only trailing line breaks and the value ends
    // in " y".
    const std::vector<Row> rows = {
        {"redirection", "echo \"$VENDOR_ID$:$PRODUCT_ID$\" > " + out, 0, {},
         "1234:0005\n"},
        {"pipe", "printf %s $SERIAL$ | wc -c > " + out, 0, {},
         std::to_string(hostile.size()) + "\n"},
        {"quoted argument with a blank", recorder_ + " 0 \"two words\" 'one  more'", 0,
         {recorder_, "0", "two words", "one  more"}, ""},
        {"value bare, in double and in single quotes",
         recorder_ + " 0 $SERIAL$ \"[$SERIAL$]\" '<$SERIAL$>'", 0,
         {recorder_, "0", hostile, "[" + hostile + "]", "<" + hostile + ">"}, ""},
        {"value in a command substitution and in backquotes",
         recorder_ + " 0 \"$(printf %s $SERIAL$)\" \"`printf %s $SERIAL$`\"", 0,
         {recorder_, "0", hostile, hostile}, ""},
        {"a shell variable and ';' of the administrator",
         "v=$ADDRESS$; " + recorder_ + " 0 \"$v\" $HOME", 0,
         {recorder_, "0", "42", std::getenv("HOME") ? std::getenv("HOME") : ""}, ""},
        {"missing program", root + "/no-such-program $SERIAL$", 127, {}, ""},
        {"exit status", "exit 3", 3, {}, ""},
    };
    const char* extra[] = {"$SERIAL$", hostile.c_str()};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both output files are removed before each row, so a run or a text found afterwards
        // belongs to this row.
        std::remove(out_.c_str());
        std::remove(out.c_str());
        host_.Clear();
        int status = -5;
        // Called directly with the full hook name, which bypasses the lookup in the settings. The
        // name then appears as given in the log line below.
        EXPECT_EQ(executeHookImpl(row.command.c_str(), "onBind.1234.0005", "/x", 42, 0x1234, 0x0005,
                                  nullptr, extra, 2, &status),
                  HOOK_DONE);
        EXPECT_EQ(status, row.status);
        auto runs = Runs();
        if (row.args.empty()) {
            EXPECT_TRUE(runs.empty());
        } else {
            ASSERT_EQ(runs.size(), 1u);
            std::vector<std::string> escaped;
            for (const std::string& a : row.args) {
                std::string e;
                // The recorder writes one line per argument, so it has a line break written as
                // backslash and n, and a backslash doubled. The expected arguments get the same
                // treatment before they are compared.
                for (char c : a)
                    e += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
                escaped.push_back(e);
            }
            EXPECT_EQ(Args(runs[0]), escaped);
        }
        if (!row.file.empty()) {
            std::ifstream in(out);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), row.file);
        }
        // The log shows the command with its markers still in place. The values put in for them do
        // not appear in this line.
        EXPECT_TRUE(host_.HasLog("Executed \"" + row.command + "\" for onBind.1234.0005"));
        EXPECT_TRUE(host_.HasLog("Ran \"" + row.command +
                                 "\": exit status " + std::to_string(row.status)));
        // Opening the file succeeds only if it exists, that is, if some part of the value was run.
        EXPECT_FALSE(std::ifstream(touched).good()) << "a value ran as a command";
    }
}

TEST_F(HooksTest, UnbindingAPowerCycledVendorSwitchesItsPort) {
    hub_ = Plug(Plan("1-1", "usb1", 2, "hub.hex", {"hub"}));
    auto s = Plan("1-1.2", "1-1", 3, "hid_mouse.hex", {"usbhid"});
    // The bytes 8e 08 make the vendor 088e, the one whose port is switched off and on after an
    // unbind.
    s.descriptors[8] = 0x8e;
    s.descriptors[9] = 0x08;
    uint32_t dev = Plug(s);
    QxuscAttach(dev);
    ASSERT_TRUE(host_.WaitForCount(2));
    bus_->ClearLog();
    // Taken before the detach. The elapsed time is checked only after both requests were seen, so
    // it has to include the pause between them.
    auto start = std::chrono::steady_clock::now();
    QxuscDetach(dev);
    std::vector<std::string> hubLog;
    // The result of the wait is not used. If the requests do not come, the ASSERT below reports
    // it.
    testsupport::WaitFor([&] {
        hubLog = bus_->IoctlLogFor("1-1");
        return hubLog.size() >= 2;
    });
    ASSERT_GE(hubLog.size(), 2u);
    // Request 01 clears a feature of the hub port and 03 sets it. Feature 8 is port power and the
    // last number is the port, 2 for "1-1.2". Off must come before on.
    EXPECT_NE(hubLog[0].find("23 01 0008 0002"), std::string::npos) << hubLog[0];
    EXPECT_NE(hubLog[1].find("23 03 0008 0002"), std::string::npos) << hubLog[1];
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(usbsim::kPowerCyclePauseMs));
}

TEST_F(HooksTest, BuiltInConfigurationChoicesAtEnumerationAndBind) {
    // 04e8:6877 goes to configuration 4 as soon as it is found.
    Plug(MultiConfig("1-2", 3, 0x04e8, 0x6877, 4));
    // Read right after the plug without waiting: the command has run by the time the arrival is
    // handled.
    EXPECT_EQ(ConfigsSet("1-2"), (std::vector<std::string>{"SETCONFIGURATION 4 -> 0"}));
    EXPECT_EQ(bus_->CurrentConfig("1-2"), 4);
    EXPECT_TRUE(host_.HasLog("Successfully remapped and executed \"echo '4' > " +
                             bus_->SysPath("1-2") + "/bConfigurationValue\""));

    // Other devices of vendor 05ac go to their highest configuration, when
    // found and again when bound (before their interfaces are claimed).
    uint32_t pad = Plug(MultiConfig("1-3", 4, 0x05ac, 0x12ab, 3));
    EXPECT_EQ(ConfigsSet("1-3"), (std::vector<std::string>{"SETCONFIGURATION 3 -> 0"}));
    std::string devPath = bus_->SysPath("1-3");
    EXPECT_TRUE(host_.HasLog("Successfully remapped and executed \"cat " + devPath +
                             "/bNumConfigurations > " + devPath + "/bConfigurationValue\""));
    bus_->ClearLog();
    host_.Clear();
    QxuscAttach(pad);
    ASSERT_TRUE(host_.WaitForCount(1));
    std::vector<std::string> log = bus_->IoctlLogFor("1-3");
    // The configuration is set again at the bind although the device is already in it. It must
    // precede the claims, since changing the configuration replaces the interfaces.
    auto setAt = std::find(log.begin(), log.end(), "SETCONFIGURATION 3 -> 0");
    auto claimAt = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find("CLAIM") != std::string::npos;
    });
    ASSERT_NE(setAt, log.end());
    EXPECT_LT(setAt - log.begin(), claimAt - log.begin()) << "set before the capture";
    EXPECT_TRUE(Devicemanager_isBound(pad));

    // A device of another vendor is left alone, and a vendor setting
    // replaces the built-in command for 05ac.
    Plug(MultiConfig("1-4", 5, 0x05ad, 0x12ab, 3));
    EXPECT_TRUE(ConfigsSet("1-4").empty());
    Config_setSetting("onEnumeration.05ac", (recorder_ + " 0 $VENDOR_ID$").c_str());
    Plug(MultiConfig("1-5", 6, 0x05ac, 0x12ac, 3));
    // The configured command took the place of the built-in one: the recorder ran once and no
    // configuration was set.
    EXPECT_TRUE(ConfigsSet("1-5").empty());
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Args(runs[0]), (std::vector<std::string>{recorder_, "0", "05ac"}));
}

TEST_F(HooksTest, ClientDeauthorizationRunsAtEveryUnbindWhateverItReturns) {
    const std::string serial = "S1 $(reboot);'\"";
    auto plan = Product("1-2", 3, 0x1234, 0x0002, serial);
    uint32_t dev = Plug(plan);
    struct Case {
        std::string command;
        // Whether the recorder runs. In the last row the program does not exist, so the attempt
        // shows only in the log.
        bool ran;
        const char* logPart;
    } cases[] = {
        {recorder_ + " 0 $VENDOR_ID$:$PRODUCT_ID$ \"<$CLIENT_ID$>\" $PRODUCT_SERIAL$ $DEVPATH$ "
                     "\"[$NICKNAME$]\" $CLIENT_IP$",
         true, nullptr},
        {recorder_ + " 1", true, nullptr},
        {recorder_ + " 77", true, nullptr},
        {"/nonexistent/deauthorize $PRODUCT_SERIAL$", false,
         "Ran \"/nonexistent/deauthorize $PRODUCT_SERIAL$\": exit status 127"},
    };
    size_t expectedRuns = 0;
    for (const Case& c : cases) {
        // The device is bound anew for each row, which works only if the unbind of the row before
        // really took place.
        QxuscAttach(dev);
        ASSERT_TRUE(Devicemanager_isBound(dev)) << c.command;
        // Set after the bind and before the detach, so that the command in force at the unbind is
        // the one of this row.
        Config_setSetting("ClientDeauthorization", c.command.c_str());
        host_.Clear();
        QxuscDetach(dev);
        // The exit code never keeps the device bound.
        EXPECT_FALSE(Devicemanager_isBound(dev)) << c.command;
        auto t = host_.Transcript();
        EXPECT_NE(std::find(t.begin(), t.end(), "UNBIND_ACK " + std::to_string(dev) + " result=1"),
                  t.end())
            << c.command;
        // The recorder's file is kept between rows, so the expected number of runs adds up: 1, 2,
        // 3 and still 3 after the missing program.
        expectedRuns += c.ran ? 1 : 0;
        EXPECT_EQ(Runs().size(), expectedRuns) << c.command;
        if (c.logPart) {
            EXPECT_TRUE(LogContains(c.logPart)) << c.command;
        }
    }
    // The device's serial and path each stay one argument, unchanged.
    auto runs = Runs();
    ASSERT_FALSE(runs.empty());
    // The client's name is "Corvantis", the device has no nickname, and a local connection shows
    // its address as "::".
    EXPECT_EQ(Args(runs[0]), (std::vector<std::string>{recorder_, "0", "1234:0002", "<Corvantis>",
                                                       serial, bus_->SysPath("1-2"), "[]", "::"}));
    // Removed so that the last command is not left configured when the fixture is torn down.
    Config_removeSetting("ClientDeauthorization");
}

TEST_F(HooksTest, HostileDeviceAndServerNamesReachCommandsAsOneArgument) {
    const std::vector<std::string> hostile = {"a;b", "$(touch x)", "'q\"", "two words",
                                              " lead\ttab "};
    // A device's serial in an enumeration hook.
    Config_setSetting("onEnumeration.1234.0003", (recorder_ + " 0 [$SERIAL$]").c_str());
    for (size_t i = 0; i < hostile.size(); ++i) {
        // Names "1-2" to "1-6" with device numbers 3 to 7, one device per hostile serial, so the
        // runs appear in the order of the list.
        Plug(Product("1-" + std::to_string(i + 2), static_cast<int>(i + 3), 0x1234, 0x0003,
                     hostile[i]));
    }
    auto runs = Runs();
    ASSERT_EQ(runs.size(), hostile.size());
    for (size_t i = 0; i < hostile.size(); ++i) {
        // The brackets show that blanks at either end of a serial are kept, as in " lead\ttab ".
        EXPECT_EQ(Args(runs[i]), (std::vector<std::string>{recorder_, "0", "[" + hostile[i] + "]"}))
            << hostile[i];
    }

    // A new server name from the peer; exit 1 approves the rename.
    Config_setSetting("OnServerRename", (recorder_ + " 1 $NEW_NAME$").c_str());
    // The enumeration runs are still in the file, so the runs caused by renaming are counted from
    // here.
    size_t before = Runs().size();
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string& name = hostile[i];
        // One byte more than the text, for the NUL that is copied along with it.
        Req r(MSG_RENAME_SERVER, 0, 0, name.size() + 1);
        std::memcpy(r.b.data() + 33, name.c_str(), name.size() + 1);
        QxuscHandleDeviceMsg(r.msg());
        // The command's run is awaited rather than read at once, because the handler may return
        // before it has finished.
        ASSERT_TRUE(WaitForRuns(before + i + 1)) << name;
        EXPECT_EQ(Args(Runs()[before + i]), (std::vector<std::string>{recorder_, "1", name}));
        // The name is stored only after the command has returned its approval, so a finished run
        // does not yet mean a changed setting. The comparison below reports a wait that ran out.
        testsupport::WaitFor([&] { return Setting("ServerName") == name; });
        EXPECT_EQ(Setting("ServerName"), name);
    }
}

}  // namespace
}  // namespace usbtest
