// The debug-log upload against the cloud stand-in, in an application folder
// whose path holds a blank and a ';': what goes up, what is masked, the
// result reported, and the dialog around it.
#include <sys/stat.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <future>

#include "DialogTestSupport.h"
#include "OffGui.h"
#include "common/AppDir.h"
#include "dialogs/DebugLogUpload.h"
#include "dialogs/SendDebugLogDialog.h"

using namespace dialogtest;
namespace fs = std::filesystem;

namespace {

const char kPlanted[] = "PlantedSecretValue42";
const char kPlantedUser[] = "ProxyUserPlanted77";

class DebugLogUploadTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // A sentinel where an unquoted path would end at the blank.
        std::ofstream(dir_.path() + "/My") << "sentinel";
        app_ = dir_.path() + "/My App;x";
        fs::create_directories(app_ + "/log");
        fs::create_directories(app_ + "/dump");
        fs::create_directories(app_ + "/config");
        SetAppDir(app_);
        ReleaseUserSettings();
        auto settings = GetUserSettings().lock();
        settings->SetValue("ManualProxyPassword", kPlanted);
        settings->SetValue("ManualProxyUser", kPlantedUser);
        settings->SetValue("tech@example.com/osPwd/dev-1", kPlanted);
        settings->SetValue("tech@example.com/FPS", 15);
        settings->SetValue("Plain", "keep-me");
        settings->Sync();
        Write("log/corvantis-teamline.log", "log line\n");
        Write("dump/crash-1.dmp", "dump bytes");
        // A report script of our own that writes one file where it runs.
        exeDir_ = dir_.path() + "/exe";
        fs::create_directories(exeDir_ + "/script");
        Script("#!/bin/sh\necho report > report.txt\n");
        SetExeDir(exeDir_);
    }
    // The upload as the program runs it: on a worker (its upload thread),
    // never on the GUI thread.
    DebugLogUpload::Outcome OffGui(unsigned reason) {
        return testsupport::OffGui([&] { return DebugLogUpload::Run(service_.get(), reason); });
    }
    void Write(const std::string& rel, const std::string& text) {
        std::ofstream(app_ + "/" + rel) << text;
    }
    void Script(const std::string& text) {
        const std::string path = exeDir_ + "/script/gather-system-info.sh";
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0755);
    }
    // Uploaded files by name, with their bytes.
    std::map<std::string, std::string> Uploaded() {
        std::map<std::string, std::string> files;
        for (const QJsonObject& e : cloud_->LogOf("/upload"))
            for (const QJsonValue& p : e.value("multipart").toArray()) {
                const QJsonObject part = p.toObject();
                if (part.value("filename").toString().isEmpty())
                    continue;
                files[part.value("filename").toString().toStdString()] =
                    QByteArray::fromBase64(part.value("data").toString().toLatin1()).toStdString();
            }
        return files;
    }
    std::string ReportedResult() {
        const QJsonObject put = LastRequest("PUT", "/api/varnek/v3/upload_log");
        return cloudtest::QueryValue(put, "result");
    }
    std::string app_;
    std::string exeDir_;
};

TEST_F(DebugLogUploadTest, EveryAcceptedFileGoesUpWithSecretsMasked) {
    const auto outcome = OffGui(DebugLogUpload::kReasonUser);
    EXPECT_TRUE(outcome.Succeeded()) << outcome.error;
    EXPECT_EQ(outcome.sessionCode, "SC-1");
    const auto files = Uploaded();
    for (const char* name :
         {"corvantis-teamline.log", "crash-1.dmp", "qxc_user_settings.ini", "report.txt"})
        EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_EQ(files.size(), static_cast<size_t>(outcome.listed));
    const std::string settings = files.count("qxc_user_settings.ini") ? files.at("qxc_user_settings.ini") : "";
    for (const std::string& secret : {std::string(kPlanted), std::string(kPlantedUser)}) {
        EXPECT_EQ(settings.find(secret), std::string::npos);
        EXPECT_EQ(settings.find(secret.substr(4)), std::string::npos);
    }
    EXPECT_NE(settings.find("keep-me"), std::string::npos);
    EXPECT_NE(settings.find("FPS=15"), std::string::npos);
    EXPECT_EQ(ReportedResult(), "1");
    EXPECT_EQ(cloudtest::FormValue(LastRequest("POST", "/api/varnek/v3/upload_log"), "reason"), "1");
    EXPECT_FALSE(fs::exists(app_ + "/uploads"));
    EXPECT_TRUE(fs::exists(dir_.path() + "/My"));
    EXPECT_TRUE(fs::exists(app_ + "/log/corvantis-teamline.log"));
}

