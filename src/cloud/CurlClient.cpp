/*
 * Turns one REST call into a curl configuration text, runs curl with it and sorts the outcome into
 * a callback or a thrown user text. The verb methods only choose options; CallCurlCommand moves
 * the waiting headers and body into a CurlRequest, refuses line breaks, adds the pinned key, abort
 * descriptor and proxy, and runs it, a second time with NTLM when the proxy answers 407. Run then
 * takes the status and the CONNECT marker off the output, which leaves the reply body. Headers,
 * body and a special time limit serve one call, so set them before each call that needs them.
 */
#include "cloud/CurlClient.h"

#include <cstdio>
#include <cstring>

#include "cloud/CurlProcess.h"
#include "cloud/RestLogMask.h"
#include "common/AbortSignal.h"
#include "common/Logger.h"
#include "common/ProxySetting.h"
#include "common/ThreadCheck.h"
#include "common/UserSettings.h"
#include "constants/CurlReply.h"
#include "constants/ServiceConstants.h"

namespace {

// Run looks for the last occurrence of this text, so a reply body that happens to contain it does
// not hide the marker curl writes after the body.
const char kConnectMarker[] = " http_connect:";
const char kResultMarker[] = "{\"result\":";

std::string ConfigLine(const std::string& name, const std::string& value) {
    return value.empty() ? name + "\n" : name + " = " + CurlConfigQuote(value) + "\n";
}

// The length 3 is needed: without it the string would end at the NUL, and a NUL in the text would
// not be found.
bool HasLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string MethodOf(const std::vector<CurlOption>& options) {
    for (const auto& o : options)
        if (o.name == "request")
            return o.value;
    return "GET";
}

// Whole-number arithmetic keeps the decimal point a point in every locale: 1500 gives "1.500" and
// 60000 gives "60.000".
std::string SecondsText(int ms) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%d.%03d", ms / 1000, ms % 1000);
    return buf;
}

}  // namespace

bool CurlRequest::ProxyComplete() const {
    return proxyProtocol == "http" && !proxyHost.empty() && proxyPort != 0;
}

void CurlRequest::LoadProxy() {
    // A proxy the caller has filled in completely wins over the user's setting.
    if (ProxyComplete())
        return;
    const ProxySetting proxy = GetProxySetting();
    // The fields are copied together or not at all; after a partial setting ProxyComplete stays
    // false and BuildConfig writes no proxy lines.
    if (proxy.type != 2 || proxy.protocol != "http" || proxy.host.empty() || proxy.port == 0)
        return;
    proxyProtocol = proxy.protocol;
    proxyHost = proxy.host;
    proxyPort = proxy.port;
    proxyAuthScheme = proxy.authScheme;
    proxyUser = proxy.user;
    proxyPassword = proxy.password;
}

std::string CurlRequest::BuildConfig() const {
    std::string config;
    if (ProxyComplete()) {
        config += ConfigLine("proxy",
                             proxyProtocol + "://" + proxyHost + ":" + std::to_string(proxyPort));
        if (!proxyUser.empty()) {
            std::string credentials = proxyUser;
            if (!proxyPassword.empty())
                credentials += ":" + proxyPassword;
            // An empty scheme counts as basic. With any other unknown scheme the credentials are
            // still written, but no scheme switch.
            if (proxyAuthScheme.empty() || proxyAuthScheme == "basic")
                config += ConfigLine("proxy-basic", "");
            else if (proxyAuthScheme == "ntlm")
                config += ConfigLine("proxy-ntlm", "");
            config += ConfigLine("proxy-user", credentials);
        }
    }
    // The proxy's answer to CONNECT comes first so that the status marker
    // stays the last one in the output.
    config +=
        "write-out = " +
        CurlConfigQuote(kConnectMarker + std::string("%{http_connect}") + CurlWriteOutText()) +
        "\n";
    config += ConfigLine("silent", "");
    config += ConfigLine("show-error", "");
    config += ConfigLine("connect-timeout", std::to_string(kCurlConnectTimeoutSeconds));
    config += ConfigLine("max-time", SecondsText(maxTimeMs));
    config += ConfigLine("max-filesize", std::to_string(kCurlMaxReplyBytes));
    // data-raw, unlike curl's plain data option, sends a body that begins with "@" as it is
    // instead of reading a file of that name.
    if (!data.empty())
        config += ConfigLine("data-raw", data);
    for (const auto& h : headers)
        config += ConfigLine("header", h);
    for (const auto& o : options)
        config += ConfigLine(o.name, o.value);
    if (!pinnedKey.empty()) {
        // The user accepted this host's certificate: its key is what is
        // checked instead of the chain and the name.
        config += ConfigLine("insecure", "");
        config +=
            ConfigLine("pinnedpubkey",
                       pinnedKey.rfind("sha256//", 0) == 0 ? pinnedKey : "sha256//" + pinnedKey);
    }
    // The URL is sent as given: braces and brackets are not curl's globs.
    config += ConfigLine("globoff", "");
    config += ConfigLine("url", url);
    return config;
}

