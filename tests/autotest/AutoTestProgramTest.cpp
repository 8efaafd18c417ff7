// `corvantis-teamline auto_test <file>` as a user runs it: a private copy of
// the program (its own single-instance block and data folder) with a
// parameter file, against the cloud stand-in. It always ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "CloudFixtures.h"
#include "StartupTestSupport.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"

namespace {

const std::string kApi = "/api/varnek/v3";

class AutoTestProgram : public ::testing::Test {
protected:
    void SetUp() override {
        cloud_ = &cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud_->Ready());
        exe_ = startuptest::CopyProgram(dir_.path(), "app");
        ::mkdir((dir_.path() + "/home").c_str(), 0700);
        // The copy's settings live in its own folder: written here through
        // the settings object, then this process lets go of them.
        SetAppDir(dir_.path() + "/app");
        // Released after the folder changes, so the settings opened next belong to the copy and
        // not to a folder used earlier.
        ReleaseUserSettings();
        cloud_->WriteCloudIni();
        GetUserSettings().lock()->SetValue(QStringLiteral("TestStatisticsUrl"),
                                           QString::fromStdString(cloud_->Url("/stats")));
        // The program is a separate process and sees these values only once they are on disk.
        GetUserSettings().lock()->Sync();
        // Pointing away from the copy before the release keeps later settings access in this
        // process out of the program's folder.
        SetAppDir(dir_.path());
        ReleaseUserSettings();
    }
    std::string Params(const QJsonObject& o) {
        const std::string path = dir_.path() + "/params.json";
        testsupport::WriteFile(path, QJsonDocument(o).toJson().toStdString());
        ::chmod(path.c_str(), 0600);
        return path;
    }
    // Runs the command to its end; false when it did not end in time.
    bool Run(const std::string& params) {
        startuptest::Background program(
            {exe_, "auto_test", params},
            {{"QT_QPA_PLATFORM", "offscreen"},
             {"HOME", dir_.path() + "/home"},
             {"SSL_CERT_FILE", cloud_->CaPath()},
             {"CURL_CA_BUNDLE", cloud_->CaPath()}},
            dir_.path() + "/stdout.txt", dir_.path() + "/stderr.txt");
        const bool ended = program.Wait(60000);
        // Means something only when Run() returns true; after a timeout the program has not ended
        // by itself.
        exitCode_ = program.ExitCode();
        return ended;
    }
    std::string Log() const {
        return testsupport::ReadFile(dir_.path() + "/app/log/corvantis-teamline.log");
    }

    testsupport::TempDir dir_;
    cloudtest::CloudStandIn* cloud_ = nullptr;
    std::string exe_;
    int exitCode_ = -1;
};

}  // namespace

TEST_F(AutoTestProgram, WithoutTheComputerItEndsAtOnceAndLogsNothingOfItsOwn) {
    // "uuid" is left out on purpose, while a password is present so that the log check below has
    // something to find.
    ASSERT_TRUE(Run(Params(QJsonObject{{"fileName", "a.bin"},
                                       {"sourcePath", "/s"},
                                       {"targetPath", "/t"},
                                       {"password", "Pw-Secret-1"}})));
    EXPECT_EQ(exitCode_, 0) << testsupport::ReadFile(dir_.path() + "/stderr.txt");
    const std::string log = Log();
    // "[Login" has no closing bracket, so it matches every tag that starts that way.
    for (const char* own : {"[DoAutoTest]", "[Login", "[ParseParamFile]", "Pw-Secret-1"})
        EXPECT_EQ(log.find(own), std::string::npos) << own << "\n" << log;
    // No request at all reached the cloud: the run stopped before signing in.
    EXPECT_TRUE(cloud_->Log().empty());
}

TEST_F(AutoTestProgram, AComputerNotInTheListIsNamedAndTheRunEnds) {
    cloud_->Queue({"GET", kApi + "/features", 200,
                   R"({"result":20200,"data":{"teamline_team":{"team_name":"T","team_type":1,"team_id":1}}})"});
    // The account's list holds only dev-1, so the look-up of dev-404 fails after a successful
    // sign-in.
    cloud_->Queue({"GET", kApi + "/servers", 200,
                   R"({"result":20200,"data":{"servers":[{"name":"pc-1","dev_uuid":"dev-1"}]}})"});
    // Only the end within the time limit is required here; the exit code is not checked.
    ASSERT_TRUE(Run(Params(QJsonObject{{"uuid", "dev-404"},
                                       {"fileName", "a.bin"},
                                       {"sourcePath", "/s"},
                                       {"targetPath", "/t"},
                                       {"spid", "user@example.com"},
                                       {"password", "Pw-Secret-1"},
                                       {"osc_pwd", "Os-Secret-2"}})));
    const std::string log = Log();
    EXPECT_NE(log.find("[InitOfflineSession] Qxsinstance dev-404 not found"), std::string::npos)
        << log;
    // Signed in with the file's account and password.
    const auto verify = cloud_->LogOf(kApi + "/user/verify");
    // Must stop the test here, as back() on an empty list is undefined.
    ASSERT_FALSE(verify.empty());
    EXPECT_EQ(verify.back().value("password").toString(), "Pw-Secret-1");
    // A missing computer does not make the run fetch the list a second time.
    EXPECT_EQ(cloud_->LogOf(kApi + "/servers").size(), 1u);
    // Covers both the account's password and the "osc_pwd" value, which this run never gets to use
    // in a session.
    for (const char* secret : {"Pw-Secret-1", "Os-Secret-2"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
