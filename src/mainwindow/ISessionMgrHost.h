#pragma once
// What the session manager and its connections need of the window that
// holds them: the remote-USB listener registry, the parent of message boxes,
// the sign-out notice for the session windows, and what a session hands on
// that is the main window's own (its error box, the file-transfer and
// printing notices, the session log). The main window implements it; tests
// use a recording host.
#include <QMetaObject>
#include <functional>
#include <memory>
#include <string>

class IMainWindowHost;
class QObject;
class QWidget;
class Session;

class ISessionMgrHost {
public:
    virtual ~ISessionMgrHost() = default;
    virtual void RegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session> session) = 0;
    virtual void UnRegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session> session) = 0;
    // Parent of message boxes that have no session window to live in.
    virtual QWidget* DialogParent() = 0;

    // ---- For the session windows (GUI thread) ----
    // Runs `onLogout` on `context`'s thread whenever the user signs out,
    // for as long as both live.
    virtual QMetaObject::Connection OnLogout(QObject* context, std::function<void()> onLogout) = 0;
    // The main window as the windows a session window opens reach it.
    virtual IMainWindowHost* MainWindowHost() = 0;

    // ---- What a session hands on to the main window ----
    // A message box of the main window's own (GUI thread).
    virtual void ShowErrorDialog(const std::string errMsg) = 0;
    // A computer's file session was lost, or its file window is to close
    // (GUI thread).
    virtual void StopFTC_slot(std::string uuid) = 0;
    virtual void CloseFTC_slot(std::string uuid) = 0;
    virtual void OpenPrintDialog_slot(std::string path) = 0;
    // Runs the session-log request and waits for it; called on the thread
    // that ends a session, never the GUI thread.
    virtual void UpdateSessionLog() = 0;
};
