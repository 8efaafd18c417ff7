#pragma once
// The interfaces through which a session and the USB objects call each
// other. The session core owns their headers; until those are in the tree
// this file declares the same interfaces, so the USB objects build and test
// on their own. Once the real header exists it is used instead.
#include <cstdint>
#include <string>
#include <vector>

#include "transport/ConnParam.h"
#include "usb/RemoteOPRecord.h"

#if __has_include("usb/ISessionCallbackListener.h")
#include "usb/ISessionCallbackListener.h"
#else
// Implemented by the USB service client; called by the sessions.
class ISessionCallbackListener {
public:
    virtual void InqueryUSBList(const std::string& sessionId, const bool& userRulesOn,
                                const std::vector<uint32_t>& classFilter,
                                const std::vector<uint32_t>& extraIds) = 0;
    virtual bool AttachUSBDevice(const std::string& sessionId, const std::string& hardwareId,
                                 const bool& detach, const uint64_t& sessionLogId,
                                 const std::string& sessionName) = 0;
    virtual bool SendDeviceData(const std::string& sessionId, const char* data,
                                const int& len) = 0;
    virtual ~ISessionCallbackListener() = default;
};
#endif

#if __has_include("usb/IRemoteUSBMgrEventListener.h")
#include "usb/IRemoteUSBMgrEventListener.h"
#else
// Implemented by the session; called by the USB service client.
class IRemoteUSBMgrEventListener {
public:
    virtual void OnUpdateUSBList(const std::string& usbList, const std::string& attachedList) = 0;
    virtual void OnRequestToSendData(const std::string& json, const void* data,
                                     const uint32_t& len) = 0;
    virtual ~IRemoteUSBMgrEventListener() = default;
};
#endif

#if __has_include("usb/IOPCtrlListener.h")
#include "usb/IOPCtrlListener.h"
#else
// Implemented by the session; called by its RemoteOP connection.
class IOPCtrlListener {
public:
    // Fills the parameters of a new connection of the given kind ("usbOp");
    // 0 when filled.
    virtual int RequestSessionInfo(const std::string& kind, ConnParam* out, const int& size) = 0;
    // One complete record, on the RemoteOP receive thread; valid only during
    // the call. frameLength is the payload length of the frame that
    // completed it.
    virtual void OnRemoteOPDataReceive(const RemoteOPRecord& record, const int* frameLength) = 0;
    virtual ~IOPCtrlListener() = default;
};
#endif
