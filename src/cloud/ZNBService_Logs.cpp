// The session log at a session's end, the three steps of a log upload, the
// update check that feeds the self-updater, and the team lookup.
#include <QDateTime>

#include "cloud/JsonReply.h"
#include "cloud/ZNBService.h"
#include "cloud/ZNBServiceShared.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "cloud/RestLogMask.h"

namespace {

using znbshared::kUnexpectedError;
using znbshared::Has;

const char kNoUpdates[] = "There are no updates available at this time.";
// Feature bit of a backend that serves client updates.
constexpr int kCloudUpdateFeatureBit = 36;
// An upload of packed logs may take much longer than a REST request.
constexpr int kUploadMaxTimeMs = 10 * 60 * 1000;

}  // namespace

// ---- Session log ----

void ZNBService::UpdateSessionLog() {
    // The flag lives beyond this call: the request may outlast the wait.
    auto done = std::make_shared<bool>(false);
    std::future<void> task = std::async(std::launch::async, [this, done] {
        struct Signal {
            ZNBService* self;
            std::shared_ptr<bool> done;
            ~Signal() {
                {
                    std::lock_guard<std::mutex> lock(self->login_mutex_);
                    *done = true;
                }
                self->session_log_cv_.notify_all();
            }
        } signal{this, done};
        SessionLogAPI();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> lock(login_mutex_);
        // The predicate also sees a request that ended before the wait began.
        inTime = session_log_cv_.wait_for(lock, std::chrono::seconds(3), [&] { return *done; });
    }
    if (inTime) {
        task.get();  // the request's user text reaches the caller
        return;
    }
    LOG_WARN("update session log timeout");
    // Late errors are no longer the caller's, but the request must be over
    // before this object may go.
    try {
        task.get();
    } catch (const std::string& text) {
        LOG_DEBUG("late session log error: {}", PeerLogText(text));
    } catch (const std::exception& e) {
        LOG_DEBUG("late session log error: {}", e.what());
    }
}

void ZNBService::HandleSessionLogAPIResult(const QJsonObject& reply, int& code) {
    if (code == 20200) {
        LOG_INFO("HandleSessionLogAPIResult Success");
        return;
    }
    CheckResult(reply, code);
}

// ---- Log upload ----

void ZNBService::UploadLogRequest(unsigned reason, const std::string& comment,
                                  std::string& sessionCode, std::string& uploadUrl) {
    if (reason != 1 && reason != 2) {
        LOG_ERROR("Invalid upload reason = {}", reason);
        return;
    }
    std::lock_guard<IoMutex> lock(request_mutex_);
    PrepareRequest(RequestKind::kUploadLogRequest, "UploadLogRequestAPI", kAuthBearer);
    upload_reason_ = std::to_string(reason);
    upload_comment_ = comment;
    upload_session_code_.clear();
    upload_url_.clear();
    DispatchRequest(RequestKind::kUploadLogRequest);
    sessionCode = upload_session_code_;
    uploadUrl = upload_url_;
}

void ZNBService::HandleUploadLogRequestAPIResult(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        CheckResult(reply, code);
        return;
    }
    LOG_INFO("HandleUploadLogRequestAPIResult Success");
    if (!Has(reply, "data"))
        return;
    const QJsonObject data = reply.value("data").toObject();
    if (Has(data, "session_code"))
        upload_session_code_ = JsonText(data.value("session_code"));
    if (Has(data, "upload_url"))
        upload_url_ = JsonText(data.value("upload_url"));
}

bool ZNBService::UploadLog(const std::string& sessionCode, const std::string& uploadUrl,
                           const std::string& path) {
    try {
        // The address comes from a service reply: the logs go only over TLS,
        // never to a local file or another scheme curl would accept.
        if (uploadUrl.rfind("https://", 0) != 0)
            throw std::string("the upload address is not https");
        std::lock_guard<IoMutex> lock(request_mutex_);
        upload_session_code_ = sessionCode;
        upload_url_ = uploadUrl;
        upload_file_ = path;
        curl_.SetNextMaxTimeMs(kUploadMaxTimeMs);
        // The upload target is not the REST service: it gets none of the
        // common headers, not even curl's own User-Agent.
        curl_.AddHeader("User-Agent:");
        DispatchRequest(RequestKind::kUploadLog);
        return true;
    } catch (const std::string& text) {
        LOG_ERROR("upload error (session_code: {}, upload_url: {}, path: {}), ({})", sessionCode,
                  uploadUrl, path, PeerLogText(text));
        return false;
    }
}

void ZNBService::HandleUploadLogAPIResult(const QJsonObject& reply, int& code) {
    if (code == 20200) {
        LOG_INFO("HandleUploadLogAPIResult Success");
        return;
    }
    CheckResult(reply, code);
}

void ZNBService::ReportUploadLogResult(const std::string& sessionCode, int result) {
    std::lock_guard<IoMutex> lock(request_mutex_);
    PrepareRequest(RequestKind::kReportUploadLogResult, "ReportUploadLogResultAPI", kAuthBearer);
    upload_session_code_ = sessionCode;
    upload_result_ = result;
    DispatchRequest(RequestKind::kReportUploadLogResult);
}

void ZNBService::HandleReportUploadLogResultAPIResult(const QJsonObject& reply, int& code) {
    if (code == 20200) {
        LOG_INFO("HandleReportUploadLogResultAPIResult Success");
        return;
    }
    CheckResult(reply, code);
}

// ---- Update check ----

bool ZNBService::CheckUpdate(bool showError) {
    try {
        CheckUpdateAPI();
        return true;
    } catch (const std::string& text) {
        if (showError)
            CallMainWindow(Qt::QueuedConnection,
                           [text](IServiceHost& w) { w.ShowErrorDialog(text); });
        else
            LOG_ERROR("{}", PeerLogText(text));
        return false;
    }
}

void ZNBService::HandleCheckUpdateAPIResult(const QJsonObject& reply, int& code) {
    switch (code) {
        case 20200:
            break;
        case 40417:
            throw std::string("Wrong User Agent");
        case 40422:
            throw std::string("Unprocessable Entity");
        case 40416:
            throw std::string(kNoUpdates);
        default:
            throw std::string(kUnexpectedError);
    }
    LOG_INFO("HandleCheckUpdateAPIResult Success");
    if (!Has(reply, "data"))
        return;
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(QStringLiteral("LastCheckUpdate"),
                           static_cast<qlonglong>(QDateTime::currentSecsSinceEpoch() / 3600));
    const QJsonObject data = reply.value("data").toObject();
    if (data.isEmpty() || !Has(data, "version") || !Has(data, "url"))
        throw std::string(kNoUpdates);
    if (!IsHostline()) {
        const QJsonObject backend = data.value("backend_info").toObject();
        if (!Has(data, "backend_info") || !Has(backend, "qxc_capability_hex"))
            throw std::string("can not read qxc_cap_hex in check update response");
        auto store = GetClientData().lock();
        if (store)
            store->SetTeamFeatureBits(JsonText(backend.value("qxc_capability_hex")));
        if (!store || !store->HasFeatureBit(kCloudUpdateFeatureBit))
            throw std::string("BE does not support corvantis cloud update");
    }
    CallMainWindow(Qt::QueuedConnection, [data](IServiceHost& w) { w.AutoUpdate_slot(data); });
}

// ---- Teams ----

bool ZNBService::GetTeamsInfo() {
    try {
        TeamAPI();
        return true;
    } catch (const std::string& text) {
        LOG_ERROR("{}", PeerLogText(text));
        return false;
    }
}
