#pragma once
// Built-in entries of the USB allow and block lists and the icons by which
// the device list shows a device's class. Classes are USB base class codes
// (3 human interface device, 7 printer, 11 smart card); a device is named by
// VID << 16 | PID.
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct UsbClassIcon {
    int usbClass;      // 0 for the fallback row
    std::string path;  // compiled-in resource
};

inline const std::vector<int> kUsbDefaultAllowClasses{3, 7, 11};

// {class, VID << 16 | PID}, in the order the lists send them.
extern const std::vector<std::pair<int, int>> kUsbDefaultAllowDevices;
// Device 0 goes into every block list.
inline const std::vector<std::pair<int, int>> kUsbDefaultBlockDevices{{0, 0x00000000},
                                                                      {11, 0x058F9540}};

// The class-0 row comes first: the lookup falls back to it.
inline const std::array<UsbClassIcon, 4> kUsbClassIcons{{
    {0, ":/png/RemoteUSB/usb-class-icon_others.png"},
    {3, ":/png/RemoteUSB/usb-class-icon_hid.png"},
    {7, ":/png/RemoteUSB/usb-class-icon_print.png"},
    {11, ":/png/RemoteUSB/usb-class-icon_card.png"},
}};
// Devices marked for automatic redirection.
inline const std::array<UsbClassIcon, 4> kUsbClassIconsAuto{{
    {0, ":/png/RemoteUSB/usb-class-icon_others_auto.png"},
    {3, ":/png/RemoteUSB/usb-class-icon_hid_auto.png"},
    {7, ":/png/RemoteUSB/usb-class-icon_print_auto.png"},
    {11, ":/png/RemoteUSB/usb-class-icon_card_auto.png"},
}};

enum class UsbRuleListKind { kAllow, kBlock };

// The built-in part of a rule list; the user's own rules live beside it.
struct UsbDefaultRules {
    std::vector<int> classes;
    std::vector<int> devices;
};

// Defaults of a rule list under a class filter (empty: every entry): the
// devices of the filtered classes in table order, then, for the allow list,
// the filtered default classes in the order 3, 7, 11. The block list has no
// default class.
UsbDefaultRules BuildUsbDefaultRules(UsbRuleListKind kind, const std::set<int>& classFilter);

// The icon row for a device's class, from the automatic-redirection table
// when the device is marked so; the class-0 row when no row matches.
const UsbClassIcon& FindUsbClassIcon(int usbClass, bool autoRedirect);
