// The invitation dialog against the cloud stand-in: the template list, the
// limit and actions, saving and deleting, unsaved changes, failures, the
// local message, plain text everywhere and late replies.
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QUrlQuery>

#include "DialogTestSupport.h"
#include "dialogs/QapInviteUserDialog.h"
#include "Wait.h"
#include "common/CrossThread.h"

using namespace dialogtest;

namespace {

using D = QapInviteUserDialog;

// Builds one entry of the service's list of custom templates. The defaults for subject and text
// are taken when the argument is null, not when it is empty, so a test can pass an empty string
// and get an empty field. Custom(4, "May") gives the subject "Subject May" and the text "Text of
// May".
std::string Custom(int id, const QString& name, const QString& updated = "2024-01-01T00:00:00Z",
                   const QString& subject = QString(), const QString& text = QString()) {
    QJsonObject o{{"id", id},
                  {"name", name},
                  {"subject", subject.isNull() ? "Subject " + name : subject},
                  {"text", text.isNull() ? "Text of " + name : text},
                  {"updated_at", updated}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Wraps the entries in a full list reply. The service's own template ("Own") and the team's ("Team
// subject") are both in it with different texts, so a test can tell which of them the dialog took
// for its global entry.
std::string Reply(const std::vector<std::string>& customs, bool allow = true) {
    std::string list;
    // The comma goes in front of an entry, and not before the first, so no entries give an empty
    // array and three entries give two commas.
    for (const auto& c : customs)
        list += (list.empty() ? "" : ",") + c;
    return R"({"result":20200,"data":{"corvantis_template":{"subject":"Own","text":"Own text"},)"
           R"("team_templates":[{"id":70,"subject":"Team subject","text":"Team text"}],)"
           R"("allow_customization":)" +
           std::string(allow ? "true" : "false") + R"(,"customized_templates":[)" + list + "]}}";
}

// Entries T1 to Tn, where the number is also the month of the last update: T2 is dated 2024-02-01,
// so a higher id is a newer template. The month is written as a zero and the number, which makes a
// valid date for n up to 9.
std::vector<std::string> Numbered(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(Custom(i, QStringLiteral("T%1").arg(i),
                             QStringLiteral("2024-0%1-01T00:00:00Z").arg(i)));
    return out;
}

class InviteTest : public DialogTest {
protected:
    // The feature bits switch the dialog to its template mode. LocalModeEditsOneMessage sets them
    // to "0" after this and gets the form with a single message instead.
    void SetUp() override {
        DialogTest::SetUp();
        data_->SetTeamFeatureBits(kTemplateBits);
    }
    // A reply with a hold name waits until the test releases it.
    void QueueList(const std::string& body, const std::string& hold = "") {
        cloudtest::QueuedReply r{"GET", kInvitations, 200, body};
        r.hold = hold;
        cloud_->Queue(r);
    }
    void QueueReply(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& hold = "") {
        cloudtest::QueuedReply r{method, path, 200, body};
        r.hold = hold;
        cloud_->Queue(r);
    }
    // Opens a dialog and waits for its first fetch to settle.
    QPointer<D> Open(bool settle = true, int copyFeedbackMs = 3000) {
        // The dialog goes away by itself after it closes, so tests hold it in a guarded pointer
        // that turns null at that moment. Tests pass false for settle when they need to see the
        // dialog while its first fetch is still out or has failed.
        QPointer<D> d(new D(nullptr, service_.get(), copyFeedbackMs));
        d->show();
        if (settle) {
            // An EXPECT and not an ASSERT: a fatal check returns without a value, which a function
            // that returns the dialog can't do.
            EXPECT_TRUE(Settled(d));
        }
        return d;
    }
    // Also true when the dialog no longer exists, so a test that expects it to survive must check
    // the pointer itself. The pointer is taken by reference and read again on each round of the
    // wait.
    bool Settled(const QPointer<D>& d) {
        // A request's thread posts its reply before it ends: once no thread
        // runs, what they posted is served before the dialog is judged, or
        // a reply could land later, in the middle of the next step.
        return WaitFor([&] {
            if (QThreadPool::globalInstance()->activeThreadCount() != 0)
                return false;
            // Delivering a reply may start the next request: a saved template makes the dialog
            // fetch its list again. Loading() is therefore asked after the delivery, and if it is
            // true the next round waits for that request's thread as well.
            QCoreApplication::sendPostedEvents();
            return !d || !d->Loading();
        });
    }
    static QComboBox* Combo(D* d) { return d->findChild<QComboBox*>("comboBox"); }
    static QLineEdit* Name(D* d) { return d->findChild<QLineEdit*>("lineEdit_template_name"); }
    static QLineEdit* Subject(D* d) { return d->findChild<QLineEdit*>("lineEdit_subject"); }
    static QTextEdit* Body(D* d) { return d->findChild<QTextEdit*>("textEdit_body"); }
    static QPushButton* Save(D* d) { return d->findChild<QPushButton*>("pushButton_SaveMessage"); }
    static QPushButton* Send(D* d) { return d->findChild<QPushButton*>("pushButton_SendByEmail"); }
    static QAction* Action(D* d, const char* name) { return d->findChild<QAction*>(name); }
    // The id of the list entry the dialog points at: the template it shows
    // (service ids for custom ones, -1 global, -2 saved local, -3 new).
    static int ShownId(D* d) { return Combo(d)->currentData().toInt(); }
    // An entry without text comes out as an empty string. It is kept, so the expected lists also
    // pin down where the gap between the custom templates and the entry for a new one stands.
    static std::vector<QString> Entries(D* d) {
        std::vector<QString> out;
        for (int i = 0; i < Combo(d)->count(); ++i)
            out.push_back(Combo(d)->itemText(i));
        return out;
    }
    // Picks an entry as a user would. A missing entry fails here with its text, but the ASSERT
    // leaves just this helper and the calling test goes on.
    static void Choose(D* d, const QString& text) {
        const int index = Combo(d)->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        Combo(d)->setCurrentIndex(index);
        // Qt sends activated() for a user's choice and not for setCurrentIndex(), so it is sent by
        // hand. The handler may run a question and the dialog may be deleted before it returns, so
        // nothing here touches the dialog after this line.
        Q_EMIT Combo(d)->activated(index);
    }
    // Closing does not have to delete the dialog on the spot, so this waits while events are
    // served until the guarded pointer clears. Tests call it before they open the next dialog or
    // release a late reply.
    bool Gone(const QPointer<D>& d) {
        return WaitFor([&] { return d.isNull(); }, testsupport::kWaitLimitMs);
    }
};

// The remembered id picks the template shown at opening, and a choice by the user writes it back.
// The second half closes the dialog and opens another one with an id that the list does not hold.
TEST_F(InviteTest, ListsTemplatesAndRemembersTheLastOneShown) {
    SetAccountSetting("LastOpenedTemplate", 4);
    QueueList(Reply({Custom(4, "May", "2024-05-01T10:00:00Z"),
                     Custom(5, "June", "2024-06-01T09:00:00Z")}));
    auto d = Open();
    // The custom templates come sorted with the newest first: June was updated after May, though
    // the reply lists May first. The global entry stays on top and the entry for a new template at
    // the end.
    EXPECT_EQ(Entries(d), (std::vector<QString>{"Global Template", "June", "May", "",
                                                "New Invitation Template"}));
    EXPECT_EQ(ShownId(d), 4);
    EXPECT_EQ(Name(d)->text(), "May");
    EXPECT_EQ(Combo(d)->currentText(), "May");
    // Filling the fields from the list does not count as an edit, so there is nothing to save yet.
    EXPECT_FALSE(Save(d)->isEnabled());
    Picture(d, "invite_templates");

    Choose(d, "New Invitation Template");
    EXPECT_EQ(ShownId(d), -3);
    EXPECT_EQ(AccountSetting("LastOpenedTemplate").toInt(), 4);  // -3 is never stored
    Choose(d, "Global Template");
    EXPECT_EQ(AccountSetting("LastOpenedTemplate").toInt(), -1);
    EXPECT_EQ(Subject(d)->text(), "Team subject");  // the team's template, not the service's
    EXPECT_FALSE(Name(d)->isEnabled());
    EXPECT_TRUE(Body(d)->isReadOnly());
    EXPECT_TRUE(Save(d)->isHidden());
    d->close();
    ASSERT_TRUE(Gone(d));

    // A remembered template that no longer exists: the first entry.
    SetAccountSetting("LastOpenedTemplate", 99);
    QueueList(Reply({Custom(4, "May")}));
    auto again = Open();
    EXPECT_EQ(Combo(again)->currentIndex(), 0);
    EXPECT_EQ(ShownId(again), -1);
    // Falling back also replaces the stale setting, here 99 by -1, so the next opening starts from
    // an entry that exists.
    EXPECT_EQ(AccountSetting("LastOpenedTemplate").toInt(), -1);
}

// Five custom templates are the limit. With five, both ways to a further one, the list's last
// entry and Duplicate, end in the same box; with four, Duplicate goes through and prepares the
// fifth.
TEST_F(InviteTest, TemplateLimitBlocksNewAndDuplicate) {
    SetAccountSetting("LastOpenedTemplate", 2);
    QueueList(Reply(Numbered(5)));
    auto d = Open();
    ASSERT_EQ(ShownId(d), 2);
    Choose(d, "New Invitation Template");
    ASSERT_TRUE(WaitFor([&] { return !boxes_.empty(); }));
    EXPECT_EQ(boxes_[0].title, "Template Limit Reached");
    // The combo box had already moved to the entry for a new template when the limit was found, so
    // the dialog has to set it back. Id, name field and combo text must all be those of T2 again.
    EXPECT_EQ(ShownId(d), 2);
    EXPECT_EQ(Name(d)->text(), "T2");
    EXPECT_EQ(Combo(d)->currentText(), "T2");
    Action(d, "action_Duplicate")->trigger();
    EXPECT_EQ(BoxTitles(), (std::vector<QString>{"Template Limit Reached", "Template Limit Reached"}));
    EXPECT_EQ(ShownId(d), 2);
    EXPECT_EQ(Name(d)->text(), "T2");
    d->close();
    ASSERT_TRUE(Gone(d));

    boxes_.clear();
    SetAccountSetting("LastOpenedTemplate", 4);
    QueueList(Reply(Numbered(4)));
    auto four = Open();
    Action(four, "action_Duplicate")->trigger();
    EXPECT_TRUE(boxes_.empty());
    // A duplicate is an unsaved new template until Save is clicked: it has the id -3, the old name
    // with " Copy" added, and the old subject.
    EXPECT_EQ(ShownId(four), -3);
    EXPECT_EQ(Name(four)->text(), "T4 Copy");
    EXPECT_EQ(Subject(four)->text(), "Subject T4");
    // A duplicate counts as modified from the start, without any typing. Otherwise Save would stay
    // disabled and the copy could be closed without a question.
    EXPECT_TRUE(four->IsTemplateModified());
    EXPECT_TRUE(Save(four)->isEnabled());
    EXPECT_FALSE(d);
}

// Runs once with a single custom template and once with two. Delete is disabled for the last
// remaining one, while the button that holds the actions stays enabled in both passes.
TEST_F(InviteTest, DeleteIsOfferedOnlyWhileAnotherCustomTemplateRemains) {
    for (int count : {1, 2}) {
        SCOPED_TRACE(count);
        SetAccountSetting("LastOpenedTemplate", 1);
        QueueList(Reply(Numbered(count)));
        auto d = Open();
        ASSERT_EQ(ShownId(d), 1);
        EXPECT_EQ(Action(d, "action_Delete")->isEnabled(), count == 2);
        EXPECT_TRUE(d->findChild<QToolButton*>("toolButton_actions")->isEnabled());
        d->close();
        ASSERT_TRUE(Gone(d));
    }
}

// The saved local template is kept in two places in the state store and not by the service. The
// dialog shows the older place's text first, so deleting has to empty both, or the text of the
// other place would come back as the template at the next opening.
TEST_F(InviteTest, DeletingTheSavedLocalTemplateEmptiesBothPlaces) {
    data_->SetQapInviteMsgA("Newer place");
    data_->SetQapInviteMsgB("Older place");
    SetAccountSetting("LastOpenedTemplate", -2);
    QueueList(Reply(Numbered(1)));
    auto d = Open();
    ASSERT_EQ(ShownId(d), -2);
    EXPECT_EQ(Body(d)->toPlainText(), "Older place");  // the older place is read first
    EXPECT_EQ(Subject(d)->text(), "Corvantis QAP Invitation");
    EXPECT_FALSE(d->findChild<QLabel*>("label_saved_local_msg")->isHidden());
    // The rule that the last custom template can't be deleted does not cover the local one: there
    // is one custom template here and Delete is still offered.
    EXPECT_TRUE(Action(d, "action_Delete")->isEnabled());

    bool cancelIsDefault = false;
    // The box exists just while the question is up, so its default button is read from inside the
    // answer and checked after the trigger returns.
    Answer([&](QMessageBox* box) {
        cancelIsDefault = box->defaultButton() == box->button(QMessageBox::Cancel);
        box->button(QMessageBox::Cancel)->click();
    });
    Action(d, "action_Delete")->trigger();
    EXPECT_TRUE(cancelIsDefault);
    EXPECT_EQ(data_->GetQapInviteMsgB(), "Older place");

    // Each queued answer serves one box. The first question was cancelled and left both texts
    // alone; this one confirms.
    Answer(Click(QMessageBox::Ok));
    Action(d, "action_Delete")->trigger();
    EXPECT_EQ(BoxTitles(), (std::vector<QString>{"Delete Saved Local Template?",
                                                 "Delete Saved Local Template?"}));
    EXPECT_EQ(data_->GetQapInviteMsgA(), "");
    EXPECT_EQ(data_->GetQapInviteMsgB(), "");
    EXPECT_EQ(Combo(d)->findText("Saved Local Template"), -1);
    EXPECT_EQ(Combo(d)->currentIndex(), 0);
    // Deleting the local template is a change to the state store alone, with no request to the
    // service.
    EXPECT_EQ(CountRequests("DELETE", kInvitations), 0u);
}

// Goes through Delete three times on T1: cancelled, confirmed but refused by the service, and
// confirmed with success. The template may leave the list in the last case alone.
TEST_F(InviteTest, DeletingACustomTemplateAsksAndKeepsItWhenTheServiceFails) {
    SetAccountSetting("LastOpenedTemplate", 1);
    QueueList(Reply(Numbered(2)));
    auto d = Open();
    Action(d, "action_Delete")->trigger();  // the default answer is Cancel
    EXPECT_EQ(BoxTitles(), (std::vector<QString>{"Delete Template?"}));
    EXPECT_EQ(CountRequests("DELETE", kInvitations), 0u);

    // The refusal comes with HTTP status 200 and an error code in the body's "result", so the
    // dialog has to judge the body and not the transport.
    QueueReply("DELETE", kInvitations + "/1", R"({"result":40404,"messages":["gone"]})");
    Answer(Click(QMessageBox::Ok));
    Action(d, "action_Delete")->trigger();
    // Three boxes by now: the cancelled question, the confirmed question and the failure, which is
    // therefore at index 2. It comes after the reply, so it has to be waited for.
    ASSERT_TRUE(WaitFor([&] { return boxes_.size() == 3; }));
    EXPECT_EQ(boxes_[2].title, "Delete Failed");
    EXPECT_EQ(boxes_[2].text, "There was a problem deleting the template. Please try again.");
    EXPECT_TRUE(Settled(d));
    EXPECT_NE(Combo(d)->findText("T1"), -1);
    EXPECT_EQ(ShownId(d), 1);

    // Success: the list is fetched again without it.
    QueueReply("DELETE", kInvitations + "/1", R"({"result":20200})");
    QueueList(Reply({Custom(2, "T2")}));
    Answer(Click(QMessageBox::Ok));
    Action(d, "action_Delete")->trigger();
    ASSERT_TRUE(WaitFor([&] { return Combo(d)->findText("T1") == -1; }));
    EXPECT_TRUE(Settled(d));
    // The deleted template was the one shown and remembered. The dialog falls back to the global
    // entry (-1) and not to its neighbour T2.
    EXPECT_EQ(ShownId(d), -1);
}

// An update that the service refuses, and then a new template that it accepts. After the refusal
// the edits must still be there and Save enabled, so that the user can try again.
TEST_F(InviteTest, SavingUpdatesCreatesAndSurvivesFailures) {
    SetAccountSetting("LastOpenedTemplate", 4);
    QueueList(Reply({Custom(4, "Four"), Custom(5, "Five")}));
    auto d = Open();
    // Simulated keys go in at the cursor, so it is moved to the end first: "Text of Four" becomes
    // "Text of Four more".
    Body(d)->moveCursor(QTextCursor::End);
    QTest::keyClicks(Body(d), " more");
    ASSERT_TRUE(Save(d)->isEnabled());

    QueueReply("PUT", kInvitations + "/4", R"({"result":45000})");
    Save(d)->click();
    ASSERT_TRUE(WaitFor([&] { return !boxes_.empty(); }));
    EXPECT_EQ(boxes_[0].title, "Save Failed");
    EXPECT_TRUE(Settled(d));
    EXPECT_TRUE(d->IsTemplateModified());
    EXPECT_TRUE(Save(d)->isEnabled());
    // The request is looked up by the base path although it went to the template's own path below
    // it, so the full path with the id is checked separately. An update carries its fields in the
    // query; the creation further down carries them as form data.
    const QJsonObject put = LastRequest("PUT", kInvitations);
    EXPECT_EQ(put.value("path").toString().toStdString(), kInvitations + "/4");
    EXPECT_EQ(cloudtest::QueryValue(put, "text"), "Text of Four more");
    EXPECT_EQ(cloudtest::QueryValue(put, "name"), "Four");

    // A new template saved without a name, answered without "data": the
    // spinner stops and the list is fetched again.
    Answer(Click(QMessageBox::Discard));
    Choose(d, "New Invitation Template");
    ASSERT_EQ(ShownId(d), -3);
    QTest::keyClicks(Subject(d), "Hello");
    QTest::keyClicks(Body(d), "Body");
    QueueReply("POST", kInvitations, R"({"result":20200})");
    QueueList(Reply({Custom(4, "Four"), Custom(5, "Five"), Custom(6, "Customized Template")}));
    // The opening has already fetched the list, so the new fetch is recognised by the count going
    // up by one and not by an absolute number.
    const size_t fetches = CountRequests("GET", kInvitations);
    Save(d)->click();
    // The missing name is filled in during the click, before a reply can have been handled, so the
    // field and the request carry the same default name.
    EXPECT_EQ(Name(d)->text(), "Customized Template");
    ASSERT_TRUE(WaitFor([&] { return CountRequests("GET", kInvitations) == fetches + 1; }));
    EXPECT_TRUE(Settled(d));
    const QJsonObject post = LastRequest("POST", kInvitations);
    EXPECT_EQ(cloudtest::FormValue(post, "name"), "Customized Template");
    EXPECT_EQ(cloudtest::FormValue(post, "subject"), "Hello");
    EXPECT_EQ(cloudtest::FormValue(post, "text"), "Body");
    EXPECT_NE(Combo(d)->findText("Customized Template"), -1);
}

// Closes a modified dialog four times: by close() and by the Escape key with the question
// dismissed, by close() with Save chosen, and at last with Discard. Just the last one may make the
// dialog go.
TEST_F(InviteTest, ClosingWithUnsavedChangesAsks) {
    SetAccountSetting("LastOpenedTemplate", 4);
    QueueList(Reply({Custom(4, "Four")}));
    auto d = Open();
    QTest::keyClicks(Name(d), "!");

    // Escape on the question: the dialog stays with the edits.
    Answer(Escape());
    d->close();
    // Gives a wrongly started deletion time to take effect. Without the pause the pointer could
    // still be set although the dialog was already on its way out.
    Pump(300);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(Name(d)->text(), "Four!");
    // Escape on the dialog itself asks the same question.
    Answer(Escape());
    // QDialog turns Escape into reject(), which is another way out than close(), so it needs its
    // own check that the question is asked.
    QTest::keyClick(d.data(), Qt::Key_Escape);
    Pump(300);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());

    // Save: the update goes out and the dialog stays open.
    QueueReply("PUT", kInvitations + "/4", R"({"result":20200,"data":{"id":4}})");
    QueueList(Reply({Custom(4, "Four!")}));
    Answer(Click(QMessageBox::Ok));
    d->close();
    ASSERT_TRUE(WaitFor([&] { return CountRequests("PUT", kInvitations) == 1; }));
    EXPECT_TRUE(Settled(d));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(LastRequest("PUT", kInvitations).value("path").toString().toStdString(),
              kInvitations + "/4");
    // Three attempts to close so far, one question each: the save that followed the last one did
    // not ask again.
    EXPECT_EQ(BoxTitles(), (std::vector<QString>{"Unsaved Changes", "Unsaved Changes",
                                                 "Unsaved Changes"}));

    // Discard closes.
    QTest::keyClicks(Name(d), "?");
    Answer(Click(QMessageBox::Discard));
    d->close();
    EXPECT_TRUE(Gone(d));
}

// A text edit turns "\r\n" into "\n", so the text read back from the field differs from what the
// service sent even without an edit. A comparison with the raw text would enable Save and ask
// about changes the user never made.
TEST_F(InviteTest, UnchangedTemplatesWithCarriageReturnsCloseWithoutAsking) {
    SetAccountSetting("LastOpenedTemplate", 4);
    QueueList(Reply({Custom(4, "Four", "2024", "S", "line one\r\nline two\r\n")}));
    auto d = Open();
    EXPECT_FALSE(d->IsTemplateModified());
    EXPECT_FALSE(Save(d)->isEnabled());
    d->close();
    EXPECT_TRUE(Gone(d));
    EXPECT_TRUE(boxes_.empty());
}

// The limit is 3000 characters. The field holds 2990 and 15 are inserted at position 1000, which
// makes 3005, so the last five of the inserted ones ("ABCDE") are cut and the text that was there
// before stays whole.
TEST_F(InviteTest, BodyKeepsItsLimitByCuttingWhatWasJustPasted) {
    QueueList(Reply({}));
    auto d = Open();
    Choose(d, "New Invitation Template");
    QTextEdit* body = Body(d);
    body->setPlainText(QString(2990, 'a'));
    QTextCursor cursor = body->textCursor();
    cursor.setPosition(1000);
    body->setTextCursor(cursor);
    // A paste, without the clipboard that parallel runs on one X server share.
    body->insertPlainText("0123456789ABCDE");
    const QString text = body->toPlainText();
    EXPECT_EQ(text.size(), 3000);
    EXPECT_EQ(text.mid(1000, 10), "0123456789");
    EXPECT_EQ(text.mid(1010, 1), "a");
    // Right behind the ten characters that were kept. Had the dialog cut the text by setting it
    // anew, the cursor would have gone back to the start.
    EXPECT_EQ(body->textCursor().position(), 1010);

    // Typing into a full body changes nothing; after one deletion one
    // character fits again.
    QTest::keyClicks(body, "zz");
    EXPECT_EQ(body->toPlainText(), text);
    // Removes the "9" at position 1009, leaving 2999 characters. Then "y" fits in its place and
    // "z" is refused, so the pair at 1009 is "y" followed by the old "a".
    QTest::keyClick(body, Qt::Key_Backspace);
    QTest::keyClicks(body, "yz");
    EXPECT_EQ(body->toPlainText().size(), 3000);
    EXPECT_EQ(body->toPlainText().mid(1009, 2), "y" + QString("a"));
}

// Registers a recorder for mailto links, so no mail program starts and the link can be taken
// apart. Each case is compared after decoding, which shows that nothing is lost or changed on the
// way.
TEST_F(InviteTest, MailHandOffCarriesSubjectAndBodyIntact) {
    UrlRecorder mail;
    QDesktopServices::setUrlHandler("mailto", &mail, "Open");
    QueueList(Reply({}));
    auto d = Open();
    Choose(d, "New Invitation Template");
    struct Case {
        QString subject, body;
        bool hasSubject, hasBody;
    };
    // The first body holds the characters that have a meaning in a query (&, =, %, +) and "%41",
    // which would arrive as "A" if the percent sign were not encoded. An empty field must leave
    // its item out; with both empty the link has no query at all.
    const Case cases[] = {
        {"", "Line 1\nLine 2 & more = 100% %41 +", false, true},
        {"Help & <b>support</b>", "x", true, true},
        {"", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        mail.urls.clear();
        Subject(d)->setText(c.subject);
        Body(d)->setPlainText(c.body);
        // Sent as a signal and not as a click, so the handler also runs in a case where the button
        // would be disabled, such as an empty message.
        emit Send(d)->clicked();
        ASSERT_EQ(mail.urls.size(), 1u);
        const QUrl url = mail.urls[0];
        EXPECT_EQ(url.scheme(), "mailto");
        EXPECT_EQ(url.hasQuery(), c.hasSubject || c.hasBody);
        const QUrlQuery query(url);
        EXPECT_EQ(query.hasQueryItem("subject"), c.hasSubject);
        EXPECT_EQ(query.hasQueryItem("body"), c.hasBody);
        if (c.hasBody) {
            EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded), c.body);
        }
        if (c.hasSubject) {
            EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), c.subject);
        }
    }
    // The recorder is a local object, so it is taken out of the URL handling before it goes out of
    // scope.
    QDesktopServices::unsetUrlHandler("mailto");
}

