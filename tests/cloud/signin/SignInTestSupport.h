#pragma once
// A service client set up from the test settings against the cloud
// stand-in, wired to a recording main window on the test's main thread.
// Sign-ins run on a worker thread while the main thread serves the window's
// queued calls, as the program's GUI thread does.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <future>
#include <thread>
#include <type_traits>

#include "HeldTimer.h"
#include "OffGui.h"
#include "ServiceTestSupport.h"
#include "Wait.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "ServeEvents.h"

namespace signintest {

inline const std::string kApi = "/api/varnek/v3";
inline const char kGeneric[] = "Sorry for the inconvenience. Please try again at a later time.";

struct LoginOutcome {
    bool result = false;
    std::string thrown;  // the user text Login threw, or ""
};

class SignInTest : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        TestApp();
        cloud_ = &cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud_->Ready());
    }
    void TearDown() override {
        WaitForFollowUps();
        window_.service = nullptr;
        service_.reset();
    }
    // The service as the main window makes it, after the test's settings.
    // Its idle limit runs out only when the test says (idle_->RunOut()).
    void MakeService() {
        auto idle = std::make_unique<testsupport::HeldTimer>();
        idle_ = idle.get();
        service_ = std::make_unique<ZNBService>(nullptr, std::move(idle), loginWait_);
        service_->SetMainWindow(&window_, [this] { return window_.signedIn.load(); });
        window_.service = service_.get();
        service_->Init();
        service_->SetAccount("user@example.com", "Pa ss&word");
    }
    void MakeHostline(bool untrusted = false) {
        cloud_->WriteHostlineIni(untrusted);
        MakeService();
    }
    void MakeCloud() {
        cloud_->WriteCloudIni();
        MakeService();
    }

    // Runs f on a worker thread and serves queued calls here until it ends,
    // then runs what it queued last.
    template <typename F>
    auto OnWorker(F f) -> decltype(f()) {
        if constexpr (std::is_void_v<decltype(f())>) {
            testsupport::OffGui(f);
            Pump();
        } else {
            auto result = testsupport::OffGui(f);
            Pump();
            return result;
        }
    }
    LoginOutcome Login() {
        return OnWorker([this] {
            LoginOutcome outcome;
            try {
                outcome.result = service_->Login(false);
            } catch (const std::string& text) {
                outcome.thrown = text;
            }
            return outcome;
        });
    }
    // Runs the calls queued so far and those they queue in turn (a few
    // rounds deep), however slow the machine, then serves events until `ms`
    // have passed. Each round queues a marker: when it has run, so has every
    // call queued before it.
    static void Pump(int ms = 50) {
        QElapsedTimer timer;
        timer.start();
        for (int round = 0; round < 3; ++round) {
            bool reached = false;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [&reached] { reached = true; }, Qt::QueuedConnection);
            while (!reached)
                testsupport::ServeEventsBriefly();
        }
        while (timer.elapsed() < ms)
            testsupport::ServeEventsBriefly();
    }
    // Serves events until the window has recorded `name` (at most limitMs).
    bool WaitForCall(const std::string& name, int limitMs = testsupport::kWaitLimitMs) {
        QElapsedTimer timer;
        timer.start();
        while (window_.Count(name) == 0 && timer.elapsed() < limitMs)
            testsupport::ServeEventsBriefly();
        return window_.Count(name) > 0;
    }
    // Paths of the REST and lookup requests, in arrival order.
    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        for (const QJsonObject& e : cloud_->Log())
            if (e.value("listener").toString() != "push")
                paths.push_back(e.value("path").toString().toStdString());
        return paths;
    }
    std::vector<QJsonObject> Requests(const std::string& path) { return cloud_->LogOf(path); }
    bool HasCall(const std::string& name) { return window_.Count(name) > 0; }
    bool AnyErrorDialog() {
        for (const auto& name : window_.Names())
            if (name.rfind("ShowErrorDialog(", 0) == 0)
                return true;
        return false;
    }
    QVariant SettingValue(const char* key) {
        return GetUserSettings().lock()->Value(QString::fromLatin1(key));
    }
    bool HasSetting(const char* key) {
        return GetUserSettings().lock()->Contains(QString::fromLatin1(key));
    }
    static std::string SignInReply(int accessTtl, int refreshTtl, int idle) {
        return R"({"result":20200,"data":{"user":{"auth_tokens":{"access_token":"AT-1",)"
               R"("refresh_token":"RT-1","access_token_ttl":)" +
               std::to_string(accessTtl) + R"(,"refresh_token_ttl":)" + std::to_string(refreshTtl) +
               R"(},"auth_token":"AUTH-TOKEN-1","idle_logout":)" + std::to_string(idle) + "}}}";
    }

    cloudtest::CloudStandIn* cloud_ = nullptr;
    RecordingMainWindow window_;
    // The sign-in's wait of the service MakeService makes next.
    ZNBService::LoginWait loginWait_;
    std::unique_ptr<ZNBService> service_;
    testsupport::HeldTimer* idle_ = nullptr;  // the service's idle timer
};

}  // namespace signintest
