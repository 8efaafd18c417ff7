// The client's own cost of one connect attempt's handshake messages: build
// the multi-session request (digest and JSON) and a full type-18 streamer
// request (credentials and feature JSON, 1620 bytes), and read a type-26
// reply (relay and QUIC description) and a type-14 answer (options word and
// feature JSON). Printed as p50/p99 in microseconds per attempt, against a
// baseline measured in the same run: one QJsonDocument::toJson of the two
// request objects plus one fromJson of the two reply texts. Target: at most
// 3 times the baseline. Attempts and baselines alternate one by one; five
// groups of consecutive attempts make the rounds.
//
//   session_connect_bench [attempts]
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "common/AppDir.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "session/SessionWire.h"

using namespace sessionwire;
using Clock = std::chrono::steady_clock;

namespace {

// Times the packing and parsing of handshake messages in memory, with no connection opened. The
// session packs the two requests from its connection info and credentials, while the two replies
// are built once before the loop and parsed again on each attempt. Each attempt is followed at
// once by the JSON baseline, so the two lists stay paired by index. Percentiles are taken over the
// whole run for the printed figures and per group for the verdict.
class BenchSession : public Session {
public:
    // The constructor is private, so Make is the way to get an instance: it passes the new object
    // straight to Adopt, which returns the shared pointer.
    static std::shared_ptr<BenchSession> Make(const ConnectionInfo& info, SessionParts parts) {
        return Adopt(new BenchSession(info, std::move(parts)));
    }

private:
    BenchSession(const ConnectionInfo& info, SessionParts parts)
        : Session(info, nullptr, std::move(parts)) {}
};

const char kReplyJson[] =
    R"({"relay_info": {"type": "relay", "fqdn": "relay1.example", "port": 443,
        "relay_key_qxc": "ReplyKey-0123456789abcdef0123456789",
        "enforce_qxc_relay_url": "wss://relay1.example:8443/ws"},
        "quic_info": {"version": 3, "server_host": "quic1.example", "server_port": 3478}})";
const char kAnswerJson[] =
    R"({"file64": 1, "multiVideoStream": 1, "displayCount": 2, "activeDisplayID": 1,
        "fileSessionID": "fs-0123456789", "sessionKey": "sk-0123456789abcdef",
        "featureOp": "00081800", "multiVideoType": 1, "remoteUSB": 1, "usbOp": "0002"})";

// Puts a 4-byte header before the body: type, then body length, both high byte first. Type 26 with
// a 300-byte body gives 00 1A 01 2C. The length has 16 bits, so a body may hold at most 65535
// bytes.
std::string Orla(uint16_t type, const std::string& body) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(type >> 8);
    h[1] = static_cast<char>(type & 0xFF);
    h[2] = static_cast<char>(body.size() >> 8);
    h[3] = static_cast<char>(body.size() & 0xFF);
    return h + body;
}

