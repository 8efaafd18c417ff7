#pragma once
// What a session asks of its host, the controller of its connection: its
// credential prompts and their answers, the notices for the session's
// windows, and the file-transfer and printing notices. Each call takes the
// session as a weak reference; the host shows it in the session's own
// windows, or hands what is not theirs on to the main window. The session
// calls the prompts and most notices on its own threads (directly); the
// calls the session marks as queued reach the host on the thread of
// HostObject().
#include <QImage>
#include <QPoint>
#include <cstdint>
#include <memory>
#include <string>

#include "session/SessionListeners.h"

class QObject;
class Session;

class ISessionHost {
public:
    // The object whose thread runs the queued calls; the session stops
    // calling the host once this object is gone.
    virtual QObject* HostObject() = 0;

    // ---- Credential prompts (the connect thread; each blocks until answered) ----
    virtual void RenderWindow_ShowSecurityCodeDialog(std::weak_ptr<Session> session,
                                                     bool wrongSecurityCode) = 0;
    virtual void RenderWindow_ShowOSCDialog(std::weak_ptr<Session> session, bool wrongNameOrPwd,
                                            std::string errMsg, std::string errMsgDetails) = 0;
    virtual void RenderWindow_ShowPSCDialog(std::weak_ptr<Session> session, bool& ok,
                                            std::string& personalCode, bool showErr) = 0;
    virtual void GetSecurityCodeDialogResult(std::weak_ptr<Session> session, std::string& code,
                                             bool& accepted, bool& answered) = 0;
    virtual void GetOSCDialogResult(std::weak_ptr<Session> session, std::string& account,
                                    std::string& password, std::string& domain, bool& accepted,
                                    bool& answered) = 0;
    virtual void RenderWindow_UpdateUI(std::weak_ptr<Session> session, UI_Type uiType,
                                       std::string& msg) = 0;

    // ---- Notices for the session's windows ----
    virtual void RenderWindow_ShowUI(std::weak_ptr<Session> session,
                                     SESSION_NOTIFY_UI_WPARAM uiType, uint32_t value) = 0;
    // The cursor's picture, decoded off the GUI thread; the host makes the
    // cursor (a pixmap) on the GUI thread.
    virtual void RenderWindow_ShowCustomCursor(std::weak_ptr<Session> session, QImage image,
                                               QPoint hotSpot) = 0;
    virtual void RenderWindow_UpdateMultiMonitorUI(std::weak_ptr<Session> session) = 0;
    virtual void RenderWindow_UpdateTerminalSessionUI(std::weak_ptr<Session> session) = 0;
    virtual void RenderWindow_UpdateStreamerSettings(std::weak_ptr<Session> session) = 0;
    virtual void RenderWindow_StartFetchVideo(std::weak_ptr<Session> session) = 0;
    virtual void RenderWindow_UpdateActiveDispID(std::weak_ptr<Session> session, int activeID) = 0;
    virtual void PoorConnection_slot(std::weak_ptr<Session> session, bool enable) = 0;
    virtual void ErrorRenderWindow_slot(std::weak_ptr<Session> session, std::string errMsg) = 0;
    virtual void DoTMMMode_slot(std::weak_ptr<Session> session, int displayCount) = 0;
    // The session ended itself: closes its windows as a user's close would.
    virtual void PresenterWindowClose_slot(std::weak_ptr<Session> session,
                                           const std::string& uuid) = 0;
    // A message box of the main window's own (the host hands it on).
    virtual void ShowErrorDialog(const std::string errMsg) = 0;

    // ---- File transfer, printing, the session log ----
    virtual void StopFTC_slot(std::string uuid) = 0;
    virtual void CloseFTC_slot(std::string uuid) = 0;
    virtual void OpenPrintDialog_slot(std::string path) = 0;
    virtual void UpdateSessionLog() = 0;

protected:
    ~ISessionHost() = default;
};
