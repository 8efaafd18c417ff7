/*
 * Runs a task manager against a peer process and records what its tasks report. An Engine makes
 * its folders, tells the peer about them and only then starts the manager, whose sessions connect
 * straight to the peer. A test then acts through `mgr` and waits on a StatusRecorder, which keeps
 * its calls under one mutex, or looks at the events gathered by the peer and the provider. The
 * thread helpers find threads by name under /proc, so a thread must still be running to be found.
 * Teardown stops the tasks before their folders and listeners go.
 */
#include "FtcTaskTestSupport.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "ftc/FTCSession.h"
#include "ftc/FTCSessionMgr.h"

namespace ftctasktest {

namespace {

std::string TmpBase() {
    struct stat st {};
    return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

// The stream files live below the runtime folder: give this process a
// private one before anything asks for it, and remove it when the process
// ends.
struct RuntimeDirSetup {
    // Runs during static initialization, before main. mkdtemp writes the final name over the X's
    // in place, so `templ` is the real path afterwards; if it fails, `dir` stays empty and the
    // environment is left alone.
    RuntimeDirSetup() {
        std::string templ = TmpBase() + "/ftc-rt-XXXXXX";
        if (::mkdtemp(templ.data())) {
            dir = templ;
            ::setenv("XDG_RUNTIME_DIR", templ.c_str(), 1);
        }
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process.
    ~RuntimeDirSetup() {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
} g_runtimeDir;

// A real session (handshake, reader, stop) whose in-session step fails the
// request it holds instead of writing it, and stays in session.
class RefusingSession : public FTCSession {
public:
    RefusingSession(const std::string& id, const std::string& key, int index,
                    std::shared_ptr<std::atomic<int>> refused)
        : FTCSession(id, key, index, ftctest::DirectFactory()), refused_(std::move(refused)) {}

protected:
    // The count goes up before the request is failed, so code that runs because of the failure
    // already finds it counted.
    int ProcInSessionAct() override {
        if (HasRequest()) {
            ++*refused_;
            FailPendingRequest();
        }
        return 6;  // the in-session step: the run goes on
    }

private:
    std::shared_ptr<std::atomic<int>> refused_;
};

}  // namespace

// The wake-up is given under the lock: a test that has seen the call it
// waited for may destroy the recorder at once, and the reporting thread must
// be done with it by then (it is, once it has let go of the lock).
void StatusRecorder::OnFTCProgress(uint64_t fileSize, const int& blockSize, const int& blockCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A size of 11 with block size 5242880 and count 1 is kept as "p:11,5242880,1".
    calls_.push_back("p:" + std::to_string(fileSize) + "," + std::to_string(blockSize) + "," +
                     std::to_string(blockCount));
    cv_.notify_all();
}

// The hook is copied under the lock and called after it is released. Called inside, a hook that
// uses Calls() or Has() would lock the same mutex again and hang; the local copy also means the
// recorder is not touched once the lock is gone.
void StatusRecorder::OnFTCStatusUpdate(const int& kind, const int& value) {
    std::function<void(int, int)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("s:" + std::to_string(kind) + "," + std::to_string(value));
        hook = onStatus;
        cv_.notify_all();
    }
    if (hook)
        hook(kind, value);
}

// Calls recorded before the wait count too, and the whole text must match. False means the time
// ran out.
bool StatusRecorder::WaitFor(const std::string& call, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
}

std::string StatusRecorder::WaitKind(int kind, int timeoutMs) {
    // The comma closes the number: kind 1 looks for "s:1,", which "s:12,0" does not begin with.
    const std::string prefix = "s:" + std::to_string(kind) + ",";
    std::string found;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& c : calls_)
            if (c.rfind(prefix, 0) == 0) {
                found = c;
                return true;
            }
        return false;
    });
    return found;
}

