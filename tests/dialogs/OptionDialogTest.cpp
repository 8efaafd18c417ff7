// The options window: session defaults written at once, the proxy only on
// OK, and the USB service unit driven through a stateful systemctl
// stand-in whose answers are checked against the unit's real state.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <unistd.h>

#include <fstream>

#include "DialogTestSupport.h"
#include "GuiHeartbeat.h"
#include "WidgetChecks.h"
#include "common/SettingsCipher.h"
#include "core/TeamList.h"
#include "dialogs/OptionDialog.h"
#include "Wait.h"

using namespace dialogtest;

namespace {

class OptionDialogTest : public DialogTest {
protected:
    void SetUp() override {
        // Has to come first: it fills data_, which SetFeatures() uses.
        DialogTest::SetUp();
        SetFeatures(R"({"device_redirect":true,"performance_stun":true,"qap_performance_stun":true})");
        state_ = dir_.path() + "/systemctl";
        ::mkdir(state_.c_str(), 0700);
        argsFile_ = state_ + "/args";
        // Saved before UseSystemctl(), which builds the new PATH from this value.
        oldPath_ = qgetenv("PATH");
        UseSystemctl(true);
        setenv("FAKE_SYSTEMCTL_STATE", state_.c_str(), 1);
        setenv("FAKE_ARGS_FILE", argsFile_.c_str(), 1);
    }
    void TearDown() override {
        DialogTest::TearDown();
        qputenv("PATH", oldPath_);
        unsetenv("FAKE_SYSTEMCTL_STATE");
        unsetenv("FAKE_ARGS_FILE");
    }
    void UseSystemctl(bool present) {
        qputenv("PATH", present ? QByteArray::fromStdString(testsupport::SourceDir() +
                                                            "/tests/fakebin:") +
                                      oldPath_
                                : QByteArray("/nonexistent"));
    }
    // Makes a single team with these features the account's whole team list. Call it before
    // Open(), so that the dialog is built with them.
    void SetFeatures(const std::string& json) {
        TeamRecord main;
        main.kind = 1;
        main.name = "Team";
        main.role = "owner";
        main.feature_json = json;
        data_->SetTeams(kAccount, {main});
    }
    void WriteState(const std::string& name, const std::string& text) {
        std::ofstream(state_ + "/" + name) << text << "\n";
    }
    std::vector<std::string> Args() {
        std::vector<std::string> lines;
        std::ifstream in(argsFile_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The calls that changed something (status queries left out).
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        const auto args = Args();
        // Each call takes two lines, the verb and then the unit, hence the step of two. The lines
        // is-active, QXUsb.service, stop, QXUsb.service give the single entry "stop
        // QXUsb.service". A last line without its partner is ignored.
        for (size_t i = 0; i + 1 < args.size(); i += 2)
            if (args[i] != "is-active" && args[i] != "is-enabled")
                out.push_back(args[i] + " " + args[i + 1]);
        return out;
    }
    // The dialog deletes itself on close, so callers get a QPointer that turns null instead of
    // dangling. Without an argument the dialog works on the fixture's signed-in service.
    QPointer<OptionDialog> Open(ZNBService* service = nullptr) {
        QPointer<OptionDialog> d(
            new OptionDialog(nullptr, service ? service : service_.get(), &window_));
        d->show();
        return d;
    }
    template <typename T>
    static T* Child(QWidget* d, const char* name) {
        // Null when no child has this name and type. Callers use the result unchecked, so a widget
        // renamed in the dialog crashes the tests instead of failing an expectation.
        return d->findChild<T*>(name);
    }
    // The service job's answer is in: both service buttons are on again
    // (the account here may use them). systemctl runs on a pool thread, the
    // buttons off meanwhile.
    static bool Settled(QWidget* d) {
        // Relies on a click turning the buttons off before it returns; otherwise this would hold
        // at once, with the old state still showing. For an account that may not use the buttons
        // it runs into the time limit and returns false.
        return WaitFor([d] {
            return Child<QPushButton>(d, "pushButton_start_qxusb")->isEnabled() &&
                   Child<QPushButton>(d, "pushButton_enable_qxusb")->isEnabled();
        });
    }
    static void PressOk(QWidget* d) {
        Child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    }
    std::string state_;
    std::string argsFile_;
    QByteArray oldPath_;
};

TEST_F(OptionDialogTest, SessionDefaultsAreWrittenWhenPicked) {
    // 20 is none of the offered rates. The dialog has to show a default for it and still leave the
    // stored number alone until the user picks something.
    SetAccountSetting("FPS", 20);
    data_->ReplacePolicy(QJsonDocument::fromJson(
                             R"({"feature_control":{"quic":true,"qap_quic":false}})")
                             .object());
    auto d = Open();
    EXPECT_EQ(d->windowTitle(), "Options");
    auto* fps = Child<QComboBox>(d, "comboBox_fps");
    EXPECT_EQ(fps->currentText(), "Medium");  // 20 matches nothing
    EXPECT_EQ(AccountSetting("FPS").toInt(), 20);
    EXPECT_EQ(Child<QComboBox>(d, "comboBox_profile")->currentText(), "Original");
    // Without a stored choice the boxes follow the team policy.
    EXPECT_TRUE(Child<QCheckBox>(d, "checkBox_enable_quic")->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(d, "checkBox_enable_quic_qap")->isChecked());
    EXPECT_FALSE(AccountSetting("EnableQuicCentralize").isValid());

    // Qt emits activated() only for a user's choice, not for setCurrentIndex(), so the test sends
    // it itself. The dialog stores on that signal.
    fps->setCurrentIndex(1);
    Q_EMIT fps->activated(1);
    EXPECT_EQ(AccountSetting("FPS").toInt(), 15);
    auto* profile = Child<QComboBox>(d, "comboBox_profile");
    // The stored number is not the row: row 2 is stored as 1.
    profile->setCurrentIndex(2);
    Q_EMIT profile->activated(2);
    EXPECT_EQ(AccountSetting("VideoQuality").toInt(), 1);
    // Each click turns the state taken from the policy around: the first box goes from on to off,
    // the QAP one from off to on. From then on the account has a stored choice of its own.
    Child<QCheckBox>(d, "checkBox_enable_quic")->click();
    EXPECT_EQ(AccountSetting("EnableQuicCentralize"), QVariant(false));
    Child<QCheckBox>(d, "checkBox_enable_quic_qap")->click();
    EXPECT_EQ(AccountSetting("EnableQuicQAP"), QVariant(true));
    Child<QCheckBox>(d, "checkBox_legacy_compatible")->click();
    Child<QCheckBox>(d, "checkBox_legacy_compatible_qap")->click();
    EXPECT_EQ(AccountSetting("LegacyCompatible"), QVariant(true));
    EXPECT_EQ(AccountSetting("LegacyCompatibleQAP"), QVariant(true));
    // The hidden filter fields go to their top-level keys unchanged.
    auto* allow = Child<QLineEdit>(d, "lineEdit_allow_class");
    EXPECT_TRUE(allow->isHidden());
    allow->setText(" 03, 0x08 ;x");
    EXPECT_EQ(GetUserSettings().lock()->Value("StubClassAllow").toString(), " 03, 0x08 ;x");
    Child<QLineEdit>(d, "lineEdit_block_vidpid")->setText("12345678");
    EXPECT_EQ(GetUserSettings().lock()->Value("StubSpecificBlock").toString(), "12345678");
    Picture(d, "options_advance");
    d->close();
    // The deletion is deferred, and WaitFor() delivers such requests itself because no event loop
    // is running here.
    EXPECT_TRUE(WaitFor([&] { return d.isNull(); }, testsupport::kWaitLimitMs));
    EXPECT_TRUE(WaitFor(
        [&] { return LogText().find("FPS setting changed by user to: 15") != std::string::npos; },
        3000));
}

TEST_F(OptionDialogTest, SignedOutAndTeamFeaturesDecideWhatIsOffered) {
    ZNBService signedOut;
    // The callback answers whether the user is signed in; the fixture's own service answers true.
    signedOut.SetMainWindow(&window_, [] { return false; });
    signedOut.SetAccountName(QString::fromStdString(kAccount));
    auto d = Open(&signedOut);
    // isHidden() is true only for a widget that was itself hidden. Asking for !isVisible() would
    // prove nothing, since that also holds for a widget on a tab page that is not in front.
    EXPECT_TRUE(Child<QCheckBox>(d, "checkBox_enable_quic")->isHidden());
    EXPECT_TRUE(Child<QCheckBox>(d, "checkBox_enable_quic_qap")->isHidden());
    EXPECT_TRUE(Child<QLabel>(d, "label_quic_description")->isHidden());
    EXPECT_FALSE(Child<QCheckBox>(d, "checkBox_legacy_compatible")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(d, "pushButton_start_qxusb")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(d, "pushButton_enable_qxusb")->isEnabled());
    auto* fps = Child<QComboBox>(d, "comboBox_fps");
    // Session defaults can be changed while signed out: the service has an account name, and the
    // value is stored under that account.
    Q_EMIT fps->activated(2);
    EXPECT_EQ(AccountSetting("FPS").toInt(), 30);
    // Closed here so that the Settled() below delivers its deletion while the signedOut service it
    // was given still exists.
    d->close();

    SetFeatures(R"({"device_redirect":true,"performance_stun":false,"qap_performance_stun":true})");
    auto only = Open();
    EXPECT_TRUE(Child<QCheckBox>(only, "checkBox_enable_quic")->isHidden());
    // The description goes with the first box, although the QAP box stays.
    EXPECT_TRUE(Child<QLabel>(only, "label_quic_description")->isHidden());
    EXPECT_FALSE(Child<QCheckBox>(only, "checkBox_enable_quic_qap")->isHidden());
    EXPECT_TRUE(Settled(only));
}

TEST_F(OptionDialogTest, ServiceControlReportsFailuresTruthfully) {
    // The cloud edition's unit.
    GetUserSettings().lock()->SetValue("host-line", false);
    // Active unit: Stop first stops the USB client, then the unit.
    WriteState("QXUsb.service.active", "active");
    auto d = Open();
    auto* start = Child<QPushButton>(d, "pushButton_start_qxusb");
    ASSERT_TRUE(Settled(d));
    EXPECT_EQ(start->text(), "Stop");
    start->click();
    // Off while systemctl runs, so a second press cannot start another.
    EXPECT_FALSE(start->isEnabled());
    ASSERT_TRUE(Settled(d));
    // The main window is asked once to stop the USB client, and systemctl gets one changing
    // command; the status queries around it are filtered out by Commands().
    EXPECT_EQ(window_.stops, 1);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"stop QXUsb.service"}));
    EXPECT_EQ(start->text(), "Start");
    EXPECT_TRUE(boxes_.empty());

    struct Case {
        const char* status;  // scripted answer to start
        bool box;
    };
    // Neither the exit status nor the unit's state decides alone. Status 5 gives a box even with
    // the unit active; status 4 gives one only if the unit stayed inactive; status 0 is not
    // believed when the unit is still inactive.
    const Case cases[] = {
        {"5", true},         // refused, though the stand-in started it
        {"4 keep", true},    // "no privileges": the unit stayed inactive
        {"4", false},        // 4, yet the unit is active: it worked
        {"0 keep", true},    // success claimed, nothing changed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Set again for each case, since "5" and "4" leave the unit active and the button would
        // then read "Stop".
        WriteState("QXUsb.service.active", "inactive");
        WriteState("start.status", c.status);
        boxes_.clear();
        auto again = Open();
        ASSERT_TRUE(Settled(again));
        Child<QPushButton>(again, "pushButton_start_qxusb")->click();
        // No answer is queued, so the fixture's timer presses the failure box's default button
        // while events are served here. Without it the modal box would stay open and hold up the
        // test.
        ASSERT_TRUE(Settled(again));
        ASSERT_EQ(boxes_.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(boxes_[0].title, "Device Redirection");
            EXPECT_EQ(boxes_[0].text, "Failed to Start device redirection service.");
        }
        again->close();
    }
    EXPECT_TRUE(WaitFor(
        [&] { return LogText().find("QXUsb service fail code:") != std::string::npos; }, 3000));

    // No systemctl at all.
    ::unlink((state_ + "/start.status").c_str());
    UseSystemctl(false);
    boxes_.clear();
    auto none = Open();
    // The status query fails too, yet the buttons must come back on: a missing systemctl reads as
    // a stopped unit, and pressing Start ends in one failure box.
    ASSERT_TRUE(Settled(none));
    EXPECT_EQ(Child<QPushButton>(none, "pushButton_start_qxusb")->text(), "Start");
    Child<QPushButton>(none, "pushButton_start_qxusb")->click();
    ASSERT_TRUE(Settled(none));
    EXPECT_EQ(boxes_.size(), 1u);
}

