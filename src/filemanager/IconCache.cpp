/*
 * Keeps a bounded set of images in reusable slots, with a hash from key to slot index beside the
 * slot vector. Storing a picture first evicts the oldest-set ones until it fits, then fills a free
 * slot or overwrites its own. One mutex covers the hash, the slots and the totals; the Locked
 * helpers take no lock themselves and rely on the caller holding it.
 */
#include "filemanager/IconCache.h"

#include "constants/FileIconKey.h"

size_t IconCache::BytesOf(const QImage& image) {
    return image.isNull() ? 0
                          : static_cast<size_t>(image.width()) * static_cast<size_t>(image.height()) * 4;
}

int IconCache::SetIcon(unsigned id, QImage image) {
    const QString key = CloudIconKey(id);
    // Measured before the image is moved from; a 32 × 32 picture counts as 4096 bytes.
    const size_t bytes = BytesOf(image);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = keys_.constFind(key);
    if (it != keys_.constEnd()) {
        const int index = it.value();
        Entry& entry = icons_[static_cast<size_t>(index)];
        // The old picture's bytes leave the total first, so only the difference in size can force
        // an eviction.
        bytes_ -= entry.bytes;
        // A larger picture may bring the total over: others make way.
        while (bytes_ + bytes > kMaxBytes && EvictOldestLocked(index)) {
        }
        entry.image = std::move(image);
        entry.bytes = bytes;
        entry.setAt = ++sets_;
        bytes_ += bytes;
        return index;
    }
    // Ends too when nothing is left to evict, so a picture above kMaxBytes on its own is still
    // stored.
    while ((count_ >= kMaxIcons || bytes_ + bytes > kMaxBytes) && EvictOldestLocked(-1)) {
    }
    const int index = FreeSlotLocked();
    Entry& entry = icons_[static_cast<size_t>(index)];
    entry.key = key;
    entry.image = std::move(image);
    entry.bytes = bytes;
    entry.setAt = ++sets_;
    bytes_ += bytes;
    ++count_;
    keys_.insert(key, index);
    return index;
}

bool IconCache::EvictOldestLocked(int keep) {
    // The size stands for "none found yet", as no slot has that index.
    size_t oldest = icons_.size();
    for (size_t i = 0; i < icons_.size(); ++i) {
        if (icons_[i].key.isEmpty() || static_cast<int>(i) == keep)
            continue;
        if (oldest == icons_.size() || icons_[i].setAt < icons_[oldest].setAt)
            oldest = i;
    }
    if (oldest == icons_.size())
        return false;
    Entry& entry = icons_[oldest];
    keys_.remove(entry.key);
    bytes_ -= entry.bytes;
    --count_;
    // The emptied key marks the slot as free, so the hash entry has to be removed before this.
    entry = Entry();
    return true;
}

int IconCache::FreeSlotLocked() {
    for (size_t i = 0; i < icons_.size(); ++i)
        if (icons_[i].key.isEmpty())
            return static_cast<int>(i);
    icons_.emplace_back();
    return static_cast<int>(icons_.size() - 1);
}

int IconCache::GetIconIndex(unsigned id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.value(CloudIconKey(id), -1);
}

QImage IconCache::GetIcon(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= icons_.size())
        return QImage();
    return icons_[static_cast<size_t>(index)].image;
}

void IconCache::ClearIcons() {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.clear();
    icons_.clear();
    count_ = 0;
    bytes_ = 0;
}

size_t IconCache::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

size_t IconCache::Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}
