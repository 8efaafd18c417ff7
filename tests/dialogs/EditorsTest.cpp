// The rename and note editors: their limits, the cursor after a cut, whole
// characters only, and what they hand back.
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

#include "DialogTestSupport.h"
#include "WidgetChecks.h"
#include "dialogs/EditComputerNameDialog.h"
#include "dialogs/NoteDialog.h"
#include "dialogs/TextLimit.h"

using namespace dialogtest;

namespace {

// A character outside the basic plane: two UTF-16 units.
const QString kPair = QString::fromUtf8("\xF0\x9F\x98\x80");

class EditorsTest : public AppDirTest {
protected:
    // What a paste does, without the clipboard: parallel runs on one X
    // server share it.
    static void Paste(QWidget* into, const QString& text) {
        if (auto* line = qobject_cast<QLineEdit*>(into))
            line->insert(text);
        else if (auto* edit = qobject_cast<QTextEdit*>(into))
            edit->insertPlainText(text);
    }
    // Runs the dialog modally and lets `act` work on it from the loop.
    template <typename Dialog>
    static int Run(Dialog& dialog, std::function<void()> act) {
        QTimer::singleShot(0, &dialog, [act] { act(); });
        return dialog.exec();
    }
};

TEST_F(EditorsTest, NameKeepsItsFirst64UnitsAndTheCursor) {
    bool accepted = false;
    EditComputerNameDialog dialog(&accepted, "Office PC");
    auto* edit = dialog.findChild<QLineEdit*>("lineEdit");
    EXPECT_EQ(dialog.windowTitle(), "Edit computer name");
    EXPECT_EQ(dialog.findChild<QLabel*>("label_showNote")->text(),
              "Maximum 64 characters. Name cannot contain <>,;:\"*+=\\|?.");
    dialogtest::Picture(&dialog, "rename_dialog");
    dialog.hide();

    // Pasted at position 3, the cursor would stand at 73: it goes to the end.
    edit->setCursorPosition(3);
    Paste(edit, QString(61, 'x'));
    EXPECT_EQ(edit->text(), "Off" + QString(61, 'x'));
    EXPECT_EQ(edit->cursorPosition(), 64);
    EXPECT_EQ(dialog.Name(), edit->text());

    // Inside the kept part the cursor stays where the paste left it.
    edit->setText(QString(60, 'a'));
    edit->setCursorPosition(0);
    Paste(edit, "bcdefghij");
    EXPECT_EQ(edit->text(), "bcdefghij" + QString(55, 'a'));
    EXPECT_EQ(edit->cursorPosition(), 9);

    // A pair straddling the 64th unit goes whole.
    edit->setText(QString(63, 'a'));
    edit->end(false);
    Paste(edit, kPair + "b");
    EXPECT_EQ(edit->text(), QString(63, 'a'));
    EXPECT_FALSE(edit->text().at(edit->text().size() - 1).isHighSurrogate());

    // Listed characters are the service's to refuse, not the editor's.
    edit->setText("<b>Lab</b>; x");
    EXPECT_EQ(Run(dialog, [&] {
                  dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
              }),
              QDialog::Accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(dialog.Name(), "<b>Lab</b>; x");
}

TEST_F(EditorsTest, UneditedNameComesBackUnchangedAndCancelLeavesTheFlagFalse) {
    bool accepted = false;
    EditComputerNameDialog dialog(&accepted, "Office PC");
    Run(dialog, [&] { dialog.accept(); dialog.findChild<QDialogButtonBox*>("buttonBox")->accepted(); });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(dialog.Name(), "Office PC");

    for (bool titleBar : {false, true}) {
        bool flag = false;
        EditComputerNameDialog cancelled(&flag, "Office PC");
        Run(cancelled, [&] {
            cancelled.findChild<QLineEdit*>("lineEdit")->setText("Other");
            if (titleBar)
                cancelled.close();
            else
                cancelled.findChild<QDialogButtonBox*>("buttonBox")
                    ->button(QDialogButtonBox::Cancel)
                    ->click();
        });
        EXPECT_FALSE(flag);
    }
}

TEST_F(EditorsTest, NoteKeeps256UnitsWithoutHanging) {
    // Prefilled with 300: the cursor stands at 0, so the excess comes from
    // the end, in one step.
    bool accepted = false;
    NoteDialog prefilled(&accepted, QString(256, 'n') + QString(44, 'z'));
    auto* edit = prefilled.findChild<QTextEdit*>("textEdit_Note");
    EXPECT_EQ(edit->toPlainText(), QString(256, 'n'));
    EXPECT_EQ(prefilled.Note(), QString(256, 'n'));
    EXPECT_EQ(prefilled.windowTitle(), "Add note");
    dialogtest::Picture(&prefilled, "note_dialog");

    // Pasting 10 into 250 keeps 256: the last four pasted go.
    NoteDialog note(&accepted, QString(250, 'a'));
    edit = note.findChild<QTextEdit*>("textEdit_Note");
    QTextCursor cursor = edit->textCursor();
    cursor.setPosition(100);
    edit->setTextCursor(cursor);
    Paste(edit, "0123456789");
    EXPECT_EQ(edit->toPlainText(), QString(100, 'a') + "012345" + QString(150, 'a'));
    EXPECT_EQ(edit->textCursor().position(), 106);

    // Typing at 256 changes nothing.
    const QString full = edit->toPlainText();
    QTest::keyClicks(edit, "xyz");
    EXPECT_EQ(edit->toPlainText(), full);

    // Whole characters only.
    edit->setPlainText(QString(255, 'a'));
    edit->moveCursor(QTextCursor::End);
    Paste(edit, kPair);
    EXPECT_EQ(edit->toPlainText(), QString(255, 'a'));
}

TEST_F(EditorsTest, NoteHandsBackWhatTheUserChose) {
    bool accepted = false;
    NoteDialog emptied(&accepted, "Old note");
    Run(emptied, [&] {
        emptied.findChild<QTextEdit*>("textEdit_Note")->clear();
        emptied.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(emptied.Note(), "");

    for (bool titleBar : {false, true}) {
        bool flag = false;
        NoteDialog cancelled(&flag, "Old note");
        Run(cancelled, [&] {
            if (titleBar)
                cancelled.close();
            else
                cancelled.findChild<QDialogButtonBox*>("buttonBox")
                    ->button(QDialogButtonBox::Cancel)
                    ->click();
        });
        EXPECT_FALSE(flag);
    }
}

TEST(TextLimitTest, CutTable) {
    struct Case {
        QString text;
        int cursor;
        int limit;
        QString kept;
        int keptCursor;
    };
    const Case cases[] = {
        {"abcdef", 6, 4, "abcd", 4},      // typed at the end
        {"abXYcd", 4, 4, "abcd", 2},      // pasted in the middle
        {"abcdef", 0, 4, "abcd", 0},      // put in whole: from the end
        {"abXYZ", 3, 3, "aYZ", 1},        // the units just before the cursor go first
        {"aXYZ", 1, 2, "XY", 0},          // cursor too close to the start: the rest from the end
        {"ab", 1, 4, "ab", 1},            // within the limit
        {"a" + kPair + "c", 3, 3, "ac", 1},  // a pair before the cursor goes whole
        {"ab" + kPair, 0, 3, "ab", 0},    // a pair at the end goes whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const TextLimit::Cut cut = TextLimit::Apply(c.text, c.cursor, c.limit);
        EXPECT_EQ(cut.text, c.kept);
        EXPECT_EQ(cut.cursor, c.keptCursor);
    }
}

}  // namespace

// Both editors at the size they open with show their texts whole.
TEST_F(EditorsTest, BothEditorsShowEverythingAtTheirOpeningSize) {
    bool accepted = false;
    EditComputerNameDialog name(&accepted, QStringLiteral("Office Desktop"), nullptr);
    widgetchecks::SaveShot(&name, QStringLiteral("edit_computer_name"));
    EXPECT_EQ(widgetchecks::Report(&name), std::string());
    name.close();
    NoteDialog note(&accepted, QStringLiteral("Reception desk"), nullptr);
    widgetchecks::SaveShot(&note, QStringLiteral("edit_note"));
    EXPECT_EQ(widgetchecks::Report(&note), std::string());
    note.close();
}
