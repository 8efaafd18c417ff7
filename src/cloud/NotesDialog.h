#pragma once
// The offer of a new client version with its release notes.
#include <QDialog>
#include <string>

class NotesDialog : public QDialog {
    Q_OBJECT
public:
    NotesDialog(QWidget* parent, const QString& notesHtml, const std::string& currentVersion,
                const std::string& newVersion);

Q_SIGNALS:
    void confirmed();
};
