/*
 * Checks each part's announced length against the bytes present, then parses the JSON into a
 * Message whose data pointer still refers to the caller's buffer, which must therefore outlive the
 * Message.
 */
#include "session/RemoteOPMessage.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace remoteopmsg {

Message Read(const uint8_t* json, uint32_t jsonLength, size_t jsonAvail, const uint8_t* data,
             uint32_t dataLength, size_t dataAvail) {
    Message m;
    // The data part is settled before the JSON is looked at, so a message with broken JSON still
    // carries its data.
    if (data && dataLength <= dataAvail) {
        m.data = data;
        m.dataLength = dataLength;
    }
    if (!json || jsonLength > jsonAvail) {
        m.parseError = "announced JSON length exceeds the record";
        return m;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(json), static_cast<int>(jsonLength)), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        m.parseError = error.error != QJsonParseError::NoError ? error.errorString().toStdString()
                                                               : std::string("not an object");
        return m;
    }
    m.validJson = true;
    const QJsonObject o = doc.object();
    // An object without "request" returns with validJson true and hasRequest false, its other
    // fields unread.
    if (!o.contains(QStringLiteral("request")))
        return m;
    m.hasRequest = true;
    // A value that is not a string reads as empty, so hasRequest can be true with an empty
    // request.
    m.request = o.value(QStringLiteral("request")).toString().toStdString();
    m.hardwareId = o.value(QStringLiteral("hardwareID")).toString().toStdString();
    m.errorCode = o.value(QStringLiteral("errorCode")).toInt(0);
    return m;
}

}  // namespace remoteopmsg
