#pragma once
// Where the data channel's packets leave: the remote session's data-channel
// record. Items hold it weakly, so a packet is sent only while the session
// still exists.
#include "ftc/DataPacket.h"

class IDataChannelSink {
public:
    virtual ~IDataChannelSink() = default;
    // Sends the whole 1460-byte packet. 0 when sent; 327 while the session
    // stops; another nonzero value when the write failed; -1 when the session
    // is gone and nothing can be sent any more.
    virtual int Send(const DATAPACKET& packet) = 0;
};
