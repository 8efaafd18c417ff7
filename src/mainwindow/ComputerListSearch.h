#pragma once
// What the computer list does around its search field: while a search
// runs, every group with a match is open, so the matches show; clearing the
// search opens and closes the groups as they were before it began; and a
// search that matches nothing says so in the empty list instead of leaving
// it blank.
#include <QObject>
#include <QSet>
#include <QString>

class QLabel;
class QLineEdit;
class QTreeView;

class ComputerListSearch : public QObject {
    Q_OBJECT
public:
    // Connects to the field at once: made before the list's filter model
    // connects, it sees each new text before the list is filtered by it.
    ComputerListSearch(QTreeView* view, QLineEdit* field, QObject* parent);

private:
    void OnTextChanged(const QString& text);
    void AfterFilter(bool searching);
    QSet<QString> OpenGroups() const;
    void OpenGroupsAgain(const QSet<QString>& names);
    void UpdateNotice();

    QTreeView* view_;
    QLineEdit* field_;
    QLabel* notice_;
    bool searching_ = false;
    QSet<QString> before_;  // groups open when the search began
};
