// Sign-in with its worker, two-step verification, the sign-in reply, the
// account's teams and preferences, and the idle sign-out.
#include <QCoreApplication>
#include <QJsonArray>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/ClientData.h"
#include "cloud/ZNBService.h"
#include "cloud/JsonReply.h"
#include "common/CrossThread.h"
#include "common/Formatting.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "cloud/ZNBServiceShared.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "cloud/RestLogMask.h"

namespace {

using znbshared::kUnexpectedError;

const char kLoginTimeout[] = "Login timeout";
const char kIdleLogoutText[] = "You have been logged out due to inactivity.";

// Callers check that the array is not empty. For an empty one, at(0) would give an undefined JSON
// value and no message.
std::string FirstMessage(const QJsonObject& reply) {
    return JsonText(reply.value("messages").toArray().at(0));
}

// Timer milliseconds for 90 % of a lifetime in seconds: computed in 64 bits
// (a 30-day token overflows an int) and kept within what a timer takes.
// Returns false for a missing or non-positive lifetime.
bool TimerMs(const QJsonValue& ttl, int& ms) {
    if (!ttl.isDouble())
        return false;
    const double seconds = ttl.toDouble();
    // Written as a negation so that a NaN is refused along with zero and negative values.
    if (!(seconds > 0))
        return false;
    const int64_t max = std::numeric_limits<int32_t>::max();
    // 90 % of seconds times 1000 is seconds times 900: 3600 s gives 3,240,000 ms, or 54 minutes.
    // Thirty days give 2,332,800,000, above the limit of 2,147,483,647, and are held at the limit.
    // The comparison is made on doubles because converting an out-of-range double to an integer is
    // undefined.
    const double value = seconds * 900.0;
    ms = value >= static_cast<double>(max) ? static_cast<int>(max)
                                           : static_cast<int>(static_cast<int64_t>(value));
    return true;
}

// The unsigned number that follows `"key":` in the raw reply, read with full
// 64-bit precision (a JSON number held as a double keeps only 53 bits).
// Occurrences of the quoted key that are not followed by a colon (a string
// value) are skipped.
bool RawUnsigned(std::string_view text, const std::string& key, uint64_t& out) {
    // The closing quote is part of the search text, so looking for "qxc_capability" does not stop
    // at "qxc_capability_hex".
    const std::string quoted = "\"" + key + "\"";
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
        size_t pos = at + quoted.size();
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        if (pos >= text.size() || text[pos] != ':')
            continue;
        ++pos;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        size_t end = pos;
        // The scan may take a 21st digit so that a number that is too long is noticed and refused,
        // not cut short. The largest 64-bit value, 18446744073709551615, has 20 digits.
        while (end < text.size() && end - pos <= 20 && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end == pos || end - pos > 20)
            return false;
        // Twenty digits can still be too large, and strtoull reports that only through errno. It
        // does not reset errno on success, so an old value has to be cleared first.
        errno = 0;
        const unsigned long long value =
            std::strtoull(std::string(text.substr(pos, end - pos)).c_str(), nullptr, 10);
        if (errno != 0)
            return false;
        out = value;
        return true;
    }
    return false;
}

}  // namespace

// ---- Sign-in ----

ZNBService::RequestOutcome ZNBService::SignInAPI() {
    const RequestOutcome first = RunRequest(RequestKind::kSignIn);
    // The reply handler sets this flag when it drops a refused refresh token. The exchange clears
    // it as it is read, and with the token gone a second refusal does not set it again, so there
    // is one retry at most.
    if (retry_sign_in_.exchange(false)) {
        // The refused refresh token is gone: sign in with the account once,
        // now that the first request has let go of the request mutex.
        return RunRequest(RequestKind::kSignIn);
    }
    return first;
}

ZNBService::RequestOutcome ZNBService::SignInWithTwoSV() {
    // Cleared before the request so that only this attempt's reply can set it; an old value would
    // open the prompt for an answer that never asked for a code.
    two_sv_asked_ = false;
    const RequestOutcome outcome = SignInAPI();
    if (outcome.transportFailed || GetTwoSVState() != 1)
        return outcome;
    // No tokens. The prompt is for a service that asked for a code; any
    // other answer without tokens (a captive portal's page, a plain web
    // server at a self-hosted address) is a failed sign-in.
    if (!two_sv_asked_)
        throw std::string(kUnexpectedError);
    ShowTwoSV();
    return outcome;
}

// Runs a complete sign-in again with the code stored in the service. Success is judged by
// signed_in_, which the reply handler sets when tokens arrive. The old message is cleared first,
// so the text handed back comes from this attempt or is empty.
bool ZNBService::VerifyTwoSV(const std::string& code, std::string& message, bool trust) {
    two_sv_code_ = code;
    trust_flag_ = trust;
    two_sv_message_.clear();
    SignInAPI();
    message = two_sv_message_;
    return signed_in_;
}

