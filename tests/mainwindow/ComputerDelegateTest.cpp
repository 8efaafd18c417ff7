// The computer list's row delegate against the real main window (its View
// options and favourites) and the cloud stand-in: rows painted into images
// and into a recording paint device, mouse events sent to editorEvent at
// computed positions, the star's request and the buttons' actions.
#include <QAction>
#include <QMenu>
#include <QApplication>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTest>
#include <QStandardItemModel>
#include <QTreeView>
#include <thread>

#include "GuiHeartbeat.h"
#include "MainWindowTestSupport.h"
#include "TestSupport.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "dialogs/SettingWindow.h"
#include "filemanager/FileTransferWindow.h"
#include "mainwindow/ComputerListRoles.h"
#include "mainwindow/QxsDelegate.h"
#include "Wait.h"

using namespace mwtest;

namespace {

// Drives the row delegate directly: a test adds computer rows to a model, sets the View options
// and stored records, then paints or sends mouse events and checks the outcome. Painting is judged
// by pixels, through Render, or by the texts and pixmaps that Record collects. Both, and the mouse
// helper, take their row rectangle from Option, so drawn positions and hit positions share one
// coordinate system. Option asks the delegate for the row height, so the view has to be set before
// a row is painted or clicked.
const QString kBullet = QStringLiteral(" \u2022 ");

// Records what a paint draws: texts with their pen colour and baseline
// start, pixmaps with their target rectangles.
class RecordingEngine : public QPaintEngine {
public:
    struct Text {
        QString text;
        QPointF at;
        QColor color;
    };
    struct Pixmap {
        QRectF at;
        QImage image;
    };
    // Claiming every feature keeps QPainter from emulating operations, so texts and pixmaps arrive
    // here as such and not broken down into other primitives.
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    // QPainter becomes active on the device only when this returns true; with false nothing would
    // be recorded.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    // The state holds valid values just for the parts flagged dirty, so the pen is read on
    // DirtyPen and kept. A text item brings no colour with it, which is why drawTextItem depends
    // on this copy.
    void updateState(const QPaintEngineState& state) override {
        if (state.state() & QPaintEngine::DirtyPen)
            pen_ = state.pen();
    }
    // The source rectangle is ignored: the whole pixmap is stored, so it can be compared with a
    // resource image even if a section was asked for.
    void drawPixmap(const QRectF& r, const QPixmap& pm, const QRectF&) override {
        pixmaps.push_back({r, pm.toImage()});
    }
    void drawTextItem(const QPointF& p, const QTextItem& item) override {
        texts.push_back({item.text(), p, pen_.color()});
    }
    // Rectangles and polygons are swallowed, so a row's background cannot be checked through a
    // recording; use Render for that.
    void drawRects(const QRectF*, int) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    Type type() const override { return QPaintEngine::User; }

    std::vector<Text> texts;
    std::vector<Pixmap> pixmaps;

private:
    QPen pen_;
};

// A paint device of fixed size, 2000 by 200 at 96 dpi, that holds no pixels. Fixed metrics keep
// text layout independent of the screen the test runs on.
class RecordingDevice : public QPaintDevice {
public:
    QPaintEngine* paintEngine() const override { return &engine; }
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
            case PdmWidth: return 2000;
            case PdmHeight: return 200;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY: return 96;
            case PdmDepth: return 32;
            case PdmNumColors: return INT_MAX;
            case PdmDevicePixelRatio: return 1;
            // Qt divides this metric by the same scale, so returning the scale itself means a
            // ratio of exactly 1.0.
            case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
            default: return 0;
        }
    }
    // Mutable because paintEngine is const but must hand out a pointer that can be written
    // through. The recording lives inside the device and ends with it.
    mutable RecordingEngine engine;
};

// Consecutive text items of one colour joined: what the row shows in which
// colour, in drawing order.
struct TextRun {
    QString text;
    QColor color;
    // Position of the run's first item; items joined later do not move it.
    qreal x;
    qreal y;
};
std::vector<TextRun> Runs(const std::vector<RecordingEngine::Text>& texts) {
    std::vector<TextRun> runs;
    for (const auto& t : texts) {
        if (!runs.empty() && runs.back().color == t.color && runs.back().y == t.at.y())
            runs.back().text += t.text;
        else
            runs.push_back({t.text, t.color, t.at.x(), t.at.y()});
    }
    return runs;
}

// Converts to the same format as Render's images and the recorded pixmaps, since the comparisons
// are between whole images. A path that does not load gives a null image.
QImage Resource(const QString& path) {
    QImage image(path);
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The image as it looks drawn on white.
QImage OnWhite(const QImage& image) {
    // Render also starts from white, so the see-through pixels of a picture blend to the same
    // values here as in a painted row.
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::white);
    QPainter p(&out);
    p.drawImage(0, 0, image);
    return out;
}

// The same id goes into a row and into its stored record; the rows in the tests are tied to their
// stored texts by it.
const char* const kUuidAlpha = "D-0001";
const char* const kUuidBeta = "D-0002";

