#pragma once
// Host names of the maker's web site, its support site and the two region
// lookup services. Every address the program builds from them reads them
// through ServiceHostName, the one place to override them. A build may set
// each through a compile definition (for example from a CMake cache value):
// TEAMLINE_WEB_HOST, TEAMLINE_SUPPORT_HOST, TEAMLINE_LOOKUP_HOST and
// TEAMLINE_LOOKUP_HOST_ALT, TEAMLINE_STATISTICS_HOST and
// TEAMLINE_TEST_STATISTICS_URL, TEAMLINE_QAP_SITE_HOST, TEAMLINE_PORTAL_HOST,
// TEAMLINE_BACKEND_HOST and TEAMLINE_GATEWAY_HOST. The lookup hosts carry "%1" inside their first
// label, where the probed infrastructure generation goes.
#include <QString>

enum class ServiceHost {
    kMakerWeb,
    kSupport,
    kLookup,
    kLookupAlt,
    // Usage-statistics host of the self-hosted edition.
    kStatistics,
    // Full URL of the statistics endpoint of headless test runs.
    kTestStatistics,
    // Download page of the attended-support app that invitations point to.
    kQapSite,
    // The service's web portal, where accounts and teams are managed.
    kPortal,
    // The service's back end, named in the Origin of statistics requests.
    kBackend,
    // The push gateway's name: the websocket protocol the gateway speaks.
    kGateway,
};

QString ServiceHostName(ServiceHost host);