// Two flags are needed because Login clears login_cancel_ when it gives up; login_abandoned_ stays
// set, so a worker still running sees that it should stop.
bool ZNBService::LoginStopped() {
    std::lock_guard<std::mutex> lock(login_mutex_);
    return login_cancel_ || login_abandoned_;
}

// Signs in on the calling thread, then starts a worker for the follow-up requests and waits for it
// up to a limit. False covers failure, cancellation and timeout. Error texts thrown as std::string
// are shown and thrown on, so callers must be ready to catch them.
bool ZNBService::Login(bool sso) {
    {
        std::lock_guard<std::mutex> lock(login_mutex_);
        login_cancel_ = false;
        login_abandoned_ = false;
        worker_done_ = false;
    }
    RequestOutcome signIn;
    try {
        if (!IsHostline() && !ResolveRegionUrl())
            return false;
        if (sso) {
            // Its errors are shown already; the xauth token is the password.
            if (!StartSingleSignOn())
                return false;
        } else {
            // A password sign-in must not carry session data left by an earlier single sign-on.
            xauth_session_id_.clear();
            xauth_token_.clear();
            xauth_url_.clear();
            xauth_polling_interval_ = 0;
        }
        signIn = SignInWithTwoSV();
    } catch (const std::string& text) {
        LOG_ERROR("Login error: {}", PeerLogText(text));
        CallMainWindow(Qt::QueuedConnection, [text](IServiceHost& w) { w.ShowErrorDialog(text); });
        throw;
    } catch (const std::exception& e) {
        // Nothing but a user text leaves Login.
        LOG_ERROR("Login error: {}", e.what());
        CallMainWindow(Qt::QueuedConnection, [value = std::string(kCurlGenericFailure)](
                                                 IServiceHost& w) { w.ShowErrorDialog(value); });
        return false;
    }
    if (signIn.transportFailed)
        return false;
    {
        // A rejection or cancellation that came during the sign-in is used up here, before any
        // worker exists, so it ends this login and is not seen by the next.
        std::lock_guard<std::mutex> lock(login_mutex_);
        if (two_sv_rejected_) {
            two_sv_rejected_ = false;
            return false;
        }
        if (login_cancel_) {
            login_cancel_ = false;
            return false;
        }
    }

    // The async policy forces a separate thread. A deferred task would not start until get(), and
    // the timed wait below would always run out.
    std::future<bool> worker = std::async(std::launch::async, [this] { return LoginWorker(); });
    if (login_wait_.before)
        login_wait_.before();

    bool finished = false;
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> lock(login_mutex_);
        // The predicate sees a worker that finished before the wait began.
        finished = login_cv_.wait_for(lock, std::chrono::milliseconds(login_wait_.limitMs),
                                      [this] { return worker_done_ || login_cancel_; });
        // Read under the same lock as the wait, so that a cancellation wins even when the worker
        // finished at the same moment.
        cancelled = login_cancel_;
        // Setting the abandoned flag makes the worker stop at its next check between requests; a
        // request already under way is not interrupted here.
        if (!finished || cancelled) {
            login_cancel_ = false;
            login_abandoned_ = true;
        }
    }

    if (finished && !cancelled)
        return worker.get();  // a worker's user text leaves as it is

    if (!finished) {
        // Only a timeout is announced. A cancellation returns without a message.
        LOG_ERROR("login timeout");
        CallMainWindow(Qt::QueuedConnection, [value = std::string(kLoginTimeout)](IServiceHost& w) {
            w.ShowErrorDialog(value);
        });
    }
    // The worker is always over before Login returns; its result is dropped.
    try {
        // This blocks until the worker's current request ends, so Login can return later than its
        // limit. Waiting also keeps the worker from using the service after Login is over.
        worker.get();
    } catch (...) {
    }
    return false;
}

