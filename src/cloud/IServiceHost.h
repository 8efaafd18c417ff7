#pragma once
// What the cloud service client asks of the window that owns it (the main
// window): sign-in pages and prompts, token timers, forced sign-out, the
// computer list and favourites, the policy and push-channel steps, the
// update offer. The client runs its requests on worker threads and hands
// each call to the host's thread (HostObject()) queued, unless a call says
// otherwise.
#include <QJsonObject>
#include <memory>
#include <string>
#include <unordered_set>

class QObject;
struct QxsListInfo;

class IServiceHost {
public:
    // The object whose thread runs the calls; the client calls nothing once
    // it is gone.
    virtual QObject* HostObject() = 0;

    // ---- Sign-in, tokens, sign-out ----
    // Blocks the calling worker until the two-step dialog is closed.
    virtual void Show2SV_slot(const std::string message) = 0;
    virtual void SwitchLoginPage(std::string account) = 0;
    virtual void UpdateAccessToken_slot(int ms) = 0;
    virtual void UpdateRefreshToken_slot(int ms) = 0;
    virtual void StartIdleTimer_slot() = 0;
    virtual void ForceLogoff_slot() = 0;
    virtual void ForceLogoff_slot(bool keepPwd) = 0;
    virtual void ShowErrorDialog(const std::string errMsg) = 0;
    virtual void ShowIgnoreCert() = 0;

    // ---- Computer list, actions, favourites ----
    virtual void RefreshQxsList_slot() = 0;
    // Called on the worker that parsed the list; the host moves it to its
    // own thread.
    virtual void EmitRefreshQxsListDone(std::shared_ptr<const QxsListInfo> list) = 0;
    virtual void PresentersClose_slot(std::string uuid) = 0;
    virtual void ShowDisconnectSession(std::string msg, QJsonObject jsonObj) = 0;
    virtual void UpdateFavoriteComputers(std::unordered_set<std::string> uuids, bool add,
                                         bool clearFirst) = 0;
    virtual bool HasFavoriteComputers() = 0;

    // ---- Policy, push channel, logs, updates ----
    virtual void PolicyQxc() = 0;
    virtual void OnPolicyInfoUpdated() = 0;
    virtual int ConnectWebsocket() = 0;
    virtual void UploadLogs_slot() = 0;
    virtual void AutoUpdate_slot(const QJsonObject& info) = 0;

protected:
    ~IServiceHost() = default;
};
