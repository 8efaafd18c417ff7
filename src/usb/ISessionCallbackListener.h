#pragma once
// Implemented by the local USB manager; the session calls it (holding a weak
// reference) to ask for the device list, to record attachments and to pass
// device data from the remote computer to the USB service.
#include <cstdint>
#include <string>
#include <vector>

class ISessionCallbackListener {
public:
    // Queues the session's list request; classFilter and extraIds are USB
    // class codes and (vendor << 16 | product) ids the remote computer admits.
    virtual void InqueryUSBList(const std::string& sessionId, const bool& userRulesOn,
                                const std::vector<uint32_t>& classFilter,
                                const std::vector<uint32_t>& extraIds) = 0;
    // Attach: records the session as the device's holder (true when
    // recorded). Detach: asks the service to release the device, or all of
    // the session's devices for an empty hardware id; false.
    virtual bool AttachUSBDevice(const std::string& sessionId, const std::string& hardwareId,
                                 const bool& detach, const uint64_t& sessionLogId,
                                 const std::string& sessionName) = 0;
    // Undoes the record of an attach whose request could not be sent or
    // that the remote computer refused: the device is free again for other
    // sessions. Only the session's own record goes; nothing reaches the
    // service, which never got the device. True when a record was removed.
    virtual bool DropAttachRecord(const std::string& sessionId, const std::string& hardwareId) = 0;
    // One device-data record from the remote computer; true when written.
    virtual bool SendDeviceData(const std::string& sessionId, const char* data,
                                const int& len) = 0;
    virtual ~ISessionCallbackListener() = default;
};
