/*
 * Decides and runs the commands configured for device and client events. An event is mapped to a
 * command by configuration or built-in rules. A write to bConfigurationValue or a port power cycle
 * is carried out in-process, and other commands go to /bin/sh through Hooks_runCommand. The same
 * runner serves the scripts that approve ignoring, unignoring or kicking and those that authorize
 * clients, whose exit codes become the decision. Values reach the shell as environment variables,
 * with the markers in the command text rewritten as quoted references. The ignore and allow lists
 * are kept as comma-separated settings that are parsed again on each use.
 */
#include "hooks.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/ExternalProgram.h"
#include "configmanager.h"
#include "devicemanager.h"
#include "devicemanager_linux.h"
#include "eventmanager_linux.h"
#include "globals.h"
#include "msghandler.h"
#include "network_server.h"
#include "usb_platform.h"

extern char** environ;

namespace {

// Four lower-case digits with leading zeros, so 0x5ac gives "05ac". The mask keeps the result at
// four digits, which fits the buffer with its terminator.
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof(b), "%04x", v & 0xffff);
    return b;
}

// Every occurrence of marker replaced, left to right, through the library's
// one replacement routine.
std::string replaceAll(const std::string& text, const std::string& marker,
                       const std::string& value) {
    // The returned buffer is owned here and must be freed; a null result means the text is handed
    // back unchanged.
    char* replaced = Globals_strReplace(text.c_str(), marker.c_str(), value.c_str());
    if (!replaced)
        return text;
    std::string out(replaced);
    std::free(replaced);
    return out;
}

// Splits on spaces and tabs only and knows nothing of shell quoting, so "echo '4' > x" gives echo,
// '4', > and x with the quotes still in place. Blank text gives an empty list.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(" \t", pos);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A marker of a configured command and the environment variable that
// carries its value to the shell.
struct ShellMarker {
    std::string marker;    // "$CLIENT_ID$"
    std::string variable;  // "QXUSB_CLIENT_ID"
    std::string value;
};

// "$CLIENT_ID$" -> "QXUSB_CLIENT_ID"; empty for a marker without a name.
std::string markerVariable(const std::string& marker) {
    // Every character that is not a letter or digit becomes an underscore, so the result is usable
    // as a shell variable name. Two markers can therefore meet in one variable, as "$A-B$" and
    // "$A_B$" do in QXUSB_A_B; Hooks_runCommand keeps the first of them.
    std::string name = marker;
    if (!name.empty() && name.front() == '$')
        name.erase(0, 1);
    if (!name.empty() && name.back() == '$')
        name.pop_back();
    if (name.empty())
        return std::string();
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return "QXUSB_" + name;
}

