// The sign-in pages' rules: button enabling, what the fields and boxes
// write, page switching, automatic sign-in at start, and the saved password
// that must never reach another server.
#include <QTest>
#include <cstdio>

#include "MainWindowTestSupport.h"
#include "common/SettingsCipher.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "Wait.h"

using namespace mwtest;

namespace {

class Pages : public MainWindowTest {};

// Five rows run in two typing orders, ten checks on one window. The row of three umlauts separates
// the two ways of counting: six bytes would pass the limit, three characters must not.
TEST_F(Pages, CloudButtonNeedsAnAccountAndAPasswordOverFiveCharacters) {
    Cloud();
    MakeWindow();
    struct Case {
        const char* account;
        const char* password;
        bool enabled;
    } cases[] = {
        {"a", "12345", false}, {"a", "123456", true}, {"", "123456", false},
        {"a", "", false},      {"a", "\xc3\xa4\xc3\xa4\xc3\xa4", false},  // 3 characters, 6 bytes
    };
    // Whichever field the user types last decides nothing by itself.
    for (bool passwordLast : {false, true}) {
        for (const Case& c : cases) {
            // With passwordLast false the password goes in first and the account goes to "x" and
            // then to its value, so for "a"/"123456" the button has to come on through the
            // account's change. The second pass needs the same answer from the password's change.
            QLineEdit* first = passwordLast ? ui().lineEdit_account : ui().lineEdit_password;
            QLineEdit* last = passwordLast ? ui().lineEdit_password : ui().lineEdit_account;
            first->setText(passwordLast ? c.account : c.password);
            // QLineEdit signals no change when it is given the text it already holds. Rows one and
            // two both have account "a", so without the detour the second row would set "a" over
            // "a" and test a stale button.
            last->setText("x");  // a change, so the rule runs
            last->setText(passwordLast ? c.password : c.account);
            EXPECT_EQ(ui().btn_login->isEnabled(), c.enabled)
                << c.account << "/" << c.password << " password last " << passwordLast;
            EXPECT_EQ(ui().btn_login->styleSheet().contains("login_btn_dis.png"), !c.enabled);
        }
    }
    // The single sign-on page needs only its account.
    ui().btn_singleLoginChoice->click();
    // Clearing a field that is already empty signals nothing. Going through "x" makes the empty
    // text a real change, so the check sees the rule's answer and not the page's initial state.
    ui().lineEdit_accountSingleLogin->setText("x");
    ui().lineEdit_accountSingleLogin->setText("");
    EXPECT_FALSE(ui().btn_singleLogin->isEnabled());
    ui().lineEdit_accountSingleLogin->setText("s@example.com");
    EXPECT_TRUE(ui().btn_singleLogin->isEnabled());
}

// The first row is valid and each later row spoils one field. Rows two and three leave the
// password at "123456", so setting it again signals nothing and the disabled state has to come
// from the address or account change.
TEST_F(Pages, HostlineButtonsNeedAddressAccountAndPassword) {
    Hostline();
    MakeWindow();
    struct Case {
        const char* url;
        const char* account;
        const char* password;
        bool enabled;
    } cases[] = {
        {"h:443", "a", "123456", true},
        {"", "a", "123456", false},
        {"h:443", "", "123456", false},
        {"h:443", "a", "12345", false},
    };
    for (const Case& c : cases) {
        ui().lineEdit_url_RAZUV->setText(c.url);
        ui().lineEdit_account_RAZUV->setText(c.account);
        ui().lineEdit_password_RAZUV->setText(c.password);
        EXPECT_EQ(ui().btn_Login_RAZUV->isEnabled(), c.enabled) << c.url << "|" << c.account;
        // Unlike the cloud button, whose style sheet changes with its state, this one must name an
        // "_E.png" image in the enabled and disabled rows alike.
        EXPECT_EQ(ui().btn_Login_RAZUV->styleSheet().contains("_E.png"), true);
    }
    ui().btn_singleLoginChoice_RAZUV->click();
    ASSERT_EQ(ui().mainUiPage->currentIndex(), 3);
    ui().lineEdit_url_singleLogin->setText("h:443");
    ui().lineEdit_accountSingleLogin_RAZUV->setText("");
    EXPECT_FALSE(ui().btn_singleLogin_RAZUV->isEnabled());
    ui().lineEdit_accountSingleLogin_RAZUV->setText("s@example.com");
    EXPECT_TRUE(ui().btn_singleLogin_RAZUV->isEnabled());
    // The account stays filled in while the address is emptied last, so this proves that an edit
    // of the address alone switches the button off again.
    ui().lineEdit_url_singleLogin->setText("");
    EXPECT_FALSE(ui().btn_singleLogin_RAZUV->isEnabled());
}

TEST_F(Pages, ServerAddressReachesTheServiceOnlyInTheSelfHostedEdition) {
    for (bool hostline : {false, true}) {
        if (hostline)
            Hostline();
        else
            Cloud();
        MakeWindow();
        const std::string before = window_->Service()->RestBaseUrl();
        ui().lineEdit_url_RAZUV->clear();
        QTest::keyClicks(ui().lineEdit_url_RAZUV, "ab");
        if (hostline) {
            EXPECT_EQ(window_->Service()->RestBaseUrl(), "https://ab");
            QTest::keyClick(ui().lineEdit_url_RAZUV, Qt::Key_C);
            EXPECT_EQ(window_->Service()->RestBaseUrl(), "https://abc");
        } else {
            EXPECT_EQ(window_->Service()->RestBaseUrl(), before);
        }
        // MakeWindow builds the new window before its reset destroys the old one. Ending the first
        // window here keeps the two from overlapping, and keeps the edition from being rewritten
        // under a live window.
        window_.reset();
    }
}

TEST_F(Pages, PasswordIsSavedEncipheredOnlyWithTheBoxTickedAndOverFiveBytes) {
    Cloud();
    MakeWindow();
    ui().lineEdit_password->setText("secret1");
    EXPECT_FALSE(HasSetting("PC")) << "box unticked";
    // No text changes between this tick and the checks below, so ticking must itself save the
    // password already in the field.
    ui().checkBox_keepLogin->setChecked(true);
    std::string plain;
    ASSERT_TRUE(HasSetting("PC"));
    DecryptFromBase64(Setting("PC").toString().toStdString(), plain);
    EXPECT_EQ(plain, "secret1");
    EXPECT_NE(Setting("PC").toString().toStdString(), "secret1");
    ui().lineEdit_password->setText("12345");  // too short: the saved one stays
    DecryptFromBase64(Setting("PC").toString().toStdString(), plain);
    EXPECT_EQ(plain, "secret1");
    ui().lineEdit_password->setText("longer-secret");
    DecryptFromBase64(Setting("PC").toString().toStdString(), plain);
    EXPECT_EQ(plain, "longer-secret");
    // With an account typed, the held password makes the E1 line.
    ui().lineEdit_account->setText("me@example.com");
    // A search with rfind from position 0 can match only at the start, so this tests the prefix.
    // The rest of the line is left unchecked.
    EXPECT_EQ(window_->Service()->HeldBearerAuthorization().rfind("Authorization: E1:", 0), 0u);
    // Unticking forgets it and empties the field, and the service's copy.
    ui().checkBox_keepLogin->setChecked(false);
    EXPECT_FALSE(HasSetting("PC"));
    EXPECT_FALSE(HasSetting("KeepLogin"));
    EXPECT_TRUE(ui().lineEdit_password->text().isEmpty());
    EXPECT_EQ(window_->Service()->HeldBearerAuthorization(), "");
}

TEST_F(Pages, KeepLoginBoxesExcludeEachOther) {
    Cloud();
    MakeWindow();
    ui().checkBox_keepLogin->setChecked(true);
    EXPECT_TRUE(Setting("KeepLogin").toBool());
    ui().checkBox_keepLogin_single->setChecked(true);
    EXPECT_TRUE(Setting("KeepSingleLogin").toBool());
    EXPECT_FALSE(HasSetting("KeepLogin"));
    // Setting a box to the state it already has emits nothing. Unticking first guarantees that the
    // next tick is a change, whether or not ticking the other box had already cleared this one.
    ui().checkBox_keepLogin->setChecked(false);
    ui().checkBox_keepLogin->setChecked(true);
    EXPECT_FALSE(HasSetting("KeepSingleLogin"));
    ui().checkBox_keepLogin_single->setChecked(false);
    EXPECT_FALSE(HasSetting("KeepSingleLogin"));
}

TEST_F(Pages, AccountFieldsFollowIntoServiceAndSettingsAndPagesSwitch) {
    Cloud();
    // Stored before the window exists. The field on page 2 is expected to show this account after
    // the switch, although nothing in the test types it.
    settings()->SetValue("SSOAccount", "sso@example.com");
    MakeWindow();
    ui().lineEdit_account->setText("me@example.com");
    EXPECT_EQ(Setting("Account").toString(), "me@example.com");
    EXPECT_EQ(window_->Service()->AccountName(), "me@example.com");
    window_->SwitchLoginPage();
    EXPECT_EQ(ui().mainUiPage->currentIndex(), 2);
    EXPECT_EQ(ui().lineEdit_accountSingleLogin->text(), "sso@example.com");
    EXPECT_EQ(window_->Service()->AccountName(), "sso@example.com");
    // Called on page 2, this returns to page 0, and the given account replaces the one typed there
    // earlier. The same call without an argument kept the stored account of the page it opened.
    window_->SwitchLoginPage("given@example.com");
    EXPECT_EQ(ui().mainUiPage->currentIndex(), 0);
    EXPECT_EQ(ui().lineEdit_account->text(), "given@example.com");
    // On the list and support pages nothing happens.
    for (int page : {4, 5}) {
        ui().mainUiPage->setCurrentIndex(page);
        window_->SwitchLoginPage("x@example.com");
        EXPECT_EQ(ui().mainUiPage->currentIndex(), page);
    }
    EXPECT_EQ(ui().lineEdit_account->text(), "given@example.com");
}

TEST_F(Pages, RegionNameShowsUsAsGlobal) {
    Cloud();
    MakeWindow();
    struct Case {
        const char* stored;
        const char* shown;
    } cases[] = {{"US", "Global"}, {"EU", "EU"}, {nullptr, ""}};
    // One window serves all three rows, so the name has to be worked out from the setting at the
    // time of each call. The null row removes the key and expects an empty name.
    for (const Case& c : cases) {
        if (c.stored)
            settings()->SetValue("CloudRegion", c.stored);
        else
            settings()->Remove("CloudRegion");
        EXPECT_EQ(window_->GetServiceRegionName().toStdString(), c.shown);
    }
}

// ---- Automatic sign-in at start ----

class RestoreKeepLogin : public MainWindowTest {};

// Four launch flags times three saved states give twelve windows. Three of them sign in: single
// sign-on with flag "1" or no flag, and the account sign-in with a saved password and no flag.
TEST_F(RestoreKeepLogin, LaunchFlagAndSettingsDecideTheTickAndTheStart) {
    enum Saved { kSingle, kKeepWithPc, kKeepWithoutPc };
    const char* autologins[] = {"1", "0", "x", nullptr};
    for (const char* autologin : autologins) {
        for (Saved saved : {kSingle, kKeepWithPc, kKeepWithoutPc}) {
            SCOPED_TRACE(std::string("autologin=") + (autologin ? autologin : "absent") +
                         " saved=" + std::to_string(saved));
            cloud_->Reset();
            // The settings object is released before its file is deleted. In the other order the
            // object still held could carry values of the previous combination, such as
            // KeepSingleLogin, into this one.
            ReleaseUserSettings();
            std::remove(SettingsPath().c_str());
            Cloud();
            settings()->SetValue("Account", "keep@example.com");
            settings()->SetValue("SSOAccount", "sso@example.com");
            if (saved == kSingle) {
                settings()->SetValue("KeepSingleLogin", true);
            } else {
                settings()->SetValue("KeepLogin", true);
                if (saved == kKeepWithPc) {
                    std::string cipher;
                    EncryptToBase64("saved-secret", cipher);
                    settings()->SetValue("PC", QString::fromStdString(cipher));
                }
            }
            auto data = GetClientData().lock();
            // The client data outlives each window, so a flag set in one round would still be
            // there in the next, and the "absent" rounds would run with the earlier "x".
            data->ClearUriParams();
            if (autologin)
                data->SetUriParam("autologin", autologin);
            MakeWindow();
            QCheckBox* box = window_->CurrentKeepLoginBox();
            const bool single = saved == kSingle;
            EXPECT_EQ(ui().mainUiPage->currentIndex(), single ? 2 : 0);
            if (single) {
                EXPECT_EQ(ui().lineEdit_accountSingleLogin->text(), "sso@example.com");
            }
            // A flag that is present overrides the saved choice: "1" ticks the box, while "0" and
            // "x" untick it. Without a flag the box stays ticked, as every saved state here asks
            // for it.
            const bool ticked = autologin ? std::string(autologin) == "1" : true;
            EXPECT_EQ(box->isChecked(), ticked);
            if (saved == kKeepWithPc && !autologin) {
                EXPECT_EQ(ui().lineEdit_password->text(), "saved-secret");
            }
            // The single sign-on starts with a ticked box; the account
            // sign-in only with the restored password (a launch flag ticks
            // the box but restores no password, so the button stays off).
            const bool starts = single ? ticked : (!autologin && saved == kKeepWithPc);
            auto started = [&] {
                return !cloud_->LogOf(kApi + (single ? "/user/xauth" : "/user/verify")).empty();
            };
            // The positive wait ends as soon as the request is logged. The negative one has to
            // last its full 400 ms, well beyond the start delay of about 100 ms, or a late sign-in
            // would go unnoticed.
            if (starts)
                EXPECT_TRUE(WaitFor(started, testsupport::kWaitLimitMs));
            else
                EXPECT_FALSE(WaitFor(started, 400));
            if (starts && !single) {
                const auto verify = cloud_->LogOf(kApi + "/user/verify");
                ASSERT_FALSE(verify.empty());
                EXPECT_EQ(cloudtest::RawQueryValue(verify[0], "email") != "<none>"
                              ? cloudtest::QueryValue(verify[0], "email")
                              : cloudtest::FormValue(verify[0], "email"),
                          "keep@example.com");
            }
            window_.reset();
        }
    }
}

TEST_F(RestoreKeepLogin, SingleSignOnStartsAbout100MsAfterConstruction) {
    Cloud();
    settings()->SetValue("KeepSingleLogin", true);
    settings()->SetValue("SSOAccount", "sso@example.com");
    // The clock starts before the window, whose construction starts the
    // wait: a slow construction on a loaded machine cannot make the wait
    // look shorter than it is.
    QElapsedTimer timer;
    timer.start();
    MakeWindow();
    ASSERT_TRUE(WaitFor([&] { return !cloud_->LogOf(kApi + "/user/xauth").empty(); }, testsupport::kWaitLimitMs));
    // The bound sits a little under 100 to allow for a timer that fires slightly early. There is
    // no check for lateness, since a loaded machine can delay the request.
    EXPECT_GE(timer.elapsed(), 90);
}

TEST_F(RestoreKeepLogin, HeadlessWindowNeverSignsInByItself) {
    Cloud();
    settings()->SetValue("KeepLogin", true);
    settings()->SetValue("Account", "keep@example.com");
    std::string cipher;
    EncryptToBase64("saved-secret", cipher);
    settings()->SetValue("PC", QString::fromStdString(cipher));
    GetClientData().lock()->SetUriParam("autologin", "1");
    MakeWindow(true);
    Pump(400);
    EXPECT_EQ(SignIns(), 0u);
    EXPECT_FALSE(window_->IsSignedIn());
}

// ---- The saved password stays with its server ----

class SavedPassword : public MainWindowTest {
protected:
    // Leaves the settings of an earlier session that kept its login, with "PCServer" naming the
    // server the password belongs to. Call it before MakeWindow, because the restore happens as
    // the window starts.
    void SaveFor(const std::string& server) {
        Hostline();
        settings()->SetValue("Account", "user@example.com");
        settings()->SetValue("KeepLogin", true);
        std::string cipher;
        EncryptToBase64("saved-secret", cipher);
        settings()->SetValue("PC", QString::fromStdString(cipher));
        settings()->SetValue("PCServer", QString::fromStdString(server));
    }
};

TEST_F(SavedPassword, IsNotSentToTheServerOfALaunchLink) {
    SaveFor(cloud_->Url());
    GetClientData().lock()->SetUriParam("gateway", "127.0.0.1:" + std::to_string(cloud_->UntrustedPort()));
    MakeWindow();
    Pump(500);
    EXPECT_TRUE(cloud_->Log().empty()) << "a request reached a listener";
    const std::string texts = ErrorTexts();
    EXPECT_NE(texts.find("saved"), std::string::npos) << texts;
    EXPECT_NE(texts.find(cloud_->Url()), std::string::npos) << texts;
    // The password is still restored into its field. What the changed server prevents is the
    // sending, and the error box names the server it was saved for.
    EXPECT_EQ(ui().lineEdit_password_RAZUV->text(), "saved-secret");
    EXPECT_FALSE(window_->IsSignedIn());
}

TEST_F(SavedPassword, LaunchLinkWithItsOwnPasswordSignsInToItsServer) {
    SaveFor("other.example.com:443");
    auto data = GetClientData().lock();
    data->SetUriParam("gateway", cloud_->Url());
    data->SetUriParam("password", "link-secret");
    data->SetUriParam("autologin", "1");
    MakeWindow();
    ASSERT_TRUE(WaitFor([&] { return SignIns() > 0; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(cloud_->LogOf(kApi + "/user/verify")[0].value("password").toString(), "link-secret");
}

TEST_F(SavedPassword, ALinkThatChangesNothingSignsInAsBefore) {
    SaveFor(cloud_->Url());
    // The link repeats the saved account and names no gateway, so server and account both still
    // match the saved password. Without an autologin flag the password is restored and sent, with
    // no error box.
    GetClientData().lock()->SetUriParam("account", "user@example.com");
    MakeWindow();
    ASSERT_TRUE(WaitFor([&] { return SignIns() > 0; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(cloud_->LogOf(kApi + "/user/verify")[0].value("password").toString(), "saved-secret");
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

TEST_F(SavedPassword, WithoutPcServerThePasswordBelongsToTheStoredUrl) {
    SaveFor(cloud_->Url());
    settings()->Remove("PCServer");
    MakeWindow();
    ASSERT_TRUE(WaitFor([&] { return SignIns() > 0; }, testsupport::kWaitLimitMs));
    // Typing in the field of the saved server keeps "PCServer" beside "PC".
    EXPECT_EQ(Setting("PCServer").toString().toStdString(), cloud_->Url());
}

}  // namespace