// Start while systemctl takes its time (a unit slow to start, a password
// prompt): the window goes on serving events, both buttons stay off until
// systemctl has answered, then show the unit's new state.
TEST_F(OptionDialogTest, StartWhileSystemctlTakesItsTimeLeavesTheGuiFree) {
    GetUserSettings().lock()->SetValue("host-line", false);
    WriteState("QXUsb.service.active", "inactive");
    auto d = Open();
    ASSERT_TRUE(Settled(d));
    auto* start = Child<QPushButton>(d, "pushButton_start_qxusb");
    WriteState("start.hold", "");
    // Started before the click, so that time spent blocking in the click itself counts as a gap
    // too.
    testsupport::GuiHeartbeat beat;
    start->click();
    // From here on systemctl is known to be running, so the checks below look at the middle of the
    // call and not at the moment before the pool thread got to it.
    ASSERT_TRUE(WaitFor([&] { return testsupport::FileExists(state_ + "/start.held"); }));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(d, "pushButton_enable_qxusb")->isEnabled());
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    ::unlink((state_ + "/start.hold").c_str());
    ASSERT_TRUE(Settled(d));
    EXPECT_EQ(start->text(), "Stop");
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(OptionDialogTest, EnableRunsTheVerbAndTheSelfHostedUnit) {
    GetUserSettings().lock()->SetValue("host-line", true);
    EXPECT_EQ(OptionDialog::ServiceUnit(), "QXUsbOp.service");
    auto d = Open();
    auto* enable = Child<QPushButton>(d, "pushButton_enable_qxusb");
    // Presses and waits for the new caption. The result has to be checked by the caller, as a
    // caption read before the answer is in would be the old one.
    const auto press = [&] {
        enable->click();
        return Settled(d);
    };
    ASSERT_TRUE(Settled(d));
    EXPECT_EQ(enable->text(), "Enable");
    ASSERT_TRUE(press());
    EXPECT_EQ(enable->text(), "Disable");
    ASSERT_TRUE(press());
    EXPECT_EQ(enable->text(), "Enable");
    // A refused disable shows nothing; the caption tells.
    ASSERT_TRUE(press());
    // Exit status 1 with the unit left enabled. Start would report such a failure in a box.
    WriteState("disable.status", "1 keep");
    ASSERT_TRUE(press());
    EXPECT_EQ(enable->text(), "Disable");
    EXPECT_TRUE(boxes_.empty());
    // The refused call is logged like the others: two enables and two disables for four presses,
    // each naming the self-hosted unit.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"enable QXUsbOp.service", "disable QXUsbOp.service",
                                                    "enable QXUsbOp.service",
                                                    "disable QXUsbOp.service"}));
    GetUserSettings().lock()->SetValue("host-line", false);
    // The unit name follows the setting at the time of the call; it is not fixed at the first use.
    EXPECT_EQ(OptionDialog::ServiceUnit(), "QXUsb.service");
}

