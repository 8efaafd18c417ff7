#pragma once
// The one shared settings object on the user settings file
// (<app dir>/config/qxc_user_settings.ini). Every use goes through one mutex;
// callers pass full key paths and never open groups, so one thread's group
// can never catch another thread's write. The lock is a leaf: nothing else is
// locked or called out while it is held (Batch callbacks must only touch the
// QSettings they are given).
//
// Every write has reached the file when the call returns. Writers that queue
// up while the file is being written are gathered into one file write (group
// commit): rewriting the whole file once per value would make a burst of
// writes from many threads quadratic.
#include <QSettings>
#include <QString>
#include <QVariant>
#include <atomic>
#include <condition_variable>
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
    // Written to the file before the call returns; the folder is 0700 and
    // the file 0600 whenever the file exists.
    void SetValue(const QString& key, const QVariant& value);
    // Removes the key and every key below it.
    void Remove(const QString& key);
    // Writes pending changes and reads the file again (another writer's
    // changes become visible).
    void Sync();
    // Several steps under one hold of the lock, then written to the file. A
    // group the steps leave open is closed afterwards.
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
    // Takes mutex_, counted in queued_ while waiting for it.
    std::unique_lock<std::mutex> Lock() const;
    void AfterReadLocked() const;
    // Returns once a file write covers the change just made. Called with the
    // lock held; while others are queued on the lock it lets them go first,
    // so that one file write takes every queued writer's change.
    void CommitLocked(std::unique_lock<std::mutex>& lock);
    void SyncLocked();

    mutable std::mutex mutex_;
    mutable std::condition_variable committed_;
    mutable std::atomic<int> queued_{0};  // callers waiting to take mutex_
    std::unique_ptr<QSettings> settings_;
    QString path_;
    std::string dirPath_;
    std::string filePath_;
    std::uint64_t changes_ = 0;  // changes made so far
    std::uint64_t written_ = 0;  // changes the file holds
};

// Creates the shared object on first use (guarded) under GetAppDir(), or
// under DefaultAppDir() when no folder was set yet.
std::weak_ptr<UserSettings> GetUserSettings();
// For tests: drops the shared object so the next GetUserSettings opens the
// file afresh (e.g. after SetAppDir to a new folder).
void ResetUserSettingsForTest();
