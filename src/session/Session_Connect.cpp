// The connect sequence of a session: credentials and their saved values,
// the relay client and its probe, the multi-session and streamer
// authentication, and the relay details of extra connections. All of it runs
// on the thread that starts the session, except RequestNewSessionInfo (the
// file-transfer and USB threads) and ParseRelayInfo (the receive thread).
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRect>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cloud/KibanaConnect.h"
#include "common/LoginInfo.h"
#include "common/AppDir.h"
#include "common/DeviceIdentity.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "common/SettingsCipher.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "ftc/DataChannelProcesser.h"
#include "p2p/ConnectionMgr.h"
#include "session/Session.h"
#include "transport/RelayInfo.h"
#include "transport/RelayParsers.h"
#include "transport/RelayProtocol.h"
#include "transport/SslClient.h"
#include "transport/WebSocketClient.h"
#include "cloud/RestLogMask.h"

using namespace sessionwire;

namespace {

// Results that the connect steps return to their caller; 0 means success. RequestPassword gives
// the first two, and kAuthTooLong also serves as the result for an unknown streamer answer.
constexpr int kDialogCancelled = 9;
constexpr int kSessionRejected = 315;
constexpr int kNoRecord = 343;
constexpr int kAuthTooLong = 378;
constexpr int kWaitingForUser = 372;
constexpr int kNoNewSessionAnswer = 396;
// A received frame's payload may be as long as the header allows.
constexpr size_t kReplyBufferSize = 65536;
// Counted on NowMs(), so a little over 20 seconds from the moment the request has been sent.
constexpr int64_t kNewSessionDeadlineMs = 20010;
// The pause between two authentication rounds is 30 steps of 100 ms, so 3 seconds, cut into steps
// so that a stopping session leaves it early.
constexpr int kWaitStepMs = 100;
constexpr int kWaitSteps = 30;

// The index is the session kind: 1 gives "remote", 3 gives "chat". A kind of 9 or more gives the
// empty text instead of reading past the table.
const char* KindText(unsigned kind) {
    static const char* const kTexts[] = {"",          "remote", "file",         "chat", "cmpt",
                                         "diagnosis", "fileop", "premium_tool", "ssh"};
    return kind < 9 ? kTexts[kind] : "";
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Gives an empty name once the client data is gone, so callers need no check of their own. The
// settings group and the display name both build on this.
std::string SignedInAccount() {
    auto data = GetClientData().lock();
    return data ? data->GetLoginInfo().account_name : std::string();
}

// An answer member as a number, whether the agent sent a number or a text.
int JsonInt(const QJsonObject& o, const char* key, int fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    // A number with a fraction becomes 0 here, not the fallback, because toInt() has its own
    // default.
    if (v.isDouble())
        return v.toInt();
    // The text must be a whole decimal number: "12" gives 12, while "12x" or an empty text gives
    // the fallback.
    if (v.isString()) {
        bool ok = false;
        const int n = v.toString().toInt(&ok);
        return ok ? n : fallback;
    }
    return fallback;
}

// A missing member and one that is not a text both give the empty string, so callers test for
// empty only.
std::string JsonText(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toStdString() : std::string();
}

// The 20 digest bytes are written as hex text because this value travels as a JSON member.
std::string Sha1Hex(const std::string& text) {
    uint8_t digest[20];
    Sha1::Final(text.data(), static_cast<int>(text.size()), digest);
    return BytesToHexString(digest, sizeof digest);
}

// The text with every occurrence of the secret replaced by its masked form.
std::string MaskedIn(std::string text, const std::string& secret) {
    // An empty search text is found at every position, so without this test the loop below would
    // insert masks without end.
    if (secret.empty())
        return text;
    const std::string masked = MaskSecret(secret);
    // The search goes on behind the inserted mask. If the mask still held the secret, starting
    // again at the same place would never finish.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + masked.size()))
        text.replace(at, secret.size(), masked);
    return text;
}

}  // namespace

// ---- Identity, settings and policy ----

void Session::EnsureClientIdentity() {
    // The identity is read once per session and then kept. Methods that use clientUuid or
    // clientDeviceName call this first.
    if (clientIdentitySet)
        return;
    clientUuid = GetDeviceUuid();
    clientDeviceName = GetHostName();
    clientIdentitySet = true;
}

// The settings group follows the signed-in account, so values saved under one account are looked
// up under that account's group again.
QString Session::AccountGroup() const { return UserSettings::AccountGroup(SignedInAccount()); }

// Reads one yes/no policy. Groups 'A' and 'B' have their own lookup and any other letter goes to
// group C. The fallback holds when the client data is gone or the policy is not found.
bool Session::PolicyFlag(char group, int item, bool fallback) const {
    auto data = GetClientData().lock();
    if (!data)
        return fallback;
    QJsonValue value(fallback);
    bool found = false;
    switch (group) {
    case 'A': found = data->CheckPolicyA(item, value); break;
    case 'B': found = data->CheckPolicyB(item, value); break;
    default: found = data->CheckPolicyC(item, value); break;
    }
    // A policy that is found but is not a boolean counts as not set, so a number or a text there
    // cannot switch anything.
    return found && value.isBool() ? value.toBool() : fallback;
}

void Session::ConnectSleep(int ms) {
    // The sleep function is copied under timingMutex and called after the lock is released. A long
    // sleep therefore does not block others that need timingMutex.
    std::function<void(int)> sleep;
    {
        std::lock_guard<std::mutex> lock(timingMutex);
        sleep = timing.sleepMs;
    }
    if (sleep) {
        sleep(ms);
        return;
    }
    std::unique_lock<std::mutex> lock(watchMutex);
    // The predicate is tested before the first wait too, so a session that is already stopping
    // does not sleep at all. Otherwise the wait ends after ms or when a wake-up finds Stopping()
    // true.
    watchWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Stopping(); });
}

// ---- Credentials ----

