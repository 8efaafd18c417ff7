// Region lookup before a cloud sign-in, the lookup generations and their
// probes, and re-registration of the client.
#include <QJsonArray>
#include <QJsonDocument>

#include "cloud/ZNBService.h"
#include "cloud/ZNBServiceShared.h"
#include "common/Formatting.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"
#include "common/ThreadCheck.h"
#include "common/UserSettings.h"
#include "constants/LookupConstants.h"
#include "constants/ServiceConstants.h"
#include "cloud/RestLogMask.h"

namespace {

using znbshared::kClientVersion;

// "https://" + host, with ":443" only when the host names no port of its own.
std::string HttpsBase(const std::string& host) {
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    // A colon counts as the start of a port only after the last ']', because an IPv6 host in
    // brackets has colons of its own. "host:8443" is kept as it is and "host" becomes "host:443".
    // An IPv6 host without brackets would be taken to name a port.
    const bool hasPort =
        colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    return "https://" + host + (hasPort ? "" : ":443");
}

}  // namespace

std::string ZNBService::ProbeTemplate(GloabalLookupServertype type) const {
    return GetDeploymentAddress(type == kLookupAlternative
                                    ? DeploymentAddress::kLookupUrlTemplateAlt
                                    : DeploymentAddress::kLookupUrlTemplate)
        .toStdString();
}

std::string ZNBService::GenerationUrl(const std::string& tmpl, GloabalLookupServertype type,
                                      int generation, int defaultGeneration) {
    // The alternate lookup has no generations: its URL never names one, even
    // when a deployment setting replaced its template.
    const int base = type == kLookupAlternative ? generation : defaultGeneration;
    return FillLookupUrl(QString::fromStdString(tmpl), generation, base).toStdString();
}

// Makes sure that a region list and a region are stored, then derives the base and statistics URLs
// from them. The replies travel through the user settings: the handlers below write GlobalRegion
// and CloudRegion, and this method reads them back. It returns true or throws a text, never false.
bool ZNBService::ResolveRegionUrl() {
    // The region lookup goes to the base URL the start-up probe finds.
    WaitForLookupProbe();
    auto settings = GetUserSettings().lock();
    if (!settings)
        throw std::string(kCurlGenericFailure);
    // Both tests are needed, because IsRegionCacheOutdated answers false when no list is stored at
    // all.
    if (!settings->Contains(QStringLiteral("GlobalRegion")) || IsRegionCacheOutdated())
        GL_AllRegionFQDNsAPI();
    // Without a region of the account's own the base URL is worked out
    // afresh. The one in use stays until the new one replaces it, under one
    // hold of the request lock: a request of another thread never goes out
    // to a base URL emptied in between.
    bool afresh = false;
    if (!settings->Contains(QStringLiteral("CloudRegion"))) {
        // Without an account email there is nothing to look up, and the region falls back to "US"
        // below. The same happens when the reply recommends no region.
        if (!account_email_.empty())
            GL_LookupRegionAPI();
        afresh = true;
    }

    std::lock_guard<IoMutex> lock(request_mutex_);
    // With a stored region and a base URL already in use there is nothing to work out.
    if (!afresh && !RestBaseUrl().empty())
        return true;
    const QString region =
        settings->Value(QStringLiteral("CloudRegion"), QStringLiteral("US")).toString();
    // Text that does not parse gives an empty object, hence no regions, and ends in the not-found
    // branch below.
    const QJsonObject list =
        QJsonDocument::fromJson(settings->Value(QStringLiteral("GlobalRegion")).toString().toUtf8())
            .object();
    bool found = false;
    std::string statistics;
    // The loop does not stop at the first match, so with a duplicate region_code the later entry
    // wins. An empty API host does not count as found.
    for (const QJsonValue& entry : list.value("regions").toArray()) {
        const QJsonObject object = entry.toObject();
        if (object.value("region_code").toString() != region)
            continue;
        const QJsonObject fqdn = object.value("fqdn").toObject();
        if (fqdn.contains("api")) {
            api_host_ = fqdn.value("api").toString().toStdString();
            found = !api_host_.empty();
        }
        if (fqdn.contains("tracking_cas")) {
            // Held in a local until the region is known to be usable, so a failed search never
            // installs a statistics address.
            statistics =
                "https://" + fqdn.value("tracking_cas").toString().toStdString() + "/survey";
            if (headless_)
                statistics =
                    GetDeploymentAddress(DeploymentAddress::kTestStatisticsUrl).toStdString();
        }
    }
    if (!found) {
        // A region the list does not name would leave a host-less base URL
        // for the rest of the run; forget both so the next sign-in fetches
        // them afresh.
        LOG_ERROR("region {} is not in the region list", region.toStdString());
        // With the base URL empty and CloudRegion removed, the next call cannot take the early
        // return above.
        SetBaseUrl({});
        statistics_url_.clear();
        settings->Remove(QStringLiteral("GlobalRegion"));
        settings->Remove(QStringLiteral("CloudRegion"));
        throw std::string(kCurlGenericFailure);
    }
    statistics_url_ = statistics;
    curl_.SetStatisticsUrl(statistics_url_);
    SetBaseUrl(HttpsBase(api_host_));
    return true;
}

