// Figures for the state store:
//  1. how long UpdateServers holds the store's lock for 10,000 computers,
//     against copying the same records into a new vector (target <= 3x);
//  2. p99 latency of GetServerInfo while another thread keeps refreshing
//     1,000 computers, beside the same figure without that thread;
//  3. one GetFpsFeature over a 61-key feature set, against one parse of the
//     same JSON text (target <= 4x: the look-up may parse up to three times).
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ClientData.h"
#include "core/Globals.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

std::vector<std::shared_ptr<ST_SERVERBASE>> MakeComputers(int count) {
    std::vector<std::shared_ptr<ST_SERVERBASE>> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto c = std::make_shared<ST_SERVERBASE>(i % 3);
        c->dev_uuid = "6f1c2a7e-3b4d-4e5f-8a9b-" + std::to_string(100000000000 + i);
        c->name = "Computer " + std::to_string(i);
        c->host_name = "host-" + std::to_string(i) + ".example";
        c->capability_hex = "00000000000000ff";
        c->os_version = "Windows 11 Pro 23H2";
        c->note = "A note about this computer";
        c->tag_ids = {1, 2, 3};
        NetInterfaceInfo lan;
        lan.kind = 0;
        lan.ip_addr = "192.168.1." + std::to_string(i % 250);
        lan.mac_addr = "aa:bb:cc:dd:ee:ff";
        c->interfaces = {lan, lan};
        out.push_back(c);
    }
    return out;
}

template <typename F>
double BestOf(int runs, F f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, Micros(Clock::now() - t0));
    }
    return best;
}

void Verdict(const char* what, double ratio, double target) {
    std::printf("%-40s ratio %.2f (target <= %.1f): %s\n", what, ratio, target,
                ratio <= target ? "ok" : "OVER TARGET");
}

double P99(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * 99 / 100];
}

std::vector<double> GetServerInfoLatencies(ClientData& store, const std::vector<std::string>& ids,
                                           int calls) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(calls));
    ClientDataServer copy;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        store.GetServerInfo(ids[static_cast<size_t>(i) % ids.size()], copy);
        samples.push_back(Micros(Clock::now() - t0));
    }
    return samples;
}

}  // namespace

int main() {
    char dirTemplate[] = "/tmp/clientdata_bench.XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir)
        return 1;
    SetAppDir(dir);

    // 1. Lock hold of a 10,000-computer refresh.
    {
        const auto computers = MakeComputers(10000);
        const double copy = BestOf(5, [&] {
            std::vector<ST_SERVERBASE> v;
            v.reserve(computers.size());
            for (const auto& c : computers)
                v.push_back(*c);
        });
        // First fill: new records for every computer (a fresh store each run).
        double insert = 1e300;
        for (int r = 0; r < 3; ++r) {
            ClientData fresh;
            insert = std::min(insert, BestOf(1, [&] { fresh.UpdateServers(computers); }));
        }
        ClientData store;
        store.UpdateServers(computers);
        const double refresh = BestOf(5, [&] { store.UpdateServers(computers); });
        std::printf("copy 10,000 records: %.0f us; UpdateServers first %.0f us, refresh %.0f us\n",
                    copy, insert, refresh);
        Verdict("UpdateServers refresh vs copy", refresh / copy, 3.0);
        Verdict("UpdateServers first fill vs copy", insert / copy, 3.0);
    }

    // 2. GetServerInfo latency with and without a refreshing thread.
    {
        const auto computers = MakeComputers(1000);
        ClientData store;
        store.SetServiceStrings("bench@example", "", "");
        store.UpdateServers(computers);
        std::vector<std::string> ids;
        for (const auto& c : computers)
            ids.push_back(c->dev_uuid);
        store.SetServerWindowRect(ids[0], 1, 2);  // the settings file exists

        auto quiet = GetServerInfoLatencies(store, ids, 20000);
        std::atomic<bool> stop{false};
        std::thread refresher([&] {
            while (!stop)
                store.UpdateServers(computers);
        });
        auto busy = GetServerInfoLatencies(store, ids, 20000);
        stop = true;
        refresher.join();
        std::printf("GetServerInfo p99: %.1f us alone, %.1f us beside UpdateServers(1,000)\n",
                    P99(quiet), P99(busy));
    }

    // 3. One frame-rate look-up against one parse of the same text.
    {
        QJsonObject features;
        for (int id = 0; id < kTeamFeatureCount; ++id) {
            features.insert(QLatin1String(kTeamFeatureKeys[static_cast<size_t>(id)]),
                            id == 22 ? QJsonValue(5) : QJsonValue(true));
        }
        const QByteArray text = QJsonDocument(features).toJson(QJsonDocument::Compact);
        ClientData store;
        TeamRecord main;
        main.kind = kTeamKindMain;
        main.feature_json = text.toStdString();
        store.SetTeams("bench", {main});
        constexpr int kRounds = 20000;
        volatile int sink = 0;
        const double parse = BestOf(3, [&] {
            for (int i = 0; i < kRounds; ++i)
                sink += QJsonDocument::fromJson(text).object().size();
        });
        const double lookUp = BestOf(3, [&] {
            for (int i = 0; i < kRounds; ++i)
                sink += store.GetFpsFeature(kTeamKindForSupport, 0);
        });
        std::printf("fromJson %.2f us, GetFpsFeature %.2f us\n", parse / kRounds, lookUp / kRounds);
        Verdict("GetFpsFeature vs one parse", lookUp / parse, 4.0);
    }

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