TEST_F(DebugLogUploadTest, AnythingNotSentReportsTwo) {
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"name with ';'", [&] { Write("log/bad;name.log", "x"); }},
        {"empty dump", [&] { Write("dump/empty.dmp", ""); }},
        {"link in config", [&] { fs::create_symlink("/etc/hostname", app_ + "/config/link"); }},
        {"nothing at all", [&] {
             fs::remove_all(app_ + "/log");
             fs::remove_all(app_ + "/dump");
             fs::remove_all(app_ + "/config");
             Script("#!/bin/sh\nexit 0\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        cloud_->Reset();
        const auto outcome = OffGui(DebugLogUpload::kReasonService);
        EXPECT_TRUE(outcome.requested);
        EXPECT_EQ(outcome.result, DebugLogUpload::kResultNotAll);
        EXPECT_EQ(ReportedResult(), "2");
        EXPECT_FALSE(fs::exists(app_ + "/uploads"));
        // Put the folders back as SetUp made them.
        for (const char* sub : {"log", "dump", "config"})
            fs::remove_all(app_ + "/" + sub), fs::create_directories(app_ + "/" + sub);
        Write("log/corvantis-teamline.log", "log line\n");
        Script("#!/bin/sh\necho report > report.txt\n");
    }
}

TEST_F(DebugLogUploadTest, HangingReportIsStoppedAndTwoUploadsRunOneAfterTheOther) {
    // The report hangs a minute without writing anything, so the outcome is
    // the same whether the limit stops it before or after the shell started
    // (a loaded machine may not start it within the limit at all).
    Script("#!/bin/sh\nsleep 60 &\nwait\n");
    QElapsedTimer timer;
    timer.start();
    // Plain threads rather than Qt's pool: Qt's own locks are not visible to
    // the thread sanitizer, which would then take the hand-over of each
    // outcome for a race.
    auto firstRun = std::async(std::launch::async, [&] {
        return DebugLogUpload::Run(service_.get(), DebugLogUpload::kReasonUser, 500);
    });
    auto secondRun = std::async(std::launch::async, [&] {
        return DebugLogUpload::Run(service_.get(), DebugLogUpload::kReasonService, 500);
    });
    const DebugLogUpload::Outcome first = firstRun.get();
    const DebugLogUpload::Outcome second = secondRun.get();
    // A report left to run would hold either upload its whole minute; both
    // together end well before that once each is stopped at its limit.
    EXPECT_LT(timer.elapsed(), 50000);
    EXPECT_TRUE(first.Succeeded()) << first.error;
    EXPECT_TRUE(second.Succeeded()) << second.error;
    EXPECT_EQ(first.listed, second.listed);
    EXPECT_EQ(CountRequests("PUT", "/api/varnek/v3/upload_log"), 2u);
}

TEST_F(DebugLogUploadTest, DialogShowsTheOutcomeAndKeepsItAcrossClosing) {
    SendDebugLogDialog d(nullptr, service_.get());
    d.show();
    auto* message = d.findChild<QLabel*>("uploadMsgLabel");
    d.findChild<QPushButton*>("pushButton")->click();
    ASSERT_TRUE(d.Uploading());
    EXPECT_FALSE(d.findChild<QPushButton*>("pushButton")->isEnabled());
    d.close();  // hides; the upload goes on
    EXPECT_FALSE(d.isVisible());
    ASSERT_TRUE(WaitFor([&] { return !d.Uploading(); }));
    Pump(100);
    d.show();
    EXPECT_EQ(message->text(), "Debug log has been sent to Corvantis support team successfully.");
    EXPECT_EQ(d.findChild<QLabel*>("lastUploadLabel")->text(), "Last successful upload number: SC-1");
    EXPECT_EQ(GetUserSettings().lock()->Value("LastUploadLog").toString(), "SC-1");
    Picture(&d, "send_debug_log");
    d.close();
    EXPECT_TRUE(message->text().isEmpty());

    // The folder link opens the log folder, whatever it holds, also where
    // the folder's path has characters that mean something in a URL.
    UrlRecorder files;
    QDesktopServices::setUrlHandler("file", &files, "Open");
    const std::string odd = dir_.path() + "/Logs #2 100% ?x";
    for (const std::string& folder : {app_, odd}) {
        SCOPED_TRACE(folder);
        fs::create_directories(folder + "/log");
        SetAppDir(folder);
        files.urls.clear();
        Q_EMIT d.findChild<QLabel*>("openLogFolderLabel")->linkActivated("file:///etc/");
        EXPECT_EQ(files.urls.size(), 1u);
        if (files.urls.size() != 1u)
            continue;
        EXPECT_TRUE(files.urls[0].isLocalFile());
        EXPECT_EQ(files.urls[0].toLocalFile().toStdString(), folder + "/log/");
    }
    SetAppDir(app_);
    QDesktopServices::unsetUrlHandler("file");
}

// Run after run, the window reads each run's outcome on the GUI thread once
// the pool thread that wrote it is done.
TEST_F(DebugLogUploadTest, DialogReadsEveryRunsOutcome) {
    SendDebugLogDialog d(nullptr, service_.get());
    auto* message = d.findChild<QLabel*>("uploadMsgLabel");
    auto* send = d.findChild<QPushButton*>("pushButton");
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        send->click();
        ASSERT_TRUE(WaitFor([&] { return !d.Uploading() && !message->text().isEmpty(); }));
        EXPECT_EQ(message->text(), "Debug log has been sent to Corvantis support team successfully.");
        EXPECT_TRUE(send->isEnabled());
    }
    EXPECT_EQ(CountRequests("PUT", "/api/varnek/v3/upload_log"), static_cast<size_t>(kRuns));
}

TEST_F(DebugLogUploadTest, SignedOutSendsNothingAndSelfHostedHasNoSendButton) {
    ZNBService signedOut;
    signedOut.SetMainWindow(&window_, [] { return false; });
    GetUserSettings().lock()->SetValue("host-line", false);
    SendDebugLogDialog d(nullptr, &signedOut);
    d.findChild<QPushButton*>("pushButton")->click();
    EXPECT_FALSE(d.Uploading());
    EXPECT_EQ(d.findChild<QLabel*>("uploadMsgLabel")->text(),
              "Failed. Please try again or use \"open log folder\" to send.");
    EXPECT_EQ(CountRequests("POST", "/api/varnek/v3/upload_log"), 0u);

    GetUserSettings().lock()->SetValue("host-line", true);
    SendDebugLogDialog hostline(nullptr, service_.get());
    EXPECT_TRUE(hostline.findChild<QPushButton*>("pushButton")->isHidden());
}

}  // namespace
