#pragma once
// Pixmaps of the remote computer's file-type icons, by icon id. Records keep
// the index a pixmap got; setting an icon again replaces it in place.
#include <QHash>
#include <QPixmap>
#include <QString>
#include <mutex>
#include <vector>

class IconCache {
public:
    // The index of the id's pixmap: a new one is appended, a known one
    // replaced in place.
    int SetIcon(unsigned id, const QPixmap& pixmap);
    // -1 when the id has no pixmap.
    int GetIconIndex(unsigned id);
    // A null pixmap for an index outside the cache.
    QPixmap GetIcon(int index);
    void ClearIcons();

private:
    std::mutex mutex_;
    QHash<QString, int> keys_;
    std::vector<QPixmap> icons_;
};
