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
            AddBearerAuthorization();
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

void ZNBService::AddE1Authorization() {
    if (account_email_.empty() || password_.empty())
        return;
    std::string cipher;
    const int key = EncryptWithKeyIndex(Base64(account_email_ + ":" + password_), cipher, 2);
    if (cipher.empty())
        return;
    curl_.AddHeader("Authorization: E1:" + std::to_string(key) + " " + cipher);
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