int Session::RequestPassword(int retryValue) {
    // Decides from force_auth, qapMode and the last streamer answer whether the user must be
    // asked. 0 means connParam holds what the next attempt sends, kDialogCancelled that the user
    // gave up or no host answered, kSessionRejected that the last refusal was final. lastAuthAck
    // comes from DoAuthCheckResponse.
    const bool retry = retryValue != 0;
    const uint8_t forceAuth = connectionInfo.server.force_auth;
    const std::weak_ptr<Session> self = weak_from_this();
    // Cleared for every request, because the save methods delete stored values when these flags
    // are set and "save" is off. A flag left from an earlier dialog would delete values the user
    // did not touch this time.
    securityCodeFromDialog = false;
    osCredentialsFromDialog = false;
    const std::string ownAccountText = "You entered your Corvantis Account.";
    const std::string ownAccountDetails =
        "Instead, enter your remote computer credentials as if you were sitting in front of the "
        "remote computer.";

    // Shows the dialog and then fetches its result in a second host call. The fields go into
    // connParam even after a cancel, but osCredentialsFromDialog is set only when the user
    // confirmed.
    auto showOsDialog = [&](const std::string& errMsg, const std::string& errDetails) {
        CallHost([&](ISessionHost& host) {
            host.RenderWindow_ShowOSCDialog(self, retry, errMsg, errDetails);
        });
        std::string user, password, domain;
        bool save = false;
        // Starts as true, so a host that leaves the value unset counts as a cancel.
        bool cancelled = true;
        if (!CallHost([&](ISessionHost& host) {
                host.GetOSCDialogResult(self, user, password, domain, save, cancelled);
            }))
            return kDialogCancelled;
        connParam.osAcct = user;
        connParam.osPwd = password;
        connParam.osDomain = domain;
        connParam.osSaveCredentials = save;
        osCredentialsFromDialog = !cancelled;
        return cancelled ? kDialogCancelled : 0;
    };

    if (qapMode == 0) {
        // Bit 0x08 asks for an operating system account and bit 0x04 for a security code. With
        // 0x08 set this block returns on every path, so the code is not asked for as well.
        if (forceAuth & 0x08) {
            // A reject ends the attempt unless the error code is 4, 5 or 6. With those, the answer
            // is treated as 12, so the account dialog opens below and shows the agent's message.
            if (lastAuthAck == 1) {
                if (authErrorCode != 4 && authErrorCode != 5 && authErrorCode != 6) {
                    LOG_DEBUG("[{}({})][Auth] Break auth due to ACK_AUTH_REJECT", computerName,
                              deviceId);
                    return kSessionRejected;
                }
                // The account must change its password: ask again.
                lastAuthAck = 12;
            }
            // After answer 13 only the personal code is asked for again. The account fields in
            // connParam stay as they were for the next attempt.
            if (lastAuthAck == 13) {
                bool ok = false;
                std::string code = connParam.personalCode;
                if (!CallHost([&](ISessionHost& host) {
                        host.RenderWindow_ShowPSCDialog(self, ok, code, retry);
                    }) ||
                    !ok)
                    return kDialogCancelled;
                connParam.personalCode = code;
                return 0;
            }
            if (PolicyFlag('B', 4, false))
                LoadOSCredentials();
            // Saved credentials go out without a dialog, except after answer 12, which means these
            // very credentials were refused. Skipping that test would send the same wrong password
            // again.
            if (connParam.osSaveCredentials && !connParam.osAcct.empty() && lastAuthAck != 12)
                return 0;
            std::string errMsg, errDetails;
            if (lastAuthAck == 12) {
                // The user typed the account of this program instead of one of the remote
                // computer, so the dialog explains the mix-up rather than repeating the agent's
                // message.
                if (connParam.osAcct == SignedInAccount()) {
                    errMsg = ownAccountText;
                    errDetails = ownAccountDetails;
                } else if (!authErrorMessage.empty()) {
                    errMsg = authErrorMessage;
                }
            }
            return showOsDialog(errMsg, errDetails);
        }
        if (forceAuth & 0x04) {
            if (PolicyFlag('B', 5, false) && !retry && !LoadSecurityCode())
                return 0;  // the launch link gave the code
            // The dialog is skipped only for a saved, non-empty code that has not just been
            // rejected. After a reject it opens even when the code is saved.
            if (!connParam.saveSecurityCode || connParam.securityCode.empty() ||
                lastAuthAck == 1) {
                // The result of this call is not needed: when there is no host, the fetch below
                // fails and ends the request as a cancel.
                CallHost([&](ISessionHost& host) {
                    host.RenderWindow_ShowSecurityCodeDialog(self, retry);
                });
                std::string code;
                bool save = false;
                bool cancelled = true;
                if (!CallHost([&](ISessionHost& host) {
                        host.GetSecurityCodeDialogResult(self, code, save, cancelled);
                    }))
                    return kDialogCancelled;
                connParam.securityCode = code;
                connParam.saveSecurityCode = save;
                // The code and the save choice are already stored here, but securityCodeFromDialog
                // stays false after a cancel, so SaveSecurityCode does not take the cancelled
                // dialog as a wish to forget the code.
                if (cancelled)
                    return kDialogCancelled;
                securityCodeFromDialog = true;
            }
        }
        return 0;
    }

    // Attended support: credentials only when the supporter connects as
    // administrator of a Windows computer.
    if (!((qapMode & 2) && connectionInfo.server.os == 5))
        return 0;
    // From here on the previous answer decides: 1 ends the attempt, 12, 17, 18 and 20 point to a
    // problem with the account, and anything else accepts an account name that is already there.
    LOG_INFO("[{}({})][Auth QAP] As admin request AR({}).", computerName, deviceId, lastAuthAck);
    if (lastAuthAck == 1) {
        LOG_INFO("[{}({})][Auth QAP] Break due to ACK_AUTH_REJECT", computerName, deviceId);
        return kSessionRejected;
    }
    const bool askAgain =
        lastAuthAck == 12 || lastAuthAck == 17 || lastAuthAck == 18 || lastAuthAck == 20;
    // On a first attempt an account name that is already present is used as it is, without asking.
    if (!askAgain && !connParam.osAcct.empty()) {
        LOG_INFO("[{}({})][Auth QAP] AR({})", computerName, deviceId, lastAuthAck);
        return 0;
    }
    std::string errMsg, errDetails;
    // Each answer gets its own hint, because the user has to change something different each time:
    // the password, the account, the form of the name, or a blank password.
    switch (lastAuthAck) {
    case 12:
        if (connParam.osAcct == SignedInAccount()) {
            errMsg = ownAccountText;
            errDetails = ownAccountDetails;
        } else {
            errMsg = "Your user name or password is incorrect. Please try again.";
        }
        break;
    case 17: errMsg = "The user account is not an administrator. Please try again."; break;
    case 18:
        errMsg =
            "To connect as admin, please use your account name and try again. Display name is "
            "not supported.";
        break;
    case 20:
        errMsg = "This action requires an account with a non-blank password. Please try again.";
        break;
    default: break;
    }
    // The dialog is left out only when the credentials are marked as saved and both name and
    // password are present.
    if (!connParam.osSaveCredentials || connParam.osAcct.empty() || connParam.osPwd.empty())
        return showOsDialog(errMsg, errDetails);
    return 0;
}

bool Session::LoadSecurityCode() {
    // A code from the launch link wins over a stored one and leaves the save flag as it was. The
    // result is true only when the settings were read; on false, RequestPassword goes on without a
    // dialog.
    auto it = launchParams.find("securitycode");
    if (it != launchParams.end()) {
        connParam.securityCode = it->second;
        return false;
    }
    auto settings = GetUserSettings().lock();
    if (!settings)
        return false;
    const QString group = AccountGroup();
    const QString dev = Q(deviceId);
    std::string plain;
    DecryptFromBase64(
        settings->Value(UserSettings::ComputerKey(group, "SecurityCode", dev)).toString().toStdString(),
        plain);
    connParam.securityCode = plain;
    // The flag is read along with the code because RequestPassword needs both: a code whose flag
    // is missing or false still opens the dialog.
    connParam.saveSecurityCode =
        settings->Value(UserSettings::ComputerKey(group, "saveSecurityCode", dev), false).toBool();
    return true;
}

bool Session::SaveSecurityCode() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return true;
    const QString group = AccountGroup();
    const QString dev = Q(deviceId);
    const QString codeKey = UserSettings::ComputerKey(group, "SecurityCode", dev);
    const QString flagKey = UserSettings::ComputerKey(group, "saveSecurityCode", dev);
    // There are three cases: "save" is on and the code is stored encrypted, "save" was cleared in
    // the dialog and the stored code is removed, or the code came from elsewhere and the settings
    // stay untouched.
    if (connParam.saveSecurityCode) {
        std::string text;
        EncryptToBase64(connParam.securityCode, text);
        settings->SetValue(codeKey, Q(text));
        settings->SetValue(flagKey, true);
    } else if (securityCodeFromDialog) {
        // The user cleared "save" for a code the agent accepted: forget it.
        settings->Remove(codeKey);
        settings->Remove(flagKey);
    }
    return true;
}

bool Session::LoadOSCredentials() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return false;
    // Stored values sit under a key made of the account group, the value's name and the device id,
    // so each remote computer has its own credentials per account group.
    const QString group = AccountGroup();
    const QString dev = Q(deviceId);
    // Fills one field from its encrypted setting, but only if it is still empty. What the user
    // typed for this session is therefore not replaced by an older stored value.
    auto load = [&](std::string& field, const char* name) {
        if (!field.empty())
            return;  // typed in this session
        DecryptFromBase64(
            settings->Value(UserSettings::ComputerKey(group, name, dev)).toString().toStdString(),
            field);
    };
    load(connParam.osDomain, "oSDomain");
    load(connParam.osAcct, "osAcct");
    load(connParam.osPwd, "osPwd");
    connParam.osSaveCredentials =
        settings->Value(UserSettings::ComputerKey(group, "osSaveCredentials", dev), false).toBool();
    return true;
}

bool Session::SaveOSCredentials() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return true;
    const QString group = AccountGroup();
    const QString dev = Q(deviceId);
    // One table serves both storing and removing, so the two cannot drift apart. The names must
    // stay equal to those LoadOSCredentials reads, including the unusual case of "oSDomain", or
    // saved values are no longer found.
    const std::pair<const char*, const std::string*> fields[] = {
        {"oSDomain", &connParam.osDomain}, {"osAcct", &connParam.osAcct}, {"osPwd", &connParam.osPwd}};
    const QString flagKey = UserSettings::ComputerKey(group, "osSaveCredentials", dev);
    if (connParam.osSaveCredentials) {
        for (const auto& f : fields) {
            std::string text;
            EncryptToBase64(*f.second, text);
            settings->SetValue(UserSettings::ComputerKey(group, f.first, dev), Q(text));
        }
        // Written after the three values. LoadOSCredentials reads it back, and RequestPassword
        // skips the dialog only when it is true.
        settings->SetValue(flagKey, true);
    } else if (osCredentialsFromDialog) {
        // All three values go together with the flag, so no password stays behind without its
        // account. Credentials that did not come from the dialog leave the settings alone.
        for (const auto& f : fields)
            settings->Remove(UserSettings::ComputerKey(group, f.first, dev));
        settings->Remove(flagKey);
    }
    return true;
}

