#pragma once
// Every REST request of the cloud service client runs as one `curl -K -`
// process: the URL, headers, body and proxy credentials travel on curl's
// standard input in its configuration syntax, so no token or password ever
// shows in the process list and no shell is involved. The client splits the
// reply into body and HTTP status, retries once with NTLM when the user's
// proxy asks for authentication, and hands the outcome to a callback or
// throws the user text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AbortSignal;

// One curl option beyond the method's own: a configuration name and its
// value (an empty value writes the name alone, as a switch).
struct CurlOption {
    std::string name;
    std::string value;
};

inline const char kCurlGenericFailure[] =
    "Sorry for the inconvenience. Please try again at a later time.";
// curl's own number for a transfer its caller stopped: a request abandoned
// by the program's close.
constexpr int kCurlAbandoned = 42;
// Transfer limit of one request unless the caller asks for another.
constexpr int kCurlDefaultMaxTimeMs = 60000;
constexpr int kCurlConnectTimeoutSeconds = 36;
// The largest reply body a REST request takes; a larger one fails the
// request (curl error 63) and is never held whole. The largest replies (a
// computer list of thousands of entries) stay far below it.
constexpr size_t kCurlMaxReplyBytes = 16u << 20;

struct CurlRequest {
    std::string url;
    std::vector<std::string> headers;
    std::vector<CurlOption> options;  // the method's options, then the caller's
    std::string data;                 // sent as the request body when not empty
    std::string proxyProtocol = "http";
    std::string proxyHost;
    uint16_t proxyPort = 0;
    std::string proxyAuthScheme = "basic";
    std::string proxyUser;
    std::string proxyPassword;
    int maxTimeMs = kCurlDefaultMaxTimeMs;
    // "sha256//<base64>" of the public key the user accepted for the URL's
    // host; empty: the certificate is verified against the trust store.
    std::string pinnedKey;
    // Readable when the request is given up (the program's close): curl is
    // killed and the run reports kCurlAbandoned.
    std::vector<int> abortFds;

    bool ProxyComplete() const;
    // Loads the user's manual HTTP proxy when the group is not complete yet.
    void LoadProxy();
    // The configuration text that curl reads from its standard input.
    std::string BuildConfig() const;
    // The same request for the log: secrets replaced by "***".
    std::string Describe() const;

    // Runs curl once. Returns curl's error number (0 when it reported none,
    // -1 when it could not be started). httpStatus is the reply's status,
    // connectStatus the proxy's answer to a CONNECT (0 when none).
    int Run(std::string& errorText, int& httpStatus, int& connectStatus, std::string& output);
};

class CurlClient {
public:
    using SuccessCallback = std::function<void(const std::string&)>;
    using FailureCallback = std::function<void(int)>;
    // The accepted public key ("sha256//..." or bare Base64) for a host name,
    // or empty.
    using PinnedKeyLookup = std::function<std::string(const std::string& host)>;

    void SetSuccessCallback(SuccessCallback cb) { success_ = std::move(cb); }
    void SetFailureCallback(FailureCallback cb) { failure_ = std::move(cb); }
    void SetPinnedKeyLookup(PinnedKeyLookup lookup) { pinnedKeyLookup_ = std::move(lookup); }
    // Every later request ends at once, killed, when this fires.
    void SetAbortSignal(std::shared_ptr<const AbortSignal> signal) { abort_ = std::move(signal); }
    // URLs that begin with this text (scheme, host, port and path of the
    // usage-statistics endpoint) have their 403 replies ignored.
    void SetStatisticsUrl(const std::string& prefix) { statisticsUrl_ = prefix; }
    // Transfer limit of the next request only (the log upload takes longer);
    // every other request ends after kCurlDefaultMaxTimeMs.
    void SetNextMaxTimeMs(int ms) { nextMaxTimeMs_ = ms; }

    // Header lines "Name: value", sent with the next request and then dropped.
    std::vector<std::string>& Headers() { return headers_; }
    void AddHeader(const std::string& line) { headers_.push_back(line); }
    // Body of the next request (a JSON PUT); taken and cleared by the next call.
    void SetBody(const std::string& body) { body_ = body; }
    const std::string& Body() const { return body_; }

    int LastHttpStatus() const { return lastHttpStatus_; }

    void Get(const std::string& url);
    void Put(const std::string& url);
    void Delete(const std::string& url);
    void Post(const std::string& url, const std::string& data,
              const std::vector<CurlOption>& extraOptions = {});

    // Outcome to a callback, or the generic failure text thrown as
    // std::string.
    void CallCurlCommand(const std::string& url, const std::vector<CurlOption>& options);

    // The host part of a URL, without user, port or brackets.
    static std::string UrlHost(const std::string& url);

private:
    SuccessCallback success_;
    FailureCallback failure_;
    PinnedKeyLookup pinnedKeyLookup_;
    std::shared_ptr<const AbortSignal> abort_;
    std::vector<std::string> headers_;
    std::string body_;
    std::string statisticsUrl_;
    int nextMaxTimeMs_ = 0;
    int lastHttpStatus_ = 0;
};
