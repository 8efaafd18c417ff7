/*
 * Starts the peer program, steers it over a loopback control socket with one JSON line each way,
 * and supplies the fakes that lead a session to it. FakeProvider fills in the peer's port when
 * asked for session info, and connections from DirectFactory then go straight there. What happens
 * is gathered in lists, each under a mutex: log lines in LogCapture, provider events in
 * FakeProvider, and received or failed data in RecordingListener. Tests wait on these lists or
 * poll the peer's own events and counters.
 */
#include "FtcTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "common/Logger.h"
#include "transport/SslClient.h"

namespace ftctest {

namespace {
// The sessions' worker threads run Qt event loops, which want an
// application object.
class QtEnvironment : public ::testing::Environment {
public:
    // An application that already exists is kept. QCoreApplication holds on to argc and argv by
    // reference for its whole life, so they are static rather than locals of this call.
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "ftc_tests";
            static char* argv[] = {name, nullptr};
            app_ = new QCoreApplication(argc, argv);
        }
    }
    QCoreApplication* app_ = nullptr;
};
// The initializer registers the environment before main runs the tests; googletest then owns the
// object and calls its SetUp.
const auto* kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace

// `linesMutex` is separate from the mutex of base_sink, which is held around sink_it_; readers and
// waiters need only this one.
struct LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    std::condition_variable cv;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        {
            std::lock_guard<std::mutex> lock(linesMutex);
            // The payload is a view that lasts only for this call, so it is copied. It is the bare
            // message, without the time or level a formatter would add.
            lines.emplace_back(msg.payload.data(), msg.payload.size());
        }
        cv.notify_all();
    }
    void flush_() override {}
};

// Trace level lets each line through the logger's own filter. Lines logged before this point are
// not captured.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("ftc_test", sink_);
    logger->set_level(spdlog::level::trace);
    GetLogger().Install(logger);
}

// The logger is not uninstalled here. It holds its own reference to the sink, so a line logged
// through it later still has a place to go.
LogCapture::~LogCapture() = default;

std::vector<std::string> LogCapture::Lines() {
    std::lock_guard<std::mutex> lock(sink_->linesMutex);
    return sink_->lines;
}

// Each line is followed by a newline, the last one too.
std::string LogCapture::All() {
    std::string all;
    for (const auto& l : Lines())
        all += l + "\n";
    return all;
}

// Counts lines, not occurrences: a line with the text in it twice adds one.
int LogCapture::Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines())
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Lines logged before the wait count as well, since each wake-up searches the whole list.
bool LogCapture::WaitFor(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> lock(sink_->linesMutex);
    return sink_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& l : sink_->lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    });
}

FtcPeer::FtcPeer(bool plain) {
    transporttest::TrustTestCa();
    std::vector<std::string> argv = {FTC_PEER_BIN, "--cert",
                                     transporttest::Cert("relay_ca.pem"), "--key",
                                     transporttest::Cert("leaf.key")};
    if (plain)
        argv.push_back("--plain");
    process_ = std::make_unique<transporttest::Process>(argv);
    // The peer prints its ports once it has them: "PORT 40123" gives 40123, read from 5 characters
    // after the start of the match. If a line doesn't come, that port keeps its initial value.
    const std::string portLine = process_->WaitLine("PORT ");
    const std::string controlLine = process_->WaitLine("CONTROL ");
    if (!portLine.empty())
        port = std::stoi(portLine.substr(portLine.find("PORT ") + 5));
    if (!controlLine.empty())
        controlPort = std::stoi(controlLine.substr(controlLine.find("CONTROL ") + 8));
}

FtcPeer::~FtcPeer() {
    if (controlFd_ >= 0)
        ::close(controlFd_);
    process_->Stop();
}