// A feedback time of 50 ms in place of the helper's 3000 lets the test see the button's picture
// change and change back without a long wait.
TEST_F(InviteTest, CopyButtonsCopyNonEmptyFieldsOnly) {
    QueueList(Reply({}));
    auto d = Open(true, 50);
    Choose(d, "New Invitation Template");
    auto* copySubject = d->findChild<QToolButton*>("toolButton_CopySubject");
    auto* copyBody = d->findChild<QToolButton*>("toolButton_CopyBody");
    // Both fields are still empty here, so the two clicks must leave the clipboard's earlier text
    // alone and show no sign of a copy.
    EXPECT_TRUE(CopiedAs([&] {
        QGuiApplication::clipboard()->setText("before");
        copySubject->click();
        copyBody->click();
    }, "before"));
    EXPECT_FALSE(copySubject->styleSheet().contains("active"));
    Subject(d)->setText("The subject");
    Body(d)->setPlainText("The body\nline");
    EXPECT_TRUE(CopiedAs([&] { copySubject->click(); }, "The subject"));
    EXPECT_TRUE(copySubject->styleSheet().contains("Copy text active.png"));
    EXPECT_TRUE(CopiedAs([&] { copyBody->click(); }, "The body\nline"));
    EXPECT_TRUE(WaitFor([&] { return !copyBody->styleSheet().contains("active"); }, testsupport::kWaitLimitMs));
}

