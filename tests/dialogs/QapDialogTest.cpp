// The attended-support connect dialog: code hand-over, the administrator
// choice as stored per account, the invitation link and its visibility.
#include <QCheckBox>
#include <QClipboard>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "DialogTestSupport.h"
#include "constants/ServiceHosts.h"
#include "dialogs/QapDialog.h"
#include "dialogs/QapInvitationText.h"
#include "dialogs/QapInviteUserDialog.h"
#include "Wait.h"

using namespace dialogtest;

namespace {

// Builds the connect dialog on the fixture's service and window, works its widgets by object name
// and looks for the effects outside it: codes collected in window_, the stored account setting and
// the clipboard. Settings, server address and policy are put in place before Make, because the
// checks are about what the dialog takes from them on opening. These stores and the clipboard
// outlive a single dialog, so table rows reset whatever an earlier row could have left behind.
class QapDialogTest : public DialogTest {
protected:
    // The caller owns the dialog, so each loop row destroys its own at the end of the pass.
    // copyFeedbackMs sets how long the copy button keeps its pressed image; tests that wait for
    // the reset pass a short time.
    std::unique_ptr<QapDialog> Make(int copyFeedbackMs = 3000) {
        auto dialog =
            std::make_unique<QapDialog>(nullptr, service_.get(), &window_, copyFeedbackMs);
        dialog->show();
        return dialog;
    }
    static QLineEdit* Code(QapDialog& d) { return d.findChild<QLineEdit*>("lineEdit"); }
    static QCheckBox* AdminBox(QapDialog& d) {
        return d.findChild<QCheckBox*>("checkBox_adminRequired");
    }
    static QRadioButton* Technician(QapDialog& d) {
        return d.findChild<QRadioButton*>("radioButton_technician");
    }
    static QRadioButton* RemoteUser(QapDialog& d) {
        return d.findChild<QRadioButton*>("radioButton_remoteUser");
    }
    static QToolButton* CopyLink(QapDialog& d) {
        return d.findChild<QToolButton*>("toolButton_CopyLink");
    }
    void SetPolicy(const char* json) {
        data_->ReplacePolicy(QJsonDocument::fromJson(json).object());
    }
};

TEST_F(QapDialogTest, HandsOverTheDigitsOfTheTypedCode) {
    struct Case {
        const char* typed;
        const char* handed;  // nullptr: nothing handed over, dialog stays
    };
    // Everything but digits is dropped: "12a3456789b" has eleven characters and hands over nine.
    // "1234" goes through as well, so the dialog asks for at least one digit, not for a
    // full-length code.
    const Case cases[] = {
        {"123 456 789", "123456789"}, {"123-456-789", "123456789"}, {"12a3456789b", "123456789"},
        {"abc", nullptr},             {"", nullptr},                {"1234", "1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        window_.codes.clear();
        auto dialog = Make();
        QTest::keyClicks(Code(*dialog), c.typed);
        dialog->findChild<QPushButton*>("pushButton_connect")->click();
        if (c.handed) {
            // Has to be an ASSERT, since the next line indexes the vector.
            ASSERT_EQ(window_.codes.size(), 1u);
            EXPECT_EQ(window_.codes[0], c.handed);
            EXPECT_FALSE(dialog->isVisible());
            // The dialog is hidden, not destroyed, and the field keeps the text as typed,
            // separators included.
            EXPECT_EQ(Code(*dialog)->text(), c.typed);
        } else {
            EXPECT_TRUE(window_.codes.empty());
            EXPECT_TRUE(dialog->isVisible());
        }
    }
    // A 13th character cannot be typed.
    auto dialog = Make();
    // The limit of 12 counts characters, not digits, which leaves room for "123 456 789" with its
    // 11.
    QTest::keyClicks(Code(*dialog), "1234567890123");
    EXPECT_EQ(Code(*dialog)->text(), "123456789012");
    Picture(dialog.get(), "qap_dialog");
}

TEST_F(QapDialogTest, AdminChoiceMirrorsAndStoresTheAccountSetting) {
    struct Case {
        QVariant stored;
        bool checked;
        bool remote;
    };
    // 2 means administrator with the remote user chosen, 1 administrator with the technician. An
    // unknown 7 and a missing entry both open unchecked, with the technician selected but both
    // radio buttons disabled.
    const Case cases[] = {{2, true, true}, {1, true, false}, {7, false, false}, {QVariant(), false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        // An invalid variant stands for no entry at all, so the key is removed; otherwise the 7 of
        // the row before would still be stored.
        if (c.stored.isValid())
            SetAccountSetting("QAPCnntAsAdmin", c.stored);
        else
            GetUserSettings().lock()->Remove(UserSettings::AccountKey(
                QString::fromStdString(kAccount), QStringLiteral("QAPCnntAsAdmin")));
        auto dialog = Make();
        EXPECT_EQ(AdminBox(*dialog)->isChecked(), c.checked);
        EXPECT_EQ(RemoteUser(*dialog)->isChecked(), c.remote);
        EXPECT_EQ(Technician(*dialog)->isChecked(), !c.remote);
        EXPECT_EQ(Technician(*dialog)->isEnabled(), c.checked);
        EXPECT_EQ(RemoteUser(*dialog)->isEnabled(), c.checked);
        // Opening never rewrites what is stored.
        EXPECT_EQ(AccountSetting("QAPCnntAsAdmin"), c.stored);
    }

    SetAccountSetting("QAPCnntAsAdmin", 2);
    auto dialog = Make();
    // The click is aimed near the top left corner, because the default is the widget's centre,
    // which in a stretched check box can lie outside the part that reacts.
    QTest::mouseClick(AdminBox(*dialog), Qt::LeftButton, {}, QPoint(5, 5));
    // Unchecking stores 0 and moves the choice back to the technician, so the earlier 2 is
    // forgotten and checking again gives 1.
    EXPECT_EQ(AccountSetting("QAPCnntAsAdmin").toInt(), 0);
    EXPECT_TRUE(Technician(*dialog)->isChecked());
    EXPECT_FALSE(Technician(*dialog)->isEnabled());
    EXPECT_FALSE(RemoteUser(*dialog)->isEnabled());
    AdminBox(*dialog)->click();
    EXPECT_EQ(AccountSetting("QAPCnntAsAdmin").toInt(), 1);
    // The mode has its own numbering: a stored 1 reads as 3 and a stored 2 as 5.
    EXPECT_EQ(data_->GetQapConnectAsAdminMode(), 3);
    RemoteUser(*dialog)->click();
    EXPECT_EQ(AccountSetting("QAPCnntAsAdmin").toInt(), 2);
    EXPECT_EQ(data_->GetQapConnectAsAdminMode(), 5);
}

TEST_F(QapDialogTest, CopiesTheLinkOfTheEdition) {
    struct Case {
        bool hostline;
        const char* typedServer;
        QString copied;
    };
    // The copied address is completed: a missing port becomes 443, a missing scheme https, and a
    // given port such as 8443 stays.
    const Case cases[] = {
        {true, "https://support.example.org", "https://support.example.org:443"},
        {true, "support.example.org:8443", "https://support.example.org:8443"},
        {false, "", ServiceHostName(ServiceHost::kQapSite)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typedServer);
        GetUserSettings().lock()->SetValue(QStringLiteral("host-line"), c.hostline);
        // The last row sets no address and does not clear the one from the row before, so it also
        // shows that the address is ignored once host-line is off.
        if (c.hostline) {
            ASSERT_TRUE(data_->SetHostlineServerUrl(c.typedServer));
        }
        auto dialog = Make();
        EXPECT_TRUE(CopiedAs([&] {
            // Cleared first, so that text left by an earlier copy cannot pass for this one.
            QGuiApplication::clipboard()->clear();
            CopyLink(*dialog)->click();
        }, c.copied)) << QGuiApplication::clipboard()->text().toStdString();
        // Checks the table itself: the expected text without host-line must be a bare host name.
        EXPECT_FALSE(c.copied.startsWith("https://") && !c.hostline);
    }
}

TEST_F(QapDialogTest, CopyLinkShowsItsPressedImageForTheFeedbackTimeAfterEachClick) {
    auto dialog = Make(300);
    QToolButton* button = CopyLink(*dialog);
    // The normal style sheet has a hover rule and the pressed one does not, so its absence marks
    // the pressed state.
    const auto pressed = [&] { return button->styleSheet().contains("hover") == false; };
    EXPECT_FALSE(pressed());
    button->click();
    EXPECT_TRUE(pressed());
    // Half of the 300 ms: the second click comes while the first is still counting, and their
    // times end at about 300 and 450 ms.
    Pump(150);
    // The second click copies again.
    EXPECT_TRUE(CopiedAs([&] {
        QGuiApplication::clipboard()->clear();
        button->click();
    }, QapInvitationText::CopiedLink()));
    // The first click's time runs out first and restores the image...
    EXPECT_TRUE(WaitFor([&] { return !pressed(); }, testsupport::kWaitLimitMs));
    // ...the second click's own time restores it again later.
    button->click();
    EXPECT_TRUE(pressed());
    EXPECT_TRUE(WaitFor([&] { return !pressed(); }, testsupport::kWaitLimitMs));
}

TEST_F(QapDialogTest, TeamPolicyDecidesWhetherTheLinkIsOffered) {
    struct Case {
        const char* bits;
        const char* policy;
        bool shown;
    };
    // With bits "0" the policy is not consulted. With the template bits, a ui_control section must
    // hold a boolean true for the link, so a missing key or "yes" hides it; a policy without that
    // section leaves it shown.
    const Case cases[] = {
        {"0", R"({"ui_control":{"qap_invitation_link":false}})", true},
        {kTemplateBits, R"({"ui_control":{"show_os_logon":true}})", false},
        {kTemplateBits, R"({"ui_control":{"qap_invitation_link":false}})", false},
        {kTemplateBits, R"({"ui_control":{"qap_invitation_link":"yes"}})", false},
        {kTemplateBits, R"({"ui_control":{"qap_invitation_link":true}})", true},
        {kTemplateBits, R"({"feature_control":{}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bits) + " " + c.policy);
        data_->SetTeamFeatureBits(c.bits);
        SetPolicy(c.policy);
        auto dialog = Make(10);
        EXPECT_EQ(!CopyLink(*dialog)->isHidden(), c.shown);
        // The pressed-image reset applies the same rule.
        CopyLink(*dialog)->click();
        // Long enough for the 10 ms reset to run. click() works on a hidden button too, so the
        // reset must not bring a withheld link back.
        Pump(60);
        EXPECT_EQ(!CopyLink(*dialog)->isHidden(), c.shown);
    }
}

TEST_F(QapDialogTest, InviteByEmailOpensAnApplicationModalChild) {
    auto dialog = Make();
    dialog->findChild<QPushButton*>("pushButton_SendEmail")->click();
    // Reaching this line with the invitation open shows that the click did not block in a nested
    // event loop.
    auto* invite = dialog->findChild<QapInviteUserDialog*>();
    ASSERT_NE(invite, nullptr);
    EXPECT_EQ(invite->parentWidget(), dialog.get());
    EXPECT_EQ(invite->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(invite->isVisible());
    EXPECT_TRUE(invite->testAttribute(Qt::WA_DeleteOnClose));
    // Becomes null when the dialog is deleted. Deletion on close is deferred to the event loop,
    // hence the wait instead of a direct check.
    QPointer<QapInviteUserDialog> guard(invite);
    invite->close();
    EXPECT_TRUE(WaitFor([&] { return guard.isNull(); }, testsupport::kWaitLimitMs));
}

}  // namespace
