// The performance status dialog on the X server: its rows for one window
// and for one window per monitor, the figures it reads from the session's
// statistics ticker (fed by hand here), the refreshes, the look of the
// dialog, and the one-dialog rule of the session window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include <atomic>

#include "OffGui.h"
#include "WindowTestSupport.h"
#include "WidgetChecks.h"
#include "TestSupport.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/GlobalObjects.h"
#include "session/Benchmark.h"
#include "session/SessionReaper.h"
#include "window/OpenglVideoPresenter.h"
#include "window/PerformanceStatusDialog.h"
#include "Wait.h"

using namespace windowtest;

namespace {

// A ticker that never runs on its own: the test ticks it.
class ManualBenchmark : public Benchmark {
public:
    // The clock handed in replaces real time, so the statistics advance only as far as the test
    // moves its own counter.
    explicit ManualBenchmark(Clock clock) : Benchmark(false, std::move(clock)) {}

protected:
    // Reports success without starting anything, so the only ticks are the ones a test makes by
    // calling Tick() itself.
    bool StartTicker() override { return true; }
};

// Builds one session per test around a hand-driven ticker and a temporary application directory.
// Each test then changes the session and checks what the dialog shows for it.
class PerformanceStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs, with session_ still null.
        // Resetting it is then harmless.
        if (!HaveDisplay())
            GTEST_SKIP() << "no DISPLAY";
        EnsureApplication();
        // The directory is switched and the settings released before the session is made, so that
        // nothing the session does runs ahead of the switch to this test's own folder.
        SetAppDir(dir_.path());
        ReleaseUserSettings();
        ConnectionInfo info;
        info.server.dev_uuid = "dev-perf";
        info.server.name = "Perf PC";
        info.server.os = 5;
        SessionParts parts;
        parts.relayClient = std::make_shared<CommandCapture>();
        // The maker ignores its bool argument and gives the ticker a clock that reads nowMs_
        // through this fixture. The session must therefore not outlive the fixture, which is why
        // TearDown drops it and shuts the reaper down before the members go.
        parts.benchmarkMaker = [this](bool) {
            return std::make_unique<ManualBenchmark>([this] { return nowMs_.load(); });
        };
        session_ = WindowTestSession::Make(info, std::move(parts));
        // A fatal failure here also keeps the test body from running, so the tests can rely on the
        // benchmark being there.
        ASSERT_EQ(session_->InitBenchmark(0), 0);
    }
    void TearDown() override {
        // The fixture lets go of its reference first, and only then is the reaper shut down, off
        // the GUI thread.
        session_.reset();
        testsupport::OffGui([] { SessionReaper::Shutdown(); });
    }

    std::vector<std::string> Column(QTableWidget* table, int column) {
        std::vector<std::string> out;
        for (int r = 0; r < table->rowCount(); ++r)
            out.push_back(table->item(r, column) ? table->item(r, column)->text().toStdString() : "<none>");
        return out;
    }

    testsupport::TempDir dir_;
    // Atomic because the test advances it on the GUI thread while ticks read it on another thread.
    std::atomic<int64_t> nowMs_{0};
    std::shared_ptr<WindowTestSession> session_;
};

// The main monitor is deliberately second in the list and has the lower id, so a test can tell
// "main first" apart from plain list order.
const char* const kTwoMonitors =
    R"({"displays":[{"id":7,"name":"Left","main":false},{"id":3,"name":"Main","main":true}]})";

}  // namespace

