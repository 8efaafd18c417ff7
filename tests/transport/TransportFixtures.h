#pragma once
// Fixtures of the transport tests: the test certificates, server processes
// (started, waited for, stopped by their own pid) and a scripted loopback
// socket for odd proxy replies.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ports.h"
#include "Wait.h"

namespace transporttest {

// Certificates made once per build folder with openssl (under a file lock,
// so parallel test processes share them). Names: ca.pem (trusted through
// SSL_CERT_FILE), inter.pem, leaf.key (key of every relay certificate),
// relay_ca.pem (issued by the CA), relay_inter_chain.pem (issued by the
// intermediate, with it), relay_expired.pem, relay_self.pem, relay_unknown.pem,
// relay_wrongip.pem (IP:127.0.0.2 only), streamer1.pem/streamer2.pem with
// streamer.key.
const std::string& CertDir();
std::string Cert(const std::string& name);
// Points SSL_CERT_FILE at the test CA.
void TrustTestCa();

// A child process whose output lines are read as they come.
class Process {
public:
    // stdin is an open pipe that ends only when the process is stopped
    // (openssl s_server ends its connection at the end of its input).
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool Started() const { return pid_ > 0; }
    // Waits for a stdout line containing `needle`; returns it, or empty on
    // time-out or end of output.
    std::string WaitLine(const std::string& needle, int timeoutMs = testsupport::kWaitLimitMs);
    // Everything read so far.
    std::string Output();
    void Stop();
    int Pid() const { return pid_; }

private:
    void ReadLoop();
    int pid_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    bool ended_ = false;
};

// tls_echo on a free loopback port.
struct TlsEcho {
    explicit TlsEcho(const std::vector<std::string>& extraArgs, const std::string& cert = "",
                     const std::string& chain = "");
    std::unique_ptr<Process> process;
    int port = 0;
};

using testsupport::RefusingPort;
using testsupport::WaitForPort;

// tests/peers/relay_double.py in "tls" or "wss" mode. `script` is its JSON
// list of per-connection answers; with `forward` ("HOST:PORT") a script entry
// {"after": "forward"} joins that stream to a new TCP connection there.
// The streamer tunnel certificate is always offered.
struct RelayDouble {
    RelayDouble(const std::string& mode, const std::string& dir, const std::string& script,
                const std::string& forward = std::string());
    std::string Record();
    // Waits until the record holds `needle` (the double writes as it goes).
    std::string WaitRecord(const std::string& needle, int timeoutMs = testsupport::kWaitLimitMs);
    std::string recordPath;
    std::unique_ptr<Process> process;
    int port = 0;
};

// A loopback listener for one connection: it answers each request (bytes up
// to a blank line) with the next scripted reply and records what it
// received. After the last reply it either closes or, with forwardPort set,
// joins the connection to 127.0.0.1:forwardPort.
class ScriptedSocket {
public:
    ScriptedSocket(std::vector<std::string> replies, int forwardPort = 0);
    ~ScriptedSocket();
    int Port() const { return port_; }
    // Requests received so far, each up to and including its blank line.
    std::vector<std::string> Requests();

private:
    void Run();
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<std::string> replies_;
    int forwardPort_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace transporttest
