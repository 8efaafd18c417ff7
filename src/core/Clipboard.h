#pragma once
// The process-wide clipboard watcher. Made on the GUI thread, so its
// clipboard connection belongs to that thread.
#include <QObject>
#include <QString>
#include <atomic>

class QClipboard;

class Clipboard : public QObject {
    Q_OBJECT
public:
    Clipboard();
    ~Clipboard() override;

    // Where the clipboard package file goes: the user's runtime folder.
    const QString& PackagePath() const { return packagePath_; }
    int ChangeCount() const { return changes_.load(); }

public Q_SLOTS:
    void HandleDataChanged_slot();

private:
    QClipboard* clipboard_ = nullptr;
    QString packagePath_;
    std::atomic<int> changes_{0};
};
