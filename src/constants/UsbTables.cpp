/*
 * Picks built-in USB rules by class and maps a class to its icon row. The class half of a device
 * pair serves only the filter; the result carries the bare device numbers.
 */
#include "constants/UsbTables.h"

// 0x046DC52B, for instance, is VID 0x046D with PID 0xC52B.
const std::vector<std::pair<int, int>> kUsbDefaultAllowDevices{
    {3, 0x256FC633},  {3, 0x256FC652},  {3, 0x256FC654},  {3, 0x046DC246},  {3, 0x046DC31C},
    {3, 0x046DC52B},  {3, 0x046DC52F},  {3, 0x046DC534},  {3, 0x046DC629},  {3, 0x045E028E},
    {3, 0x054C09CC},  {3, 0x054C0CE6},  {3, 0x24C6591A},  {3, 0x056A0027},  {3, 0x056A00D1},
    {3, 0x056A030E},  {3, 0x056A033C},  {3, 0x056A0357},  {3, 0x056A0392},  {3, 0x056A0026},
    {3, 0x056A0028},  {3, 0x056A00D5},  {3, 0x056A00D8},  {3, 0x056A00DB},  {3, 0x056A00DF},
    {3, 0x056A0309},  {3, 0x056A0314},  {3, 0x056A0315},  {3, 0x056A0317},  {3, 0x056A033B},
    {3, 0x056A033E},  {11, 0x10500406}, {11, 0x10500407}, {3, 0x056E00E4},  {3, 0x062A4104},
    {3, 0x1A2C2124},  {3, 0x1B1C1B3D},  {3, 0x413C2113},  {11, 0x0CA60010}, {11, 0x0CA62050},
    {11, 0x0BDA0169},
};

namespace {

bool Passes(const std::set<int>& filter, int usbClass) {
    return filter.empty() || filter.count(usbClass) != 0;
}

}  // namespace

// With the filter {11} the allow list gets its five class-11 devices and the single class 11.
UsbDefaultRules BuildUsbDefaultRules(UsbRuleListKind kind, const std::set<int>& classFilter) {
    UsbDefaultRules rules;
    const bool allow = kind == UsbRuleListKind::kAllow;
    for (const auto& [usbClass, device] :
         allow ? kUsbDefaultAllowDevices : kUsbDefaultBlockDevices) {
        if (Passes(classFilter, usbClass)) {
            rules.devices.push_back(device);
        }
    }
    if (allow) {
        for (int usbClass : kUsbDefaultAllowClasses) {
            if (Passes(classFilter, usbClass)) {
                rules.classes.push_back(usbClass);
            }
        }
    }
    return rules;
}

const UsbClassIcon& FindUsbClassIcon(int usbClass, bool autoRedirect) {
    const auto& table = autoRedirect ? kUsbClassIconsAuto : kUsbClassIcons;
    for (const auto& row : table) {
        if (row.usbClass == usbClass) {
            return row;
        }
    }
    // The tables live as long as the program, so the returned reference stays valid; an unlisted
    // class such as 8 ends here.
    return table.front();
}
