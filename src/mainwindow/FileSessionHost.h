#pragma once
// The host of the sessions made only for file transfer (a computer's file
// window, the scripted transfer test). They have no session window: their
// window notices and prompts go nowhere, and what is the main window's (the
// file-transfer notices, printing, the session log, its error box) goes on
// to it.
#include <QObject>
#include <memory>
#include <string>

#include "session/ISessionHost.h"

class ISessionMgrHost;

class FileSessionHost : public ISessionHost {
public:
    // Made and destroyed on the GUI thread; `main` outlives it.
    explicit FileSessionHost(ISessionMgrHost& main) : main_(main) {}
    FileSessionHost(const FileSessionHost&) = delete;
    FileSessionHost& operator=(const FileSessionHost&) = delete;
    ~FileSessionHost() = default;

    // Its own object on the GUI thread: the sessions stop calling once the
    // host is gone.
    QObject* HostObject() override { return &anchor_; }

    // ---- No session window: nothing to prompt or show ----
    void RenderWindow_ShowSecurityCodeDialog(std::weak_ptr<Session>, bool) override {}
    void RenderWindow_ShowOSCDialog(std::weak_ptr<Session>, bool, std::string,
                                    std::string) override {}
    void RenderWindow_ShowPSCDialog(std::weak_ptr<Session>, bool&, std::string&, bool) override {}
    void GetSecurityCodeDialogResult(std::weak_ptr<Session>, std::string&, bool&,
                                     bool&) override {}
    void GetOSCDialogResult(std::weak_ptr<Session>, std::string&, std::string&, std::string&,
                            bool&, bool&) override {}
    void RenderWindow_UpdateUI(std::weak_ptr<Session>, UI_Type, std::string&) override {}
    void RenderWindow_ShowUI(std::weak_ptr<Session>, SESSION_NOTIFY_UI_WPARAM, uint32_t) override {}
    void RenderWindow_ShowCustomCursor(std::weak_ptr<Session>, QImage, QPoint) override {}
    void RenderWindow_UpdateMultiMonitorUI(std::weak_ptr<Session>) override {}
    void RenderWindow_UpdateTerminalSessionUI(std::weak_ptr<Session>) override {}
    void RenderWindow_UpdateStreamerSettings(std::weak_ptr<Session>) override {}
    void RenderWindow_StartFetchVideo(std::weak_ptr<Session>) override {}
    void RenderWindow_UpdateActiveDispID(std::weak_ptr<Session>, int) override {}
    void PoorConnection_slot(std::weak_ptr<Session>, bool) override {}
    void ErrorRenderWindow_slot(std::weak_ptr<Session>, std::string) override {}
    void DoTMMMode_slot(std::weak_ptr<Session>, int) override {}
    void PresenterWindowClose_slot(std::weak_ptr<Session>, const std::string&) override {}

    // ---- The main window's own ----
    void ShowErrorDialog(const std::string errMsg) override;
    void StopFTC_slot(std::string uuid) override;
    void CloseFTC_slot(std::string uuid) override;
    void OpenPrintDialog_slot(std::string path) override;
    void UpdateSessionLog() override;

private:
    ISessionMgrHost& main_;
    // Last, so it goes first.
    QObject anchor_;
};
