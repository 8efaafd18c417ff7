// A remote folder listing of N entries through the file-manager path: the
// type-2 listing package is parsed (ResponseProcess), handed to the window,
// filled into its FileList and shown (the remote model), against building
// the same N rows of three items with already formatted texts into a fresh
// model, in the same run. Target: at most 2 times the bare build. The
// median of the rounds' ratios is the figure.
//
//   fm_listing_bench [entries] [rounds]   (defaults 10000 and 7)
#include <QApplication>
#include <QElapsedTimer>
#include <QStandardItemModel>
#include <array>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileTransferWindow.h"
#include "ftc/DataPacket.h"

namespace {

void Put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The reply package of a type-2 listing written from the wire table: a
// 68-byte header (+8 file type, +16 payload size), then the payload.
std::string Package(const std::string& folder, int entries) {
    std::string payload;
    Put16(payload, static_cast<uint16_t>(entries));
    payload += folder;
    payload += '\0';
    const uint64_t time = (1700000000ULL + 11644473600ULL) * 10000000ULL;
    for (int i = 0; i < entries; ++i) {
        Put16(payload, static_cast<uint16_t>(i));
        Put16(payload, 0);
        Put32(payload, i % 10 == 0 ? 0x10 : 0);
        Put32(payload, 0);
        Put32(payload, static_cast<uint32_t>(1000 + i));
        Put32(payload, static_cast<uint32_t>(time >> 32));
        Put32(payload, static_cast<uint32_t>(time & 0xFFFFFFFFu));
        Put16(payload, 0);
        Put16(payload, 0);
        payload += "entry-" + std::to_string(i) + (i % 10 == 0 ? "" : ".txt");
        payload += '\0';
    }
    std::string header(68, '\0');
    const uint32_t type = 2;
    const uint32_t size = static_cast<uint32_t>(payload.size());
    std::memcpy(&header[8], &type, 4);
    std::memcpy(&header[16], &size, 4);
    return header + payload;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string dir = bench::TempDir("fm-listing-bench");
    if (dir.empty())
        return 1;
    SetAppDir(dir);
    ResetUserSettingsForTest();

    QxsInstanceInfo computer;
    computer.name = "bench";
    computer.dev_uuid = "uuid-bench";
    computer.os = 3;
    // A session that takes every record.
    struct NullSession : IFileManagerSession {
        int SendDataChannelData(const void*, int) override { return 0; }
        bool SendCommandMsg(int, uint32_t, uint32_t, const void*, uint32_t, bool) override {
            return true;
        }
        int HandleDataChannelPacket(DATAPACKET&, std::string&) override { return 0; }
        void RemoveDataChannelItem(uint32_t) override {}
        void OfferDataChannelFile(const std::string&, bool) override {}
        std::string DataChannelReceiveFolder() override { return std::string(); }
    };
    auto session = std::make_shared<NullSession>();
    auto manager = std::make_shared<FileManager>(session, 0);
    FileTransferWindow::Options options;
    options.fileManager = manager;
    auto* window = new FileTransferWindow(std::shared_ptr<Session>(), computer, nullptr, options);
    window->InitFileSession();
    auto* shares = new FM_ParamShares;
    FM_Share share;
    share.m_csFileName = "root";
    share.m_csSharePath = "/";
    shares->m_lstShares.push_back(share);
    window->UpdateRemoteModel(shares);

    const std::string package = Package("/bench", entries);
    const std::string packagePath = dir + "/listing.pkg";
    std::vector<double> chain, bare, ratios;
    for (int r = 0; r < rounds; ++r) {
        window->ChangeRemotePath("/bench", true);
        std::ofstream(packagePath, std::ios::binary) << package;
        DATAPACKET packet{};
        packet.format = 0x82;
        uint32_t fileType = 2;
        std::string path = packagePath;
        QStandardItemModel* shown = window->GetRemoteModel();
        QElapsedTimer t;
        t.start();
        manager->ResponseProcess(&packet, &fileType, path);
        // The reply reaches the window by queued call, as from the session.
        while (shown->rowCount() < entries)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        const double chainMs = t.nsecsElapsed() / 1e6;

        // The baseline: the same rows, texts already formatted.
        std::vector<std::array<QString, 3>> texts(static_cast<size_t>(entries));
        for (int i = 0; i < entries; ++i)
            texts[static_cast<size_t>(i)] = {QStringLiteral("entry-%1.txt").arg(i),
                                             QStringLiteral("%1 B").arg(1000 + i),
                                             QStringLiteral("11/14/2023 10:13 PM")};
        t.restart();
        QStandardItemModel model;
        for (const auto& row : texts)
            model.appendRow({new QStandardItem(row[0]), new QStandardItem(row[1]),
                             new QStandardItem(row[2])});
        const double bareMs = t.nsecsElapsed() / 1e6;
        chain.push_back(chainMs);
        bare.push_back(bareMs);
        ratios.push_back(chainMs / bareMs);
        std::printf("round %d: chain %.1f ms, bare %.1f ms, ratio %.2f\n", r + 1, chainMs, bareMs,
                    chainMs / bareMs);
    }
    const double ratio = Median(ratios);
    bench::Row("fm listing of " + std::to_string(entries) + " entries (parse, list, show)",
               bench::Figure(Median(chain), "ms"), bench::Figure(Median(bare), "ms"), ratio,
               "<= 2x bare model build", ratio <= 2.0);
    delete window;
    return 0;
}