// The command text with each marker replaced by a reference to its
// variable, written for the quoting the shell is in at that point: outside
// quotes "${V}", inside double quotes ${V} (expanded there, never split),
// inside single quotes '"${V}"' (the quote closed around it). Command
// substitutions, backquotes and ${...} are followed so that a marker inside
// them is written for their own quoting; "#" comments are copied as they
// are. Whatever the reading, a value never enters the text itself: a
// reference written for the wrong quoting can only split the value into
// words, never run it.
std::string quoteMarkersForShell(const std::string& text, const std::vector<ShellMarker>& markers) {
    enum Kind { kTop, kDouble, kCommand, kBackquote, kBrace };
    struct Frame {
        Kind kind;
        bool quoted;  // kBrace: opened inside double quotes
        int parens;   // kCommand: "(" opened inside it and not yet closed
    };
    // The kTop frame at the bottom is not popped by any branch below, since each pop first checks
    // for another kind. frames.back() is therefore valid even when the command has stray closing
    // characters.
    std::vector<Frame> frames{{kTop, false, 0}};
    bool inSingle = false;
    std::string out;
    out.reserve(text.size() + 32 * markers.size());
    // A ${...} inherits the quoting it was opened in, whereas $(...) and backquotes start with
    // fresh quoting even inside double quotes. That is why only kBrace looks at the quoted flag.
    auto doubleQuoted = [&] {
        const Frame& f = frames.back();
        return f.kind == kDouble || (f.kind == kBrace && f.quoted);
    };
    // When several markers match at the same place the longest one wins, so a marker that begins
    // with another marker's text is not cut short. The order of the list does not matter.
    auto markerAt = [&](size_t i) -> const ShellMarker* {
        const ShellMarker* found = nullptr;
        for (const ShellMarker& m : markers) {
            if (text.compare(i, m.marker.size(), m.marker) == 0 &&
                (!found || m.marker.size() > found->marker.size()))
                found = &m;
        }
        return found;
    };
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Markers are looked for before any quoting rule, because their own '$' would otherwise be
        // taken as shell syntax. For example 'id=$CLIENT_ID$' in single quotes becomes
        // 'id='"${QXUSB_CLIENT_ID}"'', where the inserted quotes close and reopen the string
        // around the reference.
        if (const ShellMarker* m = markerAt(i)) {
            const std::string reference = "${" + m->variable + "}";
            if (inSingle)
                out += "'\"" + reference + "\"'";
            else if (doubleQuoted())
                out += reference;
            else
                out += "\"" + reference + "\"";
            i += m->marker.size();
            continue;
        }
        // Inside single quotes the shell gives no character a special meaning except the closing
        // quote, so backslashes, '$' and '"' are copied without touching the stack.
        if (inSingle) {
            inSingle = c != '\'';
            out += c;
            ++i;
            continue;
        }
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\\') {
            // In double quotes a backslash escapes only the listed characters; elsewhere it
            // escapes whatever follows. strchr also finds the terminator, so a backslash at the
            // very end counts as escaping, and the next test stops a null character from being
            // added. Copying the escaped character here also means that "\$CLIENT_ID$" stays
            // literal, since the scan resumes after its first '$'.
            const bool escapes = !doubleQuoted() || std::strchr("$`\"\\\n", next) != nullptr;
            out += c;
            ++i;
            if (escapes && next != '\0') {
                out += next;
                ++i;
            }
            continue;
        }
        if (c == '$' && (next == '(' || next == '{')) {
            // The opening bracket is consumed together with the '$', so parens counts only those
            // that follow. In "$((1+2))" the second "(" raises it to 1, the first ")" brings it
            // back to 0 and the last one closes the frame.
            frames.push_back({next == '(' ? kCommand : kBrace, doubleQuoted(), 0});
            out += c;
            out += next;
            i += 2;
            continue;
        }
        // This reference must not be used after a push_back, which may move the frames in memory.
        // Each branch below reads it before pushing.
        Frame& top = frames.back();
        if (doubleQuoted()) {
            if (c == '"') {
                // A quote met directly in a double-quoted string closes it. Within a ${...} that
                // was opened inside double quotes, as in "${x:-"a"}", it opens a nested string
                // instead, and the outer one stays open.
                if (top.kind == kDouble)
                    frames.pop_back();
                else
                    frames.push_back({kDouble, true, 0});
            } else if (c == '`') {
                frames.push_back({kBackquote, false, 0});
            } else if (c == '}' && top.kind == kBrace) {
                frames.pop_back();
            }
            out += c;
            ++i;
            continue;
        }
        // A '#' starts a comment only at the beginning of a word, so "a#b" is ordinary text. The
        // test looks at the output rather than the input: after a replaced marker the output ends
        // in a quote, and a '#' there belongs to the same word.
        const bool wordStart =
            out.empty() || std::strchr(" \t\n;&|()<>", out.back()) != nullptr;
        if (c == '#' && wordStart && top.kind != kBrace) {
            // The comment is copied up to, but not including, its newline, which the next round
            // handles. Skipping it whole keeps an apostrophe in a comment from being read as an
            // opening quote that would upset the quoting of all later lines.
            const size_t end = text.find('\n', i);
            const size_t stop = end == std::string::npos ? text.size() : end;
            out.append(text, i, stop - i);
            i = stop;
            continue;
        }
        if (c == '\'') {
            inSingle = true;
        } else if (c == '"') {
            frames.push_back({kDouble, true, 0});
        } else if (c == '`') {
            if (top.kind == kBackquote)
                frames.pop_back();
            else
                frames.push_back({kBackquote, false, 0});
        } else if (c == '(' && top.kind == kCommand) {
            ++top.parens;
        } else if (c == ')' && top.kind == kCommand) {
            // Only a ")" without a matching "(" inside the substitution ends it. In "$(a; (b); c)"
            // the one after b lowers the count and the last one pops the frame.
            if (top.parens > 0)
                --top.parens;
            else
                frames.pop_back();
        } else if (c == '}' && top.kind == kBrace) {
            frames.pop_back();
        }
        out += c;
        ++i;
    }
    return out;
}

// Shared between the thread that waits for a port power change and the callback that reports it.
// The wait tests the flag rather than relying on the notification, so a callback that runs before
// the wait begins is not missed.
struct PowerWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

void powerDone(int, void* context) {
    PowerWait* w = static_cast<PowerWait*>(context);
    std::lock_guard<std::mutex> lock(w->mutex);
    w->done = true;
    w->cv.notify_all();
}

void powerPortAndWait(uint32_t address, char on) {
    PowerWait w;
    Devicemanager_powerPort(address, on, powerDone, &w);
    std::unique_lock<std::mutex> lock(w.mutex);
    w.cv.wait_for(lock, std::chrono::seconds(10), [&] { return w.done; });
}

