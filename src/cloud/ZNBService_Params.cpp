// The key=value parameters of every request kind.
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "core/ClientData.h"
#include "cloud/ZNBService.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "common/SettingsCipher.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "constants/LookupConstants.h"

namespace {

using Params = std::unordered_map<std::string, std::string>;

// The first value of a key stays.
void Add(Params& params, const std::string& key, const std::string& value) {
    // emplace does nothing when the key is already there, so the order of Add calls decides which
    // value is sent. Kind 6 below depends on this.
    params.emplace(key, value);
}

// The longest int, -2147483648, needs 11 characters and the terminator, so 16 bytes always hold
// the result.
std::string Decimal(int value) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%d", value);
    return buf;
}

// Falls back to false both when the settings object is already gone and when the key was never
// stored.
bool KeepLoginSetting() {
    auto settings = GetUserSettings().lock();
    return settings && settings->Value(QStringLiteral("KeepLogin"), false).toBool();
}

}  // namespace

// Picks the parameters by the numeric value of the request kind and takes their values from
// members that the calling methods fill beforehand, as ReportUploadLogResult does with the session
// code and result. Building is not free of side effects: kind 0 clears trust_flag_ and kind 5
// resets the stored session type, so a second call for the same request can give different
// parameters.
std::string ZNBService::BuildRequestParams(RequestKind kind) {
    Params params;
    const std::string& uuid = device_id_;
    // May be null when the client data is gone. Each use below checks it and otherwise goes on
    // with default values or leaves the parameter out.
    auto data = GetClientData().lock();
    const int listKind = token_record_.server.kind;

    // Shared by kinds 6 and 7. Because Add keeps the first value, a caller can put its own
    // dev_uuid in before running this.
    auto addKind7 = [&] {
        Add(params, "dev_uuid", uuid);
        Add(params, "version", PercentEncode(GetUserAgent()));
        Add(params, "build_mode", "official");
    };

    switch (static_cast<int>(kind)) {
        case 0: {  // sign-in
            // One reading of each field the user may be typing into.
            const std::string password = password_;
            // The local copies keep the tests and the values sent in step: refreshToken is looked
            // at for auto_login and again when the token itself is added.
            const std::string ssoToken = xauth_token_;
            const std::string refreshToken = refresh_token_;
            Add(params, "email", PercentEncode(account_name_.Get().toStdString()));
            const bool hostline = IsHostline();
            std::string cipher;
            // The cipher and the key number belong together: the number goes out as auth_i so that
            // the receiver can tell which key was used. Both stay unused when an SSO token or the
            // link's own password is sent.
            const int keyNumber = EncryptWithKeyIndex(password, cipher, hostline ? 3 : 2);
            std::unordered_map<std::string, std::string> launch;
            if (data)
                launch = data->GetUriParams();
            // A link's password is already enciphered by whoever made the
            // link: it goes unchanged with the link's key number, but only
            // when it is the password being sent. A password typed or saved
            // here is always enciphered.
            bool launchCredentials = false;
            int launchId = 0;
            auto mode = launch.find("auth_m");
            auto id = launch.find("auth_i");
            auto linkPassword = launch.find("password");
            // The link's credentials count only if auth_m is E3, auth_i is a whole decimal number
            // and the link's password equals the one being sent. With auth_i "7" and an equal
            // password, launchId becomes 7 and the password goes out as it is. If the user has
            // typed another password, the fresh cipher and keyNumber are used.
            if (mode != launch.end() && mode->second == "E3" && id != launch.end()) {
                const std::optional<int32_t> number = ReadWholeDecimal(id->second);
                if (!number) {
                    LOG_WARN("launch parameter auth_i is not a decimal number, ignored");
                } else if (linkPassword == launch.end() || linkPassword->second != password) {
                    LOG_INFO("launch parameter auth_m E3 ignored: the password is not the link's");
                } else {
                    launchId = *number;
                    launchCredentials = true;
                }
            }
            // An SSO token takes precedence over any password. It is sent without auth_i, as no
            // key was applied to it.
            if (!ssoToken.empty()) {
                Add(params, "password", PercentEncode(ssoToken));
                Add(params, "auth_m", "sso");
            } else {
                std::string authMode = "E1";
                if (hostline)
                    authMode = launchCredentials ? "E3" : "E2";
                // Source and auth_i must switch on the same flag, since a cipher paired with
                // another key's number could not be deciphered.
                const std::string& source = launchCredentials ? password : cipher;
                Add(params, "password", PercentEncode(source));
                Add(params, "auth_i", Decimal(launchCredentials ? launchId : keyNumber));
                Add(params, "auth_m", authMode);
            }
            Add(params, "os", "6");
            Add(params, "dev_uuid", uuid);
            Add(params, "dev_name", host_name_);
            // A refresh token turns auto_login on even when the setting is off, so for the token
            // parameter below only its presence matters.
            const bool autoLogin = KeepLoginSetting() || !refreshToken.empty();
            Add(params, "auto_login", autoLogin ? "1" : "0");
            Add(params, "capability_hex", CapabilityHex(kClientCapabilityBits).toStdString());
            if (GetTwoSVState() != 2) {
                Add(params, "security_method", Decimal(two_sv_method_));
                Add(params, "security_code", two_sv_code_);
                Add(params, "security_trust", trust_flag_ ? "1" : "0");
                // The trust choice is good for one sign-in request; the next one sends 0 unless
                // the flag is set again.
                trust_flag_ = false;
            }
            if (autoLogin && !refreshToken.empty())
                Add(params, "refresh_token", refreshToken);
            break;
        }
        case 1: {  // client registration
            Add(params, "dev_uuid", uuid);
            Add(params, "name", host_name_);
            Add(params, "platform", PercentEncode(os_name_));
            Add(params, "macaddr", mac_address_);
            Add(params, "capability_hex", CapabilityHex(kClientCapabilityBits).toStdString());
            if (IsHostline() && data) {
                const LoginInfo login = data->GetLoginInfo();
                Add(params, "on_premise_host",
                    PercentEncode(login.hostline_host + ":" + Decimal(login.hostline_port)));
            }
            Add(params, "infra_gen_status", Decimal(static_cast<int>(GetInfraGenStatus())));
            break;
        }
        case 2:
            Add(params, "dev_uuid", uuid);
            break;
        case 3:
            Add(params, "dev_uuid", uuid);
            Add(params, "share_mode", "1");
            Add(params, "simple_mode", "2");
            Add(params, "category", "3");
            break;
        case 5: {  // service token
            Add(params, "dev_uuid", uuid);
            // Kind 3 gives 8 and kind 0 gives 4. For other kinds the share token decides: 3 when
            // there is one, 4 when it is empty.
            int category = 4;
            if (listKind == 3)
                category = 8;
            else if (listKind != 0)
                category = token_record_.server.share_token.empty() ? 4 : 3;
            Add(params, "category", Decimal(category));
            SessionLogValues values;
            if (data)
                values = data->GetSessionLogValues();
            Add(params, "multi_session", values.session_type == 2 ? "file" : "remote");
            if (data) {
                // Reset only after multi_session has been read from it. A file session is thus
                // announced once, and later requests say "remote" until the type is set to 2
                // again.
                values.session_type = 0;
                data->SetSessionLogValues(values);
            }
            break;
        }
        case 6:
            // Must come before addKind7, whose own dev_uuid is then ignored: the request names the
            // server's device, not this client.
            Add(params, "dev_uuid", token_record_.server.dev_uuid);
            Add(params, "category", Decimal(listKind == 3 ? 8 : listKind == 0 ? 4 : 3));
            addKind7();
            break;
        case 7:
            addKind7();
            break;
        case 8:
            Add(params, "purpose", "signin");
            Add(params, "dev_uuid", uuid);
            Add(params, "email", PercentEncode(account_name_.Get().toStdString()));
            Add(params, "version", PercentEncode(GetUserAgent()));
            break;
        case 9: {  // session log
            SessionLogValues values;
            ConnectionInfo current;
            bool feature94 = false;
            if (data) {
                values = data->GetSessionLogValues();
                current = data->GetCurrentConnection();
                feature94 = data->HasFeatureBit(94);
            }
            // Log mode 2 matters only for list kinds other than 3 and 0: kind 1 with mode 2 gives
            // 13, while kind 3 gives 8 in any mode.
            int category = listKind == 3   ? 8
                           : listKind == 0 ? 4
                                           : (values.log_mode == 2 ? 13 : 3);
            char buf[16];
            std::snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(category));
            Add(params, "category", buf);
            // Option 11 needs both the feature bit and the log flag; without client data the bit
            // counts as missing and 6 is sent.
            Add(params, "option", feature94 && values.log_flag ? "11" : "6");
            Add(params, "progress", "2");
            Add(params, "qxc_dev_uuid", uuid);
            Add(params, "qxs_dev_uuid", current.server.dev_uuid);
            char id[32];
            std::snprintf(id, sizeof(id), "%lu", static_cast<unsigned long>(values.session_id));
            Add(params, "session_id", id);
            Add(params, "result", "1");
            break;
        }
        case 10:
            Add(params, "email", PercentEncode(account_name_.Get().toStdString()));
            Add(params, "dev_uuid", uuid);
            Add(params, "refresh_token", refresh_token_);
            break;
        case 11:
            Add(params, "action_code", PercentEncode(ActionCodeText(action_code_)));
            Add(params, "dev_uuid", PercentEncode(action_target_uuid_));
            // action_text_ serves as either the new name or the note, so the action code decides
            // under which key it is sent.
            if (action_code_ == kQxcActionRename)
                Add(params, "name", PercentEncode(action_text_));
            if (action_code_ == kQxcActionNote)
                Add(params, "note", PercentEncode(action_text_));
            // The mode is left out unless GetRebootMode maps the stored value to a positive
            // number.
            if (GetRebootMode(reboot_mode_) > 0)
                Add(params, "mode", Decimal(GetRebootMode(reboot_mode_)));
            break;
        case 13:
            Add(params, "dev_uuid", uuid);
            // Needs no encoding, because UploadLogRequest lets only 1 and 2 through and stores
            // them as digits.
            Add(params, "reason", upload_reason_);
            // User text: encoded like every other free text.
            if (!upload_comment_.empty())
                Add(params, "comment", PercentEncode(upload_comment_));
            break;
        case 15:
            Add(params, "dev_uuid", uuid);
            Add(params, "session_code", PercentEncode(upload_session_code_));
            Add(params, "result", Decimal(upload_result_));
            break;
        case 18:
            Add(params, "product_code", "ZNB02");
            Add(params, "dev_uuid", uuid);
            break;
        case 21:
            Add(params, "method", "sso");
            Add(params, "email", PercentEncode(account_name_.Get().toStdString()));
            Add(params, "dev_uuid", uuid);
            break;
        case 22:
        case 23:
            Add(params, "email", PercentEncode(account_name_.Get().toStdString()));
            Add(params, "dev_uuid", uuid);
            Add(params, "xauth_session_id", xauth_session_id_);
            break;
        case 25:
            // With no device set, the request goes out without parameters.
            if (!force_disconnect_uuid_.empty())
                Add(params, "qxc_dev_uuid", PercentEncode(force_disconnect_uuid_));
            break;
        case 31:
            Add(params, "add_favor_computers", PercentEncode(favourite_uuid_));
            break;
        case 32:
            Add(params, "rm_favor_computers", PercentEncode(favourite_uuid_));
            break;
        // Kinds not listed have no parameters, so an empty map is joined.
        default:
            break;
    }
    // The map is unordered, so the order of the pairs in the result must not be relied on.
    return JoinQueryParams(params);
}
