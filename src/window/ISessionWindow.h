#pragma once
// What the session manager asks of a session window: the notices a
// session raises for its windows, the credential prompts with their
// answers, and the lines of the connecting page. The session window
// implements it. The manager calls these on the window's own thread,
// except UpdateConnectingText (any thread) and the prompts' answers,
// which the connect thread reads once the blocking prompt has returned.
#include <QCursor>
#include <cstdint>
#include <string>

#include "session/SessionListeners.h"

class ISessionWindow {
public:
    virtual void ShowSQIAction(bool show, bool recover) = 0;
    virtual void ShowUI(SESSION_NOTIFY_UI_WPARAM uiType, uint32_t value) = 0;
    virtual void ShowCustomCursor(QCursor cursor) = 0;
    virtual void UpdateMultiMonitorUI() = 0;
    virtual void UpdateTerminalSessionUI() = 0;
    virtual void UpdateStreamerSettings() = 0;
    virtual void StartVideoThreads() = 0;
    virtual void ShowErrorDialog(std::string errMsg) = 0;
    virtual void UpdateConnectingText(UI_Type uiType, const std::string& msg) = 0;

    // ---- Prompts: modal; each returns when the user has answered ----
    virtual void ShowSecurityCode(bool wrongSecurityCode) = 0;
    virtual void ShowOSCDialog(bool wrongNameOrPwd, std::string errMsg,
                               std::string errMsgDetails) = 0;
    virtual void ShowPSCDialog(bool& ok, std::string& personalCode, bool showErr) = 0;
    virtual void GetSecurityCodeResult(std::string& code, bool& saveChoice, bool& cancelled) = 0;
    virtual void GetOSCredentialResult(std::string& account, std::string& password,
                                       std::string& domain, bool& saveChoice, bool& cancelled) = 0;

protected:
    ~ISessionWindow() = default;
};