// The bConfigurationValue remap: the configuration is set directly.
HOOK_RESULT remapSetConfig(const std::string& command, uint32_t address, const char* descriptors) {
    std::vector<std::string> words = splitWords(command);
    if (words.empty() || (words[0] != "echo" && words[0] != "cat")) {
        Globals_syslog(LOG_LEVEL_ERR, "Failed to remap set config parse (cat/echo '%s')",
                       words.empty() ? "" : words[0].c_str());
        return HOOK_FAILED;
    }
    if (words.size() < 2) {
        Globals_syslog(LOG_LEVEL_ERR, "Failed to remap set config parse (%s)", command.c_str());
        return HOOK_FAILED;
    }
    int config = 0;
    if (words[1].find("bNumConfigurations") != std::string::npos) {
        if (descriptors) {
            // Offset 17 of a USB device descriptor is bNumConfigurations, the last of its 18
            // bytes. The cast keeps values above 127 from turning negative where char is signed.
            // Without descriptors from the caller, the same byte is read from the device record.
            config = static_cast<uint8_t>(descriptors[17]);
        } else {
            Devicemanager_with(address, [&](DEVICE* d) { config = d->descriptors[17]; });
        }
    } else {
        const char* p = words[1].c_str();
        // One leading quote is skipped and atoi stops at the closing one, so '4' gives 4. A word
        // that does not start with a number gives 0.
        if (*p == '\'' || *p == '"')
            ++p;
        config = std::atoi(p);
    }
    int r = Devicemanager_syncSetConfig(address, config);
    if (r != 0) {
        // Accepts an error number of either sign, so that strerror gets a positive one.
        int err = r < 0 ? -r : r;
        Globals_syslog(LOG_LEVEL_ERR, "Call to syncSetConfig %d Failed with err %d (%s)", config,
                       err, std::strerror(err));
        return HOOK_FAILED;
    }
    Globals_syslog(LOG_LEVEL_INFO, "Successfully remapped and executed \"%s\"", command.c_str());
    return HOOK_DONE;
}

// Built-in commands of single products.
const char* builtinProductHook(const std::string& event, uint16_t vid, uint16_t pid,
                               const char* product) {
    if (event == "onbind" && vid == 0x05ac && pid == 0x1293)
        return "echo '0' > $DEVPATH$/bConfigurationValue";
    if (event == "onenumeration" && vid == 0x04e8 && pid == 0x6877)
        return "echo '4' > $DEVPATH$/bConfigurationValue";
    if (event == "onreset") {
        const char* p = product ? product : "";
        if ((vid == 0x046d && (stristr(p, "wheel") || stristr(p, "driving"))) ||
            (vid == 0x044f && stristr(p, "wheel")) || (vid == 0x9886 && pid == 0x0001))
            return "";
    }
    if (event == "onunbind" &&
        (vid == 0x088e || (vid == 0x1677 && pid == 0x0054) || (vid == 0x110a && pid == 0x0407)))
        return "power_cycle_port";
    return nullptr;
}

std::string connectionIp(uint16_t connectionId) {
    struct sockaddr_storage peer = NetworkServer_getConnectionPeerAddr(connectionId);
    char ip[64] = {0};
    nice_ntop(&peer, ip, sizeof(ip));
    return ip;
}

// Runs an approval command; only exit code 1 approves.
// name appears in most failure lines; abnormalName in the line of a command
// whose end could not be read ("onDeviceIgnore script" and the like).
bool approve(const char* name, const char* abnormalName, const char* command,
             std::vector<std::string> pairs, uint16_t replyTo) {
    // These pointers refer to the strings held in pairs, which must stay unchanged until the
    // command has run. The strings alternate between marker and value.
    std::vector<const char*> rep;
    for (const std::string& p : pairs)
        rep.push_back(p.c_str());
    COMMAND_RESULT r = Hooks_runCommand(command, rep.data(), static_cast<int>(rep.size()), nullptr);
    if (!r.started) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d starting %s, %s", r.error, name,
                       std::strerror(r.error));
        return false;
    }
    if (r.signal) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d unhandled signal %d:%d running %s, %s", r.error,
                       r.signal, r.rawStatus, name, std::strerror(r.error));
        return false;
    }
    if (r.abnormal) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d running %s, %s", r.error, abnormalName,
                       std::strerror(r.error));
        return false;
    }
    if (r.exitCode == 1)
        return true;
    if (r.exitCode == 2) {
        NetworkServer_sendMsgToConnection(
            replyTo, Msghandler_generateServerMsg("INSUFFICIENT_PERMISSIONS_MSG"));
    } else if (r.exitCode != 0) {
        Globals_syslog(LOG_LEVEL_ERR, "Unknown return value %d from %s", r.exitCode, name);
    }
    return false;
}

struct IGNORE_ENTRY {
    uint16_t vid;
    bool anyProduct;
    uint16_t pid;
    bool hasSerial;
    std::string serial;
};

IGNORE_ENTRY parseIgnoreEntry(const std::string& text) {
    IGNORE_ENTRY e{0, true, 0, false, std::string()};
    size_t s1 = text.find('/');
    e.vid = static_cast<uint16_t>(std::strtoul(text.substr(0, s1).c_str(), nullptr, 16));
    if (s1 == std::string::npos)
        return e;
    size_t s2 = text.find('/', s1 + 1);
    std::string pid =
        text.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
    if (!pid.empty() && pid != "*") {
        e.anyProduct = false;
        e.pid = static_cast<uint16_t>(std::strtoul(pid.c_str(), nullptr, 16));
    }
    if (s2 != std::string::npos) {
        e.hasSerial = true;
        // The cut at 127 characters matches the one made when Devicemanager_addDeviceIgnore builds
        // an entry, so a long serial still compares equal after being stored and read back.
        e.serial = text.substr(s2 + 1, 127);
    }
    return e;
}

