#include "core/SingleApplication.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QRandomGenerator>
#include <QSharedMemory>
#include <QThread>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/SystemQuery.h"
#include "common/ThreadCheck.h"
#include "core/SingleApplicationPrivate.h"

using single_instance::FrameReader;

namespace {

// How long a start waits for the start lock before it goes on without it.
constexpr qint64 kGuardWaitMs = 10000;

// The user id of the process at the other end of a connected local socket
// (the one that connected, or the one that listened); -1 when unknown.
qint64 PeerUserId(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED,
                                       &credentials, &length) != 0)
        return -1;
    return static_cast<qint64>(credentials.uid);
}

// The executable of a process as the kernel names it (entry is /proc/<pid>
// or /proc/self); a file replaced since the process started reads
// "<path> (deleted)", which is still the same program. Empty when unknown.
QByteArray ExecutableOf(const QByteArray& entry) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink((entry + "/exe").constData(), target, sizeof(target));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(target))
        return QByteArray();
    QByteArray path(target, static_cast<int>(n));
    static const QByteArray deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

// Whether a block's primary is a running process that is not this program.
// A block's system key keeps only a few bits of its key file's inode, so the
// block found under this name can be another program's. A primary that is
// gone, or that cannot be told apart, counts as this program's.
bool IsAnotherProgram(qint64 pid) {
    if (pid <= 0 || pid == ::getpid())
        return false;
    const QByteArray entry = "/proc/" + QByteArray::number(pid);
    struct stat info {};
    if (::stat(entry.constData(), &info) != 0)
        return false;
    if (info.st_uid != ::geteuid())
        return true;
    const QByteArray theirs = ExecutableOf(entry);
    return !theirs.isEmpty() && theirs != ExecutableOf("/proc/self");
}

}  // namespace

SingleInstancePaths SingleInstancePathsFor(const QString& blockName) {
    SingleInstancePaths paths;
    const std::string folder = GetUserRuntimeDir();
    if (folder.empty() || blockName.isEmpty())
        return paths;
    paths.folder = QString::fromStdString(folder);
    paths.server = paths.folder + QLatin1Char('/') + blockName;
    paths.lock = paths.folder + QStringLiteral("/singleapp_") + blockName + QStringLiteral(".lock");
    return paths;
}

// ---------------------------------------------------------------------------
// SingleApplicationPrivate

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication* q) : q_(q) {}

// Qt guards the shared block with a System V semaphore that is removed by the
// object which created it when that object goes. A start racing another can
// then lock a fresh semaphore while the other still holds the old one, and
// both see no primary. So every look at or change of the block, and every
// creation or removal of the block's objects, also holds an advisory lock on
// a file in the user's runtime folder: the kernel drops it when its holder ends, so
// a crash never leaves it held. An ending instance removes the file while it
// holds the lock, so nothing is left in the runtime folder; a start that
// then gets the lock on the removed file sees that the name no longer leads
// to it and opens the name again, so two processes never lock two different
// files of the same name.
namespace {

// Whether the open file is still the one the name leads to.
bool IsStillNamed(int fd, const QByteArray& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

SingleApplicationPrivate::BlockGuard::BlockGuard(SingleApplicationPrivate* d) : d_(d) {
    if (d_->guardDepth_++ > 0)
        return;
    if (d_->paths_.lock.isEmpty()) {
        qDebug("SingleApplication: Unable to open the start lock, going on without it.");
        return;
    }
    const QByteArray path = QFile::encodeName(d_->paths_.lock);
    const mode_t mode = (d_->options_ & SingleApplication::PerUser) ? 0600 : 0666;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            qDebug("SingleApplication: Unable to open the start lock, going on without it.");
            return;
        }
        bool locked = false;
        while (!(locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0)) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || timer.elapsed() > kGuardWaitMs)
                break;
            QThread::msleep(2);
        }
        if (!locked) {
            qDebug("SingleApplication: Unable to take the start lock, going on without it.");
            ::close(fd);
            return;
        }
        if (IsStillNamed(fd, path)) {
            d_->guardFd_ = fd;
            return;
        }
        // An ending instance removed the file while this one waited for it.
        ::close(fd);
        if (timer.elapsed() > kGuardWaitMs) {
            qDebug("SingleApplication: Unable to take the start lock, going on without it.");
            return;
        }
    }
}

SingleApplicationPrivate::BlockGuard::~BlockGuard() {
    if (--d_->guardDepth_ > 0 || d_->guardFd_ < 0)
        return;
    if (d_->removeGuardFile_)
        ::unlink(QFile::encodeName(d_->paths_.lock).constData());
    // Closing the file drops the lock.
    ::close(d_->guardFd_);
    d_->guardFd_ = -1;
}