std::string CurlRequest::Describe() const {
    std::string text = MethodOf(options) + " " + MaskUrl(url);
    for (const auto& h : headers)
        text += " [" + MaskHeaderLine(h) + "]";
    // The first character picks the mask: "{" or "[" means JSON, anything else is masked as a
    // form.
    if (!data.empty())
        text +=
            " data=" + (data[0] == '{' || data[0] == '[' ? MaskJsonText(data) : MaskFormText(data));
    if (ProxyComplete()) {
        text += " proxy=" + proxyProtocol + "://" + proxyHost + ":" + std::to_string(proxyPort) +
                " scheme=" + proxyAuthScheme;
        if (!proxyUser.empty())
            text += " user=" + proxyUser + (proxyPassword.empty() ? "" : std::string(":***"));
    }
    if (!pinnedKey.empty())
        text += " pinned";
    return text;
}

int CurlRequest::Run(std::string& errorText, int& httpStatus, int& connectStatus,
                     std::string& output) {
    // The run blocks until curl has ended, which may take the whole transfer limit.
    threadcheck::AssertNotGuiThread("curl run");
    errorText.clear();
    httpStatus = 0;
    connectStatus = 0;
    // CallCurlCommand passes the same variables to its second run, so nothing of the first may
    // remain in them.
    output.clear();

    // Room beyond the body for curl's messages and the write-out markers.
    ProcessRun run = RunProcessWithInput({kCurl, "-K", "-"}, BuildConfig(), maxTimeMs + 15000,
                                               kCurlMaxReplyBytes + 64 * 1024, abortFds);
    // Tested before the start error: a run given up before its start has both set and must report
    // kCurlAbandoned, not -1.
    if (run.abandoned) {
        errorText = "the request was abandoned";
        LOG_INFO("{} -> abandoned", Describe());
        return kCurlAbandoned;
    }
    if (run.startError != 0) {
        errorText = std::strerror(run.startError);
        LOG_DEBUG("{} -> not started: {}", Describe(), errorText);
        return -1;
    }
    // Too large: curl stops a reply that announces its length (63, after
    // the status line, so the status alone would pass it), and one that does
    // not is stopped here.
    if (run.outputCut || run.exitCode == 63) {
        errorText = "reply larger than " + std::to_string(kCurlMaxReplyBytes) + " bytes";
        LOG_ERROR("{} -> {}", Describe(), errorText);
        return 63;
    }
    CurlReply reply = SplitCurlReply(std::move(run.output));
    // The status marker is already split off here. A body followed by " http_connect:407" gives
    // connectStatus 407 and loses the marker; curl writes 000 when there was no CONNECT, which
    // gives 0.
    const size_t connect = reply.body.rfind(kConnectMarker);
    if (connect != std::string::npos) {
        const std::string digits = reply.body.substr(connect + std::strlen(kConnectMarker), 3);
        connectStatus = std::atoi(digits.c_str());
        reply.body.erase(connect);
    }
    httpStatus = reply.httpStatus;
    output = std::move(reply.body);
    int result = 0;
    if (httpStatus == 0 && !reply.errorText.empty()) {
        errorText = reply.errorText;
        result = reply.curlError;
    }
    // A run that ended badly without a readable message still counts as a
    // failure: its exit status is curl's error number.
    if (result == 0 && httpStatus == 0 && run.exitCode != 0)
        result = run.killed || run.exitCode < 0 ? 28 : run.exitCode;
    LOG_DEBUG("{} -> status {} connect {} curl {}", Describe(), httpStatus, connectStatus, result);
    return result;
}

// Cuts the authority out of the URL, then the user, then the port: "me@host:8443" gives "host" and
// "[::1]:8443" gives "::1". The result is the key for the pinned key lookup.
std::string CurlClient::UrlHost(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    std::string authority = url.substr(start, end - start);
    // The last "@" ends the user part, so an "@" within a password does not become part of the
    // host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const size_t colon = authority.find(':');
    return authority.substr(0, colon);
}

void CurlClient::Get(const std::string& url) {
    CallCurlCommand(url, {{"request", "GET"}, {"tlsv1", ""}});
}

void CurlClient::Put(const std::string& url) {
    CallCurlCommand(url, {{"request", "PUT"}, {"tlsv1", ""}});
}

