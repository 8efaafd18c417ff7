// Many threads on one store at once: list refreshes, record copies, view
// setters, bit and team questions, policy checks, while other threads swap
// the policy and the team list. Run under the thread sanitizer too.
#include <QJsonObject>
#include <QSettings>
#include <QThread>
#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/ClientData.h"
#include "CoreTestSupport.h"

namespace {

constexpr int kWorkers = 8;
constexpr int kOps = 10000;
constexpr int kComputersPerWorker = 3;

std::string Uuid(int worker, int n) {
    return "w" + std::to_string(worker) + "-c" + std::to_string(n);
}

}  // namespace

class ClientDataStress : public AppDirTest {};

TEST_F(ClientDataStress, MixedOperationsKeepTheLastSizeEachThreadSet) {
    // Qt takes the first thread that uses it for the main thread. Let that be
    // this one, as in the program: a worker taken for it would leave this
    // thread's Qt data (made by the check below) unreleased at exit.
    QThread::currentThread();
    ClientData store;
    store.SetServiceStrings("acct", "pw", "");
    store.SetTeamFeatureBits("ff00ff");
    std::atomic<bool> failed{false};

    // Last window size each worker set per computer; read after the joins.
    std::array<std::array<std::pair<uint32_t, uint32_t>, kComputersPerWorker>, kWorkers> last{};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
            std::vector<std::shared_ptr<ST_SERVERBASE>> mine;
            for (int n = 0; n < kComputersPerWorker; ++n) {
                auto c = std::make_shared<ST_SERVERBASE>(n == 0 ? 1 : 0);
                c->dev_uuid = Uuid(w, n);
                c->name = "pc";
                c->capability_hex = "ff";
                mine.push_back(c);
            }
            store.UpdateServers(mine);
            for (int i = 0; i < kOps; ++i) {
                const int n = static_cast<int>(rng() % kComputersPerWorker);
                const std::string uuid = Uuid(w, n);
                // View setters write the settings file each time; they are
                // kept rare so the run stays short, the rest is in-memory.
                const unsigned pick = rng() % 100;
                if (pick < 10) {
                    store.UpdateServers(mine);
                } else if (pick < 30) {
                    ClientDataServer copy;
                    if (!store.GetServerInfo(uuid, copy) || copy.dev_uuid != uuid)
                        failed = true;
                } else if (pick == 30) {
                    const uint32_t x = static_cast<uint32_t>(i) + 1, y = static_cast<uint32_t>(w);
                    store.SetServerWindowRect(uuid, (uint64_t{y} << 32) | x,
                                              (uint64_t{x} << 32) | y);
                    last[w][n] = {x, y};
                } else if (pick == 31) {
                    store.SetServerMonitor(uuid, i % 4);
                } else if (pick < 45) {
                    if (!store.HasFeatureBit(0) || store.HasFeatureBit(8))
                        failed = true;
                } else if (pick < 60) {
                    store.GetFpsFeature(4, n == 0 ? 3 : 0);
                    store.GetTeamDisplayName(3);
                } else if (pick < 70) {
                    QJsonValue v;
                    store.CheckPolicyB(4, v);
                } else if (pick < 80) {
                    if (!store.HasServerCapability(uuid, 7))
                        failed = true;
                } else if (pick < 90) {
                    store.UpdateServerStatusBits(uuid, (i & 1) != 0, 0x4);
                    store.GetServerName(uuid);
                } else {
                    store.HasTeamFeature(4, 45);
                    store.GetTeam(2);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kOps; ++i) {
            QJsonObject security;
            security.insert(QStringLiteral("save_credential"), (i & 1) != 0);
            QJsonObject policy;
            policy.insert(QStringLiteral("security_control"), security);
            store.ReplacePolicy(policy);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kOps; ++i) {
            TeamRecord main;
            main.kind = 1;
            main.qap_sessions = i & 1;
            main.feature_json = R"({"conn_fps": 5, "qap_viewonly": true})";
            TeamRecord support = main;
            support.kind = 2;
            if (i % 3 == 0) {
                store.UpdateTeams("acct", {support}, (i & 1) != 0);
            } else {
                store.SetTeams("acct", {main, support});
            }
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(failed.load());

    QSettings file(QString::fromStdString(SettingsPath()), QSettings::IniFormat);
    for (int w = 0; w < kWorkers; ++w) {
        for (int n = 0; n < kComputersPerWorker; ++n) {
            const auto [x, y] = last[w][n];
            if (x == 0 && y == 0)
                continue;  // this computer's size was never set
            const QString expected = QStringLiteral("%1 %2 %3 %4").arg(y).arg(x).arg(x).arg(y);
            EXPECT_EQ(
                file.value(QStringLiteral("acct/WindowSize/") + QString::fromStdString(Uuid(w, n)))
                    .toString(),
                expected)
                << Uuid(w, n);
        }
    }
}
