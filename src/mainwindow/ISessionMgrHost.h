#pragma once
// What the session manager needs of the window that holds it: the
// remote-USB listener registry, the
// object the sessions report to and the host of the session windows. The
// main window implements it; tests use a recording host.
#include <memory>
#include <string>

class ISessionHost;
class ISessionWindowHost;
class QWidget;
class Session;

class ISessionMgrHost {
public:
    virtual ~ISessionMgrHost() = default;
    virtual void RegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session> session) = 0;
    virtual void UnRegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session> session) = 0;
    // The receiver of the sessions' notices (the main window).
    virtual ISessionHost* SessionNoticeReceiver() = 0;
    // What the session windows report to (the main window).
    virtual ISessionWindowHost* SessionWindowHost() = 0;
    // Parent of message boxes that have no session window to live in.
    virtual QWidget* DialogParent() = 0;
};
