// Computer list, offscreen.
// (1) Rebuild: 5,000 computers in 50 tag groups, from the list signal (sent
//     from a worker thread, as the service does) to the finished, sorted
//     list, against building the same items in one pass on the GUI thread
//     and sorting once. Prints both totals and the longest event-loop stall
//     of each (10 ms probe timer); the feed's stall is taken outside the
//     final sort. Targets: total at most 10 x the one-pass build, longest
//     stall outside the final sort at most 16 ms.
// (2) Painting: one viewport of 15 computer rows painted 1,000 times by the
//     list's delegate, in normal and in compact view with device names,
//     users and notes shown, against QStyledItemDelegate painting the same
//     rows (name and icon). Target: at most 5 x. Also prints the state-store
//     look-ups per painted row.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <random>
#include <thread>

#include "BenchSupport.h"
#include "cloud/QxsListInfo.h"
#include "common/ServerRecords.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "mainwindow/QxsDelegate.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "mainwindow/ComputerListRoles.h"
#include "mainwindow/DefaultSortModel.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"

using namespace computerlist;

namespace {

constexpr int kComputers = 5000;
constexpr int kGroups = 50;

std::shared_ptr<QxsListInfo> MakeList() {
    auto list = std::make_shared<QxsListInfo>();
    for (int t = 1; t <= kGroups; ++t)
        list->tags.emplace(t, TagInfo{static_cast<uint32_t>(t), "Group " + std::to_string(t),
                                      false});
    std::mt19937 random(7);
    for (int i = 0; i < kComputers; ++i) {
        QxsInstanceInfo c;
        c.name = "Computer " + std::to_string(random() % 100000);
        c.dev_uuid = "D-" + std::to_string(i);
        c.host_name = "host-" + std::to_string(i);
        c.os = static_cast<uint8_t>(2 + i % 5);
        c.online = i % 3 != 0;
        c.tag_ids = {static_cast<int32_t>(i % kGroups + 1)};
        list->instances.push_back(c);
    }
    return list;
}

int ChildCount(QStandardItemModel* model) {
    if (!model)
        return 0;
    int n = 0;
    for (int g = 0; g < model->rowCount(); ++g)
        n += model->item(g)->rowCount();
    return n;
}

struct Result {
    double totalMs = 0;
    double stallMs = 0;
};

// The feed: signal on a worker thread, then the event loop runs until the
// rebuild is done; a 10 ms probe measures the gaps between its ticks.
Result FeedRound(QXC_MainWindow& window, const std::shared_ptr<QxsListInfo>& list) {
    QElapsedTimer total;
    QElapsedTimer since;
    double worst = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double gap = since.nsecsElapsed() / 1e6 - 10.0;
        since.restart();
        // A gap that ends after the last computer is in holds the final sort.
        if (ChildCount(window.ListSourceModel()) < kComputers)
            worst = std::max(worst, gap);
    });
    total.start();
    since.start();
    probe.start(10);
    std::thread([&] { window.EmitRefreshQxsListDone(list); }).join();
    while (!window.ListShown() || ChildCount(window.ListSourceModel()) < kComputers)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    Result r;
    r.totalMs = total.nsecsElapsed() / 1e6;
    r.stallMs = std::max(0.0, worst);
    probe.stop();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return r;
}

