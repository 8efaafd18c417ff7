// The single-instance guard: racing starts, instance numbers, recovery of a
// spoiled block, the primary's side of the channel against raw bytes, and
// who may use the channel at all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QSharedMemory>
#include <QTimer>

#include "CoreTestSupport.h"
#include "OtherUser.h"
#include "QueueFreeClock.h"
#include "Wait.h"
#include "core/MessageReceiver.h"
#include "core/SingleApplication.h"
#include "StartupTestSupport.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "ServeEvents.h"

using namespace startuptest;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// A name unique to this test run, so parallel test processes (which share
// the executable's path) never share a block.
QString UniqueData() {
    return QStringLiteral("test-%1-%2")
        .arg(::testing::UnitTest::GetInstance()->current_test_info()->name())
        .arg(getpid());
}

// Forks a child that builds a SingleApplication once `go` is readable, then
// reports "P" or "S<n>" on `report` and, as primary, stays until `hold`
// closes.
struct GuardChild {
    pid_t pid = -1;
    int report = -1;
};

GuardChild StartGuardChild(const QString& userData, int go, int hold, std::vector<int> parentEnds) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the parent keeps the write ends, so closing them is seen here.
        for (int fd : parentEnds)
            close(fd);
        close(pipeFds[0]);
        char c;
        (void)!read(go, &c, 1);
        static int argc = 1;
        static char name[] = "core_tests";
        static char* argv[] = {name, nullptr};
        SingleApplication app(argc, argv, true, SingleApplication::PerUser, 1000, userData);
        const std::string answer =
            app.isPrimaryInstance() ? std::string("P") : "S" + std::to_string(app.instanceId());
        (void)!write(pipeFds[1], answer.data(), answer.size());
        close(pipeFds[1]);
        if (app.isPrimaryInstance())
            (void)!read(hold, &c, 1);
        _exit(0);
    }
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

std::string ReadReport(GuardChild& child) {
    std::string text;
    char buffer[32];
    ssize_t n;
    while ((n = read(child.report, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(child.report);
    return text;
}

int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(SingleInstanceGuard, RacingStartsGiveExactlyOnePrimary) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const QString data = UniqueData();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        int go[2], hold[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(hold), 0);
        GuardChild a = StartGuardChild(data, go[0], hold[0], {go[1], hold[1]});
        GuardChild b = StartGuardChild(data, go[0], hold[0], {go[1], hold[1], a.report});
        close(go[0]);
        close(hold[0]);
        // Both start at the same moment.
        (void)!write(go[1], "gg", 2);
        close(go[1]);
        // The secondary reports and ends; the primary reports and waits.
        std::vector<std::string> reports = {ReadReport(a), ReadReport(b)};
        std::sort(reports.begin(), reports.end());
        EXPECT_EQ(reports, (std::vector<std::string>{"P", "S1"}));
        close(hold[1]);
        EXPECT_EQ(WaitChild(a.pid), 0);
        EXPECT_EQ(WaitChild(b.pid), 0);
    }
}

TEST(SingleInstanceGuard, SecondaryNumbersGrowWhileThePrimaryRuns) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const QString data = UniqueData();
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    auto startNow = [&]() {
        int go[2];
        pipe(go);
        GuardChild child = StartGuardChild(data, go[0], hold[0], {go[1], hold[1]});
        close(go[0]);
        close(go[1]);
        return child;
    };
    GuardChild primary = startNow();
    EXPECT_EQ(ReadReport(primary), "P");
    for (int n = 1; n <= 3; ++n) {
        GuardChild secondary = startNow();
        EXPECT_EQ(ReadReport(secondary), "S" + std::to_string(n));
        WaitChild(secondary.pid);
    }
    close(hold[1]);
    WaitChild(primary.pid);
    // With the primary gone the next start is primary again.
    int hold2[2];
    ASSERT_EQ(pipe(hold2), 0);
    int go[2];
    pipe(go);
    GuardChild next = StartGuardChild(data, go[0], hold2[0], {go[1], hold2[1], hold[1]});
    close(go[0]);
    close(go[1]);
    EXPECT_EQ(ReadReport(next), "P");
    close(hold2[1]);
    WaitChild(next.pid);
}

