#pragma once
// Peers of the cloud tests: the cloud stand-in (started with
// /usr/bin/python3, stopped by SIGTERM to its pid), tinyproxy and squid from
// configurations in a temporary folder, and a data folder per test with the
// debug-level log.
#include <QJsonObject>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestSupport.h"

namespace cloudtest {

int FreePort();
bool WaitForPort(int port, int timeoutMs = 15000);

// A child process started from an argument vector; its output goes to a
// file; stopped by SIGTERM (then SIGKILL) to its own pid.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile);
    ~ChildProcess();
    void Stop();
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
};

struct QueuedReply {
    std::string method = "*";
    std::string path;
    int status = 200;
    std::string body;
    double delay = 0;
    bool drop = false;
};

class CloudStandIn {
public:
    // Starts the stand-in, waits for its ready line, points curl and OpenSSL
    // at its CA and removes every proxy variable from the environment.
    CloudStandIn();
    ~CloudStandIn();
    bool Ready() const { return httpsPort_ > 0; }
    std::string Url(const std::string& path = "", const std::string& host = "127.0.0.1") const;
    std::string UntrustedUrl(const std::string& path, const std::string& host = "127.0.0.1") const;
    std::string UntrustedPin() const { return pin_; }
    int HttpsPort() const { return httpsPort_; }
    void Queue(const QueuedReply& reply);
    std::vector<QJsonObject> Log();
    void Reset();

private:
    std::string Control(const std::string& method, const std::string& path,
                        const std::string& body);
    testsupport::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int httpsPort_ = 0;
    int untrustedPort_ = 0;
    int controlPort_ = 0;
    std::string pin_;
};

// tinyproxy ("BasicAuth user pass" when basicAuth is not empty) or squid
// with NTLM only, on a free loopback port.
class ProxyServer {
public:
    static std::unique_ptr<ProxyServer> Tinyproxy(const std::string& basicAuth);
    static std::unique_ptr<ProxyServer> SquidNtlm();
    int Port() const { return port_; }
    bool Up() const { return up_; }

private:
    ProxyServer();
    void Start(const std::vector<std::string>& argv);
    testsupport::TempDir dir_;
    int port_ = 0;
    bool up_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// A data folder per test, settings afresh, the log at debug level.
class CloudTest : public AppDirTest {
protected:
    void SetUp() override;
    std::string LogText() const;
    void SetSetting(const char* key, const QVariant& value);
    // Manual HTTP proxy in the settings (password stored enciphered).
    void UseProxy(int port, const std::string& user, const std::string& password,
                  const std::string& scheme = "basic");
};

// Header value of a logged request (first match, case-insensitive), or
// "<none>".
std::string HeaderOf(const QJsonObject& entry, const std::string& name);
std::vector<std::pair<std::string, std::string>> HeadersOf(const QJsonObject& entry);

}  // namespace cloudtest
