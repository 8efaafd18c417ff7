// Stand-in for the rendezvous server: a QUIC server (ALPN "STUN") behind the
// 8-byte datagram header on 127.0.0.2. Header byte 0 is the kind (1 command
// connection, 2 data connection, 3 hole punch), byte 1 the punch flag, six
// reserved bytes, then the payload.
//
// On the command stream (messages: 4-byte little-endian length, body) it
// answers REG with REG_R and BIND with BIND_R as the arguments script them,
// and it forwards kind-2 datagrams between the client and the peer stand-in
// (turn). Every command body received is appended to --record as one line
// of hex. Prints "PORT <n>" once it listens; runs until killed.
//
// Arguments (all optional):
//   --cert F --key F        server certificate
//   --reg-key K             REG must be exactly the expected text for K;
//                           otherwise REG_R carries result -99
//   --reg-result N          REG_R result (default 1)
//   --reg-raw TEXT          REG_R body sent as given; a final "\0" (two
//                           characters) becomes the NUL byte
//   --bind-busy N           answer the first N BINDs with result -6
//   --bind-result N         BIND_R result after those (default 1)
//   --turn 0|1 --stun 0|1 --direct 0|1   allowed kinds (default 1 0 0)
//   --public IP:PORT        "stun"."address" (left out when absent)
//   --candidate IP:PORT     one "direct"."address" entry (repeatable)
//   --omit-family-first     the first candidate has no "family"
//   --bind-raw TEXT         BIND_R body, like --reg-raw
//   --peer IP:PORT          where turn datagrams from the client go
//   --record FILE           received command bodies, one hex line each
//   --streams N             streams the client may open (default 16)
//   --stream-window N       bytes the client may send on a stream before the
//                           server widens the window (default 4 MiB; 0 holds
//                           every command back)
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../quic_common/QuicStandIn.h"

