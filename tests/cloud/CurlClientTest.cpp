// The curl runner against the cloud stand-in, tinyproxy and squid.
#include <dirent.h>

#include <QJsonDocument>
#include <atomic>
#include <chrono>
#include <thread>

#include "CloudFixtures.h"
#include "Wait.h"
#include "cloud/CurlClient.h"
#include "cloud/CurlProcess.h"
#include "common/UserSettings.h"

using cloudtest::CloudStandIn;
using cloudtest::CloudTest;
using cloudtest::HeaderOf;
using cloudtest::ProxyServer;
using cloudtest::QueuedReply;

namespace {

// What one request ended with.
struct Outcome {
    std::string success;
    // Kept apart from the text, so a success callback with empty text differs from no callback at
    // all.
    bool gotSuccess = false;
    int failure = 0;
    bool gotFailure = false;
    // Stays empty when the call threw no std::string.
    std::string thrown;
};

class CurlClientTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so nothing runs against port 0.
        ASSERT_TRUE(standin_.Ready());
        client_.SetSuccessCallback([this](const std::string& text) {
            outcome_.success = text;
            outcome_.gotSuccess = true;
        });
        client_.SetFailureCallback([this](int error) {
            outcome_.failure = error;
            outcome_.gotFailure = true;
        });
    }
    template <typename Call>
    Outcome Run(Call call) {
        // Clearing first keeps a callback of the previous request from counting for this one.
        outcome_ = Outcome();
        try {
            call();
        } catch (const std::string& text) {
            outcome_.thrown = text;
        }
        return outcome_;
    }
    Outcome Get(const std::string& url) {
        // Marks the end of the log before the request, so Runs sees just the lines added since.
        runsFrom_ = LogText().size();
        return Run([&] { client_.Get(url); });
    }
    // The curl runs of the last Get, as each logs its end; `scheme` counts
    // only the runs that offered the proxy that scheme.
    size_t Runs(const std::string& scheme = std::string()) {
        // One request can cost several curl runs: a proxy retry adds a second line, and Runs()
        // then gives 2 while Runs("ntlm") counts the retry alone.
        size_t runs = 0;
        for (const std::string& text : testsupport::SplitLines(LogText().substr(runsFrom_)))
            if (text.find(" -> status ") != std::string::npos &&
                (scheme.empty() || text.find(" scheme=" + scheme) != std::string::npos))
                ++runs;
        return runs;
    }
    // Every process's command line. Read through the shared helper: a
    // process that ends while it is read makes the read fail, which a
    // stream buffer read directly would throw out of the scan while the
    // test's own thread still runs.
    std::vector<std::string> CommandLines() {
        std::vector<std::string> lines;
        DIR* proc = opendir("/proc");
        if (!proc)
            return lines;
        while (dirent* e = readdir(proc)) {
            // Process folders are named by their pid, so entries that do not start with a digit
            // are skipped.
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            std::string text = testsupport::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
            // Kernel threads and zombies have an empty command line. In the others a NUL byte
            // follows each argument and stays in the string.
            if (!text.empty())
                lines.push_back(std::move(text));
        }
        closedir(proc);
        return lines;
    }

    // Declared before client_, so it is destroyed after it and the server outlives the client.
    CloudStandIn standin_;
    CurlClient client_;
    Outcome outcome_;
    size_t runsFrom_ = 0;
};

}  // namespace

