/*
 * Exercises the accessors that hand out process-wide objects as weak pointers, among them the
 * FFmpeg loaders, the websocket and the X connection. A test locks the pointer to use the object
 * and compares raw addresses to show that a later call returned the same one. Where release is
 * tested, the test keeps the weak pointer but drops its own lock first, so expiry shows that the
 * holder let go. Loading and stopping are also checked through the log file. Tests that need an X
 * server skip themselves without DISPLAY.
 */
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "core/ClientData.h"
#include "session/Clipboard.h"
#include "CoreTestSupport.h"
#include "PrivateDisplay.h"
#include "Wait.h"
#include "transport/WebSocket.h"
#include "core/Xcb.h"
#include "core/GlobalObjects.h"
#include "media/MediaLibraries.h"
#include "transport/PushWebSocket.h"
#include "common/Logger.h"
#include "media/AvcodecLoader.h"
#include "media/AvutilLoader.h"
#include "media/SwscaleLoader.h"

#if defined(__SANITIZE_THREAD__)
// Qt is not built with the thread sanitizer, so it cannot see that Qt's xcb
// event thread is joined before the queue's wait condition is destroyed when
// the application object goes.
extern "C" const char* __tsan_default_suppressions() {
    return "race:QWaitCondition::~QWaitCondition\n";
}
#endif

namespace {

class GlobalObjects : public AppDirTest {
protected:
    // Flushes first, since lines the logger still buffers would be missing from the file. The
    // result is a snapshot, so call it after the action whose lines are wanted.
    std::string Log() {
        if (auto logger = GetLogger().Get())
            logger->flush();
        return testsupport::ReadFile(GetLogFilePath());
    }
    static bool HaveDisplay() { return std::getenv("DISPLAY") != nullptr; }
};

std::string FakeAvcodecPath() {
#ifdef TEAMLINE_FAKE_AVCODEC
    return TEAMLINE_FAKE_AVCODEC;
#else
    return {};
#endif
}

}  // namespace

TEST_F(GlobalObjects, ClientDataIsMadeOnce) {
    // Both locks are held to the end, so equal addresses mean one live object, not a second one
    // placed where a freed one had been.
    auto first = GetClientData().lock();
    auto second = GetClientData().lock();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
}

// Eight threads reach the accessors for the first time at the same moment.
TEST_F(GlobalObjects, ConcurrentFirstUseMakesOneObjectEach) {
    constexpr int kThreads = 8;
    const bool withXcb = HaveDisplay();
    std::vector<const void*> clientData(kThreads), avcodec(kThreads), xcb(kThreads);
    std::promise<void> go;
    // A start gate: the threads block on it until set_value(), so their first calls overlap
    // instead of being spread out by thread creation.
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes i while the thread runs. Each
        // thread writes only its own slot of vectors sized beforehand, so no lock is needed. The
        // stored addresses are for comparing, not for dereferencing.
        threads.emplace_back([&, i] {
            start.wait();
            clientData[i] = GetClientData().lock().get();
            avcodec[i] = GetAvcodecLoader().lock().get();
            if (withXcb)
                xcb[i] = GetXcb().lock().get();
        });
    }
    go.set_value();
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(clientData[i], nullptr);
        EXPECT_NE(avcodec[i], nullptr);
        EXPECT_EQ(clientData[i], clientData[0]);
        EXPECT_EQ(avcodec[i], avcodec[0]);
        EXPECT_EQ(xcb[i], xcb[0]);
    }
    // GTEST_SKIP leaves the test, so it stands after the loop: the other accessors have been
    // checked by then, and the xcb comparison saw only nulls.
    if (!withXcb)
        GTEST_SKIP() << "GetXcb part needs an X server (DISPLAY)";
    EXPECT_NE(xcb[0], nullptr);
}

