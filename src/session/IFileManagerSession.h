#pragma once
// What the file manager uses of its session: the data-channel record and
// the command messages it sends, and the session's data channel (its
// handling of a received packet, the folder of what it received, the release of a transfer's item, the local
// files the remote computer may read). The session implements it; the
// manager holds it weakly and drops what it would send once the session is
// gone.
#include <cstdint>
#include <string>

#include "ftc/DataPacket.h"

class IFileManagerSession {
public:
    virtual ~IFileManagerSession() = default;
    // Sends one 1460-byte record on the data channel under the session's
    // send lock: 0 when sent.
    virtual int SendDataChannelData(const void* data, int len) = 0;
    virtual bool SendCommandMsg(int type, uint32_t param1, uint32_t param2,
                                const void* data = nullptr, uint32_t len = 0,
                                bool split = false) = 0;
    // The data channel's handling of a packet: its result (-6 .. 1) and the
    // name of the file it completed, if any; -1 without a data channel.
    virtual int HandleDataChannelPacket(DATAPACKET& packet, std::string& fileName) = 0;
    // Releases the data channel's item of a transfer (a cancel), with its
    // files.
    virtual void RemoveDataChannelItem(uint32_t id) = 0;
    // Lets the remote computer read the local file (true) or no longer.
    virtual void OfferDataChannelFile(const std::string& path, bool offer) = 0;
    // The folder (with its trailing "/") the data channel's received files
    // are in; empty without a data channel.
    virtual std::string DataChannelReceiveFolder() = 0;
};
