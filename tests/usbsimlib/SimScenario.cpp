/*
 * Turns scenario text into simulated devices and builds descriptor replies from one device's plan.
 * Parsing goes line by line: a device line opens an entry, and later keys change the entry opened
 * last, so their order matters. The work is done on a local result that reaches the caller only
 * after all lines and a final size check pass. Descriptor lookup depends on the plan's bytes being
 * an 18-byte device descriptor followed by the configuration.
 */
#include "SimScenario.h"

#include <sstream>

namespace usbsimlib {

namespace {

// Keeps inner blanks, so a name like "Sim Composite" survives whole. A carriage return after the
// text is cut too, which lets files with CRLF line ends parse.
std::string Rest(std::istringstream& words) {
    std::string rest;
    std::getline(words, rest);
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    const auto end = rest.find_last_not_of(" \t\r");
    return rest.substr(start, end - start + 1);
}

// Takes one or two digits in either case, without a 0x prefix: "1A" becomes 1, then 1 * 16 + 10 =
// 26. `out` is left alone on failure.
bool ParseHexByte(const std::string& word, uint8_t* out) {
    if (word.empty() || word.size() > 2)
        return false;
    unsigned value = 0;
    for (char c : word) {
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= unsigned(c - 'A' + 10);
        else
            return false;
    }
    *out = uint8_t(value);
    return true;
}

// Signs are refused, and nine digits at most keep the value at 999999999 or less, which a 32-bit
// int holds without overflow.
bool ParseInt(const std::string& word, int* out) {
    if (word.empty() || word.size() > 9)
        return false;
    int value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

}  // namespace

bool ParseScenario(const std::string& text, Scenario* out, std::string* error) {
    Scenario result;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // The cut comes before any key is read, so a '#' inside a text ends it as well: "product
        // Hub #2" yields "Hub".
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string key;
        // Blank and comment-only lines were already counted, so reported numbers match the file.
        if (!(words >> key))
            continue;
        if (key == "device") {
            ScenarioDevice d;
            d.plan.name = Rest(words);
            if (d.plan.name.empty())
                return fail("device without a name");
            d.plan.parent = "usb1";
            result.devices.push_back(d);
            continue;
        }
        if (result.devices.empty())
            return fail("'" + key + "' before any device");
        ScenarioDevice& d = result.devices.back();
        if (key == "parent") {
            d.plan.parent = Rest(words);
        } else if (key == "devnum") {
            std::string w;
            words >> w;
            // 1 to 127 are the addresses a USB device can have. A missing value leaves `w` empty,
            // which ParseInt refuses.
            if (!ParseInt(w, &d.plan.devnum) || d.plan.devnum < 1 || d.plan.devnum > 127)
                return fail("bad devnum");
        } else if (key == "speed") {
            d.plan.speed = Rest(words);
        } else if (key == "manufacturer") {
            d.plan.manufacturer = Rest(words);
        } else if (key == "product") {
            d.plan.product = Rest(words);
        } else if (key == "serial") {
            d.plan.serial = Rest(words);
        } else if (key == "drivers") {
            std::string w;
            while (words >> w)
                d.plan.drivers.push_back(w);
        } else if (key == "descriptors") {
            std::string w;
            while (words >> w) {
                uint8_t b;
                if (!ParseHexByte(w, &b))
                    return fail("bad descriptor byte '" + w + "'");
                d.plan.descriptors.push_back(b);
            }
        } else if (key == "endpoint") {
            std::string w, kind;
            uint8_t ep;
            if (!(words >> w) || !ParseHexByte(w, &ep))
                return fail("bad endpoint");
            usbsim::EndpointScript script;
            if (!(words >> kind))
                return fail("endpoint without a kind");
            if (kind == "default")
                script.kind = usbsim::EndpointScript::kDefault;
            else if (kind == "loopback")
                script.kind = usbsim::EndpointScript::kLoopback;
            else if (kind == "stall")
                script.kind = usbsim::EndpointScript::kStall;
            else if (kind == "never")
                script.kind = usbsim::EndpointScript::kNever;
            else
                return fail("unknown endpoint kind '" + kind + "'");
            std::string option;
            while (words >> option) {
                if (option != "delay")
                    return fail("unknown endpoint option '" + option + "'");
                if (!(words >> w) || !ParseInt(w, &script.delayMs))
                    return fail("bad delay");
            }
            // The key is the full address with its direction bit, so 02 and 82 are separate
            // entries. A repeated address replaces the earlier script whole, delay included.
            d.endpoints[ep] = script;
        } else if (key == "present") {
            const std::string v = Rest(words);
            if (v != "yes" && v != "no")
                return fail("present takes yes or no");
            d.present = v == "yes";
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    // Runs after the last line, so the error carries the file's line count, not the device's line.
    // 18 + 9 bytes are a device descriptor and a bare configuration header; text without devices
    // passes.
    for (const auto& d : result.devices) {
        if (d.plan.descriptors.size() < 18 + 9)
            return fail("device " + d.plan.name + " needs a device and a configuration descriptor");
    }
    *out = std::move(result);
    return true;
}

std::vector<uint8_t> DescriptorFor(const usbsim::DevicePlan& plan, uint8_t type, uint8_t index) {
    const auto& desc = plan.descriptors;
    if (desc.size() < 18)
        return {};
    if (type == 2) {
        if (index != 0)
            return {};
        return std::vector<uint8_t>(desc.begin() + 18, desc.end());
    }
    if (type != 3)
        return {};
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    const std::string* text = nullptr;
    // Bytes 14 to 16 hold the string indexes. Index 0 was answered above, so a slot of 0, meaning
    // no string, can't match here.
    if (index == desc[14])
        text = &plan.manufacturer;
    else if (index == desc[15])
        text = &plan.product;
    else if (index == desc[16])
        text = &plan.serial;
    if (!text)
        return {};
    // Scenario texts are ASCII; at most 126 characters fit in one descriptor.
    const size_t n = std::min<size_t>(text->size(), 126);
    // The length byte counts itself, the type and two bytes a character: 13 characters give 28,
    // and 126 give 254. One more would be 256 and wrap to 0.
    std::vector<uint8_t> out{uint8_t(2 + 2 * n), 3};
    for (size_t i = 0; i < n; ++i) {
        out.push_back(uint8_t((*text)[i]));
        out.push_back(0);
    }
    return out;
}

}  // namespace usbsimlib
