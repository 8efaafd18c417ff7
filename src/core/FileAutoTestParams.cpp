/*
 * Turns the bytes of a JSON parameter document into the members of FileAutoTestParams. Parse sends
 * each key through one of three readers, for plain text, secrets and numbers, and a key that is
 * absent leaves its member alone. Parse succeeding therefore says nothing about completeness;
 * HasRequired has to be asked afterwards.
 */
#include "core/FileAutoTestParams.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "common/SettingsCipher.h"
#include "constants/AutoTestKeys.h"

namespace {

// A value counts only as a non-empty JSON string.
bool ReadText(const QJsonObject& object, const QString& key, std::string& out) {
    const QJsonValue value = object.value(key);
    if (!value.isString() || value.toString().isEmpty())
        return false;
    out = value.toString().toStdString();
    return true;
}

// The plain secret lives only in locals here; out changes only when there is a non-empty text to
// encipher.
void ReadSecret(const QJsonObject& object, const QString& key, std::string& out) {
    std::string plain;
    if (!ReadText(object, key, plain))
        return;
    std::string enciphered;
    EncryptToBase64(plain, enciphered);
    out = enciphered;
}

// Base-10 text; 0 when it is not a number.
void ReadNumber(const QJsonObject& object, const QString& key, int& out) {
    std::string text;
    if (!ReadText(object, key, text))
        return;
    // "12" gives 12, while "12px" or a number too large for int gives 0 and replaces the earlier
    // value.
    out = QString::fromStdString(text).toInt(nullptr, 10);
}

}  // namespace

bool FileAutoTestParams::Parse(const QByteArray& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (document.isNull())
        return false;
    const QJsonObject object = document.object();
    // The results are ignored on purpose of the format: each key is optional at this stage.
    ReadText(object, kKeyTestType, type);
    ReadText(object, kKeySourcePath, sourcePath);
    ReadText(object, kKeyTargetPath, targetPath);
    ReadText(object, kKeyFileName, fileName);
    ReadText(object, kKeyTestUuid, uuid);
    ReadText(object, kKeyTestSpid, spid);
    ReadSecret(object, kKeyPassword, passwordEnc);
    ReadText(object, kKeyOscAcc, oscAcc);
    ReadSecret(object, kKeyOscPwd, oscPwdEnc);
    ReadText(object, kKeyOscDomain, oscDomain);
    ReadNumber(object, kKeyTimer, timer);
    // An absent action keeps the default 0, which means upload, and so does text that is not a
    // number.
    ReadNumber(object, kKeyAction, action);
    ReadNumber(object, kKeyH, h);
    ReadNumber(object, kKeyW, w);
    return true;
}

bool FileAutoTestParams::HasRequired() const {
    return !uuid.empty() && !fileName.empty() && !sourcePath.empty() && !targetPath.empty();
}
