// The self-updater's digest of a large download: AutoUpdater::FileHash of a
// 256 MiB file against sha256sum of the same file, measured in the same run.
// Target: at least 0.9 of sha256sum's throughput; the file is read in
// blocks, so the peak resident size stays small (printed).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include "BenchSupport.h"
#include "cloud/AutoUpdater.h"

namespace {

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string dir = bench::TempDir("updater_bench");
    const std::string path = dir + "/package.bin";
    constexpr size_t kSize = 256u << 20;
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + 7);
        for (size_t done = 0; done < kSize; done += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Warm the page cache for both readers alike.
    (void)AutoUpdater::FileHash(QString::fromStdString(path), UpdateManifest::Digest::kSha256);

    QString ours;
    double best = 1e9, baseline = 1e9;
    for (int round = 0; round < 3; ++round) {
        best = std::min(best, Seconds([&] {
            ours = AutoUpdater::FileHash(QString::fromStdString(path), UpdateManifest::Digest::kSha256);
        }));
        baseline = std::min(baseline, Seconds([&] {
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execl("/usr/bin/sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(pid, &status, 0);
        }));
    }
    const double mib = static_cast<double>(kSize) / (1 << 20);
    const double ratio = (mib / best) / (mib / baseline);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("digest %s\npeak RSS %ld KiB\n", ours.left(16).toLatin1().constData(), usage.ru_maxrss);
    bench::Row("FileHash SHA-256, 256 MiB", bench::Figure(mib / best, "MiB/s"),
               bench::Figure(mib / baseline, "MiB/s (sha256sum)"), ratio, ">= 0.90", ratio >= 0.9);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
