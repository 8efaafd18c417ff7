#pragma once
// How the file-transfer engine reaches its session: kind 0 asks for the
// relay data of a new connection (filled into the engine's record), kind 1
// passes a JSON request to the agent. Events: 0 the engine connected, 1 to 3
// its other events.
#include <cstdint>

class IFTCSessionInfoProvider {
public:
    virtual int RequestSessionInfo(const int& kind, const char* data, const int& code) = 0;
    virtual void OnFTCSessionEvent(const uint32_t& event) = 0;

protected:
    // Never deleted through this interface: the session owns the engine.
    ~IFTCSessionInfoProvider() = default;
};
