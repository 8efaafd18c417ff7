#pragma once
// The cloud service client's region lookup addresses and the capability
// bits it announces at sign-in and client registration.
#include <QString>
#include <vector>

#include "constants/ServiceHosts.h"

// "%1" inside the first label of the host takes the generation part (see
// FillLookupUrl).
inline const QString kLookupUrlTemplate =
    QStringLiteral("https://") + ServiceHostName(ServiceHost::kLookup) + QStringLiteral(":443");
inline const QString kLookupUrlTemplateAlt =
    QStringLiteral("https://") + ServiceHostName(ServiceHost::kLookupAlt) + QStringLiteral(":443");
// The lookup server type that selects the alternate template.
inline constexpr int kLookupServerTypeAlt = 241;

// Capability bit numbers; their meaning is the backend's.
inline const std::vector<int> kClientCapabilityBits{0,  3,  4,  11, 10, 5,  36, 14, 19, 12,
                                                    16, 72, 13, 21, 41, 46, 48, 47, 42, 89,
                                                    68, 23, 24, 25, 67, 92, 85, 35, 18, 40};

// The deployment addresses the service client builds its URLs from. Each
// one is the user setting of the same name when the settings hold it (test
// and private deployments point the client elsewhere that way), otherwise
// the built-in value.
enum class DeploymentAddress {
    kLookupUrlTemplate,     // "LookupUrlTemplate": https URL with one "%1"
    kLookupUrlTemplateAlt,  // "LookupUrlTemplateAlt": the same for type 241
    kStatisticsHost,        // "StatisticsHost": host[:port] of the statistics endpoint
    kTestStatisticsUrl,     // "TestStatisticsUrl": statistics URL of headless runs
    kGatewayHost,           // "GatewayHost": the push gateway's protocol name
};
QString GetDeploymentAddress(DeploymentAddress which);

// Fills "%1" of a lookup template: nothing for the alternate template or for
// the base generation, "-g<generation>" otherwise.
QString FillLookupUrl(const QString& urlTemplate, int generation, int baseGeneration);

// The "capability_hex" text of a list of bit numbers: 64-bit words, bit n in
// word n / 64, as many words as the largest number needs, written from the
// highest word down in upper-case hexadecimal; a word above FFFFFFFF takes 16
// digits, any other word 8. Negative numbers are ignored; no bits give "".
QString CapabilityHex(const std::vector<int>& bits);
