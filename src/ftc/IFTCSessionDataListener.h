#pragma once
// How an FTC session hands on a complete reply, or a request it could not
// send, to the engine that owns the tasks. Both buffers are valid only during
// the call; a non-empty part ends with a NUL, an empty part is a null pointer.
// Implementations are never called with a pool or request lock held, so they
// may call back into the pool.
class IFTCSessionDataListener {
public:
    virtual bool OnFTCDataReceived(int jsonLength, const char* json, int dataLength,
                                   const char* data) = 0;
    virtual void OnFTCDataSentFailed(int jsonLength, const char* json, int dataLength,
                                     const char* data) = 0;

protected:
    ~IFTCSessionDataListener() = default;
};
