// Single sign-on: the service opens a session whose page the user's browser
// shows; the client polls until the service hands out the token that then
// stands in for the password.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "cloud/JsonReply.h"
#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"
#include "cloud/RestLogMask.h"

namespace {

const char kExpiredText[] = "The verification has expired. Please log in again.";

// Opens the page in the user's browser on the application's thread, where
// the desktop services live. When no browser opens, the service says so
// with the address, so the user can open it by hand.
void OpenInBrowser(ZNBService* service, const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    // The address comes from a reply: only a web page over TLS is opened,
    // never a local file or a script.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        LOG_ERROR("not opening the sign-on address {}: not an https URL", address);
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        LOG_ERROR("no application to open the sign-on page");
        return;
    }
    QPointer<ZNBService> guarded(service);
    crossthread::Post(
        app,
        [url, guarded] {
            if (QDesktopServices::openUrl(url))
                return;
            LOG_ERROR("the browser did not open {}", url.toString().toStdString());
            if (guarded)
                emit guarded->singleSignOnPageNotOpened(url.toString());
        });
}

}  // namespace

bool ZNBService::StartSingleSignOn() {
    xauth_revoked_ = false;
    try {
        XAuthAPI();
        if (!xauth_url_.empty())
            OpenInBrowser(this, xauth_url_);
        WaitForSingleSignOn();
        return true;
    } catch (const std::string& text) {
        CallMainWindow(Qt::QueuedConnection, [text](IServiceHost& w) { w.ShowErrorDialog(text); });
        return false;
    }
}

void ZNBService::WaitForSingleSignOn() {
    if (!xauth_token_.empty())
        return;
    // No overall limit: the user cancels (revoke) or the service ends the
    // session (40404). The pause is the service's, up to a bound, and a
    // revoke (the user's cancel, or the window closing) ends it at once.
    int32_t seconds = std::max<int32_t>(xauth_polling_interval_, 0);
    if (seconds > kMaxXAuthPollSeconds) {
        LOG_WARN("polling interval of {} s held at {} s", seconds, kMaxXAuthPollSeconds);
        seconds = kMaxXAuthPollSeconds;
    }
    for (;;) {
        if (seconds > 0) {
            std::unique_lock<std::mutex> lock(xauth_wait_mutex_);
            xauth_wait_cv_.wait_for(lock, std::chrono::seconds(seconds),
                                    [this] { return xauth_revoked_.load(); });
        }
        if (xauth_revoked_.load())
            throw std::string("xauth revoked");
        XAuthResultAPI(false);
        if (!xauth_token_.empty())
            return;
    }
}

void ZNBService::XAuthAPI() {
    RunRequest(RequestKind::kXAuth);
}

void ZNBService::XAuthResultAPI(bool revoke) {
    RunRequest(revoke ? RequestKind::kXAuthRevoke : RequestKind::kXAuthResult);
}

void ZNBService::StopSingleSignOnWait() {
    {
        std::lock_guard<std::mutex> lock(xauth_wait_mutex_);
        xauth_revoked_ = true;
    }
    xauth_wait_cv_.notify_all();
}

void ZNBService::XAuthRevoke() {
    StopSingleSignOnWait();
    try {
        XAuthResultAPI(true);
    } catch (const std::string& text) {
        LOG_ERROR("{}", PeerLogText(text));
    }
}

void ZNBService::HandleXAuthResultAPIResult(const QJsonObject& reply, int& code) {
    switch (code) {
        case 20200:
            if (JsonParserHelper::GetValue(reply, "data")) {
                const QJsonObject data = reply.value("data").toObject();
                if (JsonParserHelper::GetValue(data, "xauth_token"))
                    xauth_token_ = JsonText(data.value("xauth_token"));
            }
            return;
        case 40409:
            LOG_INFO("Waitng for xauth result");
            return;
        case 40404:
            CallMainWindow(
                Qt::QueuedConnection,
                [value = std::string(kExpiredText)](IServiceHost& w) { w.ShowErrorDialog(value); });
            throw std::string(kExpiredText);
        default:
            CheckResult(reply, code);
    }
}

void ZNBService::HandleXAuthRevokeAPIResult(const QJsonObject&, int& code) {
    if (code != 20200)
        throw std::string("Unexpected error");
}
