#pragma once
// The session side of the ping ticker: sends one ping, true when it went out.
class IFTCSessionBenchmarkListener {
public:
    virtual bool OnSendPing(const int& nowMs, const int& lastLatencyMs) = 0;

protected:
    ~IFTCSessionBenchmarkListener() = default;
};