std::vector<std::string> splitList(const char* list) {
    std::vector<std::string> out;
    if (!list)
        return out;
    std::string text(list);
    size_t pos = 0;
    // Items are trimmed and blank ones dropped, so "a, ,b" gives a and b. The last item has no
    // comma after it; its end is set to the text size, and pos then moves one past that, which
    // ends the loop.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        size_t a = item.find_first_not_of(" \t");
        size_t b = item.find_last_not_of(" \t");
        if (a != std::string::npos)
            out.push_back(item.substr(a, b - a + 1));
        pos = comma + 1;
    }
    return out;
}

// Search terms and results for the list walk in Devicemanager_addDeviceIgnore. The serial is
// borrowed from the caller, and a null one matches every unit of the product.
struct FoundDevices {
    uint16_t vid, pid;
    const char* serial;
    std::vector<uint32_t> addresses;
};

}  // namespace

// Tries three routes in order: a direct configuration change, a port power cycle, then the shell.
// The command arrives with its markers still in it, since Hooks_runCommand has to see them to
// quote them properly. A hook that starts gives HOOK_DONE or HOOK_CONTINUE whatever its exit code;
// the code itself is reported only through exitStatus.
HOOK_RESULT executeHookImpl(const char* hook, const char* key, const char* devPath,
                            uint32_t deviceAddress, uint16_t idVendor, uint16_t idProduct,
                            char* descriptors, const char** additionalReplacements,
                            uint8_t additionalReplacementsLength, int* exitStatus) {
    if (exitStatus)
        *exitStatus = 0;
    std::string addressText = std::to_string(deviceAddress);
    std::string vidText = hex4(idVendor), pidText = hex4(idProduct);
    // The entries point into the strings declared above, which must outlive every use of rep.
    std::vector<const char*> rep = {"$DEVPATH$",         devPath ? devPath : "", "$ADDRESS$",
                                    addressText.c_str(), "$VENDOR_ID$",          vidText.c_str(),
                                    "$PRODUCT_ID$",      pidText.c_str()};
    // The length counts strings, not pairs, so 4 means two markers with their values, and a last
    // marker without a value is dropped. These pairs come after the four standard ones, so they
    // cannot override $DEVPATH$ or the ids: Hooks_runCommand keeps the first value given for a
    // name.
    for (int i = 0; i + 1 < additionalReplacementsLength; i += 2) {
        rep.push_back(additionalReplacements[i]);
        rep.push_back(additionalReplacements[i + 1]);
    }
    // This copy, with the device path filled in, is only for the log lines; it is not what gets
    // executed.
    std::string shown = replaceAll(hook, "$DEVPATH$", devPath ? devPath : "");
    std::string text(hook);
    size_t slash = text.find_last_of('/');
    // Compared exactly: "bconfigurationvalue " is some other command.
    if (text.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                     "bConfigurationValue") == 0) {
        // Values are put straight into the text here because the result is parsed by
        // remapSetConfig and does not reach a shell.
        std::string full = text;
        for (size_t i = 0; i + 1 < rep.size(); i += 2)
            full = replaceAll(full, rep[i], rep[i + 1] ? rep[i + 1] : "");
        return remapSetConfig(full, deviceAddress, descriptors);
    }
    std::vector<std::string> words = splitWords(text);
    // The keyword must be the whole command, in any letter case. With further words beside it, the
    // text goes to the shell like any other command.
    if (words.size() == 1 && lower(words[0]) == "power_cycle_port") {
        powerPortAndWait(deviceAddress, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(Platform_get()->powerCycleDelayMs));
        powerPortAndWait(deviceAddress, 1);
        return HOOK_DONE;
    }
    COMMAND_RESULT r = Hooks_runCommand(hook, rep.data(), static_cast<int>(rep.size()), nullptr);
    if (!r.started) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d executing hook \"%s\" for %s", r.error,
                       shown.c_str(), key);
        return HOOK_FAILED;
    }
    // A hook marked to continue returns before its exit code is stored, so exitStatus keeps the 0
    // set at the start.
    if (Hooks_hasContinue(hook)) {
        Globals_syslog(LOG_LEVEL_INFO, "Executed \"%s\" for %s, continuing", shown.c_str(), key);
        return HOOK_CONTINUE;
    }
    Globals_syslog(LOG_LEVEL_INFO, "Executed \"%s\" for %s", shown.c_str(), key);
    if (r.signal)
        Globals_syslog(LOG_LEVEL_ERR, "Error %d (%s) unhandled signal %d:%d running hook", r.error,
                       std::strerror(r.error), r.signal, r.rawStatus);
    if (exitStatus)
        *exitStatus = r.exitCode;
    return HOOK_DONE;
}

