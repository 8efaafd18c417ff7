#pragma once
// Peers of the cloud tests: the cloud stand-in (started with
// /usr/bin/python3, stopped by SIGTERM to its pid), the shared tinyproxy and
// squid fixture (Ports.h), and a data folder per test with the debug-level
// log.
//
// Using the cloud stand-in:
//   auto& cloud = cloudtest::CloudStandIn::Shared();  // once per test program,
//                                                      // reset before each test
//   cloud.WriteHostlineIni();             // or WriteCloudIni(), after the
//                                         // test's settings are fresh
//   cloud.Queue({"PUT", "/api/varnek/v3/user/verify", 200, R"({"result":41403})"});
//   ... run the client ...
//   for (const QJsonObject& e : cloud.Log())        // every request, in order
//       cloudtest::QueryValue(e, "auth_m");          // decoded query field
// Routes without a queued reply give their default reply (sign-in with
// AT-1/RT-1, region lookup under "/gl", "/gl-g3", ..., client registration,
// features, preference, token renewal, team, the computer list from
// tests/fixtures/cloud/computer_list.json); any other path is 404.
// MarkDead("/gl-g3") makes a lookup generation fail its probe;
// SelectScript("two_step") makes sign-in ask for code 123456. The push
// gateway (PushUrl()) accepts the last access token a reply handed out.
#include <QJsonObject>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestSupport.h"
#include "Ports.h"

class ZNBService;

namespace cloudtest {

using testsupport::RefusingPort;
using testsupport::ProxyServer;
using testsupport::WaitForPort;

// A child process started from an argument vector; its output goes to a
// file; stopped by SIGTERM (then SIGKILL) to its own pid.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile);
    ~ChildProcess();
    void Stop();
    // False once the process has ended (it is then reaped).
    bool Running();
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
};

struct QueuedReply {
    std::string method = "*";
    std::string path{};
    int status = 200;
    std::string body{};
    double delay = 0;
    bool drop = false;
    // The body is bytes (an archive, a page) and travels in Base64.
    bool binary = false;
    // Sent before Content-Type (which they may replace) and Content-Length.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Only a request carrying these query or form values takes the reply, so
    // requests that race each other to the route get their own.
    std::vector<std::pair<std::string, std::string>> when{};
    // The body is sent this many times over, as one reply.
    int repeat = 1;
    // No Content-Length: the body ends when the connection closes.
    bool unsized = false;
    // Kept back until Release(hold) (or Reset()); a path ending in "/*" fits
    // every path under it (a probe's tick).
    std::string hold{};
};

class CloudStandIn {
public:
    // Starts the stand-in, waits for its ready line, points curl and OpenSSL
    // at its CA and removes every proxy variable from the environment. A
    // stand-in that does not start fails the test with its output.
    CloudStandIn();
    ~CloudStandIn();
    // The one stand-in of the test program, started on first use and reset
    // before every test that starts after it.
    static CloudStandIn& Shared();

    bool Ready() const { return httpsPort_ > 0; }
    std::string Url(const std::string& path = "", const std::string& host = "127.0.0.1") const;
    std::string UntrustedUrl(const std::string& path, const std::string& host = "127.0.0.1") const;
    std::string PushUrl(const std::string& path = "/") const;
    // Base64 SHA-256 of the untrusted server's public key (no prefix).
    std::string UntrustedPin() const { return pin_; }
    // The same in curl's pin form, "sha256//<Base64>".
    std::string UntrustedKeyHash() const { return keyHash_; }
    // Lower-case hex SHA-256 of the untrusted server's certificate (DER).
    std::string UntrustedFingerprint() const { return fingerprint_; }
    std::string CaPath() const { return caPath_; }
    int HttpsPort() const { return httpsPort_; }
    int UntrustedPort() const { return untrustedPort_; }
    int PushPort() const { return pushPort_; }

    void Queue(const QueuedReply& reply);
    // A lookup generation ("/gl", "/gl-g3", ...) whose routes answer 503
    // {"result":50300}; dead = false revives it.
    void MarkDead(const std::string& generationPrefix, bool dead = true);
    // "two_step": a password sign-in without a security code gets 41405,
    // code 123456 the tokens, any other code 41401 "Wrong code".
    // "default": tokens at once.
    void SelectScript(const std::string& name);
    // Lets the replies queued with this hold name go, now and later.
    void Release(const std::string& hold);
    // The access token the push gateway accepts from now on.
    void SetAccessToken(const std::string& token);

    // One object per request, in arrival order: "listener" ("trusted",
    // "untrusted", "push"), "method", "path", "target" (as sent), "query"
    // and "query_pairs" (array of [raw name, raw value, name, value]),
    // "query_string" (the raw text), "has_query", "headers" (array of
    // [name, value]), "body", "body_length", "has_length", "form" (decoded
    // fields, last wins), "form_pairs", "multipart" (array of {"name",
    // "filename", "headers", "content_type", "length", "data" (Base64),
    // "text"}), "sni", and for a sign-in "password" (deciphered; null with
    // "password_error" when that failed). Push handshakes add
    // "subprotocols", "accepted", "problems".
    std::vector<QJsonObject> Log();
    // The entries whose path is `path`.
    std::vector<QJsonObject> LogOf(const std::string& path);
    void Reset();

    // A text frame to every push socket.
    void Push(const std::string& text);
    void CloseSockets();
    int OpenPushSockets();

    // Test settings through the settings object: the self-hosted edition
    // with "Url" at the REST listener (the untrusted one on request), or the
    // cloud edition whose lookup templates point at the stand-in.
    void WriteHostlineIni(bool untrusted = false) const;
    void WriteCloudIni() const;

private:
    void Start();
    std::string Control(const std::string& method, const std::string& path,
                        const std::string& body);
    testsupport::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int httpsPort_ = 0;
    int untrustedPort_ = 0;
    int pushPort_ = 0;
    int controlPort_ = 0;
    std::string pin_;
    std::string keyHash_;
    std::string fingerprint_;
    std::string caPath_;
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
// Decoded value of a query or form field of a logged request (last wins), or
// "<none>"; the Raw forms give the text as sent.
std::string QueryValue(const QJsonObject& entry, const std::string& name);
std::string RawQueryValue(const QJsonObject& entry, const std::string& name);
std::string FormValue(const QJsonObject& entry, const std::string& name);
std::string RawFormValue(const QJsonObject& entry, const std::string& name);

// Sends one statistics line through `service`, off the GUI thread as its
// queue sends them; true when the stand-in's statistics route received it,
// that is when the service's statistics go to the stand-in.
bool StatisticsReachStandIn(CloudStandIn& cloud, ZNBService& service);

}  // namespace cloudtest
