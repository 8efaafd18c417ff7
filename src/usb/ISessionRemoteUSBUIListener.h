#pragma once
// What a session tells its open device redirection dialog. The session calls
// these from its own threads (receive thread, USB manager thread, RemoteOP
// receive thread); the listener moves widget work to its GUI thread.
#include <cstdint>
#include <string>

class ISessionRemoteUSBUIListener {
public:
    // The device-redirection status reported by the remote computer changed.
    virtual void OnRemoteUSBStatusResponse(const uint32_t& status) = 0;
    // A new device list was stored; the texts are only for the log.
    virtual void OnRemoteUSBUpdateList(const std::string& usbInfo,
                                       const std::string& attachedInfo) = 0;
    // Outcome of an attach or detach: 0 or more success, negative failure.
    virtual void OnRemoteUSBAttachResponse(const std::string& strHardwareID, const int& nErrCode,
                                           const bool& bDetach) = 0;
    virtual ~ISessionRemoteUSBUIListener() = default;
};
