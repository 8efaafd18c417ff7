#pragma once
// Inner workings of SingleApplication: the shared block, the primary's
// server with one state per connection, the secondary's client side.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>

class QLocalServer;
class QLocalSocket;
class QSharedMemory;
class SingleApplication;

// The shared block, 152 bytes in native byte order, read and written only
// under the shared memory's lock.
struct InstanceBlock {
    quint8 hasPrimary;
    quint8 padding1[3];
    quint32 secondaryCount;
    qint64 primaryProcessId;
    char primaryUserName[128];
    quint16 checksum;  // CRC-16 (ISO 3309) of the 144 bytes before it
    quint8 padding2[6];
};
static_assert(sizeof(InstanceBlock) == 152, "the block layout is shared between processes");

class SingleApplicationPrivate : public QObject {
    Q_OBJECT
public:
    enum ConnectionKind : quint8 {
        KindInvalid = 0,
        KindNewStart = 1,
        KindSecondary = 2,
        KindReconnect = 3,
    };
    enum Stage : quint8 {
        HandshakeHeader = 0,
        HandshakeBody = 1,
        MessageHeader = 2,
        MessageBody = 3,
        Closed = 255,
    };
    struct PeerState {
        qint64 length = 0;
        quint32 instanceId = 0;
        quint8 stage = HandshakeHeader;
    };

    // Largest bodies the primary accepts; a longer announced length closes
    // the connection before anything is buffered for it.
    static constexpr qint64 kMaxHandshakeLength = 4096;
    static constexpr qint64 kMaxMessageLength = 16 * 1024 * 1024;

    explicit SingleApplicationPrivate(SingleApplication* q);
    ~SingleApplicationPrivate() override;

    static QString UserName();
    QString ComputeBlockName() const;
    void RandomSleep();
    void ResetBlock(InstanceBlock* block);
    void StartPrimary(InstanceBlock* block);
    void StartSecondary(InstanceBlock* block);
    static quint16 BlockChecksum(const InstanceBlock* block);
    bool ConnectToPrimary(int timeoutMs, ConnectionKind kind);
    bool WriteConfirmedMessage(int timeoutMs, const QByteArray& message);
    bool WriteConfirmedFrame(int timeoutMs, const QByteArray& frame);
    [[noreturn]] void Abort(const char* what);

public Q_SLOTS:
    void slotConnectionEstablished();
    void slotDataAvailable(QLocalSocket* socket, quint32 instanceId);
    void slotClientConnectionClosed(QLocalSocket* socket, quint32 instanceId);

public:
    // Runs every stage whose bytes are complete.
    void ProcessSocket(QLocalSocket* socket);
    bool ReadHeader(QLocalSocket* socket, PeerState& state, quint8 nextStage, qint64 limit);
    void ReadHandshake(QLocalSocket* socket, PeerState& state);
    void CloseConnection(QLocalSocket* socket);

    SingleApplication* q_;
    QSharedMemory* memory_ = nullptr;
    QLocalSocket* socket_ = nullptr;
    QLocalServer* server_ = nullptr;
    quint32 instanceNumber_ = 0;
    QString blockName_;
    int options_ = 0;
    QHash<QLocalSocket*, PeerState> peers_;
    QStringList userData_;
};
