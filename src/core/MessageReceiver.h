#pragma once
// Turns the primary instance's receivedMessage signal into a call of one
// stored callback, logging the hand-over on the way (secrets masked).
#include <QByteArray>
#include <QObject>
#include <functional>

class MessageReceiver : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QByteArray&)>;
    explicit MessageReceiver(Callback callback, QObject* parent = nullptr);

public Q_SLOTS:
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    Callback callback_;
};