namespace {

using quictest::Frame;

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

bool ParseEndpoint(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// One {"family", "ip", "port"} object at the given indent.
std::string AddressJson(const std::string& endpoint, const std::string& in, bool withFamily) {
    const auto colon = endpoint.rfind(':');
    std::string s = "{\n";
    if (withFamily)
        s += in + "    \"family\": 2,\n";
    s += in + "    \"ip\": \"" + endpoint.substr(0, colon) + "\",\n";
    s += in + "    \"port\": " + endpoint.substr(colon + 1) + "\n";
    return s + in + "}";
}

// The "cmd" number of a received body, found by text (no JSON library).
std::string Raw(std::string text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\0") == 0)
        text.replace(text.size() - 2, 2, std::string(1, '\0'));
    return text;
}

int CmdOf(const std::string& body) {
    const auto at = body.find("\"cmd\":");
    if (at == std::string::npos)
        return -1;
    return std::atoi(body.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string cert, key, regKey, regRaw, bindRaw, publicAddr, record, peer;
    std::vector<std::string> candidates;
    int regResult = 1, bindBusy = 0, bindResult = 1, turn = 1, stun = 0, direct = 0;
    bool haveRegKey = false, omitFamily = false;
    uint64_t maxStreams = 16, streamWindow = 4 * 1024 * 1024;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--omit-family-first") {
            omitFamily = true;
            continue;
        }
        ++i;
        if (a == "--cert")
            cert = v;
        else if (a == "--key")
            key = v;
        else if (a == "--reg-key") {
            regKey = v;
            haveRegKey = true;
        } else if (a == "--reg-result")
            regResult = std::stoi(v);
        else if (a == "--reg-raw")
            regRaw = Raw(v);
        else if (a == "--bind-busy")
            bindBusy = std::stoi(v);
        else if (a == "--bind-result")
            bindResult = std::stoi(v);
        else if (a == "--turn")
            turn = std::stoi(v);
        else if (a == "--stun")
            stun = std::stoi(v);
        else if (a == "--direct")
            direct = std::stoi(v);
        else if (a == "--public")
            publicAddr = v;
        else if (a == "--candidate")
            candidates.push_back(v);
        else if (a == "--bind-raw")
            bindRaw = Raw(v);
        else if (a == "--peer")
            peer = v;
        else if (a == "--record")
            record = v;
        else if (a == "--streams")
            maxStreams = std::stoull(v);
        else if (a == "--stream-window")
            streamWindow = std::stoull(v);
    }
    sockaddr_in local{};
    // Large buffers: the turn path relays bursts of QUIC datagrams.
    const int fd = quictest::BindUdp("127.0.0.2", 0, local, 4 * 1024 * 1024);
    if (fd < 0) {
        perror("bind");
        return 1;
    }
    sockaddr_in peerAddr{};
    const bool havePeer = !peer.empty() && ParseEndpoint(peer, peerAddr);

    sockaddr_storage client{};
    socklen_t clientLen = 0;
    int binds = 0;
    std::map<std::pair<quictest::ServerConn*, int64_t>, quictest::MessageDecoder> decoders;

    quictest::ServerHooks hooks;
    hooks.maxStreams = maxStreams;
    hooks.streamWindow = streamWindow;
    hooks.onData = [&](quictest::ServerConn& c, int64_t id, const uint8_t* d, size_t n, bool) {
        decoders[{&c, id}].Feed(d, n, [&](const std::string& body) {
            if (!record.empty()) {
                std::ofstream f(record, std::ios::app);
                f << Hex(body) << "\n";
            }
            const int cmd = CmdOf(body);
            if (cmd == 1) {
                if (!regRaw.empty()) {
                    c.Write(id, Frame(regRaw));
                    return;
                }
                int result = regResult;
                if (haveRegKey) {
                    const std::string expected =
                        "{\n    \"cmd\": 1,\n    \"reg\": {\n        "
                        "\"key\": \"" +
                        regKey + "\"\n    }\n}\n" + std::string(1, '\0');
                    if (body != expected)
                        result = -99;
                }
                c.Write(id, Frame("{\n    \"cmd\": 2,\n    \"result\": " + std::to_string(result) +
                                  "\n}\n" + std::string(1, '\0')));
            } else if (cmd == 3) {
                ++binds;
                if (!bindRaw.empty()) {
                    c.Write(id, Frame(bindRaw));
                    return;
                }
                if (binds <= bindBusy) {
                    c.Write(id, Frame("{\n    \"cmd\": 4,\n    \"result\": -6\n}\n" +
                                      std::string(1, '\0')));
                    return;
                }
                std::string s = "{\n    \"bind\": {\n";
                s += "        \"direct\": {\n";
                s += std::string("            \"enable\": ") + (direct ? "true" : "false");
                if (direct) {
                    s += ",\n            \"address\": [";
                    for (size_t k = 0; k < candidates.size(); ++k) {
                        s += (k ? ",\n" : "\n") + std::string(16, ' ') +
                             AddressJson(candidates[k], std::string(16, ' '),
                                         !(omitFamily && k == 0));
                    }
                    s += "\n            ]";
                }
                s += "\n        },\n";
                s += "        \"stun\": {\n";
                if (!publicAddr.empty())
                    s += "            \"address\": " +
                         AddressJson(publicAddr, std::string(12, ' '), true) + ",\n";
                s += std::string("            \"enable\": ") + (stun ? "true" : "false") + "\n";
                s += "        },\n";
                s += std::string("        \"turn\": {\n            \"enable\": ") +
                     (turn ? "true" : "false") + "\n        }\n";
                s += "    },\n    \"cmd\": 4,\n    \"result\": " + std::to_string(bindResult) +
                     "\n}\n";
                c.Write(id, Frame(s + std::string(1, '\0')));
            }
        });
    };
    quictest::QuicTestServer server(
        cert, key, hooks, [&](const sockaddr* to, socklen_t len, const uint8_t* d, size_t n) {
            static const uint8_t head[8] = {1, 0, 0, 0, 0, 0, 0, 0};
            quictest::Out().Add(fd, to, len, head, sizeof(head), d, n);
        });
    if (!quictest::AnnounceReady(server, ntohs(local.sin_port)))
        return 1;
    quictest::ServeSocket(
        fd, server,
        [&](const sockaddr_storage& from, socklen_t fromLen, const uint8_t* buf, size_t n) {
            if (n < 8)
                return;
            const bool fromPeer =
                havePeer && fromLen == sizeof(sockaddr_in) &&
                reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr ==
                    peerAddr.sin_addr.s_addr &&
                reinterpret_cast<const sockaddr_in*>(&from)->sin_port == peerAddr.sin_port;
            if (buf[0] == 1) {
                client = from;
                clientLen = fromLen;
                server.OnDatagram(reinterpret_cast<const sockaddr*>(&local), sizeof(local),
                                  reinterpret_cast<const sockaddr*>(&from), fromLen, buf + 8,
                                  n - 8);
            } else if (buf[0] == 2 && fromPeer && clientLen > 0) {
                quictest::Out().Add(fd, reinterpret_cast<sockaddr*>(&client), clientLen, nullptr,
                                    0, buf, n);
            } else if (buf[0] == 2 && !fromPeer && havePeer) {
                client = from;
                clientLen = fromLen;
                quictest::Out().Add(fd, reinterpret_cast<sockaddr*>(&peerAddr), sizeof(peerAddr),
                                    nullptr, 0, buf, n);
            }
        },
        [] {});
}