// Builds the login proof as the SHA-1 of joined parts: share token and credential for kinds 2 to
// 5, otherwise account name and credential or password, then the security code's own digest if it
// is wanted. The order of the parts is part of the result. The first nBytes of the digest go to
// the caller's buffer.
bool Session::GetPasswordSha1Hash(uint8_t* pszPwdSha1, size_t nBytes, bool, bool skipSecurityCode) {
    if (pszPwdSha1 == nullptr || nBytes > 20) {
        // Programming errors of the caller: no proof can be made.
        LOG_ERROR("{}", pszPwdSha1 == nullptr ? "pszPwdSha1" : "nBytes <= MAXLEN_SHA1_HASH");
        std::abort();
    }
    const uint8_t forceAuth = connectionInfo.server.force_auth;
    const int32_t kind = connectionInfo.server.kind;
    const std::string& credential = connectionInfo.credential;
    std::string bytes;
    // A credential that is not exactly 2 * nBytes hex digits decodes to
    // nothing: the zeros stay.
    auto appendCredential = [&] {
        // The caller's output buffer doubles as scratch space for the decoded credential. With
        // nBytes 20 the credential must have 40 hex digits, and exactly nBytes are appended in
        // either case.
        std::memset(pszPwdSha1, 0, nBytes);
        HexToBytes(credential.c_str(), credential.size(), pszPwdSha1, nBytes);
        bytes.append(reinterpret_cast<const char*>(pszPwdSha1), nBytes);
    };
    if (kind >= 2 && kind <= 5) {
        bytes = connectionInfo.server.share_token;
        appendCredential();
    } else {
        LoginInfo login;
        if (auto data = GetClientData().lock())
            login = data->GetLoginInfo();
        bytes = login.account_name;
        // Bit 0x40 puts the decoded credential in the place of the account password; the account
        // name stays in front of it.
        if (forceAuth & 0x40)
            appendCredential();
        else
            bytes += login.account_password;
    }
    std::memset(pszPwdSha1, 0, nBytes);
    // The mask 12 covers bits 0x08 and 0x04, so the code counts only when 0x04 is set and 0x08 is
    // not. For 0x44 the result is 4 and the code is added; for 0x0C it is 12 and the code is left
    // out.
    if (!skipSecurityCode && (forceAuth & 12) == 4) {
        uint8_t code[20];
        Sha1::Final(connParam.securityCode.data(), static_cast<int>(connParam.securityCode.size()),
                    code);
        // The 20 raw bytes of the code's digest are appended, not their hex text; the outer hash
        // would differ otherwise.
        bytes.append(reinterpret_cast<const char*>(code), sizeof code);
    }
    uint8_t digest[20];
    Sha1::Final(bytes.data(), static_cast<int>(bytes.size()), digest);
    // A caller that asks for fewer than 20 bytes gets the front part of the digest. The check at
    // the top keeps this copy inside the 20 bytes that exist.
    std::memcpy(pszPwdSha1, digest, nBytes);
    return true;
}

// ---- Relay client and probe ----

bool Session::CreateRelayClient() {
    // Picks the relay in this order: the computer record's relay URL if it can be taken apart,
    // then the user's web socket setting, then whatever connParam already holds. The matching
    // client is built and put in place of the old one.
    const ST_SERVERBASE& server = connectionInfo.server;
    // Set before the client is built, since the web socket client is constructed from connParam,
    // while the SSL client gets the device id by a separate call.
    connParam.deviceId = server.dev_uuid;
    std::string protocol, host, path;
    uint32_t port = 0;
    bool makeWebsocket = false;
    if (!server.enforce_relay_url.empty() &&
        CrackRelayUrl(server.enforce_relay_url, protocol, host, port, path)) {
        connParam.relayHost = host;
        connParam.relayPort = static_cast<int32_t>(port);
        connParam.websocketPath = path;
        // Any protocol other than "wss" leads to the SSL client, and the user's own web socket
        // setting is not asked once a URL was accepted.
        connParam.useWebsocket = protocol == "wss";
        makeWebsocket = connParam.useWebsocket;
    } else {
        bool useWebsocket = false;
        if (auto settings = GetUserSettings().lock())
            useWebsocket = settings->Value("UseWebsocket", false).toBool();
        if (useWebsocket) {
            // This setting names no address of its own, so the first interface of the record
            // supplies the host. A record without interfaces leaves it empty.
            connParam.relayHost = server.interfaces.empty() ? std::string()
                                                            : server.interfaces.front().ip_addr;
            connParam.relayPort = 0;
            connParam.websocketPath.clear();
            connParam.useWebsocket = true;
        }
        // With the setting off, connParam keeps the choice made earlier, so a web socket chosen
        // before stays in use.
        makeWebsocket = connParam.useWebsocket;
    }
    std::shared_ptr<RelayClient> client;
    if (makeWebsocket) {
        client = std::make_shared<WebSocketClient>(connParam);
    } else {
        auto ssl = std::make_shared<SslClient>();
        SetRelayClientDeviceId(*ssl, server.dev_uuid);
        client = ssl;
    }
    std::shared_ptr<RelayClient> old;
    {
        // The exchange happens under sendMutex so that no send is halfway through with the old
        // client. It is atomic as well because other methods here load m_client without taking the
        // mutex.
        std::lock_guard<IoMutex> lock(sendMutex);
        old = std::atomic_exchange(&m_client, client);
    }
    old.reset();  // released outside the lock: it may join its thread
    return client != nullptr;
}

int Session::ProbeRelayServer() {
    const ST_SERVERBASE& server = connectionInfo.server;
    // A static empty record keeps the reference below valid when the computer has no interface.
    // The probe then runs with an empty host and port 0 instead of reading an empty list.
    static const NetInterfaceInfo kNoInterface;
    const NetInterfaceInfo& first = server.interfaces.empty() ? kNoInterface : server.interfaces.front();
    if (server.interfaces.empty())
        LOG_ERROR("[{}({})] The computer record has no relay interface", computerName, deviceId);
    std::shared_ptr<RelayClient> client = std::atomic_load(&m_client);
    std::string host;
    uint16_t port = 0;
    // The probe must go to the same place the client will use: the relay in connParam for a web
    // socket, otherwise the first interface of the record.
    if (connParam.useWebsocket) {
        host = connParam.relayHost;
        // The port is cut to 16 bits: 443 stays 443, while 65537 would become 1.
        port = static_cast<uint16_t>(connParam.relayPort & 0xFFFF);
        if (dynamic_cast<WebSocketClient*>(client.get()))
            LOG_INFO("Probe relay with ws: {}", PeerLogText(server.enforce_relay_url));
    } else {
        host = first.ip_addr;
        port = static_cast<uint16_t>(first.port & 0xFFFF);
    }
    // The leading colons call the free function of the same name; without them the method's own
    // name would hide it. It takes the client variable itself, and whatever that holds afterwards
    // is put back into m_client below.
    const int r = ::ProbeRelayServer(client, host.c_str(), port, first.relay_key_qxc.c_str(),
                                     closingFlag, connParam.relayPause);
    // The probe may have renewed the client.
    std::shared_ptr<RelayClient> old;
    {
        // The exchanged pointer is kept in a variable declared outside this block, so a replaced
        // client is released after sendMutex has been given up, as in CreateRelayClient.
        std::lock_guard<IoMutex> lock(sendMutex);
        old = std::atomic_exchange(&m_client, client);
    }
    return r;
}