// Fixture with a real main window, a tree view that is not shown unless a test shows it, and one
// group item that takes the computer rows. The view owns the model through its parent link, and
// the model owns the items, so the plain pointers are valid just while the view lives.
class ComputerDelegate : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        Hostline();
        // The same account name is used for the team records that SetFileFeature writes and
        // TearDown clears.
        settings()->SetValue("Account", "a@example.com");
        MakeWindow();
        // The lock turns the weak reference into a shared one that keeps the client data alive
        // until TearDown lets it go.
        data_ = GetClientData().lock();
        ASSERT_TRUE(data_);
        data_->ClearServers();
        SetFileFeature(true);
        model_ = new QStandardItemModel;
        view_ = std::make_unique<QTreeView>();
        view_->setHeaderHidden(true);
        view_->resize(640, 400);
        view_->setModel(model_);
        // From here on destroying the view destroys the model too, so it needs no delete of its
        // own.
        model_->setParent(view_.get());
        MakeDelegate();
        group_ = new QStandardItem(QStringLiteral("Lab (2)"));
        group_->setData(QStringLiteral("1"), computerlist::GroupIdRole);
        group_->setData(QStringLiteral("Lab"), computerlist::GroupNameRole);
        // This hint is the group row's height in the normal view; the compact view overrides it,
        // as the row height test shows.
        group_->setSizeHint(QSize(40, 40));
        model_->appendRow(group_);
    }
    // The view's delegate, made afresh; with `makeFileWindow`, the one that
    // makes its file windows.
    void MakeDelegate(QxsDelegate::FileWindowMaker makeFileWindow = {}) {
        // The old delegate is deleted last, after the view has taken the new one, so the view is
        // never left with a deleted delegate. On the first call it is null and the delete does
        // nothing. Signal spies and pressed or hover looks of the old delegate do not carry over.
        QxsDelegate* old = delegate_;
        delegate_ = new QxsDelegate(
            [this](const QxsInstanceInfo* computer) {
                // The pointer comes with ownership: wrapping it at once frees it with the fixture,
                // and the length of the list tells how many connections were asked for.
                connected_.push_back(std::unique_ptr<const QxsInstanceInfo>(computer));
            },
            view_.get(), std::move(makeFileWindow));
        view_->setItemDelegate(delegate_);
        delete old;
    }
    void TearDown() override {
        // The view goes before the client data and before the base class takes down the window,
        // because the delegate works with both.
        delegate_ = nullptr;
        view_.reset();
        // SetUp can stop at a failed assertion before the client data is fetched, and TearDown
        // still runs then, so null has to be handled.
        if (data_) {
            data_->ClearServers();
            data_->SetTeams("a@example.com", {});
        }
        data_.reset();
        MainWindowTest::TearDown();
    }

    void SetFileFeature(bool on) {
        TeamRecord main;
        main.kind = 1;
        main.name = "Team";
        main.role = "owner";
        // The delegate's file button depends on this flag, so switching it changes both the number
        // of buttons and their places.
        main.feature_json = on ? R"({"off_session_file":true})" : R"({"off_session_file":false})";
        data_->SetTeams("a@example.com", {main});
        // Reads the flag back, so a record that was not taken over fails here and not later as a
        // wrong button position. An ASSERT in a helper leaves just the helper; the calling test
        // goes on.
        ASSERT_EQ(data_->GetTeamFeatureBool(1, 11), on);
    }

    // A computer row below the group; returns its index.
    QModelIndex AddComputer(const std::string& uuid, const std::string& name, bool online,
                            bool connected = false, uint8_t os = 3) {
        QxsInstanceInfo computer;
        computer.dev_uuid = uuid;
        computer.name = name;
        computer.online = online;
        computer.connected = connected;
        computer.os = os;
        auto* item = new QStandardItem(QString::fromStdString(name));
        // The row carries its own copy of the computer, so later changes to the local object do
        // not reach it.
        item->setData(QVariant::fromValue(computer), computerlist::QxsInstanceInfoRole);
        item->setData(QString::fromStdString(name), computerlist::ItemNameRole);
        group_->appendRow(item);
        // A row under a collapsed group has no place in the view, so the group is opened after
        // each addition.
        view_->expandAll();
        // A plain index, not a persistent one: it is good until rows are removed or moved, which
        // is why tests that remove rows add and fetch them anew.
        return item->index();
    }
    // The store's record of a computer: host name, logon state and note.
    void Store(const std::string& uuid, const std::string& host, int logonNow,
               const std::string& domain, const std::string& user, const std::string& note) {
        ST_SERVERBASE record;
        record.dev_uuid = uuid;
        // Deliberately different from the name in the row, so a test that expects "Alpha" also
        // shows that the title comes from the row and not from the store.
        record.name = "stored " + uuid;
        record.host_name = host;
        record.logon_now = logonNow;
        record.logon_domain = domain;
        record.logon_user = user;
        record.note = note;
        record.online = 1;
        ASSERT_TRUE(data_->UpdateServers({std::make_shared<ST_SERVERBASE>(record)}));
    }

    // Sets the options through the window's own menu actions, as a user would, then reads each one
    // back through the window's getters. Earlier settings do not matter, since all five options
    // are given.
    void SetView(bool compact, bool device, int userMode, bool notes, bool favorites) {
        auto set = [](QAction* action, bool on) {
            // Triggering a checkable action flips it, so it is triggered just when its state
            // differs from the wanted one.
            if (action->isChecked() != on)
                action->trigger();
        };
        set(ui().actionShow_Compact_View, compact);
        set(ui().actionShow_Device_Name, device);
        set(ui().actionShow_Notes, notes);
        set(ui().actionShow_Favorites, favorites);
        window_->UserDisplayAction(userMode)->trigger();
        ASSERT_EQ(window_->ViewCompact(), compact);
        ASSERT_EQ(window_->ViewDeviceName(), device);
        ASSERT_EQ(window_->ViewUserDisplayMode(), userMode);
        ASSERT_EQ(window_->ViewNotes(), notes);
        ASSERT_EQ(window_->ViewFavorites(), favorites);
    }

    // Builds the option a view would pass for a row placed at the origin, so event positions and
    // drawing positions can be given in row coordinates. A width of 600 puts the rectangle's right
    // edge at 599.
    QStyleOptionViewItem Option(const QModelIndex& index, int width, bool selected) {
        QStyleOptionViewItem option;
        option.initFrom(view_.get());
        // Replaces the state taken from the widget, which depends on focus and visibility and
        // would make the painting vary between runs.
        option.state = QStyle::State_Enabled | QStyle::State_Active;
        if (selected)
            option.state |= QStyle::State_Selected;
        option.widget = view_.get();
        // Tests that work out text widths measure with this same font.
        option.font = font_;
        // Fixed colours, because the expected text colours, full black and half-transparent black,
        // are derived from this palette entry.
        option.palette.setColor(QPalette::Text, Qt::black);
        option.palette.setColor(QPalette::Highlight, QColor(204, 228, 247));
        // The height follows the current view, 70 for a normal computer row and 26 for a compact
        // one, so an option made before SetView would be out of date.
        const int height = delegate_->sizeHint(option, index).height();
        option.rect = QRect(0, 0, width, height);
        return option;
    }
    QImage Render(const QModelIndex& index, int width = 600, bool selected = false) {
        const QStyleOptionViewItem option = Option(index, width, selected);
        QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
        // An opaque white ground stands in for the view's background and makes the result
        // comparable with OnWhite.
        image.fill(Qt::white);
        QPainter painter(&image);
        delegate_->paint(&painter, option, index);
        return image;
    }
    std::unique_ptr<RecordingDevice> Record(const QModelIndex& index, int width = 600,
                                            bool selected = false) {
        // The device sits on the heap because the painter is still active when the return value is
        // formed; handing over the pointer leaves the device where the painter knows it.
        auto device = std::make_unique<RecordingDevice>();
        QPainter painter(device.get());
        delegate_->paint(&painter, Option(index, width, selected), index);
        return device;
    }
    // The pixmaps one paint of the row drew, as a value: a loop over a
    // member of Record's result would outlive the recording it reads.
    std::vector<RecordingEngine::Pixmap> Pixmaps(const QModelIndex& index, int width = 600,
                                                 bool selected = false) {
        return Record(index, width, selected)->engine.pixmaps;
    }
    void Select(const QModelIndex& index) {
        // Replaces the earlier selection, so one row at a time is selected and has buttons.
        view_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    }
    // Sends a mouse event at `p` (row coordinates) through editorEvent.
    bool Mouse(QEvent::Type type, const QModelIndex& index, QPoint p, int width = 600) {
        // Selection is left out of the option on purpose. Button hits still work after Select, so
        // for events it is the view's selection that counts, while painting goes by the option's
        // selected flag.
        const QStyleOptionViewItem option = Option(index, width, false);
        QMouseEvent event(type, p, Qt::LeftButton,
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          Qt::NoModifier);
        // Passes the source model, which fits indexes from AddComputer. Indexes of a proxy model
        // need that proxy here, as the sort test does with its own events.
        return delegate_->editorEvent(&event, model_, option, index);
    }
    bool Click(const QModelIndex& index, QPoint p) {
        // Both events are sent before the results are combined; joining the calls directly with &&
        // would skip the release after an unhandled press.
        const bool pressed = Mouse(QEvent::MouseButtonPress, index, p);
        const bool released = Mouse(QEvent::MouseButtonRelease, index, p);
        return pressed && released;
    }

    std::shared_ptr<ClientData> data_;
    QStandardItemModel* model_ = nullptr;
    std::unique_ptr<QTreeView> view_;
    QxsDelegate* delegate_ = nullptr;
    QStandardItem* group_ = nullptr;
    // Computers handed to the connect function, oldest first.
    std::vector<std::unique_ptr<const QxsInstanceInfo>> connected_;
    QFont font_{QStringLiteral("DejaVu Sans"), 10};
};