void ZNBService::HandleGLAllRegionFQDNsAPIResult(const QJsonObject& reply, int& code) {
    LOG_INFO("HandleGLAllRegionFQDNsAPIResult");
    std::optional<QJsonObject> data = SuccessData(reply, code);
    if (!data)
        return;
    // IsRegionCacheOutdated compares this stamp with the running client's version, so a list
    // stored by another version is fetched again.
    data->insert("version", QString::fromLatin1(kClientVersion));
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(QStringLiteral("GlobalRegion"),
                           QString::fromUtf8(QJsonDocument(*data).toJson(QJsonDocument::Compact)));
}

void ZNBService::HandleGLLookupRegionAPIResult(const QJsonObject& reply, int& code) {
    LOG_INFO("HandleGLLookupRegionAPIResult");
    const std::optional<QJsonObject> data = SuccessData(reply, code);
    if (!data || !JsonParserHelper::GetValue(*data, "recommended_region"))
        return;
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(QStringLiteral("CloudRegion"),
                           data->value("recommended_region").toString());
}

// Unpacks one byte per generation: latest, default, minimum from the top; the lowest byte is
// ignored. 0x05040300 gives 5, 4 and 3. infra_gen_ holds them in that order, with the generation
// in use at index 3. The result tells the caller whether to probe again.
bool ZNBService::UpdateInfraGenStatus(int status) {
    const uint32_t bits = static_cast<uint32_t>(status);
    const int latest = static_cast<int>((bits >> 24) & 0xff);
    const int defaultGen = static_cast<int>((bits >> 16) & 0xff);
    const int minimum = static_cast<int>((bits >> 8) & 0xff);
    int inUse = 0;
    bool result = false;
    {
        std::lock_guard<std::mutex> lock(lookup_mutex_);
        inUse = infra_gen_[3];
        // Has to run before the assignments below, since it compares the previous latest with the
        // new one. With 3 in use and a default of 4 the result is true; with the new latest
        // already in use it is false whatever the others say.
        result =
            (inUse < defaultGen || inUse < minimum || infra_gen_[0] < latest) && inUse != latest;
        infra_gen_[0] = latest;
        infra_gen_[1] = defaultGen;
        infra_gen_[2] = minimum;
    }
    LOG_DEBUG("Infra gen status [{}:{}:{}:{}]", latest, defaultGen, minimum, inUse);
    return result;
}

// Takes lookup_mutex_ itself, and std::mutex is not recursive, so a caller must not hold it. An
// index outside 0 to 3 is ignored.
void ZNBService::SetInfraGen(int index, int32_t value) {
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    if (index >= 0 && index < 4)
        infra_gen_[index] = value;
}

std::string ZNBService::LookupBaseUrl() const {
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    return lookup_base_url_;
}

void ZNBService::WaitForLookupProbe() {
    std::unique_lock<std::mutex> lock(lookup_mutex_);
    if (!lookup_probe_running_)
        return;
    // Asserted only when the call is really going to block; with no probe running, the GUI thread
    // may pass through.
    threadcheck::AssertNotGuiThread("ZNBService::WaitForLookupProbe");
    lookup_probe_done_.wait(lock, [this] { return !lookup_probe_running_; });
}