void Session::CreateAuthRelayClient() {
    auto client = std::atomic_load(&m_client);
    if (!client)
        return;
    // The two transports are handled differently: an SSL client is replaced by a fresh one, a web
    // socket client is reset in place and stays the same object.
    if (dynamic_cast<SslClient*>(client.get())) {
        // The manager has its own relay stream; this one must not keep the
        // connection. The old client ends when its last owner lets go.
        auto fresh = std::make_shared<SslClient>();
        // The fresh client knows nothing of the old one, so the device id has to be set again
        // before others can see it.
        SetRelayClientDeviceId(*fresh, connectionInfo.server.dev_uuid);
        {
            std::lock_guard<IoMutex> lock(sendMutex);
            std::atomic_store(&m_client, std::shared_ptr<RelayClient>(fresh));
        }
        // This local pointer kept the old client alive during the swap, so its destructor could
        // not run while sendMutex was held. It may run here, with the lock free.
        client.reset();
    } else if (auto* ws = dynamic_cast<WebSocketClient*>(client.get())) {
        ws->Reset();
    }
}

// ---- Multi-session authentication ----

namespace {
// Collects what the relay parsers need from settings and login. Both the first answer and the
// answers for extra connections use it, so the same gateway and web socket rules apply to both.
// Without client data the gateway fields keep their defaults.
RelayFillInputs CurrentFillInputs() {
    RelayFillInputs in;
    if (auto settings = GetUserSettings().lock())
        in.useWebsocketSetting = settings->Value("UseWebsocket", false).toBool();
    in.hostline = IsHostline();
    if (auto data = GetClientData().lock()) {
        const LoginInfo login = data->GetLoginInfo();
        in.gatewayHost = login.hostline_host;
        in.gatewayPort = login.hostline_port;
    }
    return in;
}
}  // namespace

bool Session::PackMultiSessionsAuthInfo(uint8_t* message, const std::string& kindText, bool quic) {
    // The buffer must have room for kOrlaHeaderSize + kMultiSessionBody bytes, since AuthCheck
    // sends that many from it.
    if (message == nullptr)
        return false;
    EnsureClientIdentity();
    uint8_t digest[20] = {};
    // The last argument leaves the security code out of this proof. It goes into the later
    // streamer authentication, where WaitForRemoteUser asks for the digest with the code.
    GetPasswordSha1Hash(digest, sizeof digest, false, true);
    QJsonObject o;
    o.insert("command", "newSession");
    o.insert("type", Q(kindText));
    o.insert("uuid", Q(clientUuid));
    // The version is sent as a text, and "0" tells the other side that no QUIC details are wanted.
    o.insert("quicVersion", quic ? "3" : "0");
    const std::string json = QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
    // Fails when the JSON does not fit the fixed body. The caller then gets false and must not
    // send the buffer.
    if (!BuildMultiSessionRequest(kOrlaMultiSession, digest, json, message)) {
        LOG_ERROR("[{}({})] Auth request too long ({} bytes)", computerName, deviceId, json.size());
        return false;
    }
    LOG_INFO("Send command [{}]", json);
    return true;
}

int Session::ParseMultiSessionsAuthAck(uint8_t status, const std::string& json, bool quic) {
    // Any status other than 0 is a refusal, and the JSON is not looked at, so connParam keeps its
    // former relay values.
    if (status != 0) {
        LOG_INFO("[{}({})][Multi-sessions] auth reject", computerName, deviceId);
        return 349;
    }
    LOG_INFO("[{}({})] Current relay info -- ", computerName, deviceId);
    RelayFillOutcome outcome;
    // The reply is parsed before it is logged, because the relay key that has to be masked in the
    // log is known only once it stands in connParam.
    const int r = ReadMultiSessionReply(status, json, quic, CurrentFillInputs(), connParam, outcome);
    if (!outcome.parsed)
        LOG_ERROR("[Multi-sessions] parse data failed");
    else
        LOG_DEBUG("received json data: {}", MaskedIn(json, connParam.relayKey));
    LOG_INFO("\ttype          : {}", PeerLogText(connParam.relayType));
    LOG_INFO("\tfqdn          : {}", PeerLogText(connParam.relayHost));
    LOG_INFO("\tport          : {}", connParam.relayPort);
    LOG_INFO("\trelay_key_qxc : {}", MaskSecret(connParam.relayKey));
    if (outcome.urlAccepted && connParam.useWebsocket)
        LOG_INFO("\tenforce_qxc_relay_url : wss://{}:{}{}", PeerLogText(connParam.relayHost),
                 connParam.relayPort, PeerLogText(connParam.websocketPath));
    if (outcome.gatewayUsed)
        LOG_INFO("GatewayRelay - use gateway as relay.");
    LOG_INFO("[{}({})][Multi-sessions] Received relay info [{}]", computerName, deviceId,
             PeerLogText(connParam.relayType));
    // Only kEnabled changes anything, by switching on feature 33. The other outcomes just give the
    // reason in the log, and the result r is the same with or without QUIC.
    switch (outcome.quic) {
    case QuicOutcome::kNotAllowed: break;
    case QuicOutcome::kNoInfo:
        LOG_INFO("[{}({})] Disabled due to no quic server info.", computerName, deviceId);
        break;
    case QuicOutcome::kUnsupported:
        LOG_INFO("[{}({})] Streamer does not support QUIC..", computerName, deviceId);
        break;
    case QuicOutcome::kInvalidServer:
        LOG_INFO("[{}({})]Invalid quic server info.", computerName, deviceId);
        break;
    case QuicOutcome::kEnabled:
        SetFeature(33, true);
        LOG_INFO("[{}({})] QUIC enabled", computerName, deviceId);
        break;
    }
    return r;
}

int Session::AuthCheck(unsigned kind) {
    // One buffer serves the request and then the reply. RecvTLVData is not told its size, so it
    // has to hold the longest possible payload; the shorter request fits as well.
    std::vector<uint8_t> buffer(kReplyBufferSize, 0);
    const std::string kindText = KindText(kind);
    // A manager from an earlier attempt must go first. The test further down builds a new one,
    // with the relay details of this answer, only when none exists.
    DeleteConnectionMgr();

    if (auto settings = GetUserSettings().lock()) {
        const QString group = AccountGroup();
        bool enable = false;
        // The QUIC choice is looked up from the narrowest place outward. For a normal session that
        // is computer, account, then policy: with no computer value, false for the account and
        // true in the policy, QUIC is off. Attended support has no value per computer.
        if (qapMode != 0) {
            enable = settings
                         ->Value(UserSettings::AccountKey(group, "EnableQuicQAP"),
                                 PolicyFlag('C', 7, false))
                         .toBool();
        } else {
            const bool central = settings
                                     ->Value(UserSettings::AccountKey(group, "EnableQuicCentralize"),
                                             PolicyFlag('C', 6, false))
                                     .toBool();
            enable = settings->Value(UserSettings::ComputerKey(group, "EnableQuic", Q(deviceId)),
                                     central)
                         .toBool();
        }
        // This has to be settled before the request is packed, since it decides the QUIC version
        // sent and how the answer is read.
        connParam.enableQuic = enable;
    }

    if (!PackMultiSessionsAuthInfo(buffer.data(), kindText, connParam.enableQuic))
        return kAuthTooLong;
    // The full fixed length is sent, whatever the length of the JSON inside.
    int r = SendData(12, buffer.data(), static_cast<int>(kOrlaHeaderSize + kMultiSessionBody));
    // A session that began to stop during the send ends here even if the send worked, and then
    // reports kSessionClosing instead of 0. The same rule follows each of the next steps.
    if (r != 0 || Stopping()) {
        LOG_ERROR("[{}({})] Send data failed! Err({})", computerName, deviceId, errno);
        return r != 0 ? r : kSessionClosing;
    }
    uint32_t header = 0;
    uint32_t length = 0;
    r = RecvTLVData(&header, buffer.data(), &length, false);
    if (r != 0 || Stopping()) {
        LOG_ERROR("[{}({})] Recv data failed! Err({})", computerName, deviceId, errno);
        return r != 0 ? r : kSessionClosing;
    }
    ORLA_MSG reply;
    // Only a multi-session answer with its status byte can accept the
    // session: anything else (a cut reply, another message) is a failure,
    // never a silent acceptance.
    if (!ReadOrla(buffer.data(), length, reply) || reply.type != kOrlaMultiSessionReply ||
        reply.bodySize < 1) {
        LOG_INFO("[{}({})][Multi-relay] Server response failed,  MsgType={} MsgSize={} ",
                 computerName, deviceId, reply.type, reply.length);
        return kMultiSessionWrongReply;
    }
    // The first body byte is the status and the JSON starts at the second. The size check above
    // guarantees that this byte exists.
    const uint8_t status = reply.body[0];
    r = ParseMultiSessionsAuthAck(status, BodyText(reply, 1), connParam.enableQuic);
    if (r != 0 || Stopping()) {
        LOG_ERROR("[{}({})] ParseMultiSessionsAuthAck failed! Err({})", computerName, deviceId, r);
        return r != 0 ? r : kSessionClosing;
    }
    kibanaConnect->SetValue(2, 0);
    kibanaConnect->SetValue(3, 1);

    if (!ConnectionManager()) {
        // A maker function, if one is set, supplies the manager; otherwise a real one is made with
        // the real connection paths.
        std::shared_ptr<ConnectionMgr> mgr =
            connectionMgrMaker ? connectionMgrMaker(connParam, this)
                               : std::make_shared<ConnectionMgr>(connParam,
                                                                 ConnectionMgr::RealPaths(), this);
        if (mgr) {
            // Connect runs before the manager is published and outside sendMutex, so other threads
            // do not meet a half-connected manager and their sends do not wait for the network.
            mgr->Connect(connParam);  // a failed relay shows in the next send
            std::lock_guard<IoMutex> lock(sendMutex);
            std::atomic_store(&connectionMgr, mgr);
        }
        RecordConnectionPath();
        // Comes after the manager has been connected with its own stream; before that, the plain
        // relay client still carried the request and its reply.
        CreateAuthRelayClient();
    }
    // Kind 1, "remote", still has to pass the streamer authentication. For every other kind the
    // session is accepted at this point.
    if (kind == 1)
        return WaitForRemoteUser();
    return 0;
}

