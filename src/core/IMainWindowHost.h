#pragma once
// The main window as the lower parts of the program see it: the start-up,
// the command line and launch links, the scripted transfer test, the file
// windows, the dialogs and the updater. The main window implements it and
// hands itself to what it makes (a constructor argument, an option, a host
// interface); below the start-up and the main window's own folder nothing
// looks it up, and nothing includes the window itself.
// Every member is called on the GUI thread unless it says otherwise.
#include <QMetaObject>
#include <functional>
#include <memory>
#include <string>

class ISessionHost;
class QObject;
class QString;
class QWidget;
class ZNBService;
struct QxsInstanceInfo;

class IMainWindowHost {
public:
    // The start-up owns the window through this interface.
    virtual ~IMainWindowHost() = default;

    // The window itself: the parent of dialogs, raised by a second start.
    virtual QWidget* Widget() = 0;
    // Made for the scripted transfer test, without a visible window.
    virtual bool IsHeadless() const = 0;
    // Signed in or signing in; any thread.
    virtual bool IsSignedIn() const = 0;
    virtual ZNBService* Service() const = 0;
    // What the file sessions report to.
    virtual ISessionHost* SessionHost() = 0;

    // ---- Connecting ----
    // Connects to a listed computer (or raises its session); takes over the
    // record.
    virtual void ConnectToQxs(const QxsInstanceInfo* computer) = 0;
    // An attended-support target by its session code (digits only).
    virtual void ConnectToAqxs(std::string code) = 0;

    // ---- The program's end ----
    // Runs the one close sequence of the program, as closing the window and
    // File -> Exit do: every window hides at once, the work under way ends
    // (what does not end within the close's time is given up) and the event
    // loop is asked to quit. Returns at once; a second call does nothing.
    virtual void Quit() = 0;
    // The close sequence has gone through: nothing of it is left to run, so
    // the window may be destroyed without waiting.
    virtual bool CloseEnded() const = 0;

    // ---- USB redirection ----
    // Stops the USB service client's thread and waits for it.
    virtual void StopRemoteUSBMgr() = 0;

    // ---- Start-up, launch links, the device identity ----
    // The device identity was made anew: a signed-in window signs in again.
    virtual void CheckUuidReset() = 0;
    // A launch link handed over by a second start; always 1.
    virtual int ReloadUriLaunch() = 0;

    // ---- The scripted transfer test (its own thread) ----
    virtual bool HeadlessLogin() = 0;

    // ---- Boxes over the window ----
    // An error box with one "Ok" button, titled `title`, showing `text` as
    // plain text; it does not block and is gone once closed. Changes
    // nothing else of the window.
    virtual void ShowErrorBox(const QString& title, const std::string& text) = 0;

    // ---- Notices, delivered on `context`'s thread while both live ----
    // The user signs out.
    virtual QMetaObject::Connection OnLogout(QObject* context, std::function<void()> onLogout) = 0;
    // A computer's file session was lost (`stop`), or its file window is to
    // close (`close`); both with the computer's device UUID.
    virtual void OnFileSessionNotices(QObject* context,
                                      std::function<void(const std::string&)> stop,
                                      std::function<void(const std::string&)> close) = 0;
};
