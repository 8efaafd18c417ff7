// Computer list rows: one viewport of 15 computer rows painted 1,000 times by
// the list's row delegate, in normal and in compact view with device names,
// users and notes shown, against the toolkit's standard item delegate
// painting the same model (name and icon) in the same run; median of five
// rounds that alternate the two. Also prints the state-store look-ups per painted row and what
// those look-ups cost alone. Offscreen.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <algorithm>
#include <vector>

#include "BenchSupport.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "mainwindow/ComputerListRoles.h"
#include "mainwindow/QXC_MainWindow.h"
#include "mainwindow/QxsDelegate.h"
#include "ui_QXC_MainWindow.h"

namespace {

constexpr int kRows = 15;
constexpr int kPaints = 1000;
constexpr int kRounds = 5;
constexpr int kWidth = 640;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds to paint every row of the model `paints` times into one
// viewport-sized image; the first row is selected.
double PaintMs(QAbstractItemDelegate* delegate, QTreeView& view, QStandardItemModel& model) {
    QStyleOptionViewItem base;
    base.initFrom(&view);
    base.widget = &view;
    base.font = view.font();
    std::vector<QModelIndex> rows;
    std::vector<int> heights;
    int total = 0;
    for (int i = 0; i < model.rowCount(); ++i) {
        rows.push_back(model.index(i, 0));
        heights.push_back(delegate->sizeHint(base, rows.back()).height());
        total += heights.back();
    }
    QImage image(kWidth, total, QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer timer;
    timer.start();
    for (int n = 0; n < kPaints; ++n) {
        image.fill(Qt::white);
        QPainter painter(&image);
        int y = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            QStyleOptionViewItem option = base;
            option.state = QStyle::State_Enabled | QStyle::State_Active;
            if (i == 0)
                option.state |= QStyle::State_Selected;
            option.rect = QRect(0, y, kWidth, heights[i]);
            delegate->paint(&painter, option, rows[i]);
            y += heights[i];
        }
    }
    return timer.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string dir = bench::TempDir("computer-rows-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    if (auto settings = GetUserSettings().lock()) {
        // Nothing listens there: the window makes no request in this run.
        settings->SetValue("host-line", true);
        settings->SetValue("Url", QStringLiteral("https://127.0.0.1:9"));
        settings->Sync();
    }
    QApplication app(argc, argv);
    QXC_MainWindow window;
    auto data = GetClientData().lock();
    if (!data)
        return bench::kFailed;

    QStandardItemModel model;
    const QIcon icon(QStringLiteral(":/png/ServerList/PC_win.png"));
    std::vector<std::shared_ptr<ST_SERVERBASE>> records;
    for (int i = 0; i < kRows; ++i) {
        QxsInstanceInfo computer;
        computer.dev_uuid = "D-" + std::to_string(1000 + i);
        computer.name = "Computer " + std::to_string(i);
        computer.online = i % 3 != 0;
        computer.connected = i % 4 == 0;
        computer.os = static_cast<uint8_t>(2 + i % 5);
        auto* item = new QStandardItem(QString::fromStdString(computer.name));
        item->setIcon(icon);
        item->setData(QVariant::fromValue(computer), computerlist::QxsInstanceInfoRole);
        model.appendRow(item);
        auto record = std::make_shared<ST_SERVERBASE>();
        record->dev_uuid = computer.dev_uuid;
        record->name = computer.name;
        record->host_name = "host-" + std::to_string(i);
        record->logon_now = 1;
        record->logon_domain = "CORP";
        record->logon_user = "user" + std::to_string(i);
        record->note = "Rack " + std::to_string(i) + ", a note long enough to need cutting in compact rows";
        records.push_back(record);
    }
    data->UpdateServers(records);
    window.UpdateFavoriteComputers({"D-1001", "D-1004"}, true, false);

    QTreeView view;
    view.setModel(&model);
    view.resize(kWidth, 1100);
    auto* rows = new QxsDelegate([](const QxsInstanceInfo* c) { delete c; }, &view);
    QStyledItemDelegate standard;

    Ui::QXC_MainWindow& ui = *window.Form();
    auto set = [](QAction* action, bool on) {
        if (action->isChecked() != on)
            action->trigger();
    };
    set(ui.actionShow_Device_Name, true);
    set(ui.actionShow_Notes, true);
    set(ui.actionShow_Favorites, true);
    window.UserDisplayAction(2)->trigger();

    bool ok = true;
    for (bool compact : {false, true}) {
        set(ui.actionShow_Compact_View, compact);
        // One paint first, so both sides start with their images cached.
        PaintMs(rows, view, model);
        PaintMs(&standard, view, model);
        const uint64_t before = QxsDelegate::ServerLookups();
        const bench::Rounds r = bench::Alternate(
            kRounds, [&] { return PaintMs(rows, view, model); },
            [&] { return PaintMs(&standard, view, model); });
        const double lookups = double(QxsDelegate::ServerLookups() - before) /
                               (double(r.ours.size()) * kPaints * kRows);
        const char* name = compact ? "compact" : "normal";
        ok &= bench::RatioRow(std::string("paint 15 rows x 1000, ") + name + " view", r, "ms",
                              bench::AtMost(5, "<= 5x"), "standard delegate");
        std::printf("store look-ups per painted row (%s view): %.2f\n", name, lookups);
    }
    // What the one look-up per row costs on its own, for the same number of
    // rows as one view's 1,000 paints.
    {
        ClientDataServer record;
        std::vector<double> lookups;
        for (int r = 0; r < kRounds; ++r) {
            QElapsedTimer timer;
            timer.start();
            for (int n = 0; n < kPaints; ++n)
                for (int i = 0; i < kRows; ++i)
                    data->GetServerInfo(records[i]->dev_uuid, record);
            lookups.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::printf("of which the state-store look-ups alone: %.0f ms\n", Median(lookups));
    }
    return bench::ExitStatus(ok);
}