// Goes through all os codes, states and both row heights, checking the chosen path and then the
// pixels of the painted row, so a right path drawn at a wrong place or scale fails too.
TEST_F(ComputerDelegate, PlatformImageByOsStateAndRowHeight) {
    struct Case {
        int os;
        const char* normal;
        const char* compact;
    };
    // Codes 0, 1, 5 and 7 draw the Windows pictures.
    const Case cases[] = {{0, "PC_win", "mini_pc_win"},   {1, "PC_win", "mini_pc_win"},
                          {2, "android_icon", "mini_android_icon"},
                          {3, "PC_win", "mini_pc_win"},   {4, "PC_mac", "mini_pc_mac"},
                          {5, "PC_win", "mini_pc_win"},   {6, "pc_linux", "mini_pc_linux"},
                          {7, "PC_win", "mini_pc_win"}};
    struct State {
        bool online;
        bool connected;
        const char* suffix;
    };
    // Offline shows the off picture whatever the connected flag says.
    const State states[] = {{true, false, ""}, {true, true, "(on)"}, {false, false, "(off)"},
                            {false, true, "(off)"}};
    // Every candidate picture differs from the others, so a match names it.
    std::set<QByteArray> distinct;
    int files = 0;
    for (const char* base : {"PC_win", "PC_mac", "pc_linux", "android_icon", "mini_pc_win",
                             "mini_pc_mac", "mini_pc_linux", "mini_android_icon"})
        for (const char* suffix : {"", "(on)", "(off)"}) {
            const QImage image = Resource(QStringLiteral(":/png/ServerList/%1%2.png").arg(base, suffix));
            ASSERT_FALSE(image.isNull()) << base << suffix;
            // The set keeps a copy of the raw pixels, so two equal pictures collapse into one
            // entry. Eight bases with three suffixes give 24 files, and the set must reach the
            // same number.
            distinct.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()),
                                       int(image.sizeInBytes())));
            ++files;
        }
    EXPECT_EQ(int(distinct.size()), files);

    for (bool compact : {false, true}) {
        SetView(compact, false, 0, false, true);
        for (const Case& c : cases)
            for (const State& s : states) {
                // Both offline states have the suffix "(off)" and so share an id, such as
                // "D-3(off)"; the row is removed at the end of each round, so they never stand in
                // the list together.
                const std::string uuid = "D-" + std::to_string(c.os) + s.suffix;
                const QModelIndex index = AddComputer(uuid, "Box", s.online, s.connected, c.os);
                const QString file =
                    QStringLiteral("%1%2.png").arg(compact ? c.compact : c.normal, s.suffix);
                SCOPED_TRACE(file.toStdString() + " os " + std::to_string(c.os));
                EXPECT_EQ(QxsDelegate::PlatformIconPath(c.os, s.online, s.connected, compact),
                          ":/png/ServerList/" + file);
                // The painted row is opaque, so the expected picture has to be laid on white
                // before the two can be equal.
                const QImage expected = OnWhite(Resource(":/png/ServerList/" + file));
                ASSERT_EQ(expected.size(), compact ? QSize(30, 24) : QSize(70, 62));
                const QImage row = Render(index);
                ASSERT_EQ(row.height(), compact ? 26 : 70);
                // The vertical middle in whole pixels: (70 - 1) / 2 is 34 and a 62 high picture
                // starts at 34 - 31 = 3; in a compact row (26 - 1) / 2 is 12 and a 24 high picture
                // starts at 0.
                const int cy = (row.height() - 1) / 2;
                // Cuts out the picture's place, 8 pixels from the left edge, at full size; a shift
                // of one pixel or any scaling breaks the equality.
                const QImage drawn =
                    row.copy(8, cy - expected.height() / 2, expected.width(), expected.height());
                EXPECT_EQ(drawn, expected);
                group_->removeRow(index.row());
            }
    }
}

// Computer rows change from 70 to 26 in the compact view, and the group row from its own hint of
// 40 to the same 26. Group rows otherwise get neither pictures nor mouse handling from the
// delegate.
TEST_F(ComputerDelegate, RowHeightsAndGroupRowsKeepTheStandardLook) {
    const QModelIndex computer = AddComputer(kUuidAlpha, "Alpha", true);
    const QModelIndex group = group_->index();
    QStyleOptionViewItem option = Option(computer, 600, false);
    // The width comes from the view, 640 here, and not from the 600 wide option rectangle.
    EXPECT_EQ(delegate_->sizeHint(option, computer), QSize(view_->width(), 70));
    EXPECT_EQ(delegate_->sizeHint(option, group).height(), 40);
    SetView(true, false, 0, false, true);
    EXPECT_EQ(delegate_->sizeHint(option, computer).height(), 26);
    EXPECT_EQ(delegate_->sizeHint(option, group).height(), 26);

    // A group row is drawn by the standard delegate: its title, no pictures.
    const auto recorded = Record(group);
    EXPECT_TRUE(recorded->engine.pixmaps.empty());
    ASSERT_FALSE(recorded->engine.texts.empty());
    EXPECT_EQ(Runs(recorded->engine.texts)[0].text, "Lab (2)");
    // And no event on it is handled: no star, no buttons.
    Select(group);
    for (QPoint p : {QPoint(16 + 70, 12), QPoint(599 - 90 + 4, 12)}) {
        EXPECT_FALSE(Mouse(QEvent::MouseButtonPress, group, p));
        EXPECT_FALSE(Mouse(QEvent::MouseButtonRelease, group, p));
    }
    // Events on a group row must not leave a pressed look behind either.
    EXPECT_EQ(delegate_->PressedRegion(group), QxsDelegate::kNone);
    EXPECT_TRUE(window_->Favorites().empty());
}

