/*
 * Runs a Python HTTP server as a child process and steers it for the cloud tests. Start launches
 * the process and polls its output file for a JSON line marked ready, which supplies the ports,
 * key data and CA path that the URL builders and settings writers use later. Queue, Log and the
 * other steering calls each become one short HTTP exchange on the control port. Without a control
 * port those calls return empty text and send nothing, so after a failed start logs are empty. The
 * helpers at the end pick headers and fields out of the logged entries.
 */
#include "CloudFixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "OffGui.h"
#include "cloud/ZNBService.h"
#include "common/Logger.h"
#include "common/SettingKeys.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"

namespace cloudtest {

// Running and Stop treat a pid of zero or less as no child, so such a result from the spawn needs
// no check here.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile)
    : pid_(testsupport::SpawnWithFiles(argv, {}, outputFile, "")) {}

// Harmless after an explicit Stop or after Running has reaped the child, because pid_ is then -1
// and Stop returns at once.
ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is alive and its pid once it has ended.
    // Clearing pid_ after the reap matters because the kernel may give the number to another
    // process, which Stop would then signal.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::Stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // 200 polls of 20 ms give the child about 4 seconds to end by itself after SIGTERM.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows is sure to end and
    // leaves no zombie behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

namespace {

// A file that cannot be opened reads as empty text. Start depends on this while the child has not
// written its output yet.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One HTTP/1.0 exchange with the stand-in's control port; returns the body.
std::string HttpExchange(int port, const std::string& request) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started from other threads. An inherited
    // copy would hold the connection open after the close below.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            // send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return, where SIGPIPE would end the whole test program.
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        char buf[4096];
        ssize_t n;
        // The connection closing marks the end of the reply, so no length header has to be parsed.
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The body starts 4 characters after the start of the blank-line mark. A failed connect or a
    // reply cut off in its headers gives empty text, the same as an empty body.
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string JsonText(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Last decoded (index 3) or raw (index 1) value of `name` in an array of
// [raw name, raw value, name, value].
std::string PairValue(const QJsonValue& pairs, const std::string& name, int index) {
    // The marker tells a missing field from one sent with an empty value. The loop goes on after a
    // match, so for a=1&a=2 the answer for a is 2.
    std::string found = "<none>";
    for (const auto& p : pairs.toArray()) {
        const QJsonArray pair = p.toArray();
        // The name is compared in its decoded form even when the caller asks for the raw value.
        if (pair.size() == 4 && pair.at(2).toString().toStdString() == name)
            found = pair.at(index).toString().toStdString();
    }
    return found;
}

// Resets the shared stand-in before every test but the one that started it.
class ResetBeforeEachTest : public ::testing::EmptyTestEventListener {
public:
    explicit ResetBeforeEachTest(CloudStandIn& standIn) : standIn_(standIn) {}
    // gtest calls this ahead of the fixture's SetUp, so replies queued in SetUp survive the reset.
    void OnTestStart(const ::testing::TestInfo&) override { standIn_.Reset(); }

private:
    CloudStandIn& standIn_;
};

}  // namespace

CloudStandIn::CloudStandIn() {
    Start();
}

CloudStandIn& CloudStandIn::Shared() {
    static bool firstCall = true;
    // Built on the first call, so a program that does not ask for it starts no Python process. As
    // a static it is destroyed at program exit, which stops the child.
    static CloudStandIn standIn;
    if (firstCall) {
        firstCall = false;
        // gtest owns the listener; the stand-in outlives every test.
        ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest(standIn));
    } else if (!standIn.Ready()) {
        // On the first call Start has already reported the failure. Later tests need their own, or
        // they would run on against port 0 with a less telling error.
        ADD_FAILURE() << "the cloud stand-in is not running";
    }
    return standIn;
}

void CloudStandIn::Start() {
    // curl obeys these variables and child processes inherit them. Left set, they could send
    // loopback requests through a proxy of the machine running the tests.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(v);
    const std::string out = dir_ / "standin.out";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 testsupport::SourceDir() + "/tests/peers/cloud_standin.py",
                                 "--dir", dir_ / "state", "--cert-cache",
                                 testsupport::BinDir() + "/../standin-certs"},
        out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    QJsonObject ready;
    while (std::chrono::steady_clock::now() < deadline) {
        // Python may print warnings before the ready line.
        for (const auto& line : testsupport::SplitLines(ReadWhole(out))) {
            // Text that is not JSON, or a line still half written, parses to an empty object and
            // is passed over. The next poll reads the file from the start again.
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (o.value("ready").toBool())
                ready = o;
        }
        // An ended child ends the wait early, so a crash at startup does not cost the full 60
        // seconds.
        if (!ready.isEmpty() || !process_->Running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Returning here leaves the ports at 0, which makes Ready() false and Control a no-op.
    // process_ stays set because the destructor uses it without a check.
    if (ready.isEmpty()) {
        ADD_FAILURE() << "the cloud stand-in did not start:\n" << ReadWhole(out);
        process_->Stop();
        return;
    }
    httpsPort_ = ready.value("https").toInt();
    untrustedPort_ = ready.value("untrusted").toInt();
    pushPort_ = ready.value("push").toInt();
    controlPort_ = ready.value("control").toInt();
    pin_ = ready.value("untrusted_pin").toString().toStdString();
    keyHash_ = ready.value("untrusted_key_hash").toString().toStdString();
    fingerprint_ = ready.value("untrusted_fingerprint").toString().toStdString();
    caPath_ = ready.value("ca").toString().toStdString();
    // curl reads the first variable and OpenSSL the second. They are set process-wide so that curl
    // processes started later inherit them.
    setenv("CURL_CA_BUNDLE", caPath_.c_str(), 1);
    setenv("SSL_CERT_FILE", caPath_.c_str(), 1);
}

// The child is stopped before the members go, so dir_, which holds its state and output, is still
// there while it shuts down.
CloudStandIn::~CloudStandIn() {
    process_->Stop();
}

// The host can be swapped while the port stays, so "localhost" reaches the same listener under
// another name. Tests of rules kept per host need that.
std::string CloudStandIn::Url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(httpsPort_) + path;
}

std::string CloudStandIn::UntrustedUrl(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(untrustedPort_) + path;
}

std::string CloudStandIn::PushUrl(const std::string& path) const {
    return "wss://127.0.0.1:" + std::to_string(pushPort_) + path;
}

std::string CloudStandIn::Control(const std::string& method, const std::string& path,
                                  const std::string& body) {
    // The port is 0 until the ready line has been read, and stays so after a failed start.
    if (controlPort_ <= 0)
        return std::string();
    return HttpExchange(controlPort_, method + " " + path +
                                          " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
}

void CloudStandIn::Queue(const QueuedReply& reply) {
    QJsonObject o;
    o["method"] = QString::fromStdString(reply.method);
    o["path"] = QString::fromStdString(reply.path);
    o["status"] = reply.status;
    o["body"] = QString::fromStdString(reply.body);
    // The text form above goes through QString, which replaces bytes that are not valid UTF-8.
    // Base64 carries an archive through unchanged.
    if (reply.binary)
        o["body_b64"] = QString::fromLatin1(QByteArray::fromStdString(reply.body).toBase64());
    o["delay"] = reply.delay;
    if (reply.repeat > 1)
        o["repeat"] = reply.repeat;
    if (reply.unsized)
        o["unsized"] = true;
    o["drop"] = reply.drop;
    if (!reply.hold.empty())
        o["hold"] = QString::fromStdString(reply.hold);
    QJsonArray headers;
    // An array of pairs keeps the order and repeated names, which a JSON object would lose.
    for (const auto& [name, value] : reply.headers)
        headers.append(QJsonArray{QString::fromStdString(name), QString::fromStdString(value)});
    o["headers"] = headers;
    // An object fits here, but a name listed twice keeps just its last value.
    QJsonObject when;
    for (const auto& [name, value] : reply.when)
        when[QString::fromStdString(name)] = QString::fromStdString(value);
    o["when"] = when;
    Control("POST", "/queue", JsonText(o));
}

void CloudStandIn::Release(const std::string& hold) {
    Control("POST", "/release", JsonText({{"name", QString::fromStdString(hold)}}));
}

void CloudStandIn::MarkDead(const std::string& generationPrefix, bool dead) {
    Control("POST", "/dead",
            JsonText({{"prefix", QString::fromStdString(generationPrefix)}, {"dead", dead}}));
}

void CloudStandIn::SelectScript(const std::string& name) {
    Control("POST", "/script", JsonText({{"name", QString::fromStdString(name)}}));
}

void CloudStandIn::SetAccessToken(const std::string& token) {
    Control("POST", "/token", JsonText({{"access_token", QString::fromStdString(token)}}));
}

std::vector<QJsonObject> CloudStandIn::Log() {
    std::vector<QJsonObject> entries;
    for (const auto& line : testsupport::SplitLines(Control("GET", "/log", ""))) {
        if (line.empty())
            continue;
        QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        // The raw text must be copied before the next line puts the pairs in its place. QueryValue
        // and RawQueryValue expect the array under "query".
        e["query_string"] = e.value("query");
        e["query"] = e.value("query_pairs");
        entries.push_back(e);
    }
    return entries;
}

// The path must match exactly. Each call fetches the whole log again, so two calls can differ if
// requests arrive in between.
std::vector<QJsonObject> CloudStandIn::LogOf(const std::string& path) {
    std::vector<QJsonObject> entries;
    for (auto& e : Log())
        if (e.value("path").toString().toStdString() == path)
            entries.push_back(std::move(e));
    return entries;
}

void CloudStandIn::Reset() {
    Control("POST", "/reset", "");
}

void CloudStandIn::Push(const std::string& text) {
    Control("POST", "/push", JsonText({{"text", QString::fromStdString(text)}}));
}

void CloudStandIn::CloseSockets() {
    Control("POST", "/close", "");
}

int CloudStandIn::OpenPushSockets() {
    const std::string n = Control("GET", "/sockets", "");
    // std::stoi throws on empty text, which is what Control returns when the exchange fails.
    return n.empty() ? 0 : std::stoi(n);
}

void CloudStandIn::WriteHostlineIni(bool untrusted) const {
    auto settings = GetUserSettings().lock();
    settings->SetValue(settingkeys::kHostLine.Name(), true);
    settings->SetValue(settingkeys::kUrl.Name(),
                       QString::fromStdString(untrusted ? UntrustedUrl("") : Url()));
    settings->Sync();
}

void CloudStandIn::WriteCloudIni() const {
    auto settings = GetUserSettings().lock();
    settings->SetValue(settingkeys::kHostLine.Name(), false);
    // The %1 is joined in as plain text and stays in the setting as a placeholder. The differing
    // prefixes show in the log which template a request used.
    settings->SetValue(QStringLiteral("LookupUrlTemplate"), QString::fromStdString(Url("/gl%1")));
    settings->SetValue(QStringLiteral("LookupUrlTemplateAlt"),
                       QString::fromStdString(Url("/gl-alt%1")));
    settings->Sync();
}

void CloudTest::SetUp() {
    AppDirTest::SetUp();
    GetLogger().SetLoggerLevel(1);
}

// Buffered lines must be flushed or a test could miss the newest ones. The result is the whole
// file, so a caller who wants recent lines has to remember an earlier length.
std::string CloudTest::LogText() const {
    if (auto logger = GetLogger().Get())
        logger->flush();
    return ReadWhole(GetLogFilePath());
}

void CloudTest::SetSetting(const char* key, const QVariant& value) {
    GetUserSettings().lock()->SetValue(QString::fromLatin1(key), value);
}

void CloudTest::UseProxy(int port, const std::string& user, const std::string& password,
                         const std::string& scheme) {
    SetSetting("ProxyEnable", 2);
    SetSetting("ManualProxyURL", "127.0.0.1");
    SetSetting("ManualProxyPort", port);
    SetSetting("ManualProxyUser", QString::fromStdString(user));
    SetSetting("ProxyAuthScheme", QString::fromStdString(scheme));
    std::string stored;
    // An empty password is stored as empty text, not as the cipher of an empty string.
    if (!password.empty())
        EncryptToBase64(password, stored);
    SetSetting("ManualProxyPassword", QString::fromStdString(stored));
}

std::vector<std::pair<std::string, std::string>> HeadersOf(const QJsonObject& entry) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : entry.value("headers").toArray()) {
        const QJsonArray pair = h.toArray();
        out.emplace_back(pair.at(0).toString().toStdString(), pair.at(1).toString().toStdString());
    }
    return out;
}

