/*
 * Keeps one IPv4 or IPv6 endpoint in a sockaddr_storage, ready for socket calls, printing and
 * comparison. The stored family decides how the port, address and length are read. The bytes are
 * written only while an object is built or assigned as a whole, so the texts cached on first use
 * stay true. Const methods fill that cache without a lock, so threads sharing one object must not
 * make those first calls together.
 */
#include "p2p/UdpAddress.h"

#include <arpa/inet.h>

#include <cstring>

UdpAddress::UdpAddress() = default;

UdpAddress::UdpAddress(uint16_t family, const char* address, uint16_t port) {
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage_);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        // storage_ starts zeroed, so a null or unparsable text leaves the address as :: and
        // nothing is reported.
        if (address)
            inet_pton(AF_INET6, address, &a6->sin6_addr);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage_);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = address ? inet_addr(address) : INADDR_NONE;
    }
}

UdpAddress UdpAddress::FromSockAddr(const sockaddr* addr, socklen_t len) {
    UdpAddress result;
    if (addr && len > 0) {
        // The cap of 28 bytes holds either family and keeps a larger len from reading further into
        // addr.
        std::memcpy(&result.storage_, addr,
                    std::min<size_t>(static_cast<size_t>(len), sizeof(sockaddr_in6)));
    }
    return result;
}

uint16_t UdpAddress::Port() const {
    if (storage_.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

socklen_t UdpAddress::SockLen() const {
    return storage_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

const std::string& UdpAddress::AddressText() const {
    if (addressText_.empty()) {
        char text[INET6_ADDRSTRLEN] = {};
        if (storage_.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text,
                      sizeof(text));
        } else {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text,
                      sizeof(text));
        }
        addressText_ = text;
    }
    return addressText_;
}

const std::string& UdpAddress::EndpointText() const {
    // IPv6 gets no brackets: ::1 with port 443 reads ::1:443.
    if (endpointText_.empty())
        endpointText_ = AddressText() + ":" + std::to_string(Port());
    return endpointText_;
}

bool UdpAddress::operator==(const UdpAddress& other) const {
    if (storage_.ss_family != other.storage_.ss_family || Port() != other.Port())
        return false;
    if (storage_.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&other.storage_)->sin_addr.s_addr;
    }
    if (storage_.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&other.storage_)->sin6_addr,
                           16) == 0;
    }
    // Same family, but neither IPv4 nor IPv6: two default objects, both with family and port 0,
    // are equal.
    return true;
}
