/*
 * Builds the update offer in its constructor: logo and headline on top, release notes in the
 * middle, two buttons below. Acceptance reaches the owner through the confirmed() signal, while
 * Cancel closes the dialog without emitting it.
 */
#include "cloud/NotesDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "common/Constants.h"
#include "core/Globals.h"

NotesDialog::NotesDialog(QWidget* parent, const QString& notesHtml,
                         const std::string& currentVersion, const std::string& newVersion)
    : QDialog(parent) {
    const QString product = IsHostline() ? kProductNameHostline : kProductNameTeamline;
    setWindowTitle(QStringLiteral("%1 Update").arg(product));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* logo = new QLabel(this);
    logo->setPixmap(QPixmap(IsHostline() ? QStringLiteral(":/png/logo_about_RAZUV.png")
                                         : QStringLiteral(":/png/logo_about_tml.png")));
    // One arg() call with three strings fills the places in a single pass, so a "%2" inside a
    // version text would not be replaced again. Versions 1.2 and 1.3 give "Update from 1.2 to 1.3
    // now?".
    auto* headline =
        new QLabel(QStringLiteral("A new version of %1 is available!\nUpdate from %2 to %3 now?")
                       .arg(product, QString::fromStdString(currentVersion),
                            QString::fromStdString(newVersion)),
                   this);
    headline->setObjectName(QStringLiteral("label_headline"));
    top->addWidget(logo);
    top->addWidget(headline, 1);
    layout->addLayout(top);
    auto* notes = new QTextBrowser(this);
    notes->setObjectName(QStringLiteral("textBrowser_notes"));
    notes->setReadOnly(true);
    // Links in the notes are shown, not followed inside the dialog.
    notes->setOpenLinks(false);
    notes->setHtml(notesHtml);
    // The stretch of 1 gives the notes the spare height when the dialog grows; the rows above and
    // below keep theirs.
    layout->addWidget(notes, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* update = new QPushButton(QStringLiteral("Update Now"), this);
    update->setObjectName(QStringLiteral("pushButton_update"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(update);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // The signal goes out before close(), so directly connected slots run while the dialog is
    // still open. close() ends a QDialog as rejected, so the dialog's result does not show
    // acceptance; confirmed() does.
    connect(update, &QPushButton::clicked, this, [this] {
        emit confirmed();
        close();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
    resize(520, 420);
}
