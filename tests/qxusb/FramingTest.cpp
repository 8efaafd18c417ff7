// The packet framing of SocketConnection against a raw peer that writes and
// reads the 5-byte headers by hand, over a socketpair, an abstract UNIX
// socket and loopback TCP.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>

#include "Common/SocketConnection/SocketConnection.h"
#include "Ports.h"
#include "ProcessSample.h"
#include "QxUsbTestSupport.h"
#include "Wait.h"

using namespace qxtest;
using Clock = std::chrono::steady_clock;

namespace {

// Checks how a SocketConnection cuts a byte stream into packets, reports its end and sends under
// pressure. The fixture joins a connection to a raw descriptor over one of three transports; tests
// write bytes into that peer, the connection's read thread turns them into callbacks, and a
// recorder stores these for the test thread to wait on. Ends show up as reason codes: -1 for a
// failed or stopped receive, -2 for an empty packet, -3 for a payload that is cut short or too
// large. The plain tests at the end cover name lengths, failed connects, a repeated accept and the
// header parser.
enum class Transport { kSocketPair, kAbstract, kTcp };

// GoogleTest appends this text to each test's name, so the results must differ from each other and
// hold only letters and digits.
std::string TransportName(const testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
        case Transport::kSocketPair:
            return "SocketPair";
        case Transport::kAbstract:
            return "Abstract";
        default:
            return "Tcp";
    }
}

// The count includes the descriptor that opendir itself holds. That adds the same one to every
// call, so only the difference between two counts has a meaning.
int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count;
}

class FramingTest : public testing::TestWithParam<Transport> {
protected:
    // The connection goes first, while the recorder and the log its read thread uses still exist.
    // Closing the peer before that would add an end-of-stream report.
    ~FramingTest() override {
        connection_.reset();
        if (peer_ >= 0)
            close(peer_);
    }

    // Connects the connection under test to a raw peer.
    void Open(long recv_timeout = 0, long send_timeout = 0) {
        // Each call needs a new object, because one that already has an owner refuses a second
        // Accept.
        connection_ = std::make_unique<SocketConnection>();
        switch (GetParam()) {
            case Transport::kSocketPair: {
                int fds[2];
                ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
                // The connection takes over fds[0]; only fds[1] is left for the fixture to close.
                peer_ = fds[1];
                ASSERT_TRUE(
                    connection_->Accept(&recorder_, fds[0], false, recv_timeout, send_timeout));
                break;
            }
            case Transport::kAbstract: {
                const std::string name = UniqueName("framing");
                const int listener = ListenAbstract(name);
                ASSERT_GE(listener, 0);
                // Connecting before accepting works on a single thread, because the kernel
                // completes the connection in the listener's backlog.
                ASSERT_TRUE(connection_->ConnectUnix(&recorder_, name, recv_timeout, send_timeout));
                peer_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                close(listener);
                break;
            }
            case Transport::kTcp: {
                uint16_t port = 0;
                const int listener = ListenLoopback(&port);
                ASSERT_GE(listener, 0);
                ASSERT_TRUE(connection_->ConnectIPv4(&recorder_, "127.0.0.1", port, recv_timeout,
                                                     send_timeout));
                peer_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                // An accepted socket does not depend on its listener, which can go at once.
                close(listener);
                break;
            }
        }
        ASSERT_GE(peer_, 0);
    }

    // Declared first, so that the logger is registered before a connection can write to it and is
    // dropped last.
    CapturedLog log_;
    Recorder recorder_;
    std::unique_ptr<SocketConnection> connection_;
    int peer_ = -1;
};

