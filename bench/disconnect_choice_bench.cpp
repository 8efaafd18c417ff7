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
    double parse = 0;
    double choose = 0;
    size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        const QJsonDocument doc = QJsonDocument::fromJson(bytes);
        parse += Ms(std::chrono::steady_clock::now() - start);
        sink += doc.object().size();
        start = std::chrono::steady_clock::now();
        const DisconnectChoice choice = ChooseDisconnectClient(data);
        choose += Ms(std::chrono::steady_clock::now() - start);
        sink += choice.uuid.size();
    }
    std::printf("clients: %d, rounds: %d, reply %d bytes (%zu)\n", clients, rounds,
                static_cast<int>(bytes.size()), sink);
    bench::Row("disconnect choice of " + std::to_string(clients) + " clients",
               bench::Figure(choose / rounds, "ms"), bench::Figure(parse / rounds, "ms") + " fromJson",
               choose / parse, "<= 2x", choose / parse <= 2);
    return 0;
}