// A folder in the setting puts one path in front of the fallback names, which keep their order.
// Trailing slashes are cut first, so /opt/ffmpeg/// and /opt/ffmpeg give the same list.
TEST(MediaLibraryNames, CandidatesInOrder) {
    const std::vector<std::string> fallback = {"libavcodec.so.59", "libavcodec.so"};
    struct Case {
        std::string setting;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {"libavcodec.so.59", "libavcodec.so"}},
        {"/opt/ffmpeg", {"/opt/ffmpeg/libavcodec.so", "libavcodec.so.59", "libavcodec.so"}},
        {"/opt/ffmpeg///", {"/opt/ffmpeg/libavcodec.so", "libavcodec.so.59", "libavcodec.so"}},
        {"relative/dir/", {"relative/dir/libavcodec.so", "libavcodec.so.59", "libavcodec.so"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MediaLibraryCandidates(c.setting, "libavcodec.so", fallback), c.expected)
            << c.setting;

}

// The three libraries come from one FFmpeg release: the first whose three
// majors are all present, never libavcodec of one release beside libavutil
// of another.
TEST(MediaLibraryNames, OneReleaseForTheThreeLibraries) {
    // chosen is an index into the release list, or -1 when no release is complete. In the case
    // with one of each, avcodec 59 belongs to index 0, avutil 58 to index 1 and swscale 8 to index
    // 2, so no index has all three and the answer is -1.
    struct Case {
        const char* name;
        std::set<std::string> present;
        int chosen;
    } cases[] = {
        {"release 5 only",
         {"libavcodec.so.59", "libavutil.so.57", "libswscale.so.6"},
         0},
        {"5 and 6: the first",
         {"libavcodec.so.59", "libavutil.so.57", "libswscale.so.6", "libavcodec.so.60",
          "libavutil.so.58", "libswscale.so.7"},
         0},
        {"5 lacks libswscale: 6, not a mix",
         {"libavcodec.so.59", "libavutil.so.57", "libavcodec.so.60", "libavutil.so.58",
          "libswscale.so.7"},
         1},
        {"one of each release", {"libavcodec.so.59", "libavutil.so.58", "libswscale.so.8"}, -1},
        {"release 7", {"libavcodec.so.61", "libavutil.so.59", "libswscale.so.8"}, 2},
        {"nothing", {}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseFfmpegRelease([&](const std::string& n) { return c.present.count(n) > 0; }),
                  c.chosen)
            << c.name;
    }
    ASSERT_EQ(FfmpegReleases().size(), 3u);
    EXPECT_EQ(FfmpegReleases()[1].avcodec, 60);
    EXPECT_EQ(FfmpegReleases()[1].avutil, 58);
    EXPECT_EQ(FfmpegReleases()[1].swscale, 7);
}

TEST_F(GlobalObjects, SystemLibrariesLoadWithoutFfmpegPath) {
    auto avcodec = GetAvcodecLoader().lock();
    auto avutil = GetAvutilLoader().lock();
    auto swscale = GetSwscaleLoader().lock();
    ASSERT_TRUE(avcodec && avutil && swscale);
    ASSERT_NE(avcodec->avcodec_version, nullptr);
    ASSERT_NE(avutil->avutil_version, nullptr);
    ASSERT_NE(swscale->swscale_version, nullptr);
    EXPECT_EQ(GetAvcodecLoader().lock().get(), avcodec.get());
    // FFmpeg packs a version as major << 16 | minor << 8 | micro, so 59.37.100 is 3876196 and v >>
    // 16 gives back 59.
    const unsigned v = avcodec->avcodec_version();
    const std::string log = Log();
    // Debian's versioned library is the first that opens.
    EXPECT_NE(log.find("libavcodec.so opened from libavcodec.so." + std::to_string(v >> 16)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("libavcodec " + std::to_string(v >> 16) + "."), std::string::npos) << log;
    // All three come from the release the log names.
    const std::regex chosen(R"(FFmpeg release \S+ chosen: libavcodec\.so\.(\d+), )"
                            R"(libavutil\.so\.(\d+), libswscale\.so\.(\d+))");
    // The matches point into log, so log has to stay alive and unchanged while m is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, chosen)) << log;
    EXPECT_EQ(m[1].str(), std::to_string(v >> 16));
    EXPECT_EQ(std::to_string(avutil->avutil_version() >> 16), m[2].str());
    EXPECT_EQ(std::to_string(swscale->swscale_version() >> 16), m[3].str());
    // Once a release is chosen, its versioned name leads the list: with avutil major 57,
    // libavutil.so.57 and then libavutil.so.
    EXPECT_EQ(MediaLibraryFallbackNames("libavutil.so"),
              (std::vector<std::string>{"libavutil.so." + m[2].str(), "libavutil.so"}));
    EXPECT_NE(log.find("] libavutil "), std::string::npos) << log;
}

// A failure must not be remembered: two calls throw while the folder is empty, then the same
// accessor succeeds once the file is there, with no reset between.
TEST_F(GlobalObjects, FailedLoadIsTriedAgainWithTheLibraryInPlace) {
    const std::string fake = FakeAvcodecPath();
    if (fake.empty() || !testsupport::FileExists(fake))
        GTEST_SKIP() << "the test libavcodec.so was not built";
    testsupport::TempDir libs;
    // The only fallback is a file that does not exist, which keeps an installed libavcodec from
    // satisfying the load. It has to be set before the first GetAvcodecLoader call.
    SetMediaLibraryFallbackNames("libavcodec.so", {libs / "libavcodec-missing.so.59"});
    GetUserSettings().lock()->SetValue("FfmpegPath", QString::fromStdString(libs.path() + "///"));

    EXPECT_THROW(GetAvcodecLoader(), std::runtime_error);
    EXPECT_THROW(GetAvcodecLoader(), std::runtime_error);

    std::filesystem::copy_file(fake, libs / "libavcodec.so");
    auto loader = GetAvcodecLoader().lock();
    ASSERT_TRUE(loader);
    ASSERT_NE(loader->avcodec_version, nullptr);
    // The test library reports 1.2.3, packed as 65536 + 512 + 3 = 66051.
    EXPECT_EQ(loader->avcodec_version(), (1u << 16) | (2u << 8) | 3u);
    const std::string log = Log();
    EXPECT_NE(log.find("opened from " + libs.path() + "/libavcodec.so"), std::string::npos) << log;
    EXPECT_NE(log.find("libavcodec 1.2.3 loaded"), std::string::npos) << log;
    SetMediaLibraryFallbackNames("libavcodec.so", {});
}

namespace {

// Holds the websocket thread inside its set-up until the thread is asked to
// stop, so the thread is running for as long as the test needs; afterwards
// it points the connection at a closed loopback port.
class ParkedListener : public IWebsocketListener {
public:
    void onWsConnected() override {}
    void onWsDisconnected() override {}
    void onWsWriteable() override {}
    void onWsError(const int&) override {}
    void onWsReceiveData(const void*, const uint64_t&) override {}
    // The info fields are bare char pointers, so the text is kept in the caller's strings, which
    // outlast this call; pointers to locals would dangle. Each string is assigned before its
    // c_str() is taken, as a later assignment could move the buffer.
    void OnFillConnectInfo(lws_client_connect_info& info, lws_protocols*, std::string& text1,
                           std::string& text2, std::string& text3) override {
        text1 = "127.0.0.1";
        text2 = "/";
        text3 = "parked";
        info.address = text1.c_str();
        info.port = 1;
        info.path = text2.c_str();
        info.host = text1.c_str();
        info.origin = text1.c_str();
        info.protocol = text3.c_str();
    }
    // Runs on the websocket thread. It reports arrival through entered, then polls every 2 ms
    // until interruption is requested, so a stop that merely waited for the thread would hang
    // here.
    void onWsRequestContextInfo(lws_context_creation_info& info,
                                lws_protocols* protocols) override {
        entered = true;
        while (!QThread::currentThread()->isInterruptionRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        protocols[0] = {};
        protocols[0].name = "parked";
        protocols[0].callback = &WebSocket::wsCallback;
        // The zeroed second entry ends the list for libwebsockets, so the array must have room for
        // two.
        protocols[1] = {};
        info.protocols = protocols;
        info.port = CONTEXT_PORT_NO_LISTEN;
    }
    std::atomic<bool> entered{false};
};

}  // namespace

TEST_F(GlobalObjects, ResetWebSocketStopsJoinsAndForgets) {
    ParkedListener listener;
    std::weak_ptr<WebSocket> weak = GetWebSocket();
    {
        // The strong pointer lives only in this block. Were it still held at ResetWebSocket(), the
        // weak pointer could not expire.
        auto ws = weak.lock();
        ASSERT_TRUE(ws);
        EXPECT_FALSE(ws->isRunning());
        EXPECT_FALSE(IsWebSocketRunning());
        EXPECT_EQ(GetWebSocket().lock().get(), ws.get());
        ws->listener = &listener;
        ws->start();
        QElapsedTimer timer;
        timer.start();
        while (!listener.entered && timer.elapsed() < testsupport::kWaitLimitMs)
            std::this_thread::yield();
        ASSERT_TRUE(listener.entered);
    }
    EXPECT_TRUE(IsWebSocketRunning());

    // The thread must have ended by the time this returns, because it uses the listener, a local
    // of this test.
    ResetWebSocket();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(IsWebSocketRunning());
    EXPECT_NE(Log().find("WebSocket stopped"), std::string::npos);

    ResetWebSocket();
    EXPECT_FALSE(IsWebSocketRunning());

    auto fresh = GetWebSocket().lock();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->isRunning());
    EXPECT_FALSE(IsWebSocketRunning());
}

TEST_F(GlobalObjects, XcbConnectsAndIsReleased) {
    if (!HaveDisplay())
        GTEST_SKIP() << "needs an X server (DISPLAY)";
    std::weak_ptr<Xcb> weak = GetXcb();
    {
        auto xcb = weak.lock();
        ASSERT_TRUE(xcb);
        EXPECT_FALSE(xcb->has_error());
        EXPECT_EQ(GetXcb().lock().get(), xcb.get());
    }
    ReleaseXcb();
    EXPECT_TRUE(weak.expired());
    auto again = GetXcb().lock();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_error());
}

TEST_F(GlobalObjects, XcbWithoutDisplayEndsTheProcess) {
    // The fast style forks and runs the statement at once, so the child keeps this fixture's log
    // path. Only the child loses DISPLAY; the line it wrote before exiting is then read from the
    // shared log file.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            GetXcb();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(Log().find("[GetXcb] Xcb connect failed"), std::string::npos) << Log();
}

TEST_F(GlobalObjects, ClipboardCountsDataChanged) {
    if (!HaveDisplay())
        GTEST_SKIP() << "needs an X server (DISPLAY)";
    int argc = 1;
    char name[] = "core_tests";
    char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Comes before the application object, which opens its display connection when constructed.
    testsupport::UsePrivateDisplayForTheClipboard(QCoreApplication::instance() != nullptr);
    QApplication app(argc, argv);
    auto clipboard = GetClipboard().lock();
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(GetClipboard().lock().get(), clipboard.get());
    // A subscribed session hears of each change with the package written.
    std::vector<std::string> packages;
    // The callback refers to packages, so the token is used to unsubscribe it before the vector
    // goes.
    const uint64_t token =
        clipboard->Subscribe("dev-1", [&](const std::string& path) { packages.push_back(path); });

    // The package file goes to the runtime folder only when that folder is
    // the user's own and private (0700); one others may enter is passed over.
    {
        testsupport::TempDir runtime;
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
        const std::string inside = runtime.path() + "/corvantis-teamline/";
        // chmod sets the mode exactly, whatever the umask. rfind(inside, 0) can match only at the
        // start and returns 0 if it does, so another value means the file went elsewhere.
        ASSERT_EQ(chmod(runtime.path().c_str(), 0755), 0);
        EXPECT_NE(Clipboard().SaveToFile("x").rfind(inside, 0), 0u);
        ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
        const std::string path = Clipboard().SaveToFile("x");
        EXPECT_EQ(path.rfind(inside, 0), 0u);
        EXPECT_TRUE(QString::fromStdString(path).endsWith("/Clipboard.dat"));
        qputenv("XDG_RUNTIME_DIR", saved);
    }

    QGuiApplication::clipboard()->setText(QStringLiteral("copied text"));
    QElapsedTimer timer;
    timer.start();
    while (packages.empty() && timer.elapsed() < testsupport::kWaitLimitMs)
        QCoreApplication::processEvents();
    // A round trip to the X server: any late notice of the same change has
    // been delivered once it is done.
    QGuiApplication::sync();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(packages[0]).endsWith("/Clipboard.dat"));
    clipboard->Unsubscribe("dev-1", token);
}
