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
    headline_ = new QLabel(QStringLiteral("A new version of %1 is available!\nUpdate from %2 to %3 now?")
                               .arg(product, QString::fromStdString(currentVersion),
                                    QString::fromStdString(newVersion)),
                           this);
    top->addWidget(logo);
    top->addWidget(headline_, 1);
    layout->addLayout(top);
    notes_ = new QTextBrowser(this);
    notes_->setReadOnly(true);
    // Links in the notes are shown, not followed inside the dialog.
    notes_->setOpenLinks(false);
    notes_->setHtml(notesHtml);
    layout->addWidget(notes_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    update_ = new QPushButton(QStringLiteral("Update Now"), this);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(update_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(update_, &QPushButton::clicked, this, [this] {
        emit confirmed();
        close();
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::close);
    resize(520, 420);
}

QString NotesDialog::Headline() const {
    return headline_->text();
}

QString NotesDialog::Notes() const {
    return notes_->toHtml();
}