// Each case stores a record, sets the view and compares the text runs of one painted row, colour
// by colour, with the expected ones. The note, when there is one, is either a run on the title's
// baseline or a line of its own below it.
TEST_F(ComputerDelegate, TextsByViewOptions) {
    const QColor normal(Qt::black);
    QColor dim(Qt::black);
    // Secondary texts use the normal text colour at half opacity, 128 of 255, so they follow the
    // palette.
    dim.setAlpha(128);
    const QColor green(0, 128, 0);
    struct Case {
        const char* name;
        bool compact, device;
        int userMode;
        bool notes;
        std::string domain;
        int logonNow;
        std::vector<std::pair<QString, QColor>> runs;  // title line
        QString noteLine;                               // "" none
        const char* userIcon;                           // nullptr: no icon
    };
    // With user display on and nobody logged on, the stored user name is hidden but the offline
    // icon is still drawn; with user display off there is neither text nor icon. The row's text is
    // "Alpha" throughout, with the bracket, user and note appended in that order.
    const std::vector<Case> cases = {
        {"nothing shown", false, false, 0, false, "CORP", 1, {{"Alpha", normal}}, "", nullptr},
        {"device name, bracket dim", false, true, 0, false, "CORP", 1,
         {{"Alpha ", normal}, {"(alpha-host)", dim}}, "", nullptr},
        {"user only", false, false, 1, false, "CORP", 1,
         {{"Alpha", normal}, {kBullet + "alice", green}}, "", "user_online"},
        {"domain and user", false, false, 2, false, "CORP", 1,
         {{"Alpha", normal}, {kBullet + "CORP\\alice", green}}, "", "user_online"},
        {"empty domain gives the user alone", false, false, 2, false, "", 1,
         {{"Alpha", normal}, {kBullet + "alice", green}}, "", "user_online"},
        {"nobody logged on", false, false, 2, false, "CORP", 0, {{"Alpha", normal}}, "",
         "user_offline"},
        {"device and user", false, true, 1, false, "CORP", 1,
         {{"Alpha ", normal}, {"(alpha-host)", dim}, {kBullet + "alice", green}}, "",
         "user_online"},
        {"note line in normal rows", false, false, 0, true, "CORP", 1, {{"Alpha", normal}},
         "Rack 4", nullptr},
        {"inline note in compact rows", true, false, 0, true, "CORP", 1,
         {{"Alpha", normal}, {kBullet + "Rack 4", dim}}, "", nullptr},
        {"compact device, user and note", true, true, 1, true, "CORP", 1,
         {{"Alpha ", normal},
          {"(alpha-host)", dim},
          {kBullet + "alice", green},
          {kBullet + "Rack 4", dim}},
         "", "user_online"},
    };
    const QModelIndex index = AddComputer(kUuidAlpha, "Alpha", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is written again under the same id for each case, since logon state and
        // domain differ between cases; this has to come before the painting that reads it.
        Store(kUuidAlpha, "alpha-host", c.logonNow, c.domain, "alice", "Rack 4");
        SetView(c.compact, c.device, c.userMode, c.notes, true);
        const auto recorded = Record(index);
        std::vector<TextRun> runs = Runs(recorded->engine.texts);
        std::vector<TextRun> title, note;
        // Runs on the baseline of the first run go to the title until one lies on another
        // baseline; that one and whatever follows go to the note. Runs at y 30, 30 and 50 give two
        // title runs and one note run.
        for (const TextRun& r : runs)
            (note.empty() && (title.empty() || r.y == title.front().y) ? title : note).push_back(r);
        ASSERT_EQ(title.size(), c.runs.size()) << runs[0].text.toStdString();
        for (size_t i = 0; i < title.size(); ++i) {
            EXPECT_EQ(title[i].text, c.runs[i].first) << i;
            EXPECT_EQ(title[i].color, c.runs[i].second) << i;
        }
        if (c.noteLine.isEmpty()) {
            EXPECT_TRUE(note.empty());
        } else {
            ASSERT_EQ(note.size(), 1u);
            EXPECT_EQ(note[0].text, c.noteLine);
            EXPECT_EQ(note[0].color, dim);
            // y grows downwards, so a greater baseline means that the note stands below the title.
            EXPECT_GT(note[0].y, title[0].y);
        }
        // Pictures: platform, star, then the user icon when shown (and the
        // note icon on a note line).
        const QImage online = Resource(":/png/ServerList/user_online.png");
        const QImage offline = Resource(":/png/ServerList/user_offline.png");
        int userIcons = 0;
        for (const auto& p : recorded->engine.pixmaps) {
            // A pixmap may come back in another pixel format, so it is converted before it is
            // compared with the resource images.
            const QImage image = p.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (image == online || image == offline) {
                ++userIcons;
                // An icon where none is expected stops the test here, before the null name would
                // be turned into a string.
                ASSERT_NE(c.userIcon, nullptr);
                EXPECT_EQ(image, std::string(c.userIcon) == "user_online" ? online : offline);
            }
        }
        // Counting also catches an icon that is missing, which the loop alone would pass over.
        EXPECT_EQ(userIcons, c.userIcon ? 1 : 0);
    }
}

// Every option is switched on, yet without a record there is just the row's own name: no bracket,
// user or note. The user icon is still drawn, in its offline form.
TEST_F(ComputerDelegate, ComputerUnknownToTheStoreShowsNoStoredTexts) {
    const QModelIndex index = AddComputer("D-UNKNOWN", "Ghost", true);
    SetView(false, true, 2, true, true);
    // The counter runs on through the whole program, so only the difference between two readings
    // means anything.
    const uint64_t before = QxsDelegate::ServerLookups();
    const auto recorded = Record(index);
    // A search that finds nothing still counts as one, and it is not repeated for each text that
    // wanted the record.
    EXPECT_EQ(QxsDelegate::ServerLookups() - before, 1u);
    const std::vector<TextRun> runs = Runs(recorded->engine.texts);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, "Ghost");
    const QImage offline = Resource(":/png/ServerList/user_offline.png");
    bool sawOffline = false;
    for (const auto& p : recorded->engine.pixmaps)
        sawOffline |= p.image.convertToFormat(QImage::Format_ARGB32_Premultiplied) == offline;
    EXPECT_TRUE(sawOffline);
}

// Painting needs the device name, user and note from the same record, and must fetch it once per
// row and not once per text.
TEST_F(ComputerDelegate, OneStoreLookUpPerPaintedRow) {
    const QModelIndex index = AddComputer(kUuidAlpha, "Alpha", true);
    Store(kUuidAlpha, "alpha-host", 1, "CORP", "alice", "Rack 4");
    SetView(false, true, 2, true, true);
    const uint64_t before = QxsDelegate::ServerLookups();
    for (int i = 0; i < 5; ++i)
        Record(index, 600, true);
    // Record also asks for the size hint before it paints, so five look-ups for five rounds mean
    // that the height is found without one.
    EXPECT_EQ(QxsDelegate::ServerLookups() - before, 5u);
}

// In a compact row the title, user and note share one line. When space runs out the note is
// shortened first and the name and user stay whole; with still less space the note goes
// completely.
TEST_F(ComputerDelegate, CompactRowCutsTheNoteBeforeTheUser) {
    const QModelIndex index = AddComputer(kUuidAlpha, "Alpha", true);
    const std::string note = "A long note about the rack, the room and the people who use it";
    Store(kUuidAlpha, "", 1, "CORP", "alice", note);
    SetView(true, false, 2, true, true);
    const QFontMetrics metrics(font_);
    // Wide enough for the user text and a little of the note, not for all.
    const int x = 8 + 30 + 8 + 16 + 8 + 16 + 8;
    const QString head = "Alpha" + kBullet + "CORP\\alice" + kBullet;
    // The measured head plus "A long" fits, and the extra 40 leaves room for the ellipsis and the
    // right margin, but far less than the rest of the note needs.
    const int width = x + metrics.horizontalAdvance(head) + metrics.horizontalAdvance("A long") + 40;
    const auto recorded = Record(index, width);
    QString shown;
    for (const TextRun& r : Runs(recorded->engine.texts))
        shown += r.text;
    EXPECT_TRUE(shown.startsWith(head)) << shown.toStdString();
    // Character 2026 is the ellipsis; the line ending in it shows that the note was shortened and
    // not just clipped at the edge.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LT(shown.size(), (head + QString::fromStdString(note)).size());

    // Too narrow even for the head: name and user, elided, no note.
    const auto narrow = Record(index, x + metrics.horizontalAdvance("Alpha" + kBullet) + 20);
    QString cut;
    for (const TextRun& r : Runs(narrow->engine.texts))
        cut += r.text;
    EXPECT_TRUE(cut.startsWith("Alpha")) << cut.toStdString();
    // The word "rack" occurs in the note and nowhere else in the row, so it serves as the sign
    // that a piece of the note was drawn.
    EXPECT_FALSE(cut.contains("rack"));
}

