#include "core/MessageReceiver.h"

#include <cstring>

#include "core/LaunchLink.h"
#include "common/Logger.h"

MessageReceiver::MessageReceiver(Callback callback, QObject* parent)
    : QObject(parent), callback_(std::move(callback)) {}

void MessageReceiver::receivedMessage(quint32 instanceId, QByteArray message) {
    LOG_INFO("Received uri from instance: {}", instanceId);
    // The log shows the text up to its first NUL byte, with a link's secrets
    // masked; the callback gets the message unchanged.
    const std::string text(message.constData(),
                           strnlen(message.constData(), static_cast<size_t>(message.size())));
    LOG_INFO("uri: {}", MaskLaunchLinkForLog(text));
    if (callback_)
        callback_(message);
}
