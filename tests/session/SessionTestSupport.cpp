/*
 * Supplies the scripted transports and the per-case setting that session tests run against. In
 * both fake transports, Feed provides what Recv reads, and Send stores the written bytes for Sent
 * to return; CaptureClient passes input through a socketpair, FakePath through a string under its
 * mutex. Small helpers build frames and commands in wire form. The fixture brings up the
 * application object and the window before MakeSession hands that window to a session, and
 * TearDown shuts the reaper down before dropping it.
 */
#include "SessionTestSupport.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "OffGui.h"
#include "common/PackageFiles.h"
#include "session/Clipboard.h"
#include "session/SessionWire.h"
#include "ServeEvents.h"

namespace sessiontest {

CaptureClient::CaptureClient() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }

CaptureClient::~CaptureClient() {
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

int CaptureClient::Send(const void* buf, int len) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(len));
    }
    changed_.notify_all();
    // The bytes are already recorded here, so a scripted failure still shows up in Sent.
    const int r = sendResult.load();
    return r == -1 ? len : r;
}

int CaptureClient::Recv(void* buf, int len) {
    int got = 0;
    while (got < len) {
        // A stream socket may deliver less than asked, hence the loop. With 5 bytes fed and the
        // input closed, a read of 8 returns 5 and the next one 0.
        const ssize_t n = ::recv(fds_[0], static_cast<char*>(buf) + got, len - got, 0);
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    return got;
}

void CaptureClient::Stop() {
    // Shuts down without closing: the descriptor stays valid for a reader on another thread until
    // the destructor.
    stops.fetch_add(1);
    ::shutdown(fds_[0], SHUT_RDWR);
}

std::vector<std::string> CaptureClient::Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void CaptureClient::ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

void CaptureClient::Feed(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // After Stop the peer is shut down; without MSG_NOSIGNAL this write would raise SIGPIPE
        // and end the test process.
        const ssize_t n = ::send(fds_[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

void CaptureClient::CloseInput() { ::shutdown(fds_[1], SHUT_WR); }

bool CaptureClient::WaitSent(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return sent_.size() >= n; });
}

int FakePath::Connect(const ConnParam&) {
    if (onConnect)
        onConnect();
    return connectResult.load();
}

int FakePath::Send(const void* buf, int len) {
    // Success is 0 here, not the length, and a scripted failure records nothing, unlike
    // CaptureClient.
    const int r = sendResult.load();
    if (r != 0)
        return r;
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.append(static_cast<const char*>(buf), static_cast<size_t>(len));
    return 0;
}

int FakePath::Recv(void* buf, int len) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Checked before the input, so an abort wins even when enough bytes are queued.
        if (abortFlag.load())
            return kRelayShortRecv;
        // All or nothing: with 5 bytes queued, a read of 8 leaves them in place and keeps waiting.
        if (input_.size() >= static_cast<size_t>(len)) {
            std::memcpy(buf, input_.data(), static_cast<size_t>(len));
            input_.erase(0, static_cast<size_t>(len));
            return 0;
        }
        // Bounded: Stop raises the abort flag without a wake-up.
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

std::string FakePath::Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void FakePath::Feed(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        input_ += bytes;
    }
    changed_.notify_all();
}

ConnectionInfo MakeInfo(const std::string& name, const std::string& uuid) {
    ConnectionInfo info;
    info.server.name = name;
    info.server.dev_uuid = uuid;
    info.server.kind = 0;
    return info;
}

std::string Frame(uint8_t type, const std::string& payload) {
    std::string out(4, '\0');
    sessionwire::PutU32(reinterpret_cast<uint8_t*>(&out[0]),
                        sessionwire::MakeHeader(type, static_cast<uint32_t>(payload.size())));
    return out + payload;
}

std::string Command(uint16_t type, uint32_t param1, uint32_t param2, const std::string& data) {
    sessionwire::CommandMsg msg;
    msg.type = type;
    msg.param1 = param1;
    msg.param2 = param2;
    // Data longer than the field is cut; the encoded command is kCommandSize bytes either way.
    std::memcpy(msg.data, data.data(), std::min<size_t>(data.size(), sizeof msg.data));
    std::string out(sessionwire::kCommandSize, '\0');
    sessionwire::EncodeCommand(msg, reinterpret_cast<uint8_t*>(&out[0]));
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up don't index below the table: 0xAB gives 10 and 11,
    // "ab".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool ClipboardChangeWritesAPackage(Clipboard& board) {
    const auto folders = [] {
        std::set<std::string> names;
        if (DIR* dir = ::opendir(packagefiles::Root().c_str())) {
            while (const dirent* entry = ::readdir(dir))
                if (std::strncmp(entry->d_name, "clipboard-", 10) == 0)
                    names.insert(entry->d_name);
            ::closedir(dir);
        }
        return names;
    };
    const std::set<std::string> before = folders();
    board.HandleDataChanged_slot();
    // Compares names, not counts, so a folder that replaced another still counts as a change.
    return folders() != before;
}

void SessionTest::SetUp() {
    TransportTest::SetUp();
    if (!QCoreApplication::instance()) {
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char name[] = "session_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives for the process
    }
    window_ = std::make_unique<RecordingMainWindow>();
}

void SessionTest::TearDown() {
    // Sessions hold a bare pointer to the window, so the reaper finishes before the window goes.
    testsupport::OffGui([] { SessionReaper::Shutdown(); });
    window_.reset();
    TransportTest::TearDown();
}

bool SessionTest::WaitLog(const std::string& needle, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Log().find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool SessionTest::ProcessUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        testsupport::ServeEventsBriefly();
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look: a condition met during the final sleep still counts, and a timeout of 0 tests
    // once.
    return pred();
}

std::shared_ptr<TestSession> SessionTest::MakeSession(std::shared_ptr<RelayClient> client,
                                                      SessionParts parts) {
    // A null client leaves whatever relay client parts already carries.
    if (client)
        parts.relayClient = std::move(client);
    auto s = TestSession::Make(MakeInfo(), window_.get(), std::move(parts));
    s->LoadComputerIdentity();
    return s;
}

}  // namespace sessiontest