// Works out the candidate URLs up front, newest generation first, so that RunLookupProbe needs no
// settings and holds no lookup lock while it waits on the network.
ZNBService::LookupProbePlan ZNBService::PlanLookupProbe(GloabalLookupServertype type) {
    const std::string tmpl = ProbeTemplate(type);
    if (auto settings = GetUserSettings().lock()) {
        const int status = settings->Value(QStringLiteral("InfraGenStatus"), 0).toInt();
        // Called before lookup_mutex_ is taken below, because it locks that mutex itself. A stored
        // 0 is skipped, as it would overwrite the generations with zeros.
        if (status != 0)
            UpdateInfraGenStatus(status);
    }
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    LookupProbePlan plan;
    const int floor = std::max(infra_gen_[1], infra_gen_[2]);
    // With latest 5, default 3 and minimum 2 the floor is 3 and the plan holds 5, 4, 3. When
    // latest lies below the floor the list is empty and only the fallback remains.
    for (int g = infra_gen_[0]; g >= floor; --g)
        plan.urls.emplace_back(g, GenerationUrl(tmpl, type, g, infra_gen_[1]));
    plan.fallback = GenerationUrl(tmpl, type, floor, infra_gen_[1]);
    return plan;
}

// The first URL that answers wins and its generation is recorded as in use. When none answers, the
// floor's URL is returned and the recorded generation stays as it was.
std::string ZNBService::RunLookupProbe(const LookupProbePlan& plan) {
    for (const auto& [g, url] : plan.urls) {
        try {
            Probe(url);
            SetInfraGen(3, g);
            return url;
        } catch (const std::string& text) {
            NAMED_LOG(spdlog::level::debug, "VerifyLookUpUrl", "Probe infra gen {} failed, {}", g,
                      PeerLogText(text));
        }
    }
    return plan.fallback;
}

std::string ZNBService::VerifyLookUpUrl(GloabalLookupServertype type) {
    return RunLookupProbe(PlanLookupProbe(type));
}

// Returning normally means the server answered with success; failure is a thrown std::string,
// which both probing loops catch to go on to the next generation.
void ZNBService::Probe(const std::string& url) {
    std::lock_guard<IoMutex> lock(request_mutex_);
    request_kind_ = static_cast<int>(RequestKind::kReProbe);
    transport_failed_ = false;
    last_result_ = 0;
    curl_.Get(url + kApiV1Echo + "/" + std::to_string(GetTickCountMs()));
    // A transport failure of a probe is thrown by the failure callback; a
    // run that reached no handler at all has not answered either.
    if (last_result_ == 0)
        throw std::string("Unexpected error");
}

void ZNBService::HandleReProbeResult(const QJsonObject&, int code) {
    if (code != 20200)
        throw std::string("Unexpected error");
}

// Walks down from the latest generation until one of them passes the whole chain: probe, region,
// registration. A text thrown at any of these steps moves on to the next lower generation, not
// just a failed probe.
void ZNBService::ReProbe(GloabalLookupServertype type) {
    const std::string tmpl = ProbeTemplate(type);
    int floor = 0, latest = 0, defaultGen = 0;
    {
        std::lock_guard<std::mutex> lock(lookup_mutex_);
        // Unlike PlanLookupProbe, a non-zero minimum is the floor here even when the default is
        // higher.
        floor = infra_gen_[2] != 0 ? infra_gen_[2] : infra_gen_[1];
        latest = infra_gen_[0];
        defaultGen = infra_gen_[1];
    }
    for (int g = latest;; --g) {
        // The loop's way out when nothing works: with latest 5 and floor 3 it tries 5, 4 and 3,
        // then logs the user off at 2.
        if (floor > g) {
            CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.ForceLogoff_slot(); });
            return;
        }
        const std::string url = GenerationUrl(tmpl, type, g, defaultGen);
        try {
            Probe(url);
            {
                std::lock_guard<std::mutex> lock(lookup_mutex_);
                // Set before ResolveRegionUrl, whose region lookup goes to this address.
                lookup_base_url_ = url;
            }
            ResolveRegionUrl();
            // Recorded before InitQxcAPI, because a successful registration saves the packed
            // generations, the one in use included.
            SetInfraGen(3, g);
            InitQxcAPI();
            return;
        } catch (const std::string& text) {
            LOG_DEBUG("Probe infra gen {} failed, {}", g, PeerLogText(text));
        }
    }
}

// Registers again on the server in use. A failure ends in an error box and is not passed on to the
// caller.
void ZNBService::ReinitQxc() {
    try {
        InitQxcAPI();
    } catch (const std::string& text) {
        CallMainWindow(Qt::QueuedConnection, [text](IServiceHost& w) { w.ShowErrorDialog(text); });
    }
}