// Hands out a copy, so the caller can walk it while tasks go on reporting.
std::vector<std::string> StatusRecorder::Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool StatusRecorder::Has(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

// Linux thread names hold 15 characters and a NUL, and a longer one is refused rather than cut,
// hence the substr and the 16 bytes of `own_`.
ThreadNameScope::ThreadNameScope(const std::string& name) {
    ::pthread_getname_np(::pthread_self(), own_, sizeof own_);
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Must run on the thread that made the scope, since it renames whichever thread calls it.
ThreadNameScope::~ThreadNameScope() { ::pthread_setname_np(::pthread_self(), own_); }

std::set<pid_t> ThreadsNamed(const std::string& name) {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        // The kernel ends the name with a newline. A thread that ended since the listing reads as
        // empty.
        std::string comm = ReadFile(entry.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (tid != self && comm == name.substr(0, 15))
            out.insert(tid);
    }
    return out;
}

pid_t ThreadStartedBy(const std::function<void()>& make) {
    // Nine characters and at most five digits stay below the 15 limit: process 1234567 gives
    // "ftc-made-34567".
    const std::string name = "ftc-made-" + std::to_string(::getpid() % 100000);
    {
        ThreadNameScope scope(name);
        make();
    }
    // The search comes after the scope has ended, when the caller has its own name back.
    const std::set<pid_t> made = ThreadsNamed(name);
    return made.size() == 1 ? *made.begin() : 0;
}

double ThreadCpuSeconds(pid_t tid) {
    // The scheduler's own count, in nanoseconds.
    std::istringstream in(ReadFile("/proc/self/task/" + std::to_string(tid) + "/schedstat"));
    // The first number in the file is the time spent on the CPU. If the thread is gone nothing is
    // read and the result is 0; 250000000 gives 0.25.
    unsigned long long ns = 0;
    in >> ns;
    return ns / 1e9;
}

// Returns an empty string when the folder can't be made, which RemoveTree accepts and ignores.
std::string MakeTempDir(const std::string& tag) {
    std::string templ = TmpBase() + "/ftc-" + tag + "-XXXXXX";
    if (!::mkdtemp(templ.data()))
        return std::string();
    return templ;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

// The generator's sequence is fixed by the standard, so the same seed and length give the same
// bytes on each run.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(rng() & 0xff);
    return out;
}

// Reads to the end instead of asking for the size, because files under /proc report a size of 0. A
// missing file gives an empty string, like an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `n` comes back as 32 for SHA-256, so the result has 64 hex digits.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return ftctest::ToHex(std::string(reinterpret_cast<char*>(d), n));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Engine::Engine(bool blockWithRequest, nlohmann::json files, Link link,
               FTCTaskManager::Options options) {
    provider.port = peer.port;
    root = MakeTempDir("root");
    sink = MakeTempDir("sink");
    dest = MakeTempDir("dest");
    files["root"] = root;
    files["sink"] = sink;
    Files(files);
    // Replaces a session maker the caller may have set. The counter is captured as a shared_ptr of
    // its own, so a session can still count without reaching into the engine.
    options.sessionMaker = [link, counter = refused](const std::string& id, const std::string& key,
                                                     int index) {
        // The pool's thread makes the sessions and starts their threads:
        // named apart, so that a test can tell them from the threads the
        // task manager starts.
        ::pthread_setname_np(::pthread_self(), "ftc-pool");
        return link == Link::kRefusesRequests
                   ? new RefusingSession(id, key, index, counter)
                   : new FTCSession(id, key, index, ftctest::DirectFactory());
    };
    mgr = std::make_unique<FTCTaskManager>("K-1", "F-1", std::move(options));
    // The provider and the block mode are set before Start, so the manager's work begins with both
    // in place.
    mgr->SetSessionInfoProvider(&provider);
    mgr->blockDataWithRequest = blockWithRequest;
    mgr->Start();
}

// The tasks must have ended before the folders go, as a running download could still write into
// `dest`.
Engine::~Engine() {
    Shutdown();
    RemoveTree(root);
    RemoveTree(sink);
    RemoveTree(dest);
}

// A null `mgr` means a test has already shut down or deleted the manager itself, so the destructor
// can call this again.
void Engine::Shutdown() {
    if (!mgr)
        return;
    mgr->Stop();
    mgr->Destroy();
    mgr.reset();
}

StatusRecorder& Engine::Recorder() {
    // Each recorder has its own allocation, so references handed out earlier stay valid when the
    // vector grows.
    recorders_.push_back(std::make_unique<StatusRecorder>());
    return *recorders_.back();
}

// Works on a copy: {"root":"/x"} is sent as {"cmd":"files","root":"/x"}.
void Engine::Files(const nlohmann::json& settings) {
    nlohmann::json c = settings;
    c["cmd"] = "files";
    peer.Control(c);
}

void Engine::Fault(const nlohmann::json& fault) {
    nlohmann::json c = fault;
    c["cmd"] = "fault";
    peer.Control(c);
}

std::vector<nlohmann::json> Engine::Requests(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : peer.EventsOf("request")) {
        // With exceptions turned off, text that isn't JSON gives a discarded value, which is no
        // object and is skipped.
        auto j = nlohmann::json::parse(e.value("json", std::string()), nullptr, false);
        if (j.is_object() && j.value("request", std::string()) == name)
            out.push_back(j);
    }
    return out;
}

std::vector<nlohmann::json> Engine::PeerEvents(const std::string& kind) { return peer.EventsOf(kind); }

int Engine::Sent(const std::string& request, const std::string& fileID) {
    int n = 0;
    for (const auto& e : provider.Events()) {
        if (e.rfind("text:", 0) != 0)
            continue;
        // The provider stores "text:<json>|<code>". The last bar is the separator, since the JSON
        // may hold bars itself: in text:{"a":1}|7 it is at index 12, so 12 - 5 = 7 characters are
        // taken from index 5.
        const std::string text = e.substr(5, e.rfind('|') - 5);
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.value("request", std::string()) == request &&
            j.value("fileID", std::string()) == fileID)
            ++n;
    }
    return n;
}

// Polls, because the provider's event list has nothing to signal a new entry.
bool Engine::WaitSent(const std::string& request, const std::string& fileID, int timeoutMs) {
    return testsupport::WaitFor([&] { return Sent(request, fileID) > 0; }, timeoutMs);
}

}  // namespace ftctasktest
