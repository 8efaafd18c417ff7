/*
 * Runs a helper server as a child process for as long as one object lives and gives benchmarks its
 * addresses and controls. The constructor blocks until the child prints one JSON line, and the
 * ports and paths handed out later come from that line. Callers check Ready() first, since a
 * failed start leaves the object empty and its ports 0. Push, Sockets, Log and Reset are each one
 * request through Control.
 */
#pragma once
// The cloud stand-in (tests/peers/cloud_standin.py) for benchmarks: started
// from its argument vector in a private folder, read through its ready line,
// driven through its plain HTTP control port, ended with SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchPeers.h"
#include "BenchSupport.h"
#include "common/SettingKeys.h"
#include "common/UserSettings.h"

namespace bench {

class CloudStandIn {
public:
    explicit CloudStandIn(const std::string& dir) {
        const std::string script = SourcePath("tests/peers/cloud_standin.py");
        int out = -1;
        pid_ = Spawn({"/usr/bin/python3", script, "--dir", dir + "/standin"}, &out);
        if (pid_ <= 0)
            return;
        // If the child exits without printing, the line is empty, the object is empty and Ready()
        // is false.
        ready_ = QJsonDocument::fromJson(QByteArray::fromStdString(ReadLine(out))).object();
        close(out);
        if (ready_.value("ready").toBool()) {
            const std::string ca = ready_.value("ca").toString().toStdString();
            // This changes the whole process and outlasts the object. Construct it before clients
            // load their trusted certificates and before other threads read the environment.
            setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            // With a proxy set, requests to the loopback address could be sent there instead.
            for (const char* v :
                 {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
                unsetenv(v);
        }
    }
    ~CloudStandIn() {
        // The test matters: kill with -1 would signal every process the user may signal. waitpid
        // then blocks until the child has ended, so no zombie stays.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would stop and wait for the same child a second time.
    CloudStandIn(const CloudStandIn&) = delete;
    CloudStandIn& operator=(const CloudStandIn&) = delete;

    bool Ready() const { return ready_.value("ready").toBool(); }
    int HttpsPort() const { return ready_.value("https").toInt(); }
    std::string Url(const std::string& path = "") const {
        return "https://127.0.0.1:" + std::to_string(HttpsPort()) + path;
    }
    // The push gateway as the program reaches it (its certificate names
    // localhost).
    std::string PushUrl() const {
        return "wss://localhost:" + std::to_string(ready_.value("push").toInt()) + "/v1/ws";
    }
    std::string LogPath() const { return ready_.value("log").toString().toStdString(); }

    // The self-hosted edition against this stand-in, written into the
    // program's settings file.
    void WriteHostlineSettings() const {
        auto settings = GetUserSettings().lock();
        settings->SetValue(settingkeys::kHostLine.Name(), true);
        // Needs Ready(); otherwise the stored address has port 0.
        settings->SetValue(settingkeys::kUrl.Name(), QString::fromStdString(Url()));
        settings->Sync();
    }

    // One exchange with the control port; the reply body.
    std::string Control(const std::string& method, const std::string& path,
                        const std::string& body = std::string()) const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return std::string();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(ready_.value("control").toInt()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // HTTP/1.0 without keep-alive has the server close after its reply, so the reading
            // below can simply run to the end of the stream.
            const std::string request = method + " " + path +
                                        " HTTP/1.0\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body;
            size_t sent = 0;
            while (sent < request.size()) {
                // write may take only part of the request, so the loop goes on from what was sent.
                const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        // The body starts after the blank line: "HTTP/1.0 200 OK", the blank line and "3" give
        // "3". The status is not examined, and any failure gives an empty string, the same as an
        // empty body.
        const size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : reply.substr(at + 4);
    }
    void Reset() const { Control("POST", "/reset"); }
    int Push(const std::string& text) const {
        // Building the JSON through Qt escapes quotes and line breaks in the text.
        QJsonObject o{{"text", QString::fromStdString(text)}};
        const std::string n =
            Control("POST", "/push", QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
        // The reply body is read as a number; an empty or non-numeric one gives 0.
        return n.empty() ? 0 : std::atoi(n.c_str());
    }
    int Sockets() const {
        const std::string n = Control("GET", "/sockets");
        return n.empty() ? 0 : std::atoi(n.c_str());
    }
    // The logged requests, one object per line.
    std::vector<QJsonObject> Log() const {
        std::vector<QJsonObject> out;
        const std::string text = Control("GET", "/log");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // The last line may lack a newline; end is then the text's size, and start passes it,
            // which ends the loop.
            if (end == std::string::npos)
                end = text.size();
            // Blank lines are skipped, but a line that is not a JSON object still adds an empty
            // one.
            if (end > start)
                out.push_back(QJsonDocument::fromJson(
                                  QByteArray::fromStdString(text.substr(start, end - start)))
                                  .object());
            start = end + 1;
        }
        return out;
    }

private:
    // Stays at or below 0 when nothing was started, which tells the destructor to do nothing.
    pid_t pid_ = -1;
    QJsonObject ready_;
};

}  // namespace bench