TEST_F(PerformanceStatusTest, RowsForOneWindowAndForEachMonitor) {
    {
        PerformanceStatusDialog dialog(session_, 0, nullptr);
        auto* table = dialog.findChild<QTableWidget*>();
        ASSERT_TRUE(table);
        EXPECT_EQ(dialog.windowTitle(), "Performance Status");
        // As wide as it always was, and as tall as its rows need.
        EXPECT_EQ(dialog.width(), 583);
        EXPECT_GE(dialog.height(), 330);
        EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Item");
        EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Status");
        // With a single window, an item's key equals its row: FPS is 0, the quality option 10 and
        // the resolution 12. The per-monitor layouts below shift these rows, so there RowOfItem
        // has to do the lookup.
        const std::vector<std::string> labels{"FPS (framerate per second)",
                                              "Video BPS (bits per seocnd)",
                                              "Audio BPS (bits per seocnd)",
                                              "Ping value",
                                              "Connection type",
                                              "Rendering Option",
                                              "Captor",
                                              "Hardware Acceleration (app side)",
                                              "Hardware Acceleration (streamer side)",
                                              "Video encoding format",
                                              "Quality option",
                                              "Color space",
                                              "Resolution"};
        EXPECT_EQ(Column(table, 0), labels);
        // Rows alternate from the top: even rows are grey, odd rows white, and both cells of a row
        // share the colour.
        for (int r = 0; r < table->rowCount(); ++r)
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(table->item(r, c)->background().color(),
                          r % 2 == 0 ? QColor(232, 232, 232) : QColor(255, 255, 255))
                    << r;
    }
    // Set on the session before the next dialogs are built, as each of them picks its layout when
    // it is constructed.
    session_->SetMultiWindowMode(true);
    struct Case {
        const char* monitors;
        int rows;
        int rowOfQuality;
        std::vector<std::string> firstLabels;
    };
    // FPS, video BPS and resolution get one row per monitor; the other ten items keep a single
    // row. Two monitors give 10 + 3 * 2 = 16 rows, one gives 13 and none gives 10. Two of the
    // repeated items stand above the quality option, so its row moves from 10 to 12 with two
    // monitors and to 8 with none. The "(Monitor-n)" suffix appears with two monitors but not with
    // one.
    const Case cases[] = {
        {kTwoMonitors, 16, 12,
         {"FPS (framerate per second) (Monitor-1)", "FPS (framerate per second) (Monitor-2)",
          "Video BPS (bits per seocnd) (Monitor-1)", "Video BPS (bits per seocnd) (Monitor-2)"}},
        {R"({"displays":[{"id":3,"name":"Main","main":true}]})", 13, 10,
         {"FPS (framerate per second)", "Video BPS (bits per seocnd)"}},
        {R"({"displays":[]})", 10, 8, {"Audio BPS (bits per seocnd)", "Ping value"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        session_->SetMonitorJson(c.monitors);
        PerformanceStatusDialog dialog(session_, 0, nullptr);
        auto* table = dialog.findChild<QTableWidget*>();
        EXPECT_EQ(table->rowCount(), c.rows);
        EXPECT_EQ(dialog.RowOfItem(10), c.rowOfQuality);
        const std::vector<std::string> labels = Column(table, 0);
        EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + c.firstLabels.size()), c.firstLabels);
        if (c.rows == 16) {
            EXPECT_EQ(labels[14], "Resolution (Monitor-1)");
            EXPECT_EQ(labels[15], "Resolution (Monitor-2)");
        }
        // Without monitors the FPS item has no row at all, and the lookup says so with -1.
        if (c.rows == 10) {
            EXPECT_EQ(dialog.RowOfItem(0), -1);
        }
    }
}

