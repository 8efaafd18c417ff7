#pragma once
// The byte stream one FTC session writes its frames to and reads them from.
// The program's implementation wraps the connection manager of the remote
// session's transports; tests hand in a stream of their own through the
// factory.
#include <functional>
#include <memory>

#include "transport/ConnParam.h"

class IFTCConnection {
public:
    virtual ~IFTCConnection() = default;
    // Sets up the stream; the result is only logged, a stream that did not
    // come up makes the first exchange fail.
    virtual int Connect(const ConnParam& param) = 0;
    // length on success, 0 or negative on failure.
    virtual int Send(const void* data, int length, bool alsoRelay) = 0;
    // Exactly length bytes: length on success, 0 or negative on failure.
    virtual int Recv(void* data, int length, bool fromRelay) = 0;
    // Raised from another thread: a blocked Connect or Recv returns at once.
    virtual void Stop() = 0;
};

// Makes the connection of one handshake from the session's parameters; a
// null result leaves the session without a stream (its exchange fails).
using FTCConnectionFactory = std::function<std::shared_ptr<IFTCConnection>(const ConnParam&)>;
