// Operations whose behaviour comes with later parts of the session
// (authentication, media intake, reports, file transfer, input, commands,
// USB redirection). Each returns its success value and records the call so
// tests can see that the session reached it.
#include "session/PendingCalls.h"
#include "core/GlobalObjects.h"
#include "session/Session.h"

namespace {
void Pending(const char* name) { RecordPendingCall(std::string("Session::") + name); }
}  // namespace

void Session::OnVideoFrame(const uint32_t&) { Pending("OnVideoFrame"); }
void Session::OnInputEvent(QEvent*, int) { Pending("OnInputEvent"); }
uint32_t Session::KeysymToVirtualKey(uint32_t) { return 0; }
bool Session::IsExtendedKey(uint32_t) { return false; }

int Session::RequestSessionInfo(const int&, const char*, const int&) {
    Pending("RequestSessionInfo");
    return 0;
}
void Session::OnFTCSessionEvent(const uint32_t&) { Pending("OnFTCSessionEvent"); }
int Session::RequestSessionInfo(const std::string&, ConnParam* param, const int&) {
    Pending("RequestSessionInfo(usbOp)");
    return param ? 0 : 343;
}
void Session::OnRemoteOPDataReceive(RemoteOPRecord*, const uint32_t*) {
    Pending("OnRemoteOPDataReceive");
}
void Session::OnUpdateUSBList(const std::string&, const std::string&) {
    Pending("OnUpdateUSBList");
}
void Session::OnRequestToSendData(const std::string&, const void*, const uint32_t&) {
    Pending("OnRequestToSendData");
}

int Session::RequestPassword(int) {
    Pending("RequestPassword");
    return 0;
}
int Session::ProbeRelayServer() {
    Pending("ProbeRelayServer");
    return 0;
}
int Session::AuthCheck(unsigned) {
    Pending("AuthCheck");
    return 0;
}
void Session::InitFileMgrByPolicy() { Pending("InitFileMgrByPolicy"); }

void Session::ParseRelayInfo(const uint8_t*, uint32_t) { Pending("ParseRelayInfo"); }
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
void Session::HandleClipboardSyncControlMsg(const CommandMsg*) {
    Pending("HandleClipboardSyncControlMsg");
}
void Session::HandleClipboardSyncStatusMsg(const CommandMsg*) {
    Pending("HandleClipboardSyncStatusMsg");
}
void Session::HandleFileStatusMsg(const CommandMsg*) { Pending("HandleFileStatusMsg"); }
void Session::HandleFileCancelMsg(const CommandMsg*) { Pending("HandleFileCancelMsg"); }
void Session::HandleFMStatus(int) { Pending("HandleFMStatus"); }

void Session::DataPacketHandler(const uint8_t*) { Pending("DataPacketHandler"); }
bool Session::HandleFileMgrInfo(DATAPACKET*, uint32_t*, std::string&) { return true; }
bool Session::HandleStreamerSettings(const std::string&) { return true; }
bool Session::HandleTerminalSessionInfo(const std::string&) { return true; }
bool Session::HandlePrintInfo(const std::string&) { return true; }
bool Session::HandleClipboardInfo(const std::string&) { return true; }
void Session::HandleMultiMonitorInfo(const std::string&) { Pending("HandleMultiMonitorInfo"); }
void Session::OnLocalClipboardChanged(const std::string&) { Pending("OnLocalClipboardChanged"); }
bool Session::IsClipboardDirectionAllowed(int) { return true; }