// Goes from the most specific setting to the most general and runs the first command found: event
// with vendor and product, the built-in product rule, event with vendor, then the event alone. For
// a bind of 05ac:1293 the first key is "onbind.05ac.1293". Keys use the event name as passed,
// while the built-in rules compare it in lower case. HOOK_NONE means that no command was found.
HOOK_RESULT Devicemanager_processEventHook(const char* event, uint16_t idVendor, uint16_t idProduct,
                                           const char* product, const char* devPath,
                                           uint32_t address, char* descriptors,
                                           const char** additionalReplacements,
                                           uint8_t additionalReplacementsLength, int* exitStatus) {
    if (!event)
        return HOOK_NONE;
    std::string ev = lower(event);
    char key[32];
    std::snprintf(key, sizeof(key), "%s.%04x.%04x", event, idVendor, idProduct);
    char* command = Config_getSetting(key, nullptr, false);
    if (!command) {
        const char* builtin = builtinProductHook(ev, idVendor, idProduct, product);
        // Duplicated so that command is heap memory on every path and the single free at the end
        // fits built-in and configured commands alike.
        if (builtin)
            command = strdup(builtin);
    }
    if (!command) {
        std::snprintf(key, sizeof(key), "%s.%04x", event, idVendor);
        const char* dflt = nullptr;
        // This default makes these devices select their highest-numbered configuration.
        // executeHookImpl recognises the target file and sets it directly instead of running cat.
        // As it is supplied at the vendor step, it comes ahead of a hook configured for the event
        // alone.
        if (idVendor == 0x05ac && (ev == "onenumeration" || ev == "onbind"))
            dflt = "cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue";
        command = Config_getSetting(key, dflt, false);
    }
    if (!command) {
        std::snprintf(key, sizeof(key), "%s", event);
        command = Config_getSetting(key, nullptr, false);
    }
    if (!command)
        return HOOK_NONE;
    HOOK_RESULT r =
        executeHookImpl(command, key, devPath, address, idVendor, idProduct, descriptors,
                        additionalReplacements, additionalReplacementsLength, exitStatus);
    std::free(command);
    return r;
}

// Returns 1 when the device is to be left alone. Ignored buses are checked first, then ignored
// devices, then the allow list, so an ignore entry wins over an allow entry. The product argument
// is "vid/pid" text in the same form as a list entry. A missing or empty type gives 0 without any
// check.
char Devicemanager_isDeviceIgnored(const char* type, const char* product, const char* devpath,
                                   const char* serial) {
    if (!type || !*type)
        return 0;
    std::string path = devpath ? devpath : "";
    for (char& c : path)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char* buses = Config_getSetting("IgnoredBuses", nullptr, true);
    if (buses) {
        std::string upper(buses);
        std::free(buses);
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& bus : splitList(upper.c_str())) {
            // The slashes make a bus match only as a whole path component: "usb1" matches "/usb1/"
            // inside the path or "/usb1" at its end, but not "/usb10/". Both sides are already in
            // upper case.
            std::string inner = ("/" + bus + "/").substr(0, 15);
            std::string tail = ("/" + bus).substr(0, 15);
            if (path.find(inner) != std::string::npos ||
                Globals_endsWith(path.c_str(), tail.c_str()))
                return 1;
        }
    }
    std::string prod = product ? product : "";
    IGNORE_ENTRY dev = parseIgnoreEntry(prod);
    std::string devSerial = serial ? serial : "";
    char* ignored =
        Config_getSetting("IgnoredDevices", Devicemanager_getDefaultDeviceIgnore(), true);
    if (ignored) {
        std::vector<std::string> entries = splitList(ignored);
        std::free(ignored);
        for (const std::string& text : entries) {
            IGNORE_ENTRY e = parseIgnoreEntry(text);
            if (e.vid != dev.vid || (!e.anyProduct && e.pid != dev.pid))
                continue;
            // The serial decides only when both sides have one. An entry without a serial covers
            // every unit, and a device that reports none is ignored even by an entry that names a
            // serial.
            if (devSerial.empty() || !e.hasSerial || e.serial == devSerial)
                return 1;
        }
    }
    char* allowed = Config_getSetting("AllowedDevices", nullptr, true);
    if (allowed) {
        std::vector<std::string> entries = splitList(allowed);
        std::free(allowed);
        // A list with no usable entries places no restriction. Once it has at least one, any
        // device not matching an entry is ignored; serials in this list are not compared.
        if (entries.empty())
            return 0;
        for (const std::string& text : entries) {
            IGNORE_ENTRY e = parseIgnoreEntry(text);
            if (e.vid == dev.vid && (e.anyProduct || e.pid == dev.pid))
                return 0;
        }
        return 1;
    }
    return 0;
}

// No ignore list is built in; the null goes to the settings lookup as the default for
// IgnoredDevices.
const char* Devicemanager_getDefaultDeviceIgnore() {
    return nullptr;
}