TEST_P(FramingTest, HelloCarriesItsLengthFieldAndNoPayload) {
    Open();
    // A HELLO followed directly by a CMD: the CMD's header must not be taken
    // as the HELLO's payload.
    auto bytes = Header(PACKET_TYPE_HELLO, 0xDEADBEEF);
    const auto cmd = Header(PACKET_TYPE_CMD, 2);
    bytes.insert(bytes.end(), cmd.begin(), cmd.end());
    bytes.push_back('{');
    bytes.push_back('}');
    ASSERT_TRUE(WriteAll(peer_, bytes));
    ASSERT_TRUE(recorder_.WaitCount(2));
    const auto events = recorder_.Events();
    EXPECT_FALSE(events[0].error);
    EXPECT_EQ(PACKET_TYPE_HELLO, events[0].type);
    // The length field of a HELLO is only passed on as a number. The event has a length of
    // 0xDEADBEEF, but no bytes belong to it.
    EXPECT_TRUE(events[0].null_data);
    EXPECT_EQ(0xDEADBEEFu, events[0].len);
    EXPECT_EQ(PACKET_TYPE_CMD, events[1].type);
    EXPECT_EQ((std::vector<uint8_t>{'{', '}'}), events[1].data);
}

TEST_P(FramingTest, PayloadsOfAnyTypeArriveUnchangedAndWhole) {
    Open();
    struct Case {
        uint8_t type;
        std::vector<uint8_t> payload;
        bool byte_by_byte;
    };
    std::vector<uint8_t> big(70000);
    // The values wrap after 255, so byte 256 is 0 again. The three long payloads start at 0, 7 and
    // 3, so bytes left over from the packet before would not match at the same position.
    std::iota(big.begin(), big.end(), 0);
    // The receive buffer is reused: a shorter packet after a long one, and a
    // longer one after that, must each arrive with only their own bytes.
    std::vector<uint8_t> shorter(50000);
    std::iota(shorter.begin(), shorter.end(), 7);
    std::vector<uint8_t> longer(90001);
    std::iota(longer.begin(), longer.end(), 3);
    const std::vector<Case> cases = {
        {0, {1, 2, 3}, false},
        {9, {0xFF, 0x00, 0x7F, 0x80}, false},
        {PACKET_TYPE_DEVICE, {'a', 'b', 'c', 'd', 'e', 'f', 'g'}, true},
        {255, big, false},
        {PACKET_TYPE_CMD, {'x'}, true},
        {PACKET_TYPE_DEVICE, shorter, false},
        {PACKET_TYPE_DEVICE, longer, false},
    };
    for (const Case& c : cases) {
        auto bytes = Header(c.type, static_cast<uint32_t>(c.payload.size()));
        bytes.insert(bytes.end(), c.payload.begin(), c.payload.end());
        if (c.byte_by_byte) {
            // The header is split as well: the packet with the single 'x' arrives as six separate
            // writes, and the reader has to gather five of them before it knows the length.
            for (uint8_t byte : bytes) {
                ASSERT_TRUE(WriteAll(peer_, &byte, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } else {
            ASSERT_TRUE(WriteAll(peer_, bytes));
        }
    }
    ASSERT_TRUE(recorder_.WaitCount(cases.size()));
    const auto events = recorder_.Events();
    ASSERT_EQ(cases.size(), events.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(events[i].error);
        EXPECT_EQ(cases[i].type, events[i].type);
        EXPECT_EQ(cases[i].payload.size(), events[i].len);
        EXPECT_EQ(cases[i].payload, events[i].data);
    }
}

TEST_P(FramingTest, EmptyCommandEndsTheConnection) {
    Open();
    // A length of zero is an error for a CMD, not an empty message: the owner gets no data event,
    // only reason -2, and the socket is closed.
    ASSERT_TRUE(WriteAll(peer_, Header(PACKET_TYPE_CMD, 0)));
    ASSERT_TRUE(recorder_.WaitCount(1));
    EXPECT_TRUE(recorder_.Events()[0].error);
    EXPECT_EQ(-2, recorder_.Events()[0].reason);
    EXPECT_TRUE(ReadsEndOfStream(peer_));
    EXPECT_EQ(-1, connection_->GetSocket());
}

TEST_P(FramingTest, PeerClosingBetweenHeaderAndPayloadIsAnIncompletePayload) {
    Open();
    // Ten bytes are announced and two follow, so eight are missing when the stream ends.
    auto bytes = Header(PACKET_TYPE_DEVICE, 10);
    bytes.push_back(1);
    bytes.push_back(2);
    ASSERT_TRUE(WriteAll(peer_, bytes));
    // Only the writing direction ends, which the connection sees as end of stream; the descriptor
    // itself stays for the fixture to close.
    shutdown(peer_, SHUT_WR);
    ASSERT_TRUE(recorder_.WaitCount(1));
    EXPECT_EQ(-3, recorder_.Events()[0].reason);
    EXPECT_TRUE(log_.Contains("[Recv] Recv EOL, peer closed"));
}

TEST_P(FramingTest, HugeAnnouncedLengthEndsAtOnceWithoutWaitingForPayload) {
    // The largest value would wrap to 4 if a 32-bit sum added the five header bytes to it. The
    // other is the smallest length that must be refused.
    const uint32_t lengths[] = {0xFFFFFFFFu, kMaxPacketPayload + 1};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(lengths[i]);
        if (i > 0) {
            connection_.reset();
            close(peer_);
            // Should Open fail before it sets a new peer, the destructor must not close the old
            // number a second time.
            peer_ = -1;
        }
        Open();
        // The peer stays open and silent, and there is no receive time-out:
        // only the length can end it.
        ASSERT_TRUE(WriteAll(peer_, Header(PACKET_TYPE_DEVICE, lengths[i])));
        // The recorder keeps the events of the first round, so the second round waits for two
        // events and looks at index 1. This relies on each connection reporting its end once.
        ASSERT_TRUE(recorder_.WaitCount(i + 1, testsupport::kWaitLimitMs));
        EXPECT_EQ(-3, recorder_.Events()[i].reason);
        EXPECT_TRUE(ReadsEndOfStream(peer_));
    }
}

TEST_P(FramingTest, LargestAllowedPayloadStillArrives) {
    Open();
    std::vector<uint8_t> payload(kMaxPacketPayload, 0x5A);
    // A different last byte makes a lost or shifted end visible, which a uniform payload would
    // hide.
    payload.back() = 0xA5;
    auto bytes = Header(PACKET_TYPE_DEVICE, kMaxPacketPayload);
    // The payload may exceed what the socket buffers hold, so the write can block until the read
    // thread takes bytes. On its own thread it leaves the test free to wait with a limit.
    std::thread writer([&] {
        WriteAll(peer_, bytes);
        WriteAll(peer_, payload);
    });
    ASSERT_TRUE(recorder_.WaitCount(1, testsupport::kWaitLimitMs));
    writer.join();
    const auto events = recorder_.Events();
    EXPECT_FALSE(events[0].error);
    EXPECT_EQ(payload, events[0].data);
}

TEST_P(FramingTest, SendRefusesNullAndEmptyWithoutTouchingTheSocket) {
    Open();
    const char byte = 'x';
    // The number is a marker. A system call that failed inside Send would replace it with its own
    // error code.
    errno = 4242;
    EXPECT_FALSE(connection_->Send(nullptr, 5, 0));
    EXPECT_FALSE(connection_->Send(&byte, 0, 0));
    EXPECT_EQ(4242, errno);
    // The first byte the peer reads is the one sent next.
    EXPECT_TRUE(connection_->Send(&byte, 1, 0));
    char got = 0;
    EXPECT_TRUE(ReadExact(peer_, &got, 1));
    EXPECT_EQ('x', got);
}

TEST_P(FramingTest, ReceiveTimeoutOnASilentPeer) {
    // The time-outs are given in seconds; zero for sending sets none.
    Open(1, 0);
    const auto start = Clock::now();
    ASSERT_TRUE(recorder_.WaitCount(1, testsupport::kWaitLimitMs));
    const auto event = recorder_.Events()[0];
    EXPECT_EQ(-1, event.reason);
    // The event carries the time of the callback, so a late wake-up of the test thread does not
    // lengthen the measured wait.
    const auto waited = event.when - start;
    // Far above a one-second time-out on a loaded machine, far below the
    // thousand seconds a unit slip would give.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_TRUE(log_.Contains("[Recv] Recv failed: Resource temporarily unavailable"));
}

TEST_P(FramingTest, LocalStopWakesTheReadThread) {
    Open();
    // Gives the read thread time to block in its receive, so that Stop has something to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connection_->Stop();
    ASSERT_TRUE(recorder_.WaitCount(1, testsupport::kWaitLimitMs));
    // A local stop reaches the owner too, with the same reason as a failed receive.
    EXPECT_EQ(-1, recorder_.Events()[0].reason);
    EXPECT_EQ(-1, connection_->GetSocket());
    EXPECT_TRUE(ReadsEndOfStream(peer_));
    EXPECT_FALSE(connection_->Send("x", 1, 0));
}

TEST_P(FramingTest, DescriptorStaysTakenUntilTheDestructorJoined) {
    Open();
    // The number has to be noted now, since GetSocket returns -1 once the connection is stopped.
    const int fd = connection_->GetSocket();
    ASSERT_GE(fd, 0);
    connection_->Stop();
    EXPECT_EQ(-1, connection_->GetSocket());
    ASSERT_TRUE(recorder_.WaitCount(1));
    // The read thread has ended its loop, yet the number must not be free
    // for another descriptor while the object lives.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
    connection_.reset();
    errno = 0;
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(1u, recorder_.Events().size()) << "exactly one end report";
}

// A handler that does nothing, so that the signal only ends a blocked call.
std::atomic<int> interruptions{0};
// The count tells the test that a signal was really delivered. Code here runs inside a signal
// handler and may interrupt any call, so it must not lock, allocate or log.
void CountInterruption(int) { interruptions.fetch_add(1); }

TEST_P(FramingTest, PartialWritesAreCompletedUnderASendTimeout) {
    // With a send time-out set, the kernel ends a blocked send early and
    // returns the bytes it took so far, when the time-out runs out or when a
    // signal arrives (a handler's restart flag does not apply then). The test
    // chooses the moment with a signal: the kernel's own time-out would race
    // the reader. The time-out itself is long enough never to run out.
    Open(0, 60);
    // A small send buffer makes the 256 KiB payload block while the peer reads nothing.
    const int small = 4096;
    setsockopt(connection_->GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    struct sigaction action {};
    action.sa_handler = CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction before {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &before));
    std::vector<uint8_t> big(256 * 1024);
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 after truncation. A block that is lost or sent twice therefore
    // shows up.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const std::vector<uint8_t> tail = {'e', 'n', 'd'};
    std::atomic<bool> sent{false};
    std::atomic<bool> finished{false};
    std::atomic<int> sender_id{0};
    std::thread sender;
    // On every way out: the sender ends (at the latest when its time-out runs
    // out) and the handler goes.
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        if (sender.joinable())
            sender.join();
        sigaction(SIGUSR1, &before, nullptr);
    });
    sender = std::thread([&] {
        sender_id = testsupport::ThisThreadId();
        uint8_t header[5];
        EncodePacketHeader(PACKET_TYPE_DEVICE, static_cast<uint32_t>(big.size()), header);
        bool ok =
            connection_->Send(header, 5, MSG_MORE) && connection_->Send(big.data(), big.size(), 0);
        // A second packet behind the big one shows that the stream is still aligned after the
        // interruptions.
        EncodePacketHeader(PACKET_TYPE_CMD, 3, header);
        ok = ok && connection_->Send(header, 5, MSG_MORE) && connection_->Send(tail.data(), 3, 0);
        // The result is stored before finished is set, so whoever sees finished as true also reads
        // the final result.
        sent = ok;
        finished = true;
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return sender_id.load() != 0; }));
    const int tid = sender_id.load();
    // Both conditions are needed: a sleeping thread could be waiting for something else, and a
    // thread in the call could still be copying bytes.
    const auto sleepsInSend = [&] {
        return testsupport::ThreadState(tid) == 'S' &&
               testsupport::ThreadSystemCall(tid) == SYS_sendmsg;
    };

    std::vector<uint8_t> received;
    // This is 5 + 262144 + 5 + 3 = 262157 bytes.
    const size_t total = 5 + big.size() + 5 + tail.size();
    // Takes only what has already arrived; an empty buffer ends the loop instead of blocking the
    // test.
    const auto drain = [&] {
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = recv(peer_, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            received.insert(received.end(), chunk, chunk + n);
    };
    // The first blocked send has taken the bytes that filled the buffer, so
    // its interruption is a partial write; the later ones may come before a
    // byte was taken (a retried interruption). Each one is let in before the
    // reader makes room.
    for (int i = 0; i < 4 && !finished; ++i) {
        ASSERT_TRUE(testsupport::WaitFor([&] { return finished || sleepsInSend(); }));
        if (finished)
            break;
        // The counter is never reset, so a delivery is recognised by its rise above this value.
        const int seen = interruptions.load();
        // The signal must go to the sending thread itself; one sent to the process could be
        // handled by another thread and leave the send asleep.
        ASSERT_EQ(0, pthread_kill(sender.native_handle(), SIGUSR1));
        ASSERT_TRUE(testsupport::WaitFor([&] { return interruptions.load() > seen; }));
        drain();
    }
    EXPECT_GE(interruptions.load(), 1) << "the big send never blocked";
    // Draining inside the condition keeps making room, without which the sender could not finish.
    // A failed send also ends the wait, as the full count would then never come.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        drain();
        return finished && (received.size() >= total || !sent);
    }));
    EXPECT_TRUE(sent);
    ASSERT_EQ(total, received.size());
    const ParsedHeader first = ParsePacketHeader(received.data(), 5);
    EXPECT_EQ(HeaderVerdict::kPayload, first.verdict);
    EXPECT_EQ(big.size(), first.length);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), received.begin() + 5));
    // The second header starts at 5 + 262144 = 262149, directly behind the big payload.
    const ParsedHeader second = ParsePacketHeader(received.data() + 5 + big.size(), 5);
    EXPECT_EQ(PACKET_TYPE_CMD, second.type);
    EXPECT_EQ(3u, second.length);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), received.end() - 3));
}

