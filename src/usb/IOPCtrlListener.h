#pragma once
// Implemented by the session and handed to its RemoteOP connection
// (RemoteUSBSession), which calls it on its own threads.
#include <cstdint>
#include <string>

struct ConnParam;
struct RemoteOPRecord;

class IOPCtrlListener {
public:
    // Never called by the RemoteOP connection.
    virtual void OnRemoteOPReady() = 0;
    // Fills *param with the connection data of a new connection of the given
    // type ("usbOp"); 0 when filled, 343 without a record, another non-zero
    // code when no usable answer came. size is not used.
    virtual int RequestSessionInfo(const std::string& type, ConnParam* param, const int& size) = 0;
    // One complete message, valid only during the call (runs on the RemoteOP
    // receive thread); frameLength is the length of the frame that completed
    // it.
    virtual void OnRemoteOPDataReceive(RemoteOPRecord* record, const uint32_t* frameLength) = 0;
    // Never called by the RemoteOP connection.
    virtual void OnRemoteOPClosed() = 0;
    virtual ~IOPCtrlListener() = default;
};
