#pragma once
// The one shared settings object on the user settings file
// (<app dir>/config/qxc_user_settings.ini). Every use goes through one mutex;
// callers pass full key paths and never open groups, so one thread's group
// can never catch another thread's write. The lock is a leaf: nothing else is
// locked or called out while it is held (Batch callbacks must only touch the
// QSettings they are given).
#include <QSettings>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>

class UserSettings {
public:
    explicit UserSettings(const QString& iniPath);
    ~UserSettings();
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

    QVariant Value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    bool Contains(const QString& key) const;
    // Writes and removals reach the file at once (folder 0700, file 0600).
    void SetValue(const QString& key, const QVariant& value);
    // Removes the key and every key below it.
    void Remove(const QString& key);
    // Writes pending changes and reads the file again.
    void Sync();
    // Several steps under one hold of the lock; the file is written afterwards.
    void Batch(const std::function<void(QSettings&)>& steps);
    QString FileName() const;

    // Key paths of the three scopes. An empty account puts account keys at
    // the top level.
    static QString AccountKey(const QString& account, const QString& key);
    static QString ComputerKey(const QString& account, const QString& key, const QString& uuid);

private:
    void SyncLocked();
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    QString path_;
};

// Creates the shared object on first use (guarded) under GetAppDir(), or
// under DefaultAppDir() when no folder was set yet.
std::weak_ptr<UserSettings> GetUserSettings();
// For tests: drops the shared object so the next GetUserSettings opens the
// file afresh (e.g. after SetAppDir to a new folder).
void ResetUserSettingsForTest();