// Asks the approval script first, if one is configured, and changes nothing when it refuses.
// Otherwise it stores the entry and then drops the matching devices that are present now. That
// second step also runs when the entry was already in the list.
void Devicemanager_addDeviceIgnore(uint16_t connectionId, uint16_t idVendor, uint16_t idProduct,
                                   const char* serial) {
    char clientId[64] = {0}, hostname[64] = {0};
    NetworkServer_getConnectionClientId(connectionId, clientId);
    NetworkServer_getConnectionClientHostname(connectionId, hostname);
    char* approval = Config_getSetting("OnDeviceIgnore", nullptr, true);
    if (approval) {
        std::vector<std::string> pairs = {"$VENDOR_ID$", hex4(idVendor), "$PRODUCT_ID$",
                                          hex4(idProduct)};
        if (serial) {
            pairs.push_back("$SERIAL$");
            pairs.push_back(serial);
        }
        for (const std::string& p :
             {std::string("$CLIENT_ID$"), std::string(clientId), std::string("$CLIENT_IP$"),
              connectionIp(connectionId), std::string("$CLIENT_HOSTNAME$"), std::string(hostname)})
            pairs.push_back(p);
        bool ok = approve("OnDeviceIgnore", "onDeviceIgnore script", approval, pairs, connectionId);
        std::free(approval);
        if (!ok)
            return;
    }
    std::string wanted = serial ? std::string(serial).substr(0, 127) : std::string();
    char* list = Config_getSetting("IgnoredDevices", nullptr, true);
    std::string current = list ? list : "";
    std::free(list);
    bool present = false;
    for (const std::string& text : splitList(current.c_str())) {
        IGNORE_ENTRY e = parseIgnoreEntry(text);
        // An entry counts as present if it covers this exact product, either for all serials or
        // for this one. A vendor-wide entry does not count, so a specific one is still added
        // beside it.
        if (e.vid == idVendor && !e.anyProduct && e.pid == idProduct &&
            (!e.hasSerial || e.serial == wanted))
            present = true;
    }
    if (!present) {
        char entry[160];
        // The ids are written without leading zeros, so 0x046d becomes "46d"; entries are compared
        // as parsed numbers, which makes both spellings equal. The longest entry is 4+1+4+1+127
        // characters plus the terminator, 138 bytes, and fits the buffer.
        if (serial)
            std::snprintf(entry, sizeof(entry), "%x/%x/%s", idVendor, idProduct, wanted.c_str());
        else
            std::snprintf(entry, sizeof(entry), "%x/%x", idVendor, idProduct);
        if (!current.empty())
            current += ",";
        current += entry;
        Config_setSetting("IgnoredDevices", current.c_str());
    }
    FoundDevices found{idVendor, idProduct, serial, {}};
    PLIST devices = Devicemanager_getDevices();
    if (!devices)
        return;
    // The walk only collects addresses. Removal and the event follow once it has finished, so
    // neither runs from inside list_operation.
    list_operation(
        devices, nullptr,
        [](void* element, void* arg) {
            DEVICE* d = static_cast<DEVICE*>(element);
            FoundDevices* f = static_cast<FoundDevices*>(arg);
            if (d->idVendor == f->vid && d->idProduct == f->pid &&
                (!f->serial || std::strcmp(d->serial, f->serial) == 0))
                f->addresses.push_back(d->address);
        },
        nullptr, &found, HINT_MULTIPLE);
    for (uint32_t address : found.addresses) {
        Devicemanager_removeIgnoredDevice(address);
        Eventmanager_deviceIgnored(address);
    }
}

// Removes entries equal to the given one, subject to an approval script, and then has devices
// enumerated again. Without a stored list it returns early and starts no enumeration.
void Devicemanager_removeDeviceIgnore(uint16_t connectionId, const char* entry) {
    if (!entry)
        return;
    char* approval = Config_getSetting("OnDeviceUnignore", nullptr, true);
    if (approval) {
        char clientId[64] = {0}, hostname[64] = {0};
        NetworkServer_getConnectionClientId(connectionId, clientId);
        NetworkServer_getConnectionClientHostname(connectionId, hostname);
        std::vector<std::string> pairs = {
            "$CLIENT_ID$",       clientId, "$CLIENT_IP$", connectionIp(connectionId),
            "$CLIENT_HOSTNAME$", hostname, "$UNIGNORE$",  entry};
        bool ok = approve("OnDeviceUnignore", "onDeviceUnignore script", approval, pairs, connectionId);
        std::free(approval);
        if (!ok)
            return;
    }
    char* list = Config_getSetting("IgnoredDevices", nullptr, true);
    if (!list)
        return;
    IGNORE_ENTRY gone = parseIgnoreEntry(entry);
    std::string kept;
    for (const std::string& text : splitList(list)) {
        IGNORE_ENTRY e = parseIgnoreEntry(text);
        // Compares parsed fields rather than text, so "046D/C52B" removes "46d/c52b". All fields
        // must agree: removing "46d/c52b" leaves both "46d" and "46d/c52b/AB1" in place.
        bool same = e.vid == gone.vid && e.anyProduct == gone.anyProduct && e.pid == gone.pid &&
                    e.hasSerial == gone.hasSerial && e.serial == gone.serial;
        if (same)
            continue;
        if (!kept.empty())
            kept += ",";
        kept += text;
    }
    std::free(list);
    Config_setSetting("IgnoredDevices", kept.c_str());
    // Devices no longer ignored come back with a new enumeration.
    Globals_spawnWorker(
        [](void*) -> void* {
            Eventmanager_reenumerate();
            return nullptr;
        },
        nullptr);
}

void Devicemanager_setDevicePassword(uint16_t, uint32_t address, int passwordLen, const char*) {
    // The connection registry keeps no password records: binding always
    // authorizes with the empty password.
    if (passwordLen >= 128)
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error, password for device %u is too long, the maximum is 127 characters",
                       address);
}

