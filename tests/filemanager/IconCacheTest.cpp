// The icon cache under a real QGuiApplication (offscreen).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#include "filemanager/IconCache.h"

namespace {

QPixmap Filled(Qt::GlobalColor color, int size) {
    QPixmap p(size, size);
    p.fill(color);
    return p;
}

}  // namespace

TEST(IconCache, KeysIndexesAndReplacement) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "filemanager_tests";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);

    IconCache cache;
    EXPECT_EQ(cache.GetIconIndex(0), -1);
    const int zero = cache.SetIcon(0, Filled(Qt::red, 4));
    const int seven = cache.SetIcon(7, Filled(Qt::blue, 8));
    EXPECT_NE(zero, seven);  // ids 0 and 7 have keys of their own
    EXPECT_EQ(cache.GetIconIndex(0), zero);
    EXPECT_EQ(cache.GetIconIndex(7), seven);
    // A known id keeps its index and gets the new pixmap.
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
