// Requests that change something at the service: computer actions, unlink,
// forcing another client off a computer, favourites and the password-reset
// mail.
#include <QByteArray>
#include <QJsonArray>
#include <QPointer>

#include "cloud/JsonReply.h"
#include "cloud/ZNBService.h"
#include "cloud/ZNBServiceShared.h"
#include "common/Formatting.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"
#include "constants/ServiceConstants.h"

namespace {

using znbshared::Has;

const char kSessionExpiredText[] = "Session expired. Please try again.";

// The service sends version numbers as JSON numbers; anything else counts
// as no version.
std::optional<uint64_t> Version(const QJsonObject& data, const char* key) {
    if (!Has(data, key))
        return std::nullopt;
    return JsonInteger<uint64_t>(data.value(key));
}

FavoriteSet UuidSet(const QJsonValue& array) {
    FavoriteSet set;
    for (const QJsonValue& v : array.toArray())
        if (v.isString())
            set.insert(JsonText(v));
    return set;
}

}  // namespace

// ---- Computer actions ----

void ZNBService::QxcActionAPI(const std::string& deviceUuid, int action, const std::string& text,
                              int rebootMode) {
    std::lock_guard<IoMutex> lock(request_mutex_);
    LOG_INFO("QxcActionAPI ({}), reboot mode ({})", action, rebootMode);
    PrepareRequest(RequestKind::kQxcAction, "QxcActionAPI", kAuthBearer);
    action_target_uuid_ = deviceUuid;
    action_code_ = static_cast<QXC_ACTION_DEF>(action);
    action_text_ = text;
    reboot_mode_ = static_cast<REBOOT_MODE_DEF>(rebootMode);
    DispatchRequest(RequestKind::kQxcAction);
}

void ZNBService::QxcAction(const std::string& deviceUuid, QXC_ACTION_DEF action,
                           const std::string& text) {
    QxcActionAPI(deviceUuid, action, text, kRebootModeNone);
}

void ZNBService::QxcAction(const std::string& deviceUuid, QXC_ACTION_DEF action,
                           REBOOT_MODE_DEF mode) {
    QxcActionAPI(deviceUuid, action, std::string(), mode);
}

void ZNBService::HandleQxcActionAPIResult(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        CheckResult(reply, code);
        // An expired sign-in without "messages" passes the common handling
        // (which renews or ends the sign-in), yet the service did not carry
        // the action out: it must not read as done.
        if (code == 41405 || code == 41406)
            throw std::string(kSessionExpiredText);
        return;
    }
    LOG_INFO("HandleQxcActionAPIResult Success");
    if (action_code_ == kQxcActionDelete) {
        // The deleted computer's windows close before the list loses it.
        CallMainWindow(Qt::QueuedConnection, [value = action_target_uuid_](IServiceHost& w) {
            w.PresentersClose_slot(value);
        });
        CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.RefreshQxsList_slot(); });
    } else if (action_code_ == kQxcActionRename) {
        CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.RefreshQxsList_slot(); });
    }
}

void ZNBService::HandleUnlinkQxcAPIResult(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        CheckResult(reply, code);
        return;
    }
    LOG_INFO("HandleUnlinkQxcAPIResult Success");
}

// ---- Forced disconnect ----

bool ZNBService::ForceDisconnectQxc() {
    // The target is this prompt's only: a later prompt, maybe for another
    // computer, chooses its own.
    struct Clear {
        std::string& target;
        ~Clear() { target.clear(); }
    } clear{force_disconnect_uuid_};
    try {
        ForceDisconnectQxcAPI();
        return true;
    } catch (const std::string& text) {
        CallMainWindow(Qt::QueuedConnection, [text](IServiceHost& w) { w.ShowErrorDialog(text); });
        return false;
    }
}

void ZNBService::HandleForceDisconnectAPIResult(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        CheckResult(reply, code);
        return;
    }
    LOG_INFO("Force disconnect QXC success");
}

// ---- Password reset ----

