#pragma once
// The program's Qt application object, which also decides whether this start
// is the one primary instance (per user and executable) or a secondary one
// whose only job is to hand its command line to the primary.
//
// A shared-memory block says whether a primary runs; the primary listens on
// a local socket of the same name in the user's private runtime folder.
// Every frame on that socket is an 8-byte big-endian length and the bytes,
// each acknowledged by one "\n". Both ends check that the other runs as the
// same user before a byte passes: a link handed over may carry a password.
#include <QApplication>
#include <QByteArray>
#include <QString>
#include <QStringList>

class SingleApplicationPrivate;

// Where the guard of a block name keeps its files: the primary's local
// socket and the start lock, in the user's private runtime folder
// (GetUserRuntimeDir). All empty when the user has no such folder; then a
// primary runs without hand-over and a second start has nobody to hand to.
struct SingleInstancePaths {
    QString folder;
    QString server;  // <folder>/<block name>
    QString lock;    // <folder>/singleapp_<block name>.lock
};
SingleInstancePaths SingleInstancePathsFor(const QString& blockName);

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    enum Option {
        // User name in the block name and a socket only its owner may open.
        // Whatever the options, the socket lives in the user's private
        // folder and the server admits only processes of the same user.
        PerUser = 1,
        NotifySecondary = 4,  // a secondary connects at once; the primary emits instanceStarted
        IgnoreVersion = 8,    // application version stays out of the block name
        IgnorePath = 16,      // executable path stays out of the block name
    };

    // How long a start waits on a block left inconsistent before it assumes
    // the primary died mid-write and resets it.
    static constexpr int kRecoveryWaitMs = 5000;

    // Builds the QApplication and decides the role. On setup failure of the
    // shared block the process ends with status 1; without allowSecondary a
    // second start notifies the primary and ends with status 0.
    SingleApplication(int& argc, char** argv, bool allowSecondary = false, int options = PerUser,
                      int timeoutMs = 1000, const QString& userData = QString(),
                      int recoveryWaitMs = kRecoveryWaitMs);
    ~SingleApplication() override;
    // Gives up the instance's role now, as the destructor does: its local
    // server, start lock and shared block are removed. For an end of the
    // process that runs no destructors (a close that gave up work still
    // running on other threads).
    void EndInstance();

    bool isPrimaryInstance() const;
    bool isSecondaryInstance() const;
    // 0 for the primary; a secondary's number counts secondaries since the
    // block was last reset.
    quint32 instanceId() const;
    QStringList userData() const;
    // The name of the shared block and of the primary's local server.
    QString blockName() const;
    // The primary only: empty while it serves hand-overs, else why it cannot
    // (no private folder, or the server could not listen).
    QString handOverError() const;

    // Secondary only: hands the message to the primary. False on the
    // primary, when the server runs as another user, or when the connection
    // or an acknowledgement does not come in time (each of the two phases
    // gets the whole time-out).
    bool sendToPrimary(const QByteArray& message, int timeoutMs);

Q_SIGNALS:
    void instanceStarted();
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    friend class SingleApplicationPrivate;
    SingleApplicationPrivate* d_;
};