// Covers how a reply is sorted. Text before the first brace is dropped, an empty 200 becomes a
// plain success object, and a JSON body counts as success even with status 418. Other bodies with
// an error status throw, except a 403 under the statistics URL, which ends silently. The
// "http_code:500" inside the first body checks that the status is not read out of reply text.
TEST_F(CurlClientTest, ReplyOutcomesFollowStatusAndBody) {
    struct Case {
        int status;
        std::string body;
        bool statsUrl;
        std::string success;  // expected success text, "" when none
        bool throws;
    };
    const std::string stats = standin_.Url("/survey");
    client_.SetStatisticsUrl(stats);
    const std::vector<Case> cases = {
        {200, "junk before{\"result\":20200,\"note\":\"http_code:500\"}", false,
         "{\"result\":20200,\"note\":\"http_code:500\"}", false},
        {200, "", false, "{\"result\":20200}", false},
        {418, "{\"result\":41800}", false, "{\"result\":41800}", false},
        {500, "<html>boom</html>", false, "", true},
        {403, "Forbidden", false, "", true},
        {403, "Forbidden", true, "", false},
    };
    for (const auto& c : cases) {
        // "/survey/x" lies below the statistics URL "/survey", which shows that the match is by
        // prefix.
        const std::string path = c.statsUrl ? "/survey/x" : "/api/case";
        standin_.Queue({"GET", path, c.status, c.body});
        const Outcome o = Get(standin_.Url(path));
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(o.success, c.success);
        // An empty expected text means that no success callback may come at all.
        EXPECT_EQ(o.gotSuccess, !c.success.empty());
        EXPECT_FALSE(o.gotFailure);
        EXPECT_EQ(o.thrown, c.throws ? kCurlGenericFailure : "");
        // The status is kept even for the cases that throw or end silently.
        EXPECT_EQ(client_.LastHttpStatus(), c.status);
    }
    // A REST 403 on the statistics host but outside its path is not swallowed.
    standin_.Queue({"GET", "/api/x", 403, "no"});
    EXPECT_EQ(Get(standin_.Url("/api/x")).thrown, kCurlGenericFailure);
}

TEST_F(CurlClientTest, RepliesAboveTheLimitFailWithoutBeingHeld) {
    // 20 MiB: above the limit; the request fails as curl's "too large".
    QueuedReply big{"GET", "/big", 200, std::string(1 << 20, 'x')};
    // One MiB sent 20 times makes the 20 MiB reply, while the queue request itself stays small.
    big.repeat = 20;
    standin_.Queue(big);
    const Outcome o = Get(standin_.Url("/big"));
    EXPECT_TRUE(o.gotFailure);
    EXPECT_EQ(o.failure, 63);
    EXPECT_FALSE(o.gotSuccess);
    // A large reply below it still arrives whole.
    const std::string pad(4 << 20, 'p');
    standin_.Queue({"GET", "/large", 200, "{\"result\":20200,\"pad\":\"" + pad + "\"}"});
    const Outcome large = Get(standin_.Url("/large"));
    EXPECT_TRUE(large.gotSuccess);
    // The 25 is the JSON around the padding: 23 characters up to the opening quote of the pad
    // value and 2 to close it.
    EXPECT_EQ(large.success.size(), pad.size() + 25);
    // Output whose length nobody announced is cut at the runner's limit.
    const ProcessRun run = RunProcessWithInput({"head", "-c", "5000000", "/dev/zero"}, "", 0, 4096);
    EXPECT_TRUE(run.outputCut);
    EXPECT_EQ(run.output.size(), 4096u);
    // The boundary case: output of exactly 4096 bytes with a limit of 4096 is complete and must
    // not be reported as cut.
    const ProcessRun small = RunProcessWithInput({"head", "-c", "4096", "/dev/zero"}, "", 0, 4096);
    EXPECT_FALSE(small.outputCut);
    EXPECT_EQ(small.output.size(), 4096u);
}

TEST_F(CurlClientTest, ClosedPortGivesFailureSeven) {
    const cloudtest::RefusingPort closed;
    const Outcome o = Get("https://127.0.0.1:" + std::to_string(closed.Port()) + "/x");
    EXPECT_TRUE(o.gotFailure);
    // 7 is curl's exit code for a failed connect.
    EXPECT_EQ(o.failure, 7);
    EXPECT_FALSE(o.gotSuccess);
    // No HTTP reply arrived, so the status must be 0 and not one left from an earlier request.
    EXPECT_EQ(client_.LastHttpStatus(), 0);
    EXPECT_NE(LogText().find("curl failed (7)"), std::string::npos);
}

