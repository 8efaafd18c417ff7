// Choosing the client to disconnect from a 1,000-client refusal reply,
// against parsing the same bytes with QJsonDocument::fromJson, in the same
// run. Target: the choice at most 2 times the parse.
//
//   disconnect_choice_bench [clients] [rounds]   (defaults 1000 and 50)
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "mainwindow/DisconnectSessionChoice.h"

namespace {

std::string MakeData(int clients) {
    std::string json = R"({"clients_with_sessions":[)";
    for (int i = 0; i < clients; ++i) {
        if (i)
            json += ',';
        char start[32];
        std::snprintf(start, sizeof start, "2026-03-%02d %02d:%02d:%02d", 1 + i % 28, i % 24,
                      i % 60, (i * 7) % 60);
        json += R"({"qxc_dev_uuid":"client-)" + std::to_string(i) +
                R"(","sessions":[{"start_time":")" + start + R"("}]})";
    }
    json += "]}";
    return json;
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const QByteArray bytes = QByteArray::fromStdString(MakeData(clients));
    const QJsonObject data = QJsonDocument::fromJson(bytes).object();
    // Each round times `rounds` choices against `rounds` parses of the same
    // reply, alternating which goes first.
    size_t sink = 0;
    const auto perCall = [rounds](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
            work();
        return Ms(std::chrono::steady_clock::now() - start) / rounds;
    };
    const bench::Rounds r = bench::Alternate(
        bench::kMinRounds,
        [&] { return perCall([&] { sink += ChooseDisconnectClient(data).uuid.size(); }); },
        [&] { return perCall([&] { sink += QJsonDocument::fromJson(bytes).object().size(); }); });
    std::printf("clients: %d, calls per round: %d, reply %d bytes (%zu)\n", clients, rounds,
                static_cast<int>(bytes.size()), sink);
    const bool met = bench::RatioRow("disconnect choice of " + std::to_string(clients) + " clients",
                                     r, "ms", bench::AtMost(2, "<= 2x"), "fromJson");
    return bench::ExitStatus(met);
}