// The clipboard's subscriber registry arrives with the receive path; until
// then the session keeps only its weak reference.
void Session::SubscribeClipboard() { clipboard = GetClipboard(); }
void Session::UnsubscribeClipboard() { clipboard.reset(); }
void Session::CreateAuthRelayClient() { Pending("CreateAuthRelayClient"); }
bool Session::PackMultiSessionsAuth(uint8_t*, const std::string&, bool) { return true; }
int Session::ParseMultiSessionsAuthAck(uint8_t, const std::string&, bool) { return 0; }
void Session::DoAuthCheck() { Pending("DoAuthCheck"); }
int Session::DoAuthCheckResponse() { return 0; }
bool Session::FillAuthExtension(uint8_t*, const int&, const bool&) { return true; }
void Session::ParseFeatureOpt(const uint32_t&) { Pending("ParseFeatureOpt"); }
bool Session::GetPasswordSha1Hash(uint8_t*, size_t, bool, bool) { return true; }
int Session::GetMultiSessionMsgType(int kind, bool reply) {
    switch (kind) {
    case 2: return reply ? 30 : 29;
    case 3: return reply ? 28 : 27;
    case 4: return reply ? 32 : 31;
    default: return reply ? 26 : 25;
    }
}
int Session::MapUriResolution() { return 0; }
int Session::MapResolutionOption(int value) {
    switch (value) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 6;
    case 3: return 7;
    default: return 6;
    }
}
bool Session::WaitForRemoteUser() { return true; }
void Session::SaveSecurityCode() { Pending("SaveSecurityCode"); }
void Session::LoadSecurityCode() { Pending("LoadSecurityCode"); }
void Session::SaveOSCredentials() { Pending("SaveOSCredentials"); }
void Session::LoadOSCredentials() { Pending("LoadOSCredentials"); }
int Session::RequestNewSessionInfo(ConnParam&) { return 0; }
void Session::SetKibanaConnectionType() { Pending("SetKibanaConnectionType"); }
void Session::RecordConnectionPath() { Pending("RecordConnectionPath"); }

int Session::InitMediaPlayer() {
    Pending("InitMediaPlayer");
    return 0;
}
int Session::GatherCommandSessionSettings() {
    Pending("GatherCommandSessionSettings");
    return 0;
}
// Nothing to release until the media player is made.
void Session::ReleaseAudioPlayer() { Pending("ReleaseAudioPlayer"); }
bool Session::RecvAudioSampleFormat(uint8_t*) { return true; }

void Session::CreateFTCTaskMgr(const std::string&, const std::string&, bool) {
    Pending("CreateFTCTaskMgr");
}
bool Session::InitFileMgr() { return true; }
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
void Session::SendChatMessage(const std::string&) { Pending("SendChatMessage"); }
bool Session::VerifyTMMMode() { return false; }
bool Session::DoTMMMode(const int&) { return true; }
int Session::GetInputKind(const QEvent*) { return 0; }

void Session::SendSQIReport(int) { Pending("SendSQIReport"); }
void Session::SendKibanaReport() { Pending("SendKibanaReport"); }
void Session::SendDisconnectSessionLog() { Pending("SendDisconnectSessionLog"); }

bool Session::CreateRemoteUSBSession() { return true; }
void Session::StartRemoteUSBSession() { Pending("StartRemoteUSBSession"); }
bool Session::IsRemoteUSBSessionReady() { return false; }
bool Session::IsRemoteUSBSessionStarting() { return false; }
void Session::SetSessionCallbackListener(std::weak_ptr<ISessionCallbackListener> listener) {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    sessionCallbackListener = std::move(listener);
}
void Session::ResetSessionCallbackListener() {
    std::lock_guard<std::mutex> lock(usbCallbackMutex);
    sessionCallbackListener.reset();
}
void Session::InqueryRemoteUSBList() { Pending("InqueryRemoteUSBList"); }
void Session::AttachRemoteUSB(const std::string&, bool) { Pending("AttachRemoteUSB"); }
std::string Session::GetRequestAutoRedirectID() { return std::string(); }
bool Session::SwitchAutoRedirect(const std::string&) { return false; }
void Session::LoadAutoRedirectList() { Pending("LoadAutoRedirectList"); }
void Session::SendDeviceRedirectionReport(std::weak_ptr<ST_USB_UI_INFO>, int) {
    Pending("SendDeviceRedirectionReport");
}

bool Session::IsUltraHighFrameRateAllowed() { return false; }
bool Session::IsVideoQualityOptionAllowed(bool) { return connectionInfo.server.os > 1; }
bool Session::IsYUV444Allowed() { return false; }
bool Session::IsDeviceRedirectionAllowed() { return false; }
bool Session::IsClipboardAllowed(int) { return true; }
int Session::GetAllowedFrameRate() { return 30; }

int Session::GetActiveDisplayID() { return 0; }
int Session::GetMainDisplayID() { return 0; }
uint32_t Session::GetMonitorList(std::vector<ST_MONITOR_INFO>&) { return 0; }
int Session::GetTerminalSessionList(std::vector<TerminalSessionRecord>&) { return 0; }