TEST(SingleInstanceGuard, SpoiledBlockIsRecoveredAfterTheWait) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const QString data = UniqueData();
    const QString name = BlockNameFor("/proc/self/exe", data);
    // A block that a crashed writer left half-written, still held by someone.
    TempDir tmp;
    QSharedMemory spoiled;
    const std::string temp = CreateBlockInAFolderOfItsOwn(spoiled, name, tmp.path());
    ASSERT_FALSE(temp.empty()) << spoiled.errorString().toStdString();
    // The instance below looks for its block in the same folder.
    TemporaryFolderOverride inBlockFolder(temp);
    ASSERT_TRUE(spoiled.lock());
    auto* bytes = static_cast<unsigned char*>(spoiled.data());
    std::memset(bytes, 0, 152);
    bytes[0] = 1;       // hasPrimary
    bytes[144] = 0x12;  // a checksum that does not match
    bytes[145] = 0x34;
    ASSERT_TRUE(spoiled.unlock());

    static int argc = 1;
    static char program[] = "core_tests";
    static char* argv[] = {program, nullptr};
    QElapsedTimer timer;
    timer.start();
    // The start's own time, without its waits for a CPU: the recovery comes
    // after the wait set here, not after the default five seconds, however
    // loaded the machine.
    testsupport::QueueFreeClock own;
    const auto ownStart = own.Now();
    SingleApplication app(argc, argv, true, SingleApplication::PerUser, 1000, data, 300);
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_LT(own.Now() - ownStart, std::chrono::milliseconds(5000));
    EXPECT_EQ(app.blockName(), name);
    EXPECT_TRUE(app.isPrimaryInstance());
}

// The primary in this process, a raw client written byte by byte.
class RawClientTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char program[] = "core_tests";
        static char* argv[] = {program, nullptr};
        app_ = std::make_unique<SingleApplication>(argc, argv, true, SingleApplication::PerUser,
                                                   1000, UniqueData());
        ASSERT_TRUE(app_->isPrimaryInstance());
        QObject::connect(app_.get(), &SingleApplication::receivedMessage,
                         [this](quint32 id, QByteArray message) {
                             received_.push_back({id, message});
                         });
    }
    void TearDown() override {
        socket_.reset();
        app_.reset();
    }
    // Runs the event loop for a while, or until the condition holds.
    void Spin(int ms, const std::function<bool()>& until = nullptr) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            testsupport::ServeEventsBriefly();
            if (until && until())
                return;
        }
    }
    QString ServerPath() const { return SingleInstancePathsFor(app_->blockName()).server; }
    void Connect() {
        socket_ = std::make_unique<QLocalSocket>();
        socket_->connectToServer(ServerPath());
        Spin(testsupport::kWaitLimitMs, [&] { return socket_->state() == QLocalSocket::ConnectedState; });
        ASSERT_EQ(socket_->state(), QLocalSocket::ConnectedState);
    }
    // Writes bytes and collects the acknowledgements that come back.
    QByteArray Send(const QByteArray& bytes, int expectAcks) {
        socket_->write(bytes);
        socket_->flush();
        QByteArray acks;
        Spin(testsupport::kWaitLimitMs, [&] {
            acks += socket_->readAll();
            return acks.size() >= expectAcks;
        });
        return acks;
    }
    void Handshake(quint32 instance = 7) {
        const QByteArray body = HandshakeBody(app_->blockName(), 3, instance);
        ASSERT_EQ(Send(Frame(body.size()), 1), "\n");
        ASSERT_EQ(Send(body, 1), "\n");
    }
    bool Closed() { return socket_->state() == QLocalSocket::UnconnectedState; }

    std::unique_ptr<SingleApplication> app_;
    std::unique_ptr<QLocalSocket> socket_;
    std::vector<std::pair<quint32, QByteArray>> received_;
};

TEST_F(RawClientTest, MessageWithNulArrivesWholeAndEachFrameIsAcknowledged) {
    Connect();
    Handshake(7);
    const QByteArray message("config -tls13 1\0tail", 20);
    EXPECT_EQ(Send(Frame(message.size()), 1), "\n");
    EXPECT_EQ(Send(message, 1), "\n");
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].first, 7u);
    EXPECT_EQ(received_[0].second, message);
    // The connection carries further messages.
    EXPECT_EQ(Send(Frame(3) + "abc", 2), "\n\n");
    ASSERT_EQ(received_.size(), 2u);
    EXPECT_EQ(received_[1].second, "abc");
}

