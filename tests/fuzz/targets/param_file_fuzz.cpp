// The parameter file of the scripted file-transfer test, as its reader
// parses the file's bytes: any text, JSON or not. The secrets it reads are
// held only enciphered, and a text that is not JSON changes nothing.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SettingsCipher.h"
#include "core/FileAutoTestParams.h"

namespace {

// The secret as the file holds it, read independently of the reader.
std::string SecretOf(const QByteArray& text, const char* key) {
    const QJsonValue v = QJsonDocument::fromJson(text).object().value(QLatin1String(key));
    return v.isString() ? v.toString().toStdString() : std::string();
}

// Kept enciphered, or not kept at all (a secret too long for the cipher).
void CheckEnciphered(const std::string& stored, const std::string& secret) {
    if (secret.empty() || stored.empty())
        return;
    std::string back;
    if (stored == secret || DecryptFromBase64(stored, back) == 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    FileAutoTestParams p;
    const bool parsed = p.Parse(text);
    if (!parsed) {
        if (!p.uuid.empty() || !p.passwordEnc.empty() || p.timer != 0 || p.w != 0)
            __builtin_trap();
        return 0;
    }
    CheckEnciphered(p.passwordEnc, SecretOf(text, "password"));
    CheckEnciphered(p.oscPwdEnc, SecretOf(text, "osc_pwd"));
    (void)p.HasRequired();
    return 0;
}