TEST_F(OptionDialogTest, ProxyIsWrittenOnlyOnOk) {
    auto settings = GetUserSettings().lock();
    // Planted so that its removal on OK can be seen further down.
    settings->SetValue("ProxyAuthScheme", "ntlm");
    auto d = Open();
    EXPECT_TRUE(Child<QRadioButton>(d, "radioButton_no_proxy")->isChecked());
    EXPECT_EQ(Child<QLineEdit>(d, "lineEdit_proxy_port")->text(), "0");
    EXPECT_FALSE(Child<QLineEdit>(d, "lineEdit_proxy_server")->isEnabled());

    // Used for both the cancelled and the accepted dialog, so that the same input is lost by
    // Cancel and stored by OK.
    const auto fill = [&](QWidget* dialog) {
        Child<QRadioButton>(dialog, "radioButton_manual_proxy")->click();
        Child<QLineEdit>(dialog, "lineEdit_proxy_server")->setText("proxy.example");
        Child<QLineEdit>(dialog, "lineEdit_proxy_port")->setText("8080");
        Child<QLineEdit>(dialog, "lineEdit_proxy_user")->setText("pat");
        Child<QLineEdit>(dialog, "lineEdit_proxy_password")->setText("S3cret&pw");
    };
    fill(d);
    d->reject();  // Cancel
    EXPECT_FALSE(settings->Contains("ManualProxyURL"));
    EXPECT_FALSE(settings->Contains("ProxyEnable"));

    auto ok = Open();
    fill(ok);
    Child<QTabWidget>(ok, "tabWidget")->setCurrentIndex(1);
    Picture(ok, "options_proxy");
    PressOk(ok);
    EXPECT_EQ(settings->Value("ManualProxyURL").toString(), "proxy.example");
    EXPECT_EQ(settings->Value("ManualProxyPort").toInt(), 8080);
    EXPECT_EQ(settings->Value("ManualProxyUser").toString(), "pat");
    // 2 stands for the manual proxy. No Proxy is stored as the absence of this key, not as another
    // number.
    EXPECT_EQ(settings->Value("ProxyEnable").toInt(), 2);
    EXPECT_FALSE(settings->Contains("ProxyAuthScheme"));
    // The password is stored encrypted: the stored text must not contain it, and decrypting must
    // give it back whole. DecryptFromBase64() returns 0 on failure.
    const std::string stored = settings->Value("ManualProxyPassword").toString().toStdString();
    EXPECT_EQ(stored.find("S3cret"), std::string::npos);
    std::string plain;
    ASSERT_NE(DecryptFromBase64(stored, plain), 0);
    EXPECT_EQ(plain, "S3cret&pw");
    // Brings the file up to date before it is read; otherwise the search could pass on older
    // contents.
    settings->Sync();
    EXPECT_EQ(testsupport::ReadFile(SettingsPath()).find("S3cret"), std::string::npos);

    // No Proxy and OK: only "ProxyEnable" goes; the values stay, disabled.
    auto off = Open();
    EXPECT_TRUE(Child<QRadioButton>(off, "radioButton_manual_proxy")->isChecked());
    // The decrypted password is put back into the field, so pressing OK again without retyping
    // does not lose it.
    EXPECT_EQ(Child<QLineEdit>(off, "lineEdit_proxy_password")->text(), "S3cret&pw");
    Child<QRadioButton>(off, "radioButton_no_proxy")->click();
    PressOk(off);
    EXPECT_FALSE(settings->Contains("ProxyEnable"));
    EXPECT_EQ(settings->Value("ManualProxyURL").toString(), "proxy.example");
    // With the key gone the dialog opens on No Proxy, but the server is still filled in, ready for
    // when the manual proxy is chosen again.
    auto later = Open();
    EXPECT_TRUE(Child<QRadioButton>(later, "radioButton_no_proxy")->isChecked());
    EXPECT_EQ(Child<QLineEdit>(later, "lineEdit_proxy_server")->text(), "proxy.example");
    EXPECT_FALSE(Child<QLineEdit>(later, "lineEdit_proxy_server")->isEnabled());
}

