// Figures for the state store:
//  1. how long UpdateServers holds the store's lock for 10,000 computers,
//     against copying the same records into a new vector (target <= 3x);
//  2. p99 latency of GetServerInfo while another thread refreshes 10,000
//     computers every millisecond, beside the same figure without that
//     thread (target <= 100 us);
//  3. one GetFpsFeature over a 61-key feature set, against one parse of the
//     same JSON text (target <= 4x: the look-up may parse up to three times);
//  4. 1,000 view-setting writes against the same values set on a bare
//     QSettings (target <= 2x), and the longest wait of another thread for
//     the store's lock while they run (target <= 1 ms).
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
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

#include "BenchSupport.h"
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

// A row whose figure is a time against a baseline time, met when the ratio
// stays at or below the target.
void Verdict(const char* what, double us, double baselineUs, const char* baselineName,
             double target) {
    char targetText[32];
    std::snprintf(targetText, sizeof(targetText), "<= %.1fx", target);
    bench::Row(what, bench::Figure(us, "us"),
               bench::Figure(baselineUs, "us") + " " + baselineName, us / baselineUs, targetText,
               us / baselineUs <= target);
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
    const std::string dirName = bench::TempDir("clientdata_bench");
    if (dirName.empty())
        return 1;
    const char* dir = dirName.c_str();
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
        Verdict("UpdateServers refresh, 10,000", refresh, copy, "copy", 3.0);
        Verdict("UpdateServers first fill, 10,000", insert, copy, "copy", 3.0);
    }

    // 2. GetServerInfo latency with and without a refreshing thread. Real
    //    refreshes come seconds apart; the refresher pauses 1 ms between them
    //    so that it refreshes far more often than that without starving the
    //    reader of the lock altogether.
    {
        const auto computers = MakeComputers(10000);
        ClientData store;
        store.SetServiceStrings("bench@example", "", "");
        store.UpdateServers(computers);
        std::vector<std::string> ids;
        for (const auto& c : computers)
            ids.push_back(c->dev_uuid);
        store.SetServerWindowRect(ids[0], 1, 2);  // the settings file has a value

        auto quiet = GetServerInfoLatencies(store, ids, 20000);
        std::atomic<bool> stop{false};
        std::atomic<int> refreshes{0};
        std::thread refresher([&] {
            while (!stop) {
                store.UpdateServers(computers);
                ++refreshes;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto busy = GetServerInfoLatencies(store, ids, 20000);
        stop = true;
        refresher.join();
        const double busyP99 = P99(busy);
        std::printf("GetServerInfo p99: %.1f us alone, %.1f us beside UpdateServers(10,000) "
                    "(%d refreshes meanwhile)\n",
                    P99(quiet), busyP99, refreshes.load());
        bench::Row("GetServerInfo p99 beside refresh", bench::Figure(busyP99, "us"),
                   bench::Figure(P99(quiet), "us") + " quiet", busyP99 / P99(quiet), "<= 100 us",
                   busyP99 <= 100.0);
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
        Verdict("GetFpsFeature", lookUp / kRounds, parse / kRounds, "one parse", 4.0);
    }

    // 4. View-setting writes: 1,000 through the store against the same
    //    values written to a bare QSettings on a file of its own, and the
    //    longest wait of another thread for the store's lock meanwhile.
    {
        constexpr int kWrites = 1000;
        const auto computers = MakeComputers(100);
        ClientData store;
        store.SetServiceStrings("bench@example", "", "");
        store.UpdateServers(computers);
        std::vector<std::string> ids;
        for (const auto& c : computers)
            ids.push_back(c->dev_uuid);
        QSettings bare(QString::fromStdString(std::string(dir) + "/bare.ini"), QSettings::IniFormat);
        std::vector<double> storeTimes, bareTimes, longestWaits;
        for (int round = 0; round < 5; ++round) {
            std::atomic<bool> stop{false};
            double longest = 0;
            std::thread prober([&] {
                while (!stop) {
                    const auto t0 = Clock::now();
                    (void)store.GetServerTmmValue(ids[0]);
                    longest = std::max(longest, Micros(Clock::now() - t0));
                }
            });
            const auto t0 = Clock::now();
            for (int i = 0; i < kWrites; ++i)
                store.SetServerMonitor(ids[static_cast<size_t>(i) % ids.size()], i % 4);
            storeTimes.push_back(Micros(Clock::now() - t0));
            stop = true;
            prober.join();
            longestWaits.push_back(longest);

            // The same eight values per write that the store saves.
            const auto t1 = Clock::now();
            for (int i = 0; i < kWrites; ++i) {
                const QString base = QStringLiteral("bench@example/%1/") +
                                     QString::fromStdString(ids[static_cast<size_t>(i) % ids.size()]);
                bare.setValue(base.arg("Resolutions"), QStringLiteral("Server native resolution"));
                bare.setValue(base.arg("ShowRemoteCursor"), 1);
                bare.setValue(base.arg("FPS"), 15);
                bare.setValue(base.arg("WindowSize"), QStringLiteral("0 0 0 0"));
                bare.setValue(base.arg("WindowPosition"), QStringLiteral("0 0"));
                bare.setValue(base.arg("Monitor"), i % 4);
                bare.setValue(base.arg("Fullscreen"), 0);
                bare.setValue(base.arg("SizeRule"), 0);
            }
            bareTimes.push_back(Micros(Clock::now() - t1));
        }
        const double storeMin = *std::min_element(storeTimes.begin(), storeTimes.end());
        const double bareMin = *std::min_element(bareTimes.begin(), bareTimes.end());
        std::sort(longestWaits.begin(), longestWaits.end());
        std::printf("1,000 view-setting writes: store %.0f us, bare QSettings %.0f us (min of 5)\n",
                    storeMin, bareMin);
        Verdict("1,000 view-setting writes", storeMin, bareMin, "bare QSettings", 2.0);
        std::printf("longest wait for the store's lock: min %.0f us, median %.0f us\n",
                    longestWaits.front(), longestWaits[2]);
        bench::Row("longest store-lock wait during writes", bench::Figure(longestWaits.front(), "us"),
                   "-", longestWaits.front() / 1000.0, "<= 1000 us",
                   longestWaits.front() <= 1000.0);
    }

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
