#pragma once
// The session operations and values that the device redirection dialog and
// the automatic redirection worker use. Both reach their session only
// through this interface, obtained per use from a lock function that yields
// nothing once the session has gone; holding the returned pointer keeps the
// session alive for that use only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "usb/RemoteUSBInfo.h"

class ISessionRemoteUSBUIListener;

class IRemoteUSBSessionOps {
public:
    using DeviceRecord = RemoteUSBInfo::ST_USB_UI_INFO;

    virtual ~IRemoteUSBSessionOps() = default;

    // RemoteOP connection.
    virtual bool IsRemoteUSBSessionReady() = 0;
    virtual bool IsRemoteUSBSessionStarting() = 0;
    virtual void StartRemoteUSBSession() = 0;

    // Requests.
    virtual void InqueryRemoteUSBList() = 0;
    virtual void CreateAutoRedirectHelperWhenDialogReady() = 0;
    // Sends the attach or detach request; 0 when it went out.
    virtual int AttachRemoteUSB(const std::string& hardwareId, bool detach) = 0;
    virtual void SendDeviceRedirectionReport(std::shared_ptr<DeviceRecord> device, int result) = 0;

    // Device list and automatic-redirection marks.
    virtual RemoteUSBInfo::USBInfoMap GetUSBInfoList() = 0;
    virtual std::shared_ptr<DeviceRecord> GetUSBInfo(const std::string& hardwareId) = 0;
    virtual bool IsAutoRedirect(const std::string& hardwareId) = 0;
    // Switches the mark, stores the list in the settings; the new mark.
    virtual bool SwitchAutoRedirect(const std::string& hardwareId) = 0;
    virtual std::string GetRequestAutoRedirectID() = 0;

    // The dialog registered to hear status, lists and answers.
    virtual void SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* listener) = 0;
    virtual void ResetRemoteUSBUIListener() = 0;

    // Values.
    virtual uint32_t DeviceRedirectionStatus() = 0;
    virtual std::string RemoteComputerUuid() = 0;
    virtual bool IsAutoRedirectPending() = 0;
    virtual void ClearAutoRedirectPending() = 0;
};

using RemoteUSBSessionLock = std::function<std::shared_ptr<IRemoteUSBSessionOps>()>;