// Each request number is odd and its reply is the next number: kind 3 gives 27 for the request and
// 28 for the reply. Kinds not listed share 25 and 26.
int Session::GetMultiSessionMsgType(int kind, bool reply) {
    switch (kind) {
    case 2: return reply ? 30 : 29;
    case 3: return reply ? 28 : 27;
    case 4: return reply ? 32 : 31;
    default: return reply ? 26 : 25;
    }
}

// ---- Streamer authentication ----

int Session::MapResolutionOption(int value) {
    // Turns an option number into a row index for ResolutionAt. Options 2 and 3 become 6 and 7,
    // which DoAuthCheck treats as native and best fit; an unknown option falls back to native.
    switch (value) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 6;
    case 3: return 7;
    default: return 6;
    }
}

// An index above 3 is replaced by 6 before the cast, which the mapping does not know and so turns
// into native. Thus 3 gives 7 and 5 gives 6, and a huge unsigned value cannot turn negative.
int Session::MapUriResolution(uint32_t index) {
    return MapResolutionOption(index > 3 ? 6 : static_cast<int>(index));
}

int Session::WaitForRemoteUser() {
    // The digest is made once, this time with the security code if one is required, and reused in
    // every round, since nothing in the loop changes the credentials.
    uint8_t digest[20] = {};
    GetPasswordSha1Hash(digest, sizeof digest, false, false);
    const std::weak_ptr<Session> self = weak_from_this();
    for (;;) {
        const int r = DoAuthCheck(digest, sizeof digest);
        if (r == 0)
            return 0;
        // Only "waiting for the user" leads to another round. Every other failure is recorded and
        // returned, including the one for a session that is closing.
        if (r != kWaitingForUser) {
            SetKibanaConnectResult(500, static_cast<uint32_t>(r));
            return r;
        }
        std::string text = "Waiting for remote user to respond to the connection request.";
        const UI_Type detail = UI_TYPE_CONNECTING_DETAIL;
        CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateUI(self, detail, text); });
        // Each round sends a complete new request, so this pause keeps the agent from being asked
        // without a break while the user decides.
        for (int step = 0; step < kWaitSteps && !Stopping(); ++step)
            ConnectSleep(kWaitStepMs);
        // A stop during the pause returns the waiting result, not kSessionClosing, and records
        // that as the outcome.
        if (Stopping()) {
            SetKibanaConnectResult(500, kWaitingForUser);
            return kWaitingForUser;
        }
    }
}

// Prepares the variable part of the streamer request. The credentials type fills creds, the JSON
// type fills json, and any other type needs neither. The result is false only when the JSON grows
// beyond kAuthJsonMax.
bool Session::PackAuthRequestInfo(const int& type, const bool& withCredentials,
                                  AuthCredentials& creds, std::string& json) {
    json.clear();
    if (type == kOrlaAuthCredentials) {
        creds.withAccount = withCredentials;
        if (withCredentials) {
            creds.domain = connParam.osDomain;
            creds.account = connParam.osAcct;
            creds.password = connParam.osPwd;
        }
        // The personal code does not leave as plain text: here its digest is sent, and in the JSON
        // form the same digest as hex. In this form it is added even when no account goes along.
        if (!connParam.personalCode.empty()) {
            creds.withPersonalCode = true;
            Sha1::Final(connParam.personalCode.data(),
                        static_cast<int>(connParam.personalCode.size()), creds.personalCodeDigest);
        }
        return true;
    }
    if (type != kOrlaAuthJson)
        return true;

    EnsureClientIdentity();
    auto data = GetClientData().lock();
    auto settings = GetUserSettings().lock();
    const int32_t kind = connectionInfo.server.kind;
    const QString group = AccountGroup();
    QJsonObject o;
    if (withCredentials) {
        o.insert("osDomain", Q(connParam.osDomain));
        o.insert("osAcct", Q(connParam.osAcct));
        o.insert("osPwd", Q(connParam.osPwd));
        if (!connParam.personalCode.empty())
            o.insert("pCode", Q(Sha1Hex(connParam.personalCode)));
    }
    // Without a team display name for this kind of computer the account name is shown, which is
    // itself empty when the client data is gone.
    std::string displayName = data ? data->GetTeamDisplayName(kind) : std::string();
    if (displayName.empty())
        displayName = SignedInAccount();
    o.insert("dispName", Q(displayName));
    o.insert("uuid", Q(clientUuid));
    o.insert("file64", 1);
    o.insert("ackWithJson", true);
    o.insert("multiSession", true);
    o.insert("fileCP", false);
    o.insert("fileDrag", false);
    // Support computers and all others take this permission from different team features. Without
    // client data it counts as not allowed and the member is left out.
    const bool multiVideo =
        data && (kind == kServerKindSupport ? data->GetTeamFeatureBool(4, 42)
                                            : data->GetTeamFeatureBool(1, 12));
    if (multiVideo)
        o.insert("multiVideoStream", 1);
    // The policy is worded the other way round from the member: true, which is also the default,
    // sends 0, and false sends 1.
    o.insert("hideBubble", PolicyFlag('A', 1, true) ? 0 : 1);
    if (qapMode != 0)
        o.insert("qapAskUserToElevate", (qapMode & 4) != 0);
    o.insert("enableWHA", false);
    o.insert("remotePrint", 2);
    o.insert("penMode", false);
    o.insert("kbdInput2", false);
    o.insert("remoteUSB", 1);
    o.insert("usbOp", Q(ToHexString(2, 4)));
    const bool legacy =
        settings &&
        settings
            ->Value(UserSettings::AccountKey(
                        group, kind == kServerKindSupport ? "LegacyCompatibleQAP" : "LegacyCompatible"),
                    false)
            .toBool();
    o.insert("multiVideoType", 1);
    o.insert("ppConfig", legacy ? 0 : 1);
    o.insert("encoderProfile", 0);
    // Bit 1 allows a chosen video quality at all and bit 2 allows quality 3. Without bit 1 the 0
    // inserted above stays in the request.
    const int profileBits = data ? data->GetVideoProfileFeature(4, kind) : 0;
    if (profileBits & 1) {
        if (settings) {
            // The account's quality is the default for the computer's own value, and 0 stands in
            // when neither was saved.
            const int account =
                settings->Value(UserSettings::AccountKey(group, "VideoQuality"), 0).toInt();
            videoQualityProfile =
                settings->Value(UserSettings::ComputerKey(group, "VideoQuality", Q(deviceId)), account)
                    .toInt();
        }
        // A stored quality 3 may outlive the permission for it. With profileBits 1 it becomes 0;
        // with profileBits 3 it stays 3.
        if (videoQualityProfile == 3 && !(profileBits & 2))
            videoQualityProfile = 0;
        // This replaces the 0 inserted above, because a JSON object keeps one value per key. The
        // value now goes as a text, not as a number.
        o.insert("encoderProfile", QString::number(videoQualityProfile));
    }
    // The starting bits 11, 19 and 21 add up to 0x280800. Quality 3 adds bit 12, giving 0x281800.
    // DoAuthCheckResponse tests bits 11, 12 and 19 of the agent's own featureOp under the same
    // meaning.
    uint32_t offered = (1u << 11) | (1u << 19) | (1u << 21);
    if (profileBits & 2)
        offered |= 1u << 12;
    if (data && data->HasFeatureBit(41)) {
        o.insert("sessionPermission", Q(connectionInfo.server.aggregate_permission));
        offered |= 1u << 2;
    }
    o.insert("featureOp", Q(ToHexString(offered, 8, true)));
    o.insert("featureVersion", 50659840);
    const ServerTokenFlags& flags = serverInfo.token_flags;
    // Three flags are packed into one number: flag1 gives 2, option bit 1 gives 4 and option bit 2
    // gives 8. With flag1 and option bit 2 set the result is 10; with none set the member is left
    // out.
    const uint32_t notification =
        (flags.flag1 ? 2u : 0u) | ((flags.options & 1) ? 4u : 0u) | ((flags.options & 2) ? 8u : 0u);
    if (notification != 0)
        o.insert("session_notification", Q(ToHexString(notification, 8, true)));
    json = QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
    if (json.size() > kAuthJsonMax) {
        // Never cut: the agent would get invalid JSON.
        LOG_ERROR("[{}({})] Auth request too long ({} bytes)", computerName, deviceId, json.size());
        return false;
    }
    return true;
}

