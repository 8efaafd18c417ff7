#include "usb/SessionRemoteUSBOps.h"

#include "common/Logger.h"
#include "session/Session.h"

SessionRemoteUSBOps::SessionRemoteUSBOps(std::shared_ptr<Session> session)
    : session_(std::move(session)) {}

RemoteUSBSessionLock SessionRemoteUSBOps::MakeLock(std::weak_ptr<Session> session) {
    return [session]() -> std::shared_ptr<IRemoteUSBSessionOps> {
        std::shared_ptr<Session> s = session.lock();
        if (!s)
            return nullptr;
        return std::make_shared<SessionRemoteUSBOps>(std::move(s));
    };
}

bool SessionRemoteUSBOps::IsRemoteUSBSessionReady() { return session_->IsRemoteUSBSessionReady(); }
bool SessionRemoteUSBOps::IsRemoteUSBSessionStarting() {
    return session_->IsRemoteUSBSessionStarting();
}
void SessionRemoteUSBOps::StartRemoteUSBSession() { session_->StartRemoteUSBSession(); }
void SessionRemoteUSBOps::InqueryRemoteUSBList() { session_->InqueryRemoteUSBList(); }
void SessionRemoteUSBOps::CreateAutoRedirectHelperWhenDialogReady() {
    session_->CreateAutoRedirectHelperWhenDialogReady();
}

int SessionRemoteUSBOps::AttachRemoteUSB(const std::string& hardwareId, bool detach) {
    // The session does not report its send result yet: a request handed
    // over counts as sent, and a lost one is seen by its missing answer.
    session_->AttachRemoteUSB(hardwareId, detach);
    return 0;
}

void SessionRemoteUSBOps::SendDeviceRedirectionReport(std::shared_ptr<DeviceRecord> device,
                                                      int result) {
    // The session's statistics call does not take the device list's record
    // yet; the record is dropped with a note rather than sent half filled.
    LOG_DEBUG("[RemoteUSB] Device redirection report for [{}] ({}) not sent: no session support",
              device ? device->hardwareId : std::string(), result);
}

// The session keeps its device list to itself for now: the dialog sees an
// empty list until it gives these out.
RemoteUSBInfo::USBInfoMap SessionRemoteUSBOps::GetUSBInfoList() { return {}; }
std::shared_ptr<IRemoteUSBSessionOps::DeviceRecord> SessionRemoteUSBOps::GetUSBInfo(
    const std::string&) {
    return nullptr;
}
bool SessionRemoteUSBOps::IsAutoRedirect(const std::string&) { return false; }

bool SessionRemoteUSBOps::SwitchAutoRedirect(const std::string& hardwareId) {
    return session_->SwitchAutoRedirect(hardwareId);
}
std::string SessionRemoteUSBOps::GetRequestAutoRedirectID() {
    return session_->GetRequestAutoRedirectID();
}
void SessionRemoteUSBOps::SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* listener) {
    session_->SetRemoteUSBUIListener(listener);
}
void SessionRemoteUSBOps::ResetRemoteUSBUIListener() { session_->ResetRemoteUSBUIListener(); }
uint32_t SessionRemoteUSBOps::DeviceRedirectionStatus() {
    return static_cast<uint32_t>(session_->deviceRedirectionStatus.load());
}
std::string SessionRemoteUSBOps::RemoteComputerUuid() { return session_->DeviceId(); }
bool SessionRemoteUSBOps::IsAutoRedirectPending() { return session_->usbListUpdated.load(); }
void SessionRemoteUSBOps::ClearAutoRedirectPending() { session_->usbListUpdated.store(false); }
