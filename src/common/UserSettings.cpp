/*
 * Wraps one QSettings object on an INI file in a mutex and tracks whether memory holds changes
 * that the file lacks. SetValue, Remove and Batch change values in memory and raise dirty_.
 * SyncLocked writes the file, sets the permissions and lowers the flag; it is reached from Sync,
 * from Qt's deferred update event and from the destructor. A process-wide instance is made on
 * demand and handed out as a weak pointer, so that dropping the reference held here can end its
 * life.
 */
#include "common/UserSettings.h"

#include <QEvent>
#include <QFileInfo>

#include "Common/FileMode.h"
#include "common/AppDir.h"

namespace {

// Guards only the g_settings pointer; the values inside the object have their own mutex_.
std::mutex g_createMutex;
std::shared_ptr<UserSettings> g_settings;

}  // namespace

// QSettings asks its own thread's event loop to write pending changes. That
// write must take the wrapper's lock like every other use of the object.
class PendingWriteSettings : public QSettings {
public:
    PendingWriteSettings(UserSettings* owner, const QString& path)
        : QSettings(path, QSettings::IniFormat), owner_(owner) {}

protected:
    bool event(QEvent* event) override {
        // Handled here in full: passing this event on to QSettings would write the file without
        // the lock and without the permission steps.
        if (event->type() == QEvent::UpdateRequest) {
            owner_->WritePending();
            return true;
        }
        return QSettings::event(event);
    }

private:
    UserSettings* owner_;
};

UserSettings::UserSettings(const QString& iniPath)
    : settings_(std::make_unique<PendingWriteSettings>(this, iniPath)),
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
    // Writing here, before settings_ is destroyed, keeps the permission steps around the last
    // write.
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_)
        SyncLocked();
}

QVariant UserSettings::Value(const QString& key, const QVariant& defaultValue) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_->value(key, defaultValue);
}

bool UserSettings::Contains(const QString& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_->contains(key);
}

void UserSettings::SetValue(const QString& key, const QVariant& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_->setValue(key, value);
    dirty_ = true;
}

void UserSettings::Remove(const QString& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_->remove(key);
    dirty_ = true;
}

void UserSettings::Sync() {
    std::lock_guard<std::mutex> lock(mutex_);
    SyncLocked();
}

void UserSettings::Batch(const std::function<void(QSettings&)>& steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    // mutex_ is not recursive, so steps must not call back into this object's own methods.
    steps(*settings_);
    // A step that left a group open would redirect every later key.
    while (!settings_->group().isEmpty())
        settings_->endGroup();
    dirty_ = true;
}

void UserSettings::WritePending() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The event may arrive after a Sync has already written the changes; the flag then saves a
    // second write.
    if (dirty_)
        SyncLocked();
}

QString UserSettings::FileName() const {
    return path_;
}

void UserSettings::SyncLocked() {
    // The settings may hold secrets: the folder is 0700 before Qt writes the
    // file, and the file 0600 once it exists.
    qxcommon::EnsurePrivateDir(dirPath_);
    settings_->sync();
    qxcommon::MakeFilePrivate(filePath_);
    dirty_ = false;
}

QString UserSettings::AccountGroup(const std::string& account) {
    // One byte gives one character: the UTF-8 bytes C3 A9 become two characters, not one.
    return QString::fromLatin1(account.data(), static_cast<int>(account.size()));
}

QString UserSettings::AccountKey(const QString& account, const QString& key) {
    return account.isEmpty() ? key : account + QLatin1Char('/') + key;
}

QString UserSettings::ComputerKey(const QString& account, const QString& key, const QString& uuid) {
    // Account "bob", key "size" and uuid "u1" give "bob/size/u1"; an empty account gives
    // "size/u1".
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

void ReleaseUserSettings() {
    // Declared outside the block so that the destructor, which may write the file, runs after
    // g_createMutex is released. A caller still holding a locked pointer delays that destruction.
    std::shared_ptr<UserSettings> old;
    {
        std::lock_guard<std::mutex> lock(g_createMutex);
        old.swap(g_settings);
    }
}