INSTANTIATE_TEST_SUITE_P(Transports, FramingTest,
                         testing::Values(Transport::kSocketPair, Transport::kAbstract,
                                         Transport::kTcp),
                         TransportName);

TEST(AbstractNameTest, LengthsAreCheckedBeforeASocketExists) {
    CapturedLog log;
    Recorder recorder;
    const std::string base = UniqueName("n");
    // The longest accepted name has 106 characters. A base of 19 characters, for example, is
    // filled up with 87 more.
    const std::string longest = base + std::string(106 - base.size(), 'x');
    ASSERT_EQ(106u, longest.size());
    const int listener = ListenAbstract(longest);
    ASSERT_GE(listener, 0);
    {
        SocketConnection connection;
        EXPECT_TRUE(connection.ConnectUnix(&recorder, longest, 0, 10));
        const int server_side = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(server_side, 0);
        EXPECT_TRUE(log.Contains("Connect abstract socket path: \"" + longest + "\", timeout 10"));
        close(server_side);
    }
    close(listener);

    // The two lengths just outside the range: 0 and 107.
    for (const std::string& bad : {std::string(), longest + "y"}) {
        SCOPED_TRACE(bad.size());
        const int before = OpenDescriptorCount();
        SocketConnection connection;
        EXPECT_FALSE(connection.ConnectUnix(&recorder, bad, 0, 10));
        // An equal count shows that the refused call left no descriptor open.
        EXPECT_EQ(before, OpenDescriptorCount());
        EXPECT_EQ(-1, connection.GetSocket());
        EXPECT_TRUE(log.Contains("[ConnectUnix] Invalid abstract socket path: \"" + bad + "\""));
        EXPECT_FALSE(log.Contains("Failed to create UNIX socket"));
    }
}

