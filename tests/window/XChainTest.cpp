// A clip made by ffmpeg goes through the session's media store, the video
// player and the OpenGL window onto the X screen: the loading page until
// the first frame, then the toolbars, and screen pixels (read back from a
// screenshot) that are the window's colour matrix applied to the decoded
// frame.
extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QToolBar>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Common/ExternalProgram.h"
#include "OffGui.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "media/MediaPlayer.h"
#include "window/VideoPlayer.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "window/OpenglVideoPresenter.h"
#include "window/OpenglWidget.h"
#include "Wait.h"
#include "SessionWindowParts.h"

using namespace windowtest;

namespace {

using Unit = std::vector<uint8_t>;

// The clip's access units, cut at each access unit delimiter.
std::vector<Unit> Split(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Unit> units;
    size_t start = 0;
    for (size_t i = 1; i + 4 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1F) == 9) {
            units.emplace_back(b.begin() + start, b.begin() + i);
            start = i;
        }
    if (start < b.size())
        units.emplace_back(b.begin() + start, b.end());
    return units;
}

}  // namespace

TEST(WindowChain, ClipFromTheStoreIsDrawnOnScreen) {
    if (!HaveDisplay())
        GTEST_SKIP() << "no DISPLAY";
    EnsureApplication();
    testsupport::TempDir dir;
    SetAppDir(dir.path());
    ReleaseUserSettings();

    const std::string clip = dir / "clip.h264";
    const auto made = qxcommon::RunExternalProgram(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
         "-frames:v", "8", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-bsf:v", "h264_metadata=aud=insert",
         "-f", "h264", clip});
    ASSERT_TRUE(made.Succeeded()) << made.output;
    const std::vector<Unit> units = Split(clip);
    ASSERT_GE(units.size(), 8u);

    ConnectionInfo info;
    info.server.dev_uuid = "dev-chain";
    info.server.os = 5;
    auto session = Session::Create(info, nullptr);
    auto store = std::make_shared<MediaPlayer>(session, false);
    QxsInstanceInfo computer;
    computer.name = "Chain PC";
    computer.dev_uuid = "dev-chain";
    auto window = std::make_unique<OpenglVideoPresenter>(&computer);
    window->AttachSession(session, nullptr, info);
    // 1:1, so screen pixels are picture pixels; the toolbars take the
    // computer's stored rule at the first frame.
    {
        auto data = GetClientData().lock();
        ASSERT_TRUE(data);
        ST_SERVERBASE record(kServerKindOwn);
        record.dev_uuid = "dev-chain";
        data->AddOrUpdateServer(record);
        data->SetServerSizeRule("dev-chain", 1);
    }
    window->move(0, 0);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kWaitLimitMs));
    EXPECT_TRUE(windowparts::ConnectingLabel(window)->isVisible());
    EXPECT_EQ(windowparts::MainToolBar(window), nullptr);
    if (const char* keep = std::getenv("TEAMLINE_KEEP_LOADING_SHOT")) {
        Spin(300);
        qxcommon::RunExternalProgram({"import", "-window", "root", keep});
    }

    // What the player hands the window, seen on its decode thread: the
    // screen is to show the last of these. (Made before the player, which
    // writes them until it is gone.)
    std::mutex handedMutex;
    size_t handed = 0;
    SharedAVFrame lastHanded;
    auto player = std::make_unique<VideoPlayer>(nullptr, session, store, window.get(), false);
    QObject::connect(player.get(), &VideoPlayer::PushYUVFrame_signal, [&](SharedAVFrame frame) {
        std::lock_guard<std::mutex> lock(handedMutex);
        ++handed;
        lastHanded = std::move(frame);
    });
    ASSERT_TRUE(player->Start(ST_VIDEO_PARAM{-1, -1, 0, 1, 24, 1, 0}));
    uint32_t timestamp = 1000;
    for (const Unit& unit : units) {
        auto buffer = store->GetAvailableEncodedVideoDataBuffer();
        buffer->streamId = 0;
        buffer->timestamp = ++timestamp;
        buffer->length = static_cast<int32_t>(unit.size());
        buffer->data.resize(unit.size());
        std::memcpy(buffer->data.data(), unit.data(), unit.size());
        ASSERT_TRUE(store->PushEncodedVideoData(buffer));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(handedMutex);
            return handed >= units.size();
        },
        testsupport::kWaitLimitMs));
    // The toolbar comes with the first picture; the screen shows the last
    // one once it is drawn and the size rule applied, which a loaded
    // machine may take a while to do: the check waits for it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return windowparts::MainToolBar(window) &&
                   windowparts::MainToolBar(window)->isVisible();
        },
        testsupport::kWaitLimitMs));
    EXPECT_FALSE(windowparts::ConnectingLabel(window)->isVisible());
    // The stream's size reached the window: the stored rule shows the
    // picture at that size.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->VideoWidget()->minimumSize() == QSize(640, 360); },
                                testsupport::kWaitLimitMs))
        << window->VideoWidget()->minimumSize().width() << "x" << window->VideoWidget()->minimumSize().height();

    const std::string shot = dir / "shot.png";
    QImage screen;
    // Compares five points of the last frame with the screen; empty when
    // they agree, otherwise what differed.
    auto compare = [&]() -> std::string {
        SharedAVFrame frame;
        {
            std::lock_guard<std::mutex> lock(handedMutex);
            frame = lastHanded;
        }
        if (!frame)
            return "no frame";
        const auto grabbed = qxcommon::RunExternalProgram({"import", "-window", "root", shot});
        if (!grabbed.Succeeded())
            return "import failed: " + grabbed.output;
        screen = QImage(QString::fromStdString(shot));
        if (screen.isNull())
            return "no screenshot";
        // Where the picture's top-left pixel is on the screen: the widget
        // centres the 1:1 picture in itself.
        OpenglWidget* widget = window->VideoWidget();
        const QPoint origin =
            widget->mapToGlobal(QPoint((widget->width() - 640) / 2, (widget->height() - 360) / 2));
        auto luma = [&](int x, int y) { return frame->data[0][y * frame->linesize[0] + x]; };
        auto chroma = [&](int p, int x, int y) { return frame->data[p][y * frame->linesize[p] + x]; };
        // Points whose chroma neighbourhood is uniform, so that texture
        // filtering cannot move the colour.
        int checked = 0;
        std::string differences;
        for (int y = 20; y < 340 && checked < 5; y += 29) {
            for (int x = 20; x < 620 && checked < 5; x += 47) {
                const int cx = x / 2, cy = y / 2;
                bool flat = true;
                for (int p = 1; p <= 2; ++p)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            flat = flat && chroma(p, cx + dx, cy + dy) == chroma(p, cx, cy);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        flat = flat && std::abs(luma(x + dx, y + dy) - luma(x, y)) <= 2;
                if (!flat)
                    continue;
                int r, g, b;
                ExpectedRgb(luma(x, y), chroma(1, cx, cy), chroma(2, cx, cy), r, g, b);
                const QColor c = screen.pixelColor(origin + QPoint(x, y));
                if (std::abs(c.red() - r) > 3 || std::abs(c.green() - g) > 3 || std::abs(c.blue() - b) > 3)
                    differences += std::to_string(x) + "," + std::to_string(y) + ": screen " +
                                   std::to_string(c.red()) + "/" + std::to_string(c.green()) + "/" +
                                   std::to_string(c.blue()) + ", frame " + std::to_string(r) + "/" +
                                   std::to_string(g) + "/" + std::to_string(b) + "\n";
                ++checked;
            }
        }
        if (checked != 5)
            return "only " + std::to_string(checked) + " flat points";
        // Whether the window went on drawing while the screen differed
        // tells a frame never drawn from a drawn one never shown.
        if (!differences.empty())
            differences += "draws " + std::to_string(widget->DrawCount()) + ", uploads " +
                           std::to_string(widget->TextureUploads()) + ", widget " +
                           std::to_string(widget->width()) + "x" + std::to_string(widget->height()) + "\n";
        return differences;
    };
    // The screen, until it shows the frame; a failure names the draws and
    // uploads the window made meanwhile.
    std::string differences;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (differences = compare()).empty(); }, testsupport::kWaitLimitMs))
        << "the screen never showed the frame:\n" << differences;
    if (const char* keep = std::getenv("TEAMLINE_KEEP_SHOT"))
        QImage(screen).save(QString::fromUtf8(keep));

    player.reset();
    window.reset();
    store.reset();
    session.reset();
    testsupport::OffGui([] { SessionReaper::Shutdown(); });
}