TEST_F(PerformanceStatusTest, FiguresFromTheSession) {
    PerformanceStatusDialog dialog(session_, 0, nullptr);
    auto* table = dialog.findChild<QTableWidget*>();
    // Looks the row up by item key at each call. The key must have a row in the current layout,
    // since the cell is dereferenced unchecked.
    auto status = [&](int key) { return table->item(dialog.RowOfItem(key), 1)->text().toStdString(); };
    EXPECT_EQ(status(0), "0");
    EXPECT_EQ(status(1), "00.00 Mbps");
    EXPECT_EQ(status(3), "0 ms");
    EXPECT_EQ(status(4), "Relay");
    EXPECT_EQ(status(5), "OpenGL");
    EXPECT_EQ(status(6), "--");  // no captor reported
    EXPECT_EQ(status(7), "--");
    EXPECT_EQ(status(9), "H264");
    EXPECT_EQ(status(10), "--");  // nothing reported yet
    EXPECT_EQ(status(11), "YUV 420");
    EXPECT_EQ(status(12), "--");  // no size for the stream yet

    Benchmark* ticker = session_->GetBenchmark();
    ASSERT_TRUE(ticker);
    // A megabit here is 1024 * 1024 bits: 196608 bytes * 8 = 1572864 bits, which is 1.5 of them
    // over one second. Likewise 1638400 bytes give 12.5. The whole part is padded to two digits.
    // The last entry adds no bytes, so the rate must drop back to zero, which shows that bytes are
    // counted per tick and not summed up.
    const std::pair<int, std::string> rates[] = {{196608, "01.50 Mbps"}, {1638400, "12.50 Mbps"}, {0, "00.00 Mbps"}};
    for (const auto& [bytes, shown] : rates) {
        if (bytes)
            ticker->AddBytes(bytes, 0);
        // One frame goes in each round, three in all, so the final "1" proves that the frame count
        // starts afresh with each tick.
        ticker->AddFrame(0);
        // The clock has to move before the tick, so that the tick sees one full second gone by.
        nowMs_ += 1000;
        // On a thread of its own, as the benchmark ticks (a tick sends a ping).
        testsupport::OffGui([&] { ticker->Tick(); });
        dialog.UpdateBenchmark();
        EXPECT_EQ(status(1), shown) << bytes;
    }
    EXPECT_EQ(status(0), "1");  // the frame counted during the last second

    StreamerSettings settings;
    settings.captor = "DXGI";
    settings.hwAcceleration = "NVENC";
    settings.videoProfile = 3;
    session_->SetStreamerSettings(settings);
    // A resolution is packed into 64 bits, width in the low half and height in the high half. The
    // operands must be 64 bits wide, because shifting a 32-bit value by 32 is undefined.
    session_->SetVideoResolution(1920ull | (1080ull << 32), 0);
    session_->SetYUV444Active(true);
    // Each of these calls rewrites its own part of the table from the session: the resolution, the
    // colour space and the quality option.
    dialog.UpdateResolution();
    dialog.UpdateColorSpace();
    dialog.UpdatePerformanceProfile();
    EXPECT_EQ(status(12), "1920 * 1080");
    EXPECT_EQ(status(11), "YUV 444");
    // The quality option shows only where the team allows the option.
    EXPECT_EQ(status(10), session_->IsVideoQualityOptionAllowed(false) ? "Best quality (with YUV444 support)" : "--");
    // These two are asked of FormatValue directly, so they check the text made from the settings
    // and not what the cells hold.
    EXPECT_EQ(dialog.FormatValue(8, 0), "NVENC");
    EXPECT_EQ(dialog.FormatValue(6, 0), "DXGI");

    // Once the session is gone every refreshed value reads "--".
    std::weak_ptr<Session> weak = session_;
    // The dialog is still open here. The weak pointer can expire only if the dialog keeps no
    // owning reference, and the checks that follow would mean nothing while the session lived.
    session_.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    ASSERT_TRUE(weak.expired());
    dialog.UpdateBenchmark();
    dialog.UpdateResolution();
    EXPECT_EQ(status(0), "--");
    EXPECT_EQ(status(1), "--");
    EXPECT_EQ(status(12), "--");
    // Losing the session blanks values but removes no rows.
    EXPECT_EQ(table->rowCount(), 13);
}

TEST_F(PerformanceStatusTest, ConnectionAndQualityNames) {
    // Codes 1 to 3 share one name, as do 9 to 11. The neighbours 0, 5 and 12 pin down where these
    // runs end.
    const std::pair<uint32_t, const char*> types[] = {{0, "Relay"}, {1, "LAN"},  {2, "LAN"},        {3, "LAN"},
                                                      {5, "Relay"}, {6, "WSS Relay"}, {9, "QUIC"}, {10, "QUIC"},
                                                      {11, "QUIC"}, {12, "Relay"}};
    for (const auto& [type, name] : types)
        EXPECT_EQ(PerformanceStatusDialog::ConnectionTypeName(type), name) << type;
    // The values -1 and 4 lie just outside the named range 0 to 3 and read as "--".
    const std::pair<int, const char*> profiles[] = {{-1, "--"},          {0, "Original"},
                                                    {1, "Best quality"}, {2, "Best speed"},
                                                    {3, "Best quality (with YUV444 support)"}, {4, "--"}};
    for (const auto& [profile, name] : profiles)
        EXPECT_EQ(PerformanceStatusDialog::QualityName(profile), name) << profile;
}

TEST_F(PerformanceStatusTest, SwitchToMultiWindowRebuildsAtTheNextRefresh) {
    session_->SetMonitorJson(kTwoMonitors);
    // The second argument is the monitor id from kTwoMonitors, so Left (7) gets 1280 * 720 and
    // Main (3) gets 1920 * 1080.
    session_->SetVideoResolution(1280ull | (720ull << 32), 7);
    session_->SetVideoResolution(1920ull | (1080ull << 32), 3);
    // Short intervals let the dialog's own refresh come round quickly while qWaitFor runs the
    // event loop.
    PerformanceStatusDialog dialog(
        session_, 0, nullptr,
        PerformanceRefreshIntervals{std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    auto* table = dialog.findChild<QTableWidget*>();
    EXPECT_EQ(table->rowCount(), 13);
    // Nothing tells the dialog about the change; its periodic refresh has to notice the new mode
    // and rebuild the rows.
    session_->SetMultiWindowMode(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 16; }, testsupport::kWaitLimitMs));
    dialog.UpdateResolution();
    // The main monitor comes first.
    EXPECT_EQ(table->item(14, 1)->text(), "1920 * 1080");
    EXPECT_EQ(table->item(15, 1)->text(), "1280 * 720");
    // The way back must work as well, merging the per-monitor rows into 13 again.
    session_->SetMultiWindowMode(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 13; }, testsupport::kWaitLimitMs));
}

