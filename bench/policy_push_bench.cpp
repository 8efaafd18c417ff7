// The policy reply's merge and look-ups: merging a reply into the stored
// policy and 13 look-ups, against QJsonDocument::fromJson of the same reply
// text, in the same run. Target: at most 3 times the parse.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>

#include "BenchSupport.h"
#include "cloud/PolicyQxcInfo.h"

namespace {

const char kReply[] = R"({"result":20200,"data":{"policy":{
 "ui_control":{"show_os_logon":true,"access_computer_notes":false,"qap_invitation_link":true,
   "conn_bubble":{"show_remote_bubble":true,"show_file_bubble":false,"show_cmpt_bubble":true}},
 "security_control":{"save_credential":true,"save_security_code":false,"anti_screen_capture":false},
 "feature_control":{"share_screen":true,"audio_quality":2,"quic":true,"qap_quic":false},
 "websocket":{"api_gateway":"wss://gateway.example/v1/ws","ping_pong":30}}}})";

template <typename F>
double NsPerRound(int rounds, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           rounds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QByteArray text(kReply);
    const QJsonObject reply = QJsonDocument::fromJson(text).object();
    const QJsonObject policy = reply.value("data").toObject().value("policy").toObject();
    PolicyQxcInfo stored(policy);
    constexpr int kRounds = 20000;
    volatile int sink = 0;
    const double parse = NsPerRound(kRounds, [&] {
        sink = sink + QJsonDocument::fromJson(text).object().size();
    });
    const double merge = NsPerRound(kRounds, [&] {
        const PolicyQxcInfo next(PolicyQxcInfo::Merged(stored.Policy(), policy));
        const int ui[] = {0, 1, 2, 3, 7, 11};
        const int security[] = {4, 5, 6};
        const int feature[] = {0, 4, 6, 7};
        QJsonValue value;
        for (int item : ui)
            sink = sink + next.ParseUiControl(item, value);
        for (int item : security)
            sink = sink + next.ParseSecurityControl(item, value);
        for (int item : feature)
            sink = sink + next.ParseFeatureControl(item, value);
    });
    const double ratio = merge / parse;
    bench::Row("policy merge + 13 look-ups", bench::Figure(merge / 1000, "us"),
               bench::Figure(parse / 1000, "us (fromJson)"), ratio, "<= 3.00", ratio <= 3.0);
    return 0;
}
