// The Options dialog's Stop, from the real main window, with the real
// QXUsb started and stopped by the stand-in systemctl: the main window's
// USB service client lets go of the service before the unit stops. The
// stand-in holds its "stop" until the test has looked at the client and the
// service at that moment.
#include <QApplication>
#include <QPushButton>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "CloseEnds.h"
#include "OffGui.h"
#include "UsbClientTestSupport.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/TeamList.h"
#include "dialogs/OptionDialog.h"
#include "mainwindow/QXC_MainWindow.h"
#include "usb/RemoteUSBMgr.h"

namespace {

using usbclienttest::PumpUntil;
using usbclienttest::UsbClientTest;
using usbclienttest::WaitFor;

class OptionsStopTest : public UsbClientTest {
protected:
    void SetUp() override {
        usbclienttest::EnsureApplication();
        UsbClientTest::SetUp();
        // The self-hosted edition: no update check reaches out at start.
        GetUserSettings().lock()->SetValue("host-line", true);
        unit_ = "QXUsbOp.service";
        // What "systemctl start" runs: the real service in stub mode on the
        // simulated bus, on the socket the client looks for.
        testsupport::WriteFile(
            stateDir_ + "/" + unit_ + ".cmd",
            serviceDir_ + "/QXUsb\n--mode\nstub\n--unix\n" + serviceDir_ + "/QXUsbOp\n");
        setenv("QXUSB_SIM_SCENARIO", SIMLIB_SCENARIO, 1);
        setenv("QXUSB_SIM_RECORD", (dir_ / "sim-record").c_str(), 1);
        // Signed in, with the team's device redirection: the buttons work.
        TeamRecord team;
        team.kind = kTeamKindMain;
        team.name = "Main";
        team.role = "admin";
        team.team_type = 3;
        team.type_name = "teamline_team";
        team.feature_json = R"({"device_redirect": true})";
        GetClientData().lock()->SetTeams("tech@example.com", {team});
    }
    void TearDown() override {
        // A service the test left running goes as "systemctl stop" would.
        const std::string pid = testsupport::ReadFile(stateDir_ + "/" + unit_ + ".pid");
        if (!pid.empty())
            ::kill(std::stoi(pid), SIGINT);
        ::unlink((stateDir_ + "/stop.hold").c_str());
        GetClientData().lock()->SetTeams("", {});
        unsetenv("QXUSB_SIM_SCENARIO");
        unsetenv("QXUSB_SIM_RECORD");
        UsbClientTest::TearDown();
    }
    std::string UnitLog() {
        return testsupport::ReadFile(serviceDir_ + "/log/QXUsbStub.log") +
               testsupport::ReadFile(stateDir_ + "/" + unit_ + ".out");
    }

    std::string unit_;
};

}  // namespace

TEST_F(OptionsStopTest, StopEndsTheClientBeforeTheUnitStops) {
    QXC_MainWindow window(nullptr, true);
    testsupport::ClosedAtScopeEnd closing(window);
    window.BeginLogin();
    // The unit runs and the client is connected, as after a session window
    // was made.
    window.OnOptionTriggered();
    auto* dialog = window.findChild<OptionDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* start = dialog->findChild<QPushButton*>("pushButton_start_qxusb");
    ASSERT_NE(start, nullptr);
    // systemctl answers on a pool thread; the button is off until then.
    ASSERT_TRUE(PumpUntil([&] { return start->isEnabled(); }));
    ASSERT_EQ(start->text(), "Start");
    start->click();
    ASSERT_TRUE(PumpUntil([&] { return start->isEnabled(); }));
    ASSERT_EQ(start->text(), "Stop") << UnitLog();
    // As a new session window starts it: on a worker (systemctl runs).
    ASSERT_TRUE(testsupport::OffGui([&] { return window.StartRemoteUSBMgr(); }));
    std::shared_ptr<RemoteUSBMgr> client = window.UsbManager();
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("QXUsb connected, socket = ") >= 1; })) << UnitLog() << capture_->All();

    // Stop: the stand-in holds the unit's stop until the client and the
    // service have been seen as they are when it begins.
    testsupport::WriteFile(stateDir_ + "/stop.hold", "");
    struct Seen {
        bool held = false;
        bool clientRunning = true;
        bool serviceSawTheClientGo = false;
        bool serviceStillUp = false;
    } seen;
    std::thread observer([&] {
        seen.held = WaitFor([&] { return std::filesystem::exists(stateDir_ + "/stop.held"); });
        seen.clientRunning = client->isRunning();
        // The service, still running, notes the client's end.
        seen.serviceSawTheClientGo =
            WaitFor([&] { return UnitLog().find("Connection closed") != std::string::npos; });
        seen.serviceStillUp = UnitLog().find("Got signal") == std::string::npos;
        ::unlink((stateDir_ + "/stop.hold").c_str());
    });
    start->click();
    observer.join();
    EXPECT_TRUE(seen.held);
    EXPECT_FALSE(seen.clientRunning);
    EXPECT_TRUE(seen.serviceSawTheClientGo) << UnitLog();
    EXPECT_TRUE(seen.serviceStillUp) << UnitLog();
    // Then the unit stopped, and the dialog says so.
    EXPECT_TRUE(PumpUntil([&] { return start->isEnabled(); }));
    EXPECT_EQ(start->text(), "Start");
    EXPECT_TRUE(PumpUntil([&] { return UnitLog().find("===== STOP") != std::string::npos; }))
        << UnitLog();
    const std::string args = testsupport::ReadFile(stateDir_ + "/args");
    EXPECT_NE(args.find("stop\n" + unit_), std::string::npos) << args;
}
