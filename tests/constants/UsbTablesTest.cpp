// Default USB rule lists under class filters, and the class icon lookup.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "constants/UsbTables.h"

namespace {

// The built-in allow list written out row by row, so that a changed or
// moved id in the table under test shows here.
struct AllowRow {
    // The filter in ExpectedDevices is matched against this number; the rows use 3 and 11 only.
    int usbClass;
    // Vendor and product are kept apart for reading and joined as vendor << 16 | product, so
    // 0x1050 and 0x0406 become 0x10500406.
    int vendor;
    int product;
};
const AllowRow kExpectedAllowRows[] = {
    {3, 0x256F, 0xC633},
    {3, 0x256F, 0xC652},
    {3, 0x256F, 0xC654},
    {3, 0x046D, 0xC246},
    {3, 0x046D, 0xC31C},
    {3, 0x046D, 0xC52B},
    {3, 0x046D, 0xC52F},
    {3, 0x046D, 0xC534},
    {3, 0x046D, 0xC629},
    {3, 0x045E, 0x028E},
    {3, 0x054C, 0x09CC},
    {3, 0x054C, 0x0CE6},
    {3, 0x24C6, 0x591A},
    {3, 0x056A, 0x0027},
    {3, 0x056A, 0x00D1},
    {3, 0x056A, 0x030E},
    {3, 0x056A, 0x033C},
    {3, 0x056A, 0x0357},
    {3, 0x056A, 0x0392},
    {3, 0x056A, 0x0026},
    {3, 0x056A, 0x0028},
    {3, 0x056A, 0x00D5},
    {3, 0x056A, 0x00D8},
    {3, 0x056A, 0x00DB},
    {3, 0x056A, 0x00DF},
    {3, 0x056A, 0x0309},
    {3, 0x056A, 0x0314},
    {3, 0x056A, 0x0315},
    {3, 0x056A, 0x0317},
    {3, 0x056A, 0x033B},
    {3, 0x056A, 0x033E},
    {11, 0x1050, 0x0406},
    {11, 0x1050, 0x0407},
    {3, 0x056E, 0x00E4},
    {3, 0x062A, 0x4104},
    {3, 0x1A2C, 0x2124},
    {3, 0x1B1C, 0x1B3D},
    {3, 0x413C, 0x2113},
    {11, 0x0CA6, 0x0010},
    {11, 0x0CA6, 0x2050},
    {11, 0x0BDA, 0x0169},
};

// The device numbers of the expected rows whose class passes the filter
// (every row when the filter is empty), in table order.
std::vector<int> ExpectedDevices(const std::set<int>& filter) {
    std::vector<int> devices;
    for (const AllowRow& row : kExpectedAllowRows) {
        // An empty filter means no restriction, not "nothing allowed". Without the first test, the
        // unfiltered case would expect an empty list.
        if (filter.empty() || filter.count(row.usbClass))
            devices.push_back(row.vendor << 16 | row.product);
    }
    return devices;
}

}  // namespace

TEST(UsbTablesTest, AllowTableRowsAreTheBuiltInDevices) {
    // The loop indexes both tables with one counter, so the sizes must agree before it starts; a
    // longer table under test would otherwise read past the expected rows.
    ASSERT_EQ(kUsbDefaultAllowDevices.size(), std::size(kExpectedAllowRows));
    for (size_t i = 0; i < kUsbDefaultAllowDevices.size(); ++i) {
        const AllowRow& row = kExpectedAllowRows[i];
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(kUsbDefaultAllowDevices[i].first, row.usbClass);
        EXPECT_EQ(kUsbDefaultAllowDevices[i].second, row.vendor << 16 | row.product);
    }
    // These three counts check the helper and the expected rows, not the product table: 36 + 5
    // covers the 41 rows, and class 7 has none.
    EXPECT_EQ(ExpectedDevices({3}).size(), 36u);
    EXPECT_EQ(ExpectedDevices({11}).size(), 5u);
    EXPECT_TRUE(ExpectedDevices({7}).empty());
    EXPECT_EQ(kUsbDefaultAllowClasses, (std::vector<int>{3, 7, 11}));
    // The second entry packs vendor 0x058F and product 0x9540 for class 11. The first has class 0
    // and device 0, and it counts as an ordinary class under a filter.
    EXPECT_EQ(kUsbDefaultBlockDevices, (std::vector<std::pair<int, int>>{{0, 0}, {11, 0x058F9540}}));
}