TEST_F(ComputerDelegate, ButtonsOnTheSelectedRowOnly) {
    const QModelIndex index = AddComputer(kUuidAlpha, "Alpha", true);
    const QImage connect = Resource(":/png/ServerList/Buttons/connection(normal).png");
    const QImage file = Resource(":/png/ServerList/Buttons/file_icon(normal).png");
    const QImage info = Resource(":/png/ServerList/Buttons/settings(normal).png");
    // Paints the row and returns the x position and kind of each button picture in drawing order.
    // Selection goes in through the paint option, so the view's own selection plays no part.
    auto buttons = [&](bool selected) {
        std::vector<std::pair<int, int>> found;  // x, which
        for (const auto& p : Pixmaps(index, 600, selected)) {
            const QImage image = p.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            // Names a picture by its pixels: 0 connect, 1 file transfer, 2 information, and -1 for
            // others such as the platform picture or the star.
            const int which = image == connect ? 0 : image == file ? 1 : image == info ? 2 : -1;
            if (which >= 0) {
                EXPECT_EQ(p.at.size(), QSizeF(24, 24));
                // The buttons are centred on the row's middle: (70 - 1) / 2 is 34, less half of 24
                // gives a top edge at 22.
                EXPECT_EQ(int(p.at.y()), (70 - 1) / 2 - 12);
                found.push_back({int(p.at.x()), which});
            }
        }
        return found;
    };
    const int R = 599;
    // The buttons start at 509, 539 and 569. The step of 30 is the 24 pixel button and a gap of 6,
    // counted from the right edge.
    EXPECT_EQ(buttons(true),
              (std::vector<std::pair<int, int>>{{R - 90, 0}, {R - 60, 1}, {R - 30, 2}}));
    EXPECT_TRUE(buttons(false).empty());
    // Without the feature the file button is gone and the connect button moves right into its slot
    // at 539, so no hole remains.
    SetFileFeature(false);
    EXPECT_EQ(buttons(true), (std::vector<std::pair<int, int>>{{R - 60, 0}, {R - 30, 2}}));
}

