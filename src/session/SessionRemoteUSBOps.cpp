/*
 * Connects remote-USB code to a Session through the IRemoteUSBSessionOps interface. The lock built
 * by MakeLock keeps only a weak reference; calling it yields an adapter holding a strong one, or
 * null. The adapter adds no state of its own: calls go straight on to the Session, and a few are
 * answered from fields the Session exposes.
 */
#include "session/SessionRemoteUSBOps.h"

#include "session/Session.h"

SessionRemoteUSBOps::SessionRemoteUSBOps(std::shared_ptr<Session> session)
    : session_(std::move(session)) {}

RemoteUSBSessionLock SessionRemoteUSBOps::MakeLock(std::weak_ptr<Session> session) {
    // The closure captures the weak pointer by value, so code may store the lock for long without
    // prolonging the Session's life.
    return [session]() -> std::shared_ptr<IRemoteUSBSessionOps> {
        std::shared_ptr<Session> s = session.lock();
        // lock() tests and takes ownership in one step, so the Session cannot vanish between this
        // check and the adapter's use.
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
    return session_->AttachRemoteUSB(hardwareId, detach);
}

void SessionRemoteUSBOps::SendDeviceRedirectionReport(std::shared_ptr<DeviceRecord> device,
                                                      int result) {
    session_->SendDeviceRedirectionReport(device, result);
}

RemoteUSBInfo::USBInfoMap SessionRemoteUSBOps::GetUSBInfoList() {
    return session_->GetUSBInfoList();
}
std::shared_ptr<IRemoteUSBSessionOps::DeviceRecord> SessionRemoteUSBOps::GetUSBInfo(
    const std::string& hardwareId) {
    return session_->GetUSBInfo(hardwareId);
}
bool SessionRemoteUSBOps::IsAutoRedirect(const std::string& hardwareId) {
    return session_->IsAutoRedirect(hardwareId);
}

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
    // Converts the Session's own status type to the plain number the interface promises.
    return static_cast<uint32_t>(session_->deviceRedirectionStatus.load());
}
std::string SessionRemoteUSBOps::RemoteComputerUuid() { return session_->DeviceId(); }
// Reading does not consume the flag; a caller that has dealt with the list resets it through
// ClearAutoRedirectPending.
bool SessionRemoteUSBOps::IsAutoRedirectPending() { return session_->usbListUpdated.load(); }
void SessionRemoteUSBOps::ClearAutoRedirectPending() { session_->usbListUpdated.store(false); }
