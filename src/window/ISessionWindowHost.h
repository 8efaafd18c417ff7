#pragma once
// What a session window asks of its host (its connection's controller):
// its close, whether one of a session's windows is the active one, and the
// sign-out that cancels its open prompts. All on the GUI thread.
#include <QMetaObject>
#include <functional>
#include <memory>
#include <string>

class IMainWindowHost;
class QObject;
class Session;

class ISessionWindowHost {
public:
    // The host's own object: the window stops reporting once it is gone.
    virtual QObject* HostObject() = 0;
    // The window is about to close, before it waits for a session that may
    // still be attached to it: the host cancels the connect request
    // `connectId` and lets the window go if no session was made for it.
    virtual void SessionWindowClosing(const std::string& connectId) = 0;
    // The window closed; `uuid` is its connect id (empty for a monitor
    // window).
    virtual void PresenterWindowClose_slot(std::weak_ptr<Session> session,
                                           const std::string& uuid) = 0;
    virtual bool IsSessionWindowActive(std::weak_ptr<Session> session) = 0;
    // Runs `onLogout` on `context`'s thread whenever the user signs out,
    // for as long as both live.
    virtual QMetaObject::Connection OnLogout(QObject* context, std::function<void()> onLogout) = 0;
    // The main window as the windows a session window opens reach it (its
    // file-transfer window); null: none.
    virtual IMainWindowHost* MainWindowHost() = 0;

protected:
    ~ISessionWindowHost() = default;
};