TEST(AbstractNameTest, ConnectFailuresAreReportedAndLeaveNoThread) {
    CapturedLog log;
    Recorder recorder;
    SocketConnection nobody;
    EXPECT_FALSE(nobody.ConnectUnix(&recorder, UniqueName("absent"), 0, 1));
    EXPECT_TRUE(log.Contains("[ConnectUnix] Failed to connect: Connection refused"));
    SocketConnection no_owner;
    EXPECT_FALSE(no_owner.ConnectUnix(nullptr, "x", 0, 1));
    EXPECT_TRUE(log.Contains("[ConnectUnix] owner is nullptr"));
    // One object serves three attempts in a row: a refused call must leave it usable, or the later
    // ones would log a different reason.
    SocketConnection tcp;
    EXPECT_FALSE(tcp.ConnectIPv4(&recorder, "127.0.0.1", 0, 0, 1));
    EXPECT_TRUE(log.Contains("[ConnectIPv4] port is 0"));
    EXPECT_FALSE(tcp.ConnectIPv4(&recorder, "", 80, 0, 1));
    EXPECT_TRUE(log.Contains("[ConnectIPv4] host is empty"));
    const testsupport::RefusingPort closed;
    EXPECT_FALSE(tcp.ConnectIPv4(&recorder, "127.0.0.1", static_cast<uint16_t>(closed.Port()), 0, 1));
    EXPECT_TRUE(log.Contains("[ConnectIPv4] Failed to connect: Connection refused"));
    // A failed connect is told by the return value and the log alone; the owner gets no callback.
    EXPECT_TRUE(recorder.Events().empty());
}