TEST_F(RawClientTest, TamperedHandshakesAreClosedWithoutAnyMessage) {
    struct Case {
        const char* name;
        std::function<QByteArray(QByteArray)> change;
    } cases[] = {
        {"last two bytes changed",
         [](QByteArray b) {
             b[b.size() - 1] = ~b[b.size() - 1];
             b[b.size() - 2] = ~b[b.size() - 2];
             return b;
         }},
        {"wrong name",
         [](QByteArray b) {
             b[6] = b[6] == 'A' ? 'B' : 'A';
             return b;
         }},
        {"too short to decode", [](QByteArray b) { return b.left(3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        const QByteArray body = c.change(HandshakeBody(app_->blockName(), 3, 1));
        ASSERT_EQ(Send(Frame(body.size()), 1), "\n");
        socket_->write(body);
        socket_->write(Frame(2) + "hi");
        socket_->flush();
        Spin(testsupport::kWaitLimitMs, [&] { return Closed(); });
        EXPECT_TRUE(Closed());
        EXPECT_TRUE(received_.empty());
    }
}

TEST_F(RawClientTest, BytesWithoutHandshakeOrCutMessagesRunNothing) {
    // Connect, write bytes, close: no handshake, nothing runs.
    Connect();
    socket_->write("config -tls13 1");
    socket_->flush();
    Spin(200);
    socket_->disconnectFromServer();
    Spin(500);
    EXPECT_TRUE(received_.empty());

    // A message announced longer than what arrives before the close.
    Connect();
    Handshake();
    EXPECT_EQ(Send(Frame(40), 1), "\n");
    socket_->write("config -tls13 1");
    socket_->flush();
    Spin(200);
    socket_->disconnectFromServer();
    Spin(500);
    EXPECT_TRUE(received_.empty());

    // An impossible length closes the connection at once.
    Connect();
    Handshake();
    socket_->write(Frame(-1));
    socket_->flush();
    Spin(testsupport::kWaitLimitMs, [&] { return Closed(); });
    EXPECT_TRUE(Closed());
    Connect();
    socket_->write(Frame(1LL << 40));
    socket_->flush();
    Spin(testsupport::kWaitLimitMs, [&] { return Closed(); });
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(received_.empty());
}

TEST_F(RawClientTest, ReceiverLogsTheLinkMaskedAndPassesItOnUnchanged) {
    QByteArray passed;
    MessageReceiver receiver([&](const QByteArray& m) { passed = m; });
    QObject::connect(app_.get(), &SingleApplication::receivedMessage, &receiver,
                     &MessageReceiver::receivedMessage);
    Connect();
    Handshake(4);
    const QByteArray link("com.corvantis.teamline:uuid=u1&password=hunter2secret\0rest", 57);
    Send(Frame(link.size()) + link, 2);
    EXPECT_EQ(passed, link);
    if (auto logger = GetLogger().Get())
        logger->flush();
    const std::string log = ReadFile(dir_.path() + "/log/corvantis-teamline.log");
    EXPECT_NE(log.find("[receivedMessage] Received uri from instance: 4"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[receivedMessage] uri: "), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("rest"), std::string::npos) << log;
}

// The socket and the lock live in the user's private runtime folder, not in
// the shared temporary folder where another user could take the names first.
TEST_F(RawClientTest, TheSocketAndTheLockAreInThePrivateRuntimeFolder) {
    const SingleInstancePaths paths = SingleInstancePathsFor(app_->blockName());
    ASSERT_FALSE(paths.folder.isEmpty());
    EXPECT_EQ(paths.folder.toStdString(), GetUserRuntimeDir());
    EXPECT_TRUE(IsPrivateUserDir(paths.folder.toStdString()));
    EXPECT_EQ(paths.server, paths.folder + "/" + app_->blockName());
    EXPECT_EQ(paths.lock, paths.folder + "/singleapp_" + app_->blockName() + ".lock");
    struct stat info {};
    ASSERT_EQ(lstat(QFile::encodeName(paths.server).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(app_->handOverError().isEmpty());
    EXPECT_FALSE(QFile::exists(QDir::tempPath() + "/" + app_->blockName()));
    EXPECT_FALSE(QFile::exists(QDir::tempPath() + "/singleapp_" + app_->blockName() + ".lock"));
}

// A process of another user that reaches the socket (here root's own
// children, which keep root's file access) is cut off before a byte of it
// is read: no acknowledgement, no message.
TEST_F(RawClientTest, AConnectionOfAnotherUserIsClosedBeforeAByteIsRead) {
    if (!otheruser::CanRunAsOtherUser())
        GTEST_SKIP() << "taking another user id needs root";
    const QByteArray body = HandshakeBody(app_->blockName(), 3, 7);
    const QByteArray link("com.corvantis.teamline:uuid=u1&password=hunter2secret");
    const QByteArray bytes = Frame(body.size()) + body + Frame(link.size()) + link;
    otheruser::Client stranger(ServerPath().toStdString(), bytes.toStdString());
    Spin(testsupport::kWaitLimitMs, [&] { return stranger.Done(); });
    ASSERT_TRUE(stranger.Done());
    EXPECT_EQ(stranger.ExitCode(), 0) << "the stranger could not connect at all";
    EXPECT_EQ(stranger.Answer(), "");
    EXPECT_TRUE(received_.empty());

    // The same bytes from this user are taken.
    Connect();
    EXPECT_EQ(Send(bytes, 4), "\n\n\n\n");
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].second, link);
}