void CurlClient::Delete(const std::string& url) {
    CallCurlCommand(url, {{"request", "DELETE"}, {"tlsv1", ""}});
}

// With empty data the body field is left alone, so a body given to SetBody before still goes out
// with this request.
void CurlClient::Post(const std::string& url, const std::string& data,
                      const std::vector<CurlOption>& extraOptions) {
    std::vector<CurlOption> options = {{"request", "POST"}};
    if (!data.empty()) {
        // A form body travels as the request's data; the client's body field
        // is for JSON PUTs.
        body_ = data;
        options.push_back({"tlsv1", ""});
    }
    options.insert(options.end(), extraOptions.begin(), extraOptions.end());
    CallCurlCommand(url, options);
}

void CurlClient::CallCurlCommand(const std::string& url, const std::vector<CurlOption>& options) {
    CurlRequest request;
    // Swapping empties the client's fields before anything can fail: a refused or failed request
    // takes its headers, body and time limit with it, and the next call starts without them.
    request.headers.swap(headers_);
    headers_.clear();
    request.options = options;
    request.data.swap(body_);
    body_.clear();
    request.url = url;
    request.maxTimeMs = nextMaxTimeMs_ > 0 ? nextMaxTimeMs_ : kCurlDefaultMaxTimeMs;
    nextMaxTimeMs_ = 0;

    // Reply-supplied tokens end up in header lines: a line break would add
    // lines of the sender's choosing to the request.
    bool refused = HasLineBreakOrNul(url);
    for (const auto& h : request.headers)
        refused = refused || HasLineBreakOrNul(h);
    // Option names go into the configuration unquoted, where a space would end the name and make
    // the rest its value.
    for (const auto& o : request.options)
        refused = refused || HasLineBreakOrNul(o.name) || o.name.find(' ') != std::string::npos;
    if (refused) {
        LOG_ERROR("refused: a header or the URL holds a line break ({})", MaskUrl(url));
        if (failure_)
            failure_(-1);
        return;
    }

    if (pinnedKeyLookup_)
        request.pinnedKey = pinnedKeyLookup_(UrlHost(url));
    if (abort_ && abort_->Fd() >= 0)
        request.abortFds.push_back(abort_->Fd());
    request.LoadProxy();

    std::string errorText;
    std::string output;
    int status = 0;
    int connectStatus = 0;
    int result = request.Run(errorText, status, connectStatus, output);

    // For an https URL the proxy refuses the CONNECT, so its 407 arrives in connectStatus; for a
    // plain http URL the proxy answers the request itself and 407 is the reply's status.
    const bool httpUrl = url.rfind("http://", 0) == 0;
    const bool proxyAsked = result != kCurlAbandoned && request.ProxyComplete() &&
                            (connectStatus == 407 || (httpUrl && status == 407));
    if (proxyAsked) {
        request.proxyAuthScheme = "ntlm";
        result = request.Run(errorText, status, connectStatus, output);
        // The scheme is saved only after it has worked, so that later requests start with NTLM and
        // need one run instead of two.
        if (result == 0 && status == 200) {
            LOG_INFO("Update proxy authentication scheme to NTLM");
            if (auto settings = GetUserSettings().lock())
                settings->SetValue(QStringLiteral("ProxyAuthScheme"), QStringLiteral("ntlm"));
        }
    }

    // On this path lastHttpStatus_ keeps the status of an earlier request.
    if (result != 0) {
        LOG_ERROR("curl failed ({}): {}", result, MaskUrl(errorText));
        if (failure_)
            failure_(result);
        return;
    }

    lastHttpStatus_ = status;
    const size_t marker = output.find(kResultMarker);
    // A reply may be as large as the read allows: it is cut in place and
    // handed on, never copied.
    if (status == 200) {
        // Text before the marker, such as a curl message merged into the output, is dropped so
        // that the callback gets text starting with the JSON object. A 200 without a result object
        // is reported as result 20200.
        if (success_) {
            if (marker == std::string::npos)
                output = "{\"result\":20200}";
            else
                output.erase(0, marker);
            success_(output);
        }
        return;
    }
    // Such a reply ends the call silently: no callback runs and nothing is thrown.
    if (status == 403 && !statisticsUrl_.empty() && url.rfind(statisticsUrl_, 0) == 0)
        return;
    // A result object counts as an answer whatever the HTTP status, so the service's own error
    // codes reach the success callback.
    if (marker != std::string::npos) {
        if (success_) {
            output.erase(0, marker);
            success_(output);
        }
        return;
    }
    LOG_DEBUG("failed: {}", MaskJsonText(output));
    // Neither callback has run at this point; callers must be ready to catch a std::string.
    throw std::string(kCurlGenericFailure);
}
