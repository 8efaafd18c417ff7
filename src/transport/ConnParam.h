#pragma once
// Everything one remote connection needs besides the computer's own record.
// A plain value: every transport object and extra connection keeps its own
// full copy.
#include <cstdint>
#include <functional>
#include <string>

struct ConnParam {
    std::string securityCode;
    bool saveSecurityCode = false;
    std::string osAcct;
    std::string osPwd;
    std::string osDomain;
    bool osSaveCredentials = false;
    std::string personalCode;
    std::string relayHost;
    int32_t relayPort = 0;  // with a websocket relay, 0 means 443
    std::string relayKey;
    std::string relayType;
    bool useGatewayRelay = false;
    bool useWebsocket = false;
    std::string websocketPath;  // empty means "/relay/websocket"
    bool enableQuic = false;
    int32_t quicVersion = 0;  // 0 or 3
    bool enableTurn = false;
    bool enableStun = true;
    bool enableDirect = true;
    int32_t quicWaitMs = 3000;
    std::string quicServerHost;
    int32_t quicServerPort = 0;
    std::string quicKey;
    // The remote computer's device id: the key under which its streamer
    // certificate is pinned. Empty means the streamer tunnel is refused.
    std::string deviceId;
    // The pauses of the relay probe and set-up schedule (milliseconds);
    // empty: the connecting thread sleeps.
    std::function<void(int ms)> relayPause;
};
