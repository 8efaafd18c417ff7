/*
 * Maps each service to the host text compiled into the program. Every name has a default that
 * applies only if the build has not already defined its macro, and ServiceHostName is the single
 * way to read the result. Constants in other headers put a scheme before it and a path or port
 * behind it.
 */
#include "constants/ServiceHosts.h"

#ifndef TEAMLINE_WEB_HOST
// QStringLiteral accepts only a string literal, so an override must expand to quoted text.
#define TEAMLINE_WEB_HOST "www.corvantis.example"
#endif
#ifndef TEAMLINE_SUPPORT_HOST
#define TEAMLINE_SUPPORT_HOST "support.corvantis.example"
#endif
#ifndef TEAMLINE_LOOKUP_HOST
// The "%1" passes through here untouched and is filled later by FillLookupUrl; an override without
// it would give every generation the same host.
#define TEAMLINE_LOOKUP_HOST "glb%1.corvantis.example"
#endif
#ifndef TEAMLINE_LOOKUP_HOST_ALT
#define TEAMLINE_LOOKUP_HOST_ALT "glb%1.alt.corvantis.example"
#endif

#ifndef TEAMLINE_STATISTICS_HOST
#define TEAMLINE_STATISTICS_HOST "survey.corvantis.example"
#endif
#ifndef TEAMLINE_TEST_STATISTICS_URL
#define TEAMLINE_TEST_STATISTICS_URL "https://survey-test.corvantis.example/survey"
#endif
#ifndef TEAMLINE_QAP_SITE_HOST
#define TEAMLINE_QAP_SITE_HOST "qap.corvantis.example"
#endif
#ifndef TEAMLINE_GATEWAY_HOST
#define TEAMLINE_GATEWAY_HOST "gateway.corvantis.example"
#endif
#ifndef TEAMLINE_PORTAL_HOST
#define TEAMLINE_PORTAL_HOST "portal.corvantis.example"
#endif
#ifndef TEAMLINE_BACKEND_HOST
#define TEAMLINE_BACKEND_HOST "backend.corvantis.example"
#endif

// Uses literals only: constants of other files call it while the program's
// static objects are being built.
QString ServiceHostName(ServiceHost host) {
    // There is no default label, which lets compilers warn when a new enumerator has no case.
    switch (host) {
        case ServiceHost::kMakerWeb:
            return QStringLiteral(TEAMLINE_WEB_HOST);
        case ServiceHost::kSupport:
            return QStringLiteral(TEAMLINE_SUPPORT_HOST);
        case ServiceHost::kLookup:
            return QStringLiteral(TEAMLINE_LOOKUP_HOST);
        case ServiceHost::kLookupAlt:
            return QStringLiteral(TEAMLINE_LOOKUP_HOST_ALT);
        case ServiceHost::kStatistics:
            return QStringLiteral(TEAMLINE_STATISTICS_HOST);
        case ServiceHost::kTestStatistics:
            return QStringLiteral(TEAMLINE_TEST_STATISTICS_URL);
        case ServiceHost::kQapSite:
            return QStringLiteral(TEAMLINE_QAP_SITE_HOST);
        case ServiceHost::kPortal:
            return QStringLiteral(TEAMLINE_PORTAL_HOST);
        case ServiceHost::kBackend:
            return QStringLiteral(TEAMLINE_BACKEND_HOST);
        case ServiceHost::kGateway:
            return QStringLiteral(TEAMLINE_GATEWAY_HOST);
    }
    // Reached only by a value outside the enumerators, and yields a null string.
    return QString();
}
