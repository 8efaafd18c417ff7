#pragma once
// The one shared settings object on the user settings file
// (<app dir>/config/qxc_user_settings.ini). Every use goes through one mutex;
// callers pass full key paths and never open groups, so one thread's group
// can never catch another thread's write. The lock is a leaf: nothing else is
// locked or called out while it is held (Batch callbacks must only touch the
// QSettings they are given).
//
// A write returns once the value is in memory (every reader in the process
// sees it at once). The file is rewritten as Qt does it: by the event loop
// of the thread that made the object, soon after the first pending change,
// on Sync, and when the object is destroyed at exit. Rewriting the whole
// file (and flushing it to disk) per value would cost each writer tens of
// milliseconds. Qt replaces the file atomically, so a crash never leaves a
// cut file; it loses at most the changes since the last write.
#include <QSettings>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class UserSettings {
public:
    explicit UserSettings(const QString& iniPath);
    ~UserSettings();
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

    QVariant Value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    bool Contains(const QString& key) const;
    // In memory when the call returns; in the file after the next write
    // (see above). The folder is 0700 and the file 0600 whenever it exists.
    void SetValue(const QString& key, const QVariant& value);
    // Removes the key and every key below it.
    void Remove(const QString& key);
    // Writes pending changes and reads the file again (another writer's
    // changes become visible).
    void Sync();
    // Several steps under one hold of the lock. A group the steps leave open
    // is closed afterwards.
    void Batch(const std::function<void(QSettings&)>& steps);
    QString FileName() const;

    // The settings group of an account: its name's bytes read as Latin-1, so
    // the same account always names the same group whatever characters it
    // holds. Every reader and writer of account-scoped keys names it here.
    static QString AccountGroup(const std::string& account);
    // Key paths of the three scopes. An empty account puts account keys at
    // the top level.
    static QString AccountKey(const QString& account, const QString& key);
    static QString ComputerKey(const QString& account, const QString& key, const QString& uuid);

private:
    friend class PendingWriteSettings;
    // Called on the object's own thread when Qt asks for pending changes to
    // be written.
    void WritePending();
    void SyncLocked();

    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    QString path_;
    std::string dirPath_;
    std::string filePath_;
    bool dirty_ = false;  // changes the file does not hold yet
};

// Creates the shared object on first use (guarded) under GetAppDir(), or
// under DefaultAppDir() when no folder was set yet.
std::weak_ptr<UserSettings> GetUserSettings();
// Lets go of the shared object (its pending changes are written as it goes);
// the next GetUserSettings opens the file afresh, under the folder set then.
// The program calls it at exit, once its windows and sessions are gone.
void ReleaseUserSettings();
