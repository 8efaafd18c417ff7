#pragma once
// Fixtures of the transfer-task tests: a progress recorder standing in for
// the progress dialog, and an engine (task manager with its pool) against
// ftc_peer serving a root folder and taking uploads into a sink folder, all
// in private temporary folders on tmpfs.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

#include "FtcTestSupport.h"
#include "ftc/FTCTaskManager.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "Wait.h"

namespace ftctasktest {

// Calls in order: "p:<size>,<blockSize>,<count>" and "s:<kind>,<value>".
class StatusRecorder : public IFTCTaskProgressListener {
public:
    void OnFTCProgress(uint64_t fileSize, const int& blockSize, const int& blockCount) override;
    void OnFTCStatusUpdate(const int& kind, const int& value) override;
    bool WaitFor(const std::string& call, int timeoutMs = testsupport::kWaitLimitMs);
    // First status call of the kind, as "s:k,v"; empty on time-out.
    std::string WaitKind(int kind, int timeoutMs = testsupport::kWaitLimitMs);
    std::vector<std::string> Calls();
    bool Has(const std::string& call);
    // Runs on the reporting thread, after the call is recorded.
    std::function<void(int kind, int value)> onStatus;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

// A fresh private folder on tmpfs, removed by RemoveTree.
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);
std::string RandomBytes(size_t n, uint32_t seed);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);
// Whether a folder entry of that name exists (a dangling link counts).
bool Exists(const std::string& path);

// Gives the calling thread a name while it lives. A thread takes its name
// over from the thread that starts it: the threads started meanwhile, and
// those they start in turn, carry the name too.
class ThreadNameScope {
public:
    explicit ThreadNameScope(const std::string& name);
    ~ThreadNameScope();
    ThreadNameScope(const ThreadNameScope&) = delete;
    ThreadNameScope& operator=(const ThreadNameScope&) = delete;

private:
    char own_[16] = {};
};
// Kernel ids of the threads of this process with that name, but the caller.
std::set<pid_t> ThreadsNamed(const std::string& name);
// The kernel id of the one thread `make` starts on the calling thread, 0
// when it starts none or several.
pid_t ThreadStartedBy(const std::function<void()>& make);
// CPU time a thread of this process has used so far, in seconds.
double ThreadCpuSeconds(pid_t tid);

// The size of one transfer block (5 MiB).
constexpr int kBlock = 5242880;

// What the engine's connections do with requests.
enum class Link {
    kWorking,
    // Connected and kept up, but no request gets through: each is handed
    // back as failed, as a write the network cut would be, while the
    // connection stays up for the next one.
    kRefusesRequests,
};

class Engine {
public:
    // `options` without its session maker: the engine's sessions connect
    // straight to the peer.
    explicit Engine(bool blockWithRequest = false, nlohmann::json files = nlohmann::json::object(),
                    Link link = Link::kWorking,
                    FTCTaskManager::Options options = FTCTaskManager::Options());
    ~Engine();
    // Stop, Destroy and delete in the session's order (once).
    void Shutdown();

    ftctest::FtcPeer peer;
    ftctest::FakeProvider provider{0};
    std::unique_ptr<FTCTaskManager> mgr;
    std::string root, sink, dest;

    // Peer settings and faults.
    void Files(const nlohmann::json& settings);
    void Fault(const nlohmann::json& fault);
    // Parsed JSON of every request of that name the peer received.
    std::vector<nlohmann::json> Requests(const std::string& name);
    // Peer events of a kind ("block", "uploadFile").
    std::vector<nlohmann::json> PeerEvents(const std::string& kind);
    // "closeFile"/"cancelFile" texts the engine sent through the session.
    int Sent(const std::string& request, const std::string& fileID);
    bool WaitSent(const std::string& request, const std::string& fileID, int timeoutMs = testsupport::kWaitLimitMs);
    // Requests handed back unsent (Link::kRefusesRequests).
    std::shared_ptr<std::atomic<int>> refused = std::make_shared<std::atomic<int>>(0);

    // A listener for a task of this engine. The engine keeps it until its
    // tasks have stopped, so a test that ends early (a failed wait) never
    // leaves a running task reporting to a listener already gone.
    StatusRecorder& Recorder();

private:
    // Declared after `mgr`, so the recorders go only after the tasks.
    std::vector<std::unique_ptr<StatusRecorder>> recorders_;
};

}  // namespace ftctasktest
