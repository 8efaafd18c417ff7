#include "filemanager/IconCache.h"

#include "constants/FileIconKey.h"

int IconCache::SetIcon(unsigned id, const QPixmap& pixmap) {
    const QString key = CloudIconKey(id);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = keys_.constFind(key);
    if (it != keys_.constEnd()) {
        icons_[static_cast<size_t>(it.value())] = pixmap;
        return it.value();
    }
    icons_.push_back(pixmap);
    const int index = static_cast<int>(icons_.size() - 1);
    keys_.insert(key, index);
    return index;
}

int IconCache::GetIconIndex(unsigned id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.value(CloudIconKey(id), -1);
}

QPixmap IconCache::GetIcon(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= icons_.size())
        return QPixmap();
    return icons_[static_cast<size_t>(index)];
}

void IconCache::ClearIcons() {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.clear();
    icons_.clear();
}
