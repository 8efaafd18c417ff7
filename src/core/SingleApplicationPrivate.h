#pragma once
// Inner workings of SingleApplication: the shared block, the primary's
// server with one state per connection, the secondary's client side.
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <unordered_map>

#include "core/SingleApplication.h"
#include "core/SingleInstanceFrames.h"

class QLocalServer;
class QLocalSocket;
class QSharedMemory;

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
    using ConnectionKind = single_instance::ConnectionKind;

    explicit SingleApplicationPrivate(SingleApplication* q);
    ~SingleApplicationPrivate() override;

    static QString UserName();
    QString ComputeBlockName() const;
    void RandomSleep();
    void ResetBlock(InstanceBlock* block);
    void StartPrimary(InstanceBlock* block);
    void StartSecondary(InstanceBlock* block);
    // Lets go of a block another program holds (process holder) and runs as
    // a primary without hand-over.
    void LeaveForeignBlock(qint64 holder);
    static quint16 BlockChecksum(const InstanceBlock* block);
    bool ConnectToPrimary(int timeoutMs, ConnectionKind kind);
    bool WriteConfirmedMessage(int timeoutMs, const QByteArray& message);
    bool WriteConfirmedFrame(int timeoutMs, const QByteArray& frame);
    [[noreturn]] void Abort(const char* what);

    // Holds the start lock for its lifetime; nests within one process.
    class BlockGuard {
    public:
        explicit BlockGuard(SingleApplicationPrivate* d);
        ~BlockGuard();
        BlockGuard(const BlockGuard&) = delete;
        BlockGuard& operator=(const BlockGuard&) = delete;

    private:
        SingleApplicationPrivate* d_;
    };

public Q_SLOTS:
    void slotConnectionEstablished();
    void slotClientConnectionClosed(QLocalSocket* socket);

public:
    // Runs every frame whose bytes are complete.
    void ProcessSocket(QLocalSocket* socket);
    // Acts on what the connection's reader made of one frame.
    void HandleEvent(QLocalSocket* socket, single_instance::FrameReader::Event event);
    void CloseConnection(QLocalSocket* socket);

    SingleApplication* q_;
    QSharedMemory* memory_ = nullptr;
    QLocalSocket* socket_ = nullptr;
    QLocalServer* server_ = nullptr;
    quint32 instanceNumber_ = 0;
    QString blockName_;
    // The socket and lock of the block name, found once at construction.
    SingleInstancePaths paths_;
    // The primary's reason for serving no hand-over; empty while it serves.
    QString handOverError_;
    int options_ = 0;
    // One frame reader per connection, keyed by its socket.
    std::unordered_map<QLocalSocket*, single_instance::FrameReader> peers_;
    QStringList userData_;
    // The start lock's open file while some BlockGuard holds it.
    int guardFd_ = -1;
    int guardDepth_ = 0;
    // Set for the instance's last guard: its file is removed as it is let go.
    bool removeGuardFile_ = false;
};
