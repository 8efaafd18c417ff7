#pragma once
// Implemented by the local USB manager; the session calls it (holding a weak
// reference) to ask for the device list, to record attachments and to pass
// device data from the remote computer to the USB service.
#include <cstdint>
#include <string>
#include <vector>

class ISessionCallbackListener {
public:
    virtual void InqueryUSBList(const std::string& deviceId, const bool& flag,
                                const std::vector<int>& classes,
                                const std::vector<int>& secondList) = 0;
    virtual void AttachUSBDevice(const std::string& deviceId, const std::string& hardwareId,
                                 const bool& detach, const uint64_t& sessionLogId,
                                 const std::string& computerName) = 0;
    virtual void SendDeviceData(const std::string& deviceId, const void* data,
                                const uint32_t& length) = 0;
    virtual ~ISessionCallbackListener() = default;
};
