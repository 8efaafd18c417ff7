#pragma once
// The rendezvous commands exchanged on the command stream: REG/REG_R and
// BIND/BIND_R, each one JSON object in indented form followed by a NUL.
// Building and reading only: nothing here touches a socket or a log.
#include <QJsonObject>
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/UdpAddress.h"

enum P2PCommandType {
    kP2PCmdReg = 1,
    kP2PCmdRegR = 2,
    kP2PCmdBind = 3,
    kP2PCmdBindR = 4,
};

// BIND_R's "result" asking this side to send BIND again a little later.
constexpr int kBindResultPeerNotReady = -6;

// The REG message text (without the NUL).
std::string BuildRegText(const std::string& key);
// The BIND message text (without the NUL). With direct on, one entry per
// local IPv4 address, each with the local socket's port and family 2.
std::string BuildBindText(const std::string& peerKey, bool turn, bool stun, bool direct,
                          const std::vector<std::string>& localAddresses, uint16_t localPort);

enum class CmdParseStatus {
    kOk,
    kEmpty,    // no bytes at all
    kBadJson,  // error holds the parser's text
    kNoCmd,    // the object has no "cmd"
};

// Reads one received message: its last byte is the terminator, the text runs
// to the first NUL before it. On kOk, object holds the message.
CmdParseStatus ParseCommandMessage(const uint8_t* data, uint32_t len, QJsonObject& object,
                                   std::string& error);

// What a BIND_R with "result" 1 carries. Fields are filled in reading order;
// missingKey names the first member that was missing (empty when complete),
// and the fields read before it stay set.
//
// Each candidate is a target of a hole punch every 200 ms: only the first
// kMaxPeerCandidates addresses a peer could hold are kept, so a reply can
// never turn this side into a scanner of arbitrary hosts. A peer lists one
// address per network interface; sixteen covers a machine with docker,
// VPN and virtual-machine bridges besides its real interfaces.
constexpr size_t kMaxPeerCandidates = 16;
struct BindReply {
    bool turn = false;
    bool stun = false;
    bool direct = false;
    bool hasPublicAddress = false;
    UdpAddress publicAddress;
    std::vector<UdpAddress> candidates;
    // Well-formed addresses left out of the candidates: not a unicast
    // address, port 0, a repeat, or beyond kMaxPeerCandidates.
    size_t droppedCandidates = 0;
    std::string missingKey;
};
BindReply ReadBindReply(const QJsonObject& object);
// Whether a peer's local address can be punched: a unicast address with a
// port. Unspecified (0.0.0.0/8, ::), multicast (224.0.0.0/4, ff00::/8) and
// the reserved block with the broadcast address (240.0.0.0/4) are not.
// Loopback stays: it reaches only this machine, where a peer on the same
// host listens.
bool IsPunchableCandidate(const UdpAddress& address);
