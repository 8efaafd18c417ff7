// One interface of a computer-list entry: a 4-byte port, then the MAC, IP
// and mask texts separated by line feeds. The packet and the destinations
// must keep their shape whatever the texts hold.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialogs/WakeOnLan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    int32_t port;
    std::memcpy(&port, data, 4);
    const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    std::string fields[3];
    size_t field = 0;
    for (char c : rest) {
        if (c == '\n' && field < 2)
            ++field;
        else
            fields[field].push_back(c);
    }
    WakeOnLan::Packet packet{};
    if (WakeOnLan::MakePacket(fields[0], packet)) {
        if (fields[0].size() != 12)
            std::abort();
        for (size_t i = 0; i < 6; ++i)
            if (packet[i] != 0xFF)
                std::abort();
        for (size_t i = 6; i < WakeOnLan::kPacketSize; ++i)
            if (packet[i] != packet[6 + (i - 6) % 6])
                std::abort();
    }
    WakeOnLan sender(fields[0].c_str(), fields[1].c_str(), fields[2].c_str(), port);
    (void)sender.BuildPacket();
    const auto destinations = WakeOnLan::Destinations(fields[1], fields[2], port);
    if (destinations.size() != (port == -1 || port == 7 || port == 9 ? 6u : 9u))
        std::abort();
    for (const sockaddr_in& to : destinations)
        if (to.sin_family != AF_INET)
            std::abort();
    return 0;
}
