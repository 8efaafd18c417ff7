// The TCP socket table the USB service reads to tell who owns a loopback
// client's socket. The first 12 bytes choose the connection looked for, so
// the matching line and its owner field are reached; the rest is the table.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "PeerCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12)
        return 0;
    uint32_t local_ip, remote_ip;
    uint16_t local_port, remote_port;
    std::memcpy(&local_ip, data, 4);
    std::memcpy(&local_port, data + 4, 2);
    std::memcpy(&remote_ip, data + 6, 4);
    std::memcpy(&remote_port, data + 10, 2);
    const std::string table(reinterpret_cast<const char*>(data + 12), size - 12);
    uid_t uid = 0;
    (void)peercheck::FindTcpOwnerUid(table, local_ip, local_port, remote_ip, remote_port, &uid);
    return 0;
}