std::string QueryValue(const QJsonObject& entry, const std::string& name) {
    return PairValue(entry.value("query"), name, 3);
}

// For a field sent as v=a%20b this gives a%20b, while QueryValue gives "a b".
std::string RawQueryValue(const QJsonObject& entry, const std::string& name) {
    return PairValue(entry.value("query"), name, 1);
}

std::string FormValue(const QJsonObject& entry, const std::string& name) {
    return PairValue(entry.value("form_pairs"), name, 3);
}

std::string RawFormValue(const QJsonObject& entry, const std::string& name) {
    return PairValue(entry.value("form_pairs"), name, 1);
}

std::string HeaderOf(const QJsonObject& entry, const std::string& name) {
    for (const auto& [k, v] : HeadersOf(entry)) {
        // HTTP header names ignore case, so a test need not know how the client spelled them.
        if (QString::fromStdString(k).compare(QString::fromStdString(name), Qt::CaseInsensitive) ==
            0)
            return v;
    }
    return "<none>";
}

bool StatisticsReachStandIn(CloudStandIn& cloud, ZNBService& service) {
    const std::string line = "statistics route check";
    testsupport::OffGui([&] { service.SendKibanaAPI(0, line); });
    // The statistics line travels in the Referer header, so comparing it separates this request
    // from other traffic on the route.
    for (const QJsonObject& e : cloud.LogOf("/survey"))
        if (HeaderOf(e, "Referer") == line)
            return true;
    return false;
}

}  // namespace cloudtest