// A manual proxy that would be stored as no proxy at all (no server, a port
// that is not one) is refused on OK, saying which field is wrong, and
// nothing is written; the dialog stays open on the proxy page.
TEST_F(OptionDialogTest, OkRefusesAProxyWithoutAServerOrWithABadPort) {
    auto settings = GetUserSettings().lock();
    struct Case {
        const char* server;
        const char* port;
        const char* wrongField;  // null: accepted
        const char* text;
    };
    // 0 and 65536 lie just outside the range and 65535 just inside. "80a" must not pass as 80, and
    // a server of spaces counts as empty.
    const Case cases[] = {
        {"", "8080", "lineEdit_proxy_server", "Enter the proxy server's name or address."},
        {"   ", "8080", "lineEdit_proxy_server", "Enter the proxy server's name or address."},
        {"proxy.example", "", "lineEdit_proxy_port", "The proxy port must be a number from 1 to 65535."},
        {"proxy.example", "80a", "lineEdit_proxy_port", "The proxy port must be a number from 1 to 65535."},
        {"proxy.example", "0", "lineEdit_proxy_port", "The proxy port must be a number from 1 to 65535."},
        {"proxy.example", "65536", "lineEdit_proxy_port", "The proxy port must be a number from 1 to 65535."},
        {"proxy.example", "-1", "lineEdit_proxy_port", "The proxy port must be a number from 1 to 65535."},
        {"proxy.example", "65535", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + ":" + c.port);
        // Each case starts without the key, so finding it afterwards means that this OK wrote it.
        settings->Remove("ProxyEnable");
        auto d = Open();
        // Starts on the other page, so that ending up on "Proxy" shows the refusal brought it to
        // the front.
        Child<QTabWidget>(d, "tabWidget")->setCurrentIndex(0);
        Child<QRadioButton>(d, "radioButton_manual_proxy")->click();
        Child<QLineEdit>(d, "lineEdit_proxy_server")->setText(c.server);
        Child<QLineEdit>(d, "lineEdit_proxy_port")->setText(c.port);
        PressOk(d);
        auto* error = Child<QLabel>(d, "label_proxy_error");
        if (!c.wrongField) {
            EXPECT_EQ(settings->Value("ProxyEnable").toInt(), 2);
            EXPECT_EQ(settings->Value("ManualProxyPort").toInt(), 65535);
            // The dialog can still be asked after it closed: its deletion waits for events, and
            // none have been served since OK.
            EXPECT_FALSE(d->isVisible());
            continue;
        }
        ASSERT_TRUE(d->isVisible());
        EXPECT_FALSE(settings->Contains("ProxyEnable"));
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text().toStdString(), c.text);
        EXPECT_EQ(Child<QTabWidget>(d, "tabWidget")->currentWidget()->objectName(), "Proxy");
        // focusWidget() is the child that last got the focus within this dialog, so the check does
        // not depend on the window being active, as hasFocus() would.
        EXPECT_EQ(d->focusWidget(), Child<QLineEdit>(d, c.wrongField));
        // Compared as a std::string; two char pointers would compare addresses, not text.
        if (c.port == std::string("80a"))
            widgetchecks::SaveShot(d, QStringLiteral("options_proxy_refused"));
        // The error line takes room of its own, so the layout is checked with it showing.
        EXPECT_EQ(widgetchecks::Report(d), std::string());
        d->close();
    }
}

}  // namespace