// Runs one authentication round: it picks the request type from force_auth, fills in digest and
// resolution, sends the request and turns the reply into a result. WaitForRemoteUser calls it
// again for as long as the agent says it is waiting.
int Session::DoAuthCheck(uint8_t* pszAuthHash, size_t hashLength, const bool&) {
    if (pszAuthHash == nullptr) {
        LOG_ERROR("pszAuthHash");
        std::abort();
    }
    LOG_INFO("DoAuthCheck");
    EnsureClientIdentity();
    const uint8_t forceAuth = connectionInfo.server.force_auth;
    const uint16_t type = StreamerRequestType(forceAuth);

    AuthBasic basic;
    // Copies no more than the digest field holds, even if the caller gives a longer hash.
    std::memcpy(basic.digest, pszAuthHash, std::min<size_t>(hashLength, sizeof basic.digest));
    // The computer record gives the resolution first, and a "resolution" in the launch link
    // overrides it. A link value of "3" becomes row 7, best fit; a text that is not a number reads
    // as 0 and gives row 0.
    unsigned index = ParseResolutionText(serverInfo.view.resolution);
    auto option = launchParams.find("resolution");
    if (option != launchParams.end())
        index = static_cast<unsigned>(MapResolutionOption(std::atoi(option->second.c_str())));
    const ResolutionRow& row = ResolutionAt(index);
    int width = row.width;
    int height = row.height;
    // Native keeps the width and height of its table row and tells the agent by the flag.
    if (index == 6) {
        basic.native = true;
        LOG_INFO("[{}({})][Resolution] -- Native --", computerName, deviceId);
    } else if (index == 7) {
        basic.fit = true;
        const QRect screen = GetPrimaryScreenGeometry();
        // Best fit asks for the size of the local screen. If no screen is reported, the size of
        // the table row stays, so the request does not carry an empty size.
        if (!screen.isEmpty()) {
            // The right edge of a QRect is the last column inside it, so 1 is added: left 0 and
            // right 1919 give a width of 1920. The height works the same way.
            width = screen.right() - screen.left() + 1;
            height = screen.bottom() - screen.top() + 1;
        }
        LOG_INFO("[{}({})][Resolution] -- Best Fit, client ({} x {}) --", computerName, deviceId,
                 width, height);
    } else {
        basic.fit = row.fit;
        LOG_INFO("[{}({})][Resolution] -- {} x {} (Fit:{}) --", computerName, deviceId, width,
                 height, basic.fit ? 1 : 0);
    }
    // The session keeps the full values, while the request holds 16 bits for each.
    requestedWidth = width;
    requestedHeight = height;
    basic.width = static_cast<uint16_t>(width);
    basic.height = static_cast<uint16_t>(height);
    basic.deviceName = clientDeviceName;

    AuthCredentials creds;
    std::string json;
    // Bit 0x10 decides whether the account fields are sent. Both this step and the next report a
    // failure as kAuthTooLong, before anything has been sent.
    if (!PackAuthRequestInfo(type, (forceAuth & 0x10) != 0, creds, json))
        return kAuthTooLong;
    LOG_DEBUG("------------- AuthType :{} ReqPwd: {}", type, (forceAuth & 0x0C) != 0 ? 1 : 0);
    std::vector<uint8_t> request;
    if (!BuildStreamerRequest(type, basic, creds, json, request))
        return kAuthTooLong;
    int r = SendData(12, request.data(), static_cast<int>(request.size()));
    if (r != 0)
        return r;
    std::vector<uint8_t> buffer(kReplyBufferSize, 0);
    uint32_t header = 0;
    uint32_t length = 0;
    r = RecvTLVData(&header, buffer.data(), &length, false);
    if (r != 0) {
        LOG_ERROR("[{}({})] Recv data failed! Err({})", computerName, deviceId, errno);
        return r;
    }
    // Checked before the answer is evaluated, so a session being closed neither saves credentials
    // nor creates file-transfer objects from a late reply.
    if (Stopping())
        return kSessionClosing;
    ORLA_MSG reply;
    ReadOrla(buffer.data(), length, reply);
    return DoAuthCheckResponse(reply);
}