// One lock covers connecting, sending and reading the reply, so commands from several threads
// can't take each other's answers. The socket is opened on first use and kept. Null is returned
// when connecting, sending or receiving fails.
nlohmann::json FtcPeer::Control(const nlohmann::json& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (controlFd_ < 0) {
        controlFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(controlPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(controlFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(controlFd_);
            // Back to -1, so the next command tries to connect again.
            controlFd_ = -1;
            return nullptr;
        }
    }
    const std::string line = command.dump() + "\n";
    // MSG_NOSIGNAL turns a write to a peer that has gone into an error instead of a SIGPIPE that
    // would end the test process. The newline can mark the end of the command because dump()
    // escapes those inside strings.
    if (::send(controlFd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return nullptr;
    std::string reply;
    char buf[65536];
    // TCP may deliver a reply in pieces, so reading goes on until the last byte is a newline. A
    // result of 0 means the peer closed the connection.
    while (reply.empty() || reply.back() != '\n') {
        const ssize_t n = ::recv(controlFd_, buf, sizeof buf, 0);
        if (n <= 0)
            return nullptr;
        reply.append(buf, static_cast<size_t>(n));
    }
    return nlohmann::json::parse(reply);
}

// If the command failed, indexing the null value gives null again, and a loop over that runs zero
// times, so EventsOf returns an empty list.
nlohmann::json FtcPeer::Events() { return Control({{"cmd", "events"}})["events"]; }

std::vector<nlohmann::json> FtcPeer::EventsOf(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& e : Events())
        if (e["ev"] == kind)
            out.push_back(e);
    return out;
}

// Asks the peer anew every 10 ms and accepts a counter that has passed `value`, as it may jump
// over it between two polls. A time-out of 0 returns false without asking.
bool FtcPeer::WaitCounter(const std::string& name, long value, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Counters()[name].get<long>() >= value)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// More events than `count` also pass; they are counted from the peer's whole list, not from the
// start of the wait.
bool FtcPeer::WaitEvent(const std::string& kind, size_t count, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (EventsOf(kind).size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

DirectConnection::DirectConnection() : client_(std::make_shared<SslClient>()) {}
DirectConnection::~DirectConnection() = default;

// The attempt is counted before it is made, so failed ones are included. The client reports
// failure by throwing a string, which becomes -1 here.
int DirectConnection::Connect(const ConnParam& param) {
    ++connects;
    try {
        client_->Connect(param.relayHost.c_str(), static_cast<uint16_t>(param.relayPort));
    } catch (const std::string&) {
        return -1;
    }
    return 0;
}

int DirectConnection::Send(const void* data, int length, bool) { return client_->Send(data, length); }
int DirectConnection::Recv(void* data, int length, bool) { return client_->Recv(data, length); }
void DirectConnection::Stop() { client_->Abort(); }

// Each call makes a new connection. The parameters are ignored at this point because Connect
// receives them.
FTCConnectionFactory DirectFactory() {
    return [](const ConnParam&) { return std::make_shared<DirectConnection>(); };
}

// Kind 0 asks for the connection data and kind 1 hands over a text; other kinds return 0 and leave
// no event.
int FakeProvider::RequestSessionInfo(const int& kind, const char* data, const int& code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (kind == 0) {
        // Recorded before the error check, so a request answered with an error shows up in the
        // events too.
        events.push_back("info:0");
        if (error)
            return error;
        // For this kind `data` is the caller's ConnParam to be filled in, despite its const type,
        // and `code` is its size.
        auto* param = reinterpret_cast<ConnParam*>(const_cast<char*>(data));
        EXPECT_EQ(code, static_cast<int>(sizeof(ConnParam)));
        param->relayHost = "127.0.0.1";
        param->relayPort = port;
        return 0;
    }
    if (kind == 1)
        events.push_back("text:" + std::string(data ? data : "") + "|" + std::to_string(code));
    return 0;
}

void FakeProvider::OnFTCSessionEvent(const uint32_t& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("event:" + std::to_string(event));
}

std::vector<std::string> FakeProvider::Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
}

// The bytes are copied by length, so NULs inside them survive, and the flags keep a null pointer
// apart from an empty part.
RecordingListener::Record RecordingListener::Make(int jl, const char* j, int dl, const char* d) {
    Record r;
    r.jsonLength = jl;
    r.jsonNull = j == nullptr;
    if (j)
        r.json.assign(j, static_cast<size_t>(jl));
    r.dataLength = dl;
    r.dataNull = d == nullptr;
    if (d)
        r.data.assign(d, static_cast<size_t>(dl));
    // Each non-empty part must end with a NUL right past its length.
    if (j) {
        // Reads one byte past the stated length, so the buffer must be at least jl + 1 bytes long.
        EXPECT_EQ(j[jl], '\0');
    }
    if (d) {
        EXPECT_EQ(d[dl], '\0');
    }
    return r;
}

bool RecordingListener::OnFTCDataReceived(int jl, const char* j, int dl, const char* d) {
    Record r = Make(jl, j, dl, d);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(r));
    }
    cv_.notify_all();
    return true;
}

// The hook runs before the record is stored and outside the lock. A test woken by WaitFailed
// therefore knows the hook for that record has returned, and the hook itself may call Received()
// or Failed() without hanging.
void RecordingListener::OnFTCDataSentFailed(int jl, const char* j, int dl, const char* d) {
    Record r = Make(jl, j, dl, d);
    if (onFailed)
        onFailed(r);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_.push_back(std::move(r));
    }
    cv_.notify_all();
}

// Satisfied by n records or more, including those that came before the wait.
bool RecordingListener::WaitReceived(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return received_.size() >= n; });
}

bool RecordingListener::WaitFailed(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return failed_.size() >= n; });
}

std::vector<RecordingListener::Record> RecordingListener::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<RecordingListener::Record> RecordingListener::Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

std::string ToHex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and index
    // before the table. 0xA5 gives 10 and 5, so "a5".
    for (unsigned char c : bytes) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

}  // namespace ftctest
