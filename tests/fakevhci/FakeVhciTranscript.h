#pragma once
// Reads the transcript the fake virtual host controller library writes
// (FAKEVHCI_TRANSCRIPT): one event per line.
//   init | release | attach <a> | detach <a>
//   msg type=<t> address=<a> request=<r> handler=<h> size=<s> data=<hex>
//   host <a> <event ...>     what the scripted host did or saw
#include <sstream>
#include <string>
#include <vector>

#include "HqWire.h"

namespace fakevhci {

struct Entry {
    std::string kind;  // "init", "release", "attach", "detach", "msg", "host"
    unsigned address = 0;
    std::string text;           // "host": the event text after the address
    hqwire::Header header;      // "msg"
    std::vector<uint8_t> data;  // "msg": the payload
};

inline std::vector<Entry> ParseTranscript(const std::string& all) {
    std::vector<Entry> out;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Entry e;
        words >> e.kind;
        if (e.kind == "attach" || e.kind == "detach") {
            words >> e.address;
        } else if (e.kind == "host") {
            words >> e.address;
            std::getline(words, e.text);
            if (!e.text.empty() && e.text[0] == ' ')
                e.text.erase(0, 1);
        } else if (e.kind == "msg") {
            std::string field;
            while (words >> field) {
                const auto eq = field.find('=');
                if (eq == std::string::npos)
                    continue;
                const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
                if (key == "type")
                    e.header.type = uint8_t(std::stoul(value));
                if (key == "address")
                    e.header.address = uint32_t(std::stoul(value));
                if (key == "request")
                    e.header.request = int32_t(std::stol(value));
                if (key == "handler")
                    e.header.handler = std::stoull(value);
                if (key == "size")
                    e.header.size = uint32_t(std::stoul(value));
                if (key == "data") {
                    auto bytes = hqwire::Unhex(value);
                    if (bytes)
                        e.data = *bytes;
                }
            }
            e.address = e.header.address;
        } else if (e.kind != "init" && e.kind != "release") {
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The host events for one address, in order.
inline std::vector<std::string> HostEvents(const std::vector<Entry>& entries, unsigned address) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.kind == "host" && e.address == address)
            out.push_back(e.text);
    return out;
}

}  // namespace fakevhci
