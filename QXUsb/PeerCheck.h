#pragma once
// Identifying the local process behind a connection. Pure parsing here; the
// caller reads the files.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace peercheck {

// Owner uid of the TCP socket whose local end is local_ip:local_port and
// whose remote end is remote_ip:remote_port, from the text of /proc/net/tcp.
// Addresses as stored in sockaddr_in (network byte order), ports in host
// order. False when no line matches.
bool FindTcpOwnerUid(const std::string& table, uint32_t local_ip, uint16_t local_port,
                     uint32_t remote_ip, uint16_t remote_port, uid_t* uid);

// True when both paths name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace peercheck
