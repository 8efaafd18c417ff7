#pragma once
// One UDP socket address (IPv4 or IPv6) with cached printable forms. A value
// type: copies are independent.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

class UdpAddress {
public:
    UdpAddress();
    // Family 10 (AF_INET6) stores the text as an IPv6 address; any other
    // family stores family 2 and the text as a dotted IPv4 address (a text
    // that is not one gives 255.255.255.255).
    UdpAddress(uint16_t family, const char* address, uint16_t port);
    // From a socket address the kernel filled in (recvfrom, getsockname).
    static UdpAddress FromSockAddr(const sockaddr* addr, socklen_t len);

    uint16_t Family() const { return storage_.ss_family; }
    // Host byte order.
    uint16_t Port() const;
    const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    // 16 for IPv4, 28 otherwise.
    socklen_t SockLen() const;

    // Printable address, cached after the first call.
    const std::string& AddressText() const;
    // "address:port", cached after the first call.
    const std::string& EndpointText() const;

    // Same family, port and address; cached texts, flow information and
    // scope are not compared.
    bool operator==(const UdpAddress& other) const;
    bool operator!=(const UdpAddress& other) const { return !(*this == other); }

private:
    sockaddr_storage storage_{};
    mutable std::string addressText_;
    mutable std::string endpointText_;
};
