// Operations whose behaviour comes with later parts of the session
// (authentication, media intake, reports, file transfer, input, commands,
// USB redirection). Each returns its success value and records the call so
// tests can see that the session reached it.
#include "session/PendingCalls.h"
#include "core/GlobalObjects.h"
#include "session/Session.h"

namespace {
// Puts the class name in front, so SendCAD is recorded as "Session::SendCAD". Tests have to look
// for that full form.
void Pending(const char* name) { RecordPendingCall(std::string("Session::") + name); }
}  // namespace

void Session::OnInputEvent(QEvent*, int) { Pending("OnInputEvent"); }
// Answers 0 for any keysym and records nothing, so a test cannot see this call.
uint32_t Session::KeysymToVirtualKey(uint32_t) { return 0; }
bool Session::IsExtendedKey(uint32_t) { return false; }

void Session::OnFTCSessionEvent(const uint32_t&) { Pending("OnFTCSessionEvent"); }
void Session::OnRemoteOPDataReceive(RemoteOPRecord*, const uint32_t*) {
    Pending("OnRemoteOPDataReceive");
}
void Session::OnUpdateUSBList(const std::string&, const std::string&) {
    Pending("OnUpdateUSBList");
}
// Neither the data pointer nor the length is looked at, so nothing is sent and only the name is
// recorded.
void Session::OnRequestToSendData(const std::string&, const void*, const uint32_t&) {
    Pending("OnRequestToSendData");
}

void Session::InitFileMgrByPolicy() { Pending("InitFileMgrByPolicy"); }

void Session::HandleCursorBlendMsg(const CommandMsg*) { Pending("HandleCursorBlendMsg"); }
void Session::HandleClientInfoQuery(const CommandMsg*) { Pending("HandleClientInfoQuery"); }
void Session::HandleStreamerReqMsg(const CommandMsg*) { Pending("HandleStreamerReqMsg"); }
void Session::HandleSendSessionLog(const CommandMsg*) { Pending("HandleSendSessionLog"); }
void Session::HandleClientUACStatus(const CommandMsg*) { Pending("HandleClientUACStatus"); }
void Session::HandleDeviceRedirectionStatus(const CommandMsg*) {
    Pending("HandleDeviceRedirectionStatus");
}
void Session::HandlePasteAsKeystrokeMsg(const CommandMsg*) { Pending("HandlePasteAsKeystrokeMsg"); }
void Session::HandleFileTransferControlMsg(const CommandMsg*) {
    Pending("HandleFileTransferControlMsg");
}
void Session::HandleFileStatusMsg(const CommandMsg*) { Pending("HandleFileStatusMsg"); }
void Session::HandleFileCancelMsg(const CommandMsg*) { Pending("HandleFileCancelMsg"); }
void Session::HandleFMStatus(int) { Pending("HandleFMStatus"); }

// Reached from DataPacketHandler both for finished files and for packets without one. The true
// returned here becomes that handler's result for finished files, whose item is then removed from
// the channel.
bool Session::HandleFileMgrInfo(DATAPACKET*, uint32_t* fileType, std::string& file) {
    // Type and path become part of the recorded name: type 2 with path /r/a gives
    // "Session::HandleFileMgrInfo(2,/r/a)", and a packet without a file gives
    // "Session::HandleFileMgrInfo(0,)". A null type pointer is recorded as 0. The temporary string
    // lives until the call has returned, so its c_str() stays valid.
    Pending(("HandleFileMgrInfo(" + std::to_string(fileType ? *fileType : 0u) + "," + file + ")")
                .c_str());
    return true;
}

void Session::SetKibanaConnectionType() { Pending("SetKibanaConnectionType"); }
void Session::RecordConnectionPath() { Pending("RecordConnectionPath"); }

// Records the call and returns 0, with no settings gathered.
int Session::GatherCommandSessionSettings() {
    Pending("GatherCommandSessionSettings");
    return 0;
}

void Session::CreateFTCTaskMgr(const std::string&, const std::string&, bool) {
    Pending("CreateFTCTaskMgr");
}
// Reports success without creating a manager or leaving a record.
bool Session::InitFileMgr() { return true; }
// Really lets go of the session's file manager. A repeated call finds the pointer empty and
// changes nothing.
void Session::CloseFileMgr() { fileManager.reset(); }

void Session::SendCAD() { Pending("SendCAD"); }
void Session::SendAndroidAction(int) { Pending("SendAndroidAction"); }
bool Session::SendCBKeyStrokesToSessions() { return true; }
bool Session::SendUserKey(const std::string&) { return true; }
void Session::SendFrameRateChange(int) { Pending("SendFrameRateChange"); }
void Session::SendShowRemoteCursor(bool) { Pending("SendShowRemoteCursor"); }
void Session::SendBlankScreen(bool) { Pending("SendBlankScreen"); }
void Session::SendLockInput(bool) { Pending("SendLockInput"); }
void Session::SendEnterDisplay(int) { Pending("SendEnterDisplay"); }
void Session::SwitchMonitor(int) { Pending("SwitchMonitor"); }
void Session::SwitchToNextMonitor() { Pending("SwitchToNextMonitor"); }
void Session::SwitchTerminalSession(int) { Pending("SwitchTerminalSession"); }
bool Session::SetVideoPerformanceProfile(const uint32_t&, bool) { return true; }
// HandleMultiMonitorInfo calls this after each layout it passes on and ignores the answer. The
// call is not recorded.
bool Session::VerifyTMMMode() { return false; }
bool Session::DoTMMMode(const int&) { return true; }
// Returns 0 for any event, including a null one, since the pointer is never read.
int Session::GetInputKind(const QEvent*) { return 0; }

void Session::SendSQIReport(int) { Pending("SendSQIReport"); }
void Session::SendKibanaReport() { Pending("SendKibanaReport"); }
void Session::SendDisconnectSessionLog() { Pending("SendDisconnectSessionLog"); }

// Reports success although the two state queries below keep answering false, so a caller waiting
// for the session to become ready would not see it happen.
bool Session::CreateRemoteUSBSession() { return true; }
void Session::StartRemoteUSBSession() { Pending("StartRemoteUSBSession"); }
bool Session::IsRemoteUSBSessionReady() { return false; }
bool Session::IsRemoteUSBSessionStarting() { return false; }
// The listener is held weakly, so its owner decides how long it lives. A new one replaces the old,
// and the mutex keeps this from colliding with the reset below.
void Session::SetSessionCallbackListener(std::weak_ptr<ISessionCallbackListener> listener) {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    sessionCallbackListener = std::move(listener);
}
// Drops only the session's weak reference. The listener itself is not affected.
void Session::ResetSessionCallbackListener() {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    sessionCallbackListener.reset();
}
void Session::InqueryRemoteUSBList() { Pending("InqueryRemoteUSBList"); }
void Session::AttachRemoteUSB(const std::string&, bool) { Pending("AttachRemoteUSB"); }
// An empty id is returned, and no call is recorded.
std::string Session::GetRequestAutoRedirectID() { return std::string(); }
bool Session::SwitchAutoRedirect(const std::string&) { return false; }
void Session::LoadAutoRedirectList() { Pending("LoadAutoRedirectList"); }
void Session::SendDeviceRedirectionReport(std::weak_ptr<ST_USB_UI_INFO>, int) {
    Pending("SendDeviceRedirectionReport");
}