TEST(UsbTablesTest, DefaultRulesUnderFilters) {
    const std::vector<int> all = ExpectedDevices({});
    struct Case {
        const char* name;
        UsbRuleListKind kind;
        std::set<int> filter;
        std::vector<int> classes;
        std::vector<int> devices;
    };
    // A filter only narrows the built-in lists: class 9 is in neither, so asking for it gives
    // nothing. Class 7 is allowed as a class but has no device rows. With {11, 3} the devices keep
    // table order, so the two 0x1050 rows stay between class 3 rows. Block rules carry no classes,
    // and their class 0 entry drops out under any filter that lacks 0, as with {11} and {3}.
    const std::vector<Case> cases = {
        {"allow, no filter", UsbRuleListKind::kAllow, {}, {3, 7, 11}, all},
        {"allow, hid", UsbRuleListKind::kAllow, {3}, {3}, ExpectedDevices({3})},
        {"allow, smart card",
         UsbRuleListKind::kAllow,
         {11},
         {11},
         {0x10500406, 0x10500407, 0x0CA60010, 0x0CA62050, 0x0BDA0169}},
        {"allow, printer", UsbRuleListKind::kAllow, {7}, {7}, {}},
        {"allow, hid and card", UsbRuleListKind::kAllow, {11, 3}, {3, 11}, ExpectedDevices({3, 11})},
        {"allow, unknown class", UsbRuleListKind::kAllow, {9}, {}, {}},
        {"block, no filter", UsbRuleListKind::kBlock, {}, {}, {0, 0x058F9540}},
        {"block, smart card", UsbRuleListKind::kBlock, {11}, {}, {0x058F9540}},
        {"block, hid", UsbRuleListKind::kBlock, {3}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UsbDefaultRules rules = BuildUsbDefaultRules(c.kind, c.filter);
        EXPECT_EQ(rules.classes, c.classes);
        EXPECT_EQ(rules.devices, c.devices);
    }
}

TEST(UsbTablesTest, ClassIconLookup) {
    struct Case {
        int usbClass;
        bool autoRedirect;
        const char* path;
    };
    // A class without a row, such as 9 or -1, gets the picture of class 0 from the table that the
    // flag selects, so the fallback differs between plain and auto.
    const std::vector<Case> cases = {
        {9, false, ":/png/RemoteUSB/usb-class-icon_others.png"},
        {0, false, ":/png/RemoteUSB/usb-class-icon_others.png"},
        {-1, false, ":/png/RemoteUSB/usb-class-icon_others.png"},
        {9, true, ":/png/RemoteUSB/usb-class-icon_others_auto.png"},
        {0, true, ":/png/RemoteUSB/usb-class-icon_others_auto.png"},
        {3, false, ":/png/RemoteUSB/usb-class-icon_hid.png"},
        {3, true, ":/png/RemoteUSB/usb-class-icon_hid_auto.png"},
        {7, false, ":/png/RemoteUSB/usb-class-icon_print.png"},
        {7, true, ":/png/RemoteUSB/usb-class-icon_print_auto.png"},
        {11, false, ":/png/RemoteUSB/usb-class-icon_card.png"},
        {11, true, ":/png/RemoteUSB/usb-class-icon_card_auto.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.usbClass) + (c.autoRedirect ? " auto" : ""));
        // Must stay a reference: a local copy would have its own address, and the identity check
        // below would fail.
        const UsbClassIcon& icon = FindUsbClassIcon(c.usbClass, c.autoRedirect);
        EXPECT_EQ(icon.path, c.path);
        // Fallback hands back the class-0 row itself, not a copy.
        if (c.usbClass == 9) {
            EXPECT_EQ(&icon, c.autoRedirect ? &kUsbClassIconsAuto[0] : &kUsbClassIcons[0]);
        }
    }
}

TEST(UsbTablesTest, EveryIconPathLoadsAPicture) {
    std::set<std::string> paths;
    // The braces deduce a single pointer type, so both tables need the same type, and for arrays
    // that includes the same length.
    for (const auto* table : {&kUsbClassIcons, &kUsbClassIconsAuto}) {
        // The fallback check in the lookup test compares with element 0, so the class 0 row has to
        // stay first in both tables.
        EXPECT_EQ((*table)[0].usbClass, 0);
        for (const auto& row : *table) {
            SCOPED_TRACE(row.path);
            paths.insert(row.path);
            // A missing or unreadable picture raises no error in QImage; it only leaves the image
            // null, which is what the check below looks for.
            const QImage image(QString::fromStdString(row.path));
            EXPECT_FALSE(image.isNull());
        }
    }
    // The set drops repeats, so this counts different pictures: others, hid, print and card, each
    // plain and auto, 4 * 2 = 8.
    EXPECT_EQ(paths.size(), 8u);
}
