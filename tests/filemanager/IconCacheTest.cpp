// The icon cache: keys, indexes, replacement, and the bounds that keep an
// agent's icons from growing it.
#include <gtest/gtest.h>

#include <QImage>

#include "filemanager/IconCache.h"

namespace {

QImage Filled(Qt::GlobalColor color, int size) {
    QImage p(size, size, QImage::Format_ARGB32);
    p.fill(color);
    return p;
}

}  // namespace

TEST(IconCache, KeysIndexesAndReplacement) {
    IconCache cache;
    EXPECT_EQ(cache.GetIconIndex(0), -1);
    const int zero = cache.SetIcon(0, Filled(Qt::red, 4));
    const int seven = cache.SetIcon(7, Filled(Qt::blue, 8));
    EXPECT_NE(zero, seven);  // ids 0 and 7 have keys of their own
    EXPECT_EQ(cache.GetIconIndex(0), zero);
    EXPECT_EQ(cache.GetIconIndex(7), seven);
    // A known id keeps its index and gets the new picture.
    EXPECT_EQ(cache.SetIcon(7, Filled(Qt::green, 16)), seven);
    EXPECT_EQ(cache.GetIcon(seven).width(), 16);
    EXPECT_EQ(cache.GetIcon(zero).width(), 4);
    EXPECT_EQ(cache.GetIconIndex(12345), -1);
    EXPECT_TRUE(cache.GetIcon(-1).isNull());
    EXPECT_TRUE(cache.GetIcon(2).isNull());
    cache.ClearIcons();
    EXPECT_EQ(cache.GetIconIndex(7), -1);
    EXPECT_TRUE(cache.GetIcon(0).isNull());
}

// Past its count the picture set longest ago makes way: its id loses its
// picture and the newcomer takes its index, so the cache never grows.
TEST(IconCache, ManyIdsReplaceTheOldestInsteadOfGrowing) {
    IconCache cache;
    const QImage small = Filled(Qt::red, 16);
    for (unsigned id = 0; id < IconCache::kMaxIcons; ++id)
        ASSERT_EQ(cache.SetIcon(id, small), static_cast<int>(id));
    // Id 0 is set again: now id 1 is the oldest.
    EXPECT_EQ(cache.SetIcon(0, Filled(Qt::blue, 16)), 0);
    const int index = cache.SetIcon(70000, small);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(cache.GetIconIndex(1), -1);
    EXPECT_EQ(cache.GetIconIndex(70000), 1);
    EXPECT_GE(cache.GetIconIndex(0), 0);
    for (unsigned id = 100000; id < 100000 + 3 * IconCache::kMaxIcons; ++id)
        EXPECT_LT(cache.SetIcon(id, small), static_cast<int>(IconCache::kMaxIcons));
    EXPECT_EQ(cache.Count(), IconCache::kMaxIcons);
}

// The largest pictures fill the byte bound long before the count: the
// cache then keeps the newest that fit.
TEST(IconCache, LargePicturesStayWithinTheByteBound) {
    IconCache cache;
    const QImage large = Filled(Qt::red, 256);  // 256 KiB of pixels
    for (unsigned id = 0; id < 1000; ++id)
        cache.SetIcon(id, large);
    EXPECT_LE(cache.Bytes(), IconCache::kMaxBytes);
    EXPECT_EQ(cache.Count(), IconCache::kMaxBytes / (256 * 256 * 4));
    EXPECT_GE(cache.GetIconIndex(999), 0);
    EXPECT_EQ(cache.GetIconIndex(0), -1);
    // A known small id grown to the largest size makes room by evicting
    // others, never itself.
    IconCache mixed;
    for (unsigned id = 0; id < 64; ++id)
        mixed.SetIcon(id, large);
    mixed.SetIcon(500, Filled(Qt::blue, 8));
    const int index = mixed.GetIconIndex(500);
    ASSERT_GE(index, 0);
    EXPECT_EQ(mixed.SetIcon(500, large), index);
    EXPECT_EQ(mixed.GetIcon(index).width(), 256);
    EXPECT_LE(mixed.Bytes(), IconCache::kMaxBytes);
}
