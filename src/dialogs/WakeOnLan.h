#pragma once
// Sends the wake-on-LAN magic packet for one network interface of a remote
// computer: to the interface's address, its subnet's broadcast and the
// limited broadcast, on the interface's port and on 7 and 9. Fire and
// forget: sends are not checked. One instance serves one wake-up (its socket
// is kept for all targets) and one thread.
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class WakeOnLan {
public:
    static constexpr size_t kPacketSize = 102;
    using Packet = std::array<uint8_t, kPacketSize>;
    // The send step: the socket, the packet and one destination. The default
    // is sendto.
    using SendStep =
        std::function<void(int socket, const uint8_t* data, size_t size, const sockaddr_in& to)>;

    WakeOnLan();
    WakeOnLan(const char* mac, const char* ip, const char* mask, int port);
    ~WakeOnLan();
    WakeOnLan(const WakeOnLan&) = delete;
    WakeOnLan& operator=(const WakeOnLan&) = delete;

    // A new target; the packet is built again on the next send, the socket
    // stays open. Null texts read as empty.
    void SetTarget(const char* mac, const char* ip, const char* mask, int port);
    // True when the packet was built and the socket is open, whatever the
    // single sends did.
    bool Send();
    bool BuildPacket();
    bool OpenSocket();
    void SetSendStep(SendStep step) { send_ = std::move(step); }

    // Pure parts, without a socket. The magic packet of a MAC text of
    // exactly 12 hexadecimal digits; false (packet untouched) otherwise.
    static bool MakePacket(const std::string& mac, Packet& packet);
    // Where one target's packet goes, in send order: for each of its port,
    // 7 and 9 (each once; -1 never), its address, the subnet broadcast and
    // 255.255.255.255. An empty mask counts as 255.255.255.0.
    static std::vector<sockaddr_in> Destinations(const std::string& ip, const std::string& mask,
                                                 int port);

private:
    Packet packet_{};
    std::string mac_;
    std::string ip_;
    std::string mask_;
    int port_ = 0;
    int socket_ = -1;
    SendStep send_;
};
