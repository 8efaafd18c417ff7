// A remote folder listing of N entries through the file-manager path: the
// type-2 listing package is read and parsed (ResponseProcess), handed to the
// window, filled into its FileList, then into the remote model, sorted by
// name under the window's table view and its name column fitted.
//
// The baseline does the same work with Qt's plain parts and no program code,
// in the same run: it reads the same package file, takes each entry's
// fields from the wire bytes, formats the size and date texts, builds the
// same three items per row (texts, sort values, the row's index, the icon
// looked up by the entry's icon id) plus the ".." row, and sorts them by
// name through a plain QSortFilterProxyModel under a table view whose name
// column is fitted. Neither paints: the window is not shown.
//
// Each size runs its rounds with the two alternating; the figure is the
// median of the rounds' ratios, printed with the lowest and highest. Target:
// at most 2 times the baseline at every size, so a stall does not grow with
// the listing.
//
//   fm_listing_bench [entries] [rounds]   (default: 10000 and 40000, 7 rounds)
#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QHeaderView>
#include <QLocale>
#include <QPixmap>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <ctime>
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

uint16_t Get16(const std::string& in, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) |
                                 (static_cast<uint8_t>(in[at + 1]) << 8));
}
uint32_t Get32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
    return v;
}

struct BareEntry {
    QString name;
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint64_t fileTime = 0;
    uint16_t icon = 0;
};

// The baseline's own parse of the package's entries.
std::vector<BareEntry> ParsePackage(const std::string& package) {
    std::vector<BareEntry> out;
    size_t at = 68;
    const int count = Get16(package, at);
    at += 2;
    at = package.find('\0', at) + 1;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count && at + 28 <= package.size(); ++i) {
        BareEntry e;
        e.attributes = Get32(package, at + 4);
        e.size = Get32(package, at + 12);
        e.fileTime = (static_cast<uint64_t>(Get32(package, at + 16)) << 32) | Get32(package, at + 20);
        e.icon = Get16(package, at + 24);
        at += 28;
        const size_t end = package.find('\0', at);
        e.name = QString::fromUtf8(package.data() + at, static_cast<int>(end - at));
        at = end + 1;
        out.push_back(std::move(e));
    }
    return out;
}

QString BareSize(uint64_t bytes) {
    static const char kUnits[] = "bKMGTPE";
    int unit = 0;
    double value = static_cast<double>(bytes);
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(kUnits[unit]) +
           QLatin1Char(unit == 0 ? ' ' : 'B');
}

QString BareTime(uint64_t fileTime) {
    const time_t seconds = static_cast<time_t>(fileTime / 10000000ULL - 11644473600ULL);
    struct tm parts {};
    localtime_r(&seconds, &parts);
    const QDateTime local(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                          QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    return QLocale().toString(local, QStringLiteral("dd MMM yyyy hh:mm:ss"));
}

constexpr int kSortRole = Qt::UserRole + 1;

void AppendBareRow(QStandardItemModel& model, const QHash<uint16_t, QPixmap>& icons,
                   const BareEntry& e, int index) {
    const bool folder = (e.attributes & 0x10) != 0;
    auto* name = new QStandardItem(e.name);
    name->setData(e.name, kSortRole);
    const auto icon = icons.constFind(e.icon);
    if (icon != icons.constEnd())
        name->setData(icon.value(), Qt::DecorationRole);
    auto* size = new QStandardItem(folder ? QString() : BareSize(e.size));
    size->setData(QVariant::fromValue<qulonglong>(e.size), kSortRole);
    size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* date = new QStandardItem(BareTime(e.fileTime));
    date->setData(QVariant::fromValue<qulonglong>(e.fileTime), kSortRole);
    for (QStandardItem* item : {name, size, date})
        item->setData(index, Qt::UserRole);
    model.appendRow({name, size, date});
}

// The baseline's round: read, parse, build, sort, fit.
double BareMs(const std::string& packagePath, int entries) {
    QElapsedTimer t;
    t.start();
    std::string package;
    {
        std::ifstream in(packagePath, std::ios::binary);
        package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::vector<BareEntry> parsed = ParsePackage(package);
    const QHash<uint16_t, QPixmap> icons;  // the session sent no icons
    QStandardItemModel model(0, 3);
    QSortFilterProxyModel sorted;
    sorted.setSortRole(kSortRole);
    QTableView view;
    view.setModel(&sorted);
    view.setSortingEnabled(true);
    BareEntry parent;
    parent.name = QStringLiteral("..");
    parent.attributes = 0x10;
    AppendBareRow(model, icons, parent, 0);
    int index = 1;
    for (const BareEntry& e : parsed)
        AppendBareRow(model, icons, e, index++);
    sorted.setSourceModel(&model);
    sorted.sort(0, Qt::AscendingOrder);
    view.resizeColumnToContents(0);
    const double ms = t.nsecsElapsed() / 1e6;
    if (sorted.rowCount() != entries + 1)
        std::fprintf(stderr, "baseline built %d rows\n", sorted.rowCount());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 40000};
    if (argc > 1)
        sizes = {std::max(1, std::atoi(argv[1]))};
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string dir = bench::TempDir("fm-listing-bench");
    if (dir.empty())
        return 1;
    SetAppDir(dir);
    ReleaseUserSettings();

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

    bool met = true;
    for (const int entries : sizes) {
        const std::string package = Package("/bench", entries);
        const std::string packagePath = dir + "/listing.pkg";
        std::ofstream(packagePath, std::ios::binary | std::ios::trunc) << package;
        std::vector<double> chain, bare, ratios;
        for (int r = 0; r < rounds; ++r) {
            window->ChangeRemotePath("/bench", true);
            DATAPACKET packet{};
            packet.format = 0x82;
            uint32_t fileType = 2;
            std::string path = packagePath;
            QStandardItemModel* shown = window->GetRemoteModel();
            // Alternate which one runs first, so a change in the machine's
            // load falls on both.
            double bareMs = 0;
            if (r % 2 == 1)
                bareMs = BareMs(packagePath, entries);
            QElapsedTimer t;
            t.start();
            manager->ResponseProcess(&packet, &fileType, path);
            // The reply reaches the window by queued call, as from the session.
            while (shown->rowCount() < entries)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            const double chainMs = t.nsecsElapsed() / 1e6;
            if (r % 2 == 0)
                bareMs = BareMs(packagePath, entries);
            chain.push_back(chainMs);
            bare.push_back(bareMs);
            ratios.push_back(chainMs / bareMs);
            std::printf("%d entries, round %d: chain %.1f ms, bare %.1f ms, ratio %.2f\n", entries,
                        r + 1, chainMs, bareMs, chainMs / bareMs);
        }
        const double ratio = Median(ratios);
        std::printf("%d entries: ratio %.2f (lowest %.2f, highest %.2f)\n", entries, ratio,
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
        met &= bench::Row("fm listing of " + std::to_string(entries) +
                              " entries (read, parse, list, sort, fit)",
                          bench::Figure(Median(chain), "ms"), bench::Figure(Median(bare), "ms"),
                          ratio, "<= 2x same work in plain Qt", ratio <= 2.0);
    }
    delete window;
    return met ? 0 : 1;
}