bool ZNBService::LoginWorker() {
    // Wakes Login on every way out, thrown or not.
    struct DoneSignal {
        ZNBService* self;
        ~DoneSignal() {
            {
                // The flag is set under the mutex so that the waiter cannot miss it between
                // testing its predicate and going to sleep. The lock is released before the
                // notification, so the woken thread can take it at once.
                std::lock_guard<std::mutex> lock(self->login_mutex_);
                self->worker_done_ = true;
            }
            self->login_cv_.notify_all();
        }
    };
    bool ok = false;
    try {
        // Declared inside the try block, so it signals before the handlers and the final refresh
        // run. Login can therefore wake while this thread is still busy, and relies on get() for
        // the real end.
        DoneSignal done{this};
        if (LoginStopped())
            return false;
        InitQxcAPI();
        if (LoginStopped())
            return false;
        FeatureAPI();
        if (LoginStopped())
            return false;
        UserPreferenceAPI();
        if (auto data = GetClientData().lock())
            data->SetServiceStrings(account_email_, password_, std::string());
        // Catches a stop that came during the last request; otherwise the list refresh below would
        // be posted for a login that was given up.
        ok = !LoginStopped();
    } catch (const std::string& text) {
        LOG_ERROR("Login error: {}", PeerLogText(text));
        // Errors of a login that was cancelled or timed out are logged but not shown, since the
        // user is no longer waiting for it.
        if (!LoginStopped())
            CallMainWindow(Qt::QueuedConnection,
                           [text](IServiceHost& w) { w.ShowErrorDialog(text); });
        // The exception is kept in the future and comes out of get() in Login, which passes it on
        // or drops it if the login was abandoned.
        throw;
    } catch (const std::exception& e) {
        LOG_ERROR("Login error: {}", e.what());
        if (!LoginStopped())
            CallMainWindow(Qt::QueuedConnection,
                           [value = std::string(kCurlGenericFailure)](IServiceHost& w) {
                               w.ShowErrorDialog(value);
                           });
        return false;
    }
    if (ok)
        CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.RefreshQxsList_slot(); });
    return ok;
}

// ---- Replies ----

void ZNBService::HandleSignInAPIResult(const QJsonObject& reply, int code) {
    const bool hasMessages =
        reply.contains("messages") && !reply.value("messages").toArray().isEmpty();
    // Only 20200 leaves the switch and goes on to the tokens. The other cases return or throw, so
    // nothing below may be relied on for them.
    switch (code) {
        case 20200:
            break;
        case 41405:
            if (relogin_pending_) {
                // A silent renewal cannot answer a two-step prompt.
                relogin_pending_ = false;
                CallMainWindow(Qt::QueuedConnection,
                               [](IServiceHost& w) { w.ForceLogoff_slot(true); });
                return;
            }
            if (reply.contains("commands")) {
                // A boolean becomes 1 or 0 and a number is kept as it is. A missing key leaves the
                // method from an earlier reply in place.
                const QJsonValue method =
                    reply.value("commands").toObject().value("two_step_verification");
                if (method.isBool())
                    two_sv_method_ = method.toBool() ? 1 : 0;
                else if (!method.isUndefined())
                    two_sv_method_ = method.toInt();
            }
            two_sv_asked_ = true;
            if (hasMessages) {
                two_sv_message_ = FirstMessage(reply);
                LOG_INFO("({})", PeerLogText(two_sv_message_));
            }
            return;
        case 41401:
            // Without a two-step method this is an ordinary sign-in error. With one, it is treated
            // as another request for a code, and the message is kept for VerifyTwoSV to return.
            if (two_sv_method_ == 0) {
                HandleErrorResult(reply, code);
                return;
            }
            two_sv_asked_ = true;
            if (hasMessages) {
                two_sv_message_ = FirstMessage(reply);
                LOG_INFO("{}", PeerLogText(two_sv_message_));
            }
            return;
        case 41406:
            // The handler only leaves a note for SignInAPI, because this request still holds the
            // request mutex. With no refresh token to drop, nothing is flagged and the sign-in
            // ends without tokens.
            if (!refresh_token_.empty()) {
                refresh_token_.clear();
                retry_sign_in_ = true;
            }
            return;
        case 41403:
            if (hasMessages)
                throw FirstMessage(reply) + "(" + std::to_string(code) + ")";
            HandleErrorResult(reply, code);
            return;
        case 41407:
            CallMainWindow(Qt::QueuedConnection,
                           [value = account_email_.Get()](IServiceHost& w) { w.SwitchLoginPage(value); });
            HandleErrorResult(reply, code);
            return;
        default:
            if (code < 40000)
                throw std::string(kUnexpectedError);
            HandleErrorResult(reply, code);
            return;
    }

    if (!JsonParserHelper::GetValue(reply, "data"))
        return;
    const QJsonObject data = reply.value("data").toObject();
    auto store = GetClientData().lock();
    if (data.contains("user")) {
        const QJsonObject user = data.value("user").toObject();
        if (user.contains("auth_tokens")) {
            const QJsonObject tokens = user.value("auth_tokens").toObject();
            // Either form of credentials, the auth_tokens pair or the single auth_token, marks the
            // account as signed in. A token absent from the reply leaves the stored one unchanged.
            signed_in_ = true;
            if (tokens.contains("access_token"))
                access_token_ = JsonText(tokens.value("access_token"));
            if (tokens.contains("refresh_token"))
                refresh_token_ = JsonText(tokens.value("refresh_token"));
            int ms = 0;
            // TimerMs writes ms only when it returns true, so the variable can serve both
            // lifetimes, and a missing lifetime posts no timer update.
            if (TimerMs(tokens.value("access_token_ttl"), ms))
                CallMainWindow(Qt::QueuedConnection,
                               [ms](IServiceHost& w) { w.UpdateAccessToken_slot(ms); });
            if (TimerMs(tokens.value("refresh_token_ttl"), ms))
                CallMainWindow(Qt::QueuedConnection,
                               [ms](IServiceHost& w) { w.UpdateRefreshToken_slot(ms); });
        }
        if (user.contains("auth_token")) {
            signed_in_ = true;
            auth_token_ = JsonText(user.value("auth_token"));
        }
        if (store)
            store->SetProfileStrings(JsonText(user.value("name")), JsonText(user.value("znb_alias")),
                                     JsonText(user.value("qap_alias")));
        if (user.contains("stay_login") && store)
            store->SetKeepLogin(user.value("stay_login").toBool());
        const int idle = user.value("idle_logout").toInt(0);
        // A zero or missing value does not disarm an idle timer set by an earlier reply.
        if (idle > 0) {
            // The idle timer and its detector live on the service's thread.
            crossthread::Post(
                this, [this, idle] { ArmIdleLogout(idle); });
        }
    }
    if (data.contains("backend_info") && store) {
        const QJsonObject backend = data.value("backend_info").toObject();
        // The hexadecimal text is preferred because it loses nothing. The numeric form is read
        // again from the raw reply: as a double, 9007199254740993 would come out as
        // 9007199254740992 and the lowest feature bit would be lost.
        if (backend.contains("qxc_capability_hex")) {
            store->SetTeamFeatureBits(JsonText(backend.value("qxc_capability_hex")));
        } else if (backend.contains("qxc_capability")) {
            uint64_t bits = 0;
            if (RawUnsigned(reply_in_dispatch_, "qxc_capability", bits))
                store->SetTeamFeatureBits(UInt64ToString(bits));
        }
    }
}

