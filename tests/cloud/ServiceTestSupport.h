#pragma once
// A service object wired to a recording main window, in an application with
// the offscreen platform, for the reply, parameter and state tests.
#include <QApplication>
#include <QJsonDocument>

#include <algorithm>
#include <string>

#include "common/CrossThread.h"

#include "CloudFixtures.h"
#include "OffGui.h"
#include "RecordingMainWindow.h"
#include "ServiceTokens.h"
#include "cloud/ZNBService.h"
#include "common/CipherKeys.h"
#include "common/UserSettings.h"

inline QApplication& TestApp() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "cloud_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs a handler or a request as the program does, off the GUI thread; the
// user text it threw, or "" when none.
template <typename F>
std::string Thrown(F f) {
    return testsupport::OffGui([&]() -> std::string {
        try {
            f();
        } catch (const std::string& text) {
            return text;
        }
        return "";
    });
}

// Follow-up requests a reply started run on the global pool and use the
// service; its destructor waits for them, but does not serve their queued
// calls to the window: the tests let them end here first, as the program's
// close does, with the GUI thread serving those calls meanwhile.
// The entry of the clock-picked key whose number the service sent, in table
// B for table 3, else in table A; -1 when no key has that number.
inline int CipherKeyIndex(const std::string& number, int table) {
    const auto& numbers = table == 3 ? kCipherKeyNumbersB : kCipherKeyNumbersA;
    const auto at = std::find(numbers.begin(), numbers.end(), std::atoi(number.c_str()));
    return at == numbers.end() ? -1 : static_cast<int>(at - numbers.begin());
}

inline void WaitForFollowUps() {
    testsupport::OffGui([] { crossthread::WaitForPool(); });
}

class ServiceTest : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        TestApp();
        service_ = std::make_unique<ZNBService>();
        service_->SetMainWindow(&window_, [this] { return window_.signedIn.load(); });
    }
    void TearDown() override {
        WaitForFollowUps();
        service_.reset();
    }
    static QJsonObject Json(const char* text) {
        return QJsonDocument::fromJson(QByteArray(text)).object();
    }
    static QJsonObject Fixture(const std::string& name) {
        return QJsonDocument::fromJson(
                   QByteArray::fromStdString(testsupport::ReadFile(
                       testsupport::SourceDir() + "/tests/fixtures/cloud/" + name)))
            .object();
    }
    // Runs queued calls.
    static void Pump() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    RecordingMainWindow window_;
    std::unique_ptr<ZNBService> service_;
};
