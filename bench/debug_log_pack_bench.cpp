// Packing the debug logs: 300 files, 64 MiB in all (logs, dumps and a
// config folder whose settings file holds 2,000 keys), against `cp -a` of
// the same folders in the same run; the masked settings copy alone against
// a plain QSettings read and write of the file; and the resident memory the
// packing adds (files are streamed, never read whole). The copy baseline
// reads and writes every byte as the packing does, without the archive
// format, the masking and the report script; each row alternates rounds with
// its baseline.
#include <QCoreApplication>
#include <QSettings>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Common/ExternalProgram.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "dialogs/DebugLogUpload.h"

namespace fs = std::filesystem;

namespace {

// VmHWM or VmRSS of this process, KiB.
long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// Resets the peak resident size, so VmHWM measures from here on.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void WriteFile(const fs::path& path, size_t bytes, char fill) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 16, fill);
    while (bytes > 0) {
        const size_t n = std::min(bytes, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

void WriteSettings(const fs::path& path) {
    std::ofstream out(path);
    out << "[General]\nSettingsCipherKey=0123456789abcdef0123456789abcdef\n"
           "ManualProxyUser=proxy-user\nManualProxyPassword=c2VjcmV0LXBhc3N3b3Jk\n";
    for (int account = 0; account < 10; ++account) {
        out << "\n[user" << account << "%40example.com]\n";
        for (int i = 0; i < 197; ++i) {
            if (i % 4 == 0)
                out << "osPwd%2Fdev-" << i << "=c2VjcmV0LXBhc3N3b3JkLSIsIH0=\n";
            else
                out << "Key" << i << "%2Fdev-" << i << "=value-" << i << "\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string root = bench::TempDir("debug_log_pack_bench");
    if (root.empty()) {
        std::fprintf(stderr, "no temporary folder\n");
        return bench::kFailed;
    }
    const fs::path appDir = fs::path(root) / "app";
    const fs::path exeDir = fs::path(root) / "exe";
    fs::create_directories(appDir / "log");
    fs::create_directories(appDir / "dump");
    fs::create_directories(appDir / "config");
    fs::create_directories(exeDir / "script");
    {
        // A report script that answers at once, so the figures are the
        // packing's own.
        std::ofstream script(exeDir / "script" / "gather-system-info.sh");
        script << "#!/bin/sh\necho bench > os-release\n";
    }
    fs::permissions(exeDir / "script" / "gather-system-info.sh", fs::perms::owner_all);
    SetAppDir(appDir.string());
    SetExeDir(exeDir.string());
    ReleaseUserSettings();

    // 300 files, 64 MiB: 200 logs, 96 dumps, the settings file and three
    // other config files.
    const size_t total = size_t(64) << 20;
    size_t written = 0;
    for (int i = 0; i < 200; ++i) {
        const size_t n = 256 << 10;
        WriteFile(appDir / "log" / ("teamline_" + std::to_string(i) + ".log"), n, 'l');
        written += n;
    }
    for (int i = 0; i < 96; ++i) {
        const size_t n = (total - written - (1 << 20)) / (96 - i);
        WriteFile(appDir / "dump" / ("crash_" + std::to_string(i) + ".dmp"), n, 'd');
        written += n;
    }
    WriteSettings(appDir / "config" / "qxc_user_settings.ini");
    for (int i = 0; i < 3; ++i)
        WriteFile(appDir / "config" / ("extra_" + std::to_string(i) + ".json"), 4096, 'c');
    std::printf("source: %zu MiB in %d files\n", written >> 20, 300);

    bool met = true;
    const fs::path copyTarget = fs::path(root) / "copy";
    bool packed = true;
    const bench::Rounds pack = bench::Alternate(
        bench::kMinRounds, [&] { return bench::TimeMs([&] { packed &= DebugLogUpload::PackDebugLogs(); }); },
        [&] {
            return bench::TimeMs([&] {
                fs::remove_all(copyTarget);
                fs::create_directories(copyTarget);
                qxcommon::RunExternalProgram({"cp", "-a", (appDir / "log").string(),
                                              (appDir / "dump").string(),
                                              (appDir / "config").string(), copyTarget.string()});
            });
        });
    std::printf("packed whole: %s\n", packed ? "yes" : "no");
    if (!packed)
        return bench::kFailed;
    met &= bench::RatioRow("pack 300 files, 64 MiB", pack, "ms", bench::AtMost(1.5, "<= 1.5"),
                           "(cp -a)");

    const std::string settingsFile = (appDir / "config" / "qxc_user_settings.ini").string();
    const std::string masked = root + "/masked.ini";
    const std::string plainCopy = root + "/plain.ini";
    const bench::Rounds mask = bench::Alternate(
        bench::kMinRounds,
        [&] { return bench::TimeMs([&] { DebugLogUpload::CopyMaskedSettings(settingsFile, masked); }); },
        [&] {
            return bench::TimeMs([&] {
                fs::remove(plainCopy);
                QSettings in(QString::fromStdString(settingsFile), QSettings::IniFormat);
                QSettings out(QString::fromStdString(plainCopy), QSettings::IniFormat);
                for (const QString& key : in.allKeys())
                    out.setValue(key, in.value(key));
                out.sync();
            });
        });
    met &= bench::RatioRow("masked settings copy, 2,000 keys", mask, "ms", bench::AtMost(5, "<= 5"),
                           "(QSettings)");

    // Memory: the peak while packing, over the resident size before it.
    std::vector<double> growth;
    for (int i = 0; i < bench::kMinRounds; ++i) {
        const long before = StatusKiB("VmRSS");
        ResetPeak();
        DebugLogUpload::PackDebugLogs();
        growth.push_back(static_cast<double>(StatusKiB("VmHWM") - before));
    }
    met &= bench::LimitRow("peak resident growth while packing", growth, "KiB", "16384 KiB",
                           bench::AtMost(16384, "<= 16384 KiB"));

    fs::remove_all(root);
    return bench::ExitStatus(met);
}