void ZNBService::HandleFeatureAPIResult(const QJsonObject& reply, int code) {
    // An empty result means there is no data to use, and the stored teams stay as they are.
    const std::optional<QJsonObject> data = SuccessData(reply, code);
    if (!data)
        return;
    const std::vector<TeamInfo> teams = ReadTeams(*data, &ZNBService::ReadTeamFeatures);
    if (auto store = GetClientData().lock())
        store->SetTeams(account_email_, teams);
}

// ---- Idle sign-out ----

void ZNBService::ArmIdleLogout(int seconds) {
    // The limit also matters for the multiplication below: an int of milliseconds overflows above
    // 2,147,483 seconds.
    if (seconds > kMaxIdleLogoutSeconds) {
        LOG_WARN("idle time of {} s held at {} s", seconds, kMaxIdleLogoutSeconds);
        seconds = kMaxIdleLogoutSeconds;
    }
    // Stored in a field because the connected lambda reads it when the timer fires; a later reply
    // with another idle time is then reported correctly without a new connection.
    idle_seconds_ = seconds;
    // One connection however many replies arm it: each would otherwise add
    // a sign-out and a message of its own.
    if (!idle_connection_)
        idle_connection_ = connect(idle_timer_.get(), &QTimer::timeout, this,
                                   [this] { OnIdleTimeout(idle_seconds_); });
    // Installing the same filter again only moves it to the front in Qt, so repeated arming does
    // not make it see events twice.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(&idle_detecter_);
    // Setting the interval does not start a stopped timer; the start is requested through the main
    // window.
    idle_timer_->setInterval(seconds * 1000);
    CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.StartIdleTimer_slot(); });
}

void ZNBService::OnIdleTimeout(int seconds) {
    LOG_INFO("Logout due to user idle timeout.. ({})", seconds);
    bool keep = false;
    if (auto store = GetClientData().lock())
        keep = store->GetKeepLogin();
    // Both the account's setting and the local one must allow staying signed in. If the local
    // settings are gone, the account's value decides alone; if the client data is gone, the result
    // is false.
    if (auto settings = GetUserSettings().lock())
        keep = keep && settings->Value(QStringLiteral("KeepLogin"), false).toBool();
    CallMainWindow(Qt::QueuedConnection, [keep](IServiceHost& w) { w.ForceLogoff_slot(keep); });
    CallMainWindow(Qt::QueuedConnection, [value = std::string(kIdleLogoutText)](IServiceHost& w) {
        w.ShowErrorDialog(value);
    });
    idle_timer_->stop();
    disconnect(idle_connection_);
    // ArmIdleLogout connects only when this handle is empty, so it must be reset here or the next
    // sign-in would have a timer that signs nobody out.
    idle_connection_ = QMetaObject::Connection();
}
