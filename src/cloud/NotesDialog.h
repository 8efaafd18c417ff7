#pragma once
// The offer of a new client version with its release notes.
#include <QDialog>
#include <string>

class QPushButton;
class QTextBrowser;

class NotesDialog : public QDialog {
    Q_OBJECT
public:
    NotesDialog(QWidget* parent, const QString& notesHtml, const std::string& currentVersion,
                const std::string& newVersion);
    QPushButton* UpdateButton() const { return update_; }
    QString Headline() const;
    QString Notes() const;

Q_SIGNALS:
    void confirmed();

private:
    QPushButton* update_ = nullptr;
    QPushButton* cancel_ = nullptr;
    class QLabel* headline_ = nullptr;
    QTextBrowser* notes_ = nullptr;
};
