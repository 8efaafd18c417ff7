#pragma once
// Pictures of the remote computer's file-type icons, by icon id. Records keep
// the index a picture got; setting an icon again replaces it in place.
//
// The pictures are images, set from the session's threads; the window makes
// its pixmaps from them on the GUI thread. The agent sends icons whenever it
// likes, so the cache is bounded: beyond kMaxIcons pictures or kMaxBytes of
// pixels the picture set longest ago makes way (its id has no picture any
// more, and its index goes to the newcomer).
#include <QHash>
#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class IconCache {
public:
    // A listing names a few dozen file types; a thousand ids is far beyond
    // any real one.
    static constexpr size_t kMaxIcons = 1024;
    // Decoded pixels (4 bytes each) of every picture together: a thousand
    // 32 × 32 icons take 4 MiB, sixty-four of the largest (256 × 256) 16 MiB.
    static constexpr size_t kMaxBytes = 16u << 20;

    // The index of the id's picture: a known id keeps its index, a new one
    // gets a free one (appended, or the one of the picture that made way).
    int SetIcon(unsigned id, QImage image);
    // -1 when the id has no picture.
    int GetIconIndex(unsigned id);
    // A null image for an index outside the cache or without a picture.
    QImage GetIcon(int index);
    void ClearIcons();
    // What the cache holds now.
    size_t Count();
    size_t Bytes();

private:
    struct Entry {
        QString key;  // empty: a free slot
        QImage image;
        size_t bytes = 0;
        uint64_t setAt = 0;  // order of setting, for the choice of who makes way
    };
    static size_t BytesOf(const QImage& image);
    // Frees the slot set longest ago but `keep`; false when no other holds
    // a picture.
    bool EvictOldestLocked(int keep);
    int FreeSlotLocked();

    std::mutex mutex_;
    QHash<QString, int> keys_;
    std::vector<Entry> icons_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    uint64_t sets_ = 0;
};
