#pragma once
// Fixed texts of the REST traffic with the cloud backend and the region
// lookup service: the program that carries each request and the paths.
// Every path starts with "/" and has no "/" at its end; identifiers are
// appended behind a "/" of their own.
#include <string>

// The program that carries every request; its own error messages start with
// this word.
inline const std::string kCurl = "curl";
// Marker of curl's write-out trailer and the name of its status variable.
inline const std::string kHttpCode = "http_code";

// Backend paths (appended to the API base URL of the account's region).
inline const std::string kApiUserVerify = "/api/varnek/v3/user/verify";
inline const std::string kApiClient = "/api/varnek/v3/client";
inline const std::string kApiFeatures = "/api/varnek/v3/features";
// The list request and the detail request share one text but keep their own
// constants, so that either can move without touching the other.
inline const std::string kApiServers = "/api/varnek/v3/servers";
inline const std::string kApiServerDetail = "/api/varnek/v3/servers";
inline const std::string kApiService = "/api/varnek/v3/service";
inline const std::string kApiServices = "/api/varnek/v3/services";
// Region lookup service paths (appended to the lookup service URL, never to
// the API base URL).
inline const std::string kApiV1Regions = "/api/v1/regions";
inline const std::string kApiV1Lookup = "/api/v1/lookup";
inline const std::string kApiV1Echo = "/api/v1/echo";
inline const std::string kApiSession = "/api/varnek/v3/session";
inline const std::string kApiRefreshToken = "/api/varnek/v3/refresh_token";
inline const std::string kApiQxcAction = "/api/varnek/v3/qxc_action";
inline const std::string kApiUnlinkQxc = "/api/varnek/v3/unlink_qxc";
inline const std::string kApiUploadLog = "/api/varnek/v3/upload_log";
inline const std::string kApiCheckUpdate = "/api/varnek/v3/check_update";
inline const std::string kApiTeam = "/api/varnek/v3/team";
inline const std::string kApiPolicyQxc = "/api/varnek/v3/policy_qxc";
inline const std::string kApiUserXauth = "/api/varnek/v3/user/xauth";
inline const std::string kApiUserResetpw = "/api/varnek/v3/user/resetpw";
inline const std::string kApiForceDisconnQxc = "/api/varnek/v3/force_disconn_qxc";
inline const std::string kApiQapInvitation = "/api/varnek/v3/qap_invitation";
inline const std::string kApiUserPreference = "/api/varnek/v3/user/preference";