SingleApplicationPrivate::~SingleApplicationPrivate() {
    if (socket_) {
        socket_->close();
        delete socket_;
        socket_ = nullptr;
    }
    if (memory_) {
        // The last use of the start lock by this instance: the file goes
        // with it.
        removeGuardFile_ = true;
        BlockGuard guard(this);
        const bool locked = memory_->lock();
        if (server_) {
            server_->close();
            delete server_;
            server_ = nullptr;
            if (locked && memory_->data()) {
                auto* block = static_cast<InstanceBlock*>(memory_->data());
                block->hasPrimary = 0;
                block->primaryProcessId = -1;
                std::memset(block->primaryUserName, 0, sizeof(block->primaryUserName));
                block->checksum = BlockChecksum(block);
            }
        }
        if (locked)
            memory_->unlock();
        delete memory_;
        memory_ = nullptr;
    }
    // A primary that let go of another program's block keeps a server that
    // never listened, and no block to clear.
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
}

QString SingleApplicationPrivate::UserName() {
    QString name;
    if (const passwd* entry = getpwuid(geteuid()))
        name = QString::fromLocal8Bit(entry->pw_name);
    if (name.isEmpty())
        name = qEnvironmentVariable("USER");
    return name;
}

QString SingleApplicationPrivate::ComputeBlockName() const {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("SingleApplication", 17);
    hash.addData(QCoreApplication::applicationName().toUtf8());
    hash.addData(QCoreApplication::organizationName().toUtf8());
    hash.addData(QCoreApplication::organizationDomain().toUtf8());
    if (!userData_.isEmpty())
        hash.addData(userData_.join(QString()).toUtf8());
    if (!(options_ & SingleApplication::IgnoreVersion))
        hash.addData(QCoreApplication::applicationVersion().toUtf8());
    if (!(options_ & SingleApplication::IgnorePath))
        hash.addData(QCoreApplication::applicationFilePath().toUtf8());
    if (options_ & SingleApplication::PerUser)
        hash.addData(UserName().toUtf8());
    return QString::fromLatin1(hash.result().toBase64())
        .replace(QLatin1Char('/'), QLatin1Char('_'));
}

void SingleApplicationPrivate::RandomSleep() {
    // Spreads starts that race each other. The process id joins the seed so
    // that two starts in the same millisecond still wait differently.
    static QRandomGenerator generator(
        static_cast<quint32>(QDateTime::currentMSecsSinceEpoch() % 4294967295LL) ^
        static_cast<quint32>(getpid()));
    QThread::msleep(8 + generator.generate() % 11);
}

quint16 SingleApplicationPrivate::BlockChecksum(const InstanceBlock* block) {
    return qChecksum(reinterpret_cast<const char*>(block), offsetof(InstanceBlock, checksum));
}

void SingleApplicationPrivate::ResetBlock(InstanceBlock* block) {
    block->hasPrimary = 0;
    block->secondaryCount = 0;
    block->primaryProcessId = -1;
    std::memset(block->primaryUserName, 0, sizeof(block->primaryUserName));
    block->checksum = BlockChecksum(block);
}

void SingleApplicationPrivate::StartPrimary(InstanceBlock* block) {
    block->hasPrimary = 1;
    block->primaryProcessId = getpid();
    std::memset(block->primaryUserName, 0, sizeof(block->primaryUserName));
    const QByteArray user = UserName().toUtf8().left(sizeof(block->primaryUserName) - 1);
    std::memcpy(block->primaryUserName, user.constData(), static_cast<size_t>(user.size()));
    block->checksum = BlockChecksum(block);
    instanceNumber_ = 0;

    // Still the primary (the block says so) when it cannot listen, just
    // without hand-over: a later start then fails loudly instead of handing
    // its arguments to whatever else answers.
    server_ = new QLocalServer();
    if (paths_.server.isEmpty()) {
        handOverError_ = QStringLiteral(
            "no private runtime folder (XDG_RUNTIME_DIR, or a folder of this user only named "
            "corvantis-teamline-<uid> in the temporary folder)");
        qCritical("SingleApplication: Unable to listen for other instances: %s",
                  qPrintable(handOverError_));
        return;
    }
    // The folder is this user's alone: whatever is left under the name is a
    // socket of an earlier primary of the same block.
    QLocalServer::removeServer(paths_.server);
    server_->setSocketOptions((options_ & SingleApplication::PerUser)
                                  ? QLocalServer::UserAccessOption
                                  : QLocalServer::WorldAccessOption);
    if (!server_->listen(paths_.server)) {
        handOverError_ = server_->errorString();
        qCritical("SingleApplication: Unable to listen for other instances: %s",
                  qPrintable(handOverError_));
        return;
    }
    connect(server_, &QLocalServer::newConnection, this,
            &SingleApplicationPrivate::slotConnectionEstablished);
}

