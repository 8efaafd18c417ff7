/*
 * Turns a MAC, an address, a mask and a port into one magic packet and sends it as UDP datagrams.
 * SetTarget only stores the values and zeroes the packet; Send then builds the packet, opens the
 * socket and walks the list from Destinations. Both steps keep their result in the object, so a
 * repeated Send reuses the packet until the next SetTarget and the socket until destruction.
 */
#include "dialogs/WakeOnLan.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Formatting.h"

WakeOnLan::WakeOnLan() = default;

WakeOnLan::WakeOnLan(const char* mac, const char* ip, const char* mask, int port) {
    SetTarget(mac, ip, mask, port);
}

WakeOnLan::~WakeOnLan() {
    if (socket_ >= 0)
        ::close(socket_);
}

void WakeOnLan::SetTarget(const char* mac, const char* ip, const char* mask, int port) {
    packet_.fill(0);
    mac_ = mac ? mac : "";
    ip_ = ip ? ip : "";
    mask_ = mask ? mask : "";
    port_ = port;
}

bool WakeOnLan::MakePacket(const std::string& mac, Packet& packet) {
    unsigned char bytes[6];
    if (!HexToBytes(mac.data(), mac.size(), bytes, sizeof(bytes)))
        return false;
    for (size_t i = 0; i < 6; ++i)
        packet[i] = 0xFF;
    // Sixteen copies after the six 0xFF bytes fill the packet exactly: 6 + 16 * 6 = 102.
    for (size_t copy = 0; copy < 16; ++copy)
        for (size_t i = 0; i < 6; ++i)
            packet[6 + copy * 6 + i] = bytes[i];
    return true;
}

bool WakeOnLan::BuildPacket() {
    // A built packet starts with 0xFF and SetTarget zeroes it, so the first byte tells whether it
    // is built.
    if (packet_[0] != 0)
        return true;
    return MakePacket(mac_, packet_);
}

bool WakeOnLan::OpenSocket() {
    if (socket_ >= 0)
        return true;
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket_ < 0)
        return false;
    // The system refuses datagrams to a broadcast address unless the socket has this option.
    const int on = 1;
    (void)::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    return true;
}

std::vector<sockaddr_in> WakeOnLan::Destinations(const std::string& ip, const std::string& mask,
                                                 int port) {
    std::vector<int> ports;
    if (port != -1)
        ports.push_back(port);
    if (port != 7)
        ports.push_back(7);
    if (port != 9)
        ports.push_back(9);
    // inet_addr reads what it cannot parse as 255.255.255.255 (its error
    // value), which sends everything to the limited broadcast.
    const in_addr_t address = inet_addr(ip.c_str());
    const in_addr_t netmask = mask.empty() ? inet_addr("255.255.255.0") : inet_addr(mask.c_str());
    const in_addr_t addresses[] = {address, (address & netmask) | ~netmask, INADDR_BROADCAST};
    std::vector<sockaddr_in> out;
    out.reserve(ports.size() * 3);
    for (int p : ports) {
        for (in_addr_t a : addresses) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(p));
            to.sin_addr.s_addr = a;
            out.push_back(to);
        }
    }
    return out;
}

bool WakeOnLan::Send() {
    if (!BuildPacket() || !OpenSocket())
        return false;
    for (const sockaddr_in& to : Destinations(ip_, mask_, port_)) {
        if (send_) {
            send_(socket_, packet_.data(), packet_.size(), to);
        } else {
            (void)::sendto(socket_, packet_.data(), packet_.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
    return true;
}