// Turns the streamer's answer into a connect result and, when accepted, into session features. On
// the way it saves credentials and leaves lastAuthAck, authErrorCode and authErrorMessage for the
// next RequestPassword.
int Session::DoAuthCheckResponse(const ORLA_MSG& reply) {
    LOG_INFO("DoAuthCheckResponse");
    // Cleared first, so that RequestPassword judges the newest answer and not an error left from
    // an earlier round.
    lastAuthAck = 0;
    authErrorCode = 0;
    authErrorMessage.clear();
    StreamerAnswer answer;
    ReadStreamerAnswer(reply, answer);
    const uint8_t result = answer.result;
    const uint8_t forceAuth = connectionInfo.server.force_auth;
    // Account credentials are saved on 9 and 13 too, because those answers refuse for another
    // reason: the user at the computer said no, or the personal code was wrong. The security code
    // is saved only on acceptance, and only when bit 0x08 is not set.
    if ((forceAuth & 0x08) && (result == 0 || result == 9 || result == 13))
        SaveOSCredentials();
    else if ((forceAuth & 0x04) && result == 0)
        SaveSecurityCode();

    int special = 0;  // 373 or 374 from an error answer
    if (answer.type == kOrlaAuthError) {
        if (!answer.jsonOk) {
            LOG_ERROR("Failed to parse {}", PeerLogText(MaskFeatureRequest(answer.jsonText)));
        } else {
            authErrorCode = JsonInt(answer.json, "error", 0);
            authErrorMessage = JsonText(answer.json, "message");
            // Codes 4, 5 and 6 are only remembered here: if the result is a reject,
            // RequestPassword uses them to open the account dialog again instead of giving up.
            switch (authErrorCode) {
            case 0: break;
            case 1:
                LOG_ERROR("[{}({})] Auth ack err({})[{}]", computerName, deviceId, authErrorCode,
                          PeerLogText(authErrorMessage));
                special = 373;
                break;
            case 4:
            case 5:
            case 6:
                LOG_ERROR("[{}({})] Auth ack err - require change pwd Err({})[{}]", computerName,
                          deviceId, authErrorCode, PeerLogText(authErrorMessage));
                break;
            default:
                if (!authErrorMessage.empty()) {
                    LOG_ERROR("[{}({})] Auth ack err - Undefined error({})[{}]", computerName,
                              deviceId, authErrorCode, PeerLogText(authErrorMessage));
                    special = 374;
                } else {
                    LOG_ERROR("[{}({})] Auth ack err - Undefined Error({}), check accept.",
                              computerName, deviceId, authErrorCode);
                    // An unknown error without a message leaves the decision to the result byte.
                    // Only when that byte says accepted is the contradiction reported as 374.
                    if (result == 0) {
                        LOG_ERROR("[{}({})] Auth ack. Undefined auth ack error({}) w/o msg + Auth "
                                  "accept.",
                                  computerName, deviceId, authErrorCode);
                        special = 374;
                    }
                }
                break;
            }
        }
        // A special error ends the round at once unless the result is 0. Error 1 with result 0
        // goes through the whole feature setup below and still returns 373 at the end.
        if (special != 0 && result != 0)
            return special;
    }

    // lastAuthAck is set only for answers that RequestPassword acts on: 1, 12, 13, 17, 18 and 20.
    // The other refusals return their result and leave it at 0.
    switch (result) {
    case 0: LOG_INFO("[{}({})] ACK_AUTH_ACCEPT", computerName, deviceId); break;
    case 1:
        LOG_INFO("[{}({})] auth reject", computerName, deviceId);
        lastAuthAck = 1;
        return 360;
    case 2:
        LOG_INFO("[{}({})] one client has connected to the server", computerName, deviceId);
        SetKibanaConnectResult(401, 367);
        return 367;
    case 3:
        LOG_INFO("[{}({})] Connection failed. Feature not support.", computerName, deviceId);
        SetKibanaConnectResult(402, 370);
        return 370;
    case 9:
        LOG_INFO("[{}({})] Connection failed. The user at the computer refused the connection.",
                 computerName, deviceId);
        return 368;
    case 10:
        LOG_INFO("[{}({})] Connection failed. The user at the computer did not respond to your "
                 "connection request.",
                 computerName, deviceId);
        return 369;
    case 12:
        LOG_INFO("[{}({})] wrong OSC ", computerName, deviceId);
        lastAuthAck = 12;
        return 361;
    case 13:
        LOG_INFO("[{}({})] wrong PSC", computerName, deviceId);
        lastAuthAck = 13;
        return 362;
    case 15:
        LOG_INFO("[{}({})] Waiting for restarting QAP as admin.", computerName, deviceId);
        return 371;
    case 16:
        LOG_INFO("[{}({})] Waiting for request permission.", computerName, deviceId);
        // This result makes WaitForRemoteUser pause and send the request again.
        return kWaitingForUser;
    case 17:
        LOG_INFO("[{}({})] wrong OSC ", computerName, deviceId);
        lastAuthAck = 17;
        return 363;
    case 18:
        LOG_INFO("[{}({})] elevation failed OSC display name", computerName, deviceId);
        lastAuthAck = 18;
        return 365;
    case 20:
        LOG_INFO("[{}({})] auth reject null password", computerName, deviceId);
        lastAuthAck = 20;
        return 393;
    default:
        LOG_INFO("[{}({})] Can not connect to the server.({})", computerName, deviceId, result);
        return kAuthTooLong;
    }

    // Accepted: what the agent supports.
    ParseFeatureOpt(answer.options);
    // An accepted answer whose JSON cannot be read does not fail the connection; the session goes
    // on with the features from the option bits alone.
    if (!answer.jsonOk) {
        LOG_ERROR("Failed to parse {}", PeerLogText(MaskFeatureRequest(answer.jsonText)));
    } else {
        const QJsonObject& j = answer.json;
        // Features found in the JSON are only switched on. A missing member leaves the feature as
        // it was, unlike the option bits, which ParseFeatureOpt sets both ways.
        if (JsonInt(j, "file64", 0) != 0)
            SetFeature(24, true);
        if (JsonInt(j, "multiVideoStream", 0) != 0)
            SetFeature(25, true);
        const int displayCount = JsonInt(j, "displayCount", 0);
        // The current display stays active when the agent does not name one.
        activeDisplayId = JsonInt(j, "activeDisplayID", activeDisplayId);
        LOG_INFO("[{}({})] display count {} , active display {}", computerName, deviceId,
                 displayCount, activeDisplayId);
        fileSessionID = JsonText(j, "fileSessionID");
        sessionKey = JsonText(j, "sessionKey");
        if (j.contains("featureOp")) {
            // The agent sends its bits as hex text. 0x800 is bit 11, 0x1000 is bit 12 and 0x80000
            // is bit 19, the same positions the request offered.
            const uint64_t op = HexStringToUInt64(JsonText(j, "featureOp"));
            if (op & 0x800) {
                SetFeature(59, true);
                LOG_INFO("[{}({})] Support send block data with file request", computerName,
                         deviceId);
            }
            if (op & 0x80000) {
                SetFeature(72, true);
                LOG_INFO("[{}({})] Support show hidden files", computerName, deviceId);
            }
            if (op & 0x1000) {
                SetFeature(60, true);
                LOG_INFO("[{}({})] Support YUV444", computerName, deviceId);
            }
        }
        const int multiVideoType = JsonInt(j, "multiVideoType", 0);
        if (multiVideoType != 0)
            SetFeature(44, true);
        LOG_INFO("[{}({})] multi-video type : {}", computerName, deviceId, multiVideoType);
        if (qapMode != 0) {
            // -1 stands for an agent that did not report its state, which keeps it apart from a
            // reported 0.
            qapPrivilegeState = JsonInt(j, "qapPrivilegeState", -1);
            LOG_INFO("[{}({})] qap privilege by QXS:{} state P:{}", computerName, deviceId,
                     (qapMode & 4) != 0 ? 1 : 0, qapPrivilegeState);
        }
        const int remoteUSB = JsonInt(j, "remoteUSB", -1);
        // Only the value 1 switches the feature on, although any value is logged.
        if (remoteUSB == 1)
            SetFeature(39, true);
        LOG_INFO("[{}({})] support remote USB : {}", computerName, deviceId, remoteUSB);
        const std::string usbOpText = JsonText(j, "usbOp");
        usbOp = HexStringToUInt64(usbOpText);
        LOG_INFO("[{}({})] remote USB op : {}({})", computerName, deviceId, usbOpText, usbOp);
    }
    // File transfer needs both the session id and the key from the JSON. If either is missing,
    // neither the task manager nor the remote USB session is created.
    if (!fileSessionID.empty() && !sessionKey.empty()) {
        // Feature 5 comes from option bit 14, and features 59 and 39 from the JSON, so this block
        // has to stay behind both of them. Remote USB is set up only after the file-transfer task
        // manager.
        if (IsFeatureSupported(5)) {
            SetFeature(29, true);
            CreateFTCTaskMgr(sessionKey, fileSessionID, IsFeatureSupported(59));
            if (IsFeatureSupported(39))
                CreateRemoteUSBSession();
        } else {
            LOG_ERROR("QXS not support file transfer, disbale remote session FTC");
        }
    } else {
        LOG_ERROR("QXS not support FTC");
    }
    // This is 0 for a plain acceptance. After an acceptance with an error it is 373 or 374,
    // although the features above are already set.
    return special;
}

void Session::ParseFeatureOpt(const uint32_t& options) {
    // Links a bit number in the agent's options to a feature number of the session, so a new
    // capability needs only a new row.
    struct Row {
        int option;
        int feature;  // -1: logged only
        const char* label;
    };
    static const Row kRows[] = {
        {1, 0, "support av sync"},          {4, 1, "support command channel"},
        {5, 2, "support data channel"},     {9, 4, "supRenameFilerd"},
        {21, -1, "support file transfer 2"}, {14, 5, "support file transfer"},
        {22, 6, "support remote print"},    {23, 7, "support chat"},
        {15, 3, "support data channel ack"}, {17, 8, "support dynamic resolution"},
        {16, 9, "Request permission extending"},
    };
    for (const Row& row : kRows) {
        // Options of 0x4000 have just bit 14 set: feature 5 goes on, the transfer status becomes
        // 4, and every other feature in the table is switched off.
        const bool on = (options >> row.option) & 1u;
        if (row.feature >= 0)
            SetFeature(row.feature, on);
        LOG_INFO("[{}({})] {} : {}", computerName, deviceId, row.label, on ? 1 : 0);
        if (row.option == 14)
            fileTransferStatus.store(on ? 4 : 0);
        // The channel may not exist yet. In that case the answer is kept only as feature 3.
        if (row.option == 15 && dataChannel)
            dataChannel->ackEnabled = on;
    }
}