// Presses at a computed point and checks the recorded region, then releases at the same point and
// checks which signal came. Each case uses a new row, so no pressed look is carried from one to
// the next.
TEST_F(ComputerDelegate, HitRegionsThroughEditorEvent) {
    struct Case {
        const char* name;
        bool fileFeature;
        bool favorites;
        bool selected;
        QPoint at;
        int pressed;  // region the press records (kNone when not handled)
        bool handled;
    };
    const int R = 599, cy = (70 - 1) / 2;
    const int iw = 70;
    // The star is 16 wide and starts at 86, after a margin of 8, the 70 wide picture and a gap of
    // 8, so its middle is at 94.
    const QPoint star(16 + iw + 8, cy);
    // The misses lie close to the edges: the connect button covers x 509 to 532 and starts at y
    // 22, so x 535 falls in the gap before the next button at 539, and y 21 is one pixel too high.
    // Without the file button x 521 hits nothing, because the strip then starts at 539.
    const std::vector<Case> cases = {
        {"star", true, true, false, star, QxsDelegate::kStar, true},
        {"star column off", true, false, false, star, QxsDelegate::kNone, false},
        {"connect", true, true, true, {R - 90 + 12, cy}, QxsDelegate::kConnect, true},
        {"file", true, true, true, {R - 60 + 12, cy}, QxsDelegate::kFileTransfer, true},
        {"info", true, true, true, {R - 30 + 12, cy}, QxsDelegate::kInformation, true},
        {"connect without file", false, true, true, {R - 60 + 12, cy}, QxsDelegate::kConnect,
         true},
        {"info without file", false, true, true, {R - 30 + 12, cy}, QxsDelegate::kInformation,
         true},
        {"left of the strip without file", false, true, true, {R - 90 + 12, cy},
         QxsDelegate::kNone, false},
        {"gap between buttons", true, true, true, {R - 90 + 26, cy}, QxsDelegate::kNone, false},
        {"above the buttons", true, true, true, {R - 90 + 12, cy - 13}, QxsDelegate::kNone,
         false},
        {"unselected row's button", true, true, false, {R - 90 + 12, cy}, QxsDelegate::kNone,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QModelIndex index = AddComputer(kUuidAlpha, "Alpha", true);
        SetFileFeature(c.fileFeature);
        SetView(false, false, 0, false, c.favorites);
        if (c.selected)
            Select(index);
        else
            view_->selectionModel()->clearSelection();
        // The spies are made per case, so their counts start at zero each time.
        QSignalSpy connects(delegate_, &QxsDelegate::connection_signal);
        QSignalSpy files(delegate_, &QxsDelegate::file_transfer_signal);
        QSignalSpy infos(delegate_, &QxsDelegate::information_signal);
        // The return value says whether the delegate used the event; a false one leaves the event
        // to the view.
        EXPECT_EQ(Mouse(QEvent::MouseButtonPress, index, c.at), c.handled);
        EXPECT_EQ(delegate_->PressedRegion(index), c.pressed);
        // A release on the star would change the favourite and send a request to the service,
        // which has tests of its own, so star cases end with the press.
        if (c.pressed != QxsDelegate::kStar) {
            Mouse(QEvent::MouseButtonRelease, index, c.at);
            EXPECT_EQ(connects.count(), c.pressed == QxsDelegate::kConnect ? 1 : 0);
            EXPECT_EQ(files.count(), c.pressed == QxsDelegate::kFileTransfer ? 1 : 0);
            EXPECT_EQ(infos.count(), c.pressed == QxsDelegate::kInformation ? 1 : 0);
            for (QSignalSpy* spy : {&connects, &files, &infos}) {
                if (!spy->isEmpty()) {
                    // The signal's argument must be the pressed row, because the receivers act on
                    // that index.
                    EXPECT_EQ(spy->front().front().value<QModelIndex>(), index);
                }
            }
        }
        // Takes the row away together with any pressed look, such as the one a star case leaves
        // behind.
        group_->removeRows(0, group_->rowCount());
    }
}

// The delegate learns about the mouse through the events of each row alone. Leaving a row sends
// that row nothing, so its hover or pressed look remains until an event of its own changes it.
TEST_F(ComputerDelegate, PressedAndHoverLooksStayUntilTheirRowSeesEvents) {
    const QModelIndex alpha = AddComputer(kUuidAlpha, "Alpha", true);
    const QModelIndex beta = AddComputer(kUuidBeta, "Beta", true);
    Select(alpha);
    const int R = 599, cy = 34;
    const QPoint connect(R - 90 + 12, cy);
    QSignalSpy connects(delegate_, &QxsDelegate::connection_signal);

    // Hover a button, then move straight onto another row: the look stays.
    EXPECT_TRUE(Mouse(QEvent::MouseMove, alpha, connect));
    EXPECT_EQ(delegate_->HoverRegion(alpha), QxsDelegate::kConnect);
    // The event belongs to Beta and finds no button there, so it is not used, and Alpha's entry is
    // left alone.
    EXPECT_FALSE(Mouse(QEvent::MouseMove, beta, QPoint(300, cy)));
    EXPECT_EQ(delegate_->HoverRegion(alpha), QxsDelegate::kConnect);
    const QImage hover = Resource(":/png/ServerList/Buttons/connection(hover).png");
    bool hoverDrawn = false;
    for (const auto& p : Pixmaps(alpha, 600, true))
        hoverDrawn |= p.image.convertToFormat(QImage::Format_ARGB32_Premultiplied) == hover;
    EXPECT_TRUE(hoverDrawn);
    // Back on the row away from the buttons: the look goes.
    EXPECT_FALSE(Mouse(QEvent::MouseMove, alpha, QPoint(300, cy)));
    EXPECT_EQ(delegate_->HoverRegion(alpha), QxsDelegate::kNone);

    // Press on a button, release elsewhere: nothing emitted, pressed look kept.
    EXPECT_TRUE(Mouse(QEvent::MouseButtonPress, alpha, connect));
    // The release must hit the region that was pressed to count as a click; elsewhere it is not
    // handled and does not clear the entry.
    EXPECT_FALSE(Mouse(QEvent::MouseButtonRelease, alpha, QPoint(300, cy)));
    EXPECT_EQ(connects.count(), 0);
    EXPECT_EQ(delegate_->PressedRegion(alpha), QxsDelegate::kConnect);
    // The pressed look uses the picture with the suffix "(disabled)"; there is no separate pressed
    // file in this check.
    const QImage pressed = Resource(":/png/ServerList/Buttons/connection(disabled).png");
    bool pressedDrawn = false;
    for (const auto& p : Pixmaps(alpha, 600, true))
        pressedDrawn |= p.image.convertToFormat(QImage::Format_ARGB32_Premultiplied) == pressed;
    EXPECT_TRUE(pressedDrawn);
    // A release with no pressed entry is swallowed.
    EXPECT_TRUE(Click(alpha, connect));
    // The full click emits once and clears the pressed entry. The lone release that follows is
    // reported as handled, but has no entry to act on, so the count stays at one.
    EXPECT_EQ(connects.count(), 1);
    EXPECT_TRUE(Mouse(QEvent::MouseButtonRelease, alpha, connect));
    EXPECT_EQ(connects.count(), 1);

    // The star: pressed and released outside keeps its "click" look.
    const QPoint star(16 + 70 + 8, cy);
    EXPECT_TRUE(Mouse(QEvent::MouseButtonPress, beta, star));
    EXPECT_FALSE(Mouse(QEvent::MouseButtonRelease, beta, QPoint(300, cy)));
    EXPECT_EQ(delegate_->PressedRegion(beta), QxsDelegate::kStar);
    const QImage click = Resource(":/png/ServerList/list_favorite_off(click).png");
    bool clickDrawn = false;
    for (const auto& p : Pixmaps(beta))
        clickDrawn |= p.image.convertToFormat(QImage::Format_ARGB32_Premultiplied) == click;
    EXPECT_TRUE(clickDrawn);
    // Letting go outside the star leaves the favourites as they were.
    EXPECT_TRUE(window_->Favorites().empty());
}

// A double-click anywhere on an online row except the star connects to it through the connect
// function, which receives a computer object of its own each time.
TEST_F(ComputerDelegate, DoubleClickConnectsOnlineComputersWithAFreshCopy) {
    const QModelIndex online = AddComputer(kUuidAlpha, "Alpha", true, false, 6);
    const QModelIndex offline = AddComputer(kUuidBeta, "Beta", false);
    const int cy = 34;
    for (const QModelIndex& index : {online, offline}) {
        Select(index);
        // The result is false even where a connection is made, so the view still gets the event;
        // the effect is seen in the list of connected computers.
        EXPECT_FALSE(Mouse(QEvent::MouseButtonDblClick, index, QPoint(300, cy)));
    }
    ASSERT_EQ(connected_.size(), 1u);
    EXPECT_EQ(connected_[0]->dev_uuid, kUuidAlpha);
    // The os value was given to the row and must survive in the copy handed over.
    EXPECT_EQ(connected_[0]->os, 6);
    // Over a button too; each call gets its own copy.
    Select(online);
    // x 581 lies on the information button, which covers 569 to 592.
    EXPECT_FALSE(Mouse(QEvent::MouseButtonDblClick, online, QPoint(599 - 30 + 12, cy)));
    ASSERT_EQ(connected_.size(), 2u);
    // Ownership passes with each call, so handing out the same object twice would free it twice.
    EXPECT_NE(connected_[0].get(), connected_[1].get());
    // Not on the star: that is the star's.
    EXPECT_TRUE(Mouse(QEvent::MouseButtonDblClick, online, QPoint(16 + 70 + 8, cy)));
    EXPECT_EQ(connected_.size(), 2u);
}

// Follows the star through adding, removing and a refused update. The favourite changes at the
// click itself, the request follows on a worker, and a refusal reverses the change.
TEST_F(ComputerDelegate, StarTogglesFavouriteAndTellsTheService) {
    const QModelIndex index = AddComputer(kUuidAlpha, "Alpha", true);
    const QPoint star(16 + 70 + 8, 34);
    const std::string path = kApi + "/user/preference";
    // The favourite changes on the release, not on the press, and the release also clears the
    // pressed entry.
    EXPECT_TRUE(Click(index, star));
    // At once, before the service answers.
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 1u);
    EXPECT_TRUE(index.data(computerlist::FavoriteRole).toBool());
    EXPECT_EQ(delegate_->PressedRegion(index), QxsDelegate::kNone);
    // The request leaves from a worker, so the log has to be waited for. The assertion protects
    // the indexing of the log below.
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 1; }));
    QJsonObject request = cloud_->LogOf(path)[0];
    EXPECT_EQ(request.value("method").toString(), "PUT");
    EXPECT_EQ(cloudtest::QueryValue(request, "add_favor_computers"), kUuidAlpha);
    // The star takes the next click once the service has answered.
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
    // The workers being idle does not mean that the GUI thread has dealt with the outcome; the
    // short pump gives events already queued for it the chance to run.
    Pump(20);
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 1u);

    // A second click removes it.
    EXPECT_TRUE(Click(index, star));
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 0u);
    EXPECT_FALSE(index.data(computerlist::FavoriteRole).toBool());
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 2; }));
    // Removing uses the same path with another query key, so the key has to be checked and not
    // just the number of requests.
    EXPECT_EQ(cloudtest::QueryValue(cloud_->LogOf(path)[1], "rm_favor_computers"), kUuidAlpha);
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
    Pump(20);

    // A refused update takes the star back.
    cloudtest::QueuedReply refused;
    // The reply is matched to the next PUT on this path, so it must be queued before the click
    // that causes the request.
    refused.method = "PUT";
    refused.path = path;
    refused.status = 500;
    refused.body = R"({"result":50000,"messages":["no"]})";
    cloud_->Queue(refused);
    EXPECT_TRUE(Click(index, star));
    // The star is set before the refusal arrives, so this check has to come straight after the
    // click.
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 1u);
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 3; }));
    // The reversal happens when the answer has been handled, at an unknown moment, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return window_->Favorites().count(kUuidAlpha) == 0; }));
    const QImage off = Resource(":/png/ServerList/list_favorite_off(normal).png");
    bool offDrawn = false;
    for (const auto& p : Pixmaps(index))
        offDrawn |= p.image.convertToFormat(QImage::Format_ARGB32_Premultiplied) == off;
    EXPECT_TRUE(offDrawn);
    // Error boxes shown for the refusal are closed, so none stays open after this test.
    for (ErrorDialog* box : ErrorBoxes())
        box->close();
}

