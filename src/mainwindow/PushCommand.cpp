/*
 * Checks a pushed message from the outside in (size, JSON syntax, top-level object, addressee),
 * and the first check that fails settles the kind, so commands are read only from a message for
 * this device.
 */
#include "mainwindow/PushCommand.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>

PushCommand ReadPushCommand(const char* data, size_t length, const std::string& deviceUuid) {
    PushCommand out;
    // Above INT32_MAX the cast to int below would go negative, and QByteArray would then read up
    // to a NUL instead of `length` bytes.
    if (!data || length > static_cast<size_t>(INT32_MAX)) {
        out.kind = PushCommand::Kind::kParseError;
        out.error = "message too large";
        return out;
    }
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(data, static_cast<int>(length)), &error);
    if (error.error != QJsonParseError::NoError) {
        out.kind = PushCommand::Kind::kParseError;
        out.error = error.errorString().toStdString();
        return out;
    }
    // Valid JSON such as [1] passes the parser but is an array.
    if (!document.isObject()) {
        out.kind = PushCommand::Kind::kParseError;
        out.error = "message is not a JSON object";
        return out;
    }
    const QJsonObject message = document.object();
    const QString target = message.value(QStringLiteral("dev_uuid")).toString();
    // A missing or non-string value reads as empty; testing that first keeps it from matching an
    // empty deviceUuid.
    if (target.isEmpty() ||
        target.compare(QString::fromStdString(deviceUuid), Qt::CaseInsensitive) != 0) {
        out.kind = PushCommand::Kind::kOtherDevice;
        return out;
    }
    // Without a "commands" object this is empty, both lookups fail and the kind stays kNone.
    const QJsonObject commands = message.value(QStringLiteral("commands")).toObject();
    // A string "true" or a number is no command.
    if (commands.value(QStringLiteral("upload_log")) == QJsonValue(true))
        out.kind = PushCommand::Kind::kUploadLog;
    else if (commands.value(QStringLiteral("update_policy")) == QJsonValue(true))
        out.kind = PushCommand::Kind::kUpdatePolicy;
    return out;
}
