// The account's attended-support invitation templates: list, create, change
// and delete. Every reply reaches the invitation dialog through a signal,
// whatever its result; only a transport failure is thrown.
#include <unordered_map>

#include "cloud/ZNBService.h"
#include "common/Formatting.h"
#include "constants/ServiceConstants.h"

namespace {

// Each value is percent-encoded before joining, so that a "&" or "=" typed by the user cannot
// split a parameter: "A&B" travels as "A%26B". The map is unordered, so the order of the
// parameters in the result is not fixed.
std::string TemplateParams(const std::string& name, const std::string& subject,
                           const std::string& body) {
    const std::unordered_map<std::string, std::string> params = {
        {"name", PercentEncode(name)},
        {"subject", PercentEncode(subject)},
        {"text", PercentEncode(body)},
    };
    return JoinQueryParams(params);
}

}  // namespace

void ZNBService::QAPInvitationGetAPI() {
    RunRequest(RequestKind::kQAPInvitationGet);
}

void ZNBService::QAPInvitationCreateAPI(std::string name, std::string subject, std::string body) {
    // The lambda captures the arguments by reference, so it is valid only while this call is
    // running.
    RunOwnRequest(RequestKind::kQAPInvitationCreate, "QAPInvitationCreateAPI", kAuthBearer, [&] {
        curl_.Post(RestBaseUrl() + kApiQapInvitation, TemplateParams(name, subject, body));
    });
}

void ZNBService::QAPInvitationUpdateAPI(std::string name, std::string subject, std::string body,
                                        int id) {
    RunOwnRequest(RequestKind::kQAPInvitationUpdate, "QAPInvitationUpdateAPI", kAuthBearer, [&] {
        // Unlike creation, which passes the parameters to Post apart from the URL, an update puts
        // them in the query string after the id: template 7 gives a path ending in "/7?" and then
        // the parameters.
        curl_.Put(RestBaseUrl() + kApiQapInvitation + "/" + std::to_string(id) + "?" +
                  TemplateParams(name, subject, body));
    });
}

void ZNBService::QAPInvitationDeleteAPI(int id) {
    RunOwnRequest(RequestKind::kQAPInvitationDelete, "QAPInvitationDeleteAPI", kAuthBearer,
                  [&] { curl_.Delete(RestBaseUrl() + kApiQapInvitation + "/" + std::to_string(id)); });
}