// The service holds its answer until the test lets it go: the star changes
// at once, the GUI thread does not wait for the request, and the star takes
// no second click until the answer came.
TEST_F(ComputerDelegate, StarRequestWaitsOnAWorkerNotTheGuiThread) {
    const QModelIndex index = AddComputer(kUuidAlpha, "Alpha", true);
    const QPoint star(16 + 70 + 8, 34);
    const std::string path = kApi + "/user/preference";
    cloudtest::QueuedReply held;
    held.method = "PUT";
    held.path = path;
    held.body = R"({"result":20200})";
    // The answer is held under this label until Release is called with the same one.
    held.hold = "star";
    cloud_->Queue(held);
    // Started before the click, so a request made inside the click handler would show as a gap
    // too.
    testsupport::GuiHeartbeat beat;
    EXPECT_TRUE(Click(index, star));
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 1u);
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 1; }));
    // A second click while the service has not answered changes nothing.
    EXPECT_TRUE(Click(index, star));
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 1u);
    // Runs the event loop for longer than the stall limit while the answer is still held. A GUI
    // thread that waited for it would leave a gap beyond the limit.
    Pump(static_cast<int>(testsupport::kStallLimitMs) + 500);
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    cloud_->Release("star");
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
    Pump(50);
    // Still one request: the click made in the meantime was dropped and not saved up for later.
    EXPECT_EQ(cloud_->LogOf(path).size(), 1u);
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 1u);
    // Answered: the star takes clicks again.
    EXPECT_TRUE(Click(index, star));
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 0u);
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
}