// Asks whether one client may take a device from another. With no command configured the kick is
// allowed. In the script $KICKER_ID$ and $KICKER_IP$ describe the client that asks, $CLIENT_ID$
// and $CLIENT_IP$ the one that holds the device, and a permission message goes to the kicker.
bool Devicemanager_approveKick(uint16_t kicker, uint16_t holder, uint32_t deviceAddress) {
    char* command = Config_getSetting("OnDeviceKick", nullptr, false);
    if (!command)
        return true;
    char devPath[255] = {0};
    getDevPath(deviceAddress, devPath);
    uint16_t vid = getIdVendor(deviceAddress), pid = getIdProduct(deviceAddress);
    char serial[128] = {0};
    Devicemanager_with(deviceAddress, [&](DEVICE* d) { std::memcpy(serial, d->serial, 128); });
    // The copy takes all 128 bytes whether or not they hold a terminator, so one is forced into
    // the last byte before the serial is used as a string.
    serial[127] = '\0';
    char kickerId[64] = {0}, holderId[64] = {0};
    NetworkServer_getConnectionClientId(kicker, kickerId);
    NetworkServer_getConnectionClientId(holder, holderId);
    char nickname[64] = {0};
    Msghandler_getNickname(deviceAddress, pid, vid, serial, nickname);
    std::vector<std::string> pairs = {
        "$VENDOR_ID$",      hex4(vid), "$PRODUCT_ID$", hex4(pid),
        "$KICKER_ID$",      kickerId,  "$KICKER_IP$",  connectionIp(kicker),
        "$CLIENT_ID$",      holderId,  "$CLIENT_IP$",  connectionIp(holder),
        "$PRODUCT_SERIAL$", serial,    "$DEVPATH$",    devPath,
        "$NICKNAME$",       nickname};
    bool ok = approve("OnDeviceKick", "onDeviceKick script", command, pairs, kicker);
    std::free(command);
    return ok;
}

// Runs the authorization command and turns its end into a result. Failure to start, a signal or an
// unreadable end gives AUTH_ERROR, and these are ruled out first because the exit code means
// something only after a normal end.
AUTH_RESULT Hooks_authorizeClient(const char* command, uint16_t connectionId,
                                  uint32_t deviceAddress, uint16_t idVendor, uint16_t idProduct,
                                  const char* serial, const char* devPath, int numBindings,
                                  char* clientId, size_t clientIdSize) {
    // No password records are kept: the password is empty and the client id
    // is the connection's own.
    (void)clientIdSize;
    char hostname[64] = {0};
    NetworkServer_getConnectionClientHostname(connectionId, hostname);
    char nickname[64] = {0};
    Msghandler_getNickname(deviceAddress, idProduct, idVendor, serial, nickname);
    std::string ip = connectionIp(connectionId);
    std::string vid = hex4(idVendor), pid = hex4(idProduct);
    std::string count = std::to_string(numBindings), address = std::to_string(deviceAddress);
    const char* rep[] = {"$VENDOR_ID$",      vid.c_str(),    "$PRODUCT_ID$",      pid.c_str(),
                         "$CLIENT_ID$",      clientId,       "$CLIENT_IP$",       ip.c_str(),
                         "$PRODUCT_SERIAL$", serial,         "$PASSWORD$",        "",
                         "$DEVPATH$",        devPath,        "$NICKNAME$",        nickname,
                         "$NUM_BINDINGS$",   count.c_str(),  "$CLIENT_HOSTNAME$", hostname,
                         "$ADDRESS$",        address.c_str()};
    // The 22 counts strings: eleven markers, each with its value. It must grow by two with every
    // pair added to the array, or the new marker stays unreplaced in the command.
    COMMAND_RESULT r = Hooks_runCommand(command, rep, 22, "");
    if (!r.started) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d starting client authorization, %s", r.error,
                       std::strerror(r.error));
        return AUTH_ERROR;
    }
    if (r.signal) {
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error %d unhandled signal %d:%d running client authorization, %s", 0,
                       r.signal, r.rawStatus, std::strerror(0));
        return AUTH_ERROR;
    }
    if (r.abnormal) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d running client authorization, %s", r.error,
                       std::strerror(r.error));
        return AUTH_ERROR;
    }
    switch (r.exitCode) {
        // As with the approval scripts, 0 refuses and 1 accepts, so a script that merely runs to
        // its end with success does not authorize anyone.
        case 0:
            return AUTH_UNAUTHORIZED;
        case 1:
            return AUTH_OK;
        case 2:
            return AUTH_INVALID_PASSWORD;
        case 3:
            return AUTH_INVALID_USERNAME_AND_PASSWORD;
        default:
            Globals_syslog(LOG_LEVEL_ERR, "Unknown return value %d from clientAuthorization",
                           r.exitCode);
            return AUTH_ERROR;
    }
}

