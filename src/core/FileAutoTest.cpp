/*
 * Fills params_ from a JSON parameter file while the object is being constructed. ParseParamFile
 * does the file access and the logging, then hands the bytes to ParseParamText, which sets the
 * members. The constructor passes no failure on to its caller, so HasRequiredParams is the way to
 * learn whether the needed texts arrived.
 */
#include "core/FileAutoTest.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "common/Logger.h"
#include "common/SettingsCipher.h"
#include "constants/AutoTestKeys.h"

namespace {

// A value counts only as a non-empty JSON string.
bool ReadText(const QJsonObject& object, const QString& key, std::string& out) {
    // A missing key gives an undefined value, which is no string either. On false, out is
    // untouched, so an absent key keeps what the member held before.
    const QJsonValue value = object.value(key);
    if (!value.isString() || value.toString().isEmpty())
        return false;
    out = value.toString().toStdString();
    return true;
}

// Only the enciphered form reaches out. An absent or empty secret skips the cipher, so the member
// keeps its value instead of receiving an enciphered empty text.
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
    // The text "30" gives 30 and "30s" gives 0, whereas a JSON number 30 is no string and never
    // gets here.
    out = QString::fromStdString(text).toInt(nullptr, 10);
}

}  // namespace

FileAutoTest::FileAutoTest(const std::string& paramFile) : QObject(nullptr) {
    ParseParamFile(paramFile.c_str());
}

FileAutoTest::~FileAutoTest() = default;

void FileAutoTest::ParseParamFile(const char* path) {
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        LOG_ERROR("Param file not found");
        return;
    }
    if (!ParseParamText(file.readAll()))
        LOG_ERROR("Parse param file failed");
}

bool FileAutoTest::ParseParamText(const QByteArray& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (document.isNull())
        return false;
    // A document whose root is an array yields an empty object, so the call returns true without
    // changing a parameter.
    const QJsonObject object = document.object();
    ReadText(object, kKeyTestType, params_.type);
    ReadText(object, kKeySourcePath, params_.sourcePath);
    ReadText(object, kKeyTargetPath, params_.targetPath);
    ReadText(object, kKeyFileName, params_.fileName);
    ReadText(object, kKeyTestUuid, params_.uuid);
    ReadText(object, kKeyTestSpid, params_.spid);
    ReadSecret(object, kKeyPassword, params_.passwordEnc);
    ReadText(object, kKeyOscAcc, params_.oscAcc);
    ReadSecret(object, kKeyOscPwd, params_.oscPwdEnc);
    ReadText(object, kKeyOscDomain, params_.oscDomain);
    ReadNumber(object, kKeyTimer, params_.timer);
    ReadNumber(object, kKeyAction, params_.action);
    ReadNumber(object, kKeyH, params_.h);
    ReadNumber(object, kKeyW, params_.w);
    // Width comes before height: a width of "1920" and a height of "1080" give {0, 1920, 1080}, as
    // item 0 is not written here.
    kibanaMedia_[1] = params_.w;
    kibanaMedia_[2] = params_.h;
    return true;
}

bool FileAutoTest::HasRequiredParams() const {
    // Empty means not set, because ReadText never stores an empty text.
    return !params_.uuid.empty() && !params_.fileName.empty() && !params_.sourcePath.empty() &&
           !params_.targetPath.empty();
}

void FileAutoTest::DoAutoTest() {
    if (!HasRequiredParams()) {
        LOG_ERROR("Missing test parameters (uuid, fileName, sourcePath, targetPath)");
        return;
    }
    // The transfer itself needs the file manager's headless session.
    LOG_WARN("Scripted file transfer is not available in this build");
}
