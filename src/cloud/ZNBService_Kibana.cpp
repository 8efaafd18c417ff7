// The usage-statistics request: one GET to the statistics URL carrying the
// record's line in its Referer header.
#include <algorithm>

#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/Logger.h"
#include "constants/LookupConstants.h"
#include "constants/ServiceHosts.h"

namespace {

// Record texts copy the service's own values (versions, addresses) byte for
// byte; a line break there would end the header early and the runner would
// refuse the request, so those bytes go.
std::string HeaderSafe(const std::string& text) {
    std::string out = text;
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
              out.end());
    return out;
}

}  // namespace

bool ZNBService::SendKibanaAPI(int sendKind, const std::string& text) {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (IsHostline())
        return false;
    LOG_DEBUG("SendKibana {}", sendKind);
    request_kind_ = static_cast<int>(RequestKind::kSendKibana);
    last_result_ = 0;
    const std::string url = headless_
                                ? GetDeploymentAddress(DeploymentAddress::kTestStatisticsUrl).toStdString()
                                : statistics_url_;
    curl_.Headers().clear();
    curl_.AddHeader("Connection: Close");
    curl_.AddHeader("Origin: " + ServiceHostName(ServiceHost::kBackend).toStdString());
    curl_.AddHeader("Referer: " + HeaderSafe(text));
    try {
        curl_.Get(url);
    } catch (const std::string& error) {
        LOG_ERROR("{}", error);
    } catch (const char* error) {
        LOG_ERROR("{}", error ? error : "");
    }
    LOG_DEBUG("SendKibana {} done", sendKind);
    return true;
}