// Sorts its own copy, leaving the caller's samples in time order. The index is rounded down: 20000
// samples at 0.99 give 19799.01, so element 19799. The list must not be empty, because size() - 1
// would wrap around.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    // The floor of 100 leaves 20 samples in each of the five groups, where p99 picks index 18
    // (0.99 * 19 = 18.81), the second largest.
    const int attempts = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    const std::string dir = bench::TempDir("session_connect_bench");
    SetAppDir(dir);

    ConnectionInfo info;
    info.server.kind = 0;
    info.server.dev_uuid = "device-0123456789abcdef";
    info.server.name = "pc-1";
    info.server.force_auth = 0x34;
    SessionParts parts;
    parts.clientUuid = "client-uuid-0123456789abcdef";
    parts.clientName = "my-laptop";
    auto session = BenchSession::Make(info, std::move(parts));
    session->LoadComputerIdentity();
    // Held by reference, so the credentials set below land in the session's own parameters and not
    // in a copy.
    ConnParam& param = session->GetConnParam();
    param.osAcct = "os-user";
    param.osPwd = "os-password";
    param.osDomain = "os-domain";
    param.securityCode = "123456";

    // The body is a zero byte, the JSON text and a closing NUL. The loop passes that first byte
    // separately and reads the text from offset 1.
    const std::string reply = Orla(26, std::string(1, '\0') + kReplyJson + '\0');
    // The 24 fixed bytes come before the JSON and are zero except for the options, whose high byte
    // sits at offset 10.
    std::string answerBody(24, '\0');
    answerBody[10] = 0x40;  // options 0x4000
    answerBody += kAnswerJson;
    answerBody += '\0';
    const std::string answer = Orla(14, answerBody);

    // Allocated once, outside the timed part, and overwritten by each attempt.
    std::vector<uint8_t> request(kOrlaHeaderSize + kMultiSessionBody);
    std::vector<double> own, base;
    own.reserve(attempts);
    base.reserve(attempts);
    // Collects sizes from the results and is printed as the checksum, so the compiler cannot drop
    // the measured work as unused.
    size_t sink = 0;
    for (int i = 0; i < attempts; ++i) {
        const auto t0 = Clock::now();
        session->PackMultiSessionsAuthInfo(request.data(), "remote", true);
        AuthBasic basic;
        basic.deviceName = "my-laptop";
        AuthCredentials creds;
        std::string json;
        // Fills creds and json, which BuildStreamerRequest then takes as input, so this call has
        // to come first.
        session->PackAuthRequestInfo(kOrlaAuthJson, true, creds, json);
        std::vector<uint8_t> streamer;
        BuildStreamerRequest(kOrlaAuthJson, basic, creds, json, streamer);
        ORLA_MSG msg;
        ReadOrla(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), msg);
        // The reply is applied to a fresh copy, so every attempt starts from the same parameters
        // and the session's own stay as they were set. The cost of copying counts towards the
        // attempt.
        ConnParam copy = param;
        RelayFillOutcome outcome;
        ReadMultiSessionReply(msg.body[0], BodyText(msg, 1), true, RelayFillInputs(), copy, outcome);
        // Reuses msg, so the first reply must be fully read before this line.
        ReadOrla(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), msg);
        StreamerAnswer read;
        ReadStreamerAnswer(msg, read);
        const auto t1 = Clock::now();
        sink += streamer.size() + copy.relayHost.size() + read.json.size();

        // The JSON work alone: render the two request objects, parse the two
        // reply texts.
        const auto b0 = Clock::now();
        // The objects are built inside the timed part, so the baseline covers their construction
        // as well as the rendering.
        QJsonObject multi{{"command", "newSession"}, {"quicVersion", "3"}, {"type", "remote"},
                          {"uuid", "client-uuid-0123456789abcdef"}};
        QJsonObject features{{"osDomain", "os-domain"}, {"osAcct", "os-user"},
                             {"osPwd", "os-password"}, {"dispName", "alice@example.com"},
                             {"uuid", "client-uuid-0123456789abcdef"}, {"file64", 1},
                             {"ackWithJson", true}, {"multiSession", true}, {"fileCP", false},
                             {"fileDrag", false}, {"hideBubble", 0}, {"enableWHA", false},
                             {"remotePrint", 2}, {"penMode", false}, {"kbdInput2", false},
                             {"remoteUSB", 1}, {"usbOp", "0002"}, {"multiVideoType", 1},
                             {"ppConfig", 1}, {"encoderProfile", 0}, {"featureOp", "00280800"},
                             {"featureVersion", 50659840}};
        sink += QJsonDocument(multi).toJson(QJsonDocument::Indented).size();
        sink += QJsonDocument(features).toJson(QJsonDocument::Indented).size();
        sink += QJsonDocument::fromJson(kReplyJson).object().size();
        sink += QJsonDocument::fromJson(kAnswerJson).object().size();
        const auto b1 = Clock::now();
        own.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        base.push_back(std::chrono::duration<double, std::micro>(b1 - b0).count());
    }
    // Gives up this function's hold on the session before the reaper is shut down.
    session.reset();
    SessionReaper::Shutdown();

    const double ownP50 = Percentile(own, 0.5), ownP99 = Percentile(own, 0.99);
    const double baseP50 = Percentile(base, 0.5), baseP99 = Percentile(base, 0.99);
    std::printf("attempts %d (checksum %zu)\n", attempts, sink);
    std::printf("handshake messages per attempt: p50 %.1f us, p99 %.1f us\n", ownP50, ownP99);
    std::printf("JSON baseline per attempt:      p50 %.1f us, p99 %.1f us\n", baseP50, baseP99);
    bool met = true;
    // Both percentiles must meet the limit. Using &= still runs and prints the p99 row when p50
    // has missed, and one miss keeps met false.
    for (const double p : {0.5, 0.99}) {
        const bench::Rounds r = bench::Grouped(
            own, base, [p](const std::vector<double>& v) { return Percentile(v, p); });
        met &= bench::RatioRow(p == 0.5 ? "session connect messages p50" : "session connect messages p99",
                               r, "us", bench::AtMost(3, "<= 3.00"), "JSON alone");
    }
    return bench::ExitStatus(met);
}