void SingleApplicationPrivate::LeaveForeignBlock(qint64 holder) {
    // Nothing of this instance goes into the other program's block, not even
    // at its end: the block is let go of now.
    if (!memory_->unlock()) {
        qDebug("SingleApplication: Unable to unlock memory after primary start.");
        qDebug("%s", qPrintable(memory_->errorString()));
    }
    delete memory_;
    memory_ = nullptr;
    // The start lock is not needed again; its file goes when it is let go.
    removeGuardFile_ = true;
    // A primary without hand-over: no later start of this program can reach
    // it (each finds the same block), and listening would only take the
    // socket of a primary of this name that runs with another block.
    instanceNumber_ = 0;
    server_ = new QLocalServer();
    handOverError_ = QStringLiteral("its shared block is held by another program (process %1)")
                         .arg(holder);
    qCritical("SingleApplication: Unable to listen for other instances: %s",
              qPrintable(handOverError_));
}

void SingleApplicationPrivate::StartSecondary(InstanceBlock* block) {
    block->secondaryCount += 1;
    block->checksum = BlockChecksum(block);
    instanceNumber_ = block->secondaryCount;
}

void SingleApplicationPrivate::Abort(const char* what) {
    if (memory_)
        qCritical("%s %d %s", what, static_cast<int>(memory_->error()),
                  qPrintable(memory_->errorString()));
    else
        qCritical("%s", what);
    delete this;
    ::exit(1);
}

bool SingleApplicationPrivate::ConnectToPrimary(int timeoutMs, ConnectionKind kind) {
    QElapsedTimer timer;
    timer.start();
    if (!socket_)
        socket_ = new QLocalSocket();
    if (socket_->state() == QLocalSocket::ConnectedState)
        return true;
    if (paths_.server.isEmpty()) {
        qCritical("SingleApplication: No private runtime folder: nothing to hand over to.");
        return false;
    }
    for (;;) {
        RandomSleep();
        if (socket_->state() != QLocalSocket::ConnectingState)
            socket_->connectToServer(paths_.server, QIODevice::ReadWrite);
        if (socket_->state() == QLocalSocket::ConnectingState) {
            const qint64 left = timeoutMs - timer.elapsed();
            socket_->waitForConnected(static_cast<int>(left > 0 ? left : 0));
        }
        if (socket_->state() == QLocalSocket::ConnectedState)
            break;
        if (timer.elapsed() >= timeoutMs)
            return false;
    }
    // Nothing is written before the listener is known to be this user.
    const qint64 peer = PeerUserId(socket_->socketDescriptor());
    if (peer != static_cast<qint64>(::geteuid())) {
        qCritical("SingleApplication: The server at %s runs as user id %lld, not as this user: "
                  "nothing handed over.",
                  qPrintable(paths_.server), peer);
        socket_->abort();
        return false;
    }

    const QByteArray body =
        single_instance::EncodeHandshake(blockName_.toLatin1(), kind, instanceNumber_);
    const qint64 left = timeoutMs - timer.elapsed();
    return WriteConfirmedMessage(static_cast<int>(left > 0 ? left : 0), body);
}

bool SingleApplicationPrivate::WriteConfirmedFrame(int timeoutMs, const QByteArray& frame) {
    QElapsedTimer timer;
    timer.start();
    socket_->write(frame);
    socket_->flush();
    while (socket_->bytesToWrite() > 0) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !socket_->waitForBytesWritten(static_cast<int>(left)))
            return false;
    }
    while (socket_->bytesAvailable() < 1) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !socket_->waitForReadyRead(static_cast<int>(left)))
            return false;
    }
    return socket_->read(1).size() == 1;
}

bool SingleApplicationPrivate::WriteConfirmedMessage(int timeoutMs, const QByteArray& message) {
    QElapsedTimer timer;
    timer.start();
    if (!WriteConfirmedFrame(timeoutMs, single_instance::EncodeHeader(message.size())))
        return false;
    const qint64 left = timeoutMs - timer.elapsed();
    return WriteConfirmedFrame(static_cast<int>(left > 0 ? left : 0), message);
}