TEST_F(CurlClientTest, MethodsAndBodiesArriveAsSent) {
    // Holds an escaped quote and a doubled backslash. curl reads its options as a config from
    // standard input, where both characters have a meaning of their own, so wrong quoting would
    // change the body.
    const std::string tricky = "{\"a\":\"q\\\"uote\",\"b\":\"back\\\\slash\"}";
    Run([&] { client_.Get(standin_.Url("/m?x=1")); });
    Run([&] { client_.Put(standin_.Url("/m")); });
    Run([&] { client_.Delete(standin_.Url("/m")); });
    Run([&] { client_.Post(standin_.Url("/m"), "a=1&b=2"); });
    // An empty body must still go out as a POST.
    Run([&] { client_.Post(standin_.Url("/m"), ""); });
    client_.SetBody(tricky);
    Run([&] { client_.Put(standin_.Url("/m")); });
    // The body was taken by that request.
    Run([&] { client_.Put(standin_.Url("/m")); });

    const auto log = standin_.Log();
    // Seven calls, seven entries: no request was lost or sent twice.
    ASSERT_EQ(log.size(), 7u);
    const std::vector<std::string> methods = {"GET", "PUT", "DELETE", "POST", "POST", "PUT", "PUT"};
    const std::vector<std::string> bodies = {"", "", "", "a=1&b=2", "", tricky, ""};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["method"].toString().toStdString(), methods[i]) << i;
        EXPECT_EQ(log[i]["body"].toString().toStdString(), bodies[i]) << i;
        EXPECT_EQ(log[i]["body_length"].toInt(), static_cast<int>(bodies[i].size())) << i;
    }
    EXPECT_EQ(log[0]["query_string"].toString(), "x=1");
}

TEST_F(CurlClientTest, HeadersArriveInOrderAndByteExact) {
    const std::string marker = dir_ / "F";
    // A shell that saw this text would run touch and create the marker file. Its absence at the
    // end shows that no shell expanded the header, the URL or the body.
    const std::string nasty = "$(touch " + marker + ") `touch " + marker + "` \"q\" back\\slash";
    client_.AddHeader("X-First: 1");
    client_.AddHeader("X-Nasty: " + nasty);
    client_.AddHeader("X-Last: 3");
    // ${IFS} would give a shell its space, while the URL itself contains none.
    const std::string query = "v=$(touch${IFS}" + marker + ")`touch${IFS}" + marker + "`\\\"";
    const std::string url = standin_.Url("/h?" + query);
    client_.SetBody(nasty);
    Run([&] { client_.Put(url); });
    const auto log = standin_.Log();
    ASSERT_EQ(log.size(), 1u);
    const auto headers = cloudtest::HeadersOf(log[0]);
    std::vector<std::string> ours;
    // The prefix leaves out headers that curl adds by itself, such as Host.
    for (const auto& [k, v] : headers)
        if (k.rfind("X-", 0) == 0)
            ours.push_back(k + ": " + v);
    EXPECT_EQ(ours, (std::vector<std::string>{"X-First: 1", "X-Nasty: " + nasty, "X-Last: 3"}));
    EXPECT_EQ(log[0]["query_string"].toString().toStdString(), query);
    EXPECT_EQ(log[0]["body"].toString().toStdString(), nasty);
    EXPECT_FALSE(testsupport::FileExists(marker));
    // The headers were taken by that request.
    EXPECT_TRUE(client_.Headers().empty());
}

TEST_F(CurlClientTest, LineBreakInHeaderIsRefusedBeforeCurlStarts) {
    for (const std::string bad : {"X-A: a\r\nX-Injected: 1", "X-A: a\nb", "X-A: a\rb"}) {
        // A valid header goes in first to show that one bad header refuses the whole request and
        // that the full list is dropped, not just the bad line.
        client_.AddHeader("X-Ok: 1");
        client_.AddHeader(bad);
        const Outcome o = Get(standin_.Url("/never"));
        EXPECT_TRUE(o.gotFailure);
        // curl's exit codes are not negative, so -1 marks a refusal by the client itself.
        EXPECT_EQ(o.failure, -1);
        EXPECT_TRUE(client_.Headers().empty());
    }
    EXPECT_TRUE(standin_.Log().empty());
}

