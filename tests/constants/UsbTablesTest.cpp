// Default USB rule lists under class filters, and the class icon lookup.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <set>
#include <vector>

#include "constants/UsbTables.h"

namespace {

std::vector<int> DevicesOfClass(int usbClass) {
    std::vector<int> devices;
    for (const auto& [c, device] : kUsbDefaultAllowDevices) {
        if (c == usbClass) {
            devices.push_back(device);
        }
    }
    return devices;
}

}  // namespace

TEST(UsbTablesTest, AllowTableHas41DistinctDevicesOfClasses3And11) {
    ASSERT_EQ(kUsbDefaultAllowDevices.size(), 41u);
    EXPECT_EQ(DevicesOfClass(3).size(), 36u);
    EXPECT_EQ(DevicesOfClass(11).size(), 5u);
    EXPECT_TRUE(DevicesOfClass(7).empty());
    std::set<int> distinct;
    for (const auto& row : kUsbDefaultAllowDevices) {
        distinct.insert(row.second);
    }
    EXPECT_EQ(distinct.size(), 41u);
    // First and last rows pin the order and the VID << 16 | PID packing.
    EXPECT_EQ(kUsbDefaultAllowDevices.front(), std::make_pair(3, 0x256FC633));
    EXPECT_EQ(kUsbDefaultAllowDevices.back(), std::make_pair(11, 0x0BDA0169));
}

TEST(UsbTablesTest, DefaultRulesUnderFilters) {
    std::vector<int> all;
    for (const auto& row : kUsbDefaultAllowDevices) {
        all.push_back(row.second);
    }
    struct Case {
        const char* name;
        UsbRuleListKind kind;
        std::set<int> filter;
        std::vector<int> classes;
        std::vector<int> devices;
    };
    const std::vector<Case> cases = {
        {"allow, no filter", UsbRuleListKind::kAllow, {}, {3, 7, 11}, all},
        {"allow, hid", UsbRuleListKind::kAllow, {3}, {3}, DevicesOfClass(3)},
        {"allow, smart card",
         UsbRuleListKind::kAllow,
         {11},
         {11},
         {0x10500406, 0x10500407, 0x0CA60010, 0x0CA62050, 0x0BDA0169}},
        {"allow, printer", UsbRuleListKind::kAllow, {7}, {7}, {}},
        {"allow, hid and card",
         UsbRuleListKind::kAllow,
         {11, 3},
         {3, 11},
         [&] {
             std::vector<int> v;
             for (const auto& row : kUsbDefaultAllowDevices) {
                 if (row.first != 7)
                     v.push_back(row.second);
             }
             return v;
         }()},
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
    for (const auto* table : {&kUsbClassIcons, &kUsbClassIconsAuto}) {
        EXPECT_EQ((*table)[0].usbClass, 0);
        for (const auto& row : *table) {
            SCOPED_TRACE(row.path);
            paths.insert(row.path);
            const QImage image(QString::fromStdString(row.path));
            EXPECT_FALSE(image.isNull());
        }
    }
    EXPECT_EQ(paths.size(), 8u);
}