void SingleApplicationPrivate::slotConnectionEstablished() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Nothing is read from a process of another user.
        const qint64 peer = PeerUserId(socket->socketDescriptor());
        if (peer != static_cast<qint64>(::geteuid())) {
            qWarning("SingleApplication: Refused a connection of user id %lld.", peer);
            CloseConnection(socket);
            continue;
        }
        peers_.erase(socket);
        peers_.emplace(socket, FrameReader(blockName_.toLatin1()));
        connect(socket, &QLocalSocket::aboutToClose, this,
                [this, socket]() { slotClientConnectionClosed(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket]() { peers_.erase(socket); });
        connect(socket, &QLocalSocket::readyRead, this,
                [this, socket]() { ProcessSocket(socket); });
        // Bytes may have arrived before the signals were connected.
        if (socket->bytesAvailable() > 0)
            ProcessSocket(socket);
    }
}

void SingleApplicationPrivate::CloseConnection(QLocalSocket* socket) {
    socket->abort();
    socket->deleteLater();
}

void SingleApplicationPrivate::HandleEvent(QLocalSocket* socket, FrameReader::Event event) {
    QPointer<QLocalSocket> guard(socket);
    switch (event.type) {
        case FrameReader::Event::HeaderAccepted:
            socket->write("\n", 1);
            break;
        case FrameReader::Event::HandshakeAccepted:
            if (event.kind == single_instance::KindNewStart ||
                (event.kind == single_instance::KindSecondary &&
                 (options_ & SingleApplication::NotifySecondary)))
                Q_EMIT q_->instanceStarted();
            if (guard)
                guard->write("\n", 1);
            break;
        case FrameReader::Event::Message:
            Q_EMIT q_->receivedMessage(event.instanceId, event.message);
            if (guard && guard->state() == QLocalSocket::ConnectedState)
                guard->write("\n", 1);
            break;
        case FrameReader::Event::Rejected:
            CloseConnection(socket);
            break;
    }
}

void SingleApplicationPrivate::ProcessSocket(QLocalSocket* socket) {
    QPointer<QLocalSocket> guard(socket);
    // The reader takes exactly one header or body at a time; whatever else
    // arrived waits in the socket until the reader asks for it.
    while (guard) {
        auto it = peers_.find(socket);
        if (it == peers_.end() || it->second.IsClosed())
            return;
        const qint64 needed = it->second.Needed();
        if (socket->bytesAvailable() < needed)
            return;
        FrameReader::Event event = it->second.Consume(socket->read(needed));
        HandleEvent(socket, std::move(event));
    }
}

void SingleApplicationPrivate::slotClientConnectionClosed(QLocalSocket* socket) {
    // Only a message whose announced length has fully arrived is delivered;
    // a cut message or bytes sent without a handshake are dropped.
    auto it = peers_.find(socket);
    if (it == peers_.end() || it->second.stage() != FrameReader::MessageBody)
        return;
    const qint64 needed = it->second.Needed();
    if (socket->bytesAvailable() < needed)
        return;
    FrameReader::Event event = it->second.Consume(socket->read(needed));
    HandleEvent(socket, std::move(event));
}

// ---------------------------------------------------------------------------
// SingleApplication