TEST(AcceptTest, SecondAcceptOnTheSameObjectIsRefused) {
    CapturedLog log;
    Recorder recorder;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    SocketConnection connection;
    ASSERT_TRUE(connection.Accept(&recorder, fds[0], false, 0, 0));
    int other[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other));
    EXPECT_FALSE(connection.Accept(&recorder, other[0], false, 0, 0));
    EXPECT_TRUE(log.Contains("[Accept] owner_ is not nullptr"));
    // The refused descriptor still belongs to the caller. The accepted fds[0] belongs to the
    // connection and is not closed here.
    close(other[0]);
    close(other[1]);
    close(fds[1]);
}

// The header parser alone: every length checked before anything is read.
TEST(ParsePacketHeaderTest, Table) {
    struct Case {
        std::vector<uint8_t> bytes;
        HeaderVerdict verdict;
        uint8_t type;
        uint32_t length;
    };
    auto h = [](uint8_t type, uint32_t length) { return Header(type, length); };
    // Four bytes are one short of a header. Type 1 is a HELLO whatever its length; for the other
    // types zero is empty, and the limit itself is still a payload.
    const std::vector<Case> cases = {
        {{}, HeaderVerdict::kIncomplete, 0, 0},
        {{1, 0, 0, 0}, HeaderVerdict::kIncomplete, 0, 0},
        {h(1, 0xDEADBEEF), HeaderVerdict::kHello, 1, 0xDEADBEEF},
        {h(1, 0), HeaderVerdict::kHello, 1, 0},
        {h(2, 0), HeaderVerdict::kEmpty, 2, 0},
        {h(0, 0), HeaderVerdict::kEmpty, 0, 0},
        {h(3, 1), HeaderVerdict::kPayload, 3, 1},
        {h(9, kMaxPacketPayload), HeaderVerdict::kPayload, 9, kMaxPacketPayload},
        {h(3, kMaxPacketPayload + 1), HeaderVerdict::kTooLarge, 3, kMaxPacketPayload + 1},
        {h(3, 0xFFFFFFFF), HeaderVerdict::kTooLarge, 3, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const ParsedHeader parsed = ParsePacketHeader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.verdict, parsed.verdict);
        // Type and length have no promised value without a full header, so they are not compared.
        if (c.verdict == HeaderVerdict::kIncomplete)
            continue;
        EXPECT_EQ(c.type, parsed.type);
        EXPECT_EQ(c.length, parsed.length);
    }
    uint8_t out[5];
    // A length of zero has the same bytes in either byte order, so this expectation holds on every
    // host.
    EncodePacketHeader(1, 0, out);
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 0}), std::vector<uint8_t>(out, out + 5));
}

}  // namespace
