// Figures for the state store:
//  1. how long UpdateServers takes for 10,000 computers (a reply equal to
//     the last, one changing every computer, the first fill), against
//     copying the same records into a new vector (target <= 3x);
//  2. p99 latency of GetServerInfo while another thread refreshes 10,000
//     computers every millisecond, with replies equal to the last and with
//     replies that change every computer, beside the same figure without
//     that thread (target <= 100 us);
//  3. one GetFpsFeature over a 61-key feature set, against one parse of the
//     same JSON text (target <= 4x: the look-up may parse up to three times);
//  4. 1,000 view-setting writes against the same values set on a bare
//     QSettings (target <= 2x), and the longest wait of another thread for
//     the store's lock while they run (target <= 1 ms).
// Every row is the median of rounds that alternate with its baseline.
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
double TimeUs(F f) {
    const auto t0 = Clock::now();
    f();
    return Micros(Clock::now() - t0);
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
    bool met = true;
    const std::string dirName = bench::TempDir("clientdata_bench");
    if (dirName.empty())
        return bench::kFailed;
    const char* dir = dirName.c_str();
    SetAppDir(dir);

    // 1. Time of a 10,000-computer refresh.
    {
        const auto computers = MakeComputers(10000);
        const auto copy = [&] {
            return TimeUs([&] {
                std::vector<ST_SERVERBASE> v;
                v.reserve(computers.size());
                for (const auto& c : computers)
                    v.push_back(*c);
            });
        };
        // First fill: new records for every computer (a fresh store each round).
        const bench::Rounds insert = bench::Alternate(
            bench::kMinRounds,
            [&] {
                ClientData fresh;
                return TimeUs([&] { fresh.UpdateServers(computers); });
            },
            copy);
        ClientData store;
        store.UpdateServers(computers);
        const bench::Rounds refresh = bench::Alternate(
            bench::kMinRounds, [&] { return TimeUs([&] { store.UpdateServers(computers); }); }, copy);
        // A reply that changes every computer (two versions in turn): the
        // refresh copies every computer's fields.
        auto renamed = MakeComputers(10000);
        for (auto& c : renamed)
            c->name += " (renamed)";
        int turn = 0;
        const bench::Rounds changed = bench::Alternate(
            6, [&] { return TimeUs([&] { store.UpdateServers(++turn % 2 ? renamed : computers); }); },
            copy);
        met &= bench::RatioRow("UpdateServers refresh, 10,000", refresh, "us",
                               bench::AtMost(3, "<= 3.0x"), "copy");
        met &= bench::RatioRow("UpdateServers refresh, 10,000 all changed", changed, "us",
                               bench::AtMost(3, "<= 3.0x"), "copy");
        met &= bench::RatioRow("UpdateServers first fill, 10,000", insert, "us",
                               bench::AtMost(3, "<= 3.0x"), "copy");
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

        // Replies equal to the last one, and replies that change every
        // computer (two versions in turn).
        auto renamed = MakeComputers(10000);
        for (auto& c : renamed)
            c->name += " (renamed)";
        for (const bool changing : {false, true}) {
            double longestCall = 0;
            int refreshCount = 0;
            const bench::Rounds r = bench::Alternate(
                bench::kMinRounds,
                [&] {
                    std::atomic<bool> stop{false};
                    std::atomic<int> refreshes{0};
                    std::thread refresher([&] {
                        for (int turn = 0; !stop; ++turn) {
                            store.UpdateServers(changing && turn % 2 ? renamed : computers);
                            ++refreshes;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                    });
                    auto busy = GetServerInfoLatencies(store, ids, 20000);
                    stop = true;
                    refresher.join();
                    const double p99 = P99(busy);
                    longestCall = std::max(longestCall, busy.back());
                    refreshCount += refreshes.load();
                    return p99;
                },
                [&] {
                    auto quiet = GetServerInfoLatencies(store, ids, 20000);
                    return P99(quiet);
                });
            const char* what = changing ? "GetServerInfo p99 beside refresh, all changed"
                                        : "GetServerInfo p99 beside refresh";
            // p99 hides a reader that waited once per refresh: print the
            // longest call as well.
            std::printf("%s: longest call %.0f us; %d refreshes of 10,000 meanwhile\n", what,
                        longestCall, refreshCount);
            met &= bench::LimitRow(what, r.ours, "us",
                                   bench::Figure(bench::Median(r.base), "us") + " quiet",
                                   bench::AtMost(100, "<= 100 us"));
        }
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
        const bench::Rounds r = bench::Alternate(
            bench::kMinRounds,
            [&] {
                return TimeUs([&] {
                           for (int i = 0; i < kRounds; ++i)
                               sink += store.GetFpsFeature(kTeamKindForSupport, 0);
                       }) /
                       kRounds;
            },
            [&] {
                return TimeUs([&] {
                           for (int i = 0; i < kRounds; ++i)
                               sink += QJsonDocument::fromJson(text).object().size();
                       }) /
                       kRounds;
            });
        met &= bench::RatioRow("GetFpsFeature", r, "us", bench::AtMost(4, "<= 4.0x"), "one parse");
    }

    // 4. View-setting writes: 1,000 through the store against the same
    //    values written to a bare QSettings on a file of its own; then, in
    //    rounds of their own, the longest wait of another thread for the
    //    store's lock while the same writes run.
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
        const auto writes = [&] {
            return TimeUs([&] {
                for (int i = 0; i < kWrites; ++i)
                    store.SetServerMonitor(ids[static_cast<size_t>(i) % ids.size()], i % 4);
            });
        };
        const bench::Rounds r = bench::Alternate(
            bench::kMinRounds, writes,
            [&] {
                // The same eight values per write that the store saves.
                return TimeUs([&] {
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
                });
            });
        met &= bench::RatioRow("1,000 view-setting writes", r, "us", bench::AtMost(2, "<= 2.0x"),
                               "bare QSettings");
        // The reader's waits in rounds of their own: its probe spins on the
        // store's lock, and timed beside the writes it took their core and
        // lock, a share the baseline never paid.
        std::vector<double> longestWaits;
        for (int round = 0; round < bench::kMinRounds; ++round) {
            std::atomic<bool> stop{false};
            double longest = 0;
            std::thread prober([&] {
                while (!stop) {
                    const auto t0 = Clock::now();
                    (void)store.GetServerTmmValue(ids[0]);
                    longest = std::max(longest, Micros(Clock::now() - t0));
                }
            });
            (void)writes();
            stop = true;
            prober.join();
            longestWaits.push_back(longest);
        }
        met &= bench::LimitRow("longest store-lock wait during writes", longestWaits, "us", "-",
                               bench::AtMost(1000, "<= 1000 us"));
    }

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return bench::ExitStatus(met);
}
