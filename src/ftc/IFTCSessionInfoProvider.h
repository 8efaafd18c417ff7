#pragma once
// What the FTC engine asks of the remote session that owns it.
#include <cstdint>

class IFTCSessionInfoProvider {
public:
    // kind 0: data is a ConnParam (code its size) to fill with the
    //         parameters of a new file connection; 0 when it was filled.
    // kind 1: data is a NUL-terminated JSON text (code its length) to send
    //         on the session's own JSON channel; always 0.
    // Any other kind does nothing and gives 0.
    virtual int RequestSessionInfo(const int& kind, const char* data, const int& code) = 0;
    // Event 0 success, 1 to 3 failures; 3 (code 103) means a request could
    // not be sent and the file window of that computer should close.
    virtual void OnFTCSessionEvent(const uint32_t& event, const int& code) = 0;

protected:
    ~IFTCSessionInfoProvider() = default;
};

// Kinds of RequestSessionInfo.
constexpr int kFTCInfoNewConnection = 0;
constexpr int kFTCInfoSendJson = 1;
