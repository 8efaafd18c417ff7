#include "common/UserSettings.h"

#include <QEvent>
#include <QFileInfo>

#include "Common/FileMode.h"
#include "common/AppDir.h"

namespace {

std::mutex g_createMutex;
std::shared_ptr<UserSettings> g_settings;

// QSettings asks its own thread's event loop to write pending changes, which
// would touch the object outside our mutex. We write explicitly (writer
// thread, Sync, destruction), so that request is dropped.
class LockedQSettings : public QSettings {
public:
    using QSettings::QSettings;

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest)
            return true;
        return QSettings::event(event);
    }
};

}  // namespace

UserSettings::UserSettings(const QString& iniPath)
    : settings_(std::make_unique<LockedQSettings>(iniPath, QSettings::IniFormat)),
      path_(iniPath),
      dirPath_(QFileInfo(iniPath).absolutePath().toStdString()),
      filePath_(iniPath.toStdString()) {
    // A file left by an older installation may be readable by others.
    if (qxcommon::FileModeBits(filePath_) >= 0) {
        qxcommon::EnsurePrivateDir(dirPath_);
        qxcommon::MakeFilePrivate(filePath_);
    }
}

UserSettings::~UserSettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (written_ != changes_)
        SyncLocked();
}

std::unique_lock<std::mutex> UserSettings::Lock() const {
    queued_.fetch_add(1);
    std::unique_lock<std::mutex> lock(mutex_);
    queued_.fetch_sub(1);
    return lock;
}

void UserSettings::AfterReadLocked() const {
    // Writers may be waiting for this queue to drain before one of them
    // writes the file.
    if (queued_.load() == 0 && written_ < changes_)
        committed_.notify_one();
}

QVariant UserSettings::Value(const QString& key, const QVariant& defaultValue) const {
    auto lock = Lock();
    QVariant value = settings_->value(key, defaultValue);
    AfterReadLocked();
    return value;
}

bool UserSettings::Contains(const QString& key) const {
    auto lock = Lock();
    const bool found = settings_->contains(key);
    AfterReadLocked();
    return found;
}

void UserSettings::SetValue(const QString& key, const QVariant& value) {
    std::unique_lock<std::mutex> lock = Lock();
    settings_->setValue(key, value);
    CommitLocked(lock);
}

void UserSettings::Remove(const QString& key) {
    std::unique_lock<std::mutex> lock = Lock();
    settings_->remove(key);
    CommitLocked(lock);
}

void UserSettings::Sync() {
    auto lock = Lock();
    // Changes of writers waiting for their commit are written too.
    SyncLocked();
}

void UserSettings::Batch(const std::function<void(QSettings&)>& steps) {
    std::unique_lock<std::mutex> lock = Lock();
    steps(*settings_);
    // A step that left a group open would redirect every later key.
    while (!settings_->group().isEmpty())
        settings_->endGroup();
    CommitLocked(lock);
}

QString UserSettings::FileName() const {
    return path_;
}

void UserSettings::CommitLocked(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t mine = ++changes_;
    // Everybody queued on the lock goes first (writers add their changes);
    // whoever leaves the queue empty writes the file for all, or wakes a
    // waiting writer to do so.
    committed_.wait(lock, [&] { return written_ >= mine || queued_.load() == 0; });
    if (written_ < mine)
        SyncLocked();
}

void UserSettings::SyncLocked() {
    // The settings may hold secrets: the folder is 0700 before Qt writes the
    // file, and the file 0600 once it exists.
    qxcommon::EnsurePrivateDir(dirPath_);
    settings_->sync();
    qxcommon::MakeFilePrivate(filePath_);
    written_ = changes_;
    committed_.notify_all();
}

QString UserSettings::AccountGroup(const std::string& account) {
    return QString::fromLatin1(account.data(), static_cast<int>(account.size()));
}

QString UserSettings::AccountKey(const QString& account, const QString& key) {
    return account.isEmpty() ? key : account + QLatin1Char('/') + key;
}

QString UserSettings::ComputerKey(const QString& account, const QString& key, const QString& uuid) {
    return AccountKey(account, key + QLatin1Char('/') + uuid);
}

std::weak_ptr<UserSettings> GetUserSettings() {
    std::lock_guard<std::mutex> lock(g_createMutex);
    if (!g_settings) {
        std::string dir = GetAppDir();
        if (dir.empty())
            dir = DefaultAppDir();
        g_settings = std::make_shared<UserSettings>(
            QString::fromStdString(dir) + QStringLiteral("/config/qxc_user_settings.ini"));
    }
    return g_settings;
}

void ResetUserSettingsForTest() {
    std::shared_ptr<UserSettings> old;
    {
        std::lock_guard<std::mutex> lock(g_createMutex);
        old.swap(g_settings);
    }
}
