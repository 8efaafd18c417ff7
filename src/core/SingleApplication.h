#pragma once
// The program's Qt application object, which also decides whether this start
// is the one primary instance (per user and executable) or a secondary one
// whose only job is to hand its command line to the primary.
//
// A shared-memory block says whether a primary runs; the primary listens on
// a local socket of the same name. Every frame on that socket is an 8-byte
// big-endian length and the bytes, each acknowledged by one "\n".
#include <QApplication>
#include <QByteArray>
#include <QString>
#include <QStringList>

class SingleApplicationPrivate;

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    enum Option {
        PerUser = 1,          // user name in the block name; server admits the same user only
        NotifySecondary = 4,  // a secondary connects at once; the primary emits instanceStarted
        IgnoreVersion = 8,    // application version stays out of the block name
        IgnorePath = 16,      // executable path stays out of the block name
    };

    // Builds the QApplication and decides the role. On setup failure of the
    // shared block the process ends with status 1; without allowSecondary a
    // second start notifies the primary and ends with status 0.
    SingleApplication(int& argc, char** argv, bool allowSecondary = false, int options = PerUser,
                      int timeoutMs = 1000, const QString& userData = QString());
    ~SingleApplication() override;

    bool isPrimaryInstance() const;
    bool isSecondaryInstance() const;
    // 0 for the primary; a secondary's number counts secondaries since the
    // block was last reset.
    quint32 instanceId() const;
    qint64 primaryPid() const;
    QStringList userData() const;
    // The name of the shared block and of the primary's local server.
    QString blockName() const;

    // Secondary only: hands the message to the primary. False on the
    // primary, or when the connection or an acknowledgement does not come in
    // time (each of the two phases gets the whole time-out).
    bool sendToPrimary(const QByteArray& message, int timeoutMs);

    // How long a start waits on a block left inconsistent before it assumes
    // the primary died mid-write and resets it (5000 ms unless changed).
    static void SetRecoveryWaitMs(int ms);

Q_SIGNALS:
    void instanceStarted();
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    friend class SingleApplicationPrivate;
    SingleApplicationPrivate* d_;
};
