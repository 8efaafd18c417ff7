/*
 * Gives a certificate's SHA-256 as lowercase hex and looks up the text saved for a host, also
 * lowercased; either returns an empty string when it has nothing.
 */
#include "transport/CertPin.h"

#include <openssl/evp.h>

#include <QString>
#include <QVariant>

#include "common/UserSettings.h"

std::string CertSha256Hex(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1)
        return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        // High nibble first: 0x3f becomes "3f", so 32 bytes give 64 characters.
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 0xf]);
    }
    return out;
}

std::string AcceptedCertSha256(const std::string& host) {
    auto settings = GetUserSettings().lock();
    // An unset switch reads as false, so saved values are then ignored.
    if (!settings || !settings->Value(QStringLiteral("host-line"), false).toBool())
        return std::string();
    return settings->Value(QStringLiteral("AcceptedCertSha256/") + QString::fromStdString(host))
        .toString()
        .toLower()
        .toStdString();
}