// Tells a script that a client has given up a device. The client's id, address and nickname come
// from the caller, so no connection has to be looked up here. The script's exit code is ignored;
// only failures to run are logged.
void Hooks_deauthorizeClient(const char* command, uint32_t deviceAddress, uint16_t idVendor,
                             uint16_t idProduct, const char* serial, const char* devPath,
                             const char* clientId, const char* clientIp, const char* nickname) {
    (void)deviceAddress;
    std::string vid = hex4(idVendor), pid = hex4(idProduct);
    const char* rep[] = {"$VENDOR_ID$",      vid.c_str(), "$PRODUCT_ID$", pid.c_str(),
                         "$CLIENT_ID$",      clientId,    "$CLIENT_IP$",  clientIp,
                         "$PRODUCT_SERIAL$", serial,      "$DEVPATH$",    devPath,
                         "$NICKNAME$",       nickname};
    // Seven pairs make 14 strings; the count has to follow the array.
    COMMAND_RESULT r = Hooks_runCommand(command, rep, 14, nullptr);
    if (!r.started) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d starting client deauthorization, %s", r.error,
                       std::strerror(r.error));
    } else if (r.signal) {
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error %d unhandled signal %d:%d running client deauthorization, %s", 0,
                       r.signal, r.rawStatus, std::strerror(0));
    } else if (r.abnormal) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d running client deauthorization, %s", r.error,
                       std::strerror(r.error));
    }
}

// Finds str2 in str1 without regard to letter case and returns a pointer into str1, so the result
// lives only as long as that string. An empty str2 matches at the start, and a null argument gives
// null.
char* stristr(const char* str1, const char* str2) {
    if (!str1 || !str2)
        return nullptr;
    if (!*str2)
        return const_cast<char*>(str1);
    for (const char* start = str1; *start; ++start) {
        // The casts to unsigned char are needed because tolower is undefined for negative values
        // other than EOF, which plain char can hold for non-ASCII text.
        const char* a = start;
        const char* b = str2;
        while (*a && *b &&
               std::tolower(static_cast<unsigned char>(*a)) ==
                   std::tolower(static_cast<unsigned char>(*b))) {
            ++a;
            ++b;
        }
        if (!*b)
            return const_cast<char*>(start);
    }
    return nullptr;
}

// Looks for the tag anywhere in the command. Written at the start of a word it is a shell comment,
// so it changes the result of the hook without affecting what the shell runs.
bool Hooks_hasContinue(const char* command) {
    return command && std::strstr(command, "#continue") != nullptr;
}

// Runs a command through /bin/sh with marker values passed in the environment, and reports how it
// ended. The replacements alternate between marker and value, and replacementsLength counts both.
// A blank command starts nothing and is reported as a started one that exited with 0. Callers
// should test started first, then signal and abnormal, before they trust exitCode.
COMMAND_RESULT Hooks_runCommand(const char* command, const char** replacements,
                                int replacementsLength, const char* password) {
    COMMAND_RESULT r = {true, 0, 0, 0, 0, false};
    const std::string text = command ? command : "";
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return r;
    std::vector<ShellMarker> markers;
    std::map<std::string, std::string> values;  // variable -> value
    for (int i = 0; i + 1 < replacementsLength; i += 2) {
        if (!replacements[i])
            continue;
        const std::string variable = markerVariable(replacements[i]);
        // The first value given for a marker is the one it stands for; a
        // later marker of the same name stays text.
        if (variable.empty() || values.count(variable))
            continue;
        // A null value becomes an empty one, so the marker is still replaced instead of being left
        // in the command.
        const std::string value = replacements[i + 1] ? replacements[i + 1] : "";
        values.emplace(variable, value);
        markers.push_back({replacements[i], variable, value});
    }
    // A password given here replaces the value that a $PASSWORD$ marker has stored, since both use
    // the same variable. It is set even if the command has no such marker, so a script can read it
    // from its environment.
    if (password)
        values["QXUSB_PASSWORD"] = password;
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        const char* equals = std::strchr(*e, '=');
        const std::string name(*e, equals ? static_cast<size_t>(equals - *e) : std::strlen(*e));
        // Inherited variables that are about to be set are left out, so each of those names
        // appears once and the script cannot pick up an older value. An entry without '=' is
        // compared as a whole.
        if (!values.count(name))
            environment.push_back(*e);
    }
    for (const auto& v : values)
        environment.push_back(v.first + "=" + v.second);
    const std::string script = quoteMarkersForShell(text, markers);
    // The one program starter of the service and the program: the hook gets
    // default signal dispositions and an empty mask whatever the thread that
    // runs it blocks, and its output, which nobody reads, is dropped.
    qxcommon::ProgramOptions options;
    options.environment = &environment;
    options.outputLimit = 0;
    // The argument after the script becomes $0 in the shell, which is the name shown in the
    // shell's own error messages. The options hold only a pointer to environment, so that vector
    // must stay alive during the call.
    const qxcommon::ProgramResult run =
        qxcommon::RunExternalProgram({"/bin/sh", "-c", script, "qxusb-hook"}, options);
    if (!run.started) {
        r.started = false;
        r.error = run.startErrno;
        return r;
    }
    // The command as configured, markers and not their values: a value may
    // be a password or whatever a peer chose.
    Globals_syslog(LOG_LEVEL_INFO, "Ran \"%s\": %s", text.c_str(),
                   qxcommon::DescribeProgramEnd(run).c_str());
    r.rawStatus = run.rawStatus;
    r.error = run.waitErrno;
    r.exitCode = run.exitStatus;
    r.signal = run.termSignal;
    // Set when waiting for the program failed, in which case its exit code and signal say nothing
    // reliable about how it ended.
    r.abnormal = run.waitErrno != 0;
    return r;
}