// The signal is emitted on a worker thread, but the repaint it causes has to take place on the GUI
// thread, because widgets may not be painted elsewhere.
TEST_F(ComputerDelegate, PreferenceSignalFromAWorkerRepaintsOnTheGuiThread) {
    AddComputer(kUuidAlpha, "Alpha", true);
    view_->show();
    ASSERT_TRUE(WaitFor([&] { return view_->isVisible(); }));
    // Lets the paints caused by showing the view finish first, so they are not counted as the
    // signal's effect.
    Pump(100);
    struct PaintCounter : QObject {
        int paints = 0;
        Qt::HANDLE thread = nullptr;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) {
                ++paints;
                thread = QThread::currentThreadId();
            }
            // Returning false passes the event on, so the viewport is still painted as usual.
            return false;
        }
    } counter;
    view_->viewport()->installEventFilter(&counter);
    std::thread worker([&] { Q_EMIT window_->Service()->onUserPreferenceRetrieved(); });
    // The worker has ended before the wait starts, so the paint counted below comes from the GUI
    // thread's own event loop.
    worker.join();
    EXPECT_TRUE(WaitFor([&] { return counter.paints > 0; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(counter.thread, QThread::currentThreadId());
    view_->viewport()->removeEventFilter(&counter);
}

// Emits the delegate's signals directly, past the hit test, so the actions behind them have to
// tell online from offline rows themselves.
TEST_F(ComputerDelegate, ButtonSignalsReachTheRowActions) {
    const QModelIndex online = AddComputer(kUuidAlpha, "Alpha", true);
    const QModelIndex offline = AddComputer(kUuidBeta, "Beta", false);
    // Connect: online rows only, through the connect function.
    Q_EMIT delegate_->connection_signal(offline);
    Q_EMIT delegate_->connection_signal(online);
    ASSERT_EQ(connected_.size(), 1u);
    EXPECT_EQ(connected_[0]->dev_uuid, kUuidAlpha);

    // File window: asked for an online computer only, and only while none
    // is open for it. (A recording maker: a real window would start its
    // file session against a relay that is not there.)
    std::vector<std::string> asked;
    // Replaces the delegate, so later signals must be emitted on the new one. The maker returns
    // null, which must leave no window registered for the computer.
    MakeDelegate([&](const QxsInstanceInfo& computer) -> FileTransferWindow* {
        asked.push_back(computer.dev_uuid);
        return nullptr;
    });
    Q_EMIT delegate_->file_transfer_signal(offline);
    EXPECT_TRUE(asked.empty());
    Q_EMIT delegate_->file_transfer_signal(online);
    EXPECT_EQ(asked, std::vector<std::string>{kUuidAlpha});
    EXPECT_EQ(window_->FindFileTransferWindow(kUuidAlpha), nullptr);

    // Information: a modal settings window for the computer, offline too.
    Q_EMIT delegate_->information_signal(offline);
    SettingWindow* settings = nullptr;
    // The action gives no pointer back, so the window is searched for among the program's
    // top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = qobject_cast<SettingWindow*>(w))
            settings = s;
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(settings->detailCallback);
    settings->close();
    Pump(50);
}

// Ten clicks on one computer's information button, the window closed in
// between as a user does: one settings window in the whole program (so no
// more job threads than one window has), shown again each time; a sign-out
// frees it.
TEST_F(ComputerDelegate, TheInformationButtonKeepsOneSettingsWindowPerComputer) {
    const QModelIndex row = AddComputer(kUuidBeta, "Beta", false);
    auto settingWindows = [] {
        std::vector<SettingWindow*> all;
        // Hidden windows are listed here too, so a closed window that was not freed would still be
        // counted.
        for (QWidget* w : QApplication::allWidgets())
            if (auto* s = qobject_cast<SettingWindow*>(w))
                all.push_back(s);
        return all;
    };
    // A guarded pointer: it turns null when the window is destroyed, which the wait after the
    // sign-out relies on.
    QPointer<SettingWindow> first;
    for (int click = 0; click < 10; ++click) {
        Q_EMIT delegate_->information_signal(row);
        ASSERT_EQ(settingWindows().size(), 1u) << click;
        SettingWindow* shown = settingWindows().front();
        EXPECT_TRUE(shown->isVisible());
        EXPECT_EQ(shown->DeviceId(), kUuidBeta);
        if (click == 0)
            first = shown;
        // The same object each time: closing hides the window, and the next click shows it again.
        EXPECT_EQ(shown, first.data());
        shown->close();
        ASSERT_TRUE(WaitFor([&] { return !shown->isVisible(); }));
    }
    window_->Logout(false);
    // The window may be freed a little after the sign-out returns, so its end is waited for.
    EXPECT_TRUE(WaitFor([&] { return first.isNull(); }, testsupport::kWaitLimitMs));
    EXPECT_TRUE(settingWindows().empty());
}

// Pictures of rows for a look: normal and compact, a selected row with its
// buttons, users and notes shown.
TEST_F(ComputerDelegate, SavesRowPictures) {
    Store(kUuidAlpha, "alpha-host", 1, "CORP", "alice", "Rack 4, left shelf");
    Store(kUuidBeta, "beta-host", 0, "", "", "");
    Store("D-0003", "gamma-host", 1, "", "bob", "Build machine with a very long note that will not fit");
    // Makes Alpha a favourite, so the pictures show both looks of the star.
    window_->UpdateFavoriteComputers({kUuidAlpha}, true, false);
    const QModelIndex alpha = AddComputer(kUuidAlpha, "Alpha", true, false, 3);
    AddComputer(kUuidBeta, "Beta", false, false, 4);
    AddComputer("D-0003", "Gamma", true, true, 6);
    // This id gets no stored record, so its row shows the look of a computer unknown to the store.
    AddComputer("D-0004", "Delta", true, false, 2);
    for (bool compact : {false, true}) {
        SetView(compact, true, 2, true, true);
        Select(alpha);
        const int width = 640;
        int height = 0;
        std::vector<QModelIndex> rows = {group_->index()};
        for (int i = 0; i < group_->rowCount(); ++i)
            rows.push_back(group_->child(i)->index());
        // A first pass adds up the heights, as the image must have its full size before painting
        // starts; they change between the normal and the compact view.
        for (const QModelIndex& row : rows)
            height += delegate_->sizeHint(Option(row, width, false), row).height();
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        int y = 0;
        for (const QModelIndex& row : rows) {
            QStyleOptionViewItem option = Option(row, width, row == alpha);
            // Option places each row at the origin, so the rectangle is moved down by the heights
            // of the rows already painted.
            option.rect.moveTop(y);
            if (row == group_->index())
                option.text = row.data().toString();
            delegate_->paint(&painter, option, row);
            y += option.rect.height();
        }
        // Painting is ended explicitly so that the image is complete and no longer in use when it
        // is saved.
        painter.end();
        const std::string name = compact ? "computer_rows_compact.png" : "computer_rows.png";
        EXPECT_TRUE(image.save(QString::fromStdString(testsupport::ArtifactPath(name))));
    }
}

}  // namespace

namespace {

// The looks are kept per row: a re-sort of the list moves rows under them
// (a container ordered by index would lose its order here), and a removed
// row's look goes with it.
TEST_F(ComputerDelegate, LooksFollowTheirRowsThroughASortAndARemoval) {
    // Indexes of the source model. Sorting the proxy does not reorder the source, so they still
    // point at their rows afterwards.
    std::vector<QModelIndex> rows;
    for (const char* name : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"})
        rows.push_back(AddComputer(std::string("D-") + name, name, true));
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(model_);
    proxy.setSortRole(computerlist::ItemNameRole);
    proxy.sort(0, Qt::AscendingOrder);
    const QModelIndex groupRow = proxy.index(0, 0);
    // Finds the row's present index by name at each call, because the proxy places rows anew with
    // every sort. An unknown name gives an invalid index.
    auto row = [&](const char* name) {
        for (int i = 0; i < proxy.rowCount(groupRow); ++i)
            if (proxy.index(i, 0, groupRow).data().toString() == name)
                return proxy.index(i, 0, groupRow);
        return QModelIndex();
    };
    const QPoint star(16 + 70 + 8, 34);
    auto move = [&](const char* name) {
        const QModelIndex index = row(name);
        const QStyleOptionViewItem option = Option(index, 600, false);
        QMouseEvent event(QEvent::MouseMove, star, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // The index belongs to the proxy, so the proxy is passed as the model; the delegate's
        // looks are then asked for with proxy indexes as well.
        return delegate_->editorEvent(&event, &proxy, option, index);
    };
    auto press = [&](const char* name) {
        const QModelIndex index = row(name);
        const QStyleOptionViewItem option = Option(index, 600, false);
        QMouseEvent event(QEvent::MouseButtonPress, star, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        return delegate_->editorEvent(&event, &proxy, option, index);
    };
    // Hover and pressed entries are made in mixed order on four rows, and Epsilon gets none, so a
    // look that lands on the wrong row is noticed.
    EXPECT_TRUE(move("Alpha"));
    EXPECT_TRUE(press("Delta"));
    EXPECT_TRUE(move("Gamma"));
    EXPECT_TRUE(press("Beta"));
    // Ascending order is Alpha, Beta, Delta, Epsilon, Gamma. The reversal moves four of the five
    // rows and leaves Delta in the middle.
    proxy.sort(0, Qt::DescendingOrder);
    for (const char* name : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        EXPECT_EQ(delegate_->HoverRegion(row(name)),
                  n == "Alpha" || n == "Gamma" ? QxsDelegate::kStar : QxsDelegate::kNone);
        EXPECT_EQ(delegate_->PressedRegion(row(name)),
                  n == "Delta" || n == "Beta" ? QxsDelegate::kStar : QxsDelegate::kNone);
    }
    // Gamma goes; the next event forgets its look, the others stay.
    group_->removeRow(rows[2].row());
    EXPECT_TRUE(move("Epsilon"));
    EXPECT_EQ(delegate_->HoverRegion(row("Alpha")), QxsDelegate::kStar);
    EXPECT_EQ(delegate_->HoverRegion(row("Epsilon")), QxsDelegate::kStar);
    EXPECT_EQ(delegate_->PressedRegion(row("Delta")), QxsDelegate::kStar);
    // Beta was pressed but never hovered, so a hover look here would have come from a neighbouring
    // row.
    EXPECT_EQ(delegate_->HoverRegion(row("Beta")), QxsDelegate::kNone);
}

}  // namespace

namespace {

// The tree view itself hands its mouse events to the delegate: a hover over
// a button of the selected row, a click on the star and on a button, a
// double-click; the view is saved in both row heights for a look.
void MoveOver(QWidget* viewport, const QPoint& at) {
    QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // sendEvent delivers at once, before the function returns, without passing through the event
    // queue.
    QApplication::sendEvent(viewport, &move);
}

// Covers the step the other tests leave out: the view itself finds the row, builds the option and
// calls the delegate. Positions are therefore taken from the row's rectangle in the viewport, not
// from the origin.
TEST_F(ComputerDelegate, RealTreeViewDeliversMouseEventsToTheRows) {
    Store(kUuidAlpha, "alpha-host", 1, "CORP", "alice", "Rack 4, left shelf");
    Store(kUuidBeta, "beta-host", 0, "", "", "");
    const QModelIndex alpha = AddComputer(kUuidAlpha, "Alpha", true, false, 3);
    const QModelIndex beta = AddComputer(kUuidBeta, "Beta", false, false, 6);
    SetView(false, true, 2, true, true);
    view_->resize(640, 300);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get(), testsupport::kWaitLimitMs));
    QWidget* viewport = view_->viewport();

    // A click selects the row; the star then marks the favourite.
    QRect r = view_->visualRect(alpha);
    const int cy = (r.top() + r.bottom()) / 2;
    // 300 pixels in lies on neither star nor button, so the click does nothing but select the row,
    // which the buttons need later.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(r.left() + 300, cy));
    ASSERT_TRUE(view_->selectionModel()->isSelected(alpha));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(r.left() + 16 + 70 + 4, cy));
    EXPECT_EQ(window_->Favorites().count(kUuidAlpha), 1u);
    // Hover over the connect button, then click it.
    const QPoint connect(r.right() - 90 + 12, cy);
    // The move goes to the viewport as an event: QTest's move for widgets
    // moves the real pointer, which another test's window on the same
    // display may lie under.
    MoveOver(viewport, connect);
    EXPECT_TRUE(WaitFor([&] { return delegate_->HoverRegion(alpha) == QxsDelegate::kConnect; }));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, connect);
    ASSERT_EQ(connected_.size(), 1u);
    EXPECT_EQ(connected_[0]->dev_uuid, kUuidAlpha);
    // A double-click on the offline computer connects nothing.
    const QRect rb = view_->visualRect(beta);
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier,
                       QPoint(rb.left() + 300, (rb.top() + rb.bottom()) / 2));
    EXPECT_EQ(connected_.size(), 1u);
    // The clicks on Beta may have moved the selection, so Alpha is selected again to show its
    // buttons in the saved pictures.
    view_->selectionModel()->select(alpha, QItemSelectionModel::ClearAndSelect);
    // Moves off the button on the same row, since a hover look is cleared by an event of its own
    // row.
    MoveOver(viewport, QPoint(r.left() + 300, cy));
    Pump(50);

    for (bool compact : {false, true}) {
        SetView(compact, true, 2, true, true);
        // The row heights differ between the two views, so the layout is done again before the
        // picture is taken.
        view_->doItemsLayout();
        Pump(50);
        const QImage shot = view_->grab().toImage();
        const std::string name = compact ? "computer_view_compact.png" : "computer_view.png";
        EXPECT_TRUE(shot.save(QString::fromStdString(testsupport::ArtifactPath(name))));
    }
    // The click on the star also sent a request to the service; boxes that came of it are closed
    // before the test ends.
    for (ErrorDialog* box : ErrorBoxes())
        box->close();
}

}  // namespace