TEST_F(PerformanceStatusTest, OneDialogPerWindowAndANewOneAfterClose) {
    QxsInstanceInfo computer;
    computer.name = "Perf PC";
    computer.dev_uuid = "dev-perf";
    // The presenter is given a pointer to the computer, which is declared first and so is
    // destroyed after the window.
    OpenglVideoPresenter window(&computer);
    ConnectionInfo info;
    info.server.dev_uuid = "dev-perf";
    info.server.os = 5;
    window.AttachSession(session_, nullptr, info);
    window.show();
    window.ShowPerformanceStatusDialog();
    // The QPointer turns null when the dialog is destroyed, which is how the test later tells a
    // deleted dialog from a hidden one.
    QPointer<QWidget> first = window.findChild<PerformanceStatusDialog*>();
    ASSERT_TRUE(first);
    window.ShowPerformanceStatusDialog();
    EXPECT_EQ(window.findChild<PerformanceStatusDialog*>(), first.data());
    // Counting the children catches a second dialog that findChild, returning a single match,
    // could miss.
    EXPECT_EQ(window.findChildren<PerformanceStatusDialog*>().size(), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first, testsupport::kWaitLimitMs));
    QTest::qWait(200);
    const QString shot = QString::fromStdString(testsupport::ArtifactPath("performance_status_dialog.png"));
    // The picture is kept for people to look at; no check depends on it.
    first->grab().save(shot);

    first->findChild<QPushButton*>("closeButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(window.findChild<PerformanceStatusDialog*>(), nullptr);

    // The new one follows both of the window's signals.
    window.ShowPerformanceStatusDialog();
    auto* second = window.findChild<PerformanceStatusDialog*>();
    ASSERT_TRUE(second);
    auto* table = second->findChild<QTableWidget*>();
    session_->SetVideoResolution(800ull | (600ull << 32), 0);
    // The cell is read right after the signal, with no event loop in between, so the dialog must
    // handle the signal synchronously.
    emit window.UpdateResolution_signal();
    EXPECT_EQ(table->item(second->RowOfItem(12), 1)->text(), "800 * 600");
    StreamerSettings settings;
    settings.videoProfile = 1;
    session_->SetStreamerSettings(settings);
    emit window.UpdatePerformanceProfile_signal();
    EXPECT_EQ(table->item(second->RowOfItem(10), 1)->text(),
              session_->IsVideoQualityOptionAllowed(false) ? "Best quality" : "--");
}

// At its opening size the dialog shows every row, with every label and
// figure whole (room left for a scroll bar should the screen be too small),
// and the stream's picture size; with one window per monitor too.
TEST_F(PerformanceStatusTest, EveryFigureShowsWholeWithRoomBeforeTheScrollBar) {
    session_->SetVideoResolution((uint64_t{720} << 32) | 1280u, 0);
    session_->SetMonitorJson(kTwoMonitors);
    for (const bool perMonitor : {false, true}) {
        SCOPED_TRACE(perMonitor);
        // The mode is set before the dialog is built, so that the opening size is worked out for
        // the layout under test.
        session_->SetMultiWindowMode(perMonitor);
        PerformanceStatusDialog dialog(session_, 0, nullptr);
        auto* table = dialog.findChild<QTableWidget*>();
        ASSERT_TRUE(table);
        ASSERT_EQ(table->rowCount(), perMonitor ? 16 : 13);
        widgetchecks::SaveShot(&dialog, perMonitor ? QStringLiteral("performance_status_two_monitors")
                                                   : QStringLiteral("performance_status"));
        EXPECT_EQ(widgetchecks::Report(&dialog), std::string());
        // A maximum of 0 means there is nothing to scroll to, so all rows fit.
        EXPECT_EQ(table->verticalScrollBar()->maximum(), 0) << "rows out of view";
        // Only the single-window layout is checked for the size, because it was set for 0 and not
        // for the monitor ids 7 and 3.
        if (!perMonitor) {
            EXPECT_EQ(table->item(12, 1)->text(), "1280 * 720");
        }
        // Measures the longest status text in the table's own font. The column must be at least 16
        // pixels wider, so a text of 200 pixels needs a column of 216.
        int widest = 0;
        for (int r = 0; r < table->rowCount(); ++r)
            widest = std::max(widest, table->fontMetrics().horizontalAdvance(table->item(r, 1)->text()));
        EXPECT_GE(table->columnWidth(1), widest + 16);
    }
}