// ---- Extra connections ----

int Session::RequestNewSessionInfo(ConnParam* out, const char* kindText) {
    if (out == nullptr)
        return kNoRecord;
    // The answer comes through a receive thread: waiting on one would wait
    // for itself.
    assert(std::this_thread::get_id() != tlvThread.get_id() &&
           std::this_thread::get_id() != tcpTlvThread.get_id());
    // A null text is treated as an empty kind, which must not reach the std::string constructor as
    // a null pointer.
    const std::string kind = kindText ? kindText : "";
    LOG_INFO("[{}({})] Request new session info...[{}] ", computerName, deviceId, kind);
    QJsonObject request;
    request.insert("request", "newSession");
    request.insert("type", Q(kind));
    request.insert("quicVersion", out->enableQuic ? "3" : "0");
    // In the list before the request leaves and in the wire's order, so
    // that the answers, which come back in that order, find their request.
    struct Waiter {
        // Keeps this request in the waiting list for exactly as long as the object lives, so each
        // early return below takes it out again.
        Session& s;
        // An iterator of a std::list stays valid while other threads add or remove their own
        // entries, so it can be kept for the whole wait.
        std::list<NewSessionWaiter>::iterator at;
        Waiter(Session& session, const std::string& kind) : s(session) {
            std::lock_guard<std::mutex> lock(s.relayInfoMutex);
            at = s.newSessionWaiters.insert(s.newSessionWaiters.end(), NewSessionWaiter{kind, nullptr});
        }
        ~Waiter() {
            std::shared_ptr<RelayInfo> untaken;
            {
                std::lock_guard<std::mutex> lock(s.relayInfoMutex);
                // The answer is taken out and the entry erased before the answer is passed on.
                // Otherwise the search could choose this same entry, which is about to vanish.
                untaken = std::move(at->answer);
                s.newSessionWaiters.erase(at);
                // An answer that came as this request gave up goes on to
                // the next request rather than being lost.
                if (untaken)
                    s.RouteNewSessionAnswerLocked(std::move(untaken), std::string());
            }
            // Wakes the other requests after the lock is free, since one of them may just have
            // been given the answer.
            s.relayInfoChanged.notify_all();
        }
    };
    int sent = 0;
    // Declared outside the waiting block on purpose: on an early return the inner lock is released
    // first, and only then does the destructor take relayInfoMutex. The other way round the thread
    // would lock the same mutex twice.
    std::unique_ptr<Waiter> waiter;
    {
        // Held over both the list entry and the send. If two threads could swap between these
        // steps, the list order would no longer match the order on the wire. It is released before
        // the wait, so other requests can go out meanwhile.
        std::lock_guard<IoMutex> order(newSessionOrderMutex);
        waiter = std::make_unique<Waiter>(*this, kind);
        sent = SendJsonRequest(QJsonDocument(request).toJson(QJsonDocument::Indented).toStdString());
    }
    if (sent != 0)
        return sent;
    if (closingFlag.load())
        return kSessionClosing;

    const int64_t deadline = NowMs() + kNewSessionDeadlineMs;
    std::shared_ptr<RelayInfo> answer;
    {
        std::unique_lock<std::mutex> lock(relayInfoMutex);
        for (;;) {
            // Looked at before the closing flag and the deadline, so an answer that arrives in the
            // last turn is still used.
            if (waiter->at->answer) {
                answer = std::move(waiter->at->answer);
                break;
            }
            // An answer that came before any request waited is taken by the
            // oldest request without one.
            if (relayInfo) {
                // With requests A and B both waiting, in that order, B sees that A has no answer
                // and leaves the parked one alone, and A takes it. Once A has its own answer, B
                // counts as the oldest.
                bool oldest = true;
                for (auto it = newSessionWaiters.begin(); it != waiter->at; ++it)
                    oldest = oldest && it->answer != nullptr;
                if (oldest) {
                    answer = std::move(relayInfo);
                    relayInfo.reset();
                    break;
                }
            }
            if (closingFlag.load())
                return kSessionClosing;
            if (NowMs() >= deadline) {
                LOG_ERROR("[{}({})] Request new session info...[{}]...over retry cnt ",
                          computerName, deviceId, kind);
                // Leaving here removes the request from the list, and an answer that arrives later
                // goes to another request or is parked in relayInfo.
                return kNoNewSessionAnswer;
            }
            // Short turns: the deadline runs on the session's clock.
            relayInfoChanged.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

    LOG_INFO("[{}({})] Current connection info -- ", computerName, deviceId);
    LOG_INFO("\thost      : {}", out->relayHost);
    LOG_INFO("\tport      : {}", out->relayPort);
    LOG_INFO("\trelay key : {}", MaskSecret(out->relayKey));
    LOG_INFO("\ttype      : {}", answer->GetType());
    // These two values belong to the session as a whole, so they are copied from its own
    // parameters before the answer fills in the relay details.
    out->deviceId = connParam.deviceId;
    out->relayPause = connParam.relayPause;
    RelayFillOutcome outcome;
    FillFromNewSessionAnswer(*answer, CurrentFillInputs(), *out, outcome);
    if (outcome.urlAccepted)
        LOG_INFO("use websocket for new session info");
    if (outcome.gatewayUsed)
        LOG_INFO("[{}({})] Use gateway as relay.", computerName, deviceId);
    LOG_INFO("\thost      : {}", out->relayHost);
    LOG_INFO("\tport      : {}", out->relayPort);
    LOG_INFO("\trelay key : {}", MaskSecret(out->relayKey));
    switch (outcome.quic) {
    case QuicOutcome::kNotAllowed:
    case QuicOutcome::kNoInfo: break;
    case QuicOutcome::kUnsupported:
        LOG_INFO("[{}({})] Streamer does not support QUIC..", computerName, deviceId);
        break;
    case QuicOutcome::kInvalidServer:
        LOG_INFO("[{}({})]Invalid quic server info.", computerName, deviceId);
        break;
    case QuicOutcome::kEnabled:
        SetFeature(33, true);
        LOG_INFO("[{}({})] QUIC enabled", computerName, deviceId);
        // Give the agent's side of the QUIC path a moment to come up.
        ConnectSleep(100);
        break;
    }
    return 0;
}

// The caller must hold relayInfoMutex and wake the waiters afterwards. The answer goes to the
// oldest open request of the same kind, then to the oldest open request of any kind, and otherwise
// into relayInfo, replacing what was parked there.
void Session::RouteNewSessionAnswerLocked(std::shared_ptr<RelayInfo> info, const std::string& kind) {
    auto target = newSessionWaiters.end();
    // With "file" and "chat" waiting, an answer of kind "chat" goes to the second. An answer
    // without a kind skips this search and goes to "file", the older one.
    if (!kind.empty()) {
        for (auto it = newSessionWaiters.begin(); it != newSessionWaiters.end(); ++it) {
            if (!it->answer && it->kind == kind) {
                target = it;
                break;
            }
        }
    }
    if (target == newSessionWaiters.end()) {
        for (auto it = newSessionWaiters.begin(); it != newSessionWaiters.end(); ++it) {
            // Entries that already have an answer are passed over, so an answer that has not been
            // picked up yet is not overwritten.
            if (!it->answer) {
                target = it;
                break;
            }
        }
    }
    if (target != newSessionWaiters.end())
        target->answer = std::move(info);
    else
        relayInfo = std::move(info);
}

// The meaning of data depends on kind. For 0 it must point to a ConnParam, which is filled in
// despite the const; for 1 it is a zero-terminated JSON text, with null sent as an empty text.
// Other kinds do nothing and return 0.
int Session::RequestSessionInfo(const int& kind, const char* data, const int&) {
    switch (kind) {
    case 0:
        return RequestNewSessionInfo(reinterpret_cast<ConnParam*>(const_cast<char*>(data)),
                                     "fileOp");
    case 1: return SendJsonRequest(data ? std::string(data) : std::string());
    default: return 0;
    }
}

// The typed form for extra connections: the kind is given by name, and param supplies the QUIC
// wish and receives the relay details.
int Session::RequestSessionInfo(const std::string& type, ConnParam* param, const int&) {
    if (param == nullptr)
        return kNoRecord;
    return RequestNewSessionInfo(param, type.c_str());
}