// A connection dropped without a reply and a refusal in the body must look the same to the user:
// one box with a fixed text, and the waiting state over.
TEST_F(InviteTest, FetchFailuresShowTheLoadBoxAndStopTheSpinner) {
    struct Case {
        const char* what;
        cloudtest::QueuedReply reply;
    };
    cloudtest::QueuedReply dropped{"GET", kInvitations, 200, ""};
    dropped.drop = true;
    const Case cases[] = {
        {"no reply", dropped},
        {"refused", {"GET", kInvitations, 200, R"({"result":45000,"messages":["<b>x</b>"]})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        cloud_->Queue(c.reply);
        // Opened without waiting for it to settle, since the box is what this test waits for
        // first.
        auto d = Open(false);
        ASSERT_TRUE(WaitFor([&] { return !boxes_.empty(); }));
        EXPECT_TRUE(Settled(d));
        EXPECT_EQ(boxes_[0].title, "Failed to load the email template.");
        EXPECT_EQ(boxes_[0].text, "Sorry for the inconvenience. Please try again at a later time.");
        EXPECT_EQ(boxes_[0].format, Qt::PlainText);
        EXPECT_FALSE(d->Loading());
        // With no list there is nothing to choose, not even the global entry, because that comes
        // from the same reply.
        EXPECT_EQ(Combo(d)->count(), 0);
        d->close();
        ASSERT_TRUE(Gone(d));
    }
}

// Without the template features the dialog edits one message that is kept locally: no list, no
// subject and no request to the service. The parts build on each other, since what one dialog
// saves is what the next one must show.
TEST_F(InviteTest, LocalModeEditsOneMessage) {
    data_->SetTeamFeatureBits("0");
    ASSERT_TRUE(data_->SetHostlineServerUrl("help.example.org:8443"));
    auto d = Open();
    EXPECT_TRUE(d->findChild<QWidget*>("widget_control")->isHidden());
    EXPECT_TRUE(Subject(d)->isHidden());
    const QString text = Body(d)->toPlainText();
    EXPECT_TRUE(text.startsWith("Hi,    \n\n    Please open the link https://help.example.org:8443."));
    EXPECT_TRUE(text.contains("Download and run the program from the link. Enter "
                              "https://help.example.org:8443 to connect to Corvantis Hostline "
                              "Server. It will show you"));
    EXPECT_TRUE(Send(d)->isEnabled());
    Picture(d, "invite_local");
    Body(d)->clear();
    EXPECT_FALSE(Send(d)->isEnabled());
    EXPECT_FALSE(Save(d)->isEnabled());
    QTest::keyClicks(Body(d), "Please run it");
    EXPECT_TRUE(Send(d)->isEnabled());
    Save(d)->click();
    // In this mode Save writes the account's setting during the click, so it can be read back at
    // once without waiting.
    EXPECT_EQ(AccountSetting("InviteMsg").toString(), "Please run it");
    EXPECT_EQ(CountRequests("GET", kInvitations), 0u);
    d->close();
    ASSERT_TRUE(Gone(d));

    EXPECT_EQ(Body(Open())->toPlainText(), "Please run it");
    data_->SetQapInviteMsgB("From the older place");
    auto older = Open();
    // A text in the older place wins over the message saved a moment ago.
    EXPECT_EQ(Body(older)->toPlainText(), "From the older place");
    // A save made while the older place holds text is what the next
    // opening shows.
    Body(older)->clear();
    QTest::keyClicks(Body(older), "Saved over it");
    Save(older)->click();
    older->close();
    ASSERT_TRUE(Gone(older));
    EXPECT_EQ(Body(Open())->toPlainText(), "Saved over it");

    // The cloud edition points at the download page and adds no sentence.
    data_->SetQapInviteMsgB("");
    // Both places must be empty for the dialog to build its default message again; otherwise the
    // text saved above would be shown.
    data_->SetQapInviteMsgA("");
    GetUserSettings().lock()->SetValue(QStringLiteral("host-line"), false);
    const QString cloudText = Body(Open())->toPlainText();
    EXPECT_TRUE(cloudText.contains("Please open the link https://qap.corvantis.example."));
    EXPECT_TRUE(cloudText.contains("from the link. It will show"));
}

// Name, subject and body hold tags and an ampersand. They must appear as typed, not count as an
// edit, and go back to the service unchanged when another field is saved.
TEST_F(InviteTest, MarkupIsShownAndSavedAsTyped) {
    const QString markup = "<b>bold</b> & <i>x</i>";
    SetAccountSetting("LastOpenedTemplate", 4);
    QueueList(Reply({Custom(4, "<i>Name</i>", "2024", "<b>S</b>", markup)}));
    auto d = Open();
    EXPECT_EQ(Body(d)->toPlainText(), markup);
    EXPECT_EQ(Combo(d)->currentText(), "<i>Name</i>");
    EXPECT_EQ(Subject(d)->text(), "<b>S</b>");
    EXPECT_FALSE(d->IsTemplateModified());
    QTest::keyClicks(Subject(d), "!");
    QueueReply("PUT", kInvitations + "/4", R"({"result":20200,"data":{"id":4}})");
    QueueList(Reply({Custom(4, "<i>Name</i>", "2024", "<b>S</b>!", markup)}));
    Save(d)->click();
    ASSERT_TRUE(WaitFor([&] { return CountRequests("PUT", kInvitations) == 1; }));
    EXPECT_TRUE(Settled(d));
    EXPECT_EQ(cloudtest::QueryValue(LastRequest("PUT", kInvitations), "text"),
              markup.toStdString());
    // The list fetched after the save holds the new subject, so the form and the stored template
    // agree again.
    EXPECT_FALSE(d->IsTemplateModified());
}

// An update needs a positive service id. The reply holds custom entries with the ids 0 and -1, the
// latter equal to the id of the global entry; they can be shown and edited, but saving them must
// send nothing.
TEST_F(InviteTest, TemplatesWithoutAServiceIdAreNeverWrittenBack) {
    SetAccountSetting("LastOpenedTemplate", 4);
    QueueList(Reply({Custom(4, "Four"), Custom(0, "Zero"), Custom(-1, "Minus")}));
    auto d = Open();

    // A custom id the list does not know: the global template, read-only.
    d->ShowTemplate(D::kCustom, 999);
    EXPECT_EQ(AccountSetting("LastOpenedTemplate").toInt(), -1);
    EXPECT_EQ(Subject(d)->text(), "Team subject");
    EXPECT_FALSE(Name(d)->isEnabled());
    EXPECT_TRUE(Body(d)->isReadOnly());
    EXPECT_TRUE(Save(d)->isHidden());
    // Save is hidden for the global template, so the signal is sent directly: the handler itself
    // must refuse, not just the button.
    emit Save(d)->clicked();

    for (const char* name : {"Zero", "Minus"}) {
        SCOPED_TRACE(name);
        // The edits made to "Zero" can't be saved, so they are still there when "Minus" is chosen
        // and the question about them needs an answer.
        Answer(Click(QMessageBox::Discard));
        Choose(d, name);
        EXPECT_EQ(Name(d)->text(), name);
        EXPECT_TRUE(Name(d)->isEnabled());
        QTest::keyClicks(Body(d), " edited");
        // Tried both as a click, which a disabled button ignores, and as the bare signal, which
        // reaches the handler in either state.
        Save(d)->click();
        emit Save(d)->clicked();
    }
    Pump(300);
    EXPECT_TRUE(Settled(d));
    EXPECT_EQ(CountRequests("PUT", kInvitations), 0u);
    EXPECT_EQ(CountRequests("POST", kInvitations), 0u);
}

// Three requests outlive their dialog: a fetch that succeeds, a fetch whose connection drops, and
// a save that is refused. None may open a box or touch the deleted dialog.
TEST_F(InviteTest, LateRepliesAfterClosingHaveNoEffect) {
    // A fetch that answers after the dialog has gone: its reply is held
    // until then.
    QueueList(Reply(Numbered(2)), "first");
    auto d = Open(false);
    ASSERT_TRUE(d->Loading());
    Picture(d, "invite_loading");
    d->close();
    ASSERT_TRUE(Gone(d));
    cloud_->Release("first");
    // A failing fetch too.
    cloudtest::QueuedReply dropped{"GET", kInvitations, 200, ""};
    dropped.drop = true;
    dropped.hold = "dropped";
    cloud_->Queue(dropped);
    auto failing = Open(false);
    failing->close();
    ASSERT_TRUE(Gone(failing));
    cloud_->Release("dropped");
    // The service runs one request at a time, and callers waiting for it take
    // their turn in no set order: the next dialog's fetch starts only once
    // both closed dialogs' fetches have reached the stand-in, so that it is
    // answered with the list queued for it, not with the dropped reply.
    ASSERT_TRUE(WaitFor([&] { return CountRequests("GET", kInvitations) == 2; }));

    // A save still running when the user discards and closes.
    SetAccountSetting("LastOpenedTemplate", 1);
    QueueList(Reply(Numbered(2)));
    auto saving = Open();
    QTest::keyClicks(Name(saving), "x");
    QueueReply("PUT", kInvitations + "/1", R"({"result":45000})", "save");
    Save(saving)->click();
    ASSERT_TRUE(saving->Loading());
    // The edit stays unsaved until the service has accepted it, so closing during the save asks
    // the question.
    Answer(Click(QMessageBox::Discard));
    saving->close();
    ASSERT_TRUE(Gone(saving));
    cloud_->Release("save");

    // First the request threads end, then the pump serves what they posted to the GUI thread. Only
    // after both does an empty result mean that the late replies were ignored.
    crossthread::WaitForPool();
    Pump(300);
    EXPECT_EQ(BoxTitles(), (std::vector<QString>{"Unsaved Changes"}));
}

// A list that arrives selects the shown template again, which is also the step that asks about
// unsaved edits. With the question already up, this must not open a second one.
TEST_F(InviteTest, AReplyWhileTheUserIsAskedDoesNotAskAgain) {
    SetAccountSetting("LastOpenedTemplate", 1);
    QueueList(Reply(Numbered(2)));
    auto d = Open();
    QTest::keyClicks(Name(d), "x");
    // While the question is up, the list arrives again (as it does after a
    // save) and reselects the template shown; the user answers only then.
    QueueList(Reply(Numbered(2)));
    Answer([&](QMessageBox* box) {
        // Called by name, as a slot, from inside the open question. The question's own event loop
        // serves the reply.
        QMetaObject::invokeMethod(d, "GetQapInvitationTemplates");
        // The timer belongs to the box and goes with it, so it can't fire for a box that has
        // ended.
        auto* poll = new QTimer(box);
        QObject::connect(poll, &QTimer::timeout, box, [&d, box, poll] {
            if (d && d->Loading())
                return;
            // Stopped before the click, since the click ends the question and a further tick would
            // press the button again.
            poll->stop();
            box->button(QMessageBox::Discard)->click();
        });
        poll->start(20);
    });
    d->close();
    ASSERT_TRUE(Gone(d));
    // The fetch at opening and the one started under the question, so the list really did arrive
    // meanwhile.
    EXPECT_EQ(CountRequests("GET", kInvitations), 2u);
    EXPECT_EQ(BoxTitles(), (std::vector<QString>{"Unsaved Changes"}));
}

}  // namespace

// Every question of the invitation dialog, open while a sign-out deletes the
// attended-support dialog that holds it (and so the invitation dialog with
// it, at once): the question ends, nothing of the dialog is touched after it
// is gone, and nothing the question asked about is done.
TEST_F(InviteTest, DeletingTheHolderWhileItAsksEndsTheQuestion) {
    enum Ask { kDelete, kUnsaved, kDeleteFailed, kLimitOnNew, kLimitOnDuplicate };
    for (Ask ask : {kDelete, kUnsaved, kDeleteFailed, kLimitOnNew, kLimitOnDuplicate}) {
        SCOPED_TRACE(ask);
        // Starts the request log anew, so the counts at the end of the pass cover this question
        // alone.
        cloud_->Reset();
        SetAccountSetting("LastOpenedTemplate", 1);
        // Five custom templates: a new one is beyond the limit.
        QueueList(Reply(Numbered(ask == kLimitOnNew || ask == kLimitOnDuplicate ? 5 : 2)));
        // Not owned by anything but the answer below, which deletes it. The dialog is its child
        // and goes in the same call.
        auto* holder = new QDialog;
        QPointer<D> d(new D(holder, service_.get()));
        d->show();
        ASSERT_TRUE(Settled(d));
        const size_t before = boxes_.size();
        bool asked = false;
        // Runs inside the question's event loop, with the dialog's own handler still waiting for
        // the result. When that handler resumes, its dialog no longer exists, so it must check for
        // this before it uses a member.
        auto deleteHolder = [&, holder](QMessageBox*) {
            asked = true;
            delete holder;
        };
        if (ask == kDelete) {
            Answer(deleteHolder);
            Action(d, "action_Delete")->trigger();
        } else if (ask == kUnsaved) {
            QTest::keyClicks(Name(d), "!");
            Answer(deleteHolder);
            Choose(d, "T2");
        } else if (ask == kLimitOnNew) {
            Answer(deleteHolder);
            Choose(d, "New Invitation Template");
        } else if (ask == kLimitOnDuplicate) {
            Answer(deleteHolder);
            Action(d, "action_Duplicate")->trigger();
        } else {
            QueueReply("DELETE", kInvitations + "/1", R"({"result":40404,"messages":["gone"]})");
            // Two boxes follow each other here: this answer confirms the deletion, and the next
            // one deletes the holder when the failure box opens.
            Answer(Click(QMessageBox::Ok));
            Answer(deleteHolder);
            Action(d, "action_Delete")->trigger();
            // The failure box opens once the service has replied, after the trigger has returned.
            // The other questions run inside the call that causes them, so they need no wait.
            ASSERT_TRUE(WaitFor([&] { return asked; }));
        }
        EXPECT_TRUE(asked);
        EXPECT_TRUE(d.isNull());
        Pump(50);
        // For the failure box the request has already gone out, as its refusal is what opened the
        // box. For the plain question the deletion was still unconfirmed, so there must be none.
        EXPECT_EQ(CountRequests("DELETE", kInvitations), ask == kDeleteFailed ? 1u : 0u);
        EXPECT_GT(boxes_.size(), before);
        EXPECT_EQ(CountRequests("PUT", kInvitations), 0u);
    }
}

// A sign-out never waits for the dialog's questions: unsaved edits are
// dropped without asking (the log says so), and a question already open
// ends as cancelled; either way the dialog closes and is deleted, and
// nothing is saved.
TEST_F(InviteTest, SignOutClosesWithoutAskingAndEndsAnOpenQuestion) {
    enum Case { kUnsavedEdits, kQuestionOpenOnClose, kQuestionOpenOnChoice, kLimitBoxOpen };
    for (Case c : {kUnsavedEdits, kQuestionOpenOnClose, kQuestionOpenOnChoice, kLimitBoxOpen}) {
        SCOPED_TRACE(c);
        cloud_->Reset();
        SetAccountSetting("LastOpenedTemplate", 1);
        QueueList(Reply(Numbered(c == kLimitBoxOpen ? 5 : 2)));
        auto d = Open();
        ASSERT_TRUE(d);
        // The limit box comes from choosing a new template with five present. An edit here would
        // bring up the question about unsaved changes first.
        if (c != kLimitBoxOpen)
            QTest::keyClicks(Name(d), "!");
        const size_t before = boxes_.size();
        // The log grows over the passes, so the search below starts here and can't find the line
        // that an earlier pass wrote.
        const size_t mark = LogText().size();
        if (c == kUnsavedEdits) {
            d->CloseForSignOut();
        } else {
            // The sign-out comes while the question is up, unanswered.
            bool asked = false;
            // The answer presses no button. It closes the dialog from inside the question, which
            // must then end as if cancelled and let the caller return.
            Answer([&](QMessageBox*) {
                asked = true;
                d->CloseForSignOut();
            });
            if (c == kQuestionOpenOnClose)
                d->close();
            else if (c == kQuestionOpenOnChoice)
                Choose(d, "T2");
            else
                Choose(d, "New Invitation Template");
            ASSERT_TRUE(WaitFor([&] { return asked; }));
        }
        EXPECT_TRUE(Gone(d));
        // One box where a question was opened on purpose and none for plain edits: the sign-out
        // adds no question of its own.
        EXPECT_EQ(boxes_.size(), before + (c == kUnsavedEdits ? 0 : 1));
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w)) {
                EXPECT_FALSE(w->isVisible());
            }
        if (c != kLimitBoxOpen) {
            EXPECT_NE(LogText().find("unsaved changes to the invitation template dropped", mark),
                      std::string::npos);
        }
        Pump(50);
        EXPECT_EQ(CountRequests("PUT", kInvitations), 0u);
        EXPECT_EQ(CountRequests("POST", kInvitations), 0u);
    }
}