// The same items built in one pass on the GUI thread and sorted once.
Result OnePassRound(QTreeView& view, const std::shared_ptr<QxsListInfo>& list) {
    QElapsedTimer total;
    total.start();
    auto* model = new QStandardItemModel(&view);
    auto* proxy = new DefaultSortModel(model);
    view.setModel(proxy);
    std::unordered_map<int, QStandardItem*> groups;
    for (const auto& tag : list->tags) {
        auto* group = new QStandardItem;
        group->setSizeHint(QSize(40, 40));
        const QString name = QString::fromStdString(tag.second.tag_name);
        group->setData(QString::number(tag.first), GroupIdRole);
        group->setData(name, ItemNameRole);
        group->setData(name, GroupNameRole);
        model->appendRow(group);
        groups.emplace(static_cast<int>(tag.first), group);
    }
    auto* fallback = new QStandardItem;
    fallback->setData(QString::fromLatin1(kDefaultGroup), GroupIdRole);
    model->appendRow(fallback);
    for (const QxsInstanceInfo& c : list->instances) {
        auto* item = new QStandardItem;
        item->setData(QString::fromStdString(c.name), ItemNameRole);
        item->setData(false, FavoriteRole);
        item->setData(QVariant::fromValue(c), QxsInstanceInfoRole);
        const auto it = groups.find(c.tag_ids.empty() ? -1 : c.tag_ids.front());
        (it == groups.end() ? fallback : it->second)->appendRow(item);
    }
    proxy->sort(0, Qt::AscendingOrder);
    view.collapseAll();
    QApplication::processEvents();
    Result r;
    r.totalMs = total.nsecsElapsed() / 1e6;
    // Nothing else ran meanwhile: the whole build is one stall.
    r.stallMs = r.totalMs;
    view.setModel(nullptr);
    delete proxy;
    delete model;
    return r;
}

constexpr int kPaintRows = 15;
constexpr int kPaints = 1000;

// 15 computer rows with their records in the state store (logged-on users
// and notes), and the same rows for the standard delegate (name and icon).
void FillPaintModels(QStandardItemModel& rows, QStandardItemModel& plain) {
    std::vector<std::shared_ptr<ST_SERVERBASE>> records;
    const QPixmap icon(QStringLiteral(":/png/ServerList/PC_win.png"));
    for (int i = 0; i < kPaintRows; ++i) {
        QxsInstanceInfo c;
        c.name = "Workstation " + std::to_string(i);
        c.dev_uuid = "P-" + std::to_string(i);
        c.os = static_cast<uint8_t>(2 + i % 5);
        c.online = i % 4 != 0;
        c.connected = i % 5 == 0;
        auto record = std::make_shared<ST_SERVERBASE>();
        record->dev_uuid = c.dev_uuid;
        record->name = c.name;
        record->host_name = "host-" + std::to_string(i) + ".corp.example";
        record->logon_now = 1;
        record->logon_domain = "CORP";
        record->logon_user = "user" + std::to_string(i);
        record->note = "Rack " + std::to_string(i) + ", looked after by the night shift";
        records.push_back(record);
        auto* item = new QStandardItem;
        item->setData(QString::fromStdString(c.name), ItemNameRole);
        item->setData(false, FavoriteRole);
        item->setData(QVariant::fromValue(c), QxsInstanceInfoRole);
        rows.appendRow(item);
        auto* p = new QStandardItem(QIcon(icon), QString::fromStdString(c.name));
        plain.appendRow(p);
    }
    if (auto data = GetClientData().lock())
        data->UpdateServers(records);
}

