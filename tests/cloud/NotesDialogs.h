#pragma once
// The release-notes offer as the user sees it: the dialog on screen, its
// headline, its notes and its "Update Now" button.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <set>

#include "cloud/NotesDialog.h"

namespace notestest {

// The release-notes dialogs on screen.
inline std::set<NotesDialog*> ShownNotes() {
    std::set<NotesDialog*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<NotesDialog*>(w); d && d->isVisible())
            shown.insert(d);
    return shown;
}

// One on screen that is not among `before`; null when there is none.
inline NotesDialog* NewNotes(const std::set<NotesDialog*>& before = {}) {
    for (NotesDialog* d : ShownNotes())
        if (!before.count(d))
            return d;
    return nullptr;
}

inline QString Headline(NotesDialog* d) {
    auto* label = d->findChild<QLabel*>(QStringLiteral("label_headline"));
    return label ? label->text() : QString();
}

inline QString NotesHtml(NotesDialog* d) {
    auto* notes = d->findChild<QTextBrowser*>(QStringLiteral("textBrowser_notes"));
    return notes ? notes->toHtml() : QString();
}

inline QPushButton* UpdateButton(NotesDialog* d) {
    return d->findChild<QPushButton*>(QStringLiteral("pushButton_update"));
}

}  // namespace notestest
