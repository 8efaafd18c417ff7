/*
 * Resolves the client's deployment addresses, completes lookup URLs and encodes capability numbers
 * as text. An address comes from the user settings when they hold its key, otherwise from the
 * build's own value. A lookup template obtained that way still has its "%1" and goes through
 * FillLookupUrl before use. CapabilityHex stands apart: it depends on its argument alone.
 */
#include "constants/LookupConstants.h"

#include <algorithm>
#include <cstdint>

#include "common/UserSettings.h"

QString GetDeploymentAddress(DeploymentAddress which) {
    QString key;
    QString fallback;
    switch (which) {
        case DeploymentAddress::kLookupUrlTemplate:
            key = QStringLiteral("LookupUrlTemplate");
            fallback = kLookupUrlTemplate;
            break;
        case DeploymentAddress::kLookupUrlTemplateAlt:
            key = QStringLiteral("LookupUrlTemplateAlt");
            fallback = kLookupUrlTemplateAlt;
            break;
        case DeploymentAddress::kStatisticsHost:
            key = QStringLiteral("StatisticsHost");
            fallback = ServiceHostName(ServiceHost::kStatistics);
            break;
        case DeploymentAddress::kTestStatisticsUrl:
            key = QStringLiteral("TestStatisticsUrl");
            fallback = ServiceHostName(ServiceHost::kTestStatistics);
            break;
        case DeploymentAddress::kGatewayHost:
            key = QStringLiteral("GatewayHost");
            fallback = ServiceHostName(ServiceHost::kGateway);
            break;
    }
    // The locked pointer keeps the settings alive for both calls; if they no longer exist, the
    // built-in value is returned.
    if (auto settings = GetUserSettings().lock()) {
        // Presence decides, not content: a stored empty value still replaces the built-in one.
        if (settings->Contains(key))
            return settings->Value(key).toString();
    }
    return fallback;
}

QString FillLookupUrl(const QString& urlTemplate, int generation, int baseGeneration) {
    QString fill;
    if (urlTemplate != kLookupUrlTemplateAlt && generation != baseGeneration) {
        fill = QStringLiteral("-g") + QString::number(generation);
    }
    // replace works in place, hence the copy. With generation 3 and base 1, "glb%1" becomes
    // "glb-g3"; a template without the marker comes back unchanged.
    return QString(urlTemplate).replace(QStringLiteral("%1"), fill);
}

QString CapabilityHex(const std::vector<int>& bits) {
    int largest = -1;
    for (int bit : bits) {
        largest = std::max(largest, bit);
    }
    // An empty list and one with only negative numbers both end here, before largest is used as a
    // size.
    if (largest < 0) {
        return QString();
    }
    // largest / 64 + 1 words: a number that is a multiple of 64 needs a word
    // of its own.
    std::vector<uint64_t> words(static_cast<size_t>(largest) / 64 + 1, 0);
    for (int bit : bits) {
        if (bit >= 0) {
            // The 64-bit one matters: shifting a plain int by 32 or more would be undefined.
            words[static_cast<size_t>(bit) / 64] |= uint64_t{1} << (bit % 64);
        }
    }
    QString text;
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        const uint64_t word = *it;
        // Bits {0, 36} give 0000001000000001 from one word; bit 72 alone gives 00000100 and then
        // 00000000 for the empty low word.
        if (word > 0xFFFFFFFFu) {
            text += QStringLiteral("%1").arg(static_cast<qulonglong>(word >> 32), 8, 16,
                                             QLatin1Char('0'));
        }
        text += QStringLiteral("%1").arg(static_cast<qulonglong>(word & 0xFFFFFFFFu), 8, 16,
                                         QLatin1Char('0'));
    }
    return text.toUpper();
}
