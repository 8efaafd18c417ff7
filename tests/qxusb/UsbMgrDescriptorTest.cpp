// Descriptor queries: HID endpoints, the push endpoint, class names, and
// walks that must stop at the end of the descriptor area.
#include <gtest/gtest.h>

#include "UsbMgrTestSupport.h"

using namespace usbtest;

namespace {

constexpr size_t kArea = 65553;

// The descriptors at the start of a zero-filled area of the library's size.
Bytes Area(const Bytes& descriptors) {
    Bytes area(kArea, 0);
    std::copy(descriptors.begin(), descriptors.end(), area.begin());
    return area;
}

std::vector<uint8_t> Hid(const Bytes& area) {
    return CUsbHelper::GetHidEndpointID(area.data(), area.data() + area.size());
}

uint8_t Push(const Bytes& area, const MapPushModeEndpoint* list) {
    return CUsbHelper::DetectPushModeEndpointID(area.data(), area.data() + area.size(), list);
}

TEST(UsbMgrDescriptorTest, HidEndpointsByDeviceKind) {
    const Bytes composite =
        Area(Concat({DeviceDesc(0x1234, 0x5678, 0), ConfigDesc(2), InterfaceDesc(0, 2, 8),
                     EndpointDesc(0x81, 2), EndpointDesc(0x02, 2), InterfaceDesc(1, 1, 3),
                     Bytes{9, 33, 0, 0, 0, 0, 0, 0, 0},  // HID descriptor
                     EndpointDesc(0x83)}));
    const Bytes hid = Area(Concat({DeviceDesc(1, 2, 3), ConfigDesc(1), InterfaceDesc(0, 2, 3),
                                   EndpointDesc(0x81), EndpointDesc(0x01)}));
    const Bytes hub = Area(
        Concat({DeviceDesc(1, 2, 9), ConfigDesc(1), InterfaceDesc(0, 1, 9), EndpointDesc(0x81)}));
    // A HID interface that promises more endpoints than follow.
    const Bytes short_hid = Area(
        Concat({DeviceDesc(1, 2, 0), ConfigDesc(1), InterfaceDesc(0, 3, 3), EndpointDesc(0x84)}));
    EXPECT_EQ(std::vector<uint8_t>{0x83}, Hid(composite));
    EXPECT_EQ(std::vector<uint8_t>{0x81}, Hid(hid));
    EXPECT_TRUE(Hid(hub).empty());
    EXPECT_EQ(std::vector<uint8_t>{0x84}, Hid(short_hid));
    EXPECT_TRUE(Hid(Area({})).empty());

    const MapPushModeEndpoint list81 = {{0x12345678u, 0x81}};
    const MapPushModeEndpoint list83 = {{0x12345678u, 0x83}};
    const MapPushModeEndpoint none = {{0x12345678u, 0xFE}};
    EXPECT_EQ(0xFE, Push(composite, &list81));  // not a HID endpoint
    EXPECT_EQ(0x83, Push(composite, &list83));
    EXPECT_EQ(0xFE, Push(composite, &none));
    EXPECT_EQ(0xFE, Push(composite, nullptr));
    // The one vendor that always pushes 0x81, list or not.
    const Bytes tablet = Area(Concat({DeviceDesc(0x056A, 0x0300, 9), ConfigDesc(0)}));
    EXPECT_EQ(0x81, Push(tablet, nullptr));
    EXPECT_EQ(0xFE, Push(Area({}), &list81));
}

TEST(UsbMgrDescriptorTest, FindNextDescriptor) {
    const Bytes area = Area(Concat({DeviceDesc(1, 2, 0), ConfigDesc(1), InterfaceDesc(0, 0, 3)}));
    const uint8_t* begin = area.data();
    const uint8_t* end = begin + area.size();
    EXPECT_EQ(begin + 27, CUsbHelper::FindNextDescriptor(DT_INTERFACE, begin, end));
    EXPECT_EQ(begin, CUsbHelper::FindNextDescriptor(DT_ANY, begin, end));
    EXPECT_EQ(nullptr, CUsbHelper::FindNextDescriptor(DT_ENDPOINT, begin, end));
    EXPECT_EQ(nullptr, CUsbHelper::FindNextDescriptor(DT_ANY, begin + 36, end));  // zero length
    EXPECT_EQ(nullptr, CUsbHelper::FindNextDescriptor(DT_ANY, nullptr, end));
}

TEST(UsbMgrDescriptorTest, FullAreaWithoutZeroLengthEndsAtItsEnd) {
    // Every byte set: descriptors of length 0xFF chain to the very end, the
    // last one reaching past it.
    Bytes full(kArea, 0xFF);
    const Bytes device = DeviceDesc(0x1234, 0x5678, 0);
    std::copy(device.begin(), device.end(), full.begin());
    const uint8_t* begin = full.data();
    const uint8_t* end = begin + full.size();
    EXPECT_EQ(nullptr, CUsbHelper::FindNextDescriptor(DT_ENDPOINT, begin, end));
    EXPECT_TRUE(Hid(full).empty());
    const MapPushModeEndpoint list = {{0x12345678u, 0x81}};
    EXPECT_EQ(0xFE, Push(full, &list));
    const auto first = CUsbHelper::GetFirstInterface(begin, end);
    EXPECT_EQ(0, first.Class);
    // A device-class HID whose endpoints run to the end of the area.
    Bytes endpoints(kArea, 0);
    const Bytes hid_device = DeviceDesc(1, 2, 3);
    std::copy(hid_device.begin(), hid_device.end(), endpoints.begin());
    for (size_t at = 18; at + 7 <= kArea; at += 7) {
        const Bytes ep = EndpointDesc(0x81);
        std::copy(ep.begin(), ep.end(), endpoints.begin() + at);
    }
    endpoints[kArea - 1] = 7;  // a last descriptor that would reach past the end
    EXPECT_EQ((kArea - 18) / 7, Hid(endpoints).size());
}

TEST(UsbMgrDescriptorTest, ClassNames) {
    EXPECT_EQ("(Unknown)", CUsbHelper::GetClassStr(4));
    EXPECT_EQ("Diagnostic Device", CUsbHelper::GetClassStr(0xDC));
    EXPECT_EQ("Human Interface Device", CUsbHelper::GetClassStr(3));
    EXPECT_EQ("Vendor Specific", CUsbHelper::GetClassStr(0xFF));
}

TEST(UsbMgrDescriptorTest, Utf8ToUtf16) {
    EXPECT_EQ((std::vector<uint16_t>{'a', 0xE9, 0x20AC}), Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC"));
    EXPECT_EQ((std::vector<uint16_t>{0xD83D, 0xDE00}), Utf8ToUtf16("\xF0\x9F\x98\x80"));
    // Stray continuation, truncated sequence, overlong form, surrogate.
    EXPECT_EQ((std::vector<uint16_t>{0xFFFD, 'x'}), Utf8ToUtf16("\x80x"));
    EXPECT_EQ((std::vector<uint16_t>{0xFFFD, 0xFFFD}), Utf8ToUtf16("\xE2\x82"));
    EXPECT_EQ((std::vector<uint16_t>{0xFFFD, 0xFFFD}), Utf8ToUtf16("\xC0\xAF"));
    EXPECT_EQ((std::vector<uint16_t>{0xFFFD, 0xFFFD, 0xFFFD}), Utf8ToUtf16("\xED\xA0\x80"));
}

}  // namespace
