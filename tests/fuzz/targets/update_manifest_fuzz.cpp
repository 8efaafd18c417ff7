// The self-updater's readers: the first byte picks the reader, the rest is a
// manifest (JSON), two versions split at the first zero byte, or curl's
// progress output.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/UpdateManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray text(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    switch (data[0] % 3) {
        case 0: {
            const UpdateManifest manifest = ReadUpdateManifest(QJsonDocument::fromJson(text).object());
            (void)IsNewerVersion(manifest.version, "3.8.0.0");
            break;
        }
        case 1: {
            const int zero = text.indexOf('\0');
            const std::string a = (zero < 0 ? text : text.left(zero)).toStdString();
            const std::string b = zero < 0 ? std::string("3.8.0.0") : text.mid(zero + 1).toStdString();
            // A version is never newer than itself, and never both ways.
            if (IsNewerVersion(a, a) || (IsNewerVersion(a, b) && IsNewerVersion(b, a)))
                __builtin_trap();
            break;
        }
        default:
            (void)ReadCurlProgress(text);
            break;
    }
    return 0;
}
