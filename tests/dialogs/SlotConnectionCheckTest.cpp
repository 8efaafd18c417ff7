// The check every windowed test program carries: a slot named after a widget
// that the form no longer has fails the test that builds the form.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>

#include "SlotConnectionCheck.h"

namespace {

// A form whose slot still names the button by its old object name.
class RenamedButtonForm : public QDialog {
    Q_OBJECT
public:
    RenamedButtonForm() {
        auto* button = new QPushButton(QStringLiteral("Save"), this);
        button->setObjectName(QStringLiteral("pushButton_Store"));
        QMetaObject::connectSlotsByName(this);
    }

private slots:
    void on_pushButton_Save_clicked() {}
};

void BuildFormWithRenamedButton() {
    RenamedButtonForm form;
}

TEST(SlotConnectionCheckTest, AButtonItsSlotNoLongerNamesFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(BuildFormWithRenamedButton(),
                            "No matching signal for on_pushButton_Save_clicked");
}

TEST(SlotConnectionCheckTest, RecognisesOnlyQtsWarningAboutUnmatchedSlots) {
    EXPECT_TRUE(testsupport::IsUnmatchedSlotWarning(
        "QMetaObject::connectSlotsByName: No matching signal for on_x_clicked()"));
    EXPECT_FALSE(testsupport::IsUnmatchedSlotWarning("QWidget::setLayout: already has a layout"));
}

}  // namespace

#include "SlotConnectionCheckTest.moc"