void ZNBService::ResetPasswordAPI(const std::string& account) {
    RunOwnRequest(RequestKind::kResetPassword, "ResetPasswordAPI", kAuthBearer, [&] {
        // Base64 holds "+", "/" and "=": encoded, it stays one path segment.
        const std::string encoded = QByteArray::fromStdString(account).toBase64().toStdString();
        curl_.Get(RestBaseUrl() + kApiUserResetpw + "/" + PercentEncode(encoded));
    });
}

bool ZNBService::ResetPassword(const std::string& account) {
    try {
        ResetPasswordAPI(account);
        return true;
    } catch (const std::string& text) {
        CallMainWindow(Qt::QueuedConnection, [text](IServiceHost& w) { w.ShowErrorDialog(text); });
        return false;
    }
}

void ZNBService::HandleResetPasswordAPIResult(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        CheckResult(reply, code);
        return;
    }
    LOG_INFO("HandleResetPasswordAPIResult Success");
}

// ---- Favourites ----

void ZNBService::ApplyFavorites(const FavoriteSet& set, bool add, bool clearFirst, bool notify) {
    QPointer<ZNBService> self(this);
    // The main window's favourites are widgets: they change on its thread.
    CallMainWindow(Qt::QueuedConnection, [self, set, add, clearFirst, notify](IServiceHost& w) {
        const bool held = notify && w.HasFavoriteComputers();
        w.UpdateFavoriteComputers(set, add, clearFirst);
        if (held && self)
            Q_EMIT self->onUserPreferenceRetrieved();
    });
}

void ZNBService::HandleUserPreferenceAPIResult(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        // Lower results of the preference replies mean nothing to act on.
        if (code >= 40000)
            HandleErrorResult(reply, code);
        return;
    }
    if (!Has(reply, "data"))
        return;
    const QJsonObject data = reply.value("data").toObject();
    if (const std::optional<uint64_t> version = Version(data, "version"))
        preference_version_ = *version;
    if (!Has(data, "favor_computers"))
        return;
    // An empty list is the account's answer too: no favourites (the last
    // one may have been removed on another computer).
    const FavoriteSet set = UuidSet(data.value("favor_computers"));
    ApplyFavorites(set, true, true, true);
}

void ZNBService::UpdateUserPreferenceAPI(std::string uuid, bool update) {
    const RequestKind kind = update ? RequestKind::kAddFavorite : RequestKind::kRemoveFavorite;
    try {
        std::lock_guard<IoMutex> lock(request_mutex_);
        PrepareRequest(kind, "UpdateUserPreferenceAPI", kAuthBearer);
        favourite_uuid_ = uuid;
        struct Clear {
            std::string& target;
            ~Clear() { target.clear(); }
        } clear{favourite_uuid_};
        DispatchRequest(kind);
    } catch (const std::string& text) {
        // The star goes back to what the service holds: a refused add
        // removes it, a refused removal puts it back.
        ApplyFavorites({uuid}, !update, false, false);
        CallMainWindow(Qt::QueuedConnection, [text](IServiceHost& w) { w.ShowErrorDialog(text); });
    }
}

void ZNBService::HandleUpdateUserPreferenceAPIResult(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        if (code >= 40000)
            HandleErrorResult(reply, code);
        return;
    }
    if (!Has(reply, "data"))
        return;
    const QJsonObject data = reply.value("data").toObject();
    const std::optional<uint64_t> previous = Version(data, "previous_version");
    const bool refetch = previous && preference_version_ < *previous;
    if (const std::optional<uint64_t> version = Version(data, "version"))
        preference_version_ = *version;
    if (refetch) {
        // Another client changed the favourites meanwhile: take them whole.
        LOG_INFO("Udpate preference due to previous version code changed");
        RunFollowUpRequest("UserPreferenceAPI", [this] { UserPreferenceAPI(); });
        return;
    }
    const bool add = JsonText(data.value("action")) != "rm_favor_computers";
    if (!Has(data, "updated_computers"))
        return;
    const FavoriteSet set = UuidSet(data.value("updated_computers"));
    if (!set.empty())
        ApplyFavorites(set, add, false, false);
}
