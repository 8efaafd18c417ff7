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
    // The request lock guards the service's own fields, read here. The
    // request runs on a client of its own, outside the lock: a slow
    // statistics host must not hold back the requests that wait for it
    // (token renewal, policy, a forced disconnect from the GUI thread).
    std::string url;
    {
        std::lock_guard<IoMutex> lock(request_mutex_);
        if (IsHostline())
            return false;
        url = headless_ ? GetDeploymentAddress(DeploymentAddress::kTestStatisticsUrl).toStdString()
                        : statistics_url_;
    }
    LOG_DEBUG("SendKibana {}", sendKind);
    CurlClient curl;
    curl.SetAbortSignal(abandon_);
    // A refusal by the statistics host is not an error to report.
    curl.SetStatisticsUrl(url);
    int failure = 0;
    curl.SetFailureCallback([&failure](int code) { failure = code; });
    curl.AddHeader("Connection: Close");
    curl.AddHeader("Origin: " + ServiceHostName(ServiceHost::kBackend).toStdString());
    curl.AddHeader("Referer: " + HeaderSafe(text));
    try {
        curl.Get(url);
    } catch (const std::string& error) {
        LOG_ERROR("{}", error);
    } catch (const char* error) {
        LOG_ERROR("{}", error ? error : "");
    }
    if (failure != 0)
        LOG_ERROR("SendKibana {} failed: curl {}", sendKind, failure);
    LOG_DEBUG("SendKibana {} done", sendKind);
    return true;
}