SingleApplication::SingleApplication(int& argc, char** argv, bool allowSecondary, int options,
                                     int timeoutMs, const QString& userData, int recoveryWaitMs)
    : QApplication(argc, argv), d_(new SingleApplicationPrivate(this)) {
    SingleApplicationPrivate* d = d_;
    // The start-up handshake waits on the GUI thread by design, before any
    // window exists: the start lock (at most kGuardWaitMs), a block left
    // inconsistent (its recovery wait), short random pauses, and a second
    // start's hand-over to the primary (timeoutMs).
    const threadcheck::AllowedWait handshake(
        "the single-instance start-up handshake",
        std::chrono::milliseconds(kGuardWaitMs + recoveryWaitMs + 2 * timeoutMs + 1000));
    d->options_ = options;
    if (!userData.isEmpty())
        d->userData_.append(userData);
    d->blockName_ = d->ComputeBlockName();
    d->paths_ = SingleInstancePathsFor(d->blockName_);
    d->RandomSleep();

    std::optional<SingleApplicationPrivate::BlockGuard> guard(std::in_place, d);
    // Frees a block that crashed processes left behind and nobody holds: the
    // last one to let go of a block removes it.
    const auto dropUnheldBlock = [d] {
        QSharedMemory leftover(d->blockName_);
        if (leftover.attach())
            leftover.detach();
    };
    dropUnheldBlock();

    d->memory_ = new QSharedMemory(d->blockName_);
    bool created = d->memory_->create(sizeof(InstanceBlock));
    if (!created && d->memory_->error() == QSharedMemory::AlreadyExists) {
        // The block's system key comes from the inode of a key file in the
        // temporary folder. When that file was gone (a crashed primary's
        // folder cleaned up), the first look above found nothing, yet the
        // fresh key file may reuse the inode of a removed one, and so the key
        // of a block some killed process left behind. That block still names
        // its dead primary; taken as it is, this start would hand its
        // arguments to nobody and end. Now that the key file exists, the same
        // drop frees such a block, and leaves alone one a running process
        // holds.
        dropUnheldBlock();
        created = d->memory_->create(sizeof(InstanceBlock));
    }
    if (created) {
        if (!d->memory_->lock())
            d->Abort("SingleApplication: Unable to lock memory block after create.");
        d->ResetBlock(static_cast<InstanceBlock*>(d->memory_->data()));
    } else if (d->memory_->error() == QSharedMemory::AlreadyExists) {
        if (!d->memory_->attach())
            d->Abort("SingleApplication: Unable to attach to shared memory block.");
        if (!d->memory_->lock())
            d->Abort("SingleApplication: Unable to lock memory block after attach.");
    } else {
        d->Abort("SingleApplication: Unable to create block.");
    }
    if (static_cast<size_t>(d->memory_->size()) < sizeof(InstanceBlock)) {
        d->memory_->unlock();
        d->Abort("SingleApplication: Unable to attach to shared memory block.");
    }

    auto* block = static_cast<InstanceBlock*>(d->memory_->data());
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (block->checksum == SingleApplicationPrivate::BlockChecksum(block))
            break;
        if (timer.elapsed() > recoveryWaitMs) {
            qWarning(
                "SingleApplication: Shared memory block has been in an inconsistent state from "
                "more than 5s. Assuming primary instance failure.");
            d->ResetBlock(block);
        }
        if (!d->memory_->unlock()) {
            qDebug("SingleApplication: Unable to unlock memory for random wait.");
            qDebug("%s", qPrintable(d->memory_->errorString()));
        }
        d->RandomSleep();
        if (!d->memory_->lock())
            d->Abort("SingleApplication: Unable to lock memory after random wait.");
    }

    if (block->hasPrimary != 0 && IsAnotherProgram(block->primaryProcessId)) {
        d->LeaveForeignBlock(block->primaryProcessId);
        return;
    }
    if (block->hasPrimary == 0) {
        d->StartPrimary(block);
        if (!d->memory_->unlock()) {
            qDebug("SingleApplication: Unable to unlock memory after primary start.");
            qDebug("%s", qPrintable(d->memory_->errorString()));
        }
        return;
    }
    if (allowSecondary) {
        d->StartSecondary(block);
        if (!d->memory_->unlock()) {
            qDebug("SingleApplication: Unable to unlock memory after secondary start.");
            qDebug("%s", qPrintable(d->memory_->errorString()));
        }
        guard.reset();
        if (options & NotifySecondary)
            d->ConnectToPrimary(timeoutMs, single_instance::KindSecondary);
        return;
    }
    if (!d->memory_->unlock()) {
        qDebug("SingleApplication: Unable to unlock memory at end of execution.");
        qDebug("%s", qPrintable(d->memory_->errorString()));
    }
    guard.reset();
    d->ConnectToPrimary(timeoutMs, single_instance::KindNewStart);
    delete d;
    d_ = nullptr;
    ::exit(0);
}

SingleApplication::~SingleApplication() {
    EndInstance();
}

void SingleApplication::EndInstance() {
    delete d_;
    d_ = nullptr;
}

bool SingleApplication::isPrimaryInstance() const {
    return d_ && d_->server_ != nullptr;
}

bool SingleApplication::isSecondaryInstance() const {
    return d_ && d_->server_ == nullptr;
}

quint32 SingleApplication::instanceId() const {
    return d_ ? d_->instanceNumber_ : 0;
}

QStringList SingleApplication::userData() const {
    return d_ ? d_->userData_ : QStringList();
}

QString SingleApplication::blockName() const {
    return d_ ? d_->blockName_ : QString();
}

QString SingleApplication::handOverError() const {
    return d_ ? d_->handOverError_ : QString();
}

bool SingleApplication::sendToPrimary(const QByteArray& message, int timeoutMs) {
    if (!d_ || isPrimaryInstance())
        return false;
    // A second start hands its arguments over before it ends; each of the
    // two steps has the caller's time limit.
    const threadcheck::AllowedWait handOver("a second start's hand-over to the primary",
                                            std::chrono::milliseconds(2 * timeoutMs + 100));
    if (!d_->ConnectToPrimary(timeoutMs, single_instance::KindReconnect))
        return false;
    return d_->WriteConfirmedMessage(timeoutMs, message);
}
