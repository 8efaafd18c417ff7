// Device identity, the two-step state, cached credentials, the login cancel
// flag, the base URL, the held list and the idle-logout
// detector.
#include <QEvent>
#include <chrono>
#include <cstdio>

#include "cloud/ZNBService.h"
#include "common/DeviceIdentity.h"
#include "common/SystemQuery.h"

bool IdleDetecter::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (owner_ && (type == QEvent::MouseButtonPress || type == QEvent::MouseMove ||
                   type == QEvent::KeyPress)) {
        QTimer& timer = owner_->IdleTimer();
        if (timer.isActive()) {
            timer.stop();
            timer.start();
        }
    }
    return QObject::eventFilter(watched, event);
}

void ZNBService::UpdateDeviceInfo() {
    host_name_ = GetHostName();
    device_id_ = GetDeviceUuid();
    mac_address_ = GetMacAddress();
    os_name_ = GetOsName();
    // The name this computer shows to the remote agent's user.
    device_name_ = host_name_;
}

void ZNBService::Show2SV_slot() {
    CallMainWindow(Qt::BlockingQueuedConnection,
                   [value = two_sv_message_](IServiceHost& w) { w.Show2SV_slot(value); });
}

bool ZNBService::ShowTwoSV() {
    Show2SV_slot();
    return true;
}

int ZNBService::GetTwoSVState() const {
    if (trust_flag_)
        return 3;
    if (signed_in_)
        return 2;
    return 1;
}

void ZNBService::ResetTwoSVInfo() {
    two_sv_code_.clear();
    trust_flag_ = false;
    two_sv_method_ = 0;
    signed_in_ = false;
}

void ZNBService::ClearCredentials() {
    {
        // Lists requested before this point belong to the account that
        // leaves. The serial moves and the list goes in one step under the
        // list mutex, the step a list reply's check and publish take too:
        // a reply can no longer pass its check before this and publish
        // after it.
        std::lock_guard<std::mutex> lock(list_mutex_);
        ++sign_in_serial_;
        server_list_.reset();
    }
    t1_cache_.clear();
    refresh_token_.clear();
    // The next account must not send this one's tokens.
    access_token_.clear();
    auth_token_.clear();
    xauth_token_.clear();
}

bool ZNBService::CancelTwoSV() {
    std::lock_guard<std::mutex> lock(login_mutex_);
    two_sv_rejected_ = true;
    return true;
}

void ZNBService::CancelLogin() {
    {
        std::lock_guard<std::mutex> lock(login_mutex_);
        login_cancel_ = true;
    }
    login_cv_.notify_one();
}

void ZNBService::SetServerUrl(const std::string& address) {
    std::string rest = address;
    for (const std::string prefix : {"http://", "https://"}) {
        const size_t at = rest.find(prefix);
        if (at != std::string::npos)
            rest.erase(at, prefix.size());
    }
    SetBaseUrl("https://" + rest);
}

void ZNBService::SetBaseUrl(std::string url) {
    std::lock_guard<std::mutex> lock(base_url_mutex_);
    base_url_ = std::move(url);
}

std::string ZNBService::RestBaseUrl() const {
    std::lock_guard<std::mutex> lock(base_url_mutex_);
    return base_url_;
}

void ZNBService::ReleaseServerList() {
    std::lock_guard<std::mutex> lock(list_mutex_);
    server_list_.reset();
}