// A worker thread sends a request whose reply is held back, which keeps its curl process alive.
// Meanwhile this thread scans the command lines of the processes in /proc, and it releases the
// reply once that curl has been seen.
TEST_F(CurlClientTest, SecretsNeverReachAProcessCommandLine) {
    const std::string token = "tok-SECRET-4711";
    const std::string password = "proxy-PASS-0815";
    auto proxy = ProxyServer::Tinyproxy("alice " + password);
    ASSERT_TRUE(proxy->Up());
    UseProxy(proxy->Port(), "alice", password);
    // Held until the command line of its curl has been seen.
    cloudtest::QueuedReply slow{"GET", "/slow", 200, "{\"result\":20200}"};
    slow.hold = "slow";
    standin_.Queue(slow);
    client_.AddHeader("Authorization: Bearer " + token);
    // Written by the worker and read by the scan loop, hence atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        Run([&] { client_.Get(standin_.Url("/slow?password=cipherTEXT99")); });
        done = true;
    });
    bool sawCurl = false;
    while (!done) {
        for (const auto& line : CommandLines()) {
            // The length is given because the text holds NUL bytes: 5 for "curl", 3 for "-K" and 2
            // for "-", each with its NUL, make 10. The options themselves go through standard
            // input.
            if (line == std::string("curl\0-K\0-\0", 10))
                sawCurl = true;
            EXPECT_EQ(line.find(token), std::string::npos);
            EXPECT_EQ(line.find(password), std::string::npos);
            EXPECT_EQ(line.find("cipherTEXT99"), std::string::npos);
        }
        // Released too early, curl could end between two scans and the check would have looked at
        // nothing.
        if (sawCurl)
            standin_.Release("slow");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The worker writes outcome_, so it may be read only after the join.
    worker.join();
    EXPECT_TRUE(sawCurl);
    EXPECT_TRUE(outcome_.gotSuccess);
}

TEST_F(CurlClientTest, StalledRouteEndsAtTheTimeLimit) {
    // The fifth field is the delay in seconds, far above the 700 ms limit set next.
    standin_.Queue({"GET", "/stall", 200, "{}", 120});
    client_.SetNextMaxTimeMs(700);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Get(standin_.Url("/stall"));
    // Far below the two minutes the route stalls.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
    EXPECT_TRUE(o.gotFailure);
    // 28 is curl's exit code for a timeout.
    EXPECT_EQ(o.failure, 28);
    // A dropped connection is a failure too, not a reply.
    standin_.Queue({"GET", "/drop", 200, "", 0, true});
    const Outcome dropped = Get(standin_.Url("/drop"));
    EXPECT_TRUE(dropped.gotFailure);
    // The exact code is left open. Being above 0, it is curl's own and not the client's -1.
    EXPECT_GT(dropped.failure, 0);
}

TEST_F(CurlClientTest, UntrustedCertificateOnlyWithAcceptedKeyForThatHost) {
    std::string acceptedHost = "";
    std::string acceptedKey;
    // Captures by reference, so changing the two strings changes the answer for the next request
    // without setting the lookup again.
    client_.SetPinnedKeyLookup([&](const std::string& host) {
        return host == acceptedHost ? acceptedKey : std::string();
    });
    // No host is accepted yet, so the lookup gives no key and curl ends with 60, a certificate it
    // cannot verify.
    EXPECT_EQ(Get(standin_.UntrustedUrl("/u")).failure, 60);

    acceptedHost = "127.0.0.1";
    acceptedKey = standin_.UntrustedPin();
    const Outcome ok = Get(standin_.UntrustedUrl("/u"));
    EXPECT_FALSE(ok.gotFailure);
    // The route has no reply, so a 404 proves that the TLS connection was made and HTTP was spoken
    // over it.
    EXPECT_EQ(client_.LastHttpStatus(), 404);

    acceptedKey = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // 90 is curl's code for a pinned key that does not match: an accepted key admits that key
    // alone.
    EXPECT_EQ(Get(standin_.UntrustedUrl("/u")).failure, 90);

    acceptedKey = standin_.UntrustedPin();
    // The same server under another name. The lookup has no key for "localhost", so the acceptance
    // does not carry over and 60 comes back.
    EXPECT_EQ(Get(standin_.UntrustedUrl("/u", "localhost")).failure, 60);
}

TEST_F(CurlClientTest, TinyproxyWithBasicCarriesTheRequest) {
    auto proxy = ProxyServer::Tinyproxy("alice s3cret");
    ASSERT_TRUE(proxy->Up());
    UseProxy(proxy->Port(), "alice", "s3cret");
    standin_.Queue({"GET", "/p", 200, "{\"result\":20200,\"via\":1}"});
    const Outcome o = Get(standin_.Url("/p"));
    EXPECT_EQ(o.success, "{\"result\":20200,\"via\":1}");
    // The stored scheme already suits the proxy, so a single run is enough.
    EXPECT_EQ(Runs(), 1u);
}

