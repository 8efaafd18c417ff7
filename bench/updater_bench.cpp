// The self-updater's digest of a large download: AutoUpdater::FileHash of a
// 256 MiB file against sha256sum of the same file, measured in the same run.
// Target: at least 0.9 of sha256sum's throughput; the file is read in
// blocks, so the peak resident size stays small (printed). The row is the
// median of rounds alternating the two readers.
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
    if (dir.empty())
        return bench::kFailed;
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
    const double mib = static_cast<double>(kSize) / (1 << 20);
    bool hashed = true;
    const bench::Rounds r = bench::Alternate(
        bench::kMinRounds,
        [&] {
            return mib / Seconds([&] {
                       ours = AutoUpdater::FileHash(QString::fromStdString(path),
                                                    UpdateManifest::Digest::kSha256);
                   });
        },
        [&] {
            return mib / Seconds([&] {
                       const pid_t pid = fork();
                       if (pid == 0) {
                           const int null = ::open("/dev/null", O_WRONLY);
                           dup2(null, 1);
                           execl("/usr/bin/sha256sum", "sha256sum", path.c_str(),
                                 static_cast<char*>(nullptr));
                           _exit(127);
                       }
                       int status = 0;
                       waitpid(pid, &status, 0);
                       hashed &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
                   });
        });
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("digest %s\npeak RSS %ld KiB\n", ours.left(16).toLatin1().constData(), usage.ru_maxrss);
    const bool met = bench::RatioRow("FileHash SHA-256, 256 MiB", r, "MiB/s",
                                     bench::AtLeast(0.9, ">= 0.90"), "(sha256sum)");
    unlink(path.c_str());
    rmdir(dir.c_str());
    if (!hashed || ours.isEmpty())
        return bench::kFailed;
    return bench::ExitStatus(met);
}
