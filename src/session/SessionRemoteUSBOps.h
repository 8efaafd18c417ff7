/*
 * Adapter that lets remote-USB code drive a Session through an abstract interface; Session is only
 * forward-declared, so this header does not include its definition.
 */
#pragma once
// The remote-USB operations of a live Session, held strongly for one use.
// Lock() gives nothing once the session has gone.
#include <memory>

#include "usb/IRemoteUSBSessionOps.h"

class Session;

class SessionRemoteUSBOps : public IRemoteUSBSessionOps {
public:
    // The session must not be null: the forwarding methods dereference it unchecked. MakeLock
    // meets this by testing the locked pointer first.
    explicit SessionRemoteUSBOps(std::shared_ptr<Session> session);
    static RemoteUSBSessionLock MakeLock(std::weak_ptr<Session> session);

    bool IsRemoteUSBSessionReady() override;
    bool IsRemoteUSBSessionStarting() override;
    void StartRemoteUSBSession() override;
    void InqueryRemoteUSBList() override;
    void CreateAutoRedirectHelperWhenDialogReady() override;
    int AttachRemoteUSB(const std::string& hardwareId, bool detach) override;
    void SendDeviceRedirectionReport(std::shared_ptr<DeviceRecord> device, int result) override;
    RemoteUSBInfo::USBInfoMap GetUSBInfoList() override;
    std::shared_ptr<DeviceRecord> GetUSBInfo(const std::string& hardwareId) override;
    bool IsAutoRedirect(const std::string& hardwareId) override;
    bool SwitchAutoRedirect(const std::string& hardwareId) override;
    std::string GetRequestAutoRedirectID() override;
    void SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* listener) override;
    void ResetRemoteUSBUIListener() override;
    uint32_t DeviceRedirectionStatus() override;
    std::string RemoteComputerUuid() override;
    bool IsAutoRedirectPending() override;
    void ClearAutoRedirectPending() override;

private:
    // Shared ownership: as long as an adapter exists the Session cannot be destroyed, so holding
    // one beyond a short operation delays its teardown.
    std::shared_ptr<Session> session_;
};
