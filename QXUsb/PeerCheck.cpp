/*
 * Matches a TCP connection to the uid that owns it and compares two paths by file identity.
 * FindTcpOwnerUid walks the table text line by line, with ParseEndpoint and ParseHex turning each
 * address column into numbers; a line that does not parse is skipped rather than ending the
 * search.
 */
#include "PeerCheck.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace peercheck {
namespace {

// Sixteen hex digits fill 64 bits, so the length limit rules out overflow before max is checked.
bool ParseHex(const std::string& text, unsigned long long max, unsigned long long* value) {
    if (text.empty() || text.size() > 16)
        return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 16);
    if (*end != '\0' || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// "0100007F:1F90" -> address as the kernel printed it, port.
bool ParseEndpoint(const std::string& text, uint32_t* ip, uint16_t* port) {
    const size_t colon = text.find(':');
    // The address must be exactly eight digits; this also rejects text with no colon.
    if (colon != 8)
        return false;
    unsigned long long address = 0, number = 0;
    if (!ParseHex(text.substr(0, colon), 0xFFFFFFFFull, &address) ||
        !ParseHex(text.substr(colon + 1), 0xFFFFull, &number))
        return false;
    *ip = static_cast<uint32_t>(address);
    *port = static_cast<uint16_t>(number);
    return true;
}

}  // namespace

bool FindTcpOwnerUid(const std::string& table, uint32_t local_ip, uint16_t local_port,
                     uint32_t remote_ip, uint16_t remote_port, uid_t* uid) {
    std::istringstream lines(table);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        // The first line holds column titles.
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        std::string token;
        // Columns 1 and 2 are the local and remote ends and column 7 is the uid, so reading stops
        // after eight.
        while (tokens.size() < 8 && fields >> token)
            tokens.push_back(token);
        if (tokens.size() < 8)
            continue;
        uint32_t lip = 0, rip = 0;
        uint16_t lport = 0, rport = 0;
        if (!ParseEndpoint(tokens[1], &lip, &lport) || !ParseEndpoint(tokens[2], &rip, &rport))
            continue;
        if (lip != local_ip || lport != local_port || rip != remote_ip || rport != remote_port)
            continue;
        char* end = nullptr;
        const unsigned long long owner = std::strtoull(tokens[7].c_str(), &end, 10);
        // 0xFFFFFFFF is refused because it equals uid_t -1, the "no user" value.
        if (*end != '\0' || tokens[7][0] == '-' || owner > 0xFFFFFFFEull)
            continue;
        *uid = static_cast<uid_t>(owner);
        return true;
    }
    return false;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    // stat follows symbolic links, so a link and its target count as the same file.
    if (a.empty() || b.empty() || stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0)
        return false;
    // Inode numbers are unique only within one device, so both must match.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace peercheck
