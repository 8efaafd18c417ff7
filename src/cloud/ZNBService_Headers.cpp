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

// The switch picks the first scheme to try. A Bearer request without an access token falls back to
// T1, and T1 without a cached line or auth token falls back to E1, so the line sent can differ
// from the kind asked for. An unknown kind sends no Authorization line.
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
                // A held line that is set but empty means there was nothing to authorize with when
                // it was taken. The request then goes out without the header instead of picking up
                // whatever credentials are current now.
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
    curl_.AddHeader("Authorization: Basic " + Base64(account_email_.Get() + ":" + password_.Get()));
}

// An empty result means that no line can be built, because the email, the password or the cipher
// text is missing. Callers must test for that before adding a header. The number returned by the
// encryption goes in front of the cipher text, as in "E1:3 <cipher>".
std::string ZNBService::E1AuthorizationLine() const {
    const std::string email = account_email_;
    const std::string password = password_;
    if (email.empty() || password.empty())
        return std::string();
    std::string cipher;
    const int key = EncryptWithKeyIndex(Base64(email + ":" + password), cipher, 2);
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
    // E1 is used only when both are empty: a cached line still serves after the auth token is
    // gone.
    if (t1_cache_.empty() && auth_token_.empty()) {
        AddE1Authorization();
        return;
    }
    // Computed once; later auth tokens do not change it until the
    // credentials are cleared.
    std::string line = t1_cache_;
    if (line.empty()) {
        // Email and token are joined by a colon before encoding, so "a" and "b" give "YTpi".
        line = Base64(account_email_.Get() + ":" + auth_token_.Get());
        t1_cache_ = line;
    }
    curl_.AddHeader("Authorization: T1 " + line);
}

void ZNBService::AddBearerAuthorization() {
    const std::string token = access_token_;
    if (token.empty()) {
        AddT1Authorization();
        return;
    }
    curl_.AddHeader("Authorization: Bearer " + token);
}

std::string ZNBService::HeldBearerAuthorization() const {
    // The same choice AddBearerAuthorization makes, without filling the T1
    // cache.
    const std::string token = access_token_;
    // The order matters: access token, cached T1 line, auth token, then E1.
    if (!token.empty())
        return "Authorization: Bearer " + token;
    const std::string t1 = t1_cache_;
    if (!t1.empty())
        return "Authorization: T1 " + t1;
    const std::string authToken = auth_token_;
    if (!authToken.empty())
        return "Authorization: T1 " + Base64(account_email_.Get() + ":" + authToken);
    return E1AuthorizationLine();
}
