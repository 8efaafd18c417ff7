// Header lines and the Authorization line of every REST request.
#include <QByteArray>

#include "cloud/ZNBService.h"
#include "common/SettingsCipher.h"
#include "common/SystemQuery.h"

namespace {

std::string Base64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

}  // namespace

void ZNBService::SetHeaders(int kind, const std::string& contentSubtype) {
    curl_.AddHeader("Content-Type: application/" + contentSubtype);
    curl_.AddHeader("User-Agent: " + GetUserAgent());
    switch (kind) {
        case kAuthBasic:
            AddBasicAuthorization();
            break;
        case kAuthE1:
            AddE1Authorization();
            break;
        case kAuthT1:
            AddT1Authorization();
            break;
        case kAuthBearer:
            // A request made for credentials that are cleared meanwhile
            // carries the line taken while they were held.
            if (held_authorization_) {
                if (!held_authorization_->empty())
                    curl_.AddHeader(*held_authorization_);
            } else {
                AddBearerAuthorization();
            }
            break;
        default:
            break;
    }
    curl_.AddHeader("X-VN-DevUUID: " + device_id_);
    curl_.AddHeader("Date: " + FormatHttpDate());
    curl_.AddHeader("Accept-Language: " + GetUiLanguage());
}

void ZNBService::AddBasicAuthorization() {
    curl_.AddHeader("Authorization: Basic " + Base64(account_email_ + ":" + password_));
}

std::string ZNBService::E1AuthorizationLine() const {
    if (account_email_.empty() || password_.empty())
        return std::string();
    std::string cipher;
    const int key = EncryptWithKeyIndex(Base64(account_email_ + ":" + password_), cipher, 2);
    if (cipher.empty())
        return std::string();
    return "Authorization: E1:" + std::to_string(key) + " " + cipher;
}

void ZNBService::AddE1Authorization() {
    const std::string line = E1AuthorizationLine();
    if (!line.empty())
        curl_.AddHeader(line);
}

void ZNBService::AddT1Authorization() {
    if (t1_cache_.empty() && auth_token_.empty()) {
        AddE1Authorization();
        return;
    }
    // Computed once; later auth tokens do not change it until the
    // credentials are cleared.
    if (t1_cache_.empty())
        t1_cache_ = Base64(account_email_ + ":" + auth_token_);
    curl_.AddHeader("Authorization: T1 " + t1_cache_);
}

void ZNBService::AddBearerAuthorization() {
    if (access_token_.empty()) {
        AddT1Authorization();
        return;
    }
    curl_.AddHeader("Authorization: Bearer " + access_token_);
}

std::string ZNBService::HeldBearerAuthorization() const {
    // The same choice AddBearerAuthorization makes, without filling the T1
    // cache.
    if (!access_token_.empty())
        return "Authorization: Bearer " + access_token_;
    if (!t1_cache_.empty())
        return "Authorization: T1 " + t1_cache_;
    if (!auth_token_.empty())
        return "Authorization: T1 " + Base64(account_email_ + ":" + auth_token_);
    return E1AuthorizationLine();
}
