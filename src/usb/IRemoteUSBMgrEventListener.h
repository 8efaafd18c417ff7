#pragma once
// Implemented by the session; the local USB manager calls it on its own
// thread with the device lists and with device data for the remote computer.
#include <cstdint>
#include <string>

class IRemoteUSBMgrEventListener {
public:
    virtual void OnUpdateUSBList(const std::string& usbList, const std::string& attachedList) = 0;
    virtual void OnRequestToSendData(const std::string& header, const void* data,
                                     const uint32_t& length) = 0;
    virtual ~IRemoteUSBMgrEventListener() = default;
};
