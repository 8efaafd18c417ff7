#pragma once
// Loopback ports for tests, and the local proxy servers (tinyproxy, squid)
// that several test groups run.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Wait.h"

namespace testsupport {

// A loopback port that refuses connections for as long as this object
// lives: a socket of its own is bound to it and never listens, so no other
// process (a server of a test running beside) can take the port in between.
// A port that was merely free a moment ago gives no such promise.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs = testsupport::kWaitLimitMs);
// True when process `pid` itself holds a socket listening on
// 127.0.0.1:port (found through /proc), so a port taken by someone else is
// never mistaken for the server's.
bool ListensOn(int pid, int port);

// A server that cannot be told to pick its own port: `start` gets a free
// port and returns the pid it started (or -1); when that process does not
// come to listen on the port (another one took it first, so its bind
// failed), it is stopped and the next port is tried. Returns the port, or 0.
int StartListening(const std::function<int(int port)>& start, int& pid, int timeoutMs = testsupport::kWaitLimitMs);
// SIGTERM, then SIGKILL after two seconds; reaps the process.
void StopProcess(int& pid);

// tinyproxy or squid on a loopback port of its own, its configuration in a
// private folder, stopped by its own pid.
class ProxyServer {
public:
    // "BasicAuth <basicAuth>" when not empty; extra lines go into the
    // configuration as they are.
    static std::unique_ptr<ProxyServer> Tinyproxy(const std::string& basicAuth,
                                                  const std::string& extraConfig = "");
    // auth "basic": user alice with password "s3cret pass"; "ntlm": any user
    // (squid's fake NTLM helper). `hosts` (lines as in /etc/hosts), when not
    // empty, are the names squid resolves first: names the client itself
    // cannot resolve stand for servers reachable only through the proxy.
    static std::unique_ptr<ProxyServer> Squid(const std::string& auth,
                                              const std::string& hosts = "");
    ~ProxyServer();
    int Port() const { return port_; }
    bool Up() const { return port_ > 0; }
    const TempDir& Dir() const { return dir_; }

private:
    ProxyServer() = default;
    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
};

}  // namespace testsupport