// Signed in with every control offered, at the size the dialog opens with:
// every line shows whole, on both pages, and a wider dialog gives its room
// to the content.
TEST_F(OptionDialogTest, EveryLineShowsWholeAtTheOpeningSize) {
    auto d = Open();
    // The captions depend on the unit's state, so the layout is only measured once the answer is
    // in.
    ASSERT_TRUE(Settled(d));
    auto* tabs = Child<QTabWidget>(d, "tabWidget");
    for (int page = 0; page < tabs->count(); ++page) {
        tabs->setCurrentIndex(page);
        widgetchecks::SaveShot(d, QStringLiteral("options_page_%1").arg(page));
        EXPECT_EQ(widgetchecks::Report(d), std::string()) << "page " << page;
        // The whole page is in view: nothing needs scrolling to be read.
        EXPECT_EQ(widgetchecks::ScrollingPanes(d).join(QLatin1Char('\n')).toStdString(), std::string())
            << "page " << page;
    }
    // It opens at least as large as it always did.
    EXPECT_GE(d->width(), 400);
    EXPECT_GE(d->height(), 375);
    // A widget on the page behind counts as not visible, so the page with the check boxes and
    // service buttons is brought back first.
    tabs->setCurrentIndex(0);
    auto* legacy = Child<QCheckBox>(d, "checkBox_legacy_compatible_qap");
    EXPECT_TRUE(legacy->isVisible());
    // Narrower than its size hint, the box would cut off its caption.
    EXPECT_GE(legacy->width(), legacy->sizeHint().width());
    // The port shows the stored number, 0 when none is stored.
    EXPECT_EQ(Child<QLineEdit>(d, "lineEdit_proxy_port")->text(), "0");
    const int buttonWidth = Child<QPushButton>(d, "pushButton_start_qxusb")->width();
    d->resize(d->width() + 200, d->height() + 100);
    // Lets the layouts take up the new size before anything is measured.
    ServeEvents(50);
    EXPECT_EQ(widgetchecks::Report(d), std::string());
    EXPECT_GE(Child<QPushButton>(d, "pushButton_start_qxusb")->width(), buttonWidth);
    d->close();
}

// The failure box of the service control, open while a sign-out closes the
// dialog (it deletes itself on close): the box ends with it and nothing of
// the dialog is touched after it is gone.
TEST_F(OptionDialogTest, ClosingTheDialogWhileItReportsAFailureEndsTheBox) {
    GetUserSettings().lock()->SetValue("host-line", false);
    WriteState("QXUsb.service.active", "inactive");
    // A status that leads to the failure box even if the unit did start.
    WriteState("start.status", "5");
    auto d = Open();
    ASSERT_TRUE(Settled(d));
    bool asked = false;
    // Runs from the box's own event loop, while the code that opened the box is still waiting for
    // it. It presses none of the box's buttons, so the box can only end because its dialog goes.
    Answer([&](QMessageBox*) {
        asked = true;
        d->close();
    });
    Child<QPushButton>(d, "pushButton_start_qxusb")->click();
    // Waiting for asked alone would stop too early: the dialog is only gone once its deferred
    // deletion is delivered, and that is when code returning from the box could touch it.
    ASSERT_TRUE(WaitFor([&] { return asked && d.isNull(); }));
    // The fixture records a box before running its answer, so the entry is there although the box
    // went with the dialog. Exactly one means no second box followed.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Failed to Start device redirection service.");
}