TEST_F(CurlClientTest, SquidNtlmRetriesOnceAndRemembersTheScheme) {
    auto squid = ProxyServer::Squid("ntlm");
    ASSERT_TRUE(squid->Up());
    // The settings say basic while the proxy takes NTLM, which forces the first run to fail. In
    // the user name the doubled backslash is one character between domain and user.
    UseProxy(squid->Port(), "corp\\alice", "ntlm-pass", "basic");
    standin_.Queue({"GET", "/n", 200, "{\"result\":20200}"});
    const Outcome o = Get(standin_.Url("/n"));
    EXPECT_EQ(o.success, "{\"result\":20200}");
    // The retry offers NTLM.
    EXPECT_EQ(Runs(), 2u);
    EXPECT_EQ(Runs("ntlm"), 1u);
    auto settings = GetUserSettings().lock();
    settings->Sync();
    // The scheme that worked replaces the stored one, so later requests can begin with it.
    EXPECT_EQ(settings->Value("ProxyAuthScheme").toString(), "ntlm");
    EXPECT_NE(LogText().find("Update proxy authentication scheme to NTLM"), std::string::npos);
}

TEST_F(CurlClientTest, FailedNtlmRetryWritesNothingAndStops) {
    auto squid = ProxyServer::Squid("ntlm");
    ASSERT_TRUE(squid->Up());
    // Without credentials the retry cannot authenticate either.
    UseProxy(squid->Port(), "", "", "basic");
    const Outcome o = Get(standin_.Url("/n"));
    EXPECT_TRUE(o.gotFailure);
    // One run with the stored scheme and one NTLM retry, then the client gives up.
    EXPECT_EQ(Runs(), 2u);
    EXPECT_EQ(Runs("ntlm"), 1u);
    auto settings = GetUserSettings().lock();
    settings->Sync();
    // The scheme is stored only after a retry that worked, so a failed one leaves the setting as
    // it was.
    EXPECT_EQ(settings->Value("ProxyAuthScheme").toString(), "basic");
}

TEST_F(CurlClientTest, A407WithoutProxyIsNoProxyRequest) {
    standin_.Queue({"GET", "/407", 407, "{\"result\":40700,\"m\":\"407\"}"});
    const Outcome o = Get(standin_.Url("/407"));
    EXPECT_TRUE(o.gotSuccess);
    // With no proxy set, a 407 comes from the server itself and is an ordinary reply, so there is
    // no second run.
    EXPECT_EQ(Runs(), 1u);
    // curl's own error text holding "407" (the port number here).
    const Outcome e = Get("https://127.0.0.1:1/x407");
    EXPECT_TRUE(e.gotFailure);
    // Get has moved the log mark, so this counts the second request alone.
    EXPECT_EQ(Runs(), 1u);
    EXPECT_FALSE(GetUserSettings().lock()->Contains("ProxyAuthScheme"));
}

TEST_F(CurlClientTest, LogLineIsMasked) {
    auto proxy = ProxyServer::Tinyproxy("alice pr0xyPw");
    ASSERT_TRUE(proxy->Up());
    UseProxy(proxy->Port(), "alice", "pr0xyPw");
    standin_.Queue({"PUT", "/api/varnek/v3/user/verify", 200,
                    "{\"result\":20200,\"data\":{\"access_token\":\"acc\"}}"});
    client_.AddHeader("Authorization: Bearer beAReR-tok");
    client_.SetBody("{\"refresh_token\":\"BodyTok9\"}");
    Run([&] {
        client_.Put(
            standin_.Url("/api/varnek/v3/user/verify?email=a%40b&password=PwCipher1"
                         "&refresh_token=RfTok2&security_code=SeC3"));
    });
    // Without a finished request, the missing secrets below would prove nothing.
    ASSERT_TRUE(outcome_.gotSuccess);
    const std::string log = LogText();
    EXPECT_NE(log.find("PUT https://127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("/api/varnek/v3/user/verify"), std::string::npos);
    EXPECT_NE(log.find("status 200"), std::string::npos);
    // The parameter name stays readable and just its value is masked.
    EXPECT_NE(log.find("password=***"), std::string::npos);
    EXPECT_NE(log.find("Bearer ***"), std::string::npos);
    // These cover the places a secret can sit in this request: the query, the Authorization
    // header, the proxy login and the body.
    for (const char* secret : {"PwCipher1", "RfTok2", "SeC3", "beAReR-tok", "pr0xyPw", "BodyTok9"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