// Paints the 15 rows `kPaints` times into one image; milliseconds.
double PaintRounds(QAbstractItemDelegate& delegate, QStandardItemModel& model, QWidget& view,
                   int rowHeight) {
    QImage image(900, rowHeight * kPaintRows, QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer t;
    t.start();
    for (int n = 0; n < kPaints; ++n) {
        QPainter painter(&image);
        for (int row = 0; row < kPaintRows; ++row) {
            QStyleOptionViewItem option;
            option.initFrom(&view);
            option.widget = &view;
            option.rect = QRect(0, row * rowHeight, 900, rowHeight);
            option.state |= QStyle::State_Enabled;
            option.decorationSize = QSize(32, 32);
            option.features |= QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
            delegate.paint(&painter, option, model.index(row, 0));
        }
    }
    return t.nsecsElapsed() / 1e6;
}

// The longest gap between probe ticks with nothing else to do, for a
// figure of how loaded the machine is.
double IdleStallMs(int ms) {
    QElapsedTimer since, total;
    double worst = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        worst = std::max(worst, since.nsecsElapsed() / 1e6 - 10.0);
        since.restart();
    });
    since.start();
    total.start();
    probe.start(10);
    while (total.elapsed() < ms)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return std::max(0.0, worst);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string dir = bench::TempDir("computer-list-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    QApplication app(argc, argv);
    bool ok = true;
    const std::shared_ptr<QxsListInfo> list = MakeList();

    auto window = std::make_unique<QXC_MainWindow>(nullptr, false);
    window->resize(900, 1100);
    window->show();
    QMetaObject::invokeMethod(window.get(), "ShowMainPage_slot");
    QApplication::processEvents();
    QTreeView baselineView;
    baselineView.resize(900, 1100);
    baselineView.show();

    // Rounds alternate the order of feed and one pass; the stall row is the
    // median of the feed's stalls, held to its own limit.
    std::vector<double> feedStall, oneStall;
    const bench::Rounds total = bench::Alternate(
        bench::kMinRounds,
        [&] {
            const Result feed = FeedRound(*window, list);
            feedStall.push_back(feed.stallMs);
            return feed.totalMs;
        },
        [&] {
            const Result one = OnePassRound(baselineView, list);
            oneStall.push_back(one.stallMs);
            return one.totalMs;
        });
    std::printf("rebuild of %d computers in %d groups, median of %zu rounds\n", kComputers,
                kGroups, total.ours.size());
    std::printf("  feed:     total %.1f ms, longest stall outside the final sort %.1f ms\n",
                bench::Median(total.ours), bench::Median(feedStall));
    std::printf("  one pass: total %.1f ms, longest stall %.1f ms\n", bench::Median(total.base),
                bench::Median(oneStall));
    std::printf("  idle event loop, longest stall over 1 s: %.1f ms\n", IdleStallMs(1000));
    ok &= bench::RatioRow("list rebuild total, feed vs one pass", total, "ms",
                          bench::AtMost(10, "<= 10x"), "one pass");
    ok &= bench::LimitRow("list rebuild longest stall outside the sort", feedStall, "ms",
                          "one pass " + bench::Figure(bench::Median(oneStall), "ms"),
                          bench::AtMost(16, "<= 16 ms"));

    // (2) Painting, with device names, users and notes shown.
    Ui::QXC_MainWindow* ui = window->Form();
    if (!ui->actionShow_Device_Name->isChecked())
        ui->actionShow_Device_Name->trigger();
    if (!ui->actionShow_Notes->isChecked())
        ui->actionShow_Notes->trigger();
    window->UserDisplayAction(2)->trigger();
    QStandardItemModel rows, plain;
    FillPaintModels(rows, plain);
    QTreeView paintView;
    paintView.resize(900, 1100);
    paintView.setModel(&rows);
    QxsDelegate delegate([](const QxsInstanceInfo* c) { delete c; }, &paintView);
    QStyledItemDelegate standard;
    for (bool compact : {false, true}) {
        if (ui->actionShow_Compact_View->isChecked() != compact)
            ui->actionShow_Compact_View->trigger();
        const int height = compact ? 26 : 70;
        double lookupsPerRow = 0;
        const bench::Rounds r = bench::Alternate(
            bench::kMinRounds,
            [&] {
                const uint64_t before = QxsDelegate::ServerLookups();
                const double ms = PaintRounds(delegate, rows, paintView, height);
                lookupsPerRow = static_cast<double>(QxsDelegate::ServerLookups() - before) /
                                (kPaints * kPaintRows);
                return ms;
            },
            [&] { return PaintRounds(standard, plain, paintView, height); });
        std::printf("painting %d rows x %d (%s): delegate %.1f ms, standard delegate %.1f ms, "
                    "state-store look-ups per painted row %.2f\n",
                    kPaintRows, kPaints, compact ? "compact" : "normal", bench::Median(r.ours),
                    bench::Median(r.base), lookupsPerRow);
        ok &= bench::RatioRow(std::string("list painting, ") + (compact ? "compact" : "normal") +
                                  " rows vs standard delegate",
                              r, "ms", bench::AtMost(5, "<= 5x"), "standard delegate");
    }
    paintView.setModel(nullptr);

    window.reset();
    return bench::ExitStatus(ok);
}
