// Handling a 5,000-computer list reply (JSON parse, records, state store
// update, publication) against parsing the same bytes alone with
// QJsonDocument::fromJson, in the same run. Target: at most 5 times the
// parse alone, on the median of rounds that alternate the two. Prints the
// peak resident set size.
//
//   list_reply_bench [computers] [rounds]   (defaults 5000 and 10)
#include <sys/resource.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "cloud/ZNBService.h"
#include "core/Globals.h"

namespace {

// Builds the reply as text by hand, so the bytes are the same on each run for a given count. Name,
// host name, dev_uuid and share_token carry the index, which keeps the entries distinct; computer
// 7 gets "uuid-7" and "tok-7". Each entry's tag_ids holds "1", matching the single tag declared at
// the top.
std::string MakeReply(int computers) {
    std::string json =
        R"({"result":20200,"data":{"tags":[{"tag_id":1,"tag_name":"A"}],"servers":[)";
    for (int i = 0; i < computers; ++i) {
        // The comma goes before each entry but the first, since JSON allows none after the last.
        if (i)
            json += ',';
        const std::string n = std::to_string(i);
        json += R"({"name":"computer-)" + n + R"(","host_name":"host-)" + n +
                R"(","dev_uuid":"uuid-)" + n +
                R"(","capability":"123456","capability_hex":"00FF00FF","online":true,)"
                R"("connected":false,"os_logon":true,"os_logon_info":{"logon_now":true,)"
                R"("domain":"CORP","user":"user"},"os_version":"10.0","os":5,"tag_ids":["1"],)"
                R"("extra_info":{"os":5,"capability":1,"force_auth":0,"domain":["corp"],)"
                R"("hw_info":{"model":"M","res_w":"1920","res_h":"1080"}},)"
                R"("access_permission":3,"share_token":"tok-)" +
                n + R"(","note":"n"})";
    }
    json += "]}}";
    return json;
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so "abc" runs with 1, not the default. The lower
    // bound on rounds also keeps the divisions below from dividing by zero.
    const int computers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    QCoreApplication app(argc, argv);
    const std::string dir = bench::TempDir("list-bench");
    if (dir.empty())
        return bench::kFailed;
    // Set before the service is constructed, so its constructor already sees the temporary
    // directory.
    SetAppDir(dir);
    const QByteArray bytes = QByteArray::fromStdString(MakeReply(computers));
    ZNBService service;

    // Each round handles `rounds` replies and parses `rounds` replies.
    bool parsed = true;
    // One service takes the replies of all rounds, so after the first reply the same computers
    // arrive again. The handling side includes its own parse: if fromJson takes 10 ms, the limit
    // of 5 leaves 40 ms for the rest.
    const bench::Rounds r = bench::Alternate(
        bench::kMinRounds,
        [&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < rounds; ++i) {
                const QJsonObject reply = QJsonDocument::fromJson(bytes).object();
                service.HandleQxsListAPIResult(reply, reply.value("result").toInt());
            }
            return Ms(std::chrono::steady_clock::now() - start) / rounds;
        },
        [&] {
            const auto start = std::chrono::steady_clock::now();
            // A failed parse gives an empty object, which clears the flag for good and fails the
            // run after timing.
            for (int i = 0; i < rounds; ++i)
                parsed &= !QJsonDocument::fromJson(bytes).object().isEmpty();
            return Ms(std::chrono::steady_clock::now() - start) / rounds;
        });
    if (!parsed)
        return bench::kFailed;
    rusage usage{};
    // The peak covers the whole process so far, including building the reply and the baseline
    // parses.
    getrusage(RUSAGE_SELF, &usage);
    const auto list = service.GetServerList();
    std::printf("computers: %d, rounds: %d, reply %d bytes, list holds %zu\n", computers, rounds,
                static_cast<int>(bytes.size()), list ? list->instances.size() : size_t{0});
    const bool met = bench::RatioRow("list reply of " + std::to_string(computers) + " computers",
                                     r, "ms", bench::AtMost(5, "<= 5x"), "fromJson");
    std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
    std::error_code ignored;
    // The error_code overload reports failure without throwing, so a failed cleanup leaves the
    // exit status alone.
    std::filesystem::remove_all(dir, ignored);
    return bench::ExitStatus(met);
}
