// The security-code and OS-logon prompts: what the computer and the team
// policy show, and that exactly what the fields hold is handed back.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "DialogTestSupport.h"
#include "common/ServerRecords.h"
#include "dialogs/OSCredentialDialog.h"
#include "dialogs/SecurityCodeDialog.h"

namespace {

// Drives the two prompts through their named child widgets and reads the dialogs' public fields
// after typing, clicks and edits; OK is only inspected, never clicked, so those fields have to
// follow the widgets live. SetPolicy has to run before the dialog that should reflect it is built.
// Table rows each get a fresh dialog, while the other checks lead one dialog through a series of
// edits. Visibility is read with isHidden, because the dialogs are not shown here and isVisible
// would be false for every child.
class PromptsTest : public AppDirTest {
protected:
    // Text that does not parse becomes an empty object, so a typo in a row's JSON acts like "{}"
    // instead of failing here.
    void SetPolicy(const char* json) {
        GetClientData().lock()->ReplacePolicy(QJsonDocument::fromJson(json).object());
    }
    static QPushButton* Ok(QDialog& d) {
        return d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
    }
    // Gives null unless both type and object name match, and callers dereference it unchecked, so
    // a widget renamed in a dialog must be renamed here too.
    template <typename T>
    static T* Child(QDialog& d, const char* name) {
        return d.findChild<T*>(name);
    }
};

TEST_F(PromptsTest, SecurityCodeHandsBackExactlyTheField) {
    for (bool wrong : {false, true}) {
        // No entry, a boolean true and the string "true": only the boolean may offer the save box.
        for (const char* policy : {"{}", R"({"security_control":{"save_security_code":true}})",
                                   R"({"security_control":{"save_security_code":"true"}})"}) {
            SCOPED_TRACE(std::string(policy) + (wrong ? " wrong" : ""));
            SetPolicy(policy);
            SecurityCodeDialog d(wrong);
            EXPECT_EQ(d.windowTitle(), "Enter Security Code");
            EXPECT_EQ(!Child<QLabel>(d, "label_errorMsg")->isHidden(), wrong);
            // The search text tells the rows apart: the string row has a quote after the colon, so
            // ":true" is found in the boolean row alone.
            EXPECT_EQ(!Child<QCheckBox>(d, "checkBox_SaveSecurityCode")->isHidden(),
                      std::string(policy).find(":true") != std::string::npos);
            EXPECT_FALSE(Ok(d)->isEnabled());
        }
    }
    // The policy of the last loop row, the string "true", is still in force for this dialog.
    SecurityCodeDialog d(false);
    auto* edit = Child<QLineEdit>(d, "lineEdit");
    QTest::keyClicks(edit, "abc");
    EXPECT_TRUE(Ok(d)->isEnabled());
    EXPECT_EQ(d.code, "abc");
    // One Backspace per typed character, so the field ends empty and OK has to go back to
    // disabled.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(Ok(d)->isEnabled());
    EXPECT_EQ(d.code, "");
    EXPECT_FALSE(d.saveCode);
    dialogtest::Picture(&d, "security_code_prompt");
}

TEST_F(PromptsTest, CredentialPromptTable) {
    struct Case {
        int os;
        int kind;
        const char* policy;
        bool retry;
        std::vector<std::string> domains;
        std::string lastDomain;
        // expected
        const char* picture;
        // In these rows the domain list starts open for os 5 only; the os 4 row keeps it closed
        // yet still takes "ad.example". The save box needs the policy and is withheld for kind 3
        // even with it.
        bool hint, adminLine, expanded, saveShown;
        QString domain;
    };
    const char* allow = R"({"security_control":{"save_credential":true}})";
    const Case cases[] = {
        {5, 1, allow, false, {"CORP", "LAB"}, "", "windows", true, false, true, true, "CORP"},
        {5, 3, allow, false, {"CORP"}, "", "windows", true, true, true, false, "CORP"},
        {4, 1, allow, false, {"ad.example"}, "", "linux", false, false, false, true, "ad.example"},
        {3, 1, "{}", false, {}, "", "apple", false, false, false, false, ""},
        {2, 1, allow, false, {}, "", "android", false, false, false, true, ""},
        {6, 1, allow, false, {}, "", "IOS", false, false, false, true, ""},
        {5, 1, allow, true, {"CORP", "LAB"}, "LAB", "windows", true, false, true, true, "LAB"},
        // Only an exact match picks the earlier domain.
        {5, 1, allow, true, {"CORP", "LAB"}, "lab", "windows", true, false, true, true, "CORP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.os) + "/" + std::to_string(c.kind) + " " + c.policy);
        SetPolicy(c.policy);
        ST_SERVERBASE computer;
        computer.os = static_cast<int16_t>(c.os);
        computer.kind = c.kind;
        computer.name = "<b>Lab PC</b>";
        computer.domains = c.domains;
        // "admin" is passed in every row, so the rows without retry also prove that a first prompt
        // ignores it.
        OSCredentialDialog d(&computer, c.retry, "", "", "admin", c.lastDomain);
        EXPECT_EQ(d.windowTitle(), "Remote Login");
        EXPECT_TRUE(Child<QLabel>(d, "label_OSIcon")
                        ->styleSheet()
                        .contains(QStringLiteral("device_%1.png").arg(c.picture)));
        auto* name = Child<QLabel>(d, "label_deviceName");
        EXPECT_EQ(name->text(), "<b>Lab PC</b>");
        // text() returns the raw string under either format, so only this check shows that the
        // tags in the name are not rendered.
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        const QString hint = Child<QLabel>(d, "label_hint")->text();
        EXPECT_EQ(!hint.isEmpty(), c.hint);
        EXPECT_EQ(hint.contains("(only administrator account is allowed)"), c.adminLine);
        EXPECT_EQ(Child<QLineEdit>(d, "lineEdit_UserName")->placeholderText(),
                  c.os == 5 ? "Windows User Name" : "User Name");
        EXPECT_EQ(!Child<QComboBox>(d, "comboBox_domain")->isHidden(), c.expanded);
        EXPECT_EQ(!Child<QCheckBox>(d, "checkBox_SaveCredentials")->isHidden(), c.saveShown);
        // Nothing has been chosen yet: the field must already hold the preselected domain, the
        // first in the list unless the last one matches.
        EXPECT_EQ(d.domain, c.domain);
        auto* error = Child<QLabel>(d, "label_errMsg");
        EXPECT_EQ(!error->isHidden(), c.retry);
        // Checked in the hidden case too: an empty message argument leaves the standard wording in
        // place.
        EXPECT_EQ(error->text(), "Your user name or password is incorrect. Please try again.");
        // The retry starts from the last user name.
        EXPECT_EQ(d.userName, c.retry ? "admin" : "");
        // No password has been entered in any row, so OK depends on the user name alone.
        EXPECT_EQ(Ok(d)->isEnabled(), c.retry);
        if (c.kind == 3)
            dialogtest::Picture(&d, "credential_prompt");
    }
}

TEST_F(PromptsTest, CredentialPromptWithoutRecordAndWithDetails) {
    // Without a record the prompt falls back to a fixed name and the windows icon, and the two
    // texts given here replace the standard error.
    OSCredentialDialog d(nullptr, true, "Wrong account", "Use the remote computer's account",
                         "", "");
    EXPECT_EQ(Child<QLabel>(d, "label_deviceName")->text(), "Streamer");
    EXPECT_TRUE(Child<QLabel>(d, "label_OSIcon")->styleSheet().contains("device_windows.png"));
    EXPECT_TRUE(Child<QLabel>(d, "label_hint")->text().isEmpty());
    EXPECT_EQ(Child<QLineEdit>(d, "lineEdit_Pwd")->placeholderText(), "Password");
    // Closed at first despite the windows icon, unlike the os 5 records in the table.
    EXPECT_TRUE(Child<QComboBox>(d, "comboBox_domain")->isHidden());
    EXPECT_EQ(Child<QLabel>(d, "label_errMsg")->text(), "Wrong account");
    EXPECT_EQ(Child<QLabel>(d, "label_errMsgDetails")->text(), "Use the remote computer's account");
    // The toggle opens and closes the domain row.
    Child<QToolButton>(d, "toggle_domain")->click();
    EXPECT_FALSE(Child<QComboBox>(d, "comboBox_domain")->isHidden());
    EXPECT_TRUE(Child<QToolButton>(d, "toggle_domain")->styleSheet().contains("arrow_up"));
    Child<QToolButton>(d, "toggle_domain")->click();
    EXPECT_TRUE(Child<QComboBox>(d, "comboBox_domain")->isHidden());
}

TEST_F(PromptsTest, CredentialFieldsAreHandedBackAsTheyStand) {
    ST_SERVERBASE computer;
    computer.os = 5;
    computer.domains = {"CORP"};
    OSCredentialDialog d(&computer, false, "", "", "", "");
    auto* user = Child<QLineEdit>(d, "lineEdit_UserName");
    auto* password = Child<QLineEdit>(d, "lineEdit_Pwd");
    QTest::keyClicks(user, "bob");
    EXPECT_TRUE(Ok(d)->isEnabled());
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(user, Qt::Key_Backspace);
    EXPECT_FALSE(Ok(d)->isEnabled());
    EXPECT_EQ(d.userName, "");
    // Blanks at both ends and in the middle must survive, since trimming would change the
    // password.
    QTest::keyClicks(password, " p w ");
    EXPECT_EQ(d.password, " p w ");
    // clear() here and setEditText() below change the text from code, so the fields must follow
    // changes of content and not just key presses.
    password->clear();
    EXPECT_EQ(d.password, "");
    // "OTHER" is not among the record's domains: the box is editable and free text is accepted.
    Child<QComboBox>(d, "comboBox_domain")->setEditText("OTHER");
    EXPECT_EQ(d.domain, "OTHER");
    Child<QCheckBox>(d, "checkBox_SaveCredentials")->setChecked(true);
    EXPECT_TRUE(d.saveCredentials);
}

}  // namespace
